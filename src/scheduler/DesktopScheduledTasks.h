// The user's scheduled agent tasks: their model and store file, the locked
// store, the scheduler, the task operations and the bookkeeping of the
// scheduled runs that the page starts.
//
// Contract
// - Main thread only, the construction included; the component takes no lock
//   of its own. Its timer fires on the main queue and its sleep and wake
//   reports arrive there.
// - Every change is written to disk before it is reported, and a change that
//   cannot be written is not applied in memory (`persist`).
// - One open component per store folder: the lock file carries an exclusive
//   `flock` for the component's life, taken without waiting. It belongs to
//   the open file, so a second component in the same process is refused like
//   one in another process; the system releases it when the process ends.
// - The store file is read at start as every store reads its file
//   (files::loadStoreFile): a read that fails on the file is tried again; a
//   file that still cannot be read is kept untouched, the component starts
//   without tasks, runs none and refuses every write in that run
//   ("SCHEDULE_STORE_UNAVAILABLE", `fileNotice`); damage is left where it is
//   and refuses the construction ("SCHEDULE_STORE_CORRUPT"). Leftovers of
//   writes cut off before their rename are removed at start.
// - A scheduled run is sent at most once: `markDispatch` writes it as
//   "dispatching" before it returns, and whatever may have lost a dispatched
//   run's fate turns it "unknown" and pauses its task.
// - Made with `create` and held in a shared_ptr: the timer and the sleep and
//   wake reports hold it weakly and do nothing once it is gone.
//
// The pieces live in files by concern: DesktopScheduledTasksModel.cpp (value
// types, JSON form, model check), ...Store.cpp (construction, persist,
// prune, atomic write), ...Scheduler.cpp (timer, tick, sleep, snapshot),
// ...Calendar.cpp (next occurrences in a time zone), ...Operations.cpp (the
// task operations) and ...Dispatch.cpp (run admission and outcomes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"
#include "base/StoreFile.h"

namespace velmora {

namespace files {
class FileLock;
}
namespace dispatch {
class Timer;
}
namespace platform {
class TimeZoneDatabase;
class SleepWakeSource;
class SleepWakeWatch;
}  // namespace platform

// The component's error: an UPPER_SNAKE code ("SCHEDULE_...") and an English
// sentence for the user.
struct DesktopScheduledTasksError {
    std::string code;
    std::string message;
    bool operator==(const DesktopScheduledTasksError&) const = default;
};

template <class T>
using ScheduledTasksResult = Result<T, DesktopScheduledTasksError>;

class DesktopScheduledTasks : public std::enable_shared_from_this<DesktopScheduledTasks> {
public:
    // --- Value types (plain values; a run holds its own copy of its task) ---
    // Timestamps are milliseconds since 1970 (fractions allowed); integers are
    // signed 64-bit.

    struct Schedule {
        std::string kind;      // "once", "daily" or "weekly"
        std::string timeZone;  // IANA identifier
        std::optional<std::int64_t> hour;
        std::optional<std::int64_t> minute;
        std::optional<std::vector<std::int64_t>> weekdays;  // 0 = Sunday
        std::optional<double> onceAt;
        bool operator==(const Schedule&) const = default;
    };

    struct Model {
        std::string catalogId;
        std::string connectionId;
        std::string modelId;
        std::string provider;
        std::string modelLabel;
        std::string source;
        std::string sourceKind;
        std::string thinkingLevel;
        std::string serviceTier;
        bool useUserModel = false;
        // The ten fields keyed by their names.
        Json payload() const;
        bool operator==(const Model&) const = default;
    };

    struct Job {
        std::string id;
        std::string ownerId;
        std::string name;
        std::string prompt;
        Model model;
        Schedule schedule;
        std::optional<std::string> workspaceRootId;
        bool enabled = true;
        std::optional<std::string> pausedReason;
        std::optional<double> nextRunAt;
        double createdAt = 0;
        double updatedAt = 0;
        std::optional<double> deletedAt;  // present: a tombstone
        bool operator==(const Job&) const = default;
    };

    struct Run {
        std::string id;
        std::string taskId;
        std::string ownerId;
        std::string conversationId;  // "scheduled-" + id
        double scheduledAt = 0;
        double createdAt = 0;
        std::string status;
        std::optional<std::string> code;
        std::optional<double> dispatchedAt;
        std::optional<double> finishedAt;
        std::optional<std::int64_t> generation;
        bool manual = false;
        Job task;
        bool operator==(const Run&) const = default;
    };

    struct State {
        std::int64_t schemaVersion = 1;
        std::int64_t revision = 0;
        std::vector<Job> tasks;
        std::vector<Run> runs;
        bool operator==(const State&) const = default;
    };

    // What the host reports when asked at the start of a tick.
    struct Availability {
        std::optional<std::string> ownerId;
        bool runtimeReady = false;
    };

    // Writes the store text to a destination.
    using Writer = std::function<ScheduledTasksResult<void>(std::string_view data, const std::filesystem::path& file)>;

    // Where the component gets its time, zones, sleep reports and writes.
    struct Environment {
        // Milliseconds since 1970; default: the dispatch clock's wall time.
        std::function<double()> now;
        // Default: `atomicWrite`.
        Writer writer;
        // Without one no zone is known: daily and weekly tasks cannot be saved.
        std::shared_ptr<const platform::TimeZoneDatabase> timeZones;
        // Without one no sleep or wake is reported.
        std::shared_ptr<platform::SleepWakeSource> sleepWake;
        // The read of the store file at start and the pause between its tries
        // (`read` and `pause`; empty: the system's). The limits are the
        // store's own.
        files::StoreReadOptions fileReading;
    };

    // Why construction failed: the component's error, or, when the folder
    // could not be made, the file system's own message.
    struct FolderError {
        std::string message;
    };
    using CreateError = std::variant<DesktopScheduledTasksError, FolderError>;

    // --- Constants ---------------------------------------------------------

    static constexpr std::string_view kStoreFileName = "scheduled-tasks.json";
    static constexpr std::string_view kLockFileName = "scheduled-tasks.lock";
    static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxTasks = 500;
    static constexpr std::size_t kMaxRuns = 2000;
    static constexpr std::size_t kKeptTerminalRuns = 500;
    static constexpr std::size_t kKeptDeletedTasks = 300;
    static constexpr std::size_t kMaxLiveTasks = 100;
    static constexpr double kTickIntervalSeconds = 15;
    // How late a run made by the schedule may still be sent (`automaticGrace`).
    static constexpr double kAutomaticGraceSeconds = 300;
    static constexpr double kAutomaticGraceMillis = kAutomaticGraceSeconds * 1000;

    // The run status sets.
    static const std::set<std::string, std::less<>>& active();
    static const std::set<std::string, std::less<>>& terminal();

    // --- Model and JSON form ----------------------------------------------

    // The model selection of a page request; "SCHEDULE_MODEL_INVALID".
    static ScheduledTasksResult<Model> model(const Json& dictionary);

    // The JSON object form of each type (the store's and the page's).
    static Json toJson(const Schedule& schedule);
    static Json toJson(const Model& model);
    static Json toJson(const Job& job);
    static Json toJson(const Run& run);
    static Json toJson(const State& state);
    // Whether every timestamp of a value is finite (only such values can be
    // written).
    static bool encodable(const Job& job);
    static bool encodable(const Run& run);
    // Reads the store file's form strictly (every always-present field with
    // its JSON type, optional fields missing or null, other keys ignored).
    static std::optional<State> decodeState(const Json& value);

    // --- Store ---------------------------------------------------------------

    // Creates the folder (0700, missing parents too), takes the lock, loads
    // and checks the store file and recovers cut-off dispatches. Main thread.
    static Result<std::shared_ptr<DesktopScheduledTasks>, CreateError> create(
        const std::filesystem::path& applicationSupportURL, Environment environment = {});
    ~DesktopScheduledTasks();
    DesktopScheduledTasks(const DesktopScheduledTasks&) = delete;
    DesktopScheduledTasks& operator=(const DesktopScheduledTasks&) = delete;

    // Writes `candidate` with the next revision, pruned, and makes it current;
    // "SCHEDULE_SAVE_FAILED" leaves the state (and the file) as it was.
    ScheduledTasksResult<void> persist(State candidate);
    // Writes bytes to a file atomically (files::writeAtomically). A write
    // whose rename happened succeeds, also when the folder's flush after it
    // failed: the file holds the new state, and so does memory.
    static ScheduledTasksResult<void> atomicWrite(std::string_view data, const std::filesystem::path& file);
    // Drops terminal runs beyond the newest 500 and tombstones beyond the 300
    // most recently deleted.
    static void prune(State& state);
    // Some run of the task has an active status, whoever its owner.
    static bool hasActive(std::string_view taskId, const State& state);
    // The position of the owner's live task; "SCHEDULE_TASK_MISSING".
    static ScheduledTasksResult<std::size_t> jobIndex(std::string_view taskId, std::string_view ownerId,
                                                      const State& state);

    const State& state() const { return state_; }
    const std::filesystem::path& file() const { return file_; }
    const std::optional<std::string>& storageError() const { return storageError_; }
    // What the store says of its file when it could not be read at start
    // ("SCHEDULED_TASKS_FILE_UNAVAILABLE"): the tasks are kept on disk, none
    // is shown or run and nothing is saved in this run.
    const std::optional<files::StoreNotice>& fileNotice() const { return notice_; }
    std::optional<double> recoveryCutoff() const { return recoveryCutoff_; }

    // --- Scheduler -----------------------------------------------------------

    void setOnChange(std::function<void(Json snapshot)> callback) { onChange_ = std::move(callback); }
    void setOnDue(std::function<void(Json run)> callback) { onDue_ = std::move(callback); }
    void setAvailabilityProvider(std::function<Availability()> provider) { availability_ = std::move(provider); }

    // Starts the 15-second timer (the first tick one interval later) and the
    // sleep and wake watch; nothing while the timer runs.
    void start();
    // Stops the timer; the sleep and wake watch stays.
    void stop();
    void tick();
    void prepareForSleep();
    void resumeFromSleep();
    void setAvailability(std::optional<std::string> ownerId, bool runtimeReady, std::optional<bool> rendererReady);
    // The page is loaded for `ownerId`: ticks, then returns its snapshot.
    Json rendererDidLoad(std::optional<std::string> ownerId);
    void rendererDidTerminate();
    // Offers the owner's pending runs through `onDue` when runs may be sent.
    void deliverPending();
    // The owner's tasks and runs and the scheduler's flags (ten keys).
    Json snapshot(const std::optional<std::string>& ownerId) const;
    bool started() const { return timer_ != nullptr; }
    bool sleeping() const { return sleeping_; }

    // The next occurrence strictly after `afterMillis`; none for an unknown
    // zone, a missing time or no weekday. Wall times the zone skips resolve
    // to the end of the gap, repeated ones to their first instance; a date
    // the zone skips entirely has none.
    static std::optional<double> nextOccurrence(const Schedule& schedule, double afterMillis,
                                                const platform::TimeZoneDatabase* zones);

    // --- Task operations (each returns the owner's snapshot) ----------------

    ScheduledTasksResult<Json> save(const Json& task, const std::string& ownerId);
    ScheduledTasksResult<Json> setEnabled(const std::string& taskId, bool enabled, const std::string& ownerId);
    ScheduledTasksResult<Json> remove(const std::string& taskId, const std::string& ownerId);
    ScheduledTasksResult<Json> runNow(const std::string& taskId, const std::string& ownerId);
    // The checked schedule of a task the page saves ("SCHEDULE_INVALID").
    ScheduledTasksResult<Schedule> schedule(const Json& dictionary) const;

    // --- Dispatch bookkeeping ----------------------------------------------

    // Admits the start of a scheduled run: on disk as "dispatching" with
    // `generation` before it returns.
    ScheduledTasksResult<void> markDispatch(const Json& request, const std::string& ownerId,
                                            std::int64_t generation);
    // Closes a pending run that was never sent; fails only when the write does.
    ScheduledTasksResult<void> failBeforeDispatch(const std::string& runId, const std::string& ownerId,
                                                  const std::string& code, const std::string& status = "failed");
    // A result the page received for a run. Never fails.
    void observe(const std::string& runId, const Json& result);
    // A dispatched run whose fate is lost becomes "unknown"; its task pauses.
    void dispatchUnconfirmed(const std::string& runId);
    // Every dispatching or running run, one write each.
    void interruptDispatched();
    bool containsRun(std::string_view runId) const;
    bool wasDispatched(std::string_view runId) const;

private:
    struct ConstructionKey {};

public:
    DesktopScheduledTasks(ConstructionKey, std::filesystem::path folder, Environment environment);

private:
    std::optional<DesktopScheduledTasksError> load();
    static const files::FormerTemporaryName& formerTemporaryName();
    ScheduledTasksResult<void> recoverInterruptedDispatches();
    double now() const;
    // Applies the owner change rule and stores the owner.
    void noteOwner(const std::optional<std::string>& ownerId);
    // Persists a candidate and tells `onChange`; a failed write is reported to
    // `onChange` too, then returned.
    ScheduledTasksResult<void> commit(State candidate);
    void notifyChange();
    bool mayDispatch() const;
    bool hasDueWork(const std::string& owner, double cutoff) const;
    // Index of the first run with this id (and owner, when given).
    std::optional<std::size_t> runIndex(std::string_view runId, const std::string* ownerId = nullptr) const;

    const std::filesystem::path folder_;
    const std::filesystem::path file_;
    Environment environment_;
    std::unique_ptr<files::FileLock> lock_;
    State state_;
    std::shared_ptr<dispatch::Timer> timer_;
    std::vector<std::unique_ptr<platform::SleepWakeWatch>> observers_;
    std::optional<std::string> currentOwnerId_;
    bool runtimeReady_ = false;
    bool rendererReady_ = false;
    bool sleeping_ = false;
    bool stopped_ = false;
    std::optional<std::string> storageError_;
    // The file could not be read at start (the only notice the store gives):
    // nothing is written over it.
    std::optional<files::StoreNotice> notice_;
    std::optional<double> recoveryCutoff_;
    std::function<void(Json)> onChange_;
    std::function<void(Json)> onDue_;
    std::function<Availability()> availability_;
};

}  // namespace velmora
