#include "base/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Crypto.h"

extern char** environ;

namespace velmora {

struct ChildProcess::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    pid_t pid = -1;
    bool ownGroup = false;
    bool endGroupWithChild = false;
    // The exit handler has returned.
    bool reported = false;
    // Running until the child has ended (it may still be an unreaped zombie
    // while the watcher holds `mutex`).
    TerminationReason reason = TerminationReason::Running;
    int status = 0;
};

namespace {

std::error_code systemError(int err) { return {err, std::generic_category()}; }

// Everything the child needs, made before the fork: after it, the child may
// only use what is here and async-signal-safe calls.
struct PreparedLaunch {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr;  // nullptr: stay
    // Child number -> this process's descriptor (the null device included).
    std::vector<ChildProcess::Descriptor> descriptors;
    // Scratch room for the descriptors' temporary copies in the child.
    std::vector<int> scratch;
    // The highest child number (at least 2).
    int highest = 2;
    bool newProcessGroup = false;
    bool outlivesApplication = false;
    bool noRaisedPriority = false;
    pid_t parent = -1;
    // Descriptor numbers to close when close_range is not available.
    int closeLimit = 1024;

    // Results, written by the launcher thread.
    pid_t pid = -1;
    int error = 0;
    bool done = false;
};

// Writes the error number to the launcher and ends the child.
[[noreturn]] void childFailed(int reportFd, int err) {
    while (::write(reportFd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void runChild(PreparedLaunch& launch, int reportFd) {
    if (launch.outlivesApplication) {
        // Out of the application's session, so that nothing sent to its
        // terminal or group reaches the child.
        if (::setsid() < 0) childFailed(reportFd, errno);
    } else {
        // Dies with the launcher thread, which lives as long as the application.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(reportFd, errno);
        // The application may have died before the signal was armed.
        if (::getppid() != launch.parent) ::_exit(127);
        if (launch.newProcessGroup && ::setpgid(0, 0) != 0) childFailed(reportFd, errno);
    }
    // Refused without the capability to change the bounding set (another
    // user's child), who has no right to raise its priority either.
    if (launch.noRaisedPriority) (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);

    // Descriptors: first copy every source above all target numbers (a
    // source may itself sit on a target number), then put each copy in its
    // place, the report pipe just above the targets, and close the rest.
    const int above = launch.highest + 2;
    for (std::size_t i = 0; i < launch.descriptors.size(); ++i) {
        launch.scratch[i] = ::fcntl(launch.descriptors[i].parent, F_DUPFD, above);
        if (launch.scratch[i] < 0) childFailed(reportFd, errno);
    }
    const int reportCopy = ::fcntl(reportFd, F_DUPFD_CLOEXEC, above);
    if (reportCopy < 0) childFailed(reportFd, errno);
    reportFd = reportCopy;
    for (std::size_t i = 0; i < launch.descriptors.size(); ++i) {
        if (::dup2(launch.scratch[i], launch.descriptors[i].child) < 0) childFailed(reportFd, errno);
    }
    const int reportTarget = launch.highest + 1;
    if (::dup3(reportFd, reportTarget, O_CLOEXEC) < 0) childFailed(reportFd, errno);
    reportFd = reportTarget;
    if (::close_range(static_cast<unsigned>(reportTarget) + 1, UINT_MAX, 0) != 0) {
        for (int fd = reportTarget + 1; fd < launch.closeLimit; ++fd) ::close(fd);
    }

    if (launch.workingDirectory && ::chdir(launch.workingDirectory) != 0) childFailed(reportFd, errno);

    // Dispositions first, then the mask: the launcher thread blocks every
    // signal, so no handler of the application can run in the child.
    struct sigaction defaults;
    std::memset(&defaults, 0, sizeof defaults);
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);  // some are refused: fine
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(launch.path, launch.argv, launch.envp);
    childFailed(reportFd, errno);
}

// Forks `launch` and waits until the child has executed its program or
// reported why it could not. Runs on the launcher thread.
void forkAndExec(PreparedLaunch& launch) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        launch.error = errno;
        return;
    }
    // _Fork, unlike fork, runs no fork handlers of libraries in the child.
    const pid_t pid = ::_Fork();
    if (pid == 0) {
        ::close(report[0]);
        runChild(launch, report[1]);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        launch.error = forkError;
        return;
    }
    // End of file: the exec closed the pipe. Otherwise the child's error.
    int childError = 0;
    std::size_t got = 0;
    while (got < sizeof childError) {
        const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&childError) + got, sizeof childError - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    if (got == 0) {
        launch.pid = pid;
        return;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    launch.error = got == sizeof childError && childError != 0 ? childError : ECHILD;
}

// The one thread that forks. It is never stopped: a child's parent-death
// signal fires when the thread that forked it ends, so this thread ends only
// with the process. Created with every signal blocked, so that no signal
// handler runs on it and children start with all signals held until they
// have reset the dispositions.
class Launcher {
public:
    static Launcher& instance() {
        static Launcher* launcher = new Launcher();  // never destroyed: see above
        return *launcher;
    }

    // Runs `launch` on the launcher thread and waits for it.
    void run(PreparedLaunch& launch) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!started_) {
            if (int err = startLocked(); err != 0) {
                launch.error = err;
                return;
            }
        }
        jobs_.push_back(&launch);
        changed_.notify_all();
        changed_.wait(lock, [&] { return launch.done; });
    }

private:
    int startLocked() {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        int err = 0;
        try {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        } catch (const std::system_error& e) {
            err = e.code().value();
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return err != 0 ? err : (started_ ? 0 : EAGAIN);
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return !jobs_.empty(); });
            PreparedLaunch* launch = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            forkAndExec(*launch);
            lock.lock();
            launch->done = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PreparedLaunch*> jobs_;
    bool started_ = false;
};

bool validDescriptors(const std::vector<ChildProcess::Descriptor>& descriptors) {
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        if (descriptors[i].child < 0 || descriptors[i].parent < 0) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (descriptors[j].child == descriptors[i].child) return false;
        }
    }
    return true;
}

// The null device for 0, 1 and 2 where the options name nothing; closes
// what it opened.
class NullDevice {
public:
    ~NullDevice() {
        for (int fd : {read_, write_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    // The descriptor for child number `child`, or -1 with errno.
    int forChild(int child) {
        int& fd = child == 0 ? read_ : write_;
        if (fd < 0) fd = ::open("/dev/null", (child == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        return fd;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

}  // namespace

void ChildProcess::watch(std::shared_ptr<Shared> shared, std::weak_ptr<ChildProcess> weakProcess,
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
        if (rc == 0 && info.si_code == CLD_EXITED) {
            shared->reason = TerminationReason::Exit;
            shared->status = info.si_status;
        } else if (rc == 0) {
            shared->reason = TerminationReason::UncaughtSignal;
            shared->status = info.si_status;
        } else {
            // Someone else reaped the child; its status is unknown.
            shared->reason = TerminationReason::Exit;
            shared->status = -1;
        }
        if (rc == 0) {
            // The unreaped leader still holds the group's id: the signal can
            // reach no other group.
            if (shared->ownGroup && shared->endGroupWithChild) ::kill(-pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    shared->changed.notify_all();
    if (auto process = weakProcess.lock()) {
        if (onExit) onExit(process);
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->reported = true;
    }
    shared->changed.notify_all();
}

Result<std::shared_ptr<ChildProcess>, std::error_code> ChildProcess::launch(const Options& options,
                                                                            ExitHandler onExit) {
    if (!validDescriptors(options.descriptors)) return Failure<std::error_code>{systemError(EINVAL)};
    if (options.outlivesApplication && options.newProcessGroup) return Failure<std::error_code>{systemError(EINVAL)};

    PreparedLaunch prepared;
    NullDevice null;
    prepared.descriptors = options.descriptors;
    for (int child = 0; child <= 2; ++child) {
        const bool named = std::any_of(options.descriptors.begin(), options.descriptors.end(),
                                       [&](const Descriptor& d) { return d.child == child; });
        if (named) continue;
        const int fd = null.forChild(child);
        if (fd < 0) return Failure<std::error_code>{systemError(errno)};
        prepared.descriptors.push_back({child, fd});
    }
    prepared.scratch.assign(prepared.descriptors.size(), -1);
    for (const auto& d : prepared.descriptors) prepared.highest = std::max(prepared.highest, d.child);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        prepared.closeLimit = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
    }

    const std::string path = options.executable.string();
    std::vector<std::string> argStorage;
    argStorage.reserve(options.arguments.size() + 1);
    argStorage.push_back(path);
    for (const auto& a : options.arguments) argStorage.push_back(a);
    std::vector<char*> argv;
    argv.reserve(argStorage.size() + 1);
    for (auto& a : argStorage) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Each entry is built in place, so no temporary holds a value, and every
    // entry is wiped once the child has its copy: variables may carry keys.
    std::vector<std::string> envStorage;
    envStorage.reserve(options.environment.size());
    for (const auto& [name, value] : options.environment) {
        std::string entry;
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append(1, '=').append(value);
        envStorage.push_back(std::move(entry));
    }
    std::vector<char*> envp;
    envp.reserve(envStorage.size() + 1);
    for (auto& e : envStorage) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string workingDirectory = options.workingDirectory.string();
    prepared.path = path.c_str();
    prepared.argv = argv.data();
    prepared.envp = envp.data();
    prepared.workingDirectory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    prepared.newProcessGroup = options.newProcessGroup;
    prepared.outlivesApplication = options.outlivesApplication;
    prepared.noRaisedPriority = options.noRaisedPriority;
    prepared.parent = ::getpid();

    Launcher::instance().run(prepared);
    for (auto& e : envStorage) crypto::wipe(e);
    if (prepared.pid < 0) return Failure<std::error_code>{systemError(prepared.error != 0 ? prepared.error : EAGAIN)};

    const pid_t pid = prepared.pid;
    auto shared = std::make_shared<Shared>();
    shared->pid = pid;
    shared->ownGroup = options.newProcessGroup;
    shared->endGroupWithChild = options.endGroupWithChild;
    std::shared_ptr<ChildProcess> process(new ChildProcess(shared));
    try {
        std::thread(watch, shared, std::weak_ptr<ChildProcess>(process), std::move(onExit)).detach();
    } catch (const std::system_error& e) {
        // Without a watcher nobody would ever reap or report the child.
        ::kill(options.newProcessGroup ? -pid : pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Failure<std::error_code>{e.code()};
    }
    return process;
}

std::vector<std::pair<std::string, std::string>> ChildProcess::currentEnvironment() {
    std::vector<std::pair<std::string, std::string>> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        variables.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return variables;
}

ChildProcess::ChildProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ChildProcess::~ChildProcess() = default;

int ChildProcess::processIdentifier() const { return shared_->pid; }

bool ChildProcess::isRunning() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->reason == TerminationReason::Running;
}

ChildProcess::TerminationReason ChildProcess::terminationReason() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->reason;
}

int ChildProcess::terminationStatus() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->status;
}

void ChildProcess::signal(int sig) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->reason != TerminationReason::Running) return;
    // While the leader is unreaped its id cannot name another group.
    ::kill(shared_->ownGroup ? -shared_->pid : shared_->pid, sig);
}

void ChildProcess::terminate() { signal(SIGTERM); }

void ChildProcess::kill() { signal(SIGKILL); }

bool ChildProcess::waitUntilExit(double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (!(timeoutSeconds > 0)) return shared_->reported;
    auto limit = std::chrono::duration<double>(std::min(timeoutSeconds, 1e6));
    return shared_->changed.wait_for(lock, limit, [&] { return shared_->reported; });
}

}  // namespace velmora
