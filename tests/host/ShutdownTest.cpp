// Quitting and renderer loss: the cookie-store wait before termination, the
// ordered shutdown's order as recording components see it, the synchronous
// stop at exit, and the rotation and reload after the web content process
// died.
#include <thread>

#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// Every event the page is sent, in the journal, at the moment it is sent.
class JournalDiagnostics : public FakeDiagnostics {
public:
    explicit JournalDiagnostics(std::shared_ptr<StepJournal> journal) : journal_(std::move(journal)) {}
    // Page events go into the same journal as the components' steps, as "page." and the kind, so
    // one list shows whether the page was told before or after a component stopped.
    void record(const Json& event, double) override { journal_->add("page." + json::string(event, "kind").value_or("")); }

private:
    std::shared_ptr<StepJournal> journal_;
};

class JournalCredentials : public DesktopProviderCredentialStoreSeam {
public:
    explicit JournalCredentials(std::shared_ptr<StepJournal> journal) : journal_(std::move(journal)) {}
    std::string persistentCredentialStorage() const override { return "keychain"; }
    HostResult<Json> handleProviderCredential(std::string_view, const Json&) override { return Json::object(); }
    HostResult<Json> revealUserApiKey(const Json&, const std::filesystem::path&) override { return Json::object(); }
    // The entry differs by thread, so comparing the journal also proves where the keys were
    // cleared: off the main thread in the ordered shutdown, on it in stop().
    void clearSessionUserApiKeys() override {
        journal_->add(dispatch::isMainThread() ? "credentials.clear(main)" : "credentials.clear");
    }

private:
    std::shared_ptr<StepJournal> journal_;
};

class FakeUpdater : public DesktopUpdriftUpdaterSeam {
public:
    Json snapshot() const override { return Json{{"state", stateName}}; }
    void setOnChange(std::function<void(Json)>) override {}
    void start() override { ++starts; }
    std::string state() const override { return stateName; }
    void check() override {}
    void download() override {}
    void install() override {}
    Status setAutomaticDownloads(bool) override { return {}; }
    void cancel() override {
        // The state is left as it was, so a host that asked twice would be counted twice. The test
        // for a single cancel relies on that.
        ++cancels;
        if (beforeCancel) beforeCancel();
    }
    // Drives both state() and snapshot(). Tests set it directly to put the updater into a state.
    std::string stateName = "idle";
    int starts = 0;
    int cancels = 0;
    std::function<void()> beforeCancel;
};

class ShutdownTest : public FakeClockHostTest {
protected:
    Info info() override {
        return {{"VelmoraCloudOrigin", std::string("https://cloud.example")}, {"VelmoraPublicV1", true}};
    }
    void SetUp() override {
        FakeClockHostTest::SetUp();
        // The supervisor, the scheduled tasks and the cloud bridge share one journal, so their
        // order among each other can be compared and not just the steps of each.
        fakes.supervisor->journal = journal;
        fakes.scheduledTasks->journal = journal;
        cloud->journal = journal;
        // Adds an entry of its own right after "supervisor.stop" when the stop runs on the main
        // thread. An ordered shutdown must not show it, and stop() must.
        fakes.supervisor->set(fakes.supervisor->onStop, std::function<void()>([journal = journal] {
                                  if (dispatch::isMainThread()) journal->add("(main)");
                              }));
        build();
    }
    // Brings a new host to a running state with a cloud bridge, a ready sidecar and a claim, so
    // that a shutdown has something to take down. The journal and the recorded evaluations are
    // emptied last, so a test sees only its own steps. The fakes themselves are kept from one
    // build to the next.
    void build(bool attach = true) {
        auto components = fakes.components();
        auto journalRef = journal;
        components.publicDiagnostics = [journalRef](const fs::path&) {
            return std::make_shared<JournalDiagnostics>(journalRef);
        };
        components.credentialStore = [journalRef] { return std::make_shared<JournalCredentials>(journalRef); };
        auto updaterRef = updater;
        components.updriftUpdater = [updaterRef] { return updaterRef; };
        ASSERT_NO_FATAL_FAILURE(makeHost(components, attach));
        host->setCloudBridge(cloud);
        host->handleSupervisorEvent(Json{{"kind", "sidecar_ready"}, {"generation", 3}});
        addClaim();
        // Must come before the journal is cleared: work still queued from the start-up would
        // otherwise write its steps into the test's list.
        dispatch::drainMain();
        journal->clear();
        clearEvaluations();
    }

    std::shared_ptr<StepJournal> journal = std::make_shared<StepJournal>();
    std::shared_ptr<FakeCloudBridge> cloud = std::make_shared<FakeCloudBridge>();
    std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
};

TEST_F(ShutdownTest, TheOrderedShutdownTakesTheComponentsDownInOrder) {
    const auto epoch = host->state().cloudBridgeEpoch;
    // The expectations that follow run without pumping the main queue, so the flags, the epoch and
    // the claims must change before this call returns. The components are taken down afterwards.
    host->beginOrderedShutdown([this] { journal->add(dispatch::isMainThread() ? "completion" : "completion(off main)"); });
    EXPECT_TRUE(host->state().shuttingDown);
    EXPECT_FALSE(host->state().sidecarReady);
    EXPECT_EQ(host->state().agentStatus, "unavailable");
    EXPECT_EQ(host->state().cloudBridgeEpoch, epoch + 1);
    EXPECT_EQ(claims(), 0u);
    // Also checks the thread: a completion off the main thread writes another word, and this wait
    // would not be met.
    runUntil([&] { return journal->count("completion") == 1; });
    // The page is told while everything still runs. The scheduled tasks are interrupted and then
    // stopped before the cloud bridge and the supervisor they may need go away, and the keys are
    // cleared before the caller is answered.
    EXPECT_EQ(journal->steps(), (std::vector<std::string>{
                                    "page.desktop_app_stopping", "scheduled.interruptDispatched", "scheduled.stop",
                                    "cloud.stop", "supervisor.stop", "credentials.clear", "completion"}));
    EXPECT_EQ(eventsOfKind("desktop_app_stopping"),
              (std::vector<Json>{{{"kind", "desktop_app_stopping"}, {"reason", "quit"}, {"terminal", "interrupted"}}}));

    // A second call completes at once and sends nothing.
    journal->clear();
    bool again = false;
    host->beginOrderedShutdown([&] { again = true; });
    EXPECT_TRUE(again);
    // Gives work that a second shutdown might have queued the chance to show up before the journal
    // is checked for being empty.
    dispatch::drainMain();
    EXPECT_TRUE(journal->steps().empty());
}

TEST_F(ShutdownTest, TheKeysAreClearedAndTheCallerAnsweredEvenWhenTheHostIsGone) {
    bool done = false;
    host->beginOrderedShutdown([&] { done = true; });
    // Drops the test's reference while the shutdown is under way. Neither clearing the keys nor
    // the completion may depend on the caller keeping the host.
    host.reset();
    runUntil([&] { return done; });
    EXPECT_EQ(journal->count("credentials.clear"), 1u);
}

TEST_F(ShutdownTest, PreparingForTerminationWaitsForTheCookieStoreAtMostFiveSeconds) {
    struct Case {
        const char* name;
        bool answer;        // the cookie store answers at once
        bool lateAnswer;    // ... or only after the 5 s
    };
    // All three cases use the same host, so each call has to start a wait of its own, whatever
    // became of the one before.
    for (const Case c : {Case{"answers", true, false}, Case{"silent", false, false}, Case{"late", false, true}}) {
        SCOPED_TRACE(c.name);
        int completions = 0;
        host->prepareForTermination([&] {
            EXPECT_TRUE(dispatch::isMainThread());
            ++completions;
        });
        // With a web view the completion is never called from inside the call, not even when the
        // store is about to answer.
        EXPECT_EQ(completions, 0);
        if (c.answer) {
            webView->answerCookieFlushes();
            dispatch::drainMain();
            EXPECT_EQ(completions, 1);
        } else {
            // The edge of the wait: nothing at 4.99 s, and the answer once the clock has moved 5 s
            // in total.
            advanceAndDrain(4.99);
            EXPECT_EQ(completions, 0);
            advanceAndDrain(0.01);
            EXPECT_EQ(completions, 1);
            // The store's answer after the timeout finds the wait already over and must not
            // complete it again.
            if (c.lateAnswer) webView->answerCookieFlushes();
        }
        // Moves the clock past the timeout also where the store answered first, then answers
        // again. Whichever of the two comes second must be ignored. It also lets late callbacks
        // run while completions, which they refer to, still exists.
        advanceAndDrain(6);
        webView->answerCookieFlushes();
        dispatch::drainMain();
        EXPECT_EQ(completions, 1);
    }

    // Without a web view the answer is immediate.
    build(/*attach=*/false);
    bool done = false;
    host->prepareForTermination([&] { done = true; });
    EXPECT_TRUE(done);
}

// The cookie flush runs beside the tabs' recording, before the quit knows
// whether it goes on: it cancels nothing. A ready update is cancelled by the
// shutdown of a quit that goes on, once.
TEST_F(ShutdownTest, AReadyUpdateIsCancelledByTheShutdownNotByTheCookieFlush) {
    updater->stateName = "ready";
    host->prepareForTermination(nullptr);
    EXPECT_EQ(updater->cancels, 0);
    EXPECT_EQ(webView->cookieFlushRequests(), 1u);

    // Only a ready update is cancelled. One still downloading is left alone by the shutdown, so
    // the count stays at zero.
    updater->stateName = "downloading";
    host->beginOrderedShutdown(nullptr);
    EXPECT_EQ(updater->cancels, 0);
    // Waits for the first shutdown to finish before build() replaces the host. Its remaining steps
    // would otherwise land in the next host's journal.
    runUntil([&] { return journal->count("credentials.clear") == 1; });

    // A host goes through its shutdown once, so the ready case needs a new one. The updater is the
    // same object and its count carries on, still from zero.
    build(/*attach=*/true);
    updater->stateName = "ready";
    host->beginOrderedShutdown(nullptr);
    EXPECT_EQ(updater->cancels, 1);
    // The updater still says "ready", so it is the host that must remember that the cancel was
    // done.
    host->beginOrderedShutdown(nullptr);
    host->prepareForTermination(nullptr);
    EXPECT_EQ(updater->cancels, 1);
    runUntil([&] { return journal->count("credentials.clear") == 1; });
}

TEST_F(ShutdownTest, StopAtExitRepeatsTheShutdownOnTheCallingThreadAndTellsTheStopOnce) {
    host->beginOrderedShutdown(nullptr);
    runUntil([&] { return journal->count("credentials.clear") == 1; });
    // What is in the journal from here on comes from stop() alone.
    journal->clear();
    host->stop();
    // Read without waiting, so stop() must have done everything by the time it returns. The
    // components are stopped a second time, which they have to tolerate, but no page event is
    // repeated.
    EXPECT_EQ(journal->steps(),
              (std::vector<std::string>{"scheduled.interruptDispatched", "scheduled.stop", "cloud.stop",
                                        "supervisor.stop", "(main)", "credentials.clear(main)"}));
    dispatch::drainMain();
    // The quit's own event, once (diagnostics record every event).
    EXPECT_EQ(eventsOfKind("desktop_app_stopping"),
              (std::vector<Json>{{{"kind", "desktop_app_stopping"}, {"reason", "quit"}, {"terminal", "interrupted"}}}));
    EXPECT_EQ(host->state().agentStatus, "unavailable");

    // A stop without an ordered shutdown before it tells it itself.
    build();
    journal->clear();
    clearEvaluations();
    host->stop();
    dispatch::drainMain();
    // The event of a plain stop carries neither a reason nor a terminal state. Those two belong to
    // the quit.
    EXPECT_EQ(eventsOfKind("desktop_app_stopping"), (std::vector<Json>{{{"kind", "desktop_app_stopping"}}}));
}

TEST_F(ShutdownTest, RendererLossRotatesTheGenerationAndReloadsThePage) {
    // The shell sends the web view's content-process loss to the host.
    std::weak_ptr<DesktopAgentHost> weak = host;
    // The web view keeps this handler, so it holds the host weakly: it does not prolong the host's
    // life, and it does nothing once the host is gone.
    webView->setContentProcessTerminatedHandler([weak] {
        if (auto h = weak.lock()) h->handleRendererProcessTerminated();
    });
    // The journal entry comes before the reload itself, so the list shows that the rotation had
    // been tried by then.
    host->setOnReloadRenderer([this] {
        journal->add("reload");
        webView->reload();
    });

    // The second round runs on the same host after a successful rotation, so the generation is
    // read anew in each round and compared relative to that value.
    for (bool rotationFails : {false, true}) {
        SCOPED_TRACE(rotationFails);
        journal->clear();
        clearEvaluations();
        if (rotationFails) {
            fakes.supervisor->set(fakes.supervisor->onRotate, std::function<HostResult<std::int64_t>()>([] {
                                      return HostResult<std::int64_t>(fail("GENERATION_INVALID", "exhausted"));
                                  }));
        }
        const auto generation = fakes.supervisor->generationValue.load();
        webView->terminateContentProcess();
        // Checked before the run loop is pumped: the loss is visible in the state at once,
        // whatever the rotation brings later.
        EXPECT_EQ(host->state().agentStatus, "restarting");
        EXPECT_EQ(host->state().lastErrorCode, std::optional<std::string>("RENDERER_PROCESS_TERMINATED"));
        // Only the page's process died, so the sidecar still counts as ready.
        EXPECT_TRUE(host->state().sidecarReady);
        runUntil([&] { return journal->count("reload") == 1; });

        std::vector<std::string> expected = {"scheduled.rendererDidTerminate", "scheduled.interruptDispatched",
                                             "page.renderer_process_terminated", "supervisor.rotateGeneration"};
        // A failed rotation interrupts the dispatched tasks once more and tells the page, and both
        // come before the reload. The page is reloaded in either case, or the user would be left
        // with a dead view.
        if (rotationFails) {
            expected.insert(expected.end(), {"scheduled.interruptDispatched", "page.sidecar_failed"});
        }
        expected.push_back("reload");
        EXPECT_EQ(journal->steps(), expected);
        EXPECT_EQ(webView->loads().back().kind, FakeWebView::Load::Kind::Reload);

        dispatch::drainMain();
        std::vector<Json> sent = events();
        ASSERT_GE(sent.size(), 1u);
        EXPECT_EQ(sent[0], (Json{{"kind", "renderer_process_terminated"},
                                 {"code", "RENDERER_PROCESS_TERMINATED"},
                                 {"terminal", "interrupted"}}));
        if (rotationFails) {
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[1], (Json{{"kind", "sidecar_failed"}, {"code", "GENERATION_INVALID"}}));
            EXPECT_EQ(host->state().agentStatus, "unavailable");
            // A rotation that failed must leave the old generation in force, while the agent is
            // reported as unavailable.
            EXPECT_EQ(fakes.supervisor->generationValue.load(), generation);
        } else {
            EXPECT_EQ(sent.size(), 1u);
            // The rotated generation keeps its sidecar and readiness; no new
            // start-up runs.
            EXPECT_EQ(fakes.supervisor->generationValue.load(), generation + 1);
            EXPECT_EQ(host->state().agentStatus, "restarting");
            EXPECT_TRUE(host->state().sidecarReady);
            EXPECT_EQ(journal->count("supervisor.waitUntilReady"), 0u);
        }
    }
}

}  // namespace
}  // namespace velmora::testing
