// The browser state the shell page shows, built fresh from the bridge, the
// tab registry and the views' own state; and its publication.
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

namespace {

constexpr std::string_view kFaviconPrefix = "data:image/png;base64,";

std::optional<Json> viewState(const chromium::VNBrowserEngineView& view) {
    auto parsed = json::parse(view.stateJSON());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

std::string shownURL(std::string url) { return url == "about:blank" ? std::string() : url; }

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
    Json entry = Json::object();
    entry["id"] = tab.id;
    entry["url"] = "";
    entry["title"] = "";
    entry["loading"] = false;
    entry["agentOwned"] = created;
    entry["controlled"] = lease != agentLeases_.end();
    entry["borrowed"] = lease != agentLeases_.end() && !created;
    entry["conversationId"] = owner != agentTabOwners_.end() ? owner->second : "";
    entry["runId"] = lease != agentLeases_.end() ? lease->second : "";
    entry["generation"] = agentGeneration_;
    if (const auto view = views_.find(tab.id); view != views_.end()) {
        if (const auto state = viewState(*view->second)) {
            if (const Json* url = json::member(*state, "url")) {
                entry["url"] = url->is_string() ? Json(shownURL(url->get<std::string>())) : *url;
            } else {
                entry.erase("url");
            }
            if (const Json* title = json::member(*state, "title")) {
                entry["title"] = *title;
            } else {
                entry.erase("title");
            }
            entry["loading"] = json::boolean(*state, "isLoading").value_or(false);
            const auto favicon = json::string(*state, "favicon");
            if (favicon && favicon->starts_with(kFaviconPrefix) && favicon->size() <= kMaxFaviconBytes) {
                entry["favicon"] = *favicon;
            }
        }
    }
    if (const auto* restored = restoredEntry(tab.id)) {
        entry["url"] = "";
        entry["title"] = restored->title;
        entry["restorationStatus"] = restored->status;
        entry["restoreReason"] = restored->reason;
        entry["restoreOrigin"] = restored->origin;
    } else {
        entry["restorationStatus"] = "live";
    }
    return entry;
}

Json DesktopBrowserBridge::state() {
    Json s = Json::object();
    s["url"] = "";
    s["title"] = "";
    s["loading"] = false;
    s["canGoBack"] = false;
    s["canGoForward"] = false;
    s["ready"] = true;
    s["home"] = home_;
    s["error"] = "";
    s["zoom"] = 100;
    s["findCount"] = 0;
    s["findActive"] = 0;
    if (browser_) {
        if (const auto view = viewState(*browser_)) {
            for (const char* key : {"url", "title", "canGoBack", "canGoForward", "findCount", "findActive", "zoom"}) {
                if (const Json* value = json::member(*view, key)) s[key] = *value;
            }
            s["loading"] = json::boolean(*view, "isLoading").value_or(false);
            if (const Json* error = json::object(*view, "error"); error && !error->empty()) {
                s["error"] = "browser_navigation_failed";
            }
        }
    }
    if (s["url"] == "about:blank") s["url"] = "";

    const auto current = tabs_.current(selectedSession_);
    s["selectedTab"] = current.value_or("");
    if (!current) s["error"] = "browser_tab_limit";

    Json tabs = Json::array();
    for (const auto& tab : tabs_.list(selectedSession_)) tabs.push_back(tabEntry(tab));
    s["tabs"] = std::move(tabs);

    const DesktopBrowserRecoveryEntry* restored = current ? restoredEntry(*current) : nullptr;
    if (restored) {
        s["url"] = "";
        s["title"] = restored->title;
        s["loading"] = false;
        s["restoration"] = Json{{"status", restored->status},
                                {"reason", restored->reason},
                                {"origin", restored->origin},
                                {"canReopen", restored->status == "pending"}};
    } else {
        s["restoration"] = Json{{"status", "live"}, {"reason", ""}, {"origin", ""}, {"canReopen", false}};
    }

    s["recoveryError"] = recoveryError_;
    s["contextToken"] = contextToken_;
    s["sessions"] = sessions_;
    s["selectedSession"] = selectedSession_;
    s["library"] = library_;
    s["libraryRevision"] = libraryRevision_;
    s["accountId"] = owner_.value_or("");
    s["revision"] = stateRevision_;
    s["backend"] = "cef";
    if (displayRequest_) s["displayRequest"] = *displayRequest_;
    s["agentRun"] = agentRun_.value_or("");
    s["agentConversation"] = agentConversation_.value_or("");
    std::string target;
    if (agentConversation_) {
        if (const auto tab = agentTabs_.find(*agentConversation_); tab != agentTabs_.end()) target = tab->second;
    }
    s["agentTargetTab"] = target;
    s["agentConfirm"] = agentConfirm_;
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
