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
    // When the tabs cannot be recorded (the account's recovery file could
    // not be opened, or recording them failed: a full disk, a write error),
    // the first quit is refused so that the user learns of it. Asked again
    // while the same problem stands for the same account, the quit goes on
    // whatever becomes of the tabs, or the application could never be quit
    // while signed in. Whoever asks for that quit says so first
    // (quitSkipsRecording).
    if (quitSkipsRecording()) {
        if (recoveryStore_) {
            // Tried once more (the disk may have room again); the quit goes
            // on either way, and a failure leaves the previous file as it was.
            // The browser stays frozen for the quit whatever the outcome.
            std::weak_ptr<DesktopBrowserBridge> weak = shared_from_this();
            startRecoverySave([weak, completion = std::move(completion)](bool saved) {
                auto self = weak.lock();
                if (self && !saved) {
                    self->recoveryFrozen_ = true;
                    self->publish();
                }
                if (completion) completion(true);
            });
            return;
        }
        // Without a store the file is never touched.
        recoveryFrozen_ = true;
        publish();
        if (completion) completion(true);
        return;
    }
    if (!recoveryStore_) {
        quitRefusedFor_ = recoveryError_;
        if (completion) completion(false);
        return;
    }
    startRecoverySave(std::move(completion));
}

bool DesktopBrowserBridge::quitSkipsRecording() const {
    return owner_ && quitRefusedFor_ && *quitRefusedFor_ == recoveryError_;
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
