/*
 * Checks the tab rules of DesktopBrowserTabs through its public calls: limits, selection, closing,
 * adoption and the resources recorded for agent runs. Tests build their own model objects and fill
 * them with make, which creates a tab and gives back its id. Later assertions compare those ids
 * with what list, selected, current and userTabs report. Steps within a test build on each other,
 * so their order matters.
 */
#include "browser/DesktopBrowserTabs.h"

#include <gtest/gtest.h>

#include "base/Uuid.h"

namespace velmora::browser {
namespace {

using Origin = DesktopBrowserTabs::Origin;
using TabFailure = DesktopBrowserTabs::Failure;

// Keeps the order of the tabs, so one comparison with a vector of ids checks both membership and
// order.
std::vector<std::string> idsOf(const std::vector<DesktopBrowserTabs::Tab>& tabs) {
    std::vector<std::string> ids;
    for (const auto& tab : tabs) ids.push_back(tab.id);
    return ids;
}

// A failed creation is recorded with EXPECT, which lets the test run on with an empty id. Tests
// that want a refusal call create themselves, because here it would count as a failure.
std::string make(DesktopBrowserTabs& tabs, const std::string& session, bool select = false,
                 Origin origin = Origin::User) {
    auto created = tabs.create(session, select, origin);
    EXPECT_TRUE(created.ok());
    return created.ok() ? created.value() : std::string();
}

TEST(DesktopBrowserTabs, TabsGetUpperCaseIdsAndLimitsHoldPerSessionAndInAll) {
    DesktopBrowserTabs tabs;
    const std::string first = make(tabs, "default");
    EXPECT_TRUE(uuid::isValid(first));
    EXPECT_EQ(first.find_first_of("abcdef"), std::string::npos);
    // Starts at 1 because one tab exists already: 1 + 15 fills the session's 16.
    for (int i = 1; i < 16; ++i) make(tabs, "default");
    auto seventeenth = tabs.create("default", false, Origin::User);
    ASSERT_FALSE(seventeenth.ok());
    EXPECT_EQ(seventeenth.error(), TabFailure::Capacity);

    // 64 in all: three more sessions of 16, then even an empty session is full.
    for (const char* session : {"a", "b", "c"}) {
        for (int i = 0; i < 16; ++i) make(tabs, session);
    }
    EXPECT_EQ(tabs.count(), 64u);
    // This session has no tabs, so the refusal can come from the total alone. Asking for selection
    // also shows that a refused creation selects nothing.
    auto sixtyFifth = tabs.create("empty", true, Origin::User);
    ASSERT_FALSE(sixtyFifth.ok());
    EXPECT_EQ(sixtyFifth.error(), TabFailure::Capacity);
    // Nothing to show in the empty session, and nothing was made for it.
    EXPECT_EQ(tabs.current("empty"), std::nullopt);
    EXPECT_EQ(tabs.count(), 64u);
}

TEST(DesktopBrowserTabs, ClosingPassesTheSelectionOnAndNeverLeavesASessionEmpty) {
    struct Case {
        const char* name;
        int selectedIndex;  // of three tabs
        int closedIndex;
        int expectedSelectedIndex;  // among the tabs left; -1: unchanged original tab
    };
    // With tabs A, B and C, closing the selected B leaves A, C, and index 1 is C. Closing the
    // selected C leaves A, B, and index 1 is B. With A selected, closing C leaves A at index 0.
    const Case cases[] = {
        {"selected middle: the next one", 1, 1, 1},
        {"selected last: the new last", 2, 2, 1},
        {"another tab: selection stays", 0, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopBrowserTabs tabs;
        std::vector<std::string> ids{make(tabs, "s"), make(tabs, "s"), make(tabs, "s")};
        ASSERT_TRUE(tabs.select(ids[c.selectedIndex], "s").ok());
        ASSERT_TRUE(tabs.close(ids[c.closedIndex], "s").ok());
        std::vector<std::string> left = ids;
        left.erase(left.begin() + c.closedIndex);
        EXPECT_EQ(idsOf(tabs.list("s")), left);
        EXPECT_EQ(tabs.selected("s"), left[c.expectedSelectedIndex]);
    }

    DesktopBrowserTabs tabs;
    // An agent's tab is used so that the replacement's User origin cannot simply have been carried
    // over from the closed tab.
    const std::string only = make(tabs, "s", true, Origin::Agent);
    ASSERT_TRUE(tabs.close(only, "s").ok());
    const auto after = tabs.list("s");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].id, only);
    EXPECT_EQ(after[0].origin, Origin::User);
    EXPECT_FALSE(after[0].adoptedByUser);
    EXPECT_EQ(tabs.selected("s"), after[0].id);
}

TEST(DesktopBrowserTabs, SelectionIsRepairedOnlyByCurrent) {
    DesktopBrowserTabs tabs;
    const std::string a = make(tabs, "s");
    const std::string b = make(tabs, "s", false);
    EXPECT_EQ(tabs.selected("s"), std::nullopt);  // create without select leaves it
    ASSERT_TRUE(tabs.select(b, "s").ok());
    EXPECT_EQ(tabs.selected("s"), b);

    // A tab of another session is unknown here.
    const std::string elsewhere = make(tabs, "other", true);
    EXPECT_EQ(tabs.select(elsewhere, "s").error(), TabFailure::Invalid);
    EXPECT_EQ(tabs.close(elsewhere, "s").error(), TabFailure::Invalid);
    // The call itself reports nothing to the test, so the check reads the tab back from its own
    // session.
    tabs.adoptByUser(elsewhere, "s");
    EXPECT_FALSE(tabs.find(elsewhere, "other")->adoptedByUser);

    // Unlike close, clear puts no replacement tab in the session; the later call to current makes
    // one.
    tabs.clear("s");
    EXPECT_TRUE(tabs.list("s").empty());
    EXPECT_EQ(tabs.selected("s"), std::nullopt);
    const auto fresh = tabs.current("s");
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, a);
    EXPECT_EQ(tabs.list("s").size(), 1u);

    // A stale selection: the first tab in creation order is taken.
    DesktopBrowserTabs stale;
    const std::string x = make(stale, "s");
    const std::string y = make(stale, "s", true);
    ASSERT_TRUE(stale.close(y, "s").ok());
    EXPECT_EQ(stale.current("s"), x);
}

TEST(DesktopBrowserTabs, UserTabsIncludeAdoptedAgentTabs) {
    DesktopBrowserTabs tabs;
    const std::string user = make(tabs, "s");
    const std::string agent = make(tabs, "s", false, Origin::Agent);
    EXPECT_EQ(idsOf(tabs.userTabs("s")), std::vector<std::string>{user});
    tabs.adoptByUser(agent, "s");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(idsOf(tabs.userTabs("s")), (std::vector<std::string>{user, agent}));
    EXPECT_EQ(DesktopBrowserTabs::origin("agent"), Origin::Agent);
    EXPECT_EQ(DesktopBrowserTabs::origin("Agent"), std::nullopt);
}

TEST(DesktopBrowserTabs, AgentResourcesAreKeptPerTabAndSortedById) {
    DesktopBrowserTabs tabs;
    std::vector<std::string> ids{make(tabs, "s"), make(tabs, "s"), make(tabs, "s")};
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // Recorded in the order C, A, B.
    tabs.recordAgentResource(sorted[2], "s", "run", "ctx", true);
    tabs.recordAgentResource(sorted[0], "s", "run", "ctx", false);
    tabs.recordAgentResource(sorted[1], "s", "run", "old", false);
    tabs.recordAgentResource(sorted[1], "s", "run", "ctx", true);  // replaces
    // Had this been accepted, tab sorted[1] would show the context "x" below instead of "ctx".
    tabs.recordAgentResource(sorted[1], "other", "run", "x", true);  // not in that session
    auto resources = tabs.agentResources("run");
    ASSERT_EQ(resources.size(), 3u);
    EXPECT_EQ(resources[0].id, sorted[0]);
    EXPECT_EQ(resources[1].id, sorted[1]);
    EXPECT_EQ(resources[1].context, "ctx");
    EXPECT_TRUE(resources[1].created);
    EXPECT_EQ(resources[2].id, sorted[2]);

    // Tab and run must both match: the wrong run leaves all 3 entries, the right one leaves 2.
    tabs.finishAgentResource(sorted[0], "another-run");
    EXPECT_EQ(tabs.agentResources("run").size(), 3u);
    tabs.finishAgentResource(sorted[0], "run");
    EXPECT_EQ(tabs.agentResources("run").size(), 2u);
    // Closing a tab drops its resource; clearing a session drops the rest.
    ASSERT_TRUE(tabs.close(sorted[1], "s").ok());
    EXPECT_EQ(tabs.agentResources("run").size(), 1u);
    tabs.clear("s");
    EXPECT_TRUE(tabs.agentResources("run").empty());
}

}  // namespace
}  // namespace velmora::browser
