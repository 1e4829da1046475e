// The controller's state machine over a fake network layer and the real
// archive reader: checks, configuration gaps, single flight, downloads with
// their staging, the installation plan and the automatic task.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "base/Unicode.h"
#include "base/Uuid.h"
#include "platform/linux/LibarchiveZipArchives.h"
#include "support/MainQueueFixture.h"
#include "support/TempDir.h"
#include "updates/DesktopUpdateController.h"
#include "updates/UpdatesTestSupport.h"

namespace velmora {
namespace {

using namespace testing;
using Case = updates::UpdateError::Case;
using Controller = DesktopUpdateController;
using State = Controller::State;
namespace fs = std::filesystem;

// The signed manifest and the fake's scripted answer both use this address, so by default a
// download ends where the manifest sent it. Rows that test a change of host replace the answer's
// address and leave the manifest alone.
constexpr const char* kArtifactURL = "https://updates.example.com/a/Velmora.zip";

// The fixture holds what the tests share: a temporary folder, a preference store, one scripted
// network and the list of posted notices. A test scripts the network with offer() or
// setManifest(), builds a controller with make(), calls it and compares the result, the snapshot
// and the notices. The network and the notice list outlive a single controller, so counts and
// entries add up across controllers made in the same test.
class UpdateControllerTest : public MainQueueTest {
public:
    // The change runs after the defaults are filled in, so it can override them, and before
    // Controller::make, so the controller sees the changed configuration from its construction on.
    std::shared_ptr<Controller> make(const std::function<void(Controller::Configuration&)>& change = nullptr) {
        auto c = testConfiguration(folder_.path() / "staging");
        c.networking = network_;
        c.archives = platform::makeLibarchiveZipArchives();
        c.codeSignature = std::make_shared<updates::CodeSealVerifier>(releaseKey());
        c.userDefaults = &defaults_;
        if (change) change(c);
        auto controller = Controller::make(c);
        // The observer is added after construction, so posted_ holds what is announced from here
        // on. The lock is needed because a test may run an operation on its own thread while the
        // main thread reads the list.
        controller->addObserver([this](std::string_view name, const Json& info) {
            std::lock_guard<std::mutex> guard(postedLock_);
            posted_.emplace_back(std::string(name), info);
        });
        return controller;
    }

    // Offers `version` with a real, sealed archive; the manifest's payload.
    Controller::ManifestPayload offer(const std::string& version,
                                      const std::function<void(Controller::ManifestPayload&)>& change = nullptr) {
        // The digest and size are taken from the very bytes the fake will serve, so an unchanged
        // offer passes both checks.
        const std::string zip = releaseZip(folder_.path() / "releases", version);
        auto payload = testPayload(version, kArtifactURL);
        payload.artifactSHA256 = crypto::sha256Hex(zip);
        payload.artifactSize = static_cast<std::int64_t>(zip.size());
        network_->setArtifact({200, kArtifactURL, zip, std::nullopt});
        // The order matters: the change comes after the artifact answer, so it may replace that
        // too, and before signing, so the signature covers the altered payload. A test that
        // falsifies the digest thus reaches the checksum test and does not stop at the signature.
        if (change) change(payload);
        network_->setManifest(signedManifest(payload));
        return payload;
    }

    // Returns a copy made under the lock, so callers can walk the list while an operation on
    // another thread appends to it.
    std::vector<std::pair<std::string, Json>> posted() {
        std::lock_guard<std::mutex> guard(postedLock_);
        return posted_;
    }
    Json lastState() {
        // Walks a reversed copy, so the first state notice met is the latest one. Other notices
        // are passed over: after a finished download the newest entry is the update-ready notice,
        // with the state notice before it.
        for (const auto& [name, info] : [this] { auto p = posted(); std::reverse(p.begin(), p.end()); return p; }()) {
            if (name == Controller::kStateDidChange) return info;
        }
        return nullptr;
    }
    // The folder the controller is expected to use below the staging root set in make(). The
    // version folders lie directly in it.
    fs::path bundleFolder() const { return folder_.path() / "staging" / "app_velmora_desktop"; }

    // Members are initialised in the order they are declared: defaults_ takes its path from
    // folder_, so folder_ has to stay first. It is also destroyed last, after the members that use
    // files in it.
    TempDir folder_;
    UserDefaults defaults_{folder_.path() / "defaults.json"};
    std::shared_ptr<FakeNetworking> network_ = std::make_shared<FakeNetworking>();
    std::mutex postedLock_;
    std::vector<std::pair<std::string, Json>> posted_;
};

std::string nameOf(const updates::UpdateError& error) { return std::string(error.name()); }

// Each row gets a new controller, so a failure in the row before cannot colour its state. The
// outcome is compared in three places: the returned result, the last state notice and, for errors,
// the snapshot.
TEST_F(UpdateControllerTest, CheckOutcomes) {
    struct Row {
        const char* what;
        std::function<void(UpdateControllerTest&)> arrange;
        std::string expected;    // the result: a case name, or "available 1.2.0" / "up to date 1.1.0"
        std::string published;   // the state announced
        Json version;            // the announced version
    };
    const std::string failedText = "failed";
    // The running version is 1.1.0, so 1.2.0 is available while 1.1.0 and 1.0.9 are up to date.
    // The result for 1.0.9 still names 1.1.0, but the notice names the release found. In the row
    // with another host the document itself is correctly signed, so the final address decides. The
    // oversized body is 256 × 1024 + 1 spaces, which is not JSON either; expecting
    // responseTooLarge means that size is judged before parsing.
    const Row rows[] = {
        {"newer", [](auto& t) { t.network_->setManifest(signedManifest(testPayload("1.2.0"))); }, "available 1.2.0", "available", "1.2.0"},
        {"the same version", [](auto& t) { t.network_->setManifest(signedManifest(testPayload("1.1.0"))); }, "up to date 1.1.0", "up_to_date", "1.1.0"},
        {"older", [](auto& t) { t.network_->setManifest(signedManifest(testPayload("1.0.9"))); }, "up to date 1.1.0", "up_to_date", "1.0.9"},
        {"signed by another key", [](auto& t) { t.network_->setManifest(signedManifest(testPayload("1.2.0"), kOtherSeed)); }, "signatureInvalid", "failed", nullptr},
        {"feed answers 404", [](auto& t) { t.network_->setFeed({404, "https://updates.example.com/feed.json", "{}", std::nullopt}); }, "invalidResponse", "failed", nullptr},
        {"feed ends on another host",
         [](auto& t) { t.network_->setFeed({200, "https://evil.example.com/feed.json", documentOf(signedManifest(testPayload())), std::nullopt}); },
         "invalidResponse", "failed", nullptr},
        {"not JSON", [](auto& t) { t.network_->setFeed({200, "https://updates.example.com/feed.json", "<html>", std::nullopt}); }, "malformedManifest", "failed", nullptr},
        {"too large", [](auto& t) { t.network_->setFeed({200, "https://updates.example.com/feed.json", std::string(262'145, ' '), std::nullopt}); }, "responseTooLarge", "failed", nullptr},
        {"transport failure",
         [](auto& t) { t.network_->setFeed({0, "", "", updates::UpdateError::downloadFailed("The request timed out.", {0, -1001})}); },
         "downloadFailed", "failed", nullptr},
    };
    for (const Row& row : rows) {
        posted_.clear();
        row.arrange(*this);
        auto controller = make();
        auto result = controller->checkForUpdates();
        std::string got;
        if (!result) {
            got = nameOf(result.error());
        } else {
            got = (result->kind == Controller::CheckResult::Case::available ? "available " : "up to date ") + result->value;
        }
        EXPECT_EQ(got, row.expected) << row.what;
        const Json announced = lastState();
        EXPECT_EQ(announced["state"], row.published) << row.what;
        EXPECT_EQ(announced["version"], row.version) << row.what;
        if (!result) {
            // A failed state carries the error's description, so the snapshot gives the same text
            // the caller received.
            EXPECT_EQ(controller->snapshot().state, (State{State::Case::failed, result.error().description()})) << row.what;
        }
    }
    // An older release is remembered but cannot be downloaded.
    network_->setManifest(signedManifest(testPayload("1.0.9")));
    auto controller = make();
    ASSERT_TRUE(controller->checkForUpdates());
    auto download = controller->downloadAvailable();
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error().kind(), Case::versionNotNewer);
    // No row above downloads, so a count of zero shows that the older release was refused before
    // the network was asked for an archive.
    EXPECT_EQ(network_->downloads(), 0);
    EXPECT_EQ(lastState()["state"], "failed");
}

// Tells two kinds of bad configuration apart. A missing feed, key or team, or a key of the wrong
// length, is a gap: the check succeeds with the result unavailable. The other bad values make the
// check fail.
TEST_F(UpdateControllerTest, ConfigurationGaps) {
    struct Row {
        const char* what;
        std::function<void(Controller::Configuration&)> change;
        std::string message;
        bool unavailable;  // a gap of this build (notConfigured) or an error
    };
    // An Ed25519 public key has 32 bytes, so the rows try one fewer and one more. An empty team
    // counts as missing, but four letters, seventeen letters or lower case count as invalid. Most
    // feed rows spoil one part of a good address; the last one leaves the address good and names a
    // different archive host.
    const Row rows[] = {
        {"no feed", [](auto& c) { c.feedURL.reset(); }, "Automatic updates are not configured for this build.", true},
        {"no key", [](auto& c) { c.trustedEd25519PublicKey.reset(); }, "Automatic updates are missing a trusted release signing key.", true},
        {"key of 31 bytes", [](auto& c) { c.trustedEd25519PublicKey->pop_back(); }, "Automatic updates are missing a trusted release signing key.", true},
        {"key of 33 bytes", [](auto& c) { c.trustedEd25519PublicKey->push_back('x'); }, "Automatic updates are missing a trusted release signing key.", true},
        {"no team", [](auto& c) { c.teamIdentifier.clear(); }, "Automatic updates are missing the release signing team identifier.", true},
        {"team of 4", [](auto& c) { c.teamIdentifier = "ABCD"; }, "The release signing team identifier is invalid.", false},
        {"team of 17", [](auto& c) { c.teamIdentifier = std::string(17, 'A'); }, "The release signing team identifier is invalid.", false},
        {"team in lower case", [](auto& c) { c.teamIdentifier = "abcde12345"; }, "The release signing team identifier is invalid.", false},
        {"no expansion room", [](auto& c) { c.maxExpandedBytes = 0; }, "The update archive expansion limit is invalid.", false},
        {"feed on port 8443", [](auto& c) { c.feedURL = "https://updates.example.com:8443/feed.json"; }, "The update feed URL is invalid.", false},
        {"feed with a query", [](auto& c) { c.feedURL = "https://updates.example.com/feed.json?x=1"; }, "The update feed URL is invalid.", false},
        {"feed with a fragment", [](auto& c) { c.feedURL = "https://updates.example.com/feed.json#x"; }, "The update feed URL is invalid.", false},
        {"feed with a user", [](auto& c) { c.feedURL = "https://me@updates.example.com/feed.json"; }, "The update feed URL is invalid.", false},
        {"feed over http", [](auto& c) { c.feedURL = "http://updates.example.com/feed.json"; }, "The update feed URL is invalid.", false},
        {"feed off the archive host", [](auto& c) { c.allowedArtifactHost = "cdn.example.com"; }, "The update feed URL is invalid.", false},
    };
    for (const Row& row : rows) {
        auto controller = make(row.change);
        auto checked = controller->checkForUpdates();
        if (row.unavailable) {
            ASSERT_TRUE(checked) << row.what;
            EXPECT_EQ(*checked, (Controller::CheckResult{Controller::CheckResult::Case::unavailable, row.message})) << row.what;
            EXPECT_EQ(controller->snapshot().state, (State{State::Case::unavailable, row.message})) << row.what;
            // A download in the same build fails, and says so.
            auto downloaded = controller->downloadAvailable();
            ASSERT_FALSE(downloaded);
            EXPECT_EQ(downloaded.error(), updates::UpdateError::notConfigured(row.message)) << row.what;
            EXPECT_EQ(lastState()["state"], "failed");
            // downloadLatest ends with the check's gap, the state stays.
            auto latest = controller->downloadLatest();
            ASSERT_FALSE(latest);
            EXPECT_EQ(latest.error().kind(), Case::notConfigured);
            EXPECT_EQ(controller->snapshot().state.kind, State::Case::unavailable) << row.what;
        } else {
            ASSERT_FALSE(checked) << row.what;
            EXPECT_EQ(checked.error().description(), row.message) << row.what;
            EXPECT_EQ(controller->snapshot().state, (State{State::Case::failed, row.message})) << row.what;
        }
        // The count runs over the rows so far, since they share network_. Zero means that the
        // configuration is judged before a request goes out.
        EXPECT_EQ(network_->fetches(), 0) << row.what;
    }
    // 443 is the default port of https, so writing it out is accepted where 8443 above is refused.
    auto explicitPort = make([](auto& c) { c.feedURL = "https://updates.example.com:443/feed.json"; });
    network_->setManifest(signedManifest(testPayload("1.2.0")));
    EXPECT_TRUE(explicitPort->checkForUpdates());

    // An unreadable running version: unavailable from the start, a failure
    // once checked.
    auto broken = make([](auto& c) { c.currentVersion = "one"; });
    EXPECT_EQ(broken->snapshot().state, (State{State::Case::unavailable, "The current app version is invalid."}));
    auto refused = broken->checkForUpdates();
    ASSERT_FALSE(refused);
    EXPECT_EQ(broken->snapshot().state, (State{State::Case::failed, "The current app version is invalid."}));
}

// Holds a check open inside the fake network and calls the controller again meanwhile. The later
// calls must be refused as busy without waiting, without a state change and without a notice.
TEST_F(UpdateControllerTest, OneOperationAtATime) {
    network_->setManifest(signedManifest(testPayload("1.2.0")));
    auto controller = make();
    std::mutex gate;
    // Locked before the thread starts, so the first check is bound to stop in the hook below.
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> inside{false};
    // The flag is set before the wait, so once the main thread sees it, the first check is known
    // to be inside the network layer. With the two steps swapped the flag would come only after
    // the gate opened, and the main thread would spin forever.
    network_->setBeforeReply([&] {
        inside = true;
        std::lock_guard<std::mutex> wait(gate);
    });
    std::thread first([&] { EXPECT_TRUE(controller->checkForUpdates()); });
    while (!inside) std::this_thread::yield();
    const auto before = controller->snapshot();
    const auto postedBefore = posted().size();
    // This has to return at once. If it got as far as the network, the hook would try to lock the
    // gate that this same thread holds.
    auto second = controller->checkForUpdates();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Case::busy);
    auto download = controller->downloadAvailable();
    ASSERT_FALSE(download);
    // The first check has not finished, so no update is known yet. Busy is therefore decided
    // before the question whether there is anything to download.
    EXPECT_EQ(download.error().kind(), Case::busy);
    EXPECT_EQ(controller->snapshot(), before);
    EXPECT_EQ(posted().size(), postedBefore);
    // The gate has to open before the join, because the first check cannot end while it is closed.
    closed.unlock();
    first.join();
    EXPECT_EQ(controller->snapshot().state.kind, State::Case::available);
}

TEST_F(UpdateControllerTest, DownloadStagesChecksAndAnnounces) {
    auto payload = offer("1.2.0");
    // Upper-case digits match the same digest and name the folder as written.
    for (char& c : payload.artifactSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The spelling of the digest is part of the signed payload, so the manifest has to be signed
    // again after the change of case.
    network_->setManifest(signedManifest(payload));
    auto controller = make();
    std::vector<std::string> calls;
    // Both callbacks write into one list, which lets the test compare their order. They are
    // delivered through the main queue, unlike the notices in posted_, which are read before that
    // queue is drained.
    controller->setOnStateChange([&](const Controller::Snapshot& s) { calls.push_back("state " + std::string(s.state.publishedName())); });
    controller->setOnUpdateReady([&](const Controller::Artifact& a) { calls.push_back("ready " + a.manifest.payload.version); });
    // What earlier attempts left goes when a download begins.
    writeText(bundleFolder() / "0.9.0-aaaaaaaaaaaa" / "Velmora-0.9.0.zip", "old");

    ASSERT_TRUE(controller->checkForUpdates());
    std::uint64_t progressed = 0;
    bool extracting = false;
    Controller::DownloadObserver observer;
    observer.progress = [&](std::uint64_t received, std::optional<std::uint64_t>) { progressed = received; };
    observer.extractionStarted = [&] { extracting = true; };
    auto artifact = controller->downloadAvailable(nullptr, observer);
    ASSERT_TRUE(artifact) << artifact.error().description();
    EXPECT_EQ(progressed, static_cast<std::uint64_t>(payload.artifactSize));
    EXPECT_TRUE(extracting);

    // The folder is named by the version and the first 12 digits of the digest as spelled in the
    // manifest. A digest beginning with ABCDEF012345 would give 1.2.0-ABCDEF012345.
    const fs::path version = bundleFolder() / ("1.2.0-" + payload.artifactSHA256.substr(0, 12));
    EXPECT_EQ(artifact->stagingDirectoryURL, version);
    EXPECT_EQ(artifact->archiveURL, version / "Velmora-1.2.0.zip");
    EXPECT_EQ(artifact->applicationURL.filename(), "Velmora.app");
    // The application lies two levels down, since the archive is unpacked into a folder of its own
    // inside the version folder.
    EXPECT_EQ(artifact->applicationURL.parent_path().parent_path(), version);
    EXPECT_EQ(modeOf(version), 0700u);
    EXPECT_EQ(modeOf(artifact->archiveURL), 0600u);
    EXPECT_FALSE(fs::exists(bundleFolder() / "0.9.0-aaaaaaaaaaaa"));
    std::size_t items = 0;
    for (const auto& item : fs::directory_iterator(version)) {
        ++items;
        EXPECT_FALSE(item.path().filename().string().starts_with(".download-")) << item.path();
    }
    EXPECT_EQ(items, 2u);  // the archive and the extraction folder

    // The snapshot's parts are, in order, the state, the running version and the available
    // version.
    EXPECT_EQ(controller->snapshot(), (Controller::Snapshot{State{State::Case::ready, "1.2.0"}, "1.1.0", "1.2.0"}));
    auto p = posted();
    // Guards the index p.size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[p.size() - 2].first, Controller::kStateDidChange);
    EXPECT_EQ(p[p.size() - 2].second, (Json{{"state", "ready"}, {"version", "1.2.0"}}));
    EXPECT_EQ(p.back(), (std::pair<std::string, Json>{std::string(Controller::kUpdateReady), Json{{"version", "1.2.0"}}}));
    // Runs the callbacks queued for the main thread. The comparison after it is exact, so a call
    // for a state in between would fail the test.
    dispatch::drainMain();
    EXPECT_EQ(calls, (std::vector<std::string>{"state available", "state ready", "ready 1.2.0"}));

    // A newer release later: offered, while the ready one stays the
    // available version until it is replaced.
    offer("1.3.0");
    auto checked = controller->checkForUpdates();
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->value, "1.3.0");
    // The state speaks of 1.3.0 while the available version is still 1.2.0, and the notice takes
    // its version from the latter.
    EXPECT_EQ(controller->snapshot(), (Controller::Snapshot{State{State::Case::available, "1.3.0"}, "1.1.0", "1.2.0"}));
    EXPECT_EQ(lastState()["version"], "1.2.0");
}

// Each row breaks one thing, lets the check pass and then expects the download to fail with a
// given error, a failed state and no staged files.
TEST_F(UpdateControllerTest, FailedDownloadsLeaveNothingBehind) {
    struct Row {
        const char* what;
        std::function<void(UpdateControllerTest&, Controller::ManifestPayload&)> arrange;
        std::string expected;
    };
    // The checksum row signs a digest the archive does not have, so the bytes arrive whole and
    // fail on comparison. The row "one byte short" raises the announced size by one: the archive
    // served is then a byte smaller than promised, and this too is reported as artifactTooLarge.
    // The version in the last row is accepted by the check and refused by the download.
    const Row rows[] = {
        {"checksum", [](auto&, auto& p) { p.artifactSHA256 = std::string(64, 'b'); }, "checksumMismatch"},
        {"one byte short", [](auto&, auto& p) { p.artifactSize += 1; }, "artifactTooLarge"},
        {"answer 404", [](auto& t, auto&) { t.network_->setArtifact({404, kArtifactURL, "", std::nullopt}); }, "invalidResponse"},
        {"ends on another host", [](auto& t, auto&) { t.network_->setArtifact({200, "https://cdn.example.com/a.zip", "", std::nullopt}); }, "invalidResponse"},
        {"transport", [](auto& t, auto&) { t.network_->setArtifact({0, "", "", updates::UpdateError::downloadFailed("lost", {0, -1005})}); }, "downloadFailed"},
        {"an unsealed bundle",
         [](auto& t, auto& p) {
             // The digest and size are computed from this archive, and its Info.plist names the
             // expected bundle and version. What it lacks is the seal, so the error has to come
             // from the verification of the unpacked bundle.
             const fs::path root = t.folder_.path() / "unsealed";
             writeText(root / "Velmora.app" / "Info.plist", infoPlist(kBundleIdentifier, "1.2.0"));
             const std::string zip = makeZip(zipEntriesOf(root));
             p.artifactSHA256 = crypto::sha256Hex(zip);
             p.artifactSize = static_cast<std::int64_t>(zip.size());
             t.network_->setArtifact({200, kArtifactURL, zip, std::nullopt});
         },
         "bundleSignatureInvalid"},
        {"a version naming a folder elsewhere",
         [](auto&, auto& p) { p.version = "1.2.0+x/../../../../escape"; }, "downloadFailed"},
    };
    for (const Row& row : rows) {
        offer("1.2.0", [&](auto& p) { row.arrange(*this, p); });
        auto controller = make();
        ASSERT_TRUE(controller->checkForUpdates()) << row.what;
        auto result = controller->downloadAvailable();
        ASSERT_FALSE(result) << row.what;
        EXPECT_EQ(nameOf(result.error()), row.expected) << row.what << ": " << result.error().description();
        EXPECT_EQ(controller->snapshot().state, (State{State::Case::failed, result.error().description()})) << row.what;
        // Both results count: a failure before anything is staged may leave no folder at all,
        // while a later one has to empty it.
        EXPECT_TRUE(!fs::exists(bundleFolder()) || fs::is_empty(bundleFolder())) << row.what;
        EXPECT_FALSE(fs::exists(folder_.path() / "escape")) << row.what;
        network_->setArtifact({});
    }
}

TEST_F(UpdateControllerTest, InstallationPlanAndInstall) {
    auto plan = make()->installationPlan();
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), Case::noUpdateAvailable);
    // Without an update an isolated candidate gets the same error as an ordinary controller, so
    // the lack of an update is judged before the ban on installing.
    auto isolatedEmpty = make([](auto& c) { c.isIsolatedCandidate = true; })->installationPlan();
    ASSERT_FALSE(isolatedEmpty);
    EXPECT_EQ(isolatedEmpty.error().kind(), Case::noUpdateAvailable);

    struct Row {
        const char* what;
        std::function<void(Controller::Configuration&)> change;
        std::string message;  // empty: a plan
    };
    // The changed configurations forbid the installation, not the download: downloadLatest()
    // succeeds for the three rows, and the refusal comes from installationPlan().
    const Row rows[] = {
        {"a bundle", nullptr, ""},
        {"isolated", [](auto& c) { c.isIsolatedCandidate = true; }, "Isolated validation candidates cannot install updates."},
        {"not a bundle", [](auto& c) { c.currentApplicationURL = "/opt/velmora"; }, "The current application location is not a bundle."},
    };
    for (const Row& row : rows) {
        offer("1.2.0");
        auto controller = make(row.change);
        ASSERT_TRUE(controller->downloadLatest()) << row.what;
        auto made = controller->installationPlan();
        if (!row.message.empty()) {
            ASSERT_FALSE(made) << row.what;
            EXPECT_EQ(made.error(), updates::UpdateError::installationNotAllowed(row.message));
            continue;
        }
        ASSERT_TRUE(made) << row.what;
        EXPECT_EQ(made->marker, controller->installMarker());
        EXPECT_TRUE(uuid::isValid(made->marker));
        EXPECT_TRUE(std::none_of(made->marker.begin(), made->marker.end(), [](char c) { return std::islower(c); }));
        EXPECT_EQ(made->currentApplicationURL, "/opt/Velmora.app");

        // A failing installer: its error, nothing published.
        const auto before = posted().size();
        // The installer's error reaches the caller, and the state stays ready, so the same update
        // can be tried again, as the calls below do.
        auto refused = controller->installReadyUpdate(
            [](const Controller::InstallationPlan&) -> updates::UpdateResult<void> { return updates::failure(Case::installationAuthorityUnavailable); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Case::installationAuthorityUnavailable);
        EXPECT_EQ(posted().size(), before);
        EXPECT_EQ(controller->snapshot().state.kind, State::Case::ready);

        std::vector<Controller::InstallationPlan> handed;
        auto installer = [&](const Controller::InstallationPlan& p) -> updates::UpdateResult<void> {
            handed.push_back(p);
            return {};
        };
        ASSERT_TRUE(controller->installReadyUpdate(installer));
        // The second call starts from the state installedPendingRelaunch and has to work as well.
        // It hands over an equal plan, marker included.
        ASSERT_TRUE(controller->installReadyUpdate(installer));
        ASSERT_EQ(handed.size(), 2u);
        EXPECT_EQ(handed[0], handed[1]);
        EXPECT_EQ(handed[0], *made);
        EXPECT_EQ(controller->snapshot().state, (State{State::Case::installedPendingRelaunch, "1.2.0"}));
        EXPECT_EQ(lastState()["state"], "installed_pending_relaunch");
    }
}

// With the preference off no task exists: the call returns null and posts nothing. With it on, the
// task checks and, if there is a newer release, downloads it.
TEST_F(UpdateControllerTest, AutomaticCheckAndDownload) {
    auto controller = make();
    EXPECT_FALSE(controller->automaticallyDownloadsUpdates());
    EXPECT_EQ(controller->performAutomaticCheckAndDownload(), nullptr);
    EXPECT_TRUE(posted().empty());

    controller->setAutomaticallyDownloadsUpdates(true);
    EXPECT_EQ(defaults_.boolean("velmora.updates.automaticallyDownload"), true);
    EXPECT_EQ(controller->snapshot().state.kind, State::Case::idle);  // a preference alone changes nothing

    network_->setManifest(signedManifest(testPayload("1.1.0")));
    auto upToDate = controller->performAutomaticCheckAndDownload();
    ASSERT_NE(upToDate, nullptr);
    // There are two layers: the outer value is empty if the task did not end within the wait, and
    // the inner one is the task's own result. They are tested separately, so a timeout does not
    // read as a failed update.
    auto nothing = upToDate->wait(30);
    ASSERT_TRUE(nothing.has_value());
    ASSERT_FALSE(*nothing);
    // For the task an up-to-date check is an error, as it has no artifact to return, while the
    // published state is up_to_date and not failed.
    EXPECT_EQ(nothing->error().kind(), Case::noUpdateAvailable);
    EXPECT_EQ(lastState()["state"], "up_to_date");

    offer("1.2.0");
    auto task = controller->performAutomaticCheckAndDownload();
    auto done = task->wait(30);
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(*done) << done->error().description();
    EXPECT_EQ((*done)->manifest.payload.version, "1.2.0");
}

}  // namespace
}  // namespace velmora
