// The controller's state: construction, single flight, publishing, the
// check, the two download entry points, the installation plan and the
// automatic check-and-download.
#include <chrono>

#include "base/Dispatch.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "updates/DesktopUpdateController.h"

namespace velmora {

namespace {

using updates::UpdateError;
using updates::failure;
using Case = UpdateError::Case;

}  // namespace

// The name that publish hands to observers. The passing states idle, checking and downloading have
// none and give an empty text.
std::string_view DesktopUpdateController::State::publishedName() const {
    switch (kind) {
    case Case::unavailable: return "unavailable";
    case Case::upToDate: return "up_to_date";
    case Case::available: return "available";
    case Case::ready: return "ready";
    case Case::failed: return "failed";
    case Case::installedPendingRelaunch: return "installed_pending_relaunch";
    case Case::idle:
    case Case::checking:
    case Case::downloading: return "";
    }
    return "";
}

// The controller must be owned by a shared_ptr, because performAutomaticCheckAndDownload calls
// shared_from_this, which throws std::bad_weak_ptr otherwise.
std::shared_ptr<DesktopUpdateController> DesktopUpdateController::make(Configuration configuration) {
    return std::make_shared<DesktopUpdateController>(std::move(configuration));
}

// The marker is made once, so every installation plan of this controller carries the same one. The
// body reads configuration_ because the parameter has been moved from. An unreadable version sets
// the state directly, as no observer can be registered yet.
DesktopUpdateController::DesktopUpdateController(Configuration configuration)
    : configuration_(std::move(configuration)), installMarker_(uuid::makeUpperCase()) {
    if (!Version::parse(configuration_.currentVersion)) {
        stateValue_ = State{State::Case::unavailable, "The current app version is invalid."};
    }
}

// The caller must hold lock_. A ready release goes before the latest manifest: with 1.3.0 ready
// and 1.4.0 found by a later check, the answer is 1.3.0.
std::optional<std::string> DesktopUpdateController::availableVersionLocked() const {
    if (readyArtifact_) return readyArtifact_->manifest.payload.version;
    if (latestManifest_) return latestManifest_->payload.version;
    return std::nullopt;
}

// One lock covers the state and the version, so the two always belong together.
DesktopUpdateController::Snapshot DesktopUpdateController::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return Snapshot{stateValue_, configuration_.currentVersion, availableVersionLocked()};
}

std::optional<DesktopUpdateController::Manifest> DesktopUpdateController::latestManifest() const {
    std::lock_guard<std::mutex> guard(lock_);
    return latestManifest_;
}

bool DesktopUpdateController::automaticallyDownloadsUpdates() const {
    return configuration_.defaults().boolean(configuration_.autoDownloadPreferenceKey).value_or(false);
}

Status DesktopUpdateController::setAutomaticallyDownloadsUpdates(bool enabled) {
    return configuration_.defaults().set(configuration_.autoDownloadPreferenceKey, enabled);
}

// Replaces the earlier callback, and an empty function switches it off. The callback runs on the
// main queue, unlike the observers of addObserver.
void DesktopUpdateController::setOnStateChange(std::function<void(const Snapshot&)> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    onStateChange_ = std::move(callback);
}

void DesktopUpdateController::setOnUpdateReady(std::function<void(const Artifact&)> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    onUpdateReady_ = std::move(callback);
}

// Observers are called directly on the thread that publishes, so a slow one delays the operation.
// Their list has a lock of its own, and a copy is taken before the calls, so an observer may add
// another.
void DesktopUpdateController::addObserver(Observer observer) {
    std::lock_guard<std::mutex> guard(observersLock_);
    observers_.push_back(std::move(observer));
}

// --- Single flight and publishing ----------------------------------------------

bool DesktopUpdateController::begin(Operation operation) {
    // The flag is tested and set under one lock, so of two simultaneous callers only one gets the
    // slot.
    std::lock_guard<std::mutex> guard(lock_);
    if (operationInFlight_) return false;
    operationInFlight_ = true;
    if (operation == Operation::check) {
        // The state is set without publish, so observers hear nothing of the start; only
        // snapshot() shows checking or downloading.
        stateValue_ = State{State::Case::checking, ""};
    } else {
        stateValue_ = State{State::Case::downloading, latestManifest_ ? latestManifest_->payload.version : ""};
    }
    return true;
}

// Every successful begin needs this call on each path out, otherwise all later operations end as
// busy.
void DesktopUpdateController::endOperation() {
    std::lock_guard<std::mutex> guard(lock_);
    operationInFlight_ = false;
}

// Sets the state and tells the listeners. Values and callbacks are copied under the locks and
// called after their release, so a listener may call snapshot() or installationPlan() without a
// deadlock. lock_ must not be held by the caller.
void DesktopUpdateController::publish(State state) {
    Snapshot snapshot;
    std::function<void(const Snapshot&)> handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stateValue_ = state;
        snapshot = Snapshot{state, configuration_.currentVersion, availableVersionLocked()};
        handler = onStateChange_;
    }
    // The version is null when neither a ready release nor a manifest is known.
    Json userInfo{{"state", std::string(state.publishedName())},
                  {"version", snapshot.availableVersion ? Json(*snapshot.availableVersion) : Json(nullptr)}};
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> guard(observersLock_);
        observers = observers_;
    }
    for (const Observer& observer : observers) observer(kStateDidChange, userInfo);
    // The handler runs later with its own copy of the snapshot, so the controller may have moved
    // on by then.
    if (handler) dispatch::main().async([handler, snapshot] { handler(snapshot); });
}

// Called after publish, so observers learn of the ready state first. They are called directly,
// while the onUpdateReady handler gets a copy of the artifact on the main queue.
void DesktopUpdateController::notifyReady(const Artifact& artifact) {
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> guard(observersLock_);
        observers = observers_;
    }
    const Json userInfo{{"version", artifact.manifest.payload.version}};
    for (const Observer& observer : observers) observer(kUpdateReady, userInfo);
    std::function<void(const Artifact&)> handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        handler = onUpdateReady_;
    }
    if (handler) dispatch::main().async([handler, artifact] { handler(artifact); });
}

// --- The check ------------------------------------------------------------------

updates::UpdateResult<DesktopUpdateController::CheckResult> DesktopUpdateController::checkForUpdates(
    updates::UpdateCancellation* cancellation) {
    if (!begin(Operation::check)) return failure(Case::busy);
    // Every early return lands in outcome, so publishing and releasing the slot happen in one
    // place below.
    auto outcome = [&]() -> updates::UpdateResult<CheckResult> {
        if (auto configured = validateConfigurationForNetwork(); !configured) return failure(configured.error());
        auto feed = validatedFeedURL();
        if (!feed) return failure(feed.error());
        updates::UpdateRequest request;
        request.url = *feed;
        request.timeoutSeconds = 60;
        request.headers = {{"Accept", "application/json"}};
        if (!configuration_.networking) {
            return failure(UpdateError::downloadFailed("The update service cannot be reached from this build."));
        }
        auto fetched = configuration_.networking->fetch(request, configuration_.maxManifestBytes, cancellation);
        if (!fetched) return failure(fetched.error());
        std::optional<std::string> host;
        if (auto url = Url::parse(*feed)) host = unicode::toLowerAscii(url->host);
        if (auto valid = validate(fetched->first, host); !valid) return failure(valid.error());
        auto manifest = decodeAndValidateManifest(fetched->second);
        if (!manifest) return failure(manifest.error());
        {
            // Stored before the versions are compared, so the manifest is kept even when it offers
            // nothing newer; runDownload makes the comparison again. It also has to precede
            // publish, whose snapshot takes its version from here.
            std::lock_guard<std::mutex> guard(lock_);
            latestManifest_ = *manifest;
        }
        auto current = Version::parse(configuration_.currentVersion);
        if (!current) return failure(current.error());
        auto offered = Version::parse(manifest->payload.version);
        if (!offered) return failure(offered.error());
        // An equal or older offer counts as up to date: running 1.4.0 and offered 1.3.9 gives
        // upToDate with the value "1.4.0".
        if (*current < *offered) return CheckResult{CheckResult::Case::available, manifest->payload.version};
        return CheckResult{CheckResult::Case::upToDate, configuration_.currentVersion};
    }();

    if (outcome) {
        publish(outcome->kind == CheckResult::Case::available ? State{State::Case::available, outcome->value}
                                                                : State{State::Case::upToDate, outcome->value});
    } else if (outcome.error().kind() == Case::notConfigured) {
        // A build without update settings: a result of the check, not an error.
        const std::string message = outcome.error().message();
        publish(State{State::Case::unavailable, message});
        outcome = CheckResult{CheckResult::Case::unavailable, message};
    } else {
        publish(State{State::Case::failed, outcome.error().description()});
    }
    endOperation();
    return outcome;
}

// The check and the download are two operations with the slot free between them, so another caller
// may step in and this one ends as busy. An unavailable check result becomes a notConfigured
// failure again.
updates::UpdateResult<DesktopUpdateController::Artifact> DesktopUpdateController::downloadLatest(
    updates::UpdateCancellation* cancellation, const DownloadObserver& observer) {
    auto checked = checkForUpdates(cancellation);
    if (!checked) return failure(checked.error());
    switch (checked->kind) {
    case CheckResult::Case::unavailable: return failure(UpdateError::notConfigured(checked->value));
    case CheckResult::Case::upToDate: return failure(Case::noUpdateAvailable);
    case CheckResult::Case::available: break;
    }
    return downloadAvailable(cancellation, observer);
}

// --- Installation ---------------------------------------------------------------

updates::UpdateResult<DesktopUpdateController::InstallationPlan> DesktopUpdateController::installationPlan() const {
    // The lock is held throughout, so manifest, application and archive come from the same ready
    // artifact. The plan is a copy and stays valid after the lock is released.
    std::lock_guard<std::mutex> guard(lock_);
    if (!readyArtifact_) return failure(Case::noUpdateAvailable);
    if (configuration_.isIsolatedCandidate) {
        return failure(UpdateError::installationNotAllowed("Isolated validation candidates cannot install updates."));
    }
    // Without a bundle fromMainBundle uses the executable's folder as the location, which normally
    // fails here for lack of the ".app" ending.
    if (!configuration_.currentApplicationURL.string().ends_with(".app")) {
        return failure(UpdateError::installationNotAllowed("The current application location is not a bundle."));
    }
    return InstallationPlan{readyArtifact_->manifest, readyArtifact_->applicationURL, readyArtifact_->archiveURL,
                            configuration_.currentApplicationURL, installMarker_};
}

updates::UpdateResult<void> DesktopUpdateController::installReadyUpdate(const Installer& installer) {
    // The installer works on the copied plan with no lock held. The state changes only after it
    // succeeds; a failure is returned and the published state stays as it was.
    auto plan = installationPlan();
    if (!plan) return failure(plan.error());
    if (!installer) return failure(Case::installationAuthorityUnavailable);
    if (auto installed = installer(*plan); !installed) return installed;
    publish(State{State::Case::installedPendingRelaunch, plan->manifest.payload.version});
    return {};
}

std::optional<updates::UpdateResult<DesktopUpdateController::Artifact>> DesktopUpdateController::Task::wait(
    double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The limit is held between 0 and 1,000,000 seconds, as an enormous value could overflow the
    // clock arithmetic. The condition returns at once if the result is already there and ignores
    // spurious wake-ups.
    done_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, std::min(timeoutSeconds, 1e6))),
                   [&] { return result_.has_value(); });
    // Empty means the time ran out and the work goes on. The result is copied, not taken, so
    // several callers can wait for it.
    return result_;
}

std::shared_ptr<DesktopUpdateController::Task> DesktopUpdateController::performAutomaticCheckAndDownload() {
    if (!automaticallyDownloadsUpdates()) return nullptr;
    auto task = std::make_shared<Task>();
    // The closure shares ownership of controller and task, so both outlive a caller that drops
    // them, and the cancellation pointer passed below stays valid.
    dispatch::global(dispatch::QoS::Utility).async([self = shared_from_this(), task] {
        // The download runs before the task's mutex is taken; otherwise a waiting caller could not
        // time out until it had finished.
        auto result = self->downloadLatest(&task->cancellation_);
        std::lock_guard<std::mutex> guard(task->mutex_);
        // The result is set under the mutex that wait() uses for its test, so a waiter cannot miss
        // the notification between testing and sleeping.
        task->result_ = std::move(result);
        task->done_.notify_all();
    });
    return task;
}

}  // namespace velmora
