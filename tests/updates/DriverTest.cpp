// The update driver with a fake framework: start checks, the public-URL
// rule, offers, automatic downloads, progress and size limits, no-update
// reasons, the error chain, the preference migration and the snapshot.
#include <gtest/gtest.h>

#include "base/Bundle.h"
#include "base/SystemLog.h"
#include "support/TempDir.h"
#include "updates/DesktopUpdriftUpdater.h"
#include "updates/UpdatesTestSupport.h"

namespace velmora {
namespace {

using namespace testing;
using updates::FrameworkError;
using updates::UpdateChoice;
using updates::UpdateItem;
using updates::UpdateStage;
namespace fs = std::filesystem;

// 1024 × 1024 × 1024 bytes, the largest archive the driver accepts. The tests use the value
// itself, one byte more, and sums that pass it.
constexpr std::uint64_t kGiB = 1'073'741'824;

// Stands in for the framework on the calls the driver makes to it. It counts and records but
// reports nothing back; the tests play the other direction themselves by calling the driver's show
// methods. The driver owns the object, and the fixture keeps a raw pointer to it.
struct FakeFramework final : updates::UpdateFramework {
    Result<void, FrameworkError> start() override {
        // Counted before the result is chosen, so a refused start counts as well.
        ++starts;
        if (failStart) return Failure<FrameworkError>{FrameworkError{}};
        return {};
    }
    void setAutomaticallyDownloadsUpdates(bool enabled) override { automaticDownloads = enabled; }
    bool automaticallyChecksForUpdates() const override { return automaticChecks; }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++checks; }

    int starts = 0;
    int checks = 0;
    bool failStart = false;
    bool canCheck = true;
    bool automaticChecks = true;
    // Empty until the driver sets it, so a test can tell a setting of false from no setting at
    // all.
    std::optional<bool> automaticDownloads;
};

// One line of Info.plist XML per setting.
using Settings = std::vector<std::pair<std::string, std::string>>;

// Values are inserted as finished XML elements, so a row can give a key the wrong type, such as a
// Boolean for the feed. Nothing is escaped, so the text has to be valid XML already. The running
// version, 2.3.0 with build 2300, is fixed here.
std::string plistOf(const Settings& settings) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                      "<key>CFBundleIdentifier</key><string>app.velmora.desktop</string>\n"
                      "<key>CFBundleShortVersionString</key><string>2.3.0</string>\n"
                      "<key>CFBundleVersion</key><string>2300</string>\n";
    for (const auto& [key, value] : settings) xml += "<key>" + key + "</key>" + value + "\n";
    return xml + "</dict></plist>\n";
}

// A set of keys with which the driver starts; the tests remove or alter one at a time. It lists no
// archive hosts, and in that case the feed's own host is the one accepted for archives.
Settings strictSettings(const std::string& feed = "https://updates.example.com/appcast.json") {
    return {{"VelmoraUpdateFeedURL", "<string>" + feed + "</string>"},
            {"VelmoraUpdateEd25519PublicKey", "<string>" + std::string(kReleasePublicKey) + "</string>"},
            {"VelmoraUpdateRequireSignedFeed", "<true/>"},
            {"VelmoraUpdateSignatureGraceInterval", "<integer>0</integer>"},
            {"VelmoraUpdateVerifyBeforeExtraction", "<true/>"}};
}

// Removes the key before adding the new value, so the plist does not hold it twice; with no value
// the key stays out. The settings are a copy, and the caller's list is untouched.
Settings with(Settings settings, const std::string& key, std::optional<std::string> value) {
    std::erase_if(settings, [&](const auto& entry) { return entry.first == key; });
    if (value) settings.emplace_back(key, *value);
    return settings;
}

UpdateItem offer(std::string url = "https://updates.example.com/Velmora.zip", std::uint64_t length = 1000) {
    UpdateItem item;
    item.archiveURL = std::move(url);
    item.contentLength = length;
    item.installationType = "application";
    item.displayVersion = "2.4.0";
    item.version = "2407";
    return item;
}

// The driver sits between the page's commands, such as download and cancel, and the framework's
// show calls; the tests take both parts. State changes are recorded in published_ and replies to
// the framework in answers_. Both lists run on when a new driver is made, so tests clear them
// where they need a fresh one.
class UpdateDriverTest : public ::testing::Test {
protected:
    // A driver over a bundle with `settings`, its fake framework and the
    // states it published.
    DesktopUpdriftUpdater& make(const Settings& settings) {
        writeText(folder_.path() / "App.app" / "Info.plist", plistOf(settings));
        driver_ = std::make_unique<DesktopUpdriftUpdater>(
            Bundle::at(folder_.path() / "App.app").value(), defaults_,
            [this](const std::optional<Bundle>&, const std::optional<Bundle>&, updates::UpdateUserDriver&) {
                // The driver asks for its framework while it is being constructed. Tests rely on
                // that when they set failStart between make() and start().
                auto made = std::make_unique<FakeFramework>();
                framework_ = made.get();
                return made;
            });
        // Set after construction, so changes made by the constructor are not recorded. An entry is
        // the state, a slash and the code; an empty code leaves the slash at the end, as in idle/.
        driver_->setOnChange([this](const Json& snapshot) {
            published_.push_back(snapshot["state"].get<std::string>() + "/" + snapshot["code"].get<std::string>());
        });
        return *driver_;
    }

    // A started driver with an offer answered into `answers`.
    DesktopUpdriftUpdater& offered(const UpdateItem& item = offer(), UpdateStage stage = UpdateStage::notDownloaded) {
        // The offer arrives without a check before it, straight from idle. The driver may call the
        // reply at once, as for a refused offer, or keep it until download() or cancel().
        auto& driver = make(strictSettings());
        driver.start();
        driver.showUpdateFound(item, stage, [this](UpdateChoice c) { answers_.push_back(c); });
        return driver;
    }

    // The order of declaration counts: defaults_ needs folder_ for its path, and driver_ is given
    // defaults_, so the driver is destroyed before either of them.
    TempDir folder_;
    UserDefaults defaults_{folder_.path() / "defaults.json"};
    std::unique_ptr<DesktopUpdriftUpdater> driver_;
    FakeFramework* framework_ = nullptr;
    std::vector<std::string> published_;
    std::vector<UpdateChoice> answers_;
};

TEST_F(UpdateDriverTest, StartChecksTheConfiguration) {
    struct Row {
        const char* what;
        Settings settings;
        std::string expected;
    };
    const std::string feed = "VelmoraUpdateFeedURL";
    const std::string key = "VelmoraUpdateEd25519PublicKey";
    // The feed has to be https on a lower-case public host name, with port 443 or none and without
    // a user or query; numeric, single-label and .internal hosts are refused. Two of the keys
    // decode to 31 and 33 bytes, either side of the 32 bytes of an Ed25519 key. The grace interval
    // has to be present and zero: 0.0 as a real passes, but leaving it out is not the same as 0.
    const Row rows[] = {
        {"strict", strictSettings(), "idle/"},
        {"explicit port 443", strictSettings("https://updates.example.com:443/a.json"), "idle/"},
        {"no feed", with(strictSettings(), feed, std::nullopt), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {"feed not a string", with(strictSettings(), feed, "<true/>"), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {"port 8443", strictSettings("https://updates.example.com:8443/a.json"), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {"upper-case host", strictSettings("https://Updates.example.com/a.json"), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {"numeric host", strictSettings("https://10.0.0.1/a.json"), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {".internal", strictSettings("https://updates.corp.internal/a.json"), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {"a query", strictSettings("https://updates.example.com/a.json?x=1"), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {"a user", strictSettings("https://me@updates.example.com/a.json"), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {"single label", strictSettings("https://updates/a.json"), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {"http", strictSettings("http://updates.example.com/a.json"), "unavailable/UPDATE_FEED_NOT_CONFIGURED"},
        {"key of 31 bytes", with(strictSettings(), key, "<string>" + crypto::base64Encode(std::string(31, 'k')) + "</string>"),
         "unavailable/UPDATE_SIGNING_KEY_MISSING"},
        {"key of 33 bytes", with(strictSettings(), key, "<string>" + crypto::base64Encode(std::string(33, 'k')) + "</string>"),
         "unavailable/UPDATE_SIGNING_KEY_MISSING"},
        {"key not base64", with(strictSettings(), key, "<string>not base64!</string>"), "unavailable/UPDATE_SIGNING_KEY_MISSING"},
        {"grace 1", with(strictSettings(), "VelmoraUpdateSignatureGraceInterval", "<integer>1</integer>"),
         "unavailable/UPDATE_CONFIGURATION_INVALID"},
        {"grace 0.0", with(strictSettings(), "VelmoraUpdateSignatureGraceInterval", "<real>0.0</real>"), "idle/"},
        {"no grace", with(strictSettings(), "VelmoraUpdateSignatureGraceInterval", std::nullopt),
         "unavailable/UPDATE_CONFIGURATION_INVALID"},
        {"unsigned feed allowed", with(strictSettings(), "VelmoraUpdateRequireSignedFeed", "<false/>"),
         "unavailable/UPDATE_CONFIGURATION_INVALID"},
        {"no verification before unpacking", with(strictSettings(), "VelmoraUpdateVerifyBeforeExtraction", std::nullopt),
         "unavailable/UPDATE_CONFIGURATION_INVALID"},
    };
    for (const Row& row : rows) {
        published_.clear();
        auto& driver = make(row.settings);
        driver.start();
        // start() announces its outcome exactly once, whether the configuration is good or bad.
        ASSERT_EQ(published_.size(), 1u) << row.what;
        EXPECT_EQ(published_[0], row.expected) << row.what;
        if (row.expected == "idle/") {
            // An empty optional does not equal false, so this also shows that the driver passed
            // the preference on and did not merely leave it unset.
            EXPECT_EQ(framework_->automaticDownloads, false) << row.what;
            EXPECT_TRUE(driver.snapshot()["automaticChecks"]) << row.what;
        } else {
            // A rejected configuration keeps the framework from being started. The fake would
            // still answer true for automatic checks, so the false in the snapshot comes from the
            // driver itself.
            EXPECT_EQ(framework_->starts, 0) << row.what;
            EXPECT_FALSE(driver.snapshot()["automaticChecks"]) << row.what;
        }
    }

    // The framework refuses to start: unavailable, and a check tries again.
    auto& driver = make(strictSettings());
    framework_->failStart = true;
    published_.clear();
    driver.start();
    EXPECT_EQ(published_, (std::vector<std::string>{"unavailable/UPDATE_CONFIGURATION_INVALID"}));
    framework_->failStart = false;
    driver.check();
    // One refused start and the one that check() made. The same call then went on to the check, so
    // the page does not have to ask twice.
    EXPECT_EQ(framework_->starts, 2);
    EXPECT_EQ(framework_->checks, 1);
}

TEST_F(UpdateDriverTest, SnapshotHoldsItsFourteenEntries) {
    auto& driver = make(with(strictSettings(), "VelmoraUpdateFeedURL", "<integer>5</integer>"));
    const Json snapshot = driver.snapshot();
    // The exact count makes an added or dropped entry show up here.
    EXPECT_EQ(snapshot.size(), 14u);
    EXPECT_EQ(snapshot["authority"], "velmora-update-1");
    EXPECT_EQ(snapshot["currentVersion"], "2.3.0");
    EXPECT_EQ(snapshot["currentBuild"], "2300");
    EXPECT_EQ(snapshot["feedConfigured"], true);  // present, whatever its value
    EXPECT_EQ(snapshot["supportsAutomaticDownload"], true);
    // The driver has not been started, so this is false although the fake would answer true.
    EXPECT_EQ(snapshot["automaticChecks"], false);
    EXPECT_EQ(snapshot["installable"], false);
    EXPECT_EQ(make(with(strictSettings(), "VelmoraUpdateFeedURL", std::nullopt)).snapshot()["feedConfigured"], false);
}

TEST_F(UpdateDriverTest, OfferAcceptance) {
    struct Row {
        const char* what;
        std::function<void(UpdateItem&)> change;
        bool accepted;
    };
    // The limit is inclusive: 1,073,741,824 bytes pass and 1,073,741,825 do not. A length of 0 is
    // refused as well. Delta updates are held to the same host and size rules as the main archive,
    // and one bad delta spoils the offer even though the full archive is good.
    const Row rows[] = {
        {"plain", nullptr, true},
        {"exactly 1 GiB", [](auto& i) { i.contentLength = kGiB; }, true},
        {"a byte over 1 GiB", [](auto& i) { i.contentLength = kGiB + 1; }, false},
        {"no length", [](auto& i) { i.contentLength = 0; }, false},
        {"information only", [](auto& i) { i.informationOnly = true; }, false},
        {"no archive", [](auto& i) { i.archiveURL.reset(); }, false},
        {"archive over http", [](auto& i) { i.archiveURL = "http://updates.example.com/a.zip"; }, false},
        {"archive on another host", [](auto& i) { i.archiveURL = "https://cdn.example.com/a.zip"; }, false},
        {"not an application", [](auto& i) { i.installationType = "package"; }, false},
        {"a valid delta", [](auto& i) { i.deltaUpdates = std::map<std::string, UpdateItem>{{"2.3.0", offer()}}; }, true},
        {"a delta from elsewhere",
         [](auto& i) { i.deltaUpdates = std::map<std::string, UpdateItem>{{"2.3.0", offer("https://cdn.example.com/d.zip")}}; }, false},
        {"an oversized delta",
         [](auto& i) { i.deltaUpdates = std::map<std::string, UpdateItem>{{"2.3.0", offer("https://updates.example.com/d", kGiB + 1)}}; }, false},
    };
    for (const Row& row : rows) {
        UpdateItem item = offer();
        if (row.change) row.change(item);
        published_.clear();
        answers_.clear();
        auto& driver = offered(item);
        if (row.accepted) {
            EXPECT_EQ(published_.back(), "available/") << row.what;
            // An accepted offer waits for a decision, so the framework has no answer yet.
            EXPECT_TRUE(answers_.empty()) << row.what;
            EXPECT_EQ(driver.snapshot()["availableVersion"], "2.4.0 (2407)") << row.what;
        } else {
            EXPECT_EQ(published_.back(), "failed/UPDATE_ARTIFACT_INVALID") << row.what;
            // A refused offer is answered at once with skip, so the framework is not left waiting,
            // and its version does not reach the snapshot.
            EXPECT_EQ(answers_, (std::vector<UpdateChoice>{UpdateChoice::skip})) << row.what;
            EXPECT_EQ(driver.snapshot()["availableVersion"], "") << row.what;
        }
    }

    // No archive host may be used at all with an empty list.
    auto& none = make(with(strictSettings(), "VelmoraUpdateArtifactHosts", "<array/>"));
    none.start();
    answers_.clear();
    none.showUpdateFound(offer(), UpdateStage::notDownloaded, [this](UpdateChoice c) { answers_.push_back(c); });
    EXPECT_EQ(none.state(), "failed");
    EXPECT_EQ(answers_, (std::vector<UpdateChoice>{UpdateChoice::skip}));
    // The list is compared without regard to case, and it admits a host other than the feed's,
    // which the table above refuses when nothing is listed.
    auto& listed = make(with(strictSettings(), "VelmoraUpdateArtifactHosts", "<array><string>CDN.example.com</string></array>"));
    listed.start();
    listed.showUpdateFound(offer("https://cdn.example.com/a.zip"), UpdateStage::notDownloaded, [](UpdateChoice) {});
    EXPECT_EQ(listed.state(), "available");
}

// Release notes appear only when their format is plain-text, and are cut to 2000 characters; html
// or no format gives an empty text. An offer that arrives at the installing stage is ready
// straight away, with no download.
TEST_F(UpdateDriverTest, ReleaseNotesAndStages) {
    UpdateItem notes = offer();
    notes.descriptionFormat = "plain-text";
    notes.description = std::string(5000, 'n');
    EXPECT_EQ(offered(notes).snapshot()["releaseNotes"].get<std::string>().size(), 2000u);
    notes.descriptionFormat = "html";
    EXPECT_EQ(offered(notes).snapshot()["releaseNotes"], "");
    notes.descriptionFormat.reset();
    EXPECT_EQ(offered(notes).snapshot()["releaseNotes"], "");
    auto& ready = offered(offer(), UpdateStage::installing);
    EXPECT_EQ(ready.state(), "ready");
    EXPECT_EQ(ready.snapshot()["installable"], true);
}

// Goes through download, cancel and install, and checks which answer or action each of them sends
// from which state. A reply is used up when it is sent, so repeating a command must not answer the
// framework twice.
TEST_F(UpdateDriverTest, AnswersToTheFramework) {
    // download: the offer is answered with install.
    auto& driver = offered();
    driver.download();
    EXPECT_EQ(answers_, (std::vector<UpdateChoice>{UpdateChoice::install}));
    EXPECT_EQ(driver.state(), "downloading");
    driver.download();  // nothing pending any more
    EXPECT_EQ(answers_.size(), 1u);

    // cancel: an available update is dismissed, a ready one skipped; both
    // end in idle. In idle nothing happens.
    answers_.clear();
    offered().cancel();
    EXPECT_EQ(answers_, (std::vector<UpdateChoice>{UpdateChoice::dismiss}));
    EXPECT_EQ(driver_->state(), "idle");
    answers_.clear();
    auto& ready = offered();
    // The new reply takes the place of the one given with the offer: the list below holds a single
    // skip and no dismiss.
    ready.showReadyToInstallAndRelaunch([this](UpdateChoice c) { answers_.push_back(c); });
    ready.cancel();
    EXPECT_EQ(answers_, (std::vector<UpdateChoice>{UpdateChoice::skip}));
    published_.clear();
    ready.cancel();
    EXPECT_TRUE(published_.empty());

    // A running check or download is cancelled through its action.
    int cancelled = 0;
    // Here the driver is given an action and not a reply that takes a choice, so cancel() has to
    // call the action and then return to idle.
    ready.showUserInitiatedUpdateCheck([&] { ++cancelled; });
    EXPECT_EQ(ready.state(), "checking");
    ready.cancel();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(ready.state(), "idle");

    // install: a ready update, then the quit retry while the installer waits.
    answers_.clear();
    auto& installing = offered();
    installing.showReadyToInstallAndRelaunch([this](UpdateChoice c) { answers_.push_back(c); });
    installing.install();
    EXPECT_EQ(answers_, (std::vector<UpdateChoice>{UpdateChoice::install}));
    EXPECT_EQ(installing.state(), "waiting_for_exit");
    // The update is handed over, but a retry becomes possible only after the framework supplies
    // the action for it in the next step.
    EXPECT_EQ(installing.snapshot()["canRetryTermination"], false);
    int retries = 0;
    // The installer still waits for the application to quit and hands over an action that asks
    // again. The next install() calls this action, and the flag goes back to false, so one action
    // serves for one retry.
    installing.showInstallingUpdate(false, [&] { ++retries; });
    EXPECT_EQ(installing.snapshot()["canRetryTermination"], true);
    installing.install();
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(installing.snapshot()["canRetryTermination"], false);
    installing.showInstallingUpdate(true, nullptr);
    EXPECT_EQ(installing.state(), "installing");
    installing.showUpdateInstalledAndRelaunched(true, nullptr);
    EXPECT_EQ(installing.state(), "relaunch_verification");
    installing.check();  // not from this state
    EXPECT_EQ(framework_->checks, 0);
}

// A check is passed on from a settled state such as failed, and dropped while a download runs or
// an update is ready. The count in the fake shows whether the call got through.
TEST_F(UpdateDriverTest, ChecksOnlyFromSettledStates) {
    auto& driver = make(strictSettings());
    driver.start();
    driver.showUserInitiatedUpdateCheck([] {});
    driver.showDownloadInitiated([] {});
    driver.check();
    EXPECT_EQ(framework_->checks, 0);
    driver.showReadyToInstallAndRelaunch([](UpdateChoice) {});
    driver.check();
    EXPECT_EQ(framework_->checks, 0);
    // The error ends the ready state. From here the state no longer stands in the way and the
    // framework's canCheck decides: false drops the call, true lets it through.
    driver.showUpdaterError(FrameworkError{}, nullptr);
    framework_->canCheck = false;
    driver.check();
    EXPECT_EQ(framework_->checks, 0);
    framework_->canCheck = true;
    driver.check();
    EXPECT_EQ(framework_->checks, 1);
}

TEST_F(UpdateDriverTest, AutomaticDownloads) {
    // Set before the driver is made and the offer arrives, so the offer is answered with install
    // by itself, without a call from the page.
    defaults_.set("VelmoraUpdateAutomaticDownloads", true);
    auto& driver = offered();
    EXPECT_EQ(driver.state(), "downloading");
    EXPECT_EQ(answers_, (std::vector<UpdateChoice>{UpdateChoice::install}));

    // A version the user cancelled is not downloaded again by itself.
    driver.showDownloadInitiated([] {});
    // The cancelled version is remembered: the same offer, 2.4.0 with build 2407, then waits as
    // available although the preference is still on.
    driver.cancel();
    answers_.clear();
    driver.showUpdateFound(offer(), UpdateStage::notDownloaded, [this](UpdateChoice c) { answers_.push_back(c); });
    EXPECT_EQ(driver.state(), "available");
    EXPECT_TRUE(answers_.empty());
    driver.download();  // the page still can
    EXPECT_EQ(answers_, (std::vector<UpdateChoice>{UpdateChoice::install}));

    // Switching the preference on downloads an offer at once.
    defaults_.set("VelmoraUpdateAutomaticDownloads", false);
    answers_.clear();
    auto& later = offered();
    EXPECT_EQ(later.state(), "available");
    // The offer is already waiting when the preference changes, so the setter itself has to send
    // the install answer.
    later.setAutomaticDownloads(true);
    EXPECT_EQ(later.state(), "downloading");
    EXPECT_EQ(later.snapshot()["automaticUpdates"], true);
    EXPECT_EQ(answers_, (std::vector<UpdateChoice>{UpdateChoice::install}));
}

// Progress is the number of bytes received divided by the announced length. The limit of 1 GiB
// applies separately, to the announced length as well as to the bytes that really arrive.
TEST_F(UpdateDriverTest, DownloadProgressAndSizeLimit) {
    auto& driver = offered();
    int cancelled = 0;
    driver.showDownloadInitiated([&] { ++cancelled; });
    driver.showDownloadDidReceiveExpectedContentLength(1000);
    driver.showDownloadDidReceiveData(250);
    EXPECT_DOUBLE_EQ(driver.snapshot()["progress"].get<double>(), 0.25);
    // Another announced length starts the count again.
    driver.showDownloadDidReceiveExpectedContentLength(2000);
    // The 250 bytes counted so far are dropped with the old length. The next 500 of 2000 then give
    // 0.25; had the old bytes stayed, the result would be 0.375.
    EXPECT_DOUBLE_EQ(driver.snapshot()["progress"].get<double>(), 0);
    driver.showDownloadDidReceiveData(500);
    EXPECT_DOUBLE_EQ(driver.snapshot()["progress"].get<double>(), 0.25);
    driver.showDownloadDidReceiveData(5000);
    // By now 5500 bytes have arrived for an announced 2000, which would be 2.75, so the value is
    // capped at 1.
    EXPECT_DOUBLE_EQ(driver.snapshot()["progress"].get<double>(), 1.0);
    // Past 1 GiB the download is cancelled.
    driver.showDownloadDidReceiveData(kGiB);
    // The last block is exactly 1 GiB and would be allowed by itself; the 5500 bytes before it
    // push the sum over the limit.
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(published_.back(), "failed/UPDATE_ARTIFACT_TOO_LARGE");

    auto& announced = offered();
    announced.showDownloadInitiated([&] { ++cancelled; });
    announced.showDownloadDidReceiveExpectedContentLength(kGiB + 1);
    // The announced length is enough: the download is cancelled before a byte arrives.
    EXPECT_EQ(cancelled, 2);
    EXPECT_EQ(announced.state(), "failed");
    auto& overflow = offered();
    overflow.showDownloadInitiated([] {});
    overflow.showDownloadDidReceiveData(100);
    // In 64 bits, 100 plus the largest value wraps around to 99, which would pass for a small
    // download. The driver has to notice the overflow and treat it as too large.
    overflow.showDownloadDidReceiveData(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(overflow.snapshot()["code"], "UPDATE_ARTIFACT_TOO_LARGE");

    auto& extracting = offered();
    extracting.showDownloadDidStartExtractingUpdate();
    // Extraction progress arrives as a fraction and is shown as it is, with no byte count
    // involved.
    extracting.showExtractionReceivedProgress(0.5);
    EXPECT_EQ(extracting.state(), "verifying");
    EXPECT_DOUBLE_EQ(extracting.snapshot()["progress"].get<double>(), 0.5);
}

TEST_F(UpdateDriverTest, NoUpdateReasons) {
    struct Row {
        const char* what;
        FrameworkError error;
        std::string expected;
    };
    // Builds the framework's error for a check that found no update. The reason is a free JSON
    // value, so the rows can also pass types other than an integer.
    auto noUpdate = [](std::optional<Json> reason) {
        return FrameworkError{FrameworkError::Domain::framework, 1001, "", std::move(reason), nullptr};
    };
    // Reason 1 is the one that means up to date; 2 to 5 have a code each, and the other values
    // tried fall back to UPDATE_COMPATIBILITY_UNKNOWN. The reason has to be a JSON integer: true,
    // 1.5 and the text 1 are not converted, so none of them passes for reason 1. An error from the
    // URL domain says nothing about available updates, so the check counts as failed.
    const Row rows[] = {
        {"latest", noUpdate(Json(1)), "up_to_date/"},
        {"newer than the channel", noUpdate(Json(2)), "no_compatible_update/UPDATE_NEWER_THAN_CHANNEL"},
        {"system too old", noUpdate(Json(3)), "no_compatible_update/UPDATE_SYSTEM_TOO_OLD"},
        {"system too new", noUpdate(Json(4)), "no_compatible_update/UPDATE_SYSTEM_TOO_NEW"},
        {"architecture", noUpdate(Json(5)), "no_compatible_update/UPDATE_ARCHITECTURE_UNSUPPORTED"},
        {"reason 0", noUpdate(Json(0)), "no_compatible_update/UPDATE_COMPATIBILITY_UNKNOWN"},
        {"reason 9", noUpdate(Json(9)), "no_compatible_update/UPDATE_COMPATIBILITY_UNKNOWN"},
        {"no reason", noUpdate(std::nullopt), "no_compatible_update/UPDATE_COMPATIBILITY_UNKNOWN"},
        {"a Boolean", noUpdate(Json(true)), "no_compatible_update/UPDATE_COMPATIBILITY_UNKNOWN"},
        {"a fraction", noUpdate(Json(1.5)), "no_compatible_update/UPDATE_COMPATIBILITY_UNKNOWN"},
        {"a text", noUpdate(Json("1")), "no_compatible_update/UPDATE_COMPATIBILITY_UNKNOWN"},
        {"another error", FrameworkError{FrameworkError::Domain::urlLoading, -1001, "", std::nullopt, nullptr},
         "failed/UPDATE_CHECK_FAILED"},
    };
    for (const Row& row : rows) {
        auto& driver = make(strictSettings());
        driver.start();
        // Puts the driver into checking. Without it the result would be acknowledged and otherwise
        // ignored, as the last part of this test shows.
        driver.showUserInitiatedUpdateCheck([] {});
        int acknowledged = 0;
        driver.showUpdateNotFound(row.error, [&] { ++acknowledged; });
        EXPECT_EQ(published_.back(), row.expected) << row.what;
        EXPECT_EQ(acknowledged, 1) << row.what;
    }
    // Outside a check only the acknowledgement happens.
    auto& idle = make(strictSettings());
    idle.start();
    published_.clear();
    int acknowledged = 0;
    idle.showUpdateNotFound(noUpdate(Json(1)), [&] { ++acknowledged; });
    EXPECT_TRUE(published_.empty());
    EXPECT_EQ(acknowledged, 1);
}

TEST_F(UpdateDriverTest, PublicErrorCodes) {
    // Links the errors from the last to the first, so each one gets its successor as the
    // underlying error, and returns the first. The list has to hold at least one error, because
    // the result is read through the pointer set in the loop.
    auto chain = [](std::vector<FrameworkError> errors) {
        std::shared_ptr<const FrameworkError> under;
        for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
            it->underlying = under;
            under = std::make_shared<FrameworkError>(*it);
        }
        return *under;
    };
    const FrameworkError other{FrameworkError::Domain::other, 7, "", std::nullopt, nullptr};
    const FrameworkError timeout{FrameworkError::Domain::urlLoading, -1001, "", std::nullopt, nullptr};
    auto framework = [](long code) { return FrameworkError{FrameworkError::Domain::framework, code, "", std::nullopt, nullptr}; };
    auto url = [](long code) { return FrameworkError{FrameworkError::Domain::urlLoading, code, "", std::nullopt, nullptr}; };
    auto cocoa = [](long code) { return FrameworkError{FrameworkError::Domain::cocoa, code, "", std::nullopt, nullptr}; };
    struct Row {
        const char* what;
        FrameworkError error;
        std::string expected;
    };
    // The search covers the error itself and three more below it. With three others in front, the
    // timeout is the third underlying error and is found; with four in front it is out of reach
    // and the result is UPDATE_FAILED. The code 2001 does not end the search, so the timeout under
    // it decides.
    const Row rows[] = {
        {"signature", framework(3001), "UPDATE_SIGNATURE_INVALID"},
        {"validation", framework(3002), "UPDATE_ARTIFACT_INVALID"},
        {"not an update", framework(4009), "UPDATE_ARTIFACT_INVALID"},
        {"installation permission", framework(4012), "UPDATE_PERMISSION_DENIED"},
        {"not connected", url(-1009), "UPDATE_NETWORK_UNAVAILABLE"},
        {"cannot connect", url(-1004), "UPDATE_NETWORK_UNAVAILABLE"},
        {"cannot find host", url(-1003), "UPDATE_NETWORK_UNAVAILABLE"},
        {"connection lost", url(-1005), "UPDATE_DOWNLOAD_INTERRUPTED"},
        {"timed out", url(-1001), "UPDATE_NETWORK_TIMEOUT"},
        {"other URL error", url(-1200), "UPDATE_FAILED"},
        {"no permission", cocoa(513), "UPDATE_PERMISSION_DENIED"},
        {"disk full", cocoa(640), "UPDATE_DISK_FULL"},
        {"a framework code under which a timeout lies", chain({framework(2001), timeout}), "UPDATE_NETWORK_TIMEOUT"},
        {"the third underlying error", chain({other, other, other, timeout}), "UPDATE_NETWORK_TIMEOUT"},
        {"only the fourth underlying error", chain({other, other, other, other, timeout}), "UPDATE_FAILED"},
        {"nothing known", other, "UPDATE_FAILED"},
    };
    for (const Row& row : rows) EXPECT_EQ(DesktopUpdriftUpdater::publicErrorCode(row.error), row.expected) << row.what;

    // An updater error clears every pending action.
    auto& driver = offered();
    driver.showUpdaterError(url(-1005), nullptr);
    EXPECT_EQ(published_.back(), "failed/UPDATE_DOWNLOAD_INTERRUPTED");
    answers_.clear();
    // The reply that came with the offer is gone after the error, so download() has nothing to
    // answer.
    driver.download();
    EXPECT_TRUE(answers_.empty());
}

// The page sees a code only; the system log gets the errors behind it.
TEST_F(UpdateDriverTest, FailuresAreLoggedWithTheErrorsBehindThem) {
    std::vector<std::string> lines;
    // The sink is global and refers to the local list, so it has to be reset at the end of the
    // test, before the list is destroyed.
    setSystemLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
    const FrameworkError busy{FrameworkError::Domain::framework, 0, "Another update operation is already running.",
                              std::nullopt, nullptr};
    const FrameworkError lost{FrameworkError::Domain::framework, 2001, "The update could not be downloaded.", std::nullopt,
                              std::make_shared<FrameworkError>(FrameworkError{
                                  FrameworkError::Domain::urlLoading, -1005, "The network connection was lost.",
                                  std::nullopt, nullptr})};
    const FrameworkError timedOut{FrameworkError::Domain::urlLoading, -1001, "The request timed out.", std::nullopt, nullptr};
    // Returns a step that ends a check with the given error. The error is captured by value, since
    // the last row passes a temporary that is gone by the time the step runs.
    auto checkEndsWith = [](const FrameworkError& error) {
        return [error](DesktopUpdriftUpdater& driver) {
            driver.showUserInitiatedUpdateCheck([] {});
            driver.showUpdateNotFound(error, nullptr);
        };
    };
    struct Row {
        const char* what;
        bool frameworkFailsToStart;
        std::function<void(DesktopUpdriftUpdater&)> act;
        std::vector<std::string> logged;
    };
    // A line holds the public code, then the domain, number and text of the error, then the same
    // for the error under it. A default error appears as other 0 with no text. In the last row
    // reason 1 means that the application is up to date; this is not a failure, so nothing is
    // logged.
    const Row rows[] = {
        {"an updater error", false, [&](auto& driver) { driver.showUpdaterError(busy, nullptr); },
         {"Update failed (UPDATE_FAILED): framework 0 Another update operation is already running."}},
        {"an updater error with the network's error under it", false,
         [&](auto& driver) { driver.showUpdaterError(lost, nullptr); },
         {"Update failed (UPDATE_DOWNLOAD_INTERRUPTED): framework 2001 The update could not be downloaded.; "
          "under it: url-loading -1005 The network connection was lost."}},
        {"a check that failed", false, checkEndsWith(timedOut),
         {"Update failed (UPDATE_CHECK_FAILED): url-loading -1001 The request timed out."}},
        {"a framework that did not start", true, nullptr, {"Update failed (UPDATE_CONFIGURATION_INVALID): other 0"}},
        {"no update found", false,
         checkEndsWith(FrameworkError{FrameworkError::Domain::framework, 1001, "You're up to date.", Json(1), nullptr}),
         {}},
    };
    for (const Row& row : rows) {
        auto& driver = make(strictSettings());
        // Set between construction and start(), because the fake reads it when it is started.
        framework_->failStart = row.frameworkFailsToStart;
        // Cleared after make(), so the lines compared come from start() and the row's own step.
        lines.clear();
        driver.start();
        if (row.act) row.act(driver);
        EXPECT_EQ(lines, row.logged) << row.what;
    }
    setSystemLogSink(nullptr);
}

TEST_F(UpdateDriverTest, PreferenceMigration) {
    defaults_.set(updates::kFrameworkAutomaticChecksKey, true);
    defaults_.set("VelmoraUpdriftAutomaticDownloads", false);
    // Constructing the driver is enough for the migration; start() is not needed. The two older
    // keys disagree here, and the framework's true wins over the legacy false. Both are removed
    // once the value is taken over.
    make(strictSettings());
    EXPECT_EQ(defaults_.boolean("VelmoraUpdateAutomaticDownloads"), true);
    EXPECT_FALSE(defaults_.value(updates::kFrameworkAutomaticChecksKey));
    EXPECT_FALSE(defaults_.value("VelmoraUpdriftAutomaticDownloads"));

    // Stored already: nothing is migrated, the legacy key still goes.
    defaults_.set("VelmoraUpdateAutomaticDownloads", false);
    defaults_.set("VelmoraUpdriftAutomaticDownloads", true);
    defaults_.set(updates::kFrameworkAutomaticChecksKey, true);
    make(strictSettings());
    // The stored false holds against two older keys that say true. The framework's key stays this
    // time, as its value was not taken over.
    EXPECT_EQ(defaults_.boolean("VelmoraUpdateAutomaticDownloads"), false);
    EXPECT_TRUE(defaults_.value(updates::kFrameworkAutomaticChecksKey));
    EXPECT_FALSE(defaults_.value("VelmoraUpdriftAutomaticDownloads"));

    // Only the legacy key: it is taken.
    defaults_.remove("VelmoraUpdateAutomaticDownloads");
    defaults_.remove(updates::kFrameworkAutomaticChecksKey);
    defaults_.set("VelmoraUpdriftAutomaticDownloads", true);
    make(strictSettings());
    EXPECT_EQ(defaults_.boolean("VelmoraUpdateAutomaticDownloads"), true);
}

// A preference that cannot be stored changes nothing: no notice, no download,
// the snapshot as before, and the caller hears of it. A migration that cannot
// be stored keeps every older key for the next start.
TEST_F(UpdateDriverTest, APreferenceThatCannotBeStoredChangesNothing) {
    defaults_.set(updates::kFrameworkAutomaticChecksKey, true);
    // Once the file was read, its name is taken by a folder that is not
    // empty: no write can replace it.
    ASSERT_TRUE(defaults_.value(updates::kFrameworkAutomaticChecksKey));
    fs::remove(folder_.path() / "defaults.json");
    // The folder has to be in place before the driver is made, since the migration runs during
    // construction and must meet the failing write.
    fs::create_directories(folder_.path() / "defaults.json" / "occupied");
    auto& driver = offered();
    // The failed write must not leave the new value in memory either, or it would look stored
    // until the next start.
    EXPECT_FALSE(defaults_.value("VelmoraUpdateAutomaticDownloads"));
    EXPECT_EQ(defaults_.boolean(updates::kFrameworkAutomaticChecksKey), true) << "kept for the next start";

    EXPECT_EQ(driver.state(), "available");
    published_.clear();
    // An offer is waiting at this point, and a successful switch would answer it at once with
    // install. That answers_ stays empty shows that a failed store stops the call before the
    // preference takes effect.
    const Status stored = driver.setAutomaticDownloads(true);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().code, "SETTINGS_SAVE_FAILED");
    EXPECT_TRUE(published_.empty());
    EXPECT_EQ(driver.state(), "available");
    EXPECT_TRUE(answers_.empty());
    EXPECT_EQ(driver.snapshot()["automaticUpdates"], false);
}

}  // namespace
}  // namespace velmora
