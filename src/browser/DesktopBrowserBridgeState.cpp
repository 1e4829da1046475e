// The browser state the shell page shows, built fresh from the bridge, the
// tab registry and the views' own state; and its publication.
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

namespace {

constexpr std::string_view kFaviconPrefix = "data:image/png;base64,";

const Json* viewState(const chromium::VNBrowserEngineView& view) {
    const Json& state = view.state();
    return state.is_object() ? &state : nullptr;
}

std::string shownURL(std::string url) { return url == "about:blank" ? std::string() : url; }

// Builds an object whose member names are all different by appending them:
// the state is built on every publication, and a lookup per member would
// cost more than the rest of the work.
class Members {
public:
    explicit Members(Json& object) : members_(object.get_ref<Json::object_t&>()) {}
    template <class T>
    void add(const char* name, T&& value) {
        members_.emplace_back(name, Json(std::forward<T>(value)));
    }

private:
    Json::object_t& members_;
};

}  // namespace

const DesktopBrowserRecoveryEntry* DesktopBrowserBridge::restoredEntry(const std::string& tab) const {
    const auto found = recoveryEntries_.find(tab);
    if (found == recoveryEntries_.end() || found->second.status == "blank") return nullptr;
    return &found->second;
}

Json DesktopBrowserBridge::tabEntry(const DesktopBrowserTabs::Tab& tab) const {
    const auto lease = agentLeases_.find(tab.id);
    const auto owner = agentTabOwners_.find(tab.id);
    const bool created = agentCreatedTabs_.count(tab.id) > 0;
    // A member missing from the view's state is left out of the entry.
    std::optional<Json> url = Json("");
    std::optional<Json> title = Json("");
    bool loading = false;
    std::optional<std::string> favicon;
    if (const auto view = views_.find(tab.id); view != views_.end()) {
        if (const auto state = viewState(*view->second)) {
            url.reset();
            title.reset();
            if (const Json* given = json::member(*state, "url")) {
                url = given->is_string() ? Json(shownURL(given->get<std::string>())) : *given;
            }
            if (const Json* given = json::member(*state, "title")) title = *given;
            loading = json::boolean(*state, "isLoading").value_or(false);
            favicon = json::string(*state, "favicon");
            if (favicon && (!favicon->starts_with(kFaviconPrefix) || favicon->size() > kMaxFaviconBytes)) {
                favicon.reset();
            }
        }
    }
    const auto* restored = restoredEntry(tab.id);
    if (restored) {
        url = Json("");
        title = Json(restored->title);
    }

    Json entry = Json::object();
    Members members(entry);
    members.add("id", tab.id);
    if (url) members.add("url", std::move(*url));
    if (title) members.add("title", std::move(*title));
    members.add("loading", loading);
    members.add("agentOwned", created);
    members.add("controlled", lease != agentLeases_.end());
    members.add("borrowed", lease != agentLeases_.end() && !created);
    members.add("conversationId", owner != agentTabOwners_.end() ? owner->second : std::string());
    members.add("runId", lease != agentLeases_.end() ? lease->second : std::string());
    members.add("generation", agentGeneration_);
    if (favicon) members.add("favicon", std::move(*favicon));
    if (restored) {
        members.add("restorationStatus", restored->status);
        members.add("restoreReason", restored->reason);
        members.add("restoreOrigin", restored->origin);
    } else {
        members.add("restorationStatus", "live");
    }
    return entry;
}

Json DesktopBrowserBridge::state() {
    Json url = "";
    Json title = "";
    bool loading = false;
    Json canGoBack = false;
    Json canGoForward = false;
    std::string error;
    Json zoom = 100;
    Json findCount = 0;
    Json findActive = 0;
    if (browser_) {
        if (const auto view = viewState(*browser_)) {
            for (auto [key, target] : {std::pair<const char*, Json*>{"url", &url}, {"title", &title},
                                       {"canGoBack", &canGoBack}, {"canGoForward", &canGoForward},
                                       {"findCount", &findCount}, {"findActive", &findActive}, {"zoom", &zoom}}) {
                if (const Json* value = json::member(*view, key)) *target = *value;
            }
            loading = json::boolean(*view, "isLoading").value_or(false);
            if (const Json* failure = json::object(*view, "error"); failure && !failure->empty()) {
                error = "browser_navigation_failed";
            }
        }
    }
    if (url == "about:blank") url = "";

    const auto current = tabs_.current(selectedSession_);
    if (!current) error = "browser_tab_limit";

    Json tabs = Json::array();
    for (const auto& tab : tabs_.list(selectedSession_)) tabs.push_back(tabEntry(tab));

    const DesktopBrowserRecoveryEntry* restored = current ? restoredEntry(*current) : nullptr;
    Json restoration = Json::object();
    Members restorationMembers(restoration);
    if (restored) {
        url = "";
        title = restored->title;
        loading = false;
        restorationMembers.add("status", restored->status);
        restorationMembers.add("reason", restored->reason);
        restorationMembers.add("origin", restored->origin);
        restorationMembers.add("canReopen", restored->status == "pending");
    } else {
        restorationMembers.add("status", "live");
        restorationMembers.add("reason", "");
        restorationMembers.add("origin", "");
        restorationMembers.add("canReopen", false);
    }

    std::string target;
    if (agentConversation_) {
        if (const auto tab = agentTabs_.find(*agentConversation_); tab != agentTabs_.end()) target = tab->second;
    }

    Json s = Json::object();
    Members members(s);
    members.add("url", std::move(url));
    members.add("title", std::move(title));
    members.add("loading", loading);
    members.add("canGoBack", std::move(canGoBack));
    members.add("canGoForward", std::move(canGoForward));
    members.add("ready", true);
    members.add("home", home_);
    members.add("error", std::move(error));
    members.add("zoom", std::move(zoom));
    members.add("findCount", std::move(findCount));
    members.add("findActive", std::move(findActive));
    members.add("selectedTab", current.value_or(""));
    members.add("tabs", std::move(tabs));
    members.add("restoration", std::move(restoration));
    members.add("recoveryError", recoveryError_);
    members.add("contextToken", contextToken_);
    members.add("sessions", sessions_);
    members.add("selectedSession", selectedSession_);
    members.add("library", library_);
    members.add("libraryRevision", libraryRevision_);
    members.add("accountId", owner_.value_or(""));
    members.add("revision", stateRevision_);
    members.add("backend", "cef");
    if (displayRequest_) members.add("displayRequest", *displayRequest_);
    members.add("agentRun", agentRun_.value_or(""));
    members.add("agentConversation", agentConversation_.value_or(""));
    members.add("agentTargetTab", std::move(target));
    members.add("agentConfirm", agentConfirm_);
    return s;
}

void DesktopBrowserBridge::publish() {
    ++stateRevision_;
    if (webView_.expired()) return;
    const auto text = json(state());
    if (!text) return;
    evaluate("window.dispatchEvent(new CustomEvent('velmora:browser-state',{detail:" + *text + "}));");
}

}  // namespace velmora::browser
