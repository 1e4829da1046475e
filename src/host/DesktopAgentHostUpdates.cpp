// The page's update methods, the install handshake and the update-status
// closure. Everything here runs on the main thread; the sidecar's stop and
// restarts run on the user-initiated global queue and come back to it.
#include "host/DesktopAgentHost.h"
#include "platform/WebView.h"

namespace velmora {

namespace {

using Host = DesktopAgentHost;

DesktopBridgeError busyError() {
    return DesktopBridgeError{"UPDATE_BUSY", "Wait for active work to finish before updating."};
}

}  // namespace

void DesktopAgentHost::handleGetUpdateStatus(const std::string& id) { resolve(id, updriftUpdater_->snapshot()); }

void DesktopAgentHost::handleCheckForUpdates(const std::string& id) {
    updriftUpdater_->check();
    resolve(id, updriftUpdater_->snapshot());
}

void DesktopAgentHost::handleDownloadUpdate(const std::string& id) {
    updriftUpdater_->download();
    resolve(id, updriftUpdater_->snapshot());
}

void DesktopAgentHost::handleCancelUpdate(const std::string& id) {
    updriftUpdater_->cancel();
    resolve(id, updriftUpdater_->snapshot());
}

void DesktopAgentHost::handleSetUpdatePreferences(const std::string& id, const Json& arguments) {
    const auto enabled = json::boolean(arguments, "automaticUpdates");
    if (!enabled) {
        reject(id, DesktopBridgeError{"UPDATE_PREFERENCE_INVALID", "Choose whether to download updates automatically."});
        return;
    }
    updriftUpdater_->setAutomaticDownloads(*enabled);
    resolve(id, updriftUpdater_->snapshot());
}

void DesktopAgentHost::leaveUpdatePreparation() {
    if (auto webView = state_.webView.lock()) webView->evaluateScript(std::string(kLeaveUpdatePreparationScript));
}

// --- The install handshake --------------------------------------------------------

void DesktopAgentHost::handleInstallUpdate(const std::string& id) {
    const std::string state = updriftUpdater_->state();
    const bool retry = state == "waiting_for_exit" &&
                       json::boolean(updriftUpdater_->snapshot(), "canRetryTermination") == true && state_.shuttingDown;
    auto webView = state_.webView.lock();
    if ((state != "ready" && !retry) || runs_->startsPending() || !webView) {
        reject(id, busyError());
        return;
    }
    // The page owns the preparation's promise: the host waits for it as long
    // as the page takes. A reload or a lost web process settles it (as a
    // failure: the page was not ready).
    std::weak_ptr<Host> weak = weak_from_this();
    webView->callAsyncFunction(std::string(kPrepareForUpdateScript), Json::object(),
                               [weak, id, retry](Result<std::string> answer) {
                                   if (auto host = weak.lock()) host->updatePreparationAnswered(id, retry, answer);
                               });
}

void DesktopAgentHost::updatePreparationAnswered(const std::string& id, bool retry, const Result<std::string>& answer) {
    std::optional<Json> value;
    if (answer) value = json::parse(*answer);
    if (!value || !value->is_object() || json::boolean(*value, "ready") != true) {
        Json result = updriftUpdater_->snapshot();
        result["accepted"] = false;
        result["code"] = value ? json::string(*value, "code").value_or("UPDATE_SAVE_UNCONFIRMED")
                               : std::string("UPDATE_SAVE_UNCONFIRMED");
        resolve(id, std::move(result));
        return;
    }
    if (updriftUpdater_->state() != (retry ? "waiting_for_exit" : "ready")) {
        leaveUpdatePreparation();
        resolve(id, updriftUpdater_->snapshot());
        return;
    }
    if (retry) {
        // The sidecar is already stopped: quitting is simply tried again.
        if (json::boolean(updriftUpdater_->snapshot(), "canRetryTermination") == true) {
            updriftUpdater_->install();
        } else {
            leaveUpdatePreparation();
        }
        resolve(id, updriftUpdater_->snapshot());
        return;
    }
    std::weak_ptr<Host> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor = supervisor_, id] {
        HostResult<void> stopped = supervisor->stopForUpdate();
        onMainWithHost(weak, [id, stopped = std::move(stopped)](Host& host) { host.sidecarStoppedForUpdate(id, stopped); });
    });
}

void DesktopAgentHost::sidecarStoppedForUpdate(const std::string& id, const HostResult<void>& stopped) {
    if (!stopped) {
        leaveUpdatePreparation();
        resolve(id, Json{{"accepted", false},
                         {"state", "ready"},
                         {"installable", true},
                         {"code", errorPayload(stopped.error()).first}});
        return;
    }
    if (updriftUpdater_->state() != "ready") {
        leaveUpdatePreparation();
        resolve(id, updriftUpdater_->snapshot());
        restartSidecarAfterUpdate();
        return;
    }
    state_.shuttingDown = true;
    if (cloudBridge_) cloudBridge_->stop();
    std::weak_ptr<Host> weak = weak_from_this();
    prepareForTermination([weak, id] {
        auto host = weak.lock();
        if (!host) return;
        host->resolve(id, Json{{"accepted", true}, {"state", "waiting_for_exit"}, {"installable", false}});
        host->updriftUpdater_->install();
    });
}

void DesktopAgentHost::restartSidecarAfterUpdate(std::function<void(Host&)> then) {
    std::weak_ptr<Host> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor = supervisor_, then = std::move(then)] {
        if (weak.expired()) return;
        if (auto restarted = supervisor->restart(); !restarted) {
            raise(weak, Json{{"kind", "sidecar_failed"}, {"code", errorPayload(restarted.error()).first}});
        }
        if (then) onMainWithHost(weak, then);
    });
}

// --- The driver's change callback ----------------------------------------------------

void DesktopAgentHost::handleUpdateStatus(const Json& snapshot) {
    emit(Json{{"kind", "update_status"}, {"updateStatus", snapshot}});
    // The installer waits for the application to quit and can try again:
    // the page leaves its preparation; a new install takes the retry path.
    if (json::boolean(snapshot, "canRetryTermination") == true) leaveUpdatePreparation();
    // An install that had stopped the sidecar failed: everything starts again.
    if (json::string(snapshot, "state") == std::string("failed") && state_.shuttingDown) {
        state_.shuttingDown = false;
        leaveUpdatePreparation();
        restartSidecarAfterUpdate([](Host& host) { host.beginCloudBridgeInitialization(); });
    }
}

}  // namespace velmora
