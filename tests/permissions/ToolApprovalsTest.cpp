// Tool approvals with a recording supervisor and fake run records: the
// decision procedure and its answers, the blocking road, the sidecar road's
// requests, the metered callback and the cloud road.
#include <gtest/gtest.h>

#include "PermissionsTestSupport.h"

namespace velmora::testing {
namespace {

using Mode = DesktopToolPermissionMode;
// The response the queue gives when it ends a prompt itself. answer() takes it as the order to
// hide the window, so it must differ from every 1000 + button index.
constexpr int kQueueEnded = DesktopConfirmationQueueSeam::kAbortResponse;

// Fixture with a fake clock and a supervisor that records requests instead of sending them.
// Blocking requests run on a background thread, while the test's own thread acts as the main
// thread: it shows the sheet, clicks it and then settles the result. The sidecar road needs no
// such thread; there the test presents an event and runs the main queue until the answer is
// recorded.
class ToolApprovalsTest : public PermissionsFixture<FakeClockHostTest> {
protected:
    void SetUp() override {
        PermissionsFixture::SetUp();
        // By default each request succeeds. Tests that need a failing or a slow sidecar replace
        // this responder.
        fakes.supervisor->respond = [](const std::string&, const Json&) -> HostResult<Json> {
            return Json{{"recorded", true}};
        };
        policy().activate("user-1");
    }
    // Moves the clock by one pump interval, which makes the queue look again at whether its
    // prompts may stay: window visible, run valid, session unchanged.
    void tick() { advanceAndDrain(DesktopConfirmationQueue::kPumpIntervalSeconds); }
    // Answers the sheet on screen with `response` (1000 + button index), or
    // has the queue end it (kQueueEnded) by hiding the window for one tick.
    void answer(int response) {
        // Needed for both kinds of answer: hiding the window before the sheet is up would refuse
        // the request without testing a shown prompt.
        awaitSheet();
        if (response == kQueueEnded) {
            visibleWindow->visible = false;
            tick();
            // Shown again at once, so that the next request can prompt.
            visibleWindow->visible = true;
        } else {
            // For example 1001 clicks button 1, "allow once".
            presenter.click(response - 1000);
        }
    }
    // One blocking request answered with `response`.
    bool decide(const std::string& runId, const std::string& tool, int response, Json input = Json::object()) {
        // Asked from another thread because the blocking road refuses on the main thread, and
        // because this thread has to stay free to click.
        auto result = askInBackground(runId, tool, std::move(input));
        answer(response);
        return settle(result);
    }
    // A request that must be decided without a prompt.
    bool decideAtOnce(const std::string& runId, const std::string& tool, std::int64_t generation = 3) {
        // Generation 3 is the one the runs added here are valid at; passing another one makes the
        // request invalid.
        auto result = askInBackground(runId, tool, Json::object(), generation);
        const bool allowed = settle(result);
        EXPECT_TRUE(presenter.sheets.empty()) << tool << " should not prompt";
        return allowed;
    }
    std::vector<FakeSupervisor::Request> decisions() {
        std::vector<FakeSupervisor::Request> out;
        // Other requests are dropped, while the order of the answers is kept, so tests can index
        // them by when they were sent.
        for (auto& r : fakes.supervisor->recorded()) {
            if (r.action == "run.approve" || r.action == "run.deny") out.push_back(r);
        }
        return out;
    }
};

TEST_F(ToolApprovalsTest, TheModeAllowsSomeCallsAtOnceAndPromptsForTheRest) {
    addRun("run-a");
    // A run with no workspace root.
    addRun("no-root", 3, std::nullopt);
    policy().setMode(Mode::workspace);
    EXPECT_TRUE(decideAtOnce("run-a", "write"));
    EXPECT_TRUE(decideAtOnce("run-a", "edit"));
    EXPECT_FALSE(decideAtOnce("unknown-run", "write")) << "a run that is not valid is refused";
    EXPECT_FALSE(decideAtOnce("run-a", "write", 4)) << "nor at another generation";

    // The workspace mode covers file edits under the root but not bash, so this one has to prompt.
    auto bash = askInBackground("run-a", "bash", Json{{"preview", {{"commandSummary", "npm test"}}}});
    awaitSheet();
    EXPECT_EQ(presenter.title(), "允许 Velmora 执行 bash？");
    presenter.click(1);
    EXPECT_TRUE(settle(bash));

    auto write = askInBackground("no-root", "write");
    awaitSheet();
    presenter.click(0);
    EXPECT_FALSE(settle(write)) << "without a root, writes ask even in the workspace mode";
}

TEST_F(ToolApprovalsTest, OnTheMainThreadTheBlockingRoadsRefuse) {
    addRun("run-a");
    policy().setMode(Mode::full);
    // The full mode would allow "read" from another thread, so the refusal comes from the thread
    // alone. Waiting here would block the very thread that has to show the prompt.
    EXPECT_FALSE(permissions().requestRunToolAuthorization("run-a", 3, "read", Json::object(), nullptr));
    EXPECT_FALSE(permissions().requestCloudApproval("read", Json::object(), "cloud:1", [] { return true; }));
}

TEST_F(ToolApprovalsTest, DenyDeclinesTheToolForTheRunOnlyWhileAQueueAbortRefusesOneCall) {
    addRun("run-a");
    addRun("run-b");
    EXPECT_FALSE(decide("run-a", "bash", kQueueEnded)) << "a minimised window refuses that call";
    // The key is generation, run and tool, so a decline reaches neither another run nor another
    // tool.
    EXPECT_FALSE(permissions().isDeclined("3:run-a:bash"));
    EXPECT_FALSE(decide("run-a", "bash", 1000)) << "the next call asks again; Deny";
    EXPECT_TRUE(permissions().isDeclined("3:run-a:bash"));
    EXPECT_FALSE(decideAtOnce("run-a", "bash")) << "declined for the rest of the run";
    EXPECT_TRUE(decide("run-a", "read", 1001)) << "other tools still ask";
    EXPECT_TRUE(decide("run-b", "bash", 1001)) << "other runs still ask";
    // decide() waits for a sheet, so this line would fail if the previous "allow once" had been
    // remembered.
    EXPECT_TRUE(decide("run-b", "bash", 1001)) << "Allow once remembers nothing";
}

TEST_F(ToolApprovalsTest, StopTaskStopsTheRunAndWithdrawsItsOtherPrompts) {
    addRun("run-a");
    auto first = askInBackground("run-a", "bash");
    awaitSheet();
    auto second = askInBackground("run-a", "read");
    // The second prompt has to be in the queue before the click, so that stopping the run has
    // something to withdraw.
    awaitWaiting(1);
    presenter.click(3);  // 停止任务
    EXPECT_FALSE(settle(first));
    EXPECT_FALSE(settle(second));
    ASSERT_EQ(records->stops.size(), 1u);
    EXPECT_EQ(records->stops[0].runId, "run-a");
    EXPECT_EQ(records->stops[0].reason, DesktopRunRecordsSeam::StopReason::prompt);
    EXPECT_EQ(presenter.shown.size(), 1u) << "the withdrawn prompt is never shown";
    // Stopping is not denying: the run is over, and no decline is recorded for the tool.
    EXPECT_FALSE(permissions().isDeclined("3:run-a:bash"));
}

TEST_F(ToolApprovalsTest, AllowAndRememberWidensTheModeTheToolNeeds) {
    addRun("run-a");
    addRun("run-b");
    // The width gained depends on the tool: an edit needs only the workspace mode, while bash
    // below needs full.
    EXPECT_TRUE(decide("run-a", "edit", 1002));
    EXPECT_EQ(policy().currentMode(), Mode::workspace) << "ask -> workspace for file edits";
    EXPECT_TRUE(decideAtOnce("run-b", "write"));

    EXPECT_TRUE(decide("run-a", "bash", 1002));
    EXPECT_EQ(policy().currentMode(), Mode::full);
    EXPECT_TRUE(policy().queltAuthorized());
    EXPECT_TRUE(decideAtOnce("run-b", "bash")) << "the next bash of any run with a root";

    // The full mode does not cover mcp by itself. It still prompts here, and remembering sets an
    // authorization of its own.
    EXPECT_TRUE(decide("run-a", "mcp", 1002, Json{{"tool", "mcp__notes"}}));
    EXPECT_TRUE(policy().mcpAuthorized());
    EXPECT_TRUE(decideAtOnce("run-b", "mcp"));
    EXPECT_TRUE(records->stops.empty()) << "widening ends no run";
    const auto changes = eventsOfKind("tool_permission_changed");
    // One change for each remembered answer: to workspace, to full, and for mcp. The event names
    // no conversation because the rules apply to all runs.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_FALSE(changes.back().contains("conversationId"));
}

TEST_F(ToolApprovalsTest, AppLibraryWritesAreGrantedForTheRunUntilTheRulesChange) {
    addRun("run-a");
    addRun("run-b");
    std::vector<std::int64_t> captured;
    // Called with the policy revision under which the call was allowed.
    auto capture = [&captured](std::int64_t revision) { captured.push_back(revision); };
    auto first = askInBackground("run-a", "app_library_write", Json{{"action", "create"}}, 3, capture);
    awaitSheet();
    EXPECT_EQ(presenter.title(), "保存到文案库？");
    EXPECT_EQ(presenter.sheets.front().content.buttons[2].title, "允许本次任务");
    // For this tool the third button grants the run instead of widening the mode.
    presenter.click(2);
    EXPECT_TRUE(settle(first));
    EXPECT_EQ(captured, std::vector<std::int64_t>{policy().revision()});
    EXPECT_EQ(policy().currentMode(), Mode::ask) << "the grant widens no mode";

    // Allowed by the grant without a sheet, yet the callback still runs, so `captured` grows to
    // two.
    auto again = askInBackground("run-a", "app_library_write", Json::object(), 3, capture);
    EXPECT_TRUE(settle(again));
    EXPECT_TRUE(presenter.sheets.empty());
    EXPECT_EQ(captured.size(), 2u);

    EXPECT_FALSE(decide("run-b", "app_library_write", 1000)) << "another run has no grant";
    // The mode stays "ask", but setting it still makes a new revision, and the grant was tied to
    // the old one.
    policy().setMode(Mode::ask);
    EXPECT_TRUE(decide("run-a", "app_library_write", 1001)) << "a new revision asks again";
}

TEST_F(ToolApprovalsTest, AnAnswerGivenUnderOldRulesIsDecidedByTheNewOnes) {
    addRun("run-1");
    addRun("run-2");
    auto bash = askInBackground("run-1", "bash");
    awaitSheet();
    // In the ask mode a write prompts too, so it queues up behind the bash prompt.
    auto write = askInBackground("run-2", "write");
    awaitWaiting(1);  // the second request waits behind the first
    presenter.click(2);  // Allow and remember: full access
    EXPECT_TRUE(settle(bash));
    EXPECT_TRUE(settle(write)) << "decided under full access";
    EXPECT_EQ(presenter.shown.size(), 1u) << "run-2's prompt was never shown";

    // The rules change while a prompt is up: its answer is not taken.
    policy().setMode(Mode::ask);
    auto read = askInBackground("run-1", "read");
    awaitSheet();
    // The sheet was put up under the ask mode. The click that follows is set aside, and the
    // request is judged by the workspace mode alone, without a second prompt.
    policy().setMode(Mode::workspace);
    presenter.click(1);  // Allow once, but under other rules
    EXPECT_FALSE(settle(read)) << "the workspace mode does not allow read";
}

TEST_F(ToolApprovalsTest, ClosingARunsApprovalsWithdrawsItsPromptsOnly) {
    addRun("run-a");
    // This id begins with the other run's id, so withdrawing prompts by a mere prefix would
    // wrongly take this one too.
    addRun("run-ab");
    auto a = askInBackground("run-a", "bash");
    awaitSheet();
    auto ab = askInBackground("run-ab", "bash");
    awaitWaiting(1);
    records->closeRunApprovals("run-a", 3);
    EXPECT_FALSE(settle(a));
    awaitSheet();
    EXPECT_EQ(presenter.shown.size(), 2u) << "run-ab's prompt is shown next";
    presenter.click(1);
    EXPECT_TRUE(settle(ab));
}

TEST_F(ToolApprovalsTest, SidecarEventsAreDecidedOnceAndAnsweredWithTheRevision) {
    addRun("run-a");
    policy().setMode(Mode::workspace);
    const Json event{{"type", "tool_approval_required"}, {"toolName", "write"}, {"toolCallId", "call-1"},
                     {"operationDigest", "sha256:abc"}};
    permissions().presentRunApproval("write", "call-1", event, "run-a", 3);
    // The same call id reported twice must lead to one answer.
    permissions().presentRunApproval("write", "call-1", event, "run-a", 3);
    runUntil([&] { return decisions().size() == 1; });
    const auto sent = decisions();
    EXPECT_EQ(sent[0].action, "run.approve");
    EXPECT_EQ(sent[0].payload, (Json{{"runId", "run-a"},
                                     {"generation", 3},
                                     {"toolCallId", "call-1"},
                                     {"operationDigest", "sha256:abc"},
                                     {"toolName", "write"},
                                     {"permissionRevision", policy().revision()}}));
    EXPECT_EQ(sent[0].timeout, 30);
    // The answer is pinned to the run's generation, not left to whichever one the supervisor is
    // at.
    EXPECT_EQ(sent[0].generationOverride, std::optional<std::int64_t>(3));
    // 2 * 1024 * 1024 bytes, that is 2 MiB.
    EXPECT_EQ(sent[0].maxResponseBytes, 2'097'152u);
    EXPECT_TRUE(presenter.shown.empty());

    // Denied after a prompt; a digest that is not a string is sent empty.
    permissions().presentRunApproval("bash", "call-2", Json{{"operationDigest", 7}}, "run-a", 3);
    awaitSheet();
    presenter.click(0);
    runUntil([&] { return decisions().size() == 2; });
    EXPECT_EQ(decisions()[1].action, "run.deny");
    EXPECT_EQ(decisions()[1].payload["operationDigest"], "");
    // Lets any answer still queued come through before the count is checked again.
    dispatch::drainMain();
    EXPECT_EQ(decisions().size(), 2u);
}

TEST_F(ToolApprovalsTest, ADecisionOvertakenByNewRulesBeforeItIsSentIsDecidedAgain) {
    addRun("run-a");
    policy().setMode(Mode::full);
    // Allowed at once; its last check waits for the main queue, and before
    // that the rules change.
    permissions().presentRunApproval("bash", "call-1", Json::object(), "run-a", 3);
    // No turn of the main queue lies between the two calls, so the approval made under the full
    // mode is still unsent when the revision changes.
    policy().setMode(Mode::ask);
    awaitSheet();  // decided again under the new rules: asked
    EXPECT_TRUE(decisions().empty());
    presenter.click(1);
    runUntil([&] { return decisions().size() == 1; });
    EXPECT_EQ(decisions()[0].action, "run.approve");
    // The answer carries the revision it was finally decided under, not the one of the overtaken
    // decision.
    EXPECT_EQ(decisions()[0].payload["permissionRevision"], policy().revision());
}

TEST_F(ToolApprovalsTest, ARunNobodyCanDecideForIsDeniedAtOnceAndAStoppedRunHearsNothing) {
    addRun("editorial");
    records->runs["editorial"].bound = false;  // no host-tool binding
    permissions().presentRunApproval("write", "call-1", Json::object(), "editorial", 3);
    // Reported again before the first refusal is out; still only one "run.deny" may follow.
    permissions().presentRunApproval("write", "call-1", Json::object(), "editorial", 3);
    runUntil([&] { return decisions().size() == 1; });
    EXPECT_EQ(decisions()[0].action, "run.deny");
    // The refusal carries the generation given with the event, although the run has no binding.
    EXPECT_EQ(decisions()[0].generationOverride, std::optional<std::int64_t>(3));

    addRun("stopped");
    // Unlike an unbound run, a stopped one is already ending, so an answer would be pointless.
    records->runs["stopped"].stopped = true;
    permissions().presentRunApproval("write", "call-2", Json::object(), "stopped", 3);
    // A stopped run from a prompt: "run.abort" ends it, no "run.deny".
    addRun("asked");
    permissions().presentRunApproval("bash", "call-3", Json::object(), "asked", 3);
    awaitSheet();
    presenter.click(3);
    // Nothing is expected to arrive, so there is no condition to wait for. A few turns with short
    // pauses give a wrong answer the chance to show up.
    for (int i = 0; i < 5; ++i) {
        dispatch::drainMain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still the single refusal of "editorial"; neither "stopped" nor "asked" added one.
    EXPECT_EQ(decisions().size(), 1u);
    EXPECT_EQ(records->stops.size(), 1u);
}

TEST_F(ToolApprovalsTest, ACallWhoseRunCanNoLongerBeDecidedIsDeniedSoItsRunDoesNotWaitForEver) {
    // The prompt is shown, then the run stops being valid without being
    // stopped (its owner signed out, the session expired): the queue
    // withdraws the prompt and the sidecar hears "run.deny".
    addRun("withdrawn");
    permissions().presentRunApproval("bash", "call-1", Json::object(), "withdrawn", 3);
    awaitSheet();
    records->runs["withdrawn"].bound = false;
    // The queue notices the lost binding only when it next looks at its prompts.
    tick();
    runUntil([&] { return decisions().size() == 1; });
    EXPECT_EQ(decisions()[0].action, "run.deny");
    EXPECT_EQ(decisions()[0].payload["toolCallId"], "call-1");
    // Valid again (the same account signed in): the call was answered, and
    // its next report asks nothing.
    records->runs["withdrawn"].bound = true;
    // The call id counts as answered even though the run is valid again, so this neither prompts
    // nor sends.
    permissions().presentRunApproval("bash", "call-1", Json::object(), "withdrawn", 3);
    tick();
    EXPECT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(decisions().size(), 1u);

    // Allowed, but invalid by the time of the last check before sending:
    // refused, not approved.
    addRun("lapsed");
    permissions().presentRunApproval("bash", "call-2", Json::object(), "lapsed", 3);
    awaitSheet();
    presenter.click(1);
    // Changed after the click but before the main queue has run, so the last check before sending
    // finds the run invalid and turns the approval into a refusal.
    records->runs["lapsed"].bound = false;
    runUntil([&] { return decisions().size() == 2; });
    EXPECT_EQ(decisions()[1].action, "run.deny");
    EXPECT_EQ(decisions()[1].payload["runId"], "lapsed");
}

TEST_F(ToolApprovalsTest, APromptOfAnEndedSessionEndsItsRunsWaitWhateverComesFirst) {
    using Session = DesktopAccountBridgeSeam::ResourceSession;
    // The decisions sent for `runId` so far, by action.
    const auto sentFor = [&](const std::string& runId) {
        // Collected per run, so that a second answer to the same call shows up as a longer list.
        std::vector<std::string> actions;
        for (const auto& sent : decisions()) {
            if (sent.payload["runId"] == runId) actions.push_back(sent.action);
        }
        return actions;
    };
    const std::vector<std::string> denied{"run.deny"};

    // The session ends and the same account signs in again before the queue
    // next looks at the prompt: the run is valid again, but the prompt
    // belonged to the ended session. It is withdrawn and the call refused.
    addRun("run-a");
    permissions().presentRunApproval("bash", "call-1", Json::object(), "run-a", 3);
    awaitSheet();
    // Same user, new session number. Comparing the user alone would take the old prompt as still
    // good.
    fakes.account->resourceSession = Session{2, "user-1"};
    tick();
    runUntil([&] { return !sentFor("run-a").empty(); });
    EXPECT_EQ(sentFor("run-a"), denied);
    EXPECT_TRUE(presenter.sheets.empty());

    // The same, and the rules change (a mode that still asks for "bash")
    // between the withdrawal and the refusal's last check: the refusal is
    // still sent; the call is not asked again while its run waits. The queue
    // looks when another run's prompt comes, within this turn of the main
    // thread.
    addRun("run-b");
    addRun("run-c");
    permissions().presentRunApproval("bash", "call-2", Json::object(), "run-b", 3);
    awaitSheet();
    // Counts the prompts of run-a and run-b, so it is 2 here and 3 is expected at the end.
    const std::size_t shownBefore = presenter.shown.size();
    fakes.account->resourceSession = Session{3, "user-1"};
    // Presenting run-c makes the queue look at once. It finds run-b's prompt from session 2 and
    // withdraws it, but the refusal still has to pass its last check on the main queue.
    permissions().presentRunApproval("bash", "call-3", Json::object(), "run-c", 3);
    // Makes a new revision before that check. An approval would be decided again at this point;
    // the refusal must go out as it is.
    policy().setMode(Mode::workspace);
    tick();
    runUntil([&] { return !sentFor("run-b").empty() && !sentFor("run-c").empty(); });
    EXPECT_EQ(sentFor("run-b"), denied);
    EXPECT_EQ(sentFor("run-c"), denied);  // its prompt was shown under the old rules
    // Further looks at the queue, in case a call were asked again late.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_TRUE(presenter.sheets.empty());
    EXPECT_EQ(presenter.shown.size(), shownBefore + 1) << "only run-c's prompt came after";
    EXPECT_EQ(sentFor("run-a"), denied);
}

TEST_F(ToolApprovalsTest, AFailedAnswerToTheSidecarTellsThePage) {
    addRun("run-a");
    policy().setMode(Mode::full);
    fakes.supervisor->set(fakes.supervisor->respond, FakeSupervisor::Responder(
        [](const std::string& action, const Json&) -> HostResult<Json> {
            // An approval fails with a code and a refusal fails with an empty one, so the test
            // covers both forms of the page's event.
            if (action == "run.approve") return fail("RUN_NOT_FOUND", "The run is unknown to this sidecar.");
            return Failure<HostError>{HostError(ErrorSource::Other, "", "no code")};
        }));
    permissions().presentRunApproval("read", "call-1", Json::object(), "run-a", 3);
    runUntil([&] { return !eventsOfKind("tool_failed").empty(); });
    EXPECT_EQ(eventsOfKind("tool_failed")[0], (Json{{"kind", "tool_failed"}, {"code", "RUN_NOT_FOUND"}}));

    // This run was never added, so the call is denied. The failure of "run.deny" has an empty
    // code, and the page gets a general one in its place.
    permissions().presentRunApproval("grep", "call-2", Json::object(), "unbound-run", 3);
    runUntil([&] { return eventsOfKind("tool_failed").size() == 2; });
    EXPECT_EQ(eventsOfKind("tool_failed")[1]["code"], "DESKTOP_AGENT_FAILED");
}

TEST_F(ToolApprovalsTest, ASidecarThatDoesNotAnswerHoldsAWorkerNotTheMainThread) {
    addRun("run-a");
    policy().setMode(Mode::full);
    std::promise<void> release;
    // Shared because two workers wait on the same release.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    fakes.supervisor->set(fakes.supervisor->respond, FakeSupervisor::Responder(
        [released, &waiting](const std::string&, const Json&) -> HostResult<Json> {
            // Counted before blocking, so the test can tell that the request has really reached
            // the sidecar's side.
            ++waiting;
            released.wait();
            return Json::object();
        }));
    permissions().presentRunApproval("read", "call-1", Json::object(), "run-a", 3);
    runUntil([&] { return waiting == 1; });
    // Meanwhile the main thread goes on deciding and answering the page.
    permissions().presentRunApproval("grep", "call-2", Json::object(), "run-a", 3);
    // The second request gets through while the first is still held, so one slow answer does not
    // keep back the next.
    runUntil([&] { return waiting == 2; });
    // The page gets its reply although both workers are still blocked.
    call("toolPermissionModes");
    EXPECT_EQ(lastReply()["ok"], true);
    release.set_value();
    runUntil([&] { return decisions().size() == 2; });
    dispatch::drainMain();
    EXPECT_TRUE(eventsOfKind("tool_failed").empty());
}

TEST_F(ToolApprovalsTest, TheCloudRoadUsesTheModeAloneAndDeclinesScopes) {
    auto ask = [&](const std::string& tool, const std::string& scope, std::function<bool()> current = [] { return true; }) {
        // Taken on the main thread, so the background task uses only the pointer. `current` tells
        // whether the answer is still wanted.
        DesktopToolPermissions* target = &permissions();
        return std::async(std::launch::async, [=] { return target->requestCloudApproval(tool, Json::object(), scope, current); });
    };
    policy().setMode(Mode::full);
    auto read = ask("read", "cloud:1");
    EXPECT_TRUE(settle(read)) << "allowed without any run";

    policy().setMode(Mode::ask);
    auto denied = ask("bash", "cloud:2");
    answer(1000);
    EXPECT_FALSE(settle(denied));
    // Refused without a sheet: the earlier denial holds for the whole scope.
    auto again = ask("bash", "cloud:2");
    EXPECT_FALSE(settle(again)) << "a declined scope is refused at once";
    EXPECT_EQ(presenter.shown.size(), 1u);

    auto hidden = ask("bash", "cloud:3");
    answer(kQueueEnded);
    EXPECT_FALSE(settle(hidden));
    EXPECT_FALSE(permissions().isDeclined("cloud:3")) << "a prompt the queue ended declines nothing";

    auto widened = ask("write", "cloud:4");
    // Widens just as on the run road: a remembered write moves the mode from ask to workspace.
    answer(1002);
    EXPECT_TRUE(settle(widened));
    EXPECT_EQ(policy().currentMode(), Mode::workspace);

    bool wanted = true;
    auto late = ask("bash", "cloud:5", [&wanted] { return wanted; });
    awaitSheet();
    // Changed before the click, so the check made after the answer sees that nobody wants it any
    // more. The allow is turned into a refusal, and the scope is declined with it.
    wanted = false;
    presenter.click(1);
    EXPECT_FALSE(settle(late));
    EXPECT_TRUE(permissions().isDeclined("cloud:5")) << "an answer that came too late declines";

    // Not wanted from the start, so it is refused before any prompt.
    auto unwanted = ask("bash", "cloud:6", [] { return false; });
    EXPECT_FALSE(settle(unwanted));
    fakes.account->signedIn = false;
    auto signedOut = ask("bash", "cloud:7");
    EXPECT_FALSE(settle(signedOut));
    // One prompt each for cloud:2, cloud:3, cloud:4 and cloud:5; the other requests were settled
    // without one.
    EXPECT_EQ(presenter.shown.size(), 4u);
}

TEST_F(ToolApprovalsTest, OnlyTheNewestCloudDeclinesAreKept) {
    // The bound is inclusive, so with a limit of 4096 this declines 4097 scopes, cloud:0 to
    // cloud:4096. That is one too many, and the oldest is dropped.
    for (std::size_t i = 0; i <= DesktopToolPermissions::kMaxCloudDeclines; ++i) {
        permissions().declineCloudScope("cloud:" + std::to_string(i));
    }
    EXPECT_FALSE(permissions().isDeclined("cloud:0"));
    EXPECT_TRUE(permissions().isDeclined("cloud:1"));
    EXPECT_TRUE(permissions().isDeclined("cloud:4096"));
}

// The same fixture with the public runtime switched on, so that the host hands it an approval
// callback the test can call directly.
class MeteredApprovalTest : public ToolApprovalsTest {
protected:
    Info info() override { return {{"VelmoraPublicV1", true}}; }
};

TEST_F(MeteredApprovalTest, TheRuntimesCallbackDecidesOnlyForRunsItHolds) {
    auto approval = fakes.publicRuntime->arguments.approval;
    ASSERT_TRUE(approval);
    addRun("metered-1");
    policy().setMode(Mode::full);
    // The mode would allow it, so the refusal is due to the thread, as on the other blocking
    // roads.
    EXPECT_FALSE(approval("metered-1", 3, "read", Json::object())) << "on the main thread";

    // The run records know this run, but the runtime does not hold it yet, and that alone is
    // enough to refuse.
    auto notHeld = std::async(std::launch::async, [&] { return approval("metered-1", 3, "read", Json::object()); });
    EXPECT_FALSE(settle(notHeld));
    {
        // The callback looks at the held runs from another thread, hence the lock around the
        // insertion.
        std::lock_guard<std::mutex> lock(fakes.publicRuntime->mutex);
        fakes.publicRuntime->runs.insert("metered-1");
    }
    auto held = std::async(std::launch::async, [&] { return approval("metered-1", 3, "read", Json::object()); });
    EXPECT_TRUE(settle(held));
    policy().setMode(Mode::ask);
    // Holding the run only makes it eligible; the mode still decides, and under "ask" the callback
    // blocks until the sheet is answered.
    auto asked = std::async(std::launch::async, [&] { return approval("metered-1", 3, "read", Json::object()); });
    answer(1001);
    EXPECT_TRUE(settle(asked));
}

}  // namespace
}  // namespace velmora::testing
