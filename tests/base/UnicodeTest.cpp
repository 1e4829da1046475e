#include <string>

#include <gtest/gtest.h>

#include "base/Unicode.h"

namespace velmora {
namespace {

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // ZWJ sequence
const std::string kThumbsTone = "\U0001F44D\U0001F3FD";
const std::string kFlagCN = "\U0001F1E8\U0001F1F3";
const std::string kEAcute = "e\u0301";

TEST(Unicode, CountsGraphemesAndUtf16Units) {
    struct Case {
        std::string text;
        std::size_t graphemes;
        std::size_t utf16;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {kEAcute, 1, 2},
        {kFamily, 1, 11},
        {kFamily + kFamily, 2, 22},
        {kThumbsTone, 1, 4},
        {kFlagCN + kFlagCN, 2, 8},
        {"中文字符", 4, 4},
        {"漢字" + kFamily + "a", 4, 14},
        {"\U0001F600", 1, 2},
        {"\r\n", 1, 2},
        {"a\xFF" "b", 3, 3},  // an invalid byte counts as one replacement character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::graphemeCount(c.text), c.graphemes) << c.text;
        EXPECT_EQ(unicode::utf16Length(c.text), c.utf16) << c.text;
        EXPECT_FALSE(unicode::hasMoreGraphemesThan(c.text, c.graphemes)) << c.text;
        if (c.graphemes > 0) {
            EXPECT_TRUE(unicode::hasMoreGraphemesThan(c.text, c.graphemes - 1)) << c.text;
        }
    }
}

TEST(Unicode, TruncatesAtClusterBoundaries) {
    EXPECT_EQ(unicode::truncateGraphemes(kFamily + "abc", 2), kFamily + "a");
    EXPECT_EQ(unicode::truncateGraphemes(kEAcute + "x", 1), kEAcute);
    EXPECT_EQ(unicode::truncateGraphemes("中文字符", 3), "中文字");
    EXPECT_EQ(unicode::truncateGraphemes("abc", 0), "");
    EXPECT_EQ(unicode::truncateGraphemes("abc", 10), "abc");
    const std::string cut = unicode::truncateGraphemes("a\xE2\x82", 5);
    EXPECT_TRUE(unicode::isValidUtf8(cut));

    EXPECT_EQ(unicode::lastGraphemes("abc" + kFamily, 2), "c" + kFamily);
    EXPECT_EQ(unicode::lastGraphemes("x" + kEAcute, 1), kEAcute);
    EXPECT_EQ(unicode::lastGraphemes("中文字符", 3), "文字符");
    EXPECT_EQ(unicode::lastGraphemes("abc", 0), "");
    EXPECT_EQ(unicode::lastGraphemes("abc", 3), "abc");
    EXPECT_EQ(unicode::lastGraphemes("abc", 10), "abc");
}

TEST(Unicode, ValidatesUtf8) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},          {"é中\U0001F600", true},  {"\xC3\x28", false},
        {"\xC0\xAF", false},      {"\xE0\x80\xAF", false},   {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},    {"\x80", false},
        {"\xFF", false},          {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::isValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
    }
}

TEST(Unicode, NormalisesAndTrims) {
    EXPECT_EQ(unicode::nfc(kEAcute).value(), "\u00E9");
    EXPECT_EQ(unicode::nfc("\u00E9").value(), "\u00E9");
    EXPECT_FALSE(unicode::nfc("\xFF"));

    EXPECT_EQ(unicode::trim(" \t\r\n\u00A0\u3000a b\u2028\u0085 "), "a b");
    EXPECT_EQ(unicode::trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not white space
    EXPECT_EQ(unicode::trim("   "), "");
    EXPECT_EQ(unicode::trim(""), "");
    EXPECT_EQ(unicode::trim("\x1C a \x1F"), "\x1C a \x1F");  // separators that are not white space
    EXPECT_EQ(unicode::trim(" caf\xE9 "), "caf\xEF\xBF\xBD");  // invalid bytes become U+FFFD
    EXPECT_EQ(unicode::trimAscii(" \t a\tb \t", " \t"), "a\tb");
    EXPECT_EQ(unicode::trimAscii("\r\n7\n", " \t"), "\r\n7\n");
    EXPECT_EQ(unicode::trimAscii("\v\f 7\r\n", unicode::kAsciiWhiteSpace), "7");
    EXPECT_EQ(unicode::trimAscii("\u00A07", unicode::kAsciiWhiteSpace), "\u00A07");  // ASCII only
    EXPECT_EQ(unicode::trimAscii(" \t ", " \t"), "");
    EXPECT_EQ(unicode::collapseWhiteSpace("  one\t two \u3000\n three  "), "one two three");
    EXPECT_EQ(unicode::collapseWhiteSpace(" \n "), "");
    EXPECT_EQ(unicode::toLower("My_SKILL \u0130\u03A3"), "my_skill i\u0307\u03C2");  // root locale, final sigma
    EXPECT_EQ(unicode::replacingInvalidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(unicode::toLowerAscii("AbC-É"), "abc-É");

    // Cc (tab, line breaks, NUL, DEL, C1) and Cf (zero-width joiner, BOM,
    // bidi marks) go; other characters, combining ones included, stay.
    EXPECT_EQ(unicode::removeControlCharacters(std::string("a\tb\r\nc\0d\x7f\u0085e\u200D\uFEFF\u202Ef\u0301 g", 26)),
              "abcde" "f\u0301 g");
}

TEST(Unicode, TrimsSeparatorsAndLineBreaksButNotTabs) {
    using unicode::TrimSet;
    // Category Z (space, no-break and ideographic spaces, the line and
    // paragraph separators) and U+000A-U+000D, U+0085 go; a tab and other
    // controls stay, as does a zero-width space (Cf).
    EXPECT_EQ(unicode::trim(" \u00A0\u3000\r\n\u000B\u000C\u0085a b\u2028\u2029 ", TrimSet::separatorsAndLineBreaks),
              "a b");
    EXPECT_EQ(unicode::trim("\ta\t", TrimSet::separatorsAndLineBreaks), "\ta\t");
    EXPECT_EQ(unicode::trim("\u200Bx ", TrimSet::separatorsAndLineBreaks), "\u200Bx");
    EXPECT_EQ(unicode::trim(" \n ", TrimSet::separatorsAndLineBreaks), "");
}

TEST(Unicode, FindsCharactersByCategory) {
    using unicode::kControls;
    using unicode::kFormats;
    using unicode::kSeparators;
    struct Case {
        std::string text;
        unsigned mask;
        bool found;
    };
    const Case cases[] = {
        {"plain-text_1", kSeparators | kControls | kFormats, false},
        {"\u4E2D\u6587 e\u0301", kControls | kFormats, false},
        {"a b", kSeparators, true},
        {"a\u3000b", kSeparators, true},
        {"a\u2028b", kSeparators, true},
        {"a\tb", kSeparators, false},
        {"a\tb", kControls, true},
        {std::string("a\0b", 3), kControls, true},
        {"a\u0085", kControls, true},
        {"a\u200Db", kFormats, true},
        {"a\u200Db", kControls | kSeparators, false},
        {"\uFEFF", kFormats, true},
        {"bad\xFF", kSeparators, true},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode::containsCategory(c.text, c.mask), c.found) << c.text;
}

}  // namespace
}  // namespace velmora
