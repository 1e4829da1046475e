// This build's software-update framework, behind the interface the update
// driver expects (UpdateFramework): it checks with the signed-manifest
// controller, offers an item made from the manifest, downloads and checks
// the archive with the controller, reports extraction and readiness, and
// installs with the controller and an installer (DesktopUpdateInstaller),
// after which it asks the application to quit.
//
// - The offered item: no deltas, installation type "application", the
//   manifest's archive URL and size, display version = the manifest's
//   version, version = its build, no release notes.
// - Errors reach the driver as framework errors: up to date is 1001 with
//   reason 1; a manifest signature failure 3001; archive and bundle checks
//   3002; other manifest failures 4009; a refused write (EACCES, EPERM)
//   513 and a full disk (ENOSPC, EDQUOT) 640 under it; transport failures
//   under it with their URL-loading codes.
// - Automatic checks every `checkIntervalSeconds` (24 h) on the installed
//   clock once permitted, the first when the last one is that old; a
//   background check reports only an offer.
// - After an installation the new application is started with
//   DesktopUpdateInstaller::kRelaunchedArgument: the framework reports the
//   relaunch and removes the old bundle and the update's staging folder.
//
// Main thread only, like the driver it reports to. Checks and downloads run
// in the controller on one serial queue of the framework's, so a session
// started while a cancelled one's work is still finishing waits for it;
// installations run on a global queue. Outcomes come back to the main queue.
// Work that finishes after the framework is gone, or after its session was
// cancelled, is dropped.
#pragma once

#include <functional>
#include <memory>

#include "base/UserDefaults.h"
#include "updates/DesktopUpdateController.h"
#include "updates/UpdateFramework.h"

namespace velmora {

class DesktopUpdateFramework final : public updates::UpdateFramework {
public:
    static constexpr double kCheckIntervalSeconds = 86'400;
    // Wall-clock milliseconds of the last completed check (user default).
    static constexpr std::string_view kLastCheckKey = "VelmoraUpdateLastCheckTime";

    struct Environment {
        std::shared_ptr<DesktopUpdateController> controller;
        UserDefaults* defaults = nullptr;  // null: the standard store
        // Installs a ready update (null: no installer authority).
        DesktopUpdateController::Installer installer;
        // Asks the application to quit (main thread); it may refuse.
        std::function<void()> terminateApplication;
        // This process was started by the installer after an update.
        bool relaunchedAfterUpdate = false;
        double checkIntervalSeconds = kCheckIntervalSeconds;
    };

    DesktopUpdateFramework(updates::UpdateUserDriver& driver, Environment environment);
    ~DesktopUpdateFramework() override;

    Result<void, updates::FrameworkError> start() override;
    void setAutomaticallyDownloadsUpdates(bool enabled) override;
    bool automaticallyChecksForUpdates() const override;
    bool canCheckForUpdates() const override;
    void checkForUpdates() override;

    enum class Phase { check, download, install };
    // A controller error as the framework reports it in `phase`.
    static updates::FrameworkError frameworkError(const updates::UpdateError& error, Phase phase);
    // The offered item for a manifest.
    static updates::UpdateItem itemFor(const DesktopUpdateController::Manifest& manifest);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace velmora
