#include "base/ChildProcess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <pthread.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// Everything the child needs, made on the launcher thread before it is
// started: the child shares this process's memory until it has executed its
// program, and may only read what is here, write `childError` and make
// async-signal-safe calls.
struct PreparedLaunch {
    // What the caller asked for; it waits (and keeps it) until `done`.
    const ChildProcess::Options* options = nullptr;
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
    // The numbers below it that no descriptor takes, as ranges [first, last].
    std::vector<std::pair<int, int>> unnamed;
    bool newProcessGroup = false;
    bool outlivesApplication = false;
    bool noRaisedPriority = false;
    pid_t parent = -1;
    // Descriptor numbers to close when close_range is not available.
    int closeLimit = 1024;

    // Why the child could not execute its program (0: it did), written by
    // the child just before it exits.
    std::atomic<int> childError{0};
    // Results, written by the launcher thread.
    pid_t pid = -1;
    int error = 0;
    bool done = false;
};

// Closes the child's descriptors `first` to `last` (UINT_MAX: every one from
// `first` on); one by one below `limit` where close_range is not available.
void closeDescriptors(unsigned first, unsigned last, int limit) {
    if (::close_range(first, last, 0) == 0) return;
    for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// Tells the launcher why and ends the child.
[[noreturn]] void childFailed(PreparedLaunch& launch, int err) {
    launch.childError.store(err != 0 ? err : ECHILD, std::memory_order_relaxed);
    ::_exit(127);
}

// Runs in the child between clone and exec, on the child's own stack but in
// this process's memory, with every signal blocked: async-signal-safe calls
// only, no allocation, no lock, and no write to memory but `scratch` and
// `childError` of the launch (and errno, the suspended launcher thread's
// own). This file is compiled without lazy binding (see CMakeLists.txt), so
// no call here enters the dynamic linker.
int runChild(void* argument) {
    PreparedLaunch& launch = *static_cast<PreparedLaunch*>(argument);
    if (launch.outlivesApplication) {
        // Out of the application's session, so that nothing sent to its
        // terminal or group reaches the child.
        if (::setsid() < 0) childFailed(launch, errno);
    } else {
        // Dies with the launcher thread, which lives as long as the application.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(launch, errno);
        // The application may have died before the signal was armed.
        if (::getppid() != launch.parent) ::_exit(127);
        if (launch.newProcessGroup && ::setpgid(0, 0) != 0) childFailed(launch, errno);
    }
    // Refused without the capability to change the bounding set (another
    // user's child), who has no right to raise its priority either.
    if (launch.noRaisedPriority) (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);

    // Descriptors (the child's own table): first copy every source above all
    // target numbers (a source may itself sit on a target number), then put
    // each copy in its place and close the rest, below the highest target
    // number as well as above it.
    const int above = launch.highest + 1;
    for (std::size_t i = 0; i < launch.descriptors.size(); ++i) {
        launch.scratch[i] = ::fcntl(launch.descriptors[i].parent, F_DUPFD, above);
        if (launch.scratch[i] < 0) childFailed(launch, errno);
    }
    for (std::size_t i = 0; i < launch.descriptors.size(); ++i) {
        if (::dup2(launch.scratch[i], launch.descriptors[i].child) < 0) childFailed(launch, errno);
    }
    for (const auto& [first, last] : launch.unnamed) {
        closeDescriptors(static_cast<unsigned>(first), static_cast<unsigned>(last), launch.closeLimit);
    }
    closeDescriptors(static_cast<unsigned>(above), UINT_MAX, launch.closeLimit);

    if (launch.workingDirectory && ::chdir(launch.workingDirectory) != 0) childFailed(launch, errno);

    // Dispositions first, then the mask: the launcher thread blocks every
    // signal, so no handler of the application can run in the child. The
    // child has a copy of the application's handlers (it shares memory, not
    // the handler table), and a handler is application code.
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
    childFailed(launch, errno);
}

// The stack the children run on until they have executed their program:
// one, since the launcher starts one child at a time and each has left it
// (executed or exited) before the next is started. Below it (stacks grow
// down on every architecture this builds for) a page nothing may touch, so
// that an overflow faults instead of writing over other memory.
class ChildStack {
public:
    // The child needs a few hundred bytes; the rest is room for whatever
    // the C library's calls use.
    static constexpr std::size_t kSize = 64 * 1024;

    // 0, or the system's error.
    int allocate() {
        const long page = ::sysconf(_SC_PAGESIZE);
        guard_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
        const std::size_t total = guard_ + kSize;
        void* mapped = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) return errno;
        if (::mprotect(mapped, guard_, PROT_NONE) != 0) {
            const int err = errno;
            ::munmap(mapped, total);
            return err;
        }
        base_ = static_cast<char*>(mapped);
        return 0;
    }
    // Where the child's stack starts (it grows down), aligned as every ABI
    // this builds for wants it.
    void* top() const {
        const auto end = reinterpret_cast<std::uintptr_t>(base_ + guard_ + kSize);
        return reinterpret_cast<void*>(end & ~std::uintptr_t{15});
    }

private:
    char* base_ = nullptr;
    std::size_t guard_ = 0;
};

// Starts the child for `launch` and waits until it has executed its program
// or failed to. Runs on the launcher thread.
//
// The child shares this process's memory (CLONE_VM) instead of a copy of
// it: copying the page tables of a large process and marking its pages
// copy-on-write would hold the memory map's lock and then make every thread
// fault on its next write to each page, stalling the application. CLONE_VFORK
// suspends this thread until the child has executed its program or exited,
// so the child may use `launch` and its stack, and its error is in `launch`
// when clone returns.
void startChild(PreparedLaunch& launch, const ChildStack& stack) {
    launch.childError.store(0, std::memory_order_relaxed);
    const pid_t pid = ::clone(runChild, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
    if (pid < 0) {
        launch.error = errno;
        return;
    }
    const int childError = launch.childError.load(std::memory_order_relaxed);
    if (childError == 0) {
        launch.pid = pid;
        return;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    launch.error = childError;
}

// Starts `body` on a thread of its own, detached, with every signal blocked
// (no handler of the application runs on it, and a child it starts begins
// with every signal held); 0, or the system's error.
int startWithSignalsBlocked(std::function<void()> body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int err = 0;
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return err;
}

// The one thread that notices children's exits: it waits on a pidfd of each
// child (epoll) and, once one has exited, hands it to `onExited`, which starts
// the thread that reports it. Nothing is started while a child is being
// launched: a thread made just as the caller wakes runs ahead of it, and the
// caller then often waits for the new program's time slice too. Adding a
// child does not wake this thread. Created with every signal blocked.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper();  // never destroyed: children may end at any time
        return *reaper;
    }

    // Watches `pidfd` (taken over: closed once it is readable, or now when
    // false is returned) and calls `onExited` on this thread once it is
    // readable. False when it cannot watch.
    bool add(int pidfd, std::function<void()> onExited) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!startedLocked()) {
            ::close(pidfd);
            return false;
        }
        watched_.emplace(pidfd, std::move(onExited));
        struct epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = pidfd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
            watched_.erase(pidfd);
            ::close(pidfd);
            return false;
        }
        return true;
    }

private:
    bool startedLocked() {
        if (started_) return true;
        if (epoll_ < 0) epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return false;
        started_ = startWithSignalsBlocked([this] { loop(); }) == 0;
        return started_;
    }

    void loop() {
        struct epoll_event events[16];
        while (true) {
            const int ready = ::epoll_wait(epoll_, events, 16, -1);
            for (int i = 0; i < ready; ++i) {
                const int pidfd = events[i].data.fd;
                std::function<void()> onExited;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    auto found = watched_.find(pidfd);
                    if (found == watched_.end()) continue;
                    onExited = std::move(found->second);
                    watched_.erase(found);
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
                    ::close(pidfd);
                }
                onExited();
            }
        }
    }

    std::mutex mutex_;
    int epoll_ = -1;
    bool started_ = false;
    std::unordered_map<int, std::function<void()>> watched_;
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

// Builds what the child needs from `prepared.options` and starts it, on the
// launcher thread: the caller only hands its options over and sleeps. A
// caller that has used more of its share of the CPU before it sleeps is woken
// behind the new program (and waits out its first time slice) more often.
// Closes what it opened, and wipes the environment block once the child has
// its copy, whatever happened.
void prepareAndStart(PreparedLaunch& prepared, const ChildStack& stack) {
    const ChildProcess::Options& options = *prepared.options;
    NullDevice null;
    prepared.descriptors = options.descriptors;
    for (int child = 0; child <= 2; ++child) {
        const bool named = std::any_of(options.descriptors.begin(), options.descriptors.end(),
                                       [&](const ChildProcess::Descriptor& d) { return d.child == child; });
        if (named) continue;
        const int fd = null.forChild(child);
        if (fd < 0) {
            prepared.error = errno;
            return;
        }
        prepared.descriptors.push_back({child, fd});
    }
    prepared.scratch.assign(prepared.descriptors.size(), -1);
    std::vector<int> numbers;
    for (const auto& d : prepared.descriptors) numbers.push_back(d.child);
    std::sort(numbers.begin(), numbers.end());
    prepared.highest = numbers.back();
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] > numbers[i - 1] + 1) prepared.unnamed.emplace_back(numbers[i - 1] + 1, numbers[i] - 1);
    }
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
    struct Wipe {
        std::vector<std::string>& entries;
        ~Wipe() {
            for (auto& e : entries) crypto::wipe(e);
        }
    } wipe{envStorage};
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
    startChild(prepared, stack);
}

// The one thread that starts children. It is never stopped: a child's
// parent-death signal fires when the thread that started it ends, so this
// thread ends only with the process. Created with every signal blocked, so
// that no signal handler runs on it and children start with all signals held
// until they have reset the dispositions.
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
        if (!stackReady_) {
            if (int err = stack_.allocate(); err != 0) return err;
            stackReady_ = true;
        }
        if (int err = startWithSignalsBlocked([this] { loop(); }); err != 0) return err;
        started_ = true;
        return 0;
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return !jobs_.empty(); });
            PreparedLaunch* launch = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            try {
                prepareAndStart(*launch, stack_);
            } catch (const std::bad_alloc&) {
                launch->error = ENOMEM;
            } catch (const std::length_error&) {
                launch->error = E2BIG;
            } catch (const std::exception&) {
                // This thread must go on: every later launch waits for it.
                launch->error = EINVAL;
            }
            lock.lock();
            launch->done = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PreparedLaunch*> jobs_;
    bool started_ = false;
    // Used by the launcher thread only, once started.
    ChildStack stack_;
    bool stackReady_ = false;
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
    prepared.options = &options;
    prepared.parent = ::getpid();
    Launcher::instance().run(prepared);
    if (prepared.pid < 0) return Failure<std::error_code>{systemError(prepared.error != 0 ? prepared.error : EAGAIN)};

    const pid_t pid = prepared.pid;
    auto shared = std::make_shared<Shared>();
    shared->pid = pid;
    shared->ownGroup = options.newProcessGroup;
    shared->endGroupWithChild = options.endGroupWithChild;
    std::shared_ptr<ChildProcess> process(new ChildProcess(shared));
    // Its exit is reported by a thread of its own, started once it has
    // exited; where pidfds are not available, started now and waiting.
    std::weak_ptr<ChildProcess> weakProcess = process;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0 && Reaper::instance().add(pidfd, [shared, weakProcess, onExit]() mutable {
            // It has exited: watching it returns at once. Only a handler,
            // which may take its time, needs a thread of its own.
            if (onExit) {
                try {
                    std::thread(watch, shared, std::move(weakProcess), std::move(onExit)).detach();
                    return;
                } catch (const std::system_error&) {
                }
            }
            watch(shared, std::move(weakProcess), std::move(onExit));
        })) {
        return process;
    }
    try {
        std::thread(watch, shared, std::move(weakProcess), std::move(onExit)).detach();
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
