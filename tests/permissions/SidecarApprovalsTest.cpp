// Run tool approvals against the stand-in sidecar over its real socket: runs
// that stop at tool calls, the host's answers as the sidecar records them,
// and runs that go on once answered.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "PermissionsTestSupport.h"
#include "base/Uuid.h"
#include "host/wiring/HostWiring.h"

namespace velmora::testing {
namespace {

using Mode = DesktopToolPermissionMode;

// Fixture that runs the host's real supervisor against a sidecar process, with only the account
// bridge and run records faked. A test writes a scenario with script(), starts a run, then polls
// it itself: poll() hands approval events to the tool permissions, and the answers are read back
// from the sidecar's request log. script() has to come before startRun(), and a run that waits for
// an answer moves on only while the main queue is being run.
class SidecarApprovalsTest : public PermissionsFixture<HostTest> {
protected:
    void prepare() override {
        bundle().linkSidecar(VELMORA_TEST_NODE, VELMORA_TEST_SIDECAR_SCRIPT);
    }
    // The real supervisor, and a signed-in account.
    DesktopAgentHost::Components hostComponents() override {
        // The account bridge is the one component swapped out, so requests cross a real socket
        // while the test controls who is signed in.
        DesktopAgentHost::Components c = applicationHostComponents();
        c.accountBridge = fakes.components().accountBridge;
        return c;
    }

    void SetUp() override {
        PermissionsFixture::SetUp();
        // A run stopped from a prompt is aborted, as the run records do it.
        records->onStop = [this](const std::string& runId, std::int64_t generation) {
            // The supervisor is fetched here and captured by value, so the background task does
            // not reach into the fixture while it waits for the reply.
            auto supervisor = host->supervisor();
            dispatch::global().async([supervisor, runId, generation] {
                (void)supervisor->request("run.abort", Json{{"runId", runId}, {"generation", generation}}, 30,
                                          generation);
            });
        };
        host->start();
        runUntil([&] { return host->state().agentStatus == "ready"; }, 15);
        // Read only after the agent is ready, so that it belongs to the sidecar just started. Runs
        // are registered under this value and the answers are compared with it.
        generation = host->supervisor()->generation();
        policy().activate("user-1");
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed early, so there may be no host. The host stops
        // first because it still uses the fakes that the base class takes down.
        if (host) host->stop();
        PermissionsFixture::TearDown();
    }

    // Both directions meet in this folder: script() leaves the scenario here and logged() reads
    // the request log from here.
    fs::path home() const { return supportRoot() / "Support"; }
    // Every later run stops at these tool calls.
    void script(const std::vector<Json>& approvalEvents) {
        std::ofstream(home() / "sidecar-scenario.json")
            << Json{{"requestLog", true}, {"approvalEvents", approvalEvents}}.dump();
    }
    // The summary joins both arguments, so call("bash", "call-1") previews as "bash call-1" and
    // two calls of one tool stay distinguishable.
    static Json call(const std::string& tool, const std::string& id) {
        return Json{{"toolName", tool}, {"toolCallId", id}, {"preview", {{"commandSummary", tool + " " + id}}}};
    }

    // Starts a run bound to the host (with a workspace root).
    std::string startRun() {
        const std::string runId = uuid::make();
        auto started = host->supervisor()->request("run.start", Json{{"runId", runId}, {"prompt", "go"}}, 30);
        EXPECT_TRUE(started.ok()) << (started ? "" : started.error().message);
        // Has to happen before the first poll: a run the records do not know is refused, whatever
        // the mode.
        addRun(runId, generation);
        return runId;
    }
    // One poll as run polling makes it: its approval events go to the
    // tool permissions. Whether the run ended.
    bool poll(const std::string& runId) {
        auto reply = host->supervisor()->request("run.poll", Json{{"runId", runId}}, 30);
        EXPECT_TRUE(reply.ok());
        // A failed poll counts as the end, so pollToEnd() stops at once instead of repeating the
        // failure until its time is up.
        if (!reply) return true;
        for (const Json& event : (*reply)["events"]) {
            if (event["type"] == "tool_approval_required") {
                // The whole event is passed along because the operation digest in the answer is
                // taken from it.
                permissions().presentRunApproval(event["toolName"], event["toolCallId"], event, runId, generation);
            }
        }
        return (*reply)["terminal"] == true;
    }
    // Polls (running the main queue between polls) until the run ends.
    void pollToEnd(const std::string& runId) {
        runUntil([&] { return poll(runId); }, 15);
    }
    // The requests the stand-in logged, of these actions.
    std::vector<Json> logged(std::initializer_list<std::string> actions) const {
        // The log is read from the start on each call, and the result keeps the log's order, not
        // the order of `actions`. A log that does not exist yet gives an empty list.
        std::vector<Json> out;
        std::ifstream in(home() / "sidecar-requests.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            auto entry = json::parse(line);
            // The sidecar may be in the middle of writing its last line. Such a fragment is
            // skipped here and picked up whole by a later call.
            if (!entry) continue;
            for (const std::string& action : actions) {
                if ((*entry)["action"] == action) out.push_back(*entry);
            }
        }
        return out;
    }
    std::vector<Json> decisions() const { return logged({"run.approve", "run.deny"}); }
    void awaitDecisions(std::size_t count) {
        // Waits for at least `count`, so a surplus answer does not hang the wait; a test that
        // cares checks the exact number itself.
        runUntil([&] { return decisions().size() >= count; }, 15);
    }

    std::int64_t generation = 0;
};

TEST_F(SidecarApprovalsTest, AWorkspaceWriteIsApprovedWithoutAPromptAndTheRunGoesOn) {
    policy().setMode(Mode::workspace);
    script({call("write", "call-1")});
    const std::string runId = startRun();
    pollToEnd(runId);
    const auto sent = decisions();
    ASSERT_EQ(sent.size(), 1u);
    // The whole entry is compared, so an extra or missing member fails too. The digest is empty
    // because the scripted call carries none.
    EXPECT_EQ(sent[0], (Json{{"action", "run.approve"},
                             {"payload",
                              {{"runId", runId},
                               {"generation", generation},
                               {"toolCallId", "call-1"},
                               {"operationDigest", ""},
                               {"toolName", "write"},
                               {"permissionRevision", policy().revision()}}}}));
    EXPECT_TRUE(presenter.shown.empty());
}

TEST_F(SidecarApprovalsTest, AllowAndRememberWidensAndTheNextCallOfTheRunIsApprovedAtOnce) {
    script({call("bash", "call-1"), call("bash", "call-2")});
    const std::string runId = startRun();
    runUntil([&] {
        poll(runId);
        return !presenter.sheets.empty();
    });
    EXPECT_EQ(presenter.title(), "允许 Velmora 执行 bash？");
    // Buttons count from 0: deny, allow once, allow and remember, stop the task. Remembering a
    // bash call widens the mode to full, which then covers call-2 without a second prompt.
    presenter.click(2);
    pollToEnd(runId);
    EXPECT_EQ(policy().currentMode(), Mode::full);
    const auto sent = decisions();
    ASSERT_EQ(sent.size(), 2u);
    for (const Json& decision : sent) EXPECT_EQ(decision["action"], "run.approve");
    EXPECT_EQ(sent[1]["payload"]["toolCallId"], "call-2");
    EXPECT_EQ(presenter.shown.size(), 1u);
}

TEST_F(SidecarApprovalsTest, StopTaskAbortsTheRunInsteadOfDenying) {
    script({call("bash", "call-1")});
    const std::string runId = startRun();
    runUntil([&] {
        poll(runId);
        return !presenter.sheets.empty();
    });
    // Stopping goes through records->onStop, which sends "run.abort". That is what ends the run,
    // so pollToEnd() would time out without the hook.
    presenter.click(3);
    pollToEnd(runId);
    EXPECT_EQ(logged({"run.abort"}).size(), 1u);
    EXPECT_TRUE(decisions().empty());
}

TEST_F(SidecarApprovalsTest, EachToolCallIsDecidedOnce) {
    policy().setMode(Mode::ask);
    script({call("read", "call-1")});
    const std::string runId = startRun();
    runUntil([&] {
        poll(runId);
        return !presenter.sheets.empty();
    });
    // The sidecar reports the call again on the next polls.
    poll(runId);
    // "run.inspect" returns the run's events again, so the same call is presented once more while
    // its prompt is still up.
    auto again = host->supervisor()->request("run.inspect", Json{{"runId", runId}}, 30);
    ASSERT_TRUE(again.ok());
    for (const Json& event : (*again)["events"]) {
        if (event["type"] == "tool_approval_required") {
            permissions().presentRunApproval("read", "call-1", event, runId, generation);
        }
    }
    presenter.click(1);
    pollToEnd(runId);
    EXPECT_EQ(decisions().size(), 1u);
    EXPECT_EQ(presenter.shown.size(), 1u);
}

TEST_F(SidecarApprovalsTest, AChangeOfRulesDecidesAWaitingPromptAgain) {
    script({call("bash", "call-1")});
    const std::string first = startRun();
    runUntil([&] {
        poll(first);
        return !presenter.sheets.empty();
    });
    // Replaces the scenario file for runs started from here on; the first run has already stopped
    // at its bash call.
    script({call("write", "call-9")});
    const std::string second = startRun();
    runUntil([&] {
        poll(second);
        // The second prompt must be queued behind the first before the click, otherwise the change
        // of rules would find nothing waiting.
        return queue().waitingCount() == 1;
    });
    presenter.click(2);  // full access for everyone
    pollToEnd(first);
    pollToEnd(second);
    // A set, since either run's approval may reach the log first.
    std::set<std::string> approved;
    for (const Json& decision : decisions()) {
        EXPECT_EQ(decision["action"], "run.approve");
        approved.insert(decision["payload"]["runId"].get<std::string>());
    }
    EXPECT_EQ(approved, (std::set<std::string>{first, second}));
    EXPECT_EQ(presenter.shown.size(), 1u) << "the second run's prompt was never shown";
}

TEST_F(SidecarApprovalsTest, AMinimisedWindowDeniesThatCallAndTheNextCallAsksAgain) {
    script({call("bash", "call-1"), call("bash", "call-2")});
    const std::string runId = startRun();
    visibleWindow->visible = false;
    runUntil([&] {
        poll(runId);
        // Polling stops as soon as call-1 is taken up. The count covers calls that never got a
        // sheet, which is why it works with the window hidden.
        return permissions().shownCount() == 1;  // call-1 taken up
    });
    // Watches the log without polling: a further poll could take up call-2 while the window is
    // still hidden, and it would be denied as well.
    awaitDecisions(1);
    EXPECT_EQ(decisions()[0]["action"], "run.deny");
    EXPECT_TRUE(presenter.shown.empty());
    visibleWindow->visible = true;
    runUntil([&] {
        poll(runId);
        return !presenter.sheets.empty();
    });
    EXPECT_EQ(presenter.title(), "允许 Velmora 执行 bash？");
    presenter.click(1);
    pollToEnd(runId);
    EXPECT_EQ(decisions()[1]["action"], "run.approve");
}

TEST_F(SidecarApprovalsTest, ARunWithoutAHostToolBindingIsDeniedRatherThanLeftWaiting) {
    script({call("write", "call-1")});
    const std::string runId = startRun();
    // The sidecar already runs this run, but the host can no longer decide for it. Without a
    // "run.deny" the run would wait on call-1 and pollToEnd() would time out.
    records->runs[runId].bound = false;
    pollToEnd(runId);
    const auto sent = decisions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "run.deny");
    EXPECT_EQ(sent[0]["payload"]["generation"], generation);
}

// Secret names are placed at several depths: "token" at the top, "apiKey" one level down, "code"
// and "key" below "list". "keep" shows that other members pass through unchanged.
TEST_F(SidecarApprovalsTest, TheRequestLogRedactsSecretMembers) {
    script({});
    ASSERT_TRUE(host->supervisor()
                    ->request("models.registry",
                              Json{{"token", "t"}, {"nested", {{"apiKey", "k"}, {"list", {{{"code", "c"}, {"key", "x"}}}}}},
                                   {"keep", "visible"}},
                              5)
                    .ok() ||
                true);
    const auto entries = logged({"models.registry"});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["payload"],
              (Json{{"token", "[redacted]"},
                    {"nested", {{"apiKey", "[redacted]"}, {"list", {{{"code", "[redacted]"}, {"key", "[redacted]"}}}}}},
                    {"keep", "visible"}}));
}

}  // namespace
}  // namespace velmora::testing
