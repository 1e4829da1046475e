// The benchmarks' shared figures: labels made from inputs (which may hold any
// byte) print as one line that reads back as it was, and a benchmark's
// summary stays one line whatever its labels hold.
#include <gtest/gtest.h>

#include <string>

#include "Stats.h"

namespace velmora::bench {
namespace {

TEST(BenchStats, LabelsPrintOnOneLineAndReadBackAsTheyWere) {
    const struct {
        std::string label;
        std::string printed;
    } cases[] = {
        {"name token=", "name token="},
        {"name token: |\n", "name token: |\\n"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"pair name x=\\\"", "pair name x=\\\\\""},
        // Written as \n, a backslash and an n stay told apart from a line break.
        {"\\n", "\\\\n"},
        {std::string("nul\0bell\a", 9) + "\x1b" + "\x7f", "nul\\x00bell\\x07\\x1b\\x7f"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.label), c.printed) << c.label;
}

TEST(BenchStats, TheSummaryIsOneLineWhateverItsLabelsHold) {
    testing::internal::CaptureStdout();
    Targets targets("labels");
    targets.ratio("worst / friendly text (name token: |\n)", 3.4, 10);
    targets.atMost("worst gap (\r)", 1, 2, "ms");
    targets.failed("no answer:\nline two");
    const std::string longLabel(300, 'x');
    targets.ratio(longLabel, 0.5, 1);
    EXPECT_EQ(targets.finish(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto summary = out.find("summary labels: ");
    ASSERT_NE(summary, std::string::npos) << out;
    EXPECT_EQ(out.substr(summary),
              "summary labels: worst / friendly text (name token: |\\n) 3.400x (target <= 10.00x); worst gap (\\r) 1 ms "
              "(target <= 2 ms); failed: no answer:\\nline two; " +
                  longLabel + " 0.500x (target <= 1.00x) -> MISSED\n");
}

}  // namespace
}  // namespace velmora::bench
