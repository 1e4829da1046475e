// Next occurrences against the system's zone database: gaps, repeats, a date
// a zone skipped, zones whose rules changed recently, and the schedules that
// have none.
#include <fstream>

#include "scheduler/SchedulerTestSupport.h"

namespace velmora::testing {
namespace {

struct OccurrenceCase {
    const char* label;
    Tasks::Schedule schedule;
    const char* after;                  // UTC
    std::optional<std::string> expected;  // UTC, none for no occurrence
};

Tasks::Schedule daily(const char* zone, int hour, int minute) {
    return Tasks::Schedule{"daily", zone, hour, minute, std::nullopt, std::nullopt};
}

TEST(NextOccurrence, ResolvesWallTimesInTheirZone) {
    const std::vector<OccurrenceCase> cases = {
        // New York springs forward at 02:00: 02:30 does not exist, 03:00 EDT follows.
        {"gap", daily("America/New_York", 2, 30), "2024-03-10T05:00:00", "2024-03-10T07:00:00"},
        // New York falls back at 02:00: 01:30 happens twice, the first (EDT) counts...
        {"repeat", daily("America/New_York", 1, 30), "2024-11-03T04:00:00", "2024-11-03T05:30:00"},
        // ...and once it has passed, the next day's follows, not the second 01:30.
        {"after the first of a repeat", daily("America/New_York", 1, 30), "2024-11-03T05:30:00",
         "2024-11-04T06:30:00"},
        {"London gap", daily("Europe/London", 1, 30), "2024-03-31T00:00:00", "2024-03-31T01:00:00"},
        // Lord Howe moves by half an hour.
        {"half-hour gap", daily("Australia/Lord_Howe", 2, 15), "2024-10-05T13:30:00", "2024-10-05T15:30:00"},
        {"half-hour repeat", daily("Australia/Lord_Howe", 1, 45), "2024-04-06T13:00:00", "2024-04-06T14:45:00"},
        // Moscow 2014 went from standard time to standard time: no daylight
        // flag tells the two 01:30s apart.
        {"repeat without daylight time", daily("Europe/Moscow", 1, 30), "2014-10-25T20:00:00",
         "2014-10-25T21:30:00"},
        // Apia skipped 2011-12-30 entirely: no run that day, and only one on the 31st.
        {"skipped date", daily("Pacific/Apia", 12, 0), "2011-12-29T23:00:00", "2011-12-30T22:00:00"},
        // Paraguay keeps -03 all year since late 2024.
        {"recent rules", daily("America/Asuncion", 12, 0), "2025-07-01T03:00:00", "2025-07-01T15:00:00"},
        {"recent zone", daily("America/Ciudad_Juarez", 9, 0), "2024-01-01T00:00:00", "2024-01-01T16:00:00"},
        // 2024-01-01 is a Monday; strictly after Monday 08:30 comes Wednesday.
        {"weekly strictly after", Tasks::Schedule{"weekly", "Etc/UTC", 8, 30, std::vector<std::int64_t>{1, 3}, std::nullopt},
         "2024-01-01T08:30:00", "2024-01-03T08:30:00"},
        {"weekly across the week end", Tasks::Schedule{"weekly", "Etc/UTC", 8, 30, std::vector<std::int64_t>{0}, std::nullopt},
         "2024-01-01T08:30:00", "2024-01-07T08:30:00"},
        {"link name", daily("US/Eastern", 9, 0), "2024-01-01T00:00:00", "2024-01-01T14:00:00"},
        {"once ahead", Tasks::Schedule{"once", "Etc/UTC", std::nullopt, std::nullopt, std::nullopt, utcMillis("2024-02-01T00:00:00")},
         "2024-01-01T00:00:00", "2024-02-01T00:00:00"},
        {"once at the instant asked", Tasks::Schedule{"once", "Etc/UTC", std::nullopt, std::nullopt, std::nullopt, utcMillis("2024-01-01T00:00:00")},
         "2024-01-01T00:00:00", std::nullopt},
        {"once without a time", Tasks::Schedule{"once", "Etc/UTC", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         "2024-01-01T00:00:00", std::nullopt},
        {"unknown zone", daily("Mars/Olympus_Mons", 9, 0), "2024-01-01T00:00:00", std::nullopt},
        {"offset is no zone", daily("+05:00", 9, 0), "2024-01-01T00:00:00", std::nullopt},
        {"no minute", Tasks::Schedule{"daily", "Etc/UTC", 9, std::nullopt, std::nullopt, std::nullopt},
         "2024-01-01T00:00:00", std::nullopt},
        {"hour that does not exist", daily("Etc/UTC", 99, 0), "2024-01-01T00:00:00", std::nullopt},
        {"weekly without weekdays", Tasks::Schedule{"weekly", "Etc/UTC", 9, 0, std::nullopt, std::nullopt},
         "2024-01-01T00:00:00", std::nullopt},
        {"weekly with only days that do not exist", Tasks::Schedule{"weekly", "Etc/UTC", 9, 0, std::vector<std::int64_t>{7, -1}, std::nullopt},
         "2024-01-01T00:00:00", std::nullopt},
        {"unknown kind", Tasks::Schedule{"hourly", "Etc/UTC", 9, 0, std::nullopt, std::nullopt}, "2024-01-01T00:00:00",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = Tasks::nextOccurrence(c.schedule, utcMillis(c.after), systemZones().get());
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.label;
            EXPECT_EQ(*got, utcMillis(*c.expected)) << c.label;
        } else {
            EXPECT_FALSE(got.has_value()) << c.label;
        }
    }
}

TEST(NextOccurrence, EveryDayOfAYearInAZoneWithDaylightTimeHasOneOccurrence) {
    // Daily 02:30 in New York over 2024: 366 occurrences, strictly increasing,
    // each on its own local date.
    const Tasks::Schedule schedule = daily("America/New_York", 2, 30);
    double after = utcMillis("2024-01-01T05:00:00");
    int count = 0;
    for (;;) {
        auto next = Tasks::nextOccurrence(schedule, after, systemZones().get());
        ASSERT_TRUE(next);
        ASSERT_GT(*next, after);
        if (*next >= utcMillis("2025-01-01T05:00:00")) break;
        ASSERT_LE(*next - after, 25 * 3600 * 1000.0) << count;
        after = *next;
        ++count;
    }
    EXPECT_EQ(count, 366);
}

// A zone folder whose list names zones whose files are missing or not TZif.
TEST(NextOccurrence, AListedZoneWithoutAUsableFileHasNone) {
    TempDir zones;
    zones.write("tzdata.zi",
                "# version test\n"
                "Z Test/Present 0 - UTC\n"
                "Z Test/Gone 0 - UTC\n"
                "Z Test/Text 0 - UTC\n"
                "L Test/Present Test/Alias\n");
    zones.write("Test/Text", "this is not a zone file\n");
    std::filesystem::copy_file("/usr/share/zoneinfo/Etc/UTC", zones / "Test/Present");
    std::filesystem::copy_file("/usr/share/zoneinfo/Etc/UTC", zones / "Test/Alias");
    platform::LinuxTimeZoneDatabase database(zones.path());

    for (const char* name : {"Test/Present", "Test/Gone", "Test/Text", "Test/Alias"}) {
        EXPECT_TRUE(database.knows(name)) << name;
    }
    EXPECT_FALSE(database.knows("Etc/UTC"));
    EXPECT_TRUE(Tasks::nextOccurrence(daily("Test/Present", 9, 0), 0, &database).has_value());
    EXPECT_TRUE(Tasks::nextOccurrence(daily("Test/Alias", 9, 0), 0, &database).has_value());
    // Neither is handed to GLib (which would log a critical warning on the
    // text file: the test runs with criticals fatal).
    EXPECT_FALSE(Tasks::nextOccurrence(daily("Test/Gone", 9, 0), 0, &database).has_value());
    EXPECT_FALSE(Tasks::nextOccurrence(daily("Test/Text", 9, 0), 0, &database).has_value());
}

TEST(TimeZoneNames, OnlyZoneAndLinkNamesOfTheListCount) {
    const auto names = platform::LinuxTimeZoneDatabase::namesOf(
        "# Z Commented/Out 0 - X\n"
        "R US 2007 ma - Mar Su>=8 2 1 D\n"
        "Z America/New_York -4:56:2 - LMT 1883 N 18 12:3:58\n"
        "-5 u E%sT\n"
        "L America/New_York US/Eastern\n"
        "Z\tTabbed/Zone 0 - UTC\r\n"
        "L Half/Link\n"
        "Z");
    EXPECT_EQ(names, (std::set<std::string, std::less<>>{"America/New_York", "US/Eastern", "Tabbed/Zone"}));

    TempDir empty;
    platform::LinuxTimeZoneDatabase none(empty.path());
    EXPECT_FALSE(none.knows("Etc/UTC"));
    EXPECT_EQ(none.zone("Etc/UTC"), nullptr);
}

}  // namespace
}  // namespace velmora::testing
