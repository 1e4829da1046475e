/*
 * Sorts the process's arguments into one request and builds the texts that answer it. Reading
 * walks the arguments from left to right and stops at the first one that decides; the text
 * functions only return strings, so printing and exiting are left to the caller. No state is kept
 * between calls.
 */
#include "app/CommandLine.h"

#include <array>
#include <filesystem>

#include "app/AppDelegate.h"
#include "sidecar/DesktopSidecarEnvironment.h"
#include "updates/DesktopUpdateInstaller.h"

namespace velmora::app {

namespace {

// Compares whole arguments, so a launch option with anything appended, such as "=1", does not
// match and is refused by read().
bool isLaunchOption(std::string_view argument) {
    const std::array<std::string_view, 3> options{AppDelegate::kBackgroundArgument,
                                                  DesktopSidecarEnvironment::kOwnerExperimentArgument,
                                                  DesktopUpdateInstaller::kRelaunchedArgument};
    for (std::string_view option : options) {
        if (argument == option) return true;
    }
    return false;
}

}  // namespace

CommandLine::Request CommandLine::read(const std::vector<std::string>& arguments) {
    // Starts at 1 to skip the program name; an empty vector never enters the loop and comes out as
    // Start.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--") break;
        // Not an option: a link, or something left alone ("-" is a name too).
        if (argument.size() < 2 || argument[0] != '-') continue;
        if (argument == "-h" || argument == "--help") return {Action::ShowHelp, {}};
        if (argument == "--version") return {Action::ShowVersion, {}};
        // A launch option does not settle the request: a "--help" after it still shows the help.
        if (isLaunchOption(argument)) continue;
        // The refused text is copied, because `argument` is only a view into the caller's vector.
        return {Action::Refuse, std::string(argument)};
    }
    // Reached when nothing decided, or after "--"; the default Request means Start with no refused
    // argument.
    return {};
}

std::string CommandLine::programName(const std::vector<std::string>& arguments) {
    if (!arguments.empty()) {
        // "/opt/app/tool" gives "tool"; a path ending in a slash has an empty filename and falls
        // through to the fixed name.
        std::string name = std::filesystem::path(arguments.front()).filename().string();
        if (!name.empty()) return name;
    }
    return "velmora-desktop";
}

std::string CommandLine::helpText(std::string_view program, const AppIdentity::Values& identity) {
    const std::string name(program);
    std::string text = "Usage: " + name + " [OPTION...] [LINK...]\n\n";
    text += "Starts " + identity.displayName + ". When it is running already, brings its window forward\n";
    text += "and hands it the links given (such as a sign-in page's link back).\n\n";
    text += "Options:\n";
    text += "  -h, --help                    print this help and exit\n";
    text += "      --version                 print the version and exit\n";
    // The option is spelled from the same constant that isLaunchOption() compares with, so the
    // help cannot drift from what is accepted.
    text += "      " + std::string(AppDelegate::kBackgroundArgument) + "\n";
    text += "                                start behind other windows, without taking the focus\n";
    text += "      " + std::string(DesktopSidecarEnvironment::kOwnerExperimentArgument) + "\n";
    text += "                                run the agent as the owner's experiment (validation\n";
    text += "                                build only; ignored by other builds)\n";
    return text;
}

std::string CommandLine::versionText(const InfoPlist* info) {
    const AppIdentity::Values identity = AppIdentity::resolve(info);
    std::string text = identity.displayName + " " + identity.version;
    if (info) {
        // An empty build number counts as none, which avoids printing "(build )".
        if (auto build = info->string("CFBundleVersion"); build && !build->empty()) text += " (build " + *build + ")";
    }
    return text + "\n";
}

std::string CommandLine::refusalText(std::string_view program, std::string_view refused) {
    const std::string name(program);
    return name + ": unknown option '" + std::string(refused) + "'\nTry '" + name +
           " --help' for the options it accepts.\n";
}

}  // namespace velmora::app
