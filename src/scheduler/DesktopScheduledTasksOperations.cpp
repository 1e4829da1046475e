// The task operations the page calls: save (with the task and schedule
// checks), pause and resume, remove and run now. Each works on a copy of the
// state, writes it, tells `onChange` and answers with the owner's snapshot.
#include <algorithm>
#include <cmath>

#include "base/Unicode.h"
#include "base/Uuid.h"
#include "platform/TimeZones.h"
#include "scheduler/DesktopScheduledTasks.h"

namespace velmora {

namespace {

using Self = DesktopScheduledTasks;

// The name is measured in graphemes after trimming, so an accented letter counts once however many
// bytes it takes.
constexpr std::size_t kMaxNameCharacters = 120;
// The prompt is measured in bytes, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t kMaxPromptBytes = 65536;
// How far ahead a one-off task may be set: 3660 days.
constexpr double kMaxOnceAheadMillis = 316224000000.0;

Failure<DesktopScheduledTasksError> invalid(const char* message) {
    return Failure<DesktopScheduledTasksError>{{"SCHEDULE_INVALID", message}};
}

// Every pending run of `taskId` becomes "cancelled" with `code`.
void cancelPending(Self::State& state, const std::string& taskId, const char* code, double now) {
    // Only pending runs are closed. Those already dispatching, running or unknown may have reached
    // the runtime and are left for observe to settle. The caller has to save the state.
    for (Self::Run& run : state.runs) {
        if (run.taskId == taskId && run.status == "pending") {
            run.status = "cancelled";
            run.code = code;
            run.finishedAt = now;
        }
    }
}

bool hasUnknownRun(const Self::State& state, const std::string& taskId) {
    return std::any_of(state.runs.begin(), state.runs.end(),
                       [&](const Self::Run& run) { return run.taskId == taskId && run.status == "unknown"; });
}

}  // namespace

// Builds a checked schedule from the page's dictionary. Only the fields of the chosen kind are
// copied, so an hour sent with a "once" schedule is dropped.
ScheduledTasksResult<DesktopScheduledTasks::Schedule> DesktopScheduledTasks::schedule(const Json& dictionary) const {
    auto kind = json::string(dictionary, "kind");
    auto timeZone = json::string(dictionary, "timeZone");
    const platform::TimeZoneDatabase* zones = environment_.timeZones.get();
    // Without a zone database every schedule is refused; the null test has to come before the call
    // to knows().
    if (!kind || (*kind != "once" && *kind != "daily" && *kind != "weekly") || !timeZone || !zones ||
        !zones->knows(*timeZone)) {
        return invalid("Choose a supported schedule and time zone.");
    }
    Schedule result;
    result.kind = *kind;
    result.timeZone = *timeZone;

    if (*kind == "once") {
        auto onceAt = json::number(dictionary, "onceAt");
        const double current = now();
        // Both bounds are exclusive and use one reading of the clock: a time equal to now is
        // refused, and so is one exactly 3660 days ahead.
        if (!onceAt || !std::isfinite(*onceAt) || *onceAt <= current || *onceAt >= current + kMaxOnceAheadMillis) {
            return invalid("Choose a future date and time.");
        }
        result.onceAt = *onceAt;
        return result;
    }

    // A repeating schedule needs the zone's rules, not only its name: a zone
    // the database lists but whose rules cannot be read gives no occurrence,
    // and the task would be saved only never to run.
    if (!zones->zone(*timeZone)) return invalid("Choose a supported schedule and time zone.");

    auto hour = json::integer(dictionary, "hour");
    auto minute = json::integer(dictionary, "minute");
    // Accepts 0:00 to 23:59. A missing or non-integer part is refused, not taken as zero.
    if (!hour || *hour < 0 || *hour > 23 || !minute || *minute < 0 || *minute > 59) {
        return invalid("Choose a valid time.");
    }
    result.hour = *hour;
    result.minute = *minute;

    if (*kind == "weekly") {
        const Json* days = json::array(dictionary, "weekdays");
        // The size is tested before duplicates are dropped, so eight entries are refused even if
        // they name only two days.
        if (!days || days->empty() || days->size() > 7) return invalid("Choose at least one weekday.");
        std::vector<std::int64_t> list;
        for (const Json& day : *days) {
            auto d = json::asInteger(day);
            if (!d || *d < 0 || *d > 6) return invalid("Choose at least one weekday.");
            list.push_back(*d);
        }
        // std::unique removes only equal neighbours, so the list must be sorted first: 5,1,5
        // becomes 1,5,5 and then 1,5.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        result.weekdays = std::move(list);
    }
    return result;
}

// Creates or edits a task, depending on whether the id is already known. The job is rebuilt from
// the request, so an edit that leaves out workspaceRootId clears it. Nothing is changed until all
// checks have passed.
ScheduledTasksResult<Json> DesktopScheduledTasks::save(const Json& task, const std::string& ownerId) {
    const std::string name = unicode::trim(json::string(task, "name").value_or(""));
    const std::string prompt = unicode::trim(json::string(task, "prompt").value_or(""));
    const Json* modelDictionary = json::object(task, "model");
    const Json* scheduleDictionary = json::object(task, "schedule");
    if (name.empty() || unicode::graphemeCount(name) > kMaxNameCharacters || prompt.empty() ||
        prompt.size() > kMaxPromptBytes || !modelDictionary || !scheduleDictionary) {
        return invalid("Enter a task name, instructions, model, and schedule.");
    }
    auto checkedSchedule = schedule(*scheduleDictionary);
    if (!checkedSchedule) return Failure<DesktopScheduledTasksError>{checkedSchedule.error()};
    auto checkedModel = model(*modelDictionary);
    if (!checkedModel) return Failure<DesktopScheduledTasksError>{checkedModel.error()};

    // Without an id a new one is made. A valid id that matches no task creates a task under that
    // id.
    const std::string id = json::string(task, "id").value_or(uuid::make());
    if (!uuid::isValid(id)) return invalid("Invalid task identity.");

    State candidate = state_;
    auto existing = std::find_if(candidate.tasks.begin(), candidate.tasks.end(),
                                 [&](const Job& job) { return job.id == id; });
    if (existing != candidate.tasks.end()) {
        // Another owner's task and a deleted one get the same answer, so the caller does not learn
        // which it was, and an edit cannot bring a deleted task back.
        if (existing->ownerId != ownerId || existing->deletedAt) {
            return Failure<DesktopScheduledTasksError>{
                {"SCHEDULE_TASK_MISSING", "This scheduled task is unavailable."}};
        }
    } else {
        // The limit counts the live tasks of all owners and applies to new ones only; an existing
        // task can still be edited when the list is full.
        const auto live = std::count_if(candidate.tasks.begin(), candidate.tasks.end(),
                                        [](const Job& job) { return !job.deletedAt; });
        if (static_cast<std::size_t>(live) >= kMaxLiveTasks) {
            return Failure<DesktopScheduledTasksError>{{"SCHEDULE_LIMIT", "The scheduled task limit was reached."}};
        }
    }

    const double current = now();
    Job job;
    job.id = id;
    job.ownerId = ownerId;
    job.name = name;
    job.prompt = prompt;
    job.model = std::move(*checkedModel);
    job.schedule = std::move(*checkedSchedule);
    if (hasUnknownRun(candidate, id)) {
        // The last run may have reached the runtime: the user resumes it
        // after looking, not an edit.
        job.enabled = false;
        job.pausedReason = "SCHEDULE_RUN_UNCONFIRMED";
    } else {
        // A request without "enabled" saves the task as active, and the new job carries no
        // pausedReason.
        job.enabled = json::boolean(task, "enabled").value_or(true);
    }
    job.workspaceRootId = json::string(task, "workspaceRootId");
    // Worked out for a disabled task too; setEnabled does it again on resuming.
    job.nextRunAt = nextOccurrence(job.schedule, now(), environment_.timeZones.get());
    job.createdAt = existing != candidate.tasks.end() ? existing->createdAt : current;
    job.updatedAt = current;

    // Pending runs carry the task as it was before the edit, so they are cancelled to keep the old
    // prompt or model from being sent. For a new id there are normally none.
    cancelPending(candidate, id, "SCHEDULE_EDITED", current);
    if (existing != candidate.tasks.end()) {
        *existing = std::move(job);
    } else {
        // push_back may move the list's elements, so `existing` must not be used after this.
        candidate.tasks.push_back(std::move(job));
    }
    if (auto saved = persist(std::move(candidate)); !saved) return Failure<DesktopScheduledTasksError>{saved.error()};
    notifyChange();
    return snapshot(ownerId);
}

ScheduledTasksResult<Json> DesktopScheduledTasks::setEnabled(const std::string& taskId, bool enabled,
                                                             const std::string& ownerId) {
    auto index = jobIndex(taskId, ownerId, state_);
    if (!index) return Failure<DesktopScheduledTasksError>{index.error()};
    // Only resuming is blocked by an unknown run; pausing stays possible.
    if (enabled && hasUnknownRun(state_, taskId)) {
        return Failure<DesktopScheduledTasksError>{
            {"SCHEDULE_RUN_UNCONFIRMED",
             "The previous run may have been sent. Check its result and billing before resuming."}};
    }
    State candidate = state_;
    const double current = now();
    Job& job = candidate.tasks[*index];
    job.enabled = enabled;
    job.updatedAt = current;
    if (enabled) {
        job.pausedReason.reset();
        // The next time is counted from the present, not kept from before the pause, so that times
        // gone by meanwhile are not taken up.
        job.nextRunAt = nextOccurrence(job.schedule, now(), environment_.timeZones.get());
    } else {
        // nextRunAt keeps its old value while paused. `job` stays valid through cancelPending,
        // which touches only the runs.
        job.pausedReason = "SCHEDULE_PAUSED";
        cancelPending(candidate, taskId, "SCHEDULE_PAUSED", current);
    }
    if (auto saved = persist(std::move(candidate)); !saved) return Failure<DesktopScheduledTasksError>{saved.error()};
    notifyChange();
    return snapshot(ownerId);
}

// Marks the task as deleted instead of erasing it here. From then on save treats its id as
// unavailable, so the id cannot be reused while the entry is kept.
ScheduledTasksResult<Json> DesktopScheduledTasks::remove(const std::string& taskId, const std::string& ownerId) {
    auto index = jobIndex(taskId, ownerId, state_);
    if (!index) return Failure<DesktopScheduledTasksError>{index.error()};
    State candidate = state_;
    const double current = now();
    Job& job = candidate.tasks[*index];
    job.deletedAt = current;
    job.enabled = false;
    job.nextRunAt.reset();
    cancelPending(candidate, taskId, "SCHEDULE_DELETED", current);
    // prune may shorten the lists, so `job` must not be used after it.
    prune(candidate);
    if (auto saved = persist(std::move(candidate)); !saved) return Failure<DesktopScheduledTasksError>{saved.error()};
    notifyChange();
    return snapshot(ownerId);
}

// Adds a manual run and hands it over at once. "enabled" is not tested here, and neither the
// task's schedule nor its nextRunAt is changed.
ScheduledTasksResult<Json> DesktopScheduledTasks::runNow(const std::string& taskId, const std::string& ownerId) {
    if (!mayDispatch()) {
        return Failure<DesktopScheduledTasksError>{
            {"SCHEDULE_RUNTIME_UNAVAILABLE", "Open Velmora and reconnect the local agent before running this task."}};
    }
    auto index = jobIndex(taskId, ownerId, state_);
    if (!index) return Failure<DesktopScheduledTasksError>{index.error()};
    // Stops a second press from starting the same task twice while its earlier run is still open.
    if (hasActive(taskId, state_)) {
        return Failure<DesktopScheduledTasksError>{
            {"SCHEDULE_RUN_ACTIVE", "This task already has an active or unconfirmed run."}};
    }
    State candidate = state_;
    const double current = now();
    const Job& job = candidate.tasks[*index];
    Run run;
    run.id = uuid::make();
    run.taskId = job.id;
    run.ownerId = job.ownerId;
    // Derived from the run's id, so each run has a conversation of its own: id "abc" gives
    // "scheduled-abc". markDispatch demands this same value in the request.
    run.conversationId = "scheduled-" + run.id;
    run.scheduledAt = current;
    run.createdAt = current;
    run.status = "pending";
    // Exempts the run from the lateness check in markDispatch, however long it waits.
    run.manual = true;
    // A copy, not a link to the job: markDispatch compares the request with the prompt, model and
    // workspace as they are now.
    run.task = job;
    candidate.runs.push_back(std::move(run));
    prune(candidate);
    if (auto saved = persist(std::move(candidate)); !saved) return Failure<DesktopScheduledTasksError>{saved.error()};
    notifyChange();
    // Comes after the write, so a run that could not be saved is not delivered, and before the
    // snapshot, so the answer shows any change the delivery makes.
    deliverPending();
    return snapshot(ownerId);
}

}  // namespace velmora
