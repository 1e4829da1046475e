// The device id (one per cloud origin, in the keyring; or, in isolated
// validation builds, in a private file) and the device proof (read only,
// never with a prompt).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "base/FileLock.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "cloud/DesktopCloudBridge.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A UUID in text form takes 36 characters and persistDeviceId adds a newline, so a normal file
// holds 37 bytes. The rest of the limit leaves room for surrounding whitespace, which
// validDeviceId trims.
constexpr std::size_t kMaxIdentityFileBytes = 128;

Failure<DesktopCloudError> idFailed(const char* message) { return cloudFailure("DESKTOP_DEVICE_ID_FAILED", message); }

constexpr char kCouldNotRead[] = "Desktop device identity could not be read.";
constexpr char kCouldNotStore[] = "Desktop device identity could not be stored.";
constexpr char kInvalid[] = "Desktop device identity is invalid.";
constexpr char kFileCouldNotRead[] = "The isolated desktop device identity could not be read.";
constexpr char kFileInvalid[] = "The isolated desktop device identity is invalid.";
constexpr char kFileCouldNotStore[] = "The isolated desktop device identity could not be stored.";
constexpr char kFileConflict[] = "The isolated desktop device identity changed and was not replaced.";

// Keeps three outcomes apart: an entry, an empty optional when nothing exists at the path
// (ENOENT), and a failure for every other errno. Callers create things only on the empty optional,
// so an unreadable path is not mistaken for an absent one.
CloudResult<std::optional<struct stat>> lstatEntry(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
    if (errno == ENOENT) return std::optional<struct stat>();
    return idFailed("The isolated desktop device identity path could not be inspected.");
}

// The flag picks the permission mask. A private directory may have no group or other bits at all,
// while a parent may only lack their write bits. Mode 0755 passes as a parent (0755 & 022 is 0)
// but fails as private (0755 & 077 is 055).
CloudResult<void> validateDirectory(const fs::path& path, bool requirePrivate) {
    auto entry = lstatEntry(path);
    if (!entry) return Failure<DesktopCloudError>{entry.error()};
    // A missing entry fails here too. lstat reports a symbolic link as the link itself, so a link
    // to a directory is refused even if its target would pass.
    if (!*entry || !S_ISDIR((*entry)->st_mode) || (*entry)->st_uid != ::geteuid()) {
        return idFailed("The isolated desktop device identity directory is not trusted.");
    }
    if (requirePrivate && ((*entry)->st_mode & 077) != 0) {
        return idFailed("The isolated desktop device identity directory must be private.");
    }
    if (!requirePrivate && ((*entry)->st_mode & 022) != 0) {
        return idFailed("The isolated desktop device identity parent is writable by another user.");
    }
    return {};
}

// For "<support>/<folder>/desktop-agent/device-id", the support directory is checked as a parent,
// then the folder and "desktop-agent" as private directories, outermost first.
CloudResult<void> validateDeviceIdentityParent(const fs::path& file) {
    const fs::path agent = file.parent_path();
    const fs::path application = agent.parent_path();
    if (auto ok = validateDirectory(application.parent_path(), false); !ok) return ok;
    if (auto ok = validateDirectory(application, true); !ok) return ok;
    return validateDirectory(agent, true);
}

// Creates at most one level. The mode 0700 gives group and others nothing whatever the umask is,
// since a umask can only remove bits.
CloudResult<void> ensureDirectory(const fs::path& path, const fs::path& parent) {
    auto entry = lstatEntry(path);
    if (!entry) return Failure<DesktopCloudError>{entry.error()};
    if (!*entry) {
        if (auto ok = validateDirectory(parent, false); !ok) return ok;
        if (::mkdir(path.c_str(), 0700) != 0) {
            auto again = lstatEntry(path);  // made by someone else meanwhile?
            if (!again || !*again) {
                return idFailed("The isolated desktop device identity directory could not be created.");
            }
        }
    }
    // Runs for a directory that was already there, one made just now and one made by a concurrent
    // process, so losing the mkdir race is fine as long as the winner's directory passes the same
    // checks.
    return validateDirectory(path, true);
}

}  // namespace

// Trimming lets the newline that persistDeviceId writes after the id pass, as well as stray
// whitespace in a keyring value. Only the view is narrowed; the stored text stays as it is.
std::optional<std::string> DesktopCloudBridge::validDeviceId(std::string_view candidate) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!candidate.empty() && isSpace(candidate.front())) candidate.remove_prefix(1);
    while (!candidate.empty() && isSpace(candidate.back())) candidate.remove_suffix(1);
    return uuid::parse(candidate);
}

// The folder name must be a single path component of 1 to 80 characters. The pattern has no slash
// but would accept "." and "..", which would change the directory level, so these two are refused
// separately.
std::optional<fs::path> DesktopCloudBridge::deviceIdentityFileURL(const fs::path& applicationSupport,
                                                                  const std::string& folderName) {
    static const std::regex pattern("^[A-Za-z0-9._-]{1,80}$");
    if (applicationSupport.empty() || !std::regex_match(folderName, pattern) || folderName == "." ||
        folderName == "..") {
        return std::nullopt;
    }
    return applicationSupport / folderName / "desktop-agent" / "device-id";
}

// A null store counts as a failed read. A missing item, a failed read and a value that is not
// UTF-8 all give the same "required" error; only a needed user interaction has its own code, so
// the caller can tell the two apart.
CloudResult<std::string> DesktopCloudBridge::keychainSecret(platform::SecretStore* secrets, const std::string& service,
                                                            const std::string& account) {
    const platform::SecretRead read =
        secrets ? secrets->read(service, account, false) : platform::SecretRead{platform::SecretStatus::Failed, {}};
    if (read.status == platform::SecretStatus::Ok && unicode::isValidUtf8(read.value)) return read.value;
    if (read.status == platform::SecretStatus::InteractionRequired) {
        return cloudFailure("DESKTOP_DEVICE_PROOF_INTERACTION_REQUIRED",
                            "Desktop device proof needs a one-time user-initiated Keychain authorization.");
    }
    return cloudFailure("DESKTOP_DEVICE_PROOF_REQUIRED", "Desktop device proof is unavailable.");
}

// An absent file is a success with an empty optional, returned before the directories are checked,
// because they may not exist yet. A file that exists but is unusable is a failure, which keeps
// stableDeviceId from creating a new id in its place.
CloudResult<std::optional<std::string>> DesktopCloudBridge::readPersistedDeviceId(const fs::path& file) {
    auto entry = lstatEntry(file);
    if (!entry) return Failure<DesktopCloudError>{entry.error()};
    if (!*entry) return std::optional<std::string>();
    if (auto ok = validateDeviceIdentityParent(file); !ok) return Failure<DesktopCloudError>{ok.error()};

    // The entry can change after the lstat above, so the open guards itself: O_NOFOLLOW refuses a
    // symbolic link as the last component, and O_NONBLOCK keeps a FIFO without a writer from
    // blocking the open.
    files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return idFailed(kFileCouldNotRead);
    struct stat st {};
    // These checks look at the opened descriptor, not the path, so they hold for the very file
    // that is read next. Mode 0600 passes; 0640 fails because 0640 & 077 is 040.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !(st.st_mode & S_IRUSR) ||
        (st.st_mode & 077) != 0) {
        return idFailed("The isolated desktop device identity must be a private regular file.");
    }
    auto bytes = files::readBoundedFrom(fd.get(), kMaxIdentityFileBytes, static_cast<std::size_t>(st.st_size));
    if (!bytes) {
        if (bytes.error().code == "FILE_TOO_LARGE") {
            return idFailed("The isolated desktop device identity is too large.");
        }
        return idFailed(kFileCouldNotRead);
    }
    auto id = unicode::isValidUtf8(*bytes) ? validDeviceId(*bytes) : std::nullopt;
    if (!id) return idFailed(kFileInvalid);
    return std::optional<std::string>(std::move(*id));
}

// Storing the id that is already there succeeds, and a different stored id is a conflict. The
// topmost directory is only validated and must exist; the two below it are created in order, each
// needing the one before.
CloudResult<void> DesktopCloudBridge::persistDeviceId(const std::string& candidate, const fs::path& file) {
    const auto id = validDeviceId(candidate);
    if (!id) return idFailed(kFileInvalid);
    const fs::path agent = file.parent_path();
    const fs::path application = agent.parent_path();
    if (auto ok = validateDirectory(application.parent_path(), false); !ok) return ok;
    if (auto ok = ensureDirectory(application, application.parent_path()); !ok) return ok;
    if (auto ok = ensureDirectory(agent, application); !ok) return ok;

    auto stored = readPersistedDeviceId(file);
    if (!stored) return Failure<DesktopCloudError>{stored.error()};
    if (*stored) {
        if (**stored == *id) return {};
        return cloudFailure("DESKTOP_DEVICE_ID_CONFLICT", kFileConflict);
    }

    // A private temporary file, then a hard link under the final name: the
    // link fails rather than replace a file a concurrent writer published.
    const fs::path temporary = agent / (".device-id." + uuid::makeUpperCase() + ".tmp");
    // The temporary file sits in the same directory as the final one because a hard link cannot
    // cross file systems. O_EXCL makes the open fail if the name is already taken.
    files::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return idFailed(kFileCouldNotStore);
    // Removes the temporary name on every return from here on, success included: after the link,
    // the data stays reachable under the final name.
    struct Cleanup {
        const fs::path& path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{temporary};
    // Content, mode and flush to disk all come before the link, so the final name does not appear
    // on a half-written file. release() hands the descriptor to close, so that its result can be
    // checked and it is not closed twice.
    if (!files::writeAll(fd.get(), *id + "\n") || ::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0 ||
        ::close(fd.release()) != 0) {
        return idFailed(kFileCouldNotStore);
    }
    if (::link(temporary.c_str(), file.c_str()) == 0) {
        auto back = readPersistedDeviceId(file);
        if (!back) return Failure<DesktopCloudError>{back.error()};
        // Both sides are optionals, so a file that vanished after the link counts as a mismatch
        // too.
        if (*back != id) return idFailed("The isolated desktop device identity could not be verified after storing.");
        return {};
    }
    // EEXIST means another writer published between the read above and the link. Its id is then
    // judged like one found earlier: equal is success, different is a conflict.
    if (errno != EEXIST) return idFailed(kFileCouldNotStore);
    auto winner = readPersistedDeviceId(file);
    if (!winner || !*winner) return idFailed(kFileCouldNotStore);
    if (**winner == *id) return {};
    return cloudFailure("DESKTOP_DEVICE_ID_CONFLICT", kFileConflict);
}

// With an identity file, the file wins, then a keyring id is copied into it, then a new id is
// made; the keyring is only read. Without one, the id lives in the keyring with the origin as the
// account.
CloudResult<std::string> DesktopCloudBridge::stableDeviceId(const Identity& identity, const std::string& origin) {
    platform::SecretStore* secrets = identity.secrets.get();
    const std::string service = deviceService(identity);
    auto readItem = [&] {
        return secrets ? secrets->read(service, origin, false) : platform::SecretRead{platform::SecretStatus::Failed, {}};
    };

    if (identity.identityFile) {
        const fs::path& file = *identity.identityFile;
        auto stored = readPersistedDeviceId(file);
        if (!stored) return Failure<DesktopCloudError>{stored.error()};
        if (*stored) return std::move(**stored);
        const platform::SecretRead item = readItem();
        switch (item.status) {
        case platform::SecretStatus::Ok: {
            auto id = validDeviceId(item.value);
            if (!id) return idFailed("The isolated desktop device identity is invalid.");
            if (auto ok = persistDeviceId(*id, file); !ok) return Failure<DesktopCloudError>{ok.error()};
            return std::move(*id);
        }
        // Only a definite "not found" leads to a new id. Creating one after a failed read could
        // give this computer a second identity.
        case platform::SecretStatus::NotFound: {
            std::string id = uuid::make();
            if (auto ok = persistDeviceId(id, file); !ok) return Failure<DesktopCloudError>{ok.error()};
            return id;
        }
        case platform::SecretStatus::InteractionRequired:
            return cloudFailure("DESKTOP_DEVICE_ID_INTERACTION_REQUIRED",
                                "The isolated desktop device identity needs a one-time user-initiated Keychain "
                                "authorization.");
        case platform::SecretStatus::Failed: break;
        }
        return idFailed(kCouldNotRead);
    }

    // An empty optional means the item is absent and creation may go on; any other outcome, good
    // or bad, is the final answer.
    auto fromRead = [&](const platform::SecretRead& item) -> std::optional<CloudResult<std::string>> {
        switch (item.status) {
        case platform::SecretStatus::Ok: {
            // A stored id is never rewritten, even when not in normal form.
            auto id = validDeviceId(item.value);
            if (!id) return CloudResult<std::string>(idFailed(kInvalid));
            return CloudResult<std::string>(std::move(*id));
        }
        case platform::SecretStatus::InteractionRequired:
            return CloudResult<std::string>(cloudFailure(
                "DESKTOP_DEVICE_ID_INTERACTION_REQUIRED",
                "Desktop device identity needs a one-time user-initiated Keychain authorization."));
        case platform::SecretStatus::NotFound: return std::nullopt;
        case platform::SecretStatus::Failed: break;
        }
        return CloudResult<std::string>(idFailed(kCouldNotRead));
    };
    if (auto decided = fromRead(readItem())) return std::move(*decided);

    // Not found. The keyring cannot add only if absent: creators on this
    // computer take turns under a lock file and look again first, so a
    // second process ends up with the first one's id.
    std::unique_ptr<files::FileLock> lock;
    // The lock is held until the function returns, so it covers the second look, the store and the
    // read back. Without a configured lock path, creation goes on unlocked.
    if (identity.creationLock) {
        auto acquired = files::FileLock::acquire(*identity.creationLock);
        if (!acquired) return idFailed(kCouldNotStore);
        lock = std::move(*acquired);
    }
    const platform::SecretRead again = readItem();
    // If two processes both found nothing, the first stores its id under the lock; the second then
    // gets the lock, finds that id here and returns it without storing its own.
    if (again.status != platform::SecretStatus::NotFound) {
        if (again.status != platform::SecretStatus::Ok) return idFailed(kCouldNotStore);
        auto id = validDeviceId(again.value);
        if (!id) return idFailed(kCouldNotStore);
        return std::move(*id);
    }
    const std::string id = uuid::make();
    if (!secrets || secrets->store(service, origin, id) != platform::SecretStatus::Ok) return idFailed(kCouldNotStore);
    // The value returned is what the keyring now holds, not the local id, so this call agrees with
    // later reads.
    const platform::SecretRead back = readItem();
    if (back.status != platform::SecretStatus::Ok) return idFailed(kCouldNotStore);
    auto kept = validDeviceId(back.value);
    if (!kept) return idFailed(kCouldNotStore);
    return std::move(*kept);
}

}  // namespace velmora
