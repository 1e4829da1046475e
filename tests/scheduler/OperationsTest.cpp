// The task operations on the component: what a saved task must hold, how an
// edit, a pause, a removal and a run now change tasks and their runs.
#include "base/Uuid.h"
#include "scheduler/SchedulerTestSupport.h"

namespace velmora::testing {
namespace {

// Each test starts from an opened, ready component, calls its operations as a given owner and
// reads the outcome back from tasks->state(). Runs follow a fixed path: runNow adds a pending one,
// markDispatch makes it dispatching, and observe moves it to running or to its result, so the
// tests must make these calls in that order. Edits, pauses and removals cancel a run that is still
// pending, while one already dispatched is left to finish. Time comes from a clock the tests set
// themselves, which is why timestamps can be compared for equality.
class OperationsTest : public ScheduledTasksTest {
protected:
    // A fatal failure inside a helper ends only that helper. The macro makes SetUp return as well,
    // and GoogleTest then skips the test body instead of running it on a component that never
    // opened.
    void SetUp() override {
        ScheduledTasksTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(openReady());
    }
    // An empty result means the task was saved, so a call that succeeds also adds to or changes
    // the store. The owner is always user-1.
    std::optional<DesktopScheduledTasksError> saveError(const Json& task) {
        auto saved = tasks->save(task, "user-1");
        if (saved.ok()) return std::nullopt;
        return saved.error();
    }
};

// The checks share one code, so the message is what tells the tests which check refused the task.
DesktopScheduledTasksError invalid(const char* message) { return {"SCHEDULE_INVALID", message}; }

TEST_F(OperationsTest, SavedTasksAreCheckedInOrder) {
    const char* const kEnter = "Enter a task name, instructions, model, and schedule.";
    const char* const kZone = "Choose a supported schedule and time zone.";
    const char* const kFuture = "Choose a future date and time.";
    const char* const kTime = "Choose a valid time.";
    const char* const kWeekday = "Choose at least one weekday.";
    struct Case {
        std::string label;
        std::function<void(Json&)> change;
        std::optional<DesktopScheduledTasksError> expected;  // none: saved
    };
    auto schedule = [](Json& t) -> Json& { return t["schedule"]; };
    // The days are captured by value because the returned function runs long after this call has
    // ended. Hour, minute and zone stay as dailyTask set them.
    auto weekly = [](Json days) {
        return [days](Json& t) {
            t["schedule"]["kind"] = "weekly";
            t["schedule"]["weekdays"] = days;
        };
    };
    // The whole schedule is replaced, so a one-off task is saved with no hour or minute. The
    // offset is added when the row runs. The moment must lie strictly between now and 3660 days
    // ahead: 3660 * 86400000 = 316224000000 ms is refused, and one millisecond less is accepted.
    auto once = [this](double offsetMillis) {
        return [this, offsetMillis](Json& t) {
            t["schedule"] = Json{{"kind", "once"}, {"timeZone", "Etc/UTC"}, {"onceAt", nowMillis() + offsetMillis}};
        };
    };
    std::string name120;
    // A thumbs-up followed by a skin tone is two code points and eight bytes but one visible
    // character. The name is thus 960 bytes and 240 code points long and still counts as 120, so
    // neither bytes nor code points can be what the limit measures.
    for (int i = 0; i < 120; ++i) name120 += "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // one character each
    // Names and instructions are measured after trimming, so 65536 bytes plus two spaces still
    // fit, and the ideographic space U+3000 is trimmed like ASCII blanks. A missing model gets the
    // general message, while a model that is present but has an empty modelId gets the model's own
    // error.
    std::vector<Case> cases = {
        {"complete", [](Json&) {}, std::nullopt},
        {"120-character name after trimming", [&](Json& t) { t["name"] = "  " + name120 + "\n"; }, std::nullopt},
        {"121 characters", [&](Json& t) { t["name"] = name120 + "x"; }, invalid(kEnter)},
        {"name of spaces", [](Json& t) { t["name"] = " \t\xe3\x80\x80\n"; }, invalid(kEnter)},
        {"name not text", [](Json& t) { t["name"] = 5; }, invalid(kEnter)},
        {"instructions of 65536 bytes", [](Json& t) { t["prompt"] = std::string(65536, 'p') + "  "; }, std::nullopt},
        {"65537 bytes", [](Json& t) { t["prompt"] = std::string(65537, 'p'); }, invalid(kEnter)},
        {"no model", [](Json& t) { t.erase("model"); }, invalid(kEnter)},
        {"schedule not an object", [](Json& t) { t["schedule"] = "daily"; }, invalid(kEnter)},
        {"unknown kind", [&](Json& t) { schedule(t)["kind"] = "hourly"; }, invalid(kZone)},
        {"Ciudad Juarez", [&](Json& t) { schedule(t)["timeZone"] = "America/Ciudad_Juarez"; }, std::nullopt},
        {"link name", [&](Json& t) { schedule(t)["timeZone"] = "US/Eastern"; }, std::nullopt},
        {"once a minute ahead", once(60000), std::nullopt},
        {"once now", once(0), invalid(kFuture)},
        {"once 3660 days ahead", once(316224000000.0), invalid(kFuture)},
        {"once just under 3660 days", once(316224000000.0 - 1), std::nullopt},
        {"once far away", [](Json& t) { t["schedule"] = Json{{"kind", "once"}, {"timeZone", "Etc/UTC"}, {"onceAt", 1e308}}; },
         invalid(kFuture)},
        {"once as text", [](Json& t) { t["schedule"] = Json{{"kind", "once"}, {"timeZone", "Etc/UTC"}, {"onceAt", "soon"}}; },
         invalid(kFuture)},
        {"hour 24", [&](Json& t) { schedule(t)["hour"] = 24; }, invalid(kTime)},
        {"minute 60", [&](Json& t) { schedule(t)["minute"] = 60; }, invalid(kTime)},
        {"negative minute", [&](Json& t) { schedule(t)["minute"] = -1; }, invalid(kTime)},
        {"hour 9.0", [&](Json& t) { schedule(t)["hour"] = 9.0; }, std::nullopt},
        {"hour 9.5", [&](Json& t) { schedule(t)["hour"] = 9.5; }, invalid(kTime)},
        {"hour as text", [&](Json& t) { schedule(t)["hour"] = "9"; }, invalid(kTime)},
        {"hour as boolean", [&](Json& t) { schedule(t)["hour"] = true; }, invalid(kTime)},
        {"hour beyond 64 bits", [&](Json& t) { schedule(t)["hour"] = 1e20; }, invalid(kTime)},
        {"no hour", [&](Json& t) { schedule(t).erase("hour"); }, invalid(kTime)},
        {"weekdays [5, 1, 5]", weekly({5, 1, 5}), std::nullopt},
        {"weekdays [7]", weekly({7}), invalid(kWeekday)},
        {"weekdays []", weekly(Json::array()), invalid(kWeekday)},
        {"weekdays [-1]", weekly({-1}), invalid(kWeekday)},
        {"eight weekdays", weekly({0, 1, 2, 3, 4, 5, 6, 0}), invalid(kWeekday)},
        {"a million weekdays", weekly(Json(std::vector<int>(1000000, 1))), invalid(kWeekday)},
        {"weekday as text", weekly({"1"}), invalid(kWeekday)},
        {"the model after the schedule", [](Json& t) { t["model"]["modelId"] = ""; },
         DesktopScheduledTasksError{"SCHEDULE_MODEL_INVALID", "Choose an available model."}},
        {"identity not a UUID", [](Json& t) { t["id"] = "task-1"; }, invalid("Invalid task identity.")},
        {"upper-case identity", [](Json& t) { t["id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, std::nullopt},
    };
    // Names the zone database does not list, whatever GLib would take.
    for (const std::string& zone : std::vector<std::string>{"../../etc/passwd", "right/America/New_York", "posix/Europe/Paris", "+05:00",
                                   "EST5EDT,M3.2.0,M11.1.0", "localtime", "zone.tab", "america/new_york", "",
                                   "/usr/share/zoneinfo/Europe/Paris", "Europe/Paris ", std::string(1 << 20, 'A')}) {
        // One of the names is 1 MiB long (1 << 20 bytes), so the label takes just its first 40
        // characters. The zone is captured by value because the row outlives the loop variable.
        cases.push_back({"zone " + zone.substr(0, 40), [zone](Json& t) { t["schedule"]["timeZone"] = zone; },
                         invalid(kZone)});
    }
    cases.push_back({"zone as number", [](Json& t) { t["schedule"]["timeZone"] = 1; }, invalid(kZone)});

    for (const auto& c : cases) {
        Json task = dailyTask();
        c.change(task);
        // All rows share one store. Comparing with the size before the call shows that a refused
        // task leaves nothing behind; the ten accepted rows stay well below the limit of 100 live
        // tasks.
        const std::size_t before = tasks->state().tasks.size();
        auto error = saveError(task);
        EXPECT_EQ(error, c.expected) << c.label;
        EXPECT_EQ(tasks->state().tasks.size(), before + (c.expected ? 0 : 1)) << c.label;
    }

    const auto& stored = tasks->state().tasks;
    auto weeklyTask = std::find_if(stored.begin(), stored.end(), [](const auto& j) { return j.schedule.kind == "weekly"; });
    ASSERT_NE(weeklyTask, stored.end());
    // The row sent [5, 1, 5]: duplicates are dropped and the days are stored in ascending order.
    EXPECT_EQ(weeklyTask->schedule.weekdays, (std::vector<std::int64_t>{1, 5}));
    // Index 1 is the second accepted row, so the first two rows of the table have to keep their
    // places.
    EXPECT_EQ(stored[1].name, name120);
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(),
                            [](const auto& j) { return j.id == "0F8FAD5B-D9CB-469F-A165-70867728950E"; }));
}

// A zone the database lists but whose rules cannot be read has no
// occurrences: a daily or weekly task there would be saved and never run. A
// one-off time needs no rules.
TEST_F(OperationsTest, ARepeatingTaskNeedsAZoneWhoseRulesCanBeRead) {
    TempDir zones;
    // The list names all three zones, but just one gets usable rules: Test/Gone has no file at all
    // and Test/Text has a file that is not zone data.
    zones.write("tzdata.zi", "Z Test/Present 0 - UTC\nZ Test/Gone 0 - UTC\nZ Test/Text 0 - UTC\n");
    zones.write("Test/Text", "this is not a zone file\n");
    // This needs the system's zone files to be installed. copy_file does not create directories,
    // so it relies on the Test folder already being there from the write above.
    std::filesystem::copy_file("/usr/share/zoneinfo/Etc/UTC", zones / "Test/Present");
    // The fixture's component is let go first, so that two of them do not work on the same folder.
    tasks.reset();
    Tasks::Environment e = environment();
    e.timeZones = std::make_shared<platform::LinuxTimeZoneDatabase>(zones.path());
    auto made = Tasks::create(folder(), std::move(e));
    ASSERT_TRUE(made.ok()) << describe(made);
    // Neither start nor rendererDidLoad is called on this component; saving goes through without
    // them.
    tasks = *made;

    const auto kZone = invalid("Choose a supported schedule and time zone.");
    struct Case {
        const char* zone;
        const char* kind;
        std::optional<DesktopScheduledTasksError> expected;  // none: saved with a next run
    };
    const Case cases[] = {
        {"Test/Present", "daily", std::nullopt}, {"Test/Present", "weekly", std::nullopt},
        {"Test/Gone", "daily", kZone},           {"Test/Gone", "weekly", kZone},
        {"Test/Text", "daily", kZone},           {"Test/Gone", "once", std::nullopt},
    };
    for (const Case& c : cases) {
        Json task = dailyTask(9, 0, c.zone);
        task["schedule"]["kind"] = c.kind;
        // Every row gets both weekdays and a one-off time, so each kind finds the field it needs
        // and the others are ignored.
        task["schedule"]["weekdays"] = Json::array({1, 4});
        task["schedule"]["onceAt"] = nowMillis() + 60000;
        const std::string label = std::string(c.kind) + " in " + c.zone;
        EXPECT_EQ(saveError(task), c.expected) << label;
        // A failed EXPECT does not stop the test, so the empty check keeps back() from being
        // called on an empty list.
        if (!c.expected && !tasks->state().tasks.empty()) {
            EXPECT_TRUE(tasks->state().tasks.back().nextRunAt.has_value()) << label;
        }
    }
}

// The task is sent disabled, with an empty workspace root, an unknown member and a field of
// another schedule kind, to show which of these are kept and which are dropped.
TEST_F(OperationsTest, ANewTaskIsStoredAsSentAndScheduled) {
    Json sent = dailyTask(9, 30, "Europe/Paris");
    sent["id"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    sent["workspaceRootId"] = "";
    sent["enabled"] = false;
    sent["extra"] = "ignored";
    sent["schedule"]["onceAt"] = 5;  // not part of a daily schedule
    auto saved = tasks->save(sent, "user-1");
    ASSERT_TRUE(saved.ok());
    const auto& job = task("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    EXPECT_EQ(job.ownerId, "user-1");
    EXPECT_EQ(job.workspaceRootId, "");
    EXPECT_FALSE(job.enabled);
    // A task created disabled has no paused reason; setEnabled is what records SCHEDULE_PAUSED.
    EXPECT_FALSE(job.pausedReason.has_value());
    EXPECT_EQ(job.schedule, (Tasks::Schedule{"daily", "Europe/Paris", 9, 30, std::nullopt, std::nullopt}));
    // Computed for a disabled task too: 2024-01-01 09:30 in Paris.
    EXPECT_EQ(job.nextRunAt, utcMillis("2024-01-01T08:30:00"));
    EXPECT_EQ(job.createdAt, nowMillis());
    EXPECT_EQ((*saved)["tasks"][0]["id"], job.id);
    ASSERT_FALSE(changes.empty());
    // The change notice carries the revision of the state it announces, so a listener can match
    // the two.
    EXPECT_EQ(changes.back()["revision"], tasks->state().revision);
}

TEST_F(OperationsTest, EditsCancelPendingRunsAndKeepCreation) {
    const std::string id = saveTask();
    ASSERT_TRUE(tasks->runNow(id, "user-1").ok());
    const double created = task(id).createdAt;
    // Moving the clock makes creation and edit times differ; without it the two checks on them
    // below would prove nothing.
    advance(60);
    Json edited = dailyTask(10);
    // Sending an existing id is what turns a save into an edit.
    edited["id"] = id;
    ASSERT_TRUE(tasks->save(edited, "user-1").ok());
    EXPECT_EQ(task(id).createdAt, created);
    EXPECT_EQ(task(id).updatedAt, nowMillis());
    EXPECT_EQ(task(id).schedule.hour, 10);
    auto runs = runsOf(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "cancelled");
    // The pending run was made from the task as it stood before the edit, so it is cancelled with
    // its own code and finishes at the time of the edit.
    EXPECT_EQ(runs[0].code, "SCHEDULE_EDITED");
    EXPECT_EQ(runs[0].finishedAt, nowMillis());

    // A running run is left alone.
    ASSERT_TRUE(tasks->runNow(id, "user-1").ok());
    // A copy is taken because the calls below change the stored run.
    const auto admitted = tasks->state().runs.back();
    ASSERT_TRUE(tasks->markDispatch(startRequestFor(admitted), "user-1", 3).ok());
    // The observation carries no terminal flag, so the run counts as running and not as finished.
    // Its generation matches the 3 given to markDispatch.
    tasks->observe(admitted.id, Json{{"runId", admitted.id}, {"generation", 3}});
    ASSERT_TRUE(tasks->save(edited, "user-1").ok());
    EXPECT_EQ(runsOf(id).back().status, "running");

    // Another owner's task, or a removed one, cannot be edited.
    Json theirs = dailyTask();
    theirs["id"] = id;
    auto refused = tasks->save(theirs, "user-2");
    ASSERT_FALSE(refused.ok());
    // The wrong owner gets the same code as someone who edits a removed task.
    EXPECT_EQ(refused.error().code, "SCHEDULE_TASK_MISSING");
}

TEST_F(OperationsTest, ATaskWithAnUnconfirmedRunIsSavedPausedAndCannotBeResumed) {
    const std::string id = saveTask();
    ASSERT_TRUE(tasks->runNow(id, "user-1").ok());
    const auto run = tasks->state().runs.back();
    ASSERT_TRUE(tasks->markDispatch(startRequestFor(run), "user-1", 3).ok());
    // This has to follow markDispatch: the run was handed over, but nothing confirmed that it
    // started.
    tasks->dispatchUnconfirmed(run.id);

    Json edited = dailyTask();
    edited["id"] = id;
    // The edit asks for an enabled task, and save overrides that: the other changes are taken, but
    // the task stays paused while the outcome of the run is unknown.
    edited["enabled"] = true;
    ASSERT_TRUE(tasks->save(edited, "user-1").ok());
    EXPECT_FALSE(task(id).enabled);
    EXPECT_EQ(task(id).pausedReason, "SCHEDULE_RUN_UNCONFIRMED");

    auto resumed = tasks->setEnabled(id, true, "user-1");
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error(),
              (DesktopScheduledTasksError{"SCHEDULE_RUN_UNCONFIRMED",
                                          "The previous run may have been sent. Check its result and billing before "
                                          "resuming."}));
    auto again = tasks->runNow(id, "user-1");
    ASSERT_FALSE(again.ok());
    // An unconfirmed run still counts as active, so runNow answers with the active-run code and
    // not the unconfirmed one.
    EXPECT_EQ(again.error().code, "SCHEDULE_RUN_ACTIVE");

    // Once a result for the run is seen, the user may resume it.
    tasks->observe(run.id, Json{{"runId", run.id}, {"generation", 3}, {"terminal", true}, {"status", "completed"}});
    // The result lifts the block but does not switch the task back on; that takes an explicit
    // setEnabled.
    EXPECT_FALSE(task(id).enabled);
    EXPECT_TRUE(tasks->setEnabled(id, true, "user-1").ok());
    EXPECT_TRUE(task(id).enabled);
}

TEST_F(OperationsTest, PausingKeepsTheNextRunAndResumingRecomputesIt) {
    const std::string id = saveTask();
    ASSERT_TRUE(tasks->runNow(id, "user-1").ok());
    const auto next = task(id).nextRunAt;
    ASSERT_TRUE(tasks->setEnabled(id, false, "user-1").ok());
    EXPECT_FALSE(task(id).enabled);
    EXPECT_EQ(task(id).pausedReason, "SCHEDULE_PAUSED");
    // The old time is kept while paused, although it may pass in the meantime.
    EXPECT_EQ(task(id).nextRunAt, next);
    EXPECT_EQ(runsOf(id)[0].status, "cancelled");
    EXPECT_EQ(runsOf(id)[0].code, "SCHEDULE_PAUSED");

    setNow("2024-01-03T12:00:00");
    ASSERT_TRUE(tasks->setEnabled(id, true, "user-1").ok());
    EXPECT_TRUE(task(id).enabled);
    EXPECT_FALSE(task(id).pausedReason.has_value());
    // At noon on 3 January that day's 09:00 has gone by, so the next run is 09:00 on the 4th. It
    // is worked out from the current time and not from the stored one.
    EXPECT_EQ(task(id).nextRunAt, utcMillis("2024-01-04T09:00:00"));
    EXPECT_EQ(task(id).updatedAt, nowMillis());
}

TEST_F(OperationsTest, RemovingLeavesATombstoneAndActiveRuns) {
    const std::string id = saveTask();
    ASSERT_TRUE(tasks->runNow(id, "user-1").ok());
    const auto run = tasks->state().runs.back();
    ASSERT_TRUE(tasks->markDispatch(startRequestFor(run), "user-1", 3).ok());
    // The second task's run stays pending, so one test covers both outcomes: the dispatched run
    // survives the removal and the pending one is cancelled.
    const std::string other = saveTask(dailyTask(11));
    ASSERT_TRUE(tasks->runNow(other, "user-1").ok());
    const double updated = task(id).updatedAt;

    advance(5);
    ASSERT_TRUE(tasks->remove(id, "user-1").ok());
    ASSERT_TRUE(tasks->remove(other, "user-1").ok());
    EXPECT_EQ(task(id).deletedAt, nowMillis());
    EXPECT_FALSE(task(id).enabled);
    EXPECT_FALSE(task(id).nextRunAt.has_value());
    // Removal is recorded in deletedAt alone; updatedAt still tells when the task was last
    // changed, even though the clock has moved five seconds.
    EXPECT_EQ(task(id).updatedAt, updated);
    EXPECT_EQ(runsOf(id)[0].status, "dispatching");
    EXPECT_EQ(runsOf(other)[0].status, "cancelled");
    EXPECT_EQ(runsOf(other)[0].code, "SCHEDULE_DELETED");
    // Both operations have the same signature, so one loop can call them through member pointers.
    for (auto op : {&Tasks::remove, &Tasks::runNow}) {
        auto missing = ((*tasks).*op)(id, "user-1");
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().code, "SCHEDULE_TASK_MISSING");
    }
    // Its identity stays taken.
    Json reused = dailyTask();
    reused["id"] = id;
    EXPECT_EQ(saveError(reused)->code, "SCHEDULE_TASK_MISSING");
}

TEST_F(OperationsTest, RunNowMakesAManualRunOfEvenAPausedTaskAndOffersIt) {
    const std::string id = saveTask();
    ASSERT_TRUE(tasks->setEnabled(id, false, "user-1").ok());
    // A copy of the task before the run, used below to show that the run holds the paused task as
    // it was and that running it changed nothing in the task, its next run included.
    const auto before = task(id);
    // Cleared so that the count below covers just the run made here.
    offered.clear();
    ASSERT_TRUE(tasks->runNow(id, "user-1").ok());
    auto runs = runsOf(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].manual);
    EXPECT_EQ(runs[0].status, "pending");
    EXPECT_EQ(runs[0].scheduledAt, nowMillis());
    EXPECT_EQ(runs[0].task, before);
    EXPECT_EQ(task(id), before);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0]["id"], runs[0].id);

    auto second = tasks->runNow(id, "user-1");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), (DesktopScheduledTasksError{"SCHEDULE_RUN_ACTIVE",
                                                          "This task already has an active or unconfirmed run."}));

    // Each function breaks one condition for running: the page reports unavailable, the renderer
    // is gone, the machine sleeps, or the component is stopped.
    for (auto notReady : std::vector<std::function<void()>>{
             [&] { tasks->setAvailability("user-1", false, std::nullopt); },
             [&] { tasks->rendererDidTerminate(); },
             [&] { sleepWake->sleep(); },
             [&] { tasks->stop(); }}) {
        // The previous round left one condition broken, so all of them are restored first and the
        // refusal can be put down to the single one broken next.
        tasks->start();
        tasks->rendererDidLoad("user-1");
        tasks->setAvailability("user-1", true, std::nullopt);
        sleepWake->wake();
        notReady();
        // A new task is needed each time, since the first one already has an active run and could
        // be refused for that instead. Saving still works in all four situations.
        auto refused = tasks->runNow(saveTask(dailyTask(12)), "user-1");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(),
                  (DesktopScheduledTasksError{"SCHEDULE_RUNTIME_UNAVAILABLE",
                                              "Open Velmora and reconnect the local agent before running this task."}));
    }
}

TEST_F(OperationsTest, NewTasksStopAtAHundredLiveOnesOverAllOwners) {
    // Odd turns go to user-1 and even ones to user-2, so each owner has just 50 tasks and the
    // limit is reached by the total.
    for (int i = 0; i < 100; ++i) saveTask(dailyTask(), i % 2 ? "user-1" : "user-2");
    EXPECT_EQ(saveError(dailyTask()),
              (DesktopScheduledTasksError{"SCHEDULE_LIMIT", "The scheduled task limit was reached."}));
    // Edits still work, and a removal makes room.
    const std::string id = tasks->state().tasks[1].id;
    Json edited = dailyTask(7);
    edited["id"] = id;
    EXPECT_FALSE(saveError(edited));
    ASSERT_TRUE(tasks->remove(id, "user-1").ok());
    // The removed task remains in the state as a tombstone but no longer counts, which brings the
    // live tasks down to 99 and leaves room for one.
    EXPECT_FALSE(saveError(dailyTask()));
}

}  // namespace
}  // namespace velmora::testing
