// The end of an agent run: the run loses the browser for good, its own tabs
// close unless kept, borrowed and kept tabs stay, and the report is fixed
// once the clean-up is complete.
#include "BrowserBridgeFixture.h"

namespace velmora::testing {
namespace {

// Ends agent runs and checks what becomes of their tabs, of an action still in flight and of the
// stored report. SetUp binds the account and places a hidden layout naming conversation c-1, which
// act() uses by default. Where tabs matter, a test first lets the run act so that it holds some,
// then calls endAgentRun() and compares the report with the bridge's own tabs and views. An ended
// run stays rejected: a later action is answered with takenOver().
class RunEndTest : public BrowserBridgeTest {
protected:
    void SetUp() override {
        BrowserBridgeTest::SetUp();
        bind();
        place(Json{{"visible", false}, {"conversationId", "c-1"}});
    }

    // Fits actions that are answered before performAgent returns, since no queue is drained here.
    // The answers go into a vector so that a second one fails the count just as a missing one
    // does.
    Json act(const Json& input, const std::string& run = "run-1", const std::string& conversation = "c-1") {
        std::vector<Json> answers;
        bridge->performAgent(run, conversation, 3, input, [] { return true; },
                             [&answers](Json result) { answers.push_back(std::move(result)); });
        EXPECT_EQ(answers.size(), 1u) << input.dump();
        return answers.empty() ? Json::object() : answers.back();
    }

    // Null when the report has no page for the tab; its "outcome" is then null too, and the
    // caller's comparison fails.
    static Json page(const Json& report, const std::string& tab) {
        for (const auto& entry : report["pages"]) {
            if (entry["tabId"] == tab) return entry;
        }
        return Json();
    }
};

TEST_F(RunEndTest, ARunThatNeverUsedTheBrowserIsCleanAndRejected) {
    const auto tabsBefore = bridge->tabs().count();
    const Json report = bridge->endAgentRun("run-0");
    EXPECT_EQ(report, (Json{{"runId", "run-0"},
                            {"backend", "cef"},
                            {"cleaned", true},
                            {"cleanupPartial", false},
                            {"remainingTabs", 0},
                            {"closedTabs", 0},
                            {"preservedTabs", 0},
                            {"pages", Json::array()}}));
    EXPECT_EQ(bridge->tabs().count(), tabsBefore);
    // Ending a run rejects it even if it never acted, so its first action comes too late.
    EXPECT_EQ(act(Json{{"action", "read"}}, "run-0"), browser::DesktopBrowserBridge::takenOver());
}

TEST_F(RunEndTest, CreatedTabsCloseWhileBorrowedShownAndKeptTabsStay) {
    // A tab the user handed off, one the run made, one it showed and one it kept.
    const std::string handed = *bridge->tabs().current("default");
    // Handed off before the run's first action, so that the read without a tabId lands on this
    // tab.
    ASSERT_EQ(outcome(command("handoffTab", Json{{"tabId", handed}, {"conversationId", "c-1"}})), "ok");
    ASSERT_EQ(act(Json{{"action", "read"}})["tabId"], handed);
    const std::string created = act(Json{{"action", "new_tab"}})["tabId"];
    const std::string kept = act(Json{{"action", "new_tab"}})["tabId"];
    ASSERT_EQ(act(Json{{"action", "keep_tab"}, {"tabId", kept}})["released"], false);
    const std::string shownTab = act(Json{{"action", "new_tab"}})["tabId"];
    viewOf(shownTab)->change({{"url", "https://shown.example/"}});
    std::vector<Json> display;
    bridge->performAgent("run-1", "c-1", 3, Json{{"action", "show_tab"}, {"tabId", shownTab}}, [] { return true; },
                         [&display](Json r) { display.push_back(std::move(r)); });
    // Not sent through act(), as the answer may need the clock to move before it comes.
    advanceAndDrain(5.0);
    ASSERT_EQ(display.size(), 1u);
    ASSERT_EQ(bridge->agentTabs().at("c-1"), shownTab);
    // The conversation's tab is the created one when the run ends.
    ASSERT_EQ(act(Json{{"action", "select_tab"}, {"tabId", created}})["tabId"], created);
    // Fetched before the run ends, because viewOf() finds nothing once the tab has left views().
    FakeEngineView* createdView = viewOf(created);

    const Json report = bridge->endAgentRun("run-1");
    EXPECT_EQ(report["cleaned"], true);
    // Remaining does not mean open: of the four tabs one is closed and three are preserved, and
    // the preserved ones are not counted here.
    EXPECT_EQ(report["remainingTabs"], 0);
    EXPECT_EQ(report["closedTabs"], 1);
    EXPECT_EQ(report["preservedTabs"], 3);
    EXPECT_EQ(page(report, created), (Json{{"tabId", created}, {"sessionId", "default"}, {"created", true},
                                           {"outcome", "closed"}}));
    EXPECT_EQ(page(report, handed)["outcome"], "preserved");
    EXPECT_EQ(page(report, handed)["created"], false);
    EXPECT_EQ(page(report, kept)["outcome"], "preserved");
    EXPECT_EQ(page(report, shownTab)["outcome"], "preserved");
    // Pages in ascending tab id order.
    std::vector<std::string> order;
    for (const auto& entry : report["pages"]) order.push_back(entry["tabId"]);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    EXPECT_FALSE(bridge->tabs().contains(created, "default"));
    EXPECT_TRUE(createdView->isClosed());
    EXPECT_EQ(bridge->views().count(created), 0u);
    EXPECT_EQ(bridge->agentTabs().count("c-1"), 0u);
    EXPECT_FALSE(bridge->agentRun());
    for (const auto& tab : {handed, kept, shownTab}) EXPECT_TRUE(bridge->tabs().contains(tab, "default")) << tab;
    EXPECT_EQ((*lastState())["agentRun"], "");

    // Once clean, the report is fixed and nothing is touched again.
    const auto events = stateEvents();
    // The second call still reports closedTabs 1, though that tab no longer exists, and sends the
    // page no new state.
    EXPECT_EQ(bridge->endAgentRun("run-1"), report);
    EXPECT_EQ(stateEvents(), events);
    // Another run may bind the browser now.
    EXPECT_FALSE(act(Json{{"action", "read"}}, "run-2").contains("error"));
}

TEST_F(RunEndTest, EndingTheBoundRunAnswersItsActionInFlightAsTakenOver) {
    const std::string tab = act(Json{{"action", "read"}})["tabId"];
    // Set after the first read, whose answer is needed to name the tab; the next read then stays
    // unanswered.
    viewOf(tab)->holdAgentActions = true;
    std::vector<Json> answers;
    bridge->performAgent("run-1", "c-1", 3, Json{{"action", "read"}}, [] { return true; },
                         [&answers](Json r) { answers.push_back(std::move(r)); });
    ASSERT_TRUE(answers.empty());
    const Json report = bridge->endAgentRun("run-1");
    // No tab was handed to this run, so the first read gave it one of its own, and that one
    // closes.
    EXPECT_EQ(report["closedTabs"], 1);
    // The pending answer arrives inside endAgentRun(), exactly once; no queue is drained in
    // between.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], browser::DesktopBrowserBridge::takenOver());
}

TEST_F(RunEndTest, AtMostSixtyFourReportsAreKept) {
    for (int run = 0; run < 64; ++run) (void)bridge->endAgentRun("run-" + std::to_string(run));
    EXPECT_EQ(bridge->finalReportCount(), 64u);
    // A run stored again replaces its own report and evicts nothing.
    (void)bridge->endAgentRun("run-5");
    EXPECT_EQ(bridge->finalReportCount(), 64u);
    (void)bridge->endAgentRun("run-64");
    // run-0 to run-63 fill the 64 places, so run-64 would be the 65th and one report has to go;
    // the count does not tell which.
    EXPECT_EQ(bridge->finalReportCount(), 64u);
}

}  // namespace
}  // namespace velmora::testing
