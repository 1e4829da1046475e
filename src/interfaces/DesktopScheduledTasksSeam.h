// What the agent host asks of the scheduled tasks. There is no stand-in: when
// the component cannot be built the host runs without it and keeps the
// failure code.
//
// Thread safety: every operation is called on the main thread, and the
// callbacks are called there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Json.h"
#include "base/StoreFile.h"
#include "interfaces/HostError.h"

namespace velmora {

class DesktopScheduledTasksSeam {
public:
    struct Availability {
        std::optional<std::string> ownerId;
        bool runtimeReady = false;
    };

    virtual ~DesktopScheduledTasksSeam() = default;
    // Maps a result the page received onto the scheduled run with that id, if
    // any.
    virtual void observe(const std::string& runId, const Json& result) = 0;
    virtual void setAvailabilityProvider(std::function<Availability()> provider) = 0;
    // Receives the store snapshot after each change.
    virtual void setOnChange(std::function<void(Json snapshot)> callback) = 0;
    // Receives a pending run object that is due.
    virtual void setOnDue(std::function<void(Json run)> callback) = 0;

    // Starts the scheduler's tick.
    virtual void start() = 0;
    // Stops the tick; may be called again.
    virtual void stop() = 0;
    // Every run handed to the runtime whose outcome is not known yet becomes
    // unconfirmed, and its task pauses.
    virtual void interruptDispatched() = 0;
    // Whether runs can be taken; an absent `rendererReady` leaves that flag
    // as it is.
    virtual void setAvailability(std::optional<std::string> ownerId, bool runtimeReady,
                                 std::optional<bool> rendererReady) = 0;
    // The page that took runs is gone.
    virtual void rendererDidTerminate() = 0;

    // --- Page methods: each answers with the owner's snapshot ---------------

    // The owner's tasks and runs and the scheduler's flags.
    virtual Json snapshot(const std::optional<std::string>& ownerId) = 0;
    // The page is loaded for the owner: one scheduling pass, then the snapshot.
    virtual Json rendererDidLoad(const std::optional<std::string>& ownerId) = 0;
    virtual HostResult<Json> save(const Json& task, const std::string& ownerId) = 0;
    virtual HostResult<Json> setEnabled(const std::string& taskId, bool enabled, const std::string& ownerId) = 0;
    virtual HostResult<Json> remove(const std::string& taskId, const std::string& ownerId) = 0;
    virtual HostResult<Json> runNow(const std::string& taskId, const std::string& ownerId) = 0;

    // --- Dispatch bookkeeping (the run start road) ---------------------------

    // Closes a pending run that is not going to be sent with `status`
    // ("failed", "stopped", "missed" or "cancelled"); fails only when the
    // write does.
    virtual HostResult<void> failBeforeDispatch(const std::string& runId, const std::string& ownerId,
                                                const std::string& code, const std::string& status) = 0;
    // Admits a scheduled start request: it is on disk as dispatching in
    // `generation` when this returns, and only then may it be sent.
    virtual HostResult<void> markDispatch(const Json& request, const std::string& ownerId,
                                          std::int64_t generation) = 0;
    // An admitted start whose sending failed: the run may have been sent.
    virtual void dispatchUnconfirmed(const std::string& runId) = 0;
    // A run with this id is stored.
    virtual bool containsRun(const std::string& runId) const = 0;
    // A stored run with this id was admitted for sending once.
    virtual bool wasDispatched(const std::string& runId) const = 0;
    // What the store says of its file at start when it could not be read
    // (nothing when it was read).
    virtual std::optional<files::StoreNotice> fileNotice() const { return std::nullopt; }
};

}  // namespace velmora
