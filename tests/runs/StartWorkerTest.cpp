// The start worker: the payload it builds, the receipt exchange, the two
// roads, the abort that overtakes a start, and how failures are answered.
#include <gtest/gtest.h>

#include "RunsTestSupport.h"

namespace velmora::testing {
namespace {

class StartWorkerTest : public RunsTest {
protected:
    Json onlyPayload(const std::string& action) {
        auto sent = requestsOf(action);
        EXPECT_EQ(sent.size(), 1u) << action;
        return sent.empty() ? Json() : sent[0].payload;
    }
};

TEST_F(StartWorkerTest, ThePayloadKeepsItsOrderAndCopyRules) {
    Json request = {
        {"zzz", "ignored"},
        {"turnId", 7},
        {"source", "user"},
        {"useUserModel", false},
        {"modelId", ""},
        {"provider", "acme"},
        {"modelLabel", "Acme 1"},
        {"appLibrary", {{"collections", Json::array()}}},
        {"context", {{"mode", "x"}}},
        {"currentMessageId", "m-2"},
        {"history", Json::array({{{"role", "user"}, {"text", "one"}}, {{"role", "assistant"}, {"text", "A"}}})},
        {"connectionTest", false},
        {"publicCreditFallback", "no"},
        {"runtimeLineageId", "lineage-1"},
        {"locale", ""},
        {"serviceTier", 3},
        {"thinkingLevel", "high"},
        {"sourceKind", "user_api"},
        {"connectionId", "conn-1"},
        {"catalogId", "cat-1"},
        {"prompt", "hello"},
        {"conversationId", "conv-1"},
        {"runId", kRun},
    };
    ASSERT_EQ(start(request)["ok"], true);
    Json payload = onlyPayload("run.start");
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"authority", "conversationId", "prompt", "taskPurpose", "runId",
                                              "catalogId", "connectionId", "sourceKind", "thinkingLevel", "locale",
                                              "runtimeLineageId", "history", "currentMessageId", "context",
                                              "appLibrary", "modelLabel", "provider", "useUserModel", "source",
                                              "turnId", "historyAnchor"}));
    EXPECT_EQ(payload["taskPurpose"], "conversation");
    EXPECT_EQ(payload["locale"], "");
    EXPECT_EQ(payload["turnId"], 7);
    EXPECT_EQ(payload["useUserModel"], false);

    // The receipt request carries neither the history nor the context, and
    // both requests the run's generation.
    Json asked = onlyPayload("local-context.receipt");
    EXPECT_FALSE(asked.contains("history"));
    EXPECT_FALSE(asked.contains("context"));
    EXPECT_EQ(asked["turnId"], 7);
    for (const auto& sent : fakes.supervisor->recorded()) {
        EXPECT_EQ(sent.generationOverride, 3);
        EXPECT_EQ(sent.timeout, 30);
        EXPECT_EQ(sent.maxResponseBytes, 2'097'152u);
    }
}

TEST_F(StartWorkerTest, WhatIsLeftOut) {
    Json request = ownerStart();
    request["history"] = Json::array({Json{{"role", "user"}, {"text", "x"}}, "not an object"});
    request["context"] = Json{{"editorialOnly", true}};  // no tools: no app library
    request["appLibrary"] = Json::object();
    request["connectionTest"] = true;
    request["source"] = "";
    ASSERT_EQ(start(request)["ok"], true);
    Json payload = onlyPayload("run.start");
    EXPECT_EQ(payload["history"], Json::array());  // the page's history was not an array of objects
    EXPECT_FALSE(payload.contains("appLibrary"));
    EXPECT_FALSE(payload.contains("source"));
    EXPECT_FALSE(payload.contains("turnId"));
    EXPECT_EQ(payload["connectionTest"], true);
}

TEST_F(StartWorkerTest, AnInvalidLineageFailsTheStartBeforeAnythingIsSent) {
    Json request = ownerStart();
    request["runtimeLineageId"] = std::string(161, 'l');
    Json reply = start(request);
    EXPECT_EQ(reply["error"], error("PUBLIC_HISTORY_REFERENCE_INVALID",
                                    "History identifiers must contain 1 through 160 UTF-16 units."));
    EXPECT_TRUE(fakes.supervisor->recorded().empty());
    EXPECT_EQ(fakes.scheduledTasks->journal->count(std::string("scheduled.dispatchUnconfirmed ") + kRun), 1u);
    // It stays handed over: a replay is unconfirmed, never "not accepted".
    EXPECT_TRUE(runs().records().dispatchedStarts.count(kRun));
}

TEST_F(StartWorkerTest, FailuresMarkTheDispatchUnconfirmedAndRejectWithTheError) {
    struct Case {
        const char* name;
        std::string failing;
        Json error;
    };
    const std::vector<Case> cases = {
        {"receipt fails", "local-context.receipt", error("IPC_TIMEOUT", "The sidecar did not answer.")},
        {"start fails", "run.start", error("RUN_ADMISSION_DENIED", "The run was not admitted.")},
        {"session history conflicts", "conflict",
         error("PI_SESSION_HISTORY_CONFLICT", "Earlier user messages changed; the existing Pi session was preserved.")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        if (c.failing == "conflict") {
            answerWith("local-context.receipt", [](const Json&) -> HostResult<Json> {
                return Json{{"receipt", {{"userCount", 1}, {"prefixSHA256", "0000"}}}};
            });
        } else {
            const Json e = c.error;
            answerWith(c.failing, [e](const Json&) -> HostResult<Json> { return fail(e["code"], e["message"]); });
        }
        const std::string runId = uuid::make();
        const std::size_t startsBefore = fakes.supervisor->requestCount("run.start");
        Json request = ownerStart(runId);
        request["history"] = Json::array({Json{{"role", "user"}, {"text", "one"}}});
        Json reply = start(request, "fail-" + std::to_string(++n));
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_EQ(fakes.scheduledTasks->journal->count("scheduled.dispatchUnconfirmed " + runId), 1u);
        if (c.failing != "run.start") {
            EXPECT_EQ(fakes.supervisor->requestCount("run.start"), startsBefore);
        }
    }
}

TEST_F(StartWorkerTest, AWorkshopRunSendsItsHistoryAsReceived) {
    const Json history = Json::array({Json{{"role", "user"}, {"text", "one"}},
                                      Json{{"role", "assistant"}, {"text", "no"}, {"notAdmitted", true}},
                                      Json{{"role", "tool"}, {"payload", 1}}});
    Json request = ownerStart();
    request["taskPurpose"] = "workshop-text";
    request["history"] = history;
    ASSERT_EQ(start(request)["ok"], true);
    EXPECT_EQ(fakes.supervisor->requestCount("local-context.receipt"), 0u);
    EXPECT_EQ(onlyPayload("run.start")["history"], history);
}

TEST_F(StartWorkerTest, TheStartResultIsRememberedAndResolved) {
    answerWith("run.start", [](const Json& payload) -> HostResult<Json> {
        return Json{{"runId", payload["runId"]},
                    {"accepted", true},
                    {"selection", {{"label", "Model A"}, {"provider", ""}, {"modelId", "m-a"}}}};
    });
    Json reply = start(ownerStart());
    EXPECT_EQ(reply["result"]["selection"]["label"], "Model A");
    const Json status = host->session().publicRuntimeStatus();
    EXPECT_EQ(status["lastRunId"], kRun);
    EXPECT_EQ(status["modelLabel"], "Model A");
    EXPECT_EQ(status["providerLabel"], "");  // an empty provider keeps the old (none)
    EXPECT_EQ(status["modelId"], "m-a");
    EXPECT_TRUE(evidence->recorded().empty());  // an accepted result is not recorded

    // A reply that is not an object resolves as an empty object.
    answerWith("run.start", [](const Json&) -> HostResult<Json> { return Json("started"); });
    EXPECT_EQ(start(ownerStart(uuid::make()), "start-2")["result"], Json::object());
}

TEST_F(StartWorkerTest, ASidecarStartAbortedBeforeTheWorkerLooksIsAnsweredByTheAbort) {
    // The worker waits for the main queue to look at the aborted starts; the
    // page's abort comes first.
    const Json args = Json::array({ownerStart()});
    runs().startRun("start-1", &args);
    const Json abortArgs = Json::array({Json{{"runId", kRun}, {"reason", "user"}}});
    runs().abortRun("abort-1", &abortArgs);
    Json reply = replyTo("start-1");
    EXPECT_EQ(reply["result"], (Json{{"action", "run.abort"}}));
    EXPECT_EQ(replyTo("abort-1")["result"], (Json{{"action", "run.abort"}}));
    EXPECT_EQ(fakes.supervisor->requestCount("run.start"), 0u);
    EXPECT_EQ(fakes.supervisor->requestCount("run.abort"), 2u);
}

TEST_F(StartWorkerTest, AnAbortThatComesAfterTheWorkerLookedStaysFinal) {
    // The page's abort is forced into the worker's gap: while the sidecar
    // answers the receipt (nothing is started then), or while it answers the
    // start itself (the run is aborted right after it was accepted).
    struct Case {
        const char* during;
        std::size_t starts;
        bool answeredByTheAbort;
    };
    const Case cases[] = {{"local-context.receipt", 0, true}, {"run.start", 1, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.during);
        answers.clear();
        const std::string runId = uuid::make();
        const std::string startId = "start-" + std::to_string(++n);
        const std::string abortId = "abort-" + std::to_string(n);
        const std::size_t startsBefore = fakes.supervisor->requestCount("run.start");
        const std::size_t abortsBefore = fakes.supervisor->requestCount("run.abort");
        const std::string during = c.during;
        answerWith(during, [this, runId, abortId, during](const Json& payload) -> HostResult<Json> {
            const Json abortArgs = Json::array({Json{{"runId", runId}}});
            dispatch::main().sync([&] { runs().abortRun(abortId, &abortArgs); });
            if (during == "run.start") return Json{{"runId", payload["runId"]}, {"accepted", true}};
            return Json{{"receipt", {{"userCount", 0}, {"prefixSHA256", DesktopHistoryTransport::digest(Json::array())}}}};
        });
        Json reply = start(ownerStart(runId), startId);
        EXPECT_EQ(replyTo(abortId)["result"], (Json{{"action", "run.abort"}}));
        EXPECT_EQ(fakes.supervisor->requestCount("run.start") - startsBefore, c.starts);
        if (c.answeredByTheAbort) {
            EXPECT_EQ(reply["result"], (Json{{"action", "run.abort"}}));
        } else {
            EXPECT_EQ(reply["result"]["accepted"], true);
        }
        // The page's abort, and a second one after the start (or for the
        // start the abort answered).
        awaitRequests("run.abort", abortsBefore + 2);
        const auto aborts = requestsOf("run.abort");
        EXPECT_EQ(aborts.back().payload["runId"], runId);
    }
}

// --- The metered road --------------------------------------------------------------

class MeteredStartTest : public RunsTest {
protected:
    Info info() override { return publicBuild(); }
    static Json meteredStart(const std::string& runId = kRun) {
        return Json{{"runId", runId}, {"conversationId", "conv-1"}, {"prompt", "hi"}, {"turnId", "t-1"}};
    }
};

TEST_F(MeteredStartTest, TheRuntimeStartsTheRunWithTheTurn) {
    fakes.publicRuntime->answer = [](const std::string&, const Json& payload) -> HostResult<Json> {
        return Json{{"runId", payload["runId"]}, {"selection", {{"label", "Metered"}}}};
    };
    Json reply = start(meteredStart());
    EXPECT_EQ(reply["result"]["selection"]["label"], "Metered");
    auto payloads = fakes.publicRuntime->startPayloads();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["turnId"], "t-1");
    EXPECT_EQ(fakes.publicRuntime->callLog(), std::vector<std::string>{"start 3"});
    EXPECT_TRUE(fakes.supervisor->recorded().empty());
    EXPECT_EQ(host->session().publicRuntimeStatus()["modelLabel"], "Metered");
    // Only a sidecar start names the last run.
    EXPECT_EQ(host->session().publicRuntimeStatus()["lastRunId"], nullptr);
}

TEST_F(MeteredStartTest, ARefusalTheRuntimeReportsIsResolvedAndRecorded) {
    fakes.publicRuntime->answer = [](const std::string&, const Json& payload) -> HostResult<Json> {
        return Json{{"startOutcome", "not-accepted"}, {"runId", payload["runId"]}, {"terminal", true},
                    {"code", "credits_insufficient"}};
    };
    Json reply = start(meteredStart());
    EXPECT_EQ(reply["result"]["code"], "credits_insufficient");
    auto recorded = evidence->recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].events[0], (Json{{"type", "error"}, {"code", "credits_insufficient"}, {"detail", ""}}));
}

TEST_F(MeteredStartTest, ARuntimeFailureIsTheStartsError) {
    Json reply = start(meteredStart());
    EXPECT_EQ(reply["error"], error("PUBLIC_RUNTIME_FAILED", "The metered runtime failed."));
    EXPECT_EQ(fakes.scheduledTasks->journal->count(std::string("scheduled.dispatchUnconfirmed ") + kRun), 1u);
}

TEST_F(MeteredStartTest, AnAbortBeforeAdmissionStopsTheStart) {
    const Json args = Json::array({meteredStart()});
    runs().startRun("start-1", &args);
    const Json abortArgs = Json::array({Json{{"runId", kRun}}});
    runs().abortRun("abort-1", &abortArgs);
    EXPECT_EQ(replyTo("start-1")["error"], error("TOOL_ABORTED", "Task stopped before admission."));
    EXPECT_TRUE(fakes.publicRuntime->startPayloads().empty());
}

class NoRuntimeStartTest : public RunsTest {
protected:
};

TEST_F(NoRuntimeStartTest, WithoutAMeteredRuntimeAMeteredRunGoesToTheSidecar) {
    Json reply = start(Json{{"runId", kRun}, {"conversationId", "conv-1"}, {"prompt", "hi"}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(fakes.supervisor->requestCount("run.start"), 1u);
    EXPECT_TRUE(fakes.publicRuntime->startPayloads().empty());
}

}  // namespace
}  // namespace velmora::testing
