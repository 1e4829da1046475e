// Where the browser view sits over the shell page, when it is hidden, and the
// user's input on it.
#include "BrowserBridgeFixture.h"

namespace velmora::testing {
namespace {

// Plays the shell page, menus, account and user against one bridge and reads the outcome from the
// view itself. SetUp binds the account and navigates, so a test starts with a live view; it then
// sends layouts, through place() or once directly, and looks at shown(). place() expects an "ok"
// reply even for a layout that is ignored or hides the view, so only visibility, frame and
// lastLayout() tell these apart. Host, menu, sheets, panels and signedIn are fixture state that a
// test changes to create its situation.
class LayoutTest : public BrowserBridgeTest {
protected:
    void SetUp() override {
        BrowserBridgeTest::SetUp();
        bind();
        ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
        // A fatal failure in SetUp skips the test body, which lets the tests use shown() without a
        // null check.
        ASSERT_TRUE(shown());
    }
};

TEST_F(LayoutTest, AViewIsShownOnlyInsideThePageAndBelowItsTopBand) {
    const double inf = std::numeric_limits<double>::infinity();
    // The change is laid over a good layout() field by field; a null value means the field is left
    // out altogether.
    struct Case {
        const char* name;
        Json change;
        bool visible;
    };
    // The base is x 100, y 60, 800 x 600 in a 1200 x 800 host, and both far edges allow one unit
    // of slack. With x 402 the right edge is 1202, over 1200 + 1, while 401 gives exactly 1201.
    // The bottom edge is 60 + 600 = 660, so viewportHeight 659 still fits and 658 does not.
    const Case cases[] = {
        {"a good rectangle", Json::object(), true},
        {"y 39", Json{{"y", 39}}, false},
        {"width 79", Json{{"width", 79}}, false},
        {"height 79", Json{{"height", 79}}, false},
        {"x below 0", Json{{"x", -1}}, false},
        {"past the page's width + 1", Json{{"x", 402}}, false},
        {"to the page's width + 1", Json{{"x", 401}}, true},
        {"past the viewport + 1", Json{{"viewportHeight", 658}}, false},
        {"to the viewport + 1", Json{{"viewportHeight", 659}}, true},
        {"no viewport", Json{{"viewportHeight", 0}}, false},
        {"1e300", Json{{"width", 1e300}}, false},
        {"100000", Json{{"x", 100000}}, false},
        {"infinite", Json{{"height", inf}}, false},
        {"a number as text", Json{{"x", "100"}}, false},
        {"a boolean", Json{{"y", true}}, false},
        {"missing", Json{{"viewportHeight", nullptr}}, false},
        {"occluded", Json{{"occluded", true}}, false},
        {"not visible", Json{{"visible", false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Visible again before each case, so that a hidden view is the work of this change and not
        // of the case before.
        place(layout());
        ASSERT_TRUE(shown()->isVisible());
        Json changed = layout();
        for (const auto& [key, value] : c.change.items()) {
            if (value.is_null()) {
                changed.erase(key);
            } else {
                changed[key] = value;
            }
        }
        place(changed);
        EXPECT_EQ(shown()->isVisible(), c.visible);
    }
}

TEST_F(LayoutTest, TheFrameIsThePagesRectangleCutToTheHost) {
    place(layout(100, 60, 800, 600));
    EXPECT_EQ(shown()->frame(), (platform::Rect{100, 60, 800, 600}));
    // The page is taller than the window: the rectangle is cut to the host.
    host.bounds = {900, 500};
    // The bottom edge, 660, lies inside the viewport of 700, so the layout is accepted; the host
    // then leaves 500 - 60 = 440 of height, while 100 + 800 just fits its width of 900.
    place(Json{{"visible", true}, {"x", 100}, {"y", 60}, {"width", 800}, {"height", 600}, {"viewportHeight", 700}});
    EXPECT_EQ(shown()->frame(), (platform::Rect{100, 60, 800, 440}));
    // Hidden while small: back to 1024 x 768 first.
    place(layout(100, 60, 300, 200));
    // The last rectangle decides whether hiding resets the frame: 300 x 200 is small enough for
    // it, 400 x 400 below is not.
    place(Json{{"visible", false}});
    EXPECT_FALSE(shown()->isVisible());
    EXPECT_EQ(shown()->frame(), (platform::Rect{0, 0, 1024, 768}));
    // Hidden while large: the frame stays.
    place(layout(100, 60, 400, 400));
    place(Json{{"visible", false}});
    EXPECT_EQ(shown()->frame(), (platform::Rect{100, 60, 400, 400}));
}

TEST_F(LayoutTest, StaleAndForeignLayoutsAreIgnoredEntirely) {
    place(layout());
    Json seven = layout(100, 60, 700, 500);
    seven["layoutSequence"] = 7;
    place(seven);
    Json five = layout(50, 60, 300, 300);
    five["layoutSequence"] = 5;
    // 5 is behind the 7 already applied, so neither the frame nor the stored layout changes. An
    // equal number is not stale: the second 7 below moves x from 100 to 120.
    place(five);
    EXPECT_EQ(shown()->frame(), (platform::Rect{100, 60, 700, 500}));
    EXPECT_EQ(json::integer(bridge->lastLayout(), "layoutSequence"), 7);
    Json again = layout(120, 60, 700, 500);
    again["layoutSequence"] = 7;
    place(again);
    EXPECT_EQ(shown()->frame(), (platform::Rect{120, 60, 700, 500}));

    // The three foreign layouts and ours below share one rectangle and carry no layoutSequence, so
    // the identifiers alone decide. Had a foreign one been applied, x would be 10 instead of 120.
    Json foreignTab = layout(10, 60, 400, 400);
    foreignTab["tabId"] = "6F9619FF-8B86-4011-B42D-00CF4FC964FF";
    place(foreignTab);
    Json foreignSession = layout(10, 60, 400, 400);
    foreignSession["sessionId"] = "elsewhere";
    place(foreignSession);
    Json foreignToken = layout(10, 60, 400, 400);
    foreignToken["contextToken"] = "old";
    place(foreignToken);
    EXPECT_EQ(shown()->frame(), (platform::Rect{120, 60, 700, 500}));
    EXPECT_FALSE(bridge->lastLayout().contains("tabId"));

    Json ours = layout(10, 60, 400, 400);
    ours["tabId"] = *bridge->tabs().selected("default");
    ours["sessionId"] = "default";
    ours["conversationId"] = std::string(200, 'c');
    place(ours);
    EXPECT_EQ(shown()->frame(), (platform::Rect{10, 60, 400, 400}));
}

TEST_F(LayoutTest, MenusSheetsAndAnotherAccountHideTheViewUntilTheyAreGone) {
    place(layout());
    menu.open();
    // The tracking handler hides the view within the call; the sheet and panel flags below are
    // checked after a clock step of 0.25 s.
    EXPECT_FALSE(shown()->isVisible());
    menu.close();
    menu.close();  // never below zero
    EXPECT_EQ(bridge->nativeMenuDepth(), 0);
    EXPECT_TRUE(shown()->isVisible());

    prompts.foreignSheet = true;
    advanceAndDrain(0.25);
    EXPECT_FALSE(shown()->isVisible());
    prompts.foreignSheet = false;
    panels.open = true;
    advanceAndDrain(0.25);
    EXPECT_FALSE(shown()->isVisible());
    panels.open = false;
    advanceAndDrain(0.25);
    // No new layout was sent: the view returns by the one placed at the start.
    EXPECT_TRUE(shown()->isVisible());

    // Another account signed in: hidden at once, then (next tick) every
    // view of the old account is closed.
    auto* old = shown();
    signedIn = "user-2";
    // The identity callback returns signedIn, so this layout meets the new account before a tick
    // has bound it.
    bridge->applyLayout(layout());
    EXPECT_FALSE(old->isVisible());
    advanceAndDrain(0.25);
    EXPECT_TRUE(old->isClosed());
    EXPECT_EQ(bridge->browser(), nullptr);
}

TEST_F(LayoutTest, TheUsersInputTakesTheTabBackAndCtrlShortcutsGoToThePage) {
    place(layout());
    const std::string tab = *bridge->tabs().selected("default");
    using Kind = chromium::VNUserInput::Kind;
    // Nothing to take back: the input reaches the page.
    EXPECT_FALSE(shown()->userInput({Kind::LeftMouseDown, "", 0}));
    EXPECT_TRUE(bridge->rejectedRuns().empty());

    // A run holds the current tab: a scroll takes it back.
    std::optional<Json> answer;
    bridge->performAgent("run-1", "conversation-1", 3, Json{{"action", "read"}, {"tabId", tab}},
                         [] { return true; }, [&](Json result) { answer = std::move(result); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::string(*answer, "error"), "browser_tab_not_owned");  // the user's tab, never handed off
    place(Json{{"visible", true}, {"x", 100}, {"y", 60}, {"width", 800}, {"height", 600}, {"viewportHeight", 800},
               {"conversationId", "conversation-1"}});
    // The refused read named the user's tab; after the handoff, a read without a tabId gets that
    // same tab and a lease on it.
    ASSERT_EQ(outcome(command("handoffTab", Json{{"tabId", tab}, {"conversationId", "conversation-1"}})), "ok");
    bridge->performAgent("run-1", "conversation-1", 3, Json{{"action", "read"}}, [] { return true; },
                         [&](Json result) { answer = std::move(result); });
    ASSERT_EQ(bridge->agentLeases().count(tab), 1u);
    const int before = stateEvents();
    // False lets the scroll through to the page as well. Taking the tab back rejects the run,
    // drops its lease, retains the tab and tells the page once.
    EXPECT_FALSE(shown()->userInput({Kind::ScrollWheel, "", 0}));
    EXPECT_EQ(bridge->rejectedRuns().count("run-1"), 1u);
    EXPECT_EQ(bridge->agentLeases().count(tab), 0u);
    EXPECT_EQ(bridge->retainedTabs().count(tab), 1u);
    EXPECT_EQ(stateEvents(), before + 1);

    struct Key {
        const char* name;
        std::string key;
        unsigned modifiers;
        const char* shortcut;  // nullptr: the page gets the key
    };
    const Key keys[] = {
        {"Ctrl+T", "t", platform::kBrowserModifierControl, "new-tab"},
        {"Ctrl+F", "f", platform::kBrowserModifierControl, "find"},
        {"Ctrl+Shift+T", "T", platform::kBrowserModifierControl | platform::kBrowserModifierShift, nullptr},
        {"Alt+T", "t", platform::kBrowserModifierAlt, nullptr},
        {"T", "t", 0, nullptr},
        {"Ctrl+G", "g", platform::kBrowserModifierControl, nullptr},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        const int focused = host.pageFocused;
        const std::size_t scripts = webView->evaluatedScripts().size();
        const bool kept = shown()->userInput({Kind::KeyDown, k.key, k.modifiers});
        EXPECT_EQ(kept, k.shortcut != nullptr);
        if (k.shortcut) {
            // A kept key focuses the shell page once and sends it the shortcut's name as the
            // event's detail, "new-tab" for Ctrl+T.
            EXPECT_EQ(host.pageFocused, focused + 1);
            EXPECT_EQ(webView->evaluatedScripts().back(),
                      std::string("window.dispatchEvent(new CustomEvent('velmora:browser-shortcut',{detail:\"") +
                          k.shortcut + "\"}));");
        } else {
            EXPECT_EQ(host.pageFocused, focused);
            EXPECT_EQ(webView->evaluatedScripts().size(), scripts);
        }
    }
    // A hidden view takes no shortcut.
    place(Json{{"visible", false}});
    // Same key and modifier as the first row, so being hidden is what makes the difference.
    EXPECT_FALSE(shown()->userInput({Kind::KeyDown, "t", platform::kBrowserModifierControl}));
}

}  // namespace
}  // namespace velmora::testing
