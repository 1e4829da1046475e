// The browser process ends: killed under the runtime, or with the process
// that owns it. No Chromium process may outlive either.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ChromiumTestSupport.h"
#include "base/ChildProcess.h"

namespace velmora::testing {
namespace {

class VNBrowserLifecycleTest : public ChromiumTest {
protected:
    // Runs the owner program until it wrote `word`.
    std::shared_ptr<ChildProcess> runOwner(const std::filesystem::path& scratch, bool shutdown, int& output) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ChildProcess::Options options;
        options.executable = VELMORA_BROWSER_OWNER;
        options.arguments = {scratch.string()};
        if (shutdown) options.arguments.push_back("shutdown");
        for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
            if (const char* value = std::getenv(name)) options.environment.emplace_back(name, value);
        }
        options.descriptors = {{1, fds[1]}};
        auto child = ChildProcess::launch(options, nullptr);
        ::close(fds[1]);
        output = fds[0];
        EXPECT_TRUE(child.ok());
        return child.ok() ? child.value() : nullptr;
    }

    static std::string readWord(int fd, double seconds) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until && text.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text.substr(0, text.find('\n'));
    }
};

TEST_F(VNBrowserLifecycleTest, ABrowserKilledUnderTheRuntime) {
    server().page("/page", "<title>P</title>page");
    StateLog log;
    auto view = makeView("lost/default", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(server().url("/page")).ok());
    waitLoaded(log, server().url("/page"));
    const auto firstFolder = runtime().sessionFolder();

    // An agent action in flight when the browser dies.
    std::optional<std::string> inFlight;
    view->performAgentActionJSON(R"({"action":"read"})", [&](const std::string& text) { inFlight = text; });
    ASSERT_EQ(::kill(runtime().browserProcessIdentifier(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !runtime().isStarted(); }));
    ASSERT_TRUE(eventually([&] { return inFlight.has_value(); }));
    // It says the browser stopped (not that the user took over).
    const Json inFlightAnswer = *json::parse(*inFlight);
    EXPECT_EQ(json::string(inFlightAnswer, "error"), "browser_not_ready") << *inFlight;
    EXPECT_NE(json::string(inFlightAnswer, "hint").value_or("").find("browser stopped"), std::string::npos) << *inFlight;
    EXPECT_TRUE(log.errorCode().has_value()) << "the view ended as its page's end";
    // A view whose engine is gone says so, and where its page was.
    EXPECT_TRUE(view->engineLost());
    EXPECT_EQ(view->committedURL(), server().url("/page"));
    EXPECT_FALSE(view->navigate(server().url("/page")).ok());
    EXPECT_EQ(json::string(*json::parse(*[&] {
                  std::optional<std::string> after;
                  view->performAgentActionJSON(R"({"action":"read"})", [&](const std::string& t) { after = t; });
                  return after;
              }()), "error"),
              "browser_busy_or_invalid");
    EXPECT_TRUE(noProcessLeftWith(root_.path().string()));
    // Removed off the main thread, once the browser is gone.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(firstFolder); }));

    // The next tab starts a new browser.
    ASSERT_TRUE(runtime().startWithProfilePath((root_.path() / "accounts").string()).ok());
    StateLog again;
    auto next = makeView("lost/default", again);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->navigate(server().url("/page?again")).ok());
    waitLoaded(again, server().url("/page?again"));
}

// How long the main thread is held up by what runs on it (or waits on it):
// a thread posts to the main queue every 20 ms, and each post counts the time
// until it ran, less the time the main thread waited for a processor
// meanwhile (the kernel's schedstat), so that a busy machine's own delays do
// not count. The probe's own thread is as exposed to that machine as the main
// thread: whatever it does between reading the clock and the post (reading
// /proc, allocating, faulting a page in) is a chance to be preempted, and a
// delay there would count as the main loop's. So all of that is done first,
// and the clock is read right before the post.
class MainLoopProbe {
public:
    MainLoopProbe() : main_(static_cast<pid_t>(::syscall(SYS_gettid))), state_(std::make_shared<State>()) {
        thread_ = std::thread([this] { run(); });
    }
    ~MainLoopProbe() {
        state_->stop = true;
        thread_.join();
    }
    void restart() {
        std::lock_guard lock(state_->mutex);
        state_->worst = 0;
        state_->samples = 0;
    }
    double worst() const {
        std::lock_guard lock(state_->mutex);
        return state_->worst;
    }
    int samples() const {
        std::lock_guard lock(state_->mutex);
        return state_->samples;
    }

private:
    struct State {
        std::atomic<bool> stop{false};
        mutable std::mutex mutex;
        double worst = 0;
        int samples = 0;
    };
    // Filled in before the post; read once the post has run.
    struct Sample {
        double waitedBefore = 0;
        double posted = 0;
    };
    // Seconds `thread` of this process has waited for a processor so far.
    static double runQueueSeconds(pid_t thread) {
        std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/schedstat");
        double running = 0;
        double waiting = 0;
        in >> running >> waiting;
        return waiting / 1e9;
    }
    void run() {
        auto next = std::chrono::steady_clock::now();
        while (!state_->stop) {
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
            auto sample = std::make_shared<Sample>();
            dispatch::Work work = [state = state_, main = main_, sample] {
                const double held =
                    dispatch::monotonicNow() - sample->posted - (runQueueSeconds(main) - sample->waitedBefore);
                std::lock_guard lock(state->mutex);
                state->worst = std::max(state->worst, held);
                ++state->samples;
            };
            // The main thread's count is read last, right before the clock:
            // its waits between the two would be subtracted as well.
            sample->waitedBefore = runQueueSeconds(main_);
            sample->posted = dispatch::monotonicNow();
            dispatch::main().async(std::move(work));
        }
    }

    pid_t main_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

TEST_F(VNBrowserLifecycleTest, TheMainLoopKeepsTimeWhileChromiumStartsAndStops) {
    server().page("/page", "<title>P</title>page");
    MainLoopProbe probe;
    settle(0.2);
    probe.restart();

    // The first view starts Chromium; its page loads.
    StateLog log;
    auto view = makeView("timer/default", log);
    ASSERT_TRUE(view->navigate(server().url("/page")).ok());
    waitLoaded(log, server().url("/page"));
    EXPECT_GT(probe.samples(), 10);
    EXPECT_LT(probe.worst(), 0.1) << "the main loop was held up " << probe.worst() << " s while Chromium started";

    probe.restart();
    bool stopped = false;
    runtime().shutdownWithCompletion([&] { stopped = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return stopped; }, kWaitBoundSeconds));
    EXPECT_LT(probe.worst(), 0.1) << "the main loop was held up " << probe.worst() << " s while Chromium stopped";
    EXPECT_TRUE(noProcessLeftWith(root_.path().string()));
}

TEST_F(VNBrowserLifecycleTest, NoBrowserOutlivesItsOwner) {
    for (bool shutdown : {false, true}) {
        TempDir scratch;
        int output = -1;
        auto owner = runOwner(scratch.path(), shutdown, output);
        ASSERT_TRUE(owner);
        EXPECT_EQ(readWord(output, kWaitBoundSeconds), "ready");
        EXPECT_FALSE(processesWith(scratch.path().string()).empty()) << "the owner's browser runs";
        if (shutdown) {
            EXPECT_EQ(readWord(output, kWaitBoundSeconds), "done");
            ASSERT_TRUE(owner->waitUntilExit(kWaitBoundSeconds));
            EXPECT_EQ(owner->terminationStatus(), 0);
        } else {
            owner->kill();
            ASSERT_TRUE(owner->waitUntilExit(kWaitBoundSeconds));
        }
        ::close(output);
        EXPECT_TRUE(noProcessLeftWith(scratch.path().string())) << (shutdown ? "after a shutdown" : "after SIGKILL");
        killLeftovers(scratch.path().string());
    }
}

}  // namespace
}  // namespace velmora::testing
