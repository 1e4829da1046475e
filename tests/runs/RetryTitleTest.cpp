// Retrying a run under a new id, and the conversation title.
#include <gtest/gtest.h>

#include "RunsTestSupport.h"

namespace velmora::testing {
namespace {

// Retries runs and asks for conversation titles, checking the reply, the run records and the
// diagnostics. A retry sends the old run's id to the sidecar; if the reply names a usable new run,
// that run is bound with the old one's workspace root and, while the owner is signed in, its
// host-tool binding. The title tests use a fixture of their own: ids are checked first, then the
// sidecar is asked, and its answer becomes a result for the page and one diagnostics event. A
// failed retry is an error to the page, while a failed title is an ordinary result with the status
// unavailable.
class RetryTest : public RunsTest {
protected:
    void SetUp() override {
        RunsTest::SetUp();
        auto& state = runs().records();
        // Generation 2 differs from the 5 and 3 expected of new runs, so a generation copied from
        // the old run would show.
        state.runGenerations[kRun] = 2;
        state.runWorkspaceRoots[kRun] = "root-old";
        state.browserRuns[kRun] = DesktopRuns::BrowserRun{"conv-1", "user-1", 2};
    }
    Json retry(const Json& request, const std::string& id = "retry-1") {
        // retryRun gets a pointer to this local array, which stays alive because ask returns only
        // with the reply.
        const Json args = Json::array({request});
        return ask(id, [&] { runs().retryRun(id, &args); });
    }
    void retryAnswers(Json reply) {
        answerWith("run.retry", [reply](const Json&) -> HostResult<Json> { return reply; });
    }
};

TEST_F(RetryTest, Refusals) {
    EXPECT_EQ(retry(Json::object())["error"], error("INVALID_REQUEST", "Choose the run to retry."));
    EXPECT_EQ(retry(Json{{"runId", ""}}, "retry-2")["error"], error("INVALID_REQUEST", "Choose the run to retry."));
    // The run is bound and could otherwise be retried; being held by the schedule is enough to
    // refuse it.
    scheduled->held = {kRun};
    EXPECT_EQ(retry(Json{{"runId", kRun}}, "retry-3")["error"],
              error("SCHEDULE_RUN_UNCONFIRMED",
                    "Scheduled requests are not replayed. Inspect the original run and billing first."));
    // None of the three refusals reached the sidecar, and none left a pending start behind.
    EXPECT_TRUE(fakes.supervisor->recorded().empty());
    EXPECT_TRUE(runs().records().pendingStartRequests.empty());
}

TEST_F(RetryTest, TheNewRunIsBoundLikeAStart) {
    retryAnswers(Json{{"runId", "run-new"}, {"generation", 5}, {"selection", {{"provider", "acme"}}}});
    Json reply = retry(Json{{"runId", kRun}});
    EXPECT_EQ(reply["result"]["runId"], "run-new");
    auto sent = requestsOf("run.retry");
    ASSERT_EQ(sent.size(), 1u);
    // Just the old id goes out. The workspace root and the conversation are taken from the records
    // here, not from the sidecar.
    EXPECT_EQ(sent[0].payload, (Json{{"runId", kRun}}));
    EXPECT_EQ(sent[0].generationOverride, std::nullopt);
    const auto& state = runs().records();
    EXPECT_EQ(state.runGenerations.at("run-new"), 5);
    EXPECT_EQ(state.runWorkspaceRoots.at("run-new"), "root-old");
    // Conversation and owner come from the old run's binding, the generation 5 from the reply.
    EXPECT_EQ(state.browserRuns.at("run-new"), (DesktopRuns::BrowserRun{"conv-1", "user-1", 5}));
    EXPECT_TRUE(state.pendingStartRequests.empty());
    const Json status = host->session().publicRuntimeStatus();
    EXPECT_EQ(status["lastRunId"], "run-new");
    // The label is the provider named in the reply's selection.
    EXPECT_EQ(status["providerLabel"], "acme");
    // The old run keeps its records.
    EXPECT_EQ(state.runGenerations.at(kRun), 2);
}

TEST_F(RetryTest, WhatTheReplyMayNameAndWhatIsCopied) {
    struct Case {
        const char* name;
        Json reply;
        std::function<void()> before;
        std::optional<std::int64_t> generation;  // of "run-new"; none: not bound
        bool browserRun;
    };
    // A generation is taken when it is a positive integer of at most 2147483647, the largest
    // signed 32-bit value. So 0, 2147483648, the text "5" and 5.5 all fall back to 3, and the run
    // is still bound. A run id that is missing, empty or 161 characters long binds nothing.
    const std::vector<Case> cases = {
        {"no generation", Json{{"runId", "run-new"}}, [] {}, 3, true},
        {"generation zero", Json{{"runId", "run-new"}, {"generation", 0}}, [] {}, 3, true},
        {"generation beyond 32 bits", Json{{"runId", "run-new"}, {"generation", 2147483648LL}}, [] {}, 3, true},
        {"generation as text", Json{{"runId", "run-new"}, {"generation", "5"}}, [] {}, 3, true},
        {"generation with a fraction", Json{{"runId", "run-new"}, {"generation", 5.5}}, [] {}, 3, true},
        {"the highest generation", Json{{"runId", "run-new"}, {"generation", 2147483647}}, [] {}, 2147483647, true},
        {"owner signed out", Json{{"runId", "run-new"}}, [this] { fakes.account->signedIn = false; }, 3, false},
        {"old run without host tools", Json{{"runId", "run-new"}},
         [this] { runs().records().browserRuns.erase(kRun); }, 3, false},
        {"no run id", Json{{"status", "retrying"}}, [] {}, std::nullopt, false},
        {"empty run id", Json{{"runId", ""}}, [] {}, std::nullopt, false},
        {"run id of 161 characters", Json{{"runId", std::string(161, 'r')}}, [] {}, std::nullopt, false},
        {"not an object", Json::array(), [] {}, std::nullopt, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& state = runs().records();
        // The records outlive a case, so an entry for run-new left by the last one would make an
        // unbound case look bound. The old run's binding is restored because one case erases it.
        state.runGenerations.erase("run-new");
        state.browserRuns.erase("run-new");
        state.browserRuns[kRun] = DesktopRuns::BrowserRun{"conv-1", "user-1", 2};
        fakes.account->signedIn = true;
        // Runs after the resets, which would otherwise undo the sign-out or the erased binding.
        c.before();
        retryAnswers(c.reply);
        Json reply = retry(Json{{"runId", kRun}}, "retry-" + std::to_string(++n));
        // The page gets the reply as it came even when its run id or generation was not used; a
        // reply that is not an object becomes an empty one.
        EXPECT_EQ(reply["result"], c.reply.is_object() ? c.reply : Json::object());
        auto generation = state.runGenerations.find("run-new");
        EXPECT_EQ(generation == state.runGenerations.end() ? std::nullopt
                                                           : std::optional<std::int64_t>(generation->second),
                  c.generation);
        // The two records are independent: with the owner signed out, or an old run without host
        // tools, the new run has a generation but no host-tool binding.
        EXPECT_EQ(state.browserRuns.count("run-new") > 0, c.browserRun);
    }
}

TEST_F(RetryTest, AFailedRetryIsItsError) {
    answerWith("run.retry", [](const Json&) -> HostResult<Json> { return fail("RUN_NOT_FOUND", "Unknown run."); });
    EXPECT_EQ(retry(Json{{"runId", kRun}})["error"], error("RUN_NOT_FOUND", "Unknown run."));
    // A failed retry names no run, so the status still has no last run.
    EXPECT_EQ(host->session().publicRuntimeStatus()["lastRunId"], nullptr);
}

// --- The conversation title ----------------------------------------------------------

class TitleTest : public RunsTest {
protected:
    Info info() override { return publicBuild(); }
    Json title(const Json& request, const std::string& id = "title-1") {
        const Json args = Json::array({request});
        return ask(id, [&] { runs().generateConversationTitle(id, &args); });
    }
    std::vector<Json> titleEvents() {
        std::vector<Json> out;
        // Events are copied out under the fake's mutex, so callers can read them without holding
        // it.
        std::lock_guard<std::mutex> lock(fakes.diagnostics->mutex);
        for (const Json& event : fakes.diagnostics->recorded) {
            if (event["kind"] == "conversation_title") out.push_back(event);
        }
        return out;
    }
};

TEST_F(TitleTest, MalformedIdsAreUnavailableWithoutAsking) {
    // The ids fail on length, on a space or a question mark, on being absent or on being a number.
    // The run id of 129 characters is one more than the longest accepted in the next test.
    const std::vector<Json> requests = {
        Json{{"runId", std::string(129, 'r')}, {"conversationId", "c"}},
        Json{{"runId", "run 1"}, {"conversationId", "c"}},
        Json{{"runId", "run-1"}, {"conversationId", std::string(161, 'c')}},
        Json{{"runId", "run-1"}, {"conversationId", "c?x"}},
        Json{{"runId", "run-1"}},
        Json{{"runId", 5}, {"conversationId", "c"}},
    };
    int n = 0;
    for (const Json& request : requests) {
        SCOPED_TRACE(request.dump());
        EXPECT_EQ(title(request, "title-" + std::to_string(++n))["result"], (Json{{"status", "unavailable"}}));
    }
    EXPECT_TRUE(fakes.supervisor->recorded().empty());
    // No event either: a request refused for its ids leaves no trace in the diagnostics.
    EXPECT_TRUE(titleEvents().empty());
}

TEST_F(TitleTest, ATitleIsAskedOfTheSidecarAndRecordedOnce) {
    answerWith("conversation.title", [](const Json&) -> HostResult<Json> {
        return Json{{"status", "ready"}, {"title", "Plans"}, {"usage", Json::array({1})}, {"requestAttempts", 2},
                    {"modelId", "m-1"}, {"runner", "pi"}};
    });
    // Ids at the edge of what passes: 128 characters for the run, and a colon, slash, dot,
    // underscore and hyphen in the conversation.
    const Json request = {{"runId", std::string(128, 'r')}, {"conversationId", "proj:a/b.c_d-1"}};
    Json reply = title(request);
    EXPECT_EQ(reply["result"]["title"], "Plans");
    auto sent = requestsOf("conversation.title");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, request);
    EXPECT_EQ(sent[0].timeout, 25);
    auto events = titleEvents();
    // The title text itself is left out of the event. The comparison below is on written JSON,
    // which also pins the order of the keys.
    ASSERT_EQ(events.size(), 1u);
    // Seven keys, in this order.
    EXPECT_EQ(json::write(events[0]).value(),
              json::write(Json{{"kind", "conversation_title"},
                               {"conversationId", "proj:a/b.c_d-1"},
                               {"status", "ready"},
                               {"requestAttempts", 2},
                               {"modelId", "m-1"},
                               {"runner", "pi"},
                               {"usage", Json::array({1})}})
                  .value());
}

TEST_F(TitleTest, AFailedTitleIsUnavailableNeverAnError) {
    struct Case {
        const char* name;
        std::function<HostResult<Json>(const Json&)> answer;
        Json result;
        Json event;
    };
    const Json unavailable = {{"status", "unavailable"}};
    // A sidecar failure and a reply that is not an object give unavailable in both places. An
    // object without a status goes to the page unchanged, while its event says failed.
    const std::vector<Case> cases = {
        {"sidecar failure", [](const Json&) -> HostResult<Json> { return fail("IPC_TIMEOUT", "Timed out."); },
         unavailable, Json{{"status", "unavailable"}, {"requestAttempts", 0}, {"modelId", ""}, {"runner", ""}}},
        {"not an object", [](const Json&) -> HostResult<Json> { return Json("Plans"); }, unavailable,
         Json{{"status", "unavailable"}, {"requestAttempts", 0}, {"modelId", ""}, {"runner", ""}}},
        {"an object without status", [](const Json&) -> HostResult<Json> { return Json{{"title", "x"}}; },
         Json{{"title", "x"}}, Json{{"status", "failed"}, {"requestAttempts", 0}, {"modelId", ""}, {"runner", ""}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerWith("conversation.title", c.answer);
        Json reply = title(Json{{"runId", "r"}, {"conversationId", "c"}}, "title-" + std::to_string(++n));
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["result"], c.result);
        // Events pile up over the cases, so the last one belongs to this request.
        Json event = titleEvents().back();
        // Just the keys listed in the case are compared; missing attempts, model and runner are
        // recorded as 0 and empty strings.
        for (const auto& [key, value] : c.event.items()) EXPECT_EQ(event[key], value) << key;
        EXPECT_EQ(event["usage"], Json::array());
    }
}

TEST_F(TitleTest, OnlyThePackagedInterfaceMayAskForATitle) {
    // Goes through the call by method name with a remote frame, since title() calls the method
    // directly and carries no frame to refuse.
    call("generateConversationTitle", Json::array({Json{{"runId", "r"}, {"conversationId", "c"}}}), remoteFrame());
    waitForReplies(1);
    EXPECT_EQ(lastReply()["error"], error("METHOD_DENIED", "Conversation naming requires the packaged local UI."));
}

}  // namespace
}  // namespace velmora::testing
