// Dispatch bookkeeping as the run start road uses it: admission of a start
// request, closing runs never sent, the results the page receives, and runs
// whose fate is lost.
#include "scheduler/SchedulerTestSupport.h"

namespace velmora::testing {
namespace {

// The three denial texts below and this one share a single error code, so the message is what
// tells a test which comparison refused the request.
const char* const kNotAgain = "This scheduled run cannot be sent again.";
const char* const kModelChanged = "The scheduled model identity changed.";
const char* const kScopeChanged = "The scheduled run scope changed.";
const char* const kContextChanged = "The scheduled context changed.";

DesktopScheduledTasksError denied(const char* message) { return {"SCHEDULE_DISPATCH_DENIED", message}; }

// Fixture for runs that are pending or already dispatched. It puts a counting writer under the
// store that can be told to fail, so tests can check how many writes a call makes and what a run
// looks like when its write fails. GoogleTest builds a new fixture for each test, so neither the
// counter nor the failure switch carries over.
class DispatchTest : public ScheduledTasksTest {
protected:
    void SetUp() override {
        ScheduledTasksTest::SetUp();
        // Set before openReady, so the store opened there already writes through this function.
        writer = [this](std::string_view data, const fs::path& file) -> ScheduledTasksResult<void> {
            // Counted ahead of the failure check, so a refused write counts as an attempt too.
            ++writes;
            if (failWrites) {
                return Failure<DesktopScheduledTasksError>{{"SCHEDULE_SAVE_FAILED", "The schedule was not saved."}};
            }
            return Tasks::atomicWrite(data, file);
        };
        // A fatal failure inside a helper only leaves that helper. The macro makes SetUp return as
        // well, and the test body is then skipped.
        ASSERT_NO_FATAL_FAILURE(openReady());
    }
    // A new task and a pending manual run of it.
    Tasks::Run pendingRun(const Json& task = dailyTask()) {
        // Each call saves a task of its own, so runs made in one test never share a task. The new
        // run is expected at the end of the list. EXPECT is used because ASSERT macros cannot
        // appear in a function that returns a value.
        const std::string id = saveTask(task);
        EXPECT_TRUE(tasks->runNow(id, "user-1").ok());
        return tasks->state().runs.back();
    }
    // The default generation matches the 4 in the results that tests pass to observe. The run is
    // read again after admission because the local copy still says pending.
    Tasks::Run dispatchedRun(std::int64_t generation = 4) {
        Tasks::Run run = pendingRun();
        EXPECT_TRUE(tasks->markDispatch(startRequestFor(run), "user-1", generation).ok());
        return current(run.id);
    }
    // Returns a copy, so a run fetched earlier can be compared with its later state. An id that is
    // not found throws, which fails the test.
    Tasks::Run current(const std::string& runId) const {
        for (const auto& run : tasks->state().runs) {
            if (run.id == runId) return run;
        }
        throw std::runtime_error("no run " + runId);
    }
    // No value means admitted, so EXPECT_FALSE(admit(...)) expects success and a value is the
    // refusal itself.
    std::optional<DesktopScheduledTasksError> admit(const Json& request, const std::string& owner = "user-1") {
        auto admitted = tasks->markDispatch(request, owner, 4);
        if (admitted.ok()) return std::nullopt;
        return admitted.error();
    }

    int writes = 0;
    bool failWrites = false;
};

TEST_F(DispatchTest, AdmissionComparesTheRequestWithTheStoredRun) {
    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        std::optional<DesktopScheduledTasksError> expected;  // none: admitted
        // Last and defaulted, so only the row about ownership has to name it.
        std::string owner = "user-1";
    };
    // Each row changes one thing in a request that would otherwise be admitted. Forms that carry
    // nothing pass: an empty workspace, an empty skill list, a null profile. For context, presence
    // can be enough to refuse: an empty profile object and a profileBuilder of false are both
    // denied. Types matter as well: a skill list of [1] is refused while the plain string
    // "skill-1" is not looked at, and a credit fallback counts as enabled for true but not for the
    // text "true".
    const std::vector<Case> cases = {
        {"exact", [](Json&) {}, std::nullopt},
        {"other label", [](Json& r) { r["modelLabel"] = "Renamed"; }, std::nullopt},
        {"no label", [](Json& r) { r.erase("modelLabel"); }, std::nullopt},
        {"keys not looked at", [](Json& r) { r["attachments"] = Json::array({1}); }, std::nullopt},
        {"another owner's run", [](Json&) {}, denied(kNotAgain), "user-2"},
        {"no run id", [](Json& r) { r.erase("runId"); }, denied(kNotAgain)},
        {"no scheduled run id", [](Json& r) { r.erase("scheduledTaskRunId"); }, denied(kNotAgain)},
        {"other task id", [](Json& r) { r["scheduledTaskId"] = "other"; }, denied(kNotAgain)},
        {"other conversation", [](Json& r) { r["conversationId"] = "chat-1"; }, denied(kNotAgain)},
        {"prompt off by one character", [](Json& r) { r["prompt"] = r["prompt"].get<std::string>() + "!"; },
         denied(kNotAgain)},
        {"product mode", [](Json& r) { r["productMode"] = "chat"; }, denied(kNotAgain)},
        {"model id", [](Json& r) { r["modelId"] = "model-2"; }, denied(kModelChanged)},
        {"missing connection", [](Json& r) { r.erase("connectionId"); }, denied(kModelChanged)},
        {"service tier as number", [](Json& r) { r["serviceTier"] = 1; }, denied(kModelChanged)},
        {"user model flag", [](Json& r) { r["useUserModel"] = false; }, denied(kScopeChanged)},
        {"workspace", [](Json& r) { r["workspaceRootId"] = "root-1"; }, denied(kScopeChanged)},
        {"empty workspace", [](Json& r) { r["workspaceRootId"] = ""; }, std::nullopt},
        {"skills", [](Json& r) { r["skillIds"] = Json::array({"skill-1"}); }, denied(kScopeChanged)},
        {"skills of another type", [](Json& r) { r["skillIds"] = Json::array({1}); }, denied(kScopeChanged)},
        {"no skills", [](Json& r) { r["skillIds"] = Json::array(); }, std::nullopt},
        {"skills not a list", [](Json& r) { r["skillIds"] = "skill-1"; }, std::nullopt},
        {"history", [](Json& r) { r["history"] = Json::array({Json::object()}); }, denied(kScopeChanged)},
        {"empty history", [](Json& r) { r["history"] = Json::array(); }, std::nullopt},
        {"credit fallback", [](Json& r) { r["publicCreditFallback"] = Json{{"enabled", true}}; }, denied(kScopeChanged)},
        {"credit fallback off", [](Json& r) { r["publicCreditFallback"] = Json{{"enabled", "true"}}; }, std::nullopt},
        {"null profile", [](Json& r) { r["context"] = Json{{"profile", nullptr}, {"knowledge", Json::array()}}; },
         std::nullopt},
        {"empty profile", [](Json& r) { r["context"] = Json{{"profile", Json::object()}}; }, denied(kContextChanged)},
        {"builder", [](Json& r) { r["context"] = Json{{"profileBuilder", false}}; }, denied(kContextChanged)},
        {"knowledge", [](Json& r) { r["context"] = Json{{"knowledge", Json::array({"doc"})}}; },
         denied(kContextChanged)},
        {"context not an object", [](Json& r) { r["context"] = "profile"; }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new run for each row, because an admitted run could not be offered again to the next
        // one.
        const Tasks::Run run = pendingRun();
        Json request = startRequestFor(run);
        c.change(request);
        EXPECT_EQ(admit(request, c.owner), c.expected) << c.label;
        const Tasks::Run after = current(run.id);
        if (c.expected) {
            // The whole run is compared, so a refusal may not touch any field, not just the
            // status.
            EXPECT_EQ(after, run) << c.label;
            EXPECT_FALSE(tasks->wasDispatched(run.id)) << c.label;
            continue;
        }
        EXPECT_EQ(after.status, "dispatching") << c.label;
        EXPECT_EQ(after.generation, 4) << c.label;
        EXPECT_EQ(after.dispatchedAt, nowMillis()) << c.label;
    }
}

TEST_F(DispatchTest, AnAdmittedRunIsOnDiskBeforeAdmissionReturnsAndCannotBeSentAgain) {
    const Tasks::Run run = pendingRun();
    const Json request = startRequestFor(run);
    // Drops the notifications from saving the task and creating the run, so the count below covers
    // admission alone.
    changes.clear();
    ASSERT_FALSE(admit(request));
    // Reads the file itself, since the state in memory would not show whether the write had
    // happened. If the admission were not stored before the start is sent, a restart in between
    // would find the run still pending and could send it twice.
    auto stored = json::parse(readFile(storeFile()));
    ASSERT_TRUE(stored);
    const Json& onDisk = (*stored)["runs"].back();
    EXPECT_EQ(onDisk["id"], run.id);
    EXPECT_EQ(onDisk["status"], "dispatching");
    EXPECT_EQ(onDisk["generation"], 4);
    EXPECT_EQ(onDisk["dispatchedAt"], nowMillis());
    EXPECT_EQ(changes.size(), 1u);

    // The identical request is refused now because the run is no longer pending.
    EXPECT_EQ(admit(request), denied(kNotAgain));
    EXPECT_TRUE(tasks->containsRun(run.id));
    EXPECT_TRUE(tasks->wasDispatched(run.id));
    // An id that no run has answers false to both questions.
    EXPECT_FALSE(tasks->containsRun("16fd2706-8baf-433b-82eb-8c7fada847da"));
    EXPECT_FALSE(tasks->wasDispatched("16fd2706-8baf-433b-82eb-8c7fada847da"));
}

TEST_F(DispatchTest, AdmissionNeedsTheRuntimeAndThePage) {
    // Each function takes away one condition for sending: the system being awake, the runtime
    // being started, the page being loaded, or the feature being available to the user.
    for (auto notReady : std::vector<std::function<void()>>{
             [&] { sleepWake->sleep(); }, [&] { tasks->stop(); }, [&] { tasks->rendererDidTerminate(); },
             [&] { tasks->setAvailability("user-1", false, std::nullopt); }}) {
        tasks->start();
        const Tasks::Run run = pendingRun();
        // The run is created while everything is ready, so the refusal can only come from the
        // condition removed here.
        notReady();
        EXPECT_EQ(admit(startRequestFor(run)), denied(kNotAgain));
        EXPECT_EQ(current(run.id).status, "pending");
        // Restores all four conditions whichever was taken away. The same run is then admitted,
        // which shows that the refusal did not use it up.
        tasks->start();
        sleepWake->wake();
        tasks->rendererDidLoad("user-1");
        tasks->setAvailability("user-1", true, std::nullopt);
        EXPECT_FALSE(admit(startRequestFor(run)));
    }
}

TEST_F(DispatchTest, AnAutomaticRunMoreThanFiveMinutesLateIsMissedInsteadOfSent) {
    // Releases the instance opened by SetUp and opens another with the clock at 08:59, one minute
    // before the task is due, so that the tick at 09:00 creates an automatic run.
    tasks.reset();
    setNow("2024-01-01T08:59:00");
    ASSERT_NO_FATAL_FAILURE(openReady());
    const std::string id = saveTask();
    setNow("2024-01-01T09:00:00");
    tasks->tick();
    ASSERT_EQ(runsOf(id).size(), 1u);
    const Tasks::Run automatic = runsOf(id)[0];
    ASSERT_EQ(automatic.status, "pending");

    // The run was due at 09:00:00, so it is now 301 seconds late, one second past the limit of
    // 300.
    setNow("2024-01-01T09:05:01");
    auto late = tasks->markDispatch(startRequestFor(automatic), "user-1", 4);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), (DesktopScheduledTasksError{"SCHEDULE_MISSED",
                                                        "The scheduled time was missed. This run was not sent."}));
    // Unlike a denial, this refusal changes the run: it is closed as missed with its own code, and
    // still does not count as dispatched.
    EXPECT_EQ(current(automatic.id).status, "missed");
    EXPECT_EQ(current(automatic.id).code, "SCHEDULE_MISSED");
    EXPECT_FALSE(tasks->wasDispatched(automatic.id));

    // A manual run has no such limit.
    const Tasks::Run manual = pendingRun(dailyTask(20));
    // One hour after the manual run was created, far beyond the five minutes that apply to
    // automatic ones.
    setNow("2024-01-01T10:05:01");
    EXPECT_FALSE(admit(startRequestFor(manual)));
}

TEST_F(DispatchTest, AFailedAdmissionWriteLeavesTheRunPending) {
    const Tasks::Run run = pendingRun();
    // Switched on only after the run exists, because saving the task and creating the run need
    // working writes.
    failWrites = true;
    auto admitted = tasks->markDispatch(startRequestFor(run), "user-1", 4);
    ASSERT_FALSE(admitted.ok());
    // The code is the writer's, but the message is not: admission adds that no new run will be
    // dispatched.
    EXPECT_EQ(admitted.error(), (DesktopScheduledTasksError{"SCHEDULE_SAVE_FAILED",
                                                            "The schedule was not saved. No new run will be dispatched."}));
    // The change is not kept in memory either, so the run stays identical to the one before the
    // attempt.
    EXPECT_EQ(current(run.id), run);
    EXPECT_FALSE(tasks->wasDispatched(run.id));
}

TEST_F(DispatchTest, ClosingARunBeforeDispatchTakesOnlyPendingRunsAndKnownStatuses) {
    struct Case {
        const char* status;
        bool closes;
    };
    // A run that was never sent cannot have completed, so "completed" is turned down although it
    // is a final status. "pending" and "unknown" do not close a run either.
    for (const Case& c : {Case{"failed", true}, Case{"stopped", true}, Case{"missed", true}, Case{"cancelled", true},
                          Case{"completed", false}, Case{"pending", false}, Case{"unknown", false}}) {
        const Tasks::Run run = pendingRun();
        // The call succeeds even when it ignores the status, so the run has to be read back to
        // learn whether it was closed.
        EXPECT_TRUE(tasks->failBeforeDispatch(run.id, "user-1", "SKILL_LIMIT", c.status).ok()) << c.status;
        const Tasks::Run after = current(run.id);
        EXPECT_EQ(after.status, c.closes ? c.status : "pending") << c.status;
        if (c.closes) {
            EXPECT_EQ(after.code, "SKILL_LIMIT");
            EXPECT_EQ(after.finishedAt, nowMillis());
        }
    }

    // Another owner's run, an unknown run and a dispatched run stay as they are.
    const Tasks::Run pending = pendingRun();
    const Tasks::Run dispatched = dispatchedRun();
    // Taken after both runs are set up, since creating and dispatching them writes too. The three
    // ignored calls must add nothing.
    const int before = writes;
    EXPECT_TRUE(tasks->failBeforeDispatch(pending.id, "user-2", "X", "failed").ok());
    EXPECT_TRUE(tasks->failBeforeDispatch("missing", "user-1", "X", "failed").ok());
    EXPECT_TRUE(tasks->failBeforeDispatch(dispatched.id, "user-1", "X", "failed").ok());
    EXPECT_EQ(writes, before);
    EXPECT_EQ(current(pending.id), pending);
    EXPECT_EQ(current(dispatched.id), dispatched);

    // Codes are cut to 120 characters.
    std::string code;
    // Each of the 200 characters takes two bytes in UTF-8. A cut at 120 characters leaves 240
    // bytes, while a cut at 120 bytes would leave 120.
    for (int i = 0; i < 200; ++i) code += "\xc3\xa9";
    // This run can still be closed because the call for the other owner left it pending.
    ASSERT_TRUE(tasks->failBeforeDispatch(pending.id, "user-1", code, "stopped").ok());
    EXPECT_EQ(current(pending.id).code->size(), 240u);

    // Only a failed write fails it.
    const Tasks::Run last = pendingRun(dailyTask(22));
    failWrites = true;
    auto failed = tasks->failBeforeDispatch(last.id, "user-1", "X", "failed");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, "SCHEDULE_SAVE_FAILED");
    EXPECT_EQ(current(last.id).status, "pending");
}

TEST_F(DispatchTest, ResultsMoveDispatchedRunsToTheirOutcome) {
    struct Case {
        const char* label;
        Json result;  // "runId" is added
        std::string status;
        std::optional<std::string> code;
    };
    // Two different codes, so a result holding both shows which event the run's code came from.
    const Json errorA{{"type", "error"}, {"code", "A"}};
    const Json errorB{{"type", "error"}, {"code", "B"}};
    // A result counts only if its generation is the number the run was dispatched with: 5, the
    // text "4" or none at all leaves the run dispatching. A refused start without a code gets
    // RUN_CAPACITY_REACHED. For terminal results, aborted and denied both become stopped, and no
    // status becomes failed. The last error event decides the code: A then B gives B, and A
    // followed by an event with the number 3 gives no code instead of falling back to A.
    const std::vector<Case> cases = {
        {"refused start", {{"generation", 4}, {"startOutcome", "not-accepted"}}, "failed", "RUN_CAPACITY_REACHED"},
        {"refused with a code", {{"generation", 4}, {"startOutcome", "not-accepted"}, {"code", "SKILL_LIMIT"}}, "failed",
         "SKILL_LIMIT"},
        {"refused, another generation", {{"generation", 5}, {"startOutcome", "not-accepted"}}, "dispatching",
         std::nullopt},
        {"no generation", {{"startOutcome", "not-accepted"}}, "dispatching", std::nullopt},
        {"generation as text", {{"generation", "4"}, {"terminal", true}}, "dispatching", std::nullopt},
        {"completed", {{"generation", 4}, {"terminal", true}, {"status", "completed"}}, "completed", std::nullopt},
        {"aborted", {{"generation", 4}, {"terminal", true}, {"status", "aborted"}}, "stopped", std::nullopt},
        {"denied", {{"generation", 4}, {"terminal", true}, {"status", "denied"}}, "stopped", std::nullopt},
        {"interrupted", {{"generation", 4}, {"terminal", true}, {"status", "interrupted"}}, "interrupted", std::nullopt},
        {"terminal without status", {{"generation", 4}, {"terminal", true}}, "failed", std::nullopt},
        {"last error event",
         {{"generation", 4}, {"terminal", true}, {"status", "failed"},
          {"events", Json::array({errorA, Json{{"type", "text_delta"}}, errorB})}},
         "failed", "B"},
        {"last error event without a text code",
         {{"generation", 4}, {"terminal", true}, {"events", Json::array({errorA, Json{{"type", "error"}, {"code", 3}}})}},
         "failed", std::nullopt},
        {"running", {{"generation", 4}, {"events", Json::array()}}, "running", std::nullopt},
        {"missing", {{"generation", 4}, {"status", "missing"}}, "dispatching", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new run for each row, because a finished run ignores further results.
        const Tasks::Run run = dispatchedRun();
        Json result = c.result;
        result["runId"] = run.id;
        tasks->observe(run.id, result);
        const Tasks::Run after = current(run.id);
        EXPECT_EQ(after.status, c.status) << c.label;
        EXPECT_EQ(after.code, c.code) << c.label;
        // The finish time is set exactly for the final statuses, so a run still dispatching or
        // running has none.
        EXPECT_EQ(after.finishedAt.has_value(), Tasks::terminal().contains(c.status)) << c.label;
    }

    // A result naming another run, or for a run that is pending or finished, is ignored.
    const Tasks::Run run = dispatchedRun();
    // The id inside the result must agree with the run it is reported for, even when generation
    // and outcome would fit.
    tasks->observe(run.id, Json{{"runId", "other"}, {"generation", 4}, {"terminal", true}});
    EXPECT_EQ(current(run.id).status, "dispatching");
    const Tasks::Run pending = pendingRun();
    tasks->observe(pending.id, Json{{"runId", pending.id}, {"terminal", true}});
    EXPECT_EQ(current(pending.id), pending);
    tasks->observe(run.id, Json{{"runId", run.id}, {"generation", 4}, {"terminal", true}, {"status", "completed"}});
    // The first outcome stands: a later failure does not replace completed.
    tasks->observe(run.id, Json{{"runId", run.id}, {"generation", 4}, {"terminal", true}, {"status", "failed"}});
    EXPECT_EQ(current(run.id).status, "completed");
}

TEST_F(DispatchTest, AResultBringsAnUnknownRunBackButLeavesItsTaskPaused) {
    const Tasks::Run run = dispatchedRun();
    // Makes the run unknown and also pauses its task, as the checks at the end of this test show.
    tasks->dispatchUnconfirmed(run.id);
    ASSERT_EQ(current(run.id).status, "unknown");
    ASSERT_EQ(current(run.id).code, "SCHEDULE_RUN_UNCONFIRMED");
    // A progress result with the right generation proves the run is alive, so it becomes running
    // and loses its code. The pause belongs to the task and is left alone.
    tasks->observe(run.id, Json{{"runId", run.id}, {"generation", 4}});
    EXPECT_EQ(current(run.id).status, "running");
    EXPECT_FALSE(current(run.id).code.has_value());
    EXPECT_FALSE(task(run.taskId).enabled);
    EXPECT_EQ(task(run.taskId).pausedReason, "SCHEDULE_RUN_UNCONFIRMED");
    // A running run is not written again for another progress result.
    const int before = writes;
    tasks->observe(run.id, Json{{"runId", run.id}, {"generation", 4}});
    EXPECT_EQ(writes, before);
}

TEST_F(DispatchTest, InterruptingMakesEveryDispatchedRunUnknownOneWriteEach) {
    const Tasks::Run first = dispatchedRun();
    const Tasks::Run second = dispatchedRun();
    const Tasks::Run third = dispatchedRun();
    // Moves the third run on to running, so the test covers interrupted runs in both states,
    // dispatching and running.
    tasks->observe(third.id, Json{{"runId", third.id}, {"generation", 4}});
    const Tasks::Run pending = pendingRun();
    const double updated = task(first.taskId).updatedAt;
    const auto next = task(first.taskId).nextRunAt;
    const int before = writes;
    changes.clear();
    tasks->interruptDispatched();
    // Three runs give three writes and three notifications, not one batch for all. The pending run
    // adds none because it was never sent.
    EXPECT_EQ(writes - before, 3);
    EXPECT_EQ(changes.size(), 3u);
    for (const auto& run : {first, second, third}) {
        EXPECT_EQ(current(run.id).status, "unknown");
        EXPECT_EQ(current(run.id).code, "SCHEDULE_RUN_UNCONFIRMED");
        EXPECT_FALSE(task(run.taskId).enabled);
        EXPECT_EQ(task(run.taskId).pausedReason, "SCHEDULE_RUN_UNCONFIRMED");
    }
    // The pause switches the task off and records the reason, but keeps its update time and its
    // next planned run.
    EXPECT_EQ(task(first.taskId).updatedAt, updated);
    EXPECT_EQ(task(first.taskId).nextRunAt, next);
    EXPECT_EQ(current(pending.id), pending);
    EXPECT_TRUE(task(pending.taskId).enabled);

    // A failed write is not reported further but shows in the snapshot.
    const Tasks::Run fourth = dispatchedRun();
    failWrites = true;
    changes.clear();
    tasks->dispatchUnconfirmed(fourth.id);
    // The run keeps its old status because the change could not be stored.
    EXPECT_EQ(current(fourth.id).status, "dispatching");
    // One notification goes out despite the failed write, and its snapshot carries the error. The
    // count is asserted first because indexing an empty list would be undefined.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["storageError"], "SCHEDULE_SAVE_FAILED");
}

}  // namespace
}  // namespace velmora::testing
