// The runtime's start, profile roots, pump and shutdown, on a fake clock with
// a fake browser on the far side of a real pipe pair.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "ChromiumTestSupport.h"
#include "FakeChromium.h"
#include "chromium/VNBrowserRuntime.h"
#include "support/MainQueueFixture.h"
#include "support/TempDir.h"
#include "base/Uuid.h"

namespace velmora::chromium {
namespace {

using velmora::testing::FakeChromium;
using velmora::testing::FakeSurfaceHost;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

class RuntimeTableTest : public velmora::testing::FakeClockTest {
protected:
    void SetUp() override {
        FakeClockTest::SetUp();
        fake = FakeChromium::make();
        environment.launcher = fake->launcher();
        environment.temporaryFolder = scratch.path() / "tmp";
        environment.configHome = scratch.path() / "config";
        environment.chromiumPath = "/bin/true";  // present and executable; the fake answers
        std::filesystem::create_directories(environment.temporaryFolder);
        std::filesystem::create_directories(environment.configHome);
        runtime = VNBrowserRuntime::create(environment);
    }
    void TearDown() override {
        runtime.reset();
        FakeClockTest::TearDown();
    }

    std::string path(const std::string& relative) const { return (scratch.path() / relative).string(); }
    int codeOf(const Result<void, VNChromiumError>& result) const { return result.ok() ? 0 : result.error().code; }
    int createCode(const std::string& profile) {
        auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, profile, nullptr);
        if (!created.ok()) return created.error().code;
        created.value()->close();
        return 0;
    }
    std::size_t sessionFolders() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(environment.temporaryFolder)) {
            if (entry.path().filename().string().rfind("velmora-browser-session-", 0) == 0) ++count;
        }
        return count;
    }
    void shutdown() {
        bool done = false;
        runtime->shutdownWithCompletion([&] { done = true; });
        ASSERT_TRUE(dispatch::runMainUntil([&] { return done; }, 10.0));
    }

    velmora::testing::TempDir scratch;
    std::shared_ptr<FakeChromium> fake;
    VNBrowserRuntime::Environment environment;
    std::shared_ptr<VNBrowserRuntime> runtime;
    FakeSurfaceHost host;
};

TEST_F(RuntimeTableTest, ProfileRootsAndTheirCodes) {
    std::filesystem::create_directories(scratch.path() / "Google" / "Chrome");
    std::filesystem::create_directories(scratch.path() / "elsewhere");
    std::filesystem::create_symlink(scratch.path() / "root", scratch.path() / "alias");

    EXPECT_EQ(codeOf(runtime->startWithProfilePath("relative/root")), 2);
    EXPECT_EQ(codeOf(runtime->startWithProfilePath("")), 2);
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("Google/Chrome"))), 2) << "exists, still refused";
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("config/google-chrome/Default"))), 2);
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("config/chromium"))), 2);
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("config/chromium/profile") + "/")), 2);
    EXPECT_EQ(fake->launches(), 0);

    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0);
    EXPECT_TRUE(runtime->isStarted());
    EXPECT_EQ(runtime->engineVersion(), "156.0.1.2");
    EXPECT_EQ(modeOf(scratch.path() / "root"), 0700u);
    EXPECT_EQ(modeOf(runtime->sessionFolder()), 0700u);
    EXPECT_EQ(sessionFolders(), 1u);

    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("root/sub/.."))), 0) << "same root through ..";
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("alias"))), 0) << "same root through a link";
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("elsewhere"))), 3);
    EXPECT_EQ(fake->launches(), 1);

    EXPECT_EQ(createCode(path("root")), 7) << "the root itself";
    EXPECT_EQ(createCode(path("root-sibling/a")), 7) << "a sibling that shares the prefix";
    EXPECT_EQ(createCode("root/relative"), 7);
    EXPECT_EQ(createCode(path("root/account/new/session")), 0);
    EXPECT_EQ(modeOf(scratch.path() / "root" / "account" / "new" / "session"), 0700u);
    EXPECT_EQ(modeOf(scratch.path() / "root" / "account"), 0700u);

    shutdown();
    EXPECT_FALSE(runtime->isStarted());
    EXPECT_EQ(sessionFolders(), 0u) << "the session folder goes at shutdown";
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 2) << "never again";
    EXPECT_EQ(createCode(path("root/account/x")), 7);

    std::optional<int> offMain;
    std::thread([&] { offMain = codeOf(runtime->startWithProfilePath(path("root"))); }).join();
    EXPECT_EQ(offMain, 1);
}

TEST_F(RuntimeTableTest, ARootNamedWithATrailingSeparatorHoldsItsProfiles) {
    // The root does not exist yet, so it is not resolved and keeps its separator.
    ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("fresh") + "/")), 0);
    EXPECT_EQ(createCode(path("fresh/account/a")), 0);
    EXPECT_EQ(createCode(path("fresh")), 7) << "the root itself";
    EXPECT_EQ(createCode(path("fresh") + "/"), 7);
    EXPECT_EQ(createCode(path("fresh-sibling/a")), 7);
    // Named again, now that it exists, with or without the separator.
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("fresh"))), 0);
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("fresh") + "/")), 0);
    EXPECT_EQ(fake->launches(), 1);
}

TEST_F(RuntimeTableTest, WhatChromiumIsStartedWith) {
    ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0);
    const auto launch = fake->lastLaunch();
    const auto session = runtime->sessionFolder();
    EXPECT_EQ(launch.executable, "/bin/true");
    std::vector<std::string> expected = {"--headless", "--remote-debugging-pipe", "--user-data-dir=" + session.string(),
                                         "--no-first-run", "--disable-gpu", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync", "--disable-quic",
                                         "--password-store=basic", "--use-mock-keychain"};
    if (::geteuid() == 0) expected.push_back("--no-sandbox");
    expected.push_back("about:blank");
    EXPECT_EQ(launch.arguments, expected);
    EXPECT_EQ(launch.logFile, session / "chromium.log");
    EXPECT_EQ(session.parent_path(), environment.temporaryFolder);
    EXPECT_EQ(session.filename().string().rfind("velmora-browser-session-", 0), 0u);
    const std::string uuid = session.filename().string().substr(24);
    EXPECT_TRUE(uuid::isValid(uuid));
    EXPECT_EQ(uuid, [&] { std::string u = uuid; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }());

    // The browser's PATH begins with an opener that does nothing.
    std::string pathVariable;
    for (const auto& [name, value] : launch.environment) {
        if (name == "PATH") pathVariable = value;
    }
    const auto noOp = std::filesystem::path(pathVariable.substr(0, pathVariable.find(':')));
    EXPECT_EQ(noOp.parent_path(), session);
    EXPECT_EQ(std::system(("'" + (noOp / "xdg-open").string() + "' https://example.com/").c_str()), 0);
    EXPECT_EQ(modeOf(noOp / "xdg-open"), 0700u);

    ::setenv("VELMORA_CEF_FIXTURE_TRACE", "", 1);
    EXPECT_TRUE(VNBrowserRuntime::defaultEnvironment().trace) << "set, even empty";
    ::unsetenv("VELMORA_CEF_FIXTURE_TRACE");
    EXPECT_FALSE(VNBrowserRuntime::defaultEnvironment().trace);
}

TEST_F(RuntimeTableTest, ChromiumThatCannotStart) {
    environment.chromiumPath = path("no-such-chromium");
    auto missing = VNBrowserRuntime::create(environment);
    EXPECT_EQ(codeOf(missing->startWithProfilePath(path("root"))), 5);
    environment.chromiumPath = path("not-executable");
    std::ofstream(environment.chromiumPath) << "#!/bin/sh\n";
    EXPECT_EQ(codeOf(VNBrowserRuntime::create(environment)->startWithProfilePath(path("root"))), 5);
    EXPECT_EQ(fake->launches(), 0);

    // The browser exits before answering.
    auto exiting = FakeChromium::make({.answerVersion = true, .exitAtOnce = true});
    environment.chromiumPath = "/bin/true";
    environment.launcher = exiting->launcher();
    auto gone = VNBrowserRuntime::create(environment);
    EXPECT_EQ(codeOf(gone->startWithProfilePath(path("root"))), 6);
    EXPECT_FALSE(gone->isStarted());
    EXPECT_EQ(sessionFolders(), 0u);

    // The browser never answers: 10 s on the clock.
    auto silent = FakeChromium::make({.answerVersion = false});
    environment.launcher = silent->launcher();
    auto mute = VNBrowserRuntime::create(environment);
    std::thread clockHand([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        advance(9.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        advance(1.5);
    });
    EXPECT_EQ(codeOf(mute->startWithProfilePath(path("root"))), 6);
    clockHand.join();
    EXPECT_TRUE(silent->exited()) << "the silent browser was killed";
    EXPECT_EQ(sessionFolders(), 0u);
    // A failed start may be retried.
    environment.launcher = fake->launcher();
    EXPECT_EQ(codeOf(VNBrowserRuntime::create(environment)->startWithProfilePath(path("root"))), 0);
}

TEST_F(RuntimeTableTest, ShutdownCompletions) {
    int calls = 0;
    runtime->shutdownWithCompletion([&] { ++calls; });
    EXPECT_EQ(calls, 1) << "never started: at once";
    ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0) << "and it may start afterwards";

    std::vector<int> order;
    auto view = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
    ASSERT_TRUE(view.ok());
    runtime->shutdownWithCompletion([&] { order.push_back(1); });
    runtime->shutdownWithCompletion([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(dispatch::runMainUntil([&] { return order.size() == 2; }, 10.0));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(host.last()->removed());
    EXPECT_TRUE(fake->exited());
}

TEST_F(RuntimeTableTest, AViewClosedBeforeItsContextFailedStillEnds) {
    // Chromium refuses the profile's browser context after the view closed.
    auto refusing = FakeChromium::make({.refused = {"Target.createBrowserContext"}});
    environment.launcher = refusing->launcher();
    runtime = VNBrowserRuntime::create(environment);
    ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0);
    auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
    ASSERT_TRUE(created.ok());
    created.value()->close();
    EXPECT_EQ(runtime->viewCount(), 1u) << "waits for its context";

    ASSERT_TRUE(dispatch::runMainUntil([&] { return runtime->viewCount() == 0; }, 5.0)) << "the view never ended";
    EXPECT_TRUE(host.last()->removed());
    EXPECT_EQ(json::boolean(*json::parse(created.value()->stateJSON()), "closed"), true);
    bool done = false;
    runtime->shutdownWithCompletion([&] { done = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return done; }, 5.0)) << "shutdown waits for no view";
}

TEST_F(RuntimeTableTest, PumpTimerRules) {
    ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0);
    // Let the start's own traffic settle.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return fake->methods().size() >= 3; }, 5.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 3; ++i) advanceAndDrain(0.034);
    ASSERT_TRUE(runtime->pumpDeadline());

    struct Step {
        const char* label;
        long long request;
        double expectedFromNow;  // where the deadline is after the request
    };
    // Each row starts from a fired pump (no timer but the 33 ms follow-up).
    const Step steps[] = {
        {"negative is zero", -5, 0.0},
        {"zero", 0, 0.0},
        {"above the limit is the limit", 5000, 0.033},
        {"inside the limit", 20, 0.020},
    };
    for (const auto& step : steps) {
        // Fire whatever is pending: a unit runs and asks for its follow-up.
        const auto units = runtime->pumpUnits();
        advanceAndDrain(0.034);
        EXPECT_GT(runtime->pumpUnits(), units) << step.label;
        ASSERT_TRUE(runtime->pumpDeadline());
        const double now = dispatch::monotonicNow();
        EXPECT_NEAR(*runtime->pumpDeadline() - now, 0.033, 1e-9) << "follow-up after " << step.label;
        runtime->acceptPumpDelay(step.request);
        EXPECT_NEAR(*runtime->pumpDeadline() - now, std::min(step.expectedFromNow, 0.033), 1e-9) << step.label;
    }

    // An earlier timer stays when a later moment is asked for; an earlier
    // request replaces a later timer.
    advanceAndDrain(0.034);
    const double now = dispatch::monotonicNow();
    runtime->acceptPumpDelay(10);
    runtime->acceptPumpDelay(25);
    EXPECT_NEAR(*runtime->pumpDeadline() - now, 0.010, 1e-9);
    runtime->acceptPumpDelay(2);
    EXPECT_NEAR(*runtime->pumpDeadline() - now, 0.002, 1e-9);
    const auto units = runtime->pumpUnits();
    advanceAndDrain(0.002);
    EXPECT_EQ(runtime->pumpUnits(), units + 1) << "one unit per shot";

    // From any thread, through the main queue.
    advanceAndDrain(0.034);
    std::thread([this] { runtime->schedulePump(0); }).join();
    const double before = dispatch::monotonicNow();
    dispatch::drainMain();
    EXPECT_NEAR(*runtime->pumpDeadline() - before, 0.033, 1e-9) << "fired at once, follow-up pending";
}

}  // namespace
}  // namespace velmora::chromium
