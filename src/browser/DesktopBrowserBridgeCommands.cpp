// What the user does in the browser panel: navigation and page commands, the
// annotation tool, tabs, showing a tab for the conversation, the agent's
// display requests and tab hand-offs, browser sessions and the two account
// settings.
#include <algorithm>

#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

namespace fs = std::filesystem;

namespace {

// Counted in user-perceived characters, not bytes. A longer search text is ignored by commandFind
// rather than refused.
constexpr std::size_t kMaxFindCharacters = 512;

// Carries the registry's own failure code into the bridge's error type, so a failed create, select
// or close reaches the page with its specific reason instead of one general code.
DesktopBrowserError registryFailure(DesktopBrowserTabs::Failure failure) {
    return DesktopBrowserError{DesktopBrowserTabs::failureCode(failure), 1};
}

// A session name: trimmed, at most 80 user-perceived characters.
std::string sessionName(const std::string& name) {
    return unicode::truncateGraphemes(unicode::trim(name), DesktopBrowserLibraryStore::kMaxSessionName);
}

// A linear search by id. An entry without a string id gives an empty optional, which does not
// equal the wanted id, so a malformed entry cannot match.
bool sessionListed(const Json& sessions, const std::string& id) {
    return std::any_of(sessions.begin(), sessions.end(),
                       [&](const Json& session) { return json::string(session, "id") == id; });
}

}  // namespace

// --- navigation and page commands

BrowserResult<void> DesktopBrowserBridge::navigateUser(const std::optional<std::string>& address,
                                                       const std::string& token) {
    // The identity is asked for again here and must equal the stored owner, besides the token
    // matching and recovery not being frozen. A mismatch returns before anything is taken over or
    // opened, so a stale request leaves the browser as it was.
    if (!owner_ || identity_() != owner_ || token != contextToken_ || recoveryFrozen_) {
        return refusal("browser_context_changed");
    }
    // The address is tried as a local HTML file first, and as a web address only when that fails,
    // so at most one of the two is set. An address that is neither is refused before takeOver, so
    // a typing mistake does not interrupt an agent.
    const auto local = localHTMLURL(address);
    const auto web = local ? std::nullopt : DesktopBrowserLibraryStore::safeURL(address);
    if (!local && !web) return refusal("browser_invalid_url");
    takeOver(std::nullopt, false);
    // The failure of ensureBrowser is handed on unchanged. Success alone is not taken as proof
    // that a view exists, hence the test of browser_ that follows.
    if (auto shown = ensureBrowser(); !shown) return shown;
    if (browser_) {
        auto opened = local ? browser_->openLocalHTML(*local) : browser_->navigate(*web);
        if (!opened) return Failure<DesktopBrowserError>{engineFailure(opened.error())};
    }
    // Reached only when the engine did not refuse the address. The user has now given the tab a
    // page of their own, so its recovery entry is dropped and the tab counts as the user's. While
    // the entry exists, commandHandoffTab refuses the tab. After an engine failure the return
    // above leaves both as they were.
    if (const auto selected = tabs_.selected(selectedSession_)) {
        recoveryEntries_.erase(*selected);
        tabs_.adoptByUser(*selected, selectedSession_);
    }
    return {};
}

// A missing contextToken is turned into an empty string and goes through navigateUser's comparison
// like any other token.
BrowserResult<Json> DesktopBrowserBridge::commandNavigate(const Json& payload) {
    auto navigated = navigateUser(json::string(payload, "url"), json::string(payload, "contextToken").value_or(""));
    if (!navigated) return Failure<DesktopBrowserError>{navigated.error()};
    return stateReply();
}

// Shared body of back, forward, reload and stop, which differ only in the engine method passed as
// a member pointer. When there is no view the call is skipped and the page still gets the current
// state, not an error.
BrowserResult<Json> DesktopBrowserBridge::commandHistory(const Json&, void (chromium::VNBrowserEngineView::*call)()) {
    takeOver(std::nullopt, false);
    if (!owner_) return refusal("authentication_required");
    if (browser_) ((*browser_).*call)();
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandBack(const Json& payload) {
    return commandHistory(payload, &chromium::VNBrowserEngineView::goBack);
}
BrowserResult<Json> DesktopBrowserBridge::commandForward(const Json& payload) {
    return commandHistory(payload, &chromium::VNBrowserEngineView::goForward);
}
BrowserResult<Json> DesktopBrowserBridge::commandReload(const Json& payload) {
    return commandHistory(payload, &chromium::VNBrowserEngineView::reload);
}
BrowserResult<Json> DesktopBrowserBridge::commandStop(const Json& payload) {
    return commandHistory(payload, &chromium::VNBrowserEngineView::stopLoading);
}

BrowserResult<Json> DesktopBrowserBridge::commandFind(const Json& payload) {
    if (!owner_) return refusal("authentication_required");
    takeOver(std::nullopt, false);
    const auto text = json::string(payload, "text");
    // Text that is missing or too long is ignored and the state is returned: 512 characters are
    // searched for, 513 are not. The search runs forward unless told otherwise, and counts as a
    // new search unless "next" is true.
    if (text && unicode::graphemeCount(*text) <= kMaxFindCharacters && browser_) {
        browser_->findText(*text, json::boolean(payload, "forward").value_or(true),
                           json::boolean(payload, "next").value_or(false));
    }
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandStopFind(const Json&) {
    if (!owner_) return refusal("authentication_required");
    takeOver(std::nullopt, false);
    if (browser_) browser_->stopFinding();
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandZoom(const Json& payload) {
    if (!owner_) return refusal("authentication_required");
    takeOver(std::nullopt, false);
    const auto percent = json::integer(payload, "percent");
    // Both ends are included: 50 and 200 are applied, while 49, 201 or a missing number leave the
    // zoom as it is and still answer with the state. Checking the range first also means the cast
    // to long cannot lose digits.
    if (percent && *percent >= 50 && *percent <= 200 && browser_) browser_->setZoomPercent(static_cast<long>(*percent));
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandPrint(const Json&) {
    if (!owner_) return refusal("authentication_required");
    takeOver(std::nullopt, false);
    if (browser_) browser_->printPage();
    return stateReply();
}

// The annotation tool runs in the page as an agent action of the view and
// answers later, while the page still shows the same tab.
void DesktopBrowserBridge::annotation(const std::string& id, const std::string& command, const Json& payload) {
    const auto tab = json::string(payload, "tabId");
    const bool stopping = command == "annotationStop";
    // Every refusal in this method has to call reply itself, because dispatch returns right after
    // calling it and sends nothing on its behalf.
    if (!owner_ || !tab) {
        reply(id, Json::object(), "browser_context_changed");
        return;
    }
    // Stopping is allowed for a tab that merely belongs to the selected session, so the tool can
    // still be ended after the user has moved to another tab. Starting and polling need the tab to
    // be the current one.
    const bool onScreen = stopping ? tabs_.contains(*tab, selectedSession_) : tabs_.current(selectedSession_) == *tab;
    if (!onScreen) {
        reply(id, Json::object(), "browser_context_changed");
        return;
    }
    // Starting the tool is the user stepping in. Polling and stopping belong to a tool already
    // started and do not take over again.
    if (command == "annotationStart") takeOver(std::nullopt, false);
    const View view = existingView(tab);
    if (!view) {
        reply(id, Json::object(), "browser_unavailable");
        return;
    }
    // Anything but exactly "en-US", a missing locale included, becomes "zh-CN", so the action text
    // carries one of two fixed values and not what the page sent.
    const std::string locale = json::string(payload, "locale") == "en-US" ? "en-US" : "zh-CN";
    const auto action = json(Json{{"action", command}, {"locale", locale}});
    if (!action) {
        reply(id, Json::object(), "browser_unavailable");
        return;
    }
    // The completion holds the bridge weakly, so a pending action does not keep it alive. The tab
    // and token are copied as they are now, to be compared with the state at the time the result
    // arrives.
    view->performAgentActionJSON(
        *action, [weak = weak(), id, stopping, tab = *tab, token = contextToken_](const std::string& resultJSON) {
            auto self = weak.lock();
            if (!self) return;
            // A changed token voids any result. A changed current tab voids the result of a start
            // or a poll but not of a stop, matching the check made before the action. If the user
            // selects another tab between a poll and its result, the page gets
            // browser_context_changed.
            if (self->contextToken_ != token || (!stopping && self->tabs_.current(self->selectedSession_) != tab)) {
                self->reply(id, Json::object(), "browser_context_changed");
                return;
            }
            // A result that does not parse, or is not an object, becomes an empty object without
            // an error, so the page's request is still answered.
            auto result = json::parse(resultJSON);
            self->reply(id, result && result->is_object() ? *result : Json::object(), std::nullopt);
        });
}

// --- tabs of the selected session

BrowserResult<Json> DesktopBrowserBridge::commandTab(const std::string& command, const Json& payload) {
    // One body serves the three tab commands. The last branch takes whatever is neither createTab
    // nor selectTab as a close, so a new command name must get its own branch before being routed
    // here.
    if (!owner_ || sessionBusy()) return refusal("browser_session_unavailable");
    const std::string id = json::string(payload, "id").value_or("");
    if (command == "createTab") {
        auto created = tabs_.create(selectedSession_, true, DesktopBrowserTabs::Origin::User);
        if (!created) return Failure<DesktopBrowserError>{registryFailure(created.error())};
    } else if (command == "selectTab") {
        auto selected = tabs_.select(id, selectedSession_);
        if (!selected) return Failure<DesktopBrowserError>{registryFailure(selected.error())};
    } else {
        // The tab is taken over while the registry still holds it; after close its id would no
        // longer stand for a tab there.
        takeOver(id, false);
        auto closed = tabs_.close(id, selectedSession_);
        if (!closed) return Failure<DesktopBrowserError>{registryFailure(closed.error())};
        // These tables are keyed by tab id and kept apart from the registry, so they have to be
        // cleaned by hand or they would go on naming a closed tab. A failed close has already
        // returned, which keeps the entries of a tab that stays open.
        recoveryEntries_.erase(id);
        agentCreatedTabs_.erase(id);
        agentTabOwners_.erase(id);
    }
    // The order matters: the view on screen is hidden, then the closed tab's view is retired, then
    // the view of the tab that is now current is shown. The closed tab may be the one on screen,
    // so retiring it before hiding would work on a view still being shown.
    hideShownView();
    if (command == "closeTab") retireView(id);
    showCurrentView();
    publish();
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandCreateTab(const Json& payload) { return commandTab("createTab", payload); }
BrowserResult<Json> DesktopBrowserBridge::commandSelectTab(const Json& payload) { return commandTab("selectTab", payload); }
BrowserResult<Json> DesktopBrowserBridge::commandCloseTab(const Json& payload) { return commandTab("closeTab", payload); }

BrowserResult<Json> DesktopBrowserBridge::commandViewTab(const Json& payload) {
    const auto conversation = json::string(payload, "conversationId");
    const auto session = json::string(payload, "sessionId");
    const auto tab = json::string(payload, "tabId");
    // Unlike commandTab, this may move to another session, so the request must name the selected
    // conversation, a listed session and a tab within that session. The optionals are tested
    // before they are dereferenced, so the order of the conditions has to stay.
    if (!owner_ || conversation != selectedConversation_ || !session || !sessionListed(sessions_, *session) || !tab ||
        !tabs_.contains(*tab, *session)) {
        return refusal("browser_tab_invalid");
    }
    (void)tabs_.select(*tab, *session);
    selectedSession_ = *session;
    // The old view is hidden before browser_ is pointed at another one. The target tab may have
    // lost its engine, which is why reviveShownView follows before the layout is applied to the
    // new view.
    hideShownView();
    browser_ = existingView(tab);
    reviveShownView();
    reapplyLayout();
    publish();
    return stateReply();
}

// --- the agent's display requests and tabs handed to or kept from agents

BrowserResult<Json> DesktopBrowserBridge::commandAckDisplay(const Json& payload) {
    // Both the request id and the tab id must match the pending request. An acknowledgement that
    // arrives after the request was replaced is refused and leaves the newer one waiting.
    if (!displayRequest_ || json::string(payload, "id") != json::string(*displayRequest_, "id") ||
        json::string(payload, "tabId") != json::string(*displayRequest_, "tabId")) {
        return refusal("browser_context_changed");
    }
    const Json request = *displayRequest_;
    const auto requestTab = json::string(request, "tabId");
    const auto requestConversation = json::string(request, "conversationId");
    // The answer is worked out from the bridge's own state, not taken from the page. A missing
    // "visible" counts as hidden, while a missing "occluded" counts as uncovered. An open sheet,
    // an open native menu, or a change of conversation or tab since the request gives displayed =
    // false, which is a normal reply and not an error.
    const bool displayed = json::boolean(lastLayout_, "visible") == true &&
                           json::boolean(lastLayout_, "occluded") != true && !sheetShown() && nativeMenuDepth_ == 0 &&
                           json::string(lastLayout_, "tabId") == requestTab &&
                           requestConversation && *requestConversation == selectedConversation_ &&
                           tabs_.current(selectedSession_) == requestTab;
    // The completion is moved out and the request cleared before the call, so a completion that
    // sets up a new display request does not have it wiped afterwards. The member is set to null
    // explicitly because a moved-from callable need not be empty.
    auto completion = std::move(displayCompletion_);
    displayCompletion_ = nullptr;
    displayRequest_.reset();
    if (completion) completion(displayed);
    publish();
    return Json{{"displayed", displayed}};
}

BrowserResult<Json> DesktopBrowserBridge::commandHandoffTab(const Json& payload) {
    const auto tab = json::string(payload, "tabId");
    const auto conversation = json::string(payload, "conversationId");
    // A tab still waiting for recovery is not handed over, and the conversation must be the one
    // selected now, so a late request cannot give a tab to another conversation.
    if (!owner_ || json::string(payload, "contextToken") != contextToken_ || !tab ||
        !tabs_.contains(*tab, selectedSession_) || recoveryEntries_.count(*tab) || !conversation ||
        conversation->empty() || *conversation != selectedConversation_) {
        return refusal("browser_context_changed");
    }
    // There is one offer per conversation, and a later one replaces it. Handing over tab A and
    // then tab B leaves B as the offer, while both stay in retainedTabs_. The session is stored
    // with the tab because the selected session may change before the offer is used.
    offeredTabs_[*conversation] = Offer{*tab, selectedSession_};
    retainedTabs_.insert(*tab);
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandRetainTab(const Json& payload) {
    const auto tab = json::string(payload, "tabId");
    if (json::string(payload, "contextToken") != contextToken_ || !tab || !tabs_.contains(*tab, selectedSession_)) {
        return refusal("browser_context_changed");
    }
    // The tab becomes the user's, as after a navigation by the user, and is noted as retained. An
    // offer made earlier by commandHandoffTab is not withdrawn here.
    tabs_.adoptByUser(*tab, selectedSession_);
    retainedTabs_.insert(*tab);
    return stateReply();
}

// --- browser sessions

BrowserResult<void> DesktopBrowserBridge::saveSessions(const Json& list) {
    // The store is written first, and memory is then filled from the snapshot it returns rather
    // than from the list passed in. On failure sessions_ is unchanged, so callers edit a copy and
    // do their visible work after this succeeds.
    if (!owner_ || !libraryStore_) return refusal("authentication_required");
    auto snapshot = libraryStore_->saveSessions(list);
    if (!snapshot) return Failure<DesktopBrowserError>{snapshot.error()};
    acceptLibrary(snapshot.value());
    return {};
}

BrowserResult<Json> DesktopBrowserBridge::commandCreateSession(const Json& payload) {
    // The limit counts sessions already listed, so creation is refused once the list has reached
    // kMaxSessions.
    if (!owner_ || sessions_.size() >= DesktopBrowserLibraryStore::kMaxSessions || sessionBusy()) {
        return refusal("browser_session_unavailable");
    }
    // A missing name becomes "Browser", but a name given as blanks is trimmed to nothing and
    // refused by the next check.
    const std::string name = sessionName(json::string(payload, "name").value_or("Browser"));
    if (name.empty()) return refusal("browser_session_invalid");
    const std::string id = uuid::makeUpperCase();
    Json list = sessions_;
    list.push_back(Json{{"id", id}, {"name", name}});
    if (auto saved = saveSessions(list); !saved) return Failure<DesktopBrowserError>{saved.error()};
    // Done after the save, so a failed save leaves the agent and the view on screen alone. The new
    // session has no tab yet, so browser_ is emptied instead of pointing at a view of the session
    // being left.
    takeOver(std::nullopt, false);
    hideShownView();
    browser_.reset();
    selectedSession_ = id;
    publish();
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandSelectSession(const Json& payload) {
    const auto id = json::string(payload, "id");
    if (!owner_ || sessionBusy() || !id || !sessionListed(sessions_, *id)) return refusal("browser_session_invalid");
    takeOver(std::nullopt, false);
    hideShownView();
    // The view is looked up under the session being entered, since selectedSession_ still names
    // the old one. Both members are set before reviveShownView and reapplyLayout run.
    browser_ = existingView(tabs_.current(*id));
    selectedSession_ = *id;
    reviveShownView();
    reapplyLayout();
    publish();
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandRenameSession(const Json& payload) {
    const auto given = json::string(payload, "name");
    // The selected session is the one renamed; the payload carries no id. A missing name is
    // refused here, whereas commandCreateSession falls back to a default.
    if (!owner_ || !sessionListed(sessions_, selectedSession_) || !given) return refusal("browser_session_invalid");
    const std::string name = sessionName(*given);
    if (name.empty()) return refusal("browser_session_invalid");
    // The edit is made on a copy and overwrites just the name, so the other members of the
    // session's entry are kept and a failed save changes nothing in memory.
    Json list = sessions_;
    for (Json& session : list) {
        if (json::string(session, "id") == selectedSession_) session["name"] = name;
    }
    if (auto saved = saveSessions(list); !saved) return Failure<DesktopBrowserError>{saved.error()};
    publish();
    return stateReply();
}

// Closes every tab of a session with its view, and forgets the recovery
// entries of tabs that no listed session holds any longer.
void DesktopBrowserBridge::closeSessionTabs(const std::string& session) {
    // The views are retired before the registry is cleared, because clearing removes the list of
    // ids this loop needs.
    for (const auto& tab : tabs_.list(session)) retireView(tab.id);
    // Both callers pass the session selected at that moment, so the view on screen goes together
    // with its tabs.
    browser_.reset();
    tabs_.clear(session);
    // Recovery entries are keyed by tab id alone, without a session, so each one is looked up in
    // every listed session. This has to follow the clear above, or the tabs just closed would
    // still be found and their entries kept.
    std::erase_if(recoveryEntries_, [&](const auto& entry) {
        return std::none_of(sessions_.begin(), sessions_.end(), [&](const Json& listed) {
            return tabs_.contains(entry.first, json::string(listed, "id").value_or(""));
        });
    });
}

BrowserResult<Json> DesktopBrowserBridge::commandClearSession(const Json&) {
    if (!owner_ || sessionBusy()) return refusal("browser_session_unavailable");
    takeOver(std::nullopt, false);
    // The session itself stays listed and selected; it simply has no tabs afterwards, so nothing
    // is saved to the store.
    closeSessionTabs(selectedSession_);
    publish();
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandRemoveSession(const Json&) {
    // The last session cannot be removed: with two listed one remains, with one the command is
    // refused.
    if (!owner_ || sessions_.size() < 2 || sessionBusy()) return refusal("browser_session_unavailable");
    const std::string removed = selectedSession_;
    Json list = Json::array();
    for (const Json& session : sessions_) {
        if (json::string(session, "id") != removed) list.push_back(session);
    }
    // Saved before any tab is closed, so a failed save costs the user nothing. On success
    // sessions_ is already the shorter list, which closeSessionTabs relies on when it looks for
    // tabs that are still held.
    if (auto saved = saveSessions(list); !saved) return Failure<DesktopBrowserError>{saved.error()};
    // A run bound to the removed session loses the browser: its tabs go with
    // the session, and it must not go on opening tabs in a session that is no
    // longer listed (they would be shown nowhere and recorded nowhere).
    takeOver(std::nullopt, agentSession_ == removed);
    closeSessionTabs(removed);
    // The first remaining session is selected, not the neighbour: with A, B and C listed, removing
    // C selects A, and removing A selects B. sessions_ is the list accepted after the save, so the
    // removed entry is no longer in it.
    selectedSession_ = json::string(sessions_[0], "id").value_or("default");
    showCurrentView();
    publish();
    return stateReply();
}

// --- the account's settings and the login-import extension

BrowserResult<void> DesktopBrowserBridge::writeSetting(const char* name, const Json& value) {
    // Callers change their in-memory copy only after this succeeds, so a failed write does not
    // leave the running bridge with a setting that would be gone at the next start.
    const auto folder = profileDirectory();
    if (!folder) return refusal("authentication_required");
    if (auto prepared = prepareDirectory(*folder); !prepared) return prepared;
    // The value is turned into text before the existing file is touched, so a value that cannot be
    // written leaves the stored setting intact.
    const auto text = json::write(value);
    if (!text) return systemFailure(kFileWriteFailed);
    // Writes of this setting cut off by a killed process left their
    // temporary files; the bridge is this file's one writer.
    files::removeWriteLeftovers(*folder / name);
    // The file is replaced as a whole, so an interrupted write leaves the earlier setting readable
    // instead of half a document.
    if (!files::writeAtomically(*folder / name, *text)) return systemFailure(kFileWriteFailed);
    return {};
}

BrowserResult<Json> DesktopBrowserBridge::commandSetHome(const Json& payload) {
    const auto url = DesktopBrowserLibraryStore::safeURL(json::string(payload, "url"));
    // The address goes through safeURL alone. The local HTML route that navigateUser tries first
    // is not offered for the home page.
    if (!profileDirectory() || !url) return refusal("browser_invalid_url");
    if (auto written = writeSetting("home.json", Json{{"url", *url}}); !written) {
        return Failure<DesktopBrowserError>{written.error()};
    }
    home_ = *url;
    publish();
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandSetAgentConfirm(const Json& payload) {
    const auto confirm = json::boolean(payload, "confirm");
    // A missing or non-boolean value is refused instead of being given a default, so a malformed
    // request cannot switch the confirmation on or off.
    if (!profileDirectory() || !confirm) return refusal("browser_setting_invalid");
    if (auto written = writeSetting("agent.json", Json{{"confirm", *confirm}}); !written) {
        return Failure<DesktopBrowserError>{written.error()};
    }
    agentConfirm_ = *confirm;
    publish();
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandExtensionFolder(const Json&) {
    if (!env_.resourceFolder) return refusal("browser_extension_missing");
    const fs::path folder = *env_.resourceFolder / "chrome-login-import";
    std::error_code error;
    // The error_code overload does not throw: a folder that cannot be examined counts as missing,
    // like one that does not exist.
    if (!fs::is_directory(folder, error)) return refusal("browser_extension_missing");
    // Without an opener the command still answers with an empty object, so the reply says the
    // folder exists, not that it was opened.
    if (env_.opener) env_.opener->openPath(folder);
    return Json::object();
}

}  // namespace velmora::browser
