// What the application's command line asks for, decided in main() before
// anything of the application starts: a request for help or for the version,
// and an option the application does not know, are answered there and the
// process ends, without a display, the data folder or the desktop bus.
//
// Accepted:
// - "-h" and "--help": the options, on standard output; exit status 0.
// - "--version": the name and version from the bundle's Info.plist, on
//   standard output; exit status 0.
// - the launch options the application reads: "--velmora-agent-background"
//   (AppDelegate), "--velmora-owner-experiment" (the sidecar's environment,
//   validation build) and "--velmora-update-relaunched" (passed by the
//   update installer, not shown in the help).
// - arguments that are not options: the ones that are links (the sign-in
//   callback) go to the application, or to the instance already running;
//   the others are left alone, as before.
// - "--": every argument after it is not an option.
// Anything else that starts with "-" is refused: a message on standard error
// and exit status 2. The first argument that decides wins, left to right.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/AppIdentity.h"
#include "base/InfoPlist.h"

namespace velmora::app {

class CommandLine {
public:
    enum class Action { Start, ShowHelp, ShowVersion, Refuse };

    struct Request {
        Action action = Action::Start;
        // With Refuse: the argument refused.
        std::string refused;
    };

    static constexpr int kRefusedStatus = 2;

    // Set by scripts/run, which hands its arguments to the application: the
    // name the texts give the command ("scripts/run"), and "1" to have the
    // command line answered (help, version, a refusal) or found good (exit
    // status 0) without starting.
    static constexpr const char* kCommandNameVariable = "VELMORA_COMMAND_NAME";
    static constexpr const char* kCheckOnlyVariable = "VELMORA_CHECK_COMMAND_LINE";

    // `arguments` are the process's, the program name first.
    static Request read(const std::vector<std::string>& arguments);

    // The name the texts call the program: the last component of argv[0],
    // "velmora-desktop" when there is none.
    static std::string programName(const std::vector<std::string>& arguments);
    static std::string helpText(std::string_view program, const AppIdentity::Values& identity);
    // "<display name> <CFBundleShortVersionString> (build <CFBundleVersion>)";
    // without a build number, no parenthesis. `info` may be null (no bundle).
    static std::string versionText(const InfoPlist* info);
    static std::string refusalText(std::string_view program, std::string_view refused);

    CommandLine() = delete;
};

}  // namespace velmora::app
