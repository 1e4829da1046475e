// The installer with real processes on temporary folders: a stand-in
// application installs a sealed bundle over itself and exits; the installer
// waits for it, exchanges the bundles and starts the new one. Killed at any
// step, the bundle's path holds one whole bundle, the old or the new.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/ChildProcess.h"
#include "base/InfoPlist.h"
#include "support/TempDir.h"
#include "updates/DesktopUpdateInstaller.h"
#include "updates/UpdatesTestSupport.h"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class UpdateInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        current_ = folder_.path() / "Applications" / "Velmora.app";
        next_ = folder_.path() / "staging" / "extracted" / "Velmora.app";
        makeBundle(current_, "1.0.0");
        makeBundle(next_, "1.2.0");
        fs::create_directories(marks_);
    }

    // A sealed bundle whose executable is the test helper.
    static void makeBundle(const fs::path& bundle, const std::string& version) {
        writeText(bundle / "Info.plist", infoPlist(kBundleIdentifier, version));
        writeText(bundle / "Resources" / "web" / "index.html", "<p>" + version + "</p>");
        fs::copy_file(VELMORA_TEST_INSTALLER_HELPER, bundle / "velmora-desktop");
        fs::permissions(bundle / "velmora-desktop", fs::perms(0755));
        sealBundle(bundle);
    }

    // The version of the whole bundle at `bundle`; empty when it is not one.
    static std::string wholeBundleVersion(const fs::path& bundle) {
        if (!updates::CodeSealVerifier(releaseKey()).verify(bundle, std::string(kBundleIdentifier), std::string(kTeam))) {
            return "";
        }
        auto info = InfoPlist::load(bundle / "Info.plist");
        return info ? info->string("CFBundleShortVersionString").value_or("") : "";
    }

    bool marked(const std::string& name) const { return fs::exists(marks_ / name); }
    bool waitForMark(const std::string& name, double seconds = 30) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (marked(name)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return marked(name);
    }

    // Runs the stand-in application from the current bundle; returns once
    // it has exited.
    void runApplication(const std::string& killAt = "") {
        ChildProcess::Options options;
        options.executable = current_ / "velmora-desktop";
        options.arguments = {"--act-as-app", current_.string(), next_.string(), "1.2.0"};
        options.environment = {{"VELMORA_TEST_MARKS", marks_.string()}, {"PATH", "/usr/bin:/bin"}};
        if (!killAt.empty()) options.environment.emplace_back("VELMORA_TEST_KILL_AT", killAt);
        auto app = ChildProcess::launch(options, nullptr);
        ASSERT_TRUE(app);
        ASSERT_TRUE((*app)->waitUntilExit(30));
    }

    TempDir folder_;
    fs::path current_;
    fs::path next_;
    fs::path marks_ = folder_.path() / "marks";
};

TEST_F(UpdateInstallerTest, InstallsOnceTheApplicationHasExited) {
    runApplication();
    ASSERT_TRUE(marked("installer-started"));
    ASSERT_TRUE(waitForMark("relaunched"));
    EXPECT_EQ(wholeBundleVersion(current_), "1.2.0");
    // The old bundle waits beside it for the new application's clean-up.
    const fs::path previous = DesktopUpdateInstaller::incomingPath(current_);
    EXPECT_EQ(previous.filename(), ".Velmora.app.update");
    EXPECT_EQ(wholeBundleVersion(previous), "1.0.0");
    DesktopUpdateInstaller::removeLeftovers(current_, folder_.path() / "staging");
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_FALSE(fs::exists(folder_.path() / "staging"));
    EXPECT_EQ(wholeBundleVersion(current_), "1.2.0");
}

TEST_F(UpdateInstallerTest, KilledAtAnyStepLeavesOneWholeBundle) {
    struct Row {
        const char* step;
        const char* expected;  // the version at the bundle's path afterwards
    };
    const Row rows[] = {
        {"copy", "1.0.0"},  {"copy-file:2", "1.0.0"}, {"check", "1.0.0"},    {"probe", "1.0.0"},
        {"launch", "1.0.0"}, {"wait", "1.0.0"},       {"exchange", "1.0.0"}, {"relaunch", "1.2.0"},
    };
    for (const Row& row : rows) {
        fs::remove_all(folder_.path() / "Applications");  // a fresh installation for each step
        fs::remove_all(marks_);
        fs::create_directories(marks_);
        makeBundle(current_, "1.0.0");
        runApplication(row.step);
        std::string step = row.step;
        step = step.substr(0, step.find(':'));
        ASSERT_TRUE(waitForMark("killed-" + step)) << row.step;
        // The killed process is gone at once; give a racing installer no
        // chance to be overlooked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(wholeBundleVersion(current_), row.expected) << row.step;
        EXPECT_FALSE(marked("relaunched")) << row.step;
    }
}

TEST_F(UpdateInstallerTest, RefusedExchangeTouchesNothing) {
    DesktopUpdateInstaller::Environment environment;
    environment.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    environment.executable = current_ / "velmora-desktop";
    DesktopUpdateInstaller installer(environment);
    DesktopUpdateController::InstallationPlan plan;
    plan.manifest.payload.version = "1.2.0";
    plan.currentApplicationURL = current_;
    plan.applicationURL = next_;
    auto refused = installer.install(plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), updates::UpdateError::Case::installationNotAllowed);
    EXPECT_EQ(refused.error().cause().systemError, EINVAL);
    EXPECT_EQ(wholeBundleVersion(current_), "1.0.0");
    EXPECT_FALSE(fs::exists(DesktopUpdateInstaller::incomingPath(current_)));
    std::size_t items = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(current_.parent_path())) ++items;
    EXPECT_EQ(items, 1u);  // no probe or copy left behind

    // A copy that fails its check goes too, with the check's error.
    environment.exchange = nullptr;
    environment.checkBundle = [](const fs::path&, const DesktopUpdateController::Manifest&) -> updates::UpdateResult<void> {
        return updates::failure(updates::UpdateError::Case::bundleSignatureInvalid);
    };
    auto unchecked = DesktopUpdateInstaller(environment).install(plan);
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error().kind(), updates::UpdateError::Case::bundleSignatureInvalid);
    EXPECT_FALSE(fs::exists(DesktopUpdateInstaller::incomingPath(current_)));

    // An executable outside the bundle cannot be the installer.
    environment.executable = "/usr/bin/true";
    auto outside = DesktopUpdateInstaller(environment).install(plan);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind(), updates::UpdateError::Case::installationNotAllowed);
}

TEST_F(UpdateInstallerTest, InstallerRefusesOtherPairs) {
    // Only the bundle and its own sibling, and only with a pidfd to wait on.
    EXPECT_EQ(DesktopUpdateInstaller::runInstallerProcess({current_.string(), (folder_.path() / "x").string(), "velmora-desktop"}), 2);
    EXPECT_EQ(DesktopUpdateInstaller::runInstallerProcess({current_.string(),
                                                          DesktopUpdateInstaller::incomingPath(current_).string(),
                                                          "../velmora-desktop"}),
              2);
    EXPECT_EQ(DesktopUpdateInstaller::runInstallerProcess({"relative.app", ".relative.app.update", "x"}), 2);
    EXPECT_EQ(DesktopUpdateInstaller::runInstallerProcess({current_.string()}), 2);
    EXPECT_EQ(wholeBundleVersion(current_), "1.0.0");
}

TEST_F(UpdateInstallerTest, CopiesABundleWithManyFolders) {
    // The copy holds open only the folders on its way down: a bundle of two
    // hundred folders is copied whole under a limit of sixteen descriptors.
    for (const auto& [path, contents] : manyFolders(100)) writeText(next_ / path, contents);
    sealBundle(next_);
    // Folders keep their modes too.
    fs::permissions(next_ / "Resources/node_modules/package-7", fs::perms(0750));
    const fs::path incoming = DesktopUpdateInstaller::incomingPath(current_);
    std::string copied;
    mode_t folderMode = 0;
    DesktopUpdateInstaller::Environment environment;
    environment.executable = current_ / "velmora-desktop";
    environment.checkBundle = [](const fs::path& bundle, const DesktopUpdateController::Manifest&) {
        return updates::CodeSealVerifier(releaseKey()).verify(bundle, std::string(kBundleIdentifier), std::string(kTeam));
    };
    environment.onStep = [&](std::string_view step) {
        if (step != "probe") return;
        copied = wholeBundleVersion(incoming);
        folderMode = modeOf(incoming / "Resources/node_modules/package-7");
    };
    // Refused at the probe, so that no installer starts.
    environment.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    DesktopUpdateController::InstallationPlan plan;
    plan.manifest.payload.version = "1.2.0";
    plan.currentApplicationURL = current_;
    plan.applicationURL = next_;
    updates::UpdateResult<void> installed;
    {
        DescriptorLimit limit(16);
        installed = DesktopUpdateInstaller(environment).install(plan);
    }
    EXPECT_EQ(copied, "1.2.0");
    EXPECT_EQ(folderMode, 0750u);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().cause().systemError, EINVAL) << installed.error().description();
    EXPECT_EQ(wholeBundleVersion(current_), "1.0.0");
}

}  // namespace
}  // namespace velmora
