// The quit's gate: saves first, then shuts down, and answers exactly once.
// It belongs to the agent browser (the save is the browser's tab recovery);
// the application delegate owns it and drives it when the user quits.
//
// `begin` is ignored while a previous run is active. Otherwise it schedules a
// watchdog 8 s later and calls `save`. A save result of true starts the
// shutdown, whose completion replies true; false replies false. Only the
// save's first answer counts: a second one (true, then false) changes nothing
// while the shutdown runs. The watchdog,
// when the run is still active, replies true if the shutdown has started and
// false otherwise. Results that arrive after the reply are ignored.
//
// Main-thread only; the watchdog runs on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::app {

class DesktopBrowserTerminationGate final {
public:
    static constexpr double kWatchdogSeconds = 8.0;
    using Save = std::function<void(std::function<void(bool)> done)>;
    using Shutdown = std::function<void(std::function<void()> done)>;
    using Reply = std::function<void(bool allowed)>;

    void begin(Save save, Shutdown shutdown, Reply reply);

private:
    void finish(std::uint64_t token, bool allowed);

    bool active_ = false;
    bool answered_ = false;  // the attempt's save has called back
    bool shutdownStarted_ = false;
    std::uint64_t token_ = 0;
    Reply reply_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::app
