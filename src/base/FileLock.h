// An exclusive `flock` on a lock file, held for the life of the object.
#pragma once

#include <filesystem>
#include <memory>

#include "base/Result.h"

namespace velmora::files {

class FileLock {
public:
    // Opens (creating 0600, not following links) `path` and takes an
    // exclusive lock. Non-blocking: fails with "FILE_LOCKED" when another
    // holder has it. Blocking: waits for it.
    struct Options {
        // The lock file must belong to the real user; a file of another
        // user (or not a regular file) fails with "FILE_LOCK_REFUSED".
        bool currentUserOnly = false;
    };
    static Result<std::unique_ptr<FileLock>> tryAcquire(const std::filesystem::path& path);
    static Result<std::unique_ptr<FileLock>> tryAcquire(const std::filesystem::path& path, const Options& options);
    static Result<std::unique_ptr<FileLock>> acquire(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace velmora::files
