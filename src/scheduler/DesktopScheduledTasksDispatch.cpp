// Dispatch bookkeeping: the admission of a scheduled run's start, closing a
// run that was never sent, following the results the page receives, and
// turning runs whose fate is lost into "unknown".
#include <algorithm>

#include "base/Unicode.h"
#include "scheduler/DesktopScheduledTasks.h"

namespace velmora {

namespace {

using Self = DesktopScheduledTasks;

// Counted in graphemes, not bytes. failBeforeDispatch cuts a longer code to this length instead of
// refusing it.
constexpr std::size_t kMaxCodeCharacters = 120;

// The refusals built here share one code, so only the message tells a changed model from a changed
// scope, a changed context or a run that is no longer free to start.
Failure<DesktopScheduledTasksError> denied(const char* message) {
    return Failure<DesktopScheduledTasksError>{{"SCHEDULE_DISPATCH_DENIED", message}};
}
constexpr const char* kNotAgain = "This scheduled run cannot be sent again.";
constexpr const char* kModelChanged = "The scheduled model identity changed.";
constexpr const char* kScopeChanged = "The scheduled run scope changed.";
constexpr const char* kContextChanged = "The scheduled context changed.";

// A missing member and one that is not a string both read as "", so a comparison with an empty
// stored value passes when the request leaves the member out.
std::string stringOrEmpty(const Json& request, std::string_view key) {
    return json::string(request, key).value_or("");
}

// A request member that must equal `expected` as a string.
bool sameString(const Json& request, std::string_view key, std::string_view expected) {
    // Unlike stringOrEmpty, a missing member fails here even when `expected` is empty.
    auto value = json::string(request, key);
    return value && *value == expected;
}

// A list the start must not carry: only a missing value, one that is not a
// list, or an empty list passes. A non-empty list is refused whatever its
// elements: a scheduled run starts with nothing the schedule did not hold.
bool carriesList(const Json& request, std::string_view key) {
    const Json* list = json::array(request, key);
    return list && !list->empty();
}

// Passes when the request has no context, or when the four members named below are missing or null
// and the knowledge list is empty. Any other value under those four names counts as a change, even
// false or an empty object.
bool contextUnchanged(const Json& request) {
    const Json* context = json::object(request, "context");
    if (!context) return true;
    for (std::string_view key : {"profile", "analysis", "attachment", "profileBuilder"}) {
        const Json* value = json::member(*context, key);
        if (value && !value->is_null()) return false;
    }
    return !carriesList(*context, "knowledge");
}

}  // namespace

// The index also fits a copy of state_ taken before anything is added or removed, which is how the
// callers use it. Without an ownerId the run of any owner matches.
std::optional<std::size_t> DesktopScheduledTasks::runIndex(std::string_view runId, const std::string* ownerId) const {
    for (std::size_t i = 0; i < state_.runs.size(); ++i) {
        const Run& run = state_.runs[i];
        if (run.id == runId && (!ownerId || run.ownerId == *ownerId)) return i;
    }
    return std::nullopt;
}

// Compares the start request with the copy of the task kept in the run, then records the run as
// dispatching. The checks run from identity and status through model, scope and context to
// lateness; until they have all passed, the one change made is the closing of a missed run.
ScheduledTasksResult<void> DesktopScheduledTasks::markDispatch(const Json& request, const std::string& ownerId,
                                                               std::int64_t generation) {
    const std::string runId = stringOrEmpty(request, "runId");
    auto index = runIndex(runId, &ownerId);
    if (!index) return denied(kNotAgain);
    const Run& run = state_.runs[*index];

    // The request names the run twice, as runId and as scheduledTaskRunId, and both must agree.
    // The prompt is compared with run.task, not with the job in the task list, so the run is held
    // to the text it was created with.
    if (!sameString(request, "scheduledTaskRunId", runId) || !sameString(request, "scheduledTaskId", run.taskId) ||
        !sameString(request, "conversationId", run.conversationId) ||
        !sameString(request, "prompt", run.task.prompt) || !sameString(request, "productMode", "work")) {
        return denied(kNotAgain);
    }
    // A second start of the same run ends here, because the first admission moved it from
    // "pending" to "dispatching".
    if (run.status != "pending" || !mayDispatch()) return denied(kNotAgain);

    const Model& model = run.task.model;
    // The pointers lead into state_, which does not change during the loop. modelLabel is not
    // compared, so a different display label alone does not refuse the start.
    const std::pair<std::string_view, const std::string*> modelStrings[] = {
        {"catalogId", &model.catalogId}, {"connectionId", &model.connectionId}, {"modelId", &model.modelId},
        {"provider", &model.provider},   {"source", &model.source},             {"sourceKind", &model.sourceKind},
        {"thinkingLevel", &model.thinkingLevel}, {"serviceTier", &model.serviceTier},
    };
    for (const auto& [key, expected] : modelStrings) {
        // A run stored with an empty serviceTier accepts a request without that member; one stored
        // with a value refuses it.
        if (stringOrEmpty(request, key) != *expected) return denied(kModelChanged);
    }
    if (json::boolean(request, "useUserModel").value_or(false) != model.useUserModel) return denied(kScopeChanged);

    // A run without a workspace compares as "", so the request may leave workspaceRootId out or
    // send it empty, but may not name one.
    if (stringOrEmpty(request, "workspaceRootId") != run.task.workspaceRootId.value_or("") ||
        carriesList(request, "skillIds") || carriesList(request, "history")) {
        return denied(kScopeChanged);
    }
    // Only an explicit true refuses the start; a missing, disabled or malformed fallback passes.
    if (const Json* fallback = json::object(request, "publicCreditFallback");
        fallback && json::boolean(*fallback, "enabled") == true) {
        return denied(kScopeChanged);
    }
    if (!contextUnchanged(request)) return denied(kContextChanged);

    // Lateness counts for automatic runs only, and a run late by exactly the grace time still
    // passes. The missed run is closed first; if that cannot be saved, the caller gets the storage
    // error instead. `run` points into state_ and must not be used after the close.
    if (!run.manual && now() - run.scheduledAt > kAutomaticGraceMillis) {
        if (auto closed = failBeforeDispatch(runId, ownerId, "SCHEDULE_MISSED", "missed"); !closed) return closed;
        return Failure<DesktopScheduledTasksError>{
            {"SCHEDULE_MISSED", "The scheduled time was missed. This run was not sent."}};
    }

    // Changes go into a copy, so state_ keeps its old content until persist takes the new one. The
    // index still fits because the copy has the same order.
    State candidate = state_;
    Run& admitted = candidate.runs[*index];
    admitted.status = "dispatching";
    admitted.dispatchedAt = now();
    // observe later ignores results whose generation differs from this one.
    admitted.generation = generation;
    // Success is reported only after the write, so a run is on record as dispatching before the
    // caller may send it.
    if (auto saved = persist(std::move(candidate)); !saved) return saved;
    notifyChange();
    return {};
}

// Closes a pending run with one of four end statuses. A run that is not found or no longer
// pending, or any other status, gives success without a change, so success does not prove that the
// run was closed.
ScheduledTasksResult<void> DesktopScheduledTasks::failBeforeDispatch(const std::string& runId,
                                                                     const std::string& ownerId,
                                                                     const std::string& code,
                                                                     const std::string& status) {
    auto index = runIndex(runId, &ownerId);
    if (!index || state_.runs[*index].status != "pending") return {};
    if (status != "failed" && status != "stopped" && status != "missed" && status != "cancelled") return {};
    State candidate = state_;
    Run& run = candidate.runs[*index];
    run.status = status;
    run.code = unicode::truncateGraphemes(code, kMaxCodeCharacters);
    run.finishedAt = now();
    if (auto saved = persist(std::move(candidate)); !saved) return saved;
    notifyChange();
    return {};
}

// Moves a sent run along by the result received. Runs in an end status are not matched, so a late
// result cannot reopen them, while an "unknown" run still is and can be settled after all.
void DesktopScheduledTasks::observe(const std::string& runId, const Json& result) {
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < state_.runs.size(); ++i) {
        const Run& run = state_.runs[i];
        if (run.id == runId && (run.status == "dispatching" || run.status == "running" || run.status == "unknown")) {
            index = i;
            break;
        }
    }
    if (!index) return;
    const Run& current = state_.runs[*index];
    if (json::string(result, "runId") != runId) return;
    // A missing or non-integer generation matches only a run without one.
    if (json::integer(result, "generation") != current.generation) return;

    State candidate = state_;
    Run& run = candidate.runs[*index];
    // The start was turned down, so the run ends as failed whatever the result says under
    // "terminal" or "status".
    if (json::string(result, "startOutcome") == std::string("not-accepted")) {
        run.status = "failed";
        run.code = json::string(result, "code").value_or("RUN_CAPACITY_REACHED");
        run.finishedAt = now();
    } else if (json::boolean(result, "terminal") == true) {
        // A terminal result without a status counts as failed, and so does a status not named
        // below. "denied", for example, ends as "stopped".
        const std::string status = json::string(result, "status").value_or("failed");
        if (status == "completed") {
            run.status = "completed";
        } else if (status == "aborted" || status == "denied" || status == "stopped") {
            run.status = "stopped";
        } else if (status == "interrupted") {
            run.status = "interrupted";
        } else {
            run.status = "failed";
        }
        // Drops an earlier code such as SCHEDULE_RUN_UNCONFIRMED before looking for a new one. The
        // search runs for completed runs too.
        run.code.reset();
        if (const Json* events = json::array(result, "events")) {
            // Walks backwards so that the last error decides: with errors A and then B, the code
            // is B's. If B has no code the run gets none, and A is not consulted.
            for (auto event = events->rbegin(); event != events->rend(); ++event) {
                if (event->is_object() && json::string(*event, "type") == std::string("error")) {
                    run.code = json::string(*event, "code");
                    break;
                }
            }
        }
        run.finishedAt = now();
    } else {
        // A "missing" answer does not prove the run's fate, so the run stays as it is. A run
        // already marked running returns before the write, so repeated progress results cause
        // neither a save nor a notice.
        if (json::string(result, "status") == std::string("missing") || run.status == "running") return;
        // An "unknown" run can return to running here. Its task stays paused, because only the run
        // is changed.
        run.status = "running";
        run.code.reset();
    }
    // A failed write sets the storage error, which the snapshot shows.
    (void)persist(std::move(candidate));
    notifyChange();
}

// Marks a sent run as unknown and pauses its task, so that the schedule does not go on while the
// outcome is open. setEnabled refuses to resume the task as long as a run of it is unknown.
// Pending runs are left alone.
void DesktopScheduledTasks::dispatchUnconfirmed(const std::string& runId) {
    auto run = std::find_if(state_.runs.begin(), state_.runs.end(), [&](const Run& r) {
        return r.id == runId && (r.status == "dispatching" || r.status == "running");
    });
    if (run == state_.runs.end()) return;
    State candidate = state_;
    // The iterator belongs to state_.runs, so it is turned into an index before it is used on the
    // copy.
    Run& changed = candidate.runs[static_cast<std::size_t>(run - state_.runs.begin())];
    changed.status = "unknown";
    changed.code = "SCHEDULE_RUN_UNCONFIRMED";
    auto task = std::find_if(candidate.tasks.begin(), candidate.tasks.end(),
                             [&](const Job& job) { return job.id == changed.taskId; });
    if (task != candidate.tasks.end()) {
        task->enabled = false;
        task->pausedReason = "SCHEDULE_RUN_UNCONFIRMED";
    }
    (void)persist(std::move(candidate));
    notifyChange();
}

// The ids are copied out first because each dispatchUnconfirmed call saves a new state, which
// could pull the list from under a loop still reading it.
void DesktopScheduledTasks::interruptDispatched() {
    std::vector<std::string> ids;
    for (const Run& run : state_.runs) {
        if (run.status == "dispatching" || run.status == "running") ids.push_back(run.id);
    }
    for (const std::string& id : ids) dispatchUnconfirmed(id);
}

// Looks across owners, since no ownerId is passed on.
bool DesktopScheduledTasks::containsRun(std::string_view runId) const { return runIndex(runId).has_value(); }

// Tests the dispatch time, not the status, so a run that has since finished still answers true,
// while a pending one made by runNow answers false.
bool DesktopScheduledTasks::wasDispatched(std::string_view runId) const {
    return std::any_of(state_.runs.begin(), state_.runs.end(),
                       [&](const Run& run) { return run.id == runId && run.dispatchedAt; });
}

}  // namespace velmora
