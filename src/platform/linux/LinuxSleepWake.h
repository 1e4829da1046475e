// The sleep-and-wake port on Linux.
//
// - logind: the org.freedesktop.login1.Manager signal PrepareForSleep(b) on
//   the system bus, true before the system sleeps and false after it woke.
//   Only listened to: no inhibitor is taken, so sleep is never delayed.
// - The wall clock: a CLOCK_REALTIME timerfd armed with an absolute time and
//   TFD_TIMER_CANCEL_ON_SET, watched on the GLib main loop. The kernel
//   cancels it (read fails with ECANCELED) whenever the wall clock is set,
//   and on resume from suspend; each cancellation is reported as a wake and
//   the timer is armed again. Without logind this alone reports wakes.
//
// The system bus connection is GLib's shared one, set not to end the process
// when the bus goes away.
//
// Thread safety: `watch` and destroying a watch on the main thread (the GLib
// main loop's); callbacks are posted to the main queue.
#pragma once

#include "platform/SleepWake.h"

namespace velmora::platform {

class LinuxSleepWake final : public SleepWakeSource {
public:
    std::unique_ptr<SleepWakeWatch> watch(std::function<void()> willSleep, std::function<void()> didWake) override;
};

}  // namespace velmora::platform
