// What the update driver (DesktopUpdriftUpdater) requires of a
// software-update framework: an updater object it starts and asks to check,
// the reports the framework makes to its user driver, the offered item, the
// answers, and the framework's errors with their numeric codes.
//
// Threads: the framework calls its user driver on the main thread only, and
// the driver calls the updater on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bundle.h"
#include "base/Json.h"
#include "base/Result.h"

namespace velmora::updates {

// The user default in which the framework keeps whether it checks for
// updates by itself (the driver migrates it once).
inline constexpr std::string_view kFrameworkAutomaticChecksKey = "VelmoraUpdateEnableAutomaticChecks";

// An error as the framework reports it: a domain, a numeric code, the
// no-update reason (under the framework's reason key) and the underlying
// error, if any.
struct FrameworkError {
    enum class Domain { framework, urlLoading, cocoa, other };
    // The framework's own codes.
    static constexpr long kNoUpdateFound = 1001;
    static constexpr long kSignatureError = 3001;
    static constexpr long kValidationError = 3002;
    static constexpr long kNotValidUpdate = 4009;
    static constexpr long kInstallationWriteNoPermission = 4012;
    // The file-system codes (system errors are reported with these).
    static constexpr long kFileWriteNoPermission = 513;
    static constexpr long kFileWriteOutOfSpace = 640;

    Domain domain = Domain::other;
    long code = 0;
    std::string description;
    // The no-update reason as the framework stores it (a number normally).
    std::optional<Json> reason;
    std::shared_ptr<const FrameworkError> underlying;
};

// Answers to an update offer or to "ready to install".
enum class UpdateChoice { skip = 0, install = 1, dismiss = 2 };
// Where an offered update stands.
enum class UpdateStage { notDownloaded = 0, downloaded = 1, installing = 2 };

struct UpdateItem {
    std::optional<std::map<std::string, UpdateItem>> deltaUpdates;
    bool informationOnly = false;
    std::optional<std::string> archiveURL;
    std::uint64_t contentLength = 0;
    std::string installationType;  // "application" for a whole bundle
    std::string displayVersion;
    std::string version;
    std::optional<std::string> descriptionFormat;  // "plain-text" for plain text
    std::optional<std::string> description;
};

struct UpdatePermission {
    bool automaticUpdateChecks = false;
    bool sendSystemProfile = false;
};

class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    virtual void requestUpdatePermission(std::function<void(UpdatePermission)> reply) = 0;
    virtual void showUserInitiatedUpdateCheck(std::function<void()> cancellation) = 0;
    virtual void showUpdateFound(const UpdateItem& item, UpdateStage stage,
                                 std::function<void(UpdateChoice)> reply) = 0;
    virtual void showUpdateReleaseNotes() {}
    virtual void showUpdateReleaseNotesFailed() {}
    virtual void showUpdateNotFound(const FrameworkError& error, std::function<void()> acknowledgement) = 0;
    virtual void showUpdaterError(const FrameworkError& error, std::function<void()> acknowledgement) = 0;
    virtual void showDownloadInitiated(std::function<void()> cancellation) = 0;
    virtual void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) = 0;
    virtual void showDownloadDidReceiveData(std::uint64_t length) = 0;
    virtual void showDownloadDidStartExtractingUpdate() = 0;
    virtual void showExtractionReceivedProgress(double progress) = 0;
    virtual void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
    virtual void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) = 0;
    virtual void dismissUpdateInstallation() = 0;
};

// The framework's updater object.
class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    virtual Result<void, FrameworkError> start() = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool enabled) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;
};

// Makes the updater for a host bundle and an application bundle (none
// without a bundle), reporting to `driver`, which outlives it.
using UpdateFrameworkFactory = std::function<std::unique_ptr<UpdateFramework>(
    const std::optional<Bundle>& hostBundle, const std::optional<Bundle>& applicationBundle, UpdateUserDriver& driver)>;

}  // namespace velmora::updates
