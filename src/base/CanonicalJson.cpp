/*
 * Writes JSON in one fixed layout and derives SHA-256 digests and keys. jsonScalar and
 * canonicalInputDigest both go through canonicalJson and so share its layout and its failure,
 * whereas the idempotencyKey overloads hash their values as raw text through keyOf.
 */
#include "base/CanonicalJson.h"

namespace velmora::canonical {

namespace {

Failure<DesktopBridgeError> invalidJson() {
    return fail(std::string(kInvalidJsonCode), std::string(kInvalidJsonMessage));
}

template <class Values>
std::string keyOf(std::string_view ns, const Values& values) {
    std::string joined;
    bool first = true;
    for (const auto& value : values) {
        // The separator keeps "ab", "c" apart from "a", "bc". A flag is used instead of testing
        // `joined` for emptiness, so an empty first value still gets its separator.
        if (!first) joined.push_back('\0');
        first = false;
        joined.append(value);
    }
    std::string key(ns);
    key.push_back(':');
    key += sha256Hex(joined);
    return key;
}

}  // namespace

Result<std::string> canonicalJson(const Json& value, const CanonicalJsonOptions& options) {
    json::WriteOptions layout;
    layout.sortKeys = true;
    layout.escapeSolidus = options.escapeSolidus;
    layout.ecmascriptNumbers = true;
    auto text = json::write(value, layout);
    if (!text) return invalidJson();
    return std::move(*text);
}

Result<std::string> jsonScalar(std::string_view text, const CanonicalJsonOptions& options) {
    return canonicalJson(Json(std::string(text)), options);
}

Result<std::string> canonicalInputDigest(const Json& value) {
    auto text = canonicalJson(value);
    if (!text) return Failure<DesktopBridgeError>{text.error()};
    return sha256Hex(*text);
}

std::string idempotencyKey(std::string_view ns, std::span<const std::string> values) { return keyOf(ns, values); }

std::string idempotencyKey(std::string_view ns, std::initializer_list<std::string_view> values) {
    return keyOf(ns, values);
}

}  // namespace velmora::canonical
