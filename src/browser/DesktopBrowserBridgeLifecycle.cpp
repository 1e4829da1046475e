// Quitting: the browser's part of the quit (its tabs recorded, its views
// closed, the engine shut down).
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

// The tabs are recorded into the account's recovery file before the quit may
// go on; the browser is frozen from then on (no page command or agent action
// changes its tabs) until the quit is cancelled or the account changes.
void DesktopBrowserBridge::prepareForTermination(std::function<void(bool)> completion) {
    syncIdentity();
    if (!owner_) {
        if (completion) completion(true);
        return;
    }
    if (recoverySave_) {
        recoveryCompletions_.push_back(std::move(completion));
        return;
    }
    if (!recoveryStore_) {
        // The account's recovery file could not be opened (corrupt, or held
        // by another instance), so nothing can be recorded. The first quit is
        // refused so that the user learns of it; asked again while the same
        // problem stands for the same account, the quit goes on without
        // recording (the file is never touched), or the application could
        // never be quit while signed in. Whoever asks for that quit says so
        // first (quitSkipsRecording).
        if (quitSkipsRecording()) {
            recoveryFrozen_ = true;
            publish();
            if (completion) completion(true);
            return;
        }
        refusedWithoutStore_ = recoveryError_;
        if (completion) completion(false);
        return;
    }
    startRecoverySave(std::move(completion));
}

bool DesktopBrowserBridge::quitSkipsRecording() const {
    return owner_ && !recoveryStore_ && refusedWithoutStore_ && *refusedWithoutStore_ == recoveryError_;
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
