// json::parse on arbitrary bytes; it must accept exactly what the library's
// own parse accepts (within the depth limit, and without NUL bytes) and build
// the same value, member order and repeated names included. For what parses, json::write must give
// the library's own compact text and read back to an equal value. The bytes are
// also taken as a raw string value, which json::write must refuse exactly
// when it is not UTF-8 the library would write, and the typed accessors are
// run on every member of what parsed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Unicode.h"

using velmora::Json;
namespace json = velmora::json;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_json: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fault(what);
}

// The library's text, or nothing where its strict writer refuses the value.
std::optional<std::string> libraryText(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

void accessors(const Json& value, std::string_view key) {
    auto s = json::string(value, key);
    auto b = json::boolean(value, key);
    auto i = json::integer(value, key);
    auto n = json::number(value, key);
    (void)json::object(value, key);
    (void)json::array(value, key);
    const Json* m = json::member(value, key);
    if (!m) {
        check(!s && !b && !i && !n, "accessor found an absent member");
        return;
    }
    // Strict typing: a value answers to at most one of string, boolean and
    // number, and an integer is always also a number of the same value.
    check(!(s && (b || n)), "a string read as another type");
    check(!(b && n), "a boolean read as a number");
    if (i) check(n && static_cast<double>(*i) == *n, "integer and number disagree");
}

void roundTrip(const Json& value) {
    auto ours = json::write(value);
    auto theirs = libraryText(value);
    check(ours.has_value() == theirs.has_value(), "writer and library disagree on refusal");
    if (!ours) return;
    check(*ours == *theirs, "writer text differs from the library's");
    auto back = json::parse(*ours, 100000);
    check(back.has_value(), "written text does not parse");
    check(*back == value, "written text parses to another value");

    std::string prefixed = "x";
    check(json::appendTo(prefixed, value), "appendTo refused what write accepted");
    check(prefixed == "x" + *ours, "appendTo differs from write");
}

// The library's own parse into the ordered type, or nothing where it refuses.
std::optional<Json> libraryParse(std::string_view text) {
    try {
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Deep enough for any input of the fuzzer's sizes, so the depth limit
    // never decides.
    const auto ours = json::parse(text, 1 << 20);
    const auto theirs = libraryParse(text);
    // The library stops at a NUL byte as if the text ended there; a NUL is
    // never part of JSON text, so parse refuses it.
    if (text.find('\0') != std::string_view::npos) {
        check(!ours, "parse accepted a NUL byte");
    } else {
        check(ours.has_value() == theirs.has_value(), "parse and the library disagree on refusal");
        if (ours) check(*ours == *theirs, "parse built another value than the library");
    }

    if (auto value = json::parse(text)) {
        roundTrip(*value);
        if (value->is_object()) {
            for (const auto& [key, member] : value->items()) accessors(*value, key);
        }
        if (value->is_array()) {
            for (const Json& element : *value) {
                (void)json::asString(element);
                (void)json::asBoolean(element);
                (void)json::asInteger(element);
                (void)json::asNumber(element);
                accessors(element, "a");
            }
        }
        accessors(*value, text.substr(0, 8));
    }

    // The same bytes as a string value, a member name and inside an array:
    // refused exactly when they are not valid UTF-8.
    const std::string raw(text);
    const bool valid = velmora::unicode::isValidUtf8(raw);
    for (const Json& value : {Json(raw), Json{{raw, 1}}, Json::array({1, raw, 2.5})}) {
        auto written = json::write(value);
        check(written.has_value() == valid, "raw string refusal does not follow UTF-8 validity");
        if (written) roundTrip(value);
        std::string out = "keep";
        check(json::appendTo(out, value) == valid, "appendTo refusal differs");
        if (!valid) check(out == "keep", "refused appendTo changed the buffer");
    }
    return 0;
}
