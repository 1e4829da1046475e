/*
 * Runs update sessions for a user driver: check, offer, download, installation, one at a time.
 * `Core` holds the shared state, which is the session's step, its number and its cancellation.
 * Controller calls run on background queues and bring their outcomes back through `onMain`, which
 * compares the number they were started with to the current one, so raising the number is enough
 * to drop whatever is still under way. `start` has to succeed before `checkForUpdates` does
 * anything, and the timer of `scheduleAutomaticCheck` enters the same path without a user waiting.
 * Controller errors pass through `frameworkError` before the driver sees them.
 */
#include "updates/DesktopUpdateFramework.h"

#include <atomic>
#include <cerrno>

#include "base/Dispatch.h"
#include "base/SystemLog.h"
#include "updates/DesktopUpdateInstaller.h"

namespace velmora {

namespace {

using updates::FrameworkError;
using updates::UpdateChoice;
using updates::UpdateError;
using Case = UpdateError::Case;
using Phase = DesktopUpdateFramework::Phase;

// Concerns the manifest's signature only; `bundleSignatureInvalid` belongs to the archive checks
// below and gets their code.
bool isSignatureFailure(Case kind) { return kind == Case::signatureInvalid || kind == Case::signatureKeyMismatch; }

// The archive's and the bundle's own checks (after the manifest's).
bool isArchiveFailure(Case kind) {
    // `artifactTooLarge` and `teamMismatch` also stand in `isManifestFailure`, since either side
    // can find them; the phase given to `frameworkError` decides which list counts.
    switch (kind) {
    case Case::checksumMismatch:
    case Case::artifactTooLarge:
    case Case::extractionFailed:
    case Case::extractedBundleMissing:
    case Case::extractedBundleUnsafe:
    case Case::bundleSignatureInvalid:
    case Case::bundleVersionMismatch:
    case Case::teamMismatch: return true;
    default: return false;
    }
}

// What the manifest alone says is wrong.
bool isManifestFailure(Case kind) {
    switch (kind) {
    case Case::malformedManifest:
    case Case::responseTooLarge:
    case Case::unsupportedSchema:
    case Case::productMismatch:
    case Case::bundleMismatch:
    case Case::teamMismatch:
    case Case::versionNotNewer:
    case Case::artifactURLInvalid:
    case Case::artifactHostMismatch:
    case Case::artifactTooLarge: return true;
    default: return false;
    }
}

// The system's or the network's failure under an error, if any.
std::shared_ptr<const FrameworkError> causeOf(const UpdateError& error) {
    const UpdateError::Cause& cause = error.cause();
    // A network code wins when a system error is set as well. With neither, the result is null and
    // the mapped error has no underlying one.
    if (cause.networkCode != 0) {
        return std::make_shared<FrameworkError>(
            FrameworkError{FrameworkError::Domain::urlLoading, cause.networkCode, error.description(), {}, nullptr});
    }
    // A read-only file system counts as a refused write, so EACCES, EPERM and EROFS look the same
    // to the driver.
    switch (cause.systemError) {
    case 0: return nullptr;
    case EACCES:
    case EPERM:
    case EROFS:
        return std::make_shared<FrameworkError>(FrameworkError{
            FrameworkError::Domain::cocoa, FrameworkError::kFileWriteNoPermission, error.description(), {}, nullptr});
    case ENOSPC:
    case EDQUOT:
        return std::make_shared<FrameworkError>(FrameworkError{
            FrameworkError::Domain::cocoa, FrameworkError::kFileWriteOutOfSpace, error.description(), {}, nullptr});
    // Other errno values keep their number, in the domain `other`.
    default:
        return std::make_shared<FrameworkError>(
            FrameworkError{FrameworkError::Domain::other, cause.systemError, error.description(), {}, nullptr});
    }
}

}  // namespace

FrameworkError DesktopUpdateFramework::frameworkError(const UpdateError& error, Phase phase) {
    // Code 0 remains when no list below matches, for example for `extractionFailed` in the check
    // phase; the description and the cause are carried all the same.
    FrameworkError mapped{FrameworkError::Domain::framework, 0, error.description(), {}, causeOf(error)};
    const Case kind = error.kind();
    // The order of the tests settles the kinds that are in two lists: `teamMismatch` gives
    // `kNotValidUpdate` during a check, where the archive test is skipped, but `kValidationError`
    // during a download or installation, where that test comes first.
    if (isSignatureFailure(kind)) {
        mapped.code = FrameworkError::kSignatureError;
    } else if (phase != Phase::check && isArchiveFailure(kind)) {
        mapped.code = FrameworkError::kValidationError;
    } else if (isManifestFailure(kind)) {
        mapped.code = FrameworkError::kNotValidUpdate;
    }
    return mapped;
}

updates::UpdateItem DesktopUpdateFramework::itemFor(const DesktopUpdateController::Manifest& manifest) {
    updates::UpdateItem item;
    item.archiveURL = manifest.payload.artifactURL;
    // Anything not above zero is sent as 0; cast directly, a size of -1 would wrap to
    // 18446744073709551615.
    item.contentLength = manifest.payload.artifactSize > 0 ? static_cast<std::uint64_t>(manifest.payload.artifactSize) : 0;
    item.installationType = "application";
    item.displayVersion = manifest.payload.version;
    item.version = manifest.payload.build;
    return item;
}

// --- The framework's state, shared with the work it starts ---------------------

struct DesktopUpdateFramework::Core : std::enable_shared_from_this<Core> {
    // The steps follow in this order, and `endSession` leads back to `idle` after a failure, a
    // refusal, a cancel or a check without an offer. After a successful installation the session
    // stays `installing`, which keeps new checks out while the application is asked to quit.
    enum class Session { idle, checking, offered, downloading, ready, installing };

    Core(updates::UpdateUserDriver& d, Environment e) : driver(d), environment(std::move(e)) {}

    UserDefaults& defaults() const { return environment.defaults ? *environment.defaults : UserDefaults::standard(); }
    bool automaticChecks() const {
        // No stored answer counts as no here; `start` tells a missing answer from a refusal.
        return defaults().boolean(updates::kFrameworkAutomaticChecksKey).value_or(false);
    }
    // The framework's own bookkeeping: nobody waits for it, so a value that
    // cannot be stored is only logged (a check time not kept makes the next
    // start check sooner; a permission not kept is asked for again).
    void remember(std::string_view key, Json value) const {
        if (Status stored = defaults().set(key, std::move(value)); !stored) {
            systemLog(LogLevel::Warning, "An update setting could not be saved: " + stored.error().message);
        }
    }

    // Runs `work` on the main queue with the core, for the session
    // `session` only (0: whatever the session).
    void onMain(std::uint64_t session, std::function<void(Core&)> work) {
        // The weak pointer keeps queued work from prolonging the core's life. The number is
        // compared when the work runs, not when it is queued: work queued for session 4 does
        // nothing if the session was cancelled meanwhile and the number is 5.
        std::weak_ptr<Core> weak = weak_from_this();
        dispatch::main().async([weak, session, work = std::move(work)] {
            auto core = weak.lock();
            if (core && (session == 0 || session == core->sessionId)) work(*core);
        });
    }

    // A new session; whatever the previous one still does is dropped.
    std::uint64_t begin(Session next) {
        // Running work holds its own reference to the old cancellation, so it still sees the
        // cancel after the member is replaced. The returned number is the one to bind the new
        // session's callbacks to.
        if (cancellation) cancellation->cancel();
        cancellation = std::make_shared<updates::UpdateCancellation>();
        session = next;
        return ++sessionId;
    }
    // Lets go of the cancellation without triggering it; a caller that wants running work to stop
    // must cancel first, as `canceller` does. Raising the number also disables answers and cancel
    // actions the driver still holds.
    void endSession() {
        session = Session::idle;
        ++sessionId;
        cancellation.reset();
    }
    // The driver's cancel action for session `id`.
    std::function<void()> canceller(std::uint64_t id) {
        std::weak_ptr<Core> weak = weak_from_this();
        return [weak, id] {
            auto core = weak.lock();
            // A cancel action kept beyond its session does nothing: one made for session 2 cannot
            // stop session 3.
            if (!core || core->sessionId != id) return;
            if (core->cancellation) core->cancellation->cancel();
            core->endSession();
        };
    }

    // --- Checks ---
    void scheduleAutomaticCheck() {
        if (!automaticChecks()) return;
        const double interval = environment.checkIntervalSeconds;
        // Zero, meaning check at once, stays when no last time is stored, when the interval has
        // passed, or when the stored time lies in the future because the clock was set back.
        double delay = 0;
        if (auto last = defaults().number(kLastCheckKey)) {
            // The stored time is in milliseconds, the interval in seconds. With an interval of
            // 86,400 and a check 3,600 seconds ago, the delay becomes 82,800.
            const double elapsed = (dispatch::nowMillis() - *last) / 1000;
            if (elapsed >= 0 && elapsed < interval) delay = interval - elapsed;
        }
        // A timer is never removed, only outdated: an earlier one still fires, finds a newer token
        // and returns. Repeated calls therefore leave one effective timer.
        const std::uint64_t token = ++scheduleToken;
        std::weak_ptr<Core> weak = weak_from_this();
        dispatch::main().asyncAfter(delay, [weak, token] {
            auto core = weak.lock();
            if (!core || core->scheduleToken != token) return;
            if (core->session == Session::idle) {
                core->check(false);
            } else {
                // A session is already open, so this turn is skipped. Storing the time puts the
                // next turn a whole interval ahead; without it the delay would come out as 0 again
                // and the timer would fire over and over until the session ended.
                core->remember(kLastCheckKey, dispatch::nowMillis());
                core->scheduleAutomaticCheck();
            }
        });
    }

    void check(bool userInitiated) {
        const std::uint64_t id = begin(Session::checking);
        // A background check stays invisible to the driver and so has no cancel action.
        if (userInitiated) driver.showUserInitiatedUpdateCheck(canceller(id));
        std::weak_ptr<Core> weak = weak_from_this();
        // The closure shares ownership of the controller and the cancellation, so both last for
        // the whole call even if the core goes away; the core is reached only through the weak
        // pointer.
        controllerWork->async(
            [weak, controller = environment.controller, cancellation = cancellation, id, userInitiated] {
                auto result = controller->checkForUpdates(cancellation.get());
                std::optional<DesktopUpdateController::Manifest> manifest;
                if (result && result->kind == DesktopUpdateController::CheckResult::Case::available) {
                    // Taken right behind the check on the serial queue, so no other check or
                    // download of this framework comes between the result and its manifest.
                    manifest = controller->latestManifest();
                }
                if (auto core = weak.lock()) {
                    core->onMain(id, [result = std::move(result), manifest = std::move(manifest),
                                      userInitiated](Core& c) { c.checkFinished(result, manifest, userInitiated); });
                }
            });
    }

    void checkFinished(const updates::UpdateResult<DesktopUpdateController::CheckResult>& result,
                       const std::optional<DesktopUpdateController::Manifest>& manifest, bool userInitiated) {
        // Stored before scheduling, because the next delay is computed from it. A failed check
        // counts too and is followed by a whole interval, not by an immediate retry; a cancelled
        // one never gets here, as `onMain` drops it.
        remember(kLastCheckKey, dispatch::nowMillis());
        scheduleAutomaticCheck();
        if (result && result->kind == DesktopUpdateController::CheckResult::Case::available && manifest) {
            // The offer goes on under the check's number. The answer takes another hop through
            // `onMain`, so a driver may answer from within `showUpdateFound` without re-entering
            // this method.
            const std::uint64_t id = sessionId;
            session = Session::offered;
            std::weak_ptr<Core> weak = weak_from_this();
            driver.showUpdateFound(itemFor(*manifest), updates::UpdateStage::notDownloaded, [weak, id](UpdateChoice choice) {
                if (auto core = weak.lock()) core->onMain(id, [choice](Core& c) { c.offerAnswered(choice); });
            });
            return;
        }
        // Ended before the driver hears the outcome, so that `canCheckForUpdates` is already true
        // if the driver asks during that call.
        endSession();
        if (!userInitiated) return;  // a background check only ever offers
        if (!result) {
            driver.showUpdaterError(frameworkError(result.error(), Phase::check), nullptr);
        } else if (result->kind == DesktopUpdateController::CheckResult::Case::upToDate) {
            driver.showUpdateNotFound(FrameworkError{FrameworkError::Domain::framework, FrameworkError::kNoUpdateFound,
                                                     "You're up to date.", Json(1), nullptr},
                                      nullptr);
        } else {
            driver.showUpdaterError(frameworkError(UpdateError::notConfigured(result->value), Phase::check), nullptr);
        }
    }

    // --- Download ---
    void offerAnswered(UpdateChoice choice) {
        if (session != Session::offered) return;
        // Nothing is stored about another choice, so a later check can offer the same update
        // again.
        if (choice != UpdateChoice::install) {
            endSession();
            return;
        }
        download();
    }

    void download() {
        // A new number and a fresh cancellation: the cancel action from the check no longer works,
        // and the one passed on the next line takes its place.
        const std::uint64_t id = begin(Session::downloading);
        driver.showDownloadInitiated(canceller(id));
        // The expected length comes from the manifest; the optional total that the observer's
        // `progress` receives is ignored.
        if (auto manifest = environment.controller->latestManifest(); manifest && manifest->payload.artifactSize > 0) {
            driver.showDownloadDidReceiveExpectedContentLength(static_cast<std::uint64_t>(manifest->payload.artifactSize));
        }
        // Progress is handed to the main queue at most one hop at a time.
        struct Progress {
            // Last running total from the controller; `pending` holds the bytes not yet passed to
            // the driver.
            std::atomic<std::uint64_t> reported{0};
            std::atomic<std::uint64_t> pending{0};
            std::atomic<bool> scheduled{false};
            std::atomic<double> extraction{0};
            std::atomic<bool> extractionScheduled{false};
        };
        // Shared because the observer and the hops on the main queue use it after this method has
        // returned.
        auto progress = std::make_shared<Progress>();
        std::weak_ptr<Core> weak = weak_from_this();
        DesktopUpdateController::DownloadObserver observer;
        observer.progress = [weak, id, progress](std::uint64_t received, std::optional<std::uint64_t>) {
            // The controller reports running totals, the driver wants increments: after 100, a
            // total of 250 adds 150 to `pending`. A total that falls adds nothing but becomes the
            // new base for the next difference.
            const std::uint64_t before = progress->reported.exchange(received);
            if (received <= before) return;
            progress->pending += received - before;
            // Only the call that turns the flag from false to true queues a hop; the others leave
            // their bytes for the hop already waiting.
            if (progress->scheduled.exchange(true)) return;
            if (auto core = weak.lock()) {
                core->onMain(id, [progress](Core& c) {
                    // Cleared before the bytes are taken. The other way round, bytes added between
                    // the two steps would find the flag still set, queue no hop and wait for the
                    // next report. In this order the worst case is an extra hop that finds 0 and
                    // stays silent.
                    progress->scheduled = false;
                    if (const std::uint64_t bytes = progress->pending.exchange(0)) c.driver.showDownloadDidReceiveData(bytes);
                });
            }
        };
        observer.extractionStarted = [weak, id] {
            if (auto core = weak.lock()) core->onMain(id, [](Core& c) { c.driver.showDownloadDidStartExtractingUpdate(); });
        };
        observer.extractionProgress = [weak, id, progress](double fraction) {
            // Only the newest fraction matters, so values that arrive while a hop is waiting
            // overwrite each other.
            progress->extraction = fraction;
            if (progress->extractionScheduled.exchange(true)) return;
            if (auto core = weak.lock()) {
                core->onMain(id, [progress](Core& c) {
                    // Cleared before the load for the same reason as above: a fraction stored
                    // afterwards queues its own hop, so the last value is not lost.
                    progress->extractionScheduled = false;
                    c.driver.showExtractionReceivedProgress(progress->extraction.load());
                });
            }
        };
        // The driver hears that the update is ready before the controller's
        // own ready callbacks run, so that they see it installable.
        observer.verified = [weak, id] {
            if (auto core = weak.lock()) core->onMain(id, [](Core& c) { c.downloadVerified(); });
        };
        controllerWork->async(
            [weak, controller = environment.controller, cancellation = cancellation, id, observer] {
                auto result = controller->downloadAvailable(cancellation.get(), observer);
                if (auto core = weak.lock()) {
                    core->onMain(id, [result = std::move(result)](Core& c) { c.downloadFinished(result); });
                }
            });
    }

    // Success was reported by `downloadVerified`, ahead of the controller's
    // callbacks.
    void downloadFinished(const updates::UpdateResult<DesktopUpdateController::Artifact>& result) {
        if (result) return;
        // Ending the session first also turns off the download's cancel action before the error is
        // shown.
        endSession();
        driver.showUpdaterError(frameworkError(result.error(), Phase::download), nullptr);
    }

    void downloadVerified() {
        // No `begin` here: the number stays the download's, so until the driver answers, its
        // cancel action still ends the session.
        session = Session::ready;
        const std::uint64_t id = sessionId;
        std::weak_ptr<Core> weak = weak_from_this();
        driver.showReadyToInstallAndRelaunch([weak, id](UpdateChoice choice) {
            if (auto core = weak.lock()) core->onMain(id, [choice](Core& c) { c.readyAnswered(choice); });
        });
    }

    // --- Installation ---
    void readyAnswered(UpdateChoice choice) {
        if (session != Session::ready) return;
        if (choice != UpdateChoice::install) {
            endSession();
            return;
        }
        // The new number retires the download's cancel action. None is made for the installation,
        // so the driver cannot cancel it from here on.
        const std::uint64_t id = begin(Session::installing);
        std::weak_ptr<Core> weak = weak_from_this();
        dispatch::global(dispatch::QoS::UserInitiated).async(
            [weak, controller = environment.controller, installer = environment.installer, id] {
                auto installed = controller->installReadyUpdate(installer);
                if (auto core = weak.lock()) {
                    core->onMain(id, [installed = std::move(installed)](Core& c) { c.installFinished(installed); });
                }
            });
    }

    void installFinished(const updates::UpdateResult<void>& installed) {
        if (!installed) {
            endSession();
            driver.showUpdaterError(frameworkError(installed.error(), Phase::install), nullptr);
            return;
        }
        // The installer waits for this process to end; until it has, quitting
        // can be tried again.
        std::weak_ptr<Core> weak = weak_from_this();
        auto retry = [weak] {
            if (auto core = weak.lock()) core->terminate();
        };
        // The retry action is handed over before the first attempt to quit, which may end the
        // process or be refused.
        driver.showInstallingUpdate(false, retry);
        terminate();
    }

    void terminate() {
        if (environment.terminateApplication) environment.terminateApplication();
    }

    // Not owned: the driver has to outlive the framework.
    updates::UpdateUserDriver& driver;
    Environment environment;
    bool started = false;
    Session session = Session::idle;
    // Starts at 1 and only rises, which leaves 0 free to mean any session in `onMain`.
    std::uint64_t sessionId = 1;
    // Separate from `sessionId`, because a timer stays valid while sessions come and go.
    std::uint64_t scheduleToken = 0;
    // Null while idle, replaced by `begin`.
    std::shared_ptr<updates::UpdateCancellation> cancellation;
    // Checks and downloads, one after another. A cancelled session's work
    // still runs to its end in the controller, which lets one operation run
    // at a time: the next session's work waits behind it here instead of
    // finding the controller busy.
    std::shared_ptr<dispatch::Queue> controllerWork = dispatch::makeSerial("app.velmora.desktop.update-framework");
};

// --- The updater ----------------------------------------------------------------

DesktopUpdateFramework::DesktopUpdateFramework(updates::UpdateUserDriver& driver, Environment environment)
    : core_(std::make_shared<Core>(driver, std::move(environment))) {}

// Asks running work to stop but does not wait for it. The work keeps the controller alive by
// itself, and its weak pointer finds no core afterwards.
DesktopUpdateFramework::~DesktopUpdateFramework() {
    if (core_->cancellation) core_->cancellation->cancel();
}

Result<void, FrameworkError> DesktopUpdateFramework::start() {
    Core& core = *core_;
    // A repeated call succeeds without asking for permission or reporting the relaunch again. A
    // failed start leaves `started` false, so it can be tried again.
    if (core.started) return {};
    const auto& controller = core.environment.controller;
    if (!controller) {
        return Failure<FrameworkError>{
            FrameworkError{FrameworkError::Domain::framework, 0, "No update controller.", {}, nullptr}};
    }
    // Checked before anything is scheduled, so a bad configuration or feed address fails the start
    // and not the first check.
    if (auto configured = controller->validateConfigurationForNetwork(); !configured) {
        return Failure<FrameworkError>{frameworkError(configured.error(), Phase::check)};
    }
    if (auto feed = controller->validatedFeedURL(); !feed) {
        return Failure<FrameworkError>{frameworkError(feed.error(), Phase::check)};
    }
    core.started = true;

    if (core.environment.relaunchedAfterUpdate) {
        // The first start of the installed update: report it, and remove the
        // previous bundle and the update's staging folder.
        const auto current = controller->configuration().currentApplicationURL;
        const auto staging = controller->bundleStagingFolder();
        // Deleting folder trees can take long, so it stays off the main thread; the report below
        // does not wait for it.
        dispatch::global(dispatch::QoS::Utility).async([current, staging] {
            DesktopUpdateInstaller::removeLeftovers(current, staging);
        });
        // Belongs to no session, hence 0. Being queued, it reaches the driver after `start` has
        // returned.
        core.onMain(0, [](Core& c) { c.driver.showUpdateInstalledAndRelaunched(true, nullptr); });
    }
    // Asks whether an answer is stored, not what it is: a stored refusal goes to the other branch,
    // where `scheduleAutomaticCheck` returns at once.
    if (!core.defaults().boolean(updates::kFrameworkAutomaticChecksKey)) {
        std::weak_ptr<Core> weak = core_;
        core.driver.requestUpdatePermission([weak](updates::UpdatePermission permission) {
            auto core = weak.lock();
            if (!core) return;
            // Stored first, since `scheduleAutomaticCheck` reads the permission back from the
            // defaults.
            core->remember(updates::kFrameworkAutomaticChecksKey, permission.automaticUpdateChecks);
            core->scheduleAutomaticCheck();
        });
    } else {
        core.scheduleAutomaticCheck();
    }
    return {};
}

// Downloads follow the driver's own preference; the framework never downloads
// by itself.
void DesktopUpdateFramework::setAutomaticallyDownloadsUpdates(bool) {}

bool DesktopUpdateFramework::automaticallyChecksForUpdates() const { return core_->automaticChecks(); }

bool DesktopUpdateFramework::canCheckForUpdates() const {
    // Also false during a background check and while an offer awaits its answer.
    return core_->started && core_->session == Core::Session::idle;
}

void DesktopUpdateFramework::checkForUpdates() {
    // Without this test `begin` would cancel the session in progress, for instance a running
    // download.
    if (!canCheckForUpdates()) return;
    core_->check(true);
}

}  // namespace velmora
