// The store on real files: opening (lock, links, limits, bad files), the
// recovery of cut-off dispatches, persist with its pruning and trimming, and
// the lock held across a crash.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/FileLock.h"
#include "base/Uuid.h"
#include "scheduler/SchedulerTestSupport.h"
#include "support/StoreFileFaults.h"

// The tests put a store file on disk, open it through `Tasks::create` or the fixture's `open`, and
// compare the resulting state, error or file bytes with what they put there. The builders below
// make jobs, runs and whole states, and `textOf` turns a state into the text of a store file. An
// open component holds the folder's lock, so a test that opens the same folder again first resets
// `tasks`. A test that replaces `writer` does so before opening, because `environment` hands it
// over at that moment. The last test runs the holder as a second process and passes `environ` on
// to it.
extern char** environ;

namespace velmora::testing {
namespace {

// Expected for a file over the size limit, and for one that decodes but breaks a rule of the
// store: its version, its counts or its unique ids.
const DesktopScheduledTasksError kShortCorrupt{"SCHEDULE_STORE_CORRUPT", "Scheduled tasks could not be read."};
// Expected when no state can be decoded at all: broken JSON or UTF-8, a missing field, a number
// out of range, or a folder in place of the file.
const DesktopScheduledTasksError kLongCorrupt{"SCHEDULE_STORE_CORRUPT",
                                              "Scheduled tasks could not be read. Existing data was preserved."};
// Also the answer when the lock path is a symbolic link, although no other process is involved
// there.
const DesktopScheduledTasksError kLocked{"SCHEDULE_STORE_LOCKED",
                                         "Scheduled tasks are already open in another app process."};
// The component's own wording. A writer reports the same code with the shorter "The schedule was
// not saved.", so comparing with this value also shows that the component replaced the writer's
// message.
const DesktopScheduledTasksError kSaveFailed{"SCHEDULE_SAVE_FAILED",
                                             "The schedule was not saved. No new run will be dispatched."};

// Each call makes a new id, so two jobs from here never compare equal. Both timestamps are
// 2024-01-01T00:00:00 UTC. The model is unwrapped unchecked, which relies on `validModel` being
// accepted.
Tasks::Job storedJob(const std::string& owner = "user-1") {
    Tasks::Job job;
    job.id = uuid::make();
    job.ownerId = owner;
    job.name = "Task";
    job.prompt = "Do it.";
    job.model = *Tasks::model(validModel());
    job.schedule = Tasks::Schedule{"daily", "Etc/UTC", 9, 0, std::nullopt, std::nullopt};
    job.createdAt = job.updatedAt = 1704067200000;
    return job;
}

// The run takes a full copy of the job, so later changes to the job do not reach it. The job need
// not be in any state: passing a fresh one gives a run whose task is gone.
Tasks::Run storedRun(const Tasks::Job& job, const std::string& status, double createdAt = 1704067200000) {
    Tasks::Run run;
    run.id = uuid::make();
    run.taskId = job.id;
    run.ownerId = job.ownerId;
    run.conversationId = "scheduled-" + run.id;
    run.scheduledAt = run.createdAt = createdAt;
    run.status = status;
    run.task = job;
    return run;
}

// The runs belong to an extra job that is not put in `tasks`, so the two counts are independent
// and (0, 2001) really holds no task. They are all "completed", which leaves nothing to recover on
// opening.
Tasks::State stateWith(std::size_t tasks, std::size_t runs) {
    Tasks::State state;
    for (std::size_t i = 0; i < tasks; ++i) state.tasks.push_back(storedJob());
    const Tasks::Job job = storedJob();
    for (std::size_t i = 0; i < runs; ++i) state.runs.push_back(storedRun(job, "completed"));
    return state;
}

// Uses the store's own serialiser, so the length of this text is the size of the file. The result
// is unwrapped unchecked: the state must be serialisable, with finite times.
std::string textOf(const Tasks::State& state) { return *json::write(Tasks::toJson(state)); }

// Temporary files a write may have left in `folder`.
std::vector<std::string> temporaryFiles(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Two naming schemes are covered. The lock file "scheduled-tasks.lock" has no leading dot
        // and no ".tmp", so it is not taken for a leftover.
        if (name.starts_with(".scheduled-tasks-") || name.find(".tmp") != std::string::npos) out.push_back(name);
    }
    return out;
}

class StoreTest : public ScheduledTasksTest {};

// A refused open has three duties, checked for each failing case: report the exact error, leave a
// regular store file byte for byte as it was, and give the lock back.
TEST_F(StoreTest, OpeningRefusesBadStoresAndLeavesThemAlone) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& folder)> prepare;
        std::optional<DesktopScheduledTasksError> expected;  // none: opens
    };
    // The smallest valid store. The size cases pad it with spaces, which JSON permits after the
    // value, so length alone decides between them.
    const std::string empty = textOf(Tasks::State{});
    // Writes raw bytes past the store's own writer, since most of these texts could never come
    // from it.
    auto store = [](const fs::path& folder, const std::string& text) {
        fs::create_directories(folder);
        std::ofstream(folder / "scheduled-tasks.json", std::ios::binary) << text;
    };
    const std::size_t limit = Tasks::kMaxFileBytes;
    // Limits are tested on both sides: exactly `limit` bytes opens and `limit` + 1 does not; 500
    // tasks with 2000 runs open, while 501 tasks or 2001 runs are refused.
    const std::vector<Case> cases = {
        {"exactly the size limit", [&](const fs::path& f) { store(f, empty + std::string(limit - empty.size(), ' ')); },
         std::nullopt},
        {"one byte more", [&](const fs::path& f) { store(f, empty + std::string(limit + 1 - empty.size(), ' ')); },
         kShortCorrupt},
        {"schema version 2",
         [&](const fs::path& f) {
             Tasks::State s;
             s.schemaVersion = 2;
             store(f, textOf(s));
         },
         kShortCorrupt},
        {"501 tasks", [&](const fs::path& f) { store(f, textOf(stateWith(501, 0))); }, kShortCorrupt},
        {"2001 runs", [&](const fs::path& f) { store(f, textOf(stateWith(0, 2001))); }, kShortCorrupt},
        {"500 tasks and 2000 runs", [&](const fs::path& f) { store(f, textOf(stateWith(500, 2000))); }, std::nullopt},
        {"a run id twice",
         [&](const fs::path& f) {
             auto s = stateWith(1, 2);
             s.runs[1].id = s.runs[0].id;
             store(f, textOf(s));
         },
         kShortCorrupt},
        {"a task id twice",
         [&](const fs::path& f) {
             auto s = stateWith(2, 0);
             s.tasks[1].id = s.tasks[0].id;
             store(f, textOf(s));
         },
         kShortCorrupt},
        {"invalid JSON", [&](const fs::path& f) { store(f, "{\"schemaVersion\":1,"); }, kLongCorrupt},
        {"a run without status",
         [&](const fs::path& f) {
             // Edited as JSON because a `Run` has a status field in every case; only the
             // dictionary can lack the key.
             Json s = Tasks::toJson(stateWith(1, 1));
             s["runs"][0].erase("status");
             store(f, s.dump());
         },
         kLongCorrupt},
        {"NaN", [&](const fs::path& f) { store(f, R"({"schemaVersion":NaN,"revision":0,"tasks":[],"runs":[]})"); },
         kLongCorrupt},
        {"1e400", [&](const fs::path& f) { store(f, R"({"schemaVersion":1,"revision":1e400,"tasks":[],"runs":[]})"); },
         kLongCorrupt},
        {"bad UTF-8",
         [&](const fs::path& f) {
             std::string text = textOf(stateWith(1, 0));
             // The byte 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is no continuation byte,
             // so the text is malformed at this one place.
             text.replace(text.find("Task"), 1, "\xc3\x28");
             store(f, text);
         },
         kLongCorrupt},
        {"16 MiB of nested brackets", [&](const fs::path& f) { store(f, std::string(limit, '[')); }, kLongCorrupt},
        {"not an object", [&](const fs::path& f) { store(f, "[]"); }, kLongCorrupt},
        {"a folder at the store path", [&](const fs::path& f) { fs::create_directories(f / "scheduled-tasks.json"); },
         kLongCorrupt},
        {"the store path links to a valid store",
         [&](const fs::path& f) {
             // Called only to create the folder; the empty file goes at once to make room for the
             // link.
             store(f, "");
             fs::remove(f / "scheduled-tasks.json");
             // The target is a valid store on its own, so a refusal can only come from the link.
             std::ofstream(f / "elsewhere.json") << empty;
             fs::create_symlink(f / "elsewhere.json", f / "scheduled-tasks.json");
         },
         DesktopScheduledTasksError{"SCHEDULE_STORE_UNAVAILABLE", "Scheduled tasks could not be read."}},
        {"the lock path is a link",
         [&](const fs::path& f) {
             fs::create_directories(f);
             // The target does not exist. Opening the lock through the link would create it, which
             // the check for "lock-target" further down would notice.
             fs::create_symlink(f / "lock-target", f / "scheduled-tasks.lock");
         },
         kLocked},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so no file or lock of one case can affect the next.
        TempDir dir;
        const fs::path folder = dir.path() / "Support";
        c.prepare(folder);
        // Stays empty when there is no regular file, as with a folder at the store path, and the
        // comparison after opening is then skipped.
        const std::string before = fs::is_regular_file(folder / "scheduled-tasks.json")
                                       ? readFile(folder / "scheduled-tasks.json")
                                       : std::string();
        auto made = Tasks::create(folder, environment());
        if (!c.expected) {
            EXPECT_TRUE(made.ok()) << c.label << ": " << describe(made);
            continue;
        }
        ASSERT_FALSE(made.ok()) << c.label;
        // The error type can also hold a folder error; a null pointer here means that creation
        // failed for that other reason.
        const auto* error = std::get_if<DesktopScheduledTasksError>(&made.error());
        ASSERT_NE(error, nullptr) << c.label;
        EXPECT_EQ(*error, *c.expected) << c.label;
        if (!before.empty()) {
            EXPECT_EQ(readFile(folder / "scheduled-tasks.json"), before) << c.label;
        }
        EXPECT_FALSE(fs::exists(folder / "lock-target")) << c.label;
        // Taking the lock while the failed result is still alive shows that the result does not
        // hold it. The case with a link at the lock path is left out, because the link is still
        // there.
        if (!fs::is_symlink(folder / "scheduled-tasks.lock")) {
            EXPECT_TRUE(files::FileLock::tryAcquire(folder / "scheduled-tasks.lock").ok()) << c.label << ": lock kept";
        }
    }
}

// A store file that the system fails to read at start (too many open files,
// an I/O error...) is no damage: the read is tried again; while it still
// fails the file is kept as it is, the store shows and runs no task, says
// why in its snapshot and notice, and writes nothing over the file.
TEST_F(StoreTest, AFileThatCannotBeReadAtStartIsTriedAgainAndNeverWrittenOver) {
    // The code is the one given for a linked store, but there opening itself fails. Here opening
    // succeeds and the changes are refused with this message.
    const DesktopScheduledTasksError notReadNow{"SCHEDULE_STORE_UNAVAILABLE",
                                                "Scheduled tasks could not be read now. Existing data was preserved."};
    for (const StoreReadCase& c : storeReadCases()) {
        SCOPED_TRACE(c.label);
        // All cases share the fixture's folder, so the previous component must release its lock
        // before the folder is removed and opened again.
        tasks.reset();
        fs::remove_all(folder());
        fs::create_directories(folder());
        Tasks::State stored = stateWith(3, 2);
        for (Tasks::Job& job : stored.tasks) job.name = "Task " + uuid::make();
        stored.revision = 7;
        ASSERT_NO_FATAL_FAILURE(writeStore(storeFile(), stored));
        const std::string before = readFile(storeFile());

        Tasks::Environment e = environment();
        // The faults enter through this environment alone; the test's own `readFile` calls do not
        // take these options.
        e.fileReading = c.reads.options();
        auto made = Tasks::create(folder(), e);
        ASSERT_TRUE(made.ok()) << describe(made);
        tasks = *made;
        // The retry got through: the whole state is there with no notice, and the next save counts
        // on from the stored revision, 7 to 8.
        if (c.readable) {
            EXPECT_EQ(tasks->state(), stored);
            EXPECT_FALSE(tasks->fileNotice());
            EXPECT_FALSE(tasks->storageError());
            saveTask();
            EXPECT_EQ(tasks->state().revision, 8);
            continue;
        }
        EXPECT_EQ(tasks->state(), Tasks::State{});
        EXPECT_EQ(tasks->fileNotice(), (files::StoreNotice{"SCHEDULED_TASKS_FILE_UNAVAILABLE", std::nullopt}));
        EXPECT_EQ(tasks->snapshot("user-1")["storageError"], "SCHEDULE_STORE_UNAVAILABLE");
        // Saving on top of the empty state would replace the three stored tasks with one, so it
        // has to be refused before any write.
        auto saved = tasks->save(dailyTask(), "user-1");
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), notReadNow);
        // Still refused after a refusal: the refusal is no failed write.
        EXPECT_EQ(tasks->snapshot("user-1")["storageError"], "SCHEDULE_STORE_UNAVAILABLE");
        EXPECT_EQ(readFile(storeFile()), before);
        // The file must also not have been set aside or copied under a name containing
        // "unreadable".
        for (const auto& entry : fs::directory_iterator(folder())) {
            EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
        }
    }
}

// The leftovers of writes cut off before their rename go at the next start,
// under the name every store's write gives them and under the name this
// store gave them before, whether the store file is there or not.
TEST_F(StoreTest, LeftoversOfCutOffWritesGoAtStart) {
    for (const bool withFile : {true, false}) {
        SCOPED_TRACE(withFile ? "with a store file" : "without one");
        tasks.reset();
        fs::remove_all(folder());
        fs::create_directories(folder());
        if (withFile) {
            ASSERT_NO_FATAL_FAILURE(writeStore(storeFile(), stateWith(1, 1)));
        }
        // Made before `open`, since opening is what removes the leftovers. The function gives this
        // store's former temporary name for an upper-case id.
        const StoreLeftovers leftovers(folder(), "scheduled-tasks.json", [](const std::string& upper, const std::string&) {
            return ".scheduled-tasks-" + upper + ".tmp";
        });
        ASSERT_NO_FATAL_FAILURE(open());
        leftovers.expectOnlyLeftoversRemoved();
        // With no store file the count is zero: a leftover is deleted, never adopted as the store.
        EXPECT_EQ(tasks->state().tasks.size(), withFile ? 1U : 0U);
    }
}

TEST_F(StoreTest, NoStoreFileGivesAnEmptyStateAndTheFirstChangeWritesRevisionOne) {
    ASSERT_NO_FATAL_FAILURE(openReady());
    EXPECT_EQ(tasks->state(), Tasks::State{});
    EXPECT_FALSE(fs::exists(storeFile()));
    // The folder is for its owner only, mode 0700, and the store file below is 0600.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);

    saveTask();
    auto stored = json::parse(readFile(storeFile()));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["revision"], 1);
    EXPECT_EQ(fs::status(storeFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(temporaryFiles(folder()).empty());
}

// Unlike a link to an existing file, which is refused, a link to nothing counts as no store. The
// write renames its temporary file over the link itself, so the link's target is never created.
TEST_F(StoreTest, ADanglingLinkIsNoStoreAndTheFirstWriteReplacesIt) {
    fs::create_directories(folder());
    fs::create_symlink(folder() / "nowhere.json", storeFile());
    ASSERT_NO_FATAL_FAILURE(openReady());
    EXPECT_EQ(tasks->state(), Tasks::State{});
    saveTask();
    EXPECT_FALSE(fs::is_symlink(storeFile()));
    EXPECT_TRUE(fs::is_regular_file(storeFile()));
    EXPECT_FALSE(fs::exists(folder() / "nowhere.json"));
}

TEST_F(StoreTest, ASecondOpenIsLockedUntilTheFirstIsGone) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto second = Tasks::create(folder(), environment());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(std::get<DesktopScheduledTasksError>(second.error()), kLocked);
    // Drops the last reference to the component and with it the lock. The open that follows is a
    // temporary, which lets go again at the end of its statement.
    tasks.reset();
    EXPECT_TRUE(Tasks::create(folder(), environment()).ok());
}

TEST_F(StoreTest, AStrictUmaskLeavesTheStoreOpenableAgain) {
    // This mask also strips the owner's write bit: 0600 would become 0400 and 0700 would become
    // 0500. The modes checked below therefore hold only if they are set explicitly after creation.
    const mode_t previous = ::umask(0277);
    {
        // The inner scope closes the component before the folder is opened a second time.
        auto made = Tasks::create(folder(), environment());
        ASSERT_TRUE(made.ok()) << describe(made);
        (*made)->setAvailability("user-1", true, true);
        ASSERT_TRUE((*made)->save(dailyTask(), "user-1").ok());
    }
    ::umask(previous);
    for (const char* name : {"scheduled-tasks.lock", "scheduled-tasks.json"}) {
        EXPECT_EQ(fs::status(folder() / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(tasks->state().tasks.size(), 1u);
}

TEST_F(StoreTest, OpeningTurnsCutOffDispatchesIntoUnknownRunsAndPausesTheirTasks) {
    Tasks::State state;
    state.revision = 4;
    const Tasks::Job first = storedJob();
    const Tasks::Job second = storedJob();
    state.tasks = {first, second};
    // Only "running" and "dispatching" mean that a start may have gone out with no known end.
    // "pending" was not yet dispatched and "completed" is over, so both must survive unchanged.
    state.runs = {storedRun(first, "running"), storedRun(second, "pending"), storedRun(second, "completed"),
                  storedRun(storedJob(), "dispatching")};  // its task is gone
    fs::create_directories(folder());
    writeStore(storeFile(), state);
    ASSERT_NO_FATAL_FAILURE(open());

    const auto& runs = tasks->state().runs;
    EXPECT_EQ(runs[0].status, "unknown");
    EXPECT_EQ(runs[0].code, "SCHEDULE_RUN_UNCONFIRMED");
    EXPECT_EQ(runs[0].task, first);  // the run's own copy stays as it was
    EXPECT_EQ(runs[1].status, "pending");
    EXPECT_EQ(runs[2].status, "completed");
    EXPECT_EQ(runs[3].status, "unknown");
    EXPECT_FALSE(task(first.id).enabled);
    EXPECT_EQ(task(first.id).pausedReason, "SCHEDULE_RUN_UNCONFIRMED");
    // Recovery pauses the task without counting as an edit of it.
    EXPECT_EQ(task(first.id).updatedAt, first.updatedAt);
    EXPECT_TRUE(task(second.id).enabled);
    auto stored = json::parse(readFile(storeFile()));
    // One write covers both recovered runs, so the revision goes from 4 to 5 and not to 6.
    EXPECT_EQ((*stored)["revision"], 5);

    // Nothing to recover: the file is not written again.
    tasks.reset();
    // The local state still has revision 4 and enabled tasks; with a pending and a missed run
    // there is nothing to recover.
    state.runs = {storedRun(first, "pending"), storedRun(first, "missed")};
    writeStore(storeFile(), state);
    // The bytes alone would not reveal a rewrite with the same content; the modification time
    // does.
    const auto written = fs::last_write_time(storeFile());
    const std::string before = readFile(storeFile());
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(readFile(storeFile()), before);
    EXPECT_EQ(fs::last_write_time(storeFile()), written);
}

TEST_F(StoreTest, AFailedRecoveryWriteFailsOpeningAndReleasesTheLock) {
    Tasks::State state;
    const Tasks::Job job = storedJob();
    state.tasks = {job};
    state.runs = {storedRun(job, "dispatching")};
    fs::create_directories(folder());
    writeStore(storeFile(), state);
    // Recovery has to save the changed runs, so a writer that fails every call makes opening
    // itself fail.
    writer = [](std::string_view, const fs::path&) -> ScheduledTasksResult<void> {
        return Failure<DesktopScheduledTasksError>{{"SCHEDULE_SAVE_FAILED", "The schedule was not saved."}};
    };
    auto made = Tasks::create(folder(), environment());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(std::get<DesktopScheduledTasksError>(made.error()), kSaveFailed);
    EXPECT_TRUE(files::FileLock::tryAcquire(folder() / "scheduled-tasks.lock").ok());
}

TEST_F(StoreTest, AFailedWriteChangesNothingAndTheNextWriteGoesOn) {
    bool failing = false;
    // Captures `failing` by reference, so the test can switch failure on and off after the
    // component has taken the writer.
    writer = [&](std::string_view data, const fs::path& file) -> ScheduledTasksResult<void> {
        if (failing) return Failure<DesktopScheduledTasksError>{{"SCHEDULE_SAVE_FAILED", "The schedule was not saved."}};
        return Tasks::atomicWrite(data, file);
    };
    ASSERT_NO_FATAL_FAILURE(openReady());
    saveTask();
    const Tasks::State before = tasks->state();

    failing = true;
    auto saved = tasks->save(dailyTask(10), "user-1");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kSaveFailed);
    // The comparison includes the revision: a failed write does not use up a number, and the next
    // good one gets `before.revision` + 1.
    EXPECT_EQ(tasks->state(), before);
    EXPECT_EQ(tasks->storageError(), "SCHEDULE_SAVE_FAILED");
    EXPECT_EQ(tasks->snapshot("user-1")["storageError"], "SCHEDULE_SAVE_FAILED");

    failing = false;
    saveTask(dailyTask(10));
    EXPECT_EQ(tasks->state().revision, before.revision + 1);
    EXPECT_FALSE(tasks->storageError());
}

TEST_F(StoreTest, PruningKeepsTheNewestTerminalRunsAndTombstones) {
    const Tasks::Job job = storedJob();
    Tasks::State state;
    // 501 terminal runs with times 1000 to 1500 are one more than is kept. The ten pending runs
    // are older than all of them but do not count towards the limit, so 500 + 10 = 510 remain.
    for (int i = 0; i < 501; ++i) state.runs.push_back(storedRun(job, "failed", 1000.0 + i));
    for (int i = 0; i < 10; ++i) state.runs.push_back(storedRun(job, "pending", 1.0));
    const std::string oldest = state.runs[0].id;
    Tasks::prune(state);
    EXPECT_EQ(state.runs.size(), 510u);
    EXPECT_TRUE(std::none_of(state.runs.begin(), state.runs.end(), [&](const auto& r) { return r.id == oldest; }));
    // Pruning a pruned state must change nothing.
    Tasks::State again = state;
    Tasks::prune(again);
    EXPECT_EQ(again, state);

    // Equal times: the last terminal run in file order goes.
    Tasks::State equal;
    for (int i = 0; i < 501; ++i) equal.runs.push_back(storedRun(job, "skipped", 5.0));
    const std::string last = equal.runs.back().id;
    Tasks::prune(equal);
    EXPECT_EQ(equal.runs.size(), 500u);
    EXPECT_NE(equal.runs.back().id, last);

    // 301 tombstones: the one deleted longest ago goes; live tasks stay.
    Tasks::State tombstones;
    for (int i = 0; i < 301; ++i) {
        Tasks::Job dead = storedJob();
        // Deletion times fall as the index grows, 2000 down to 1700, so the tombstone at index 300
        // was deleted first and is the one to go. With the 150 live tasks, 300 + 150 = 450 remain.
        dead.deletedAt = 2000.0 - i;
        tombstones.tasks.push_back(dead);
    }
    for (int i = 0; i < 150; ++i) tombstones.tasks.push_back(storedJob());
    const std::string deletedFirst = tombstones.tasks[300].id;
    Tasks::prune(tombstones);
    EXPECT_EQ(tombstones.tasks.size(), 450u);
    EXPECT_TRUE(std::none_of(tombstones.tasks.begin(), tombstones.tasks.end(),
                             [&](const auto& t) { return t.id == deletedFirst; }));
}

TEST_F(StoreTest, AnOversizedStateLosesItsOldestTerminalRunsOrIsNotWritten) {
    ASSERT_NO_FATAL_FAILURE(open());
    Tasks::Job big = storedJob();
    // Every run carries a copy of this prompt, so 270 runs come close to the size limit while
    // staying below the limit on their number. Dropping one frees over 60000 bytes.
    big.prompt = std::string(60000, 'x');
    Tasks::State state;
    state.tasks = {big};
    for (int i = 0; i < 270; ++i) state.runs.push_back(storedRun(big, "completed", 1000.0 + i));
    // Older than all the others but still pending, so it is never a candidate for removal. Its
    // prompt takes the padding.
    Tasks::Run filler = storedRun(storedJob(), "pending", 1.0);
    state.runs.push_back(filler);
    // Make the text exceed the limit by five bytes, counting the revision
    // that persist writes.
    Tasks::State measured = state;
    measured.revision = 1;
    const std::size_t size = textOf(measured).size();
    ASSERT_LT(size, Tasks::kMaxFileBytes);
    // An added "y" is one byte in the JSON text, with no escaping, so the text lands exactly five
    // bytes over the limit.
    state.runs.back().task.prompt += std::string(Tasks::kMaxFileBytes + 5 - size, 'y');
    measured.runs.back() = state.runs.back();
    ASSERT_EQ(textOf(measured).size(), Tasks::kMaxFileBytes + 5);

    const std::string oldest = state.runs[0].id;
    ASSERT_TRUE(tasks->persist(state).ok());
    // Removal stops as soon as the text fits: five bytes too many cost a single run.
    EXPECT_EQ(tasks->state().runs.size(), state.runs.size() - 1);
    EXPECT_NE(tasks->state().runs[0].id, oldest);
    EXPECT_LE(fs::file_size(storeFile()), Tasks::kMaxFileBytes);

    // Without terminal runs nothing can go.
    for (auto& run : state.runs) run.status = "pending";
    // "pending" is two bytes shorter than "completed", which saves 540 bytes over 270 runs and
    // would bring the text 535 under the limit. The extra 1000 put it 465 over again.
    state.runs.back().task.prompt += std::string(1000, 'z');  // still too large with the shorter status
    auto failed = tasks->persist(state);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), kSaveFailed);
}

TEST_F(StoreTest, ANonFiniteTimestampFailsTheWrite) {
    ASSERT_NO_FATAL_FAILURE(open());
    Tasks::State state;
    state.tasks = {storedJob()};
    // JSON has no form for infinity, so serialising fails before any file is touched.
    state.tasks[0].nextRunAt = std::numeric_limits<double>::infinity();
    auto failed = tasks->persist(state);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), kSaveFailed);
    EXPECT_FALSE(fs::exists(storeFile()));
}

TEST_F(StoreTest, TheAtomicWriteRemovesItsTemporaryFileWhateverHappens) {
    fs::create_directories(folder());
    ASSERT_TRUE(Tasks::atomicWrite("{}", storeFile()).ok());
    EXPECT_EQ(readFile(storeFile()), "{}");
    // A rename over a folder that is not empty fails after the temporary
    // file was written.
    fs::create_directories(folder() / "occupied" / "inside");
    // Calls the writer directly, with no component around it, so the error below has the writer's
    // short message.
    auto failed = Tasks::atomicWrite("{}", folder() / "occupied");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), (DesktopScheduledTasksError{"SCHEDULE_SAVE_FAILED", "The schedule was not saved."}));
    EXPECT_TRUE(temporaryFiles(folder()).empty());
    // No folder at all.
    EXPECT_FALSE(Tasks::atomicWrite("{}", folder() / "missing" / "x.json").ok());
}

TEST_F(StoreTest, LookupsFindOnlyLiveTasksOfTheirOwnerAndActiveRuns) {
    Tasks::State state;
    Tasks::Job live = storedJob("user-1");
    Tasks::Job dead = storedJob("user-1");
    dead.deletedAt = 5;
    Tasks::Job other = storedJob("user-2");
    state.tasks = {dead, live, other};
    // The index counts tombstones too: `live` is found at 1 because the deleted job keeps position
    // 0.
    EXPECT_EQ(*Tasks::jobIndex(live.id, "user-1", state), 1u);
    // A deleted task, another owner's task and an unknown id give the same error, so the answer
    // does not reveal which of them it was.
    for (const auto& [id, owner] : std::vector<std::pair<std::string, std::string>>{
             {dead.id, "user-1"}, {other.id, "user-1"}, {"missing", "user-1"}}) {
        auto found = Tasks::jobIndex(id, owner, state);
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error(), (DesktopScheduledTasksError{"SCHEDULE_TASK_MISSING", "This scheduled task is unavailable."}));
    }
    // "unknown" counts as active: nobody has confirmed that such a run ended.
    for (const auto& [status, isActive] : std::vector<std::pair<std::string, bool>>{
             {"pending", true}, {"dispatching", true}, {"running", true}, {"unknown", true},
             {"missed", false}, {"completed", false}, {"cancelled", false}}) {
        state.runs = {storedRun(other, status)};  // another owner's run counts too
        EXPECT_EQ(Tasks::hasActive(other.id, state), isActive) << status;
    }
}

// A process that admitted a run and was killed leaves it "dispatching" on
// disk; the next open finds it unconfirmed and its task paused.
TEST_F(StoreTest, AStoreHolderKilledAfterAdmissionLeavesAnUnknownRun) {
    fs::create_directories(folder());
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that `adddup2` makes on
    // descriptor 1 loses the flag, so the holder's standard output still reaches the pipe.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string folderText = folder().string();
    // The argument array points into `folderText`, which must therefore stay alive until the spawn
    // call returns.
    char* argv[] = {const_cast<char*>(VELMORA_TEST_STORE_HOLDER), const_cast<char*>(folderText.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, VELMORA_TEST_STORE_HOLDER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // A timeout or an interrupted wait only starts another round; the 20-second deadline ends
        // the loop.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // Zero bytes mean that the holder has exited: the parent closed its own write end, so no
        // writer is left.
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Noted here and asserted only after the child has been killed and reaped, so a holder that
    // never got ready is still cleaned up and its exit status can be shown.
    const bool ready = line.starts_with("dispatched ");
    if (ready) {
        // While it lives, the store is its own.
        auto locked = Tasks::create(folder(), environment());
        ASSERT_FALSE(locked.ok());
        EXPECT_EQ(std::get<DesktopScheduledTasksError>(locked.error()), kLocked);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(ready) << "holder said: " << line << " status " << status;
    // "dispatched " is 11 characters long and the run id after it has 36, the length of a UUID in
    // text form.
    const std::string runId = line.substr(11, 36);

    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(tasks->state().runs.size(), 1u);
    const auto& run = tasks->state().runs[0];
    EXPECT_EQ(run.id, runId);
    EXPECT_EQ(run.status, "unknown");
    // The value the holder passed to `markDispatch`; finding it here shows that the admission
    // reached the disk before the process died.
    EXPECT_EQ(run.generation, 7);
    EXPECT_TRUE(run.dispatchedAt.has_value());
    EXPECT_FALSE(tasks->state().tasks[0].enabled);
    EXPECT_EQ(tasks->state().tasks[0].pausedReason, "SCHEDULE_RUN_UNCONFIRMED");
}

}  // namespace
}  // namespace velmora::testing
