// Tab recovery: the recorded tabs recreated (without pages) when an account is
// bound, the live tabs recorded at quit, and a waiting tab reopened on request.
#include <set>

#include "browser/DesktopBrowserBridge.h"
#include "browser/DesktopBrowserRecoveryStore.h"

namespace velmora::browser {

namespace {

using Store = DesktopBrowserRecoveryStore;

// The recording's file work: nothing is written when the file already holds
// these tabs (and has been written at least once).
BrowserResult<void> record(Store& store, const std::shared_ptr<DesktopBrowserRecoveryActivity>& token,
                           const std::vector<Store::Session>& sessions, const std::string& selectedSession) {
    auto current = store.publicationUnconfirmed() ? store.confirmPublished(*token) : store.read();
    if (!current) return Failure<DesktopBrowserError>{current.error()};
    if (current->sessions == sessions && current->selectedSession == selectedSession && current->revision > 0) return {};
    auto saved = store.save(sessions, selectedSession, current->revision, token);
    if (!saved) return Failure<DesktopBrowserError>{saved.error()};
    return {};
}

}  // namespace

void DesktopBrowserBridge::loadRecovery(const std::filesystem::path& folder) {
    auto opened = Store::open(folder / "tabs-recovery.json", folder.filename().string());
    if (!opened) {
        recoveryError_ = opened.error().domain;
        return;
    }
    auto snapshot = (*opened)->read();
    if (!snapshot) {
        recoveryError_ = snapshot.error().domain;
        return;
    }
    recoveryStore_ = std::shared_ptr<Store>(std::move(*opened));

    std::set<std::string> current;
    for (const Json& session : sessions_) {
        if (auto id = json::string(session, "id")) current.insert(*id);
    }
    for (const Store::Session& session : snapshot->sessions) {
        if (!current.count(session.id)) continue;
        std::optional<std::string> selectedTab;
        for (const Store::Entry& entry : session.entries) {
            auto tab = tabs_.create(session.id, false, DesktopBrowserTabs::Origin::User);
            if (!tab) {
                // What was restored so far stays, and so does the store.
                recoveryError_ = DesktopBrowserTabs::failureCode(tab.error());
                return;
            }
            recoveryEntries_[*tab] = entry;
            if (session.selectedEntry == entry.id) selectedTab = *tab;
        }
        if (selectedTab) (void)tabs_.select(*selectedTab, session.id);
    }
    if (current.count(snapshot->selectedSession)) selectedSession_ = snapshot->selectedSession;
}

std::vector<DesktopBrowserRecoveryStore::Session> DesktopBrowserBridge::recoverySnapshot() const {
    std::vector<Store::Session> out;
    for (const Json& object : sessions_) {
        const auto id = json::string(object, "id");
        if (!id) continue;
        Store::Session session;
        session.id = *id;
        const auto selected = tabs_.selected(*id);
        for (const DesktopBrowserTabs::Tab& tab : tabs_.userTabs(*id)) {
            Store::Entry entry;
            if (auto waiting = recoveryEntries_.find(tab.id); waiting != recoveryEntries_.end()) {
                entry = waiting->second;
            } else {
                std::optional<std::string> address;
                if (auto view = views_.find(tab.id); view != views_.end()) {
                    if (const Json& state = view->second->state(); state.is_object()) {
                        address = json::string(state, "url");
                    }
                }
                entry = Store::entry(address, tab.id);
            }
            if (selected == tab.id) session.selectedEntry = entry.id;
            session.entries.push_back(std::move(entry));
        }
        if (!session.selectedEntry && !session.entries.empty()) session.selectedEntry = session.entries.front().id;
        out.push_back(std::move(session));
    }
    return out;
}

void DesktopBrowserBridge::startRecoverySave(std::function<void(bool)> completion) {
    auto token = std::make_shared<DesktopBrowserRecoveryActivity>(recoveryBinding_);
    auto sessions = recoverySnapshot();
    const std::string selected = selectedSession_;
    recoverySave_ = token;
    recoveryFrozen_ = true;
    recoveryCompletions_.clear();
    recoveryCompletions_.push_back(std::move(completion));
    recoveryError_.clear();

    std::weak_ptr<DesktopBrowserBridge> weak = shared_from_this();
    recoveryQueue_->async([weak, queue = recoveryQueue_, store = recoveryStore_, token, sessions = std::move(sessions),
                           selected] {
        auto result = record(*store, token, sessions, selected);
        if (weak.expired()) return;
        // Answered from a second task of this serial queue: by then this
        // task's closure, and with it its hold on the store and the file's
        // lock, is gone, so the main queue may open the file again (the
        // binding that found it locked, in completeRecoverySave).
        queue->async([weak, token, result = std::move(result)] {
            dispatch::main().async([weak, token, result] {
                if (auto self = weak.lock()) self->completeRecoverySave(token, result);
            });
        });
    });
    dispatch::main().asyncAfter(kRecoverySaveTimeoutSeconds, [weak, token] {
        auto self = weak.lock();
        if (!self || self->recoverySave_ != token) return;
        // A recording that hangs (a disk that does not answer) is a failure
        // like any other: the quit it serves is refused, and the next one
        // may go on without the tabs.
        self->recoveryError_ = "browser_recovery_save_timeout";
        self->quitRefusedFor_ = self->recoveryError_;
        self->finishRecoverySave(token, false);
    });
}

void DesktopBrowserBridge::completeRecoverySave(const std::shared_ptr<DesktopBrowserRecoveryActivity>& token,
                                                const BrowserResult<void>& result) {
    syncIdentity();
    if (recoverySave_ == token) {
        if (!result) {
            // The store could not record the tabs: the quit this recording
            // serves is refused, and the next one may go on without them.
            recoveryError_ = result.error().domain;
            quitRefusedFor_ = recoveryError_;
        }
        finishRecoverySave(token, result.ok());
        return;
    }
    // Ended already (time-out, cancellation, account change). A binding that
    // found the file locked by this very recording can be made now that the
    // recording let go of it, as long as neither the page nor an agent has
    // changed anything: the reset would drop their tabs from the registry and
    // leave the views that show them behind. Nor while a permitted quit has
    // frozen the browser: its tabs stay as the quit found them.
    if (recoveryFrozen_ || recoveryError_ != "browser_recovery_locked" || recoveryUserRevision_ != 0 ||
        !views_.empty() || !agentTabs_.empty()) {
        return;
    }
    const auto folder = profileDirectory();
    if (!folder) return;
    tabs_.reset();
    recoveryEntries_.clear();
    recoveryError_.clear();
    loadRecovery(*folder);
    publish();
}

void DesktopBrowserBridge::finishRecoverySave(const std::shared_ptr<DesktopBrowserRecoveryActivity>& token,
                                              bool success) {
    if (!token || recoverySave_ != token) return;
    token->invalidate();
    recoverySave_.reset();
    recoveryFrozen_ = success;
    auto completions = std::move(recoveryCompletions_);
    recoveryCompletions_.clear();
    publish();
    for (auto& completion : completions) {
        if (completion) completion(success);
    }
}

// Reopens the selected tab when it waits in the recovery list.
BrowserResult<void> DesktopBrowserBridge::resumeRecovery(const std::string& tab, const std::string& token) {
    const auto selected = tabs_.selected(selectedSession_);
    if (!owner_ || identity_() != owner_ || token != contextToken_ || recoveryFrozen_ || selected != tab ||
        !tabs_.contains(tab, selectedSession_) || !recoveryEntries_.count(tab)) {
        return refusal("browser_recovery_blocked");
    }
    const DesktopBrowserRecoveryEntry entry = recoveryEntries_.at(tab);
    if (entry.status != "pending" || !entry.url || Store::entry(entry.url, entry.id) != entry) {
        return refusal("browser_recovery_blocked");
    }
    auto view = ensureBrowserTab(tab, selectedSession_);
    if (!view) return Failure<DesktopBrowserError>{view.error()};
    if (auto opened = view.value()->navigate(*entry.url); !opened) {
        return Failure<DesktopBrowserError>{DesktopBrowserError{opened.error().domain, opened.error().code}};
    }
    recoveryEntries_.erase(tab);
    if (browser_ != view.value()) hideShownView();
    browser_ = view.value();
    reapplyLayout();
    return {};
}

}  // namespace velmora::browser
