#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace velmora::app {
namespace {

TEST(CommandLine, DecidesFromTheFirstArgumentThatDecides) {
    using A = CommandLine::Action;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        A action;
        std::string refused;
    };
    const Case cases[] = {
        {"no arguments", {"velmora-desktop"}, A::Start, ""},
        {"no program name either", {}, A::Start, ""},
        {"the launch options", {"x", "--velmora-agent-background", "--velmora-owner-experiment"}, A::Start, ""},
        {"the update's relaunch", {"x", "--velmora-update-relaunched"}, A::Start, ""},
        {"a sign-in link", {"x", "velmora:oauth?code=1&state=2"}, A::Start, ""},
        {"a link beside a launch option", {"x", "--velmora-agent-background", "https://example.com/"}, A::Start, ""},
        {"other arguments that are not options", {"x", "notes.txt", "-"}, A::Start, ""},
        {"options after -- are not options", {"x", "--", "--help", "--bogus"}, A::Start, ""},
        {"--help", {"x", "--help"}, A::ShowHelp, ""},
        {"-h", {"x", "-h"}, A::ShowHelp, ""},
        {"help after a launch option and a link", {"x", "--velmora-agent-background", "velmora:x", "-h"}, A::ShowHelp, ""},
        {"--version", {"x", "--version"}, A::ShowVersion, ""},
        {"the first of help and version", {"x", "--version", "--help"}, A::ShowVersion, ""},
        {"an unknown long option", {"x", "--bogus"}, A::Refuse, "--bogus"},
        {"an unknown short option", {"x", "-v"}, A::Refuse, "-v"},
        {"a launch option with a value", {"x", "--velmora-agent-background=1"}, A::Refuse, "--velmora-agent-background=1"},
        {"--help with a value", {"x", "--help=all"}, A::Refuse, "--help=all"},
        {"a launch option written differently", {"x", "--Velmora-Agent-Background"}, A::Refuse, "--Velmora-Agent-Background"},
        {"an unknown option before --help", {"x", "--bogus", "--help"}, A::Refuse, "--bogus"},
        {"--help before an unknown option", {"x", "--help", "--bogus"}, A::ShowHelp, ""},
        {"the installer's argument out of its place", {"x", "--velmora-agent-background", "--velmora-install-update"},
         A::Refuse, "--velmora-install-update"},
    };
    for (const Case& c : cases) {
        const CommandLine::Request request = CommandLine::read(c.arguments);
        EXPECT_EQ(request.action, c.action) << c.name;
        EXPECT_EQ(request.refused, c.refused) << c.name;
    }
}

TEST(CommandLine, VersionComesFromInfoPlist) {
    const auto plist = [](const std::string& entries) {
        auto parsed = InfoPlist::parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                                       entries + "</dict></plist>");
        EXPECT_TRUE(parsed.ok());
        return parsed.ok() ? parsed.value() : InfoPlist{};
    };
    struct Case {
        const char* name;
        std::string entries;
        std::string expected;
    };
    const Case cases[] = {
        {"version and build",
         "<key>CFBundleDisplayName</key><string>Velmora</string>"
         "<key>CFBundleShortVersionString</key><string>1.4.2</string><key>CFBundleVersion</key><string>87</string>",
         "Velmora 1.4.2 (build 87)\n"},
        {"no build number",
         "<key>CFBundleDisplayName</key><string>Velmora</string>"
         "<key>CFBundleShortVersionString</key><string>1.4.2</string>",
         "Velmora 1.4.2\n"},
        {"an empty build number", "<key>CFBundleShortVersionString</key><string>3</string><key>CFBundleVersion</key><string></string>",
         "Local App 3\n"},
        {"a build number that is not a string",
         "<key>CFBundleShortVersionString</key><string>3</string><key>CFBundleVersion</key><integer>9</integer>",
         "Local App 3\n"},
        {"nothing", "", "Local App 0\n"},
    };
    for (const Case& c : cases) {
        const InfoPlist info = plist(c.entries);
        EXPECT_EQ(CommandLine::versionText(&info), c.expected) << c.name;
    }
    EXPECT_EQ(CommandLine::versionText(nullptr), "Local App 0\n") << "no bundle";
}

TEST(CommandLine, TextsNameTheProgramAndWhatIsWrong) {
    EXPECT_EQ(CommandLine::programName({"/opt/Velmora.app/velmora-desktop", "--help"}), "velmora-desktop");
    EXPECT_EQ(CommandLine::programName({}), "velmora-desktop");
    EXPECT_EQ(CommandLine::programName({""}), "velmora-desktop");

    EXPECT_EQ(CommandLine::refusalText("velmora-desktop", "--bogus"),
              "velmora-desktop: unknown option '--bogus'\nTry 'velmora-desktop --help' for the options it accepts.\n");

    AppIdentity::Values identity;
    identity.displayName = "Velmora";
    const std::string help = CommandLine::helpText("velmora-desktop", identity);
    EXPECT_EQ(help.rfind("Usage: velmora-desktop ", 0), 0u) << help;
    // Every option it accepts from a user is listed.
    for (const char* option : {"--help", "-h", "--version", "--velmora-agent-background", "--velmora-owner-experiment"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    EXPECT_NE(help.find("Starts Velmora."), std::string::npos) << help;
}

}  // namespace
}  // namespace velmora::app
