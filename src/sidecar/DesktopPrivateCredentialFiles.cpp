/*
 * Keeps each credential in a file of its own, reached through a folder that is opened and checked
 * first. An operation goes through locate, which yields the folder descriptor and the hashed file
 * name, and works relative to that descriptor from then on. Reading checks the opened file before
 * taking its bytes; writing and clearing run the same checks on the present file before they
 * change anything. The one state shared between calls is the set of folders already swept of
 * leftover temporaries, guarded by its own mutex.
 */
#include "sidecar/DesktopPrivateCredentialFiles.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Bundle.h"
#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "base/StandardFolders.h"
#include "base/Uuid.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Error = DesktopPrivateCredentialFilesError;
using files::UniqueFd;

constexpr char kFolderName[] = "private-credentials";
constexpr char kDefaultApplicationFolder[] = "Velmora";
constexpr char kSuffix[] = ".secret";
// Key file names start with a hex digit, so the sweep for this prefix cannot match one.
constexpr char kTempPrefix[] = ".write-";

// Shared by nearly all refusals, so a caller cannot tell from the error which check failed.
Failure<Error> failure() {
    return Failure<Error>{Error{Error::kDomain, 1, "本机凭据文件不可用；原凭据未改动。"}};
}

Failure<Error> posixFailure(int err) {
    return Failure<Error>{Error{Error::kPosixDomain, err, std::strerror(err)}};
}

// The name becomes a single path component: "/" is outside the allowed set, and "." and ".." are
// refused by name because their characters would pass the loop.
bool validApplicationFolderName(std::string_view name) {
    if (name.empty() || name.size() > 80 || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == ' ' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Opens the checked folder.
Result<UniqueFd, Error> openDirectory(const fs::path& root) {
    struct stat st {};
    // lstat looks at a link itself, so a dangling link counts as present and reaches the open
    // below, where O_NOFOLLOW refuses it.
    if (::lstat(root.c_str(), &st) != 0) {
        // ENOTDIR: a parent is not a folder, so nothing exists here either;
        // the creation reports why.
        if (errno != ENOENT && errno != ENOTDIR) return failure();
        if (auto failed = files::makeMissingFolders(root)) return posixFailure(failed->error);
    }
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return failure();
    // The check runs on the open descriptor, so swapping the path afterwards cannot change which
    // folder was checked.
    if (!files::checkOwnerOnlyFd(dir.get(), files::Kind::Directory)) return failure();
    return dir;
}

// Reads the key file `name` in `dir`; nullopt when it does not exist.
Result<std::optional<std::string>, Error> readAt(int dir, const std::string& name) {
    // Without O_NONBLOCK, opening a FIFO placed under this name would wait for a writer before the
    // kind could be checked.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<std::string>();
        return failure();
    }
    if (!files::checkOwnerOnlyFd(fd.get(), files::Kind::File)) return failure();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure();
    if (st.st_nlink != 1) return failure();
    // The signed size is tested for less than 1 before the cast, and the upper limit bounds the
    // allocation below. An empty file is a failure, not an absent key.
    if (st.st_size < 1 || static_cast<std::size_t>(st.st_size) > DesktopPrivateCredentialFiles::kMaxKeyBytes) {
        return failure();
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means the file shrank after fstat: with a size of 40 and 25 bytes left, the
        // second read returns 0, and the partial key is wiped rather than returned.
        if (n <= 0) {
            crypto::wipe(bytes);
            return failure();
        }
        done += static_cast<std::size_t>(n);
    }
    return std::optional<std::string>(std::move(bytes));
}

// A write that was cut short (a crash, a power cut) leaves its temporary file
// behind, holding a key. Before this process first writes into a folder, it
// removes every such file there: the application runs once per user, so no
// other writer can own one. Only regular files of this user go; nothing is
// followed, and everything is named relative to the checked folder.
void removeStaleTemporariesOnce(int dir) {
    static std::mutex lock;
    // Device and inode identify a folder, so two paths to the same one share an entry.
    static std::set<std::pair<dev_t, ino_t>> swept;
    struct stat folder {};
    if (::fstat(dir, &folder) != 0) return;
    // Held until the sweep ends. A second writer waits here before it creates its temporary file,
    // so the sweep cannot delete a file still being written.
    std::lock_guard<std::mutex> guard(lock);
    // Marked before the listing starts, so a listing that fails is not tried again by this
    // process.
    if (!swept.insert({folder.st_dev, folder.st_ino}).second) return;

    // The listing reads through its own descriptor: closedir closes it.
    const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* entries = ::fdopendir(listed);
    // fdopendir takes over the descriptor on success alone; after a failure it still has to be
    // closed here.
    if (!entries) {
        ::close(listed);
        return;
    }
    const uid_t uid = ::geteuid();
    // Names are copied and removed after closedir, so the folder does not change under readdir and
    // no name points into a freed entry.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(kTempPrefix)) continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == uid) stale.emplace_back(name);
    }
    ::closedir(entries);
    // unlinkat removes the name itself, never what a link points to.
    for (const auto& name : stale) ::unlinkat(dir, name.c_str(), 0);
}

// The checked folder and the file name of (service, account).
struct KeyPlace {
    UniqueFd dir;
    std::string name;
};
// The folder is opened, and created when missing, before the names are checked, so even a read can
// create it.
Result<KeyPlace, Error> locate(bool usable, const fs::path& root, std::string_view service,
                               std::string_view account) {
    if (!usable) return failure();
    auto dir = openDirectory(root);
    if (!dir) return Failure<Error>{dir.error()};
    auto fileName = DesktopPrivateCredentialFiles::name(service, account);
    if (!fileName) return failure();
    return KeyPlace{std::move(*dir), std::move(*fileName)};
}

// Reads and forgets the current file: only its failures matter.
Result<void, Error> checkExisting(int dir, const std::string& name) {
    // Run before a replacement or removal so that a file failing the checks stops the operation.
    // An absent file passes.
    auto existing = readAt(dir, name);
    if (!existing) return Failure<Error>{existing.error()};
    if (existing.value()) crypto::wipe(*existing.value());
    return {};
}

}  // namespace

bool DesktopPrivateCredentialFiles::enabled() {
    auto bundle = Bundle::main();
    if (!bundle) return false;
    auto value = bundle->info().string("VelmoraCredentialStorage");
    return value && *value == "private-file";
}

std::optional<std::filesystem::path> DesktopPrivateCredentialFiles::defaultRoot() {
    std::string folder = kDefaultApplicationFolder;
    if (auto bundle = Bundle::main()) {
        // A configured name replaces the default even when it is invalid or empty; the check below
        // then refuses it instead of falling back.
        if (auto name = bundle->info().string("ProductApplicationSupportDirectory")) folder = *name;
    }
    if (!validApplicationFolderName(folder)) return std::nullopt;
    return applicationSupportRoot() / folder / kFolderName;
}

DesktopPrivateCredentialFiles::DesktopPrivateCredentialFiles() {
    auto root = defaultRoot();
    usable_ = root.has_value();
    if (root) root_ = *root;
}

DesktopPrivateCredentialFiles::DesktopPrivateCredentialFiles(std::filesystem::path root) : root_(std::move(root)) {
    // Tests the member because the parameter has been moved from. A given root is not held to the
    // folder name rules.
    usable_ = !root_.empty();
}

std::optional<std::string> DesktopPrivateCredentialFiles::name(std::string_view service, std::string_view account) {
    auto usable = [](std::string_view s) {
        return !s.empty() && s.size() <= kMaxNameBytes && s.find('\0') == std::string_view::npos;
    };
    if (!usable(service) || !usable(account)) return std::nullopt;
    std::string material;
    material.reserve(service.size() + 1 + account.size());
    material.append(service);
    // The separator keeps pairs apart: ("ab", "c") and ("a", "bc") would otherwise both hash
    // "abc". It works because neither part may contain a NUL.
    material.push_back('\0');
    material.append(account);
    return crypto::sha256Hex(material) + kSuffix;
}

auto DesktopPrivateCredentialFiles::read(std::string_view service, std::string_view account) const
    -> FileResult<std::optional<std::string>> {
    auto key = locate(usable_, root_, service, account);
    if (!key) return Failure<Error>{key.error()};
    return readAt(key->dir.get(), key->name);
}

auto DesktopPrivateCredentialFiles::write(std::string_view service, std::string_view account,
                                          std::string_view data) const -> FileResult<void> {
    // The same limits as in readAt, so a stored key can be read back. Refused data leaves the
    // folder untouched.
    if (data.empty() || data.size() > kMaxKeyBytes) return failure();
    auto key = locate(usable_, root_, service, account);
    if (!key) return Failure<Error>{key.error()};
    const UniqueFd& dir = key->dir;
    const std::string& fileName = key->name;
    auto existing = checkExisting(dir.get(), fileName);
    if (!existing) return existing;
    // Must come before the temporary file below is created, or the sweep would remove it.
    removeStaleTemporariesOnce(dir.get());

    const std::string tempName = std::string(kTempPrefix) + uuid::make();
    // O_EXCL refuses a name already in use, and mode 0600 gives group and others no access from
    // the start.
    UniqueFd fd(::openat(dir.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return failure();
    // Usable until the rename succeeds: it drops the temporary file, while the key file still
    // holds the previous key.
    auto abandon = [&]() -> FileResult<void> {
        fd.reset();
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        return failure();
    };

    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon();
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that after a power cut the key's name does not lead to
    // contents that had not reached the disk.
    if (::fsync(fd.get()) != 0) return abandon();
    if (::renameat(dir.get(), tempName.c_str(), dir.get(), fileName.c_str()) != 0) return abandon();
    ::fsync(dir.get());
    return {};
}

auto DesktopPrivateCredentialFiles::clear(std::string_view service, std::string_view account) const
    -> FileResult<void> {
    auto key = locate(usable_, root_, service, account);
    if (!key) return Failure<Error>{key.error()};
    auto existing = checkExisting(key->dir.get(), key->name);
    if (!existing) return existing;
    // A file that vanished between the check and this call counts as removed.
    if (::unlinkat(key->dir.get(), key->name.c_str(), 0) != 0 && errno != ENOENT) return failure();
    return {};
}

}  // namespace velmora
