// velmora-desktop: the application.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppIdentity.h"
#include "app/CommandLine.h"
#include "app/ShellMain.h"
#include "base/Bundle.h"
#include "base/ChildPipe.h"
#include "updates/DesktopUpdateInstaller.h"

int main(int argc, char** argv) {
    // Started from a downloaded update to install it once this application
    // has quit: nothing of the application runs in that process.
    if (argc >= 2 && std::string_view(argv[1]) == velmora::DesktopUpdateInstaller::kInstallArgument) {
        return velmora::DesktopUpdateInstaller::runInstallerProcess(std::vector<std::string>(argv + 2, argv + argc));
    }
    // --help, --version and options it does not know are answered before
    // anything of the application starts (no display, data folder or bus).
    using velmora::app::CommandLine;
    const std::vector<std::string> arguments(argv, argv + argc);
    const CommandLine::Request request = CommandLine::read(arguments);
    // scripts/run passes its arguments on: the texts then name the command
    // the user typed, and it asks for the command line to be checked before
    // it starts a virtual display.
    const char* commandName = std::getenv(CommandLine::kCommandNameVariable);
    if (request.action == CommandLine::Action::Start) {
        const char* checkOnly = std::getenv(CommandLine::kCheckOnlyVariable);
        if (checkOnly && std::string_view(checkOnly) == "1") return 0;
    } else {
        const std::string program =
            commandName && *commandName ? std::string(commandName) : CommandLine::programName(arguments);
        if (request.action == CommandLine::Action::Refuse) {
            std::fputs(CommandLine::refusalText(program, request.refused).c_str(), stderr);
            return CommandLine::kRefusedStatus;
        }
        const std::optional<velmora::Bundle> bundle = velmora::Bundle::main();
        const velmora::InfoPlist* info = bundle ? &bundle->info() : nullptr;
        const std::string text = request.action == CommandLine::Action::ShowHelp
                                     ? CommandLine::helpText(program, velmora::app::AppIdentity::resolve(info))
                                     : CommandLine::versionText(info);
        return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    }
    // A peer that went away (the browser engine, an agent on a pipe) makes a
    // write fail with EPIPE instead of ending the application. Set before any
    // thread starts, so every thread has it.
    velmora::child_pipe::ignoreSigpipeInProcess();
    return velmora::app::runShell(argc, argv);
}
