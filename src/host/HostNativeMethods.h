// The small native page methods: window chrome and drag region, presentation
// theme, clipboard, login item, dropped files, notifications, the user's
// provider keys, the sidecar restart and idle-run reconciliation.
//
// Owns the task notifications (when the desktop has a notification service).
// Given by the host: its replies, the web view (the host's weak slot, which
// `attach` fills), the shell's services and the window chrome callback (the
// host's, set after attach), the provider credential store, the sidecar
// supervisor, the authority folder, the sidecar restart of the native menu and
// whether a run start is still unanswered.
//
// Contract
// - Main thread; the gates have passed. Work on the owner configuration queue
//   or a global queue is answered on the main queue, and not at all once the
//   host is gone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopHostShellServices.h"
#include "interfaces/DesktopProviderCredentialStoreSeam.h"

namespace velmora {

namespace platform {
class Notifications;
class WebView;
}  // namespace platform

class DesktopTaskNotifications;

class HostNativeMethods {
public:
    static constexpr std::size_t kMaxClipboardTextBytes = 4'194'304;
    static constexpr double kMaxExclusionSide = 4000;

    struct Given {
        const std::weak_ptr<platform::WebView>& webView;
        const DesktopHostShellServices& shellServices;
        const std::function<void(const std::string&)>& onWindowChromeChange;
        // The desktop's notification service; none: the two notification
        // methods are not available.
        std::shared_ptr<platform::Notifications> notifications;
        std::shared_ptr<DesktopProviderCredentialStoreSeam> credentialStore;
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        std::filesystem::path authorityDirectoryURL;
        std::function<void()> restartSidecar;
        std::function<bool()> runStartPending;
    };
    HostNativeMethods(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given);
    ~HostNativeMethods();

    // "setWindowChrome": "collapsed" or else "expanded", given to the shell's
    // chrome callback, then answered {"mode"}.
    void handleSetWindowChrome(const std::string& id, const Json* args);
    // "setWindowDragRegion": validates the band and its exclusions and hands
    // them to the shell in a later turn of the main queue. No reply.
    void applyWindowDragRegion(const Json* args);
    // A page number: any JSON number, and a boolean as 0 or 1.
    static std::optional<double> bridgeCGFloat(const Json& value);
    // "requestNotificationPermission" and "notifyTaskComplete".
    void handleNotification(const std::string& id, const std::string& method, const Json& input);
    // "providerCredentialStatus", "storeUserApiKey", "deleteUserApiKey".
    void handleProviderCredential(const std::string& id, const std::string& method, const Json* args);
    // "revealUserApiKey": checked and read on the owner-configuration queue.
    void handleRevealUserApiKey(const std::string& id, const Json* args);
    void handleSetPresentationTheme(const std::string& id, const Json& arguments);
    void handleWriteClipboardText(const std::string& id, const Json& arguments);
    void handleGetLaunchAtLogin(const std::string& id);
    void handleSetLaunchAtLogin(const std::string& id, const Json& arguments);
    void handleOpenLoginItemsSettings(const std::string& id);
    void handleTakeDroppedFiles(const std::string& id, const Json& arguments);
    void handleRestartLocalAgent(const std::string& id);
    void handleReconcileIdleRuns(const std::string& id);

private:
    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    Given given_;
    std::unique_ptr<DesktopTaskNotifications> taskNotifications_;
};

}  // namespace velmora
