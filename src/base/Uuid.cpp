/*
 * Builds random UUID text from 16 random bytes, and checks or normalizes UUID text given by a
 * caller. The upper-case form is derived from the lower-case one and parsing runs the validity
 * check first, so both share one layout: 36 characters with hyphens at indexes 8, 13, 18 and 23.
 */
#include "base/Uuid.h"

#include "base/Crypto.h"

namespace velmora::uuid {

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string make() {
    std::string bytes = crypto::randomBytes(16);
    // The high half of byte 6 becomes the first digit of the third group: 0xab turns into 0x4b.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = crypto::hexEncode(bytes);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20, 12);
}

std::string makeUpperCase() {
    std::string text = make();
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool isValid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
        } else if (!isHex(text[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> parse(std::string_view text) {
    if (!isValid(text)) return std::nullopt;
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace velmora::uuid
