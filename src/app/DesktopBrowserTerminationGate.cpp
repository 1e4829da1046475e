/*
 * Runs the steps of a quit concurrently and reduces their outcomes, or the deadline, to one reply.
 * Each callback passes through a token check, records its flag and leads to finish(), which closes
 * the run.
 */
#include "app/DesktopBrowserTerminationGate.h"

#include "base/Dispatch.h"
#include "base/SystemLog.h"

namespace velmora::app {

void DesktopBrowserTerminationGate::begin(Flush flush, Save save, Shutdown shutdown, Reply reply) {
    if (active_) return;
    active_ = true;
    answered_ = false;
    shutdownStarted_ = false;
    shutdownDone_ = false;
    flushed_ = false;
    // Callbacks keep their run's number: one from run 1 arriving during run 2 finds token_ at 2
    // and is dropped.
    const std::uint64_t token = ++token_;
    reply_ = std::move(reply);
    std::weak_ptr<bool> alive = alive_;

    dispatch::main().asyncAfter(kWatchdogSeconds, [this, alive, token] {
        // Tested before any member is touched, since the gate may be gone by now.
        if (alive.expired()) return;
        finish(token, shutdownStarted_);
    });

    // The log says in which order the quit's waits began and ended: what a
    // slow quit waited for.
    systemLog(LogLevel::Info, "Quit: flushing the cookies while the tabs are recorded.");
    flush([this, alive, token] {
        if (alive.expired() || !active_ || token != token_) return;
        flushed_ = true;
        finishIfDone(token);
    });

    save([this, alive, token, shutdown = std::move(shutdown)](bool saved) {
        if (alive.expired() || !active_ || token != token_ || answered_) return;
        answered_ = true;
        systemLog(LogLevel::Info, saved ? "Quit: the tabs were recorded." : "Quit: the tabs were not recorded.");
        if (!saved) {
            finish(token, false);
            return;
        }
        // Set before the call, so the watchdog replies true even if the shutdown hangs.
        shutdownStarted_ = true;
        shutdown([this, alive, token] {
            if (alive.expired() || !active_ || token != token_) return;
            shutdownDone_ = true;
            finishIfDone(token);
        });
    });
}

void DesktopBrowserTerminationGate::finishIfDone(std::uint64_t token) {
    if (shutdownDone_ && flushed_) finish(token, true);
}

void DesktopBrowserTerminationGate::finish(std::uint64_t token, bool allowed) {
    if (!active_ || token != token_) return;
    active_ = false;
    // The run is closed and the reply moved out first, so the reply may call begin() again without
    // its new state being overwritten.
    auto reply = std::move(reply_);
    reply_ = nullptr;
    if (reply) reply(allowed);
}

}  // namespace velmora::app
