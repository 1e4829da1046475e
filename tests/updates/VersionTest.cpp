// Release versions: the grammar and the order.
#include <gtest/gtest.h>

#include "updates/UpdateVersion.h"

namespace velmora {
namespace {

using updates::Version;

// Each text is parsed and compared with the description it should give back, which leaves out
// surrounding white space and build metadata: "1.4.0-beta.2+77" becomes "1.4.0-beta.2".
TEST(UpdateVersionTest, Grammar) {
    struct Row {
        const char* text;
        const char* description;  // nullptr: refused
    };
    // Near pairs mark the borders: "01" is refused as a number with a leading zero, while "0" and
    // "0a" pass. 9223372036854775807 is the largest signed 64-bit value; one more is refused
    // instead of wrapping round.
    const Row rows[] = {
        {" 1.2.3\n", "1.2.3"},
        {"0.0.0", "0.0.0"},
        {"\u00a01.2.3\u2028", "1.2.3"},  // any Unicode white space around
        {"1.2", nullptr},
        {"1.2.3.4", nullptr},
        {"01.2.3", nullptr},
        {"1.02.3", nullptr},
        {"v1.2.3", nullptr},
        {"1. 2.3", nullptr},
        {"1.2.3-", nullptr},
        {"1.2.3-a..b", nullptr},
        {"", nullptr},
        {"  ", nullptr},
        {"1.2.3+", "1.2.3"},
        {"1.2.3+build.7", "1.2.3"},
        {"1.2.3+ x", nullptr},
        {"1.2.3+@!*", "1.2.3"},
        {"1.2.3-01", nullptr},
        {"1.2.3-0a", "1.2.3-0a"},
        {"1.2.3-0", "1.2.3-0"},
        {"1.2.3-rc-1", "1.2.3-rc-1"},
        {"1.4.0-beta.2+77", "1.4.0-beta.2"},
        {"1.2.3-été", "1.2.3-été"},
        {"1.2.3-α.٣", "1.2.3-α.٣"},  // letters and numbers of any script
        {"1.2.3-0٣", nullptr},       // numbers only, beginning with 0
        {"1.2.3-a_b", nullptr},
        {"1.2.3-rc.-1", "1.2.3-rc.-1"},
        {"9223372036854775807.0.0", "9223372036854775807.0.0"},
        {"9223372036854775808.0.0", nullptr},
        {"-1.0.0", nullptr},
        {"1.2.3-99999999999999999999", "1.2.3-99999999999999999999"},
    };
    for (const Row& row : rows) {
        auto parsed = Version::parse(row.text);
        if (!row.description) {
            ASSERT_FALSE(parsed) << row.text;
            // Every refused text gives the same error, whichever rule it broke.
            EXPECT_EQ(parsed.error(), updates::UpdateError::invalidConfiguration("The app version is invalid."));
            continue;
        }
        ASSERT_TRUE(parsed) << row.text;
        EXPECT_EQ(parsed->description(), row.description) << row.text;
    }
    // Identifier kinds: -5 is numeric, an identifier too long for 64 bits
    // is text.
    auto negative = Version::parse("1.0.0-rc.-5").value();
    // The dot splits "rc.-5" into two identifiers, so index 1 is "-5", its hyphen read as a minus
    // sign.
    EXPECT_TRUE(negative.prerelease[1].numeric);
    EXPECT_EQ(negative.prerelease[1].number, -5);
    // Twenty digits do not fit 64 bits. In a pre-release this only turns the identifier into text,
    // while in the three main numbers it refuses the version.
    EXPECT_FALSE(Version::parse("1.2.3-99999999999999999999")->prerelease[0].numeric);
    EXPECT_TRUE(Version::parse("1.2.3-0")->prerelease[0].numeric);
    EXPECT_EQ(Version::parse("1.2.3+").value(), Version::parse("1.2.3").value());
}

TEST(UpdateVersionTest, Order) {
    // Neighbours show one rule each: fewer identifiers come first, numbers come before text, 2
    // before 11 by value, and a pre-release before its release.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",           "1.0.1",      "1.1.0",
                               "2.0.0",         "10.0.0"};
    // All 144 pairs are tried, in both directions and each version with itself, so < and == must
    // agree everywhere.
    for (std::size_t i = 0; i < std::size(ascending); ++i) {
        for (std::size_t j = 0; j < std::size(ascending); ++j) {
            const Version a = Version::parse(ascending[i]).value();
            const Version b = Version::parse(ascending[j]).value();
            EXPECT_EQ(a < b, i < j) << ascending[i] << " < " << ascending[j];
            EXPECT_EQ(a == b, i == j) << ascending[i] << " == " << ascending[j];
        }
    }
    EXPECT_LT(Version::parse("1.0.0-rc.-1").value(), Version::parse("1.0.0-rc.0").value());
    EXPECT_LT(Version::parse("1.0.0-9").value(), Version::parse("1.0.0-a").value());
    // Build metadata never counts; canonically equivalent texts are equal.
    EXPECT_EQ(Version::parse("1.0.0+a").value(), Version::parse("1.0.0+b").value());
    // Neither is less than the other, so the order agrees with the equality above.
    EXPECT_FALSE(Version::parse("1.0.0+a").value() < Version::parse("1.0.0+b").value());
    // The accented letter is two bytes in UTF-8 in the first text and three in the second, so
    // comparing bytes would tell them apart.
    EXPECT_EQ(Version::parse("1.0.0-caf\u00e9").value(), Version::parse("1.0.0-cafe\u0301").value());
    EXPECT_GE(Version::parse("2.0.0").value(), Version::parse("2.0.0").value());
    EXPECT_GT(Version::parse("2.0.0").value(), Version::parse("2.0.0-rc.1").value());
}

}  // namespace
}  // namespace velmora
