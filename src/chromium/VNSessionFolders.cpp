#include "chromium/VNSessionFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "base/Uuid.h"

namespace velmora::chromium {
namespace {

namespace fs = std::filesystem;

constexpr char kChromiumTemporaryPrefix[] = "org.chromium.Chromium.";
// Names tried before a start gives up on making its folder.
constexpr int kMakeAttempts = 8;

std::optional<std::string> linkText(int folder, const char* name) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(folder, name, buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Whether the process runs: a process that ended and was not reaped yet (a
// zombie, as a Chromium killed with its application may stay a while) does
// not.
bool processRuns(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    files::UniqueFd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat.valid()) return true;
    char buffer[512];
    const ssize_t n = ::read(stat.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return true;
    // "<pid> (<name>) <state> ...": the name may hold anything, the state
    // follows its last ")".
    const std::string text(buffer, static_cast<std::size_t>(n));
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

// A live Chromium names its session folder in "SingletonLock" ("<host>-<pid>").
// Another host's, or one that cannot be read as a pid, counts as live.
bool heldByLiveChromium(int folder) {
    const auto lock = linkText(folder, "SingletonLock");
    if (!lock) return false;
    const auto dash = lock->rfind('-');
    if (dash == std::string::npos) return true;
    char host[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(host, sizeof host - 1) != 0 || lock->substr(0, dash) != host) return true;
    const std::string digits = lock->substr(dash + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return true;
    return processRuns(static_cast<pid_t>(std::stol(digits)));
}

}  // namespace

std::optional<VNSessionFolder> makeSessionFolder(const fs::path& temporaryFolder) {
    int error = EEXIST;
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        VNSessionFolder folder;
        folder.path = temporaryFolder / (std::string(kSessionFolderPrefix) + uuid::makeUpperCase());
        if (::mkdir(folder.path.c_str(), 0700) != 0) {
            error = errno;
            if (error == EEXIST) continue;
            break;
        }
        // The umask may have taken bits away; the folder is the user's alone either way.
        ::chmod(folder.path.c_str(), 0700);
        // Until it is locked, another start's clean-up may take the new folder
        // for one whose owner is gone: then it is either held by that
        // clean-up (and goes) or gone already, and another name is tried.
        folder.lock = files::UniqueFd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.lock.valid()) {
            error = errno;
            if (error == ENOENT) continue;
            files::removeTree(folder.path);
            break;
        }
        if (::flock(folder.lock.get(), LOCK_EX | LOCK_NB) != 0) {
            error = errno;
            if (error == EWOULDBLOCK) continue;
            files::removeTree(folder.path);
            break;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(folder.lock.get(), &held) == 0 && held.st_nlink > 0 &&
            ::lstat(folder.path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            return folder;
        }
        error = ENOENT;
    }
    errno = error;
    return std::nullopt;
}

void removeSessionFolder(const fs::path& path) {
    if (path.empty()) return;
    files::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid()) {
        if (const auto socket = linkText(folder.get(), "SingletonSocket")) {
            const fs::path named(*socket);
            const fs::path own = named.parent_path();
            struct stat info {};
            if (named.is_absolute() && named.filename() == "SingletonSocket" &&
                own.filename().string().rfind(kChromiumTemporaryPrefix, 0) == 0 &&
                ::lstat(own.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
                files::removeTree(own);
            }
        }
    }
    files::removeTree(path);
}

void removeStaleSessionFolders(const fs::path& temporaryFolder) {
    DIR* listing = ::opendir(temporaryFolder.c_str());
    if (!listing) return;
    const int listed = ::dirfd(listing);
    // Held (locked) until they are gone.
    std::vector<std::pair<std::string, files::UniqueFd>> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind(kSessionFolderPrefix, 0) != 0) continue;
        struct stat info {};
        if (::fstatat(listed, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            continue;
        }
        files::UniqueFd folder(::openat(listed, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (heldByLiveChromium(folder.get())) continue;
        stale.emplace_back(name, std::move(folder));
    }
    ::closedir(listing);
    for (const auto& [name, lock] : stale) removeSessionFolder(temporaryFolder / name);
}

}  // namespace velmora::chromium
