/*
 * Checks the dispatch layer: main, serial and global queues, delayed work, timers, descriptor
 * watches, semaphores and clocks. Under the fake clock, advancing time posts the work that is due,
 * and work for the main queue runs once that queue is drained, so order and counts are exact.
 * Tests with real threads drain the main queue from the test thread until a condition holds, or
 * wait on semaphores with a time limit. State touched by main-queue work alone needs no lock; what
 * pool threads write is atomic, guarded by a serial queue, or read after a wait.
 */
#include "base/Dispatch.h"

#include "support/FakeClock.h"
#include "support/MainQueueFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using dispatch::Queue;
using dispatch::Semaphore;
using dispatch::Timer;
// Inside this namespace testing means the program's own helpers, and googletest's is written
// ::testing. Separate classes give each suite a name tied to one fixture, as googletest requires.
class DispatchFakeClockTest : public testing::FakeClockTest {};
class DispatchMainTest : public testing::MainQueueTest {};

// Collects names from main-queue work (main thread only).
struct Log {
    std::vector<std::string> entries;
    // The returned work holds a pointer to this log, so the log must outlive any work still
    // queued; the name is copied into it.
    dispatch::Work add(std::string name) {
        return [this, name] { entries.push_back(name); };
    }
    // Empties the log as it reads, so each check sees only what ran since the previous one.
    std::vector<std::string> take() { return std::exchange(entries, {}); }
};

using Names = std::vector<std::string>;

// Blocks until `done()` holds, polling; for state set by pool threads.
bool eventually(const std::function<bool()>& done, double seconds = 5.0) {
    // Measured on the real steady clock, so the limit holds even while the fake clock stands
    // still. The condition is tested before the limit, hence at least once.
    auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// ------------------------------------------------------------ delayed work

TEST_F(DispatchFakeClockTest, DelayedWorkFiresInDeadlineOrderWithTiesInSchedulingOrder) {
    Log log;
    auto& q = dispatch::main();
    q.asyncAfter(2, log.add("a@2"));
    q.asyncAfter(1, log.add("b@1"));
    q.asyncAfter(2, log.add("c@2"));
    q.asyncAfter(1, log.add("d@1"));
    q.asyncAfter(1.5, log.add("e@1.5"));

    struct Step {
        double advance;
        Names expected;
    };
    // The clock stands at 0, 0.99, 1.01, 1.39, 6.39 and 106.39 after the steps. The third step
    // passes 1 and fires both items due there; the fifth passes 1.5 and 2 together and must still
    // keep deadline order. The last shows that nothing fires twice.
    const std::vector<Step> steps = {
        {0.0, {}},
        {0.99, {}},
        {0.02, {"b@1", "d@1"}},
        {0.38, {}},
        {5.0, {"e@1.5", "a@2", "c@2"}},
        {100.0, {}},
    };
    for (const auto& step : steps) {
        advanceAndDrain(step.advance);
        EXPECT_EQ(log.take(), step.expected) << "after advancing " << step.advance;
    }
}

TEST_F(DispatchFakeClockTest, NothingDelayedFiresWhileOnlyRealTimePasses) {
    Log log;
    dispatch::main().asyncAfter(0.001, log.add("x"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Twenty real milliseconds are well past the 1 ms delay, yet nothing was posted, because the
    // deadline is measured on the fake clock.
    EXPECT_EQ(dispatch::drainMain(), 0u);
    advanceAndDrain(0.001);
    EXPECT_EQ(log.take(), Names{"x"});
}

TEST_F(DispatchFakeClockTest, ZeroOrNegativeDelayPostsAtOnce) {
    Log log;
    // The clock is not moved here, so a plain drain finds both items, in the order of the calls
    // and not of the delays.
    dispatch::main().asyncAfter(0, log.add("zero"));
    dispatch::main().asyncAfter(-3, log.add("negative"));
    dispatch::drainMain();
    EXPECT_EQ(log.take(), (Names{"zero", "negative"}));
}

TEST_F(DispatchFakeClockTest, DelayedWorkOnSerialQueueKeepsTheQueueAlive) {
    auto queue = dispatch::makeSerial("app.velmora.test.delayed");
    std::weak_ptr<Queue> weak = queue;
    std::atomic<bool> ran{false};
    queue->asyncAfter(1, [&] { ran = true; });
    queue.reset();
    // The scheduled work is now what keeps the queue alive; without that, the item would have no
    // queue to run on when its time comes.
    EXPECT_FALSE(weak.expired());
    advance(1);
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// A queue that runs work at once on the posting thread, as a test double might.
class InlineQueue : public Queue {
public:
    // Work has finished by the time this returns, so delayed work on this queue runs inside the
    // clock's own advance call.
    void async(dispatch::Work work) override { work(); }
    const std::string& label() const override { return label_; }

private:
    std::string label_ = "inline";
};

TEST_F(DispatchFakeClockTest, WorkFiredInlineMayAdvanceTheClock) {
    InlineQueue inlineQueue;
    Names log;
    inlineQueue.asyncAfter(1, [&] {
        log.push_back("a@1");
        // Advances again from within an advance: the outer call has reached 1, this one goes on to
        // 2 and fires b@2 before the outer call returns. The item at 3 must neither be lost nor
        // fire early.
        advance(1);
    });
    inlineQueue.asyncAfter(2, [&] { log.push_back("b@2"); });
    inlineQueue.asyncAfter(3, [&] { log.push_back("c@3"); });
    advance(1);
    EXPECT_EQ(log, (Names{"a@1", "b@2"}));
    advance(1);  // nothing may stay scheduled on this stack queue
    EXPECT_EQ(log, (Names{"a@1", "b@2", "c@3"}));
}

// ------------------------------------------------------------ timers

TEST_F(DispatchFakeClockTest, TimerRunsOncePerIntervalPassedInterleavedWithDelayedWork) {
    Log log;
    // The timer is held in a variable because dropping the last reference cancels it. The clock
    // goes to 0.5, 1 and then straight to 4, and that jump gives three ticks, not one merged tick.
    auto timer = Timer::repeating(dispatch::main(), 1.0, log.add("tick"));
    dispatch::main().asyncAfter(2.5, log.add("delayed@2.5"));
    dispatch::main().asyncAfter(2.0, log.add("delayed@2"));

    advanceAndDrain(0.5);
    EXPECT_EQ(log.take(), Names{});
    advanceAndDrain(0.5);
    EXPECT_EQ(log.take(), Names{"tick"});
    // Jump over three deadlines at once: 2, 2 (delayed), 2.5, 3, 4.
    advanceAndDrain(3.0);
    // The timer's run at 2 was scheduled when the run at 1 fired, after the
    // delayed item at 2 was scheduled.
    EXPECT_EQ(log.take(), (Names{"delayed@2", "tick", "delayed@2.5", "tick", "tick"}));
}

TEST_F(DispatchFakeClockTest, CancelledTimerStopsAndSkipsRunsAlreadyPosted) {
    int runs = 0;
    auto timer = Timer::repeating(dispatch::main(), 1.0, [&] { ++runs; });
    advanceAndDrain(2.0);
    EXPECT_EQ(runs, 2);

    advance(1.0);  // a run is posted but has not started
    // The third run sits in the main queue at this point. Cancelling must stop that one as well as
    // later ones, so the count stays at 2 after the drain.
    timer->cancel();
    advanceAndDrain(10.0);
    EXPECT_EQ(runs, 2);
    timer->cancel();  // twice is harmless
}

TEST_F(DispatchFakeClockTest, DroppingTheTimerCancelsIt) {
    int runs = 0;
    auto timer = Timer::repeating(dispatch::main(), 1.0, [&] { ++runs; });
    advanceAndDrain(1.0);
    // Releasing the only reference has the same effect as cancel, so the five intervals that
    // follow add no runs.
    timer.reset();
    advanceAndDrain(5.0);
    EXPECT_EQ(runs, 1);
}

TEST_F(DispatchFakeClockTest, TimerCanCancelItselfFromItsOwnRun) {
    int runs = 0;
    // Declared before it is assigned, because the callback captures this variable by reference and
    // clears it.
    std::shared_ptr<Timer> timer;
    timer = Timer::repeating(dispatch::main(), 1.0, [&] {
        // Drops the test's reference while the callback is still running, so the callback must
        // stay alive until it returns. Five intervals pass, but the count ends at 2.
        if (++runs == 2) timer.reset();
    });
    advanceAndDrain(5.0);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(timer, nullptr);
}

TEST_F(DispatchFakeClockTest, TimerOnSerialQueueRunsThere) {
    auto queue = dispatch::makeSerial("app.velmora.test.timer");
    std::atomic<int> runs{0};
    auto timer = Timer::repeating(*queue, 0.5, [&] { ++runs; });
    advance(2.0);
    // Two seconds at half-second intervals make four runs. They happen on a pool thread, hence the
    // atomic count and the polling.
    EXPECT_TRUE(eventually([&] { return runs.load() == 4; }));
    timer->cancel();
    advance(2.0);
    // Empty work as a barrier: the queue is serial, so anything posted before it has run once this
    // returns, and the count can be read as final.
    queue->sync([] {});
    EXPECT_EQ(runs.load(), 4);
}

// ------------------------------------------------------------ main queue

TEST_F(DispatchMainTest, KeepsPostingOrderOfEachThread) {
    constexpr int kThreads = 4;
    constexpr int kItems = 2000;
    // Only main-queue work writes these lists, so four posting threads need no lock around them.
    // Order is promised for each poster by itself; items of different posters may mix.
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                dispatch::main().async([&, t, i] {
                    EXPECT_TRUE(dispatch::isMainThread());
                    seen[t].push_back(i);
                });
            }
        });
    }
    // Drains while the posters are still at work, until all 8000 items have arrived; joining
    // afterwards therefore does not wait on the queue.
    runUntil([&] {
        std::size_t total = 0;
        for (const auto& s : seen) total += s.size();
        return total == kThreads * kItems;
    });
    for (auto& p : posters) p.join();
    std::vector<int> expected(kItems);
    for (int i = 0; i < kItems; ++i) expected[i] = i;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << "thread " << t;
}

TEST_F(DispatchMainTest, DrainRunsWorkPostedWhileDraining) {
    Log log;
    dispatch::main().async([&] {
        log.entries.push_back("first");
        dispatch::main().async(log.add("posted while draining"));
    });
    // The count includes the item that the first one posted, so a drain goes on until the queue is
    // empty.
    EXPECT_EQ(dispatch::drainMain(), 2u);
    EXPECT_EQ(log.take(), (Names{"first", "posted while draining"}));
}

TEST_F(DispatchMainTest, WakerRunsWhenTheQueueStopsBeingEmpty) {
    std::atomic<int> wakes{0};
    dispatch::main().async([] {});  // pending before the waker exists
    dispatch::setMainQueueWaker([&] { ++wakes; });
    // Installing a waker on a queue that already holds work calls it at once. The next post finds
    // the queue non-empty and does not call it again.
    EXPECT_EQ(wakes.load(), 1);
    dispatch::main().async([] {});
    EXPECT_EQ(wakes.load(), 1);
    dispatch::drainMain();
    dispatch::main().async([] {});
    // The post just before made the queue non-empty and brought the count to 2; this one, though
    // from another thread, adds nothing.
    std::thread([] { dispatch::main().async([] {}); }).join();
    EXPECT_EQ(wakes.load(), 2);
    dispatch::setMainQueueWaker(nullptr);
    dispatch::drainMain();
    dispatch::main().async([] {});
    EXPECT_EQ(wakes.load(), 2);
}

// ------------------------------------------------------------ readable watches

// A pipe whose read end is watched; the callback reads one byte per call.
class DispatchWatchTest : public testing::MainQueueTest {
protected:
    void SetUp() override {
        MainQueueTest::SetUp();
        int ends[2];
        // A non-blocking pipe makes a read with no data return at once, where a blocking one would
        // hang the main thread.
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
    }
    void TearDown() override {
        // The watch goes before its descriptor is closed, so that no watch is left on a number the
        // system may hand out again.
        watch_.reset();
        ::close(readEnd_);
        if (writeEnd_ >= 0) ::close(writeEnd_);
        MainQueueTest::TearDown();
    }
    void write(const std::string& bytes) { ASSERT_EQ(::write(writeEnd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Starts the watch, replacing the previous one. Each call reads at most one byte, so leftover
    // data keeps the descriptor readable, and the result of the read goes to the given function,
    // whose answer decides whether the watch goes on.
    void watchReadingOneByte(std::function<bool(ssize_t)> after = [](ssize_t) { return true; }) {
        watch_ = dispatch::watchReadable(readEnd_, [this, after] {
            // Once false it stays false, so a single call on a wrong thread shows at the end of
            // the test.
            onMain = onMain && dispatch::isMainThread();
            char byte;
            const ssize_t n = ::read(readEnd_, &byte, 1);
            if (n == 1) read += byte;
            ++calls;
            return after(n);
        });
        ASSERT_TRUE(watch_);
    }

    int readEnd_ = -1;
    // Set to -1 by a test that closes this end itself, so that TearDown does not close it twice.
    int writeEnd_ = -1;
    std::unique_ptr<dispatch::ReadableWatch> watch_;
    std::string read;
    // Counts end-of-stream and failed reads as well, unlike the text read so far.
    int calls = 0;
    bool onMain = true;
};

TEST_F(DispatchWatchTest, CallbackRunsOnTheMainThreadOncePerDrainWhileReadable) {
    watchReadingOneByte();
    EXPECT_EQ(dispatch::drainMain(), 0u);  // nothing to read yet
    write("abc");
    // Once per drain: a descriptor that stays readable cannot hold a drain.
    EXPECT_EQ(dispatch::drainMain(), 1u);
    EXPECT_EQ(read, "a");
    runUntil([&] { return read == "abc"; });
    EXPECT_TRUE(onMain);
    // The pipe is empty by now, so a further drain must not call the callback.
    const int before = calls;
    dispatch::drainMain();
    EXPECT_EQ(calls, before);
}

TEST_F(DispatchWatchTest, WorkPostedByTheCallbackRunsInTheSameDrain) {
    Log log;
    watchReadingOneByte([&](ssize_t) {
        dispatch::main().async(log.add("posted"));
        return true;
    });
    write("x");
    // Two items ran: the watch's callback and the work it posted.
    EXPECT_EQ(dispatch::drainMain(), 2u);
    EXPECT_EQ(log.take(), Names{"posted"});
}

TEST_F(DispatchWatchTest, RunMainUntilWakesForTheDescriptorAndForQueuedWork) {
    watchReadingOneByte();
    std::thread writer([this] {
        // The pause gives the main thread time to go to sleep first, so that the write has to wake
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        write("w");
    });
    runUntil([&] { return read == "w"; });
    writer.join();
    // Waiting on the descriptor, the main thread still wakes for work.
    bool ran = false;
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        dispatch::main().async([&] { ran = true; });
    });
    runUntil([&] { return ran; });
    poster.join();
}

TEST_F(DispatchWatchTest, AWatchEndsWhenItsCallbackSaysSoOrIsCancelled) {
    // Three ways to end a watch: by its return value, by cancelling from inside the callback,
    // which holds even though that callback returns true, and by cancelling from outside between
    // two drains.
    enum class End { ReturnsFalse, CancelsItself, CancelledBetweenCalls };
    for (const End end : {End::ReturnsFalse, End::CancelsItself, End::CancelledBetweenCalls}) {
        SCOPED_TRACE(static_cast<int>(end));
        read.clear();
        watchReadingOneByte([&](ssize_t) {
            if (end == End::CancelsItself) watch_->cancel();
            return end != End::ReturnsFalse;
        });
        write("12");
        dispatch::drainMain();
        if (end == End::CancelledBetweenCalls) watch_->cancel();
        // The byte 2 is still waiting in the pipe, so a watch that had survived would read it in
        // one of these drains.
        for (int i = 0; i < 3; ++i) dispatch::drainMain();
        EXPECT_EQ(read, "1");
        watch_.reset();  // cancelled twice: no harm
        char rest;
        // Takes the leftover byte directly, which shows that the watch left it alone and empties
        // the pipe for the next round.
        ASSERT_EQ(::read(readEnd_, &rest, 1), 1);
    }
}

TEST_F(DispatchWatchTest, EndOfStreamCountsAsReadable) {
    // Starts at a value that read does not return, so the wait below ends only on a real end of
    // stream, which is 0.
    ssize_t last = -2;
    watchReadingOneByte([&](ssize_t n) {
        last = n;
        return n > 0;
    });
    ::close(writeEnd_);
    writeEnd_ = -1;
    runUntil([&] { return last == 0; });
    dispatch::drainMain();
    // A closed pipe stays readable for good; returning false at the first 0 is what keeps the
    // count at 1.
    EXPECT_EQ(calls, 1);
}

TEST_F(DispatchWatchTest, AnInstalledWatcherTakesNewWatches) {
    std::vector<int> asked;
    dispatch::setReadableWatcher([&](int fd, dispatch::ReadableCallback) {
        asked.push_back(fd);
        // A watch that never calls back, so any call counted later must have come from somewhere
        // else.
        struct Nothing final : dispatch::ReadableWatch {
            void cancel() override {}
        };
        return std::unique_ptr<dispatch::ReadableWatch>(new Nothing);
    });
    watchReadingOneByte();
    dispatch::setReadableWatcher(nullptr);
    EXPECT_EQ(asked, std::vector<int>{readEnd_});
    write("z");
    dispatch::drainMain();
    EXPECT_EQ(calls, 0);
    watchReadingOneByte();  // the dispatch layer's own again
    runUntil([&] { return read == "z"; });
}

TEST_F(DispatchMainTest, MainThreadIsTheMarkedOne) {
    EXPECT_TRUE(dispatch::isMainThread());
    // Starts as true, so the check passes only if the other thread really stored false.
    bool onMain = true;
    std::thread([&] { onMain = dispatch::isMainThread(); }).join();
    EXPECT_FALSE(onMain);
}

TEST_F(DispatchMainTest, SyncOnMainRunsInlineOnMainAndWaitsElsewhere) {
    Log log;
    dispatch::main().async(log.add("queued"));
    // On the main thread the work runs at once, ahead of the item already queued; waiting for its
    // turn would block the very thread that has to run it.
    dispatch::main().sync([&] { log.entries.push_back("inline"); });
    EXPECT_EQ(log.take(), Names{"inline"});
    dispatch::drainMain();
    log.take();

    std::atomic<bool> returned{false};
    std::thread worker([&] {
        dispatch::main().sync([&] { log.entries.push_back("from worker"); });
        returned = true;
    });
    // The worker is blocked until its work has run, and only the main thread can run it, so the
    // queue must be drained before the join.
    runUntil([&] { return returned.load(); });
    worker.join();
    EXPECT_EQ(log.take(), Names{"from worker"});
}

TEST_F(DispatchMainTest, SyncWithinGivesUpOnWorkThatHasNotStartedAndNeverRunsItLater) {
    bool ran = false;
    EXPECT_TRUE(dispatch::main().syncWithin(0, [&] { ran = true; })) << "inline on the main thread";
    EXPECT_TRUE(ran);

    // Nothing drains the main queue: the wait ends, and the work left behind
    // is skipped when the queue does run.
    ran = false;
    std::future<bool> stalled =
        std::async(std::launch::async, [&] { return dispatch::main().syncWithin(0.05, [&] { ran = true; }); });
    // Blocks the main thread itself, which is why nothing drains the queue until the 0.05 seconds
    // are over and the call gives up with false.
    EXPECT_FALSE(stalled.get());
    dispatch::drainMain();
    EXPECT_FALSE(ran);

    // Drained in time: it ran, and the caller saw it finish.
    std::future<bool> drained =
        std::async(std::launch::async, [&] { return dispatch::main().syncWithin(30, [&] { ran = true; }); });
    // Polls the future without waiting and drains in between. Calling get straight away would stop
    // the main thread and leave the work unstarted.
    runUntil([&] { return drained.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(drained.get());
    EXPECT_TRUE(ran);
}

// ------------------------------------------------------------ global queues

TEST(DispatchGlobal, PoolGrowsWhenEveryWorkerBlocks) {
    // Each task blocks until the last one arrives: a fixed pool smaller than
    // the number of tasks would never finish.
    constexpr int kTasks = 64;
    Semaphore release;
    Semaphore finished;
    std::atomic<int> arrived{0};
    for (int i = 0; i < kTasks; ++i) {
        auto& queue = dispatch::global(i % 2 ? dispatch::QoS::Utility : dispatch::QoS::UserInitiated);
        queue.async([&] {
            // The 64th task to arrive signals 63 times, once for each of the others. Every task
            // needs its own thread until then, and tasks alternate between two service levels, so
            // the pool has to grow for both together.
            if (++arrived == kTasks) {
                for (int j = 0; j < kTasks - 1; ++j) release.signal();
            } else {
                release.wait();
            }
            finished.signal();
        });
    }
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(finished.wait(10.0)) << "only " << i << " finished";
}

TEST(DispatchGlobal, IdleWorkersWakeForWorkPostedFromSeveralThreadsAtOnce) {
    // The pool goes idle before each round, so each round's posts must wake
    // sleeping workers while other threads post beside them. Rounds post no
    // more work than the pool's idle workers, so no new worker is started
    // for it: a wake-up lost in the race leaves work queued until a worker's
    // idle lifetime (10 s) runs out, well past the bound below.
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        const int posters = 1 + round % 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Semaphore finished;
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p) {
            threads.emplace_back([&finished] { dispatch::global().async([&finished] { finished.signal(); }); });
        }
        // After the joins each post has been made, so the waits below measure only how long the
        // workers take to wake up.
        for (auto& thread : threads) thread.join();
        for (int i = 0; i < posters; ++i) {
            ASSERT_TRUE(finished.wait(5.0)) << "round " << round << ": only " << i << " of " << posters << " ran";
        }
    }
}

TEST(DispatchGlobal, SyncWaitsAndRethrows) {
    int value = 0;
    dispatch::global().sync([&] { value = 42; });
    EXPECT_EQ(value, 42);
    // The exception is thrown on a worker but must come out of sync in the calling thread.
    EXPECT_THROW(dispatch::global(dispatch::QoS::Utility).sync([] { throw std::runtime_error("boom"); }),
                 std::runtime_error);
}

TEST(DispatchGlobal, QueuesCarryTheirLabels) {
    EXPECT_NE(dispatch::global(dispatch::QoS::UserInitiated).label(),
              dispatch::global(dispatch::QoS::Utility).label());
    EXPECT_FALSE(dispatch::main().label().empty());
    EXPECT_EQ(dispatch::makeSerial("app.velmora.owner-configuration")->label(),
              "app.velmora.owner-configuration");
}

// ------------------------------------------------------------ serial queues

TEST(DispatchSerial, RunsOneAtATimeInPostingOrder) {
    auto queue = dispatch::makeSerial("app.velmora.test.serial");
    constexpr int kItems = 500;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;  // touched only by the queue's work
    for (int i = 0; i < kItems; ++i) {
        queue->async([&, i] {
            // A count above 1 means that two items ran at the same time. The yield at every
            // fiftieth item gives another thread the chance to break in, should the queue allow
            // it.
            if (++inFlight > 1) overlapped = true;
            order.push_back(i);
            if (i % 50 == 0) std::this_thread::yield();
            --inFlight;
        });
    }
    // Runs after the 500 items, so the plain vector can be read here without a lock.
    queue->sync([] {});
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);
}

TEST(DispatchSerial, PostsFromSeveralThreadsNeverOverlap) {
    auto queue = dispatch::makeSerial("app.velmora.test.serial-many");
    int counter = 0;  // unsynchronised on purpose: the queue serialises access
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 500; ++i) queue->async([&] { ++counter; });
        });
    }
    // The posters are joined first, so the empty sync lands behind all 2000 increments; an overlap
    // could lose some and leave the counter lower.
    for (auto& p : posters) p.join();
    queue->sync([] {});
    EXPECT_EQ(counter, 2000);
}

TEST(DispatchSerial, SyncRunsAfterEarlierWork) {
    auto queue = dispatch::makeSerial("app.velmora.test.sync");
    Semaphore gate;
    std::vector<std::string> order;
    queue->async([&] {
        gate.wait();
        order.push_back("async");
    });
    // Must come before the sync, which blocks this thread behind the waiting item; the other way
    // round neither would ever go on.
    gate.signal();
    queue->sync([&] { order.push_back("sync"); });
    EXPECT_EQ(order, (Names{"async", "sync"}));
}

TEST(DispatchSerial, PendingWorkOutlivesTheLastReference) {
    auto queue = dispatch::makeSerial("app.velmora.test.dropped");
    Semaphore gate;
    Semaphore done;
    // Holds the queue at its first item, so the second is still pending when the last reference is
    // dropped.
    queue->async([&] { gate.wait(); });
    queue->async([&] { done.signal(); });
    queue.reset();
    gate.signal();
    EXPECT_TRUE(done.wait(5.0));
}

// ------------------------------------------------------------ semaphores

TEST(DispatchSemaphore, SignalBeforeWaitIsKept) {
    // The count goes from 1 to 0, a wait of zero then fails, two signals bring it to 2, and the
    // next two waits take it back to 0. A negative time-out still takes a signal that is already
    // there.
    Semaphore sem(1);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
    sem.signal();
    sem.signal();
    sem.wait();
    EXPECT_TRUE(sem.wait(-1));
    EXPECT_FALSE(sem.wait(0));
}

TEST(DispatchSemaphore, RealTimedWaitTimesOut) {
    Semaphore sem;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sem.wait(0.03));
    // One millisecond less than the time-out, as slack for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

TEST(DispatchSemaphore, SignalFromAnotherThreadEndsATimedWait) {
    Semaphore sem;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sem.signal();
    });
    EXPECT_TRUE(sem.wait(10.0));
    signaller.join();
}

TEST_F(DispatchFakeClockTest, TimedWaitIgnoresRealTimeAndEndsOnSignal) {
    Semaphore sem;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = sem.wait(0.001) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Still -1, so the wait has not returned: 30 real milliseconds do not use up a 1 ms time-out
    // on the fake clock.
    EXPECT_EQ(result.load(), -1);
    sem.signal();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(DispatchFakeClockTest, TimedWaitTimesOutWhenTheClockPassesItsDeadline) {
    // Another thread steps the clock to a second past the wait's deadline and
    // stops there; the wait must not end before its five seconds have passed
    // on the fake clock, and must end once they have, however late this
    // thread gets to run. The stepper starts only once the wait is blocked
    // with its deadline taken, so no step can come before the wait's start.
    // Should the wait never block or never time out, the stepper signals.
    constexpr double kStep = 0.25;
    constexpr double kPastTheDeadline = 6.0;
    Semaphore sem;
    std::atomic<bool> waiting{true};
    // Taken before the stepper starts, so that one more than this number means the wait below has
    // blocked.
    const std::size_t blockedBefore = dispatch::blockedTimedWaits();
    std::thread stepper([&] {
        if (!testing::FakeClock::awaitBlockedWaits(blockedBefore + 1)) {
            sem.signal();
            return;
        }
        // Steps of 0.25 are exact in binary, so 20 steps reach the deadline at 5 and at most 24
        // reach 6. The flag ends the stepping early once the wait has returned.
        for (double moved = 0; waiting && moved < kPastTheDeadline; moved += kStep) {
            advance(kStep);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // A limit in real time, since the fake clock no longer moves here; when it runs out the
        // signal frees the main thread and the test fails instead of hanging.
        const auto giveUp = std::chrono::steady_clock::now() + testing::kWaitBound;
        while (waiting && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (waiting) sem.signal();
    });
    // Reading the clock before the wait is sound because the stepper moves it only after the wait
    // has blocked.
    const double start = dispatch::monotonicNow();
    const bool acquired = sem.wait(5.0);
    const double elapsed = dispatch::monotonicNow() - start;
    waiting = false;
    stepper.join();
    EXPECT_FALSE(acquired);
    EXPECT_GE(elapsed, 5.0);
    EXPECT_LE(elapsed, kPastTheDeadline);
}

TEST_F(DispatchFakeClockTest, ABlockedTimedWaitIsCountedUntilItEnds) {
    // Counted once blocked with its deadline taken, for a signal and for a
    // time-out alike, and no longer once it has returned.
    for (const bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "signalled" : "timed out");
        Semaphore sem;
        const std::size_t before = dispatch::blockedTimedWaits();
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = sem.wait(1.0) ? 1 : 0; });
        // Kept in a variable and checked after the join, so the waiter is always released and
        // joined first, whatever the result.
        const bool counted = testing::FakeClock::awaitBlockedWaits(before + 1);
        if (bySignal) {
            sem.signal();
        } else {
            // Moves exactly the length of the time-out, so a wait ends when the clock reaches its
            // deadline, not only once it is past it.
            advance(1.0);
        }
        waiter.join();
        EXPECT_TRUE(counted);
        EXPECT_EQ(result.load(), bySignal ? 1 : 0);
        EXPECT_EQ(dispatch::blockedTimedWaits(), before);
    }
}

// ------------------------------------------------------------ clocks

TEST(DispatchClock, FakeClockMovesBothTimesAndSystemClockComesBack) {
    {
        // Lives in its own block, since the end of its scope is what brings the system clock back
        // for the checks that follow.
        testing::ScopedFakeClock fake;
        EXPECT_TRUE(dispatch::clock().isManual());
        double wall = dispatch::nowMillis();
        double mono = dispatch::monotonicNow();
        EXPECT_EQ(wall, testing::FakeClock::kDefaultWallMillis);
        fake.advance(1.5);
        EXPECT_EQ(dispatch::nowMillis(), wall + 1500);
        EXPECT_EQ(dispatch::monotonicNow(), mono + 1.5);
        // Sets the wall time alone; the monotonic time must not jump with it, or deadlines would
        // shift.
        fake.clock().setWallMillis(0);
        EXPECT_EQ(dispatch::nowMillis(), 0);
        EXPECT_EQ(dispatch::monotonicNow(), mono + 1.5);
    }
    EXPECT_FALSE(dispatch::clock().isManual());
    auto systemNow = std::chrono::duration<double, std::milli>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The two readings are taken one after the other, so they are compared to within a second.
    EXPECT_NEAR(dispatch::nowMillis(), systemNow, 1000);
    EXPECT_EQ(&dispatch::clock(), &dispatch::clock());
    EXPECT_FALSE(dispatch::systemClock()->isManual());
}

TEST_F(DispatchMainTest, RealClockDelayedWorkAndTimersFire) {
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firedAfter{};
    bool fired = false;
    dispatch::main().asyncAfter(0.02, [&] {
        fired = true;
        firedAfter = std::chrono::steady_clock::now() - start;
    });
    int ticks = 0;
    auto timer = Timer::repeating(dispatch::main(), 0.005, [&] { ++ticks; });
    runUntil([&] { return fired && ticks >= 3; });
    // Real time this time: the 20 ms delay may run late but not early, with one millisecond of
    // slack.
    EXPECT_GE(firedAfter, std::chrono::milliseconds(19));
}

// A call whose work never ends must not hang the run: the test program ends,
// saying which call it was.
TEST(OffMainDeathTest, WorkThatNeverEndsEndsTheTestProgramSayingWhy) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs in a child process, which therefore marks its own main thread. The promise is
    // never fulfilled, so the call passes its limit of 0.05 seconds; the child must then exit with
    // the failure code and name the call on its error output.
    EXPECT_EXIT(
        {
            dispatch::markMainThread();
            std::promise<void> never;
            testing::offMain([future = never.get_future()] { future.wait(); }, 0.05, "the stuck call");
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "the stuck call, not even after");
}

}  // namespace
}  // namespace velmora
