#include "base/PrivateFiles.h"

#include <fstream>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Crypto.h"
#include "base/StoreFile.h"
#include "base/SystemLog.h"

namespace velmora::files {

namespace {

Failure<DesktopBridgeError> ioError(const char* what, int err) {
    return fail("FILE_IO_FAILED", std::string(what) + ": " + std::strerror(err) + ".");
}

Failure<DesktopBridgeError> notPrivate(const char* why) {
    return fail("FILE_NOT_PRIVATE", std::string("The file is not private to the current user: ") + why + ".");
}

Status checkStat(const struct stat& st, Kind kind) {
    if (S_ISLNK(st.st_mode)) return notPrivate("it is a symbolic link");
    if (kind == Kind::File && !S_ISREG(st.st_mode)) return notPrivate("it is not a regular file");
    if (kind == Kind::Directory && !S_ISDIR(st.st_mode)) return notPrivate("it is not a folder");
    if (st.st_uid != getuid()) return notPrivate("it belongs to another user");
    if ((st.st_mode & 077) != 0) return notPrivate("it is readable or writable by others");
    return {};
}

int closeRetry(int fd) {
    // On Linux the descriptor is released even when close reports EINTR.
    return ::close(fd);
}

fs::path folderOf(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) closeRetry(fd_);
    fd_ = fd;
}

std::optional<fs::path> resolvedPath(const fs::path& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        fs::path out(real);
        std::free(real);
        return out;
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    fs::path out = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    return out;
}

std::string standardPath(const fs::path& path) {
    std::string normal = path.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::optional<FolderFailure> makeMissingFolders(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) {
            return FolderFailure{p == dir ? "Could not inspect the folder" : "Could not inspect the parent folder",
                                 errno};
        }
        missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) == 0) {
            // The process's umask may have taken more than others' access:
            // a parent left 0500 could not hold the next folder.
            if (::chmod(it->c_str(), 0700) != 0) return FolderFailure{"Could not restrict the new folder", errno};
        } else if (errno != EEXIST) {
            return FolderFailure{*it == dir ? "Could not create the folder" : "Could not create the parent folder",
                                 errno};
        }
    }
    return std::nullopt;
}

Status ensurePrivateDirectory(const fs::path& dir) {
    if (dir.empty()) return fail("FILE_IO_FAILED", "No folder was given.");
    // Missing parents are created private too (existing ones are left as they
    // are): a folder this helper makes is never readable by others.
    if (auto failed = makeMissingFolders(dir)) return ioError(failed->what, failed->error);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        if (err == ELOOP || err == ENOTDIR) return notPrivate("it is a symbolic link or not a folder");
        return ioError("Could not open the folder", err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ioError("Could not inspect the folder", errno);
    if (!S_ISDIR(st.st_mode)) return notPrivate("it is not a folder");
    if (st.st_uid != getuid()) return notPrivate("it belongs to another user");
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return ioError("Could not restrict the folder's permissions", errno);
    }
    return {};
}

Status checkOwnerOnly(const fs::path& path, Kind kind, std::uint64_t* size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT) return fail("FILE_NOT_FOUND", "The file does not exist.");
        return ioError("Could not inspect the file", err);
    }
    Status checked = checkStat(st, kind);
    if (checked && size) *size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    return checked;
}

Status checkOwnerOnlyFd(int fd, Kind kind) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ioError("Could not inspect the file", errno);
    return checkStat(st, kind);
}

Status tightenOwnFile(const fs::path& path) {
    // O_NONBLOCK: a FIFO at the path must not block the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT) return fail("FILE_NOT_FOUND", "The file does not exist.");
        if (err == ELOOP) return notPrivate("it is a symbolic link");
        return ioError("Could not open the file", err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ioError("Could not inspect the file", errno);
    if (!S_ISREG(st.st_mode)) return notPrivate("it is not a regular file");
    if (st.st_uid != getuid()) return notPrivate("it belongs to another user");
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return ioError("Could not make the file private", errno);
    return {};
}

mode_t processUmask() {
    // /proc reports it without the set-and-restore race of umask(2) between
    // threads; an older kernel without the line gets the usual 022.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    }
    return 022;
}

AtomicWrite writeAtomically(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return fail("FILE_IO_FAILED", "The file name is not valid.");
    const std::string& givenTemp = options.tempName;
    if (!givenTemp.empty() &&
        (givenTemp == "." || givenTemp == ".." || givenTemp.find('/') != std::string::npos || givenTemp == name.string())) {
        return fail("FILE_IO_FAILED", "The temporary file name is not valid.");
    }
    UniqueFd dirFd(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid()) {
        int err = errno;
        if (err == ENOENT) return fail("FILE_NOT_FOUND", "The folder does not exist.");
        return ioError("Could not open the folder", err);
    }

    // A hidden name that no reader looks at (see base/StoreFile.h).
    std::string tempName = givenTemp.empty() ? temporaryNameFor(name.string()) : givenTemp;
    UniqueFd fd(::openat(dirFd.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return ioError("Could not create a temporary file", errno);

    auto abandon = [&](const char* what, int err) {
        fd.reset();
        ::unlinkat(dirFd.get(), tempName.c_str(), 0);
        return ioError(what, err);
    };
    // The mode whatever the process's umask: a stricter one must not leave
    // the store unreadable at the next start.
    if (::fchmod(fd.get(), options.mode & 07777) != 0) return abandon("Could not restrict the temporary file", errno);

    errno = 0;
    if (!writeAll(fd.get(), bytes)) return abandon("Could not write the file", errno != 0 ? errno : EIO);
    if (::fsync(fd.get()) != 0) return abandon("Could not flush the file", errno);
    int raw = fd.release();
    if (::close(raw) != 0 && errno != EINTR) {
        int err = errno;
        ::unlinkat(dirFd.get(), tempName.c_str(), 0);
        return ioError("Could not close the file", err);
    }
    auto rename = [&]() -> Status {
        if (::renameat(dirFd.get(), tempName.c_str(), dirFd.get(), name.c_str()) != 0) {
            return ioError("Could not replace the file", errno);
        }
        return {};
    };
    if (Status published = options.publish ? options.publish(rename) : rename(); !published) {
        // Whatever refused, the temporary file must not stay behind (after a
        // rename there is nothing left under its name).
        ::unlinkat(dirFd.get(), tempName.c_str(), 0);
        return Failure<DesktopBridgeError>{published.error()};
    }
    // The new file has the name: the write took effect, whatever the flush
    // of the folder says.
    const int synced = options.folderSync ? options.folderSync(dirFd.get()) : ::fsync(dirFd.get());
    if (synced != 0) {
        auto why = ioError("Could not flush the folder", options.folderSync ? EIO : errno).error;
        systemLog(LogLevel::Warning, name.string() + " took its new contents, but its folder could not be flushed (" +
                                         why.message + "); they may not survive a power cut.");
        return AtomicWrite::unflushed(std::move(why));
    }
    return {};
}

namespace {

// The opening of `readBounded` and `holdsExactly`: `path` opened for reading
// without following a link or blocking on a FIFO, checked (owner-only, or a
// regular file) and its size no larger than `maxBytes`; its status in `st`.
Result<UniqueFd> openBounded(const char* path, std::size_t maxBytes, bool ownerOnly, int* systemError,
                             struct stat& st) {
    auto failed = [systemError](int err) {
        if (systemError) *systemError = err;
    };
    failed(0);
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it
    // has no effect on regular files.
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        int err = errno;
        failed(err);
        if (err == ENOENT) return fail("FILE_NOT_FOUND", "The file does not exist.");
        if (err == ELOOP) {
            if (ownerOnly) return notPrivate("it is a symbolic link");
            return fail("FILE_IO_FAILED", "The file is a symbolic link.");
        }
        return ioError("Could not open the file", err);
    }
    if (::fstat(fd.get(), &st) != 0) {
        failed(errno);
        return ioError("Could not inspect the file", errno);
    }
    if (ownerOnly) {
        Status s = checkStat(st, Kind::File);
        if (!s) return Failure<DesktopBridgeError>{s.error()};
    } else if (!S_ISREG(st.st_mode)) {
        return fail("FILE_IO_FAILED", "The path is not a regular file.");
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        return fail("FILE_TOO_LARGE", "The file is larger than allowed.");
    }
    return fd;
}

}  // namespace

Result<std::string> readBounded(const fs::path& path, std::size_t maxBytes, bool ownerOnly, int* systemError) {
    return readBounded(path.c_str(), maxBytes, ownerOnly, systemError);
}

Result<std::string> readBounded(const char* path, std::size_t maxBytes, bool ownerOnly, int* systemError) {
    struct stat st {};
    auto fd = openBounded(path, maxBytes, ownerOnly, systemError, st);
    if (!fd) return Failure<DesktopBridgeError>{fd.error()};
    return readBoundedFrom(fd->get(), maxBytes, static_cast<std::size_t>(st.st_size), systemError);
}

Result<bool> holdsExactly(const fs::path& path, std::string_view expected, bool ownerOnly) {
    struct stat st {};
    auto fd = openBounded(path.c_str(), expected.size(), ownerOnly, nullptr, st);
    if (!fd) {
        if (fd.error().code == "FILE_TOO_LARGE") return false;
        return Failure<DesktopBridgeError>{fd.error()};
    }
    if (static_cast<std::uint64_t>(st.st_size) != expected.size()) return false;
    char chunk[65536];
    std::size_t done = 0;
    for (;;) {
        ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ioError("Could not read the file", errno);
        }
        if (n == 0) return done == expected.size();
        const auto count = static_cast<std::size_t>(n);
        if (count > expected.size() - done || std::memcmp(chunk, expected.data() + done, count) != 0) return false;
        done += count;
    }
}

Result<std::string> readBoundedFrom(int fd, std::size_t maxBytes, std::size_t sizeHint, int* systemError,
                                    bool regularFile) {
    constexpr std::size_t kChunk = 65536;
    auto tooLarge = [] { return fail("FILE_TOO_LARGE", "The file is larger than allowed."); };
    std::string out;
    // Room for the reported size and the one byte more that finds the end:
    // without it, a file read to its end is copied once more.
    out.reserve(std::min(maxBytes, sizeHint) + 1);
    std::size_t done = 0;
    for (;;) {
        // Room for one more chunk, but never more than one byte past the
        // limit: that byte tells a file that grew while being read from one
        // that ends exactly at it.
        // While the reported size is not yet reached, ask for the rest of it
        // and one byte more, which finds the end without another chunk.
        const std::size_t remaining = maxBytes - done;
        std::size_t room = remaining >= kChunk ? kChunk : remaining + 1;
        if (done <= sizeHint) room = std::min(room, sizeHint - done + 1);
        out.resize(done + room);
        ssize_t n = ::read(fd, out.data() + done, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (systemError) *systemError = errno;
            return ioError("Could not read the file", errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        if (done > maxBytes) return tooLarge();
        if (regularFile && done == sizeHint && static_cast<std::size_t>(n) < room) break;
    }
    out.resize(done);
    return out;
}

Status removeFile(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ioError("Could not remove the file", errno);
    return {};
}

Result<fs::path> setAside(const fs::path& path, std::string_view tag) {
    constexpr int kMaxNames = 100;
    const std::string base = path.filename().string() + "." + std::string(tag);
    for (int n = 1; n <= kMaxNames; ++n) {
        const fs::path target = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        // Neither way replaces an existing name, and both move the name
        // itself, not what a link at `path` points to. A hard link stands in
        // where the file system cannot rename without replacing.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EINVAL || errno == ENOSYS) {
            if (::link(path.c_str(), target.c_str()) == 0) {
                if (::unlink(path.c_str()) == 0) return target;
                const int err = errno;
                ::unlink(target.c_str());
                return ioError("Could not move the file aside", err);
            }
        }
        if (errno != EEXIST) return ioError("Could not move the file aside", errno);
    }
    return fail("FILE_IO_FAILED", "No free name to move the file aside to.");
}

namespace {

// Opens the folder `name` inside `parent` without following a link, opening
// up a folder of the user's that refuses to be read.
int openFolderAt(int parent, const char* name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, flags);
    if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, 0700, 0) == 0) fd = ::openat(parent, name, flags);
    return fd;
}

}  // namespace

Status removeTree(const fs::path& path, int* systemError) {
    auto failed = [&](int error) -> Status {
        if (systemError) *systemError = error;
        return ioError("Could not remove the folder", error);
    };
    const fs::path parentPath = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string leaf = path.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") return failed(EINVAL);
    UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return errno == ENOENT ? Status{} : failed(errno);

    struct stat st {};
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Status{} : failed(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
        return {};
    }

    // Depth first with a stack of open folders (no recursion: an archive can
    // nest folders deeper than a thread's stack would like).
    struct Frame {
        DIR* dir;
        int fd;
        std::string name;  // inside the frame below
    };
    std::vector<Frame> stack;
    auto closeAll = [&] {
        for (Frame& f : stack) ::closedir(f.dir);
        stack.clear();
    };
    auto push = [&](int parentFd, const std::string& name) -> int {
        const int fd = openFolderAt(parentFd, name.c_str());
        if (fd < 0) return errno;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        stack.push_back({dir, fd, name});
        return 0;
    };
    if (int error = push(parent.get(), leaf)) return error == ENOENT ? Status{} : failed(error);
    while (!stack.empty()) {
        Frame& top = stack.back();
        errno = 0;
        struct dirent* entry = ::readdir(top.dir);
        if (!entry) {
            if (errno != 0) {
                const int error = errno;
                closeAll();
                return failed(error);
            }
            const std::string name = top.name;
            ::closedir(top.dir);
            stack.pop_back();
            const int parentFd = stack.empty() ? parent.get() : stack.back().fd;
            if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                const int error = errno;
                closeAll();
                return failed(error);
            }
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat child {};
        if (::fstatat(top.fd, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            const int error = errno;
            closeAll();
            return failed(error);
        }
        if (S_ISDIR(child.st_mode)) {
            if (int error = push(top.fd, name); error != 0 && error != ENOENT) {
                closeAll();
                return failed(error);
            }
            continue;
        }
        if (::unlinkat(top.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            const int error = errno;
            closeAll();
            return failed(error);
        }
    }
    return {};
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace velmora::files
