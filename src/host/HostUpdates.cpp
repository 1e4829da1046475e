// The page's update methods, the install handshake and the update-status
// closure. Everything here runs on the main thread; the sidecar's stop and
// restarts run on the user-initiated global queue and come back to it.
#include "host/HostUpdates.h"

#include "platform/WebView.h"

namespace velmora {

namespace {

DesktopBridgeError busyError() {
    return DesktopBridgeError{"UPDATE_BUSY", "Wait for active work to finish before updating."};
}

}  // namespace

HostUpdates::HostUpdates(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given)
    : replies_(replies), weakReplies_(std::move(weakReplies)), given_(std::move(given)) {}

void HostUpdates::handleGetUpdateStatus(const std::string& id) { replies_.resolve(id, given_.updriftUpdater->snapshot()); }

void HostUpdates::handleCheckForUpdates(const std::string& id) {
    given_.updriftUpdater->check();
    replies_.resolve(id, given_.updriftUpdater->snapshot());
}

void HostUpdates::handleDownloadUpdate(const std::string& id) {
    given_.updriftUpdater->download();
    replies_.resolve(id, given_.updriftUpdater->snapshot());
}

void HostUpdates::handleCancelUpdate(const std::string& id) {
    given_.updriftUpdater->cancel();
    replies_.resolve(id, given_.updriftUpdater->snapshot());
}

void HostUpdates::handleSetUpdatePreferences(const std::string& id, const Json& arguments) {
    const auto enabled = json::boolean(arguments, "automaticUpdates");
    if (!enabled) {
        replies_.reject(id, DesktopBridgeError{"UPDATE_PREFERENCE_INVALID", "Choose whether to download updates automatically."});
        return;
    }
    // A preference that could not be stored is an error, not a snapshot
    // that shows the old value.
    if (Status stored = given_.updriftUpdater->setAutomaticDownloads(*enabled); !stored) {
        replies_.reject(id, stored.error());
        return;
    }
    replies_.resolve(id, given_.updriftUpdater->snapshot());
}

void HostUpdates::leaveUpdatePreparation() {
    if (auto webView = given_.webView.lock()) webView->evaluateScript(std::string(kLeaveUpdatePreparationScript));
}

// --- The install handshake --------------------------------------------------------

void HostUpdates::handleInstallUpdate(const std::string& id) {
    const std::string state = given_.updriftUpdater->state();
    const bool retry = state == "waiting_for_exit" &&
                       json::boolean(given_.updriftUpdater->snapshot(), "canRetryTermination") == true &&
                       given_.lifecycle.shuttingDown();
    auto webView = given_.webView.lock();
    if ((state != "ready" && !retry) || given_.runStartPending() || !webView) {
        replies_.reject(id, busyError());
        return;
    }
    // The page owns the preparation's promise: the host waits for it as long
    // as the page takes. A reload or a lost web process settles it (as a
    // failure: the page was not ready).
    std::weak_ptr<HostReplies> weak = weakReplies_;
    webView->callAsyncFunction(std::string(kPrepareForUpdateScript), Json::object(),
                               [this, weak, id, retry](Result<std::string> answer) {
                                   if (auto host = weak.lock()) updatePreparationAnswered(id, retry, answer);
                               });
}

void HostUpdates::updatePreparationAnswered(const std::string& id, bool retry, const Result<std::string>& answer) {
    std::optional<Json> value;
    if (answer) value = json::parse(*answer);
    if (!value || !value->is_object() || json::boolean(*value, "ready") != true) {
        Json result = given_.updriftUpdater->snapshot();
        result["accepted"] = false;
        result["code"] = value ? json::string(*value, "code").value_or("UPDATE_SAVE_UNCONFIRMED")
                               : std::string("UPDATE_SAVE_UNCONFIRMED");
        replies_.resolve(id, std::move(result));
        return;
    }
    if (given_.updriftUpdater->state() != (retry ? "waiting_for_exit" : "ready")) {
        leaveUpdatePreparation();
        replies_.resolve(id, given_.updriftUpdater->snapshot());
        return;
    }
    if (retry) {
        // The sidecar is already stopped: quitting is simply tried again.
        if (json::boolean(given_.updriftUpdater->snapshot(), "canRetryTermination") == true) {
            given_.updriftUpdater->install();
        } else {
            leaveUpdatePreparation();
        }
        replies_.resolve(id, given_.updriftUpdater->snapshot());
        return;
    }
    std::weak_ptr<HostReplies> weak = weakReplies_;
    dispatch::global(dispatch::QoS::UserInitiated).async([this, weak, supervisor = given_.supervisor, id] {
        HostResult<void> stopped = supervisor->stopForUpdate();
        onMainWith<HostReplies>(weak, [this, id, stopped = std::move(stopped)](HostReplies&) {
            sidecarStoppedForUpdate(id, stopped);
        });
    });
}

void HostUpdates::sidecarStoppedForUpdate(const std::string& id, const HostResult<void>& stopped) {
    if (!stopped) {
        leaveUpdatePreparation();
        replies_.resolve(id, Json{{"accepted", false},
                         {"state", "ready"},
                         {"installable", true},
                         {"code", pageErrorPayload(stopped.error()).first}});
        return;
    }
    if (given_.updriftUpdater->state() != "ready") {
        leaveUpdatePreparation();
        replies_.resolve(id, given_.updriftUpdater->snapshot());
        restartSidecarAfterUpdate();
        return;
    }
    given_.lifecycle.setShuttingDown(true);
    given_.lifecycle.stopCloudBridge();
    std::weak_ptr<HostReplies> weak = weakReplies_;
    given_.lifecycle.prepareForTermination([weak, id, updater = given_.updriftUpdater] {
        auto host = weak.lock();
        if (!host) return;
        host->resolve(id, Json{{"accepted", true}, {"state", "waiting_for_exit"}, {"installable", false}});
        updater->install();
    });
}

void HostUpdates::restartSidecarAfterUpdate(std::function<void()> then) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor = given_.supervisor,
                                                          raise = given_.lifecycle.raise, then = std::move(then)] {
        if (weak.expired()) return;
        if (auto restarted = supervisor->restart(); !restarted) {
            raise(Json{{"kind", "sidecar_failed"}, {"code", pageErrorPayload(restarted.error()).first}});
        }
        if (then) onMainWith<HostReplies>(weak, [then](HostReplies&) { then(); });
    });
}

// --- The driver's change callback ----------------------------------------------------

void HostUpdates::handleUpdateStatus(const Json& snapshot) {
    replies_.emit(Json{{"kind", "update_status"}, {"updateStatus", snapshot}});
    // The installer waits for the application to quit and can try again:
    // the page leaves its preparation; a new install takes the retry path.
    if (json::boolean(snapshot, "canRetryTermination") == true) leaveUpdatePreparation();
    // An install that had stopped the sidecar failed: everything starts again.
    if (json::string(snapshot, "state") == std::string("failed") && given_.lifecycle.shuttingDown()) {
        given_.lifecycle.setShuttingDown(false);
        leaveUpdatePreparation();
        restartSidecarAfterUpdate(given_.lifecycle.beginCloudBridgeInitialization);
    }
}

}  // namespace velmora
