/*
 * Measures, cuts, trims and folds UTF-8 text, with ICU supplying the character data and the
 * cluster rules. Functions that measure or cut first pass the text through sanitize, so the
 * offsets they work with belong to that repaired copy and not to the caller's bytes; a few refuse
 * invalid input instead, with an empty result, nullopt or true. The grapheme functions share
 * forEachClusterEnd, which walks one break iterator kept per thread and hands byte offsets to a
 * callback.
 */
#include "base/Unicode.h"

#include <array>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/udat.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace velmora::unicode {

namespace {

// Valid text unchanged; invalid sequences replaced by U+FFFD.
std::string sanitize(std::string_view utf8) {
    // Valid text skips the trip through UTF-16 and back that the repair needs.
    if (isValidUtf8(utf8)) return std::string(utf8);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))).toUTF8String(out);
    return out;
}

// One character break iterator per thread (creating one loads rule data).
icu::BreakIterator* characterIterator() {
    // The lambda runs once per thread: an iterator holds a text and a position, so threads cannot
    // share one. Should creation fail, null is kept for the life of the thread and the walk below
    // goes by code points.
    thread_local std::unique_ptr<icu::BreakIterator> iter = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iter.get();
}

// Calls `onBoundary(byteOffset)` for every cluster end until it returns false.
template <class F>
void forEachClusterEnd(const std::string& text, F onBoundary) {
    icu::BreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (!it || U_FAILURE(status)) {
        if (ut) utext_close(ut);
        // Without ICU data fall back to code points.
        int32_t i = 0;
        const int32_t n = static_cast<int32_t>(text.size());
        while (i < n) {
            UChar32 c;
            U8_NEXT(text.data(), i, n, c);
            (void)c;
            if (!onBoundary(static_cast<std::size_t>(i))) return;
        }
        return;
    }
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
        it->first();
        for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
            if (!onBoundary(static_cast<std::size_t>(b))) break;
        }
    }
    // Detach the iterator from the text before it is closed.
    UErrorCode ignore = U_ZERO_ERROR;
    // The iterator outlives this call while `text` may not, so it is pointed at an empty literal
    // rather than left on bytes that may be freed.
    UText* empty = utext_openUTF8(nullptr, "", 0, &ignore);
    if (U_SUCCESS(ignore)) it->setText(empty, ignore);
    utext_close(ut);
    if (empty) utext_close(empty);
}

}  // namespace

// The lead byte fixes the length, and for E0, ED, F0 and F4 it also narrows the range of the
// second byte. ED A0 80, for example, would spell the surrogate U+D800: after ED the second byte
// may be at most 9F, so the answer is 0.
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t available) {
    if (available == 0) return 0;
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;          // overlong
        else if (c == 0xED) hi = 0x9F;     // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;          // overlong
        else if (c == 0xF4) hi = 0x8F;     // above U+10FFFF
    } else {
        // Continuation bytes (80 to BF) cannot start a sequence, C0 and C1 could only start
        // overlong forms, and F5 and above would pass U+10FFFF.
        return 0;
    }
    // A sequence cut off by the end of the text counts as none. This has to come before the reads
    // of s[1] and beyond.
    if (available < len) return 0;
    if (s[1] < lo || s[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (s[k] < 0x80 || s[k] > 0xBF) return 0;
    }
    return len;
}

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8SequenceLength(s + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string replacingInvalidUtf8(std::string_view text) { return sanitize(text); }

// Counts on the repaired text, so an invalid sequence adds to the count as U+FFFD. The letter e
// followed by U+0301 is one cluster, and so is a carriage return with its line feed.
std::size_t graphemeCount(std::string_view utf8) {
    std::string text = sanitize(utf8);
    std::size_t count = 0;
    forEachClusterEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

bool hasMoreGraphemesThan(std::string_view utf8, std::size_t count) {
    // A cluster holds at least one byte.
    if (utf8.size() <= count) return false;
    std::string text = sanitize(utf8);
    std::size_t seen = 0;
    // The walk stops at the first cluster past the limit: for "abcd" and a count of 2 it ends with
    // seen at 3, and 3 > 2 gives true.
    forEachClusterEnd(text, [&](std::size_t) { return ++seen <= count; });
    return seen > count;
}

std::size_t utf16Length(std::string_view utf8) {
    std::string text = sanitize(utf8);
    std::size_t units = 0;
    // Continuation bytes add nothing, so a character of one to three bytes counts once, at its
    // lead byte. U+1F600 (F0 9F 98 80) counts twice at F0, as its two surrogates do in UTF-16.
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;  // one per code point
        if (c >= 0xF0) ++units;           // a surrogate pair
    }
    return units;
}

std::string truncateGraphemes(std::string_view utf8, std::size_t maxClusters) {
    std::string text = sanitize(utf8);
    if (maxClusters == 0) return {};
    std::size_t count = 0;
    // Stays at the full length when the text has fewer clusters than asked for, so the resize
    // below then changes nothing.
    std::size_t end = text.size();
    forEachClusterEnd(text, [&](std::size_t b) {
        if (++count == maxClusters) {
            end = b;
            return false;
        }
        return true;
    });
    text.resize(end);
    return text;
}

std::string truncateUtf16(std::string_view utf8, std::size_t maxUnits) {
    std::string text = sanitize(utf8);
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
        // The floor of 1 keeps the loop moving even if no sequence were recognised; a length of 0
        // would repeat the same position for ever.
        const std::size_t length = std::max<std::size_t>(1, utf8SequenceLength(s, text.size() - at));
        const std::size_t width = length == 4 ? 2 : 1;
        // With "a" and U+1F600 and a limit of 2, the second character would bring the units from 1
        // to 3, so the text is cut after "a". One unit is still free, and U+FFFD fills it, which
        // keeps the result at exactly 2 units.
        if (units + width > maxUnits) {
            text.resize(at);
            if (units < maxUnits) text += "\xEF\xBF\xBD";  // half a pair: the replacement character
            return text;
        }
        units += width;
        at += length;
    }
    return text;
}

std::string lastGraphemes(std::string_view utf8, std::size_t maxClusters) {
    std::string text = sanitize(utf8);
    if (maxClusters == 0) return {};
    // Cluster ends in order; the text kept starts at the end of the cluster
    // that lies `maxClusters` before the last one.
    std::vector<std::size_t> ends;
    forEachClusterEnd(text, [&](std::size_t b) {
        ends.push_back(b);
        return true;
    });
    if (ends.size() <= maxClusters) return text;
    // For "abcd" and 2 clusters the ends are 1, 2, 3, 4; ends[4 - 2 - 1] is 2, and the text from
    // byte 2 is "cd". The check above keeps the index from going below zero.
    return text.substr(ends[ends.size() - maxClusters - 1]);
}

std::u32string graphemeLeadScalars(std::string_view utf8) {
    std::u32string leads;
    if (!isValidUtf8(utf8)) return leads;
    const std::string text(utf8);
    std::size_t start = 0;
    forEachClusterEnd(text, [&](std::size_t end) {
        // Only the first scalar from the cluster's start is decoded, and `i` is then dropped; the
        // next start comes from the boundary. The letter e with U+0301, then x, has ends 3 and 4
        // and yields e and x.
        int32_t i = static_cast<int32_t>(start);
        UChar32 c = 0;
        U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
        leads.push_back(static_cast<char32_t>(c));
        start = end;
        return true;
    });
    return leads;
}

bool isAlphabetic(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC); }

bool hasNumericType(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::optional<std::string> nfc(std::string_view utf8) {
    if (!isValidUtf8(utf8)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The instance belongs to ICU and is shared, so it is not deleted here.
    const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !norm) return std::nullopt;
    icu::UnicodeString src =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    icu::UnicodeString dst = norm->normalize(src, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    dst.toUTF8String(out);
    return out;
}

std::string_view trimAscii(std::string_view text, std::string_view characters) {
    const std::size_t first = text.find_first_not_of(characters);
    // Nothing but trimmed characters: the empty view returned still points into `text`, at its
    // end.
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string trim(std::string_view utf8, TrimSet set) {
    // Valid text is trimmed in place and copied once; only invalid text is
    // first rebuilt with U+FFFD.
    std::string rebuilt;
    if (!isValidUtf8(utf8)) {
        rebuilt = sanitize(utf8);
        // From here the view points into `rebuilt`, which therefore has to live until the copy at
        // the return.
        utf8 = rebuilt;
    }
    const int32_t n = static_cast<int32_t>(utf8.size());
    const char* s = utf8.data();
    auto isSpace = [set](UChar32 c) {
        if (set == TrimSet::separatorsAndLineBreaks) {
            // The line breaks are control characters, not category Z, so the mask below would miss
            // them. A tab (U+0009) lies just under the range and stays.
            if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
            return (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
        }
        // Within ASCII, White_Space is the space and U+0009 to U+000D, so this gives ICU's answer
        // without a lookup.
        if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
        return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
    };
    int32_t start = 0;
    while (start < n) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, n, c);
        if (!isSpace(c)) break;
        start = next;
    }
    int32_t end = n;
    // Going back stops at `start`, so text made up of white space alone ends with start equal to
    // end and gives an empty string.
    while (end > start) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, start, prev, c);
        if (!isSpace(c)) break;
        end = prev;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool containsCategory(std::string_view utf8, unsigned mask) {
    if (!isValidUtf8(utf8)) return true;
    // The mask's own bits are translated to ICU's category bits. A mask of 0 leaves nothing to
    // match, and valid text then gives false.
    std::uint32_t categories = 0;
    if (mask & kSeparators) categories |= U_GC_Z_MASK;
    if (mask & kControls) categories |= U_GC_CC_MASK;
    if (mask & kFormats) categories |= U_GC_CF_MASK;
    const int32_t n = static_cast<int32_t>(utf8.size());
    int32_t at = 0;
    while (at < n) {
        UChar32 c;
        U8_NEXT(utf8.data(), at, n, c);
        if ((U_GET_GC_MASK(c) & categories) != 0) return true;
    }
    return false;
}

// Bytes above 0x7F are left alone, so multi-byte characters come through whole.
std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string removeControlCharacters(std::string_view utf8) {
    const std::string text = sanitize(utf8);
    const int32_t n = static_cast<int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    int32_t at = 0;
    while (at < n) {
        const int32_t start = at;
        UChar32 c;
        U8_NEXT(text.data(), at, n, c);
        const int8_t type = u_charType(c);
        // Line breaks and tabs are control characters too and leave no space behind: "a", a line
        // feed and "b" become "ab". The zero width joiner is a format character, so an emoji built
        // with it falls apart into its parts.
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
        out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
    return out;
}

std::string toLower(std::string_view utf8) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The length may change: U+0130 becomes i followed by U+0307. Offsets into the input do not
    // carry over to the result.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string collapseWhiteSpace(std::string_view utf8) {
    std::string text = sanitize(utf8);
    const int32_t n = static_cast<int32_t>(text.size());
    const char* s = text.data();
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            // A space is only owed once something has been written, which drops leading white
            // space. It is paid when the next character arrives, so trailing white space never
            // gets one: " a \n b " becomes "a b".
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        out.append(s + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

std::string formatMediumDateShortTime(double millisSince1970) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes the time style first and the date style second. The null locale and zone stand for
    // the defaults of the process.
    UDateFormat* format = udat_open(UDAT_SHORT, UDAT_MEDIUM, nullptr, nullptr, -1, nullptr, -1, &status);
    if (U_FAILURE(status) || !format) return {};
    std::unique_ptr<UDateFormat, decltype(&udat_close)> owned(format, &udat_close);
    std::array<UChar, 128> text{};
    const int32_t length = udat_format(format, millisSince1970, text.data(), text.size(), nullptr, &status);
    if (U_FAILURE(status) || length < 0 || length > static_cast<int32_t>(text.size())) return {};
    std::string out;
    // The length is passed along because a result that fills the buffer exactly has no terminating
    // zero.
    icu::UnicodeString(text.data(), length).toUTF8String(out);
    return out;
}

}  // namespace velmora::unicode
