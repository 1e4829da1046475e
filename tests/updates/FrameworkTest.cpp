// The update driver on this build's framework and the signed-manifest
// controller (fake network layer, real archives and seals, fake clock):
// check, offer, download, install, cancellation, the error codes the page
// sees, automatic checks and the first start after an installation.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/linux/LibarchiveZipArchives.h"
#include "support/MainQueueFixture.h"
#include "support/TempDir.h"
#include "updates/DesktopUpdateFramework.h"
#include "updates/DesktopUpdateInstaller.h"
#include "updates/DesktopUpdriftUpdater.h"
#include "updates/UpdatesTestSupport.h"

namespace velmora {
namespace {

using namespace testing;
using Controller = DesktopUpdateController;
namespace fs = std::filesystem;

// Goes into the signed payload and into the fake reply alike, so the download appears to come from
// the place the manifest names.
constexpr const char* kArtifact = "https://updates.example.com/a/Velmora.zip";

// A test arranges the network with offer(), builds controller, framework and driver with make(),
// then steps the driver and pumps the main queue until a state is reached. make() may run several
// times in one test; the network, the defaults and the recorded states and plans carry over from
// one call to the next.
class UpdateFrameworkTest : public FakeClockTest {
public:
    void SetUp() override {
        FakeClockTest::SetUp();
        // The bundle the driver is built on. It is not the one an installation replaces: that is
        // Installed/Velmora.app, set in make().
        writeText(folder_.path() / "Velmora.app" / "Info.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>app.velmora.desktop</string>"
                  "<key>CFBundleShortVersionString</key><string>1.1.0</string>"
                  "<key>VelmoraUpdateFeedURL</key><string>https://updates.example.com/feed.json</string>"
                  "<key>VelmoraUpdateEd25519PublicKey</key><string>" + std::string(kReleasePublicKey) + "</string>"
                  "<key>VelmoraUpdateRequireSignedFeed</key><true/>"
                  "<key>VelmoraUpdateSignatureGraceInterval</key><integer>0</integer>"
                  "<key>VelmoraUpdateVerifyBeforeExtraction</key><true/>"
                  "</dict></plist>");
        // Automatic checks are permitted and the last one is recent, unless
        // a test says otherwise.
        defaults_.set(updates::kFrameworkAutomaticChecksKey, true);
        // Without a recent check on record start() would run a background check of its own, which
        // would disturb the fetch counts and the recorded states. AutomaticChecksEveryDay removes
        // this key to get exactly that.
        defaults_.set(DesktopUpdateFramework::kLastCheckKey, dispatch::nowMillis());
        // Keeps the download a separate step, which the tests begin themselves with download().
        defaults_.set(DesktopUpdriftUpdater::kAutomaticDownloadsKey, false);
    }

    // change runs after both structures are filled and before the controller is made, so edits to
    // the configuration take effect, while a controller set in the environment is overwritten. The
    // returned reference is valid until the next make().
    DesktopUpdriftUpdater& make(const std::function<void(Controller::Configuration&, DesktopUpdateFramework::Environment&)>&
                                    change = nullptr) {
        auto c = testConfiguration(folder_.path() / "staging");
        c.currentApplicationURL = folder_.path() / "Installed" / "Velmora.app";
        c.networking = network_;
        c.archives = platform::makeLibarchiveZipArchives();
        c.codeSignature = std::make_shared<updates::CodeSealVerifier>(releaseKey());
        c.userDefaults = &defaults_;
        DesktopUpdateFramework::Environment environment;
        environment.defaults = &defaults_;
        // Stands in for the real installer: it replaces nothing on disk. The plan is recorded
        // before the failure is returned, so a refused installation leaves an entry in plans_ too.
        environment.installer = [this](const Controller::InstallationPlan& plan) -> updates::UpdateResult<void> {
            plans_.push_back(plan);
            if (installFailure_) return updates::failure(*installFailure_);
            return {};
        };
        // Only counts. The process lives on, which is how a test can play an application that did
        // not quit and call install() again.
        environment.terminateApplication = [this] { ++terminations_; };
        if (change) change(c, environment);
        environment.controller = Controller::make(c);
        controller_ = environment.controller;
        // The old driver is destroyed before the new one is built; assignment alone would have
        // both alive at once on the same defaults.
        driver_.reset();
        driver_ = std::make_unique<DesktopUpdriftUpdater>(
            Bundle::at(folder_.path() / "Velmora.app").value(), defaults_,
            [environment](const std::optional<Bundle>&, const std::optional<Bundle>&, updates::UpdateUserDriver& driver) {
                // The framework comes from the lambda's own copy of the environment, so the
                // factory does not depend on make()'s locals. The two bundle arguments are
                // ignored.
                return std::make_unique<DesktopUpdateFramework>(driver, environment);
            });
        // One entry per change as "state/code". With no code the slash still stands, as in
        // "checking/".
        driver_->setOnChange([this](const Json& s) { states_.push_back(s["state"].get<std::string>() + "/" + s["code"].get<std::string>()); });
        return *driver_;
    }

    // Hash and size are taken from the real archive and must be in the payload before it is
    // signed. Only the fake network is touched, so this works before or after make().
    void offer(const std::string& version) {
        const std::string zip = releaseZip(folder_.path() / "releases", version);
        auto payload = testPayload(version, kArtifact);
        payload.artifactSHA256 = crypto::sha256Hex(zip);
        payload.artifactSize = static_cast<std::int64_t>(zip.size());
        network_->setManifest(signedManifest(payload));
        network_->setArtifact({200, kArtifact, zip, std::nullopt});
    }

    // Every exchange of the fake network waits until the returned lock is
    // released.
    std::unique_lock<std::mutex> holdReplies() {
        // The mutex is locked before the hook is installed, so no reply slips through in between.
        // The hook blocks the thread that replies, which therefore must not be the test's own.
        // After the release the hook stays, but no longer holds anything up.
        std::unique_lock<std::mutex> closed(replies_);
        network_->setBeforeReply([this] { std::lock_guard<std::mutex> wait(replies_); });
        return closed;
    }

    // Only the state at the moment of looking counts: one that passes quickly can be missed and
    // has to be searched for in states_. A timeout is reported with the history, but does not end
    // the test.
    void waitFor(const std::string& state) {
        runUntil([&] { return driver_->state() == state; }, 30);
        if (driver_->state() != state) {
            std::string seen;
            for (const auto& s : states_) seen += s + " ";
            ADD_FAILURE() << "waiting for " << state << "; saw " << seen << "; controller "
                          << controller_->snapshot().state.value;
        }
    }

    // Members are destroyed in reverse order: the driver goes before the controller, network and
    // defaults it works with, and the folder last, since defaults.json lies in it.
    TempDir folder_;
    UserDefaults defaults_{folder_.path() / "defaults.json"};
    std::mutex replies_;
    std::shared_ptr<FakeNetworking> network_ = std::make_shared<FakeNetworking>();
    std::shared_ptr<Controller> controller_;
    std::unique_ptr<DesktopUpdriftUpdater> driver_;
    std::vector<std::string> states_;
    std::vector<Controller::InstallationPlan> plans_;
    // Empty lets the installer succeed; once set, every later installation in the test returns
    // this error.
    std::optional<updates::UpdateError> installFailure_;
    int terminations_ = 0;
};

TEST_F(UpdateFrameworkTest, CheckDownloadAndInstall) {
    offer("1.2.0");
    auto& driver = make();
    // The host announces the update from the controller's ready callback,
    // with the driver's snapshot: by then it must be installable.
    Json announced;
    // Must follow make(), which replaces controller_.
    controller_->setOnUpdateReady([&](const Controller::Artifact&) { announced = driver.snapshot(); });
    driver.start();
    EXPECT_EQ(driver.state(), "idle");
    driver.check();
    EXPECT_EQ(driver.state(), "checking");
    waitFor("available");
    const Json offered = driver.snapshot();
    EXPECT_EQ(offered["availableVersion"], "1.2.0 (120)");
    EXPECT_EQ(offered["automaticChecks"], true);

    driver.download();
    waitFor("ready");
    EXPECT_NE(std::find(states_.begin(), states_.end(), "verifying/"), states_.end());
    EXPECT_DOUBLE_EQ(driver.snapshot()["progress"].get<double>(), 1.0);
    EXPECT_EQ(driver.snapshot()["installable"], true);
    // The driver can show "ready" before the callback has run, so the announcement needs a wait of
    // its own.
    runUntil([&] { return !announced.is_null(); }, 30);
    EXPECT_EQ(announced["state"], "ready");
    EXPECT_EQ(announced["installable"], true);

    driver.install();
    EXPECT_EQ(driver.state(), "waiting_for_exit");
    runUntil([&] { return terminations_ == 1; }, 30);
    ASSERT_EQ(plans_.size(), 1u);
    EXPECT_EQ(plans_[0].manifest.payload.version, "1.2.0");
    EXPECT_EQ(plans_[0].currentApplicationURL, folder_.path() / "Installed" / "Velmora.app");
    EXPECT_EQ(driver.snapshot()["canRetryTermination"], true);
    // The application did not quit: quitting is tried again.
    driver.install();
    // Read without pumping the queue: the retry asks for termination within install() itself.
    EXPECT_EQ(terminations_, 2);
    EXPECT_EQ(controller_->snapshot().state.kind, Controller::State::Case::installedPendingRelaunch);
}

TEST_F(UpdateFrameworkTest, WhatThePageSeesOfFailures) {
    struct Row {
        const char* what;
        std::function<void(UpdateFrameworkTest&)> arrange;
        std::string expected;  // state/code
    };
    // The two transport errors differ only in their second number: -1004 becomes unavailable,
    // -1001 a timeout. The 500 reply carries no transport error and ends in the general code.
    const Row rows[] = {
        {"up to date", [](auto& t) { t.network_->setManifest(signedManifest(testPayload("1.1.0"))); }, "up_to_date/"},
        {"manifest signed by another key", [](auto& t) { t.network_->setManifest(signedManifest(testPayload("1.2.0"), kOtherSeed)); },
         "failed/UPDATE_SIGNATURE_INVALID"},
        {"manifest for another product",
         [](auto& t) {
             // Signed with the right key, so the product alone is at fault and the code differs
             // from the signature row's.
             auto p = testPayload("1.2.0");
             p.product = "Other";
             t.network_->setManifest(signedManifest(p));
         },
         "failed/UPDATE_ARTIFACT_INVALID"},
        {"feed unreachable",
         [](auto& t) { t.network_->setFeed({0, "", "", updates::UpdateError::downloadFailed("x", {0, -1004})}); },
         "failed/UPDATE_NETWORK_UNAVAILABLE"},
        {"feed timed out",
         [](auto& t) { t.network_->setFeed({0, "", "", updates::UpdateError::downloadFailed("x", {0, -1001})}); },
         "failed/UPDATE_NETWORK_TIMEOUT"},
        {"feed answers 500", [](auto& t) { t.network_->setFeed({500, "https://updates.example.com/feed.json", "", std::nullopt}); },
         "failed/UPDATE_FAILED"},
    };
    for (const Row& row : rows) {
        // Takes back the feed reply of an earlier row.
        network_->setFeed({});
        row.arrange(*this);
        auto& driver = make();
        driver.start();
        driver.check();
        // Waits for the end of the check, not for the expected state, so a wrong outcome is
        // reported at once with the row's name.
        runUntil([&] { return driver.state() != "checking"; }, 30);
        EXPECT_EQ(driver.state() + "/" + driver.snapshot()["code"].get<std::string>(), row.expected) << row.what;
    }

    struct DownloadRow {
        const char* what;
        std::function<void(UpdateFrameworkTest&)> arrange;
        std::string expected;
    };
    const DownloadRow downloads[] = {
        {"checksum", [](auto& t) { t.network_->setArtifact({200, kArtifact, "not the archive", std::nullopt}); }, "failed/UPDATE_ARTIFACT_INVALID"},
        {"disk full", [](auto& t) { t.network_->setArtifact({0, "", "", updates::UpdateError::downloadFailed("full", {ENOSPC, 0})}); },
         "failed/UPDATE_DISK_FULL"},
        {"connection lost", [](auto& t) { t.network_->setArtifact({0, "", "", updates::UpdateError::downloadFailed("lost", {0, -1005})}); },
         "failed/UPDATE_DOWNLOAD_INTERRUPTED"},
    };
    for (const DownloadRow& row : downloads) {
        // Must come before arrange, which overwrites just the artifact reply; the other way round
        // the good archive would be back in place.
        offer("1.2.0");
        row.arrange(*this);
        auto& driver = make();
        driver.start();
        driver.check();
        waitFor("available");
        driver.download();
        runUntil([&] { return driver.state() == "failed"; }, 30);
        EXPECT_EQ(driver.state() + "/" + driver.snapshot()["code"].get<std::string>(), row.expected) << row.what;
    }

    // An installation that cannot write beside the application.
    offer("1.2.0");
    installFailure_ = updates::UpdateError::installationNotAllowed("no", {EACCES, 0});
    auto& driver = make();
    driver.start();
    driver.check();
    waitFor("available");
    driver.download();
    waitFor("ready");
    driver.install();
    waitFor("failed");
    EXPECT_EQ(driver.snapshot()["code"], "UPDATE_PERMISSION_DENIED");
    // A failed installation must not ask the application to quit.
    EXPECT_EQ(terminations_, 0);
}

TEST_F(UpdateFrameworkTest, CancelledWorkIsDropped) {
    offer("1.2.0");
    // With the reply held, cancel() is certain to come before the answer.
    auto closed = holdReplies();
    auto& driver = make();
    driver.start();
    driver.check();
    driver.cancel();
    EXPECT_EQ(driver.state(), "idle");
    closed.unlock();
    runUntil([&] { return network_->fetches() == 1; });
    // The check's late answer changes nothing.
    runUntil([&] { return controller_->snapshot().state.kind == Controller::State::Case::available; }, 30);
    // Delivers whatever the controller queued for the driver; otherwise "idle" could hold merely
    // because the news had not arrived.
    dispatch::drainMain();
    EXPECT_EQ(driver.state(), "idle");
    network_->setBeforeReply(nullptr);
    driver.check();
    waitFor("available");
}

// The user checks again while the cancelled check's late answer is still
// being settled by the controller (held in the controller's own
// notification, where its single operation is not yet over): the new check
// waits for it and then runs normally, never failing as "busy".
TEST_F(UpdateFrameworkTest, ACheckStartedWhileACancelledOneSettlesRunsNormally) {
    offer("1.2.0");
    auto networkClosed = holdReplies();
    auto& driver = make();
    struct Hold {
        std::atomic<bool> held{false};
        std::mutex settle;
    };
    // Shared because the observer stays with the controller, which outlives this test body.
    auto hold = std::make_shared<Hold>();
    std::unique_lock<std::mutex> settleClosed(hold->settle);
    controller_->addObserver([hold](std::string_view name, const Json& info) {
        // exchange() returns the old value: the first "available" gets false and goes on to block,
        // later ones get true and return. It stands last so that other notifications do not use up
        // the one hold.
        if (name != Controller::kStateDidChange || info["state"] != "available" || hold->held.exchange(true)) return;
        std::lock_guard<std::mutex> wait(hold->settle);
    });
    driver.start();
    driver.check();
    driver.cancel();
    networkClosed.unlock();
    runUntil([&] { return hold->held.load(); }, 30);
    network_->setBeforeReply(nullptr);

    states_.clear();
    driver.check();
    EXPECT_EQ(driver.state(), "checking");
    // The global queues take work in order: whatever this check handed them
    // has been picked up before the held work may finish.
    dispatch::global(dispatch::QoS::Utility).sync([] {});
    dispatch::global(dispatch::QoS::UserInitiated).sync([] {});
    // Runs what those queues sent back to the main queue, so a "busy" failure would be recorded
    // before the hold is released.
    dispatch::drainMain();
    settleClosed.unlock();
    runUntil([&] { return driver.state() != "checking"; }, 30);
    // The exact list rules out a failure in between, and two fetches show that the cancelled
    // answer was not reused.
    EXPECT_EQ(states_, (std::vector<std::string>{"checking/", "available/"}));
    EXPECT_EQ(network_->fetches(), 2);
}

TEST_F(UpdateFrameworkTest, StartNeedsANetworkReadyController) {
    auto& driver = make([](Controller::Configuration& c, auto&) { c.teamIdentifier.clear(); });
    driver.start();
    EXPECT_EQ(states_.back(), "unavailable/UPDATE_CONFIGURATION_INVALID");
}

TEST_F(UpdateFrameworkTest, AutomaticChecksEveryDay) {
    offer("1.2.0");
    // Never checked before, and no permission stored: the driver grants it
    // and the first check runs now.
    defaults_.remove(updates::kFrameworkAutomaticChecksKey);
    defaults_.remove(DesktopUpdateFramework::kLastCheckKey);
    auto& driver = make();
    driver.start();
    EXPECT_EQ(defaults_.boolean(updates::kFrameworkAutomaticChecksKey), true);
    // Runs what is due now without moving the clock.
    advanceAndDrain(0);
    runUntil([&] { return network_->fetches() == 1; }, 30);
    waitFor("available");
    EXPECT_EQ(std::count(states_.begin(), states_.end(), "checking/"), 0);  // a background check says nothing itself
    driver.cancel();

    // The next one a day later; one that finds nothing says nothing.
    network_->setManifest(signedManifest(testPayload("1.1.0")));
    states_.clear();
    // 86,400 seconds are 24 × 3,600: at 86,399 nothing may be fetched, and one second more brings
    // the second check.
    advanceAndDrain(86'400 - 1);
    EXPECT_EQ(network_->fetches(), 1);
    advanceAndDrain(1);
    runUntil([&] { return network_->fetches() == 2; }, 30);
    // Silence gives no state to wait for, so the queue is drained repeatedly to give a stray
    // notification time to show.
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    EXPECT_TRUE(states_.empty());
    EXPECT_EQ(driver.state(), "idle");
}

TEST_F(UpdateFrameworkTest, FirstStartAfterAnInstallation) {
    const fs::path installed = folder_.path() / "Installed" / "Velmora.app";
    writeText(DesktopUpdateInstaller::incomingPath(installed) / "Info.plist", "old");
    // The staging subfolder is the bundle identifier with underscores for dots:
    // app.velmora.desktop becomes app_velmora_desktop.
    const fs::path staging = folder_.path() / "staging" / "app_velmora_desktop";
    writeText(staging / "1.2.0-aaaaaaaaaaaa" / "Velmora-1.2.0.zip", "zip");
    auto& driver = make([](auto&, DesktopUpdateFramework::Environment& e) { e.relaunchedAfterUpdate = true; });
    driver.start();
    runUntil([&] { return driver.state() == "relaunch_verification"; });
    // The cleanup may end after the state change, so it is waited for.
    runUntil([&] { return !fs::exists(staging); });
    EXPECT_FALSE(fs::exists(DesktopUpdateInstaller::incomingPath(installed)));
    // Only the application's own subfolder goes; the staging root stays.
    EXPECT_TRUE(fs::exists(folder_.path() / "staging"));
}

}  // namespace
}  // namespace velmora
