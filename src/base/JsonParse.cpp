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

#include <cstddef>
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
