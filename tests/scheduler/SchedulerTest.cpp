// The scheduler under the fake clock and a fake sleep source: the timer, the
// tick's decisions for due occurrences, expiry, the offer of pending runs,
// sleep and wake, owners and the snapshot.
#include "scheduler/SchedulerTestSupport.h"

namespace velmora::testing {
namespace {

// Adds to the shared fixture a clock that starts at a known time, a way to walk it forward, and an
// availability provider that reads the fixture's own fields. Tests change `owner` or
// `runtimeReady` between steps and the provider reports the new values the next time the scheduler
// asks.
class SchedulerTest : public ScheduledTasksTest {
protected:
    // The base set-up runs first, then the clock is set one hour before the 09:00 default of
    // dailyTask, so a task saved without further changes falls due on the same day.
    void SetUp() override {
        ScheduledTasksTest::SetUp();
        setNow("2024-01-01T08:00:00");
    }
    // Advances the clock in tick-sized steps (the timer fires on each).
    void advanceTo(const std::string& utc) {
        // Seconds left to the target. From 08:59:00 to 09:00:15 that is 75: four steps of 15, then
        // a last one of 15, because the loop stops once no more than 15 remain. A target that is
        // not in the future moves nothing.
        double remaining = (utcMillis(utc) - nowMillis()) / 1000;
        for (; remaining > 15; remaining -= 15) advanceAndDrain(15);
        if (remaining > 0) advanceAndDrain(remaining);
    }
    // A task of `owner` stored with `nextRunAt` (UTC), written before opening.
    std::string storeTask(const std::string& nextRunAt, const std::string& owner = "user-1") {
        // Writing the file directly allows a `nextRunAt` that is already past when the component
        // opens. The id is fixed and the state holds this task alone, so a second call replaces
        // the first task.
        Tasks::Job job;
        job.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        job.ownerId = owner;
        job.name = "Digest";
        job.prompt = "Summarise.";
        job.model = *Tasks::model(validModel());
        job.schedule = Tasks::Schedule{"daily", "Etc/UTC", 9, 0, std::nullopt, std::nullopt};
        job.nextRunAt = utcMillis(nextRunAt);
        Tasks::State state;
        state.tasks = {job};
        fs::create_directories(folder());
        writeStore(storeFile(), state);
        return job.id;
    }
    // Counts calls of the provider, which the tests use as a measure of ticks. A page load asks
    // the provider too, so it also raises the count.
    std::size_t ticks = 0;
    std::optional<std::string> owner = std::string("user-1");
    void provideAvailability() {
        // Captures `this` instead of a copy of the owner, unlike openReady, so that later changes
        // to the field take effect.
        tasks->setAvailabilityProvider([this] {
            ++ticks;
            return Tasks::Availability{owner, runtimeReady};
        });
    }
};

TEST_F(SchedulerTest, StartArmsTheTimerWithoutTickingAndStopKeepsTheSleepWatch) {
    ASSERT_NO_FATAL_FAILURE(open());
    provideAvailability();
    // The page can declare itself ready before the host starts the timer.
    tasks->rendererDidLoad("user-1");
    // This one comes from the page load. The count must still be 1 after start, which only arms
    // the timer.
    EXPECT_EQ(ticks, 1u);
    tasks->start();
    EXPECT_EQ(ticks, 1u);
    // 14.9 seconds and then 0.1 pin the period at 15 seconds from start; the 30 seconds that
    // follow hold two more ticks, making 4.
    advanceAndDrain(14.9);
    EXPECT_EQ(ticks, 1u);
    advanceAndDrain(0.1);
    EXPECT_EQ(ticks, 2u);
    advanceAndDrain(30);
    EXPECT_EQ(ticks, 4u);

    tasks->stop();
    EXPECT_FALSE(tasks->snapshot("user-1")["rendererReady"].get<bool>());
    advanceAndDrain(60);
    EXPECT_EQ(ticks, 4u);
    EXPECT_EQ(sleepWake->liveWatches(), 1u);
    // A second start must change nothing: a further watch would raise `watchesMade`, and a second
    // timer would give two ticks in the next 15 seconds instead of one.
    tasks->start();
    tasks->start();
    EXPECT_EQ(sleepWake->watchesMade, 1);
    advanceAndDrain(15);
    EXPECT_EQ(ticks, 5u);
    tasks.reset();
    EXPECT_EQ(sleepWake->liveWatches(), 0u);
}

TEST_F(SchedulerTest, ADueOccurrenceWaitsForThePageUntilItIsMoreThanFiveMinutesLate) {
    // Both sides of the limit: 09:05:00 is exactly 300 seconds late and still runs, 09:05:01 is
    // 301 seconds late and is missed.
    struct Case {
        const char* readyAt;
        const char* status;
        bool offered;
    };
    for (const Case& c : {Case{"2024-01-01T09:05:00", "pending", true}, Case{"2024-01-01T09:05:01", "missed", false}}) {
        SCOPED_TRACE(c.readyAt);
        // The component goes before its folder is deleted, and the recorded offers are emptied
        // because the fixture lives on across both cases.
        tasks.reset();
        offered.clear();
        fs::remove_all(folder());
        setNow("2024-01-01T08:00:00");
        ASSERT_NO_FATAL_FAILURE(open());
        provideAvailability();
        const std::string id = saveTask();
        tasks->start();
        advanceTo("2024-01-01T09:00:00");
        advanceAndDrain(1);
        EXPECT_TRUE(runsOf(id).empty()) << "no run before the page is ready";

        // Sets the wall clock straight to the second under test. The runs are read right after the
        // page load with no advance in between, so it is the load that settles the occurrence, not
        // a timer tick.
        setNow(c.readyAt);
        tasks->rendererDidLoad("user-1");
        auto runs = runsOf(id);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].status, c.status);
        EXPECT_EQ(runs[0].scheduledAt, utcMillis("2024-01-01T09:00:00"));
        EXPECT_FALSE(runs[0].manual);
        EXPECT_EQ(runs[0].conversationId, "scheduled-" + runs[0].id);
        // The run keeps the task as it was when it fell due, with the old `nextRunAt`, while the
        // stored task has already moved on to the next day.
        EXPECT_EQ(runs[0].task.nextRunAt, utcMillis("2024-01-01T09:00:00"));
        EXPECT_EQ(task(id).nextRunAt, utcMillis("2024-01-02T09:00:00"));
        EXPECT_EQ(offered.size(), c.offered ? 1u : 0u);
        if (!c.offered) {
            EXPECT_EQ(runs[0].code, "SCHEDULE_MISSED");
        }
    }
}

TEST_F(SchedulerTest, OccurrencesBeforeTheStartOrAfterDaysOffAreMissedOnce) {
    struct Case {
        const char* nextRunAt;
        const char* launchedAt;
        const char* nextAfter;
    };
    // Launched two minutes late: within the grace, but before the cut-off.
    // Off for three days: one missed run, then the next future occurrence.
    for (const Case& c : {Case{"2024-01-01T09:00:00", "2024-01-01T09:02:00", "2024-01-02T09:00:00"},
                          Case{"2024-01-01T09:00:00", "2024-01-04T10:00:00", "2024-01-05T09:00:00"}}) {
        SCOPED_TRACE(c.launchedAt);
        tasks.reset();
        fs::remove_all(folder());
        // The file has to be in place before the component opens, since it is the source of the
        // overdue occurrence.
        const std::string id = storeTask(c.nextRunAt);
        setNow(c.launchedAt);
        ASSERT_NO_FATAL_FAILURE(openReady());
        tasks->start();
        // Start does not tick by itself, so the first tick after it needs these 15 seconds. In the
        // second case four 09:00s have passed, 1 to 4 January, yet one run is recorded and the
        // next is on the 5th.
        advanceAndDrain(15);
        auto runs = runsOf(id);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].status, "missed");
        EXPECT_EQ(runs[0].code, "SCHEDULE_MISSED");
        EXPECT_TRUE(runs[0].finishedAt.has_value());
        EXPECT_EQ(task(id).nextRunAt, utcMillis(c.nextAfter));
    }
}

TEST_F(SchedulerTest, AnOccurrenceDuringAnActiveRunIsSkipped) {
    setNow("2024-01-01T08:59:00");
    ASSERT_NO_FATAL_FAILURE(openReady());
    const std::string id = saveTask();
    // A run that is merely pending already counts as active, so the 09:00 occurrence is recorded
    // as skipped and the schedule still moves on.
    ASSERT_TRUE(tasks->runNow(id, "user-1").ok());
    tasks->start();
    advanceTo("2024-01-01T09:00:15");
    auto runs = runsOf(id);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].status, "pending");
    EXPECT_TRUE(runs[0].manual);
    EXPECT_EQ(runs[1].status, "skipped");
    EXPECT_EQ(runs[1].code, "SCHEDULE_OVERLAP");
    EXPECT_TRUE(runs[1].finishedAt.has_value());
    EXPECT_EQ(task(id).nextRunAt, utcMillis("2024-01-02T09:00:00"));
}

TEST_F(SchedulerTest, PendingRunsAreOfferedEveryTickUntilAutomaticOnesExpire) {
    setNow("2024-01-01T08:59:59");
    ASSERT_NO_FATAL_FAILURE(openReady());
    const std::string automatic = saveTask();
    // Due at 23:00, so this task gets no automatic run during the test and its only run is the
    // manual one.
    Json other = dailyTask(23);
    const std::string manual = saveTask(other);
    ASSERT_TRUE(tasks->runNow(manual, "user-1").ok());
    EXPECT_EQ(offered.size(), 1u);  // run now offers at once
    tasks->start();
    advanceAndDrain(15);  // 09:00:14: the automatic run is made and offered with the manual one
    ASSERT_EQ(runsOf(automatic).size(), 1u);
    EXPECT_EQ(runsOf(automatic)[0].status, "pending");
    // One offer from run now plus two from this tick; the next tick offers both again, making 5.
    EXPECT_EQ(offered.size(), 3u);
    advanceAndDrain(15);
    EXPECT_EQ(offered.size(), 5u);

    offered.clear();
    // Ticks fall at 09:04:59 and 09:05:14. At the first the automatic run is 299 seconds late and
    // still pending, at the second 314 seconds late and missed. The manual run has no such limit
    // and goes on being offered.
    advanceTo("2024-01-01T09:05:15");
    EXPECT_EQ(runsOf(automatic)[0].status, "missed");
    EXPECT_EQ(runsOf(automatic)[0].code, "SCHEDULE_MISSED");
    EXPECT_EQ(runsOf(manual)[0].status, "pending");
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.back()["id"], runsOf(manual)[0].id);
}

TEST_F(SchedulerTest, NothingIsMadeOrOfferedWithoutOwnerAwakeStartedAndStored) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
    };
    // Each `arrange` runs after the scheduler has started with a pending run, and takes away one
    // condition while the others still hold.
    const std::vector<Case> cases = {
        {"nobody signed in", [this] { owner.reset(); }},
        {"asleep", [this] { sleepWake->sleep(); }},
        {"stopped", [this] { tasks->stop(); }},
        {"storage error",
         [this] {
             writer = [](std::string_view, const fs::path&) -> ScheduledTasksResult<void> {
                 return Failure<DesktopScheduledTasksError>{{"SCHEDULE_SAVE_FAILED", "The schedule was not saved."}};
             };
             // A failed write sets the storage error.
             EXPECT_FALSE(tasks->setEnabled(tasks->state().tasks[0].id, false, "user-1").ok());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tasks.reset();
        fs::remove_all(folder());
        writer = nullptr;
        owner = "user-1";
        setNow("2024-01-01T08:59:00");
        // Looks up `writer` at every write. The environment takes its writer when the component is
        // created, so without this step a case could not make writes fail later on.
        Tasks::Writer switchable = [this](std::string_view data, const fs::path& file) {
            return writer ? writer(data, file) : Tasks::atomicWrite(data, file);
        };
        auto made = Tasks::create(folder(), [&] {
            auto e = environment();
            e.writer = switchable;
            return e;
        }());
        ASSERT_TRUE(made.ok());
        tasks = *made;
        tasks->setOnDue([this](Json run) { offered.push_back(std::move(run)); });
        provideAvailability();
        tasks->rendererDidLoad("user-1");
        const std::string id = saveTask();
        // Gives the ticks something to offer, while the 09:00 occurrence gives them something to
        // make. The offer made here at once is cleared below.
        ASSERT_TRUE(tasks->runNow(id, "user-1").ok());
        tasks->start();
        offered.clear();
        c.arrange();
        // Taken after `arrange`, so that whatever the arrangement itself changed does not count as
        // a change made by a tick.
        const Tasks::State before = tasks->state();
        advanceTo("2024-01-01T09:01:00");
        // Called directly as well, because in the stopped case the timer no longer fires and would
        // prove nothing about the tick itself.
        tasks->tick();
        EXPECT_EQ(tasks->state(), before);
        EXPECT_TRUE(offered.empty());
    }
}

TEST_F(SchedulerTest, AFailedWriteInATickReportsTheStorageErrorAndOffersNothing) {
    bool failing = false;
    writer = [&](std::string_view data, const fs::path& file) -> ScheduledTasksResult<void> {
        if (failing) return Failure<DesktopScheduledTasksError>{{"SCHEDULE_SAVE_FAILED", "The schedule was not saved."}};
        return Tasks::atomicWrite(data, file);
    };
    setNow("2024-01-01T08:59:50");
    ASSERT_NO_FATAL_FAILURE(openReady());
    const std::string id = saveTask();
    tasks->start();
    changes.clear();
    failing = true;
    advanceAndDrain(15);
    EXPECT_TRUE(runsOf(id).empty());
    // The failed write leaves the task as it was, so the 09:00 occurrence is not lost: no run
    // exists and `nextRunAt` has not moved.
    EXPECT_EQ(task(id).nextRunAt, utcMillis("2024-01-01T09:00:00"));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["storageError"], "SCHEDULE_SAVE_FAILED");
    EXPECT_TRUE(offered.empty());
    // Further ticks do nothing until a write succeeds again.
    advanceAndDrain(15);
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(SchedulerTest, SleepPausesTicksAndWakingMissesWhatFellDueMeanwhile) {
    setNow("2024-01-01T08:59:00");
    ASSERT_NO_FATAL_FAILURE(openReady());
    const std::string id = saveTask();
    tasks->start();
    sleepWake->sleep();
    advanceTo("2024-01-01T09:02:00");
    EXPECT_TRUE(runsOf(id).empty());
    sleepWake->wake();
    // Waking sets the cut-off to the present, 09:02:00, and ticks at once. The 09:00 occurrence is
    // only two minutes late, within the grace, but lies before the cut-off and is therefore
    // missed.
    EXPECT_EQ(tasks->recoveryCutoff(), utcMillis("2024-01-01T09:02:00"));
    auto runs = runsOf(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "missed");
    EXPECT_TRUE(offered.empty());
}

TEST_F(SchedulerTest, ANewOwnerMissesWhatFellDueBeforeTheSwitch) {
    setNow("2024-01-01T08:59:00");
    ASSERT_NO_FATAL_FAILURE(open());
    tasks->setAvailability("user-2", true, true);
    const std::string id = saveTask(dailyTask(), "user-2");
    owner = "user-1";
    provideAvailability();
    tasks->start();
    advanceTo("2024-01-01T09:01:00");
    EXPECT_TRUE(runsOf(id).empty()) << "another owner's task";
    // The next tick, at 09:01:15, is the first to see the new owner. The task is 75 seconds late,
    // within the grace, so the miss comes from the switch and not from expiry.
    owner = "user-2";
    advanceAndDrain(15);
    auto runs = runsOf(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "missed");
}

TEST_F(SchedulerTest, TheSnapshotShowsTheOwnersTasksAndAllTheirRuns) {
    ASSERT_NO_FATAL_FAILURE(openReady());
    const std::string kept = saveTask();
    const std::string removed = saveTask(dailyTask(10));
    saveTask(dailyTask(11), "user-2");
    ASSERT_TRUE(tasks->runNow(removed, "user-1").ok());
    // Removing the task cancels its pending run but keeps it, so the snapshot lists a run whose
    // task is no longer among the tasks.
    ASSERT_TRUE(tasks->remove(removed, "user-1").ok());

    const Json mine = tasks->snapshot("user-1");
    // Pins the exact set of keys: the ten checked below, so an added key fails here. With no owner
    // the same ten remain, with empty lists.
    EXPECT_EQ(mine.size(), 10u);
    EXPECT_EQ(mine["schemaVersion"], 1);
    EXPECT_EQ(mine["revision"], tasks->state().revision);
    EXPECT_EQ(mine["ownerId"], "user-1");
    ASSERT_EQ(mine["tasks"].size(), 1u);
    EXPECT_EQ(mine["tasks"][0]["id"], kept);
    ASSERT_EQ(mine["runs"].size(), 1u);
    EXPECT_EQ(mine["runs"][0]["taskId"], removed);
    EXPECT_EQ(mine["runs"][0]["status"], "cancelled");
    EXPECT_EQ(mine["localOnly"], true);
    EXPECT_EQ(mine["automaticGraceSeconds"], 300);
    EXPECT_EQ(mine["runtimeReady"], true);
    EXPECT_EQ(mine["rendererReady"], true);
    EXPECT_TRUE(mine["storageError"].is_null());

    const Json nobody = tasks->snapshot(std::nullopt);
    EXPECT_EQ(nobody.size(), 10u);
    EXPECT_TRUE(nobody["ownerId"].is_null());
    EXPECT_TRUE(nobody["tasks"].empty());
    EXPECT_TRUE(nobody["runs"].empty());
}

}  // namespace
}  // namespace velmora::testing
