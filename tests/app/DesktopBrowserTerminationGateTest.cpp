#include <gtest/gtest.h>

#include "app/DesktopBrowserTerminationGate.h"
#include "support/MainQueueFixture.h"

namespace velmora::app {
namespace {

class DesktopBrowserTerminationGateTest : public testing::FakeClockTest {
protected:
    DesktopBrowserTerminationGate gate;
    std::vector<bool> replies;
    std::function<void(bool)> saveDone;
    std::function<void()> shutdownDone;
    int saves = 0;
    int shutdowns = 0;

    void begin() {
        gate.begin([this](std::function<void(bool)> done) { ++saves; saveDone = std::move(done); },
                   [this](std::function<void()> done) { ++shutdowns; shutdownDone = std::move(done); },
                   [this](bool allowed) { replies.push_back(allowed); });
    }
};

TEST_F(DesktopBrowserTerminationGateTest, SaveThenShutdownThenAllowedOnce) {
    begin();
    saveDone(true);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(replies.empty());
    shutdownDone();
    EXPECT_EQ(replies, std::vector<bool>{true});
    advanceAndDrain(9);  // the watchdog of a finished run does nothing
    EXPECT_EQ(replies, std::vector<bool>{true});
}

TEST_F(DesktopBrowserTerminationGateTest, FailedSaveRefusesAndLateResultsAreIgnored) {
    begin();
    saveDone(false);
    EXPECT_EQ(replies, std::vector<bool>{false});
    EXPECT_EQ(shutdowns, 0);
    saveDone(true);
    EXPECT_EQ(replies, std::vector<bool>{false});
    EXPECT_EQ(shutdowns, 0);
}

TEST_F(DesktopBrowserTerminationGateTest, WatchdogRefusesWithoutAStartedShutdownAndAllowsWithOne) {
    begin();
    advanceAndDrain(7.9);
    EXPECT_TRUE(replies.empty());
    advanceAndDrain(0.1);
    EXPECT_EQ(replies, std::vector<bool>{false});

    begin();
    EXPECT_EQ(saves, 2) << "a finished run lets the next one start";
    saveDone(true);
    advanceAndDrain(8);
    EXPECT_EQ(replies, (std::vector<bool>{false, true}));
    shutdownDone();
    EXPECT_EQ(replies, (std::vector<bool>{false, true}));
}

TEST_F(DesktopBrowserTerminationGateTest, OnlyTheSavesFirstAnswerCounts) {
    begin();
    saveDone(true);
    saveDone(false);  // while the shutdown runs
    EXPECT_TRUE(replies.empty());
    saveDone(true);
    EXPECT_EQ(shutdowns, 1);
    shutdownDone();
    EXPECT_EQ(replies, std::vector<bool>{true});

    // A new attempt has its own first answer.
    begin();
    saveDone(false);
    saveDone(true);
    EXPECT_EQ(replies, (std::vector<bool>{true, false}));
    EXPECT_EQ(shutdowns, 1);
}

TEST_F(DesktopBrowserTerminationGateTest, ASecondBeginWhileActiveIsIgnored) {
    begin();
    begin();
    EXPECT_EQ(saves, 1);
    saveDone(false);
    EXPECT_EQ(replies.size(), 1u);
}

}  // namespace
}  // namespace velmora::app
