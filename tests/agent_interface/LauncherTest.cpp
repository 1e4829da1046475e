// Launcher files and the command-line link, on a scratch home and install
// folder.
#include <sys/stat.h>

#include <cstdio>

#include "AutomationTestSupport.h"
#include "base/PrivateFiles.h"
#include "support/StoreFileFaults.h"

namespace velmora::testing {
namespace {

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string readText(const fs::path& path) {
    auto text = files::readBounded(path, 1 << 20);
    return text ? *text : "<unreadable>";
}

class LauncherTest : public AutomationTest {
protected:
    fs::path tool() const { return bundleRoot() / "Resources" / "app" / "bin" / "velmora"; }
    fs::path installFolder() const { return home() / "bin"; }
    fs::path link() const { return installFolder() / "velmora"; }
    static Json error(const char* code) { return DesktopAutomationHost::managementError(code); }
    Json linked() const {
        return {{"ok", true}, {"installed", true}, {"cliLinkPath", link().string()}, {"targetPath", tool().string()}};
    }
    Json occupied() const {
        Json result = error("CLI_PATH_OCCUPIED");
        result["error"]["path"] = link().string();
        return result;
    }
};

TEST_F(LauncherTest, WritesTheLauncherFilesAndTheFirstStartMarker) {
    makeHost();
    ASSERT_TRUE(host_->restore().ok());
    EXPECT_FALSE(host_->enabled());
    EXPECT_EQ(json::parse(readText(supportFolder() / "launcher.json")),
              (Json{{"supportDirectory", applicationSupport().string()}, {"appPath", bundleRoot().string()}}));
    EXPECT_EQ(modeOf(supportFolder() / "launcher.json"), 0600u);
    EXPECT_EQ(modeOf(applicationSupport() / "bin"), 0700u);
    EXPECT_EQ(modeOf(supportFolder()), 0700u);
    EXPECT_EQ(modeOf(host_->launcherPath()), 0755u);
    EXPECT_EQ(readText(host_->launcherPath()),
              "#!/bin/sh\nset -eu\nexec '" + (bundleRoot() / "Resources/runtime/node").string() + "' '" +
                  (bundleRoot() / "Resources/agent-interface/mcp-launcher.cjs").string() + "' '" +
                  (supportFolder() / "launcher.json").string() + "'\n");
    // Never switched on: the marker keeps it off.
    EXPECT_EQ(readText(supportFolder() / "off"), "disabled");
    EXPECT_EQ(modeOf(supportFolder() / "off"), 0600u);
    EXPECT_EQ(host_->genericMcpJson(), "{\n  \"mcpServers\": {\n    \"velmora\": {\n      \"args\": [],\n      \"command\": \"" +
                                           host_->launcherPath().string() + "\"\n    }\n  }\n}");
    // With the marker already there it is not rewritten.
    const ino_t marker = inodeOf(supportFolder() / "off");
    ASSERT_TRUE(host_->prepareLauncher().ok());
    EXPECT_EQ(inodeOf(supportFolder() / "off"), marker);
    // The link came with it.
    EXPECT_EQ(fs::read_symlink(link()), tool());

    // Switched on, a fresh folder gets no marker.
    fs::remove_all(supportFolder());
    defaults_->set("VelmoraAgentOperationsEnabled", true);
    ASSERT_TRUE(host_->prepareLauncher().ok());
    EXPECT_FALSE(fs::exists(supportFolder() / "off"));
}

// The temporary files of writes of launcher.json, the off marker and
// bin/velmora-mcp cut off by a killed process go at the next start, whether
// or not the files themselves are rewritten; nothing else beside them does.
TEST_F(LauncherTest, EveryStartRemovesTheLeftoversOfCutOffWritesOfItsFiles) {
    makeHost();
    ASSERT_TRUE(host_->restore().ok());
    const StoreLeftovers launcher(supportFolder(), "launcher.json");
    const StoreLeftovers marker(supportFolder(), "off");
    const StoreLeftovers script(applicationSupport() / "bin", "velmora-mcp");
    ASSERT_TRUE(host_->restore().ok());
    launcher.expectOnlyLeftoversRemoved();
    marker.expectOnlyLeftoversRemoved();
    script.expectOnlyLeftoversRemoved();
}

TEST_F(LauncherTest, TheLauncherRunsUnderShWithAnApostropheInItsPath) {
    showPage();
    const fs::path support = temp_ / "it's support";
    fs::create_directories(support);
    host_ = DesktopAutomationHost::make(environment(), support);
    ASSERT_TRUE(host_->prepareLauncher().ok());
    EXPECT_NE(readText(host_->launcherPath()).find("it'\"'\"'s support"), std::string::npos);
    // Quoted for the shell by hand, the way a client would start it.
    std::string command = "sh '";
    for (char c : host_->launcherPath().string()) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    EXPECT_EQ(::pclose(pipe), 0);
    auto printed = json::parse(output);
    ASSERT_TRUE(printed) << output;
    EXPECT_EQ((*printed)["launcher"]["supportDirectory"], support.string());
}

TEST_F(LauncherTest, UnfitPlacesFailThePreparation) {
    makeHost();
    const fs::path elsewhere = temp_ / "elsewhere";
    fs::create_directories(elsewhere);
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"support folder 0755", [&] { fs::permissions(supportFolder(), fs::perms(0755)); }},
        {"launcher folder of another user", [&] { ASSERT_EQ(::chown((applicationSupport() / "bin").c_str(), 4242, 4242), 0); }},
        {"launcher.json a link", [&] { fs::remove(supportFolder() / "launcher.json"); fs::create_symlink(elsewhere / "x", supportFolder() / "launcher.json"); }},
        {"launcher a folder", [&] { fs::remove(host_->launcherPath()); fs::create_directory(host_->launcherPath()); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(applicationSupport());
        ASSERT_TRUE(host_->prepareLauncher().ok()) << c.name;
        c.arrange();
        auto refused = host_->prepareLauncher();
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error(), (DesktopAutomationHost::InterfaceError{"POSIX", EACCES})) << c.name;
        EXPECT_FALSE(host_->enable().ok()) << c.name;
    }
    EXPECT_FALSE(fs::exists(elsewhere / "x"));

    auto env = environment();
    env.resourceFolder.reset();
    host_ = DesktopAutomationHost::make(std::move(env), applicationSupport());
    auto refused = host_->prepareLauncher();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (DesktopAutomationHost::InterfaceError{"POSIX", ENOENT}));
}

TEST_F(LauncherTest, TheLinkIsWrittenOnlyWhereItMay) {
    makeHost();
    const fs::path foreignTool = temp_ / "foreign" / "velmora";
    temp_.write("foreign/velmora", "#!/bin/sh\n");
    const fs::path otherCopy = temp_ / "Old.app" / "Resources" / "app" / "bin" / "velmora";
    temp_.write("Old.app/Resources/app/bin/velmora", "#!/bin/sh\n");
    auto pointAt = [&](const fs::path& target) {
        fs::remove(link());
        fs::create_symlink(target, link());
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool force;
        bool expectLinked;  // else CLI_PATH_OCCUPIED
        bool untouched;     // the same link as before
    } cases[] = {
        {"nothing there", [&] { fs::remove(link()); }, false, true, false},
        {"already at this tool", [&] { pointAt(tool()); }, false, true, true},
        {"already at this tool, relative", [&] { pointAt(fs::relative(tool(), installFolder())); }, false, true, true},
        {"dangling", [&] { pointAt(temp_ / "gone" / "velmora"); }, false, true, false},
        {"another copy", [&] { pointAt(otherCopy); }, false, true, false},
        {"the user's own tool", [&] { pointAt(foreignTool); }, false, false, true},
        {"the user's own tool, forced", [&] { pointAt(foreignTool); }, true, true, false},
        {"a file", [&] { fs::remove(link()); temp_.write("home/bin/velmora", "mine"); }, false, false, true},
        {"a file, forced", [&] { fs::remove(link()); temp_.write("home/bin/velmora", "mine"); }, true, false, true},
    };
    for (const auto& c : cases) {
        c.arrange();
        const ino_t before = inodeOf(link());
        EXPECT_EQ(host_->ensureCliInstalled(c.force), c.expectLinked ? linked() : occupied()) << c.name;
        if (c.untouched) {
            EXPECT_EQ(inodeOf(link()), before) << c.name;
        } else {
            EXPECT_EQ(fs::read_symlink(link()), tool()) << c.name;
        }
    }
    // No temporary link is left behind.
    for (const auto& entry : fs::directory_iterator(installFolder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".velmora.")) << entry.path();
    }

    fs::permissions(tool(), fs::perms(0644));
    EXPECT_EQ(host_->ensureCliInstalled(true), error("APP_NOT_READY"));
}

TEST_F(LauncherTest, ValidationEnvironmentsKeepOutOfTheHome) {
    const auto plist = [](const std::string& entries) {
        return InfoPlist::parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>").value();
    };
    const fs::path homeLink = home() / ".local" / "bin" / "velmora";
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string info;
        bool refused;
    } cases[] = {
        {"plain", {}, "", false},
        {"a validation namespace", {{"VELMORA_VALIDATION_NAMESPACE", "VV1"}}, "", true},
        {"an agents home", {{"VELMORA_EXTERNAL_AGENTS_HOME", ""}}, "", true},
        {"an isolated build", {}, "<key>VelmoraIsolatedValidation</key><true/>", true},
        {"an isolated development build", {},
         "<key>VelmoraIsolatedValidation</key><true/><key>VelmoraDesktopDev</key><true/>", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(home() / ".local");
        variables_ = c.variables;
        variables_["TMPDIR"] = tmp().string();
        info_ = plist(c.info);
        makeHost();
        const Json result = host_->ensureCliInstalled(false);
        if (c.refused) {
            EXPECT_EQ(result, error("ISOLATED_VALIDATION")) << c.name;
            EXPECT_FALSE(fs::exists(home() / ".local")) << c.name;
        } else {
            EXPECT_EQ(result["cliLinkPath"], homeLink.string()) << c.name;
            EXPECT_EQ(fs::read_symlink(homeLink), tool()) << c.name;
            EXPECT_EQ(modeOf(home() / ".local"), 0755u) << c.name;
            EXPECT_EQ(modeOf(home() / ".local" / "bin"), 0755u) << c.name;
        }
    }
    // A named install folder wins over the namespace, and .local is not made.
    fs::remove_all(home() / ".local");
    variables_ = {{"VELMORA_VALIDATION_NAMESPACE", "VV1"}, {"VELMORA_CLI_INSTALL_DIR", installFolder().string()}};
    makeHost();
    EXPECT_EQ(host_->ensureCliInstalled(false), linked());
    EXPECT_FALSE(fs::exists(home() / ".local"));
    // A named folder that is a file fails.
    variables_["VELMORA_CLI_INSTALL_DIR"] = (temp_ / "Velmora.app" / "Resources" / "web" / "index.html").string();
    makeHost();
    EXPECT_EQ(host_->ensureCliInstalled(false), error("CLI_INSTALL_FAILED"));
}

TEST_F(LauncherTest, TheMenuReportsInASheet) {
    makeHost();
    host_->installCliFromMenu();
    ASSERT_EQ(sheets_.sheets.size(), 1u);
    EXPECT_EQ(sheets_.sheets.front().content.messageText, "velmora Command Line Tool Installed");
    EXPECT_EQ(sheets_.sheets.front().content.style, platform::PromptStyle::Informational);
    ASSERT_EQ(sheets_.sheets.front().content.buttons.size(), 1u);
    EXPECT_EQ(sheets_.sheets.front().content.buttons[0].title, "OK");
    sheets_.click(0);

    fs::remove(link());
    temp_.write("home/bin/velmora", "mine");
    host_->installCliFromMenu();
    ASSERT_EQ(sheets_.sheets.size(), 1u);
    EXPECT_EQ(sheets_.sheets.front().content.messageText, "Could not install velmora Command Line Tool");
    EXPECT_EQ(sheets_.sheets.front().content.informativeText, "Check the desktop app, then retry.");
    EXPECT_EQ(sheets_.sheets.front().content.style, platform::PromptStyle::Warning);
}

}  // namespace
}  // namespace velmora::testing
