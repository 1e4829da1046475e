// The agent browser's tab registry: which tabs exist, the browser session of
// each, who opened it, the selected tab of every session, and the tabs an
// agent run holds.
//
// It owns no views and does no I/O; the browser bridge creates and closes the
// views for the ids it hands out. Limits: 16 tabs in one session and 64 in all,
// checked when a tab is created.
//
// Main-thread only; no locks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Result.h"

namespace velmora::browser {

class DesktopBrowserTabs {
public:
    static constexpr std::size_t kTabsPerSession = 16;
    static constexpr std::size_t kTabsInAll = 64;

    enum class Origin { User, Agent };
    static const char* rawValue(Origin origin) { return origin == Origin::User ? "user" : "agent"; }
    static std::optional<Origin> origin(const std::string& rawValue);

    struct Tab {
        std::string id;  // upper-case UUID
        std::string session;
        Origin origin = Origin::User;
        bool adoptedByUser = false;
    };

    struct AgentResource {
        std::string id;  // the tab
        std::string session;
        std::string run;
        std::string context;  // the bridge's context token when the run took the tab
        bool created = false;  // the run made the tab (not borrowed)
    };

    enum class Failure { Invalid, Capacity };
    // The error the page is given for a failure.
    static const char* failureCode(Failure failure) {
        return failure == Failure::Capacity ? "browser_tab_limit" : "browser_tab_invalid";
    }
    template <class T>
    using Outcome = Result<T, Failure>;

    // A new tab at the end of the session; selected when `select`.
    Outcome<std::string> create(const std::string& session, bool select, Origin origin);
    Outcome<void> select(const std::string& tab, const std::string& session);
    // Removes the tab and its agent resource; a selected tab passes the
    // selection to the tab now at its place (or the new last one), and a
    // session left empty gets a fresh selected user tab.
    Outcome<void> close(const std::string& tab, const std::string& session);
    // Removes the session's tabs, their agent resources and its selection.
    void clear(const std::string& session);
    void reset();
    void adoptByUser(const std::string& tab, const std::string& session);

    bool contains(const std::string& tab, const std::string& session) const;
    std::vector<Tab> list(const std::string& session) const;
    // Tabs the user opened or took over.
    std::vector<Tab> userTabs(const std::string& session) const;
    const Tab* find(const std::string& tab, const std::string& session) const;
    // The selection when it names a tab of the session (no repair).
    std::optional<std::string> selected(const std::string& session) const;
    // The tab shown for the session: the selection, repaired to the first tab
    // when stale, or a new selected user tab when the session has none
    // (nothing when the registry is full).
    std::optional<std::string> current(const std::string& session);

    void recordAgentResource(const std::string& tab, const std::string& session, const std::string& run,
                             const std::string& context, bool created);
    // The run's resources, by tab id ascending.
    std::vector<AgentResource> agentResources(const std::string& run) const;
    void finishAgentResource(const std::string& tab, const std::string& run);

    std::size_t count() const { return tabs_.size(); }

private:
    std::size_t countIn(const std::string& session) const;

    std::vector<Tab> tabs_;
    std::map<std::string, std::string> selection_;
    std::unordered_map<std::string, AgentResource> resources_;
};

}  // namespace velmora::browser
