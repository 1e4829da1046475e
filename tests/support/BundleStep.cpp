/*
 * Runs CMake's bundle script as a child process, with a rewritten copy of the environment and its
 * output sent to a scratch file. The parent polls for the exit up to a deadline, then turns the
 * wait status and the file's contents into the result.
 */
#include "support/BundleStep.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

namespace velmora::testing {

std::filesystem::path bundleSources() { return VELMORA_BUNDLE_SOURCES; }

BundleStepRun runBundleStep(const std::filesystem::path& bundle, const std::optional<std::string>& origin,
                            const std::optional<std::filesystem::path>& source) {
    const std::string variable = "VELMORA_CLOUD_ORIGIN=";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        // The compared text includes the "=", so variables whose names merely begin the same way
        // are kept.
        if (std::strncmp(*entry, variable.c_str(), variable.size()) != 0) environment.emplace_back(*entry);
    }
    // An empty origin still sets the variable, to nothing, which differs from leaving it out.
    if (origin) environment.push_back(variable + *origin);
    std::vector<char*> envp;
    // These pointers reach into the strings, so the vector must not change from here until the
    // spawn.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // CMake needs the -D definitions ahead of -P for the script to see them.
    std::vector<std::string> arguments = {
        VELMORA_CMAKE_COMMAND,
        "-DSOURCE=" + source.value_or(bundleSources()).string(),
        "-DBUNDLE=" + bundle.string(),
        std::string("-DNODE_LAUNCHER=") + VELMORA_NODE_LAUNCHER,
        "-P",
        VELMORA_ASSEMBLE_BUNDLE_SCRIPT,
    };
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    TempDir scratch;
    const std::string log = (scratch / "output").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of standard output, so that both streams share one file and offset.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    BundleStepRun run;
    // posix_spawn returns the error number itself, hence strerror on the result and not on errno.
    if (spawned != 0) {
        run.output = std::string("cannot start cmake: ") + std::strerror(spawned);
        return run;
    }
    // The step takes well under a second; one that hangs is killed after a
    // minute and reported as such.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    // waitpid gives 0 while the child runs; its pid or -1 ends the loop at once.
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        // The killed child is still reaped, so no zombie remains; a wait interrupted by a signal
        // is repeated.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.output = "cmake did not end within a minute and was killed\n";
    }
    // An exit code of 3 gives 3; a timeout, a failed wait or death by signal gives -1.
    run.status = ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ostringstream text;
    text << std::ifstream(log).rdbuf();
    run.output += text.str();
    return run;
}

}  // namespace velmora::testing
