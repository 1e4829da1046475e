// A generation's start-up: the four stages in order, retries of transient IPC
// failures after 0.25, 0.75 and 1.5 s, credential and sandbox status, stale
// generations, and the bounds of the start-up history. Under a fake clock,
// with a scripted supervisor.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// Blocks the calling (background) thread until released; remembers it was
// entered.
class Gate {
public:
    // entered_ is set before the wait, so a test can poll entered() and know the worker is parked
    // here. Waiting on the condition variable gives up the mutex, which is what lets entered() and
    // open() get in meanwhile.
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // The predicate covers spurious wake-ups and a gate opened before anyone arrived: in that
        // case the call returns without blocking.
        changed_.wait(lock, [&] { return open_; });
    }
    bool entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    // open_ is not set back, so a gate once opened lets later callers straight through, and
    // opening it a second time changes nothing.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Fixture for the start-up tests. A test first scripts the fake supervisor, then calls
// host->start(), and moves the fake clock only once the host is known to be waiting on it. Tests
// that loop over cases call makeHost() again for a fresh host, while the fakes and their journals
// carry over.
class StartupStagesTest : public FakeClockHostTest {
protected:
    void SetUp() override {
        FakeClockHostTest::SetUp();
        // A sidecar that answers every request.
        fakes.supervisor->respond = [](const std::string&, const Json&) -> HostResult<Json> { return Json::object(); };
        // The host is built but not started, which leaves the test room to script failures before
        // the first stage runs.
        makeHost();
    }
    void TearDown() override {
        // The gate opens before the base class tears down: a worker still parked in enter() would
        // otherwise stay blocked, and the gate itself is destroyed with the fixture soon after.
        gate.open();
        FakeClockHostTest::TearDown();
    }

    // Counts the tries of the "ipc_health" stage since the journal was last cleared, so tests that
    // loop over several hosts must clear it first.
    std::size_t healthChecks() const { return fakes.supervisor->journal->count("supervisor.waitUntilReady"); }
    const std::string& status() const { return host->state().agentStatus; }
    // Lets background work that became due run, including its hops to the
    // main queue.
    static void settle() {
        // Four rounds, because work may hop from a background thread to the main queue and back;
        // one round carries it about one hop. The sleeps are real time and leave the fake clock
        // alone.
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            dispatch::drainMain();
        }
    }
    // Advances the clock in steps until `done` holds (a timed wait may begin
    // after an earlier advance).
    void advanceUntil(const std::function<bool()>& done) {
        // At most 400 steps of 0.5 s, so 200 s on the fake clock. The short real sleep in each
        // step lets a background thread reach its timed wait before the next advance.
        for (int i = 0; i < 400 && !done(); ++i) {
            advanceAndDrain(0.5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A failed ASSERT leaves only this helper, not the calling test, so the caller's own
        // checks still run afterwards.
        ASSERT_TRUE(done());
    }
    // The credential preparation waits at `gate`, then answers `credentialStatus`.
    void prepareOwnerAuthorityAtGate(std::string credentialStatus) {
        // The status is captured by value because the supervisor calls this after the helper has
        // returned. The gate is reached through the fixture, which outlives the call thanks to
        // TearDown.
        std::function<HostResult<std::string>(std::int64_t)> prepare = [this, credentialStatus](std::int64_t) {
            gate.enter();
            return HostResult<std::string>(credentialStatus);
        };
        fakes.supervisor->set(fakes.supervisor->onPrepareOwnerAuthority, std::move(prepare));
    }

    Gate gate;
};

TEST_F(StartupStagesTest, AGenerationPassesItsFourStagesInOrderAndBecomesReady) {
    host->start();
    runUntil([&] { return status() == "ready"; });

    auto& journal = *fakes.supervisor->journal;
    EXPECT_EQ(fakes.scheduledTasks->journal->steps(), std::vector<std::string>{"scheduled.start"});
    // Only three supervisor calls appear here for four stages: health is waitUntilReady and
    // credentials are prepareOwnerAuthority, while the descriptor and sandbox stages go out as
    // requests and are checked through recorded() below.
    EXPECT_EQ(journal.steps(), (std::vector<std::string>{"supervisor.start", "supervisor.waitUntilReady",
                                                          "supervisor.prepareOwnerAuthority"}));
    EXPECT_EQ(fakes.supervisor->lastReadyTimeout.load(), 5.0);

    // Both requests are bound to the generation, limited to 5 s and 2 MiB.
    auto requests = fakes.supervisor->recorded();
    // ASSERT rather than EXPECT, since the next lines index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].action, "runtime.descriptor");
    EXPECT_EQ(requests[1].action, "sandbox.health");
    for (const auto& r : requests) {
        EXPECT_EQ(r.payload, Json::object());
        EXPECT_EQ(r.timeout, 5.0);
        EXPECT_EQ(r.maxResponseBytes, 2097152u);
        EXPECT_EQ(r.generationOverride, std::optional<std::int64_t>(3));
    }

    // "started" then "complete" for each stage, in order.
    std::vector<std::pair<std::string, std::string>> seen;
    // A start record carries the stage's limit and an end record the time it took. The elapsed
    // time is checked only for being an integer, as its value is not what matters here.
    for (const Json& record : host->state().startupStages) {
        seen.emplace_back(record["stage"], record["state"]);
        EXPECT_EQ(record["generation"], 3);
        if (record["state"] == "started") {
            EXPECT_EQ(record["timeoutMs"], 5000);
        } else {
            EXPECT_TRUE(record["elapsedMs"].is_number_integer());
        }
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ipc_health", "started"},         {"ipc_health", "complete"},
        {"runtime_descriptor", "started"}, {"runtime_descriptor", "complete"},
        {"credential_hydrate", "started"}, {"credential_hydrate", "complete"},
        {"sandbox_health", "started"},     {"sandbox_health", "complete"},
    };
    EXPECT_EQ(seen, expected);

    EXPECT_TRUE(host->state().sidecarReady);
    EXPECT_EQ(host->state().credentialStatus, "unconfigured");
    // The fixture's sidecar answers "sandbox.health" with an empty object, which has no "ready"
    // member. The generation becomes ready all the same, so a sandbox that is not ready does not
    // hold up the start.
    EXPECT_FALSE(host->state().shellSandboxReady);
    auto started = eventsOfKind("desktop_app_started");
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(eventsOfKind("sidecar_ready"), (std::vector<Json>{Json{{"kind", "sidecar_ready"}, {"generation", 3}}}));
    // The app's own start is announced before anything about the sidecar, so the page can rely on
    // it being the first event.
    EXPECT_EQ(events().front()["kind"], "desktop_app_started");
}

// The sidecar's process waits for the window to show; the rest of the start
// does not, and a quit meanwhile launches nothing.
class StartupAfterWindowTest : public StartupStagesTest {
protected:
    void SetUp() override {
        StartupStagesTest::SetUp();
        DesktopHostShellServices services;
        // The work is stored instead of run, so the test itself decides when the window has shown.
        services.afterWindowShown = [this](std::function<void()> work) { waiting.push_back(std::move(work)); };
        // The services must be in place before start(), because it is the start that hands over
        // the launch.
        host->setShellServices(std::move(services));
        host->start();
        // Everything not held back gets its chance to run here. Without it, a count of zero
        // launches could merely mean that the launch was late.
        settle();
    }
    std::size_t launches() const { return fakes.supervisor->journal->count("supervisor.start"); }

    std::vector<std::function<void()>> waiting;
};

// With the window not yet shown, the start event and the scheduled tasks have already happened and
// exactly one piece of work is waiting. Running it carries the generation through to ready with a
// single launch.
TEST_F(StartupAfterWindowTest, TheSidecarIsLaunchedOnceTheWindowHasShown) {
    EXPECT_EQ(eventsOfKind("desktop_app_started").size(), 1u);
    EXPECT_EQ(fakes.scheduledTasks->journal->steps(), std::vector<std::string>{"scheduled.start"});
    EXPECT_EQ(launches(), 0u);
    ASSERT_EQ(waiting.size(), 1u);
    waiting.front()();
    runUntil([&] { return status() == "ready"; });
    EXPECT_EQ(launches(), 1u);
}

TEST_F(StartupAfterWindowTest, AQuitBeforeTheWindowShowedLaunchesNothing) {
    ASSERT_EQ(waiting.size(), 1u);
    host->beginOrderedShutdown(nullptr);
    // The deferred work is still called after the quit, as a window showing late would do. It has
    // to notice the shutdown by itself, since nothing takes it back from the shell.
    waiting.front()();
    settle();
    EXPECT_EQ(launches(), 0u);
}

// When the process cannot be launched there is nothing to check the health of: no stage is
// recorded, and the launch error's own code goes into the failure event.
TEST_F(StartupStagesTest, AFailedLaunchFailsTheGenerationWithoutStages) {
    fakes.supervisor->set(fakes.supervisor->onStart, std::function<HostResult<void>()>([] {
                              return HostResult<void>(fail("DESKTOP_RUNTIME_MISSING", "The packaged desktop runtime is missing."));
                          }));
    host->start();
    runUntil([&] { return status() == "unavailable"; });
    EXPECT_EQ(healthChecks(), 0u);
    EXPECT_TRUE(host->state().startupStages.empty());
    EXPECT_EQ(host->state().failedGeneration, std::optional<std::int64_t>(3));
    EXPECT_EQ(eventsOfKind("sidecar_failed"),
              (std::vector<Json>{{{"kind", "sidecar_failed"}, {"generation", 3}, {"code", "DESKTOP_RUNTIME_MISSING"}}}));
}

// "ipc_health" fails `failures` times with `code`; what the retries make of it.
TEST_F(StartupStagesTest, TransientFailuresAreRetriedAfterTheirDelaysThenGiveUp) {
    // attempts counts the first try as well, so the three delays allow four. Three failures are
    // survived because the fourth try succeeds; four failures use up every try. A code that is not
    // transient ends the start at the first try.
    struct Case {
        int failures;
        const char* code;
        int attempts;           // tries made in all
        const char* outcome;    // final agent status
    };
    const Case cases[] = {
        {3, "IPC_TIMEOUT", 4, "ready"},
        {4, "IPC_TIMEOUT", 4, "unavailable"},
        {9, "IPC_WRITE_FAILED", 4, "unavailable"},
        {1, "IPC_READ_FAILED", 1, "unavailable"},  // not transient: no retry
        {1, "SIDECAR_START_FAILED", 1, "unavailable"},
    };
    const double delays[] = {0.25, 0.75, 1.5};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " x" + std::to_string(c.failures));
        // The journal and the page's evaluations outlive a host, so they are cleared for each
        // case; otherwise the counts below would include the previous case.
        fakes.supervisor->journal->clear();
        clearEvaluations();
        makeHost();
        // Shared, because the callback outlives this statement, and atomic, because it runs on a
        // background thread.
        auto remaining = std::make_shared<std::atomic<int>>(c.failures);
        std::string code = c.code;
        fakes.supervisor->set(fakes.supervisor->onWaitUntilReady, std::function<HostResult<void>()>([remaining, code] {
                                  // fetch_sub returns the value before the subtraction: starting
                                  // from 3, the calls see 3, 2 and 1 and fail, then see 0 and
                                  // succeed. Going below zero afterwards still means success.
                                  if (remaining->fetch_sub(1) > 0) return HostResult<void>(fail(code, "failed"));
                                  return HostResult<void>();
                              }));
        host->start();
        runUntil([&] { return healthChecks() == 1; });

        for (int attempt = 1; attempt < c.attempts; ++attempt) {
            // The clock must stand still until the retry is recorded as scheduled, or the time
            // advanced would not count towards its delay.
            runUntil([&] { return stageRecords("startup_retry").size() == static_cast<std::size_t>(attempt); });
            Json retry = stageRecords("startup_retry").back();
            // The delay is recorded in whole milliseconds: 250, 750 and 1500 for attempts 1, 2 and
            // 3. The attempt number is that of the try which just failed.
            EXPECT_EQ(retry, (Json{{"stage", "startup_retry"},
                                   {"state", "scheduled"},
                                   {"attempt", attempt},
                                   {"delayMs", static_cast<int>(delays[attempt - 1] * 1000)},
                                   {"code", c.code},
                                   {"generation", 3}}));
            // Not a moment early.
            advanceAndDrain(delays[attempt - 1] - 0.01);
            settle();
            // For the first retry the clock is now at 0.24 s of 0.25 s, so no further health check
            // may have run. The next 0.02 s passes the deadline by 10 ms.
            EXPECT_EQ(healthChecks(), static_cast<std::size_t>(attempt));
            advance(0.02);
            runUntil([&] { return healthChecks() == static_cast<std::size_t>(attempt + 1); });
        }
        runUntil([&] { return status() == c.outcome; });

        // Nothing more is tried, however long one waits.
        advanceAndDrain(10);
        settle();
        EXPECT_EQ(healthChecks(), static_cast<std::size_t>(c.attempts));
        // One record fewer than the tries: the last try, whether it succeeded or failed, schedules
        // nothing.
        EXPECT_EQ(stageRecords("startup_retry").size(), static_cast<std::size_t>(c.attempts - 1));
        if (std::string(c.outcome) == "ready") {
            EXPECT_EQ(eventsOfKind("sidecar_ready").size(), 1u);
            EXPECT_TRUE(eventsOfKind("sidecar_failed").empty());
        } else {
            EXPECT_EQ(eventsOfKind("sidecar_failed"),
                      (std::vector<Json>{{{"kind", "sidecar_failed"}, {"generation", 3}, {"code", c.code}}}));
            EXPECT_EQ(host->state().lastErrorCode, std::optional<std::string>(c.code));
            EXPECT_TRUE(eventsOfKind("sidecar_ready").empty());
            // The failed required stage is the last stage that ran.
            EXPECT_EQ(host->state().startupStages.back()["stage"], "ipc_health");
            EXPECT_EQ(host->state().startupStages.back()["state"], "failed");
            EXPECT_EQ(host->state().startupStages.back()["code"], c.code);
        }
    }
}

// The descriptor is a required stage like the health check, so its failure ends the generation and
// the two stages after it are not begun.
TEST_F(StartupStagesTest, ANonTransientDescriptorFailureFailsAtOnce) {
    fakes.supervisor->respond = [](const std::string& action, const Json&) -> HostResult<Json> {
        if (action == "runtime.descriptor") return fail("IPC_READ_FAILED", "read failed");
        return Json::object();
    };
    host->start();
    runUntil([&] { return status() == "unavailable"; });
    EXPECT_TRUE(stageRecords("startup_retry").empty());
    EXPECT_TRUE(stageRecords("credential_hydrate").empty());
    EXPECT_EQ(fakes.supervisor->requestCount("sandbox.health"), 0u);
    EXPECT_EQ(eventsOfKind("sidecar_failed").at(0)["code"], "IPC_READ_FAILED");
}

TEST_F(StartupStagesTest, CredentialHydrationNeverFailsTheGeneration) {
    struct Case {
        std::function<HostResult<std::string>(std::int64_t)> prepare;
        const char* status;
        std::optional<std::string> failedCode;
    };
    // A successful answer is taken over as the status as it stands, and either kind of error
    // becomes "reauth_required". An error with a code of the host's own keeps that code in the
    // record; one from another source, here EIO, is recorded under the general
    // "DESKTOP_AGENT_FAILED".
    const Case cases[] = {
        {[](std::int64_t) { return std::string("unconfirmed"); }, "unconfirmed", std::nullopt},
        {[](std::int64_t) { return std::string("unconfigured"); }, "unconfigured", std::nullopt},
        {[](std::int64_t) -> HostResult<std::string> { return fail("OWNER_CONFIGURATION_FAILED", "x"); },
         "reauth_required", "OWNER_CONFIGURATION_FAILED"},
        {[](std::int64_t) -> HostResult<std::string> { return Failure<HostError>{HostError(ErrorSource::Other, "EIO", "io")}; },
         "reauth_required", "DESKTOP_AGENT_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        makeHost();
        fakes.supervisor->set(fakes.supervisor->onPrepareOwnerAuthority, c.prepare);
        host->start();
        runUntil([&] { return status() == "ready"; });
        EXPECT_EQ(host->state().credentialStatus, c.status);
        Json last = stageRecords("credential_hydrate").back();
        EXPECT_EQ(last["state"], c.failedCode ? "failed" : "complete");
        if (c.failedCode) {
            EXPECT_EQ(last["code"], *c.failedCode);
        }
    }
}

TEST_F(StartupStagesTest, ASlowHydrationTimesOutAfterFiveSecondsAndTheGenerationStillBecomesReady) {
    prepareOwnerAuthorityAtGate("unconfigured");
    host->start();
    // The five seconds start when the stage does, so the clock is moved only after the preparation
    // has been entered. Its thread stays parked at the gate until TearDown.
    runUntil([&] { return gate.entered(); });
    // Not before five seconds.
    advanceAndDrain(4.9);
    settle();
    EXPECT_NE(status(), "ready");
    advanceUntil([&] { return status() == "ready"; });

    Json failed = stageRecords("credential_hydrate").back();
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["code"], "CREDENTIAL_HYDRATE_TIMEOUT");
    // A timeout does not show that the credentials are bad, so the status is "unconfirmed" here,
    // not the "reauth_required" that an outright failure gives.
    EXPECT_EQ(host->state().credentialStatus, "unconfirmed");
    EXPECT_EQ(fakes.supervisor->requestCount("sandbox.health"), 1u);
}

TEST_F(StartupStagesTest, AKeyHydratedDuringStartUpMakesTheCredentialsConfigured) {
    prepareOwnerAuthorityAtGate("unconfirmed");
    host->start();
    runUntil([&] { return gate.entered(); });
    // The event arrives while the preparation is still held at the gate, which then answers
    // "unconfirmed". That later and weaker answer must not overwrite what the event already
    // established.
    host->handleSupervisorEvent(
        Json{{"kind", "runtime_stage"}, {"stage", "credential_ipc_hydrate"}, {"state", "complete"}, {"generation", 3}});
    gate.open();
    runUntil([&] { return status() == "ready"; });
    EXPECT_EQ(host->state().credentialStatus, "configured");
}

TEST_F(StartupStagesTest, TheSandboxReportSetsTheSandboxStatus) {
    struct Case {
        HostResult<Json> reply;
        bool ready;
        std::optional<std::string> digest;
    };
    // Only a real boolean true counts as ready; the string "true" does not. The digest is judged
    // separately: a string is kept even without "ready", and the number 5 is dropped. An array or
    // a failed request yields neither.
    const Case cases[] = {
        {Json{{"ready", true}, {"imageDigest", "sha256:abc"}}, true, "sha256:abc"},
        {Json{{"ready", "true"}, {"imageDigest", 5}}, false, std::nullopt},
        {Json{{"imageDigest", "sha256:abc"}}, false, "sha256:abc"},
        {Json::array({true}), false, std::nullopt},
        {HostResult<Json>(fail("IPC_TIMEOUT", "slow")), false, std::nullopt},
    };
    for (const Case& c : cases) {
        makeHost();
        fakes.supervisor->respond = [&c](const std::string& action, const Json&) -> HostResult<Json> {
            if (action == "sandbox.health") return c.reply;
            return Json::object();
        };
        host->start();
        // Every case is expected to reach ready, the failed request included: the sandbox stage is
        // not a required one.
        runUntil([&] { return status() == "ready"; });
        EXPECT_EQ(host->state().shellSandboxReady, c.ready);
        EXPECT_EQ(host->state().shellSandboxImageDigest, c.digest);
    }
}

TEST_F(StartupStagesTest, AnAbandonedGenerationNeitherFinishesNorRetries) {
    // Rotated while the credentials are prepared: no "sidecar_ready".
    prepareOwnerAuthorityAtGate("unconfigured");
    host->start();
    runUntil([&] { return gate.entered(); });
    // The generation moves on while the old start-up is held in its third stage, so everything
    // after the gate runs for a generation that is no longer current.
    fakes.supervisor->generationValue = 4;
    gate.open();
    // Two records mean that the last stage has started and ended, so the old start-up has run to
    // its end. Only the final step, which would announce readiness, is dropped.
    runUntil([&] { return stageRecords("sandbox_health").size() == 2; });
    dispatch::drainMain();
    EXPECT_EQ(status(), "starting");
    EXPECT_TRUE(eventsOfKind("sidecar_ready").empty());

    // A retry scheduled for generation 4 does not run once 5 is current.
    makeHost();
    fakes.supervisor->journal->clear();
    fakes.supervisor->set(fakes.supervisor->onWaitUntilReady, std::function<HostResult<void>()>([] {
                              return HostResult<void>(fail("IPC_UNAVAILABLE", "down"));
                          }));
    host->start();
    runUntil([&] { return stageRecords("startup_retry").size() == 1; });
    // The change comes after the retry is scheduled and before it is due, so the timer does fire
    // and must compare generations then.
    fakes.supervisor->generationValue = 5;
    advanceAndDrain(0.25);
    settle();
    EXPECT_EQ(healthChecks(), 1u);
    // Giving up a stale retry is not a failure of the generation either, so the page hears nothing
    // of it.
    EXPECT_TRUE(eventsOfKind("sidecar_failed").empty());
}

TEST_F(StartupStagesTest, ARetryIsDroppedOnceTheHostIsReadyOrShuttingDown) {
    for (bool viaShutdown : {false, true}) {
        makeHost();
        fakes.supervisor->journal->clear();
        auto failOnce = std::make_shared<std::atomic<bool>>(true);
        fakes.supervisor->set(fakes.supervisor->onWaitUntilReady, std::function<HostResult<void>()>([failOnce] {
                                  // exchange returns true only on the first call, so a retry that
                                  // ran by mistake would succeed, and show up as a second health
                                  // check.
                                  if (failOnce->exchange(false)) return HostResult<void>(fail("IPC_TIMEOUT", "slow"));
                                  return HostResult<void>();
                              }));
        host->start();
        runUntil([&] { return stageRecords("startup_retry").size() == 1; });
        if (viaShutdown) {
            host->beginOrderedShutdown(nullptr);
        } else {
            // Readiness can also arrive as an event from the supervisor. It settles the generation
            // while the retry is still pending, which makes that retry pointless.
            host->handleSupervisorEvent(Json{{"kind", "sidecar_ready"}, {"generation", 3}});
            EXPECT_EQ(status(), "ready");
        }
        advanceAndDrain(0.25);
        settle();
        EXPECT_EQ(healthChecks(), 1u) << viaShutdown;
    }
}

TEST_F(StartupStagesTest, TheHistoryKeepsItsNewestRecords) {
    // A stage record trims the list to its newest 32.
    for (int i = 0; i < 40; ++i) host->state().startupStages.push_back(Json{{"stage", "old"}, {"n", i}});
    host->start();
    runUntil([&] { return status() == "ready"; });
    // A reference to the host's own list, so clearing and filling it below changes what the next
    // event is appended to.
    auto& stages = host->state().startupStages;
    EXPECT_EQ(stages.size(), 32u);
    EXPECT_EQ(stages.back()["stage"], "sandbox_health");
    EXPECT_EQ(stages.front()["n"], 16);  // 40 old + 8 new, newest 32

    // Other records keep the newest 64.
    stages.clear();
    for (int i = 0; i < 63; ++i) stages.push_back(Json{{"stage", "old"}, {"n", i}});
    for (int i = 0; i < 2; ++i) {
        // The first event takes the list from 63 to exactly 64 and drops nothing; the second makes
        // 65 and pushes out the record with n = 0, which leaves n = 1 in front.
        host->handleSupervisorEvent(
            Json{{"kind", "runtime_stage"}, {"stage", "launch"}, {"state", "started"}, {"generation", 3}, {"i", i}});
        EXPECT_EQ(stages.size(), 64u);
        EXPECT_EQ(stages.back()["i"], i);
    }
    EXPECT_EQ(stages.front()["n"], 1);
}

}  // namespace
}  // namespace velmora::testing
