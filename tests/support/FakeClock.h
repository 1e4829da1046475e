// A manual clock for tests, and a scope that installs it.
//
// Time moves only through advance()/setWallMillis(). advance() moves wall and
// monotonic time together and then lets dispatch fire what became due (on the
// caller's thread, so when it returns, due work is queued on its target
// queues) and wake timed semaphore waits. Safe to call from any thread.
//
// Inside namespace velmora, `testing::` now names this namespace: write
// `::testing::` for GoogleTest's.
#pragma once

#include "base/Dispatch.h"

#include <cstddef>
#include <memory>
#include <mutex>

namespace velmora::testing {

class FakeClock : public dispatch::Clock {
public:
    // 2024-01-01T00:00:00Z.
    static constexpr double kDefaultWallMillis = 1704067200000.0;
    // Where monotonic time starts: the same on every machine, so whether a
    // sum of steps reaches a deadline never depends on the machine's uptime
    // (floating-point sums round differently at different magnitudes).
    static constexpr double kStartMonotonicSeconds = 1'000'000.0;

    explicit FakeClock(double wallMillis = kDefaultWallMillis, double monotonicSeconds = kStartMonotonicSeconds);

    double wallMillis() const override;
    double monotonicSeconds() const override;
    bool isManual() const override { return true; }

    // Moves both clocks forward by `seconds` (negative values are ignored),
    // then fires due work.
    void advance(double seconds);
    // Sets wall time only (a user changing the system clock); monotonic time
    // does not move.
    void setWallMillis(double wallMillis);
    // Waits (in real time, at most kWaitBound) until at least `count` timed
    // semaphore waits are blocked with their deadlines taken, so that a move
    // made afterwards counts against those deadlines. False when they never were.
    static bool awaitBlockedWaits(std::size_t count);

private:
    mutable std::mutex mutex_;
    double wallMillis_;
    double monotonic_;
};

// Installs a fresh FakeClock for its lifetime, then restores the system clock.
class ScopedFakeClock {
public:
    explicit ScopedFakeClock(double wallMillis = FakeClock::kDefaultWallMillis);
    ~ScopedFakeClock();
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    FakeClock& clock() { return *clock_; }
    void advance(double seconds) { clock_->advance(seconds); }

private:
    std::shared_ptr<FakeClock> clock_;
};

}  // namespace velmora::testing
