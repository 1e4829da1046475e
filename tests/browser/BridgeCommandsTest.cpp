// The user's commands in the browser panel: navigation, tabs, sessions, page
// commands, popups and what the state shows of them.
#include "BrowserBridgeFixture.h"

namespace velmora::testing {
namespace {

// Every test here starts with a bridge already bound, so a test calls bind() itself just when it
// has changed who is signed in. The two helpers read the bridge's current selection and the state
// carried in a command's reply.
class CommandsTest : public BrowserBridgeTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, because bind() works on the bridge and on what the
        // base has prepared.
        BrowserBridgeTest::SetUp();
        bind();
    }
    // Gives an empty string when the selected session has no selected tab, so tests can compare
    // ids without unwrapping an optional.
    std::string selectedTab() const { return bridge->tabs().selected(bridge->selectedSession()).value_or(""); }
    // The reply is const, so the subscripts cannot add missing keys: a reply that is present must
    // hold result.state. Callers therefore assert an "ok" outcome before reading the state. With
    // no reply at all the result is a null Json.
    Json stateOf(const std::optional<Json>& reply) const { return reply ? (*reply)["result"]["state"] : Json(); }
};

TEST_F(CommandsTest, NavigatingStartsTheEngineAndMakesAHiddenViewInTheSessionsProfile) {
    const auto reply = command("navigate", Json{{"url", "https://example.com/a"}});
    ASSERT_EQ(outcome(reply), "ok");
    ASSERT_EQ(engine->starts.size(), 1u);
    EXPECT_EQ(engine->starts[0], (temp_ / "support/BrowserSessionSettings").string());
    ASSERT_EQ(engine->views.size(), 1u);
    auto& view = *engine->views[0];
    EXPECT_EQ(view.profilePath(), (accountFolder("user-1") / "default").string());
    // No layout has been placed yet, so the view gets this starting frame and stays hidden. Other
    // tests call place() before they expect a view to be visible.
    EXPECT_EQ(view.frame(), (platform::Rect{0, 0, 1024, 768}));
    EXPECT_FALSE(view.isVisible());
    // The whole list of calls is compared, so a second navigation or any extra call on the view
    // would fail here too.
    EXPECT_EQ(view.calls, std::vector<std::string>{"navigate https://example.com/a"});
    const Json state = stateOf(reply);
    EXPECT_EQ(state["url"], "https://example.com/a");
    EXPECT_EQ(state["selectedTab"], selectedTab());
    EXPECT_TRUE(bridge->tabs().find(selectedTab(), "default")->adoptedByUser);

    // A local page opens as a local page; the same view is used.
    const auto page = temp_.write("page.html", "<p>");
    ASSERT_EQ(outcome(command("navigate", Json{{"url", Url::fileUrl(page) + "#x"}})), "ok");
    EXPECT_EQ(view.calls.back(), "openLocalHTML " + Url::fileUrl(page) + "#x");
    EXPECT_EQ(engine->views.size(), 1u);

    // One bad value for each reason to refuse: a scheme that is not accepted, credentials inside
    // the address, a number, and null. All four must give the same error code.
    for (const Json& url : {Json("ftp://example.com/"), Json("https://u:p@example.com/"), Json(5), Json()}) {
        EXPECT_EQ(outcome(command("navigate", Json{{"url", url}})), "browser_invalid_url") << url.dump();
    }
    // The two calls are the web page and the local page above. A refused address must not reach
    // the view at all.
    EXPECT_EQ(view.calls.size(), 2u);
}

TEST_F(CommandsTest, EngineFailuresAnswerWithTheEnginesDomainAndStoreNoView) {
    engine->failStartWith = chromium::kEngineMissing;
    EXPECT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "VelmoraChromium");
    EXPECT_TRUE(bridge->views().empty());
    // The failure stays set until it is reset. The same navigation then succeeds, which shows that
    // a failed start leaves nothing behind that blocks a later attempt.
    engine->failStartWith.reset();
    EXPECT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    EXPECT_EQ(bridge->views().size(), 1u);
}

TEST_F(CommandsTest, TabCommandsChangeTheSelectedSessionsTabs) {
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/1"}})), "ok");
    const std::string first = selectedTab();
    // This pointer is read again after closeTab to check isClosed(), so the test relies on closed
    // views staying alive in the fixture after the bridge has dropped its entry for them.
    auto* firstView = viewOf(first);
    place(layout());
    ASSERT_TRUE(firstView->isVisible());

    // A new tab is selected and has no view yet: nothing is shown.
    auto reply = command("createTab");
    ASSERT_EQ(outcome(reply), "ok");
    const std::string second = selectedTab();
    EXPECT_NE(second, first);
    EXPECT_FALSE(firstView->isVisible());
    EXPECT_EQ(bridge->browser(), nullptr);
    EXPECT_EQ(stateOf(reply)["tabs"].size(), 2u);

    // Back to the first: its view is shown again at the last layout.
    ASSERT_EQ(outcome(command("selectTab", Json{{"id", first}})), "ok");
    EXPECT_EQ(shown(), firstView);
    EXPECT_TRUE(firstView->isVisible());
    // An unknown id and a missing id are answered alike.
    EXPECT_EQ(outcome(command("selectTab", Json{{"id", "nope"}})), "browser_tab_invalid");
    EXPECT_EQ(outcome(command("selectTab")), "browser_tab_invalid");

    // Closing retires the view; the tab after it is selected.
    ASSERT_EQ(outcome(command("closeTab", Json{{"id", first}})), "ok");
    EXPECT_TRUE(firstView->isClosed());
    EXPECT_EQ(bridge->views().count(first), 0u);
    EXPECT_EQ(selectedTab(), second);

    // One tab is left after the close above, so fifteen more make sixteen, the most a session
    // takes. The next createTab is refused.
    for (int i = 0; i < 15; ++i) ASSERT_EQ(outcome(command("createTab")), "ok");
    EXPECT_EQ(outcome(command("createTab")), "browser_tab_limit");

    // A sheet on the window makes the session busy.
    prompts.foreignSheet = true;
    // The session is still full at this point, yet the answer is not browser_tab_limit: the busy
    // check comes before the tab count.
    EXPECT_EQ(outcome(command("createTab")), "browser_session_unavailable");
}

TEST_F(CommandsTest, SessionsAreCreatedNamedSelectedClearedAndRemoved) {
    struct Name {
        Json payload;
        std::string outcome;
        std::string stored;
    };
    // The rows cover trimming ("  Work \n" becomes "Work"), the fallback name for a missing or
    // non-text name, and the cut from 100 characters to 80. A name that is only blanks is refused
    // instead of falling back to "Browser".
    const Name names[] = {
        {Json{{"name", "  Work \n"}}, "ok", "Work"},
        {Json::object(), "ok", "Browser"},
        {Json{{"name", 5}}, "ok", "Browser"},
        {Json{{"name", std::string(100, 'n')}}, "ok", std::string(80, 'n')},
        {Json{{"name", "   "}}, "browser_session_invalid", ""},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.payload.dump());
        const auto reply = command("createSession", n.payload);
        ASSERT_EQ(outcome(reply), n.outcome);
        // A refused name has no new session to inspect, so the checks below are skipped for it.
        if (n.outcome != "ok") continue;
        const Json state = stateOf(reply);
        EXPECT_EQ(state["sessions"].back()["name"], n.stored);
        // A new session is added at the end of the list and selected at once. Later steps and
        // tests use back() to find the newest session because of this order.
        EXPECT_EQ(state["selectedSession"], state["sessions"].back()["id"]);
        EXPECT_TRUE(uuid::isValid(state["selectedSession"].get<std::string>()));
        // Finding none of the letters a to f in lower case means the id is written in upper case,
        // so code that compares ids as text must keep that form.
        EXPECT_EQ(state["selectedSession"].get<std::string>().find_first_of("abcdef"), std::string::npos);
    }
    // The default session and the four accepted names above make five. Three more make eight, the
    // limit, and the ninth is refused. The repeated name "More" is no obstacle.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(outcome(command("createSession", Json{{"name", "More"}})), "ok");
    EXPECT_EQ(outcome(command("createSession", Json{{"name", "Ninth"}})), "browser_session_unavailable");

    // Renaming names the selected session, whatever id is given.
    const std::string selected = bridge->selectedSession();
    ASSERT_EQ(outcome(command("renameSession", Json{{"id", "default"}, {"name", "Renamed"}})), "ok");
    EXPECT_EQ(bridge->sessions().back()["id"], selected);
    EXPECT_EQ(bridge->sessions().back()["name"], "Renamed");
    EXPECT_EQ(outcome(command("renameSession", Json{{"name", " "}})), "browser_session_invalid");

    EXPECT_EQ(outcome(command("selectSession", Json{{"id", "unknown"}})), "browser_session_invalid");
    // The default session has no tab until it is selected.
    ASSERT_EQ(outcome(command("selectSession", Json{{"id", "default"}})), "ok");
    EXPECT_EQ(bridge->tabs().list("default").size(), 1u);

    // Removing: the list is stored first, then the session's tabs go.
    ASSERT_EQ(outcome(command("selectSession", Json{{"id", selected}})), "ok");
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    auto* view = viewOf(selectedTab());
    ASSERT_EQ(outcome(command("removeSession")), "ok");
    EXPECT_TRUE(view->isClosed());
    EXPECT_TRUE(bridge->tabs().list(selected).empty());
    EXPECT_EQ(bridge->selectedSession(), "default");
    // Eight sessions less the removed one. The default session is selected in its place, so the
    // next navigate runs there.
    EXPECT_EQ(bridge->sessions().size(), 7u);
    // The file on disk is read, not the list in memory, to prove that the removal was stored. The
    // removed id must not occur anywhere in its text.
    const auto stored = *files::readBounded(accountFolder("user-1") / "library.json", 100000);
    EXPECT_EQ(stored.find(selected), std::string::npos);

    // Clearing keeps the session and closes its tabs.
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    auto* defaultView = shown();
    ASSERT_EQ(outcome(command("clearSession")), "ok");
    EXPECT_TRUE(defaultView->isClosed());
    EXPECT_EQ(bridge->browser(), nullptr);
    EXPECT_EQ(bridge->sessions().size(), 7u);

    while (bridge->sessions().size() > 1) ASSERT_EQ(outcome(command("removeSession")), "ok");
    // The loop above ends with one session left, and that last one cannot be removed.
    EXPECT_EQ(outcome(command("removeSession")), "browser_session_unavailable");
}

TEST_F(CommandsTest, PageCommandsActOnTheShownViewWithinTheirLimits) {
    // The change of user is followed by bind() here and again below, so that the bridge works with
    // the new sign-in state.
    signedIn.reset();
    bind();
    // The commands are sent without a payload. Even find and zoom, which take arguments, must
    // answer with the sign-in error.
    for (const char* name : {"back", "forward", "reload", "stop", "find", "stopFind", "zoom", "print"}) {
        EXPECT_EQ(outcome(command(name)), "authentication_required") << name;
    }
    signedIn = "user-1";
    bind();
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    auto* view = shown();
    view->calls.clear();
    // An empty calls list means that the command is answered but must not touch the view.
    struct Case {
        const char* command;
        Json payload;
        std::vector<std::string> calls;
    };
    // Zoom takes whole percents from 50 to 200 with both ends included: 49, 201 and the text "100"
    // do nothing. A find without options searches forward and is not marked as a next search. A
    // text of 513 characters or a number is dropped.
    const Case cases[] = {
        {"back", Json::object(), {"goBack"}},
        {"forward", Json::object(), {"goForward"}},
        {"reload", Json::object(), {"reload"}},
        {"stop", Json::object(), {"stopLoading"}},
        {"print", Json::object(), {"printPage"}},
        {"stopFind", Json::object(), {"stopFinding"}},
        {"zoom", Json{{"percent", 49}}, {}},
        {"zoom", Json{{"percent", 201}}, {}},
        {"zoom", Json{{"percent", "100"}}, {}},
        {"zoom", Json{{"percent", 50}}, {"setZoomPercent 50"}},
        {"zoom", Json{{"percent", 200}}, {"setZoomPercent 200"}},
        {"find", Json{{"text", "word"}}, {"findText word forward"}},
        {"find", Json{{"text", "word"}, {"forward", false}, {"next", true}}, {"findText word backward next"}},
        {"find", Json{{"text", std::string(513, 'w')}}, {}},
        {"find", Json{{"text", 5}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
        view->calls.clear();
        // Values out of range are ignored silently: the outcome is "ok" for them as well, and just
        // the recorded calls tell the difference.
        EXPECT_EQ(outcome(command(c.command, c.payload)), "ok");
        EXPECT_EQ(view->calls, c.calls);
    }
}

TEST_F(CommandsTest, TheStateShowsTheViewsPageAndTabs) {
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    auto* view = shown();
    struct Case {
        const char* name;
        Json change;
        std::string url;
        std::string error;
        bool favicon;
    };
    const std::string png = "data:image/png;base64,iVBORw0KGgo=";
    // A null error and an empty error object both count as no error; one with a code shows as
    // browser_navigation_failed. about:blank is shown as an empty address. An icon appears if it
    // is a png within the size limit, so the jpeg row also has to remove the png set just before
    // it.
    const Case cases[] = {
        {"a page", Json{{"url", "https://example.com/"}, {"error", nullptr}}, "https://example.com/", "", false},
        {"about:blank", Json{{"url", "about:blank"}}, "", "", false},
        {"an empty error", Json{{"url", "https://a.example/"}, {"error", Json::object()}}, "https://a.example/", "", false},
        {"a load error", Json{{"error", {{"code", -105}}}}, "https://a.example/", "browser_navigation_failed", false},
        {"a png icon", Json{{"error", nullptr}, {"favicon", png}}, "https://a.example/", "", true},
        {"a jpeg icon", Json{{"favicon", "data:image/jpeg;base64,AAAA"}}, "https://a.example/", "", false},
        {"a png icon over 40000 bytes", Json{{"favicon", png + std::string(40000, 'A')}}, "https://a.example/", "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view->change(c.change);
        const auto state = lastState();  // the view's change was published
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["url"], c.url);
        EXPECT_EQ((*state)["error"], c.error);
        // There is a single tab, so its entry must show the same address as the state itself.
        EXPECT_EQ((*state)["tabs"][0]["url"], c.url);
        EXPECT_EQ((*state)["tabs"][0].contains("favicon"), c.favicon);
        EXPECT_EQ((*state)["tabs"][0]["restorationStatus"], "live");
        EXPECT_EQ((*state)["restoration"]["status"], "live");
        EXPECT_FALSE((*state).contains("displayRequest"));
    }
}

TEST_F(CommandsTest, ASessionWithoutRoomForATabShowsTheTabLimit) {
    // 64 tabs in five sessions, then a sixth, empty session.
    for (int s = 0; s < 4; ++s) {
        ASSERT_EQ(outcome(command("createSession", Json{{"name", "S"}})), "ok");
        // The loop has no body: the condition creates the tabs and stops at the first refusal. The
        // count checked below confirms that the refusals came at the expected total.
        while (outcome(command("createTab")) == "ok") {
        }
    }
    EXPECT_EQ(bridge->tabs().count(), 64u);
    EXPECT_EQ(outcome(command("createTab")), "browser_tab_limit");
    const auto reply = command("createSession", Json{{"name", "Empty"}});
    // The session is created although no tab can be added to it. The limit is reported inside the
    // state, with an empty selected tab, and not as a failure of the command.
    ASSERT_EQ(outcome(reply), "ok");
    EXPECT_EQ(stateOf(reply)["selectedTab"], "");
    EXPECT_EQ(stateOf(reply)["error"], "browser_tab_limit");
    // Navigating needs a tab to load into, so here the limit becomes the outcome of the command
    // itself.
    EXPECT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "browser_tab_limit");
}

TEST_F(CommandsTest, PopupsOpenAsTabsOfTheOpenersSession) {
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    place(layout());
    const std::string opener = selectedTab();
    auto* openerView = shown();

    openerView->openPopup("https://popup.example/");
    const std::string popup = selectedTab();
    ASSERT_NE(popup, opener);
    // The tab counts as opened by the user although a page asked for it.
    EXPECT_EQ(bridge->tabs().find(popup, "default")->origin, browser::DesktopBrowserTabs::Origin::User);
    EXPECT_EQ(shown(), viewOf(popup));
    EXPECT_EQ(shown()->calls, std::vector<std::string>{"navigate https://popup.example/"});
    EXPECT_FALSE(openerView->isVisible());

    // Ignored: an unsafe address, and anything while quitting.
    const auto tabs = bridge->tabs().count();
    openerView->openPopup("javascript:alert(1)");
    openerView->openPopup("https://u:p@popup.example/");
    // The callback is left empty because the test needs just the quitting state, during which even
    // an acceptable address is ignored.
    bridge->prepareForTermination([](bool) {});
    openerView->openPopup("https://popup.example/2");
    EXPECT_EQ(bridge->tabs().count(), tabs);
    // Quitting has to be called off here, or the popup further down would be ignored as well.
    bridge->cancelTerminationPreparation();

    // A popup of a tab in a session that is not on screen is selected there
    // but not shown.
    ASSERT_EQ(outcome(command("createSession", Json{{"name", "Other"}})), "ok");
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://other.example/"}})), "ok");
    auto* otherView = shown();
    // Selecting the default session takes otherView off screen without closing it, so it can still
    // open a popup.
    ASSERT_EQ(outcome(command("selectSession", Json{{"id", "default"}})), "ok");
    const std::string otherSession = bridge->sessions().back()["id"];
    const auto before = bridge->tabs().list(otherSession).size();
    // Kept for comparison: the popup may change the selection inside its own session, but not the
    // view on screen.
    const auto onScreen = bridge->browser();
    otherView->openPopup("https://popup.example/3");
    ASSERT_EQ(bridge->tabs().list(otherSession).size(), before + 1);
    EXPECT_EQ(bridge->tabs().selected(otherSession), bridge->tabs().list(otherSession).back().id);
    EXPECT_EQ(bridge->browser(), onScreen);
}

TEST_F(CommandsTest, AnnotationRunsOnTheShownTabAndAnswersWhileItIsStillShown) {
    EXPECT_EQ(outcome(command("annotationStart", Json{{"locale", "en-US"}})), "browser_context_changed");
    ASSERT_EQ(outcome(command("createTab")), "ok");
    // The tab is the shown one, but it has never navigated and so has no view to run the
    // annotation in.
    EXPECT_EQ(outcome(command("annotationStart", Json{{"tabId", selectedTab()}})), "browser_unavailable");

    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    auto* view = shown();
    view->agentResults.push_back(R"({"notes":[1]})");
    auto reply = command("annotationStart", Json{{"tabId", selectedTab()}, {"locale", "en-US"}});
    ASSERT_EQ(outcome(reply), "ok");
    // The text returned by the page is parsed and becomes the result directly, without a wrapper
    // around it.
    EXPECT_EQ((*reply)["result"], (Json{{"notes", {1}}}));
    EXPECT_EQ(view->agentActions.back(), R"({"action":"annotationStart","locale":"en-US"})");

    // A page answer that cannot be read as an object becomes an empty result instead of an error.
    view->agentResults.push_back("[not an object]");
    reply = command("annotationPoll", Json{{"tabId", selectedTab()}, {"locale", "fr"}});
    EXPECT_EQ((*reply)["result"], Json::object());
    // The unsupported locale "fr" is replaced by zh-CN before the action is sent to the page. The
    // tab id is used for the check and is not passed on.
    EXPECT_EQ(view->agentActions.back(), R"({"action":"annotationPoll","locale":"zh-CN"})");

    // The tab is no longer shown when the answer comes.
    view->holdAgentActions = true;
    // The id is saved now because createTab below moves the selection to another tab.
    const std::string tab = selectedTab();
    const std::string id = uuid::make();
    // The message is posted directly, with its own id and context token, because the answer is
    // held back: the test must first see that there is no reply and later look it up by that id.
    post(Json{{"id", id}, {"command", "annotationPoll"},
              {"payload", {{"tabId", tab}, {"contextToken", bridge->contextToken()}}}}
             .dump(),
         shellFrame());
    EXPECT_FALSE(replyTo(id));
    ASSERT_EQ(outcome(command("createTab")), "ok");
    view->releaseAgentActions(R"({"notes":[]})");
    EXPECT_EQ(outcome(replyTo(id)), "browser_context_changed");
    // Stopping needs the tab only to be in the session.
    view->holdAgentActions = false;
    // The tab made by createTab is the shown one now, so this stop names a tab in the background
    // and still succeeds. An id that the session does not have is refused.
    EXPECT_EQ(outcome(command("annotationStop", Json{{"tabId", tab}})), "ok");
    EXPECT_EQ(outcome(command("annotationStop", Json{{"tabId", "other"}})), "browser_context_changed");
}

TEST_F(CommandsTest, ViewTabShowsATabOfTheConversationShownInThePage) {
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    const std::string first = selectedTab();
    // The second tab takes the selection, so that viewTab has to bring the first one back.
    ASSERT_EQ(outcome(command("createTab")), "ok");
    // This layout tells the bridge that the page shows conversation c-1, which the cases below are
    // checked against.
    place(Json{{"visible", false}, {"conversationId", "c-1"}});
    struct Case {
        Json payload;
        std::string outcome;
    };
    // Each of the first three rows has one wrong field and the fourth leaves out the tab id, so
    // every field is shown to matter. The last row has them all right.
    const Case cases[] = {
        {Json{{"conversationId", "c-2"}, {"sessionId", "default"}, {"tabId", first}}, "browser_tab_invalid"},
        {Json{{"conversationId", "c-1"}, {"sessionId", "nope"}, {"tabId", first}}, "browser_tab_invalid"},
        {Json{{"conversationId", "c-1"}, {"sessionId", "default"}, {"tabId", "nope"}}, "browser_tab_invalid"},
        {Json{{"conversationId", "c-1"}, {"sessionId", "default"}}, "browser_tab_invalid"},
        {Json{{"conversationId", "c-1"}, {"sessionId", "default"}, {"tabId", first}}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(command("viewTab", c.payload)), c.outcome) << c.payload.dump();
    EXPECT_EQ(selectedTab(), first);
    EXPECT_EQ(shown(), viewOf(first));
    // The tab id is that of the selected tab, so naming the right tab is not enough to have the
    // display accepted.
    EXPECT_EQ(outcome(command("ackDisplay", Json{{"id", "x"}, {"tabId", first}})), "browser_context_changed");
}

}  // namespace
}  // namespace velmora::testing
