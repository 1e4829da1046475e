/*
 * Parses release version text, prints it back and defines the order of two versions. Parsing trims
 * the text, cuts it at the first "+", then at the first "-", and hands the pieces to a strict
 * reader for the three numbers and a looser one for pre-release identifiers. The first bad piece
 * ends the parse with the one shared error. Identifiers are stored as either a number or a text
 * with a normalised key, and the ordering depends on that distinction. The header derives its
 * other order operators from the less-than defined here.
 */
#include "updates/UpdateVersion.h"

#include <charconv>

#include "base/Unicode.h"

namespace velmora::updates {

namespace {

UpdateError invalid() { return UpdateError::invalidConfiguration("The app version is invalid."); }

// Pieces of `text` between `separator`s, empty pieces kept.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The result has at least one piece: "" gives one empty piece and "1..2" gives "1", "" and
    // "2", which lets callers refuse stray dots. The pieces are views, so the text must outlive
    // them.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool allAsciiDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A decimal integer: ASCII digits, optionally after one leading "-", within
// the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (!allAsciiDigits(digits)) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits beyond the 64-bit range end up here, for example 9223372036854775808.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Accepts "0" and "10" but not "01", and not "-1", because the digit check runs on the unstripped
// piece.
std::optional<std::int64_t> coreNumber(std::string_view piece) {
    if (!allAsciiDigits(piece)) return std::nullopt;
    if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
    return decimalInteger(piece);
}

std::optional<Version::Identifier> identifier(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    const std::u32string leads = unicode::graphemeLeadScalars(piece);
    if (leads.empty()) return std::nullopt;
    bool onlyNumbers = true;
    for (char32_t c : leads) {
        const bool number = unicode::hasNumericType(c);
        if (!number && !unicode::isAlphabetic(c) && c != U'-') return std::nullopt;
        onlyNumbers = onlyNumbers && number;
    }
    // Refuses "01" but keeps "0" and "0a".
    if (leads.size() >= 2 && piece.front() == '0' && onlyNumbers) return std::nullopt;
    Version::Identifier id;
    // Digits too large for 64 bits do not fail the parse; they continue below as a text
    // identifier.
    if (auto number = decimalInteger(piece)) {
        id.numeric = true;
        id.number = *number;
        return id;
    }
    id.text = std::string(piece);
    id.key = unicode::nfc(piece).value_or(id.text);
    return id;
}

}  // namespace

// "1.2.3-beta.4+77" gives 1, 2, 3 and the identifiers text "beta" and number 4.
UpdateResult<Version> Version::parse(std::string_view text) {
    if (!unicode::isValidUtf8(text)) return failure(invalid());
    const std::string trimmed = unicode::trim(text);
    // Tested before the metadata is cut, so "1.0.0+a b" fails too.
    if (trimmed.empty() || trimmed.find(' ') != std::string::npos) return failure(invalid());
    std::string_view rest(trimmed);
    rest = rest.substr(0, rest.find('+'));  // build metadata, never checked
    // Searched after the "+" cut, so "1.0.0+a-b" has no pre-release part. Later dashes belong to
    // the identifier, as in "1.0.0-a-b".
    const std::size_t dash = rest.find('-');
    const std::string_view core = rest.substr(0, dash);

    const std::vector<std::string_view> numbers = split(core, '.');
    if (numbers.size() != 3) return failure(invalid());
    Version version;
    std::int64_t* fields[3] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = coreNumber(numbers[i]);
        if (!number) return failure(invalid());
        *fields[i] = *number;
    }
    if (dash != std::string_view::npos) {
        // For "1.0.0-" this yields one empty piece, which identifier refuses.
        for (std::string_view piece : split(rest.substr(dash + 1), '.')) {
            auto parsed = identifier(piece);
            if (!parsed) return failure(invalid());
            version.prerelease.push_back(std::move(*parsed));
        }
    }
    return version;
}

std::string Version::description() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < prerelease.size(); ++i) {
        text += i == 0 ? "-" : ".";
        text += prerelease[i].numeric ? std::to_string(prerelease[i].number) : prerelease[i].text;
    }
    return text;
}

// Gives, for example, 1.0.0-9 < 1.0.0-10 < 1.0.0-a < 1.0.0-a.1 < 1.0.0.
bool Version::operator<(const Version& other) const {
    if (major != other.major) return major < other.major;
    if (minor != other.minor) return minor < other.minor;
    if (patch != other.patch) return patch < other.patch;
    // With equal numbers, the version that has pre-release identifiers comes first.
    if (prerelease.empty() != other.prerelease.empty()) return !prerelease.empty();
    const std::size_t common = std::min(prerelease.size(), other.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        const Identifier& a = prerelease[i];
        const Identifier& b = other.prerelease[i];
        if (a == b) continue;
        if (a.numeric && b.numeric) return a.number < b.number;
        // A number sorts before a text.
        if (a.numeric != b.numeric) return a.numeric;
        // UTF-8 byte order is Unicode scalar order.
        return a.key < b.key;
    }
    // When the shared identifiers are equal, the shorter list comes first.
    return prerelease.size() < other.prerelease.size();
}

}  // namespace velmora::updates
