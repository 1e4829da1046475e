// The cloud bridge's start-up in the host: creation in the background,
// installation under the newest epoch, the three callbacks, and the page
// method "spaceSyncAction".
#include <future>
#include <semaphore>

#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// Replaces the host's bridge factory with one that records its arguments, builds a fake bridge
// with its own step journal and can be told to wait or to fail. The tests start creation with
// beginCloudBridgeInitialization(), poll for the result with runUntil() and then read which bridge
// is installed, attached or stopped. Creation runs off the main thread, so a mutex guards the
// recorded lists, and the hold and fail switches are set before creation begins. A second fixture
// examines one callback under a fake clock.
class CloudStartupTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        auto components = fakes.components();
        components.cloudBridge = [this](DesktopCloudBridgeSeam::Arguments arguments)
            -> std::shared_ptr<DesktopCloudBridgeSeam> {
            std::shared_ptr<FakeCloudBridge> made;
            {
                // The lock ends with this block, before the wait at the gate. A creation waiting
                // with the mutex held would block createdCount() and keep a second creation from
                // being recorded.
                std::lock_guard<std::mutex> guard(mutex);
                captured.push_back(std::move(arguments));
                // With failCreation set, made stays null, and the null result is how the factory
                // reports failure.
                if (!failCreation) {
                    made = std::make_shared<FakeCloudBridge>();
                    // A journal per bridge lets a test tell which of two bridges was stopped.
                    made->journal = std::make_shared<StepJournal>();
                    journals.push_back(made->journal);
                    bridges.push_back(made);
                }
            }
            if (holdCreation) gate.acquire();
            return made;
        };
        // A fatal assertion inside makeHost() leaves only that function; this wrapper ends the
        // set-up as well.
        ASSERT_NO_FATAL_FAILURE(makeHost(components));
    }
    std::vector<Json> cloudEvents(const std::string& kind) const {
        std::vector<Json> out;
        for (const Json& event : events()) {
            if (json::string(event, "kind") == kind) out.push_back(event);
        }
        return out;
    }
    // Counts factory calls, failed ones included, because the arguments are stored before
    // failCreation is looked at.
    std::size_t createdCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return captured.size();
    }

    std::mutex mutex;
    std::vector<DesktopCloudBridgeSeam::Arguments> captured;
    std::vector<std::shared_ptr<FakeCloudBridge>> bridges;
    std::vector<std::shared_ptr<StepJournal>> journals;
    // Sums the stops over all bridges made so far, under the lock because a creation may still be
    // adding a journal.
    std::size_t stops() {
        std::lock_guard<std::mutex> guard(mutex);
        std::size_t n = 0;
        for (const auto& j : journals) n += j->count("cloud.stop");
        return n;
    }
    // Starts with no permits, so a held creation waits until the test releases one for it.
    std::counting_semaphore<8> gate{0};
    // Atomic because the factory reads it outside the mutex, on another thread than the test's.
    std::atomic<bool> holdCreation{false};
    bool failCreation = false;
};

TEST_F(CloudStartupTest, TwoInitialisationsInstallOnlyTheSecond) {
    holdCreation = true;
    host->beginCloudBridgeInitialization();
    host->beginCloudBridgeInitialization();
    // Both creations must be inside the factory before either may go on; this is what makes them
    // overlap.
    runUntil([&] { return createdCount() == 2; });
    gate.release(2);
    // Waits for both effects, since installing one bridge and stopping the other may come in
    // either order.
    runUntil([&] { return host->cloudBridge() != nullptr && stops() == 1; });
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_EQ(host->state().cloudBridgeEpoch, 2);
    // The creations ran side by side: the one of the newest epoch is
    // installed, the other was stopped.
    const auto installed = std::static_pointer_cast<FakeCloudBridge>(host->cloudBridge());
    // The order of the list is the order of arrival in the factory, not that of the epochs, so the
    // pair is told apart by identity.
    const auto other = installed == bridges[0] ? bridges[1] : bridges[0];
    EXPECT_EQ(installed->journal->count("cloud.stop"), 0u);
    EXPECT_EQ(other->journal->count("cloud.stop"), 1u);
    EXPECT_EQ(installed->attached, 1);
    EXPECT_EQ(other->attached, 0);
    EXPECT_EQ(installed->journal->count("cloud.start"), 0u);  // the sidecar is not ready yet

    EXPECT_EQ(captured[0].origin.canonical(), "https://cloud.example");
    EXPECT_EQ(captured[0].supervisor, host->supervisor());
}

TEST_F(CloudStartupTest, AShutdownDuringCreationDropsTheBridge) {
    holdCreation = true;
    host->beginCloudBridgeInitialization();
    runUntil([&] { return createdCount() == 1; });
    // The host is stopped but still exists while the creation waits; the bridge finished
    // afterwards has to be stopped, not installed.
    host->stop();
    gate.release();
    runUntil([&] { return stops() == 1; });
    EXPECT_EQ(host->cloudBridge(), nullptr);
    EXPECT_EQ(bridges[0]->journal->count("cloud.start"), 0u);
}

TEST_F(CloudStartupTest, AFailedCreationTellsThePage) {
    failCreation = true;
    host->beginCloudBridgeInitialization();
    // The failure is noticed in the background, so the page event is polled for.
    runUntil([&] { return !cloudEvents("desktop_cloud_unavailable").empty(); });
    EXPECT_EQ(cloudEvents("desktop_cloud_unavailable")[0],
              (Json{{"kind", "desktop_cloud_unavailable"}, {"code", "DESKTOP_CLOUD_UNAVAILABLE"}}));
    EXPECT_EQ(host->cloudBridge(), nullptr);
}

TEST_F(CloudStartupTest, CallbacksHoldTheHostWeakly) {
    host->beginCloudBridgeInitialization();
    runUntil([&] { return host->cloudBridge() != nullptr; });
    // A copy of the callbacks, used again below after the host is gone.
    auto arguments = captured[0];
    // Off the main thread the authority is read on the main queue.
    auto authority = std::async(std::launch::async, [&] { return arguments.nativeAuthority(); });
    // Polling keeps the main queue running for the other thread's read; a plain get() here would
    // hold up the queue it waits for.
    runUntil([&] { return authority.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const Json value = authority.get();
    EXPECT_EQ(value["mode"], "chat");
    EXPECT_TRUE(value.contains("sessionId"));
    // Never on the main thread.
    EXPECT_FALSE(arguments.nativeApproval("bash", Json::object(), "cloud:1:1:r:bash", [] { return true; }));
    arguments.emit(Json{{"kind", "tool_started"}, {"tool", "read"}, {"toolCallId", "c"}});
    runUntil([&] { return !cloudEvents("tool_started").empty(); });

    host.reset();
    dispatch::drainMain();
    // Without a host the authority falls back to an empty session, chat mode and no workspace.
    EXPECT_EQ(arguments.nativeAuthority(), (Json{{"sessionId", ""}, {"mode", "chat"}, {"workspace", nullptr}}));
    auto refused = std::async(std::launch::async, [&] {
        return arguments.nativeApproval("bash", Json::object(), "s", [] { return true; });
    });
    // The main thread blocks here without draining its queue, so the refusal must come without a
    // hop to it.
    EXPECT_FALSE(refused.get());
}

// Under the fake clock, with a main thread that drains nothing until told.
class CloudAuthorityHop : public FakeClockHostTest {
protected:
    void SetUp() override {
        FakeClockHostTest::SetUp();
        auto components = fakes.components();
        components.cloudBridge = [this](DesktopCloudBridgeSeam::Arguments made)
            -> std::shared_ptr<DesktopCloudBridgeSeam> {
            std::lock_guard<std::mutex> guard(mutex);
            arguments = std::move(made);
            return std::make_shared<FakeCloudBridge>();
        };
        ASSERT_NO_FATAL_FAILURE(makeHost(components));
    }
    std::mutex mutex;
    // Empty until the factory has run; the test reads it only after the bridge is installed.
    std::optional<DesktopCloudBridgeSeam::Arguments> arguments;
};

TEST_F(CloudAuthorityHop, AStalledMainQueueLeavesTheBridgeNoWorkspaceInsteadOfBlockingIt) {
    host->beginCloudBridgeInitialization();
    runUntil([&] { return host->cloudBridge() != nullptr; });
    const auto nativeAuthority = arguments->nativeAuthority;
    // A baseline, so that waits already blocked are not taken for the one the read is about to
    // start.
    const std::size_t blockedBefore = dispatch::blockedTimedWaits();
    auto read = std::async(std::launch::async, [nativeAuthority] { return nativeAuthority(); });
    // The main queue is not drained; only the clock moves, by a minute, once
    // the read waits with its bound taken (moved earlier, the clock would
    // pass before the read's start). The read must have given up by then.
    const bool boundedWait = FakeClock::awaitBlockedWaits(blockedBefore + 1);
    bool answered = false;
    if (boundedWait) {
        advance(60);
        // The future is waited for in real time, as the fake clock does not move std::future.
        answered = read.wait_for(kWaitBound) == std::future_status::ready;
    }
    dispatch::drainMain();  // lets an unbounded read finish, so the test ends either way
    EXPECT_TRUE(boundedWait && answered) << "the read waited for the main queue without a bound";
    EXPECT_EQ(read.get(), (Json{{"sessionId", ""}, {"mode", "chat"}, {"workspace", nullptr}}));
}

TEST_F(CloudStartupTest, SpaceSyncActionOfflineOnlyWithoutABridge) {
    call("spaceSyncAction", Json::array({Json{{"op", "x"}}}));
    waitForReplies(1);
    EXPECT_EQ(lastReply()["error"], error("DESKTOP_OFFLINE", "This Mac is not connected to Cloud."));

    auto bridge = std::make_shared<FakeCloudBridge>();
    // Installs a bridge directly, without the background creation.
    host->setCloudBridge(bridge);
    call("spaceSyncAction", Json::array({Json{{"op", "x"}}}));
    // The count covers the whole test, as replies are not cleared between the calls.
    waitForReplies(2);
    EXPECT_EQ(lastReply()["result"], (Json{{"ok", true}, {"sent", {{"op", "x"}}}}));

    // The bridge's own failure carries the offline code, yet the page gets DESKTOP_AGENT_FAILED:
    // the offline answer is kept for a host without a bridge.
    bridge->spaceFailure = HostError(ErrorSource::Other, "DESKTOP_OFFLINE", "This Mac is not connected to Cloud.");
    call("spaceSyncAction", Json::array({5}));
    waitForReplies(3);
    EXPECT_EQ(lastReply()["error"]["code"], "DESKTOP_AGENT_FAILED");
}

}  // namespace
}  // namespace velmora::testing
