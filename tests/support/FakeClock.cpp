/*
 * Holds a wall time and a monotonic time behind one mutex, and tells dispatch after each advance
 * so that work due by the new time can run. A scope object shares ownership of such a clock with
 * dispatch while it is installed.
 */
#include "support/FakeClock.h"

#include "support/WaitBound.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

namespace velmora::testing {

FakeClock::FakeClock(double wallMillis, double monotonicSeconds)
    : wallMillis_(wallMillis), monotonic_(monotonicSeconds) {}

double FakeClock::wallMillis() const {
    std::lock_guard lock(mutex_);
    return wallMillis_;
}

double FakeClock::monotonicSeconds() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void FakeClock::advance(double seconds) {
    // NaN needs its own test because it compares false with 0, and adding it would turn both times
    // into NaN for good.
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    {
        std::lock_guard lock(mutex_);
        wallMillis_ += seconds * 1000.0;
        monotonic_ += seconds;
    }
    // Called after the lock is released: reading this clock from inside the call would otherwise
    // lock the non-recursive mutex twice.
    dispatch::clockAdvanced();
}

void FakeClock::setWallMillis(double wallMillis) {
    std::lock_guard lock(mutex_);
    wallMillis_ = wallMillis;
}

bool FakeClock::awaitBlockedWaits(std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + kWaitBound;
    while (dispatch::blockedTimedWaits() < count) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

ScopedFakeClock::ScopedFakeClock(double wallMillis) : clock_(std::make_shared<FakeClock>(wallMillis)) {
    dispatch::installClock(clock_);
}

ScopedFakeClock::~ScopedFakeClock() { dispatch::installClock(nullptr); }

}  // namespace velmora::testing
