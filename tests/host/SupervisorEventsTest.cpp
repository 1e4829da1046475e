// Sidecar lifecycle events: the generation filter, the status each kind
// sets, what reaches the page, what the scheduled tasks are told, and the
// restart from the menu.
#include <thread>

#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// Feeds supervisor events to a host built on fakes and checks the host state, the events the page
// receives and the calls made on the scheduled tasks and the cloud bridge. An event handed over on
// the test's own thread changes the state before the call returns, while its page event waits in
// the main queue until drainMain runs. An event from another thread changes the state only once
// that queue runs. Tests that need a ready host go through beReady, which throws away the page
// events it caused. Calls recorded by the fakes stay until a test clears them, so those from
// beReady still count.
class SupervisorEventsTest : public FakeClockHostTest {
protected:
    void SetUp() override {
        FakeClockHostTest::SetUp();
        // Any request gets an empty object as its answer, which is enough for a restarted
        // sidecar's start-up to run through to ready.
        fakes.supervisor->respond = [](const std::string&, const Json&) -> HostResult<Json> { return Json::object(); };
        makeHost();
        host->setCloudBridge(cloud);
    }
    // Puts the host into the ready state of generation 3.
    void beReady() {
        // Generation 3 is the one the host takes as current here; the same event with 2 or 4 would
        // be dropped and the assertion below would fail. That assertion leaves only this helper,
        // not the calling test.
        host->handleSupervisorEvent(Json{{"kind", "sidecar_ready"}, {"generation", 3}});
        ASSERT_TRUE(host->state().sidecarReady);
        dispatch::drainMain();
        clearEvaluations();
    }
    // Counts from the last time the journal was cleared, so a test that wants the effect of one
    // event clears the journal just before sending it.
    std::size_t interrupts() const { return fakes.scheduledTasks->journal->count("scheduled.interruptDispatched"); }
    const HostState& state() const { return host->state(); }

    std::shared_ptr<FakeCloudBridge> cloud = std::make_shared<FakeCloudBridge>();
};

// Each row sends one event to a fresh ready host and checks all its effects together, so a change
// to one kind of event cannot quietly alter the interrupts, claims or sandbox flag of another.
TEST_F(SupervisorEventsTest, EachKindSetsTheStatusAndReachesThePage) {
    struct Case {
        Json event;
        const char* agentStatus;
        bool ready;
        std::optional<std::string> lastError;
        bool interrupts;
        bool clearsClaims;
        bool clearsSandbox;
    };
    // A failure's "code" becomes the last error only when it is a string: a missing code and the
    // number 7 both give SIDECAR_FAILED. A stop leaves the last error alone and interrupts
    // nothing, and only its reason "restarting" gives the status "restarting". Claims are dropped
    // on a start or restart but survive failures and stops. An unknown kind changes no state, yet
    // it is still passed to the page and the scheduled tasks are still told.
    const Case cases[] = {
        {{{"kind", "sidecar_started"}, {"generation", 3}}, "starting", false, "E0", true, true, false},
        {{{"kind", "sidecar_ready"}, {"generation", 3}}, "ready", true, std::nullopt, false, false, false},
        {{{"kind", "sidecar_restarted"}, {"generation", 3}}, "restarting", false, "E0", true, true, true},
        {{{"kind", "sidecar_failed"}, {"generation", 3}, {"code", "SIDECAR_RESTART_EXHAUSTED"}}, "unavailable", false,
         "SIDECAR_RESTART_EXHAUSTED", true, false, true},
        {{{"kind", "sidecar_failed"}, {"generation", 3}}, "unavailable", false, "SIDECAR_FAILED", true, false, true},
        {{{"kind", "sidecar_restart_failed"}, {"generation", 3}, {"code", 7}}, "unavailable", false, "SIDECAR_FAILED",
         true, false, true},
        {{{"kind", "sidecar_stopped"}, {"generation", 3}, {"reason", "intentional"}}, "unavailable", false, "E0",
         false, false, true},
        {{{"kind", "sidecar_stopped"}, {"generation", 3}, {"reason", "restarting"}}, "restarting", false, "E0", false,
         false, true},
        {{{"kind", "sidecar_stopped"}, {"generation", 3}, {"reason", "exhausted"}}, "unavailable", false, "E0", false,
         false, true},
        {{{"kind", "something_else"}, {"generation", 3}}, "ready", true, "E0", false, false, false},
        // Without a generation the event belongs to the current one.
        {{{"kind", "sidecar_stopped"}}, "unavailable", false, "E0", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event.dump());
        // A new host for each row, because a failed generation stays failed and would swallow the
        // events of the rows after it.
        makeHost();
        beReady();
        // The values are planted after beReady, since the ready event erases the last error. "E0"
        // and a true sandbox flag differ from what the events set, so an untouched field can be
        // told from a reset one.
        host->state().lastErrorCode = "E0";
        host->state().shellSandboxReady = true;
        addClaim();
        // beReady has already told the scheduled tasks once; without clearing, the exact counts
        // below would include that call.
        fakes.scheduledTasks->journal->clear();
        fakes.scheduledTasks->availabilityCalls.clear();

        host->handleSupervisorEvent(c.event);
        EXPECT_EQ(state().agentStatus, c.agentStatus);
        EXPECT_EQ(state().sidecarReady, c.ready);
        EXPECT_EQ(state().shellSandboxReady, !c.clearsSandbox);
        if (std::string(c.event["kind"]) == "sidecar_ready") {
            // Becoming ready erases the planted "E0"; the other kinds either keep it or replace it
            // with their own code.
            EXPECT_EQ(state().lastErrorCode, std::nullopt);
        } else {
            EXPECT_EQ(state().lastErrorCode, c.lastError);
        }
        EXPECT_EQ(interrupts(), c.interrupts ? 1u : 0u);
        EXPECT_EQ(claims(), c.clearsClaims ? 0u : 1u);
        // One event gives exactly one availability call, even for the unknown kind. The assertion
        // must stop the test here, because the next line takes element 0.
        ASSERT_EQ(fakes.scheduledTasks->availabilityCalls.size(), 1u);
        const auto& told = fakes.scheduledTasks->availabilityCalls[0];
        EXPECT_EQ(told.ownerId, std::optional<std::string>("user-1"));
        EXPECT_EQ(told.runtimeReady, c.ready);
        // An empty value rather than false: a sidecar event carries no news about the renderer.
        EXPECT_EQ(told.rendererReady, std::nullopt);
        dispatch::drainMain();
        auto seen = events();
        ASSERT_FALSE(seen.empty());
        // The page gets the event unchanged and first. A stop that came without a generation
        // reaches it without one too.
        EXPECT_EQ(seen[0], c.event);
        // A restart's own start-up may already have finished; nothing else.
        if (c.event["kind"] != "sidecar_restarted") {
            EXPECT_EQ(seen.size(), 1u);
        }
    }
}

// The filter asks for the very same generation, so both an older (2) and a newer (4) event are
// dropped, for stage events as well as for lifecycle events.
TEST_F(SupervisorEventsTest, EventsOfAnotherGenerationChangeNothing) {
    beReady();
    for (std::int64_t other : {2, 4}) {
        for (const char* kind : {"sidecar_failed", "sidecar_stopped", "sidecar_started", "runtime_stage",
                                 "owner_models_changed"}) {
            // The same members go with each kind. If the filter let them through, the failure
            // would set failedGeneration, and the stage would fill the history and turn the
            // credential status to "reauth_required".
            host->handleSupervisorEvent(Json{{"kind", kind}, {"generation", other}, {"stage", "credential_recovery"},
                                             {"state", "failed"}, {"code", "X"}});
        }
    }
    dispatch::drainMain();
    EXPECT_EQ(state().agentStatus, "ready");
    EXPECT_TRUE(state().sidecarReady);
    EXPECT_EQ(state().failedGeneration, std::nullopt);
    EXPECT_EQ(state().credentialStatus, "unknown");
    EXPECT_TRUE(state().startupStages.empty());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(fakes.scheduledTasks->availabilityCalls.size() == 1u);  // only from beReady
}

TEST_F(SupervisorEventsTest, EventsFromOtherThreadsTakeEffectOnTheMainQueueInOrder) {
    // One event comes through the supervisor's callback and one through a direct call, so both
    // ways in must share the same queue to keep their order.
    std::thread([&] {
        fakes.supervisor->onEvent(Json{{"kind", "sidecar_restarted"}, {"generation", 3}});
        host->handleSupervisorEvent(Json{{"kind", "sidecar_ready"}, {"generation", 3}});
    }).join();
    // The thread has been joined, yet the status is still that of a new host: the events are
    // queued and have not been applied off the main thread.
    EXPECT_EQ(state().agentStatus, "starting");
    runUntil([&] { return state().agentStatus == "ready"; });
    dispatch::drainMain();
    auto seen = events();
    // At least two rather than exactly two, because the restart's own start-up may add events of
    // its own.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0]["kind"], "sidecar_restarted");
    EXPECT_EQ(seen[1]["kind"], "sidecar_ready");
}

TEST_F(SupervisorEventsTest, RuntimeStagesGoToTheHistoryNotThePage) {
    auto stage = [](const char* name, const char* state) {
        return Json{{"kind", "runtime_stage"}, {"stage", name}, {"state", state}, {"generation", 3}};
    };
    host->handleSupervisorEvent(stage("launch", "complete"));
    // The history keeps the whole event, with its kind and generation.
    EXPECT_EQ(state().startupStages, std::vector<Json>{stage("launch", "complete")});

    // A failed key recovery needs the user again...
    host->handleSupervisorEvent(stage("credential_recovery", "failed"));
    EXPECT_EQ(state().credentialStatus, "reauth_required");
    EXPECT_EQ(state().credentialRecoveryFailedGeneration, std::optional<std::int64_t>(3));

    // ...until a hydration completes; once hydrated, nothing turns it back.
    beReady();
    // Hydration completing while the sidecar is ready sends the page another "sidecar_ready". The
    // repeat further down sends none, because this generation is already hydrated.
    host->handleSupervisorEvent(stage("credential_ipc_hydrate", "complete"));
    EXPECT_EQ(state().credentialStatus, "configured");
    EXPECT_EQ(state().credentialHydratedGeneration, std::optional<std::int64_t>(3));
    host->handleSupervisorEvent(stage("credential_recovery", "failed"));
    host->handleSupervisorEvent(stage("credential_ipc_hydrate", "complete"));
    EXPECT_EQ(state().credentialStatus, "configured");
    dispatch::drainMain();
    // One "sidecar_ready" for the one hydration while ready; no stage event.
    EXPECT_EQ(events(), (std::vector<Json>{Json{{"kind", "sidecar_ready"}, {"generation", 3}}}));
}

// The page never sees "owner_models_changed" itself. A ready host turns it into a "sidecar_ready"
// of the current generation; a host that is not ready sends nothing.
TEST_F(SupervisorEventsTest, OwnerModelChangesAnnounceReadinessOnlyWhileReady) {
    const Json changed{{"kind", "owner_models_changed"}, {"generation", 3}};
    host->handleSupervisorEvent(changed);
    dispatch::drainMain();
    EXPECT_TRUE(events().empty());
    beReady();
    host->handleSupervisorEvent(changed);
    dispatch::drainMain();
    EXPECT_EQ(events(), (std::vector<Json>{Json{{"kind", "sidecar_ready"}, {"generation", 3}}}));
    EXPECT_EQ(state().agentStatus, "ready");
}

// A late ready or hydration event of the failed generation must not revive it, so the status stays
// "unavailable" and the credential status does not move either.
TEST_F(SupervisorEventsTest, AFailedGenerationStaysFailed) {
    host->handleSupervisorEvent(Json{{"kind", "sidecar_failed"}, {"generation", 3}, {"code", "IPC_TIMEOUT"}});
    host->handleSupervisorEvent(Json{{"kind", "sidecar_ready"}, {"generation", 3}});
    host->handleSupervisorEvent(
        Json{{"kind", "runtime_stage"}, {"stage", "credential_ipc_hydrate"}, {"state", "complete"}, {"generation", 3}});
    EXPECT_EQ(state().agentStatus, "unavailable");
    EXPECT_FALSE(state().sidecarReady);
    EXPECT_EQ(state().credentialStatus, "unknown");
}

TEST_F(SupervisorEventsTest, WhileShuttingDownOnlyStopsAreApplied) {
    beReady();
    host->state().shuttingDown = true;
    // Drops the call made by beReady, so that the empty list below shows that the failure and the
    // restart were ignored.
    fakes.scheduledTasks->availabilityCalls.clear();
    host->handleSupervisorEvent(Json{{"kind", "sidecar_failed"}, {"generation", 3}, {"code", "X"}});
    host->handleSupervisorEvent(Json{{"kind", "sidecar_restarted"}, {"generation", 3}});
    EXPECT_EQ(state().agentStatus, "ready");
    EXPECT_TRUE(fakes.scheduledTasks->availabilityCalls.empty());
    host->handleSupervisorEvent(Json{{"kind", "sidecar_stopped"}, {"generation", 3}, {"reason", "intentional"}});
    EXPECT_EQ(state().agentStatus, "unavailable");
    ASSERT_EQ(fakes.scheduledTasks->availabilityCalls.size(), 1u);
    EXPECT_FALSE(fakes.scheduledTasks->availabilityCalls[0].runtimeReady);
    dispatch::drainMain();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0]["kind"], "sidecar_stopped");
    // The ignored restart must not have begun a start-up either, which would wait for the sidecar.
    EXPECT_EQ(fakes.supervisor->journal->count("supervisor.waitUntilReady"), 0u);
}

TEST_F(SupervisorEventsTest, ARestartedSidecarRunsTheNewGenerationsStages) {
    beReady();
    // An automatic restart: the old process's stop is dropped, the new
    // generation starts over.
    fakes.supervisor->generationValue = 4;
    host->handleSupervisorEvent(Json{{"kind", "sidecar_stopped"}, {"generation", 3}, {"reason", "restarting"}});
    EXPECT_EQ(state().agentStatus, "ready");
    host->handleSupervisorEvent(Json{{"kind", "sidecar_restarted"}, {"generation", 4}});
    EXPECT_EQ(state().agentStatus, "restarting");
    // No ready event is sent by the test: the start-up begun by the restart has to reach ready by
    // itself and announce it.
    runUntil([&] { return state().agentStatus == "ready"; });
    auto requests = fakes.supervisor->recorded();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].action, "runtime.descriptor");
    // The request is tied to generation 4 explicitly, so it belongs to the restarted process.
    EXPECT_EQ(requests[0].generationOverride, std::optional<std::int64_t>(4));
    // Waited for separately, as the cloud bridge may start only after the status has turned ready.
    runUntil([&] { return cloud->journal->count("cloud.start") == 1; });
    dispatch::drainMain();
    EXPECT_EQ(eventsOfKind("sidecar_ready"), (std::vector<Json>{Json{{"kind", "sidecar_ready"}, {"generation", 4}}}));
}

TEST_F(SupervisorEventsTest, RestartFromTheMenu) {
    // Success: the cloud bridge stops; the supervisor's own event carries on.
    host->restartSidecarFromNativeMenu();
    // The stop is already recorded when the menu call returns, whereas the supervisor's restart
    // has to be waited for.
    EXPECT_EQ(cloud->journal->steps(), std::vector<std::string>{"cloud.stop"});
    runUntil([&] { return fakes.supervisor->journal->count("supervisor.restart") == 1; });
    dispatch::drainMain();
    EXPECT_TRUE(events().empty());

    // Failure: the page learns the code and the host becomes unavailable.
    fakes.supervisor->set(fakes.supervisor->onRestart, std::function<HostResult<void>()>([] {
                              return HostResult<void>(fail("GENERATION_INVALID", "exhausted"));
                          }));
    // Starting from ready makes the change to "unavailable" the work of the failed restart.
    beReady();
    host->restartSidecarFromNativeMenu();
    runUntil([&] { return state().agentStatus == "unavailable"; });
    dispatch::drainMain();
    // Only the error's code reaches the page; its text "exhausted" does not.
    EXPECT_EQ(events(), (std::vector<Json>{
                            {{"kind", "sidecar_restart_failed"}, {"generation", 3}, {"code", "GENERATION_INVALID"}}}));
    EXPECT_EQ(state().lastErrorCode, std::optional<std::string>("GENERATION_INVALID"));
    // The journal was not cleared between the two restarts, so this covers both.
    EXPECT_EQ(cloud->journal->count("cloud.start"), 0u);
}

}  // namespace
}  // namespace velmora::testing
