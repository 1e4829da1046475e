/*
 * Starts a child program with posix_spawn and follows it to its end on a detached thread. `launch`
 * prepares the spawn settings, creates a shared state block and gives it to both the returned
 * object and the watcher, so the block outlives whichever of them goes first. The watcher writes
 * the outcome under the block's mutex, runs the exit handler unlocked and then marks the exit as
 * reported. Status queries and signals take the same mutex, which keeps a signal from racing with
 * the reaping.
 */
#include "sidecar/DesktopSidecarProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace velmora {

struct DesktopSidecarProcess::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // Set in `launch` before the watcher thread starts and not changed afterwards, so it can be
    // read without the mutex.
    pid_t pid = -1;
    // The exit handler has returned.
    bool reported = false;
    // Running until the child has ended (it may still be an unreaped zombie
    // while the watcher holds `mutex`).
    TerminationReason reason = TerminationReason::Running;
    // The exit code or signal number, depending on `reason`; it means nothing while `reason` is
    // Running.
    int status = 0;
};

namespace {

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
Failure<DesktopBridgeError> startFailure(int err) {
    return {DesktopBridgeError{"SIDECAR_START_FAILED",
                               "The desktop sidecar could not be started (errno " + std::to_string(err) + ")."}};
}

// Owns the posix_spawn attribute objects for one launch.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Destroying an object whose init failed is undefined, so each flag is set only after its init
    // succeeded, and early returns in `launch` clean up just what exists.
    bool actionsReady = false;
    bool attributesReady = false;
    ~SpawnSetup() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attributesReady) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

void DesktopSidecarProcess::watch(std::shared_ptr<Shared> shared, std::weak_ptr<DesktopSidecarProcess> weakProcess,
                                  ExitHandler onExit) {
    const pid_t pid = shared->pid;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc;
    // WNOWAIT leaves the child a zombie, so its id stays reserved until the
    // exit is recorded under the mutex and signals can no longer be sent.
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // An exit with code 3 gives Exit and 3; death by SIGTERM gives UncaughtSignal and 15,
        // since si_status then holds the signal number.
        if (rc == 0 && info.si_code == CLD_EXITED) {
            shared->reason = DesktopSidecarProcess::TerminationReason::Exit;
            shared->status = info.si_status;
        } else if (rc == 0) {
            shared->reason = DesktopSidecarProcess::TerminationReason::UncaughtSignal;
            shared->status = info.si_status;
        } else {
            // Someone else reaped the child; its status is unknown.
            shared->reason = DesktopSidecarProcess::TerminationReason::Exit;
            shared->status = -1;
        }
        // Reaping frees the process id, so it happens under the mutex and after `reason` has left
        // Running: `signal` then finds the child ended and does not use the id again.
        if (rc == 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    shared->changed.notify_all();
    // The strong reference keeps the object alive during the handler. If the owner has already
    // dropped it, the handler is skipped, but the exit is still marked as reported below.
    if (auto process = weakProcess.lock()) {
        if (onExit) onExit(process);
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->reported = true;
    }
    shared->changed.notify_all();
}

Result<std::shared_ptr<DesktopSidecarProcess>> DesktopSidecarProcess::launch(const Options& options,
                                                                             ExitHandler onExit) {
    SpawnSetup setup;
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0) return startFailure(rc);
    setup.actionsReady = true;
    rc = posix_spawnattr_init(&setup.attributes);
    if (rc != 0) return startFailure(rc);
    setup.attributesReady = true;

    const char* devNull = "/dev/null";
    if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, devNull, O_RDONLY, 0)) != 0 ||
        (rc = posix_spawn_file_actions_addopen(&setup.actions, 1, devNull, O_WRONLY, 0)) != 0 ||
        (rc = posix_spawn_file_actions_addopen(&setup.actions, 2, devNull, O_WRONLY, 0)) != 0) {
        return startFailure(rc);
    }
    if (!options.workingDirectory.empty() &&
        (rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str())) != 0) {
        return startFailure(rc);
    }
    // Whatever this process has open (sockets, stores, the display), the
    // child gets none of it, whether or not it was opened close-on-exec.
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) return startFailure(rc);

    // Ignored signals and the signal mask survive an exec, so without this reset the child would
    // start with whatever this process ignores or blocks.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if ((rc = posix_spawnattr_setsigmask(&setup.attributes, &none)) != 0 ||
        (rc = posix_spawnattr_setsigdefault(&setup.attributes, &all)) != 0 ||
        (rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0) {
        return startFailure(rc);
    }

    // The strings must all be in place before their pointers are collected, as a growing vector
    // could move them. `posix_spawn` needs a null pointer at the end of both arrays.
    std::vector<std::string> argStorage;
    argStorage.reserve(options.arguments.size() + 1);
    argStorage.push_back(options.executable.string());
    for (const auto& a : options.arguments) argStorage.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argStorage) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStorage;
    envStorage.reserve(options.environment.size());
    for (const auto& [name, value] : options.environment) envStorage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStorage) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) return startFailure(rc);

    auto shared = std::make_shared<Shared>();
    shared->pid = pid;
    std::shared_ptr<DesktopSidecarProcess> process(new DesktopSidecarProcess(shared));
    try {
        std::thread(watch, shared, std::weak_ptr<DesktopSidecarProcess>(process), std::move(onExit)).detach();
    } catch (const std::system_error& e) {
        // Without a watcher nobody would ever reap or report the child.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return startFailure(e.code().value());
    }
    return process;
}

DesktopSidecarProcess::DesktopSidecarProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Dropping the object neither ends nor abandons the child: the watcher holds its own reference to
// the shared state and still reaps it.
DesktopSidecarProcess::~DesktopSidecarProcess() = default;

int DesktopSidecarProcess::processIdentifier() const { return shared_->pid; }

bool DesktopSidecarProcess::isRunning() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->reason == TerminationReason::Running;
}

DesktopSidecarProcess::TerminationReason DesktopSidecarProcess::terminationReason() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->reason;
}

int DesktopSidecarProcess::terminationStatus() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->status;
}

void DesktopSidecarProcess::signal(int sig) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->reason == TerminationReason::Running) ::kill(shared_->pid, sig);
}

void DesktopSidecarProcess::terminate() { signal(SIGTERM); }

void DesktopSidecarProcess::kill() { signal(SIGKILL); }

// The wait is for `reported`, not for the end of the child, so calling this from the exit handler
// itself cannot succeed. Zero, negative and NaN time-outs return the present state at once.
bool DesktopSidecarProcess::waitUntilExit(double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (!(timeoutSeconds > 0)) return shared_->reported;
    // The cap of a million seconds keeps the conversion to the clock's integer ticks from
    // overflowing on huge or infinite values.
    auto limit = std::chrono::duration<double>(std::min(timeoutSeconds, 1e6));
    return shared_->changed.wait_for(lock, limit, [&] { return shared_->reported; });
}

}  // namespace velmora
