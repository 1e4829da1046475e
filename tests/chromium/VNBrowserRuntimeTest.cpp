// The runtime's start, profile roots, pump and shutdown, on a fake clock with
// a fake browser on the far side of a real pipe pair.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "ChromiumTestSupport.h"
#include "FakeChromium.h"
#include "base/SystemLog.h"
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

// What a fake Chromium sends for a page session: an event, and the events of
// a main-frame load that commits `url`.
Json pageEvent(const std::string& session, const char* method, Json params) {
    return Json{{"method", method}, {"sessionId", session}, {"params", std::move(params)}};
}
void pushCommit(std::vector<Json>& events, const std::string& session, const std::string& url) {
    const std::string target = session.substr(std::string("SESSION-").size());
    events.push_back(pageEvent(session, "Page.frameStartedLoading", Json{{"frameId", target}}));
    events.push_back(pageEvent(session, "Page.frameNavigated", Json{{"frame", Json{{"id", target}, {"url", url}}}}));
    events.push_back(pageEvent(session, "Page.frameStoppedLoading", Json{{"frameId", target}}));
}
// A history of two entries, at the second.
Json twoEntryHistory(const std::string& first, const std::string& second) {
    return Json{{"currentIndex", 1},
                {"entries", Json::array({Json{{"id", 7}, {"url", first}}, Json{{"id", 8}, {"url", second}}})}};
}

class RuntimeTableTest : public velmora::testing::FakeClockTest {
protected:
    void SetUp() override {
        FakeClockTest::SetUp();
        fake = FakeChromium::make();
        environment = velmora::testing::fakeEnvironment(scratch.path(), fake->launcher());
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
        ASSERT_TRUE(dispatch::runMainUntil([&] { return done; }, testing::kWaitBoundSeconds));
    }
    // A start comes up in the background: its first answer is awaited on the
    // main queue.
    static bool awaitStarted(VNBrowserRuntime& started) {
        return dispatch::runMainUntil([&] { return started.isStarted(); }, testing::kWaitBoundSeconds);
    }
    // The runtime again, whose launches wait for `mayGo` (a launch that takes
    // its time: a loaded machine, another launch first).
    void withHeldLaunches(dispatch::Semaphore& mayGo) {
        environment.launcher = [&mayGo, launcher = fake->launcher()](const VNBrowserLaunch& launch) {
            mayGo.wait();
            return launcher(launch);
        };
        runtime = VNBrowserRuntime::create(environment);
    }
    // The runtime again, on `chromium`, started.
    void restartOn(const std::shared_ptr<FakeChromium>& chromium) {
        environment.launcher = chromium->launcher();
        runtime = VNBrowserRuntime::create(environment);
        ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0);
        ASSERT_TRUE(awaitStarted(*runtime));
    }
    // Started, with the start's own traffic settled and the pump run.
    void startAndSettle() {
        ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0);
        ASSERT_TRUE(awaitStarted(*runtime));
        ASSERT_TRUE(dispatch::runMainUntil([&] { return fake->methods().size() >= 3; }, testing::kWaitBoundSeconds));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < 3; ++i) advanceAndDrain(0.034);
    }
    bool awaitNoSessionFolders() {
        return dispatch::runMainUntil([&] { return sessionFolders() == 0; }, testing::kWaitBoundSeconds);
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
    ASSERT_TRUE(awaitStarted(*runtime));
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
    EXPECT_EQ(sessionFolders(), 0u) << "the session folder is gone when the shutdown ends";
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
    ASSERT_TRUE(awaitStarted(*runtime));
    EXPECT_EQ(fake->launches(), 1);
}

// The screen Chromium reports of a monitor: its size, and its work area as
// insets from its edges, whatever the monitor's place on the desktop.
TEST(ChromiumScreenTest, TheScreenOfAMonitor) {
    using chromium::VNScreen;
    const struct {
        const char* name;
        platform::Screen monitor;
        VNScreen screen;
        const char* argument;
    } cases[] = {
        {"no panels", {{0, 0, 1600, 1000}, {0, 0, 1600, 1000}}, {1600, 1000, 0, 0, 0, 0}, "{0,0 1600x1000}"},
        {"a panel at the top, one at the left",
         {{0, 0, 1920, 1200}, {64, 27, 1856, 1173}},
         {1920, 1200, 64, 27, 0, 0},
         "{0,0 1920x1200 workAreaLeft=64 workAreaTop=27}"},
        {"right of another, a panel at the bottom",
         {{1920, 0, 1280, 1024}, {1920, 0, 1280, 976}},
         {1280, 1024, 0, 0, 0, 48},
         "{0,0 1280x1024 workAreaBottom=48}"},
        {"left of the primary one, a panel on the right",
         {{-1440, -100, 1440, 900}, {-1440, -100, 1400, 900}},
         {1440, 900, 0, 0, 40, 0},
         "{0,0 1440x900 workAreaRight=40}"},
        {"fractional points", {{0, 0, 1366.4, 767.6}, {0, 24.4, 1366.4, 743.2}}, {1366, 768, 0, 24, 0, 0},
         "{0,0 1366x768 workAreaTop=24}"},
        {"a work area reaching past the monitor",
         {{0, 0, 1600, 1000}, {-50, 30, 1700, 2000}},
         {1600, 1000, 0, 30, 0, 0},
         "{0,0 1600x1000 workAreaTop=30}"},
        {"a work area on another monitor", {{0, 0, 1600, 1000}, {1600, 0, 1280, 800}}, {1600, 1000, 0, 0, 0, 0},
         "{0,0 1600x1000}"},
        {"an empty work area", {{0, 0, 1600, 1000}, {0, 0, 0, 0}}, {1600, 1000, 0, 0, 0, 0}, "{0,0 1600x1000}"},
        {"a monitor with no size", {{0, 0, 0, 0}, {0, 0, 0, 0}}, {}, "{0,0 1920x1080}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VNScreen screen = VNScreen::of(c.monitor);
        EXPECT_EQ(screen, c.screen);
        EXPECT_EQ(screen.argument(), std::string("--screen-info=") + c.argument);
    }
    const Json update = VNScreen::of(cases[1].monitor).update("7");
    EXPECT_EQ(update, (Json{{"screenId", "7"},
                            {"left", 0},
                            {"top", 0},
                            {"width", 1920},
                            {"height", 1200},
                            {"workAreaInsets", Json{{"top", 27}, {"left", 64}, {"bottom", 0}, {"right", 0}}}}));
}

TEST_F(RuntimeTableTest, WhatChromiumIsStartedWith) {
    runtime = VNBrowserRuntime::create(environment);
    ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0);
    ASSERT_TRUE(awaitStarted(*runtime));
    const auto launch = fake->lastLaunch();
    const auto session = runtime->sessionFolder();
    EXPECT_EQ(launch.executable, "/bin/true");
    std::vector<std::string> expected = {"--headless", "--remote-debugging-pipe", "--user-data-dir=" + session.string(),
                                         "--no-first-run", "--enable-gpu", "--disable-quic",
                                         "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                                         "--password-store=basic", "--use-mock-keychain",
                                         "--disable-blink-features=AutomationControlled", "--deny-permission-prompts",
                                         "--auto-reject-capture", "--screen-info={0,0 1920x1080}",
                                         "--enable-unsafe-extension-debugging",
                                         "--blink-settings=primaryPointerType=4,availablePointerTypes=4,"
                                         "primaryHoverType=2,availableHoverTypes=2",
                                         "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync", "--disable-domain-reliability",
                                         "--disable-client-side-phishing-detection", "--disable-default-apps",
                                         "--no-default-browser-check", "--no-pings",
                                         "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter,"
                                         "Translate,AutofillServerCommunication,CertificateTransparencyComponentUpdater",
                                         "--component-updater=url-source=http://127.0.0.1:9",
                                         "--gaia-url=http://127.0.0.1:9"};
    if (::geteuid() == 0) expected.push_back("--no-sandbox");
    expected.push_back("about:blank");
    EXPECT_EQ(launch.arguments, expected);
    EXPECT_EQ(launch.logFile, session / "chromium.log");
    EXPECT_EQ(session.parent_path(), environment.temporaryFolder);
    EXPECT_EQ(session.filename().string().rfind("velmora-browser-session-", 0), 0u);
    const std::string uuid = session.filename().string().substr(24);
    EXPECT_TRUE(uuid::isValid(uuid));
    EXPECT_EQ(uuid, [&] { std::string u = uuid; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }());

    // The profile every context derives from asks no web service about
    // failed pages and fetches no spelling dictionary.
    const auto preferences = files::readBounded(session / "Default" / "Preferences", 4096);
    ASSERT_TRUE(preferences.ok());
    const Json read = json::parse(*preferences).value_or(Json());
    EXPECT_EQ(read["alternate_error_pages"]["enabled"], false) << *preferences;
    EXPECT_EQ(read["browser"]["enable_spellchecking"], false) << *preferences;
    EXPECT_EQ(modeOf(session / "Default"), 0700u);
    EXPECT_EQ(modeOf(session / "Default" / "Preferences"), 0600u);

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

// The client hints pages get: the brands Chromium gave, each with its full
// version (the engine's own with the engine's version), whatever else
// Chromium sent dropped.
TEST(WindowedUserAgentMetadataTest, TheBrandsChromiumGaveWithTheirFullVersions) {
    const struct {
        const char* name;
        Json brands;
        Json expectedFull;  // null: no brands given, Chromium keeps its own
    } cases[] = {
        {"engine and made-up brand",
         Json::array({Json{{"brand", "Not:A-Brand"}, {"version", "8"}}, Json{{"brand", "Chromium"}, {"version", "156"}}}),
         Json::array({Json{{"brand", "Not:A-Brand"}, {"version", "8.0.0.0"}},
                      Json{{"brand", "Chromium"}, {"version", "156.0.8078.149"}}})},
        {"invalid entries dropped",
         Json::array({Json("Chromium"), Json{{"brand", "Chromium"}}, Json{{"brand", ""}, {"version", "1"}},
                      Json{{"brand", "Chromium"}, {"version", 156}}, Json{{"brand", "Chromium"}, {"version", "156"}}}),
         Json::array({Json{{"brand", "Chromium"}, {"version", "156.0.8078.149"}}})},
        {"none", Json::array(), Json()},
        {"not a list", Json{{"brand", "Chromium"}}, Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json metadata = windowedUserAgentMetadata(c.brands, "156.0.8078.149");
        if (c.expectedFull.is_null()) {
            EXPECT_FALSE(metadata.contains("brands"));
            EXPECT_FALSE(metadata.contains("fullVersionList"));
        } else {
            EXPECT_EQ(metadata["fullVersionList"], c.expectedFull);
            EXPECT_EQ(metadata["brands"].size(), c.expectedFull.size());
        }
        EXPECT_EQ(metadata["fullVersion"], "156.0.8078.149");
        EXPECT_EQ(metadata["platform"], "Linux");
        EXPECT_EQ(metadata["mobile"], false);
        EXPECT_FALSE(metadata["architecture"].get<std::string>().empty());
        EXPECT_FALSE(metadata["bitness"].get<std::string>().empty());
    }
}

TEST_F(RuntimeTableTest, ChromiumThatCannotStart) {
    environment.chromiumPath = path("no-such-chromium");
    auto missing = VNBrowserRuntime::create(environment);
    EXPECT_EQ(codeOf(missing->startWithProfilePath(path("root"))), 5);
    environment.chromiumPath = path("not-executable");
    std::ofstream(environment.chromiumPath) << "#!/bin/sh\n";
    EXPECT_EQ(codeOf(VNBrowserRuntime::create(environment)->startWithProfilePath(path("root"))), 5);
    EXPECT_EQ(fake->launches(), 0);
    EXPECT_EQ(sessionFolders(), 0u);

    // One runtime, as the application has: each failed start may be retried.
    std::shared_ptr<FakeChromium> current;
    std::mutex currentLock;
    environment.chromiumPath = "/bin/true";
    environment.launcher = [&](const VNBrowserLaunch& launch) {
        std::lock_guard lock(currentLock);
        return current->launcher()(launch);
    };
    runtime = VNBrowserRuntime::create(environment);
    auto attempt = [&](FakeChromium::Behaviour behaviour) {
        {
            std::lock_guard lock(currentLock);
            current = FakeChromium::make(behaviour);
        }
        EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0) << "the start itself is accepted";
        EXPECT_TRUE(runtime->isStarting());
        auto view = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
        EXPECT_TRUE(view.ok()) << "views may be made while it starts";
        EXPECT_TRUE(view.value()->navigate("https://example.com/").ok()) << "and queue their page";
        return view.ok() ? view.value() : nullptr;
    };
    auto endedAsLost = [&](const std::shared_ptr<VNBrowserEngineView>& view) {
        EXPECT_FALSE(runtime->isStarting());
        EXPECT_FALSE(runtime->isStarted());
        EXPECT_TRUE(view->engineLost());
        const auto state = json::parse(view->stateJSON());
        EXPECT_EQ((*state)["error"]["message"], "Chromium initialization failed") << view->stateJSON();
        EXPECT_EQ((*state)["isLoading"], false);
        EXPECT_TRUE(awaitNoSessionFolders());
    };

    // The browser exits before answering.
    auto view = attempt({.answerVersion = true, .exitAtOnce = true});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !runtime->isStarting(); }, testing::kWaitBoundSeconds));
    endedAsLost(view);

    // The browser cannot load the extension that refuses WebSockets: no page
    // ever runs without it, and the log says why.
    auto logged = std::make_shared<std::vector<std::string>>();
    setSystemLogSink([logged, &currentLock](LogLevel level, std::string_view message) {
        std::lock_guard lock(currentLock);
        if (level == LogLevel::Error) logged->emplace_back(message);
    });
    view = attempt({.refused = {"Extensions.loadUnpacked"}});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !runtime->isStarting(); }, testing::kWaitBoundSeconds));
    setSystemLogSink(nullptr);
    endedAsLost(view);
    ASSERT_EQ(logged->size(), 1u);
    EXPECT_NE(logged->front().find("refuses WebSockets (Extensions.loadUnpacked refused)"), std::string::npos)
        << logged->front();
    for (const std::string& method : current->methods()) {
        EXPECT_TRUE(method != "Target.createTarget" && method != "Page.navigate") << method;
    }

    // The browser never answers: the limit is a minute on the clock, however
    // long the machine takes to get there.
    view = attempt({.answerVersion = false});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return current->methods().size() == 1; }, testing::kWaitBoundSeconds));
    advanceAndDrain(VNBrowserRuntime::kStartTimeoutSeconds - 0.5);
    EXPECT_TRUE(runtime->isStarting()) << "still within its limit";
    EXPECT_FALSE(view->engineLost());
    advanceAndDrain(0.5);
    endedAsLost(view);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return current->exited(); }, testing::kWaitBoundSeconds)) << "the silent browser was killed";

    // The next try, a moment later (whatever the last browser left pending
    // has come due by then), comes up, and its view loads.
    advanceAndDrain(1.0);
    view = attempt({});
    ASSERT_TRUE(awaitStarted(*runtime));
    ASSERT_TRUE(dispatch::runMainUntil([&] {
        const auto methods = current->methods();
        return std::count(methods.begin(), methods.end(), "Page.navigate") == 1;
    }, testing::kWaitBoundSeconds)) << "the queued page is loaded once the engine is up";
    EXPECT_FALSE(view->engineLost());
    EXPECT_EQ(sessionFolders(), 1u);
}

// The brands follow from Chromium's version: they are read in a page of its
// own at the first start of each version only, not at each restart.
TEST_F(RuntimeTableTest, BrandsAreReadOncePerChromiumVersion) {
    environment.launcher = [this](const VNBrowserLaunch& launch) { return fake->launcher()(launch); };
    runtime = VNBrowserRuntime::create(environment);
    struct Case {
        const char* product;
        long reads;
    };
    const Case cases[] = {
        {"Chrome/156.0.1.2", 1},
        {"Chrome/156.0.1.2", 0},  // the same Chromium again
        {"Chrome/157.0.1.0", 1},  // another one (an update meanwhile)
        {"Chrome/157.0.1.0", 0},
    };
    for (const Case& c : cases) {
        fake = FakeChromium::make({.product = c.product});
        ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0) << c.product;
        ASSERT_TRUE(awaitStarted(*runtime)) << c.product;
        const auto methods = fake->methods();
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "Target.getTargets"), c.reads) << c.product;
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "Target.attachToTarget"), c.reads) << c.product;
        // It goes away, and is started again, as after a crash.
        fake->exit();
        ASSERT_TRUE(dispatch::runMainUntil([&] { return !runtime->isStarted(); }, testing::kWaitBoundSeconds));
    }
}

// A load Chromium answers as dropped (ERR_ABORTED) because a reload of its
// own took its place (after a sign-in nobody could answer, or an error
// page's reload), or one whose page that reload's page then covered, is asked
// for again, once; a load dropped for any other load stays dropped. Each
// case's view then loads a last page, once it heard all Chromium told of the
// loads before (each ends with a title): the addresses asked for up to it are
// all there were.
TEST_F(RuntimeTableTest, ALoadDroppedForChromiumsOwnReloadIsAskedForAgainOnce) {
    // What Chromium does at a view's n-th load.
    enum class At {
        Load,
        ReloadThenDrop,
        DropThenReload,
        DropThenOtherLoadThenReload,
        // Loaded, and a reload of Chromium's own, begun before or after the
        // answer, commits its page after the load's, or before it.
        ReloadThenLoadThenReloadsPage,
        LoadThenReloadThenReloadsPage,
        LoadThenReloadsPageThenLoadsPage,
    };
    struct Case {
        const char* label;
        std::vector<At> loads;  // then every load loads
        int askedTimes;         // how often the first address is asked for
    };
    const Case cases[] = {
        {"a reload of its own begins while the load is under way", {At::ReloadThenDrop}, 2},
        {"the load is answered as dropped before the reload begins", {At::DropThenReload}, 2},
        {"the load asked for again is dropped again", {At::ReloadThenDrop, At::ReloadThenDrop}, 2},
        {"the load asked for again is dropped again, the reload after", {At::DropThenReload, At::DropThenReload}, 2},
        {"dropped for another load, which a reload follows", {At::DropThenOtherLoadThenReload}, 1},
        {"a reload begun while the load is under way puts its page over it", {At::ReloadThenLoadThenReloadsPage}, 2},
        {"a reload begun after the answer puts its page over the load", {At::LoadThenReloadThenReloadsPage}, 2},
        {"the load asked for again is covered again", {At::LoadThenReloadThenReloadsPage,
                                                       At::LoadThenReloadThenReloadsPage}, 2},
        {"the reload's page comes first, the load's over it", {At::LoadThenReloadsPageThenLoadsPage}, 1},
        {"not dropped", {At::Load}, 1},
    };

    struct Plan {
        std::mutex lock;
        std::map<std::string, std::vector<At>> loads;         // by session
        std::map<std::string, std::vector<std::string>> asked;  // the addresses, by session
    };
    auto plan = std::make_shared<Plan>();
    fake = FakeChromium::make({.script = [plan](const Json& command, Json& result, std::vector<Json>& before,
                                                std::vector<Json>& after) {
        if (json::string(command, "method") != "Page.navigate") return;
        const std::string session = json::string(command, "sessionId").value_or("");
        const std::string target = session.substr(std::string("SESSION-").size());
        At at = At::Load;
        std::size_t count = 0;
        {
            std::lock_guard lock(plan->lock);
            auto& asked = plan->asked[session];
            asked.push_back(json::string(command["params"], "url").value_or(""));
            count = asked.size();
            const auto& loads = plan->loads[session];
            if (asked.size() <= loads.size()) at = loads[asked.size() - 1];
        }
        // Told last: the title says how many loads Chromium has told of.
        const Json told = {{"method", "Runtime.bindingCalled"},
                           {"sessionId", session},
                           {"params", Json{{"name", "__velmoraTitleChanged"}, {"payload", "told " + std::to_string(count)}}}};
        const auto started = [&](const char* type) {
            return Json{{"method", "Page.frameStartedNavigating"},
                        {"sessionId", session},
                        {"params", Json{{"frameId", target}, {"navigationType", type}, {"url", "https://other/"},
                                        {"loaderId", "STRAY"}}}};
        };
        // A commit of the load (its address) or of the reload (its error page).
        const auto navigated = [&](bool ours) {
            Json frame = {{"id", target}, {"loaderId", ours ? "OURS" : "STRAY"}};
            frame["url"] = ours ? json::string(command["params"], "url").value_or("") : "chrome-error://chromewebdata/";
            if (!ours) frame["unreachableUrl"] = "https://other/";
            return Json{{"method", "Page.frameNavigated"}, {"sessionId", session}, {"params", Json{{"frame", frame}}}};
        };
        const Json stopped = {{"method", "Page.frameStoppedLoading"},
                              {"sessionId", session},
                              {"params", Json{{"frameId", target}}}};
        switch (at) {
            case At::Load:
                result = Json{{"frameId", target}, {"loaderId", "LOADER"}};
                after.push_back(stopped);
                after.push_back(told);
                return;
            case At::ReloadThenLoadThenReloadsPage:
            case At::LoadThenReloadThenReloadsPage:
            case At::LoadThenReloadsPageThenLoadsPage:
                result = Json{{"frameId", target}, {"loaderId", "OURS"}};
                (at == At::ReloadThenLoadThenReloadsPage ? before : after).push_back(started("reload"));
                if (at == At::LoadThenReloadsPageThenLoadsPage) {
                    after.push_back(navigated(false));
                    after.push_back(navigated(true));
                } else {
                    after.push_back(navigated(true));
                    after.push_back(navigated(false));
                }
                after.push_back(stopped);
                after.push_back(told);
                return;
            case At::ReloadThenDrop: before.push_back(started("reload")); break;
            case At::DropThenReload: after.push_back(started("reload")); break;
            case At::DropThenOtherLoadThenReload:
                after.push_back(started("differentDocument"));
                after.push_back(started("reload"));
                break;
        }
        after.push_back(told);
        result = Json{{"frameId", target}, {"errorText", "net::ERR_ABORTED"}};
    }});
    ASSERT_NO_FATAL_FAILURE(restartOn(fake));

    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
        ASSERT_TRUE(created.ok());
        auto view = created.value();
        const std::string session = "SESSION-TARGET" + std::to_string(++number);
        {
            std::lock_guard lock(plan->lock);
            plan->loads[session] = c.loads;
        }
        const std::string address = "https://" + uuid::make().substr(0, 8) + ".example/" + uuid::make();
        const std::string last = "https://example.org/" + uuid::make();
        ASSERT_TRUE(view->navigate(address).ok());
        const auto state = [&] { return json::parse(view->stateJSON()).value_or(Json()); };
        // Every load ends, dropped or not, and all Chromium told of it was heard.
        ASSERT_TRUE(dispatch::runMainUntil([&] {
            std::lock_guard lock(plan->lock);
            const std::size_t asked = plan->asked[session].size();
            const Json now = state();
            return asked >= static_cast<std::size_t>(c.askedTimes) && now["isLoading"] == false &&
                   now["title"] == "told " + std::to_string(asked);
        }, testing::kWaitBoundSeconds)) << view->stateJSON();
        ASSERT_TRUE(view->navigate(last).ok());
        ASSERT_TRUE(dispatch::runMainUntil([&] {
            const Json now = state();
            return now["url"] == last && now["isLoading"] == false;
        }, testing::kWaitBoundSeconds)) << view->stateJSON();

        std::vector<std::string> expected(static_cast<std::size_t>(c.askedTimes), address);
        expected.push_back(last);
        std::lock_guard lock(plan->lock);
        EXPECT_EQ(plan->asked[session], expected);
        view->close();
    }
}

// Every order in which Chromium may tell what became of a load asked for: the
// reply to the command, the load's start, a redirect, its commit or its error
// page, and a reload of Chromium's own of the page before (which may take the
// load's place, or put its page over the load's). Whatever the order, the load
// ends in its page or its error: the tab is never left loading, and never
// settles, error-free, on the page before. Pages say which they are by their
// title.
TEST_F(RuntimeTableTest, EveryOrderOfALoadsEventsEndsInItsPageOrItsError) {
    const std::string warmUp = "http://warm-up.example/";
    const std::string address = "http://asked.example/";
    const std::string redirected = "http://asked.example/moved";
    enum class Unit {
        Reply, Start, Redirect, Commit, Aborted, Failed, ErrorPage, ReloadStart, ReloadCommit, ReloadFailed,
        ReloadErrorPage, Stop,
    };
    static constexpr const char* kUnitNames[] = {
        "reply", "start", "redirect", "commit", "aborted", "failed", "error-page", "reload-start", "reload-commit",
        "reload-failed", "reload-error-page", "stop",
    };
    struct Scenario {
        const char* label;
        std::vector<Unit> units;
        std::vector<std::pair<Unit, Unit>> before;  // what Chromium always tells first
        Json reply;
        std::string page;    // where the tab ends, or
        std::string error;   // the error it ends in
        bool again = false;  // the load asked for again meets the same order
    };
    using U = Unit;
    const std::vector<std::pair<Unit, Unit>> loads = {{U::Start, U::Commit}, {U::Commit, U::Stop}};
    const auto with = [](std::vector<std::pair<Unit, Unit>> pairs, std::vector<std::pair<Unit, Unit>> more) {
        pairs.insert(pairs.end(), more.begin(), more.end());
        return pairs;
    };
    const Json answered = {{"loaderId", "OURS"}};
    const Scenario scenarios[] = {
        {"it loads", {U::Reply, U::Start, U::Commit, U::Stop}, loads, answered, address, ""},
        {"it is redirected", {U::Reply, U::Start, U::Redirect, U::Commit, U::Stop},
         with(loads, {{U::Start, U::Redirect}, {U::Redirect, U::Commit}}), answered, redirected, ""},
        {"it fails to an error page", {U::Reply, U::Start, U::Failed, U::ErrorPage, U::Stop},
         {{U::Start, U::Failed}, {U::Failed, U::ErrorPage}, {U::ErrorPage, U::Stop}},
         Json{{"loaderId", "OURS"}, {"errorText", "net::ERR_PROXY_CONNECTION_FAILED"}}, "",
         "net::ERR_PROXY_CONNECTION_FAILED"},
        {"the reload's page covers the load's", {U::Reply, U::Start, U::Commit, U::ReloadStart, U::ReloadCommit, U::Stop},
         with(loads, {{U::ReloadStart, U::Commit}, {U::ReloadStart, U::ReloadCommit}, {U::Commit, U::ReloadCommit},
                      {U::ReloadCommit, U::Stop}}),
         answered, address, ""},
        {"the reload's page comes first, the load's over it",
         {U::Reply, U::Start, U::Commit, U::ReloadStart, U::ReloadCommit, U::Stop},
         with(loads, {{U::ReloadStart, U::ReloadCommit}, {U::ReloadCommit, U::Commit}}), answered, address, ""},
        {"the reload's error page covers the load's",
         {U::Reply, U::Start, U::Commit, U::ReloadStart, U::ReloadFailed, U::ReloadErrorPage, U::Stop},
         with(loads, {{U::ReloadStart, U::Commit}, {U::ReloadStart, U::ReloadFailed}, {U::ReloadFailed, U::ReloadErrorPage},
                      {U::Commit, U::ReloadErrorPage}, {U::ReloadErrorPage, U::Stop}}),
         answered, address, ""},
        {"the reload takes the load's place", {U::Reply, U::Start, U::ReloadStart, U::Aborted, U::ReloadCommit, U::Stop},
         {{U::Start, U::Reply}, {U::Start, U::ReloadStart}, {U::ReloadStart, U::Aborted}, {U::ReloadStart, U::ReloadCommit},
          {U::Aborted, U::Stop}, {U::ReloadCommit, U::Stop}},
         Json{{"loaderId", "OURS"}, {"errorText", "net::ERR_ABORTED"}}, address, ""},
        {"the reload's page covers the load's, asked for again too",
         {U::Reply, U::Start, U::Commit, U::ReloadStart, U::ReloadCommit, U::Stop},
         with(loads, {{U::ReloadStart, U::Commit}, {U::ReloadStart, U::ReloadCommit}, {U::Commit, U::ReloadCommit},
                      {U::ReloadCommit, U::Stop}}),
         answered, "", "net::ERR_ABORTED", true},
        {"Chromium refuses the load", {U::Reply}, {}, Json{{"refused", "Cannot navigate to invalid URL"}}, "",
         "Chromium refused to open the page: Cannot navigate to invalid URL"},
        {"Chromium refuses the load without a reason", {U::Reply}, {}, Json{{"refused", ""}}, "",
         "Chromium refused to open the page: no reason given"},
    };

    // Each view's first load is the warm-up page; its second plays `order`,
    // and so does the third (asked again) where the scenario says so; any
    // other loads at once. A screencast the test stops comes after everything
    // Chromium sent before it, and says so by a title.
    struct Plan {
        std::mutex lock;
        std::map<std::string, std::vector<Unit>> orders;  // by session
        std::map<std::string, int> asked;
        Json reply;
        bool again = false;
        std::string committed;  // the address the load's page commits at
    };
    auto plan = std::make_shared<Plan>();
    fake = FakeChromium::make(
        {.script = [plan, warmUp, address, redirected](const Json& command, Json& result, std::vector<Json>&,
                                                       std::vector<Json>& after) {
             const std::string method = json::string(command, "method").value_or("");
             const std::string session = json::string(command, "sessionId").value_or("");
             if (session.empty()) return;
             const std::string target = session.substr(std::string("SESSION-").size());
             const auto event = [&](const char* name, Json params) {
                 return Json{{"method", name}, {"sessionId", session}, {"params", std::move(params)}};
             };
             const auto title = [&](const std::string& text) {
                 return event("Runtime.bindingCalled", Json{{"name", "__velmoraTitleChanged"}, {"payload", text}});
             };
             const auto commit = [&](const std::string& loader, const std::string& url, const std::string& shown) {
                 Json frame = {{"id", target}, {"loaderId", loader}, {"url", url}};
                 after.push_back(event("Page.frameNavigated", Json{{"frame", frame}}));
                 after.push_back(title(shown));
             };
             const auto errorPage = [&](const std::string& loader, const std::string& failed) {
                 Json frame = {{"id", target}, {"loaderId", loader}, {"url", "chrome-error://chromewebdata/"},
                               {"unreachableUrl", failed}};
                 after.push_back(event("Page.frameNavigated", Json{{"frame", frame}}));
                 after.push_back(title("Error"));
             };
             const auto start = [&](const char* type, const std::string& loader, const std::string& url) {
                 after.push_back(event("Page.frameStartedNavigating",
                                       Json{{"frameId", target}, {"url", url}, {"loaderId", loader}, {"navigationType", type}}));
                 after.push_back(event("Network.requestWillBeSent",
                                       Json{{"requestId", loader}, {"loaderId", loader}, {"type", "Document"},
                                            {"frameId", target}, {"request", Json{{"url", url}}}}));
                 after.push_back(event("Page.frameStartedLoading", Json{{"frameId", target}}));
             };
             const auto failed = [&](const std::string& loader, const char* error) {
                 after.push_back(event("Network.loadingFailed", Json{{"requestId", loader}, {"errorText", error}}));
             };
             const auto stop = [&] { after.push_back(event("Page.frameStoppedLoading", Json{{"frameId", target}})); };
             std::lock_guard lock(plan->lock);
             if (method == "Page.stopScreencast") {
                 after.push_back(title("probe " + std::to_string(json::integer(command, "id").value_or(0))));
                 return;
             }
             if (method != "Page.navigate") return;
             const std::string url = json::string(command["params"], "url").value_or("");
             const int asked = ++plan->asked[session];
             const std::string loader = "LOADER-" + std::to_string(asked);
             if (asked != 2 && !(asked == 3 && plan->again)) {
                 result = Json{{"frameId", target}, {"loaderId", loader}};
                 start("differentDocument", loader, url);
                 commit(loader, url, url == warmUp ? "Plain warm-up" : "Page");
                 stop();
                 return;
             }
             for (const Unit unit : plan->orders[session]) {
                 switch (unit) {
                     case Unit::Reply: {
                         if (const auto refused = json::string(plan->reply, "refused")) {
                             after.push_back(Json{{"id", json::integer(command, "id").value_or(0)},
                                                  {"sessionId", session},
                                                  {"error", Json{{"code", -32000}, {"message", *refused}}}});
                             break;
                         }
                         Json reply = plan->reply;
                         reply["frameId"] = target;
                         after.push_back(Json{{"id", json::integer(command, "id").value_or(0)},
                                              {"sessionId", session}, {"result", reply}});
                         break;
                     }
                     case Unit::Start: start("differentDocument", "OURS", url); break;
                     case Unit::Redirect:
                         after.push_back(event("Network.requestWillBeSent",
                                               Json{{"requestId", "OURS"}, {"loaderId", "OURS"}, {"type", "Document"},
                                                    {"frameId", target}, {"request", Json{{"url", redirected}}},
                                                    {"redirectResponse", Json{{"url", url}, {"status", 302}}}}));
                         break;
                     case Unit::Commit: commit("OURS", plan->committed, "Page"); break;
                     case Unit::Aborted: failed("OURS", "net::ERR_ABORTED"); break;
                     case Unit::Failed: failed("OURS", "net::ERR_PROXY_CONNECTION_FAILED"); break;
                     case Unit::ErrorPage: errorPage("OURS", url); break;
                     case Unit::ReloadStart: start("reload", "STRAY", warmUp); break;
                     case Unit::ReloadCommit: commit("STRAY", warmUp, "Plain warm-up"); break;
                     case Unit::ReloadFailed: failed("STRAY", "net::ERR_TUNNEL_CONNECTION_FAILED"); break;
                     case Unit::ReloadErrorPage: errorPage("STRAY", warmUp); break;
                     case Unit::Stop: stop(); break;
                 }
             }
         },
         .withheld = [plan](const Json& command) {
             std::lock_guard lock(plan->lock);
             return json::string(command, "method") == "Page.navigate" &&
                    (plan->asked[json::string(command, "sessionId").value_or("")] == 2 ||
                     (plan->asked[json::string(command, "sessionId").value_or("")] == 3 && plan->again));
         }});
    ASSERT_NO_FATAL_FAILURE(restartOn(fake));

    for (const Scenario& scenario : scenarios) {
        // Every order of its units that keeps what Chromium always tells first.
        std::vector<Unit> order = scenario.units;
        std::sort(order.begin(), order.end());
        int orders = 0;
        do {
            const auto at = [&](Unit unit) { return std::find(order.begin(), order.end(), unit) - order.begin(); };
            if (!std::all_of(scenario.before.begin(), scenario.before.end(),
                             [&](const auto& pair) { return at(pair.first) < at(pair.second); })) {
                continue;
            }
            ++orders;
            std::string told;
            for (const Unit unit : order) told += std::string(" ") + kUnitNames[static_cast<int>(unit)];
            SCOPED_TRACE(std::string(scenario.label) + ", told:" + told);
            // The page each state shows, by its title, and every state that
            // ended loading without an error on any page but the one asked.
            struct Watch {
                bool watching = false;
                std::string shown;
                std::string lastProbe;
                std::function<void()> probed;
                std::vector<std::string> wrongEnds;
            };
            auto watch = std::make_shared<Watch>();
            const bool toPage = !scenario.page.empty();
            auto created = runtime->createBrowser(
                host, platform::Rect{0, 0, 100, 100}, path("root/a"), [watch, toPage](const std::string& stateJSON) {
                    const Json state = json::parse(stateJSON).value_or(Json());
                    const std::string title = json::string(state, "title").value_or("");
                    if (!title.starts_with("probe")) {
                        watch->shown = title;
                    } else if (title != watch->lastProbe) {
                        watch->lastProbe = title;
                        if (watch->probed) watch->probed();
                    }
                    const bool ended = state.value("isLoading", true) == false && state.value("error", Json()).empty();
                    if (watch->watching && ended && (watch->shown != "Page" || !toPage)) {
                        watch->wrongEnds.push_back(stateJSON);
                    }
                });
            ASSERT_TRUE(created.ok());
            auto view = created.value();
            const auto state = [&] { return json::parse(view->stateJSON()).value_or(Json()); };
            ASSERT_TRUE(view->navigate(warmUp).ok());
            ASSERT_TRUE(dispatch::runMainUntil([&] { return watch->shown == "Plain warm-up" && state()["isLoading"] == false; },
                                               testing::kWaitBoundSeconds)) << view->stateJSON();
            std::string session;
            {
                // The new view's session is the one with one load so far.
                std::lock_guard lock(plan->lock);
                plan->reply = scenario.reply;
                plan->again = scenario.again;
                plan->committed = scenario.page == redirected ? redirected : address;
                for (const auto& [name, count] : plan->asked) {
                    plan->orders[name] = count == 1 ? order : std::vector<Unit>{};
                    if (count == 1) session = name;
                }
            }
            watch->watching = true;
            ASSERT_TRUE(view->navigate(address).ok());
            // A probe (a screencast started and stopped) goes after whatever
            // the view asked of Chromium, and Chromium tells its title after
            // all it told before: two probes in a row with no load asked
            // between them saw everything told.
            const auto asks = [&] {
                std::lock_guard lock(plan->lock);
                return plan->asked[session];
            };
            std::vector<int> asksAtProbes;
            const auto probe = [&] {
                view->setVisible(true);
                view->setVisible(false);
            };
            watch->probed = [&] { asksAtProbes.push_back(asks()); };
            probe();
            std::size_t probes = 0;
            ASSERT_TRUE(dispatch::runMainUntil([&] {
                if (asksAtProbes.size() == probes) return false;
                probes = asksAtProbes.size();
                if (probes >= 2 && asksAtProbes[probes - 1] == asksAtProbes[probes - 2]) return true;
                probe();
                return false;
            }, testing::kWaitBoundSeconds)) << view->stateJSON();
            watch->probed = nullptr;
            watch->watching = false;
            const Json now = state();
            EXPECT_EQ(now["isLoading"], false) << view->stateJSON();
            if (scenario.page.empty()) {
                EXPECT_EQ(json::string(now.value("error", Json()), "message").value_or(""), scenario.error) << view->stateJSON();
            } else {
                EXPECT_EQ(watch->shown, "Page") << view->stateJSON();
                EXPECT_EQ(now["url"], scenario.page) << view->stateJSON();
                EXPECT_TRUE(now.value("error", Json()).empty()) << view->stateJSON();
            }
            EXPECT_TRUE(watch->wrongEnds.empty()) << "ended on another page: " << watch->wrongEnds.front();
            view->close();
        } while (std::next_permutation(order.begin(), order.end()));
        if (scenario.units.size() > 1) {
            EXPECT_GT(orders, 1) << scenario.label;
        }
    }
}

// Chromium answers a load once its server answered, however slow: until
// then, a stop of the page before is no end of it, a minute on or more, and
// the load still ends in its page.
TEST_F(RuntimeTableTest, ALoadWhoseServerAnswersAMinuteLateEndsInItsPage) {
    const std::string address = "http://slow.example/";
    struct Withheld {
        std::mutex lock;
        std::vector<Json> navigations;
    };
    auto withheld = std::make_shared<Withheld>();
    fake = FakeChromium::make({.withheld = [withheld, address](const Json& command) {
        if (json::string(command, "method") != "Page.navigate" || json::string(command["params"], "url") != address) {
            return false;
        }
        std::lock_guard lock(withheld->lock);
        withheld->navigations.push_back(command);
        return true;
    }});
    ASSERT_NO_FATAL_FAILURE(restartOn(fake));
    velmora::testing::StateLog state;
    auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), state.handler());
    ASSERT_TRUE(created.ok());
    auto view = created.value();
    ASSERT_TRUE(view->navigate("http://warm-up.example/").ok());
    ASSERT_TRUE(dispatch::runMainUntil([&] { return state.url() == "http://warm-up.example/" && !state.loading(); },
                                       testing::kWaitBoundSeconds));
    ASSERT_TRUE(view->navigate(address).ok());
    const auto asked = [&]() -> std::optional<Json> {
        std::lock_guard lock(withheld->lock);
        if (withheld->navigations.empty()) return std::nullopt;
        return withheld->navigations.front();
    };
    ASSERT_TRUE(dispatch::runMainUntil([&] { return asked().has_value(); }, testing::kWaitBoundSeconds));
    const Json command = *asked();
    const std::string session = json::string(command, "sessionId").value_or("");
    const std::string frame = session.substr(std::string("SESSION-").size());
    const auto event = [&](const char* name, Json params) {
        return Json{{"method", name}, {"sessionId", session}, {"params", std::move(params)}};
    };
    // A minute passes; the page before stops what it still loaded.
    advanceAndDrain(60);
    fake->send(event("Page.frameStoppedLoading", Json{{"frameId", frame}}));
    fake->send(event("Runtime.bindingCalled", Json{{"name", "__velmoraTitleChanged"}, {"payload", "stopped"}}));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return json::string(state.state(), "title") == "stopped"; },
                                       testing::kWaitBoundSeconds));
    EXPECT_TRUE(state.loading()) << "ended on the page before: " << state.state();
    // The server answers: the load commits, and the tab is its page.
    fake->send(Json{{"id", json::integer(command, "id").value_or(0)},
                    {"sessionId", session},
                    {"result", Json{{"frameId", frame}, {"loaderId", "SLOW"}}}});
    fake->send(event("Page.frameStartedLoading", Json{{"frameId", frame}}));
    fake->send(event("Page.frameNavigated", Json{{"frame", Json{{"id", frame}, {"loaderId", "SLOW"}, {"url", address}}}}));
    fake->send(event("Page.frameStoppedLoading", Json{{"frameId", frame}}));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return state.url() == address && !state.loading(); },
                                       testing::kWaitBoundSeconds))
        << state.state();
    EXPECT_FALSE(state.errorCode()) << state.state();
    view->close();
}

// The page's window is what a Chromium window around the surface measures,
// at any zoom: a zoom lays the page out at the surface's size divided by it
// and draws it at that factor, and leaves the window as it was. Once
// Chromium answers the new metrics, however late, the page's media queries
// are evaluated anew (Chromium does not for an override), so that a page
// watching its resolution hears of the zoom. A resize at an unchanged zoom
// does not ask for that: the resize tells the page.
TEST_F(RuntimeTableTest, AZoomChangesThePageAndNotItsWindow) {
    struct Case {
        long zoom;
        Json page;  // the page's metrics, or null where the window alone sizes it
    };
    const Case cases[] = {
        {125, Json{{"width", 80}, {"height", 80}, {"deviceScaleFactor", 1.25}}},
        {200, Json{{"width", 50}, {"height", 50}, {"deviceScaleFactor", 2.0}}},
        {50, Json{{"width", 200}, {"height", 200}, {"deviceScaleFactor", 0.5}}},
        {100, nullptr},
    };
    struct Seen {
        std::mutex lock;
        std::vector<Json> bounds;
        Json page;
        std::vector<Json> metrics;  // the commands of the metrics, not answered yet
        std::vector<Json> media;    // the page's media as the view asked for them
    };
    auto seen = std::make_shared<Seen>();
    const auto isMetrics = [](const Json& command) {
        const std::string method = json::string(command, "method").value_or("");
        return method == "Emulation.setDeviceMetricsOverride" || method == "Emulation.clearDeviceMetricsOverride";
    };
    auto script = [seen](const Json& command, Json& result, std::vector<Json>&, std::vector<Json>& after) {
        const std::string method = json::string(command, "method").value_or("");
        const std::string session = json::string(command, "sessionId").value_or("");
        const Json params = json::object(command, "params") ? command["params"] : Json::object();
        std::lock_guard lock(seen->lock);
        if (method == "Browser.getWindowForTarget") {
            result = Json{{"windowId", 1}};
        } else if (method == "Browser.setWindowBounds") {
            seen->bounds.push_back(params.value("bounds", Json()));
        } else if (method == "Emulation.setDeviceMetricsOverride") {
            seen->page = Json{{"width", params["width"]}, {"height", params["height"]},
                              {"deviceScaleFactor", params["deviceScaleFactor"]}};
            seen->metrics.push_back(command);
        } else if (method == "Emulation.clearDeviceMetricsOverride") {
            seen->page = nullptr;
            seen->metrics.push_back(command);
        } else if (method == "Emulation.setEmulatedMedia") {
            seen->media.push_back(params);
        } else if (method == "Page.navigate") {
            result = Json{{"frameId", session.substr(std::string("SESSION-").size())},
                          {"loaderId", "LOADER"}};
            pushCommit(after, session, json::string(params, "url").value_or(""));
        }
    };
    fake = FakeChromium::make({.script = script, .withheld = isMetrics});
    ASSERT_NO_FATAL_FAILURE(restartOn(fake));
    auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
    ASSERT_TRUE(created.ok());
    auto view = created.value();
    const std::string address = "https://zoom.example/";
    ASSERT_TRUE(view->navigate(address).ok());
    ASSERT_TRUE(dispatch::runMainUntil([&] {
        const Json now = json::parse(view->stateJSON()).value_or(Json());
        return now["url"] == address && now["isLoading"] == false;
    }, testing::kWaitBoundSeconds)) << view->stateJSON();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        std::size_t placed = 0;
        std::size_t reevaluated = 0;
        {
            std::lock_guard lock(seen->lock);
            placed = seen->bounds.size();
            reevaluated = seen->media.size();
            seen->metrics.clear();
        }
        view->setZoomPercent(c.zoom);
        ASSERT_TRUE(dispatch::runMainUntil([&] {
            std::lock_guard lock(seen->lock);
            return seen->bounds.size() > placed && !seen->metrics.empty();
        }, testing::kWaitBoundSeconds));
        Json metrics;
        {
            std::lock_guard lock(seen->lock);
            const Json& bounds = seen->bounds.back();
            EXPECT_EQ(bounds["width"], 100) << bounds.dump();
            EXPECT_EQ(bounds["height"], 100 + VNBrowserView::kWindowChromeHeight) << bounds.dump();
            EXPECT_EQ(seen->page, c.page);
            // The metrics are not in force before Chromium answers them.
            EXPECT_EQ(seen->media.size(), reevaluated);
            metrics = seen->metrics.front();
        }
        // Everything else the view has to say about the zoom is said by now.
        dispatch::drainMain();
        {
            std::lock_guard lock(seen->lock);
            EXPECT_EQ(seen->media.size(), reevaluated) << "media evaluated before the metrics were in force";
        }
        fake->send(Json{{"id", metrics["id"]}, {"sessionId", metrics["sessionId"]}, {"result", Json::object()}});
        ASSERT_TRUE(dispatch::runMainUntil([&] {
            std::lock_guard lock(seen->lock);
            return seen->media.size() > reevaluated;
        }, testing::kWaitBoundSeconds)) << "the page's media queries were not evaluated anew";
        std::lock_guard lock(seen->lock);
        EXPECT_EQ(seen->media.back(), (Json{{"media", ""}, {"features", Json::array()}}));
    }

    // A resize at an unchanged zoom sizes the page anew at the same scale:
    // the resize tells the page, and its media are not evaluated anew. The
    // change of scale after it still is.
    const auto sentMetrics = [&](std::size_t placed) {
        std::lock_guard lock(seen->lock);
        return seen->bounds.size() > placed && !seen->metrics.empty();
    };
    // Forgets the metrics sent so far; how many windows were placed.
    const auto mark = [&] {
        std::lock_guard lock(seen->lock);
        seen->metrics.clear();
        return seen->bounds.size();
    };
    const auto mediaAsked = [&] {
        std::lock_guard lock(seen->lock);
        return seen->media.size();
    };
    const auto answer = [&] {
        std::lock_guard lock(seen->lock);
        const Json metrics = seen->metrics.front();
        fake->send(Json{{"id", metrics["id"]}, {"sessionId", metrics["sessionId"]}, {"result", Json::object()}});
        return metrics;
    };
    std::size_t placed = mark();
    std::size_t before = mediaAsked();
    view->setZoomPercent(125);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return sentMetrics(placed); }, testing::kWaitBoundSeconds));
    answer();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return mediaAsked() > before; }, testing::kWaitBoundSeconds));

    placed = mark();
    before = mediaAsked();
    view->setFrame(platform::Rect{0, 0, 200, 200});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return sentMetrics(placed); }, testing::kWaitBoundSeconds));
    const Json resized = answer();
    const Json resizedTo = resized.value("params", Json::object());
    EXPECT_EQ(json::string(resized, "method"), "Emulation.setDeviceMetricsOverride") << resized.dump();
    EXPECT_EQ(resizedTo.value("width", Json()), 160) << resized.dump();
    EXPECT_EQ(resizedTo.value("deviceScaleFactor", Json()), 1.25) << resized.dump();
    // The zoom's window is placed once Chromium answered a question it asks
    // after the resize's answer was written: by then that answer was handled.
    placed = mark();
    view->setZoomPercent(100);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return sentMetrics(placed); }, testing::kWaitBoundSeconds));
    dispatch::drainMain();
    EXPECT_EQ(mediaAsked(), before) << "a resize at the same scale evaluated the page's media anew";
    answer();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return mediaAsked() > before; }, testing::kWaitBoundSeconds))
        << "the page's media queries were not evaluated anew after the zoom";
    view->close();
}

// A load that a newer load, reload or history move replaced says nothing of
// the tab any more: neither the failure of its document (its request failed,
// or the policy refused where it redirects) nor its answer, even one that
// comes after the newer request committed. Chromium failed the older load
// before it read the newer request; the tab shows the newer page, and never
// the older one's error.
TEST_F(RuntimeTableTest, AnOlderLoadsAnswerNoLongerSpeaksForTheTab) {
    const std::string start = "https://start.example/";
    const std::string previous = "https://before.example/";
    const std::string older = "https://older.example/";
    const std::string newer = "https://newer.example/";
    struct Case {
        const char* label;
        const char* newerMethod;  // what the view asks of Chromium for the newer request
        std::function<void(VNBrowserEngineView&)> ask;
        std::string committed;  // where the newer request takes the page
    };
    const Case cases[] = {
        {"a newer load", "Page.navigate", [&](VNBrowserEngineView& view) { ASSERT_TRUE(view.navigate(newer).ok()); }, newer},
        {"a reload", "Page.reload", [](VNBrowserEngineView& view) { view.reload(); }, start},
        {"a move back", "Page.navigateToHistoryEntry", [](VNBrowserEngineView& view) { view.goBack(); }, previous},
    };

    // How the older load's document ends, told before anything of the newer
    // request: the events for the page's session `session`, frame `target`.
    struct Failure {
        const char* label;
        std::function<std::vector<Json>(const std::string& session, const std::string& target)> events;
    };
    const Failure failures[] = {
        {"its request failed",
         [](const std::string& session, const std::string&) {
             return std::vector<Json>{pageEvent(session, "Network.loadingFailed",
                                                Json{{"requestId", "DOCUMENT-OLDER"},
                                                     {"errorText", "net::ERR_TUNNEL_CONNECTION_FAILED"}})};
         }},
        {"the policy refused its redirect",
         [older](const std::string& session, const std::string& target) {
             return std::vector<Json>{pageEvent(
                 session, "Fetch.requestPaused",
                 Json{{"requestId", "PAUSED-OLDER"},
                      {"networkId", "DOCUMENT-OLDER"},
                      {"frameId", target},
                      {"resourceType", "Document"},
                      {"request", Json{{"url", older}}},
                      {"responseStatusCode", 302},
                      {"responseHeaders", Json::array({Json{{"name", "Location"}, {"value", "unknown-scheme:x"}}})}})};
         }},
    };

    // The fake begins the older load's document and leaves its answer for
    // later. At the newer request it fails that document (as Chromium tells
    // it, before anything of the newer request), then commits the newer
    // request, answers the older load with its failure, and tells a title
    // the test waits for.
    struct Plan {
        std::mutex lock;
        const Case* current = nullptr;
        const Failure* failure = nullptr;
        std::int64_t olderId = 0;
        std::string olderSession;
    };
    auto plan = std::make_shared<Plan>();
    const auto isOlder = [older](const Json& command) {
        const Json* params = json::object(command, "params");
        return json::string(command, "method") == "Page.navigate" && params && json::string(*params, "url") == older;
    };
    fake = FakeChromium::make(
        {.script = [plan, isOlder, start, previous](const Json& command, Json& result, std::vector<Json>& before,
                                                    std::vector<Json>& after) {
             const std::string method = json::string(command, "method").value_or("");
             const std::string session = json::string(command, "sessionId").value_or("");
             if (session.empty()) return;
             const std::string target = session.substr(std::string("SESSION-").size());
             std::lock_guard lock(plan->lock);
             if (method == "Page.getNavigationHistory") {
                 result = twoEntryHistory(previous, start);
                 return;
             }
             const auto title = [&](const char* text) {
                 return pageEvent(session, "Runtime.bindingCalled",
                                  Json{{"name", "__velmoraTitleChanged"}, {"payload", text}});
             };
             if (isOlder(command)) {
                 plan->olderId = json::integer(command, "id").value_or(0);
                 plan->olderSession = session;
                 after.push_back(pageEvent(session, "Network.requestWillBeSent",
                                           Json{{"requestId", "DOCUMENT-OLDER"},
                                                {"type", "Document"},
                                                {"frameId", target},
                                                {"request", Json{{"url", json::string(command["params"], "url").value_or("")}}}}));
                 after.push_back(title("older began"));
                 return;
             }
             if (method == "Page.navigate") {
                 result = Json{{"frameId", target}, {"loaderId", "LOADER-" + std::to_string(json::integer(command, "id").value_or(0))}};
             }
             if (method == "Page.navigate" || method == "Page.reload" || method == "Page.navigateToHistoryEntry") {
                 const bool newerRequest = plan->current && method == plan->current->newerMethod && plan->olderId != 0;
                 if (method == "Page.navigate" && !newerRequest) {
                     pushCommit(after, session, json::string(command["params"], "url").value_or(""));
                     return;
                 }
                 if (!newerRequest) return;
                 for (Json& event : plan->failure->events(session, target)) before.push_back(std::move(event));
                 pushCommit(after, session, plan->current->committed);
                 after.push_back(Json{{"id", plan->olderId},
                                      {"sessionId", plan->olderSession},
                                      {"result", Json{{"frameId", target},
                                                      {"loaderId", "LOADER-OLDER"},
                                                      {"errorText", "net::ERR_TUNNEL_CONNECTION_FAILED"}}}});
                 after.push_back(title("settled"));
                 plan->olderId = 0;
             }
         },
         .withheld = isOlder});
    ASSERT_NO_FATAL_FAILURE(restartOn(fake));

    for (const Failure& failure : failures) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", " + failure.label);
            // Every state told once the newer request was asked.
            bool asked = false;
            std::vector<Json> told;
            auto created = runtime->createBrowser(
                host, platform::Rect{0, 0, 100, 100}, path("root/a"), [&](const std::string& stateJSON) {
                    if (asked) told.push_back(json::parse(stateJSON).value_or(Json()));
                });
            ASSERT_TRUE(created.ok());
            auto view = created.value();
            const auto state = [&] { return json::parse(view->stateJSON()).value_or(Json()); };
            ASSERT_TRUE(view->navigate(start).ok());
            // Loaded, with a page to go back to.
            ASSERT_TRUE(dispatch::runMainUntil([&] {
                const Json now = state();
                return now["url"] == start && now["isLoading"] == false && now["canGoBack"] == true;
            }, testing::kWaitBoundSeconds)) << view->stateJSON();
            {
                std::lock_guard lock(plan->lock);
                plan->current = &c;
                plan->failure = &failure;
            }
            ASSERT_TRUE(view->navigate(older).ok());
            ASSERT_TRUE(
                dispatch::runMainUntil([&] { return state()["title"] == "older began"; }, testing::kWaitBoundSeconds))
                << view->stateJSON();
            asked = true;
            c.ask(*view);
            ASSERT_TRUE(
                dispatch::runMainUntil([&] { return state()["title"] == "settled"; }, testing::kWaitBoundSeconds))
                << view->stateJSON();
            const Json now = state();
            EXPECT_EQ(now["url"], c.committed) << view->stateJSON();
            EXPECT_EQ(now["error"], nullptr) << view->stateJSON();
            EXPECT_EQ(now["isLoading"], false) << view->stateJSON();
            for (const Json& shown : told) EXPECT_EQ(shown["error"], nullptr) << json::write(shown).value_or("");
            view->close();
            std::lock_guard lock(plan->lock);
            plan->current = nullptr;
        }
    }
}

// A move back that a load overtook before Chromium told the history leaves
// the page to that load: it never moves the page after it.
TEST_F(RuntimeTableTest, AHistoryMoveOvertakenByALoadLeavesThePageToIt) {
    const std::string start = "https://start.example/";
    const std::string newer = "https://newer.example/";
    const std::string last = "https://last.example/";
    fake = FakeChromium::make({.script = [start](const Json& command, Json& result, std::vector<Json>&,
                                                 std::vector<Json>& after) {
        const std::string method = json::string(command, "method").value_or("");
        const std::string session = json::string(command, "sessionId").value_or("");
        if (session.empty()) return;
        const std::string target = session.substr(std::string("SESSION-").size());
        if (method == "Page.getNavigationHistory") {
            result = twoEntryHistory("https://before.example/", start);
        } else if (method == "Page.navigate") {
            result = Json{{"frameId", target}, {"loaderId", "LOADER"}};
            pushCommit(after, session, json::string(command["params"], "url").value_or(""));
        } else if (method == "Page.navigateToHistoryEntry") {
            pushCommit(after, session, "https://before.example/");
        }
    }});
    ASSERT_NO_FATAL_FAILURE(restartOn(fake));
    auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
    ASSERT_TRUE(created.ok());
    auto view = created.value();
    const auto state = [&] { return json::parse(view->stateJSON()).value_or(Json()); };
    const auto loaded = [&](const std::string& url) {
        return dispatch::runMainUntil([&] {
            const Json now = state();
            return now["url"] == url && now["isLoading"] == false;
        }, testing::kWaitBoundSeconds);
    };
    ASSERT_TRUE(view->navigate(start).ok());
    ASSERT_TRUE(dispatch::runMainUntil([&] { return state()["canGoBack"] == true; }, testing::kWaitBoundSeconds));
    ASSERT_TRUE(loaded(start)) << view->stateJSON();
    // Asked together: the history's answer comes after the load was asked.
    view->goBack();
    ASSERT_TRUE(view->navigate(newer).ok());
    ASSERT_TRUE(loaded(newer)) << view->stateJSON();
    // Chromium reads its commands in order: whatever the view asked before
    // this last load reached it first.
    ASSERT_TRUE(view->navigate(last).ok());
    ASSERT_TRUE(loaded(last)) << view->stateJSON();
    const auto methods = fake->methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "Page.navigateToHistoryEntry"), 0);
    view->close();
}

// Chromium holds each new dedicated worker for the session whose
// auto-attachment covers it and now and then tells no session. A worker
// created and attached nowhere within kHeldWorkerSeconds is attached from
// the browser's session, adopted as a worker outside pages (sockets taken
// away, its own workers held) and let run; one that was attached is left
// alone.
TEST_F(RuntimeTableTest, AHeldWorkerNoSessionWasToldOfIsAttachedAndRun) {
    struct Seen {
        std::mutex lock;
        std::vector<std::pair<std::string, std::string>> commands;  // method, session
        std::vector<std::string> attachedTo;                        // workers asked for
    };
    auto seen = std::make_shared<Seen>();
    fake = FakeChromium::make({.script = [seen](const Json& command, Json& result, std::vector<Json>& before,
                                                std::vector<Json>& after) {
        const std::string method = json::string(command, "method").value_or("");
        const std::string session = json::string(command, "sessionId").value_or("");
        {
            std::lock_guard lock(seen->lock);
            seen->commands.emplace_back(method, session);
        }
        const auto created = [](const char* id) {
            return Json{{"method", "Target.targetCreated"},
                        {"params", Json{{"targetInfo", Json{{"targetId", id}, {"type", "worker"}, {"url", ""}}}}}};
        };
        if (method == "Target.setAutoAttach" && session.rfind("SESSION-TARGET", 0) == 0) {
            // The page's workers: one told of on the page's session, one not.
            after.push_back(created("WORKER-TOLD"));
            after.push_back(created("WORKER-HELD"));
            after.push_back(Json{{"method", "Target.attachedToTarget"},
                                 {"sessionId", session},
                                 {"params", Json{{"sessionId", "SESSION-TOLD"},
                                                 {"targetInfo", Json{{"targetId", "WORKER-TOLD"}, {"type", "worker"}}},
                                                 {"waitingForDebugger", true}}}});
        } else if (method == "Target.attachToTarget" &&
                   json::string(command["params"], "targetId").value_or("").rfind("WORKER", 0) == 0) {
            const std::string target = json::string(command["params"], "targetId").value_or("");
            {
                std::lock_guard lock(seen->lock);
                seen->attachedTo.push_back(target);
            }
            result = Json{{"sessionId", "SESSION-RESCUED"}};
            before.push_back(Json{{"method", "Target.attachedToTarget"},
                                  {"params", Json{{"sessionId", "SESSION-RESCUED"},
                                                  {"targetInfo", Json{{"targetId", target}, {"type", "worker"}}},
                                                  {"waitingForDebugger", false}}}});
        } else if (method == "Runtime.evaluate" && session == "SESSION-RESCUED") {
            result = Json{{"result", Json{{"type", "string"}, {"value", "undefinedundefined"}}}};
        }
    }});
    ASSERT_NO_FATAL_FAILURE(restartOn(fake));
    auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
    ASSERT_TRUE(created.ok());
    auto view = created.value();
    const auto sent = [&](const std::string& method, const std::string& session) {
        std::lock_guard lock(seen->lock);
        return std::find(seen->commands.begin(), seen->commands.end(), std::pair{method, session}) !=
               seen->commands.end();
    };
    // The told worker is adopted on its own session and let run.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return sent("Runtime.runIfWaitingForDebugger", "SESSION-TOLD"); },
                                       testing::kWaitBoundSeconds));
    advanceAndDrain(VNBrowserRuntime::kHeldWorkerSeconds - 0.5);
    {
        std::lock_guard lock(seen->lock);
        EXPECT_TRUE(seen->attachedTo.empty()) << "attached before its time";
    }
    advanceAndDrain(1.0);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return sent("Runtime.runIfWaitingForDebugger", "SESSION-RESCUED"); },
                                       testing::kWaitBoundSeconds));
    std::lock_guard lock(seen->lock);
    EXPECT_EQ(seen->attachedTo, std::vector<std::string>{"WORKER-HELD"});
    // Its rule first, then the run, on its session.
    std::vector<std::string> rescued;
    for (const auto& [method, session] : seen->commands) {
        if (session == "SESSION-RESCUED") rescued.push_back(method);
    }
    ASSERT_FALSE(rescued.empty());
    EXPECT_EQ(rescued.back(), "Runtime.runIfWaitingForDebugger");
    EXPECT_NE(std::find(rescued.begin(), rescued.end(), "Runtime.evaluate"), rescued.end());
    EXPECT_NE(std::find(rescued.begin(), rescued.end(), "Target.setAutoAttach"), rescued.end());
}

TEST_F(RuntimeTableTest, NothingWaitsForChromiumOnTheMainThread) {
    dispatch::Semaphore launchMayGo;
    withHeldLaunches(launchMayGo);
    ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0);
    EXPECT_TRUE(runtime->isStarting());
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0) << "the same root, while it starts";
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("other"))), 3);
    bool ticked = false;
    dispatch::main().async([&] { ticked = true; });
    dispatch::drainMain();
    EXPECT_TRUE(ticked) << "the main queue runs while Chromium starts";
    launchMayGo.signal();
    ASSERT_TRUE(awaitStarted(*runtime));
    EXPECT_EQ(fake->launches(), 1);

    // Shutting down: the main queue is free while the browser ends.
    bool done = false;
    runtime->shutdownWithCompletion([&] { done = true; });
    EXPECT_FALSE(done) << "the browser's end is waited for elsewhere";
    ASSERT_TRUE(dispatch::runMainUntil([&] { return done; }, testing::kWaitBoundSeconds));
    EXPECT_TRUE(fake->exited());
    EXPECT_EQ(sessionFolders(), 0u);
}

TEST_F(RuntimeTableTest, AShutdownWhileChromiumStartsEndsTheStart) {
    dispatch::Semaphore launchMayGo;
    withHeldLaunches(launchMayGo);
    ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0);
    auto view = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
    ASSERT_TRUE(view.ok());
    std::vector<int> order;
    runtime->shutdownWithCompletion([&] { order.push_back(1); });
    runtime->shutdownWithCompletion([&] { order.push_back(2); });
    EXPECT_EQ(runtime->viewCount(), 0u) << "its views end at once";
    EXPECT_EQ(json::boolean(*json::parse(view.value()->stateJSON()), "closed"), true);
    // The launch under way ends what it made.
    launchMayGo.signal();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return order.size() == 2; }, testing::kWaitBoundSeconds));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(dispatch::runMainUntil([&] { return fake->launches() == 1 && fake->exited(); }, testing::kWaitBoundSeconds));
    EXPECT_TRUE(awaitNoSessionFolders());
    EXPECT_FALSE(runtime->isStarted());
    EXPECT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 2) << "never again";
}

TEST_F(RuntimeTableTest, ShutdownCompletions) {
    int calls = 0;
    runtime->shutdownWithCompletion([&] { ++calls; });
    EXPECT_EQ(calls, 1) << "never started: at once";
    ASSERT_EQ(codeOf(runtime->startWithProfilePath(path("root"))), 0) << "and it may start afterwards";
    ASSERT_TRUE(awaitStarted(*runtime));

    std::vector<int> order;
    auto view = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
    ASSERT_TRUE(view.ok());
    runtime->shutdownWithCompletion([&] { order.push_back(1); });
    runtime->shutdownWithCompletion([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(dispatch::runMainUntil([&] { return order.size() == 2; }, testing::kWaitBoundSeconds));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(host.last()->removed());
    EXPECT_TRUE(fake->exited());
}

TEST_F(RuntimeTableTest, AViewClosedBeforeItsContextFailedStillEnds) {
    // Chromium refuses the profile's browser context after the view closed.
    auto refusing = FakeChromium::make({.refused = {"Target.createBrowserContext"}});
    ASSERT_NO_FATAL_FAILURE(restartOn(refusing));
    auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, path("root/a"), nullptr);
    ASSERT_TRUE(created.ok());
    created.value()->close();
    EXPECT_EQ(runtime->viewCount(), 1u) << "waits for its context";

    ASSERT_TRUE(dispatch::runMainUntil([&] { return runtime->viewCount() == 0; }, testing::kWaitBoundSeconds)) << "the view never ended";
    EXPECT_TRUE(host.last()->removed());
    EXPECT_EQ(json::boolean(*json::parse(created.value()->stateJSON()), "closed"), true);
    bool done = false;
    runtime->shutdownWithCompletion([&] { done = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return done; }, testing::kWaitBoundSeconds)) << "shutdown waits for no view";
}

TEST_F(RuntimeTableTest, PumpTimerRules) {
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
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

TEST_F(RuntimeTableTest, AFollowUpAfterTheArmedTimerStillComesOnTime) {
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
    advanceAndDrain(0.034);
    // A unit just ran; its follow-up is due 33 ms on.
    const double start = dispatch::monotonicNow();
    ASSERT_NEAR(*runtime->pumpDeadline() - start, 0.033, 1e-9);

    // 10 ms later the pipe asks: a unit at once, whose follow-up (43 ms after
    // `start`) is later than the timer armed for the first one.
    advanceAndDrain(0.010);
    auto units = runtime->pumpUnits();
    std::thread([this] { runtime->schedulePump(0); }).join();
    dispatch::drainMain();
    ASSERT_EQ(runtime->pumpUnits(), units + 1);
    ASSERT_NEAR(*runtime->pumpDeadline() - start, 0.043, 1e-9);

    // Past the first follow-up's moment: no unit before its deadline...
    units = runtime->pumpUnits();
    advanceAndDrain(0.025);
    EXPECT_EQ(runtime->pumpUnits(), units) << "a unit before the deadline";
    EXPECT_NEAR(*runtime->pumpDeadline() - start, 0.043, 1e-9);
    // ...and one when it comes.
    advanceAndDrain(0.009);
    EXPECT_EQ(runtime->pumpUnits(), units + 1) << "no unit at the deadline";
}

}  // namespace
}  // namespace velmora::chromium
