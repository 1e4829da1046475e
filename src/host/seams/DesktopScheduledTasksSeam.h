// What the agent host asks of the scheduled tasks. There is no stand-in: when
// the component cannot be built the host runs without it and keeps the
// failure code.
//
// Thread safety: the operations are called on the main queue; the callbacks
// may be called on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/Json.h"

namespace velmora {

class DesktopScheduledTasksSeam {
public:
    struct Availability {
        std::optional<std::string> ownerId;
        bool runtimeReady = false;
    };

    virtual ~DesktopScheduledTasksSeam() = default;
    // Maps a polled run result onto the scheduled run with that id, if any.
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
    // Marks the runs handed to the page as interrupted.
    virtual void interruptDispatched() = 0;
    // Whether runs can be taken; an absent `rendererReady` leaves that flag
    // as it is.
    virtual void setAvailability(std::optional<std::string> ownerId, bool runtimeReady,
                                 std::optional<bool> rendererReady) = 0;
    // The page that took runs is gone.
    virtual void rendererDidTerminate() = 0;
};

}  // namespace velmora
