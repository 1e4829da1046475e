// The one way this application starts a child process: an exact program,
// arguments, environment and set of descriptors; a watcher that reports the
// exit; and a child that never outlives the application, even when the
// application crashes.
//
// Contract
// - `launch` starts the program with exactly the given arguments and
//   environment (nothing of this process's environment is inherited), in
//   `workingDirectory` when one is given. The child holds exactly the
//   descriptors of `Options::descriptors`; each of 0, 1 and 2 not named there
//   is the null device (0 read-only, 1 and 2 write-only); nothing else this
//   process has open reaches it, close-on-exec or not. It starts with default
//   signal dispositions and an empty signal mask.
// - The child is killed (SIGKILL) as soon as this process ends, however it
//   ends (unless `Options::outlivesApplication` says otherwise). The kernel's
//   parent-death signal follows the thread that started the child, so every
//   child is started by one launcher thread that lives as long as the
//   process (never by the caller's thread, which may be a start-up or restart
//   thread that ends). A child whose parent is already gone by the time it
//   runs exits at once.
// - Starting a child does not stall the rest of this process, however much
//   memory it has: the child shares this process's memory until it has
//   executed its program (no copy of the page tables, no copy-on-write faults
//   afterwards), and only the launcher thread waits for it meanwhile.
// - `launch` blocks the calling thread until the program has been executed
//   or has failed to (the launcher serves one launch at a time); a failed
//   exec is reported as a failed launch with the system's error.
// - One thread notices every child's exit (through a pidfd of each, so no
//   thread is started while a child is launched). When a child has ended, it
//   records how and reaps it; when there is an exit handler, a watcher
//   thread of the child's own does that and then calls the handler with the
//   process object, provided that object still exists. The handler runs on
//   that watcher thread with no lock of this class held. (Without pidfds, the
//   watcher thread is started with the child and waits for its exit.)
// - `waitUntilExit` returns once the exit handler has returned, so a caller
//   that waits sees every effect of the handler.
// - Signals are sent only while the child has not been reaped, so a signal can
//   never reach an unrelated process that reused the id. A child in a process
//   group of its own is signalled as a whole group.
// - Every member function may be called from any thread.
// - The environment block built for the child (which may hold keys) is
//   wiped once the child has it.
//
// Growing the options
// Subsystems that need more of a child (pipes for its standard streams, a
// log file, extra numbered descriptors, a process group) say so in `Options`;
// nobody starts a process on their own. A new setting is a field whose
// default keeps today's behaviour, prepared before the child is started and
// applied in the child with async-signal-safe calls only (see
// ChildProcess.cpp: the child runs in this process's memory, so no
// allocation, no lock, no library state and no write but its error).
// Standard streams and extra descriptors are both `descriptors` entries:
// e.g. a pipe for the child's standard input and output is {0, readEnd} and
// {1, writeEnd}; a log file is {1, logFd} and {2, logFd}; a protocol pipe on
// 3 and 4 is {3, ...} and {4, ...}. The caller
// opens those descriptors close-on-exec (so no other child inherits them),
// keeps them through `launch` and closes its own copies afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Result.h"

namespace velmora {

class ChildProcess {
public:
    // A descriptor the child gets: number `child` in the child is a
    // duplicate of this process's descriptor `parent`.
    struct Descriptor {
        int child = -1;
        int parent = -1;
    };

    struct Options {
        std::filesystem::path executable;
        // Arguments after the program name (argv[0] is the executable path).
        std::vector<std::string> arguments;
        // Empty: this process's working folder.
        std::filesystem::path workingDirectory;
        // The child's whole environment, in this order.
        std::vector<std::pair<std::string, std::string>> environment;
        // Each child number at most once.
        std::vector<Descriptor> descriptors;
        // The child leads a new process group (whose id is its process id),
        // and `terminate` / `kill` signal that whole group.
        bool newProcessGroup = false;
        // With `newProcessGroup`: when the child ends, whatever is left of its
        // group (its own children) is killed before the child is reaped, so
        // no helper of a program outlives it.
        bool endGroupWithChild = false;
        // The one exception to the rule above: the child runs in a session of
        // its own and is not ended when this process ends (the update
        // installer, which replaces the application once it has quit). It is
        // still watched and reaped while this process lives. Not together
        // with `newProcessGroup`.
        bool outlivesApplication = false;
        // The child, and what it starts, may not raise its scheduling
        // priority above this process's: a child running as root loses the
        // capability to (a program that raises its own threads, such as
        // Chromium, would otherwise run ahead of the application's). A
        // child of another user cannot raise it anyway.
        bool noRaisedPriority = false;
    };
    using ExitHandler = std::function<void(const std::shared_ptr<ChildProcess>&)>;

    enum class TerminationReason { Running, Exit, UncaughtSignal };

    // Starts the program. Fails with the system's error when the options are
    // unusable (std::errc::invalid_argument: a negative or repeated
    // descriptor number), when the child cannot be started or when the program cannot be
    // executed.
    static Result<std::shared_ptr<ChildProcess>, std::error_code> launch(const Options& options,
                                                                         ExitHandler onExit);

    // This process's own environment, in its order, in the form
    // `Options::environment` takes: for a child that is to see it (changed
    // as the caller sees fit), since nothing is inherited on its own.
    static std::vector<std::pair<std::string, std::string>> currentEnvironment();

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int processIdentifier() const;
    bool isRunning() const;
    // How the child ended: its exit status, or the signal that ended it.
    TerminationReason terminationReason() const;
    int terminationStatus() const;

    // SIGTERM; nothing once the child has ended.
    void terminate();
    // SIGKILL; nothing once the child has ended.
    void kill();
    // Waits until the child has ended and its exit handler has run, at most
    // `timeoutSeconds` of real time. True when that happened in time.
    bool waitUntilExit(double timeoutSeconds) const;

private:
    struct Shared;
    explicit ChildProcess(std::shared_ptr<Shared> shared);
    static void watch(std::shared_ptr<Shared> shared, std::weak_ptr<ChildProcess> weakProcess, ExitHandler onExit);
    void signal(int sig);
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
