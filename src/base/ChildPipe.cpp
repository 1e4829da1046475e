/*
 * Moves bytes through pipes with poll() against one steady-clock deadline per call, so partial
 * transfers and retries share the same time budget. writeAll and readAll both turn their timeout
 * into a deadline, wait for readiness, transfer what the descriptor takes or yields, and loop.
 * writeAll also holds a SigpipeBlock throughout, which masks SIGPIPE on the calling thread unless
 * ignoreSigpipeInProcess has already succeeded.
 */
#include "base/ChildPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace velmora::child_pipe {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Set once SIGPIPE is ignored process-wide (`ignoreSigpipeInProcess`).
std::atomic<bool> sigpipeIgnored{false};

SteadyClock::time_point deadlineAfter(double seconds) {
    // The negated test also catches NaN. The deadline is then already due, yet waitFor still polls
    // once, so data that is ready moves without waiting.
    if (!(seconds > 0)) return SteadyClock::now();
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds left until `deadline` for poll(), at least 0.
int millisecondsUntil(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
bool waitFor(int fd, short events, SteadyClock::time_point deadline, int& error) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        // Hang-up and error conditions count as ready too; the caller's read or write then reports
        // what happened.
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            error = errno;
            return false;
        }
        // A zero from poll() need not mean the deadline: with 2000 s left, the first poll is
        // capped at 1000 s and the loop goes round again.
        if (SteadyClock::now() >= deadline) {
            error = ETIMEDOUT;
            return false;
        }
    }
}

}  // namespace

bool ignoreSigpipeInProcess() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return false;
    sigpipeIgnored.store(true, std::memory_order_release);
    return true;
}

SigpipeBlock::SigpipeBlock() {
    if (sigpipeIgnored.load(std::memory_order_acquire)) return;
    active_ = true;
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeBlock::~SigpipeBlock() {
    if (!active_) return;
    // Must precede restoring the mask, or the signal would be delivered then. Pending SIGPIPEs
    // merge into one, so an earlier one is left alone. The zero timeout keeps this from waiting
    // when none is pending.
    if (raised_ && !wasPending_) {
        const timespec zero{0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::optional<Pipe> make(int* error) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return Pipe{files::UniqueFd(ends[0]), files::UniqueFd(ends[1])};
}

int writeAll(int fd, std::string_view bytes, double timeoutSeconds) {
    const auto deadline = deadlineAfter(timeoutSeconds);
    SigpipeBlock block;
    std::size_t done = 0;
    while (done < bytes.size()) {
        int error = 0;
        if (!waitFor(fd, POLLOUT, deadline, error)) return error;
        // Non-blocking for this write only, so a full pipe never blocks past
        // the deadline.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Saved because the fcntl that restores the flags may overwrite errno.
        const int writeError = errno;
        if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && (writeError == EINTR || writeError == EAGAIN)) continue;
        if (written < 0 && writeError == EPIPE) block.raised();
        return written < 0 ? writeError : EIO;
    }
    return 0;
}

ReadEnd readAll(int fd, std::string& out, std::size_t limit, double timeoutSeconds) {
    const auto deadline = deadlineAfter(timeoutSeconds);
    char chunk[16384];
    // Bytes already in `out` count towards the limit. Starting empty with a limit of 20000, two
    // full reads leave 32768 bytes, then Limit is returned.
    while (out.size() < limit) {
        int error = 0;
        if (!waitFor(fd, POLLIN, deadline, error)) return error == ETIMEDOUT ? ReadEnd::TimedOut : ReadEnd::Failed;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            out.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return ReadEnd::EndOfFile;
        if (errno == EINTR || errno == EAGAIN) continue;
        return ReadEnd::Failed;
    }
    return ReadEnd::Limit;
}

}  // namespace velmora::child_pipe
