/*
 * Exercises a queue that reads credentials away from the calling thread. A submission carries an
 * identity, a read and a completion; the read runs on a serial queue and its outcome is handed to
 * the completion. Tests hold reads at a Gate to keep work pending, then open it and wait on
 * Completions, which the test thread and the queue share. An identity is released after its
 * completion returns, so tests call settle before they count on it being free.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar/DesktopCredentialHydration.h"

namespace velmora {
namespace {

using Outcome = DesktopCredentialHydration::Outcome;
// An upper limit, not a delay: a lost completion fails the test after ten seconds instead of
// hanging it.
constexpr auto kWait = std::chrono::seconds(10);

// Holds reads until the test opens it.
class Gate {
public:
    // There is no way to close the gate again, so reads submitted later pass straight through.
    void open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate covers a gate opened before the wait began as well as spurious wakeups. On
        // timeout the result is false.
        return cv_.wait_for(guard, kWait, [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts completions and lets the test wait for a number of them.
class Completions {
public:
    void add(Outcome outcome) {
        std::lock_guard<std::mutex> guard(lock_);
        outcomes_.push_back(std::move(outcome));
        cv_.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        // Counts from the start of the test, not from the last wait. After waiting for 1, the next
        // completion is awaited with 2.
        return cv_.wait_for(guard, kWait, [&] { return outcomes_.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can index it while the queue may still be
    // adding outcomes.
    std::vector<Outcome> outcomes() {
        std::lock_guard<std::mutex> guard(lock_);
        return outcomes_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Outcome> outcomes_;
};

Outcome fakeKey() { return std::string("fake-hydrated-key"); }

class CredentialHydrationTest : public ::testing::Test {
protected:
    // Waits until every queued work item has finished, including the release
    // of its identity after the completion.
    void settle() { hydration.reader().sync([] {}); }

    DesktopCredentialHydration hydration;
    Completions completions;
    DesktopCredentialHydration::Complete record = [this](Outcome o) { completions.add(std::move(o)); };
};

TEST_F(CredentialHydrationTest, ReadsOnItsOwnLabelledQueue) {
    EXPECT_EQ(hydration.reader().label(), "app.velmora.credential-recovery");
    std::promise<std::thread::id> readThread;
    ASSERT_TRUE(hydration.submit(
        "1:owner-openai-compatible.json:config-x",
        [&] {
            // A promise takes one value; a second read would make set_value throw.
            readThread.set_value(std::this_thread::get_id());
            return fakeKey();
        },
        record));
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_NE(readThread.get_future().get(), std::this_thread::get_id());
    auto outcomes = completions.outcomes();
    ASSERT_TRUE(outcomes[0].ok());
    EXPECT_EQ(*outcomes[0], "fake-hydrated-key");
}

TEST_F(CredentialHydrationTest, ADuplicateWhileQueuedIsRefusedAndReadOnce) {
    Gate gate;
    std::atomic<int> reads{0};
    // Counts before it blocks, so a read held at the gate is already included.
    auto read = [&] {
        ++reads;
        gate.wait();
        return fakeKey();
    };
    EXPECT_TRUE(hydration.submit("1:a.json:config-x", read, record));
    // The first read is running or still queued, and it is pending in both cases. The same
    // identity is therefore refused whichever state it has reached.
    EXPECT_EQ(hydration.submit("1:a.json:config-x", read, record).kind,
              DesktopCredentialHydration::Submission::duplicate);
    gate.open();
    ASSERT_TRUE(completions.waitFor(1));
    // The completion is counted before the identity is released. Without this wait the
    // resubmission below could still be refused as a duplicate.
    settle();
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(completions.outcomes().size(), 1u);

    // Once its completion has returned, the same identity reads again.
    EXPECT_TRUE(hydration.submit("1:a.json:config-x", read, record));
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(reads.load(), 2);
}

TEST_F(CredentialHydrationTest, AtMost32Pending) {
    Gate gate;
    auto blocked = [&] {
        gate.wait();
        return fakeKey();
    };
    // The first read blocks at the gate and the other 31 wait behind it, so all 32 stay pending.
    // The one that is running counts towards the limit.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(hydration.submit("id-" + std::to_string(i), blocked, record)) << i;
    // Set by the read or the completion of the refused submission; neither may run.
    std::atomic<bool> refusedRan{false};
    EXPECT_EQ(hydration
                  .submit(
                      "id-32",
                      [&] {
                          refusedRan = true;
                          return fakeKey();
                      },
                      [&](Outcome) { refusedRan = true; })
                  .kind,
              DesktopCredentialHydration::Submission::full);
    // A pending identity is a duplicate even when the queue is full.
    EXPECT_EQ(hydration.submit("id-3", fakeKey, record).kind, DesktopCredentialHydration::Submission::duplicate);
    gate.open();
    ASSERT_TRUE(completions.waitFor(32));
    // The last completion may still hold its place in the queue when waitFor returns, and "id-32"
    // needs that place.
    settle();
    EXPECT_FALSE(refusedRan.load());
    EXPECT_TRUE(hydration.submit("id-32", fakeKey, record));
    ASSERT_TRUE(completions.waitFor(33));
}

TEST_F(CredentialHydrationTest, ReadsRunOneAtATimeInSubmissionOrder) {
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    for (int i = 0; i < 10; ++i) {
        // The index is captured by value, because the loop moves on while earlier reads are still
        // waiting.
        ASSERT_TRUE(hydration.submit(
            "id-" + std::to_string(i),
            [&, i] {
                // A second read running at the same time would see 2 here.
                int now = ++running;
                maxRunning = std::max(maxRunning.load(), now);
                // Keeps the read going long enough for an overlap to show.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                {
                    std::lock_guard<std::mutex> guard(lock);
                    order.push_back(i);
                }
                --running;
                return fakeKey();
            },
            record));
    }
    ASSERT_TRUE(completions.waitFor(10));
    EXPECT_EQ(maxRunning.load(), 1);
    // Read without the lock: all ten completions have arrived, and a read adds its index before
    // its completion is called.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(CredentialHydrationTest, AFailedReadReachesTheCompletionAndReleasesTheIdentity) {
    ASSERT_TRUE(hydration.submit(
        "7:b.json:config-y",
        [] {
            // A failure is an ordinary outcome for the queue: it goes to the completion like a key
            // does and frees the identity in the same way.
            return Outcome(Failure<DesktopProviderCredentialError>{
                {"KEYCHAIN_INTERACTION_REQUIRED", "Keychain access requires an explicit user action."}});
        },
        record));
    ASSERT_TRUE(completions.waitFor(1));
    settle();
    auto outcomes = completions.outcomes();
    ASSERT_FALSE(outcomes[0].ok());
    EXPECT_EQ(std::get<DesktopProviderCredentialError>(outcomes[0].error()).code, "KEYCHAIN_INTERACTION_REQUIRED");
    EXPECT_TRUE(hydration.submit("7:b.json:config-y", fakeKey, record));
    ASSERT_TRUE(completions.waitFor(2));
}

TEST_F(CredentialHydrationTest, TheIdentityStaysPendingWhileItsCompletionRuns) {
    std::promise<bool> resubmitted;
    ASSERT_TRUE(hydration.submit("1:c.json:", fakeKey, [&](Outcome) {
        // Submits the same identity from inside its own completion. It must be refused as a
        // duplicate, which converts to false.
        resubmitted.set_value(static_cast<bool>(hydration.submit("1:c.json:", fakeKey, [](Outcome) {})));
    }));
    auto future = resubmitted.get_future();
    // get() would block without limit if the completion did not run, so the wait comes first.
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(future.get());
}

TEST_F(CredentialHydrationTest, QueuedWorkOutlivesTheInstance) {
    Gate gate;
    Completions done;
    {
        // Destroyed while its read is held or still queued. The gate and the completions live
        // outside this block because that work uses them by reference after the instance is gone.
        DesktopCredentialHydration shortLived;
        ASSERT_TRUE(shortLived.submit(
            "1:d.json:",
            [&] {
                gate.wait();
                return fakeKey();
            },
            [&](Outcome o) { done.add(std::move(o)); }));
    }
    gate.open();
    ASSERT_TRUE(done.waitFor(1));
}

}  // namespace
}  // namespace velmora
