#include "chromium/VNSessionFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/Uuid.h"

namespace velmora::chromium {
namespace {

namespace fs = std::filesystem;

constexpr char kChromiumTemporaryPrefix[] = "org.chromium.Chromium.";
constexpr std::time_t kStaleAfterSeconds = 60;

std::optional<std::string> linkText(int folder, const char* name) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(folder, name, buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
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
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::optional<VNSessionFolder> makeSessionFolder(const fs::path& temporaryFolder) {
    VNSessionFolder folder;
    folder.path = temporaryFolder / (std::string(kSessionFolderPrefix) + uuid::makeUpperCase());
    if (::mkdir(folder.path.c_str(), 0700) != 0) return std::nullopt;
    // The umask may have taken bits away; the folder is the user's alone either way.
    ::chmod(folder.path.c_str(), 0700);
    folder.lock = files::UniqueFd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.lock.valid() || ::flock(folder.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        folder.lock = files::UniqueFd();
        files::removeTree(folder.path);
        errno = error;
        return std::nullopt;
    }
    return folder;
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
    const std::time_t now = ::time(nullptr);
    // Held (locked) until they are gone.
    std::vector<std::pair<std::string, files::UniqueFd>> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind(kSessionFolderPrefix, 0) != 0) continue;
        struct stat info {};
        if (::fstatat(listed, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid() || now - info.st_mtime < kStaleAfterSeconds) {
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
