// Unicode text measures on ICU. Input is UTF-8; invalid UTF-8 is never passed
// through as-is by these functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::unicode {

bool isValidUtf8(std::string_view text);
// Valid text unchanged; each invalid sequence replaced by U+FFFD.
std::string replacingInvalidUtf8(std::string_view text);

// Length in bytes of the well-formed UTF-8 sequence at `s` (1 to 4), reading
// at most `available` bytes; 0 when none starts there (overlong forms,
// surrogates and code points above U+10FFFF are not well-formed).
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t available);

// Extended grapheme clusters (what a user sees as characters).
std::size_t graphemeCount(std::string_view utf8);
// Whether `utf8` holds more than `count` grapheme clusters; reads no further
// than the cluster after the `count`th.
bool hasMoreGraphemesThan(std::string_view utf8, std::size_t count);
// Length in UTF-16 code units (JavaScript's `length`).
std::size_t utf16Length(std::string_view utf8);
// The first `maxClusters` grapheme clusters of `utf8`.
std::string truncateGraphemes(std::string_view utf8, std::size_t maxClusters);
// The first `maxUnits` UTF-16 code units of `utf8`; a character of two units
// cut in half becomes U+FFFD.
std::string truncateUtf16(std::string_view utf8, std::size_t maxUnits);
// The last `maxClusters` grapheme clusters of `utf8`.
std::string lastGraphemes(std::string_view utf8, std::size_t maxClusters);
// The first scalar of each extended grapheme cluster (what a user sees as
// one character), in order; empty for invalid UTF-8.
std::u32string graphemeLeadScalars(std::string_view utf8);
// Unicode's Alphabetic property.
bool isAlphabetic(char32_t scalar);
// A Numeric_Type other than None (digits, numerals, fractions of any script).
bool hasNumericType(char32_t scalar);
// NFC normalisation; nullopt on invalid UTF-8.
std::optional<std::string> nfc(std::string_view utf8);
// The characters `trim` removes from both ends.
enum class TrimSet {
    // Unicode White_Space.
    whiteSpace,
    // Separators (general category Z) and the line breaks U+000A to U+000D
    // and U+0085; a tab stays.
    separatorsAndLineBreaks,
};
// Removes leading and trailing characters of `set`.
std::string trim(std::string_view utf8, TrimSet set = TrimSet::whiteSpace);
// General categories that `containsCategory` looks for, combined with "|".
enum CategoryMask : unsigned {
    kSeparators = 1u << 0,  // Z: Zs, Zl, Zp
    kControls = 1u << 1,    // Cc
    kFormats = 1u << 2,     // Cf
};
// Whether any character of `utf8` is in one of the categories of `mask`.
// Invalid UTF-8 counts as containing one.
bool containsCategory(std::string_view utf8, unsigned mask);
// `text` without the given ASCII `characters` at either end (a view into
// `text`): e.g. " \t", the optional white space of HTTP header values, or
// kAsciiWhiteSpace.
std::string_view trimAscii(std::string_view text, std::string_view characters);
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";
std::string toLowerAscii(std::string_view text);
// Whether two texts are equal with ASCII letters compared ignoring case
// (header names, host names).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
// `utf8` without its control (Cc) and format (Cf) characters.
std::string removeControlCharacters(std::string_view utf8);
// Full Unicode lower-casing under the root locale (the same whatever the
// user's language); invalid UTF-8 is first made valid with U+FFFD.
std::string toLower(std::string_view utf8);
// The text split at white space and line breaks (Unicode White_Space), empty
// pieces dropped, joined again with single spaces.
std::string collapseWhiteSpace(std::string_view utf8);
// A moment (milliseconds since 1970) as the user's locale writes a medium
// date with a short time, in the local time zone; "" when it cannot.
std::string formatMediumDateShortTime(double millisSince1970);

}  // namespace velmora::unicode
