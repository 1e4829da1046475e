// The page's update methods, the install handshake and the update driver's
// change callback.
//
// Owns nothing but its handlers; the update driver stays the host's (its
// lifecycle starts and cancels it).
// Given by the host: its replies, the web view (the host's weak slot), the
// update driver, the sidecar supervisor, whether a run start is still
// unanswered, and the lifecycle steps an install goes through (below).
//
// Contract
// - Main thread; the gates have passed. The sidecar's stop and restarts run
//   on the user-initiated global queue and come back to the main queue;
//   nothing more happens once the host is gone.
// - Every answer carries the update driver's status object; errors of the
//   driver show in it ("state", "code"), never as bridge errors.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopUpdriftUpdaterSeam.h"

namespace velmora {

namespace platform {
class WebView;
}

class HostUpdates {
public:
    static constexpr std::string_view kPrepareForUpdateScript = "return await window.__VELMORA__?.prepareForUpdate?.();";
    static constexpr std::string_view kLeaveUpdatePreparationScript = "window.__VELMORA__?.cancelUpdatePreparation?.();";

    // The host's lifecycle, as an install uses it (main thread unless noted).
    struct Lifecycle {
        std::function<bool()> shuttingDown;
        std::function<void(bool)> setShuttingDown;
        // Stops the cloud bridge, if there is one.
        std::function<void()> stopCloudBridge;
        // DesktopAgentHost::prepareForTermination.
        std::function<void(std::function<void()> completion)> prepareForTermination;
        // Raises a lifecycle event (any thread).
        std::function<void(Json event)> raise;
        std::function<void()> beginCloudBridgeInitialization;
    };
    struct Given {
        const std::weak_ptr<platform::WebView>& webView;
        std::shared_ptr<DesktopUpdriftUpdaterSeam> updriftUpdater;
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        std::function<bool()> runStartPending;
        Lifecycle lifecycle;
    };
    HostUpdates(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given);

    void handleGetUpdateStatus(const std::string& id);
    void handleCheckForUpdates(const std::string& id);
    void handleDownloadUpdate(const std::string& id);
    void handleCancelUpdate(const std::string& id);
    // {"automaticUpdates": Boolean}, else "UPDATE_PREFERENCE_INVALID".
    void handleSetUpdatePreferences(const std::string& id, const Json& arguments);
    // The install handshake: the page confirms its work is saved (no time
    // limit: the page owns that promise), the sidecar stops for the update,
    // the cloud bridge stops and the cookies are flushed (5 s at most), and
    // only then is the driver told to install. Refused with "UPDATE_BUSY"
    // unless an update is ready (or a quit is to be retried), no run start
    // is pending and the web view exists.
    void handleInstallUpdate(const std::string& id);
    // The driver's change callback: tells the page, and undoes an install
    // that failed after the sidecar had stopped for it.
    void handleUpdateStatus(const Json& snapshot);

private:
    // The install handshake's steps after the page answered, and after the
    // sidecar's stop (main thread).
    void updatePreparationAnswered(const std::string& id, bool retry, const Result<std::string>& answer);
    void sidecarStoppedForUpdate(const std::string& id, const HostResult<void>& stopped);
    // The page leaves its update preparation (when the web view is there).
    void leaveUpdatePreparation();
    // Restarts the sidecar after an install that did not go ahead; a failure
    // becomes "sidecar_failed". `then` runs on the main queue afterwards.
    void restartSidecarAfterUpdate(std::function<void()> then = nullptr);

    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    Given given_;
};

}  // namespace velmora
