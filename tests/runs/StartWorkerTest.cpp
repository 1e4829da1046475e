// The start worker: the payload it builds, the receipt exchange, the two
// roads, the abort that overtakes a start, and how failures are answered.
#include <gtest/gtest.h>

#include "RunsTestSupport.h"
#include "interfaces/RunStopAnswer.h"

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

TEST_F(StartWorkerTest, AStopWhileTheStartIsOnItsWayWaitsForItAndAnswersWhatCameOfIt) {
    // The page stops the run while its start is with the worker: before the
    // worker first looks, while the sidecar answers the receipt, or while it
    // answers the start itself (it may not hold the run yet, and would not
    // know it). Nothing is sent ahead of the start; the stops are answered
    // once the start settled: that the run stopped before it went out, or
    // what the sidecar's abort of the run it holds answered. A start whose
    // exchange failed may have left a run there: its stops get the abort's
    // answer, even a failure.
    enum class Answer { stopped, aborted, abortFailure, running, startRefusal, startLost };
    struct Case {
        const char* name;
        std::string during;  // empty: before the worker's first look
        bool startRefused = false;
        bool abortFails = false;
        int stops = 1;
        std::size_t starts = 0;  // "run.start" requests
        Answer stop = Answer::stopped;
        Answer start = Answer::stopped;
        bool startLost = false;  // the start's exchange fails
    };
    const Case cases[] = {
        {"before the worker looks", ""},
        {"during the receipt", "local-context.receipt"},
        {"during the start", "run.start", false, false, 1, 1, Answer::aborted, Answer::aborted},
        {"two stops during the start", "run.start", false, false, 2, 1, Answer::aborted, Answer::aborted},
        {"during a start the sidecar refuses", "run.start", true, false, 1, 1, Answer::stopped, Answer::startRefusal},
        {"during the start, the abort fails", "run.start", false, true, 1, 1, Answer::abortFailure, Answer::running},
        {"during a start whose exchange fails, the abort fails too", "run.start", false, true, 1, 1,
         Answer::abortFailure, Answer::startLost, true},
    };
    const Json refusal = error("RUN_ADMISSION_DENIED", "The run was not admitted.");
    const Json abortFailure = error("IPC_TIMEOUT", "The sidecar did not answer.");
    const Json startLost = error("IPC_READ_FAILED", "The sidecar's answer could not be read.");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        const std::string runId = uuid::make();
        const std::string startId = "start-" + std::to_string(++n);
        std::vector<std::string> stopIds;
        for (int i = 0; i < c.stops; ++i) stopIds.push_back("stop-" + std::to_string(n) + "-" + std::to_string(i));
        const Json running{{"runId", runId}, {"accepted", true}, {"status", "running"}};
        const Json aborted{{"runId", runId}, {"status", "aborted"}, {"terminal", true}};
        const std::size_t logged = fakes.supervisor->recorded().size();
        const auto stop = [this, runId, stopIds] {
            for (std::size_t i = 0; i < stopIds.size(); ++i) {
                const Json stopArgs = Json::array({Json{{"runId", runId}, {"reason", "user-" + std::to_string(i)}}});
                runs().abortRun(stopIds[i], &stopArgs);
            }
        };
        // The sidecar's answers; the stops come while it answers `during`.
        const std::map<std::string, std::function<HostResult<Json>()>> sidecarAnswers = {
            {"local-context.receipt",
             [] {
                 return Json{{"receipt",
                              {{"userCount", 0}, {"prefixSHA256", DesktopHistoryTransport::digest(Json::array())}}}};
             }},
            {"run.start",
             [&c, refusal, startLost, running]() -> HostResult<Json> {
                 if (c.startRefused) return fail(refusal["code"], refusal["message"]);
                 if (c.startLost) return fail(startLost["code"], startLost["message"]);
                 return running;
             }},
            {"run.abort",
             [&c, abortFailure, aborted]() -> HostResult<Json> {
                 if (c.abortFails) return fail(abortFailure["code"], abortFailure["message"]);
                 if (c.startRefused) return fail("RUN_NOT_FOUND", "The run is unknown to this sidecar.");
                 return aborted;
             }},
        };
        for (const auto& [action, answer] : sidecarAnswers) {
            answerWith(action, [answer, stop, during = action == c.during](const Json&) {
                if (during) dispatch::main().sync(stop);
                return answer();
            });
        }
        const Json startArgs = Json::array({ownerStart(runId)});
        runs().startRun(startId, &startArgs);
        if (c.during.empty()) stop();  // the worker waits for the main queue to look

        const std::map<Answer, Json> replies = {
            {Answer::stopped, Json{{"ok", true}, {"result", stoppedBeforeItWentOut(runId, 3)}}},
            {Answer::aborted, Json{{"ok", true}, {"result", aborted}}},
            {Answer::abortFailure, Json{{"ok", false}, {"error", abortFailure}}},
            {Answer::running, Json{{"ok", true}, {"result", running}}},
            {Answer::startRefusal, Json{{"ok", false}, {"error", refusal}}},
            {Answer::startLost, Json{{"ok", false}, {"error", startLost}}},
        };
        const auto answered = [&](const std::string& id) {
            Json reply = replyTo(id);
            reply.erase("id");
            return reply;
        };
        EXPECT_EQ(answered(startId), replies.at(c.start));
        for (const std::string& id : stopIds) EXPECT_EQ(answered(id), replies.at(c.stop)) << id;

        // What reached the sidecar: the start, at most, then the run's abort
        // once, with the first stop's reason and the run's generation.
        std::vector<FakeSupervisor::Request> runRequests;
        const auto all = fakes.supervisor->recorded();
        for (auto it = all.begin() + logged; it != all.end(); ++it) {
            if (it->action.starts_with("run.")) runRequests.push_back(*it);
        }
        ASSERT_EQ(runRequests.size(), c.starts * 2);
        if (c.starts) {
            EXPECT_EQ(runRequests[0].action, "run.start");
            EXPECT_EQ(runRequests[1].action, "run.abort");
            EXPECT_EQ(runRequests[1].payload, (Json{{"runId", runId}, {"generation", 3}, {"reason", "user-0"}}));
            EXPECT_EQ(runRequests[1].generationOverride, 3);
        }
        EXPECT_TRUE(runs().records().cancelledStarts.count(runId));
        EXPECT_TRUE(runs().records().startsInFlight.empty());

        // A stop the page repeats later is answered as the first was; for a
        // run that never reached the sidecar, without asking the sidecar
        // (which would not know it).
        const std::size_t abortsBefore = requestsOf("run.abort").size();
        Json later = abort(Json{{"runId", runId}}, "stop-" + std::to_string(n) + "-later");
        later.erase("id");
        EXPECT_EQ(later, replies.at(c.stop));
        EXPECT_EQ(requestsOf("run.abort").size() - abortsBefore, c.stop == Answer::stopped ? 0u : 1u);
    }

    // Once a start was answered, a stop asks the sidecar itself, which holds
    // the run by then.
    answers.clear();
    const std::string settled = uuid::make();
    ASSERT_EQ(start(ownerStart(settled), "start-settled")["result"]["status"], "running");
    EXPECT_EQ(abort(Json{{"runId", settled}}, "stop-settled")["result"], (Json{{"action", "run.abort"}}));
    EXPECT_EQ(requestsOf("run.abort").back().generationOverride, std::nullopt);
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

TEST_F(MeteredStartTest, AStopWhileTheRuntimeHasTheStartIsFinal) {
    // The page's stop comes while the runtime admits the run. It goes to the
    // runtime, marked there on the main thread before its abort, never to the
    // sidecar; the start does not answer a run that goes on.
    struct Case {
        const char* name;
        bool admitted;  // the runtime's start admits the run, else refuses it as stopped
    };
    for (const Case& c : {Case{"admitted", true}, Case{"refused before sending", false}}) {
        SCOPED_TRACE(c.name);
        const std::string runId = uuid::make();
        const std::string startId = std::string("start-") + c.name;
        const std::string abortId = std::string("abort-") + c.name;
        const Json outcome = c.admitted ? Json{{"runId", runId}, {"started", true}, {"status", "running"},
                                               {"selection", {{"label", "Metered"}}}}
                                        : Json{{"startOutcome", "not-accepted"}, {"runId", runId}, {"code", "TOOL_ABORTED"}};
        fakes.publicRuntime->answer = [this, runId, abortId, outcome](const std::string& call,
                                                                      const Json&) -> HostResult<Json> {
            if (call == "abort") return stoppedBeforeItWentOut(runId, 0);
            const Json abortArgs = Json::array({Json{{"runId", runId}}});
            dispatch::main().sync([&] { runs().abortRun(abortId, &abortArgs); });
            return outcome;
        };
        const std::size_t logged = fakes.publicRuntime->callLog().size();
        Json reply = start(meteredStart(runId), startId);
        if (c.admitted) {
            EXPECT_EQ(reply["error"], error("TOOL_ABORTED", "Task stopped during admission."));
        } else {
            EXPECT_EQ(reply["result"], outcome);
        }
        EXPECT_EQ(replyTo(abortId)["result"], stoppedBeforeItWentOut(runId, 0));
        const auto calls = fakes.publicRuntime->callLog();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + logged, calls.end()),
                  (std::vector<std::string>{"start 3", "cancelLocally " + runId + "@main", "abort " + runId}));
        EXPECT_EQ(fakes.supervisor->requestCount("run.abort"), 0u);
        EXPECT_NE(host->session().publicRuntimeStatus()["modelLabel"], "Metered") << "a stopped start selects nothing";
    }
}

TEST_F(MeteredStartTest, AnEndTheServiceMadeAfterAdmissionLeavesTheStartAdmitted) {
    // The service ends the run (or its lease is lost) while the runtime still
    // has the start: the start was admitted, and is answered so; its polls
    // tell the end. A stop the page made first is still final.
    struct Case {
        const char* name;
        bool pageStoppedFirst;
    };
    for (const Case& c : {Case{"ended by the service", false}, Case{"stopped by the page, then ended", true}}) {
        SCOPED_TRACE(c.name);
        const std::string runId = uuid::make();
        const std::string startId = std::string("start-") + c.name;
        const std::string abortId = std::string("abort-") + c.name;
        const Json admitted{{"runId", runId}, {"started", true}, {"status", "running"}};
        fakes.publicRuntime->answer = [this, runId, abortId, admitted, c](const std::string& call,
                                                                          const Json&) -> HostResult<Json> {
            if (call == "abort") return stoppedBeforeItWentOut(runId, 0);
            dispatch::main().sync([&] {
                if (c.pageStoppedFirst) {
                    const Json abortArgs = Json::array({Json{{"runId", runId}}});
                    runs().abortRun(abortId, &abortArgs);
                }
                runs().markStopped(runId);
            });
            return admitted;
        };
        Json reply = start(meteredStart(runId), startId);
        if (c.pageStoppedFirst) {
            EXPECT_EQ(reply["error"], error("TOOL_ABORTED", "Task stopped during admission."));
        } else {
            EXPECT_EQ(reply["result"], admitted);
        }
        // Either way the run stays stopped here.
        EXPECT_EQ(runs().records().cancelledStarts.count(runId), 1u);
    }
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
