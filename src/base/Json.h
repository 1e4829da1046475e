// JSON value type and strict typed access.
//
// `Json` keeps members in insertion order. Readers go through the accessors
// below, which never convert between types: a boolean is never a number, an
// integer is never a string, and a floating-point number with a fraction is
// never an integer. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

using Json = nlohmann::ordered_json;

namespace json {

// Parses a complete JSON text. Refuses invalid UTF-8, trailing garbage and
// nesting deeper than `maxDepth` (checked before the recursive parser runs, so
// hostile input cannot exhaust the stack). Returns nullopt on any failure.
std::optional<Json> parse(std::string_view text, int maxDepth = 128);

// Compact serialisation (no spaces, members in stored order). Returns nullopt
// when a string holds invalid UTF-8 or a number is not finite.
std::optional<std::string> write(const Json& value);

// The same text appended to `out`. False, with `out` as it was, where write
// returns nullopt.
bool appendTo(std::string& out, const Json& value);

// Member lookup on an object; nullptr when `obj` is not an object or has no
// such member.
const Json* member(const Json& obj, std::string_view key);

std::optional<std::string> string(const Json& obj, std::string_view key);
std::optional<bool> boolean(const Json& obj, std::string_view key);
// Integers only (a whole-valued double such as 3.0 also counts, since peers
// written in JavaScript cannot tell them apart); never a boolean.
std::optional<std::int64_t> integer(const Json& obj, std::string_view key);
// Any number, never a boolean.
std::optional<double> number(const Json& obj, std::string_view key);
const Json* object(const Json& obj, std::string_view key);
const Json* array(const Json& obj, std::string_view key);

// The same checks on a value itself.
std::optional<std::string> asString(const Json& v);
std::optional<bool> asBoolean(const Json& v);
std::optional<std::int64_t> asInteger(const Json& v);
std::optional<double> asNumber(const Json& v);

}  // namespace json
}  // namespace velmora
