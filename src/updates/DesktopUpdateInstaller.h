// Installs a downloaded, checked application bundle in place of the running
// one, and never leaves the application unrunnable: at every moment the
// bundle's path holds one whole bundle, the old or the new.
//
// In the application (`install`, on a background thread):
//   1. the new bundle is copied beside the current one, as
//      ".<bundle name>.update" in the same folder (so on the same file
//      system), every file and folder synced;
//   2. the copy's code seal and Info.plist are checked again;
//   3. the file system is asked whether it can exchange two names in one
//      step (renameat2 with RENAME_EXCHANGE); when it cannot, the copy goes
//      and nothing else is touched;
//   4. an installer process is started from the copy's executable, holding a
//      pidfd of this process. It outlives the application.
// In the installer process (`runInstallerProcess`, from main()):
//   5. it waits until the application has exited (poll on the pidfd: there
//      is no time limit, the application decides when it quits);
//   6. it exchanges the copy and the bundle in one step, syncs the folder,
//      and becomes the new application (exec) with "--velmora-update-relaunched".
//      Should the exchange fail, nothing was touched and it starts the
//      application that is still in place.
// The new application, seeing that argument, removes the old bundle (now
// the ".update" name) and the update's staging folder
// (`removeLeftovers`). There is no journal and no confirmation protocol.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/DesktopUpdateController.h"

namespace velmora {

class DesktopUpdateInstaller {
public:
    static constexpr std::string_view kInstallArgument = "--velmora-install-update";
    static constexpr std::string_view kRelaunchedArgument = "--velmora-update-relaunched";

    // Exchanges two names in one step (renameat2 with RENAME_EXCHANGE); 0 or
    // an errno.
    using Exchange = std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)>;

    struct Environment {
        // Checks a bundle against the plan's manifest (Info.plist, code seal).
        std::function<updates::UpdateResult<void>(const std::filesystem::path& bundle,
                                                  const DesktopUpdateController::Manifest& manifest)>
            checkBundle;
        // The running executable; empty: this process's own.
        std::filesystem::path executable;
        // The installer's and the new application's environment; empty: this
        // process's own.
        std::vector<std::pair<std::string, std::string>> environment;
        // Empty: renameat2.
        Exchange exchange;
        // Called before each step by name ("copy", "check", "probe",
        // "launch" here; "wait", "exchange", "relaunch" in the installer
        // process). Tests stop the process there.
        std::function<void(std::string_view step)> onStep;
    };

    explicit DesktopUpdateInstaller(Environment environment);

    // Steps 1-4. Errors: the copy's file-system errors as
    // installationNotAllowed with the errno as cause; the checks' own
    // errors; installationNotAllowed when the file system cannot exchange
    // or the installer cannot start.
    updates::UpdateResult<void> install(const DesktopUpdateController::InstallationPlan& plan) const;

    // Steps 5-6: `arguments` are what follows kInstallArgument. Returns only
    // when it cannot go on (an exit status).
    static int runInstallerProcess(const std::vector<std::string>& arguments,
                                   const std::function<void(std::string_view step)>& onStep = nullptr,
                                   const Exchange& exchange = nullptr);

    // Where the copy of the new bundle (and later the old bundle) lies.
    static std::filesystem::path incomingPath(const std::filesystem::path& current);
    // Removes the previous bundle left by an installation and the staging
    // folder; for the first start after an update.
    static void removeLeftovers(const std::filesystem::path& current, const std::filesystem::path& staging);

    static int exchangeInOneStep(const std::filesystem::path& a, const std::filesystem::path& b);

private:
    void step(std::string_view name) const {
        if (environment_.onStep) environment_.onStep(name);
    }
    Environment environment_;
};

}  // namespace velmora
