// Agent runs driving the browser: admission, the run's tabs, the display
// handshake, forwarding to the view, and the user taking over.
#include "BrowserBridgeFixture.h"

namespace velmora::testing {
namespace {

// Agent runs are played against a bridge with the tests standing in for the others: the page
// through `command` and `place`, the view through a fake that can hold or queue its answers, and
// the host through `live`. `agent` passes one action to `performAgent` and gathers the replies in
// a shared `Call`, so a test can look at it while the action is still running. A held action stays
// open until the view is released or something ends it first, such as a takeover, an account
// change or the end of the bridge. `SetUp` has to bind the account and report conversation c-1
// first, because the default arguments of `agent` and the handoff use that conversation.
class AgentTest : public BrowserBridgeTest {
protected:
    void SetUp() override {
        BrowserBridgeTest::SetUp();
        bind();
        // The page names its conversation but reports the browser as not visible; a test that
        // needs a tab really on screen places it again.
        place(Json{{"visible", false}, {"conversationId", "c-1"}});
    }

    // One call; its answers are counted (there must be exactly one).
    struct Call {
        // A list and not a single value, so that a second answer shows up as a count of two
        // instead of overwriting the first.
        std::vector<Json> answers;
        bool answered() const { return !answers.empty(); }
        // Needs at least one answer, since `back()` on an empty vector is undefined; tests check
        // the count first where an answer may be missing.
        const Json& result() const { return answers.back(); }
        // An answer without an error gives "", and no answer gives "unanswered", so comparing with
        // "" cannot pass for an action that is still waiting.
        std::string error() const { return answers.empty() ? "unanswered" : json::string(answers.back(), "error").value_or(""); }
    };
    std::shared_ptr<Call> agent(const Json& input, const std::string& run = "run-1",
                                const std::string& conversation = "c-1", std::int64_t generation = 7) {
        // Shared with the callback, so an answer that arrives after the test has let go of the
        // call still has a place to go.
        auto call = std::make_shared<Call>();
        // The callback reads `live` whenever the bridge asks, not once when the call is made,
        // which lets a test change it in the middle of an action.
        bridge->performAgent(run, conversation, generation, input, [this] { return live; },
                             [call](Json result) { call->answers.push_back(std::move(result)); });
        return call;
    }
    // The user hands the selected tab to the conversation shown in the page.
    std::string handOff() {
        const std::string tab = *bridge->tabs().current("default");
        // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in
        // a function that returns a string.
        EXPECT_EQ(outcome(command("handoffTab", Json{{"tabId", tab}, {"conversationId", "c-1"}})), "ok");
        return tab;
    }

    // What the host's check answers for calls already running as well as new ones: false refuses a
    // new call and revokes one whose view answers later.
    bool live = true;
};

TEST_F(AgentTest, AFirstPageActionMakesTheRunsTabAndForwardsTheAction) {
    auto call = agent(Json{{"action", "snapshot"}});
    ASSERT_EQ(call->answers.size(), 1u);
    const std::string tab = json::string(call->result(), "tabId").value_or("");
    ASSERT_TRUE(bridge->tabs().contains(tab, "default"));
    EXPECT_EQ(call->result()["backend"], "cef");
    EXPECT_EQ(call->result()["sessionId"], "default");
    EXPECT_EQ(call->result()["elements"], Json::array());
    EXPECT_NE(bridge->tabs().selected("default"), tab);  // not shown to the user
    // Holding a tab and having made it are recorded apart: the lease names the run that works in
    // the tab, while the created mark tells it from a tab the user handed over, which can be
    // leased too.
    EXPECT_EQ(bridge->agentLeases().at(tab), "run-1");
    EXPECT_EQ(bridge->agentCreatedTabs().count(tab), 1u);
    EXPECT_EQ(bridge->agentRun(), "run-1");
    EXPECT_FALSE(bridge->agentBusy());
    EXPECT_EQ(viewOf(tab)->agentActions, std::vector<std::string>{R"({"action":"snapshot"})"});
    const auto resources = bridge->tabs().agentResources("run-1");
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_TRUE(resources[0].created);
    EXPECT_EQ(resources[0].context, bridge->contextToken());

    // The state shows the run and its tab.
    const auto state = lastState();
    EXPECT_EQ((*state)["agentRun"], "run-1");
    EXPECT_EQ((*state)["agentTargetTab"], tab);
    // The entry is looked up by id because the user's own tab is in the same list.
    Json entry;
    for (const auto& t : (*state)["tabs"]) {
        if (t["id"] == tab) entry = t;
    }
    EXPECT_EQ(entry["agentOwned"], true);
    EXPECT_EQ(entry["controlled"], true);
    EXPECT_EQ(entry["borrowed"], false);
    EXPECT_EQ(entry["runId"], "run-1");
    EXPECT_EQ(entry["generation"], 7);

    // Later actions use the same tab; the tabId the view does not need is
    // not forwarded.
    auto read = agent(Json{{"action", "fill"}, {"ref", "e1"}, {"value", "x"}, {"tabId", tab}});
    EXPECT_EQ(read->result()["tabId"], tab);
    // The text is compared exactly: `tabId` is gone and the remaining keys stand in alphabetical
    // order.
    EXPECT_EQ(viewOf(tab)->agentActions.back(), R"({"action":"fill","ref":"e1","value":"x"})");
}

// The rows share one bridge, so a single input that got through would leave a run bound or a tab
// more, and the rows after it would fail too.
TEST_F(AgentTest, BadInputIsRefusedBeforeTheBrowserIsBound) {
    const std::string lowerTab = "6f9619ff-8b86-4011-b42d-00cf4fc964ff";
    struct Case {
        const char* name;
        Json input;
        std::string error;
    };
    // The long value is 32000 bytes by itself; with the braces, keys and action name around it the
    // input is 32028 bytes as compact JSON.
    const Case cases[] = {
        {"not an object", Json::array({"read"}), "browser_action_invalid"},
        {"no action", Json::object(), "browser_action_invalid"},
        {"action not text", Json{{"action", 5}}, "browser_action_invalid"},
        {"unknown action", Json{{"action", "download"}}, "browser_action_invalid"},
        {"an extra key", Json{{"action", "snapshot"}, {"selector", "#a"}}, "browser_action_invalid"},
        {"over 32000 bytes", Json{{"action", "fill"}, {"value", std::string(32000, 'v')}}, "browser_action_invalid"},
        {"a file address", Json{{"action", "navigate"}, {"url", "file:///etc/passwd"}}, "browser_invalid_url"},
        {"navigate without url", Json{{"action", "navigate"}}, "browser_invalid_url"},
        {"a new tab to ftp", Json{{"action", "new_tab"}, {"url", "ftp://x.example/"}}, "browser_invalid_url"},
        {"a tab id that is no UUID", Json{{"action", "read"}, {"tabId", "abc"}}, "browser_tab_invalid"},
        {"a tab id number", Json{{"action", "read"}, {"tabId", 5}}, "browser_tab_invalid"},
        {"show_tab without tab", Json{{"action", "show_tab"}}, "browser_action_invalid"},
        {"close_tab without tab", Json{{"action", "close_tab"}}, "browser_action_invalid"},
    };
    // Counted once before the loop, so each row is held against the untouched state and not
    // against the row before it.
    const auto tabs = bridge->tabs().count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = agent(c.input);
        ASSERT_EQ(call->answers.size(), 1u);
        EXPECT_EQ(call->error(), c.error);
        EXPECT_EQ(bridge->agentRun(), std::nullopt);
        EXPECT_EQ(bridge->tabs().count(), tabs);
    }
    // A lower-case tab id has the right form, but no tab has that text.
    auto call = agent(Json{{"action", "read"}, {"tabId", lowerTab}});
    EXPECT_EQ(call->error(), "browser_tab_not_owned");
}

// An admitted call binds the browser to the run and then chooses its tab in
// one turn: the page is sent the state once, as it stands after both steps,
// also when the tab is refused, and only when they changed what it shows. A
// call refused before admission sends none. Whether a state is sent or not,
// the page is left with the state as the bridge writes it now (its revision
// aside): a call whose steps changed something shown is never passed over.
TEST_F(AgentTest, AnAgentCallSendsThePageOneStateWhenItsStepsChangedIt) {
    // Has the form of a tab id, so it gets past the check of the form and is refused because the
    // run holds no such tab.
    const std::string strangerTab = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
    struct Case {
        const char* name;
        Json input;
        std::string error;
        // How many state events the call may send, counted as a difference and not as a total.
        int states;
        std::int64_t generation = 7;
    };
    // The order matters, as each row starts from what the rows before it left. The first binds the
    // run and so sends a state although its tab is refused; the second makes the tab; the third
    // finds nothing to change. Rows without a generation use 7, so the first row with 8 changes
    // what the tab's entry shows and the second does not.
    const Case cases[] = {
        {"the first call, for a tab the run does not hold", Json{{"action", "read"}, {"tabId", strangerTab}},
         "browser_tab_not_owned", 1},
        {"a page action, which makes the run's tab", Json{{"action", "read"}}, "", 1},
        {"the same page action again", Json{{"action", "read"}}, "", 0},
        {"a tab the run does not hold, once bound", Json{{"action", "read"}, {"tabId", strangerTab}},
         "browser_tab_not_owned", 0},
        {"an action refused before admission", Json{{"action", "dance"}}, "browser_action_invalid", 0},
        {"a new tab", Json{{"action", "new_tab"}}, "", 1},
        {"the run's next generation", Json{{"action", "read"}}, "", 1, 8},
        {"the same generation again", Json{{"action", "read"}}, "", 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = stateEvents();
        auto call = agent(c.input, "run-1", "c-1", c.generation);
        ASSERT_EQ(call->answers.size(), 1u);
        EXPECT_EQ(call->error(), c.error);
        EXPECT_EQ(stateEvents(), before + c.states);
        const auto state = lastState();
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["agentRun"], "run-1");
        // Until a page action has made a tab, the conversation has no entry here and the state
        // shows an empty target, as in the first row.
        const auto target = bridge->agentTabs().find("c-1");
        EXPECT_EQ((*state)["agentTargetTab"], target == bridge->agentTabs().end() ? "" : target->second);
        std::string text;
        ASSERT_TRUE(bridge->writeState(text));
        Json current = json::parse(text).value_or(Json());
        Json shown = *state;
        // The revision may differ between two writes of the same content, so it is taken out of
        // both before they are compared.
        shown.erase("revision");
        current.erase("revision");
        EXPECT_EQ(shown, current) << "the page was left with an older state";
    }
}

TEST_F(AgentTest, OneRunAndOneConversationHoldTheBrowserAtATime) {
    ASSERT_EQ(agent(Json{{"action", "read"}})->error(), "");
    // A copy, compared after the refused calls to show that they left the leases as they were.
    const auto leases = bridge->agentLeases();
    EXPECT_EQ(agent(Json{{"action", "read"}}, "run-2")->error(), "browser_control_unavailable");
    // The same run from another conversation is refused too: run and conversation are bound as a
    // pair.
    EXPECT_EQ(agent(Json{{"action", "read"}}, "run-1", "c-2")->error(), "browser_control_unavailable");
    EXPECT_EQ(bridge->agentRun(), "run-1");
    EXPECT_EQ(bridge->agentLeases(), leases);

    // One action at a time.
    auto* view = viewOf(bridge->agentTabs().at("c-1"));
    // With the view holding its answer, the first action is still running when the second one
    // comes.
    view->holdAgentActions = true;
    auto running = agent(Json{{"action", "read"}});
    EXPECT_FALSE(running->answered());
    // The second action is refused at once, not queued behind the first.
    EXPECT_EQ(agent(Json{{"action", "read"}})->error(), "browser_control_unavailable");
    view->releaseAgentActions(R"({"text":"done"})");
    ASSERT_EQ(running->answers.size(), 1u);
    EXPECT_EQ(running->result()["text"], "done");
    // Without this the last call of the test would wait in the view instead of answering.
    view->holdAgentActions = false;

    // Not live for the host, signed out, quitting: unavailable.
    live = false;
    EXPECT_EQ(agent(Json{{"action", "read"}})->error(), "browser_control_unavailable");
    live = true;
    bridge->prepareForTermination([](bool) {});
    EXPECT_EQ(agent(Json{{"action", "read"}})->error(), "browser_control_unavailable");
    // Calls are refused only while the bridge prepares to quit; after the cancel, the same run and
    // conversation are let in again.
    bridge->cancelTerminationPreparation();
    EXPECT_EQ(agent(Json{{"action", "read"}})->error(), "");
}

TEST_F(AgentTest, TabActionsOfTheBridge) {
    // new_tab without url answers like select_tab, with the new tab.
    auto created = agent(Json{{"action", "new_tab"}});
    const std::string first = created->result()["tabId"];
    ASSERT_TRUE(bridge->tabs().contains(first, "default"));
    // The session also has the user's tab, which the agent's list leaves out, hence one entry.
    ASSERT_EQ(created->result()["tabs"].size(), 1u);
    EXPECT_EQ(created->result()["tabs"][0], (Json{{"id", first}, {"tabId", first}, {"origin", "agent"},
                                                 {"sessionId", "default"}, {"url", "about:blank"}, {"title", ""}}));
    // With url it navigates.
    auto second = agent(Json{{"action", "new_tab"}, {"url", "https://two.example/"}});
    const std::string two = second->result()["tabId"];
    // The view never sees new_tab: the bridge makes the tab itself and passes the address on as a
    // navigate.
    EXPECT_EQ(viewOf(two)->agentActions.back(), R"({"action":"navigate","url":"https://two.example/"})");
    auto list = agent(Json{{"action", "list_tabs"}});
    // list_tabs names the run's current tab, which is the one made last until another is selected.
    EXPECT_EQ(list->result()["tabId"], two);
    EXPECT_EQ(list->result()["tabs"].size(), 2u);
    auto selected = agent(Json{{"action", "select_tab"}, {"tabId", first}});
    EXPECT_EQ(selected->result()["tabId"], first);

    // close_tab closes a tab the agent made.
    auto* twoView = viewOf(two);
    auto closed = agent(Json{{"action", "close_tab"}, {"tabId", two}});
    EXPECT_EQ(closed->result()["closedTabId"], two);
    EXPECT_TRUE(twoView->isClosed());
    EXPECT_FALSE(bridge->tabs().contains(two, "default"));
    // The first tab was selected just before, so closing the other one leaves the conversation's
    // target on it.
    EXPECT_EQ(bridge->agentTabs().at("c-1"), first);

    // A kept tab stays the run's; a released one is out of its reach.
    auto kept = agent(Json{{"action", "keep_tab"}, {"tabId", first}});
    EXPECT_EQ(kept->result(), (Json{{"tabId", first}, {"released", false}}));
    EXPECT_TRUE(bridge->tabs().find(first, "default")->adoptedByUser);
    // Keeping a tab gives it to the user as well without ending the run's hold, hence `released`
    // is false; release_tab on the same tab is what takes it out of the run's reach.
    EXPECT_EQ(bridge->retainedTabs().count(first), 1u);
    auto released = agent(Json{{"action", "release_tab"}, {"tabId", first}});
    EXPECT_EQ(released->result(), (Json{{"tabId", first}, {"released", true}}));
    EXPECT_EQ(agent(Json{{"action", "read"}, {"tabId", first}})->error(), "browser_tab_not_owned");
}

TEST_F(AgentTest, AHandedOffTabIsBorrowedAndNeverClosedByTheAgent) {
    const std::string tab = handOff();
    // No tab is named, and the run takes the one handed over instead of making its own.
    auto call = agent(Json{{"action", "read"}});
    EXPECT_EQ(call->result()["tabId"], tab);
    EXPECT_EQ(bridge->agentLeases().at(tab), "run-1");
    const auto state = lastState();
    EXPECT_EQ((*state)["tabs"][0]["borrowed"], true);
    EXPECT_EQ((*state)["tabs"][0]["agentOwned"], false);
    // The run holds the lease, but it did not make the tab, and that is what decides whether it
    // may close it.
    EXPECT_EQ(agent(Json{{"action", "close_tab"}, {"tabId", tab}})->error(), "browser_borrowed_tab_close_denied");
    EXPECT_TRUE(bridge->tabs().contains(tab, "default"));
    EXPECT_FALSE(viewOf(tab)->isClosed());
}

TEST_F(AgentTest, ShowTabWaitsForThePageToAcknowledgeForAtMostFiveSeconds) {
    auto blank = agent(Json{{"action", "new_tab"}});
    const std::string tab = blank->result()["tabId"];
    // The new tab is still at about:blank, so there is no page to show and the call answers at
    // once without a display request.
    auto notReady = agent(Json{{"action", "show_tab"}, {"tabId", tab}});
    EXPECT_EQ(notReady->result(), (Json{{"error", "browser_page_not_ready"}, {"displayed", false}}));

    // Stands in for a loaded page; from here on show_tab has something to show and therefore
    // waits.
    viewOf(tab)->change({{"url", "https://shown.example/"}});
    auto unanswered = agent(Json{{"action", "show_tab"}, {"tabId", tab}});
    EXPECT_FALSE(unanswered->answered());
    const auto request = (*lastState())["displayRequest"];
    EXPECT_EQ(request["tabId"], tab);
    EXPECT_EQ(request["runId"], "run-1");
    EXPECT_EQ(request["conversationId"], "c-1");
    EXPECT_EQ(request["generation"], 7);
    // The limit is 5 s: at 4.9 the call still waits, and 4.9 + 0.1 ends it with "requested, but
    // not displayed".
    advanceAndDrain(4.9);
    EXPECT_FALSE(unanswered->answered());
    advanceAndDrain(0.1);
    ASSERT_EQ(unanswered->answers.size(), 1u);
    EXPECT_EQ(unanswered->result()["displayed"], false);
    EXPECT_EQ(unanswered->result()["displayRequested"], true);
    EXPECT_FALSE((*lastState()).contains("displayRequest"));
    // The tab is retained although nobody acknowledged it: the request alone is enough.
    EXPECT_EQ(bridge->retainedTabs().count(tab), 1u);

    // The page shows the tab and acknowledges.
    auto shownCall = agent(Json{{"action", "show_tab"}, {"tabId", tab}});
    // Copied, since the acknowledgement removes the request and its id is needed to send one.
    const Json pending = *bridge->displayRequest();
    // A wrong id is refused and leaves the request open, so the right acknowledgement can still
    // follow.
    EXPECT_EQ(outcome(command("ackDisplay", Json{{"id", "other"}, {"tabId", tab}})), "browser_context_changed");
    EXPECT_TRUE(bridge->displayRequest());
    ASSERT_EQ(outcome(command("viewTab", Json{{"conversationId", "c-1"}, {"sessionId", "default"}, {"tabId", tab}})),
              "ok");
    // The browser was last placed as not visible, so the tab is selected and then placed on screen
    // before the page acknowledges it.
    Json visible = layout();
    visible["tabId"] = tab;
    place(visible);
    const auto ack = command("ackDisplay", Json{{"id", pending["id"]}, {"tabId", tab}});
    EXPECT_EQ((*ack)["result"], (Json{{"displayed", true}}));
    ASSERT_EQ(shownCall->answers.size(), 1u);
    EXPECT_EQ(shownCall->result(), (Json{{"tabId", tab}, {"sessionId", "default"}, {"backend", "cef"}, {"created", true},
                                         {"retained", true}, {"displayRequested", true}, {"displayed", true}}));
    // Goes past the limit of the acknowledged request: its timeout must not produce a second
    // answer.
    advanceAndDrain(5.0);
    EXPECT_EQ(shownCall->answers.size(), 1u);

    // A sheet over the window: not displayed, and the request is gone.
    auto covered = agent(Json{{"action", "show_tab"}, {"tabId", tab}});
    // The sheet appears after the request was made, so what counts is whether the tab can be seen
    // when the acknowledgement arrives.
    prompts.foreignSheet = true;
    const auto answer = command("ackDisplay", Json{{"id", (*bridge->displayRequest())["id"]}, {"tabId", tab}});
    EXPECT_EQ((*answer)["result"], (Json{{"displayed", false}}));
    EXPECT_EQ(covered->result()["displayed"], false);
    EXPECT_FALSE(bridge->displayRequest());
}

TEST_F(AgentTest, TakingOverEndsTheRunForGood) {
    auto first = agent(Json{{"action", "read"}});
    const std::string tab = first->result()["tabId"];
    auto* view = viewOf(tab);
    // Keeps the click running, so the takeover meets an action in flight and has to answer it
    // itself.
    view->holdAgentActions = true;
    auto running = agent(Json{{"action", "click"}, {"ref", "e1"}});
    EXPECT_FALSE(running->answered());

    ASSERT_EQ(outcome(command("takeover", Json{{"tabId", tab}})), "ok");
    ASSERT_EQ(running->answers.size(), 1u);
    EXPECT_EQ(running->result(), browser::DesktopBrowserBridge::takenOver());
    // The run's id is remembered as rejected. The browser is free again, yet a later call of run-1
    // gets the same answer instead of binding anew.
    EXPECT_EQ(bridge->rejectedRuns().count("run-1"), 1u);
    EXPECT_EQ(bridge->agentRun(), std::nullopt);
    EXPECT_EQ(agent(Json{{"action", "read"}})->result(), browser::DesktopBrowserBridge::takenOver());
    const auto state = lastState();
    for (const auto& entry : (*state)["tabs"]) EXPECT_EQ(entry["controlled"], false);
    // The tab the agent made is left open and becomes the user's.
    EXPECT_TRUE(bridge->tabs().find(tab, "default")->adoptedByUser);

    // Another run may bind now.
    EXPECT_EQ(agent(Json{{"action", "read"}}, "run-2")->error(), "");
}

TEST_F(AgentTest, RemovingTheRunsSessionTakesTheBrowserBack) {
    // The run binds to the session on screen and works in a tab of its own,
    // not the selected one.
    ASSERT_EQ(outcome(command("createSession", Json{{"name", "Work"}})), "ok");
    // Making a session also selects it, so this is the new session and the one the run will bind
    // to.
    const std::string work = bridge->selectedSession();
    auto first = agent(Json{{"action", "read"}});
    const std::string tab = first->result()["tabId"];
    ASSERT_TRUE(bridge->tabs().contains(tab, work));
    auto* view = viewOf(tab);
    // The action must still be open when its session is removed, to show that the removal answers
    // it.
    view->holdAgentActions = true;
    auto running = agent(Json{{"action", "read"}});

    // No session is named, so the selected one is removed, together with the run's tab.
    ASSERT_EQ(outcome(command("removeSession")), "ok");
    ASSERT_EQ(running->answers.size(), 1u);
    EXPECT_EQ(running->result(), browser::DesktopBrowserBridge::takenOver());
    EXPECT_TRUE(view->isClosed());
    EXPECT_EQ(bridge->agentRun(), std::nullopt);

    // The run reaches no tab of the removed session any more.
    const auto tabs = bridge->tabs().count();
    // A page action without a tab would normally make one. The rejected run must not, neither in
    // the removed session nor in another, hence the count over all sessions.
    EXPECT_EQ(agent(Json{{"action", "read"}})->result(), browser::DesktopBrowserBridge::takenOver());
    EXPECT_TRUE(bridge->tabs().list(work).empty());
    EXPECT_EQ(bridge->tabs().count(), tabs);
}

TEST_F(AgentTest, ActionsMadeVoidAnswerOnceWithTheReason) {
    ASSERT_EQ(agent(Json{{"action", "read"}})->error(), "");
    auto* view = viewOf(bridge->agentTabs().at("c-1"));
    view->holdAgentActions = true;

    // The run is no longer live for the host when the view answers.
    auto call = agent(Json{{"action", "read"}});
    // Cleared between the call and the view's answer: the host is asked again when the answer
    // arrives, and the text "late" is replaced by the error.
    live = false;
    view->releaseAgentActions(R"({"text":"late"})");
    EXPECT_EQ(call->answers.size(), 1u);
    EXPECT_EQ(call->error(), "browser_control_revoked");
    live = true;

    // The view's answer is no object.
    view->holdAgentActions = false;
    // Valid JSON, but an array: the bridge adds members such as the tab's id to an answer, which
    // takes an object. The hold is lifted first so that the view answers straight away.
    view->agentResults.push_back("[]");
    EXPECT_EQ(agent(Json{{"action", "read"}})->error(), "browser_invalid_result");

    // The account changes during an action: the run is taken over.
    view->holdAgentActions = true;
    auto during = agent(Json{{"action", "read"}});
    // The bridge notices the new account at its next tick, which the 0.25 s reach while the action
    // is still held.
    signedIn = "user-2";
    advanceAndDrain(0.25);
    ASSERT_EQ(during->answers.size(), 1u);
    EXPECT_EQ(during->result(), browser::DesktopBrowserBridge::takenOver());
}

TEST_F(AgentTest, AClickThatOpensATabAnswersWithTheNewTabsPage) {
    auto first = agent(Json{{"action", "navigate"}, {"url", "https://opener.example/"}});
    const std::string opener = first->result()["tabId"];
    auto* view = viewOf(opener);
    view->holdAgentActions = true;
    auto click = agent(Json{{"action", "click"}, {"ref", "e3"}});
    // The page opens a window while the click runs.
    view->openPopup("https://popup.example/");
    // The popup becomes the conversation's tab as soon as it opens, before the click has answered.
    const std::string popup = bridge->agentTabs().at("c-1");
    ASSERT_NE(popup, opener);
    EXPECT_EQ(bridge->agentLeases().at(popup), "run-1");
    // The popup goes to the run and not to the user: the selected tab stays as it was.
    EXPECT_NE(bridge->tabs().selected("default"), popup);
    // Queued before the click is released, because the click's result makes the bridge ask the
    // popup for its page right away.
    viewOf(popup)->agentResults.push_back(R"({"action":"snapshot","url":"https://popup.example/"})");
    view->releaseAgentActions(R"({"action":"click","status":"performed"})");
    ASSERT_EQ(click->answers.size(), 1u);
    // Two answers in one: the page and address are the popup's, so `action` is "snapshot", and the
    // click is left as `performed`.
    EXPECT_EQ(click->result(), (Json{{"action", "snapshot"}, {"url", "https://popup.example/"}, {"tabId", popup},
                                     {"openedNewTab", true}, {"performed", "click"}, {"backend", "cef"},
                                     {"sessionId", "default"}}));
    EXPECT_EQ(viewOf(popup)->calls.front(), "navigate https://popup.example/");

    // Outside a click, a popup of the agent's tab is still the agent's
    // (its opener is an agent tab) but not the run's.
    view->holdAgentActions = false;
    // No action is running now, and that is the difference from the first popup: same kind of
    // opener, same tab origin, but no lease.
    view->openPopup("https://second.example/");
    const auto tabs = bridge->tabs().list("default");
    EXPECT_EQ(tabs.back().origin, browser::DesktopBrowserTabs::Origin::Agent);
    EXPECT_EQ(bridge->agentLeases().count(tabs.back().id), 0u);
}

TEST_F(AgentTest, ABridgeThatGoesAwayAnswersWhatWaits) {
    ASSERT_EQ(agent(Json{{"action", "read"}})->error(), "");
    const std::string tab = bridge->agentTabs().at("c-1");
    auto* view = viewOf(tab);
    // Without an address the display call would be answered at once, and nothing would be waiting
    // when the bridge goes.
    view->change({{"url", "https://shown.example/"}});
    auto display = agent(Json{{"action", "show_tab"}, {"tabId", tab}});
    ASSERT_FALSE(display->answered());
    // Destroying the bridge has to answer the open request; nothing else could do so afterwards.
    bridge.reset();
    ASSERT_EQ(display->answers.size(), 1u);
    EXPECT_EQ(display->error(), "browser_control_revoked");
    // The request's five seconds pass after the bridge is gone: its timer must neither answer
    // again nor touch the destroyed bridge.
    advanceAndDrain(5.0);
    EXPECT_EQ(display->answers.size(), 1u);
}

TEST_F(AgentTest, ABridgeThatGoesAwayDuringAPageActionAnswersIt) {
    ASSERT_EQ(agent(Json{{"action", "read"}})->error(), "");
    viewOf(bridge->agentTabs().at("c-1"))->holdAgentActions = true;
    auto running = agent(Json{{"action", "read"}});
    // The view is never released, so the one answer comes from the end of the bridge and not from
    // the page.
    bridge.reset();
    ASSERT_EQ(running->answers.size(), 1u);
    EXPECT_EQ(running->error(), "browser_control_revoked");
}

}  // namespace
}  // namespace velmora::testing
