// The signed-manifest update controller: from a configured HTTPS feed it
// fetches a signed manifest and compares versions; on request it downloads
// the offered archive into a private staging folder, checks its size and
// SHA-256, lists, extracts and checks the application bundle inside and its
// code seal; and it hands an installation plan to an installer its caller
// supplies. It keeps one current state, publishes every settled state, and
// lets one check or download run at a time.
//
// Threading contract
// - `checkForUpdates`, `downloadLatest`, `downloadAvailable` and
//   `installReadyUpdate` block the calling thread for as long as their
//   network, file and archive work takes: call them on a background queue,
//   never on the main thread. Every other member returns at once.
// - Every member may be called from any thread. `lock_` guards the state,
//   the latest manifest, the ready artifact and the in-flight flag; it is
//   held only for those short reads and writes, never across network or
//   file work, while an observer runs, or while the installer runs.
// - One check or download at a time across all callers: another one that
//   begins meanwhile ends at once with `busy`.
// - Observers (`addObserver`) are called synchronously on the thread that
//   publishes; `onStateChange` and `onUpdateReady` are queued to the main
//   queue, in publishing order. Set the callbacks once, before any
//   operation.
// - `configuration` and `installMarker` never change after construction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/UserDefaults.h"
#include "platform/ZipArchive.h"
#include "updates/DesktopUpdateNetworking.h"
#include "updates/UpdateCodeSeal.h"
#include "updates/UpdateError.h"
#include "updates/UpdateManifest.h"
#include "updates/UpdateVersion.h"

namespace velmora {

class DesktopUpdateController : public std::enable_shared_from_this<DesktopUpdateController> {
public:
    using UpdateError = updates::UpdateError;
    using Version = updates::Version;
    using Manifest = updates::Manifest;
    using ManifestPayload = updates::ManifestPayload;
    template <class T>
    using UpdateResult = updates::UpdateResult<T>;

    // --- Configuration ----------------------------------------------------

    struct Configuration {
        std::string productName = "Velmora";
        std::string bundleIdentifier = "app.velmora.desktop";
        std::string teamIdentifier;
        std::string currentVersion = "0.0.0";
        // The manifest's location as configured: a URL (absolute or not).
        std::optional<std::string> feedURL;
        std::optional<std::string> trustedEd25519PublicKey;  // raw bytes
        std::optional<std::string> trustedKeyID;
        std::optional<std::string> allowedArtifactHost;      // lower case
        std::filesystem::path stagingDirectoryURL;
        std::filesystem::path currentApplicationURL;
        // The application's executable, relative to its bundle: what the
        // installer starts from a new bundle, so a new bundle must hold it.
        std::filesystem::path executablePath = "velmora-desktop";
        bool isIsolatedCandidate = false;
        std::int64_t maxManifestBytes = 262'144;
        std::int64_t maxArtifactBytes = 536'870'912;
        std::int64_t maxExpandedBytes = 1'073'741'824;
        std::string autoDownloadPreferenceKey = "velmora.updates.automaticallyDownload";
        // Shared; must outlive the controller. Null: the standard store.
        UserDefaults* userDefaults = nullptr;
        // The network layer. Null: every network operation fails.
        std::shared_ptr<updates::DesktopUpdateNetworking> networking;
        // What lists and extracts archives. Null: listing cannot start.
        std::shared_ptr<platform::ZipArchives> archives;
        // What checks the extracted bundle's code signature. Null: a
        // verifier that refuses every bundle.
        std::shared_ptr<updates::UpdateCodeSignatureVerifier> codeSignature;

        // Reads the main bundle's Info.plist (an empty dictionary without a
        // bundle); never fails and has no side effect. Staging lies under
        // the user's data folder ($XDG_DATA_HOME) in <productName>/Updates.
        static Configuration fromMainBundle(std::shared_ptr<updates::DesktopUpdateNetworking> networking,
                                            std::shared_ptr<platform::ZipArchives> archives = nullptr,
                                            std::shared_ptr<updates::UpdateCodeSignatureVerifier> codeSignature = nullptr);

        UserDefaults& defaults() const { return userDefaults ? *userDefaults : UserDefaults::standard(); }
    };

    // --- Values the controller hands out ------------------------------------

    struct Artifact {
        Manifest manifest;
        std::filesystem::path archiveURL;
        std::filesystem::path applicationURL;
        std::filesystem::path stagingDirectoryURL;
        bool operator==(const Artifact&) const = default;
    };

    struct InstallationPlan {
        Manifest manifest;
        std::filesystem::path applicationURL;
        std::filesystem::path archiveURL;
        std::filesystem::path currentApplicationURL;
        std::string marker;
        bool operator==(const InstallationPlan&) const = default;
    };

    struct State {
        enum class Case { idle, checking, unavailable, upToDate, available, downloading, ready, failed,
                          installedPendingRelaunch };
        Case kind = Case::idle;
        std::string value;  // what the case carries (empty for idle and checking)

        // "unavailable", "up_to_date", ...; empty for the cases never announced.
        std::string_view publishedName() const;
        bool operator==(const State&) const = default;
    };

    struct Snapshot {
        State state;
        std::string currentVersion;
        std::optional<std::string> availableVersion;
        bool operator==(const Snapshot&) const = default;
    };

    struct CheckResult {
        enum class Case { unavailable, upToDate, available };
        Case kind = Case::unavailable;
        std::string value;  // the message, the running version or the offered version
        bool operator==(const CheckResult&) const = default;
    };

    // What a download reports while it runs, on its own thread.
    struct DownloadObserver {
        updates::UpdateProgress progress;            // bytes of the archive
        std::function<void()> extractionStarted;     // size and checksum passed
        std::function<void(double)> extractionProgress;  // 0 to 1
        // Every check passed: called before the controller publishes "ready"
        // and announces the update, so that what the observer queues to the
        // main queue runs before the controller's callbacks do.
        std::function<void()> verified;
    };

    // A background check-and-download (performAutomaticCheckAndDownload).
    class Task {
    public:
        void cancel() { cancellation_.cancel(); }
        // Waits up to `timeoutSeconds` of real time; the result once done.
        std::optional<UpdateResult<Artifact>> wait(double timeoutSeconds) const;

    private:
        friend class DesktopUpdateController;
        updates::UpdateCancellation cancellation_;
        mutable std::mutex mutex_;
        mutable std::condition_variable done_;
        std::optional<UpdateResult<Artifact>> result_;
    };

    // Notification names; observers get {"state", "version"} and {"version"}.
    static constexpr std::string_view kStateDidChange = "VelmoraUpdateController.stateDidChange";
    static constexpr std::string_view kUpdateReady = "VelmoraUpdateController.updateReady";
    using Observer = std::function<void(std::string_view name, const Json& userInfo)>;

    // --- The controller -----------------------------------------------------

    static std::shared_ptr<DesktopUpdateController> make(Configuration configuration);
    explicit DesktopUpdateController(Configuration configuration);

    const Configuration& configuration() const { return configuration_; }
    const std::string& installMarker() const { return installMarker_; }

    Snapshot snapshot() const;
    bool automaticallyDownloadsUpdates() const;
    // An error when the preference cannot be stored (nothing changes then).
    Status setAutomaticallyDownloadsUpdates(bool enabled);

    UpdateResult<CheckResult> checkForUpdates(updates::UpdateCancellation* cancellation = nullptr);
    UpdateResult<Artifact> downloadLatest(updates::UpdateCancellation* cancellation = nullptr,
                                          const DownloadObserver& observer = {});
    UpdateResult<Artifact> downloadAvailable(updates::UpdateCancellation* cancellation = nullptr,
                                             const DownloadObserver& observer = {});
    UpdateResult<InstallationPlan> installationPlan() const;
    using Installer = std::function<UpdateResult<void>(const InstallationPlan&)>;
    UpdateResult<void> installReadyUpdate(const Installer& installer);
    // Null when automatic downloads are off; otherwise a task on a global
    // queue that runs `downloadLatest` and keeps the controller alive.
    std::shared_ptr<Task> performAutomaticCheckAndDownload();

    // The manifest of the last successful check, if any.
    std::optional<Manifest> latestManifest() const;

    void setOnStateChange(std::function<void(const Snapshot&)> callback);
    void setOnUpdateReady(std::function<void(const Artifact&)> callback);
    void addObserver(Observer observer);

    // --- Manifest checks ----------------------------------------------------

    // The checks in their order; the error of the first that fails.
    UpdateResult<void> validateManifest(const Manifest& manifest) const;
    // The artifact URL when it is https, plain, on the feed's host and the
    // allowed host.
    UpdateResult<std::string> validatedArtifactURL(const Manifest& manifest) const;

    // --- Network and staging ------------------------------------------------

    static bool isSameHTTPSOrigin(std::string_view a, std::string_view b);
    // invalidResponse unless the status is 2xx and the final URL is https,
    // plain, on `expectedHost` (lower case; none matches only no host).
    static UpdateResult<void> validate(const updates::UpdateResponse& response,
                                       const std::optional<std::string>& expectedHost);
    // A new file (0600, created exclusively, no link followed) in a private
    // (0700, the user's) folder, open for writing.
    static UpdateResult<files::UniqueFd> makeExclusiveDownloadHandle(const std::filesystem::path& destination);
    static UpdateResult<void> ensureNoSymlinkComponents(const std::filesystem::path& path);
    static UpdateResult<std::int64_t> fileSize(const std::filesystem::path& file);
    static UpdateResult<std::string> sha256(const std::filesystem::path& file);
    static UpdateResult<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

    // --- Archive and bundle checks -----------------------------------------

    // The listing's entries when the archive holds one bundle named
    // <productName>.app of folders and regular files within the limits.
    UpdateResult<std::vector<platform::ZipEntry>> validateArchiveEntries(const std::filesystem::path& archive) const;
    // Lists, extracts into a new folder of `root` and checks the bundle;
    // the bundle's location.
    UpdateResult<std::filesystem::path> extractAndValidate(const std::filesystem::path& archive,
                                                           const Manifest& manifest,
                                                           const std::filesystem::path& root,
                                                           const std::function<void(double)>& progress = nullptr) const;
    static UpdateResult<bool> containsSymbolicLink(const std::filesystem::path& folder);
    UpdateResult<void> verifyCodeSignature(const std::filesystem::path& bundle) const;
    // The Info.plist checks of a bundle against the configuration and a
    // manifest.
    UpdateResult<void> checkBundleInfo(const std::filesystem::path& bundle, const Manifest& manifest) const;
    // The executable the installer starts (`executablePath`) is a regular
    // file its owner may execute; else extractedBundleMissing.
    UpdateResult<void> checkBundleExecutable(const std::filesystem::path& bundle) const;
    // Every check of an extracted bundle, in order: Info.plist, code
    // signature, executable. The installer runs them again on its copy.
    UpdateResult<void> checkBundle(const std::filesystem::path& bundle, const Manifest& manifest) const;

    // Limits of the archive checks.
    static constexpr std::size_t kMaxArchiveEntries = 100'000;
    static constexpr std::uint64_t kMaxListingBytes = 33'554'432;
    static constexpr double kListingDeadlineSeconds = 20;
    static constexpr double kExtractionDeadlineSeconds = 90;

    std::string expectedBundleName() const { return configuration_.productName + ".app"; }
    // <staging>/<bundle identifier with "." as "_">: every attempt's folders.
    std::filesystem::path bundleStagingFolder() const;

    // The checks every network operation begins with (the update framework
    // also runs them before it starts).
    UpdateResult<void> validateConfigurationForNetwork() const;
    // The configured feed URL when it is https, plain and on the allowed host.
    UpdateResult<std::string> validatedFeedURL() const;

private:
    enum class Operation { check, download };
    // Opens and lists the archive under the listing rules; the open archive
    // (for the extraction) and its entries.
    UpdateResult<std::pair<std::unique_ptr<platform::ZipArchive>, std::vector<platform::ZipEntry>>> listArchive(
        const std::filesystem::path& archive) const;
    bool begin(Operation operation);
    UpdateResult<Manifest> decodeAndValidateManifest(const std::string& body) const;
    void publish(State state);
    void notifyReady(const Artifact& artifact);
    void endOperation();
    std::optional<std::string> availableVersionLocked() const;
    // The download's steps after `begin`.
    UpdateResult<Artifact> runDownload(updates::UpdateCancellation* cancellation, const DownloadObserver& observer);
    // Removes what earlier attempts left in the bundle's staging folder, but
    // the ready artifact.
    void clearStaging(const std::optional<Artifact>& keep) const;

    const Configuration configuration_;
    const std::string installMarker_;
    mutable std::mutex lock_;
    State stateValue_;
    std::optional<Manifest> latestManifest_;
    std::optional<Artifact> readyArtifact_;
    bool operationInFlight_ = false;
    std::function<void(const Snapshot&)> onStateChange_;
    std::function<void(const Artifact&)> onUpdateReady_;
    std::mutex observersLock_;
    std::vector<Observer> observers_;
};

}  // namespace velmora
