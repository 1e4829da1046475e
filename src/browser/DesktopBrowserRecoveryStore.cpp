/*
 * Classifies tab addresses into recovery entries and keeps them as one JSON record per account,
 * replaced under a revision check. `open` takes the file lock before a store exists; from then on
 * `load` reads the bytes, `decode` checks their types and `valid` checks the rules. `save` runs
 * that path first, then checks and encodes the new snapshot and hands it to the writer, whose
 * default renames under the caller's token. A write that failed yet shows up in the file is held
 * in `unconfirmed_`, which blocks further saves until `confirmPublished` clears it. `entry` also
 * serves `valid` as the yardstick for stored entries, so a change to its rules changes which
 * existing files are accepted.
 */
#include "browser/DesktopBrowserRecoveryStore.h"

#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "browser/DesktopBrowserLibraryStore.h"

namespace velmora::browser {

namespace fs = std::filesystem;

namespace {

// These words are stored in the file, and `decodeEntry` refuses any other status, so renaming one
// makes existing records unreadable.
constexpr const char* kBlank = "blank";
constexpr const char* kPending = "pending";
constexpr const char* kBlocked = "blocked";
// `valid` accepts a blocked entry only with a reason from this list. A new reason set in `entry`
// must be added here, or the next save holding such a tab is refused.
constexpr const char* kReasons[] = {"unsupported-address", "sensitive-address", "temporary-address",
                                    "path-address",        "action-address",    "opaque-address"};

// Upper-case digits are refused because `valid` later compares the hash as text, where "AB" and
// "ab" would be two accounts.
bool ownerHashShape(const std::string& hash) {
    if (hash.size() != 64) return false;
    for (const char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Hosts that name this machine or its link: a tab there is not reopened at
// the next start, whatever was listening then is gone.
bool temporaryHost(const std::string& host) {
    // Expects a host already in lower case, as `entry` passes it. The dot in ".local" matters:
    // "printer.local" matches, "mylocal" does not.
    return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") || host == "::1" ||
           host == "[::1]" || host.starts_with("127.") || host == "0.0.0.0" || host.starts_with("169.254.");
}

Json entryJson(const DesktopBrowserRecoveryStore::Entry& entry) {
    Json out{{"id", entry.id},
             {"status", entry.status},
             {"title", entry.title},
             {"origin", entry.origin},
             {"reason", entry.reason}};
    // An absent address leaves the key out instead of writing null; `optionalString` reads both
    // the same way.
    if (entry.url) out["url"] = *entry.url;
    return out;
}

// A member that may be absent or null; any other type than a string fails.
bool optionalString(const Json& object, std::string_view key, std::optional<std::string>& out) {
    const Json* value = json::member(object, key);
    // `out` is left untouched here, so callers pass an empty optional to have "absent" come back
    // as no value.
    if (!value || value->is_null()) return true;
    if (!value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// Checks types and the status word only. Whether the fields agree with each other, such as a
// pending entry having an address, is left to `valid`.
std::optional<DesktopBrowserRecoveryStore::Entry> decodeEntry(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    DesktopBrowserRecoveryStore::Entry entry;
    auto id = json::string(object, "id");
    auto status = json::string(object, "status");
    auto title = json::string(object, "title");
    auto origin = json::string(object, "origin");
    auto reason = json::string(object, "reason");
    if (!id || !status || !title || !origin || !reason || !optionalString(object, "url", entry.url)) return std::nullopt;
    if (*status != kBlank && *status != kPending && *status != kBlocked) return std::nullopt;
    entry.id = std::move(*id);
    entry.status = std::move(*status);
    entry.title = std::move(*title);
    entry.origin = std::move(*origin);
    entry.reason = std::move(*reason);
    return entry;
}

// An integer member (never a boolean, never a fraction).
std::optional<std::int64_t> wholeNumber(const Json& object, std::string_view key) {
    const Json* value = json::member(object, key);
    if (!value || value->is_boolean()) return std::nullopt;
    return json::asInteger(*value);
}

}  // namespace

// Does no file work: `open` has checked the arguments and already holds the lock passed in, which
// then lives as long as the store.
DesktopBrowserRecoveryStore::DesktopBrowserRecoveryStore(fs::path file, std::string ownerHash, Writer writer,
                                                         std::unique_ptr<files::FileLock> lock,
                                                         files::StoreReadOptions reading)
    : file_(std::move(file)),
      ownerHash_(std::move(ownerHash)),
      writer_(std::move(writer)),
      reading_(std::move(reading)),
      fileLock_(std::move(lock)) {}

// The steps depend on their order: the folder must exist before the lock file can be created in
// it, and the lock must be held before leftovers are removed, or another store's write under way
// could lose its temporary file.
BrowserResult<std::unique_ptr<DesktopBrowserRecoveryStore>> DesktopBrowserRecoveryStore::open(fs::path file,
                                                                                              std::string ownerHash,
                                                                                              Writer writer,
                                                                                              files::StoreReadOptions reading) {
    if (!ownerHashShape(ownerHash)) return refusal("browser_recovery_invalid");
    const fs::path folder = file.parent_path();
    std::error_code ec;
    // Missing folders are made private (0700), the account's parent included.
    if (!fs::exists(fs::symlink_status(folder, ec)) && files::makeMissingFolders(folder)) {
        return systemFailure(kFileWriteFailed);
    }
    // Asked again after the creation, so a new folder and an old one pass the same test. The
    // status is that of the path itself, so a symbolic link to a folder is refused.
    const auto status = fs::symlink_status(folder, ec);
    if (ec) return systemFailure(kFileReadFailed);
    if (fs::is_symlink(status) || !fs::is_directory(status)) return refusal("browser_recovery_unavailable");

    // The lock sits on a file of its own because each save renames a new file over the record; a
    // lock on the record would stay with the replaced one.
    fs::path lockFile = file;
    lockFile += ".lock";
    auto lock = files::FileLock::tryAcquire(lockFile, files::FileLock::Options{.currentUserOnly = true});
    if (!lock) {
        // A lock held elsewhere gets its own answer, so the caller can tell a store in use from a
        // folder or lock file that does not work.
        const std::string& code = lock.error().code;
        if (code == "FILE_LOCKED" || code == "FILE_LOCK_REFUSED") return refusal("browser_recovery_locked");
        return refusal("browser_recovery_unavailable");
    }
    // With the lock held no other writer is at work: what a write cut off
    // before its rename left goes, once, before the first read.
    files::removeWriteLeftovers(file, formerTemporaryName());
    // A writer passed in takes over the whole publication, the token's check at the rename
    // included: `save` itself tests the token just once, before the write.
    if (!writer) {
        writer = [](const std::string& bytes, const fs::path& target, DesktopBrowserRecoveryActivity& token) {
            return atomicWrite(bytes, target, token, [](int fd) { return ::fsync(fd); });
        };
    }
    // Plain `new`, since `std::make_unique` cannot reach the private constructor.
    return std::unique_ptr<DesktopBrowserRecoveryStore>(new DesktopBrowserRecoveryStore(
        std::move(file), std::move(ownerHash), std::move(writer), std::move(*lock), std::move(reading)));
}

// The tests run in a fixed order and the first that applies names the reason. Apart from a
// generated id, the result depends on the arguments alone, which lets `valid` repeat the call and
// compare.
DesktopBrowserRecoveryStore::Entry DesktopBrowserRecoveryStore::entry(const std::optional<std::string>& rawURL,
                                                                      std::string id) {
    Entry out;
    // An id passed in is taken unchecked; `valid` refuses it later if it is no UUID.
    out.id = id.empty() ? uuid::makeUpperCase() : std::move(id);
    // A blank entry carries no address, not even "about:blank", so a stored blank entry with a
    // "url" string fails `valid`.
    if (!rawURL || rawURL->empty() || *rawURL == "about:blank") {
        out.status = kBlank;
        return out;
    }
    const std::string& text = *rawURL;
    // Blocked until every test below has passed. The early returns leave `url` unset, so the full
    // address of a refused tab never reaches the file.
    out.status = kBlocked;
    // Measured before parsing: an address of 8193 bytes is recorded without origin or title.
    if (text.size() > kMaxAddressBytes) {
        out.reason = "unsupported-address";
        return out;
    }
    const auto url = Url::parse(text);
    std::string host;
    if (url) {
        const std::string scheme = unicode::toLowerAscii(url->scheme);
        host = unicode::toLowerAscii(url->host);
        // Origin and title are filled in before the refusals below, so a blocked tab can still be
        // named. A host of 254 bytes leaves both empty and ends as "unsupported-address".
        if ((scheme == "http" || scheme == "https") && url->hasAuthority && !host.empty() && host.size() <= 253) {
            out.origin = scheme + "://" + host + (url->port ? ":" + std::to_string(*url->port) : "");
            out.title = host;
        }
    }
    if (unicode::containsCategory(text, unicode::kSeparators | unicode::kControls)) {
        out.reason = "unsupported-address";
        return out;
    }
    const auto safe = DesktopBrowserLibraryStore::safeURL(text);
    // Past this point `url` and `safe` both hold a value, which the code below relies on when it
    // dereferences them.
    if (!url || host.empty() || out.origin.empty() || !safe) {
        out.reason = "unsupported-address";
        return out;
    }
    if (url->hasUserInfo || url->hasPassword || url->hasQuery || url->hasFragment) {
        out.reason = "sensitive-address";
        return out;
    }
    if (temporaryHost(host)) {
        out.reason = "temporary-address";
        return out;
    }
    if (!url->path.empty() && url->path != "/") {
        out.reason = "path-address";
        return out;
    }
    out.status = kPending;
    out.url = *safe;
    return out;
}

// Returns an empty string when the JSON cannot be written. A real document has at least its
// braces, so `save` can take empty as failure.
std::string DesktopBrowserRecoveryStore::encode(const Snapshot& snapshot) {
    Json sessions = Json::array();
    for (const Session& session : snapshot.sessions) {
        Json entries = Json::array();
        for (const Entry& entry : session.entries) entries.push_back(entryJson(entry));
        Json object{{"id", session.id}, {"entries", std::move(entries)}};
        if (session.selectedEntry) object["selectedEntry"] = *session.selectedEntry;
        sessions.push_back(std::move(object));
    }
    const Json document{{"schemaVersion", snapshot.schemaVersion},
                        {"ownerHash", snapshot.ownerHash},
                        {"revision", snapshot.revision},
                        {"selectedSession", snapshot.selectedSession},
                        {"sessions", std::move(sessions)}};
    json::WriteOptions options;
    options.sortKeys = true;
    return json::write(document, options).value_or(std::string());
}

// One malformed session or entry refuses the whole document; nothing is repaired or skipped.
// Unknown keys are passed over and so disappear at the next save.
std::optional<DesktopBrowserRecoveryStore::Snapshot> DesktopBrowserRecoveryStore::decode(const Json& document) {
    if (!document.is_object()) return std::nullopt;
    Snapshot snapshot;
    auto schemaVersion = wholeNumber(document, "schemaVersion");
    auto ownerHash = json::string(document, "ownerHash");
    auto revision = wholeNumber(document, "revision");
    auto selectedSession = json::string(document, "selectedSession");
    const Json* sessions = json::array(document, "sessions");
    if (!schemaVersion || !ownerHash || !revision || !selectedSession || !sessions) return std::nullopt;
    // Not compared here: a document of version 2 with the right types decodes, and `valid` then
    // refuses it.
    snapshot.schemaVersion = *schemaVersion;
    snapshot.ownerHash = std::move(*ownerHash);
    snapshot.revision = *revision;
    snapshot.selectedSession = std::move(*selectedSession);
    for (const Json& item : *sessions) {
        if (!item.is_object()) return std::nullopt;
        Session session;
        auto id = json::string(item, "id");
        const Json* entries = json::array(item, "entries");
        if (!id || !entries || !optionalString(item, "selectedEntry", session.selectedEntry)) return std::nullopt;
        session.id = std::move(*id);
        for (const Json& e : *entries) {
            auto entry = decodeEntry(e);
            if (!entry) return std::nullopt;
            session.entries.push_back(std::move(*entry));
        }
        snapshot.sessions.push_back(std::move(session));
    }
    return snapshot;
}

// Applied to what was read and to what is about to be written, so a save cannot produce a record
// that the next load refuses by these rules.
bool DesktopBrowserRecoveryStore::valid(const Snapshot& s) const {
    if (s.schemaVersion != 1 || s.ownerHash != ownerHash_ || s.revision < 0 || s.revision > kMaxRevision) return false;
    if (s.sessions.size() > kMaxSessions) return false;
    std::set<std::string> sessionIds;
    std::size_t total = 0;
    for (const Session& session : s.sessions) {
        if (!sessionIds.insert(session.id).second) return false;
        total += session.entries.size();
    }
    // Needed beside the limit per session: 8 sessions of 16 entries would each pass, yet hold 128
    // together, above the 64 allowed.
    if (total > kMaxEntries) return false;
    // An empty record must select "default", as a new `Snapshot` does; otherwise the selection
    // must name a listed session.
    if (s.sessions.empty() ? s.selectedSession != "default" : !sessionIds.count(s.selectedSession)) return false;

    std::set<std::string> entryIds;
    for (const Session& session : s.sessions) {
        if (session.id != "default" && !uuid::isValid(session.id)) return false;
        if (session.entries.size() > kMaxEntriesPerSession) return false;
        // The selected entry must be one of this session's own, spelled the same way; an id found
        // in another session does not count.
        if (session.selectedEntry) {
            bool own = false;
            for (const Entry& entry : session.entries) own = own || entry.id == *session.selectedEntry;
            if (!own) return false;
        }
        for (const Entry& entry : session.entries) {
            // Identifiers are compared as written: two spellings of one UUID
            // would let one entry stand for two tabs.
            if (!uuid::isValid(entry.id) || !entryIds.insert(unicode::toLowerAscii(entry.id)).second) return false;
            if (entry.title.size() > kMaxTitleBytes || entry.origin.size() > kMaxOriginBytes) return false;
            if (entry.status == kBlocked) {
                // With no address stored, a blocked entry cannot be derived again as a whole, so
                // its fields are checked one by one.
                if (entry.url) return false;
                bool known = false;
                for (const char* reason : kReasons) known = known || entry.reason == reason;
                if (!known) return false;
                if (entry.origin.empty()) {
                    if (!entry.title.empty()) return false;
                } else {
                    const Entry again = DesktopBrowserRecoveryStore::entry(entry.origin, entry.id);
                    if (again.origin != entry.origin || again.title != entry.title) return false;
                }
            } else if (DesktopBrowserRecoveryStore::entry(entry.url, entry.id) != entry) {
                // Blank and pending entries must equal, field by field, what `entry` makes of
                // their address. A pending entry whose address has a path comes back as blocked
                // and is refused.
                return false;
            }
        }
    }
    return true;
}

// Callers hold `lock_`. Failures inside the two callbacks are noted in `refused`, since the
// reader's own result does not carry this store's error codes.
BrowserResult<DesktopBrowserRecoveryStore::Snapshot> DesktopBrowserRecoveryStore::load() {
    // What the file's refusal is, as the read or the check found it.
    std::optional<Failure<DesktopBrowserError>> refused;
    files::StoreReadOptions options = reading_;
    // The same bound that `save` puts on its output; raising only the one in `save` would let it
    // write a file that cannot be read back.
    options.maxBytes = kMaximumBytes;
    options.ownerOnly = false;
    // Nothing here moves, deletes or truncates the file.
    options.setAsideDamage = false;
    // The user's own regular file, its mode the user's business. A failed
    // call is said with its errno, so that one on a regular file is tried
    // again; a refused check with none.
    const auto readFile = options.read;
    // The reader passed in was copied out first, as this assignment replaces it. It bypasses the
    // checks below, so when it fails, the answer is the general "browser_recovery_unavailable".
    options.read = [&](const fs::path& path, std::size_t maxBytes, bool, int* systemError) -> Result<std::string> {
        if (readFile) return readFile(path, maxBytes, false, systemError);
        // O_NONBLOCK: a FIFO planted at the path must not block the open.
        files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd.valid()) {
            *systemError = errno;
            // A missing file sets no refusal, unlike the other open failures. A symbolic link at
            // the path is one of those, because O_NOFOLLOW makes the open fail.
            if (errno == ENOENT) return fail("FILE_NOT_FOUND", "There is no recovery file.");
            refused = refusal("browser_recovery_unavailable");
            return fail("FILE_IO_FAILED", "The recovery file could not be opened.");
        }
        struct stat st {};
        // Asked of the open descriptor, not the path, so the file checked is the file read even if
        // the path is replaced meanwhile. Exactly 1048576 bytes still passes.
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_size < 0 ||
            static_cast<std::uint64_t>(st.st_size) > maxBytes) {
            *systemError = 0;
            refused = refusal("browser_recovery_corrupt");
            return fail("FILE_NOT_PRIVATE", "The recovery file is not the user's regular file.");
        }
        auto bytes = files::readBoundedFrom(fd.get(), maxBytes, static_cast<std::size_t>(st.st_size), systemError);
        // An errno means the read call failed and the file may be fine; without one the content
        // itself was refused.
        if (!bytes) refused = *systemError != 0 ? systemFailure(kFileReadFailed) : refusal("browser_recovery_corrupt");
        return bytes;
    };
    // The empty record at revision 0 is the answer when the read succeeds with no bytes to check.
    // A first `save` therefore expects revision 0 and writes revision 1.
    Snapshot snapshot;
    snapshot.ownerHash = ownerHash_;
    // Returning text refuses the bytes, returning nothing accepts them. `snapshot` is assigned
    // only after both checks, so a refused file leaves no part of itself behind.
    const files::StoreLoad loaded = files::readStoreFile(file_, options, [&](std::string_view bytes) {
        auto document = json::parse(bytes);
        auto decoded = document ? decode(*document) : std::nullopt;
        if (!decoded || !valid(*decoded)) {
            refused = refusal("browser_recovery_corrupt");
            return std::optional<std::string>("is not a recovery record of this account");
        }
        snapshot = std::move(*decoded);
        return std::optional<std::string>();
    });
    // Success is tested first: a refusal noted by an earlier failed try no longer counts once a
    // later try has worked.
    if (loaded.read()) return snapshot;
    return refused.value_or(refusal("browser_recovery_unavailable"));
}

const files::FormerTemporaryName& DesktopBrowserRecoveryStore::formerTemporaryName() {
    static const files::FormerTemporaryName name = files::formerUuidName(".tabs-recovery-", ".tmp", true);
    return name;
}

// Still answers while a publication waits for confirmation; only saves are held back.
BrowserResult<DesktopBrowserRecoveryStore::Snapshot> DesktopBrowserRecoveryStore::read() {
    std::lock_guard guard(lock_);
    return load();
}

bool DesktopBrowserRecoveryStore::publicationUnconfirmed() {
    std::lock_guard guard(lock_);
    return unconfirmed_.has_value();
}

// The expected revision keeps one caller from overwriting another's change: with the file at 7, a
// save expecting 7 writes 8, and a second save still expecting 7 gets "browser_recovery_conflict".
BrowserResult<DesktopBrowserRecoveryStore::Snapshot> DesktopBrowserRecoveryStore::save(
    std::vector<Session> sessions, std::string selectedSession, std::int64_t expectedRevision,
    std::shared_ptr<DesktopBrowserRecoveryActivity> activity) {
    std::lock_guard guard(lock_);
    if (unconfirmed_) return refusal("browser_recovery_published_unconfirmed");
    // A fresh token that no one else holds cannot be invalidated, so a save without an activity is
    // never withdrawn.
    if (!activity) activity = std::make_shared<DesktopBrowserRecoveryActivity>();
    if (!activity->current()) return refusal("browser_context_changed");
    auto current = load();
    // A record that cannot be read or is refused also stops the save, so a damaged file is not
    // overwritten.
    if (!current) return Failure<DesktopBrowserError>{current.error()};
    // The second test leaves room for the step of one: 9007199254740990 can still be saved over,
    // 9007199254740991 cannot.
    if (current->revision != expectedRevision || current->revision > kMaxRevision - 1) {
        return refusal("browser_recovery_conflict");
    }
    Snapshot candidate;
    candidate.ownerHash = ownerHash_;
    candidate.revision = expectedRevision + 1;
    candidate.selectedSession = std::move(selectedSession);
    candidate.sessions = std::move(sessions);
    // Bad sessions from the caller get the same code as a bad file, but the file has not been
    // touched.
    if (!valid(candidate)) return refusal("browser_recovery_corrupt");
    const std::string bytes = encode(candidate);
    if (bytes.empty()) return refusal("browser_recovery_corrupt");
    if (bytes.size() > kMaximumBytes) return refusal("browser_recovery_full");

    auto written = writer_(bytes, file_, *activity);
    if (written) return candidate;
    // The rename may have happened before the failure (the folder sync came
    // after it): then the new file stands and must not be reported lost.
    auto after = load();
    // The candidate's revision is one above the file just read, so the old record cannot be
    // mistaken for it. If the contents differ or cannot be read, the writer's error stands and
    // later saves stay possible.
    if (after && *after == candidate) {
        unconfirmed_ = candidate;
        return refusal("browser_recovery_published_unconfirmed");
    }
    return Failure<DesktopBrowserError>{written.error()};
}

// With nothing waiting, this is a plain read under a current token. Otherwise every return before
// the reset leaves the wait in force, so saves stay refused and the call can be repeated.
BrowserResult<DesktopBrowserRecoveryStore::Snapshot> DesktopBrowserRecoveryStore::confirmPublished(
    DesktopBrowserRecoveryActivity& activity) {
    std::lock_guard guard(lock_);
    if (!activity.current()) return refusal("browser_context_changed");
    auto loaded = load();
    if (!loaded) return loaded;
    if (!unconfirmed_) return loaded;
    // Flushing the folder would confirm whatever file is there now, so it must first be shown to
    // be the one that was published.
    if (*loaded != *unconfirmed_) return refusal("browser_recovery_conflict");
    // Only the folder's flush is repeated; nothing is written or renamed again.
    files::UniqueFd folder(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() || ::fsync(folder.get()) != 0) return refusal("browser_recovery_published_unconfirmed");
    // The flush can take time, and the token may have been invalidated meanwhile; then the
    // publication keeps waiting.
    if (!activity.current()) return refusal("browser_context_changed");
    unconfirmed_.reset();
    return loaded;
}

BrowserResult<void> DesktopBrowserRecoveryStore::atomicWrite(const std::string& bytes, const fs::path& file,
                                                             DesktopBrowserRecoveryActivity& token,
                                                             const FolderSync& folderSync) {
    // Tells a withdrawn rename from a failed one: both reach `writeAtomically` as FILE_IO_FAILED,
    // but only the first sets this flag.
    bool contextChanged = false;
    files::AtomicWriteOptions options;
    options.publish = [&](const std::function<Status()>& rename) -> Status {
        Status result;
        // Just the rename runs under the token chain's locks, so an invalidation has no more than
        // that to wait for.
        if (!token.publish([&] { result = rename(); })) {
            contextChanged = true;
            return fail("FILE_IO_FAILED", "The publication was withdrawn.");
        }
        return result;
    };
    if (folderSync) options.folderSync = folderSync;
    const files::AtomicWrite written = files::writeAtomically(file, bytes, options);
    // Tested from the strongest outcome down: once the rename took effect, the new file stands and
    // must not be reported as a failed save.
    if (written.durable()) return {};
    // Took effect without its folder's flush: published, to be confirmed.
    if (written.tookEffect()) return refusal("browser_recovery_published_unconfirmed");
    if (contextChanged) return refusal("browser_context_changed");
    return refusal("browser_recovery_save_failed");
}

}  // namespace velmora::browser
