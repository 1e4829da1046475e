// The sleep-and-wake port: word that the computer is about to sleep, and
// that it woke up.
//
// src/platform/linux implements it on logind's PrepareForSleep signal (system
// bus) and on a real-time clock timer that the kernel cancels whenever the
// wall clock is set, which also happens on resume; tests fake it.
//
// Contract
// - `watch` and the watch's destruction happen on the main thread.
// - The callbacks run on the main queue, never after their watch is gone.
// - A wall-clock step (the clock set forward or back) is reported as a wake:
//   time did not pass the way the monotonic clock says it did.
// - `didWake` may come without a `willSleep` before it (no sleep notice
//   source, or a clock step), and more than once for one sleep.
// - No method throws; a source that cannot be reached (no system bus) simply
//   reports nothing through it.
#pragma once

#include <functional>
#include <memory>

namespace velmora::platform {

// Reports until destroyed.
class SleepWakeWatch {
public:
    virtual ~SleepWakeWatch() = default;
};

class SleepWakeSource {
public:
    virtual ~SleepWakeSource() = default;
    virtual std::unique_ptr<SleepWakeWatch> watch(std::function<void()> willSleep, std::function<void()> didWake) = 0;
};

}  // namespace velmora::platform
