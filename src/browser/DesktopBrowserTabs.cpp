#include "browser/DesktopBrowserTabs.h"

#include <algorithm>

#include "base/Uuid.h"

namespace velmora::browser {

std::optional<DesktopBrowserTabs::Origin> DesktopBrowserTabs::origin(const std::string& rawValue) {
    if (rawValue == "user") return Origin::User;
    if (rawValue == "agent") return Origin::Agent;
    return std::nullopt;
}

std::size_t DesktopBrowserTabs::countIn(const std::string& session) const {
    return static_cast<std::size_t>(
        std::count_if(tabs_.begin(), tabs_.end(), [&](const Tab& tab) { return tab.session == session; }));
}

DesktopBrowserTabs::Outcome<std::string> DesktopBrowserTabs::create(const std::string& session, bool select,
                                                                    Origin origin) {
    if (countIn(session) >= kTabsPerSession || tabs_.size() >= kTabsInAll) {
        return velmora::Failure<Failure>{Failure::Capacity};
    }
    Tab tab{uuid::makeUpperCase(), session, origin, false};
    tabs_.push_back(tab);
    if (select) selection_[session] = tab.id;
    return tab.id;
}

DesktopBrowserTabs::Outcome<void> DesktopBrowserTabs::select(const std::string& tab, const std::string& session) {
    if (!contains(tab, session)) return velmora::Failure<Failure>{Failure::Invalid};
    selection_[session] = tab;
    return {};
}

DesktopBrowserTabs::Outcome<void> DesktopBrowserTabs::close(const std::string& tab, const std::string& session) {
    const std::vector<Tab> before = list(session);
    const auto position = std::find_if(before.begin(), before.end(), [&](const Tab& t) { return t.id == tab; });
    if (position == before.end()) return velmora::Failure<Failure>{Failure::Invalid};
    const auto index = static_cast<std::size_t>(position - before.begin());
    std::erase_if(tabs_, [&](const Tab& t) { return t.id == tab && t.session == session; });
    resources_.erase(tab);
    if (auto selected = selection_.find(session); selected != selection_.end() && selected->second == tab) {
        const std::vector<Tab> after = list(session);
        if (after.empty()) {
            selection_.erase(selected);
        } else {
            selected->second = after[std::min(index, after.size() - 1)].id;
        }
    }
    (void)current(session);
    return {};
}

void DesktopBrowserTabs::clear(const std::string& session) {
    std::erase_if(tabs_, [&](const Tab& t) { return t.session == session; });
    std::erase_if(resources_, [&](const auto& entry) { return entry.second.session == session; });
    selection_.erase(session);
}

void DesktopBrowserTabs::reset() {
    tabs_.clear();
    selection_.clear();
    resources_.clear();
}

void DesktopBrowserTabs::adoptByUser(const std::string& tab, const std::string& session) {
    for (Tab& t : tabs_) {
        if (t.id == tab && t.session == session) t.adoptedByUser = true;
    }
}

const DesktopBrowserTabs::Tab* DesktopBrowserTabs::find(const std::string& tab, const std::string& session) const {
    for (const Tab& t : tabs_) {
        if (t.id == tab && t.session == session) return &t;
    }
    return nullptr;
}

bool DesktopBrowserTabs::contains(const std::string& tab, const std::string& session) const {
    return find(tab, session) != nullptr;
}

std::vector<DesktopBrowserTabs::Tab> DesktopBrowserTabs::list(const std::string& session) const {
    std::vector<Tab> out;
    for (const Tab& t : tabs_) {
        if (t.session == session) out.push_back(t);
    }
    return out;
}

std::vector<DesktopBrowserTabs::Tab> DesktopBrowserTabs::userTabs(const std::string& session) const {
    std::vector<Tab> out;
    for (const Tab& t : tabs_) {
        if (t.session == session && (t.origin == Origin::User || t.adoptedByUser)) out.push_back(t);
    }
    return out;
}

std::optional<std::string> DesktopBrowserTabs::selected(const std::string& session) const {
    const auto found = selection_.find(session);
    if (found == selection_.end() || !contains(found->second, session)) return std::nullopt;
    return found->second;
}

std::optional<std::string> DesktopBrowserTabs::current(const std::string& session) {
    if (auto tab = selected(session)) return tab;
    for (const Tab& t : tabs_) {
        if (t.session == session) {
            selection_[session] = t.id;
            return t.id;
        }
    }
    auto created = create(session, true, Origin::User);
    if (!created) return std::nullopt;
    return created.value();
}

void DesktopBrowserTabs::recordAgentResource(const std::string& tab, const std::string& session, const std::string& run,
                                             const std::string& context, bool created) {
    if (!contains(tab, session)) return;
    resources_[tab] = AgentResource{tab, session, run, context, created};
}

std::vector<DesktopBrowserTabs::AgentResource> DesktopBrowserTabs::agentResources(const std::string& run) const {
    std::vector<AgentResource> out;
    for (const auto& [id, resource] : resources_) {
        if (resource.run == run) out.push_back(resource);
    }
    std::sort(out.begin(), out.end(), [](const AgentResource& a, const AgentResource& b) { return a.id < b.id; });
    return out;
}

void DesktopBrowserTabs::finishAgentResource(const std::string& tab, const std::string& run) {
    const auto found = resources_.find(tab);
    if (found != resources_.end() && found->second.run == run) resources_.erase(found);
}

}  // namespace velmora::browser
