// Runs against the stand-in sidecar over its real socket, through the page
// bridge: a run started, polled to its approval, approved and ended; an abort
// that overtakes a start; a retried run's approval; conversations that go on
// in the sidecar's own session; titles; deliveries; a device check that
// fails before anything is sent; Quelt browser calls; and scheduled runs
// with the real scheduled tasks store.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "RunsTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "interfaces/RunStopAnswer.h"
#include "permissions/DesktopToolPermissions.h"
#include "scheduler/SchedulerTestSupport.h"

namespace velmora::testing {
namespace {

using Mode = DesktopToolPermissionMode;

class SidecarRunsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        bundle().linkSidecar(VELMORA_TEST_NODE, VELMORA_TEST_SIDECAR_SCRIPT);
        fs::create_directories(home());
        scenario(Json::object());

        // The application's components with a signed-in account, tool
        // permissions in a private defaults file and deliveries that ask the
        // sidecar for pending work.
        DesktopAgentHost::Components c = applicationHostComponents();
        c.accountBridge = fakes.components().accountBridge;
        c.scheduledTasks = scheduledTasks();
        UserDefaults* defaultsRef = defaults.get();
        c.toolPermissions = [defaultsRef](std::weak_ptr<DesktopAgentHost> weak) {
            return DesktopToolPermissions::make(std::move(weak), *defaultsRef);
        };
        // Both ask with the browser family's action, as the real delivery
        // does: the host's transport of the app library renames it.
        browserDelivery->pendingAction = "browser.pending";
        libraryDelivery->pendingAction = "browser.pending";
        auto made = std::make_shared<int>(0);
        auto browser = browserDelivery;
        auto library = libraryDelivery;
        c.browserDelivery = [made, browser, library]() -> std::shared_ptr<DesktopBrowserDeliverySeam> {
            return (*made)++ == 0 ? browser : library;
        };
        makeHost(std::move(c));
        host->start();
        runUntil([&] { return host->state().agentStatus == "ready"; }, 15);
        ASSERT_EQ(host->state().agentStatus, "ready");
        generation = host->supervisor()->generation();
        auto& permissions = static_cast<DesktopToolPermissions&>(host->toolPermissions());
        permissions.policy().activate("user-1");
        permissions.policy().setMode(Mode::full);
    }
    // The run records of the application's runs.
    DesktopRuns::Records& records() { return static_cast<DesktopRuns&>(host->runs()).records(); }
    void TearDown() override {
        if (host) host->stop();
        HostTest::TearDown();
    }

    // No scheduled tasks unless a test asks for them.
    virtual DesktopAgentHost::FallibleFactory<DesktopScheduledTasksSeam> scheduledTasks() { return nullptr; }

    fs::path home() const { return supportRoot() / "Support"; }
    // The stand-in's scenario, always with its request log.
    void scenario(Json members) {
        members["requestLog"] = true;
        std::ofstream(home() / "sidecar-scenario.json") << members.dump();
    }
    static Json approvalCall(const std::string& id) {
        return Json{{"toolName", "write"}, {"toolCallId", id}, {"preview", {{"commandSummary", "write " + id}}}};
    }
    std::vector<Json> logged(const std::string& action) const {
        std::vector<Json> out;
        std::ifstream in(home() / "sidecar-requests.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            auto entry = json::parse(line);
            if (entry && (*entry)["action"] == action) out.push_back((*entry)["payload"]);
        }
        return out;
    }

    // Calls a page method and waits for its reply.
    Json page(const std::string& method, const Json& argument) {
        const std::size_t before = replies().size();
        call(method, Json::array({argument}));
        waitForReplies(before + 1);
        return lastReply();
    }
    // Polls until the run is terminal; the last reply.
    Json pollToEnd(const std::string& runId) {
        Json reply;
        runUntil(
            [&] {
                reply = page("pollEvents", Json{{"runId", runId}});
                return reply["ok"] != true || reply["result"]["terminal"] == true;
            },
            15);
        return reply;
    }
    static Json conversationStart(const std::string& runId, const std::string& prompt, Json history = Json::array()) {
        return Json{{"runId", runId},      {"conversationId", "conv-1"}, {"prompt", prompt},
                    {"useUserModel", true}, {"history", std::move(history)}};
    }

    std::unique_ptr<TempDir> defaultsFolder = std::make_unique<TempDir>();
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(defaultsFolder->path() / "defaults.json");
    std::shared_ptr<StepJournal> deliveries = std::make_shared<StepJournal>();
    std::shared_ptr<RecordingDelivery> browserDelivery = std::make_shared<RecordingDelivery>("browser", deliveries);
    std::shared_ptr<RecordingDelivery> libraryDelivery = std::make_shared<RecordingDelivery>("library", deliveries);
    std::int64_t generation = 0;
};

TEST_F(SidecarRunsTest, ARunIsStartedPolledApprovedAndEnded) {
    scenario(Json{{"approvalEvents", Json::array({approvalCall("call-1")})}});
    const std::string runId = uuid::make();
    Json started = page("startRun", conversationStart(runId, "hello there"));
    ASSERT_EQ(started["ok"], true) << started;
    EXPECT_EQ(started["result"]["runId"], runId);
    EXPECT_EQ(host->session().publicRuntimeStatus()["lastRunId"], runId);

    Json last = pollToEnd(runId);
    ASSERT_EQ(last["ok"], true) << last;
    const auto approved = logged("run.approve");
    ASSERT_EQ(approved.size(), 1u);
    EXPECT_EQ(approved[0]["runId"], runId);
    EXPECT_EQ(approved[0]["toolCallId"], "call-1");
    EXPECT_EQ(approved[0]["generation"], generation);
    EXPECT_EQ(last["result"]["events"].back()["type"], "run_completed");

    // The end closed the run's approvals and its Quelt browser session.
    EXPECT_TRUE(records().endedApprovalRuns.count(runKey(generation, runId)));
    EXPECT_FALSE(host->runRecords().validToolRun(runId, generation));
    runUntil([&] { return !logged("mcp.browser-close").empty(); });
    EXPECT_EQ(logged("mcp.browser-close")[0], (Json{{"runId", runId}, {"interrupted", false}}));
    // Every poll drove both deliveries.
    EXPECT_GE(logged("browser.pending").size(), 2u);
    EXPECT_EQ(logged("browser.pending").size(), logged("app-library.pending").size());
}

TEST_F(SidecarRunsTest, AnInspectPollsNoDelivery) {
    const std::string runId = uuid::make();
    ASSERT_EQ(page("startRun", conversationStart(runId, "look"))["ok"], true);
    Json inspected = page("inspectRun", Json{{"runId", runId}});
    ASSERT_EQ(inspected["ok"], true) << inspected;
    EXPECT_TRUE(logged("browser.pending").empty());
    EXPECT_TRUE(logged("app-library.pending").empty());
    EXPECT_EQ(logged("run.inspect").size(), 1u);
}

TEST_F(SidecarRunsTest, AnAbortDuringTheStartWorkerAnswersTheStart) {
    const std::string runId = uuid::make();
    // The worker waits for the main queue before it looks for an abort; the
    // page's abort is handled first.
    const Json startArgs = Json::array({conversationStart(runId, "never")});
    host->runs().startRun("start-1", &startArgs);
    const Json abortArgs = Json::array({Json{{"runId", runId}}});
    host->runs().abortRun("abort-1", &abortArgs);
    waitForReplies(2);
    // Nothing of the run reached the sidecar, and nothing is asked of it:
    // both get the abort's answer, that the run stopped before it went out.
    for (const Json& reply : replies()) {
        EXPECT_EQ(reply["ok"], true) << reply;
        EXPECT_EQ(reply["result"], stoppedBeforeItWentOut(runId, generation));
    }
    EXPECT_TRUE(logged("run.start").empty());
    EXPECT_TRUE(logged("run.abort").empty());
    EXPECT_TRUE(records().pendingStartRequests.empty());
}

TEST_F(SidecarRunsTest, ARetriedRunsFirstApprovalIsDecided) {
    const std::string runId = uuid::make();
    ASSERT_EQ(page("startRun", conversationStart(runId, "again"))["ok"], true);
    pollToEnd(runId);

    scenario(Json{{"approvalEvents", Json::array({approvalCall("call-r")})}});
    Json retried = page("retryLastFailed", Json{{"runId", runId}});
    ASSERT_EQ(retried["ok"], true) << retried;
    const std::string newRunId = retried["result"]["runId"];
    EXPECT_NE(newRunId, runId);
    EXPECT_EQ(host->session().publicRuntimeStatus()["lastRunId"], newRunId);

    Json last = pollToEnd(newRunId);
    ASSERT_EQ(last["ok"], true) << last;
    const auto approved = logged("run.approve");
    ASSERT_EQ(approved.size(), 1u);
    EXPECT_EQ(approved[0]["runId"], newRunId);
    EXPECT_TRUE(logged("run.deny").empty());
}

TEST_F(SidecarRunsTest, AConversationGoesOnInTheSidecarsSession) {
    const std::string first = uuid::make();
    ASSERT_EQ(page("startRun", conversationStart(first, "first question"))["ok"], true);
    pollToEnd(first);

    // The next turn: the session holds the first question, so nothing of
    // the page's history is sent again.
    const Json history = Json::array({Json{{"role", "user"}, {"text", "first question"}},
                                      Json{{"role", "assistant"}, {"text", "first answer"}}});
    const std::string second = uuid::make();
    ASSERT_EQ(page("startRun", conversationStart(second, "second question", history))["ok"], true);
    Json sent = logged("run.start").back();
    EXPECT_EQ(sent["history"], Json::array());
    EXPECT_EQ(sent["historyAnchor"]["userCount"], 1);
    EXPECT_FALSE(sent.contains("nativeRegeneration"));
    EXPECT_FALSE(logged("local-context.receipt").back().contains("history"));

    // The same turn again regenerates its answer.
    const std::string regenerated = uuid::make();
    ASSERT_EQ(page("startRun", conversationStart(regenerated, "second question", history))["ok"], true);
    EXPECT_EQ(logged("run.start").back()["nativeRegeneration"], true);

    // An edited earlier question is refused; the session is kept.
    Json edited = history;
    edited[0]["text"] = "first question, edited";
    Json refused = page("startRun", conversationStart(uuid::make(), "third", edited));
    EXPECT_EQ(refused["error"]["code"], "PI_SESSION_HISTORY_CONFLICT");
    EXPECT_EQ(logged("run.start").size(), 3u);

    // The conversation has a title now.
    Json title = page("generateConversationTitle", Json{{"runId", first}, {"conversationId", "conv-1"}});
    EXPECT_EQ(title["result"]["status"], "ready");
    EXPECT_EQ(title["result"]["title"], "first question");
}

TEST_F(SidecarRunsTest, QueltCallsReachTheSidecarWhileTheRunIsBound) {
    const std::string runId = uuid::make();
    ASSERT_EQ(page("startRun", conversationStart(runId, "browse"))["ok"], true);
    // A tool call on a worker, as the browser delivery makes it.
    auto perform = [&](const Json& input, const std::function<void()>& meanwhile = nullptr) {
        return onWorkerThread([&] { return host->runs().performBrowser(runId, "conv-1", generation, input); },
                              [&](const std::function<bool()>& done) {
                                  if (meanwhile) meanwhile();
                                  runUntil(done, 15);
                              });
    };
    auto quelt = [](const std::string& tool) {
        return Json{{"action", "quelt"}, {"mcpTool", tool}, {"arguments", {{"topic", "tabs"}}}};
    };

    EXPECT_EQ(perform(quelt("doctor")),
              (Json{{"error", "QUELT_NOT_CONFIGURED"},
                    {"message", "Connect Quelt in Settings > Tools and connections first."}}));
    ASSERT_TRUE(host->mcpConfigurationStore()->saveMcpConfiguration(Json{{"name", "Quelt"}, {"url", "quelt://local"}}).ok());

    // A read-only tool asks nothing: the sidecar performs it at once.
    Json answer = perform(quelt("doctor"));
    EXPECT_EQ(answer["tool"], "doctor") << answer;
    EXPECT_EQ(answer["call"], 1);
    auto sent = logged("mcp.browser-call");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["runId"], runId);
    EXPECT_EQ(sent[0]["input"], quelt("doctor"));
    EXPECT_EQ(sent[0]["server"]["url"], "quelt://local");
    EXPECT_EQ(sent[0]["server"]["name"], "Quelt");
    EXPECT_FALSE(records().webReadLibraryRuns.count(runId));

    // A reply that is not an object confirms nothing.
    scenario(Json{{"quelt", {{"replies", {{"docs_get", "opened"}}}}}});
    EXPECT_EQ(perform(quelt("docs_get")), (Json{{"error", "MCP_CALL_UNCONFIRMED"}}));

    // The run stops while the sidecar works: its answer is dropped.
    scenario(Json{{"actions", {{"mcp.browser-call", {{"delayMs", 400}}}}}});
    const Json stopped = perform(quelt("sites_search"), [&] {
        runUntil([&] { return logged("mcp.browser-call").size() == 3; }, 15);
        host->runRecords().stopRun(runId, generation, DesktopRunRecordsSeam::StopReason::prompt);
    });
    EXPECT_EQ(stopped, (Json{{"error", "browser_run_stopped"}}));
}

class PublicSidecarRunsTest : public SidecarRunsTest {
protected:
    Info info() override { return publicBuild(); }
};

TEST_F(PublicSidecarRunsTest, AFailingDeviceCheckNeverStartsTheRun) {
    fakes.account->deviceError = Json{{"code", "device_revoked"}, {"message", "This device was signed out."}};
    const std::string runId = uuid::make();
    Json reply = page("startRun", conversationStart(runId, "hello"));
    EXPECT_EQ(reply["error"], (Json{{"code", "device_revoked"}, {"message", "This device was signed out."}}));
    EXPECT_TRUE(logged("local-context.receipt").empty());
    EXPECT_TRUE(logged("run.start").empty());
    EXPECT_FALSE(records().runGenerations.count(runId));
}

// The real scheduled tasks store behind the host: the page runs a task now,
// then starts the run it was offered.
class ScheduledSidecarRunsTest : public SidecarRunsTest {
protected:
    DesktopAgentHost::FallibleFactory<DesktopScheduledTasksSeam> scheduledTasks() override {
        DesktopScheduledTasks::Environment environment;
        environment.timeZones = systemZones();
        return scheduledTasksFactory(std::move(environment));
    }
    // A new task run now; the start request the page sends for its run.
    Json offeredRun(std::int64_t hour) {
        Json saved = page("saveScheduledTask", dailyTask(hour));
        EXPECT_EQ(saved["ok"], true) << saved;
        const std::string taskId = saved["result"]["tasks"].back()["id"];
        EXPECT_EQ(page("scheduledTasksRendererReady", Json::object())["ok"], true);
        Json ran = page("runScheduledTaskNow", Json{{"id", taskId}});
        EXPECT_EQ(ran["ok"], true) << ran;
        const Json run = ran["result"]["runs"].back();
        Json request = validModel();
        request["runId"] = run["id"];
        request["scheduledTaskRunId"] = run["id"];
        request["scheduledTaskId"] = taskId;
        request["conversationId"] = run["conversationId"];
        request["prompt"] = "Summarise the news.";
        request["productMode"] = "work";
        return request;
    }
    // The stored run of this id.
    Json storedRun(const std::string& runId) {
        const Json listed = page("listScheduledTasks", Json::object());
        for (const Json& run : listed["result"]["runs"]) {
            if (run["id"] == runId) return run;
        }
        return Json();
    }
};

TEST_F(ScheduledSidecarRunsTest, AScheduledRunIsSentOnceAndFollowedToItsEnd) {
    const Json request = offeredRun(9);
    const std::string runId = request["runId"];
    Json started = page("startRun", request);
    ASSERT_EQ(started["ok"], true) << started;
    EXPECT_EQ(storedRun(runId)["status"], "running");
    EXPECT_EQ(storedRun(runId)["generation"], generation);
    ASSERT_EQ(pollToEnd(runId)["ok"], true);
    EXPECT_EQ(storedRun(runId)["status"], "completed");

    // The same start again is never sent twice.
    Json again = page("startRun", request);
    EXPECT_EQ(again["error"]["code"], "RUN_START_UNCONFIRMED") << again;
    EXPECT_EQ(logged("run.start").size(), 1u);
    EXPECT_EQ(storedRun(runId)["status"], "completed");
}

TEST_F(ScheduledSidecarRunsTest, AScheduledRunRefusedBeforeItIsSentIsClosedWithTheRefusal) {
    Json request = offeredRun(10);
    const std::string runId = request["runId"];
    request["skillIds"] = Json::array({"one", "two"});
    Json refused = page("startRun", request);
    ASSERT_EQ(refused["ok"], true) << refused;
    EXPECT_EQ(refused["result"]["startOutcome"], "not-accepted");
    EXPECT_EQ(refused["result"]["code"], "SKILL_LIMIT");
    const Json stored = storedRun(runId);
    EXPECT_EQ(stored["status"], "failed");
    EXPECT_EQ(stored["code"], "SKILL_LIMIT");
    EXPECT_TRUE(logged("run.start").empty());
}

TEST_F(ScheduledSidecarRunsTest, AScheduledStartThatFailsAfterItsDispatchIsUnconfirmed) {
    const Json request = offeredRun(11);
    const std::string runId = request["runId"];
    // The sidecar admits no run while it waits for an update.
    ASSERT_EQ((*host->supervisor()->request("update.quiesce", Json::object(), 5))["quiescent"], true);
    Json failed = page("startRun", request);
    EXPECT_EQ(failed["error"]["code"], "UPDATE_QUIESCED") << failed;
    const Json listed = page("listScheduledTasks", Json::object())["result"];
    EXPECT_EQ(storedRun(runId)["status"], "unknown");
    EXPECT_EQ(listed["tasks"].back()["pausedReason"], "SCHEDULE_RUN_UNCONFIRMED");
    EXPECT_TRUE(records().dispatchedStarts.count(runId));
}

}  // namespace
}  // namespace velmora::testing
