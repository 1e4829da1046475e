// Polling and inspecting runs: the binding checks, the local road with its
// deliveries and approvals, the metered road, and what a terminal result
// ends.
#include <gtest/gtest.h>

#include "RunsTestSupport.h"

namespace velmora::testing {
namespace {

// Polls and inspects a run, then checks the reply together with the traces left in the fakes:
// sidecar requests, delivery steps, recorded evidence and presented approvals. The fixture binds
// kRun at generation 3 before each test, so the binding check passes unless a test changes
// something. The derived metered fixture keeps that binding but switches the build, and a run held
// by the runtime fake is then served there instead of by the sidecar. Some effects may come after
// the reply, so tests drain the main queue or await a request count before looking at them.
class PollTest : public RunsTest {
protected:
    void SetUp() override {
        RunsTest::SetUp();
        runs().records().runGenerations[kRun] = 3;
    }
    // Gives poll and inspect the same canned reply. The lambdas hold the reply by value because
    // they run after this helper has returned.
    void pollAnswers(Json reply) {
        answerWith("run.poll", [reply](const Json&) -> HostResult<Json> { return reply; });
        answerWith("run.inspect", [reply](const Json&) -> HostResult<Json> { return reply; });
    }
    static Json approval(const std::string& callId) {
        return Json{{"type", "tool_approval_required"}, {"toolName", "write"}, {"toolCallId", callId}};
    }
};

TEST_F(PollTest, BindingChecks) {
    struct Case {
        const char* name;
        Json request;
        Json error;  // null: accepted
    };
    // The generation in a request is optional and is compared when it is an integer: 2 against the
    // bound 3 is stale, while the text "2" is ignored, so that request passes like one without a
    // generation.
    const std::vector<Case> cases = {
        {"never bound", Json{{"runId", "other"}}, error("RUN_STATE_UNCONFIRMED", "Run binding is unavailable.")},
        {"no run id", Json::object(), error("RUN_STATE_UNCONFIRMED", "Run binding is unavailable.")},
        {"stale generation", Json{{"runId", kRun}, {"generation", 2}}, error("GENERATION_STALE", "Run generation changed.")},
        {"generation not an integer", Json{{"runId", kRun}, {"generation", "2"}}, nullptr},
        {"without generation", Json{{"runId", kRun}}, nullptr},
        {"its generation", Json{{"runId", kRun}, {"generation", 3}}, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = poll(c.request, false, "poll-" + std::to_string(++n));
        if (c.error.is_null()) {
            EXPECT_EQ(reply["ok"], true);
        } else {
            EXPECT_EQ(reply["error"], c.error);
        }
    }
    // Three of the six cases are accepted, so a count of 3 shows that the refused ones stopped
    // before the sidecar.
    EXPECT_EQ(fakes.supervisor->requestCount("run.poll"), 3u);
}

TEST_F(PollTest, ALocalPollDrivesTheDeliveriesThenAsksTheSidecar) {
    pollAnswers(Json{{"events", Json::array({Json{{"type", "text_delta"}, {"text", "hi"}}})}, {"terminal", false}});
    Json reply = poll(Json{{"runId", kRun}, {"afterSequence", 4}});
    EXPECT_EQ(reply["result"]["events"][0]["text"], "hi");
    // The request named no generation; the 3 in both steps comes from the run's record. The
    // browser is stepped before the library.
    EXPECT_EQ(deliveries->steps(), (std::vector<std::string>{std::string("browser.poll ") + kRun + " 3",
                                                              std::string("library.poll ") + kRun + " 3"}));
    auto polled = requestsOf("run.poll");
    ASSERT_EQ(polled.size(), 1u);
    // The bound generation is added to the payload, and the page's afterSequence goes through
    // unchanged.
    EXPECT_EQ(polled[0].payload, (Json{{"runId", kRun}, {"generation", 3}, {"afterSequence", 4}}));
    EXPECT_EQ(polled[0].timeout, 30);
    // 2,097,152 bytes is 2 MiB, the most this poll accepts as a reply.
    EXPECT_EQ(polled[0].maxResponseBytes, 2'097'152u);
    // The generation travels in the payload alone here, unlike the browser close after a terminal
    // result, which also sets the override.
    EXPECT_EQ(polled[0].generationOverride, std::nullopt);
    auto recorded = evidence->recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].events.size(), 1u);
    EXPECT_EQ(recorded[0].runId, kRun);
}

TEST_F(PollTest, AnInspectPollsNoDelivery) {
    pollAnswers(Json{{"events", Json::array()}});
    Json reply = poll(Json{{"runId", kRun}}, true);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_TRUE(deliveries->steps().empty());
    EXPECT_EQ(actions(), std::vector<std::string>{"run.inspect"});
    // A request without afterSequence asks from 0.
    EXPECT_EQ(requestsOf("run.inspect")[0].payload["afterSequence"], 0);
}

TEST_F(PollTest, OddRepliesGetTheStatedDefaults) {
    struct Case {
        const char* name;
        Json reply;
        Json result;
        std::size_t recordedEvents;
    };
    // A reply that is not an object becomes an empty object, while an object with odd events goes
    // back to the page as it came. The evidence gets an empty event list in both cases.
    const std::vector<Case> cases = {
        {"not an object", Json::array({1, 2}), Json::object(), 0},
        {"events not an array", Json{{"events", "x"}}, Json{{"events", "x"}}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pollAnswers(c.reply);
        EXPECT_EQ(poll(Json{{"runId", kRun}}, false, "odd-" + std::to_string(++n))["result"], c.result);
        EXPECT_EQ(evidence->recorded().back().events, Json::array());
    }
    // Approval events without a tool name or call id get "tool" and "".
    pollAnswers(Json{{"events", Json::array({Json{{"type", "tool_approval_required"}}, Json{{"toolName", "x"}}, 5})}});
    // This reply has no terminal field, which counts as a run that goes on; a terminal one would
    // present no approval.
    poll(Json{{"runId", kRun}}, false, "odd-approval");
    dispatch::drainMain();
    // Three elements go in and one approval comes out: the object without a type and the bare
    // number 5 are passed over.
    ASSERT_EQ(permissions->presented.size(), 1u);
    EXPECT_EQ(permissions->presented[0].tool, "tool");
    EXPECT_EQ(permissions->presented[0].toolCallId, "");
}

TEST_F(PollTest, ApprovalsArePresentedOnlyWhileTheRunGoesOn) {
    pollAnswers(Json{{"events", Json::array({approval("call-1"), approval("call-2")})}, {"terminal", false}});
    poll(Json{{"runId", kRun}}, false, "poll-1");
    dispatch::drainMain();
    ASSERT_EQ(permissions->presented.size(), 2u);
    EXPECT_EQ(permissions->presented[0].toolCallId, "call-1");
    EXPECT_EQ(permissions->presented[0].generation, 3);
    // The whole event travels with the approval, not just its tool name and call id.
    EXPECT_EQ(permissions->presented[1].event, approval("call-2"));

    pollAnswers(Json{{"events", Json::array({approval("call-3")})}, {"terminal", true}});
    poll(Json{{"runId", kRun}}, false, "poll-2");
    dispatch::drainMain();
    // The list is not cleared between the polls, so 2 means that call-3, which came with the
    // terminal reply, was dropped.
    EXPECT_EQ(permissions->presented.size(), 2u);
}

TEST_F(PollTest, ATerminalLocalResultEndsTheRunsToolUseEveryTime) {
    pollAnswers(Json{{"events", Json::array()}, {"terminal", true}, {"browserFinal", "from the sidecar"}});
    // The second round polls a run that has already ended. The closing work is repeated, so each
    // step in it has to bear being done twice.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Json reply = poll(Json{{"runId", kRun}}, false, "poll-" + std::to_string(round));
        // The host's own browser summary replaces the value the sidecar put under the same key.
        EXPECT_EQ(reply["result"]["browserFinal"], (Json{{"runId", kRun}, {"closedTabs", 1}}));
        // The close request may go out after the reply, so the test waits until the total reaches
        // the round number.
        awaitRequests("mcp.browser-close", round);
    }
    auto closes = requestsOf("mcp.browser-close");
    // The run ended by itself, hence interrupted is false; an abort from the page sends true.
    EXPECT_EQ(closes[0].payload, (Json{{"runId", kRun}, {"interrupted", false}}));
    EXPECT_EQ(closes[0].generationOverride, 3);
    EXPECT_EQ(browserBridge->ended, (std::vector<std::string>{kRun, kRun}));
    // The approvals closed (twice, harmlessly).
    EXPECT_TRUE(runs().records().endedApprovalRuns.count(std::string("3:") + kRun));
    // The key is the generation, a colon and the run id, so a close counts for one generation of a
    // run.
    EXPECT_EQ(permissions->closed, (std::vector<std::string>{std::string("3:") + kRun, std::string("3:") + kRun}));
    EXPECT_EQ(deliveries->count(std::string("browser.close ") + kRun + " 3"), 2u);
}

TEST_F(PollTest, WithoutTheAgentBrowserATerminalResultHasNoBrowserFinal) {
    host->setBrowserBridge({});
    pollAnswers(Json{{"terminal", true}, {"browserFinal", "from the sidecar"}});
    // The sidecar's value is removed rather than passed on, so the page gets no browser summary
    // that the host did not make.
    EXPECT_FALSE(poll(Json{{"runId", kRun}})["result"].contains("browserFinal"));
}

TEST_F(PollTest, ASidecarFailureIsThePollsError) {
    answerWith("run.poll", [](const Json&) -> HostResult<Json> { return fail("IPC_TIMEOUT", "Timed out."); });
    EXPECT_EQ(poll(Json{{"runId", kRun}})["error"], error("IPC_TIMEOUT", "Timed out."));
}

// --- The metered road --------------------------------------------------------------

class MeteredPollTest : public PollTest {
protected:
    Info info() override { return publicBuild(); }
};

TEST_F(MeteredPollTest, AMeteredRunIsPolledInTheRuntimeWhenItsBindingMatches) {
    // The reply echoes the call name, so the results show which runtime method served each
    // request.
    fakes.publicRuntime->answer = [](const std::string& call, const Json&) -> HostResult<Json> {
        return Json{{"call", call}, {"events", Json::array({Json{{"type", "text_delta"}}})}};
    };
    // The held binding has to agree with the run's generation, 3, and with the signed-in account,
    // user-1.
    fakes.publicRuntime->hold(kRun, 3, "user-1");
    EXPECT_EQ(poll(Json{{"runId", kRun}, {"afterSequence", 2}}, false, "poll-1")["result"]["call"], "poll");
    EXPECT_EQ(poll(Json{{"runId", kRun}}, true, "poll-2")["result"]["call"], "inspect");
    EXPECT_EQ(fakes.publicRuntime->callLog(),
              (std::vector<std::string>{std::string("poll ") + kRun + " 2", std::string("inspect ") + kRun + " 0"}));
    EXPECT_TRUE(fakes.supervisor->recorded().empty());
    // Even the plain poll steps no delivery on this road, where a local poll steps both.
    EXPECT_TRUE(deliveries->steps().empty());
    EXPECT_EQ(evidence->recorded().size(), 2u);

    // Another owner, or signed out: the binding is not confirmed.
    fakes.publicRuntime->hold(kRun, 3, "user-2");
    EXPECT_EQ(poll(Json{{"runId", kRun}}, false, "poll-3")["error"],
              error("RUN_STATE_UNCONFIRMED", "Run binding is unavailable."));
    // The right owner is put back first, so the next refusal comes from the sign-out alone.
    fakes.publicRuntime->hold(kRun, 3, "user-1");
    fakes.account->signedIn = false;
    EXPECT_EQ(poll(Json{{"runId", kRun}}, false, "poll-4")["error"],
              error("RUN_STATE_UNCONFIRMED", "Run binding is unavailable."));
}

TEST_F(MeteredPollTest, ATerminalMeteredResultClosesTheBrowserAndDeliveriesButNotTheApprovals) {
    fakes.publicRuntime->answer = [](const std::string&, const Json&) -> HostResult<Json> {
        return Json{{"terminal", true}};
    };
    fakes.publicRuntime->hold(kRun, 3, "user-1");
    Json reply = poll(Json{{"runId", kRun}});
    EXPECT_EQ(reply["result"]["browserFinal"]["runId"], kRun);
    awaitRequests("mcp.browser-close");
    EXPECT_EQ(deliveries->steps(), (std::vector<std::string>{std::string("browser.close ") + kRun + " 3",
                                                              std::string("library.close ") + kRun + " 3"}));
    // Here the two roads differ: a terminal local result marks the run's approvals as ended, a
    // metered one leaves both the permissions and the records untouched.
    EXPECT_TRUE(permissions->closed.empty());
    EXPECT_FALSE(runs().records().endedApprovalRuns.count(std::string("3:") + kRun));
}

TEST_F(MeteredPollTest, ARuntimeFailureIsThePollsError) {
    fakes.publicRuntime->hold(kRun, 3, "user-1");
    // No answer was set, so the runtime fake fails, and its code and message reach the page as the
    // poll's error.
    EXPECT_EQ(poll(Json{{"runId", kRun}})["error"], error("PUBLIC_RUNTIME_FAILED", "The metered runtime failed."));
}

}  // namespace
}  // namespace velmora::testing
