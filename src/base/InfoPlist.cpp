#include "base/InfoPlist.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <plist/plist.h>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"

namespace velmora {

namespace {

constexpr std::size_t kMaxPlistBytes = 8u << 20;
constexpr int kMaxPlistDepth = 64;
// Seconds between 1970-01-01 and 2001-01-01, the property list epoch.
constexpr std::int64_t kPlistEpoch = 978307200;

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

std::string isoDate(int32_t sec, int32_t usec) {
    std::time_t t = static_cast<std::time_t>(kPlistEpoch + sec);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return {};
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    (void)usec;  // Info.plist dates carry whole seconds
    return out + "Z";
}

// Converts a node to JSON; false when the tree is too deep or a string is not
// valid UTF-8. Keys of the top-level dictionary whose values are dates or data
// (text in the JSON, but not strings) go to `textOnly` when it is given.
bool toJson(plist_t node, Json& out, int depth, std::set<std::string, std::less<>>* textOnly = nullptr) {
    if (depth > kMaxPlistDepth) return false;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = (b != 0);
        return true;
    }
    case PLIST_UINT: {
        // Stored as 64 bits; negative XML integers arrive in two's complement.
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        out = static_cast<std::int64_t>(u);
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        if (!std::isfinite(d)) return false;
        out = d;
        return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t len = 0;
        const char* s = plist_get_string_ptr(node, &len);
        std::string_view v = s ? std::string_view(s, static_cast<std::size_t>(len)) : std::string_view();
        if (!unicode::isValidUtf8(v)) return false;
        out = std::string(v);
        return true;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        out = isoDate(sec, usec);
        return true;
    }
    case PLIST_DATA: {
        uint64_t len = 0;
        const char* d = plist_get_data_ptr(node, &len);
        out = crypto::base64Encode(d ? std::string_view(d, static_cast<std::size_t>(len)) : std::string_view());
        return true;
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        out = static_cast<std::int64_t>(u);
        return true;
    }
    case PLIST_ARRAY: {
        out = Json::array();
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            Json item;
            if (!toJson(plist_array_get_item(node, i), item, depth + 1)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    case PLIST_DICT: {
        out = Json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it) return true;
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            if (!val) {
                std::free(key);
                break;
            }
            Json item;
            std::string k = key ? key : "";
            std::free(key);
            if (!unicode::isValidUtf8(k) || !toJson(val, item, depth + 1)) {
                ok = false;
                break;
            }
            const auto type = plist_get_node_type(val);
            if (textOnly && (type == PLIST_DATE || type == PLIST_DATA)) textOnly->insert(k);
            out[k] = std::move(item);
        }
        std::free(it);
        return ok;
    }
    default:
        return false;
    }
}

// Reads a `width`-byte big-endian number; the caller has checked the bounds.
std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// libplist keeps a UTF-16 string of a binary list with every decoded byte,
// NUL included, and aborts the process on an assertion when such a string is
// then read as a dictionary key. True when a dictionary of the binary list
// `bytes` has a UTF-16 key holding U+0000. A list too malformed to be read
// here is left to libplist, which refuses it.
bool binaryKeyHoldsNul(std::string_view bytes) {
    constexpr std::string_view kMagic = "bplist00";
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < kMagic.size() + kTrailer || bytes.substr(0, kMagic.size()) != kMagic) return false;
    const std::size_t trailer = bytes.size() - kTrailer;
    const std::size_t offsetWidth = static_cast<unsigned char>(bytes[trailer + 6]);
    const std::size_t refWidth = static_cast<unsigned char>(bytes[trailer + 7]);
    const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
    const std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
    if (offsetWidth < 1 || offsetWidth > 8 || refWidth < 1 || refWidth > 8 || table > trailer ||
        objects > (trailer - table) / offsetWidth) {
        return false;
    }
    auto offsetOf = [&](std::uint64_t object) -> std::size_t {
        const std::uint64_t at = bigEndian(bytes, static_cast<std::size_t>(table + object * offsetWidth), offsetWidth);
        return at < trailer ? static_cast<std::size_t>(at) : trailer;
    };
    // The element count after a marker at `at` and where the elements begin;
    // nothing when the count runs past the objects.
    auto countOf = [&](std::size_t at) -> std::optional<std::pair<std::uint64_t, std::size_t>> {
        const unsigned char marker = static_cast<unsigned char>(bytes[at]);
        if ((marker & 0x0f) != 0x0f) return std::make_pair(std::uint64_t{marker & 0x0fu}, at + 1);
        if (at + 1 >= trailer) return std::nullopt;
        const unsigned char intMarker = static_cast<unsigned char>(bytes[at + 1]);
        const std::size_t width = std::size_t{1} << (intMarker & 0x0f);
        if ((intMarker >> 4) != 0x1 || width > 8 || width > trailer - (at + 2)) return std::nullopt;
        return std::make_pair(bigEndian(bytes, at + 2, width), at + 2 + width);
    };

    std::vector<bool> isKey(static_cast<std::size_t>(objects), false);
    for (std::uint64_t object = 0; object < objects; ++object) {
        const std::size_t at = offsetOf(object);
        if (at >= trailer || (static_cast<unsigned char>(bytes[at]) >> 4) != 0xd) continue;
        auto count = countOf(at);
        if (!count || count->first > (trailer - count->second) / refWidth) continue;
        for (std::uint64_t i = 0; i < count->first; ++i) {
            const std::uint64_t key = bigEndian(bytes, static_cast<std::size_t>(count->second + i * refWidth), refWidth);
            if (key < objects) isKey[static_cast<std::size_t>(key)] = true;
        }
    }
    for (std::uint64_t object = 0; object < objects; ++object) {
        if (!isKey[static_cast<std::size_t>(object)]) continue;
        const std::size_t at = offsetOf(object);
        if (at >= trailer || (static_cast<unsigned char>(bytes[at]) >> 4) != 0x6) continue;
        auto count = countOf(at);
        if (!count || count->first > (trailer - count->second) / 2) continue;
        for (std::uint64_t i = 0; i < count->first; ++i) {
            const std::size_t unit = static_cast<std::size_t>(count->second + 2 * i);
            if (bytes[unit] == '\0' && bytes[unit + 1] == '\0') return true;
        }
    }
    return false;
}

Failure<DesktopBridgeError> invalidPlist() {
    return fail("INFO_PLIST_INVALID", "The Info.plist file is not a valid property list dictionary.");
}

}  // namespace

Result<InfoPlist> InfoPlist::parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxPlistBytes || binaryKeyHoldsNul(bytes)) return invalidPlist();
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    std::unique_ptr<void, PlistFree> root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return invalidPlist();
    InfoPlist info;
    if (!toJson(root.get(), info.values_, 0, &info.nonStringKeys_)) return invalidPlist();
    return info;
}

Result<InfoPlist> InfoPlist::load(const std::filesystem::path& path) {
    auto bytes = files::readBounded(path, kMaxPlistBytes);
    if (!bytes) return Failure<DesktopBridgeError>{bytes.error()};
    return parse(*bytes);
}

std::optional<std::string> InfoPlist::string(std::string_view key) const {
    if (nonStringKeys_.contains(key)) return std::nullopt;
    return json::string(values_, key);
}

std::optional<bool> InfoPlist::boolean(std::string_view key) const { return json::boolean(values_, key); }

std::optional<std::int64_t> InfoPlist::integer(std::string_view key) const {
    const Json* v = json::member(values_, key);
    // A <real> is a different type even when whole-valued.
    if (!v || !v->is_number_integer()) return std::nullopt;
    return json::asInteger(*v);
}

std::optional<double> InfoPlist::real(std::string_view key) const { return json::number(values_, key); }

}  // namespace velmora
