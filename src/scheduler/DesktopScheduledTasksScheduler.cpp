// The scheduler: the 15-second timer, sleep and wake, the owner and readiness
// the host reports, the tick that turns due occurrences into runs, the offer
// of pending runs and the snapshot the page sees.
#include "base/Dispatch.h"
#include "base/Uuid.h"
#include "platform/SleepWake.h"
#include "scheduler/DesktopScheduledTasks.h"

namespace velmora {

// A second call while the timer exists does nothing. The cutoff set here separates old occurrences
// from new ones: a task due at 09:00:00 when the scheduler starts at 09:00:10 is recorded as
// missed, however short the delay.
void DesktopScheduledTasks::start() {
    if (timer_) return;
    stopped_ = false;
    recoveryCutoff_ = now();
    // The timer and the sleep watch hold only weak pointers, so neither keeps the scheduler alive
    // after its last owner lets go.
    std::weak_ptr<DesktopScheduledTasks> weak = weak_from_this();
    timer_ = dispatch::Timer::repeating(dispatch::main(), kTickIntervalSeconds, [weak] {
        if (auto tasks = weak.lock()) tasks->tick();
    });
    // One watch for the component's life: starting again after a stop must
    // not add a second one (every wake would tick twice).
    if (observers_.empty() && environment_.sleepWake) {
        observers_.push_back(environment_.sleepWake->watch(
            [weak] {
                if (auto tasks = weak.lock()) tasks->prepareForSleep();
            },
            [weak] {
                if (auto tasks = weak.lock()) tasks->resumeFromSleep();
            }));
    }
}

// The sleep watch stays installed, but its wake tick returns early while `stopped_` is set.
// Readiness is cleared too, so after a new start nothing is offered until the page is reported
// ready again.
void DesktopScheduledTasks::stop() {
    stopped_ = true;
    rendererReady_ = false;
    if (timer_) timer_->cancel();
    timer_.reset();
}

void DesktopScheduledTasks::prepareForSleep() { sleeping_ = true; }

void DesktopScheduledTasks::resumeFromSleep() {
    // The flag must be cleared before the tick, which returns at once while it is set. The new
    // cutoff turns what came due during sleep into missed runs instead of a burst of late ones.
    sleeping_ = false;
    recoveryCutoff_ = now();
    tick();
}

void DesktopScheduledTasks::rendererDidTerminate() { rendererReady_ = false; }

// The cutoff moves only when the owner really changes, so a tick can call this each time. A newly
// signed-in owner does not get runs for occurrences that passed before the change.
void DesktopScheduledTasks::noteOwner(const std::optional<std::string>& ownerId) {
    if (ownerId != currentOwnerId_) recoveryCutoff_ = now();
    currentOwnerId_ = ownerId;
}

// Only records what is reported and does not tick. An absent `rendererReady` keeps the earlier
// value.
void DesktopScheduledTasks::setAvailability(std::optional<std::string> ownerId, bool runtimeReady,
                                            std::optional<bool> rendererReady) {
    noteOwner(ownerId);
    runtimeReady_ = runtimeReady;
    if (rendererReady) rendererReady_ = *rendererReady;
}

// Ticks before taking the snapshot, so the page's first view already holds the runs this load made
// possible.
Json DesktopScheduledTasks::rendererDidLoad(std::optional<std::string> ownerId) {
    noteOwner(ownerId);
    rendererReady_ = true;
    tick();
    return snapshot(ownerId);
}

bool DesktopScheduledTasks::mayDispatch() const {
    return runtimeReady_ && rendererReady_ && !stopped_ && !sleeping_;
}

// Changes are made on a copy of the state and take effect only through `persist`. Runs are offered
// after that save, so a new run is on disk before a receiver hears of it.
void DesktopScheduledTasks::tick() {
    if (availability_) {
        Availability reported = availability_();
        noteOwner(reported.ownerId);
        runtimeReady_ = reported.runtimeReady;
    }
    if (stopped_ || sleeping_ || storageError_ || !currentOwnerId_) return;
    const std::string& owner = *currentOwnerId_;
    const double cutoff = recoveryCutoff_.value_or(0);
    if (!hasDueWork(owner, cutoff)) {
        deliverPending();
        return;
    }

    State candidate = state_;
    bool changed = false;
    for (Job& task : candidate.tasks) {
        if (task.ownerId != owner || task.deletedAt || !task.enabled || !task.nextRunAt) continue;
        const double current = now();
        if (*task.nextRunAt > current) continue;

        const char* status = nullptr;
        const char* code = nullptr;
        // The order of these tests matters. Too late or before the cutoff wins over overlap, and
        // overlap wins over readiness, so a task with an active run is recorded as skipped even
        // when the page is not ready.
        if (current - *task.nextRunAt > kAutomaticGraceMillis || *task.nextRunAt < cutoff) {
            status = "missed";
            code = "SCHEDULE_MISSED";
        } else if (hasActive(task.id, candidate)) {
            status = "skipped";
            code = "SCHEDULE_OVERLAP";
        } else if (runtimeReady_ && rendererReady_) {
            status = "pending";
        } else {
            // `nextRunAt` stays as it is, so the occurrence either runs once both sides are ready
            // or ages past the grace period and becomes missed.
            continue;  // looked at again next tick
        }

        Run run;
        run.id = uuid::make();
        run.taskId = task.id;
        run.ownerId = task.ownerId;
        run.conversationId = "scheduled-" + run.id;
        run.scheduledAt = *task.nextRunAt;
        run.createdAt = current;
        run.status = status;
        if (code) run.code = code;
        if (terminal().contains(run.status)) run.finishedAt = current;
        run.manual = false;
        // The run keeps its own copy of the task as it was for this occurrence, taken before
        // `nextRunAt` moves on.
        run.task = task;
        candidate.runs.push_back(std::move(run));
        // Counted from now, not from the occurrence: a task that missed
        // several gets one run, then waits for its next future occurrence.
        task.nextRunAt = nextOccurrence(task.schedule, now(), environment_.timeZones.get());
        changed = true;
    }

    // Pending runs that were never taken up expire by the same two limits as due tasks. Manual
    // runs are exempt and stay pending.
    const double expiryNow = now();
    for (Run& run : candidate.runs) {
        if (run.ownerId != owner || run.status != "pending" || run.manual) continue;
        if (expiryNow - run.scheduledAt > kAutomaticGraceMillis || run.scheduledAt < cutoff) {
            run.status = "missed";
            run.code = "SCHEDULE_MISSED";
            run.finishedAt = expiryNow;
            changed = true;
        }
    }

    if (!changed) {
        deliverPending();
        return;
    }
    prune(candidate);
    const bool saved = persist(std::move(candidate)).ok();
    // The page is told even when the save failed, because the snapshot carries `storageError`.
    notifyChange();
    if (saved) deliverPending();
}

// Whether a tick would change anything: most ticks find nothing due, and
// must not pay for a copy of the whole state.
bool DesktopScheduledTasks::hasDueWork(const std::string& owner, double cutoff) const {
    const double current = now();
    for (const Job& task : state_.tasks) {
        if (task.ownerId == owner && !task.deletedAt && task.enabled && task.nextRunAt && *task.nextRunAt <= current) {
            return true;
        }
    }
    for (const Run& run : state_.runs) {
        if (run.ownerId == owner && run.status == "pending" && !run.manual &&
            (current - run.scheduledAt > kAutomaticGraceMillis || run.scheduledAt < cutoff)) {
            return true;
        }
    }
    return false;
}

// Each call offers every pending run of the current owner again, manual ones included, until its
// status changes. Receivers must therefore expect the same run more than once.
void DesktopScheduledTasks::deliverPending() {
    if (!mayDispatch() || storageError_ || !onDue_ || !currentOwnerId_) return;
    // Copies first: a receiver may change the state.
    std::vector<Json> due;
    for (const Run& run : state_.runs) {
        if (run.ownerId == *currentOwnerId_ && run.status == "pending") {
            due.push_back(encodable(run) ? toJson(run) : Json::object());
        }
    }
    for (Json& run : due) onDue_(std::move(run));
}

void DesktopScheduledTasks::notifyChange() {
    if (onChange_) onChange_(snapshot(currentOwnerId_));
}

// Without an owner both lists are empty, but readiness and storage state are still reported. An
// entry that cannot be encoded becomes an empty object, so one bad record does not spoil the whole
// snapshot.
Json DesktopScheduledTasks::snapshot(const std::optional<std::string>& ownerId) const {
    Json tasks = Json::array();
    Json runs = Json::array();
    if (ownerId) {
        for (const Job& job : state_.tasks) {
            if (job.ownerId == *ownerId && !job.deletedAt) tasks.push_back(encodable(job) ? toJson(job) : Json::object());
        }
        for (const Run& run : state_.runs) {
            if (run.ownerId == *ownerId) runs.push_back(encodable(run) ? toJson(run) : Json::object());
        }
    }
    Json out = Json::object();
    out["schemaVersion"] = 1;
    out["revision"] = state_.revision;
    out["ownerId"] = ownerId ? Json(*ownerId) : Json(nullptr);
    out["tasks"] = std::move(tasks);
    out["runs"] = std::move(runs);
    out["localOnly"] = true;
    out["automaticGraceSeconds"] = static_cast<std::int64_t>(kAutomaticGraceSeconds);
    out["runtimeReady"] = runtimeReady_;
    out["rendererReady"] = rendererReady_;
    out["storageError"] = storageError_ ? Json(*storageError_) : Json(nullptr);
    return out;
}

}  // namespace velmora
