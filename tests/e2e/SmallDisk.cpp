#include "SmallDisk.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::e2e {

namespace fs = std::filesystem;

namespace {

constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kFiller[] = ".filler";

// What the helper reports once the namespace is made (or why not).
struct Made {
    int step = 0;  // 0: done; else the step that failed
    int error = 0;
};

// Closes every descriptor of the helper but standard ones and `keep`
// (ascending), so that it holds nothing of the test's open (a listening
// socket, a pipe another child waits on) for its life. Only system calls:
// it runs between fork and exit in a copy of a process with threads.
void closeAllBut(int a, int b) {
    const int low = std::min(a, b);
    const int high = std::max(a, b);
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(low - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0u, 0u);
}

const char* stepName(int step) {
    switch (step) {
    case 1: return "unshare(CLONE_NEWNS)";
    case 2: return "making / private";
    case 3: return "mounting the tmpfs";
    default: return "starting the helper";
    }
}

}  // namespace

SmallDisk::SmallDisk(fs::path mountPoint, std::size_t bytes) : mountPoint_(std::move(mountPoint)) {
    std::error_code ec;
    fs::create_directories(mountPoint_, ec);
    if (ec) {
        whyNot_ = "the mount point could not be made: " + ec.message();
        return;
    }
    if (::access(kNsenter, X_OK) != 0) {
        whyNot_ = std::string(kNsenter) + " (util-linux) is missing";
        return;
    }
    int made[2];
    int hold[2];
    if (::pipe2(made, O_CLOEXEC) != 0) {
        whyNot_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        whyNot_ = std::string("pipe: ") + std::strerror(errno);
        ::close(made[0]);
        ::close(made[1]);
        return;
    }
    // Everything the helper needs is made before fork: the test has threads.
    const std::string target = mountPoint_.string();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        closeAllBut(made[1], hold[0]);
        Made result;
        if (::unshare(CLONE_NEWNS) != 0) {
            result = {1, errno};
        } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result = {2, errno};
        } else if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            result = {3, errno};
        }
        (void)!::write(made[1], &result, sizeof result);
        ::close(made[1]);
        if (result.step != 0) ::_exit(1);
        // Holds the namespace until the test closes its end (or ends).
        char byte;
        while (::read(hold[0], &byte, 1) != 0) {
            if (errno != EINTR) break;
        }
        ::_exit(0);
    }
    ::close(made[1]);
    ::close(hold[0]);
    if (pid < 0) {
        whyNot_ = std::string("fork: ") + std::strerror(errno);
        ::close(made[0]);
        ::close(hold[1]);
        return;
    }
    // The helper answers at once, or ends (and the read sees the end).
    Made result{-1, 0};
    ssize_t got;
    do {
        got = ::read(made[0], &result, sizeof result);
    } while (got < 0 && errno == EINTR);
    ::close(made[0]);
    if (got != static_cast<ssize_t>(sizeof result) || result.step != 0) {
        whyNot_ = std::string("no private mount namespace with a tmpfs (needs root): ") + stepName(result.step) +
                  (result.error ? std::string(" failed: ") + std::strerror(result.error) : std::string(" failed"));
        ::close(hold[1]);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return;
    }
    holder_ = pid;
    hold_ = hold[1];
}

SmallDisk::~SmallDisk() {
    if (holder_ <= 0) return;
    ::close(hold_);
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
}

std::vector<std::string> SmallDisk::enter() const {
    return {kNsenter, "--mount=/proc/" + std::to_string(holder_) + "/ns/mnt", "--"};
}

fs::path SmallDisk::outside(const fs::path& inside) const {
    return fs::path("/proc") / std::to_string(holder_) / "root" / inside.relative_path();
}

bool SmallDisk::fill() {
    if (!ready()) return false;
    const fs::path filler = outside(mountPoint_ / kFiller);
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Ever smaller writes until not one byte more fits.
    static const std::string chunk(1u << 20, '\0');
    bool full = false;
    for (std::size_t size = chunk.size(); size > 0 && !full;) {
        const ssize_t written = ::write(fd, chunk.data(), size);
        if (written > 0) continue;
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != ENOSPC) break;
        if (size == 1) {
            full = true;
        } else {
            size /= 2;
        }
    }
    ::close(fd);
    return full;
}

void SmallDisk::free() {
    if (ready()) ::unlink(outside(mountPoint_ / kFiller).c_str());
}

}  // namespace velmora::e2e
