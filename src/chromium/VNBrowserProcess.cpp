#include "chromium/VNBrowserProcess.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/ChildProcess.h"

extern char** environ;

namespace velmora::chromium {
namespace {

class ChildBrowserProcess final : public VNBrowserProcess {
public:
    explicit ChildBrowserProcess(std::shared_ptr<ChildProcess> child) : child_(std::move(child)) {}
    int processIdentifier() const override { return child_->processIdentifier(); }
    bool isRunning() const override { return child_->isRunning(); }
    void killGroup() override { child_->kill(); }
    bool waitUntilExit(double timeoutSeconds) override { return child_->waitUntilExit(timeoutSeconds); }

private:
    std::shared_ptr<ChildProcess> child_;
};

Failure<DesktopBridgeError> launchFailure(int error) {
    return fail("CHROMIUM_START_FAILED", "Chromium could not be started (errno " + std::to_string(error) + ").");
}

}  // namespace

std::vector<std::string> chromiumArguments(const std::filesystem::path& sessionFolder, bool runningAsRoot) {
    std::vector<std::string> arguments = {
        "--headless",
        "--remote-debugging-pipe",
        "--user-data-dir=" + sessionFolder.string(),
        "--no-first-run",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-quic",
        "--password-store=basic",
        "--use-mock-keychain",
    };
    // Chromium's sandbox refuses to run as root; everyone else keeps it.
    if (runningAsRoot) arguments.push_back("--no-sandbox");
    arguments.push_back("about:blank");
    return arguments;
}

std::vector<std::pair<std::string, std::string>> chromiumEnvironment(const std::filesystem::path& noOpFolder) {
    std::vector<std::pair<std::string, std::string>> environment;
    std::string path;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string name(text.substr(0, equals));
        if (name == "PATH") {
            path = std::string(text.substr(equals + 1));
            continue;
        }
        environment.emplace_back(std::move(name), std::string(text.substr(equals + 1)));
    }
    environment.emplace_back("PATH", noOpFolder.string() + (path.empty() ? std::string() : ":" + path));
    return environment;
}

Result<VNLaunchedBrowser> launchBrowserProcess(const VNBrowserLaunch& launch) {
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return launchFailure(errno);
    files::UniqueFd commandRead(commands[0]);
    files::UniqueFd commandWrite(commands[1]);
    if (::pipe2(replies, O_CLOEXEC) != 0) return launchFailure(errno);
    files::UniqueFd replyRead(replies[0]);
    files::UniqueFd replyWrite(replies[1]);
    files::UniqueFd log(::open(launch.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!log.valid()) return launchFailure(errno);

    ChildProcess::Options options;
    options.executable = launch.executable;
    options.arguments = launch.arguments;
    options.environment = launch.environment;
    options.descriptors = {{1, log.get()}, {2, log.get()}, {3, commandRead.get()}, {4, replyWrite.get()}};
    options.newProcessGroup = true;
    options.endGroupWithChild = true;
    auto child = ChildProcess::launch(options, nullptr);
    if (!child) return launchFailure(child.error().value());

    VNLaunchedBrowser launched;
    launched.process = std::make_shared<ChildBrowserProcess>(std::move(child.value()));
    launched.commandFd = std::move(commandWrite);
    launched.replyFd = std::move(replyRead);
    // Our copies of the child's ends go now, so that its exit closes the pipe.
    return launched;
}

}  // namespace velmora::chromium
