// velmora-desktop: the application.
#include <string>
#include <string_view>
#include <vector>

#include "app/ShellMain.h"
#include "base/ChildPipe.h"
#include "updates/DesktopUpdateInstaller.h"

int main(int argc, char** argv) {
    // Started from a downloaded update to install it once this application
    // has quit: nothing of the application runs in that process.
    if (argc >= 2 && std::string_view(argv[1]) == velmora::DesktopUpdateInstaller::kInstallArgument) {
        return velmora::DesktopUpdateInstaller::runInstallerProcess(std::vector<std::string>(argv + 2, argv + argc));
    }
    // A peer that went away (the browser engine, an agent on a pipe) makes a
    // write fail with EPIPE instead of ending the application. Set before any
    // thread starts, so every thread has it.
    velmora::child_pipe::ignoreSigpipeInProcess();
    return velmora::app::runShell(argc, argv);
}
