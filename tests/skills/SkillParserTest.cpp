// The SKILL.md front-matter parser, its id and name rules, and index.json's
// dates.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "skills/DesktopHostSkillCatalog.h"
#include "skills/DesktopSkillStore.h"
#include "skills/SkillTestSupport.h"

namespace velmora::testing {
namespace {

// The four messages tell the refusals apart. Text that doesn't begin with a fence line gets this
// one, even when it holds valid keys. Once the opening fence is found, a missing closing fence or
// field gives kBadFields, so a file that is only "---" ends there.
constexpr const char* kNoFrontMatter = "SKILL.md 缺少有效的 frontmatter。";
constexpr const char* kBadFields = "SKILL.md 的 name 或 description 无效。";
constexpr const char* kBadIndent = "SKILL.md 的 description 缩进无效。";
constexpr const char* kNotPlain = "SKILL.md 只能包含纯文本内容。";

using Parsed = DesktopSkillStore::Parsed;
using Expected = std::variant<Parsed, std::string>;  // the result, or the error message

// `count` lines "key-N: v" after the opening line, joined by `newline`.
std::string fillerLines(int count, const std::string& newline) {
    // The lines come out as "k0: v", "k1: v" and so on. They start at column zero and hold a
    // colon, so they neither continue the description nor set a field the parser wants.
    std::string out;
    for (int i = 0; i < count; ++i) out += "k" + std::to_string(i) + ": v" + newline;
    return out;
}

// A file whose closing line is line `closingLine` (1-based), lines ending in `newline`.
std::string closingOnLine(int closingLine, const std::string& newline) {
    return "---" + newline + "name: n" + newline + "description: d" + newline +
           fillerLines(closingLine - 4, newline) + "---" + newline + "body";
}

TEST(SkillParser, ReadsFrontMatterByItsRules) {
    // Each row holds either a Parsed or a message, and the type stored in the variant decides
    // which half of the loop below checks it.
    struct Case {
        const char* what;
        // A std::string rather than a C string, because the NUL row needs its zero byte and the
        // text after it to reach the parser.
        std::string text;
        Expected expected;
    };
    const Case cases[] = {
        {"plain", "---\nname: pdf-tools\ndescription: Reads PDFs.\n---\nBody", Parsed{"pdf-tools", "Reads PDFs.", {}}},
        {"spaces around the fences", "  ---  \nname: a\ndescription: b\n--- \t\n", Parsed{"a", "b", {}}},
        {"an indented fence is a continuation line", "---\nname: a\ndescription: b\n ---\n---\n", Parsed{"a", "b", {}}},
        {"quoted name", "---\nname: \"my-skill\"\ndescription: 'd'\n---\n", Parsed{"my-skill", "d", {}}},
        {"inner quotes kept", "---\nname: a\ndescription: \"say \\\"hi\\\"\"\n---\n",
         Parsed{"a", "say \\\"hi\\\"", {}}},
        {"a lone quote stays", "---\nname: a\ndescription: \"\n---\n", Parsed{"a", "\"", {}}},
        {"later key wins", "---\nname: a\nname: b\ndescription: x\ndescription: y\n---\n", Parsed{"b", "y", {}}},
        {"keys are case-sensitive", "---\nName: A\nname: a\ndescription: d\n---\n", Parsed{"a", "d", {}}},
        {"indented lines are skipped", "---\nname: a\n  name: zzz\n\tdescription: q\ndescription: d\n---\n",
         Parsed{"a", "d", {}}},
        {"lines without a colon", "---\nhello\nname: a\ndescription: d: e\n---\n", Parsed{"a", "d: e", {}}},
        {"folded block", "---\nname: a\ndescription: >\n  Hello\n    world\n---\n", Parsed{"a", "Hello world", ">"}},
        {"literal block folds too", "---\nname: a\ndescription: |\n  Hello\n    world\n---\n",
         Parsed{"a", "Hello world", "|"}},
        {"block with blank lines, digit and comment",
         "---\nname: a\ndescription: >-2 # note\n  one  two\n\n   three\nmetadata: x\n---\n",
         Parsed{"a", "one two three", ">-2 # note"}},
        {"block ends at an unindented line", "---\ndescription: |\n  text\nname: a\n---\n", Parsed{"a", "text", "|"}},
        {"plain description after a block forgets the header",
         "---\nname: a\ndescription: |\n  text\ndescription: plain\n---\n", Parsed{"a", "plain", {}}},
        {"line separator U+2028 breaks lines", "---\u2028name: a\u2029description: d\xC2\x85---", Parsed{"a", "d", {}}},
        {"DEL is plain text", "---\nname: a\ndescription: d\n---\nx\x7Fy", Parsed{"a", "d", {}}},
        {"1,024-byte description", "---\nname: a\ndescription: " + std::string(1024, 'x') + "\n---\n",
         Parsed{"a", std::string(1024, 'x'), {}}},
        {"64-character name", "---\nname: " + std::string(64, 'a') + "\ndescription: d\n---\n",
         Parsed{std::string(64, 'a'), "d", {}}},
        {"LF closing on line 256", closingOnLine(256, "\n"), Parsed{"n", "d", {}}},
        {"CR LF closing on line 128", closingOnLine(128, "\r\n"), Parsed{"n", "d", {}}},

        {"no opening fence", "name: a\n---\n", kNoFrontMatter},
        {"empty text", "", kNoFrontMatter},
        {"only the opening line", "---", kBadFields},
        {"no closing fence", "---\nname: a\ndescription: d\n", kBadFields},
        {"LF closing on line 257", closingOnLine(257, "\n"), kBadFields},
        {"CR LF closing on line 129", closingOnLine(129, "\r\n"), kBadFields},
        {"missing name", "---\ndescription: d\n---\n", kBadFields},
        {"missing description", "---\nname: a\n---\n", kBadFields},
        {"empty description", "---\nname: a\ndescription: \"\"\n---\n", kBadFields},
        {"block header then the fence", "---\nname: a\ndescription: >\n---\n", kBadFields},
        {"upper-case name", "---\nname: My-skill\ndescription: d\n---\n", kBadFields},
        {"double hyphen", "---\nname: a--b\ndescription: d\n---\n", kBadFields},
        {"leading hyphen", "---\nname: -a\ndescription: d\n---\n", kBadFields},
        {"trailing hyphen", "---\nname: a-\ndescription: d\n---\n", kBadFields},
        {"65-character name", "---\nname: " + std::string(65, 'a') + "\ndescription: d\n---\n", kBadFields},
        {"1,025-byte description", "---\nname: a\ndescription: " + std::string(1025, 'x') + "\n---\n", kBadFields},
        {"block running into the window's end", "---\nname: a\ndescription: |\n" + repeated("  x\n", 300) + "---\n",
         kBadFields},
        {"digit 2, line indented by 1", "---\nname: a\ndescription: |2\n   ok\n x\n---\n", kBadIndent},
        {"block line indented with a tab", "---\nname: a\ndescription: >\n\tx\n---\n", kBadIndent},
        {"second block line less indented", "---\nname: a\ndescription: >\n    x\n  y\n---\n", kBadIndent},
        {"NUL in the body", std::string("---\nname: a\ndescription: d\n---\nx") + '\0' + "y", kNotPlain},
        {"ESC in the body", "---\nname: a\ndescription: d\n---\n\x1B[31m", kNotPlain},
        {"form feed breaks a line but is not plain", "---\nname: a\ndescription: d\f---\n", kNotPlain},
        {"vertical tab", "---\x0Bname: a\ndescription: d\n---\n", kNotPlain},
    };
    for (const Case& c : cases) {
        auto parsed = DesktopSkillStore::parse(c.text);
        // get_if returns null when the row holds a message, so the else branch can read the string
        // without a further check.
        if (const Parsed* want = std::get_if<Parsed>(&c.expected)) {
            // ASSERT, because the lines below dereference the result. It ends the whole test, so
            // rows after a failing one are not run.
            ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.error().message;
            EXPECT_EQ(parsed->name, want->name) << c.what;
            EXPECT_EQ(parsed->description, want->description) << c.what;
            // The header is the text after the colon as written, comment included, as in ">-2 #
            // note". It belongs to the description that wins: a later plain description leaves it
            // empty.
            EXPECT_EQ(parsed->descriptionHeader, want->descriptionHeader) << c.what;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.what;
            // Every refusal shares this code, so only the message shows which rule was broken.
            EXPECT_EQ(parsed.error().code, "SKILL_FILE_INVALID") << c.what;
            EXPECT_EQ(parsed.error().message, std::get<std::string>(c.expected)) << c.what;
        }
    }
}

TEST(SkillParser, BlockHeaderIdAndNamePatterns) {
    // After "|" or ">" may come one digit from 1 to 9 and one sign, in either order. A comment
    // needs white space before its "#", which is why "> # c" passes here and "|#c" fails below.
    for (const char* header : {"|", ">", "|2", ">-", "|+", ">9-", "|-3", "> # c", "|2+\t# x", "|2 #"}) {
        EXPECT_TRUE(DesktopSkillStore::isBlockHeader(header)) << header;
    }
    for (const char* other : {"", "|0", "|22", "|+-", ">x", "|#c", "| c", "text"}) {
        EXPECT_FALSE(DesktopSkillStore::isBlockHeader(other)) << other;
    }
    EXPECT_TRUE(DesktopSkillStore::isValidSkillID("0b7c4c8e-0d3c-4f7b-9a62-0e7f0a1b2c3d"));
    EXPECT_TRUE(DesktopSkillStore::isValidSkillID(std::string(128, 'a')));
    // An id becomes a folder name under the store's root, so separators and dots must not pass.
    // Upper case and a leading hyphen are refused too, and 129 characters is one more than the
    // longest id accepted above.
    for (const std::string& bad : {std::string(""), std::string("-a"), std::string("../x"), std::string("A"),
                                   std::string(129, 'a'), std::string("a/b")}) {
        EXPECT_FALSE(DesktopSkillStore::isValidSkillID(bad)) << bad;
    }
    EXPECT_TRUE(DesktopHostSkillCatalog::validName("a1-b2-c3"));
    EXPECT_FALSE(DesktopHostSkillCatalog::validName("a_b"));
}

TEST(SkillParser, IndexDatesAreWholeSecondsInUtc) {
    // Formatting and parsing are checked against the same second, so the two must stay exact
    // inverses for dates the store writes.
    EXPECT_EQ(DesktopSkillStore::formatDate(1740821400), "2025-03-01T09:30:00Z");
    EXPECT_EQ(DesktopSkillStore::parseDate("2025-03-01T09:30:00Z"), 1740821400);
    // An offset is accepted and converted: 17:30 at +08:00 is 09:30 in UTC, the same second as
    // above.
    EXPECT_EQ(DesktopSkillStore::parseDate("2025-03-01T17:30:00+08:00"), 1740821400);
    EXPECT_EQ(DesktopSkillStore::parseDate("2024-02-29T00:00:00Z"), 1709164800);
    // Each text breaks one rule: a fraction, no zone, 29 February in a common year, month 13, a
    // space for the "T", hour 24, and no date at all. Failure is an empty optional, so a caller
    // can't mistake it for the epoch.
    for (const char* bad : {"2025-03-01T09:30:00.5Z", "2025-03-01T09:30:00", "2025-02-29T00:00:00Z",
                            "2025-13-01T00:00:00Z", "2025-03-01 09:30:00Z", "2025-03-01T24:00:00Z", "soon"}) {
        EXPECT_FALSE(DesktopSkillStore::parseDate(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace velmora::testing
