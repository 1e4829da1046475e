// Updates in the real application. The signed-in page checks a feed,
// downloads the update that scripts/make-update made from a copy of this
// build's bundle, and installs it: the application quits, its installer puts
// the new bundle in place and starts it, and the new version reports itself
// with the old bundle gone.
//
// The feed's name, "updates.velmora.test", leads to an HTTPS server on
// 127.0.0.1 whose certificate authority, made here, only this test bundle
// trusts (its Info.plist's test settings, as for the account requests); the
// release key is made here too.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "SignedInApp.h"
#include "base/Crypto.h"
#include "support/HttpsFixtureServer.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kFeedHost[] = "updates.velmora.test";
constexpr char kNewVersion[] = "0.2.0";
constexpr char kArchivePath[] = "/Velmora-0.2.0.zip";

// The page: signs in, checks, downloads, reports what it saw (before the
// install: the application quits after it), then installs. In the installed
// version it reports the status it starts with.
constexpr char kUpdatePage[] = R"JS(
const events = [];
window.addEventListener('velmora:desktop-agent-event', (event) => events.push(event.detail));
window.__VELMORA__ = { prepareForUpdate: async () => ({ ready: true }), cancelUpdatePreparation: () => {} };
const statusUntil = (wanted) => waitUntil(() => api.getUpdateStatus(), wanted);
out.initial = await api.getUpdateStatus();
if (out.initial.currentVersion === '0.2.0') {
  out.relaunched = await statusUntil((s) => s.state === 'relaunch_verification');
} else {
  out.checked = await attempt(() => api.checkForUpdates());
  out.available = await statusUntil((s) => ['available', 'failed', 'up_to_date', 'unavailable'].includes(s.state));
  out.downloading = await attempt(() => api.downloadUpdate());
  out.ready = await statusUntil((s) => ['ready', 'failed'].includes(s.state));
  if (out.ready.state === 'ready') out.readyEvent = await waitFor(events, (e) => e.kind === 'update_ready');
  await report(out);
  // The install stops the sidecar first: it must be up.
  out.agent = await pollStatus((s) => s.agentStatus === 'ready');
  out.install = await attempt(() => api.installUpdate());
}
)JS";

class UpdateEndToEndTest : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        makeReleaseKey();
        feed_.server().Get("/feed.json", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard<std::mutex> guard(mutex_);
            response.set_content(manifest_, "application/json");
        });
        feed_.server().Get(kArchivePath, [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard<std::mutex> guard(mutex_);
            response.set_content(archive_, "application/zip");
        });
        feed_.start();
        moreConnectTo = {std::string(kFeedHost) + ":443:127.0.0.1:" + std::to_string(feed_.port())};
        moreCertificateAuthorities = readFile(feed_.caFile());
        moreInfoEntries = std::string("<key>VelmoraUpdateFeedURL</key><string>https://") + kFeedHost +
                          "/feed.json</string>"
                          "<key>VelmoraUpdateEd25519PublicKey</key><string>" + publicKey_ + "</string>"
                          "<key>VelmoraUpdateTeamIdentifier</key><string>VELMORATEST</string>"
                          "<key>VelmoraUpdateRequireSignedFeed</key><true/>"
                          "<key>VelmoraUpdateSignatureGraceInterval</key><integer>0</integer>"
                          "<key>VelmoraUpdateVerifyBeforeExtraction</key><true/>";
    }

    // A new Ed25519 key: its private half in PEM for the script, its public
    // half (base64) for the bundles.
    void makeReleaseKey() {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        ASSERT_NE(key, nullptr);
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &length), 1);
        publicKey_ = crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(raw), length));
        BIO* out = BIO_new_file((temp_ / "release-key.pem").c_str(), "w");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
        BIO_free(out);
        EVP_PKEY_free(key);
    }

    // Starts the application of version 0.1.0 with the update page, after
    // publishing version 0.2.0: a copy of its bundle (changed by `change`)
    // made into an update by scripts/make-update.
    void startWithUpdate(const std::function<void(const fs::path&)>& change = nullptr) {
        const fs::path executable = makeBundle({{"index.html", signedInPage(std::string(kAttempt) + kWaitFor + kUpdatePage)}},
                                               accountBundleFiles());
        const fs::path release = temp_ / "release" / kTestBundle;
        fs::create_directories(release.parent_path());
        fs::copy(bundle(), release, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        shortVersion = kNewVersion;
        std::ofstream(release / "Info.plist", std::ios::trunc) << accountBundleFiles().at("Info.plist");
        shortVersion = "0.1.0";
        if (change) change(release);

        const fs::path published = temp_ / "published";
        const std::string printed =
            runCommand({VELMORA_TEST_NODE, VELMORA_MAKE_UPDATE, "--bundle", release.string(), "--key",
                        (temp_ / "release-key.pem").string(), "--url", std::string("https://") + kFeedHost + kArchivePath,
                        "--out", published.string()});
        const std::string archive = readFile(published / fs::path(kArchivePath).filename());
        const std::string manifest = readFile(published / "manifest.json");
        ASSERT_FALSE(archive.empty() || manifest.empty()) << "scripts/make-update made no update: " << printed;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            archive_ = archive;
            manifest_ = manifest;
        }
        launch(executable);
    }

    // The next report with `field`, within what is left of the test's hang
    // guard, skipping others (the relaunched version reports again, after the
    // first start's); an empty object (and a failure) when none came.
    Json reportWith(const std::string& field) {
        for (;;) {
            auto report = server_.takeReport(left());
            if (!report) {
                ADD_FAILURE() << "No report with \"" << field << "\". The page was last waiting for: "
                              << server_.lastProgress() << "\nApplication output:\n" << app_->log();
                return Json::object();
            }
            if (report->contains("error")) ADD_FAILURE() << "The page failed: " << report->dump();
            if (report->contains(field)) return *report;
        }
    }

    testing::HttpsFixtureServer feed_{{kFeedHost}};
    std::mutex mutex_;
    std::string manifest_;
    std::string archive_;
    std::string publicKey_;
};

TEST_F(UpdateEndToEndTest, CheckDownloadInstallAndRelaunch) {
    startWithUpdate();
    const Json before = reportWith("ready");
    ASSERT_EQ(before["signIn"].value("authenticated", false), true) << before.dump() << "\n" << app_->log();
    EXPECT_EQ(before["initial"]["currentVersion"], "0.1.0");
    EXPECT_EQ(before["available"]["state"], "available") << before["available"].dump();
    EXPECT_EQ(before["available"]["availableVersion"], "0.2.0 (1)");
    EXPECT_EQ(before["ready"]["state"], "ready") << before["ready"].dump();
    // The announcement comes once the update can be installed.
    EXPECT_EQ(before["readyEvent"]["updateStatus"]["state"], "ready") << before["readyEvent"].dump();
    EXPECT_EQ(before["readyEvent"]["updateStatus"]["installable"], true);

    // The application quits for the installer, which starts the new version.
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, left())) << app_->log();
    const Json after = reportWith("relaunched");
    EXPECT_EQ(after["initial"]["currentVersion"], "0.2.0") << after.dump();
    EXPECT_EQ(after["relaunched"]["state"], "relaunch_verification") << after.dump();
    EXPECT_NE(readFile(bundle() / "Info.plist").find("<string>0.2.0</string>"), std::string::npos);
    // The old bundle (kept beside the new one until it started) and the
    // update's staging folder are gone.
    EXPECT_TRUE(eventually(
        [&] {
            return !fs::exists(temp_ / ("." + std::string(kTestBundle) + ".update")) &&
                   !fs::exists(home() / "data" / "Velmora" / "Updates" / "app_velmora_desktop");
        },
        left()));
}

// The installer starts the new bundle's executable: an update without it is
// refused after the download, never offered for installation.
TEST_F(UpdateEndToEndTest, AnUpdateWithoutItsExecutableIsNeverReady) {
    startWithUpdate([](const fs::path& release) { fs::remove(release / kApplication); });
    const Json before = reportWith("ready");
    EXPECT_EQ(before["available"]["state"], "available") << before["available"].dump();
    EXPECT_EQ(before["ready"]["state"], "failed") << before["ready"].dump();
    EXPECT_EQ(before["ready"]["code"], "UPDATE_ARTIFACT_INVALID");
    const Json install = reportWith("install");
    EXPECT_EQ(install["install"]["code"], "UPDATE_BUSY") << install.dump();
    EXPECT_TRUE(app_->running());
    EXPECT_NE(readFile(bundle() / "Info.plist").find("<string>0.1.0</string>"), std::string::npos);
    EXPECT_FALSE(fs::exists(temp_ / ("." + std::string(kTestBundle) + ".update")));
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
