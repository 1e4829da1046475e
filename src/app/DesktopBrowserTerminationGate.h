// The quit's gate: records the tabs, flushes the cookies and shuts down,
// and answers exactly once.
// It belongs to the agent browser (the save is the browser's tab recovery);
// the application delegate owns it and drives it when the user quits.
//
// `begin` is ignored while a previous run is active. Otherwise it schedules a
// watchdog 8 s later, the one deadline of the whole quit, and starts `flush`
// and `save` side by side: each is bounded on its own, and run in series
// their bounds would add up (a full disk can make both run to them). A save
// result of true starts the shutdown (while the flush may still run); false
// replies false. The reply is true once both the shutdown and the flush have
// completed. Only the save's first answer counts: a second one (true, then
// false) changes nothing while the shutdown runs. The watchdog, when the run
// is still active, replies true if the shutdown has started and false
// otherwise. Results that arrive after the reply are ignored.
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
    using Flush = std::function<void(std::function<void()> done)>;
    using Shutdown = std::function<void(std::function<void()> done)>;
    using Reply = std::function<void(bool allowed)>;

    void begin(Flush flush, Save save, Shutdown shutdown, Reply reply);

private:
    void finish(std::uint64_t token, bool allowed);
    // Replies true once the shutdown and the flush have both completed.
    void finishIfDone(std::uint64_t token);

    bool active_ = false;
    bool answered_ = false;  // the attempt's save has called back
    bool shutdownStarted_ = false;
    bool shutdownDone_ = false;
    bool flushed_ = false;
    std::uint64_t token_ = 0;
    Reply reply_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::app
