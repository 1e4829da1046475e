// The bridge benchmarks' pages, run on every path they can take, the slow
// ones first: the runtimeStatus page's application side waiting through an
// agent that is still starting (what a loaded machine's round meets) and then
// taking its turn; a page that cannot make its calls saying why; the two
// floors' pages taking their turns; and the round-trip page of the floor
// alone reporting its calls. The benchmarks run a path only when a round
// happens to meet it, and a fault there stopped a whole run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "TurnPage.h"
#include "support/WaitBound.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kFloorSide = 0;
constexpr int kStatusSide = 1;
constexpr int kSizedSide = 2;

class RuntimeStatusPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
    }

    // The stand-in sidecar's steering file in the home `startSide` gives the
    // side started in `temp`, replaced whole (written beside it, then renamed).
    static void setScenario(const testing::TempDir& temp, const Json& scenario) {
        const fs::path folder = temp / "home" / "data" / "Velmora";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder / "sidecar-scenario.json.next") << scenario.dump();
        fs::rename(folder / "sidecar-scenario.json.next", folder / "sidecar-scenario.json");
    }

    // Lets `side` make one turn of calls; the batches' times it handed over.
    std::vector<double> oneTurn(int side, e2e::AppProcess& process) {
        turns_.release(side);
        EXPECT_TRUE(turns_.awaitWaiting(side, guard_.left()))
            << turns_.error() << "\nlast said: " << turns_.progress(side) << "\n" << process.log();
        return turns_.samples(side);
    }

    testing::HangGuard guard_{e2e::testHangGuard()};
    Turns turns_;
};

TEST_F(RuntimeStatusPage, WaitsThroughAStartingAgentSayingSoThenTakesItsTurn) {
    testing::TempDir temp;
    // Every health check is refused until the scenario changes: the agent
    // stays "starting", and the page's first status is not ready.
    setScenario(temp, Json{{"actions", {{"health", {{"fault", "close"}}}}}});
    const auto app = startSide(temp, kStatusSide, {{e2e::kApplication}, kRuntimeStatusSetup, {}}, turns_.origin());

    ASSERT_TRUE(turns_.awaitProgress(kStatusSide, guard_.left()))
        << "error: " << turns_.error() << "\n" << app->log();
    EXPECT_NE(turns_.progress(kStatusSide).find("waitingFor"), std::string::npos) << turns_.progress(kStatusSide);

    setScenario(temp, Json::object());
    ASSERT_TRUE(turns_.awaitWaiting(kStatusSide, guard_.left()))
        << turns_.error() << "\nlast said: " << turns_.progress(kStatusSide) << "\n" << app->log();
    const std::vector<double> samples = oneTurn(kStatusSide, *app);
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(kBatchesPerTurn));
    for (const double perCall : samples) EXPECT_GT(perCall, 0);
    EXPECT_GT(turns_.resolution(kStatusSide), 0);
    turns_.stopAll();
    EXPECT_EQ(turns_.error(), "");
}

TEST_F(RuntimeStatusPage, APageThatCannotMakeItsCallsSaysWhy) {
    testing::TempDir temp;
    // The echo shell has the bridge transport but not the application's
    // client, so `ready()` fails.
    const auto shell = startSide(temp, kStatusSide, {{e2e::kEchoShell}, kRuntimeStatusSetup, {}}, turns_.origin());
    EXPECT_FALSE(turns_.awaitWaiting(kStatusSide, guard_.left())) << shell->log();
    EXPECT_EQ(turns_.error(), "runtimeStatus: undefined: no window.velmoraDesktopAgent") << shell->log();
}

TEST_F(RuntimeStatusPage, TheFloorsPagesTakeTheirTurns) {
    const struct {
        int side;
        std::map<std::string, std::string> environment;
    } floors[] = {
        {kFloorSide, {}},
        {kSizedSide, {{"VELMORA_ECHO_PADDING_RECORDS", kStatusSizedPadding}}},
    };
    for (const auto& floor : floors) {
        SCOPED_TRACE(kSideNames[floor.side]);
        testing::TempDir temp;
        const auto bare = startSide(temp, floor.side, {kBareEcho, kFloorSetup, floor.environment}, turns_.origin());
        ASSERT_TRUE(turns_.awaitWaiting(floor.side, guard_.left())) << turns_.error() << "\n" << bare->log();
        const std::vector<double> samples = oneTurn(floor.side, *bare);
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(kBatchesPerTurn));
        for (const double perCall : samples) EXPECT_GT(perCall, 0);
    }
    turns_.stopAll();
    EXPECT_EQ(turns_.error(), "");
}

TEST(BridgeRoundTripPage, ReportsTheTimesOfItsCalls) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
    const auto measured = measureRoundTrip(kBareEcho, kFloorSetup, 1000);
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->calls, 1000);
    EXPECT_EQ(measured->samples.size(), 1000u / 50);
    EXPECT_GT(measured->median, 0);
    EXPECT_GT(measured->resolution, 0);
}

}  // namespace
}  // namespace velmora::bench
