// A stand-in for the Chromium process on the far side of a real pipe pair,
// answering the DevTools commands the runtime sends with just enough to run:
// versions, brands shown in a page of its own, contexts, page targets that
// attach paused and close, and {} for everything else (or an error, for the
// commands it is told to refuse); a test may script more around any command.
// A thread of the test plays it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.h"
#include "chromium/VNBrowserProcess.h"
#include "chromium/VNBrowserRuntime.h"

namespace velmora::testing {

class FakeChromium : public std::enable_shared_from_this<FakeChromium> {
public:
    struct Behaviour {
        bool answerVersion = true;
        // Exit (close the pipe) as soon as the first command arrives.
        bool exitAtOnce = false;
        // Commands answered with an error instead of their result.
        std::vector<std::string> refused = {};
        std::string product = "Chrome/156.0.1.2";
        // Called on the fake's thread with each command (as sent) and the
        // result about to be answered, which it may change; `before` and
        // `after` are events sent before and after the reply.
        std::function<void(const Json& command, Json& result, std::vector<Json>& before, std::vector<Json>& after)>
            script = nullptr;
        // Commands left unanswered for now (said on the fake's thread, after
        // the script ran); a script answers them later among its events.
        std::function<bool(const Json& command)> withheld = nullptr;
    };

    static std::shared_ptr<FakeChromium> make() { return make(Behaviour{true, false}); }
    static std::shared_ptr<FakeChromium> make(Behaviour behaviour);
    ~FakeChromium();

    // A launcher for the runtime's environment that connects it to this fake.
    chromium::VNBrowserLauncher launcher();
    std::vector<std::string> methods() const;
    // What the runtime asked to launch, the last time.
    chromium::VNBrowserLaunch lastLaunch() const;
    int launches() const { return launches_; }
    // The browser goes away: its end of the pipe closes.
    void exit();
    // Sends `message` (a reply to a withheld command, an event) now, from any
    // thread; nothing once the browser went away.
    void send(const Json& message);
    bool exited() const { return exited_; }

private:
    explicit FakeChromium(Behaviour behaviour) : behaviour_(behaviour) {}
    void serve(int commandFd, int replyFd);
    void write(int fd, const std::string& text);

    Behaviour behaviour_;
    mutable std::mutex mutex_;
    std::vector<std::string> methods_;
    chromium::VNBrowserLaunch lastLaunch_;
    std::thread thread_;
    std::atomic<int> launches_{0};
    std::atomic<bool> exited_{false};
    // The reply end of the running browser's pipe (-1 when none), written
    // under `writing_` from its thread and from `send`.
    std::mutex writing_;
    int replyFd_ = -1;
    int wake_[2] = {-1, -1};
};

// A runtime's environment for a fake started by `launcher`: its folders
// under `scratch` (made), and a Chromium path that exists and is executable
// (the fake answers in its place).
chromium::VNBrowserRuntime::Environment fakeEnvironment(const std::filesystem::path& scratch,
                                                        chromium::VNBrowserLauncher launcher);

}  // namespace velmora::testing
