// The store: construction (folder, lock, load, recovery), persist with its
// history pruning and trimming, the atomic write, and the two lookups the
// operations share.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <sys/stat.h>

#include "base/Dispatch.h"
#include "base/FileLock.h"
#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "platform/SleepWake.h"
#include "scheduler/DesktopScheduledTasks.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using Self = DesktopScheduledTasks;

DesktopScheduledTasksError storeError(const char* code, const char* message) {
    return DesktopScheduledTasksError{code, message};
}

const DesktopScheduledTasksError kLocked =
    storeError("SCHEDULE_STORE_LOCKED", "Scheduled tasks are already open in another app process.");
const DesktopScheduledTasksError kLinked = storeError("SCHEDULE_STORE_UNAVAILABLE", "Scheduled tasks could not be read.");
const DesktopScheduledTasksError kInvalid = storeError("SCHEDULE_STORE_CORRUPT", "Scheduled tasks could not be read.");
const DesktopScheduledTasksError kUnreadable =
    storeError("SCHEDULE_STORE_CORRUPT", "Scheduled tasks could not be read. Existing data was preserved.");
// The file is there but could not be read (after a few tries): it is kept
// as it is, and nothing is written over it in this run.
const DesktopScheduledTasksError kNotReadNow = storeError(
    "SCHEDULE_STORE_UNAVAILABLE", "Scheduled tasks could not be read now. Existing data was preserved.");
const DesktopScheduledTasksError kNotSaved =
    storeError("SCHEDULE_SAVE_FAILED", "The schedule was not saved. No new run will be dispatched.");
const DesktopScheduledTasksError kWriteFailed = storeError("SCHEDULE_SAVE_FAILED", "The schedule was not saved.");

// Whether some of `ids` appears twice.
template <class T>
bool hasDuplicateIds(const std::vector<T>& values) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(values.size());
    for (const T& value : values) {
        if (!seen.insert(value.id).second) return true;
    }
    return false;
}

// Removes from `values` every element whose id is in `drop`, keeping order.
template <class T>
void removeIds(std::vector<T>& values, const std::unordered_set<std::string>& drop) {
    if (drop.empty()) return;
    std::erase_if(values, [&](const T& value) { return drop.count(value.id) != 0; });
}

}  // namespace

DesktopScheduledTasks::DesktopScheduledTasks(ConstructionKey, fs::path folder, Environment environment)
    : folder_(std::move(folder)), file_(folder_ / kStoreFileName), environment_(std::move(environment)) {
    if (!environment_.now) environment_.now = [] { return dispatch::nowMillis(); };
    if (!environment_.writer) environment_.writer = &DesktopScheduledTasks::atomicWrite;
}

DesktopScheduledTasks::~DesktopScheduledTasks() {
    if (timer_) timer_->cancel();
    observers_.clear();
    // The lock goes with `lock_`.
}

double DesktopScheduledTasks::now() const { return environment_.now(); }

Result<std::shared_ptr<DesktopScheduledTasks>, DesktopScheduledTasks::CreateError> DesktopScheduledTasks::create(
    const fs::path& applicationSupportURL, Environment environment) {
    auto tasks = std::make_shared<DesktopScheduledTasks>(ConstructionKey{}, applicationSupportURL, std::move(environment));

    if (auto failed = files::makeMissingFolders(applicationSupportURL)) {
        return Failure<CreateError>{FolderError{std::string(failed->what) + ": " + std::strerror(failed->error) + "."}};
    }
    auto lock = files::FileLock::tryAcquire(applicationSupportURL / kLockFileName);
    if (!lock) return Failure<CreateError>{kLocked};
    tasks->lock_ = std::move(*lock);

    if (auto failed = tasks->load()) {
        tasks->lock_.reset();
        return Failure<CreateError>{*failed};
    }
    tasks->recoveryCutoff_ = tasks->now();
    if (auto recovered = tasks->recoverInterruptedDispatches(); !recovered) {
        tasks->lock_.reset();
        return Failure<CreateError>{recovered.error()};
    }
    return tasks;
}

// The names this store gave its temporary files before they were named as
// every store's are: ".scheduled-tasks-<UUID>.tmp".
const files::FormerTemporaryName& DesktopScheduledTasks::formerTemporaryName() {
    static const files::FormerTemporaryName name = files::formerUuidName(".scheduled-tasks-", ".tmp", true);
    return name;
}

std::optional<DesktopScheduledTasksError> DesktopScheduledTasks::load() {
    state_ = State{};
    // A missing file, or a link that leads nowhere, is an empty store; the
    // first write's rename replaces such a link.
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0 && errno == ENOENT) {
        files::removeWriteLeftovers(file_, formerTemporaryName());
        return std::nullopt;
    }
    if (::lstat(file_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return kLinked;

    // What is wrong with bytes that were read; damage stays where it is for
    // the user to put right.
    std::optional<DesktopScheduledTasksError> refused;
    files::StoreReadOptions options = environment_.fileReading;
    options.maxBytes = kMaxFileBytes;
    options.ownerOnly = false;
    options.setAsideDamage = false;
    options.formerTemporaryName = formerTemporaryName();
    const files::StoreLoad loaded = files::loadStoreFile(file_, options, [&](std::string_view bytes) {
        auto value = json::parse(bytes);
        auto state = value ? decodeState(*value) : std::nullopt;
        if (!state) {
            refused = kUnreadable;
        } else if (state->schemaVersion != 1 || state->tasks.size() > kMaxTasks || state->runs.size() > kMaxRuns ||
                   hasDuplicateIds(state->tasks) || hasDuplicateIds(state->runs)) {
            refused = kInvalid;
        } else {
            state_ = std::move(*state);
            return std::optional<std::string>();
        }
        return std::optional<std::string>("could not be used");
    });
    if (loaded.read()) return std::nullopt;
    if (loaded.state == files::StoreLoad::State::unavailable) {
        // The store works without its tasks and writes nothing; the
        // scheduler does no work while `storageError` is set.
        storageError_ = kNotReadNow.code;
        notice_ = loaded.notice("SCHEDULED_TASKS");
        return std::nullopt;
    }
    if (refused) return refused;
    // Refused before its bytes were read: too large, or not a file to read.
    return ::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes
               ? kInvalid
               : kUnreadable;
}

// Runs cut off while dispatching or running (the application crashed or quit
// before their outcome was known) may have reached the runtime: they become
// "unknown" and their tasks pause until the user looks.
ScheduledTasksResult<void> DesktopScheduledTasks::recoverInterruptedDispatches() {
    State candidate = state_;
    bool changed = false;
    for (Run& run : candidate.runs) {
        if (run.status != "dispatching" && run.status != "running") continue;
        run.status = "unknown";
        run.code = "SCHEDULE_RUN_UNCONFIRMED";
        changed = true;
        auto task = std::find_if(candidate.tasks.begin(), candidate.tasks.end(),
                                 [&](const Job& job) { return job.id == run.taskId; });
        if (task != candidate.tasks.end()) {
            task->enabled = false;
            task->pausedReason = "SCHEDULE_RUN_UNCONFIRMED";
        }
    }
    if (!changed) return {};
    return persist(std::move(candidate));
}

ScheduledTasksResult<void> DesktopScheduledTasks::persist(State candidate) {
    // Never over a file that could not be read: it holds the user's tasks.
    if (notice_) return Failure<DesktopScheduledTasksError>{kNotReadNow};
    auto failed = [this]() -> ScheduledTasksResult<void> {
        storageError_ = "SCHEDULE_SAVE_FAILED";
        return Failure<DesktopScheduledTasksError>{kNotSaved};
    };
    candidate.revision = state_.revision + 1;
    prune(candidate);
    if (candidate.tasks.size() > kMaxTasks || candidate.runs.size() > kMaxRuns) return failed();

    auto text = json::write(toJson(candidate));
    if (!text) return failed();
    if (text->size() > kMaxFileBytes) {
        // Drop the oldest terminal runs, estimating what each saves from its
        // own encoded length and a separator, so that one more encoding
        // suffices.
        const std::size_t excess = text->size() - kMaxFileBytes;
        std::vector<const Run*> terminalRuns;
        for (const Run& run : candidate.runs) {
            if (terminal().contains(run.status)) terminalRuns.push_back(&run);
        }
        std::stable_sort(terminalRuns.begin(), terminalRuns.end(),
                         [](const Run* a, const Run* b) { return a->createdAt < b->createdAt; });
        std::unordered_set<std::string> drop;
        std::size_t saved = 0;
        for (const Run* run : terminalRuns) {
            if (saved >= excess) break;
            drop.insert(run->id);
            saved += json::write(toJson(*run)).value_or(std::string()).size() + 1;
        }
        removeIds(candidate.runs, drop);
        text = json::write(toJson(candidate));
        if (!text || text->size() > kMaxFileBytes) return failed();
    }
    if (auto written = environment_.writer(*text, file_); !written) return failed();
    state_ = std::move(candidate);
    storageError_.reset();
    return {};
}

ScheduledTasksResult<void> DesktopScheduledTasks::atomicWrite(std::string_view data, const fs::path& file) {
    if (!files::writeAtomically(file, data)) return Failure<DesktopScheduledTasksError>{kWriteFailed};
    return {};
}

void DesktopScheduledTasks::prune(State& state) {
    std::vector<const Run*> terminalRuns;
    for (const Run& run : state.runs) {
        if (terminal().contains(run.status)) terminalRuns.push_back(&run);
    }
    if (terminalRuns.size() > kKeptTerminalRuns) {
        std::stable_sort(terminalRuns.begin(), terminalRuns.end(),
                         [](const Run* a, const Run* b) { return a->createdAt > b->createdAt; });
        std::unordered_set<std::string> drop;
        for (std::size_t i = kKeptTerminalRuns; i < terminalRuns.size(); ++i) drop.insert(terminalRuns[i]->id);
        removeIds(state.runs, drop);
    }

    std::vector<const Job*> tombstones;
    for (const Job& job : state.tasks) {
        if (job.deletedAt) tombstones.push_back(&job);
    }
    if (tombstones.size() > kKeptDeletedTasks) {
        std::stable_sort(tombstones.begin(), tombstones.end(),
                         [](const Job* a, const Job* b) { return *a->deletedAt > *b->deletedAt; });
        std::unordered_set<std::string> drop;
        for (std::size_t i = kKeptDeletedTasks; i < tombstones.size(); ++i) drop.insert(tombstones[i]->id);
        removeIds(state.tasks, drop);
    }
}

bool DesktopScheduledTasks::hasActive(std::string_view taskId, const State& state) {
    return std::any_of(state.runs.begin(), state.runs.end(),
                       [&](const Run& run) { return run.taskId == taskId && active().contains(run.status); });
}

ScheduledTasksResult<std::size_t> DesktopScheduledTasks::jobIndex(std::string_view taskId, std::string_view ownerId,
                                                                  const State& state) {
    for (std::size_t i = 0; i < state.tasks.size(); ++i) {
        const Job& job = state.tasks[i];
        if (job.id == taskId && job.ownerId == ownerId && !job.deletedAt) return i;
    }
    return Failure<DesktopScheduledTasksError>{{"SCHEDULE_TASK_MISSING", "This scheduled task is unavailable."}};
}

}  // namespace velmora
