// The end of an agent run: the run loses the browser for good, the tabs it
// made for itself are closed unless the user kept them, the tabs it borrowed
// or was told to keep stay open, and the run gets a report of what became of
// each page. Once a run's clean-up is complete its report is fixed: later
// calls return it unchanged.
#include <map>

#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

namespace {

constexpr std::size_t kMaxStoredReports = 64;

}  // namespace

Json DesktopBrowserBridge::endAgentRun(const std::string& runId) {
    auto keep = shared_from_this();
    syncIdentity();

    std::optional<Json> previous;
    if (const auto stored = finalPageReceipts_.find(runId);
        stored != finalPageReceipts_.end() && stored->second.first == contextToken_) {
        if (json::boolean(stored->second.second, "cleaned") == true) return stored->second.second;
        previous = stored->second.second;
    }

    rejectedRuns_.insert(runId);
    if (agentRun_ == runId) takeOver(std::nullopt, true);

    const auto records = tabs_.agentResources(runId);
    for (const auto& record : records) {
        const auto lease = agentLeases_.find(record.id);
        const bool leasedElsewhere = lease != agentLeases_.end() && lease->second != runId;
        if (record.context != contextToken_ || !record.created || !agentCreatedTabs_.count(record.id) ||
            retainedTabs_.count(record.id) || leasedElsewhere) {
            tabs_.finishAgentResource(record.id, runId);
            continue;
        }
        const auto closed = tabs_.close(record.id, record.session);
        if (!closed || tabs_.contains(record.id, record.session)) continue;
        retireView(record.id);
        agentCreatedTabs_.erase(record.id);
        agentTabOwners_.erase(record.id);
        std::erase_if(agentTabs_, [&](const auto& entry) { return entry.second == record.id; });
        tabs_.finishAgentResource(record.id, runId);
    }

    if (const View next = existingView(tabs_.current(selectedSession_)); next != browser_) {
        hideShownView();
        browser_ = next;
    }
    reapplyLayout();
    publish();

    const auto remaining = tabs_.agentResources(runId);
    auto stillHeld = [&](const std::string& tab) {
        for (const auto& record : remaining) {
            if (record.id == tab) return true;
        }
        return false;
    };

    // Earlier outcomes first, so that a tab's new outcome replaces its old.
    std::map<std::string, Json> pages;
    if (previous) {
        if (const Json* earlier = json::member(*previous, "pages"); earlier && earlier->is_array()) {
            for (const Json& page : *earlier) {
                if (const auto tab = json::string(page, "tabId"); tab && page.is_object()) pages[*tab] = page;
            }
        }
    }
    for (const auto& record : records) {
        if (record.context != contextToken_) continue;
        const char* outcome = stillHeld(record.id)                       ? "cleanup_unknown"
                              : tabs_.contains(record.id, record.session) ? "preserved"
                                                                          : "closed";
        pages[record.id] = Json{
            {"tabId", record.id}, {"sessionId", record.session}, {"created", record.created}, {"outcome", outcome}};
    }
    Json list = Json::array();
    std::int64_t closedTabs = 0;
    std::int64_t preservedTabs = 0;
    for (auto& [tab, page] : pages) {
        const auto outcome = json::string(page, "outcome");
        if (outcome == "closed") ++closedTabs;
        if (outcome == "preserved") ++preservedTabs;
        list.push_back(std::move(page));
    }
    const auto held = static_cast<std::int64_t>(remaining.size());
    Json report = Json{{"runId", runId},
                       {"backend", "cef"},
                       {"cleaned", held == 0},
                       {"cleanupPartial", held != 0},
                       {"remainingTabs", held},
                       {"closedTabs", closedTabs},
                       {"preservedTabs", preservedTabs},
                       {"pages", std::move(list)}};

    // Full: one stored report gives way, but only to a run not stored yet.
    if (!finalPageReceipts_.count(runId) && finalPageReceipts_.size() >= kMaxStoredReports) {
        finalPageReceipts_.erase(finalPageReceipts_.begin());
    }
    finalPageReceipts_[runId] = {contextToken_, report};
    return report;
}

}  // namespace velmora::browser
