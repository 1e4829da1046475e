#include "chromium/VNBrowserProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/ChildPipe.h"
#include "base/ChildProcess.h"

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

std::vector<std::string> chromiumArguments(const std::filesystem::path& sessionFolder, bool runningAsRoot,
                                           const std::string& userAgent) {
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
        // Pages behind the one on screen (an agent's tabs) run at full speed.
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--password-store=basic",
        "--use-mock-keychain",
        // Driven over a DevTools pipe, Chromium tells pages it is automated
        // (navigator.webdriver true), which a Chromium with a window does
        // not; websites refuse such a browser as a robot. With this it says
        // what a windowed one says, in every page and frame, from its own
        // native code.
        "--disable-blink-features=AutomationControlled",
        // The runtime loads the extension that refuses WebSockets over the
        // pipe (Extensions.loadUnpacked), allowed in private contexts, which
        // a command-line extension never is.
        "--enable-unsafe-extension-debugging",
    };
    // Chromium's sandbox refuses to run as root; everyone else keeps it.
    if (runningAsRoot) arguments.push_back("--no-sandbox");
    if (!userAgent.empty()) arguments.push_back("--user-agent=" + userAgent);
    arguments.push_back("about:blank");
    return arguments;
}

std::string windowedUserAgent(const std::filesystem::path& chromium) {
    constexpr double kVersionSeconds = 20.0;
    auto output = child_pipe::make();
    if (!output) return {};
    ChildProcess::Options options;
    options.executable = chromium;
    options.arguments = {"--version"};
    options.environment = ChildProcess::currentEnvironment();
    options.descriptors = {{1, output->writeEnd.get()}};
    auto child = ChildProcess::launch(options, nullptr);
    output->writeEnd = files::UniqueFd();
    if (!child) return {};
    std::string text;
    child_pipe::readAll(output->readEnd.get(), text, 4096, kVersionSeconds);
    if (!child.value()->waitUntilExit(kVersionSeconds)) child.value()->kill();
    // "Chromium 156.0.8078.149 ..."
    const auto digits = text.find_first_of("0123456789");
    const auto dot = digits == std::string::npos ? std::string::npos : text.find('.', digits);
    if (text.rfind("Chromium ", 0) != 0 || dot == std::string::npos || dot == digits) return {};
    const std::string major = text.substr(digits, dot - digits);
    if (major.find_first_not_of("0123456789") != std::string::npos) return {};
    return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + major +
           ".0.0.0 Safari/537.36";
}

std::vector<std::pair<std::string, std::string>> chromiumEnvironment(const std::filesystem::path& noOpFolder) {
    auto environment = ChildProcess::currentEnvironment();
    std::string path;
    std::erase_if(environment, [&path](const auto& variable) {
        if (variable.first != "PATH") return false;
        path = variable.second;
        return true;
    });
    environment.emplace_back("PATH", noOpFolder.string() + (path.empty() ? std::string() : ":" + path));
    return environment;
}

Result<VNLaunchedBrowser> launchBrowserProcess(const VNBrowserLaunch& launch) {
    int error = 0;
    auto commands = child_pipe::make(&error);
    if (!commands) return launchFailure(error);
    auto replies = child_pipe::make(&error);
    if (!replies) return launchFailure(error);
    files::UniqueFd log(::open(launch.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!log.valid()) return launchFailure(errno);

    ChildProcess::Options options;
    options.executable = launch.executable;
    options.arguments = launch.arguments;
    options.environment = launch.environment;
    options.descriptors = {{1, log.get()}, {2, log.get()}, {3, commands->readEnd.get()}, {4, replies->writeEnd.get()}};
    options.newProcessGroup = true;
    options.endGroupWithChild = true;
    // Run as root, Chromium puts its own threads ahead of everything else
    // (nice -8), the application's window included.
    options.noRaisedPriority = true;
    auto child = ChildProcess::launch(options, nullptr);
    if (!child) return launchFailure(child.error().value());

    VNLaunchedBrowser launched;
    launched.process = std::make_shared<ChildBrowserProcess>(std::move(child.value()));
    launched.commandFd = std::move(commands->writeEnd);
    launched.replyFd = std::move(replies->readEnd);
    // Our copies of the child's ends go now, so that its exit closes the pipe.
    return launched;
}

}  // namespace velmora::chromium
