/*
 * Turns the update framework's reports into one state, code and progress that a page can show, and
 * the page's wishes into answers the framework waits for. start() checks the bundle's settings
 * before the framework runs; check() then leads to showUpdateFound, whose reply is kept in choice_
 * until download(), install() or cancel() answers it. Running work leaves its stop function in
 * cancellation_ and a refused quit leaves retryTermination_. State changes go through publish(),
 * which hands a fresh snapshot to onChange_. Hosts, sizes and URLs are judged here before an
 * update is offered.
 */
#include "updates/DesktopUpdriftUpdater.h"

#include <limits>

#include "base/Crypto.h"
#include "base/SystemLog.h"
#include "base/Unicode.h"
#include "base/Url.h"

namespace velmora {

namespace {

using updates::FrameworkError;
using updates::UpdateChoice;
using updates::UpdateItem;

// Empties the slot before the callback runs, so a callback that calls back into this object finds
// it free and may store a new one that is not wiped afterwards. The explicit nullptr is needed
// because a moved-from std::function has an unspecified value.
template <class F>
F take(F& slot) {
    F taken = std::move(slot);
    slot = nullptr;
    return taken;
}

// Hand-written match of the pattern below. "updates.example.com" passes with two dots counted and
// a last label of three; "localhost" fails for want of a dot, "a..b" and "example.com." for an
// empty label. Capital letters fail too.
bool matchesHostPattern(std::string_view host) {
    // ^[a-z0-9-]+(?:\.[a-z0-9-]+)+$
    std::size_t labels = 0;
    std::size_t length = 0;
    for (char c : host) {
        if (c == '.') {
            if (length == 0) return false;
            ++labels;
            length = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        ++length;
    }
    return length > 0 && labels >= 1;
}

bool isDottedNumeric(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host) {
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    }
    return true;
}

// The lower-cased host of a URL; the empty host when it has none.
std::string lowerHostOf(const std::string& url) {
    auto parsed = Url::parse(url);
    return parsed ? unicode::toLowerAscii(parsed->host) : std::string();
}

std::string_view domainName(FrameworkError::Domain domain) {
    switch (domain) {
    case FrameworkError::Domain::framework: return "framework";
    case FrameworkError::Domain::urlLoading: return "url-loading";
    case FrameworkError::Domain::cocoa: return "file";
    case FrameworkError::Domain::other: return "other";
    }
    return "other";
}

// The system log's line for a failure the page sees only as `code`: the
// framework's error and the errors under it (their own texts, which name no
// address), so that the cause can be found afterwards.
void logFailure(std::string_view code, const FrameworkError& error) {
    std::string line = "Update failed (" + std::string(code) + "): ";
    const FrameworkError* examined = &error;
    // The depth limit bounds the line's length, however long the chain of underlying errors is.
    for (int depth = 0; examined && depth < 8; ++depth, examined = examined->underlying.get()) {
        if (depth > 0) line += "; under it: ";
        line += std::string(domainName(examined->domain)) + " " + std::to_string(examined->code);
        if (!examined->description.empty()) line += " " + examined->description;
    }
    systemLog(LogLevel::Warning, line);
}

}  // namespace

DesktopUpdriftUpdater::DesktopUpdriftUpdater(std::optional<Bundle> bundle, UserDefaults& preferences,
                                             const updates::UpdateFrameworkFactory& makeUpdater)
    : bundle_(std::move(bundle)), preferences_(preferences) {
    // One write: the older keys go only once the preference is stored, so a
    // migration that cannot be stored is made again at the next start.
    UserDefaults::Change migration{{std::string(kLegacyAutomaticDownloadsKey), std::nullopt}};
    // With the new key already stored, its value wins and just the legacy key is dropped.
    // Otherwise the framework's own setting comes before the legacy one: checks true with legacy
    // false gives true, and neither gives false.
    if (!preferences_.value(kAutomaticDownloadsKey)) {
        bool enabled = false;
        if (auto checks = preferences_.boolean(updates::kFrameworkAutomaticChecksKey)) {
            enabled = *checks;
        } else if (auto legacy = preferences_.boolean(kLegacyAutomaticDownloadsKey)) {
            enabled = *legacy;
        }
        migration.emplace_back(std::string(kAutomaticDownloadsKey), Json(enabled));
        migration.emplace_back(std::string(updates::kFrameworkAutomaticChecksKey), std::nullopt);
    }
    if (Status migrated = preferences_.update(migration); !migrated) {
        systemLog(LogLevel::Warning, "The automatic update preference could not be migrated: " + migrated.error().message);
    }
    // Comes last, as the factory receives *this: the members it could call back into are set and
    // the preference has been migrated. Without a factory updater_ stays null, and start() reports
    // the update as unavailable.
    if (makeUpdater) updater_ = makeUpdater(bundle_, bundle_, *this);
}

DesktopUpdriftUpdater::~DesktopUpdriftUpdater() = default;

bool DesktopUpdriftUpdater::automaticDownloads() const {
    return preferences_.boolean(kAutomaticDownloadsKey).value_or(false);
}

// Reads everything afresh, so nothing here can lag behind the fields. Without a bundle the version
// and build are empty strings rather than missing.
Json DesktopUpdriftUpdater::snapshot() const {
    const InfoPlist empty;
    const InfoPlist& info = bundle_ ? bundle_->info() : empty;
    Json snapshot = Json::object();
    snapshot["state"] = state_;
    snapshot["code"] = code_;
    snapshot["currentVersion"] = info.string("CFBundleShortVersionString").value_or("");
    snapshot["currentBuild"] = info.string("CFBundleVersion").value_or("");
    snapshot["availableVersion"] = version_;
    snapshot["releaseNotes"] = releaseNotes_;
    snapshot["progress"] = progress_;
    snapshot["installable"] = state_ == "ready";
    // False once install() has used up the retry, until the framework hands over another through
    // showInstallingUpdate.
    snapshot["canRetryTermination"] = state_ == "waiting_for_exit" && static_cast<bool>(retryTermination_);
    // Tells only that the key is present; whether its URL is usable is decided in start().
    snapshot["feedConfigured"] = json::member(info.values(), kFeedURLKey) != nullptr;
    snapshot["automaticUpdates"] = automaticDownloads();
    // The framework is asked only after a successful start; before that the answer is false.
    snapshot["automaticChecks"] = started_ && updater_ && updater_->automaticallyChecksForUpdates();
    snapshot["supportsAutomaticDownload"] = true;
    snapshot["authority"] = std::string(kAuthority);
    return snapshot;
}

// Sets state and code together before the one notification, so a listener never sees a new state
// with the previous code.
void DesktopUpdriftUpdater::publish(std::string state, std::string code) {
    state_ = std::move(state);
    code_ = std::move(code);
    changed();
}

void DesktopUpdriftUpdater::changed() {
    if (onChange_) onChange_(snapshot());
}

// --- Operations -------------------------------------------------------------------

void DesktopUpdriftUpdater::start() {
    // A failed start leaves started_ false, so check() can try again; a successful one makes later
    // calls do nothing.
    if (started_) return;
    const InfoPlist empty;
    const InfoPlist& info = bundle_ ? bundle_->info() : empty;

    auto feed = info.string(kFeedURLKey);
    auto feedURL = feed ? Url::parse(*feed) : std::nullopt;
    if (!feedURL || !isPublicUpdateURL(*feed) || feedURL->host.empty()) {
        publish("unavailable", "UPDATE_FEED_NOT_CONFIGURED");
        return;
    }
    auto key = info.string(kPublicKeyKey);
    auto decoded = key ? crypto::base64Decode(*key) : std::nullopt;
    // The length is that of the decoded key, so text that is valid base64 but holds a key of
    // another size is refused as well.
    if (!decoded || decoded->size() != 32) {
        publish("unavailable", "UPDATE_SIGNING_KEY_MISSING");
        return;
    }
    const Json* grace = json::member(info.values(), kSignatureGraceIntervalKey);
    const auto graceSeconds = grace ? json::asNumber(*grace) : std::nullopt;
    // An absent setting counts as a wrong one: a missing grace interval is nullopt, which differs
    // from 0.0, and a missing boolean differs from true. All three keys must therefore be written
    // out in the bundle.
    if (info.boolean(kRequireSignedFeedKey) != true || graceSeconds != 0.0 ||
        info.boolean(kVerifyBeforeExtractionKey) != true) {
        publish("unavailable", "UPDATE_CONFIGURATION_INVALID");
        return;
    }

    std::set<std::string> hosts;
    bool listed = false;
    // One entry that is not a string discards the whole list, and the feed's own host is used
    // instead. An empty array still counts as a list and allows no host at all.
    if (const Json* configured = json::member(info.values(), kArtifactHostsKey); configured && configured->is_array()) {
        listed = true;
        for (const Json& host : *configured) {
            if (!host.is_string()) {
                listed = false;
                break;
            }
            hosts.insert(unicode::toLowerAscii(host.get<std::string>()));
        }
    }
    if (!listed) hosts = {unicode::toLowerAscii(feedURL->host)};
    // Stored before the framework starts, because showUpdateFound judges items by this set.
    allowedHosts_ = std::move(hosts);

    if (!updater_) {
        publish("unavailable", "UPDATE_CONFIGURATION_INVALID");
        return;
    }
    if (auto started = updater_->start(); !started) {
        logFailure("UPDATE_CONFIGURATION_INVALID", started.error());
        publish("unavailable", "UPDATE_CONFIGURATION_INVALID");
        return;
    }
    // The framework must not download by itself: showUpdateFound first checks the item, then
    // decides from the preference and the last cancelled version.
    updater_->setAutomaticallyDownloadsUpdates(false);
    // Set before publishing, so that the snapshot already reports the framework's automatic
    // checks.
    started_ = true;
    publish("idle");
}

void DesktopUpdriftUpdater::check() {
    if (!started_) {
        start();
        if (!started_) return;
    }
    // In the other states a check, download or installation is under way or a reply is pending,
    // and a new check would clear the version it belongs to.
    if (state_ != "idle" && state_ != "up_to_date" && state_ != "no_compatible_update" && state_ != "failed" &&
        state_ != "unavailable") {
        return;
    }
    if (!updater_->canCheckForUpdates()) return;
    version_.clear();
    releaseNotes_.clear();
    progress_ = 0;
    updater_->checkForUpdates();
}

// Asking for the download lifts an earlier cancellation. The state is published before the answer,
// so reports the framework makes inside the answer come after "downloading" and are not
// overwritten by it.
void DesktopUpdriftUpdater::download() {
    if (state_ != "available" || !choice_) return;
    cancelledAutomaticVersion_.reset();
    auto answer = take(choice_);
    publish("downloading");
    answer(UpdateChoice::install);
}

// Serves two situations: asking again for the application to quit when the framework offered a
// retry, and answering a prepared update. Each callback is taken out first, so a second call
// cannot use it twice.
void DesktopUpdriftUpdater::install() {
    if (state_ == "waiting_for_exit" && retryTermination_) {
        auto retry = take(retryTermination_);
        publish("waiting_for_exit");
        retry();
        return;
    }
    if (state_ == "ready" && choice_) {
        auto answer = take(choice_);
        publish("waiting_for_exit");
        answer(UpdateChoice::install);
    }
}

void DesktopUpdriftUpdater::cancel() {
    // Remembered so that showUpdateFound does not at once download the same version again. After
    // cancelling "2.1 (45)" it is still offered, while "2.1 (46)" downloads automatically if that
    // is enabled.
    if (cancellation_ || choice_) cancelledAutomaticVersion_ = version_;
    if (cancellation_) {
        take(cancellation_)();
    } else if (choice_) {
        // A prepared update is skipped, whereas one merely offered is dismissed.
        take(choice_)(state_ == "ready" ? UpdateChoice::skip : UpdateChoice::dismiss);
    } else {
        // With nothing to stop or answer, for instance during "verifying", the state stays as it
        // is.
        return;
    }
    publish("idle");
}

// A preference that cannot be stored changes nothing and its error goes back to the caller. Once
// stored, turning it on also accepts an update already on offer.
Status DesktopUpdriftUpdater::setAutomaticDownloads(bool enabled) {
    if (Status stored = preferences_.set(kAutomaticDownloadsKey, enabled); !stored) return stored;
    changed();
    if (enabled && state_ == "available") download();
    return {};
}

// --- Rules ------------------------------------------------------------------------

bool DesktopUpdriftUpdater::isPublicUpdateURL(std::string_view text) {
    auto url = Url::parse(text);
    if (!url || url->scheme != "https" || !url->hasAuthority || url->host.empty()) return false;
    if (url->hasUserInfo || url->hasQuery || url->hasFragment) return false;
    // An explicit port is accepted only when it is the https default, so ":443" passes and ":8443"
    // does not.
    if (url->port && *url->port != 443) return false;
    const std::string& host = url->host;
    if (!matchesHostPattern(host)) return false;
    if (host.ends_with(".local") || host.ends_with(".localhost") || host.ends_with(".internal")) return false;
    return !isDottedNumeric(host);
}

// The host must match an entry exactly: allowing "example.com" does not allow "cdn.example.com".
// Both sides are lower-cased, here and in start(). An item that declares no length is refused,
// since its size could not be judged beforehand.
bool DesktopUpdriftUpdater::isAcceptableItem(const UpdateItem& item, const std::set<std::string>& allowedHosts,
                                             std::uint64_t maxBytes) {
    if (item.informationOnly) return false;
    if (!item.archiveURL || !isPublicUpdateURL(*item.archiveURL)) return false;
    if (!allowedHosts.count(lowerHostOf(*item.archiveURL))) return false;
    if (item.contentLength == 0 || item.contentLength > maxBytes) return false;
    return item.installationType == "application";
}

// A delta has its own URL and length, so it must meet the same rules as a full archive.
bool DesktopUpdriftUpdater::isValidDeltaUpdate(const UpdateItem& item, const std::set<std::string>& allowedHosts,
                                               std::uint64_t maxBytes) {
    return isAcceptableItem(item, allowedHosts, maxBytes);
}

std::string DesktopUpdriftUpdater::publicErrorCode(const FrameworkError& error) {
    // Only the outermost error is matched against the framework's codes. Any other framework code
    // falls through to the causes below, so a general failure wrapping a timed-out request becomes
    // UPDATE_NETWORK_TIMEOUT.
    if (error.domain == FrameworkError::Domain::framework) {
        switch (error.code) {
        case FrameworkError::kSignatureError: return "UPDATE_SIGNATURE_INVALID";
        case FrameworkError::kValidationError:
        case FrameworkError::kNotValidUpdate: return "UPDATE_ARTIFACT_INVALID";
        case FrameworkError::kInstallationWriteNoPermission: return "UPDATE_PERMISSION_DENIED";
        default: break;
        }
    }
    const FrameworkError* examined = &error;
    // Looks at the error itself and up to three beneath it; the first one recognised, from the
    // outside in, decides.
    for (int i = 0; i < 4 && examined; ++i, examined = examined->underlying.get()) {
        if (examined->domain == FrameworkError::Domain::urlLoading) {
            switch (examined->code) {
            case -1009:
            case -1004:
            case -1003: return "UPDATE_NETWORK_UNAVAILABLE";
            case -1005: return "UPDATE_DOWNLOAD_INTERRUPTED";
            case -1001: return "UPDATE_NETWORK_TIMEOUT";
            default: break;
            }
        } else if (examined->domain == FrameworkError::Domain::cocoa) {
            if (examined->code == FrameworkError::kFileWriteNoPermission) return "UPDATE_PERMISSION_DENIED";
            if (examined->code == FrameworkError::kFileWriteOutOfSpace) return "UPDATE_DISK_FULL";
        }
    }
    return "UPDATE_FAILED";
}

// --- The framework's reports --------------------------------------------------------

void DesktopUpdriftUpdater::requestUpdatePermission(std::function<void(updates::UpdatePermission)> reply) {
    // Answered at once with fixed values, without any state for the page.
    if (reply) reply(updates::UpdatePermission{true, false});
}

// Publishes the state that showUpdateNotFound requires before it reports a result.
void DesktopUpdriftUpdater::showUserInitiatedUpdateCheck(std::function<void()> cancellation) {
    cancellation_ = std::move(cancellation);
    publish("checking");
}

void DesktopUpdriftUpdater::showUpdateFound(const UpdateItem& item, updates::UpdateStage stage,
                                            std::function<void(UpdateChoice)> reply) {
    // The check is over, so its stop function no longer applies.
    cancellation_ = nullptr;
    bool acceptable = true;
    if (item.deltaUpdates) {
        // A single unacceptable delta rejects the whole item, even if its full archive would pass.
        for (const auto& [name, delta] : *item.deltaUpdates) {
            if (!isValidDeltaUpdate(delta, allowedHosts_, kMaxBytes)) {
                acceptable = false;
                break;
            }
        }
    }
    acceptable = acceptable && isAcceptableItem(item, allowedHosts_, kMaxBytes);
    if (!acceptable) {
        // Replying first keeps "failed" as the final state, whatever the framework reports during
        // the reply.
        if (reply) reply(UpdateChoice::skip);
        publish("failed", "UPDATE_ARTIFACT_INVALID");
        return;
    }
    version_ = item.displayVersion + " (" + item.version + ")";
    // Notes in another format, or with none given, are left out rather than shown as raw markup.
    // Cutting by graphemes never splits a visible character.
    releaseNotes_ = item.descriptionFormat == std::string("plain-text")
                        ? unicode::truncateGraphemes(item.description.value_or(""), kMaxReleaseNotesCharacters)
                        : std::string();
    choice_ = std::move(reply);
    // An update already at the installing stage skips the download step: its reply waits for
    // install() instead of download().
    publish(stage == updates::UpdateStage::installing ? "ready" : "available");
    // The state is read again because publish() has run onChange_, which may already have
    // downloaded or cancelled.
    if (automaticDownloads() && state_ == "available" &&
        (!cancelledAutomaticVersion_ || *cancelledAutomaticVersion_ != version_)) {
        download();
    }
}

void DesktopUpdriftUpdater::showUpdateNotFound(const FrameworkError& error, std::function<void()> acknowledgement) {
    // Outside "checking", as after a cancel() that published "idle", the result is only
    // acknowledged and the shown state stays.
    if (state_ == "checking") {
        choice_ = nullptr;
        cancellation_ = nullptr;
        version_.clear();
        progress_ = 0;
        received_ = 0;
        expected_ = 0;
        if (error.domain == FrameworkError::Domain::framework && error.code == FrameworkError::kNoUpdateFound) {
            const auto reason = error.reason ? json::asInteger(*error.reason) : std::nullopt;
            // A missing or unreadable reason becomes 0 and lands in the default case, so only an
            // explicit 1 claims that the application is up to date.
            switch (reason.value_or(0)) {
            case 1: publish("up_to_date"); break;
            case 2: publish("no_compatible_update", "UPDATE_NEWER_THAN_CHANNEL"); break;
            case 3: publish("no_compatible_update", "UPDATE_SYSTEM_TOO_OLD"); break;
            case 4: publish("no_compatible_update", "UPDATE_SYSTEM_TOO_NEW"); break;
            case 5: publish("no_compatible_update", "UPDATE_ARCHITECTURE_UNSUPPORTED"); break;
            default: publish("no_compatible_update", "UPDATE_COMPATIBILITY_UNKNOWN"); break;
            }
        } else {
            logFailure("UPDATE_CHECK_FAILED", error);
            publish("failed", "UPDATE_CHECK_FAILED");
        }
    }
    if (acknowledgement) acknowledgement();
}

// The pending callbacks belong to the session that failed and are dropped before the page hears of
// it. The log gets the whole chain of errors, the page only the code.
void DesktopUpdriftUpdater::showUpdaterError(const FrameworkError& error, std::function<void()> acknowledgement) {
    choice_ = nullptr;
    cancellation_ = nullptr;
    retryTermination_ = nullptr;
    const std::string code = publicErrorCode(error);
    logFailure(code, error);
    publish("failed", code);
    if (acknowledgement) acknowledgement();
}

void DesktopUpdriftUpdater::showDownloadInitiated(std::function<void()> cancellation) {
    cancellation_ = std::move(cancellation);
    received_ = 0;
    expected_ = 0;
    publish("downloading");
}

// Shared by the announced length and the bytes actually received. The download is stopped before
// "failed" is published, so a report made while stopping cannot replace it.
void DesktopUpdriftUpdater::failForSize() {
    if (cancellation_) {
        cancellation_();
        cancellation_ = nullptr;
    }
    publish("failed", "UPDATE_ARTIFACT_TOO_LARGE");
}

void DesktopUpdriftUpdater::showDownloadDidReceiveExpectedContentLength(std::uint64_t length) {
    // A changed length means the count starts over: 1000 announced and then 800 resets the bytes
    // received, while the first announcement keeps them.
    if (expected_ != 0 && expected_ != length) {
        received_ = 0;
        progress_ = 0;
    }
    expected_ = length;
    if (length > kMaxBytes) failForSize();
}

void DesktopUpdriftUpdater::showDownloadDidReceiveData(std::uint64_t length) {
    // The first test keeps the sum in the second from wrapping round: with 10 bytes received and a
    // length 5 below the maximum, only 10 below it is left, so the call is refused.
    if (length > std::numeric_limits<std::uint64_t>::max() - received_ || received_ + length > kMaxBytes) {
        failForSize();
        return;
    }
    received_ += length;
    // Without an announced length progress stays 0. A reply longer than announced is held at 1.0,
    // as with 1200 bytes of 1000.
    progress_ = expected_ != 0 ? std::min(1.0, static_cast<double>(received_) / static_cast<double>(expected_)) : 0;
    changed();
}

void DesktopUpdriftUpdater::showDownloadDidStartExtractingUpdate() {
    // From here cancel() has nothing to call until showReadyToInstallAndRelaunch stores a reply.
    cancellation_ = nullptr;
    publish("verifying");
}

void DesktopUpdriftUpdater::showExtractionReceivedProgress(double progress) {
    progress_ = progress;
    changed();
}

// The reply is kept until install() accepts it or cancel() skips the update.
void DesktopUpdriftUpdater::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
    choice_ = std::move(reply);
    publish("ready");
}

void DesktopUpdriftUpdater::showInstallingUpdate(bool applicationTerminated,
                                                 std::function<void()> retryTerminatingApplication) {
    // Once the application has gone there is nothing left to ask to quit, so the retry is dropped.
    // Otherwise it is kept for install(), and publishing lets the page offer it.
    if (applicationTerminated) {
        retryTermination_ = nullptr;
        publish("installing");
        return;
    }
    retryTermination_ = std::move(retryTerminatingApplication);
    publish("waiting_for_exit");
}

void DesktopUpdriftUpdater::showUpdateInstalledAndRelaunched(bool, std::function<void()> acknowledgement) {
    publish("relaunch_verification");
    if (acknowledgement) acknowledgement();
}

// Only drops the callbacks and publishes nothing, so the last result, such as "failed" with its
// code, stays visible.
void DesktopUpdriftUpdater::dismissUpdateInstallation() {
    choice_ = nullptr;
    cancellation_ = nullptr;
    retryTermination_ = nullptr;
}

}  // namespace velmora
