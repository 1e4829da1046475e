// Internet date-times read as moments: with or without fractional seconds as
// the caller demands, offsets applied, impossible dates refused.
#include <gtest/gtest.h>

#include "base/CivilDate.h"
#include "base/Unicode.h"

namespace velmora {
namespace {

using civil_date::Fraction;
using civil_date::parseInternetDateTime;

// The first two texts name one moment: 16:30 at +08:00 is 08:30 UTC, and .25 counts as 250 ms just
// as .250 does.
TEST(CivilDate, ReadsInternetDateTimesToTheMillisecond) {
    EXPECT_EQ(parseInternetDateTime("2024-03-05T08:30:00.250Z", Fraction::required), 1709627400250);
    EXPECT_EQ(parseInternetDateTime("2024-03-05T16:30:00.25+08:00", Fraction::required), 1709627400250);
    EXPECT_EQ(parseInternetDateTime("2024-03-05T08:30:00.2509Z", Fraction::required), 1709627400250)
        << "digits past the millisecond are dropped";
    EXPECT_EQ(parseInternetDateTime("2024-03-05T08:30:00Z", Fraction::forbidden), 1709627400000);
    // Each text breaks one rule: no fraction, a dot without digits, no offset, 30 February, a
    // one-digit offset hour, a space in place of the T.
    for (const char* bad : {"2024-03-05T08:30:00Z", "2024-03-05T08:30:00.Z", "2024-03-05T08:30:00.250",
                            "2024-02-30T08:30:00.250Z", "2024-03-05T08:30:00.250+8:00", "2024-03-05 08:30:00.250Z"}) {
        EXPECT_FALSE(parseInternetDateTime(bad, Fraction::required).has_value()) << bad;
    }
    EXPECT_FALSE(parseInternetDateTime("2024-03-05T08:30:00.250Z", Fraction::forbidden).has_value());
}

TEST(CivilDate, AMomentIsWrittenForTheUser) {
    // Only the year is looked for; the moment lies far enough from New Year that no time zone
    // changes it.
    const std::string text = unicode::formatMediumDateShortTime(1709627400250);
    EXPECT_NE(text.find("2024"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora
