/*
 * Drives runs of the metered runtime to their end and checks what each party hears of it. The
 * tests admit a run, note calls or store results on it, then report the service's terminal
 * response, abort the run or revoke it. They read the outcome from the run's record and from the
 * requests that the fake service and the sidecar received. Aborts leave in the background, so the
 * tests wait for their count before looking at them. Results kept from a live run go out again
 * through reconcileResults.
 */
#include "metered_runtime/RuntimeTestSupport.h"

namespace velmora::testing {
namespace {

using Answer = FakeMeteredService::Answer;

class TerminalTest : public RuntimeTest {};

// Each row ends its own fresh run. Of several run_failed events the later code counts, so "first"
// then "second" leaves "second". A credits_insufficient code or a credits_continuation event keeps
// the host untold, yet the run is ended and fenced like the others.
TEST_F(TerminalTest, TheServicesEndTellsTheHostOnlyWhenNoContinuationMayFollow) {
    struct Case {
        const char* name;
        Json response;
        bool notified;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases = {
        {"later run_failed code", Json{{"events", Json::array({{{"type", "run_failed"}, {"code", "first"}},
                                                              {{"type", "run_failed"}, {"code", "second"}}})}},
         true, "second"},
        {"credits", Json{{"code", "credits_insufficient"}}, false, "credits_insufficient"},
        {"continuation event", Json{{"code", "x"}, {"events", Json::array({{{"type", "credits_continuation"}}})}}, false, "x"},
        {"quiet end, all answered", Json{{"status", "failed"}}, false, std::nullopt},
        {"completed", Json{{"status", "completed"}}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string runId = uuid::make();
        // Started in generation 1, the same one asked about below, so a differing generation
        // cannot explain why execution is refused.
        ASSERT_TRUE(offMain([&] { return runtime_->start(startArgs(runId), 1); }));
        // The notices add up over all rows, so each row compares against its own starting count.
        const auto before = leaseLost().size();
        runtime_->observeRemoteTerminal(runId, c.response);
        auto run = runtime_->run(runId);
        EXPECT_TRUE(run->serverEnded);
        EXPECT_TRUE(run->executionFenced);
        EXPECT_EQ(run->serverCode, c.code);
        EXPECT_FALSE(runtime_->allowsExecution(runId, 1));
        EXPECT_EQ(leaseLost().size() - before, c.notified ? 1u : 0u);
        // A second report never tells the host again.
        if (c.notified) {
            runtime_->observeRemoteTerminal(runId, Json{{"code", "again"}});
            EXPECT_EQ(leaseLost().size() - before, 1u);
        }
    }
}

// The counterpart of the quiet end above: the same "failed" status does tell the host here,
// because call-1 has no result yet.
TEST_F(TerminalTest, AnEndWithAnUnansweredCallCancelsItsInvocation) {
    admit();
    runtime_->noteCall(kRun, "call-1");
    runtime_->noteCall(kRun, "call-2");
    // With its result stored, call-2 counts as answered and must not be aborted; only call-1 is
    // left open.
    runtime_->storeResult(kRun, "call-2", Json{{"ok", true}}, std::nullopt);
    runtime_->observeRemoteTerminal(kRun, Json{{"status", "failed"}});
    EXPECT_EQ(leaseLost().size(), 1u);
    waitFor([&] { return sidecar->count("abort") == 1; });
    const auto abort = sidecar->requests("abort").at(0);
    // The sidecar knows the call as "public-" plus the call id, so call-1 is cancelled as
    // public-call-1.
    EXPECT_EQ(abort.payload, (Json{{"invocationId", "public-call-1"}}));
    EXPECT_EQ(abort.timeout, 2.0);
    EXPECT_EQ(abort.generation, 1);
}

// Calls noted out of order: what goes out per call, the sidecar's aborts and
// the service's re-deliveries, goes in ascending id order.
const std::vector<std::string> kScrambledCalls = {"call-5", "call-1", "call-8", "call-3", "call-7",
                                                  "call-2", "call-6", "call-4"};
// Single-digit suffixes keep text order and number order the same; a "call-10" would sort before
// "call-2". With eight ids, a random order would match only once in 40320 times.
const std::vector<std::string> kSortedCalls = {"call-1", "call-2", "call-3", "call-4", "call-5",
                                               "call-6", "call-7", "call-8"};

TEST_F(TerminalTest, UnansweredCallsAreAbortedInIdOrder) {
    admit();
    for (const auto& id : kScrambledCalls) runtime_->noteCall(kRun, id);
    runtime_->observeRemoteTerminal(kRun, Json{{"status", "failed"}});
    // Wait for all eight aborts; comparing sooner could see just the first few.
    waitFor([&] { return sidecar->count("abort") == kSortedCalls.size(); });
    std::vector<std::string> aborted;
    for (const auto& request : sidecar->requests("abort")) aborted.push_back(request.payload.value("invocationId", ""));
    std::vector<std::string> expected;
    for (const auto& id : kSortedCalls) expected.push_back("public-" + id);
    EXPECT_EQ(aborted, expected);
}

TEST_F(TerminalTest, ReDeliveryGoesInIdOrder) {
    admit();
    for (const auto& id : kScrambledCalls) {
        runtime_->noteCall(kRun, id);
        ASSERT_TRUE(runtime_->markDispatched(kRun, id, "read"));
        // The results are stored while the run is live and nothing has sent them yet, so
        // reconcileResults has all eight to deliver.
        runtime_->storeResult(kRun, id, Json{{"ok", true}}, std::nullopt);
    }
    runtime_->observeRemoteTerminal(kRun, Json{{"status", "completed"}});
    // The answer confirms each result through resultRetained; without that confirmation
    // reconcileResults would fail, as the receipt test below shows.
    service.on("tool-result", [](const FakeMeteredService::Seen&) {
        return std::optional<Answer>(FakeMeteredService::ok(Json{{"terminal", true}, {"resultRetained", true},
                                                                 {"clientLease", FakeMeteredService::lease()}}));
    });
    ASSERT_TRUE(offMain([&] { return runtime_->reconcileResults(kRun); }));
    std::vector<std::string> sent;
    for (const auto& request : service.requests("tool-result")) sent.push_back(request.body.value("toolCallId", ""));
    EXPECT_EQ(sent, kSortedCalls);
}

// A disabled backup is a successful answer of false, even with all its ids given. An enabled one
// that lacks catalogId is an error. Neither way starts a run in the sidecar.
TEST_F(TerminalTest, TheBackupMustBeEnabledAndComplete) {
    DesktopPublicRuntime::Run run;
    run.original = Json{{"publicCreditFallback", {{"enabled", false}, {"connectionId", "c"}, {"modelId", "m"}, {"catalogId", "k"}}}};
    admit();
    auto disabled = runtime_->continueByok(kRun, run, Json::object(), 3);
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(*disabled);
    run.original = Json{{"publicCreditFallback", {{"enabled", true}, {"connectionId", "c"}, {"modelId", "m"}}}};
    auto incomplete = runtime_->continueByok(kRun, run, Json::object(), 3);
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().code, "BYOK_BACKUP_UNAVAILABLE");
    EXPECT_EQ(incomplete.error().message, "The specified backup is unavailable.");
    EXPECT_EQ(sidecar->count("run.start"), 0u);
}

TEST_F(TerminalTest, AbortAsksTheServiceOrTheSidecarThatHoldsTheRun) {
    // This run was never admitted, so the answer carries generation 0, and both the service and
    // the sidecar are still asked to stop it.
    auto unknown = offMain([&] { return runtime_->abort(kOtherRun); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, (Json{{"runId", kOtherRun}, {"generation", 0}, {"accepted", true}, {"status", "stopping"},
                              {"terminal", false}, {"events", Json::array()}}));
    EXPECT_EQ(service.count("abort"), 1u);
    waitFor([&] { return sidecar->count("run.abort") == 1; });
    EXPECT_EQ(sidecar->requests("run.abort")[0].payload, (Json{{"runId", kOtherRun}, {"generation", 0}}));

    // A failing service abort is the caller's error; the run stays stopped.
    admit();
    // Replaces the default answer only now, after the first abort has gone through.
    service.on("abort", [](const auto&) { return std::optional<Answer>(FakeMeteredService::error(500, "internal")); });
    auto failed = offMain([&] { return runtime_->abort(kRun); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "internal");
    // The run is marked as cancelled although the service refused, so a caller that sees the error
    // must not take the run as still going.
    EXPECT_TRUE(runtime_->run(kRun)->cancelled);
    EXPECT_FALSE(runtime_->allowsExecution(kRun, 1));
}

// Three rounds of reconcileResults give two requests: the first is not retained and fails, the
// second is confirmed, and the third has nothing left to send.
TEST_F(TerminalTest, ReDeliveryConfirmsEachResultOnceWithItsReceipt) {
    admit();
    runtime_->noteCall(kRun, "call-1");
    ASSERT_TRUE(runtime_->markDispatched(kRun, "call-1", "read"));
    runtime_->storeResult(kRun, "call-1", Json{{"isError", true}, {"code", "IPC_TIMEOUT"}}, std::nullopt);
    runtime_->observeRemoteTerminal(kRun, Json{{"status", "completed"}});
    // A fenced run dispatches nothing more.
    EXPECT_FALSE(runtime_->markDispatched(kRun, "call-2", "read"));
    service.on("tool-result", [](const FakeMeteredService::Seen&) {
        return std::optional<Answer>(FakeMeteredService::ok(Json{{"terminal", true}, {"resultRetained", false},
                                                                 {"clientLease", FakeMeteredService::lease()}}));
    });
    auto first = offMain([&] { return runtime_->reconcileResults(kRun); });
    // Accepting the request is not enough: with resultRetained false the result stays unreported
    // and is due again.
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "The original result receipt is unconfirmed.");
    service.on("tool-result", [](const FakeMeteredService::Seen&) {
        return std::optional<Answer>(FakeMeteredService::ok(Json{{"terminal", true}, {"resultRetained", true},
                                                                 {"clientLease", FakeMeteredService::lease()}}));
    });
    ASSERT_TRUE(offMain([&] { return runtime_->reconcileResults(kRun); }));
    ASSERT_TRUE(offMain([&] { return runtime_->reconcileResults(kRun); }));
    auto sent = service.requests("tool-result");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body["toolCallId"], "call-1");
    EXPECT_EQ(sent[1].body["clientLeaseEpoch"], FakeMeteredService::kEpoch);
    const Json fact = sent[1].body["result"];
    // The two stored members, isError and code, go out with a third, status "unknown", for a call
    // that timed out.
    EXPECT_EQ(fact.size(), 3u);
    EXPECT_EQ(fact["isError"], true);
    EXPECT_EQ(fact["code"], "IPC_TIMEOUT");
    EXPECT_EQ(fact["status"], "unknown");
    EXPECT_TRUE(runtime_->run(kRun)->reported.count("call-1"));
    EXPECT_FALSE(DesktopPublicRuntime::pendingReports(*runtime_->run(kRun)));
}

TEST_F(TerminalTest, ARevokedRunIsAbortedInTheBackground) {
    admit();
    runtime_->revoke();
    // The binding stops matching as soon as revoke returns; the check does not wait for the abort
    // to reach the service.
    EXPECT_FALSE(runtime_->matchesBinding(kRun, 1, FakeMeteredService::kAccount));
    waitFor([&] { return service.count("abort") == 1; });
    // Either outcome will do: the lease is gone, or it is still there but its snapshot no longer
    // holds.
    EXPECT_FALSE(runtime_->run(kRun)->lease && runtime_->run(kRun)->lease->snapshotValid());
}

}  // namespace
}  // namespace velmora::testing
