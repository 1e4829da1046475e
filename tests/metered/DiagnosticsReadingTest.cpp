/*
 * Checks how stored diagnostics lines are read back in pages: newest first across hourly files,
 * with a cursor, a clamped limit and an optional run filter. Most tests write hour files straight
 * to disk, so that numbers and byte offsets are known in advance, and then read them through page,
 * which fixes the clock at kNow. The cursor returned by one page is passed to the next. Errors
 * travel in the same result as the rows, so a test can look at both.
 */
#include "metered/DiagnosticsTestSupport.h"

namespace velmora::testing {
namespace {

// Ten seconds into hour 482000, so the 90 days of retention reach back to hour 479840 and keep the
// hours used here.
constexpr double kNow = kHourStart + 10;
constexpr const char* kRunA = "AAAAAAAA-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kRunB = "BBBBBBBB-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

class DiagnosticsReadingTest : public DiagnosticsStoreTest {
protected:
    Json page(std::int64_t limit, std::optional<std::string> cursor = std::nullopt,
              std::optional<std::string> runId = std::nullopt) {
        return store.recent(limit, cursor, runId, kNow);
    }
    static std::vector<int> numbers(const Json& page) {
        std::vector<int> out;
        for (const Json& row : page["rows"]) out.push_back(row["n"].get<int>());
        return out;
    }
    // `count` lines n = first, first+1, ... in hour `hour`.
    void writeNumbered(std::int64_t hour, int first, int count, const char* runId = nullptr) {
        std::vector<Json> lines;
        // Lines lie one second apart, so a count of up to 3600 keeps their times inside the hour
        // that names the file.
        for (int i = 0; i < count; ++i) lines.push_back(row(static_cast<double>(hour) * 3600 + i, first + i, runId));
        writeLines(hour, lines);
    }
    std::int64_t offsetOfLine(std::int64_t hour, int index) const {
        const std::string text = readFile(hourFile(hour));
        std::size_t at = 0;
        // Steps past one line feed per round, so index 2 gives the offset where the third line
        // starts. The text needs at least index line feeds: find would otherwise return npos, and
        // adding 1 wraps that to 0.
        for (int i = 0; i < index; ++i) at = text.find('\n', at) + 1;
        return static_cast<std::int64_t>(at);
    }
};

TEST_F(DiagnosticsReadingTest, EmptyFolder) {
    EXPECT_EQ(page(600), (Json{{"enabled", true}, {"rows", Json::array()}, {"nextCursor", nullptr},
                               {"retentionDays", 90}, {"error", nullptr}}));
}

TEST_F(DiagnosticsReadingTest, PagesRunNewestFirstAcrossFiles) {
    writeNumbered(482000, 10, 3);
    writeNumbered(481990, 1, 2);
    auto first = page(4);
    EXPECT_EQ(numbers(first), (std::vector<int>{12, 11, 10, 2}));
    // The cursor names the oldest row already returned, as hour and byte offset. The next page
    // reads what ends before that byte, here only the line with n = 1.
    const std::string cursor = "481990:" + std::to_string(offsetOfLine(481990, 1));
    EXPECT_EQ(first["nextCursor"], cursor);
    EXPECT_EQ(first["rows"][0], row(482000.0 * 3600 + 2, 12)) << "rows exactly as stored";
    auto second = page(4, cursor);
    EXPECT_EQ(numbers(second), (std::vector<int>{1}));
    EXPECT_EQ(second["nextCursor"], nullptr);
    EXPECT_EQ(second["error"], nullptr);
}

TEST_F(DiagnosticsReadingTest, APageEndingAtAFilesFirstLine) {
    writeNumbered(482000, 1, 3);
    EXPECT_EQ(page(3)["nextCursor"], nullptr) << "nothing older";
    writeNumbered(481000, 100, 1);
    auto full = page(3);
    // Offset 0 leaves nothing to read in hour 482000, but a cursor is still needed because hour
    // 481000 now holds an older line.
    EXPECT_EQ(full["nextCursor"], "482000:0");
    auto next = page(3, "482000:0");
    EXPECT_EQ(numbers(next), (std::vector<int>{100}));
    EXPECT_EQ(next["nextCursor"], nullptr);
}

TEST_F(DiagnosticsReadingTest, LimitsAreClamped) {
    writeNumbered(482000, 0, 700);
    EXPECT_EQ(page(0)["rows"].size(), 1u);
    EXPECT_EQ(page(-5)["rows"].size(), 1u);
    EXPECT_EQ(page(601)["rows"].size(), 600u);
    auto capped = page(10000);
    EXPECT_EQ(capped["rows"].size(), 600u);
    EXPECT_EQ(capped["nextCursor"], "482000:" + std::to_string(offsetOfLine(482000, 100)));
    EXPECT_EQ(numbers(page(600, capped["nextCursor"].get<std::string>())).size(), 100u);
}

TEST_F(DiagnosticsReadingTest, CursorSyntax) {
    // Hour "12" of the cursor cases is hour 481912 here (within retention).
    writeNumbered(481912, 1, 3);
    const std::string third = std::to_string(offsetOfLine(481912, 2));
    struct Case {
        std::string cursor;
        bool readable;
    };
    // Empty pieces around a colon are skipped and a plus sign is accepted, but there must be
    // exactly two whole numbers and the offset may not be negative. The last case reads as hour 0,
    // which is valid although no file is that old.
    const std::vector<Case> cases = {
        {"481912", false},
        {"481912:x", false},
        {"a:3", false},
        {"481912:-1", false},
        {"1:2:3", false},
        {"481912:3.0", false},
        {"481912::" + third, true},
        {":481912:" + third, true},
        {"+481912:" + third, true},
        {"481912:" + third, true},
        {"-0:0", true},
    };
    for (const Case& c : cases) {
        auto result = page(600, c.cursor);
        EXPECT_EQ(result["error"].is_null(), c.readable) << c.cursor;
        if (!c.readable) {
            EXPECT_EQ(result["rows"], Json::array()) << c.cursor;
        }
    }
    EXPECT_EQ(numbers(page(600, "+481912:" + third)), (std::vector<int>{2, 1}));
    EXPECT_EQ(numbers(page(600, "481912:999999")), (std::vector<int>{3, 2, 1})) << "past the end: from the end";
    EXPECT_EQ(numbers(page(600, "481913:0")), (std::vector<int>{3, 2, 1})) << "older files are read whole";
}

TEST_F(DiagnosticsReadingTest, OnlyWholeNumberedFilesAreRead) {
    writeNumbered(482000, 1, 1);
    fs::create_directories(folder());
    std::ofstream(folder() / "482001.5.jsonl") << canonical::canonicalJson(row(kNow, 99)).value() << "\n";
    std::ofstream(folder() / "+482000.jsonl") << canonical::canonicalJson(row(kNow, 7)).value() << "\n";
    std::ofstream(folder() / "notes.jsonl") << "free text\n";
    EXPECT_EQ(numbers(page(600)).size(), 2u);  // 482000 and +482000: hour 482000 twice
    auto snapshot = store.snapshot(kNow);
    EXPECT_EQ(snapshot["diskBytes"], fs::file_size(hourFile(482000)) + fs::file_size(folder() / "482001.5.jsonl") +
                                         fs::file_size(folder() / "+482000.jsonl") +
                                         fs::file_size(folder() / "notes.jsonl"));
}

TEST_F(DiagnosticsReadingTest, RunFilterAppliesAfterPaging) {
    writeNumbered(482000, 0, 600, kRunB);
    writeNumbered(481999, 1000, 2, kRunA);
    // The newest 600 lines all belong to kRunB, so filtering leaves an empty page that still has a
    // cursor. A caller has to go on until the cursor is null. The lower-case id also finds lines
    // stored in upper case.
    auto filtered = page(600, std::nullopt, std::string("aaaaaaaa-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
    EXPECT_EQ(filtered["rows"], Json::array());
    ASSERT_TRUE(filtered["nextCursor"].is_string());
    auto older = page(600, filtered["nextCursor"].get<std::string>(),
                      std::string("aaaaaaaa-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
    EXPECT_EQ(numbers(older), (std::vector<int>{1001, 1000}));
}

TEST_F(DiagnosticsReadingTest, ACorruptLineInReachEmptiesThePage) {
    writeNumbered(481000, 1, 1);
    writeRaw(481000, readFile(hourFile(481000)) + "not json\n");
    writeNumbered(482000, 10, 2);
    EXPECT_EQ(numbers(page(2)), (std::vector<int>{11, 10})) << "the older file is not reached";
    // The third row would come from the broken last line of hour 481000, and that failure also
    // discards the readable rows 11 and 10.
    auto reached = page(3);
    EXPECT_EQ(reached["rows"], Json::array());
    EXPECT_EQ(reached["nextCursor"], nullptr);
    EXPECT_EQ(reached["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    EXPECT_EQ(page(2)["error"], nullptr) << "a page read that succeeds clears the error";

    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> corrupt = {
        {"array", "[1]\n"},
        {"no numeric at", "{\"at\":\"1\"}\n"},
        {"long line", std::string(2049, 'x') + "\n"},
        {"long partial first line", std::string(20000, 'x')},
    };
    for (const Case& c : corrupt) {
        writeRaw(482000, c.text);
        EXPECT_EQ(page(600)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE") << c.name;
    }
    // The row's time of 1 second is far outside retention, yet it is returned: the file is chosen
    // by its hour, and its lines are not checked for age.
    writeRaw(482000, "\n\n" + canonical::canonicalJson(row(1, 5)).value());
    EXPECT_EQ(numbers(page(1)), (std::vector<int>{5})) << "empty lines are skipped; the last line may lack its LF";
}

TEST_F(DiagnosticsReadingTest, LinesWrittenByTheStoreReadBack) {
    for (int i = 0; i < 5; ++i) {
        store.record(Json{{"kind", "runtime_phase"}, {"phase", "admitted"}, {"sequence", i}, {"runId", kRunA}},
                     kHourStart + i);
    }
    auto all = store.recent(600, std::nullopt, std::string(kRunA), kHourStart + 5);
    ASSERT_EQ(all["rows"].size(), 5u);
    EXPECT_EQ(all["rows"][0]["sequence"], 4);
    EXPECT_EQ(all["rows"][4]["sequence"], 0);
}

}  // namespace
}  // namespace velmora::testing
