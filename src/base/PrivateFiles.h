// Private folders and files of the current user.
//
// Private folders are 0700 and files 0600. An owner-only path must be of the
// expected kind (folder or regular file), owned by the current user, carry no
// group or other permission bits, and is opened without following a symbolic
// link in its last component. Every store in the application is written by
// `writeAtomically`: a temporary file in the same folder is created
// exclusively without following links (0600), written, synced, renamed over
// the real name, and the folder is synced; a crash at any point leaves either
// the old or the new contents under the real name.
//
// Errors carry the code "FILE_IO_FAILED" (or "FILE_NOT_PRIVATE" for a failed
// owner-only check, "FILE_TOO_LARGE" for a bounded read over its limit,
// "FILE_NOT_FOUND" when the path does not exist) and an English message that
// names no file contents.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/PathInside.h"
#include "base/Result.h"

namespace velmora::files {

namespace fs = std::filesystem;

// Creates `dir` and missing parents. The last component is created 0700; when
// it exists it must be an owner-only folder (a link is refused) and gets its
// mode tightened to 0700.
Status ensurePrivateDirectory(const fs::path& dir);

// A step of makeMissingFolders that failed: what it was doing, and errno.
struct FolderFailure {
    const char* what;
    int error;
};
// Creates the folders of `dir` that do not exist yet, `dir` included,
// outermost first, each 0700 whatever the process's umask. Existing folders
// are left as they are. Nothing when every step succeeded.
std::optional<FolderFailure> makeMissingFolders(const fs::path& dir);

enum class Kind { File, Directory };
// Owner-only check without following a link in the last component. With
// `size`, a passing path's size in bytes is stored there.
Status checkOwnerOnly(const fs::path& path, Kind kind, std::uint64_t* size = nullptr);
// The same check on an open descriptor.
Status checkOwnerOnlyFd(int fd, Kind kind);
// Makes a regular file of the current user that group or others may use
// owner-only again (mode 0600), without following a link in its last
// component; a file that is already owner-only is left as it is.
// FILE_NOT_FOUND when there is nothing at `path`, FILE_NOT_PRIVATE when it is
// not a regular file of the current user (a link, a folder, another user's).
Status tightenOwnFile(const fs::path& path);

// How `writeAtomically` writes; new needs grow this struct, never a second
// writer.
struct AtomicWriteOptions {
    // The temporary file's name inside the destination's folder (one path
    // component). Empty: a hidden name made from the destination's name and
    // random digits.
    std::string tempName;
    // The file's permission bits, whatever the process's umask (documents the
    // user saves pass 0644 less the umask; stores keep 0600).
    mode_t mode = 0600;
    // Runs the rename of the finished temporary file: a caller that must be
    // able to withdraw the write up to the last moment calls `rename` only
    // while it still may (under its own locks), and returns its status or
    // its own refusal. Empty: the rename is done directly. Whether the write
    // took effect is the result's to say, not the hook's.
    std::function<Status(const std::function<Status()>& rename)> publish;
    // Flushes the folder after the rename; 0 on success. Empty: fsync(2).
    std::function<int(int folderFd)> folderSync;
};

// The process's file mode creation mask, read without changing it.
mode_t processUmask();

// What became of a `writeAtomically`. The rename decides, for every writer
// alike: once the new file has taken the name, the write took effect. The
// file holds the new bytes, so the writer's state in memory follows them and
// its answer says the change was made; a caller never works out from the
// error whether the file changed. The one step after the rename, the
// folder's flush, can still fail: the write took effect, but that it
// survives a power cut is not confirmed (`durable()` false, `error()` says
// why; `writeAtomically` has told the system log, naming the file). Every
// failure before the rename left the file as it was: the write did not take
// effect, and `error()` says why.
class AtomicWrite {
public:
    // Took effect and flushed.
    AtomicWrite() = default;
    // Did not take effect: the file is as it was.
    AtomicWrite(Failure<DesktopBridgeError> notWritten) : error_(std::move(notWritten.error)), failed_(true) {}
    // Took effect, but the folder's flush after the rename failed.
    static AtomicWrite unflushed(DesktopBridgeError why) {
        AtomicWrite write;
        write.error_ = std::move(why);
        write.unflushed_ = true;
        return write;
    }

    // Whether the file now holds the new bytes (the writer's answer).
    bool tookEffect() const { return !failed_; }
    bool ok() const { return tookEffect(); }
    explicit operator bool() const { return tookEffect(); }
    // Whether the change is also flushed to storage.
    bool durable() const { return !failed_ && !unflushed_; }
    // Why it did not take effect, or why it is not known to be durable.
    const DesktopBridgeError& error() const { return error_; }
    // The answer as a plain status: a failure only when it did not take effect.
    Status status() const {
        if (failed_) return Failure<DesktopBridgeError>{error_};
        return {};
    }

private:
    DesktopBridgeError error_;
    bool failed_ = false;
    bool unflushed_ = false;
};

// Atomic replace of `path` with `bytes` (file mode `options.mode`). The
// temporary file is removed whatever happens. See `AtomicWrite` for what the
// result means (a failed folder flush after the rename is a write that took
// effect).
AtomicWrite writeAtomically(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options = {});

// Reads a regular file without following a link in its last component and
// without blocking on a FIFO, refusing files larger than `maxBytes` (by size
// first, then after every chunk read, so a file that grows is caught too).
// With `ownerOnly` the file must also pass the owner-only check. With
// `systemError`, the errno of a failed system call is stored there (0 when
// the failure was a check).
Result<std::string> readBounded(const fs::path& path, std::size_t maxBytes, bool ownerOnly = false,
                                int* systemError = nullptr);
// The same for a path already held as text (no path object is built).
Result<std::string> readBounded(const char* path, std::size_t maxBytes, bool ownerOnly = false,
                                int* systemError = nullptr);
// Whether the file at `path` holds exactly `expected`, read as `readBounded`
// reads it (no link followed, no FIFO blocking, owner-only when asked) but
// compared chunk by chunk instead of copied: a writer that reads back what it
// wrote. A different size or different bytes are false; a file that cannot
// be opened, checked or read is the failure `readBounded` would report.
Result<bool> holdsExactly(const fs::path& path, std::string_view expected, bool ownerOnly = false);
// Reads an open file from its current offset to its end in chunks of 64 KiB,
// refusing more than `maxBytes`; the caller has checked what the file is.
// With `regularFile` (the caller saw a regular file of `sizeHint` bytes with
// fstat), a read that stops short right at that size is the file's end and
// no further read is made to confirm it; never for pipes or sockets, whose
// reads stop short whenever the writer pauses.
Result<std::string> readBoundedFrom(int fd, std::size_t maxBytes, std::size_t sizeHint = 0,
                                    int* systemError = nullptr, bool regularFile = false);

// `path` made absolute with links and dot segments resolved: realpath(3)
// where it exists, else the standard library's weak form (links resolved as
// far as the path exists). Nothing when neither can be had.
std::optional<fs::path> resolvedPath(const fs::path& path);
// `path` in standard form, without touching the file system: dot segments
// and repeated separators removed, and no trailing "/" unless it is the root.
std::string standardPath(const fs::path& path);

// Whether a path lies inside a folder: `pathBelow` and `isInside` in
// base/PathInside.h, included above.

// Removes a file; a missing file is not an error.
Status removeFile(const fs::path& path);

// Moves a file the application cannot use out of the way without losing it:
// renames `path` (not following a link) to "<name>.<tag>" in its folder, or
// "<name>.<tag>-2", "-3", ... when that name is taken (nothing is ever
// replaced). The new path.
Result<fs::path> setAside(const fs::path& path, std::string_view tag);

// Removes `path` and everything below it without following a symbolic link
// anywhere below its parent folder (a link is removed, never what it names).
// Folders of the user that cannot be read or entered are opened up (0700)
// on the way. A missing path is not an error. With `systemError`, the errno
// of a failed call is stored there.
Status removeTree(const fs::path& path, int* systemError = nullptr);

// Writes every byte to a descriptor: an interrupted write is retried; any
// other error, or a write that reports no progress, fails (errno tells).
bool writeAll(int fd, std::string_view bytes);

// An open descriptor closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { int f = fd_; fd_ = -1; return f; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace velmora::files
