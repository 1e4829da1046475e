// The scheduled-task page methods: the account and store checks, then the
// operation of the method, for the signed-in user's tasks.
#include "host/DesktopAgentHost.h"

namespace velmora {

namespace {

// What the page sees when the task store could not be opened at start-up.
Json unavailableSnapshot(const std::string& ownerId, const std::string& code) {
    // Keeps the shape of a snapshot with empty lists at revision 0, so the page can show an empty
    // list; storageError carries the reason.
    Json out = Json::object();
    out["schemaVersion"] = 1;
    out["revision"] = 0;
    out["ownerId"] = ownerId;
    out["tasks"] = Json::array();
    out["runs"] = Json::array();
    out["localOnly"] = true;
    out["storageError"] = code;
    return out;
}

}  // namespace

// Runs in three steps: the signed-in user, then the store, then the branch for the method. Each
// path through it sends one reply for the id, so a new branch must resolve, reject or answer
// exactly once.
void DesktopAgentHost::handleScheduledTask(const std::string& id, const std::string& method, const Json* args) {
    const std::optional<std::string> ownerId = authenticatedUserId();
    if (!ownerId) {
        reject(id, signInFirstError());
        return;
    }
    if (!scheduledTasks_) {
        const std::string code = scheduledTasksInitializationError_.value_or("SCHEDULE_STORE_UNAVAILABLE");
        // The two methods that only ask for the current state still succeed here, with the empty
        // snapshot. Any other method is rejected with the same code, so a change that was not
        // stored is not reported as done.
        if (method == "listScheduledTasks" || method == "scheduledTasksRendererReady") {
            resolve(id, unavailableSnapshot(*ownerId, code));
        } else {
            reject(id, HostError(ErrorSource::ScheduledTasks, code,
                                 "Scheduled task storage is unavailable. Existing data was preserved."));
        }
        return;
    }
    DesktopScheduledTasksSeam& tasks = *scheduledTasks_;
    // Refreshed on every call, before the operation runs, so the tasks work with the current owner
    // and sidecar state. A host that is shutting down counts as unavailable even while its sidecar
    // is still ready.
    tasks.setAvailability(ownerId, state_.sidecarReady && !state_.shuttingDown, std::nullopt);

    const Json arguments = firstObject(args);
    auto text = [&](std::string_view key, std::string fallback) {
        return json::string(arguments, key).value_or(std::move(fallback));
    };
    if (method == "saveScheduledTask") {
        // A task may only work in a root the user already authorised for a
        // conversation.
        auto root = json::string(arguments, "workspaceRootId");
        // A missing or empty root id skips this check, and the task goes to save without one. A
        // non-empty id must equal the rootId of at least one conversation binding; bindings that
        // have no rootId are passed over.
        if (root && !root->empty()) {
            bool known = false;
            for (const auto& [conversation, binding] : workspaces_->conversationBindings()) {
                auto bound = binding.find("rootId");
                if (bound != binding.end() && bound->second == *root) {
                    known = true;
                    break;
                }
            }
            if (!known) {
                reject(id, DesktopBridgeError{"WORKSPACE_DENIED", "Select a previously authorized project."});
                return;
            }
        }
        answer(id, tasks.save(arguments, *ownerId));
    } else if (method == "setScheduledTaskEnabled") {
        // A missing "enabled" counts as false, so an incomplete request turns the task off rather
        // than on.
        answer(id, tasks.setEnabled(text("id", ""), json::boolean(arguments, "enabled").value_or(false), *ownerId));
    } else if (method == "removeScheduledTask") {
        answer(id, tasks.remove(text("id", ""), *ownerId));
    } else if (method == "runScheduledTaskNow") {
        answer(id, tasks.runNow(text("id", ""), *ownerId));
    } else if (method == "failScheduledTaskBeforeDispatch") {
        // Closes the run as "failed" under the page's code, or SCHEDULE_SETUP_FAILED when it gives
        // none. Success is answered with a fresh snapshot, taken after the close so that it
        // reflects it.
        auto closed = tasks.failBeforeDispatch(text("runId", ""), *ownerId, text("code", "SCHEDULE_SETUP_FAILED"),
                                               "failed");
        if (!closed) {
            reject(id, closed.error());
            return;
        }
        resolve(id, tasks.snapshot(ownerId));
    } else if (method == "scheduledTasksRendererReady") {
        // Runs the page may still poll are bound to the generation they were
        // sent in.
        const Json before = tasks.snapshot(ownerId);
        if (const Json* runs = json::array(before, "runs")) {
            for (const Json& run : *runs) {
                auto runId = json::string(run, "id");
                auto generation = json::integer(run, "generation");
                // Needs both an id and an integer generation; a run lacking either is skipped. The
                // binding happens before rendererDidLoad, so it is in place by the time the page
                // gets its reply.
                if (runId && generation) runs_->bindGeneration(*runId, *generation);
            }
        }
        resolve(id, tasks.rendererDidLoad(ownerId));
    } else {
        // Serves listScheduledTasks, and also any method name that no branch above matches.
        resolve(id, tasks.snapshot(ownerId));
    }
}

}  // namespace velmora
