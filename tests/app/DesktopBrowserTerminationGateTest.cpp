#include <gtest/gtest.h>

#include "app/DesktopBrowserTerminationGate.h"
#include "support/MainQueueFixture.h"

namespace velmora::app {
namespace {

class DesktopBrowserTerminationGateTest : public testing::FakeClockTest {
protected:
    DesktopBrowserTerminationGate gate;
    std::vector<bool> replies;
    std::function<void()> flushDone;
    std::function<void(bool)> saveDone;
    std::function<void()> shutdownDone;
    int flushes = 0;
    int saves = 0;
    int shutdowns = 0;
    // The flush answers at once unless told to wait for `flushDone`.
    bool flushWaits = false;

    void begin() {
        gate.begin(
            [this](std::function<void()> done) {
                ++flushes;
                if (flushWaits) {
                    flushDone = std::move(done);
                } else {
                    done();
                }
            },
            [this](std::function<void(bool)> done) { ++saves; saveDone = std::move(done); },
            [this](std::function<void()> done) { ++shutdowns; shutdownDone = std::move(done); },
            [this](bool allowed) { replies.push_back(allowed); });
    }
};

// The cookie flush runs beside the tabs' recording and the shutdown, not
// after them: the quit waits for the slowest, not for their sum.
TEST_F(DesktopBrowserTerminationGateTest, TheFlushRunsBesideTheSaveAndTheShutdown) {
    flushWaits = true;
    begin();
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(saves, 1) << "the save does not wait for the flush";
    saveDone(true);
    EXPECT_EQ(shutdowns, 1) << "the shutdown does not wait for the flush";
    shutdownDone();
    EXPECT_TRUE(replies.empty()) << "the quit waits for the flush";
    flushDone();
    EXPECT_EQ(replies, std::vector<bool>{true});

    // Flushed first, the shutdown's end answers.
    begin();
    flushDone();
    saveDone(true);
    EXPECT_EQ(replies.size(), 1u);
    shutdownDone();
    EXPECT_EQ(replies, (std::vector<bool>{true, true}));

    // A refused save answers at once, whatever the flush; its late end
    // changes nothing.
    begin();
    saveDone(false);
    EXPECT_EQ(replies, (std::vector<bool>{true, true, false}));
    flushDone();
    EXPECT_EQ(replies, (std::vector<bool>{true, true, false}));

    // A flush that never ends is covered by the one deadline.
    begin();
    saveDone(true);
    shutdownDone();
    advanceAndDrain(8);
    EXPECT_EQ(replies, (std::vector<bool>{true, true, false, true}));
}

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
