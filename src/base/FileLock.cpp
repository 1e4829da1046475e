#include "base/FileLock.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::files {

namespace {

Result<std::unique_ptr<FileLock>> acquireImpl(const std::filesystem::path& path, bool wait,
                                              std::unique_ptr<FileLock> (*make)(int),
                                              const FileLock::Options& options = {}) {
    // Created exclusively first, so that a new file can be given 0600 whatever
    // the process's umask (a stricter one would leave it unopenable for
    // writing at the next start); an existing file is opened as it is.
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP) return fail("FILE_NOT_PRIVATE", "The lock file is a symbolic link.");
        return fail("FILE_IO_FAILED", std::string("Could not open the lock file: ") + std::strerror(err) + ".");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (options.currentUserOnly) return fail("FILE_LOCK_REFUSED", "The lock file is not a regular file.");
        return fail("FILE_IO_FAILED", "The lock file is not a regular file.");
    }
    if (options.currentUserOnly && st.st_uid != ::getuid()) {
        ::close(fd);
        return fail("FILE_LOCK_REFUSED", "The lock file belongs to another user.");
    }
    if (created && ::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return fail("FILE_IO_FAILED", std::string("Could not restrict the lock file: ") + std::strerror(err) + ".");
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) break;
        int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        if (err == EWOULDBLOCK) return fail("FILE_LOCKED", "Another instance is using this data.");
        return fail("FILE_IO_FAILED", std::string("Could not lock the lock file: ") + std::strerror(err) + ".");
    }
    return make(fd);
}

}  // namespace

// flock locks belong to the open file description, so a second acquire in the
// same process (through its own open) is refused like one from another process.
Result<std::unique_ptr<FileLock>> FileLock::tryAcquire(const std::filesystem::path& path) {
    return tryAcquire(path, Options{});
}

Result<std::unique_ptr<FileLock>> FileLock::tryAcquire(const std::filesystem::path& path, const Options& options) {
    return acquireImpl(path, false, [](int fd) { return std::unique_ptr<FileLock>(new FileLock(fd)); }, options);
}

Result<std::unique_ptr<FileLock>> FileLock::acquire(const std::filesystem::path& path) {
    return acquireImpl(path, true, [](int fd) { return std::unique_ptr<FileLock>(new FileLock(fd)); });
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace velmora::files
