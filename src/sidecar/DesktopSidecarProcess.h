// A child process started with an explicit environment and watched until it
// ends.
//
// Contract
// - `launch` starts the program with exactly the given arguments and
//   environment (nothing of this process's environment is inherited), the
//   null device on standard input, output and error, no other inherited
//   descriptors, default signal dispositions and an empty signal mask.
// - One watcher thread per child waits for its exit. When the child has
//   ended, the watcher records how, reaps it, and then calls the exit
//   handler with the process object, provided that object still exists. The
//   handler runs on the watcher thread with no lock of this class held.
// - `waitUntilExit` returns once the exit handler has returned, so a caller
//   that waits sees every effect of the handler.
// - Signals are sent only while the child has not been reaped, so a signal can
//   never reach an unrelated process that reused the id.
// - Every member function may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Result.h"

namespace velmora {

class DesktopSidecarProcess {
public:
    struct Options {
        std::filesystem::path executable;
        // Arguments after the program name (argv[0] is the executable path).
        std::vector<std::string> arguments;
        std::filesystem::path workingDirectory;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    using ExitHandler = std::function<void(const std::shared_ptr<DesktopSidecarProcess>&)>;

    enum class TerminationReason { Running, Exit, UncaughtSignal };

    // Starts the program. Errors: "SIDECAR_START_FAILED" with the system's
    // error number in the message.
    static Result<std::shared_ptr<DesktopSidecarProcess>> launch(const Options& options, ExitHandler onExit);

    ~DesktopSidecarProcess();
    DesktopSidecarProcess(const DesktopSidecarProcess&) = delete;
    DesktopSidecarProcess& operator=(const DesktopSidecarProcess&) = delete;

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
    explicit DesktopSidecarProcess(std::shared_ptr<Shared> shared);
    static void watch(std::shared_ptr<Shared> shared, std::weak_ptr<DesktopSidecarProcess> weakProcess,
                      ExitHandler onExit);
    void signal(int sig);
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
