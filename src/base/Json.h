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

// What `parse` accepts beyond its defaults.
struct ParseOptions {
    // Deeper nesting is refused.
    int maxDepth = 128;
    // A name repeated within one object makes the text malformed, for files
    // whose meaning must not hang on which of two values a reader keeps.
    bool rejectDuplicateNames = false;
};

// Parses a complete JSON text. Refuses invalid UTF-8, NUL bytes, trailing
// garbage and nesting deeper than `maxDepth` (the parser keeps its own stack,
// so hostile nesting cannot exhaust ours). Returns nullopt on any failure.
// Time is linear in the text, however many members an object has. Members
// keep their order; a name repeated in one object keeps its first place with
// its last value, unless the options refuse it.
std::optional<Json> parse(std::string_view text, int maxDepth = 128);
std::optional<Json> parse(std::string_view text, const ParseOptions& options);

// What `write` may do beyond its compact default. Each choice is separate, so
// a format that wants only some of them (a signed manifest that keeps "/"
// plain, say) takes just those.
struct WriteOptions {
    // Object members in ascending order of their keys' UTF-16 code units,
    // compared as unsigned numbers (a key that is a prefix of another comes
    // first), instead of stored order.
    bool sortKeys = false;
    // "/" written as "\/".
    bool escapeSolidus = false;
    // Every number written the way ECMAScript turns a Number into a String:
    // taken as a double (integers beyond 2^53 keep only a double's
    // precision), shortest round-trip digits, plain between 1e-6 and 1e21
    // ("5", "0.000001", "12345678901234567000"), otherwise "1e-7" / "1e+21";
    // negative zero is "0".
    bool ecmascriptNumbers = false;
};

// Compact serialisation (no spaces, members in stored order). Returns nullopt
// when a string holds invalid UTF-8 or a number is not finite.
std::optional<std::string> write(const Json& value);
std::optional<std::string> write(const Json& value, const WriteOptions& options);

// The same text appended to `out`. False, with `out` as it was, where write
// returns nullopt.
bool appendTo(std::string& out, const Json& value);
bool appendTo(std::string& out, const Json& value, const WriteOptions& options);

// `text` as a JSON string literal (as `write` writes a string) appended to
// `out`. False, with `out` as it was, when `text` is not valid UTF-8.
bool appendString(std::string& out, std::string_view text);

// ECMAScript's text of a finite number (as `WriteOptions::ecmascriptNumbers`
// writes it); nullopt when the number is not finite.
std::optional<std::string> ecmascriptNumber(double value);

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

namespace detail {
inline void addMembers(Json::object_t&) {}
template <class Value, class... Rest>
void addMembers(Json::object_t& members, const char* name, Value&& value, Rest&&... rest) {
    members.emplace_back(name, std::forward<Value>(value));
    addMembers(members, std::forward<Rest>(rest)...);
}
}  // namespace detail

// `objectOf` (below) with room for `more` members added afterwards: an object that
// grows past its room copies every member it holds, deeply.
template <class... Args>
Json objectWithRoom(std::size_t more, Args&&... args) {
    static_assert(sizeof...(Args) % 2 == 0, "names and values in pairs");
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(sizeof...(Args) / 2 + more);
    detail::addMembers(members, std::forward<Args>(args)...);
    return out;
}

// Gives `object` (an object; anything else is left alone) room for `more`
// members added afterwards. An object's members live in a vector that copies
// them, deeply, when it grows or is reserved (their names are const, so a
// member cannot be moved): here the names are copied and the values moved, so
// a member added after a page's events copies none of them.
void makeRoom(Json& object, std::size_t more);

// An object of (name, value, name, value, ...) built in place, for objects
// made many times on a hot path: an initializer list copies every value once
// more. The names must differ.
template <class... Args>
Json objectOf(Args&&... args) {
    return objectWithRoom(0, std::forward<Args>(args)...);
}

}  // namespace json
}  // namespace velmora
