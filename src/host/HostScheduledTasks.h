// The scheduled-task page methods: the account and store checks, then the
// operation of the method, for the signed-in user's tasks.
//
// Owns nothing but its handlers; the scheduled tasks component stays the
// host's (its lifecycle starts, interrupts and stops it).
// Given by the host: its replies, the scheduled tasks component (or the code
// of why it could not be opened), the signed-in user's id and whether the
// sidecar generation is ready (both read at each call), the workspace
// component (a task may only name a root already bound to a conversation)
// and the run component (runs the page may still poll are bound to their
// generation).
//
// Contract
// - Main thread; the gates have passed. Each method answers at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopRunsSeam.h"
#include "interfaces/DesktopScheduledTasksSeam.h"
#include "interfaces/DesktopWorkspacesSeam.h"

namespace velmora {

class HostScheduledTasks {
public:
    struct Given {
        // Null when the store could not be opened; then `initializationError`
        // is the code the page sees, when there is one.
        std::shared_ptr<DesktopScheduledTasksSeam> scheduledTasks;
        std::optional<std::string> initializationError;
        std::function<std::optional<std::string>()> authenticatedUserId;
        // The sidecar generation is ready and no shutdown has begun.
        std::function<bool()> runtimeReady;
        const DesktopWorkspacesSeam& workspaces;
        DesktopRunsSeam& runs;
    };
    HostScheduledTasks(HostReplies& replies, Given given);

    // The seven scheduled-task methods, for the signed-in user's tasks.
    void handleScheduledTask(const std::string& id, const std::string& method, const Json* args);

private:
    HostReplies& replies_;
    Given given_;
};

}  // namespace velmora
