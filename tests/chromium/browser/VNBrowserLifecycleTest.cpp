// The browser process ends: killed under the runtime, or with the process
// that owns it. No Chromium process may outlive either.
#include <gtest/gtest.h>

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
    const std::string inFlightError = json::string(*json::parse(*inFlight), "error").value_or("");
    EXPECT_TRUE(inFlightError == "browser_operation_failed" || inFlightError == "browser_busy_or_invalid" ||
                inFlightError == "browser_not_ready")
        << *inFlight;
    EXPECT_TRUE(log.errorCode().has_value()) << "the view ended as its page's end";
    EXPECT_FALSE(view->navigate(server().url("/page")).ok());
    EXPECT_EQ(json::string(*json::parse(*[&] {
                  std::optional<std::string> after;
                  view->performAgentActionJSON(R"({"action":"read"})", [&](const std::string& t) { after = t; });
                  return after;
              }()), "error"),
              "browser_busy_or_invalid");
    EXPECT_TRUE(noProcessLeftWith(root_.path().string()));
    EXPECT_FALSE(std::filesystem::exists(firstFolder));

    // The next tab starts a new browser.
    ASSERT_TRUE(runtime().startWithProfilePath((root_.path() / "accounts").string()).ok());
    StateLog again;
    auto next = makeView("lost/default", again);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->navigate(server().url("/page?again")).ok());
    waitLoaded(again, server().url("/page?again"));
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
