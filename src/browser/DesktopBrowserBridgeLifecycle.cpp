// Quitting: the browser's part of the quit (its tabs recorded, its views
// closed, the engine shut down).
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

// Until tab recovery records the tabs at quit there is nothing to write: a
// signed-in browser counts as recorded at once and stays frozen (no page
// command or agent action changes its tabs) until the quit is cancelled or
// the account changes.
void DesktopBrowserBridge::prepareForTermination(std::function<void(bool)> completion) {
    syncIdentity();
    if (recoverySave_) {
        recoveryCompletions_.push_back(std::move(completion));
        return;
    }
    if (owner_) {
        recoveryFrozen_ = true;
        publish();
    }
    if (completion) completion(true);
}

void DesktopBrowserBridge::cancelTerminationPreparation() {
    if (recoverySave_) finishRecoverySave(recoverySave_, false);
    recoveryFrozen_ = false;
}

void DesktopBrowserBridge::shutdown(std::function<void()> completion) {
    if (identityTimer_) identityTimer_->cancel();
    identityTimer_.reset();
    if (env_.menuBar && attached_) env_.menuBar->setTrackingHandler(nullptr);
    for (auto& [tab, view] : views_) {
        view->setStateHandler(nullptr);
        view->close();
    }
    views_.clear();
    browser_.reset();
    if (!env_.engine) {
        if (completion) completion();
        return;
    }
    env_.engine->shutdownWithCompletion(completion ? std::move(completion) : [] {});
}

}  // namespace velmora::browser
