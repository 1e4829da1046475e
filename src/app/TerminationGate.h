// The quit's gate: saves first, then shuts down, and answers exactly once.
//
// `begin` is ignored while a previous run is active. Otherwise it schedules a
// watchdog 8 s later and calls `save`. A save result of true starts the
// shutdown, whose completion replies true; false replies false. The watchdog,
// when the run is still active, replies true if the shutdown has started and
// false otherwise. Results that arrive after the reply are ignored.
//
// Main-thread only; the schedule runs its work on the main queue.
#pragma once

#include <cstdint>
#include <functional>

#include "app/ShellServices.h"

namespace velmora::app {

class TerminationGate final : public ShellTerminationGate {
public:
    static constexpr double kWatchdogSeconds = 8.0;
    using Schedule = std::function<void(double delaySeconds, std::function<void()> work)>;

    // The default schedule runs the work on the main queue after the delay.
    explicit TerminationGate(Schedule schedule = {});

    void begin(Save save, Shutdown shutdown, Reply reply) override;
    bool isActive() const { return active_; }

private:
    void finish(std::uint64_t token, bool allowed);

    Schedule schedule_;
    bool active_ = false;
    bool shutdownStarted_ = false;
    std::uint64_t token_ = 0;
    Reply reply_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::app
