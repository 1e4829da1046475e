#include "base/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/Unicode.h"

namespace velmora::json {

namespace {

// Deeper values are refused rather than risk the stack.
constexpr int kMaxWriteDepth = 10000;

// Appends to a string through a raw cursor: the string is grown ahead of the
// cursor and cut back to what was written when the writer is done.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out), start_(out.size()), length_(out.size()) {}
    ~Writer() { out_.resize(length_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Room for `n` more characters at the returned cursor; `advance` then
    // says how many were written.
    // The text grows in steps as large as what this writer wrote so far, so
    // that appending a little to a long text does not zero-fill as much
    // again as the text already holds.
    char* room(std::size_t n) {
        if (out_.size() - length_ < n) out_.resize(length_ + std::max({n, length_ - start_, std::size_t{256}}));
        return out_.data() + length_;
    }
    void advance(std::size_t n) { length_ += n; }
    void put(char c) {
        *room(1) = c;
        ++length_;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        length_ += text.size();
    }
    // Drops everything this writer wrote.
    void discard() { length_ = start_; }

private:
    std::string& out_;
    const std::size_t start_;
    std::size_t length_;
};

// `text` as a JSON string literal: quote, backslash and control characters
// escaped (\b \f \n \r \t, otherwise \u00XX in lower case), the solidus too
// when asked, everything else, non-ASCII included, as it is. False when
// `text` is not valid UTF-8.
template <bool EscapeSolidus>
bool writeString(Writer& w, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Written in pieces, with room for the worst case of each piece (six
    // characters per byte, and a multi-byte character that runs past its
    // end), so a long string does not grow the text six-fold up front and a
    // short one asks for no more than it can need.
    constexpr std::size_t kPiece = 4096;
    w.put('"');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = s + text.size();
    while (s != end) {
        const std::size_t piece = std::min(kPiece, static_cast<std::size_t>(end - s));
        const auto* const pieceEnd = s + piece;
        char* const start = w.room(piece * 6 + 4);
        char* p = start;
        while (s < pieceEnd) {
            const unsigned char c = *s;
            if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80 && (!EscapeSolidus || c != '/')) {
                *p++ = static_cast<char>(c);
                ++s;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t length = unicode::utf8SequenceLength(s, static_cast<std::size_t>(end - s));
                if (length == 0) return false;
                std::memcpy(p, s, length);
                p += length;
                s += length;
                continue;
            }
            *p++ = '\\';
            switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '/': *p++ = '/'; break;
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0xF];
                break;
            }
            ++s;
        }
        w.advance(static_cast<std::size_t>(p - start));
    }
    w.put('"');
    return true;
}

template <class Integer>
void writeInteger(Writer& w, Integer n) {
    char* const start = w.room(24);  // any 64-bit integer
    auto [end, ec] = std::to_chars(start, start + 24, n);
    (void)ec;
    w.advance(static_cast<std::size_t>(end - start));
}

// Longest ECMAScript number text: a sign, 17 digits, a point and five zeros
// ("-0.00000" + 17 digits), or 21 plain digits, or the exponent form.
constexpr std::size_t kEcmascriptNumberRoom = 32;

// ECMAScript's Number-to-String of a finite `value` at `out`; returns the
// length written. The shortest round-trip digits come from std::to_chars
// (the closest of several when more than one qualifies, as ECMAScript asks),
// then laid out by the exponent.
std::size_t formatEcmascriptNumber(char* out, double value) {
    if (value == 0) {  // negative zero included
        *out = '0';
        return 1;
    }
    char scientific[kEcmascriptNumberRoom];
    auto [end, ec] =
        std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific);
    (void)ec;  // the buffer holds any double
    // "d[.ddd]e±XX": the digits d1...dk and n with value = 0.d1...dk × 10^n.
    char digits[20];
    int k = 0;
    const char* p = scientific;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') digits[k++] = *p;
    }
    ++p;  // 'e'
    const bool negativeExponent = *p == '-';
    ++p;  // the exponent's sign, always written
    int exponent = 0;
    std::from_chars(p, end, exponent);
    const int n = (negativeExponent ? -exponent : exponent) + 1;

    char* o = out;
    if (value < 0) *o++ = '-';
    auto put = [&o](const char* from, int count) {
        std::memcpy(o, from, static_cast<std::size_t>(count));
        o += count;
    };
    if (k <= n && n <= 21) {
        put(digits, k);
        std::memset(o, '0', static_cast<std::size_t>(n - k));
        o += n - k;
    } else if (0 < n && n <= 21) {
        put(digits, n);
        *o++ = '.';
        put(digits + n, k - n);
    } else if (-6 < n && n <= 0) {
        *o++ = '0';
        *o++ = '.';
        std::memset(o, '0', static_cast<std::size_t>(-n));
        o += -n;
        put(digits, k);
    } else {
        *o++ = digits[0];
        if (k > 1) {
            *o++ = '.';
            put(digits + 1, k - 1);
        }
        *o++ = 'e';
        *o++ = n - 1 >= 0 ? '+' : '-';
        auto [exponentEnd, exponentEc] = std::to_chars(o, o + 8, n - 1 >= 0 ? n - 1 : 1 - n);
        (void)exponentEc;
        o = exponentEnd;
    }
    return static_cast<std::size_t>(o - out);
}

bool writeEcmascriptNumber(Writer& w, double value) {
    if (!std::isfinite(value)) return false;
    char* const start = w.room(kEcmascriptNumberRoom);
    w.advance(formatEcmascriptNumber(start, value));
    return true;
}

// Lead bytes of UTF-8 reordered so that byte order gives UTF-16 order: the
// four-byte sequences (U+10000 and up, surrogate pairs in UTF-16) sort after
// U+D7FF (lead byte 0xED) but before U+E000..U+FFFF (0xEE, 0xEF). Only lead
// bytes move, and two strings with an equal prefix differ either in two lead
// bytes or in two continuation bytes of one sequence, never in one of each.
constexpr unsigned char utf16OrderRank(unsigned char byte) {
    if (byte >= 0xF0) return static_cast<unsigned char>(byte - 0xF0 + 0xEE);  // 0xEE..0xF2 (0xF4 at most)
    if (byte == 0xEE || byte == 0xEF) return static_cast<unsigned char>(byte + 0x07);  // 0xF5, 0xF6
    return byte;
}

bool lessByUtf16Units(const std::string& a, const std::string& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        return utf16OrderRank(static_cast<unsigned char>(a[i])) < utf16OrderRank(static_cast<unsigned char>(b[i]));
    }
    return a.size() < b.size();
}

template <bool EscapeSolidus>
bool writeValue(Writer& w, const Json& v, const WriteOptions& options, int depth);

template <bool EscapeSolidus>
bool writeMember(Writer& w, const std::string& key, const Json& child, const WriteOptions& options, int depth) {
    if (!writeString<EscapeSolidus>(w, key)) return false;
    w.put(':');
    return writeValue<EscapeSolidus>(w, child, options, depth + 1);
}

template <bool EscapeSolidus>
bool writeValue(Writer& w, const Json& v, const WriteOptions& options, int depth) {
    if (depth > kMaxWriteDepth) return false;
    switch (v.type()) {
    case Json::value_t::null:
        w.put("null");
        return true;
    case Json::value_t::boolean:
        w.put(v.get<bool>() ? std::string_view("true") : std::string_view("false"));
        return true;
    case Json::value_t::number_integer:
        if (options.ecmascriptNumbers) return writeEcmascriptNumber(w, static_cast<double>(v.get<std::int64_t>()));
        writeInteger(w, v.get<std::int64_t>());
        return true;
    case Json::value_t::number_unsigned:
        if (options.ecmascriptNumbers) return writeEcmascriptNumber(w, static_cast<double>(v.get<std::uint64_t>()));
        writeInteger(w, v.get<std::uint64_t>());
        return true;
    case Json::value_t::string:
        return writeString<EscapeSolidus>(w, v.get_ref<const std::string&>());
    case Json::value_t::array: {
        w.put('[');
        bool first = true;
        for (const Json& child : v.get_ref<const Json::array_t&>()) {
            if (!first) w.put(',');
            first = false;
            if (!writeValue<EscapeSolidus>(w, child, options, depth + 1)) return false;
        }
        w.put(']');
        return true;
    }
    case Json::value_t::object: {
        const auto& members = v.get_ref<const Json::object_t&>();
        w.put('{');
        // Members already in order (objects built in order) are written as they are.
        const auto less = [](const Json::object_t::value_type& a, const Json::object_t::value_type& b) {
            return lessByUtf16Units(a.first, b.first);
        };
        if (options.sortKeys && members.size() > 1 && !std::is_sorted(members.begin(), members.end(), less)) {
            std::vector<const Json::object_t::value_type*> sorted;
            sorted.reserve(members.size());
            for (const auto& member : members) sorted.push_back(&member);
            std::sort(sorted.begin(), sorted.end(), [&less](const auto* a, const auto* b) { return less(*a, *b); });
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                if (i != 0) w.put(',');
                if (!writeMember<EscapeSolidus>(w, sorted[i]->first, sorted[i]->second, options, depth)) return false;
            }
        } else {
            bool first = true;
            for (const auto& [key, child] : members) {
                if (!first) w.put(',');
                first = false;
                if (!writeMember<EscapeSolidus>(w, key, child, options, depth)) return false;
            }
        }
        w.put('}');
        return true;
    }
    case Json::value_t::number_float:
        if (options.ecmascriptNumbers) return writeEcmascriptNumber(w, v.get<double>());
        if (!std::isfinite(v.get<double>())) return false;
        [[fallthrough]];
    default:
        // Floating-point numbers (shortest round-trip form) and the kinds a
        // reply never holds: the library's own text (appendTo turns what it
        // throws into a refusal). Where numbers follow ECMAScript the text
        // is one a JavaScript peer makes too, and it has none for those kinds.
        if (options.ecmascriptNumbers && !v.is_number_float()) return false;
        w.put(v.dump(-1, ' ', false, Json::error_handler_t::strict));
        return true;
    }
}

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63

}  // namespace

bool appendTo(std::string& out, const Json& value, const WriteOptions& options) {
    Writer w(out);
    try {
        const bool written = options.escapeSolidus ? writeValue<true>(w, value, options, 0)
                                                   : writeValue<false>(w, value, options, 0);
        if (written) return true;
    } catch (...) {
        // Out of memory while growing the text, or the library refusing a
        // value it writes: refused like any value that cannot be written.
    }
    w.discard();
    return false;
}

bool appendTo(std::string& out, const Json& value) { return appendTo(out, value, WriteOptions{}); }

bool appendString(std::string& out, std::string_view text) {
    Writer w(out);
    try {
        if (writeString<false>(w, text)) return true;
    } catch (...) {
        // Out of memory while growing the text.
    }
    w.discard();
    return false;
}

std::optional<std::string> write(const Json& value, const WriteOptions& options) {
    std::string out;
    if (!appendTo(out, value, options)) return std::nullopt;
    return out;
}

std::optional<std::string> write(const Json& value) { return write(value, WriteOptions{}); }

std::optional<std::string> ecmascriptNumber(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    char text[kEcmascriptNumberRoom];
    return std::string(text, formatEcmascriptNumber(text, value));
}

void makeRoom(Json& object, std::size_t more) {
    if (!object.is_object()) return;
    auto& members = object.get_ref<Json::object_t&>();
    if (members.capacity() >= members.size() + more) return;
    // A member's name is const, so a growing vector copies each member
    // whole; here the names are copied and the values moved.
    Json::object_t roomy;
    roomy.reserve(members.size() + more);
    for (auto& [name, value] : members) roomy.emplace_back(name, std::move(value));
    members = std::move(roomy);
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
