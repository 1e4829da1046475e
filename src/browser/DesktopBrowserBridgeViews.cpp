// The browser views: created on demand for the tabs that are shown or driven,
// with the handlers every view gets (state publication, popups, the user's
// input), opened again when their engine went away, and retired when their
// tab goes.
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

// The engine's refusals keep their domain; its folder failures are the
// system's.
DesktopBrowserError DesktopBrowserBridge::engineFailure(const chromium::VNChromiumError& error) {
    if (error.domain == chromium::kVelmoraChromiumDomain) return DesktopBrowserError{error.domain, error.code};
    return DesktopBrowserError{kSystemErrorDomain, kFileWriteFailed};
}

bool DesktopBrowserBridge::sessionBusy() const { return importing_ || sheetShown(); }

void DesktopBrowserBridge::hideShownView() {
    if (browser_ && browser_->isVisible()) browser_->setVisible(false);
}

DesktopBrowserBridge::View DesktopBrowserBridge::existingView(const std::optional<std::string>& tab) const {
    if (!tab) return nullptr;
    const auto found = views_.find(*tab);
    return found == views_.end() ? nullptr : found->second;
}

void DesktopBrowserBridge::closeView(const View& view) {
    view->setStateHandler(nullptr);
    view->setOpenURLHandler(nullptr);
    view->setInputHandler(nullptr);
    view->close();
}

void DesktopBrowserBridge::retireView(const std::string& tab) {
    const auto found = views_.find(tab);
    if (found == views_.end()) return;
    View view = found->second;
    views_.erase(found);
    if (browser_ == view) browser_.reset();
    closeView(view);
}

void DesktopBrowserBridge::showCurrentView() {
    browser_ = existingView(tabs_.current(selectedSession_));
    reviveShownView();
    reapplyLayout();
}

void DesktopBrowserBridge::reviveShownView() {
    if (!browser_ || !browser_->engineLost()) return;
    const auto tab = tabs_.selected(selectedSession_);
    if (!tab || existingView(tab) != browser_) return;
    // A failure leaves the lost view in place: the next use tries again.
    (void)ensureBrowserTab(*tab, selectedSession_);
}

// A view whose engine went away (Chromium ended, or never came up) shows and
// does nothing more: the tab gets a new view, at the page the old one had
// committed, when it is next used or shown. The new view starts the engine
// again when it is not running.
void DesktopBrowserBridge::reopenLostView(const View& lost, const View& view) {
    const std::string address = lost->committedURL();
    if (const auto local = localHTMLURL(address)) {
        (void)view->openLocalHTML(*local);
    } else if (const auto web = DesktopBrowserLibraryStore::safeURL(address)) {
        (void)view->navigate(*web);
    }
    closeView(lost);
    if (browser_ == lost) {
        browser_ = view;
        reapplyLayout();
    }
}

BrowserResult<DesktopBrowserBridge::View> DesktopBrowserBridge::ensureBrowserTab(const std::string& tab,
                                                                                 const std::string& session) {
    // Asked twice for every agent action: the account folder is copied only
    // when a view is made.
    if (!profileDirectory() || !parent_ || !tabs_.contains(tab, session)) return refusal("authentication_required");
    View lost = existingView(tab);
    if (lost && !lost->engineLost()) return lost;
    const std::filesystem::path folder = *profileDirectory();
    if (auto prepared = prepareDirectory(folder); !prepared) return Failure<DesktopBrowserError>{prepared.error()};
    if (!env_.engine) {
        return Failure<DesktopBrowserError>{
            DesktopBrowserError{chromium::kVelmoraChromiumDomain, chromium::kEngineMissing}};
    }
    if (!env_.engine->isStarted()) {
        auto started = env_.engine->startWithProfilePath(root_.string());
        if (!started) return Failure<DesktopBrowserError>{engineFailure(started.error())};
    }
    // Each handler does nothing once the bridge is gone or the account it was
    // made for is no longer the loaded and signed-in one.
    auto forAccount = [weak = weak(), owner = owner_]() -> std::shared_ptr<DesktopBrowserBridge> {
        auto self = weak.lock();
        if (!self || self->owner_ != owner || self->identity_() != owner) return nullptr;
        return self;
    };
    auto created = env_.engine->createBrowser(*parent_, kHiddenFrame, (folder / session).string(),
                                              [forAccount, tab, session](const std::string&) {
                                                  auto self = forAccount();
                                                  if (self && self->tabs_.contains(tab, session)) self->publish();
                                              });
    if (!created) return Failure<DesktopBrowserError>{engineFailure(created.error())};
    View view = created.value();
    view->setVisible(false);
    views_[tab] = view;
    view->setOpenURLHandler([forAccount, tab, session](const std::string& address) {
        if (auto self = forAccount()) self->popupRequested(tab, session, address);
    });
    view->setInputHandler(
        [weak = weak(), weakView = std::weak_ptr<chromium::VNBrowserEngineView>(view)](const chromium::VNUserInput& input) {
            auto self = weak.lock();
            auto shown = weakView.lock();
            return self && shown && self->userInput(shown, input);
        });
    if (lost) reopenLostView(lost, view);
    return view;
}

BrowserResult<void> DesktopBrowserBridge::ensureBrowser() {
    const auto tab = tabs_.current(selectedSession_);
    if (!tab) return refusal("browser_tab_limit");
    auto view = ensureBrowserTab(*tab, selectedSession_);
    if (!view) return Failure<DesktopBrowserError>{view.error()};
    browser_ = view.value();
    reapplyLayout();
    return {};
}

// A page asked for a new window: it opens as a new tab of the opener's
// session. While an agent click runs on the opener, the new tab is the
// agent's (held by the run, not selected); otherwise it is selected, and
// shown when its session is the one on screen.
void DesktopBrowserBridge::popupRequested(const std::string& opener, const std::string& session,
                                          const std::string& address) {
    auto keep = shared_from_this();
    const auto* openerTab = tabs_.find(opener, session);
    const auto safe = DesktopBrowserLibraryStore::safeURL(address);
    if (recoveryFrozen_ || !openerTab || !safe) return;
    const bool forAgent = agentPopupContinuation_ && agentPopupContinuation_->tabID == opener &&
                          agentPopupContinuation_->valid && agentPopupContinuation_->valid();
    const bool agentOpener = openerTab->origin == DesktopBrowserTabs::Origin::Agent && !openerTab->adoptedByUser;
    const auto origin = forAgent || agentOpener ? DesktopBrowserTabs::Origin::Agent : DesktopBrowserTabs::Origin::User;
    auto created = tabs_.create(session, !forAgent, origin);
    if (!created) {
        publish();
        return;
    }
    const std::string tab = created.value();
    if (forAgent && agentConversation_ && agentRun_) {
        agentTabs_[*agentConversation_] = tab;
        agentTabOwners_[tab] = *agentConversation_;
        agentLeases_[tab] = *agentRun_;
        agentCreatedTabs_.insert(tab);
        tabs_.recordAgentResource(tab, session, *agentRun_, contextToken_, true);
    }
    auto view = ensureBrowserTab(tab, session);
    if (!view || !view.value()->navigate(*safe)) {
        publish();
        return;
    }
    if (!forAgent && session == selectedSession_) {
        hideShownView();
        browser_ = view.value();
        reapplyLayout();
    }
    publish();
}

}  // namespace velmora::browser
