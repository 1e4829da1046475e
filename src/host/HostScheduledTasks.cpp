// The scheduled-task page methods: the account and store checks, then the
// operation of the method, for the signed-in user's tasks.
#include "host/HostScheduledTasks.h"

namespace velmora {

namespace {

// What the page sees when the task store could not be opened at start-up.
Json unavailableSnapshot(const std::string& ownerId, const std::string& code) {
    // A resolved answer with empty lists lets the page show its task view; `storageError` is what
    // tells it that the lists are empty because storage failed, not because the user has no tasks.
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

// The replies, the workspaces and the runs are kept as references, so they must outlive this
// object.
HostScheduledTasks::HostScheduledTasks(HostReplies& replies, Given given)
    : replies_(replies), given_(std::move(given)) {}

// Checks run in a fixed order: account, store, then the method's own arguments. The owner id is
// read once and passed to every task operation, so one call acts for one user throughout.
void HostScheduledTasks::handleScheduledTask(const std::string& id, const std::string& method, const Json* args) {
    const std::optional<std::string> ownerId = given_.authenticatedUserId();
    if (!ownerId) {
        replies_.reject(id, signInFirstError());
        return;
    }
    if (!given_.scheduledTasks) {
        // With no recorded code, "listScheduledTasks" resolves with empty lists and `storageError`
        // "SCHEDULE_STORE_UNAVAILABLE", while "saveScheduledTask" is rejected with that same code.
        const std::string code = given_.initializationError.value_or("SCHEDULE_STORE_UNAVAILABLE");
        if (method == "listScheduledTasks" || method == "scheduledTasksRendererReady") {
            replies_.resolve(id, unavailableSnapshot(*ownerId, code));
        } else {
            replies_.reject(id, HostError(ErrorSource::ScheduledTasks, code,
                                 "Scheduled task storage is unavailable. Existing data was preserved."));
        }
        return;
    }
    DesktopScheduledTasksSeam& tasks = *given_.scheduledTasks;
    // Refreshed on each call before the operation, so the component works with the current account
    // and readiness, not those of an earlier call.
    tasks.setAvailability(ownerId, given_.runtimeReady(), std::nullopt);

    const Json arguments = pageArgumentObject(args);
    auto text = [&](std::string_view key, std::string fallback) {
        return json::string(arguments, key).value_or(std::move(fallback));
    };
    if (method == "saveScheduledTask") {
        // A task may only work in a root the user already authorised for a
        // conversation.
        auto root = json::string(arguments, "workspaceRootId");
        // A missing or empty root id skips the check, so a task can be saved without naming a
        // project.
        if (root && !root->empty()) {
            bool known = false;
            for (const auto& [conversation, binding] : given_.workspaces.conversationBindings()) {
                auto bound = binding.find("rootId");
                // One conversation bound to this root is enough. Bindings that carry no "rootId"
                // never match.
                if (bound != binding.end() && bound->second == *root) {
                    known = true;
                    break;
                }
            }
            if (!known) {
                replies_.reject(id, DesktopBridgeError{"WORKSPACE_DENIED", "Select a previously authorized project."});
                return;
            }
        }
        replies_.answer(id, tasks.save(arguments, *ownerId));
    } else if (method == "setScheduledTaskEnabled") {
        // A missing "enabled" counts as false, so an incomplete request turns the task off rather
        // than on.
        replies_.answer(id, tasks.setEnabled(text("id", ""), json::boolean(arguments, "enabled").value_or(false), *ownerId));
    } else if (method == "removeScheduledTask") {
        replies_.answer(id, tasks.remove(text("id", ""), *ownerId));
    } else if (method == "runScheduledTaskNow") {
        replies_.answer(id, tasks.runNow(text("id", ""), *ownerId));
    } else if (method == "failScheduledTaskBeforeDispatch") {
        // The page may give its own code for the failure; "SCHEDULE_SETUP_FAILED" stands in when
        // it gives none.
        auto closed = tasks.failBeforeDispatch(text("runId", ""), *ownerId, text("code", "SCHEDULE_SETUP_FAILED"),
                                               "failed");
        if (!closed) {
            replies_.reject(id, closed.error());
            return;
        }
        // On success the page gets the owner's whole snapshot, read after the run was closed,
        // rather than the operation's own result.
        replies_.resolve(id, tasks.snapshot(ownerId));
    } else if (method == "scheduledTasksRendererReady") {
        // Runs the page may still poll are bound to the generation they were
        // sent in.
        const Json before = tasks.snapshot(ownerId);
        // `runs` points into `before`, which therefore has to stay alive for the loop.
        if (const Json* runs = json::array(before, "runs")) {
            for (const Json& run : *runs) {
                auto runId = json::string(run, "id");
                auto generation = json::integer(run, "generation");
                // Bound before rendererDidLoad is called below, from the snapshot taken ahead of
                // it. A run without an id or an integer generation is passed over.
                if (runId && generation) given_.runs.bindGeneration(*runId, *generation);
            }
        }
        replies_.resolve(id, tasks.rendererDidLoad(ownerId));
    } else {
        // "listScheduledTasks" has no branch of its own and lands here, as would any other method
        // name: the answer is a plain read of the snapshot.
        replies_.resolve(id, tasks.snapshot(ownerId));
    }
}

}  // namespace velmora
