// A metered run's tool approvals in the real application under Xvfb: a
// public build signed in against the stand-in account service, whose
// metered endpoints (tests/support/StandInMeteredRoutes.h) admit the page's
// run and hand its polls tool calls that need the user's approval. Each
// prompt is the GTK sheet of the main window, answered with the keyboard as a
// user would: a refusal reaches the service as the call's result and nothing
// runs; an approval runs the call in the stand-in sidecar and reports what it
// answered; the page's abort takes a shown prompt down and settles the poll
// that waited on it.
//
// The sheets are found by their titles and answered through the X server;
// the test takes the keyboard focus, so it runs alone.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SignedInApp.h"
#include "base/CanonicalJson.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "permissions/DesktopApprovalPrompt.h"
#include "support/StandInMeteredRoutes.h"
#include "support/StandInRequestLog.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;
using Metered = testing::FakeMeteredService;

// One tool call the service's poll hands out.
struct OfferedCall {
    std::string id;
    std::string tool;
    Json input;
    // The prompt's answer: the keys pressed on the sheet, whose focus starts
    // on its first button ("拒绝", then "仅允许本次"). Return there presses
    // nothing: "拒绝" answers Escape, and the filled "仅允许本次" is pressed
    // only once the focus is on it.
    std::vector<std::string> keys;
};

class MeteredEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        publicBuild = true;
        testing::serveMetered(account, metered);
        // Each poll offers the next call once the previous one is reported;
        // after the last, the run completes.
        metered.on("poll", [this](const Metered::Seen& seen) -> std::optional<Metered::Answer> {
            const std::size_t reported = metered.count("tool-result");
            if (reported < calls.size()) {
                const OfferedCall& call = calls[reported];
                return Metered::ok(Metered::pollReply(
                    seen.body, Json::array({{{"sequence", std::int64_t(reported) + 1},
                                             {"type", "tool_call"},
                                             {"toolCallId", call.id},
                                             {"toolName", call.tool},
                                             {"input", call.input}}})));
            }
            Json reply = Metered::pollReply(
                seen.body, Json::array({{{"sequence", std::int64_t(calls.size()) + 1}, {"type", "run_completed"}}}));
            reply["terminal"] = true;
            reply["status"] = "completed";
            return Metered::ok(std::move(reply));
        });
        // The stand-in sidecar logs every request it gets into its HOME, the
        // application's data folder.
        std::filesystem::create_directories(sidecarHome());
        std::filesystem::permissions(sidecarHome(), std::filesystem::perms::owner_all);
        std::ofstream(sidecarHome() / "sidecar-scenario.json") << R"({"requestLog":true})";
    }

    std::filesystem::path sidecarHome() const { return home() / "data" / "Velmora"; }

    // Waits for the prompt of `call` over the main window and answers it.
    void answerPrompt(const OfferedCall& call) {
        const std::string title = approval_prompt::approvalAlert(call.tool, Json{{"input", call.input}}).messageText;
        ASSERT_NE(title.find(call.tool), std::string::npos) << title;
        const std::string sheet = awaitVisibleWindow(title);
        ASSERT_FALSE(sheet.empty()) << "no prompt titled " << title << "\n" << app_->log();
        const std::string main = awaitVisibleWindow("Velmora");
        ASSERT_FALSE(main.empty());
        EXPECT_EQ(transientFor(sheet), main) << "the prompt belongs to the main window";
        focusWindow(sheet);
        std::vector<std::string> command = {"xdotool", "key", "--clearmodifiers"};
        command.insert(command.end(), call.keys.begin(), call.keys.end());
        runCommand(command);
        EXPECT_TRUE(awaitWindowGone(sheet, left())) << "the prompt stayed up";
    }

    testing::FakeMeteredService metered;
    std::vector<OfferedCall> calls;
};

// Page script: `RUN`, and `startRun(out)`, which signs in and starts it into
// `out` ("signIn", "started").
std::string startScript(const std::string& runId) {
    return std::string(kAttempt) + "const RUN = '" + runId + "';\n" + R"JS(
const startRun = async (out) => {
  out.signIn = await signIn();
  out.started = await attempt(() => api.startRun({ runId: RUN, conversationId: 'conversation-metered',
                                                   turnId: 'turn-1', prompt: 'Tidy up my notes.', history: [] }));
};
)JS";
}

// The page starts a metered run and polls it to its end, keeping every event.
std::string meteredRunPage(const std::string& runId) {
    return startScript(runId) + R"JS(
run(async () => {
  const out = {};
  await startRun(out);
  out.events = [];
  let after = 0;
  if (out.started.ok) {
    const polled = await waitUntil(async () => {
      const answer = await attempt(() => api.pollEvents(RUN, undefined, after));
      for (const event of (answer.ok && answer.ok.events) || []) {
        out.events.push(event);
        after = Math.max(after, event.sequence);
      }
      return answer;
    }, (answer) => !answer.ok || !!answer.ok.terminal, 'the end of the run');
    if (!polled.ok) out.pollFailure = polled;
    else out.status = polled.ok.status;
  }
  await report(out);
});
)JS";
}

// A value's text with its keys in order: replies and bodies travel with
// sorted keys, so two objects are compared by their members, not the order
// they were built in.
std::string membersOf(const Json& value) {
    auto text = canonical::canonicalJson(value);
    return text ? *text : "(no JSON)";
}

// What a refused call's result is.
Json refusedResult() { return Json{{"isError", true}, {"code", "APPROVAL_DENIED"}}; }

// The page's event of `type` for the tool call `id`; null when none.
Json pageEvent(const Json& events, const std::string& type, const std::string& id) {
    for (const Json& event : events) {
        if (event.value("type", "") == type && event.value("toolCallId", "") == id) return event;
    }
    return nullptr;
}

TEST_F(MeteredEndToEnd, ARefusedToolCallReportsApprovalDeniedAndAnApprovedOneRunsInTheSidecar) {
    const OfferedCall refused{uuid::make(), "frob", Json{{"target", "notes.txt"}}, {"Return", "Escape"}};
    const OfferedCall approved{uuid::make(), "quelt_browser", Json{{"script", "return document.title;"}},
                               {"Return", "Tab", "Return"}};
    calls = {refused, approved};
    const std::string runId = uuid::make();
    start({{"index.html", page(signInScript() + meteredRunPage(runId))}}, accountBundleFiles());

    ASSERT_NO_FATAL_FAILURE(answerPrompt(refused));
    ASSERT_NO_FATAL_FAILURE(answerPrompt(approved));

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump();
    ASSERT_TRUE(report["started"].contains("ok")) << report.dump() << "\n" << app_->log();
    EXPECT_NE(report["started"]["ok"].value("startOutcome", ""), "not-accepted") << report.dump();
    EXPECT_EQ(report.value("status", ""), "completed") << report.dump();
    EXPECT_FALSE(report.contains("pollFailure")) << report.dump();

    // The run was admitted through the service and belongs to the account.
    const auto starts = metered.requests("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].body.value("runId", ""), runId);

    // The service heard one result per call, in order, under the run's lease.
    const Json deniedResult = refusedResult();
    const Json ranResult{{"tool", approved.tool}, {"invocationId", "public-" + approved.id}, {"input", approved.input}};
    const auto results = metered.requests("tool-result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].body.value("runId", ""), runId);
    EXPECT_EQ(results[0].body.value("toolCallId", ""), refused.id);
    EXPECT_EQ(membersOf(results[0].body["result"]), membersOf(deniedResult)) << results[0].body.dump();
    EXPECT_EQ(results[0].body.value("clientLeaseEpoch", ""), Metered::kEpoch);
    EXPECT_EQ(results[1].body.value("toolCallId", ""), approved.id);
    EXPECT_EQ(membersOf(results[1].body["result"]), membersOf(ranResult)) << results[1].body.dump();

    // Only the approved call reached the sidecar.
    const auto invoked = testing::standInRequests(sidecarHome(), "invoke");
    ASSERT_EQ(invoked.size(), 1u) << app_->log();
    const Json& payload = invoked[0]["payload"];
    EXPECT_EQ(payload.value("invocationId", ""), "public-" + approved.id);
    EXPECT_EQ(payload.value("tool", ""), approved.tool);
    EXPECT_EQ(membersOf(payload["input"]), membersOf(approved.input));
    EXPECT_EQ(payload.value("approval", false), true);
    EXPECT_EQ(payload["mutationContext"].value("runId", ""), runId);

    // The page saw each call begin and end with its result.
    const Json& events = report["events"];
    for (const OfferedCall* call : {&refused, &approved}) {
        EXPECT_TRUE(pageEvent(events, "tool_start", call->id).is_object()) << call->tool << ": " << events.dump();
        const Json ended = pageEvent(events, "tool_end", call->id);
        ASSERT_TRUE(ended.is_object()) << call->tool << ": " << events.dump();
        EXPECT_EQ(membersOf(ended["result"]), membersOf(call == &refused ? deniedResult : ranResult)) << ended.dump();
    }
    quitApp();
}

TEST_F(MeteredEndToEnd, AbortingTheRunWithdrawsTheShownPromptAndSettlesTheWaitingPoll) {
    const OfferedCall waiting{uuid::make(), "frob", Json{{"target", "notes.txt"}}, {}};
    calls = {waiting};
    const std::string runId = uuid::make();
    // The page polls once (the poll waits on the prompt) and aborts the run
    // when the test has seen the prompt and serves "/abort-now".
    start({{"index.html", page(signInScript() + startScript(runId) + R"JS(
run(async () => {
  const out = {};
  await startRun(out);
  if (out.started.ok) {
    const polling = attempt(() => api.pollEvents(RUN, undefined, 0));
    await waitForTest('/abort-now');
    out.aborted = await attempt(() => api.abortRun(RUN));
    out.polled = await polling;
  }
  await report(out);
});
)JS")}},
          accountBundleFiles());

    const std::string title = approval_prompt::approvalAlert(waiting.tool, Json{{"input", waiting.input}}).messageText;
    const std::string sheet = awaitVisibleWindow(title);
    ASSERT_FALSE(sheet.empty()) << "no prompt titled " << title << "\n" << app_->log();
    server_.addPage("/abort-now", "go");
    EXPECT_TRUE(awaitWindowGone(sheet, left())) << "the prompt outlived the run's abort";

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_TRUE(report["started"].contains("ok")) << report.dump() << "\n" << app_->log();
    EXPECT_TRUE(report["aborted"].contains("ok")) << report.dump();
    // The poll that waited on the prompt came back with the call refused,
    // and the call never ran.
    ASSERT_TRUE(report["polled"].contains("ok")) << report.dump();
    const Json ended = pageEvent(report["polled"]["ok"].value("events", Json::array()), "tool_end", waiting.id);
    ASSERT_TRUE(ended.is_object()) << report.dump();
    EXPECT_EQ(membersOf(ended["result"]), membersOf(refusedResult()));
    EXPECT_TRUE(testing::standInRequests(sidecarHome(), "invoke").empty()) << app_->log();
    const auto aborts = metered.requests("abort");
    ASSERT_FALSE(aborts.empty());
    EXPECT_EQ(aborts[0].body.value("runId", ""), runId);
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
