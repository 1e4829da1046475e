#include "base/SpaceReserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/PrivateFiles.h"
#include "base/SystemLog.h"

namespace velmora::files {

namespace {

// The room is taken in steps, so that a nearly full disk keeps what it had.
constexpr std::uint64_t kStepBytes = 256u << 10;

Failure<DesktopBridgeError> reserveError(const char* what, int err) {
    return fail("FILE_IO_FAILED", std::string(what) + ": " + std::strerror(err) + ".");
}

// Opens the reserve read-write (or read-only), never through a link, and
// checks that it is a private file of the user. One of the user's own that
// others may read (a restore that dropped its mode) is made private first, as
// the settings file is, and then used. Non-blocking: a FIFO at its name must
// not hang the open (the first settings read makes this call at every start);
// it is then refused as not a regular file.
Result<UniqueFd> openReserve(const std::filesystem::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT) return fail("FILE_NOT_FOUND", "The reserve does not exist.");
        return reserveError("Could not open the reserve", err);
    }
    Status checked = checkOwnerOnlyFd(fd.get(), Kind::File);
    // The open file is checked again after the tightening: the name may have
    // been taken by another file meanwhile.
    if (!checked && checked.error().code == "FILE_NOT_PRIVATE" && tightenOwnFile(path)) {
        checked = checkOwnerOnlyFd(fd.get(), Kind::File);
        if (checked) {
            systemLog(LogLevel::Warning, path.filename().string() + " was readable by others and was made private.");
        }
    }
    if (!checked) return Failure<DesktopBridgeError>{checked.error()};
    return fd;
}

Result<std::uint64_t> sizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return reserveError("Could not inspect the reserve", errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// Writes `length` zero bytes at `offset` (where the file system cannot
// allocate without writing).
bool writeZeros(int fd, std::uint64_t offset, std::uint64_t length) {
    static const std::vector<char> zeros(kStepBytes, '\0');
    while (length > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
        const ssize_t wrote = ::pwrite(fd, zeros.data(), chunk, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return false;
        }
        offset += static_cast<std::uint64_t>(wrote);
        length -= static_cast<std::uint64_t>(wrote);
    }
    return true;
}

}  // namespace

SpaceReserve::SpaceReserve(std::filesystem::path path, std::uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {}

Status SpaceReserve::ensure() const {
    auto fd = openReserve(path_, O_RDWR | O_CREAT);
    if (!fd) return Failure<DesktopBridgeError>{fd.error()};
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return reserveError("Could not inspect the reserve", errno);
    // Made now, whatever the umask: private. One already 0600 (every start
    // finds it so) is not changed again: no inode write at each start.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd->get(), 0600) != 0) {
        return reserveError("Could not restrict the reserve", errno);
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kHeaderBytes) {
        // The header is written, not merely allocated: a record written over
        // it later finds its blocks there.
        if (!writeZeros(fd->get(), 0, kHeaderBytes)) return reserveError("Could not write the reserve", errno);
        if (::fdatasync(fd->get()) != 0) return reserveError("Could not flush the reserve", errno);
        size = kHeaderBytes;
    }
    const std::uint64_t full = kHeaderBytes + bytes_;
    bool allocates = true;
    for (std::uint64_t at = size; at < full;) {
        const std::uint64_t step = std::min(kStepBytes, full - at);
        if (allocates && ::fallocate(fd->get(), 0, static_cast<off_t>(at), static_cast<off_t>(step)) == 0) {
            at += step;
            continue;
        }
        // A signal during the allocation is no want of room: the step again.
        if (allocates && errno == EINTR) continue;
        if (allocates && (errno == EOPNOTSUPP || errno == ENOSYS)) {
            allocates = false;
            continue;
        }
        if (!allocates && writeZeros(fd->get(), at, step)) {
            at += step;
            continue;
        }
        const int err = errno;
        // Zeros written in part leave the size where the write stopped: cut
        // back to the last whole step.
        if (!allocates) (void)::ftruncate(fd->get(), static_cast<off_t>(at));
        return reserveError("Could not take the reserve's room", err);
    }
    return {};
}

Status SpaceReserve::release() const {
    auto fd = openReserve(path_, O_RDWR);
    if (!fd) return Failure<DesktopBridgeError>{fd.error()};
    if (::ftruncate(fd->get(), static_cast<off_t>(kHeaderBytes)) != 0) {
        return reserveError("Could not free the reserve's room", errno);
    }
    return {};
}

bool SpaceReserve::whole() const {
    auto fd = openReserve(path_, O_RDONLY);
    if (!fd) return false;
    auto size = sizeOf(fd->get());
    return size && *size >= kHeaderBytes + bytes_;
}

Status SpaceReserve::writeRecord(std::string_view record) const {
    if (record.size() >= kHeaderBytes || record.find('\0') != std::string_view::npos) {
        return fail("FILE_IO_FAILED", "The record does not fit the reserve's header.");
    }
    auto fd = openReserve(path_, O_RDWR);
    if (!fd) return Failure<DesktopBridgeError>{fd.error()};
    auto size = sizeOf(fd->get());
    if (!size) return Failure<DesktopBridgeError>{size.error()};
    // A header the file does not have yet would need room.
    if (*size < kHeaderBytes) return fail("FILE_IO_FAILED", "The reserve has no header.");
    std::string header(record);
    header.resize(kHeaderBytes, '\0');
    for (std::size_t done = 0; done < header.size();) {
        const ssize_t wrote = ::pwrite(fd->get(), header.data() + done, header.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return reserveError("Could not write the reserve's record", wrote == 0 ? EIO : errno);
        done += static_cast<std::size_t>(wrote);
    }
    if (::fdatasync(fd->get()) != 0) return reserveError("Could not flush the reserve's record", errno);
    return {};
}

Result<std::optional<std::string>> SpaceReserve::readRecord() const {
    auto fd = openReserve(path_, O_RDONLY);
    if (!fd) {
        if (fd.error().code == "FILE_NOT_FOUND") return std::optional<std::string>{};
        return Failure<DesktopBridgeError>{fd.error()};
    }
    std::string header(kHeaderBytes, '\0');
    std::size_t got = 0;
    while (got < header.size()) {
        const ssize_t read = ::pread(fd->get(), header.data() + got, header.size() - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return reserveError("Could not read the reserve's record", errno);
        if (read == 0) break;
        got += static_cast<std::size_t>(read);
    }
    header.resize(std::min(got, header.find('\0')));
    if (header.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(header)};
}

}  // namespace velmora::files
