// Tab recovery, as far as the bridge has it yet: no recovery file is opened
// (so no tab waits to be reopened).
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

void DesktopBrowserBridge::loadRecovery(const std::filesystem::path&) {}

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
        !recoveryEntries_.count(tab)) {
        return refusal("browser_recovery_blocked");
    }
    const DesktopBrowserRecoveryEntry entry = recoveryEntries_.at(tab);
    if (entry.status != "pending" || !entry.url) return refusal("browser_recovery_blocked");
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
