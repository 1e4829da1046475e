// The run records: whether a run may still use host tools, closing its
// approvals, stopping it, and aborting it from the page.
#include <gtest/gtest.h>

#include "RunsTestSupport.h"
#include "interfaces/RunStopAnswer.h"

namespace velmora::testing {
namespace {

// Checks which runs may still act, both by asking the records directly and by stopping or aborting
// runs. A usable run needs two entries, its generation and a host-tool binding with conversation,
// owner and generation, which are compared with the live account and supervisor. Closing approvals
// and cancelling leave marks in two separate sets, and either mark makes the run unusable. Stop
// and abort set their marks first and then tell the sidecar or the runtime, so a failure there
// cannot revive the run. The derived fixtures use the public build, where the runtime or a device
// check also has a say.
class RecordsTest : public RunsTest {
protected:
    // A run started by user-1 in conv-1 at generation 3.
    void bind(const std::string& runId = kRun) {
        auto& state = runs().records();
        state.runGenerations[runId] = 3;
        // The generation is stored a second time in this binding. Both copies have to agree; the
        // cases below show that either one out of step ends the run's host-tool use.
        state.browserRuns[runId] = DesktopRuns::BrowserRun{"conv-1", "user-1", 3};
    }
    bool valid() { return runs().validToolRun(kRun, 3); }
    bool bound(const std::string& conversation = "conv-1") { return runs().stillBound(kRun, conversation, 3); }
};

TEST_F(RecordsTest, WhenARunMayStillUseHostTools) {
    struct Case {
        const char* name;
        // Applied after bind(), so each case alters a run that works.
        std::function<void()> change;
        bool valid;
        bool stillBound;
    };
    // The generation lives in three places: the supervisor, runGenerations and browserRuns. The
    // run is usable while all of them say 3, and the cases move one at a time, to 4 or to 2.
    const std::vector<Case> cases = {
        {"bound", [] {}, true, true},
        {"signed out", [this] { fakes.account->signedIn = false; }, false, false},
        {"signed out and in again", [this] {
             // Validity is worked out when it is asked for. A sign-out leaves no mark on the run,
             // so the same user signing in again finds it usable.
             fakes.account->signedIn = false;
             fakes.account->signedIn = true;
         }, true, true},
        {"another account", [this] { fakes.account->userId = "user-2"; }, false, false},
        {"a newer generation", [this] { fakes.supervisor->generationValue = 4; }, false, false},
        {"bound again to another generation", [this] { runs().records().runGenerations[kRun] = 4; },
         false, false},
        {"its host-tool binding from another generation",
         [this] { runs().records().browserRuns[kRun].generation = 2; }, false, false},
        {"no host-tool binding", [this] { runs().records().browserRuns.erase(kRun); }, false, false},
        {"aborted", [this] { runs().records().cancelledStarts.insert(kRun); }, false, false},
        {"approvals closed", [this] { runs().closeRunApprovals(kRun, 3); }, false, false},
        {"closed twice", [this] {
             // The mark is set, not toggled, so a second close must not reopen the run. The case
             // after this one closes generation 2, which leaves the mark "2:" plus the run id and
             // does not touch generation 3.
             runs().closeRunApprovals(kRun, 3);
             runs().closeRunApprovals(kRun, 3);
         }, false, false},
        {"closed at another generation", [this] { runs().closeRunApprovals(kRun, 2); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The account and the supervisor are fakes outside the host state and the records, so
        // their values are put back by hand; otherwise the change of one case would leak into the
        // next.
        host->state() = HostState{};
        runs().records() = DesktopRuns::Records{};
        fakes.account->signedIn = true;
        fakes.account->userId = "user-1";
        fakes.supervisor->generationValue = 3;
        // Must follow the reset, which wipes the bindings, and come before the change, which edits
        // them.
        bind();
        c.change();
        EXPECT_EQ(valid(), c.valid);
        EXPECT_EQ(bound(), c.stillBound);
    }
    // The still-bound check compares the conversation; validity does not.
    host->state() = HostState{};
    runs().records() = DesktopRuns::Records{};
    bind();
    EXPECT_TRUE(valid());
    EXPECT_FALSE(bound("conv-2"));
}

class MeteredRecordsTest : public RecordsTest {
protected:
    Info info() override { return publicBuild(); }
};

TEST_F(MeteredRecordsTest, AMeteredRunMustStillAllowExecutionButOnlyForValidity) {
    bind();
    // The binding matches in owner and generation, so the last argument alone decides: false makes
    // the run invalid here, and true makes it valid again below.
    fakes.publicRuntime->hold(kRun, 3, "user-1", /*executable=*/false);
    EXPECT_FALSE(valid());
    EXPECT_TRUE(bound());  // the still-bound check does not ask the runtime
    fakes.publicRuntime->hold(kRun, 3, "user-1", true);
    EXPECT_TRUE(valid());
}

TEST_F(RecordsTest, ClosingApprovalsEndsEveryHostToolUseOfTheRunOnce) {
    bind();
    // The second run is a bystander whose claim and library entry have to survive the close.
    bind("run-b");
    auto& state = runs().records();
    state.webReadLibraryRuns = {kRun, "run-b"};
    // Claims are stored under their own keys, n1 to n3, so the close has to find them by the run
    // named inside each one: n1 and n2 go, n3 stays.
    const auto claim = [](std::string run, std::int64_t generation) {
        return DesktopRuns::AppWriteClaim{.run = std::move(run), .conversation = "conv-1", .owner = "user-1",
                                          .generation = generation, .key = {}, .digest = {}};
    };
    state.appWriteClaims["n1"] = claim(kRun, 3);
    state.appWriteClaims["n2"] = claim(kRun, 2);  // any generation
    state.appWriteClaims["n3"] = claim("run-b", 3);

    runs().closeRunApprovals(kRun, 3);
    EXPECT_EQ(deliveries->steps(), (std::vector<std::string>{std::string("browser.close ") + kRun + " 3",
                                                              std::string("library.close ") + kRun + " 3"}));
    // The ended mark names the generation that was closed, while the claims above go whatever
    // their generation.
    EXPECT_EQ(state.endedApprovalRuns, std::set<std::string>{std::string("3:") + kRun});
    EXPECT_EQ(state.appWriteClaims.size(), 1u);
    EXPECT_TRUE(state.appWriteClaims.count("n3"));
    EXPECT_EQ(state.webReadLibraryRuns, std::set<std::string>{"run-b"});
    EXPECT_EQ(permissions->closed, std::vector<std::string>{std::string("3:") + kRun});

    // A second close changes nothing in the records.
    const auto before = state.endedApprovalRuns;
    // This concerns the records alone. The browser delivery and the permissions are told again on
    // a repeated close, as the terminal poll test shows.
    runs().closeRunApprovals(kRun, 3);
    EXPECT_EQ(state.endedApprovalRuns, before);
    EXPECT_EQ(state.appWriteClaims.size(), 1u);
}

TEST_F(RecordsTest, BoundRunsAreThoseWhoseApprovalsAreOpen) {
    runs().records().runGenerations = {{"a", 3}, {"b", 2}, {"c", 3}};
    runs().closeRunApprovals("c", 3);
    runs().closeRunApprovals("b", 3);  // another generation: b stays bound
    // Each run is listed with its own generation. The mark "3:c" matches c at 3, so c drops out,
    // while "3:b" does not match b at 2.
    EXPECT_EQ(runs().boundRuns(), (std::vector<std::pair<std::string, std::int64_t>>{{"a", 3}, {"b", 2}}));
    EXPECT_TRUE(runs().approvalsClosed("c", 3));
    EXPECT_FALSE(runs().approvalsClosed("a", 3));
    // An abort counts as closed approvals too, although no close was made for this run: the
    // cancelled set holds the bare run id.
    runs().records().cancelledStarts.insert("a");
    EXPECT_TRUE(runs().approvalsClosed("a", 3));
    runs().records().runWorkspaceRoots["a"] = "root-a";
    EXPECT_EQ(runs().workspaceRoot("a"), "root-a");
    // A run without a recorded root gives no value at all, not an empty string.
    EXPECT_EQ(runs().workspaceRoot("b"), std::nullopt);
}

TEST_F(RecordsTest, StoppingARunFromAPromptOrANarrowedMode) {
    struct Case {
        DesktopRunRecordsSeam::StopReason reason;
        bool narrowing;
    };
    // Both reasons cancel the run and close its approvals. Narrowing also ends the agent browser,
    // which a stop from a prompt leaves alone.
    for (const Case& c : {Case{DesktopRunRecordsSeam::StopReason::prompt, false},
                          Case{DesktopRunRecordsSeam::StopReason::narrowing, true}}) {
        SCOPED_TRACE(c.narrowing ? "narrowing" : "prompt");
        host->state() = HostState{};
        runs().records() = DesktopRuns::Records{};
        browserBridge->ended.clear();
        // A fresh id per round matters because the last request sent is compared with it below, so
        // one left from the first round could not pass for the second.
        const std::string runId = uuid::make();
        runs().records().runGenerations[runId] = 3;
        // The supervisor fake keeps its counts over both rounds, so each round notes where they
        // stand and waits for one more.
        const std::size_t aborts = fakes.supervisor->requestCount("run.abort");
        const std::size_t closes = fakes.supervisor->requestCount("mcp.browser-close");
        // The sidecar's refusal changes nothing here.
        answerWith("run.abort", [](const Json&) -> HostResult<Json> { return fail("RUN_NOT_FOUND", "Unknown."); });

        runs().stopRun(runId, 3, c.reason);
        // The marks are checked without waiting: they are in place when stopRun returns, whatever
        // becomes of the request to the sidecar.
        EXPECT_TRUE(runs().records().cancelledStarts.count(runId));
        EXPECT_TRUE(runs().records().endedApprovalRuns.count("3:" + runId));
        EXPECT_EQ(browserBridge->ended.size(), c.narrowing ? 1u : 0u);
        awaitRequests("run.abort", aborts + 1);
        auto sent = requestsOf("run.abort").back();
        EXPECT_EQ(sent.payload, (Json{{"runId", runId}, {"generation", 3}}));
        // A stop sends the generation in the payload and as the override; an abort from the page
        // sets no override.
        EXPECT_EQ(sent.generationOverride, 3);
        if (c.narrowing) {
            awaitRequests("mcp.browser-close", closes + 1);
            EXPECT_EQ(requestsOf("mcp.browser-close").back().payload, (Json{{"runId", runId}, {"interrupted", true}}));
        } else {
            EXPECT_EQ(fakes.supervisor->requestCount("mcp.browser-close"), closes);
        }
        EXPECT_FALSE(runs().validToolRun(runId, 3));
    }
}

class MeteredStopTest : public MeteredRecordsTest {};

TEST_F(MeteredStopTest, AStoppedMeteredRunIsCancelledHereThenAbortedInTheService) {
    bind();
    fakes.publicRuntime->hold(kRun, 3, "user-1");
    runs().stopRun(kRun, 3, DesktopRunRecordsSeam::StopReason::prompt);
    // The service abort may follow after stopRun has returned, so the test waits until both calls
    // are in the log.
    runUntil([&] { return fakes.publicRuntime->callLog().size() >= 2; });
    EXPECT_EQ(fakes.publicRuntime->callLog(), (std::vector<std::string>{std::string("cancelLocally ") + kRun + "@main",
                                                                         std::string("abort ") + kRun}));
    // A stop asks the sidecar as well as the runtime. An abort from the page is different: for a
    // metered run it goes to the runtime alone.
    EXPECT_EQ(fakes.supervisor->requestCount("run.abort"), 1u);
}

// --- Abort from the page ----------------------------------------------------------

TEST_F(RecordsTest, AnAbortOfAnUnboundRunChangesNothing) {
    // There is no bind() here, so the abort is refused before it sets a mark or sends a request.
    Json reply = abort(Json{{"runId", kRun}});
    EXPECT_EQ(reply["error"], error("RUN_STATE_UNCONFIRMED", "Run binding is unavailable."));
    EXPECT_TRUE(runs().records().cancelledStarts.empty());
    EXPECT_TRUE(fakes.supervisor->recorded().empty());
}

TEST_F(RecordsTest, AnAbortIsFinalHereThenAskedOfTheSidecar) {
    bind();
    Json reply = abort(Json{{"runId", kRun}});
    // No answer was set, so this is the sidecar fake's default reply, handed to the page
    // unchanged.
    EXPECT_EQ(reply["result"], (Json{{"action", "run.abort"}}));
    EXPECT_TRUE(runs().records().cancelledStarts.count(kRun));
    EXPECT_FALSE(valid());
    EXPECT_EQ(browserBridge->ended, std::vector<std::string>{kRun});
    EXPECT_EQ(deliveries->steps(), (std::vector<std::string>{std::string("browser.close ") + kRun + " 3",
                                                              std::string("library.close ") + kRun + " 3"}));
    auto aborted = requestsOf("run.abort");
    ASSERT_EQ(aborted.size(), 1u);
    // The reason becomes "aborted" when the page gives none.
    EXPECT_EQ(aborted[0].payload, (Json{{"runId", kRun}, {"generation", 3}, {"reason", "aborted"}}));
    EXPECT_EQ(aborted[0].generationOverride, std::nullopt);
    awaitRequests("mcp.browser-close");
    // The run is cut short, so interrupted is true, where a terminal poll sends false.
    EXPECT_EQ(requestsOf("mcp.browser-close")[0].payload, (Json{{"runId", kRun}, {"interrupted", true}}));

    // A reason of the page's own; a failure is its error and the run stays
    // stopped.
    answerWith("run.abort", [](const Json&) -> HostResult<Json> { return fail("IPC_UNAVAILABLE", "Down."); });
    // The first abort left the run's binding in the records. The second is therefore not refused
    // as unconfirmed but asked of the sidecar again, and its failure comes back.
    Json second = abort(Json{{"runId", kRun}, {"reason", "user"}}, "abort-2");
    EXPECT_EQ(second["error"], error("IPC_UNAVAILABLE", "Down."));
    EXPECT_EQ(requestsOf("run.abort").back().payload["reason"], "user");
    EXPECT_TRUE(runs().records().cancelledStarts.count(kRun));
}

TEST_F(MeteredStopTest, AnAbortOfAMeteredRunGoesToTheRuntime) {
    bind();
    fakes.publicRuntime->hold(kRun, 3, "user-1");
    fakes.publicRuntime->answer = [](const std::string& call, const Json&) -> HostResult<Json> {
        // True for the abort call alone, so the result shows which runtime method was used.
        return Json{{"aborted", call == "abort"}};
    };
    EXPECT_EQ(abort(Json{{"runId", kRun}})["result"], (Json{{"aborted", true}}));
    EXPECT_EQ(fakes.supervisor->requestCount("run.abort"), 0u);
    // The run's poll may be waiting for the user's approval of a tool call:
    // the abort withdraws it rather than leaving the poll waiting.
    EXPECT_EQ(permissions->closed, std::vector<std::string>{std::string("3:") + kRun});
    EXPECT_TRUE(runs().records().endedApprovalRuns.count(std::string("3:") + kRun));
}

class DeviceCheckStopTest : public RecordsTest {
protected:
    Info info() override { return publicBuild(); }
    // Answers the oldest device check held.
    void answerDeviceCheck(std::optional<Json> error = std::nullopt) {
        // A failed ASSERT returns from this helper alone, not from the test that called it.
        ASSERT_FALSE(fakes.account->heldDeviceChecks.empty());
        // The check is taken out of the list before it is called, so the call stays sound even if
        // it leads to another check being held.
        auto check = std::move(fakes.account->heldDeviceChecks.front());
        fakes.account->heldDeviceChecks.erase(fakes.account->heldDeviceChecks.begin());
        // No error means that the device is confirmed; an error refuses the start that was
        // waiting.
        check(std::move(error));
    }
};

TEST_F(DeviceCheckStopTest, AStopWhileTheDeviceCheckHoldsTheStartIsFinalOnEitherRoad) {
    // The run is not bound yet, but the page gave its id: the stop is final
    // at once, and the start, once the device is confirmed, is answered by it.
    fakes.account->holdDeviceChecks = true;
    // Both kinds of start wait for the same device check, so the stop has to hold for each of
    // them.
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "own model" : "metered");
        const std::string runId = uuid::make();
        call("startRun", Json::array({own ? ownerStart(runId)
                                          : Json{{"runId", runId}, {"conversationId", "conv-1"}, {"prompt", "hi"}}}));
        const std::string startId = lastCallId();
        call("abortRun", Json::array({Json{{"runId", runId}}}));
        // The stop is answered while the check is still open; it does not wait for the device.
        EXPECT_EQ(replyTo(lastCallId())["result"], stoppedBeforeItWentOut(runId, 0));
        answerDeviceCheck();
        // Once released, the start finds the cancelled mark and gets the same stopped answer
        // instead of a run.
        EXPECT_EQ(replyTo(startId)["result"], stoppedBeforeItWentOut(runId, 0));
        EXPECT_TRUE(runs().records().cancelledStarts.count(runId));
    }
    EXPECT_TRUE(fakes.publicRuntime->startPayloads().empty());
    EXPECT_TRUE(fakes.supervisor->recorded().empty()) << "nothing reached the sidecar";
    EXPECT_TRUE(runs().records().pendingStartRequests.empty());

    // A start the device check refused gave the page no run: its stop is
    // refused as before.
    const std::string refused = uuid::make();
    call("startRun", Json::array({Json{{"runId", refused}, {"conversationId", "conv-1"}, {"prompt", "hi"}}}));
    const std::string refusedStart = lastCallId();
    answerDeviceCheck(Json{{"code", "device_revoked"}, {"message", "This device was signed out."}});
    EXPECT_EQ(replyTo(refusedStart)["error"]["code"], "device_revoked");
    // The refusal removed the start from those awaiting the device, so this id is unknown again
    // and gets the error of a run that was never bound.
    call("abortRun", Json::array({Json{{"runId", refused}}}));
    EXPECT_EQ(replyTo(lastCallId())["error"], error("RUN_STATE_UNCONFIRMED", "Run binding is unavailable."));
    EXPECT_TRUE(runs().records().startsAwaitingDevice.empty());
}

TEST_F(RecordsTest, AbortNeedsNoSignedInSession) {
    bind();
    fakes.account->signedIn = false;
    // Stopping has to work after the session is gone. Polling the same run is refused at the
    // sign-in check, as the second call shows.
    call("abortRun", Json::array({Json{{"runId", kRun}}}));
    waitForReplies(1);
    EXPECT_EQ(lastReply()["ok"], true);
    call("pollEvents", Json::array({Json{{"runId", kRun}}}));
    waitForReplies(2);
    EXPECT_EQ(lastReply()["error"], error("authentication_required", "Sign in to Velmora first."));
}

}  // namespace
}  // namespace velmora::testing
