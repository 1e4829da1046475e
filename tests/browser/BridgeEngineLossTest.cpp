// The engine goes away under the bridge (Chromium killed, or a start that
// never came up): each tab whose view lost its engine gets a new view at the
// page it had committed, the next time it is used or shown, and not before.
#include "BrowserBridgeFixture.h"

namespace velmora::testing {
namespace {

class EngineLossTest : public BrowserBridgeTest {
protected:
    void SetUp() override {
        BrowserBridgeTest::SetUp();
        bind();
        place(Json{{"visible", false}, {"conversationId", "c-1"}});
    }

    // The user's tab, loaded at `url` and committed there.
    std::string userTab(const std::string& url) {
        EXPECT_EQ(outcome(command("navigate", Json{{"url", url}})), "ok");
        const std::string tab = *bridge->tabs().selected("default");
        viewOf(tab)->committed = url;
        viewOf(tab)->change({{"isLoading", false}});
        return tab;
    }

    Json agent(const Json& input) {
        std::optional<Json> answer;
        bridge->performAgent("run-1", "c-1", 7, input, [] { return true; }, [&](Json result) { answer = result; });
        EXPECT_TRUE(answer) << "no answer to " << input.dump();
        return answer.value_or(Json::object());
    }
};

TEST_F(EngineLossTest, AShownTabComesBackAtItsPageWhenTheUserActsOnIt) {
    const std::string tab = userTab("https://example.com/a");
    place(layout());
    FakeEngineView* before = shown();
    ASSERT_TRUE(before && before->isVisible());

    engine->lose();
    // The page hears what happened: the tab keeps its address, with an error.
    const auto told = lastState();
    EXPECT_EQ((*told)["url"], "https://example.com/a");
    EXPECT_EQ((*told)["error"], "browser_navigation_failed");
    EXPECT_EQ(engine->views.size(), 1u) << "nothing starts again by itself";

    struct Case {
        const char* command;
        Json payload;
    };
    for (const Case& c : {Case{"reload", Json::object()}, Case{"back", Json::object()},
                          Case{"find", Json{{"text", "x"}}}, Case{"zoom", Json{{"percent", 120}}}}) {
        SCOPED_TRACE(c.command);
        FakeEngineView* lost = shown();
        engine->lose();
        const std::size_t starts = engine->starts.size();
        ASSERT_EQ(outcome(command(c.command, c.payload)), "ok");
        FakeEngineView* now = shown();
        ASSERT_NE(now, lost) << "a new view";
        EXPECT_EQ(viewOf(tab), now);
        EXPECT_EQ(engine->starts.size(), starts + 1) << "the engine starts again";
        EXPECT_EQ(now->calls.front(), "navigate https://example.com/a") << "at the committed page";
        EXPECT_TRUE(now->isVisible()) << "in the panel's place";
        EXPECT_EQ(now->frame(), (platform::Rect{100, 60, 800, 600}));
        now->committed = "https://example.com/a";
    }

    // A navigation goes to the new view too.
    engine->lose();
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/b"}})), "ok");
    EXPECT_FALSE(shown()->engineLost());
    EXPECT_EQ(shown()->calls.back(), "navigate https://example.com/b");
}

TEST_F(EngineLossTest, TabsComeBackWhenShownNotWhileTheStateIsBuilt) {
    const std::string first = userTab("https://example.com/first");
    ASSERT_EQ(outcome(command("createTab")), "ok");
    const std::string second = userTab("https://example.com/second");
    engine->lose();
    const std::size_t views = engine->views.size();

    // Publishing, state replies and timer ticks look at the lost views only.
    for (int i = 0; i < 4; ++i) advanceAndDrain(browser::DesktopBrowserBridge::kIdentityIntervalSeconds);
    ASSERT_EQ(outcome(command("state")), "ok");
    bridge->publish();
    EXPECT_EQ(engine->views.size(), views);

    // Showing the first tab again opens it at its page.
    ASSERT_EQ(outcome(command("selectTab", Json{{"id", first}})), "ok");
    EXPECT_EQ(engine->views.size(), views + 1);
    EXPECT_EQ(shown(), viewOf(first));
    EXPECT_EQ(shown()->calls.front(), "navigate https://example.com/first");
    EXPECT_TRUE(viewOf(second)->engineLost()) << "the other waits for its turn";

    // The panel coming into view shows the second one again.
    ASSERT_EQ(outcome(command("selectTab", Json{{"id", second}})), "ok");
    EXPECT_EQ(shown(), viewOf(second));
    shown()->loseEngine();
    place(Json{{"visible", false}});
    const std::size_t hidden = engine->views.size();
    place(layout());
    EXPECT_EQ(engine->views.size(), hidden + 1);
    EXPECT_FALSE(shown()->engineLost());
    EXPECT_TRUE(shown()->isVisible());
    // A layout while it stays in view opens nothing more.
    shown()->loseEngine();
    place(layout(100, 60, 700, 500));
    EXPECT_EQ(engine->views.size(), hidden + 1);
}

TEST_F(EngineLossTest, TheAgentsNextActionOpensItsTabAgain) {
    const Json first = agent(Json{{"action", "navigate"}, {"url", "https://example.com/agent"}});
    const std::string tab = json::string(first, "tabId").value_or("");
    ASSERT_FALSE(tab.empty()) << first.dump();
    FakeEngineView* lost = viewOf(tab);
    lost->committed = "https://example.com/agent";
    // An action in flight when the engine goes hears of it from its view.
    lost->holdAgentActions = true;
    std::optional<Json> inFlight;
    bridge->performAgent("run-1", "c-1", 7, Json{{"action", "read"}}, [] { return true; },
                         [&](Json result) { inFlight = result; });
    ASSERT_FALSE(inFlight);
    engine->lose();
    ASSERT_TRUE(inFlight);
    EXPECT_EQ((*inFlight)["error"], "browser_not_ready") << inFlight->dump();
    EXPECT_FALSE(bridge->agentBusy());
    EXPECT_FALSE(bridge->rejectedRuns().count("run-1")) << "the run keeps the browser";

    const Json snapshot = agent(Json{{"action", "snapshot"}});
    EXPECT_FALSE(snapshot.contains("error")) << snapshot.dump();
    EXPECT_EQ(snapshot["tabId"], tab);
    FakeEngineView* now = viewOf(tab);
    ASSERT_NE(now, lost);
    EXPECT_EQ(now->calls.front(), "navigate https://example.com/agent");
    EXPECT_EQ(now->agentActions, std::vector<std::string>{R"({"action":"snapshot"})"});
    EXPECT_FALSE(now->isVisible()) << "an agent's tab stays off screen";
}

TEST_F(EngineLossTest, AViewThatCannotBeReplacedStaysUntilTheNextTry) {
    const std::string tab = userTab("https://example.com/a");
    engine->lose();
    engine->failStartWith = chromium::kEngineMissing;
    EXPECT_EQ(outcome(command("reload")), "ok") << "the page reads the error from the state";
    EXPECT_TRUE(viewOf(tab)->engineLost());
    EXPECT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/b"}})), "VelmoraChromium");

    engine->failStartWith.reset();
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/b"}})), "ok");
    EXPECT_FALSE(viewOf(tab)->engineLost());
    EXPECT_EQ(viewOf(tab)->calls.back(), "navigate https://example.com/b");
}

}  // namespace
}  // namespace velmora::testing
