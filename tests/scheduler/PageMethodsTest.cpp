// The seven scheduled-task page methods through the agent host's dispatcher,
// with the real component behind the host's interface and a fake account.
#include "host/HostTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "runs/DesktopRuns.h"
#include "scheduler/SchedulerTestSupport.h"

namespace velmora::testing {
namespace {

// Signed in as far as the session goes, but without a user id.
class AccountWithoutUser : public FakeAccountBridge {
public:
    // The session still counts as signed in, so only the missing id can bring about the refusal.
    std::optional<std::string> authenticatedUserId() const override { return std::nullopt; }
};

// Tests call page methods by name through the host and read back its replies. Fakes swapped as a
// whole, such as fakes.account, must be replaced before makeHostWith, because that is where the
// components are collected. Contents of a fake already in use, such as its workspaces or sign-in
// state, can be changed afterwards.
class ScheduledPageMethodsTest : public HostTest {
protected:
    // Set realRuns before calling this; it is read once, while the components are put together.
    // The assertion inside returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE as well, or they would go on without a host.
    void makeHostWith(Tasks::Environment environment = {}) {
        if (!environment.timeZones) environment.timeZones = systemZones();
        auto c = fakes.components();
        c.scheduledTasks = scheduledTasksFactory(std::move(environment));
        if (realRuns) c.runs = [](std::weak_ptr<DesktopAgentHost> host) { return DesktopRuns::make(std::move(host)); };
        ASSERT_NO_FATAL_FAILURE(makeHost(std::move(c)));
        // Needed for running a task: with the flag off, runScheduledTaskNow answers
        // SCHEDULE_RUNTIME_UNAVAILABLE.
        host->state().sidecarReady = true;
    }
    // The application's runs in place of the stand-in, and their records.
    bool realRuns = false;
    DesktopRuns::Records& runRecords() { return static_cast<DesktopRuns&>(host->runs()).records(); }
    // Calls a method and returns its reply.
    Json reply(const std::string& method, const Json& args = Json::array()) {
        // Counted before the call, so the wait is for one reply more than there were. Taking the
        // last reply as the answer relies on no other call being outstanding.
        const std::size_t before = replies().size();
        call(method, args);
        waitForReplies(before + 1);
        return replies().back();
    }
    // For calls that must succeed. A failure is recorded with the whole reply but does not stop
    // the test, and the value returned is then null.
    Json result(const std::string& method, const Json& args = Json::array()) {
        Json r = reply(method, args);
        EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
        return r["result"];
    }
    // Relies on a newly saved task standing last in the snapshot. With two saves in a row, the
    // second call returns the second task's id. An empty string means that nothing was stored.
    std::string savedTaskId(const Json& task = dailyTask()) {
        Json snapshot = result("saveScheduledTask", Json::array({task}));
        return snapshot["tasks"].empty() ? std::string() : snapshot["tasks"].back()["id"].get<std::string>();
    }
};

// One host serves the whole table, so state carries over from case to case: the two tasks made
// here, the flags the arrange steps set and the failing writer. The last cases depend on their
// order.
TEST_F(ScheduledPageMethodsTest, EachFailureReachesThePageWithItsCodeAndMessage) {
    // Shared between the test and the writer stored in the component. It stays false while the
    // tasks below are saved and turns true only in the "write" case.
    std::shared_ptr<bool> failWrites = std::make_shared<bool>(false);
    Tasks::Environment environment;
    environment.writer = [failWrites](std::string_view data, const fs::path& file) -> ScheduledTasksResult<void> {
        // This message is shorter than the one the "write" case expects, so the case also shows
        // that the page gets wording of its own for a failed save.
        if (*failWrites) return Failure<DesktopScheduledTasksError>{{"SCHEDULE_SAVE_FAILED", "The schedule was not saved."}};
        return Tasks::atomicWrite(data, file);
    };
    ASSERT_NO_FATAL_FAILURE(makeHostWith(environment));
    // Makes root-1 a known project. No conversation has root-2, which is why the workspace cases
    // are denied.
    fakes.workspaces->conversationWorkspaces["conversation-1"] = {{"rootId", "root-1"}, {"path", "/tmp"}};
    result("scheduledTasksRendererReady");
    const std::string paused = savedTaskId();
    // Sent without "enabled", which pauses the task. It never gets a run, so the later run-now
    // cases on it cannot fail with SCHEDULE_RUN_ACTIVE instead of the error they expect.
    result("setScheduledTaskEnabled", Json::array({Json{{"id", paused}}}));
    const std::string busy = savedTaskId(dailyTask(10));
    // Nothing dispatches or closes this run, so it is still active when the "active run" case asks
    // for a second one.
    result("runScheduledTaskNow", Json{{"id", busy}});

    // An empty arrange means no preparation, and an empty code means that the call must succeed.
    struct Case {
        const char* label;
        std::string method;
        Json args;
        std::function<void()> arrange;
        std::string code;
        std::string message;
    };
    // Starts from a valid task and applies one change, so the error can be put down to that change
    // alone.
    auto task = [](std::function<void(Json&)> change) {
        Json t = dailyTask();
        change(t);
        return Json::array({t});
    };
    const std::vector<Case> cases = {
        {"unknown workspace", "saveScheduledTask", task([](Json& t) { t["workspaceRootId"] = "root-2"; }), {},
         "WORKSPACE_DENIED", "Select a previously authorized project."},
        {"workspace checked before the task", "saveScheduledTask",
         Json::array({Json{{"workspaceRootId", "root-2"}}}), {}, "WORKSPACE_DENIED",
         "Select a previously authorized project."},
        {"no name", "saveScheduledTask", task([](Json& t) { t.erase("name"); }), {}, "SCHEDULE_INVALID",
         "Enter a task name, instructions, model, and schedule."},
        {"zone", "saveScheduledTask", task([](Json& t) { t["schedule"]["timeZone"] = "localtime"; }), {},
         "SCHEDULE_INVALID", "Choose a supported schedule and time zone."},
        {"once in the past", "saveScheduledTask",
         task([](Json& t) { t["schedule"] = Json{{"kind", "once"}, {"timeZone", "Etc/UTC"}, {"onceAt", 1}}; }), {},
         "SCHEDULE_INVALID", "Choose a future date and time."},
        {"time", "saveScheduledTask", task([](Json& t) { t["schedule"]["hour"] = 9.5; }), {}, "SCHEDULE_INVALID",
         "Choose a valid time."},
        {"weekdays", "saveScheduledTask", task([](Json& t) { t["schedule"]["kind"] = "weekly"; }), {},
         "SCHEDULE_INVALID", "Choose at least one weekday."},
        {"model", "saveScheduledTask", task([](Json& t) { t["model"]["sourceKind"] = "USER_API"; }), {},
         "SCHEDULE_MODEL_INVALID", "Choose an available model."},
        {"identity", "saveScheduledTask", task([](Json& t) { t["id"] = "not-a-uuid"; }), {}, "SCHEDULE_INVALID",
         "Invalid task identity."},
        {"missing task", "removeScheduledTask", Json::array({Json{{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}}}),
         {}, "SCHEDULE_TASK_MISSING", "This scheduled task is unavailable."},
        {"no id", "runScheduledTaskNow", Json::array(), {}, "SCHEDULE_TASK_MISSING",
         "This scheduled task is unavailable."},
        {"active run", "runScheduledTaskNow", Json::array({Json{{"id", busy}}}), {}, "SCHEDULE_RUN_ACTIVE",
         "This task already has an active or unconfirmed run."},
        {"runtime not ready", "runScheduledTaskNow", Json::array({Json{{"id", paused}}}),
         [this] { host->state().sidecarReady = false; }, "SCHEDULE_RUNTIME_UNAVAILABLE",
         "Open Velmora and reconnect the local agent before running this task."},
        {"shutting down", "runScheduledTaskNow", Json::array({Json{{"id", paused}}}),
         [this] {
             // Undoes the previous case. Both expect the same code, so with the agent still not
             // ready this one would pass without testing the shutdown flag.
             host->state().sidecarReady = true;
             host->state().shuttingDown = true;
         },
         "SCHEDULE_RUNTIME_UNAVAILABLE", "Open Velmora and reconnect the local agent before running this task."},
        {"write", "setScheduledTaskEnabled", Json::array({Json{{"id", paused}, {"enabled", true}}}),
         [&] {
             // Ends the shutdown so that the call gets as far as the writer. Writes keep failing
             // from here on, so the success of the last case proves that it wrote nothing.
             host->state().shuttingDown = false;
             *failWrites = true;
         },
         "SCHEDULE_SAVE_FAILED", "The schedule was not saved. No new run will be dispatched."},
        // Nothing to close, so nothing to write: answered with the snapshot.
        {"closing no run", "failScheduledTaskBeforeDispatch", Json::array({Json{{"runId", ""}}}), {}, "", ""},
    };
    for (const auto& c : cases) {
        if (c.arrange) c.arrange();
        Json r = reply(c.method, c.args);
        if (c.code.empty()) {
            EXPECT_EQ(r["ok"], true) << c.label << ": " << r.dump();
            continue;
        }
        EXPECT_EQ(r["ok"], false) << c.label;
        // Compares the error as a whole, so a right code with a wrong message fails too.
        EXPECT_EQ(r["error"], error(c.code, c.message)) << c.label;
    }
}

TEST_F(ScheduledPageMethodsTest, ASignedInSessionWithoutAUserIsAskedToSignIn) {
    fakes.account = std::make_shared<AccountWithoutUser>();
    ASSERT_NO_FATAL_FAILURE(makeHostWith());
    // Saving without a task also gets the sign-in error, so the account is checked before the
    // arguments.
    for (const char* method : {"listScheduledTasks", "saveScheduledTask", "scheduledTasksRendererReady"}) {
        Json r = reply(method);
        EXPECT_EQ(r["error"], error("authentication_required", "Sign in to Velmora first.")) << method;
    }
    // The host holds this same object, so the change takes effect without making a new host.
    fakes.account->signedIn = false;
    EXPECT_EQ(reply("listScheduledTasks")["error"]["code"], "authentication_required");
}

TEST_F(ScheduledPageMethodsTest, WithoutAStoreListingStillAnswersAndChangesAreRefused) {
    struct Case {
        const char* label;
        // Works in two steps: the outer function may prepare the support folder, and the factory
        // it returns is what the host calls while being made.
        std::function<DesktopAgentHost::FallibleFactory<DesktopScheduledTasksSeam>(const fs::path& base)> factory;
        std::string code;
    };
    const std::vector<Case> cases = {
        // Another process holds the store.
        {"locked",
         [](const fs::path&) {
             return [](const fs::path& folder) {
                 // The holder lives until the return value has been made, so the second attempt
                 // meets a store that is still held. Without the check below, a failed first
                 // attempt would leave nothing to be locked out by.
                 auto holder = scheduledTasksFactory({})(folder);
                 EXPECT_TRUE(holder.ok());
                 return scheduledTasksFactory({})(folder);
             };
         },
         "SCHEDULE_STORE_LOCKED"},
        // The folder cannot be made: that is no scheduled-task error.
        {"no folder",
         [](const fs::path& base) {
             // A regular file stands where a parent folder is needed, so "inside" cannot be
             // created. The temporary stream closes at the end of the statement. The inner lambda
             // copies base because it runs later, when the host is made.
             std::ofstream(base / "a-file") << "x";
             return [base](const fs::path&) { return scheduledTasksFactory({})(base / "a-file" / "inside"); };
         },
         "SCHEDULE_STORE_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host.reset();
        auto components = fakes.components();
        components.scheduledTasks = c.factory(supportRoot());
        ASSERT_NO_FATAL_FAILURE(makeHost(std::move(components)));
        ASSERT_EQ(host->scheduledTasks(), nullptr);
        for (const char* method : {"listScheduledTasks", "scheduledTasksRendererReady"}) {
            // The snapshot is compared whole: it still names the signed-in user, and it has no
            // rendererReady or runtimeReady entry.
            const Json expected{{"schemaVersion", 1}, {"revision", 0},     {"ownerId", "user-1"},  {"tasks", Json::array()},
                                {"runs", Json::array()}, {"localOnly", true}, {"storageError", c.code}};
            EXPECT_EQ(result(method), expected) << method;
        }
        // Called without arguments. With a working store, runScheduledTaskNow would answer
        // SCHEDULE_TASK_MISSING here, so the storage check comes first.
        for (const char* method : {"saveScheduledTask", "setScheduledTaskEnabled", "removeScheduledTask",
                                   "runScheduledTaskNow", "failScheduledTaskBeforeDispatch"}) {
            EXPECT_EQ(reply(method)["error"],
                      error(c.code, "Scheduled task storage is unavailable. Existing data was preserved."))
                << method;
        }
    }
}

TEST_F(ScheduledPageMethodsTest, TheMethodsManageTheSignedInUsersTasks) {
    ASSERT_NO_FATAL_FAILURE(makeHostWith());
    fakes.workspaces->conversationWorkspaces["conversation-1"] = {{"rootId", "root-1"}};

    // Arguments come from the first object of the arguments, else the arguments.
    Json task = dailyTask();
    task["workspaceRootId"] = "root-1";
    Json saved = result("saveScheduledTask", task);
    ASSERT_EQ(saved["tasks"].size(), 1u);
    const std::string id = saved["tasks"][0]["id"];
    EXPECT_EQ(saved["tasks"][0]["workspaceRootId"], "root-1");
    EXPECT_EQ(saved["ownerId"], "user-1");
    EXPECT_EQ(saved["runtimeReady"], true);
    EXPECT_EQ(eventsOfKind("scheduled_tasks_changed").size(), 1u);

    // No "enabled": the task is paused.
    Json paused = result("setScheduledTaskEnabled", Json::array({Json{{"id", id}}, "ignored"}));
    EXPECT_EQ(paused["tasks"][0]["enabled"], false);
    EXPECT_EQ(paused["tasks"][0]["pausedReason"], "SCHEDULE_PAUSED");

    // The page is ready: a snapshot with the flag set.
    Json ready = result("scheduledTasksRendererReady");
    EXPECT_EQ(ready["rendererReady"], true);

    // Run now is offered to the page at once.
    clearEvaluations();
    // The task was paused above and still gets a run: pausing does not block running it by hand.
    Json ran = result("runScheduledTaskNow", Json::array({Json{{"id", id}}}));
    ASSERT_EQ(ran["runs"].size(), 1u);
    const std::string runId = ran["runs"][0]["id"];
    auto due = eventsOfKind("scheduled_task_due");
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0]["run"]["id"], runId);

    // The page could not start it: closed with the default code.
    Json closed = result("failScheduledTaskBeforeDispatch", Json::array({Json{{"runId", runId}}}));
    EXPECT_EQ(closed["runs"][0]["status"], "failed");
    EXPECT_EQ(closed["runs"][0]["code"], "SCHEDULE_SETUP_FAILED");

    // Any other argument value counts as an empty object.
    EXPECT_EQ(reply("removeScheduledTask", "text")["error"]["code"], "SCHEDULE_TASK_MISSING");
    Json removed = result("removeScheduledTask", Json::array({Json{{"id", id}}}));
    EXPECT_TRUE(removed["tasks"].empty());
    // Removing a task keeps the record of its closed run.
    EXPECT_EQ(removed["runs"].size(), 1u);
    EXPECT_EQ(result("listScheduledTasks"), removed);
}

// The run start road's side, and the host's replies and lifecycle calls that
// reach the bookkeeping.
TEST_F(ScheduledPageMethodsTest, TheHostShowsResultsAndLostRunsToTheBookkeeping) {
    // Must come before makeHostWith, since runRecords below casts to the real type.
    realRuns = true;
    ASSERT_NO_FATAL_FAILURE(makeHostWith());
    const std::string id = savedTaskId();
    result("scheduledTasksRendererReady");
    Json ran = result("runScheduledTaskNow", Json::array({Json{{"id", id}}}));
    const Json run = ran["runs"][0];
    const std::string runId = run["id"];
    auto& tasks = *host->scheduledTasks();
    EXPECT_TRUE(tasks.containsRun(runId));
    EXPECT_FALSE(tasks.wasDispatched(runId));

    Json request = validModel();
    request["runId"] = runId;
    request["scheduledTaskRunId"] = runId;
    request["scheduledTaskId"] = id;
    request["conversationId"] = run["conversationId"];
    request["prompt"] = "Summarise the news.";
    request["productMode"] = "work";
    // The 6 is the run's generation. The reply further down carries the same number, and it is
    // what gets registered when the page reloads.
    ASSERT_TRUE(tasks.markDispatch(request, "user-1", 6).ok());
    EXPECT_TRUE(tasks.wasDispatched(runId));
    // The same request a second time is refused, so a run cannot be dispatched twice.
    auto again = tasks.markDispatch(request, "user-1", 6);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().source, ErrorSource::ScheduledTasks);
    EXPECT_EQ(again.error().code, "SCHEDULE_DISPATCH_DENIED");

    // A reply carrying the run's id moves it on.
    host->resolve("poll-1", Json{{"runId", runId}, {"generation", 6}, {"events", Json::array()}});
    // Runs the work queued for the main thread, so that the reply has reached the bookkeeping
    // before the status is read.
    dispatch::drainMain();
    EXPECT_EQ(result("listScheduledTasks")["runs"][0]["status"], "running");

    // The renderer's loss leaves its fate unknown and pauses the task.
    host->handleRendererProcessTerminated();
    Json after = result("listScheduledTasks");
    EXPECT_EQ(after["runs"][0]["status"], "unknown");
    EXPECT_EQ(after["tasks"][0]["pausedReason"], "SCHEDULE_RUN_UNCONFIRMED");
    EXPECT_EQ(after["rendererReady"], false);

    // The page reloads: runs with a generation are registered for it.
    result("scheduledTasksRendererReady");
    // The 6 given to markDispatch has outlasted the renderer's loss and is now in the run records.
    EXPECT_EQ(runRecords().runGenerations.at(runId), 6);
    runRecords().runGenerations[runId] = 9;  // an entry already there is kept
    result("scheduledTasksRendererReady");
    EXPECT_EQ(runRecords().runGenerations.at(runId), 9);

    // A failed send after admission.
    ASSERT_TRUE(tasks.failBeforeDispatch(runId, "user-1", "X", "failed").ok());  // not pending: nothing
    tasks.dispatchUnconfirmed(runId);  // already unknown: nothing
    // Neither call changed the status: once a run is unknown, a late report of a failed send does
    // not turn it into a failed one.
    EXPECT_EQ(result("listScheduledTasks")["runs"][0]["status"], "unknown");
}

}  // namespace
}  // namespace velmora::testing
