/*
 * Plays a browser at the far end of two pipes. A launch opens them, starts a thread on `serve`,
 * and hands the caller the opposite ends with a process handle. Commands arrive as JSON ended by a
 * NUL byte and are handled one at a time, in order, with events around the reply. A third pipe
 * wakes the thread when the browser is to go away. `mutex_` guards what tests read back, and
 * `writing_` keeps messages whole on the reply pipe.
 */
#include "FakeChromium.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/Json.h"

namespace velmora::testing {
namespace {

// Holds the fake weakly, so a handle kept by the runtime does not keep the fake alive; once the
// fake is gone, its process counts as exited.
class FakeProcess final : public chromium::VNBrowserProcess {
public:
    explicit FakeProcess(std::weak_ptr<FakeChromium> fake) : fake_(std::move(fake)) {}
    // No real process stands behind the handle. The value must not reach `kill`, which takes -1 to
    // mean every process it may signal.
    int processIdentifier() const override { return -1; }
    bool isRunning() const override {
        auto fake = fake_.lock();
        return fake && !fake->exited();
    }
    void killGroup() override {
        if (auto fake = fake_.lock()) fake->exit();
    }
    // Polls each millisecond on the real steady clock, which a test's fake clock does not move. A
    // timeout of 0 looks once and returns.
    bool waitUntilExit(double timeoutSeconds) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (isRunning() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return !isRunning();
    }

private:
    std::weak_ptr<FakeChromium> fake_;
};

}  // namespace

// The constructor is private, so `make_shared` cannot be used. Gives null when the wake pipe
// cannot be opened.
std::shared_ptr<FakeChromium> FakeChromium::make(Behaviour behaviour) {
    auto fake = std::shared_ptr<FakeChromium>(new FakeChromium(behaviour));
    if (::pipe2(fake->wake_, O_CLOEXEC) != 0) return nullptr;
    return fake;
}

// The thread polls without a timeout, so it has to be woken before the join, and the wake pipe is
// closed after the join because the thread still polls it until then.
FakeChromium::~FakeChromium() {
    exit();
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

// The fake must already be owned by a shared pointer, or `shared_from_this` throws. The launcher
// holds it weakly and fails with an error once it is gone.
chromium::VNBrowserLauncher FakeChromium::launcher() {
    std::weak_ptr<FakeChromium> weak = shared_from_this();
    return [weak](const chromium::VNBrowserLaunch& launch) -> Result<chromium::VNLaunchedBrowser> {
        auto self = weak.lock();
        if (!self) return fail("CHROMIUM_START_FAILED", "no fake");
        {
            std::lock_guard lock(self->mutex_);
            self->lastLaunch_ = launch;
        }
        // The fake reads `commands[0]` and writes `replies[1]`; the caller gets the other two.
        // Close-on-exec keeps the ends out of child processes, where a stray copy would hide the
        // end of file.
        int commands[2];
        int replies[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
            return fail("CHROMIUM_START_FAILED", "no pipe");
        }
        ++self->launches_;
        self->exited_ = false;
        if (self->thread_.joinable()) self->thread_.join();
        // A fresh wake pipe per launch: the last one may have been used.
        for (int& fd : self->wake_) {
            if (fd >= 0) ::close(fd);
        }
        if (::pipe2(self->wake_, O_CLOEXEC) != 0) return fail("CHROMIUM_START_FAILED", "no pipe");
        // The thread gets a plain pointer: a shared one would keep the fake alive for as long as
        // its own thread ran. The destructor joins the thread, so the pointer stays valid.
        self->thread_ = std::thread([self = self.get(), in = commands[0], out = replies[1]] { self->serve(in, out); });
        chromium::VNLaunchedBrowser launched;
        launched.process = std::make_shared<FakeProcess>(weak);
        launched.commandFd.reset(commands[1]);
        launched.replyFd.reset(replies[0]);
        return launched;
    };
}

chromium::VNBrowserLaunch FakeChromium::lastLaunch() const {
    std::lock_guard lock(mutex_);
    return lastLaunch_;
}

std::vector<std::string> FakeChromium::methods() const {
    std::lock_guard lock(mutex_);
    return methods_;
}

// Returns before the browser is gone: `exited_` turns true at the end of `serve`, so a caller that
// needs the end has to wait for it.
void FakeChromium::exit() {
    if (wake_[1] >= 0) {
        const char byte = 1;
        (void)::write(wake_[1], &byte, 1);
    }
}

void FakeChromium::send(const Json& message) {
    // Held over both the check and the write, so `serve` cannot close the descriptor in between.
    std::lock_guard lock(writing_);
    if (replyFd_ >= 0) write(replyFd_, json::write(message).value_or("{}"));
}

// Called with `writing_` held.
void FakeChromium::write(int fd, const std::string& text) {
    std::string framed = text;
    framed.push_back('\0');
    std::size_t done = 0;
    // A pipe may take only part of a message at a time. On an error the rest is dropped.
    while (done < framed.size()) {
        const ssize_t n = ::write(fd, framed.data() + done, framed.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Ends on a wake, on the end of the command pipe, on `Browser.close`, or at the first command with
// `exitAtOnce`. Takes over both descriptors and closes them.
void FakeChromium::serve(int commandFd, int replyFd) {
    {
        std::lock_guard lock(writing_);
        replyFd_ = replyFd;
    }
    // Every write of this thread, as one with those of `send`.
    const auto write = [this](int fd, const std::string& text) {
        // Locked per message, so one from `send` may fall between an event and its reply, but
        // never inside either.
        std::lock_guard lock(writing_);
        this->write(fd, text);
    };
    std::string buffer;
    // Both start over with each launch: the first page is TARGET1, on session SESSION-TARGET1.
    int targets = 0;
    int contexts = 0;
    char chunk[4096];
    bool running = true;
    while (running) {
        pollfd fds[2] = {{commandFd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before the commands, so an exit wins over commands still waiting. The byte
        // stays unread in the pipe.
        if (fds[1].revents) break;
        const ssize_t n = ::read(commandFd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // One read may bring several commands or part of one: of "A\0B\0C", A and B are handled
        // now and C waits in the buffer for its NUL.
        for (std::size_t nul; running && (nul = buffer.find('\0')) != std::string::npos;) {
            auto command = json::parse(std::string_view(buffer).substr(0, nul));
            buffer.erase(0, nul + 1);
            if (!command) continue;
            const auto id = json::integer(*command, "id").value_or(0);
            const std::string method = json::string(*command, "method").value_or("");
            const std::string session = json::string(*command, "sessionId").value_or("");
            {
                // Noted before any refusal or withholding, so `methods` also lists commands that
                // got no answer.
                std::lock_guard lock(mutex_);
                methods_.push_back(method);
            }
            if (behaviour_.exitAtOnce) {
                running = false;
                break;
            }
            // A refusal skips the script and the events too: a refused `Target.createTarget`
            // attaches no page.
            if (std::find(behaviour_.refused.begin(), behaviour_.refused.end(), method) != behaviour_.refused.end()) {
                Json reply{{"id", id}, {"error", Json{{"code", -32000}, {"message", method + " refused"}}}};
                if (!session.empty()) reply["sessionId"] = session;
                write(replyFd, json::write(reply).value_or("{}"));
                continue;
            }
            const Json* params = json::object(*command, "params");
            Json result = Json::object();
            std::vector<Json> events;
            if (method == "Browser.getVersion") {
                if (!behaviour_.answerVersion) continue;
                result["product"] = behaviour_.product;
            } else if (method == "Target.getTargets") {
                // The page it opened at launch, showing one of its own.
                result["targetInfos"] =
                    Json::array({Json{{"targetId", "LAUNCHED"}, {"type", "page"}, {"url", "chrome://version/"}}});
            } else if (method == "Target.attachToTarget") {
                result["sessionId"] = "SESSION-LAUNCHED";
            } else if (method == "Runtime.evaluate" && session == "SESSION-LAUNCHED") {
                result["result"] = Json{{"type", "object"},
                                        {"value", Json::array({Json{{"brand", "Chromium"}, {"version", "156"}}})}};
            } else if (method == "Target.createBrowserContext") {
                result["browserContextId"] = "CONTEXT" + std::to_string(++contexts);
            } else if (method == "Target.createTarget") {
                const std::string target = "TARGET" + std::to_string(++targets);
                result["targetId"] = target;
                // Sent after the reply, so the caller knows the target's id before it hears of its
                // session.
                events.push_back(Json{{"method", "Target.attachedToTarget"},
                                      {"params", Json{{"sessionId", "SESSION-" + target},
                                                      {"targetInfo", Json{{"targetId", target},
                                                                          {"type", "page"},
                                                                          {"browserContextId",
                                                                           params ? json::string(*params, "browserContextId").value_or("") : ""}}},
                                                      {"waitingForDebugger", true}}}});
            } else if (method == "Target.closeTarget") {
                events.push_back(Json{{"method", "Target.targetDestroyed"},
                                      {"params", Json{{"targetId", params ? json::string(*params, "targetId").value_or("") : ""}}}});
            } else if (method == "Browser.close") {
                // The reply to this command still goes out; the loops stop after it.
                running = false;
            }
            std::vector<Json> before;
            // Runs after the built-in answer is made, so it can replace it. Neither lock is held
            // here, so a script may call `methods` or `send`.
            if (behaviour_.script) behaviour_.script(*command, result, before, events);
            for (const auto& event : before) write(replyFd, json::write(event).value_or("{}"));
            // Holds back the reply alone: the events before and after it are still sent.
            if (!behaviour_.withheld || !behaviour_.withheld(*command)) {
                Json reply{{"id", id}, {"result", result}};
                if (!session.empty()) reply["sessionId"] = session;
                write(replyFd, json::write(reply).value_or("{}"));
            }
            for (const auto& event : events) write(replyFd, json::write(event).value_or("{}"));
        }
    }
    ::close(commandFd);
    {
        std::lock_guard lock(writing_);
        // Cleared under the lock before the close, so `send` cannot write to a number the system
        // may have given to another file.
        replyFd_ = -1;
        ::close(replyFd);
    }
    // Set last: whoever sees the browser as exited finds both of its pipe ends closed.
    exited_ = true;
}

chromium::VNBrowserRuntime::Environment fakeEnvironment(const std::filesystem::path& scratch,
                                                        chromium::VNBrowserLauncher launcher) {
    chromium::VNBrowserRuntime::Environment environment;
    environment.launcher = std::move(launcher);
    environment.temporaryFolder = scratch / "tmp";
    environment.configHome = scratch / "config";
    environment.chromiumPath = "/bin/true";
    std::filesystem::create_directories(environment.temporaryFolder);
    std::filesystem::create_directories(environment.configHome);
    return environment;
}

}  // namespace velmora::testing
