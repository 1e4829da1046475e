// json::parse: the library's lexer and parser drive a value builder of our
// own.
//
// The library's builder adds each object member through its insertion-ordered
// map, which first searches the members already there: an object of n members
// costs n²/2 name comparisons (60,000 members took seconds). This builder
// gathers an object's members in a scratch list, looks names up through an
// index once the object has grown past a handful of members, and moves the
// finished list into the object in one piece, so parsing stays linear.
// Everything else is the library's: the grammar, the UTF-8 and escape checks,
// number conversion, member order, and what a repeated name does (its last
// value, at the place of its first appearance). One mend: the library's lexer
// takes a NUL byte for the end of the text, so "[1]\0garbage" read as [1];
// a NUL byte is refused here.
//
// Every lookup of a member name while parsing goes through `Builder::key`,
// which also refuses a repeated name when the options ask it to.
#include "base/Json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/Unicode.h"

namespace velmora::json {

namespace {

// An object's members while it is being parsed. Unlike the object's own
// list, whose names are const, these move when the list grows.
using PendingMembers = std::vector<std::pair<std::string, Json>>;

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

std::size_t hashName(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Member names of one pending object -> their positions, in an open-addressing
// table kept at most half full.
class MemberIndex {
public:
    // Below this many members a scan beats hashing every name.
    static constexpr std::size_t kFrom = 16;

    explicit MemberIndex(const PendingMembers& members) {
        std::size_t size = 64;
        while (size < members.size() * 2) size *= 2;
        slots_.assign(size, Slot{});
        for (std::size_t i = 0; i < members.size(); ++i) place(hashName(members[i].first), i);
        used_ = members.size();
    }

    std::size_t find(const PendingMembers& members, std::string_view name, std::size_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.position == 0) return kNotFound;
            if (slot.hash == hash && members[slot.position - 1].first == name) return slot.position - 1;
        }
    }

    void add(std::size_t hash, std::size_t position) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(hash, position);
        ++used_;
    }

private:
    struct Slot {
        std::size_t hash = 0;
        std::size_t position = 0;  // position + 1; 0 marks an empty slot
    };

    void place(std::size_t hash, std::size_t position) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].position != 0) i = (i + 1) & mask;
        slots_[i] = Slot{hash, position + 1};
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{});
        for (const Slot& slot : old) {
            if (slot.position != 0) place(slot.hash, slot.position - 1);
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// The library's SAX interface, building the value. Any callback returning
// false ends the parse as failed.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Builder(Json& root, const ParseOptions& options)
        : root_(root),
          maxDepth_(static_cast<std::size_t>(options.maxDepth)),
          rejectDuplicateNames_(options.rejectDuplicateNames) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool value) { return put(value) != nullptr; }
    bool number_integer(number_integer_t value) { return put(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return put(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return put(value) != nullptr; }
    // The lexer refills its buffer for the next token, so the text can move.
    bool string(string_t& value) { return put(std::move(value)) != nullptr; }
    bool binary(binary_t&) { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }

    bool key(string_t& name) {
        Frame& frame = frames_.back();
        PendingMembers& members = pending_[frames_.size() - 1];
        std::size_t hash = 0;
        std::size_t at = kNotFound;
        if (frame.index) {
            hash = hashName(name);
            at = frame.index->find(members, name, hash);
        } else {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) {
                    at = i;
                    break;
                }
            }
        }
        if (at != kNotFound) {
            if (rejectDuplicateNames_) return false;
            // A repeated name: the value that follows replaces the earlier
            // one, which keeps its place.
            member_ = &members[at].second;
            return true;
        }
        members.emplace_back(std::move(name), nullptr);
        member_ = &members.back().second;
        if (frame.index) {
            frame.index->add(hash, members.size() - 1);
        } else if (members.size() >= MemberIndex::kFrom) {
            frame.index = std::make_unique<MemberIndex>(members);
        }
        return true;
    }

    bool end_object() {
        PendingMembers& members = pending_[frames_.size() - 1];
        auto& object = frames_.back().value->get_ref<Json::object_t&>();
        object.reserve(members.size());
        for (auto& [name, value] : members) object.emplace_back(std::move(name), std::move(value));
        members.clear();  // keeps its room for the next object at this depth
        frames_.pop_back();
        return true;
    }

    bool end_array() {
        frames_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::unique_ptr<MemberIndex> index;  // objects past MemberIndex::kFrom members
    };

    // Stores a value where the parse stands: the root, the next element of
    // an array, or the member whose name came last.
    template <class Value>
    Json* put(Value&& value) {
        if (frames_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& parent = *frames_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    bool open(Json::value_t type) {
        if (frames_.size() >= maxDepth_) return false;
        Json* value = put(type);
        frames_.push_back(Frame{value, nullptr});
        if (pending_.size() < frames_.size()) pending_.emplace_back();
        return true;
    }

    Json& root_;
    const std::size_t maxDepth_;
    const bool rejectDuplicateNames_;
    std::vector<Frame> frames_;
    // Pending members per depth; an array's entry stays unused.
    std::vector<PendingMembers> pending_;
    Json* member_ = nullptr;
};

// A direct reader for the shape most texts have: objects and arrays no
// deeper than `kDepth` nor wider than `kMembers`, strings without \u
// escapes, integers of at most 18 digits, the three literals. It builds
// exactly what the library's parser builds through `Builder` (non-negative
// integers unsigned, negative ones signed), at a fraction of the cost, and
// gives up at the first thing outside that shape or any fault: a repeated
// name, a fraction or exponent, a \u escape, a control character, a byte
// order mark, deep nesting, bad grammar. The full parse then reads the text
// from the start and decides, so what is accepted or refused, and every
// value, stays the library's. Runs after the UTF-8 and NUL checks.
class QuickReader {
public:
    QuickReader(std::string_view text, std::size_t maxDepth)
        : at_(text.data()), end_(text.data() + text.size()), maxDepth_(std::min(maxDepth, kDepth)) {}

    std::optional<Json> read() {
        Json root;
        skipSpace();
        if (!value(root, 0)) return std::nullopt;
        skipSpace();
        if (at_ != end_) return std::nullopt;
        return root;
    }

private:
    static constexpr std::size_t kDepth = 64;
    static constexpr std::size_t kMembers = 64;

    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool consume(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    // `depth`: the containers open around this value.
    bool value(Json& out, std::size_t depth) {
        if (at_ == end_) return false;
        switch (*at_) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"': {
            std::string text;
            if (!string(text)) return false;
            out = std::move(text);
            return true;
        }
        case 't':
            return literal("true", out, true);
        case 'f':
            return literal("false", out, false);
        case 'n':
            return literal("null", out, nullptr);
        default:
            return number(out);
        }
    }

    template <class Value>
    bool literal(std::string_view word, Json& out, Value value) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        out = value;
        return true;
    }

    bool object(Json& out, std::size_t depth) {
        if (depth > maxDepth_) return false;
        ++at_;
        out = Json(Json::value_t::object);
        auto& members = out.get_ref<Json::object_t&>();
        skipSpace();
        if (consume('}')) return true;
        for (;;) {
            std::string name;
            if (at_ == end_ || *at_ != '"' || !string(name)) return false;
            if (members.size() >= kMembers) return false;
            for (const auto& member : members) {
                if (member.first == name) return false;
            }
            skipSpace();
            if (!consume(':')) return false;
            skipSpace();
            Json item;
            if (!value(item, depth)) return false;
            if (members.size() == members.capacity()) grow(members);
            members.emplace_back(std::move(name), std::move(item));
            skipSpace();
            if (consume('}')) return true;
            if (!consume(',')) return false;
            skipSpace();
        }
    }

    // Room for more members. The vector's own growth would copy every
    // member, values and all, as its names are const (and so cannot be
    // moved from); here only the names are copied and the values moved.
    // A usual object fits the first room at once.
    static void grow(Json::object_t& members) {
        Json::object_t::Container grown;
        grown.reserve(std::max<std::size_t>(4, members.capacity() * 2));
        for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
        static_cast<Json::object_t::Container&>(members).swap(grown);
    }

    bool array(Json& out, std::size_t depth) {
        if (depth > maxDepth_) return false;
        ++at_;
        out = Json(Json::value_t::array);
        auto& elements = out.get_ref<Json::array_t&>();
        skipSpace();
        if (consume(']')) return true;
        for (;;) {
            Json item;
            if (!value(item, depth)) return false;
            elements.push_back(std::move(item));
            skipSpace();
            if (consume(']')) return true;
            if (!consume(',')) return false;
            skipSpace();
        }
    }

    // From the opening quote; the short escapes are read, \u is left to
    // the full parse.
    bool string(std::string& out) {
        ++at_;
        const char* run = at_;
        while (at_ != end_) {
            const unsigned char c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                out.append(run, at_);
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++at_;
                continue;
            }
            out.append(run, at_);
            if (++at_ == end_) return false;
            switch (*at_) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: return false;
            }
            run = ++at_;
        }
        return false;
    }

    bool number(Json& out) {
        const char* p = at_;
        const bool negative = p != end_ && *p == '-';
        if (negative) ++p;
        const char* digits = p;
        std::uint64_t magnitude = 0;
        while (p != end_ && *p >= '0' && *p <= '9') {
            if (p - digits == 18) return false;
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
            ++p;
        }
        const std::size_t count = static_cast<std::size_t>(p - digits);
        // No digits, a leading zero (or "-0"), a fraction or an exponent.
        if (count == 0 || (*digits == '0' && (count > 1 || negative))) return false;
        if (p != end_ && (*p == '.' || *p == 'e' || *p == 'E')) return false;
        at_ = p;
        if (negative) {
            out = -static_cast<Json::number_integer_t>(magnitude);
        } else {
            out = static_cast<Json::number_unsigned_t>(magnitude);
        }
        return true;
    }

    const char* at_;
    const char* const end_;
    const std::size_t maxDepth_;
};

}  // namespace

std::optional<Json> parse(std::string_view text, int maxDepth) {
    return parse(text, ParseOptions{.maxDepth = maxDepth});
}

std::optional<Json> parse(std::string_view text, const ParseOptions& given) {
    ParseOptions options = given;
    if (options.maxDepth < 0) options.maxDepth = 0;
    if (!unicode::isValidUtf8(text)) return std::nullopt;
    // JSON text never holds a NUL byte (see above).
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        if (auto quick = QuickReader(text, static_cast<std::size_t>(options.maxDepth)).read()) return quick;
        Json value;
        Builder builder(value, options);
        if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false)) {
            return std::nullopt;
        }
        return value;
    } catch (...) {
        // Parse errors come back as false; anything thrown (allocation
        // failure) is still a failed parse.
        return std::nullopt;
    }
}

}  // namespace velmora::json
