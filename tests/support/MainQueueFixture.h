// Fixtures for tests that use the main queue, optionally under a fake clock.
//
// The test's thread becomes the main thread; main-queue work runs only when the
// test drains it. Work left queued is drained at set-up and tear-down so it
// does not leak into the next test.
#pragma once

#include "base/Dispatch.h"
#include "support/FakeClock.h"
#include "support/WaitBound.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

namespace velmora::testing {

// Runs `work` (a call that blocks on the main queue) on a worker thread and
// drains the main queue here until it is done; fails the test, saying `what`,
// when it is not done after `realTimeoutSeconds`. The queue is then drained as
// long again, so that late work still finishes and the test goes on to report
// what else is wrong. Work that has not finished even then cannot be waited for
// (the run would hang) nor left behind (it may still use the test's objects),
// so the test program ends there, saying why.
template <class F>
auto offMain(F work, double realTimeoutSeconds, const char* what = "the call did not finish") -> decltype(work()) {
    auto future = std::async(std::launch::async, std::move(work));
    const auto finished = [&] { return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    if (!dispatch::runMainUntil(finished, realTimeoutSeconds)) {
        ADD_FAILURE() << what << " within " << realTimeoutSeconds << " s";
        if (!dispatch::runMainUntil(finished, realTimeoutSeconds)) {
            std::fprintf(stderr, "%s, not even after %g s more: ending the test program\n", what, realTimeoutSeconds);
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
    }
    return future.get();
}

class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatch::markMainThread();
        dispatch::drainMain();
    }
    void TearDown() override { dispatch::drainMain(); }

    // Drains the main queue until `done()` holds; fails the test after
    // `realTimeoutSeconds`.
    static void runUntil(const std::function<bool()>& done, double realTimeoutSeconds = kWaitBoundSeconds) {
        ASSERT_TRUE(dispatch::runMainUntil(done, realTimeoutSeconds)) << "timed out";
    }
};

// Same, with a FakeClock installed for the test's lifetime.
class FakeClockTest : public MainQueueTest {
protected:
    FakeClock& fakeClock() { return scopedClock_.clock(); }
    // Moves the clock and runs the main-queue work that became due.
    std::size_t advanceAndDrain(double seconds) {
        scopedClock_.advance(seconds);
        return dispatch::drainMain();
    }
    void advance(double seconds) { scopedClock_.advance(seconds); }

private:
    ScopedFakeClock scopedClock_;
};

}  // namespace velmora::testing
