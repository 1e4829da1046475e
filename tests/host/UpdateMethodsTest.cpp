// The page's update methods through the dispatcher, with a scripted update
// driver, the fake supervisor and a fake page: the gates, the preference, and
// the install handshake with each of its outcomes.
#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// Sends update methods by name through call() and reads the answers from the recorded replies,
// while the test controls the clock and the queues. One journal is shared by the fake supervisor
// and the fake cloud bridge, so their steps form a single ordered list; the updater keeps its own
// list of calls. An accepted install passes from the updater's state to the page's preparation,
// the supervisor's stop, the cookie flush and last the updater's install. The install tests break
// or hold that path at a chosen point, then check that later stages were not reached or that
// earlier ones were undone.
class UpdateMethodsTest : public FakeClockHostTest {
protected:
    void SetUp() override {
        FakeClockHostTest::SetUp();
        auto components = fakes.components();
        // The factory copies the shared pointer, so the driver the host works with is the same
        // object the test scripts and inspects.
        auto updaterRef = updater;
        components.updriftUpdater = [updaterRef] { return updaterRef; };
        // A fatal assertion inside makeHost would return only from makeHost; the macro ends SetUp
        // too, before the host is used below.
        ASSERT_NO_FATAL_FAILURE(makeHost(components));
        host->setCloudBridge(cloud);
        fakes.supervisor->journal = journal;
        cloud->journal = journal;
        // Work queued while the host was built runs now, before the page's record is cleared, so a
        // test's counts start from its own calls.
        dispatch::drainMain();
        clearEvaluations();
    }

    // The page's preparation answers `answer` (JSON text, or an error).
    void pageAnswers(Result<std::string> answer) {
        // The answer is captured by value and given to each preparation call until another
        // responder replaces it.
        webView->setFunctionResponder([answer](const FakeWebView::FunctionCall&) { return answer; });
    }
    // The count adds up over a whole test and matches the script's full text, so a test that
    // leaves preparation more than once has to compare with an earlier count.
    std::size_t preparationsLeft() const {
        std::size_t n = 0;
        for (const auto& script : webView->evaluatedScripts()) {
            if (script == HostUpdates::kLeaveUpdatePreparationScript) ++n;
        }
        return n;
    }
    // Installs and runs the queues until the call is answered.
    Json install() {
        // Taken before the call, because the reply may come at once or only after the queues have
        // run. Waiting for the count to grow keeps an earlier reply from being taken for this one.
        const std::size_t before = replies().size();
        call("installUpdate");
        runUntil([&] { return replies().size() > before; });
        return lastReply();
    }

    // These exist before SetUp runs, which hands them to the host. Each test gets a new fixture,
    // so the state name, call list and journal start afresh.
    std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
    std::shared_ptr<FakeCloudBridge> cloud = std::make_shared<FakeCloudBridge>();
    std::shared_ptr<StepJournal> journal = std::make_shared<StepJournal>();
};

TEST_F(UpdateMethodsTest, GatesAndPlainMethods) {
    // Signed out: status and cancel still answer; the other four need a
    // session.
    fakes.account->signedIn = false;
    fakes.account->resourceSession.reset();
    for (const char* method : {"getUpdateStatus", "cancelUpdate"}) {
        call(method);
        EXPECT_EQ(lastReply()["ok"], true) << method;
        EXPECT_EQ(lastReply()["result"]["state"], "idle") << method;
    }
    for (const char* method : {"checkForUpdates", "downloadUpdate", "setUpdatePreferences", "installUpdate"}) {
        call(method);
        EXPECT_EQ(lastReply()["error"], error("authentication_required", "Sign in to Velmora first.")) << method;
    }
    // Never from a remotely loaded interface.
    fakes.account->signedIn = true;
    // With the session restored, a refusal below can only come from the frame check. Status and
    // cancel, which needed no session, are refused here as well.
    fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{1, "user-1"};
    for (const char* method : {"getUpdateStatus", "checkForUpdates", "downloadUpdate", "cancelUpdate",
                               "setUpdatePreferences", "installUpdate"}) {
        call(method, Json::array(), remoteFrame());
        EXPECT_EQ(lastReply()["error"], error("METHOD_DENIED", "Updates require the packaged local UI.")) << method;
    }
    // The signed-out cancel above was let through, so the list is emptied before the exact
    // comparison below.
    updater->calls.clear();
    call("checkForUpdates");
    call("downloadUpdate");
    call("cancelUpdate");
    EXPECT_EQ(updater->calls, (std::vector<std::string>{"check", "download", "cancel"}));
    EXPECT_EQ(lastReply()["result"], updater->snapshot());
}

TEST_F(UpdateMethodsTest, AutomaticUpdatesPreference) {
    call("setUpdatePreferences", Json::array({Json{{"automaticUpdates", true}}}));
    EXPECT_EQ(lastReply()["result"]["automaticUpdates"], true);
    // The preference is accepted as a bare object as well as inside an argument array.
    call("setUpdatePreferences", Json{{"automaticUpdates", false}});
    EXPECT_EQ(lastReply()["result"]["automaticUpdates"], false);
    // Only a JSON boolean counts: the text "true", a missing argument and the number 1 are each
    // refused instead of converted.
    for (const Json& args : {Json::array({Json{{"automaticUpdates", "true"}}}), Json::array(), Json{{"automaticUpdates", 1}}}) {
        call("setUpdatePreferences", args);
        EXPECT_EQ(lastReply()["error"],
                  error("UPDATE_PREFERENCE_INVALID", "Choose whether to download updates automatically."))
            << args.dump();
    }
    // Five requests were made but only two entries are expected, so the refused values never
    // reached the driver.
    EXPECT_EQ(updater->calls, (std::vector<std::string>{"automatic(true)", "automatic(false)"}));

    // A preference that cannot be stored is the request's error.
    const DesktopBridgeError notSaved{"SETTINGS_SAVE_FAILED", "The setting could not be saved."};
    updater->preferenceFailure = notSaved;
    call("setUpdatePreferences", Json{{"automaticUpdates", true}});
    EXPECT_EQ(lastReply()["error"], error(notSaved.code, notSaved.message));
    // The earlier request left the value at false; a failed save must not switch it to true.
    EXPECT_EQ(updater->automatic, false);
}

TEST_F(UpdateMethodsTest, InstallIsRefusedWhileBusy) {
    // The page would agree to an update, so both refusals below must come from the host's own
    // checks.
    pageAnswers(std::string(R"({"ready":true})"));
    updater->stateName = "available";
    EXPECT_EQ(install()["error"], error("UPDATE_BUSY", "Wait for active work to finish before updating."));
    updater->stateName = "ready";
    // The update itself is now ready; one start request still pending is enough to count as active
    // work.
    fakes.runs->pendingStartRequests.insert("run-start-1");
    EXPECT_EQ(install()["error"], error("UPDATE_BUSY", "Wait for active work to finish before updating."));
    // The refusal comes before the page is asked to prepare and before the sidecar is stopped, so
    // there is nothing to undo. It is also an error reply, while a page that is not ready gives a
    // result with accepted set to false.
    EXPECT_TRUE(webView->functionCalls().empty());
    EXPECT_EQ(journal->count("supervisor.stopForUpdate"), 0u);
}

TEST_F(UpdateMethodsTest, PageNotReady) {
    updater->stateName = "ready";
    struct Row {
        const char* what;
        Result<std::string> answer;
        std::string code;
    };
    // Ready has to be the boolean true. The page's own code is passed on when it is a string, as
    // with UNSAVED_DRAFT; null, the number 7 and a failed script all fall back to
    // UPDATE_SAVE_UNCONFIRMED.
    const Row rows[] = {
        {"no preparation function", std::string("null"), "UPDATE_SAVE_UNCONFIRMED"},
        {"not ready, with a code", std::string(R"({"ready":false,"code":"UNSAVED_DRAFT"})"), "UNSAVED_DRAFT"},
        {"ready as a string", std::string(R"({"ready":"true"})"), "UPDATE_SAVE_UNCONFIRMED"},
        {"a number code", std::string(R"({"ready":false,"code":7})"), "UPDATE_SAVE_UNCONFIRMED"},
        {"the script threw", fail("SCRIPT_FAILED", "boom"), "UPDATE_SAVE_UNCONFIRMED"},
        {"the page reloaded", fail("SCRIPT_CANCELLED", "gone"), "UPDATE_SAVE_UNCONFIRMED"},
    };
    for (const Row& row : rows) {
        pageAnswers(row.answer);
        // The reply is the driver's full snapshot with two fields set on top, so the page can
        // redraw its update status from the refusal alone.
        Json expected = updater->snapshot();
        expected["accepted"] = false;
        expected["code"] = row.code;
        EXPECT_EQ(install()["result"], expected) << row.what;
    }
    EXPECT_EQ(webView->functionCalls().back().body, HostUpdates::kPrepareForUpdateScript);
    // The journal is not cleared between rows, so this covers all of them.
    EXPECT_EQ(journal->count("supervisor.stopForUpdate"), 0u);
    EXPECT_FALSE(host->state().shuttingDown);
}

TEST_F(UpdateMethodsTest, StateChangedWhileThePagePrepared) {
    updater->stateName = "ready";
    // Called directly instead of through install(), with no responder set: the page's preparation
    // stays pending, which leaves room to change the state before it completes.
    call("installUpdate");
    ASSERT_EQ(webView->pendingFunctionCalls(), 1u);
    updater->become("idle");  // cancelled elsewhere meanwhile
    webView->completeNextFunctionCall(std::string(R"({"ready":true})"));
    runUntil([&] { return !replies().empty(); });
    // The page said it was ready, but the state is looked at again after its answer. The reply is
    // the driver's idle snapshot with nothing added, and the page is told once to leave its
    // preparation.
    EXPECT_EQ(lastReply()["result"], updater->snapshot());
    EXPECT_EQ(preparationsLeft(), 1u);
    EXPECT_EQ(journal->count("supervisor.stopForUpdate"), 0u);
}

TEST_F(UpdateMethodsTest, SidecarThatWillNotStop) {
    updater->stateName = "ready";
    pageAnswers(std::string(R"({"ready":true})"));
    fakes.supervisor->set(fakes.supervisor->onStopForUpdate, std::function<HostResult<void>()>([] {
                              return HostResult<void>(fail("UPDATE_BUSY", "Wait for active work to finish before updating."));
                          }));
    // The supervisor's error becomes a result carrying its code, and the driver stays ready so
    // that the user can try again.
    EXPECT_EQ(install()["result"],
              (Json{{"accepted", false}, {"state", "ready"}, {"installable", true}, {"code", "UPDATE_BUSY"}}));
    EXPECT_EQ(preparationsLeft(), 1u);
    // The sidecar refused to stop and is still running, so a restart would be wrong here.
    EXPECT_EQ(journal->count("supervisor.restart"), 0u);
    EXPECT_FALSE(host->state().shuttingDown);
    EXPECT_EQ(updater->calls, std::vector<std::string>{});
}

TEST_F(UpdateMethodsTest, AcceptedAfterTheCookieFlushOrFiveSeconds) {
    for (bool flushAnswers : {true, false}) {
        // Both rounds use the same host. The first leaves it shutting down and the driver waiting
        // for exit, so both are put back before the second.
        host->state().shuttingDown = false;
        updater->stateName = "ready";
        updater->calls.clear();
        pageAnswers(std::string(R"({"ready":true})"));
        const std::size_t before = replies().size();
        journal->clear();
        call("installUpdate");
        runUntil([&] { return host->state().shuttingDown; });
        // The sidecar has to stop before the cloud bridge; the shared journal shows the order.
        EXPECT_EQ(journal->steps(), (std::vector<std::string>{"supervisor.stopForUpdate", "cloud.stop"}));
        // A reply already waiting in the main queue would be delivered here, so the unchanged
        // count shows that the install is really held back by the flush.
        dispatch::drainMain();
        EXPECT_EQ(replies().size(), before) << "answered before the cookies were flushed";
        EXPECT_TRUE(updater->calls.empty());
        if (flushAnswers) {
            webView->answerCookieFlushes();
        } else {
            // The fake clock tests both sides of the limit: at 4.9 seconds there is still no
            // reply, and another 0.1 reaches 5.0 and releases it.
            advanceAndDrain(4.9);
            EXPECT_EQ(replies().size(), before);
            advanceAndDrain(0.1);
        }
        runUntil([&] { return replies().size() > before; });
        EXPECT_EQ(lastReply()["result"], (Json{{"accepted", true}, {"state", "waiting_for_exit"}, {"installable", false}}));
        EXPECT_EQ(updater->calls, std::vector<std::string>{"install"});
        EXPECT_EQ(updater->state(), "waiting_for_exit");
        // The event with the new state follows the reply.
        ASSERT_FALSE(events().empty());
        EXPECT_EQ(events().back()["updateStatus"]["state"], "waiting_for_exit");
        // In the second round the flush is still unanswered; this delivers its answer late, after
        // the time limit has already let the install go on.
        webView->answerCookieFlushes();
    }
}

TEST_F(UpdateMethodsTest, RetryAndFailureAfterTheSidecarStopped) {
    updater->stateName = "ready";
    pageAnswers(std::string(R"({"ready":true})"));
    call("installUpdate");
    runUntil([&] { return host->state().shuttingDown; });
    webView->answerCookieFlushes();
    runUntil([&] { return updater->state() == "waiting_for_exit"; });
    EXPECT_EQ(journal->count("supervisor.stopForUpdate"), 1u);

    // The application was not quit: the installer offers a retry, the page
    // leaves its preparation, and the next install retries without
    // stopping the sidecar again.
    updater->canRetry = true;
    const std::size_t left = preparationsLeft();
    // The state name does not change; what is new in this report is that canRetry is set.
    updater->become("waiting_for_exit");
    // Checked without running the queues, so the page must be told during the state change itself.
    EXPECT_EQ(preparationsLeft(), left + 1);
    updater->calls.clear();
    const Json retried = install();
    EXPECT_EQ(updater->calls, std::vector<std::string>{"install"});
    // A retry is answered with the driver's snapshot, not with the short accepted result of a
    // first install.
    EXPECT_EQ(retried["result"], updater->snapshot());
    EXPECT_EQ(journal->count("supervisor.stopForUpdate"), 1u);

    // The framework reports a failure: the sidecar starts again (and the
    // cloud bridge, in a build that has one).
    updater->become("failed", "UPDATE_FAILED");
    // The shutting-down flag is cleared as part of the state change, while the restart has to be
    // waited for.
    EXPECT_FALSE(host->state().shuttingDown);
    runUntil([&] { return journal->count("supervisor.restart") == 1; });
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back()["kind"], "update_status");
}

TEST_F(UpdateMethodsTest, StateChangedWhileTheSidecarStopped) {
    updater->stateName = "ready";
    pageAnswers(std::string(R"({"ready":true})"));
    fakes.supervisor->set(fakes.supervisor->onStopForUpdate, std::function<HostResult<void>()>([this] {
                              // The change is queued on the main queue and the stop is held for 20
                              // milliseconds, so the driver has normally become idle by the time
                              // the stop reports success.
                              dispatch::main().async([this] { updater->become("idle"); });
                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                              return HostResult<void>();
                          }));
    // The sidecar is already down when the install is given up, so it must be started again.
    // Making that fail shows where the error goes: to the page as an event, since the install is
    // answered with the idle state.
    fakes.supervisor->set(fakes.supervisor->onRestart, std::function<HostResult<void>()>([] {
                              return HostResult<void>(fail("GENERATION_INVALID", "Desktop connection generation is exhausted."));
                          }));
    const Json answered = install();
    runUntil([&] { return journal->count("supervisor.restart") == 1; });
    EXPECT_EQ(answered["result"]["state"], "idle");
    EXPECT_FALSE(host->state().shuttingDown);
    // Looks through all the events instead of only the last, because status events may come after
    // the failure.
    runUntil([&] {
        for (const Json& e : events()) {
            if (e["kind"] == "sidecar_failed" && e["code"] == "GENERATION_INVALID") return true;
        }
        return false;
    });
}

TEST_F(UpdateMethodsTest, StatusEventsCarryTheDriversSnapshot) {
    updater->become("checking");
    dispatch::drainMain();
    ASSERT_FALSE(events().empty());
    // The whole event is compared, so a field beyond the kind and the snapshot would fail here.
    EXPECT_EQ(events().back(), (Json{{"kind", "update_status"}, {"updateStatus", updater->snapshot()}}));
}

}  // namespace
}  // namespace velmora::testing
