/*
 * Drives the runtime's `call` against a fake metered service and checks what is sent, what comes
 * back and what gets observed. Each call runs away from the test's own thread, through `offMain`
 * or `background`, and the checks then read two records: the requests the service saw and the
 * events kept by kind. Other tests skip the network and query the runtime's run state directly,
 * after `admit()` has made `kRun` known to it while `kOtherRun` stays unknown.
 */
#include "metered_runtime/RuntimeTestSupport.h"

namespace velmora::testing {
namespace {

using Answer = FakeMeteredService::Answer;

class CallTest : public RuntimeTest {};

TEST_F(CallTest, AGetSendsNoBodyAndItsFailureIsReportedWithoutBytes) {
    service.on("lease-capabilities", [](const auto&) { return FakeMeteredService::error(503, "maintenance_mode"); });
    auto result = offMain([&] { return runtime_->call("lease-capabilities", Json::object(), "GET", "owner-1"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "maintenance_mode");
    auto seen = service.requests("lease-capabilities");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].request.contains("body"));
    EXPECT_EQ(seen[0].expectedAccountId, "owner-1");
    auto events = observed("runtime_transport");
    ASSERT_EQ(events.size(), 1u);
    // The whole event is compared, so an extra field fails too. `runId` is empty because the
    // arguments hold none, and `requestBytes` is 0 because a GET carries no body.
    EXPECT_EQ(events[0], (Json{{"kind", "runtime_transport"},
                               {"runId", ""},
                               {"endpoint", "lease-capabilities"},
                               {"stage", "http-response"},
                               {"httpStatus", 503},
                               {"requestBytes", 0},
                               {"code", "maintenance_mode"}}));
}

// An owner passed to the call wins even for an admitted run. With neither an owner nor a known
// run, the field is left out of the request altogether rather than sent empty.
TEST_F(CallTest, TheExpectedAccountIsTheOwnerElseTheRunsAccount) {
    admit();
    offMain([&] {
        (void)runtime_->call("abort", Json{{"runId", kRun}}, "POST");
        (void)runtime_->call("abort", Json{{"runId", kRun}}, "POST", "someone-else");
        (void)runtime_->call("abort", Json{{"runId", kOtherRun}}, "POST");
        return 0;
    });
    auto seen = service.requests("abort");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].expectedAccountId, FakeMeteredService::kAccount);
    EXPECT_EQ(seen[1].expectedAccountId, "someone-else");
    EXPECT_FALSE(seen[2].request.contains("expectedAccountId"));
    EXPECT_EQ(seen[0].body, (Json{{"runId", kRun}}));
}

TEST_F(CallTest, ASilentServiceIsUncertainAfterThirtySecondsAndALateAnswerIsIgnored) {
    service.on("abort", FakeMeteredService::silent());
    // The call blocks until the test clock moves, so it needs `background`: this thread must stay
    // free to advance that clock.
    auto pending = background([&] { return runtime_->call("abort", Json{{"runId", kRun}}, "POST"); });
    // The request has to reach the service before time moves, or the 29.9 seconds could pass
    // before the call is under way.
    waitFor([&] { return service.count("abort") == 1; });
    advanceAndDrain(29.9);
    EXPECT_FALSE(ready(pending));
    // On a loaded machine the worker may begin its wait only after the clock
    // moved: the clock then keeps moving until that wait ends too.
    waitFor([&] {
        if (!ready(pending)) advanceAndDrain(0.2);
        return ready(pending);
    });
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "REQUEST_OUTCOME_UNCERTAIN");
    EXPECT_EQ(result.error().message, "The request outcome is unknown. Do not resend it.");
    // The answer is delivered after the result was taken. It must neither produce a transport
    // event nor cause a second request.
    EXPECT_TRUE(service.answerSilent(FakeMeteredService::ok(Json::object())));
    EXPECT_TRUE(observed("runtime_transport").empty());
    EXPECT_EQ(service.count("abort"), 1u);
}

TEST_F(CallTest, PricingRejectionIsNamedOnlyForStartAndAFailureWithoutCodeIsTransportFailed) {
    const Json pricing{{"code", "invalid_configuration"},
                       {"message", "Verified model pricing and FX are unavailable or expired."},
                       {"status", 503}};
    // `start` and `poll` fail with the identical error, so the `reason` found on the first event
    // alone comes from the endpoint.
    service.on("start", [&](const auto&) { return std::optional<Answer>(Failure<Json>{pricing}); });
    service.on("poll", [&](const auto&) { return std::optional<Answer>(Failure<Json>{pricing}); });
    // This failure has neither code nor status, which the event reports as `TRANSPORT_FAILED` with
    // an `httpStatus` of 0.
    service.on("abort", [](const auto&) { return std::optional<Answer>(Failure<Json>{Json{{"message", "?"}}}); });
    offMain([&] {
        (void)runtime_->call("start", Json{{"runId", kRun}, {"prompt", "x"}, {"contextText", ""}}, "POST");
        (void)runtime_->call("poll", Json{{"runId", kRun}, {"afterSequence", 0}}, "POST");
        (void)runtime_->call("abort", Json{{"runId", kRun}}, "POST");
        return 0;
    });
    auto events = observed("runtime_transport");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].value("reason", ""), "public-pricing-unavailable");
    EXPECT_GT(events[0]["requestBytes"].get<std::int64_t>(), 0);
    EXPECT_FALSE(events[1].contains("reason"));
    EXPECT_EQ(events[2]["code"], "TRANSPORT_FAILED");
    EXPECT_EQ(events[2]["httpStatus"], 0);
}

TEST_F(CallTest, ABodyOverItsContractIsRefusedBeforeAnythingIsSent) {
    auto result = offMain([&] {
        return runtime_->call("abort", Json{{"runId", std::string(400, 'x')}}, "POST");
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(service.count("abort"), 0u);
}

TEST_F(CallTest, TerminalPhasesAreReportedOncePerSequence) {
    admit();
    runtime_->phase(kRun, "terminal_received", 4, "");
    runtime_->phase(kRun, "terminal_received", 4, "");
    runtime_->phase(kRun, "terminal_received", 0, "");
    runtime_->phase(kRun, "terminal_received", 0, "");
    runtime_->phase(kOtherRun, "terminal_received", 4, "");
    runtime_->phase(kOtherRun, "events_received", 4, "");
    std::vector<std::string> phases;
    for (const auto& e : observed("runtime_phase")) {
        if (e["runId"] == kRun && e["phase"] == "terminal_received") phases.push_back(std::to_string(e["sequence"].get<int>()));
        if (e["runId"] == kOtherRun) phases.push_back(e["phase"].get<std::string>());
    }
    // Sequence 4 is sent twice for `kRun` and appears once, while sequence 0 is not deduplicated
    // and appears twice. For the run that was not admitted, the terminal phase is dropped but
    // `events_received` still passes.
    EXPECT_EQ(phases, (std::vector<std::string>{"4", "0", "0", "events_received"}));
}

TEST_F(CallTest, BindingsRefuseRevokedForeignAndFencedRuns) {
    admit();
    EXPECT_TRUE(runtime_->matchesBinding(kRun, 1, FakeMeteredService::kAccount));
    EXPECT_FALSE(runtime_->matchesBinding(kRun, 2, FakeMeteredService::kAccount));
    EXPECT_FALSE(runtime_->matchesBinding(kRun, 1, "another"));
    EXPECT_TRUE(runtime_->allowsExecution(kRun, 1));
    EXPECT_FALSE(runtime_->allowsExecution(kRun, 2));
    // The same pair was allowed just above, so the refusal that follows comes from the local
    // cancel.
    runtime_->cancelLocally(kRun);
    EXPECT_FALSE(runtime_->allowsExecution(kRun, 1));
    runtime_->revoke();
    EXPECT_FALSE(runtime_->matchesBinding(kRun, 1, FakeMeteredService::kAccount));
    // Revoking ends the binding but does not forget the run.
    EXPECT_TRUE(runtime_->contains(kRun));
}

TEST_F(CallTest, PendingReportsNeedTheServiceToHaveEndedTheRun) {
    DesktopPublicRuntime::Run run;
    run.dispatched["call-1"] = "read";
    EXPECT_FALSE(DesktopPublicRuntime::pendingReports(run));
    run.serverEnded = true;
    EXPECT_TRUE(DesktopPublicRuntime::pendingReports(run));
    run.reported.insert("call-1");
    EXPECT_FALSE(DesktopPublicRuntime::pendingReports(run));
    // With the report removed, the call is outstanding again, so the last refusal rests on
    // `fallback` alone.
    run.reported.clear();
    run.fallback = true;
    EXPECT_FALSE(DesktopPublicRuntime::pendingReports(run));
}

}  // namespace
}  // namespace velmora::testing
