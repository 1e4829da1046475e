/*
 * Checks how a run's lease is read, renewed, extended and lost, first on single lease objects and
 * then on whole runs. The lease tests hand the lease recording callbacks, move a fake clock and
 * answer the captured renewals by hand. The run tests script the fake service's start and
 * heartbeat replies and look at what the runtime makes of them: the fence on the run, the notice
 * to the host and the abort request. Scheduled renewals and aborts go through the main queue, so a
 * test has to run that queue before it can see them or rule them out.
 */
#include "metered_runtime/RuntimeTestSupport.h"

namespace velmora::testing {
namespace {

using Answer = FakeMeteredService::Answer;

Json leaseResponse(Json lease) { return Json{{"runId", "run"}, {"clientLease", std::move(lease)}}; }

// Both ends of the two ranges are inside: a renewal interval of 1000 or 30000 ms passes while 999
// and 30001 fail, and a lifetime of 1 or 120000 ms passes while 0 and 120001 fail. The two are
// judged apart, so an interval of 30000 with a lifetime of 1 is accepted. A whole number written
// as 1000.0 counts as an integer, but 1000.5, true and "1" do not.
TEST(LeaseParameters, IntegersAndRangesAreStrict) {
    struct Case {
        Json lease;
        bool accepted;
    };
    const char* epoch = FakeMeteredService::kEpoch;
    const std::vector<Case> cases = {
        {FakeMeteredService::lease(epoch, 1000, 120000), true},
        {FakeMeteredService::lease(epoch, 30000, 1), true},
        {FakeMeteredService::lease(epoch, 999, 1000), false},
        {FakeMeteredService::lease(epoch, 30001, 1000), false},
        {FakeMeteredService::lease(epoch, 1000, 0), false},
        {FakeMeteredService::lease(epoch, 1000, 120001), false},
        {FakeMeteredService::lease(epoch, 1000.0, 2000.0), true},
        {FakeMeteredService::lease(epoch, 1000.5, 2000), false},
        {FakeMeteredService::lease(epoch, true, 2000), false},
        {FakeMeteredService::lease("not-a-uuid", 1000, 2000), false},
        {FakeMeteredService::lease("0F1E2D3C-4B5A-4987-8654-3210FEDCBA98", 1000, 2000), true},
        {Json{{"version", 1.0}, {"epoch", epoch}, {"renewAfterMs", 1000}, {"expiresInMs", 2000}}, true},
        {Json{{"version", true}, {"epoch", epoch}, {"renewAfterMs", 1000}, {"expiresInMs", 2000}}, false},
        {Json{{"version", "1"}, {"epoch", epoch}, {"renewAfterMs", 1000}, {"expiresInMs", 2000}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopRunLease::parameters(leaseResponse(c.lease)).has_value(), c.accepted) << c.lease.dump();
    }
    // Reading the identity needs no times, so a lease with unusable times can still be matched by
    // its epoch. This is why a bad range and a bad epoch can lead to different failure codes.
    EXPECT_EQ(DesktopRunLease::identity(leaseResponse(Json{{"version", 1}, {"epoch", epoch}})), epoch);
}

class LeaseTest : public FakeClockTest {
protected:
    // What the lease reported through its callbacks. Completions are kept in the order the
    // renewals were asked for, so index 0 answers the first one.
    struct Recorder {
        std::mutex mutex;
        std::vector<std::function<void(DesktopRunLease::RenewalAnswer)>> completions;
        std::vector<std::string> expired;
        std::vector<Json> ended;
        std::size_t renewals() {
            std::lock_guard<std::mutex> guard(mutex);
            return completions.size();
        }
        void answer(std::size_t index, DesktopRunLease::RenewalAnswer a) {
            std::function<void(DesktopRunLease::RenewalAnswer)> completion;
            {
                // The lock is let go before the completion is called, because an answer can end
                // the lease, and the expired and ended callbacks take this same mutex, which is
                // not recursive.
                std::lock_guard<std::mutex> guard(mutex);
                completion = completions.at(index);
            }
            completion(std::move(a));
        }
    };

    std::shared_ptr<DesktopRunLease> makeLease(Json lease = FakeMeteredService::lease()) {
        // The callbacks hold their own reference to the recorder, not to the fixture, so they stay
        // usable for as long as the lease keeps them.
        auto r = recorder;
        return DesktopRunLease::make(
            leaseResponse(std::move(lease)), DesktopRunLease::systemClock(), {},
            [r](const std::string&, std::function<void(DesktopRunLease::RenewalAnswer)> completion) {
                std::lock_guard<std::mutex> guard(r->mutex);
                r->completions.push_back(std::move(completion));
            },
            [r](const std::string& reason) {
                std::lock_guard<std::mutex> guard(r->mutex);
                r->expired.push_back(reason);
            },
            [r](const Json& response) {
                std::lock_guard<std::mutex> guard(r->mutex);
                r->ended.push_back(response);
            });
    }
    // Moves the clock in steps and lets the lease's queue run what became due.
    void tickFor(double seconds) {
        advance(seconds);
        // The condition stays false, so the queue runs for the whole 0.03 seconds. That gives an
        // unwanted renewal time to show up before a test counts.
        dispatch::runMainUntil([] { return false; }, 0.03);
    }
    static Json renewal(Json lease = FakeMeteredService::lease()) { return leaseResponse(std::move(lease)); }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(LeaseTest, RenewalsStartAtOnceThenFollowTheIntervalOneAtATime) {
    auto lease = makeLease();
    ASSERT_TRUE(lease);
    lease->start();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->renewals() == 1; }, 5));
    // Still in flight: no second renewal however long it takes.
    tickFor(1.0);
    tickFor(1.0);
    // Two intervals have passed, yet the unanswered first renewal holds the next one back.
    EXPECT_EQ(recorder->renewals(), 1u);
    recorder->answer(0, renewal());
    tickFor(1.0);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->renewals() == 2; }, 5));
    recorder->answer(1, renewal());
    // Half an interval after the second answer nothing is due; the other half brings the third
    // renewal.
    tickFor(0.5);
    EXPECT_EQ(recorder->renewals(), 2u);
    tickFor(0.5);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->renewals() == 3; }, 5));
    lease->stop();
}

TEST_F(LeaseTest, ResponsesOnlyEverExtendTheDeadline) {
    auto lease = makeLease(FakeMeteredService::lease(FakeMeteredService::kEpoch, 1000, 10000));
    ASSERT_TRUE(lease);
    // The clock stands still in this test, so the grants compare directly. The first deadline is
    // 10 s ahead, a 5 s grant would fall before it and is ignored, and a 60 s grant moves it by 60
    // - 10 = 50 s, written in nanoseconds.
    const auto first = lease->deadline();
    lease->observe(renewal(FakeMeteredService::lease(FakeMeteredService::kEpoch, 1000, 5000)),
                   DesktopRunLease::systemClock());
    EXPECT_EQ(lease->deadline(), first);
    lease->observe(renewal(FakeMeteredService::lease(FakeMeteredService::kEpoch, 1000, 60000)),
                   DesktopRunLease::systemClock());
    EXPECT_EQ(lease->deadline(), first + 50'000'000'000ull);
    EXPECT_TRUE(recorder->expired.empty());
}

TEST_F(LeaseTest, OnlyTheSevenLeaseCodesEndALease) {
    auto lease = makeLease();
    lease->observe(Json(), 0);  // not an object: no identity
    EXPECT_EQ(recorder->expired, std::vector<std::string>{"PUBLIC_CLIENT_LEASE_INVALID"});

    auto tolerant = makeLease();
    auto* r = recorder.get();
    // Both leases report to the same recorder. The first was not started and asked for no renewal,
    // so once its reason is cleared, renewal 0 belongs to the second lease.
    r->expired.clear();
    tolerant->start();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return r->renewals() == 1; }, 5));
    r->answer(0, DesktopRunLease::RenewalFailure{"maintenance_mode"});
    EXPECT_TRUE(tolerant->valid());
    EXPECT_TRUE(r->expired.empty());
    // A tolerated failure also keeps the renewals going: the next one comes after the usual
    // interval.
    tickFor(1.0);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return r->renewals() == 2; }, 5));
    r->answer(1, DesktopRunLease::RenewalFailure{"run_not_found"});
    EXPECT_FALSE(tolerant->valid());
    // The recorded reason is the lease's own code, not the code the service answered with.
    EXPECT_EQ(r->expired, std::vector<std::string>{"PUBLIC_CLIENT_LEASE_EXPIRED"});
}

TEST_F(LeaseTest, ATerminalRenewalEndsTheLeaseOnceThroughEnded) {
    auto lease = makeLease();
    lease->start();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->renewals() == 1; }, 5));
    Json terminal = renewal();
    terminal["terminal"] = true;
    recorder->answer(0, terminal);
    EXPECT_EQ(recorder->ended.size(), 1u);
    EXPECT_TRUE(recorder->expired.empty());
    // A runTerminal renewal is not an end.
    auto other = makeLease();
    Json runTerminal = renewal();
    runTerminal["runTerminal"] = true;
    // This lease is not started; the reply is fed to it directly. The count of one below is still
    // the first lease's end, as the recorder is shared.
    other->observe(runTerminal, DesktopRunLease::systemClock());
    EXPECT_TRUE(other->valid());
    EXPECT_EQ(recorder->ended.size(), 1u);
}

TEST_F(LeaseTest, TheDeadlineEndsTheLeaseOnlyWhenAskedWithSideEffects) {
    auto lease = makeLease(FakeMeteredService::lease(FakeMeteredService::kEpoch, 30000, 2000));
    // The lease was not started, so no renewal can extend it. Reaching the 2 s deadline exactly is
    // enough to make it invalid.
    advance(2.0);
    EXPECT_FALSE(lease->snapshotValid());
    EXPECT_TRUE(recorder->expired.empty());
    // The first call reports the expiry and the second adds nothing, while the snapshot above
    // answered the same without reporting. Code that must not set off the loss has to use the
    // snapshot.
    EXPECT_FALSE(lease->valid());
    EXPECT_FALSE(lease->valid());
    EXPECT_EQ(recorder->expired, std::vector<std::string>{"PUBLIC_CLIENT_LEASE_EXPIRED"});
    // A grant that has already run out gives no lease.
    EXPECT_FALSE(DesktopRunLease::make(leaseResponse(FakeMeteredService::lease()), 0, {}, {}, {}));
}

// Leases bound to runs.
class RunLeaseTest : public RuntimeTest {};

TEST_F(RunLeaseTest, AStartResponseOutsideTheRangesFencesTheRunAndIsThrown) {
    struct Case {
        Json lease;
        const char* code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {FakeMeteredService::lease(FakeMeteredService::kEpoch, 999, 1000), "PUBLIC_CLIENT_LEASE_EXPIRED",
         "Task lease is no longer active."},
        {FakeMeteredService::lease(FakeMeteredService::kEpoch, 1000, 120001), "PUBLIC_CLIENT_LEASE_EXPIRED",
         "Task lease is no longer active."},
        {FakeMeteredService::lease("nope", 1000, 1000), "PUBLIC_CLIENT_LEASE_INVALID",
         "Task lease response identity changed."},
    };
    for (const auto& c : cases) {
        service.on("start", [&](const FakeMeteredService::Seen& seen) {
            return std::optional<Answer>(
                FakeMeteredService::ok(Json{{"runId", seen.body["runId"]}, {"clientLease", c.lease}}));
        });
        // A fresh id for each case, since the earlier runs stay in the runtime, fenced.
        const std::string runId = uuid::make();
        auto outcome = offMain([&] { return runtime_->start(startArgs(runId), 1); });
        ASSERT_FALSE(outcome) << c.lease.dump();
        EXPECT_EQ(outcome.error().code, c.code) << c.lease.dump();
        EXPECT_EQ(outcome.error().message, c.message);
        // The start's outcome is not a refusal: the record stays, fenced.
        EXPECT_TRUE(runtime_->contains(runId));
        EXPECT_TRUE(runtime_->effectsFenced(runId));
        EXPECT_FALSE(runtime_->allowsExecution(runId, 1));
    }
    // Each refused lease was also reported to the host, once per run.
    EXPECT_EQ(leaseLost().size(), cases.size());
}

TEST_F(RunLeaseTest, LosingTheLeaseTwiceTellsTheHostOnceAndAbortsOnce) {
    admit();
    runtime_->invalidateLease(kRun, "PUBLIC_CLIENT_LEASE_EXPIRED");
    runtime_->invalidateLease(kRun, "PUBLIC_CLIENT_LEASE_INVALID");
    waitFor([&] { return service.count("abort") == 1; });
    // Waits on after the first abort, so that a second one would have time to arrive before the
    // count.
    dispatch::runMainUntil([] { return false; }, 0.05);
    EXPECT_EQ(service.count("abort"), 1u);
    EXPECT_EQ(leaseLost(), (std::vector<std::pair<std::string, std::int64_t>>{{kRun, 1}}));
    // The first reason stays; the later call does not overwrite it.
    EXPECT_EQ(runtime_->run(kRun)->leaseFailure, "PUBLIC_CLIENT_LEASE_EXPIRED");
}

TEST_F(RunLeaseTest, ACancelledRunIsNeverFenced) {
    admit();
    // The order matters: the run is already cancelled when the lease is lost, so there is neither
    // an abort to send nor a host to tell.
    runtime_->cancelLocally(kRun);
    runtime_->invalidateLease(kRun, "PUBLIC_CLIENT_LEASE_EXPIRED");
    dispatch::runMainUntil([] { return false; }, 0.05);
    EXPECT_EQ(service.count("abort"), 0u);
    EXPECT_TRUE(leaseLost().empty());
}

TEST_F(RunLeaseTest, HeartbeatFailuresAre503ToleratedAnd404Fencing) {
    // Atomic because the handler reads it while the test changes it, possibly from another thread.
    std::atomic<int> status{503};
    service.on("heartbeat", [&](const auto&) { return std::optional<Answer>(FakeMeteredService::error(status, "busy")); });
    admit();
    waitFor([&] { return service.count("heartbeat") >= 1; });
    dispatch::runMainUntil([] { return false; }, 0.05);
    EXPECT_TRUE(runtime_->allowsExecution(kRun, 1));
    status = 404;
    // Makes the next heartbeat due, so that the service can answer it with the new status.
    advance(1.0);
    waitFor([&] { return !leaseLost().empty(); });
    EXPECT_FALSE(runtime_->allowsExecution(kRun, 1));
    waitFor([&] { return service.count("abort") == 1; });
    const Json heartbeat = service.requests("heartbeat").back().body;
    EXPECT_EQ(heartbeat["runId"], kRun);
    EXPECT_EQ(heartbeat["clientLeaseEpoch"], FakeMeteredService::kEpoch);
    // The size check pins the body to the run id and the epoch, so an added member fails here.
    EXPECT_EQ(heartbeat.size(), 2u);
}

TEST_F(RunLeaseTest, ATerminalHeartbeatEndsTheRunWithoutAnAbort) {
    service.on("heartbeat", [&](const FakeMeteredService::Seen& seen) {
        Json reply{{"runId", seen.body["runId"]}, {"terminal", true}, {"status", "completed"},
                   {"clientLease", FakeMeteredService::lease()}};
        return std::optional<Answer>(FakeMeteredService::ok(reply));
    });
    admit();
    waitFor([&] { return !leaseLost().empty(); });
    auto run = runtime_->run(kRun);
    // The host is told and the run is fenced as with a lost lease, but there is no lease failure,
    // and no abort follows because the service has already ended the run.
    EXPECT_TRUE(run->serverEnded);
    EXPECT_TRUE(run->executionFenced);
    EXPECT_FALSE(run->leaseFailure);
    dispatch::runMainUntil([] { return false; }, 0.05);
    EXPECT_EQ(service.count("abort"), 0u);
}

TEST_F(RunLeaseTest, AStartAcceptedForACancelledRunInstallsNothing) {
    service.on("start", FakeMeteredService::silent());
    // Started in the background because the service keeps silent. Waiting for the request to
    // arrive first makes sure the cancel falls between the request and its answer.
    auto pending = background([&] { return runtime_->start(startArgs(), 1); });
    waitFor([&] { return service.count("start") == 1; });
    runtime_->cancelLocally(kRun);
    service.answerSilent(FakeMeteredService::ok(FakeMeteredService::startReply(Json{{"runId", kRun}})));
    waitFor([&] { return ready(pending); });
    auto outcome = pending.get();
    ASSERT_TRUE(outcome);
    // The caller still gets the service's acceptance as a success; what is held back is the lease,
    // so the cancelled run has none to renew.
    EXPECT_EQ((*outcome)["status"], "running");
    EXPECT_FALSE(runtime_->run(kRun)->lease);
}

}  // namespace
}  // namespace velmora::testing
