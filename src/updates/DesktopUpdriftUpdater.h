// The update back-end the web interface drives: the update framework's user
// driver. The framework reports every step of an update to it; the driver
// turns each into a state name and a machine code, keeps the status object
// (the snapshot) for the page, answers the framework's questions itself, and
// adds the application's own rules: the feed must be a public HTTPS address,
// the signing settings strict, archives only from allowed hosts and at most
// 1 GiB (deltas alike), release notes only as plain text, and the
// framework's own automatic downloading replaced by the driver's preference.
//
// Main thread only: the framework calls the driver there, and so does the
// agent host. No lock. Nothing is thrown: every outcome is a published state
// with a code; operations not allowed in the current state do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/Bundle.h"
#include "base/Json.h"
#include "base/UserDefaults.h"
#include "updates/UpdateFramework.h"

namespace velmora {

class DesktopUpdriftUpdater final : public updates::UpdateUserDriver {
public:
    static constexpr std::string_view kAuthority = "velmora-update-1";
    static constexpr std::uint64_t kMaxBytes = 1'073'741'824;
    static constexpr std::size_t kMaxReleaseNotesCharacters = 2000;
    // User defaults.
    static constexpr std::string_view kAutomaticDownloadsKey = "VelmoraUpdateAutomaticDownloads";
    static constexpr std::string_view kLegacyAutomaticDownloadsKey = "VelmoraUpdriftAutomaticDownloads";
    // Info.plist settings.
    static constexpr std::string_view kFeedURLKey = "VelmoraUpdateFeedURL";
    static constexpr std::string_view kPublicKeyKey = "VelmoraUpdateEd25519PublicKey";
    static constexpr std::string_view kRequireSignedFeedKey = "VelmoraUpdateRequireSignedFeed";
    static constexpr std::string_view kSignatureGraceIntervalKey = "VelmoraUpdateSignatureGraceInterval";
    static constexpr std::string_view kVerifyBeforeExtractionKey = "VelmoraUpdateVerifyBeforeExtraction";
    static constexpr std::string_view kArtifactHostsKey = "VelmoraUpdateArtifactHosts";

    // Migrates the preference, then makes the framework's updater with
    // `bundle` as host and application bundle and this driver as its user
    // driver.
    DesktopUpdriftUpdater(std::optional<Bundle> bundle, UserDefaults& preferences,
                          const updates::UpdateFrameworkFactory& makeUpdater);
    ~DesktopUpdriftUpdater() override;

    void start();
    void check();
    void download();
    void install();
    void cancel();
    // Stores the preference, then notifies and, switched on while an update
    // is on offer, downloads it. A preference that cannot be stored changes
    // nothing, and the error ("SETTINGS_SAVE_FAILED") is returned.
    Status setAutomaticDownloads(bool enabled);

    Json snapshot() const;
    const std::string& state() const { return state_; }
    void setOnChange(std::function<void(const Json&)> callback) { onChange_ = std::move(callback); }

    static bool isPublicUpdateURL(std::string_view url);
    static bool isValidDeltaUpdate(const updates::UpdateItem& item, const std::set<std::string>& allowedHosts,
                                   std::uint64_t maxBytes);
    static std::string publicErrorCode(const updates::FrameworkError& error);

    // --- The framework's reports (updates::UpdateUserDriver) ---------------
    void requestUpdatePermission(std::function<void(updates::UpdatePermission)> reply) override;
    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateFound(const updates::UpdateItem& item, updates::UpdateStage stage,
                         std::function<void(updates::UpdateChoice)> reply) override;
    void showUpdateNotFound(const updates::FrameworkError& error, std::function<void()> acknowledgement) override;
    void showUpdaterError(const updates::FrameworkError& error, std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()> cancellation) override;
    void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) override;
    void showDownloadDidReceiveData(std::uint64_t length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionReceivedProgress(double progress) override;
    void showReadyToInstallAndRelaunch(std::function<void(updates::UpdateChoice)> reply) override;
    void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) override;
    void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) override;
    void dismissUpdateInstallation() override;

private:
    void publish(std::string state, std::string code = {});
    void changed();
    void failForSize();
    bool automaticDownloads() const;
    // The offer rules shared by an item and its deltas (rules 2 to 6).
    static bool isAcceptableItem(const updates::UpdateItem& item, const std::set<std::string>& allowedHosts,
                                 std::uint64_t maxBytes);

    std::function<void(const Json&)> onChange_;
    std::unique_ptr<updates::UpdateFramework> updater_;
    std::function<void(updates::UpdateChoice)> choice_;
    std::function<void()> cancellation_;
    std::function<void()> retryTermination_;
    std::uint64_t received_ = 0;
    std::uint64_t expected_ = 0;
    bool started_ = false;
    std::optional<Bundle> bundle_;
    std::string state_ = "idle";
    std::string version_;
    std::string code_;
    std::string releaseNotes_;
    double progress_ = 0;
    std::set<std::string> allowedHosts_;
    UserDefaults& preferences_;
    std::optional<std::string> cancelledAutomaticVersion_;
};

}  // namespace velmora
