#include "base/Json.h"

#include <cmath>
#include <limits>

#include "base/Unicode.h"

namespace velmora::json {

namespace {

// Nesting depth of a JSON text without parsing it: brackets inside strings
// (including escaped quotes) are skipped. Stops counting as soon as the limit
// is passed, so the scan is linear and uses constant stack.
bool depthWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) return false;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

bool allFinite(const Json& v, int depth) {
    if (depth > 10000) return false;
    switch (v.type()) {
    case Json::value_t::number_float:
        return std::isfinite(v.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
        for (const auto& child : v) {
            if (!allFinite(child, depth + 1)) return false;
        }
        return true;
    default:
        return true;
    }
}

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63

}  // namespace

std::optional<Json> parse(std::string_view text, int maxDepth) {
    if (maxDepth < 0) maxDepth = 0;
    if (!unicode::isValidUtf8(text)) return std::nullopt;
    if (!depthWithin(text, maxDepth)) return std::nullopt;
    try {
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                 /*ignore_comments=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        // allow_exceptions=false covers parse errors; anything else (e.g.
        // allocation failure) is still reported as a failed parse.
        return std::nullopt;
    }
}

std::optional<std::string> write(const Json& value) {
    if (!allFinite(value, 0)) return std::nullopt;
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
        // type_error 316: a string holds invalid UTF-8.
        return std::nullopt;
    }
}

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return nullptr;
    return &*it;
}

std::optional<std::string> asString(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get_ref<const std::string&>();
}

std::optional<bool> asBoolean(const Json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

std::optional<std::int64_t> asInteger(const Json& v) {
    switch (v.type()) {
    case Json::value_t::number_integer:
        return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
        std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d < -kTwo63 || d >= kTwo63) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    default:
        return std::nullopt;
    }
}

std::optional<double> asNumber(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

std::optional<std::string> string(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    return m ? asString(*m) : std::nullopt;
}

std::optional<bool> boolean(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    return m ? asBoolean(*m) : std::nullopt;
}

std::optional<std::int64_t> integer(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    return m ? asInteger(*m) : std::nullopt;
}

std::optional<double> number(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    return m ? asNumber(*m) : std::nullopt;
}

const Json* object(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    return (m && m->is_object()) ? m : nullptr;
}

const Json* array(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    return (m && m->is_array()) ? m : nullptr;
}

}  // namespace velmora::json
