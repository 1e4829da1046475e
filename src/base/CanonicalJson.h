// The canonical JSON text of a value and the digests named after it.
//
// Two parties that must agree byte for byte on a JSON value (a tool call's
// input and its digest, a body's size, a sorted index) write it this way:
// no white space, object keys in ascending order of their UTF-16 code units,
// "/" escaped as "\/" (unless asked otherwise), the short escapes \" \\ \b
// \f \n \r \t, other characters below U+0020 as \u00xx in lower case,
// everything else, non-ASCII included, as itself in UTF-8, and numbers the
// way ECMAScript writes a Number (see json::WriteOptions).
//
// Nothing here keeps state; every function may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/Crypto.h"
#include "base/Json.h"
#include "base/Result.h"

namespace velmora::canonical {

struct CanonicalJsonOptions {
    // "/" written as "\/" (the canonical form every digest is computed over);
    // false writes it plain, for formats whose bytes are fixed that way.
    bool escapeSolidus = true;
};

// The failure of every function below that can fail.
inline constexpr std::string_view kInvalidJsonCode = "INVALID_JSON";
inline constexpr std::string_view kInvalidJsonMessage = "Tool input is invalid.";

// The canonical text of a value. Fails with "INVALID_JSON" for a number that
// is not finite, a string or key that is not valid UTF-8, a value that is no
// JSON (binary) or nesting too deep to write.
Result<std::string> canonicalJson(const Json& value, const CanonicalJsonOptions& options = {});

// The canonical text of one string (a value or an object key), quotes
// included. Fails with "INVALID_JSON" when it is not valid UTF-8.
Result<std::string> jsonScalar(std::string_view text, const CanonicalJsonOptions& options = {});

// SHA-256 of a text's bytes as 64 lower-case hex digits (the one hash
// helper, from base/Crypto.h).
using crypto::sha256Hex;

// sha256Hex of the canonical text; the canonical text's failure is passed on.
Result<std::string> canonicalInputDigest(const Json& value);

// `ns` + ":" + sha256Hex of the values joined by U+0000 (one value is hashed
// alone; no values hash the empty text).
std::string idempotencyKey(std::string_view ns, std::span<const std::string> values);
std::string idempotencyKey(std::string_view ns, std::initializer_list<std::string_view> values);

}  // namespace velmora::canonical
