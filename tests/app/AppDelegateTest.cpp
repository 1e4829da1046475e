/*
 * Drives the desktop shell's delegate from start-up to quit against fakes for the platform, the
 * agent host, the browser bridge and the automation host. The fakes write into one shared log,
 * which is how a test sees the order of steps across them. A test sets the fixture's fields first
 * and then calls launch(), which builds the delegate from them. After that, time stands still:
 * deferred work runs when the main queue is drained, timers when the clock is advanced, and page
 * scripts finish when the test or a responder answers them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "support/TempDir.h"
#include "FakeShellPlatform.h"
#include "app/AppDelegate.h"
#include "app/MainMenu.h"
#include "support/MainQueueFixture.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using platform::NavigationDecision;
using platform::NavigationType;
using platform::PointerDisposition;
using platform::PointerEvent;

// The members are public because the launch-error cases change them from outside, through
// functions that are handed the fixture.
class AppDelegateTest : public testing::FakeClockTest {
public:
    void SetUp() override {
        FakeClockTest::SetUp();
        // The store has a file of its own in the scratch folder, so each test starts without
        // settings, and a second store opened on the same path can show what reached the disk.
        defaults = std::make_unique<UserDefaults>(scratch / "defaults.json");
        // The packaged page has to exist for a start to load it. A test that points `resources`
        // elsewhere brings its own.
        scratch.write("bundle/Resources/web/index.html", "<html></html>");
        identity = AppIdentity::resolve(nullptr);
        identity.displayName = "Velmora";
        identity.windowTitle = "Velmora Window";
        identity.userAgent = "Velmora/1.0";
        identity.applicationSupportDirectory = "Velmora";
    }

    // Put together from the fields at each call, so a field changed after one launch takes effect
    // in the next delegate that is made.
    AppDelegate::Environment environment() {
        AppDelegate::Environment env;
        env.identity = identity;
        env.useRemoteUI = useRemoteUI;
        env.resourceFolder = resources;
        env.applicationSupportRoot = supportRoot;
        env.arguments = arguments;
        env.defaults = defaults.get();
        env.ownApplicationIdentifier = "app.velmora.desktop.desktop";
        env.preferredLanguages = {"zh_CN"};
        // Kept below the scratch folder, so that turning on launch at login writes no entry for
        // the user who runs the tests.
        env.loginItem = DesktopLoginItem(scratch / "autostart", "app.velmora.desktop", "/opt/v/velmora-desktop",
                                         "Velmora");
        return env;
    }

    AppDelegate::Components components() {
        AppDelegate::Components c;
        // The creation is logged before the failure is decided, and the folder is kept for
        // checking. The same fake is handed out at each launch, so its state carries over when a
        // test launches more than once.
        c.makeAgentHost = [this](const fs::path& folder) -> Result<std::shared_ptr<DesktopShellHost>> {
            platform.log.push_back("host.create");
            hostFolder = folder;
            if (hostFails) return fail("SIDECAR_SETUP_FAILED", "no");
            return std::shared_ptr<DesktopShellHost>(host);
        };
        // The callback is kept so that a test can ask for the identity as the bridge would.
        c.makeBrowserBridge = [this](const fs::path&, std::function<std::optional<std::string>()> identityCallback) {
            platform.log.push_back("browser.create");
            browserIdentity = std::move(identityCallback);
            return std::shared_ptr<ShellBrowserBridge>(browser);
        };
        c.makeAutomationHost = [this](DesktopWebView&, const std::shared_ptr<platform::Window>&, const fs::path&) {
            platform.log.push_back("automation.create");
            return std::shared_ptr<ShellAutomationHost>(automation);
        };
        return c;
    }

    // Both launch callbacks run in one go and the main queue is not drained, so whatever the
    // delegate put off to the next turn is still waiting when this returns. A second call replaces
    // the delegate but keeps the store and the fakes.
    std::shared_ptr<AppDelegate> launch() {
        delegate = AppDelegate::make(environment(), components(), platform);
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
        return delegate;
    }

    testing::FakeWebView& view() { return *platform.webView; }
    // The place of the first entry only; a missing one gives SIZE_MAX, which lies past any real
    // place.
    std::size_t logIndex(const std::string& entry) const {
        auto it = std::find(platform.log.begin(), platform.log.end(), entry);
        return it == platform.log.end() ? SIZE_MAX : static_cast<std::size_t>(it - platform.log.begin());
    }
    bool logged(const std::string& entry) const { return logIndex(entry) != SIZE_MAX; }
    std::size_t count(const std::string& entry) const {
        return std::count(platform.log.begin(), platform.log.end(), entry);
    }
    // Answers every probe with `colour` (a JSON string value) from now on.
    void pagePaints(const std::string& colour) {
        // A probe is known by the text "boot-screen" in its script. Other scripts get null, so
        // they finish without being taken for a paint. The colour is JSON text and brings its own
        // quotes.
        view().setScriptResponder([colour](const std::string& script) -> Result<std::string> {
            if (script.find("boot-screen") != std::string::npos) return colour;
            return std::string("null");
        });
    }

    // Declared first, since the fields below build their paths from it as they are initialised.
    testing::TempDir scratch;
    std::unique_ptr<UserDefaults> defaults;
    AppIdentity::Values identity;
    std::optional<bool> useRemoteUI;
    std::optional<fs::path> resources = scratch / "bundle/Resources";
    // Without a value the system has no support folder at all, which is a launch error of its own.
    std::optional<fs::path> supportRoot = scratch / "share";
    std::vector<std::string> arguments{"velmora-desktop"};
    bool hostFails = false;

    // Declared before the three fakes, as each of them is given its log when it is made and writes
    // there until it goes.
    testing::FakeShellPlatform platform;
    std::shared_ptr<testing::FakeAgentHost> host = std::make_shared<testing::FakeAgentHost>(platform.log);
    std::shared_ptr<testing::FakeBrowserBridge> browser = std::make_shared<testing::FakeBrowserBridge>(platform.log);
    std::shared_ptr<testing::FakeAutomationHost> automation =
        std::make_shared<testing::FakeAutomationHost>(platform.log);
    std::function<std::optional<std::string>()> browserIdentity;
    fs::path hostFolder;
    // The last member, so it is destroyed first, while the store and the platform it was built
    // with still exist.
    std::shared_ptr<AppDelegate> delegate;
};

// ---------------------------------------------------------------- start-up

TEST_F(AppDelegateTest, StartUpRunsInItsOrder) {
    launch();
    const std::vector<std::string> order{
        "host.create",         "platform.makeConfiguration",  "host.install",
        "browser.create",      "host.setBrowserBridge",       "browser.install",
        "platform.makeWebView", "platform.makeWindow",        "host.attach", "host.setShellServices",
        "automation.create",   "automation.restore",          "browser.attach",
        "host.setOnWindowChromeChange", "host.setOnReloadRenderer", "window.place",
        "window.makeKeyAndOrderFront",  "window.orderFrontRegardless", "app.activate",
        "host.start",
    };
    // Each entry has to appear for the first time after the one before it. Other entries may lie
    // between them, so a new step breaks nothing unless it moves one of these.
    std::size_t previous = 0;
    for (const auto& entry : order) {
        const std::size_t at = logIndex(entry);
        ASSERT_NE(at, SIZE_MAX) << entry;
        EXPECT_GE(at, previous) << entry;
        previous = at;
    }
    EXPECT_EQ(platform.menuBar_.installs, 1);
    EXPECT_EQ(hostFolder, scratch / "share" / "Velmora");

    // The web view and the window.
    EXPECT_EQ(view().userAgent(), "Velmora/1.0");
    EXPECT_EQ(view().zoom(), 1.0);
    // No colour is stored yet, so the web view and the window share the built-in one. Different
    // values would show as a flash between them.
    EXPECT_EQ(view().underPageBackground(), 0xF9F9F7u);
    ASSERT_TRUE(platform.windowOptions);
    EXPECT_EQ(platform.windowOptions->contentSize.width, 1200);
    EXPECT_EQ(platform.windowOptions->contentSize.height, 800);
    EXPECT_EQ(platform.windowOptions->minimumSize.width, 720);
    EXPECT_EQ(platform.windowOptions->minimumSize.height, 560);
    EXPECT_EQ(platform.windowOptions->title, "Velmora Window");
    EXPECT_EQ(platform.windowOptions->background, 0xF9F9F7u);
    // The cover stays over the empty page until the first paint or the fallback takes it away.
    EXPECT_TRUE(platform.shellWindow.coverShown);

    // The packaged interface with read access to its folder.
    ASSERT_EQ(view().loads().size(), 1u);
    // The page's folder is readable, not only its one file, so that it can load what lies beside
    // it.
    EXPECT_EQ(view().loads()[0].file, *resources / "web" / "index.html");
    EXPECT_EQ(view().loads()[0].readAccessFolder, *resources / "web");
    EXPECT_EQ(delegate->rendererResourceRoot(), *resources / "web");

    // The deferred pass on the next turn: placement, chrome, front again.
    platform.log.clear();
    dispatch::drainMain();
    EXPECT_TRUE(logged("window.place"));
    EXPECT_TRUE(logged("window.makeKeyAndOrderFront"));
    EXPECT_TRUE(logged("app.activate"));

    // The browser bridge's identity is the host's signed-in user.
    host->userId = "user-1";
    // The user was set after the callback had been handed over, so it must ask the host at each
    // call and not keep an early answer.
    EXPECT_EQ(browserIdentity(), "user-1");
}

TEST_F(AppDelegateTest, PrivateFolderIsCreatedOwnerOnlyOrUsedAsItIs) {
    launch();
    struct stat st {};
    ASSERT_EQ(::stat((scratch / "share" / "Velmora").c_str(), &st), 0);
    // The mask leaves the nine permission bits: the folder the delegate makes itself is for its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    testing::TempDir other;
    fs::create_directories(other / "Velmora");
    ::chmod((other / "Velmora").c_str(), 0755);
    supportRoot = other.path();
    testing::FakeShellPlatform second;
    // The folder is prepared directly and nothing is launched, so this delegate needs no component
    // factories.
    auto d = AppDelegate::make(environment(), {}, second);
    auto folder = d->prepareApplicationSupportDirectory();
    ASSERT_TRUE(folder.ok());
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    // A folder that was there already keeps its mode, 0755 here; it is not tightened.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(AppDelegateTest, StoredZoomAndBackgroundAreUsedAtStart) {
    // Both values come back changed: a zoom of 3.5 is cut to the upper bound 2.0, and the channels
    // 20, 22 and 24 are 0x14, 0x16 and 0x18, packed into 0x141618.
    ASSERT_TRUE(defaults->set("velmora.desktop.page-zoom", 3.5).ok());
    ASSERT_TRUE(defaults->set("VelmoraLaunchBackgroundRGB", Json::array({20, 22, 24})).ok());
    launch();
    EXPECT_EQ(view().zoom(), 2.0);
    EXPECT_EQ(view().underPageBackground(), 0x141618u);
    EXPECT_EQ(platform.shellWindow.coverColour, 0x141618u);
}

// `arrange` spoils one thing before the launch. `windowMade` tells how far the start came by then,
// which also decides how the quit runs.
struct LaunchErrorCase {
    const char* name;
    std::function<void(AppDelegateTest&)> arrange;
    const char* message;
    bool windowMade;
    // The prompt's detail: why, given the scratch folder.
    std::function<std::string(const fs::path& scratch)> detail;
};

class LaunchErrorTest : public AppDelegateTest, public ::testing::WithParamInterface<LaunchErrorCase> {};

TEST_P(LaunchErrorTest, ShowsACriticalPromptThenQuits) {
    const auto& c = GetParam();
    // Must come before launch(), which reads the fields the case changes.
    c.arrange(*this);
    launch();
    // The message is a prompt of its own and not a sheet, since in three of the four cases there
    // is no window to attach one to.
    ASSERT_EQ(platform.prompts_.shown.size(), 1u);
    const auto& prompt = platform.prompts_.shown[0];
    EXPECT_EQ(prompt.style, platform::PromptStyle::Critical);
    EXPECT_EQ(prompt.messageText, "Velmora could not open");
    EXPECT_EQ(prompt.informativeText, c.message);
    EXPECT_EQ(prompt.detailText, c.detail(scratch.path()));
    ASSERT_EQ(prompt.buttons.size(), 1u);
    EXPECT_EQ(prompt.buttons[0].title, "OK");
    EXPECT_FALSE(logged("host.start"));
    // The first three cases fail while the private folder or the host is prepared, before any
    // window. Missing resources come to light only with the window already there.
    EXPECT_EQ(logged("platform.makeWindow"), c.windowMade);
    if (c.windowMade) {
        // The host exists, so the quit goes through the gate.
        EXPECT_TRUE(logged("host.beginOrderedShutdown"));
    } else {
        EXPECT_FALSE(logged("browser.prepareForTermination")) << "without a host the quit happens at once";
    }
    EXPECT_EQ(platform.application_.terminations, 1);
}

// In the second case the support root is a plain file, so no folder can be made in it. The case
// names become part of the test names, so they have to keep to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Shell, LaunchErrorTest,
    ::testing::Values(
        LaunchErrorCase{"NoApplicationSupportFolder", [](AppDelegateTest& t) { t.supportRoot.reset(); },
                        "The private desktop runtime could not be prepared.", false,
                        [](const fs::path&) { return std::string("There is no Application Support folder."); }},
        LaunchErrorCase{"PrivateFolderCannotBeMade",
                        [](AppDelegateTest& t) {
                            t.scratch.write("blocked", "a file");
                            t.supportRoot = t.scratch / "blocked";
                        },
                        "The private desktop runtime could not be prepared.", false,
                        [](const fs::path& scratch) { return "\"" + (scratch / "blocked").string() + "\" is not a folder."; }},
        LaunchErrorCase{"HostFails", [](AppDelegateTest& t) { t.hostFails = true; },
                        "The private desktop runtime could not be prepared.", false,
                        [](const fs::path&) { return std::string("no"); }},
        LaunchErrorCase{"NoResources", [](AppDelegateTest& t) { t.resources.reset(); },
                        "The bundled UI resources are missing.", true, [](const fs::path&) { return std::string(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// `useRemote` has three states: on, off, and no value for a switch that is missing or not a
// boolean.
struct RemoteCase {
    const char* name;
    std::optional<bool> useRemote;
    const char* origin;
    bool remote;
};

class RemoteInterfaceTest : public AppDelegateTest, public ::testing::WithParamInterface<RemoteCase> {};

// When the remote page may not be used, the start does not fail: the packaged one is loaded and
// the host starts all the same.
TEST_P(RemoteInterfaceTest, OnlyWithABooleanSwitchAndAValidOrigin) {
    const auto& c = GetParam();
    useRemoteUI = c.useRemote;
    identity.cloudOrigin = c.origin;
    launch();
    ASSERT_EQ(view().loads().size(), 1u);
    if (c.remote) {
        EXPECT_EQ(view().loads()[0].url, "https://cloud.example.com");
        // A fresh copy, given up after 60 s; a reload asks the same way.
        EXPECT_TRUE(view().loads()[0].options.ignoreCaches);
        EXPECT_EQ(view().loads()[0].options.timeoutSeconds, 60.0);
        // Nothing is served from the bundle, so there is no resource folder to name.
        EXPECT_FALSE(delegate->rendererResourceRoot());
        host->onReloadRenderer();
        ASSERT_EQ(view().loads().size(), 2u);
        EXPECT_EQ(view().loads()[1].url, "https://cloud.example.com");
        EXPECT_TRUE(view().loads()[1].options.ignoreCaches);
        EXPECT_EQ(view().loads()[1].options.timeoutSeconds, 60.0);
    } else {
        EXPECT_EQ(view().loads()[0].file, *resources / "web" / "index.html");
    }
    EXPECT_TRUE(logged("host.start"));
}

// Each row after the first changes one thing: the switch, a path after the host, plain http, or no
// origin at all.
INSTANTIATE_TEST_SUITE_P(
    Shell, RemoteInterfaceTest,
    ::testing::Values(RemoteCase{"ValidOrigin", true, "https://Cloud.Example.com:443", true},
                      RemoteCase{"SwitchOff", false, "https://cloud.example.com", false},
                      RemoteCase{"SwitchMissingOrNotBoolean", std::nullopt, "https://cloud.example.com", false},
                      RemoteCase{"OriginWithPath", true, "https://cloud.example.com/app", false},
                      RemoteCase{"OriginOverHttp", true, "http://cloud.example.com", false},
                      RemoteCase{"NoOrigin", true, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppDelegateTest, ReloadLoadsTheSameInterfaceAgain) {
    launch();
    host->onReloadRenderer();
    ASSERT_EQ(view().loads().size(), 2u);
    EXPECT_EQ(view().loads()[1].file, *resources / "web" / "index.html");
    // A reload concerns the page alone, so the host that is running is not started again.
    EXPECT_EQ(count("host.start"), 1u);
}

TEST_F(AppDelegateTest, BackgroundLaunchOrdersTheWindowBackAndNeverActivates) {
    arguments = {"velmora-desktop", "--velmora-agent-background"};
    launch();
    dispatch::drainMain();
    // Draining the queue and going on to 3 s covers the deferred pass and the fallback reveal,
    // either of which could otherwise still bring the window to the front.
    advanceAndDrain(3.0);
    EXPECT_TRUE(logged("window.orderBack"));
    EXPECT_FALSE(logged("app.activate"));
    EXPECT_FALSE(logged("window.makeKeyAndOrderFront"));
    EXPECT_TRUE(logged("host.start"));
    EXPECT_EQ(platform.menuBar_.installs, 1);

}

TEST_F(AppDelegateTest, OnlyTheExactBackgroundArgumentCounts) {
    // An argument that merely starts like the switch must be taken for an ordinary launch.
    arguments = {"velmora-desktop", "--velmora-agent-background=1"};
    launch();
    EXPECT_FALSE(delegate->agentBackgroundLaunch());
    EXPECT_TRUE(logged("app.activate"));
}

// ---------------------------------------------------------------- chrome and reveal

TEST_F(AppDelegateTest, ChromePublishesMetricsOnlyWhenTheyChange) {
    launch();
    dispatch::drainMain();
    // The published metrics are recognised in the recorded scripts by a style property they set,
    // so this counts updates of the page, not calculations.
    auto metricsScripts = [&] {
        return std::count_if(view().evaluatedScripts().begin(), view().evaluatedScripts().end(),
                             [](const std::string& s) { return s.find("--native-control-center-y") != std::string::npos; });
    };
    EXPECT_EQ(platform.shellWindow.controlFrames[0], (platform::Rect{16, 13, 14, 14}));
    EXPECT_EQ(platform.shellWindow.controlFrames[2], (platform::Rect{60, 13, 14, 14}));
    EXPECT_TRUE(platform.shellWindow.controlsVisible);
    // The centre of the controls and their right edge: 13 and half of 14 make 20, and the third
    // control ends at 60 and 14, which is 74.
    EXPECT_EQ(delegate->publishedChromeMetrics(), "20.0,74.0");
    EXPECT_EQ(metricsScripts(), 1);

    // Layout changes in one turn make one update; unchanged metrics publish nothing.
    platform.shellWindow.layoutChanged();
    platform.shellWindow.layoutChanged();
    platform.shellWindow.layoutChanged();
    dispatch::drainMain();
    EXPECT_EQ(metricsScripts(), 1);

    // Moved under a taller band: new metrics once.
    platform.shellWindow.webViewOffsetY = 4;
    // The argument plays no part; the metrics are measured at the window. The web view is 4 lower
    // now, so the centre goes from 20 to 24 and the right edge stays.
    host->onWindowChromeChange("ignored");
    EXPECT_EQ(delegate->publishedChromeMetrics(), "24.0,74.0");
    EXPECT_EQ(metricsScripts(), 2);

    // A finished navigation publishes again for the new document.
    view().finishLoad();
    EXPECT_EQ(metricsScripts(), 3);
}

TEST_F(AppDelegateTest, FullScreenHidesTheControlsUntilItIsLeft) {
    launch();
    dispatch::drainMain();
    // The notice comes before the window's own flag changes, so the controls have to hide on the
    // notice and not on the flag.
    platform.shellWindow.willEnterFullScreen();
    platform.shellWindow.fullScreen = true;
    EXPECT_FALSE(platform.shellWindow.controlsVisible);
    // Another chrome pass during full screen must not bring them back.
    delegate->applyTrafficLightChrome();
    EXPECT_FALSE(platform.shellWindow.controlsVisible);
    // The flag is cleared before the notice of leaving, as the pass that follows the notice shows
    // the controls only outside full screen.
    platform.shellWindow.fullScreen = false;
    platform.shellWindow.didExitFullScreen();
    EXPECT_TRUE(platform.shellWindow.controlsVisible);
}

TEST_F(AppDelegateTest, RevealAfterAPaintedProbeAndRememberTheColour) {
    launch();
    view().finishLoad();
    // Three probes see no shell yet, the fourth sees it.
    for (int i = 0; i < 3; ++i) {
        // The answer is JSON text, so an empty string arrives as two quotes. It means that the
        // shell has not painted, and the next probe follows 0.03 s later.
        ASSERT_TRUE(view().completeNextEvaluation(std::string("\"\"")));
        advanceAndDrain(0.03);
    }
    ASSERT_TRUE(view().completeNextEvaluation(std::string("\"rgb(20, 22, 24)\"")));
    EXPECT_FALSE(delegate->firstPaintRevealed());
    // 0.1 s after the painted probe: not at 0.09, surely at 0.11.
    advanceAndDrain(0.09);
    EXPECT_FALSE(delegate->firstPaintRevealed());
    advanceAndDrain(0.02);
    EXPECT_TRUE(delegate->firstPaintRevealed());
    EXPECT_FALSE(platform.shellWindow.coverShown);
    EXPECT_EQ(platform.shellWindow.fadeSeconds, 0.12);
    // The colour is kept for the next launch, which paints its cover with it.
    EXPECT_EQ(defaults->value("VelmoraLaunchBackgroundRGB"), Json::array({20.0, 22.0, 24.0}));

    // The fallback later and another finished load change nothing.
    advanceAndDrain(3.0);
    view().finishLoad();
    // The fallback timer was still running after the reveal, so a single fade shows that it found
    // nothing left to do.
    EXPECT_EQ(count("cover.fade"), 1u);
    EXPECT_EQ(view().pendingEvaluations(), 0u);
}

// A transparent body does count as painted, so the window is revealed after the usual 0.1 s. It
// says nothing about the page's real colour, though, and so the stored one stays.
TEST_F(AppDelegateTest, TransparentBodyRevealsWithoutChangingTheRememberedColour) {
    ASSERT_TRUE(defaults->set("VelmoraLaunchBackgroundRGB", Json::array({1, 2, 3})).ok());
    launch();
    pagePaints("\"rgba(0, 0, 0, 0)\"");
    view().finishLoad();
    dispatch::drainMain();
    advanceAndDrain(0.1);
    EXPECT_TRUE(delegate->firstPaintRevealed());
    EXPECT_EQ(defaults->value("VelmoraLaunchBackgroundRGB"), Json::array({1, 2, 3}));
}

TEST_F(AppDelegateTest, AShellThatNeverPaintsIsRevealedAfterTheFortyFirstProbe) {
    launch();
    pagePaints("\"\"");
    view().finishLoad();
    int probes = 0;
    // Sixty steps only bound the loop. At 0.03 s each they come to 1.8 s, well short of the 3 s
    // fallback, so the reveal here must come from the number of probes.
    for (int step = 0; step < 60 && !delegate->firstPaintRevealed(); ++step) {
        dispatch::drainMain();
        // Counted after the queue has run and before the clock moves on, so the value left at the
        // end includes the probe that led to the reveal.
        probes = static_cast<int>(std::count_if(view().evaluatedScripts().begin(), view().evaluatedScripts().end(),
                                                [](const std::string& s) { return s.find("boot-screen") != std::string::npos; }));
        advanceAndDrain(0.03);
    }
    EXPECT_EQ(probes, 41);
    EXPECT_TRUE(delegate->firstPaintRevealed());
}

// No load ever finishes, so no probe starts, and the 3 s timer set at launch is the only way to a
// visible window.
TEST_F(AppDelegateTest, APageThatNeverLoadsIsRevealedByTheFallback) {
    launch();
    dispatch::drainMain();
    advanceAndDrain(2.99);
    EXPECT_FALSE(delegate->firstPaintRevealed());
    advanceAndDrain(0.01);
    EXPECT_TRUE(delegate->firstPaintRevealed());
    EXPECT_FALSE(platform.shellWindow.coverShown);
}

// What waits for the window (the host's sidecar launch among it) runs once
// its first frame is drawn, or at the bound when it never is, and once only.
TEST_F(AppDelegateTest, WorkAfterTheWindowShowsWaitsForItsFirstFrameOrTheBound) {
    // The bound matters for windows that never draw, for instance behind others or on a locked
    // screen; without it the waiting work would never run.
    for (const bool drawn : {true, false}) {
        SCOPED_TRACE(drawn ? "the first frame is drawn" : "no frame is ever drawn");
        // The platform is shared by both passes, so the first pass's drawn frame and its waiting
        // work have to be cleared before the next launch.
        platform.shellWindow.firstFrameDrawn = false;
        platform.shellWindow.afterFirstFrame.clear();
        launch();
        ASSERT_TRUE(host->services.afterWindowShown);
        int ran = 0;
        // One piece of work comes in through the host's services and one straight from the
        // delegate; both have to wait for the same moment.
        host->services.afterWindowShown([&ran] { ++ran; });
        delegate->afterWindowShown([&ran] { ++ran; });
        dispatch::drainMain();
        EXPECT_EQ(ran, 0);
        if (drawn) {
            // A second is still inside the bound, so here the work is held back by the missing
            // frame alone.
            advanceAndDrain(1.0);
            EXPECT_EQ(ran, 0);
            platform.shellWindow.drawFirstFrame();
        } else {
            // Just short of the bound and then exactly at it, so the work runs neither early nor
            // late.
            advanceAndDrain(AppDelegate::kWindowShownBoundSeconds - 0.01);
            EXPECT_EQ(ran, 0);
            advanceAndDrain(0.01);
        }
        EXPECT_EQ(ran, 2);
        // Later work runs at once; neither the bound nor a late frame runs
        // anything again.
        delegate->afterWindowShown([&ran] { ++ran; });
        EXPECT_EQ(ran, 3);
        platform.shellWindow.drawFirstFrame();
        advanceAndDrain(AppDelegate::kWindowShownBoundSeconds);
        EXPECT_EQ(ran, 3);
    }
}

// The fallback reveals the window without knowing a colour. Probing must still go on when the page
// loads later, or the next launch would start with the wrong background.
TEST_F(AppDelegateTest, APageThatLoadsAfterTheFallbackStillHasItsColourRemembered) {
    launch();
    dispatch::drainMain();
    advanceAndDrain(3.0);
    ASSERT_TRUE(delegate->firstPaintRevealed());

    view().finishLoad();
    ASSERT_TRUE(view().completeNextEvaluation(std::string("\"\"")));
    advanceAndDrain(0.03);
    ASSERT_TRUE(view().completeNextEvaluation(std::string("\"rgb(20, 22, 24)\"")));
    advanceAndDrain(0.1);
    EXPECT_EQ(defaults->value("VelmoraLaunchBackgroundRGB"), Json::array({20.0, 22.0, 24.0}));
    EXPECT_EQ(count("cover.fade"), 1u) << "the window is revealed once";

    // The colour is the first painted one: a later load probes no more.
    view().finishLoad();
    EXPECT_EQ(view().pendingEvaluations(), 0u);
}

// An error and a value that is not a string are treated like an empty answer: the window stays
// covered and another probe follows after 0.03 s.
TEST_F(AppDelegateTest, FailedProbeEvaluationsCountAsNotPainted) {
    launch();
    view().finishLoad();
    ASSERT_TRUE(view().completeNextEvaluation(fail("SCRIPT_FAILED", "boom")));
    advanceAndDrain(0.03);
    EXPECT_EQ(view().pendingEvaluations(), 1u) << "a new probe follows";
    ASSERT_TRUE(view().completeNextEvaluation(std::string("42")));  // not a string
    advanceAndDrain(0.03);
    EXPECT_EQ(view().pendingEvaluations(), 1u);
    EXPECT_FALSE(delegate->firstPaintRevealed());
}

// ---------------------------------------------------------------- window events

TEST_F(AppDelegateTest, PointerEventsInTheTopBand) {
    launch();
    dispatch::drainMain();
    // The filter the delegate installed on the window; its answer tells the platform whether to
    // pass an event on, swallow it or begin a move.
    auto& filter = platform.shellWindow.pointerFilter;
    auto press = [&](PointerEvent::Kind kind, double x, double y) {
        return filter(PointerEvent{kind, {x, y}, 1200, 800});
    };
    using K = PointerEvent::Kind;

    // A click on a window control goes to the control.
    EXPECT_EQ(press(K::LeftDown, 20, 20), PointerDisposition::Dispatch);
    // Elsewhere in the drag band the window moves. The move takes the
    // release, which never comes here: the next click reaches the page whole.
    EXPECT_EQ(press(K::LeftDown, 400, 30), PointerDisposition::MoveWindow);
    EXPECT_EQ(press(K::LeftDown, 600, 300), PointerDisposition::Dispatch);
    EXPECT_EQ(press(K::LeftUp, 600, 300), PointerDisposition::Dispatch);
    // The page's controls in the band stay clickable.
    delegate->webView()->applyDragRegion(56, {platform::Rect{380, 10, 40, 30}}, std::nullopt);
    // The rectangle covers x 380 to 420 and y 10 to 40, so the very point that moved the window
    // above now belongs to the page.
    EXPECT_EQ(press(K::LeftDown, 400, 30), PointerDisposition::Dispatch);
    EXPECT_EQ(press(K::LeftUp, 400, 30), PointerDisposition::Dispatch);
    // A right press in the band goes nowhere, and neither does its release;
    // a release that never came keeps no later one from the page.
    EXPECT_EQ(press(K::RightDown, 600, 30), PointerDisposition::Swallow);
    EXPECT_EQ(press(K::RightUp, 600, 30), PointerDisposition::Swallow);
    EXPECT_EQ(press(K::RightDown, 600, 30), PointerDisposition::Swallow);
    // The left press comes while the right release is still missing, and it clears that wait. The
    // release after it therefore reaches the page.
    EXPECT_EQ(press(K::LeftDown, 600, 300), PointerDisposition::Dispatch);
    EXPECT_EQ(press(K::RightUp, 600, 300), PointerDisposition::Dispatch);
    // Below the band everything reaches the page.
    EXPECT_EQ(press(K::LeftDown, 600, 300), PointerDisposition::Dispatch);

    // The right toolbar zone clicks the page button under the release.
    EXPECT_EQ(press(K::LeftDown, 1190, 20), PointerDisposition::Swallow);
    EXPECT_EQ(press(K::LeftUp, 1191, 21), PointerDisposition::Swallow);
    // The point in the script is that of the release, 1191 and 21, not of the press. rfind() with
    // position 0 only asks whether the script starts with this text.
    EXPECT_EQ(view().evaluatedScripts().back().rfind("(()=>{const hit=document.elementFromPoint(1191.0,21.0)", 0), 0u);
}

// ---------------------------------------------------------------- menu

TEST_F(AppDelegateTest, PageZoomStepsAreAppliedAndStored) {
    launch();
    auto& menu = platform.menuBar_;
    menu.choose(MainMenu::kZoomIn);
    EXPECT_DOUBLE_EQ(view().zoom(), 1.1);
    EXPECT_EQ(defaults->number("velmora.desktop.page-zoom"), 1.1);
    // Fifteen more steps from 1.1 would lead to 2.6, so the zoom has to stop at 2.0.
    for (int i = 0; i < 15; ++i) menu.choose(MainMenu::kZoomIn);
    EXPECT_DOUBLE_EQ(view().zoom(), 2.0);
    menu.choose(MainMenu::kZoomReset);
    EXPECT_DOUBLE_EQ(view().zoom(), 1.0);
    // The zoom is set behind the delegate's back, and a step starts from what the view has: 0.55
    // less 0.1 would be 0.45 and is raised to the lower bound 0.5.
    view().setZoom(0.55);
    menu.choose(MainMenu::kZoomOut);
    EXPECT_DOUBLE_EQ(view().zoom(), 0.5);
    menu.choose(MainMenu::kZoomOut);
    EXPECT_DOUBLE_EQ(view().zoom(), 0.5);
    EXPECT_EQ(defaults->number("velmora.desktop.page-zoom"), 0.5);
}

TEST_F(AppDelegateTest, MenuActionsReachTheirTargets) {
    launch();
    auto& menu = platform.menuBar_;
    // The page is not told to open its settings; it gets the key event that a press of Command and
    // comma would send, so it needs no second way in.
    menu.choose(MainMenu::kSettings);
    EXPECT_EQ(view().evaluatedScripts().back(),
              "document.body.dispatchEvent(new KeyboardEvent('keydown', {key:',', metaKey:true, bubbles:true}))");
    menu.choose(MainMenu::kExternalAgentSettings);
    EXPECT_EQ(view().evaluatedScripts().back(), "window.Velmora?.ExternalAgentSettingsController?.open()");
    menu.choose(MainMenu::kChooseWorkspace);
    menu.choose(MainMenu::kInstallCli);
    menu.choose(MainMenu::kAbout);
    menu.choose(MainMenu::kCopy);
    menu.choose(MainMenu::kMinimize);
    EXPECT_TRUE(logged("host.chooseWorkspace"));
    EXPECT_TRUE(logged("automation.installCli"));
    EXPECT_TRUE(logged("app.about Velmora 0"));
    EXPECT_TRUE(logged("window.miniaturize"));
    // Copy is handed to the web view as an editing command, so it acts on whatever is selected
    // there. The whole list is compared, so no other menu item may send one.
    EXPECT_EQ(platform.extras.editingCommands, std::vector<platform::EditingCommand>{platform::EditingCommand::Copy});
}

TEST_F(AppDelegateTest, RestartAsksFirstAndOnlyTheSecondButtonRestarts) {
    launch();
    platform.menuBar_.choose(MainMenu::kRestartAgent);
    ASSERT_EQ(platform.prompts_.sheets.size(), 1u);
    const auto& content = platform.prompts_.sheets.front().content;
    EXPECT_EQ(content.messageText, "重启本地 Agent？");
    EXPECT_EQ(content.informativeText, "正在执行的本地工具会停止；当前对话会保留，重连后可以继续。");
    ASSERT_EQ(content.buttons.size(), 2u);
    EXPECT_EQ(content.buttons[0].title, "取消");
    // Cancel is the first button and the one that dismissing the sheet stands for, so a restart
    // that stops running tools takes a deliberate choice.
    EXPECT_EQ(content.cancelButton, 0u);
    platform.prompts_.answerSheet(0);
    EXPECT_FALSE(logged("host.restartSidecar"));

    platform.menuBar_.choose(MainMenu::kRestartAgent);
    platform.prompts_.answerSheet(1);
    EXPECT_TRUE(logged("host.restartSidecar"));
}

TEST_F(AppDelegateTest, ModeSwitchDisablesTheItemsUntilTheHostAnswers) {
    launch();
    auto& menu = platform.menuBar_;
    menu.choose("mode-coding");
    EXPECT_TRUE(logged("host.setMode coding"));
    // The host has not answered yet. Disabled items keep a second switch from starting before the
    // first is settled.
    for (const auto& mode : MainMenu::kModeItems) EXPECT_FALSE(menu.isEnabled(mode.action));
    host->modeCompletion(true);
    for (const auto& mode : MainMenu::kModeItems) {
        EXPECT_TRUE(menu.isEnabled(mode.action));
        // The check mark moves only now, when the host has confirmed the mode, and it leaves the
        // others.
        EXPECT_EQ(menu.checked[mode.action], std::string(mode.action) == "mode-coding");
    }

    // Emptied so that any mark the failed switch set, even one set to unchecked, would show up as
    // an entry.
    menu.checked.clear();
    menu.choose("mode-chat");
    host->modeCompletion(false);
    for (const auto& mode : MainMenu::kModeItems) EXPECT_TRUE(menu.isEnabled(mode.action));
    EXPECT_TRUE(menu.checked.empty()) << "a failed switch keeps the check marks";
    ASSERT_EQ(platform.prompts_.sheets.size(), 1u);
    EXPECT_EQ(platform.prompts_.sheets.front().content.messageText, "无法切换 Agent 模式");
    EXPECT_EQ(platform.prompts_.sheets.front().content.informativeText, "原模式保持不变。请确认本地 Agent 正常后重试。");
    EXPECT_EQ(platform.prompts_.sheets.front().content.buttons.size(), 1u);
}

// ---------------------------------------------------------------- quit

// The cookie flush is asked first, beside the tabs' recording; the shutdown
// follows the recording.
TEST_F(AppDelegateTest, QuitSavesTabsShutsDownInOrderThenTerminates) {
    launch();
    // Drops the entries of the start, since the whole log is compared below and not just the
    // places of some entries.
    platform.log.clear();
    delegate->requestTermination();
    // automation.stop stands here twice: first so that no agent request comes in while the tabs
    // are recorded, then again as part of the shutdown. The bridge is shut down before the host,
    // and termination comes last.
    const std::vector<std::string> expected{
        "automation.stop",  "host.prepareForTermination", "browser.prepareForTermination",
        "host.beginOrderedShutdown", "browser.shutdown", "automation.stop", "host.stop", "app.terminate",
    };
    EXPECT_EQ(platform.log, expected);
    EXPECT_TRUE(delegate->terminationAllowed());
}

// A setting kept in force unsaved (a narrowing of tool access on a full
// disk) is written at quit when there is room by then.
TEST_F(AppDelegateTest, QuitWritesASettingKeptInForceUnsaved) {
    const std::filesystem::path file = scratch / "defaults.json";
    ASSERT_FALSE(defaults->value("VelmoraToolPermissionMode"));  // read while there is no file
    std::filesystem::create_directories(file / "occupied");      // nothing can replace the file
    // The update reports failure because nothing reached the disk, but the narrower value counts
    // from now on.
    ASSERT_FALSE(defaults->update({{"VelmoraToolPermissionMode", Json("ask")}},
                                  UserDefaults::IfUnsaved::keepInForce));
    // The path is free again before the quit, so the write that failed above can succeed.
    std::filesystem::remove_all(file);
    launch();
    delegate->requestTermination();
    ASSERT_TRUE(delegate->terminationAllowed());
    // A new store reads the file itself, so this shows the value on disk and not the one in
    // memory.
    EXPECT_EQ(UserDefaults(file).string("VelmoraToolPermissionMode"), "ask");
}

// A setting kept in force that neither the file nor a reserve holds (this
// store keeps no reserve) would be lost by the quit: the quit tries once
// more, then asks first; "Quit" goes on, "Cancel" stays, and another quit
// request while it asks goes on as well. Room by the time of the quit: no
// question, the setting is saved.
TEST_F(AppDelegateTest, AQuitThatWouldLoseANarrowingSaysSoFirst) {
    const std::filesystem::path file = scratch / "defaults.json";
    // The case with room needs no answer, since it is never asked; its null function must not be
    // called.
    const struct {
        const char* name;
        bool room;
        std::function<void()> answer;
        bool quits;
    } cases[] = {
        {"cancel", false, [this] { platform.prompts_.answerSheet(1); }, false},
        {"quit", false, [this] { platform.prompts_.answerSheet(0); }, true},
        {"quit asked again", false, [this] { delegate->requestTermination(); }, true},
        {"room by then", true, nullptr, true},
    };
    // Each case's delegate keeps its store; the earlier stores outlive them.
    std::vector<std::unique_ptr<UserDefaults>> earlier;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.prompts_.sheets.clear();
        std::filesystem::remove_all(file);
        earlier.push_back(std::move(defaults));
        defaults = std::make_unique<UserDefaults>(file);
        // The wider "full" is saved first, so that "ask" is a narrowing and losing it would bring
        // the wider access back.
        ASSERT_TRUE(defaults->set("VelmoraToolPermissionMode", Json("full")));
        std::filesystem::remove(file);
        std::filesystem::create_directories(file / "occupied");  // nothing can replace the file
        ASSERT_FALSE(defaults->update({{"VelmoraToolPermissionMode", Json("ask")}},
                                      UserDefaults::IfUnsaved::keepInForce));
        // The question depends on this state. If the store had found another place for the value,
        // the cases below would pass or fail for the wrong reason.
        ASSERT_EQ(defaults->kept(), UserDefaults::Kept::unrecorded);
        launch();
        // Room is made after the launch, so it is the attempt at the quit, not one at start-up,
        // that saves the setting.
        if (c.room) std::filesystem::remove_all(file);
        platform.log.clear();
        // The platform counts over all cases, so each one looks at the difference.
        const int terminationsBefore = platform.application_.terminations;
        delegate->requestTermination();
        if (c.room) {
            EXPECT_TRUE(platform.prompts_.sheets.empty());
            EXPECT_EQ(platform.application_.terminations - terminationsBefore, 1);
            EXPECT_EQ(UserDefaults(file).string("VelmoraToolPermissionMode"), "ask");
            continue;
        }
        EXPECT_EQ(count("browser.prepareForTermination"), 0u) << "nothing happens before the answer";
        // While the question is open the quit has not begun, so a cancel has nothing to undo.
        EXPECT_FALSE(delegate->isTerminating());
        ASSERT_EQ(platform.prompts_.sheets.size(), 1u);
        const auto& content = platform.prompts_.sheets.front().content;
        EXPECT_EQ(content.messageText, "收紧的工具权限无法保存 / Narrowed tool access cannot be saved");
        EXPECT_NE(content.informativeText.find("the next start has the earlier, wider access"), std::string::npos)
            << content.informativeText;
        ASSERT_EQ(content.buttons.size(), 2u);
        EXPECT_EQ(content.buttons[0].title, "退出 / Quit");
        EXPECT_EQ(content.buttons[1].title, "取消 / Cancel");

        c.answer();
        EXPECT_TRUE(platform.prompts_.sheets.empty());
        EXPECT_EQ(platform.application_.terminations - terminationsBefore, c.quits ? 1 : 0);
        if (!c.quits) {
            // Asked again, it asks again.
            delegate->requestTermination();
            EXPECT_EQ(platform.prompts_.sheets.size(), 1u);
        }
    }
}

TEST_F(AppDelegateTest, AFailedSaveCancelsTheQuitWithOneSheet) {
    launch();
    // Without a result the fake holds on to the save's completion, which lets the test ask again
    // before it is answered.
    browser->saveResult.reset();
    delegate->requestTermination();
    delegate->requestTermination();  // a second request waits for the first
    EXPECT_EQ(count("browser.prepareForTermination"), 1u);
    browser->pendingSave(false);
    // The tabs were already being prepared for the end, and that has to be taken back for the
    // window to stay usable.
    EXPECT_TRUE(logged("browser.cancelTerminationPreparation"));
    EXPECT_FALSE(delegate->isTerminating());
    EXPECT_EQ(platform.application_.terminations, 0);
    ASSERT_EQ(platform.prompts_.sheets.size(), 1u);
    const auto& content = platform.prompts_.sheets.front().content;
    EXPECT_EQ(content.messageText, "无法保存浏览器标签 / Browser tabs could not be saved");
    EXPECT_EQ(content.informativeText,
              "已取消退出，现有窗口和标签仍保留。请稍后重试。 / Quit was cancelled. The current window and tabs "
              "remain open. Please try again.");
    ASSERT_EQ(content.buttons.size(), 1u);
    EXPECT_EQ(content.buttons[0].title, "好 / OK");

    // A later quit runs the gate again.
    browser->saveResult = true;
    delegate->requestTermination();
    EXPECT_EQ(count("browser.prepareForTermination"), 2u);
    EXPECT_EQ(platform.application_.terminations, 1);
}

// A quit that would close the browser tabs unsaved (their recovery file
// cannot be used) asks first: "Quit" goes on, "Cancel" stays, and another
// quit request while it asks goes on as well.
TEST_F(AppDelegateTest, AQuitThatClosesTheTabsUnsavedSaysSoFirst) {
    const std::string title = "浏览器标签无法保存 / Browser tabs cannot be saved";
    const struct {
        const char* name;
        std::function<void()> answer;
        bool quits;
    } cases[] = {
        {"cancel", [this] { platform.prompts_.answerSheet(1); }, false},
        {"quit", [this] { platform.prompts_.answerSheet(0); }, true},
        {"quit asked again", [this] { delegate->requestTermination(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cancel case ends with its second question still open, which would otherwise be
        // counted in the next case.
        platform.prompts_.sheets.clear();
        // Each case gets a new delegate, as one that has quit cannot show a quit from the
        // beginning.
        launch();
        browser->skipsRecording = true;
        platform.log.clear();
        const int terminationsBefore = platform.application_.terminations;
        delegate->requestTermination();
        EXPECT_EQ(count("browser.prepareForTermination"), 0u) << "nothing happens before the answer";
        EXPECT_FALSE(delegate->isTerminating());
        ASSERT_EQ(platform.prompts_.sheets.size(), 1u);
        const auto& content = platform.prompts_.sheets.front().content;
        EXPECT_EQ(content.messageText, title);
        EXPECT_EQ(content.informativeText,
                  "标签恢复文件无法使用，退出后打开的标签不会被保存。 / The tab recovery file cannot be used, so the "
                  "open tabs will not be saved when you quit.");
        ASSERT_EQ(content.buttons.size(), 2u);
        EXPECT_EQ(content.buttons[0].title, "退出 / Quit");
        EXPECT_EQ(content.buttons[1].title, "取消 / Cancel");

        c.answer();
        EXPECT_TRUE(platform.prompts_.sheets.empty());
        EXPECT_EQ(platform.application_.terminations - terminationsBefore, c.quits ? 1 : 0);
        // The recording step still runs when the user chooses to quit; the question only comes
        // before it.
        EXPECT_EQ(count("browser.prepareForTermination"), c.quits ? 1u : 0u);
        if (!c.quits) {
            // Asked again, it asks again.
            delegate->requestTermination();
            EXPECT_EQ(platform.prompts_.sheets.size(), 1u);
        }
    }
}

// While another sheet is up that question cannot be asked: the quit does not
// go on (nothing is prepared, nothing ends) until the other sheet is
// answered, and the next quit asks.
TEST_F(AppDelegateTest, AQuitThatWouldCloseTheTabsUnsavedWaitsForAnotherSheet) {
    launch();
    browser->skipsRecording = true;
    platform::PromptContent other;
    other.messageText = "another question";
    // Stands for any sheet that is up already. The window can show one at a time, so the quit's
    // own question has nowhere to go.
    platform.prompts_.beginSheet(other, nullptr);
    platform.log.clear();
    delegate->requestTermination();
    EXPECT_EQ(count("browser.prepareForTermination"), 0u);
    EXPECT_FALSE(delegate->isTerminating());
    EXPECT_EQ(platform.application_.terminations, 0);
    // Still the first sheet and no second one waiting behind it: the quit request is dropped, not
    // queued.
    ASSERT_EQ(platform.prompts_.sheets.size(), 1u);
    EXPECT_EQ(platform.prompts_.sheets.front().content.messageText, "another question");

    platform.prompts_.answerSheet(0);
    // The first request left nothing behind that would make this one count as a repeat, which
    // would go on without asking.
    delegate->requestTermination();
    ASSERT_EQ(platform.prompts_.sheets.size(), 1u);
    EXPECT_EQ(platform.prompts_.sheets.front().content.messageText, "浏览器标签无法保存 / Browser tabs cannot be saved");
    EXPECT_EQ(platform.application_.terminations, 0);
    platform.prompts_.answerSheet(0);
    EXPECT_EQ(platform.application_.terminations, 1);
}

TEST_F(AppDelegateTest, TheWatchdogDecidesAQuitThatHangs) {
    launch();
    // The save never answers, so at 8 s it is not known whether the tabs are recorded. The
    // watchdog gives the quit up and the application stays.
    browser->saveResult.reset();
    delegate->requestTermination();
    advanceAndDrain(8.0);
    EXPECT_FALSE(delegate->isTerminating());
    EXPECT_EQ(platform.application_.terminations, 0);

    // With the save done and the shutdown started, the watchdog lets it go.
    platform.prompts_.sheets.clear();
    browser->saveResult = true;
    // Now the host is the one that never answers. The tabs are recorded by then, so after 8 s the
    // watchdog ends the application without it.
    host->finishShutdown = false;
    delegate->requestTermination();
    EXPECT_EQ(platform.application_.terminations, 0);
    advanceAndDrain(8.0);
    EXPECT_EQ(platform.application_.terminations, 1);
}

TEST_F(AppDelegateTest, ClosingTheWindowStartsAQuitInstead) {
    launch();
    host->finishShutdown = false;
    ASSERT_TRUE(platform.window->closeRequest);
    // False keeps the window open. It has to stay, because the quit may still be cancelled and
    // sheets need it.
    EXPECT_FALSE(platform.window->closeRequest());
    EXPECT_FALSE(logged("browser.prepareForTermination")) << "the quit starts on the next turn";
    dispatch::drainMain();
    EXPECT_TRUE(logged("browser.prepareForTermination"));
    EXPECT_FALSE(platform.window->closeRequest()) << "while quitting the window stays";
    // The second close request found a quit under way and did not start another.
    EXPECT_EQ(count("browser.prepareForTermination"), 1u);
    // The host reports its shutdown done, which finishes the gate and allows the termination.
    host->pendingShutdown();
    EXPECT_TRUE(platform.window->closeRequest()) << "once allowed, the window may close";
    EXPECT_EQ(platform.application_.terminations, 1);
}

TEST_F(AppDelegateTest, ReopenBringsTheWindowFrontAndUrlsChangeNothing) {
    launch();
    dispatch::drainMain();
    platform.log.clear();
    EXPECT_TRUE(delegate->applicationShouldHandleReopen());
    EXPECT_EQ(platform.log, (std::vector<std::string>{"window.place", "window.orderFrontRegardless",
                                                      "window.makeKeyAndOrderFront", "app.activate"}));
    platform.log.clear();
    delegate->openUrls({"velmora://oauth?code=1", "https://example.org"});
    // Both addresses go to the host as they are, the https one too; the delegate does not choose
    // between them. The log holds nothing else, so the window is not brought forward.
    EXPECT_EQ(platform.log, (std::vector<std::string>{"host.oauth velmora://oauth?code=1",
                                                      "host.oauth https://example.org"}));
}

// ---------------------------------------------------------------- web view

TEST_F(AppDelegateTest, NavigationPolicyIsWiredWithTheInterfaceInUse) {
    launch();
    using platform::NavigationAction;
    // A link the user followed leaves for the default browser, and the web view stays where it is.
    NavigationAction link{"https://example.org/x", "", std::nullopt, false, true, NavigationType::LinkActivated};
    EXPECT_EQ(view().decideNavigation(link), NavigationDecision::Cancel);
    EXPECT_EQ(platform.opener_.opened, std::vector<std::string>{"https://example.org/x"});

    NavigationAction local{"file:///x/index.html", "", std::nullopt, false, false, NavigationType::Other};
    EXPECT_EQ(view().decideNavigation(local), NavigationDecision::Allow);

    // The popup and the link to a new window below differ, apart from the address, only in their
    // type: a script's window is dropped, a followed link goes to the browser.
    NavigationAction popup{"https://example.org/p", "", std::nullopt, true, true, NavigationType::Other};
    EXPECT_EQ(view().decideNavigation(popup), NavigationDecision::Cancel) << "window.open opens nothing";
    NavigationAction blank{"https://example.org/b", "", std::nullopt, true, true, NavigationType::LinkActivated};
    EXPECT_EQ(view().decideNavigation(blank), NavigationDecision::Cancel);
    EXPECT_EQ(platform.opener_.opened.back(), "https://example.org/b");
    // Two, from the first link and the one to a new window; the script's popup added nothing.
    EXPECT_EQ(platform.opener_.opened.size(), 2u);

    view().terminateContentProcess();
    EXPECT_TRUE(logged("host.rendererTerminated"));
}

TEST_F(AppDelegateTest, OpenPanelOnlyForTheTrustedMainFrameWithoutASheet) {
    // The packaged folder reached through a link, and a sibling folder with a longer name.
    testing::TempDir dir;
    // "web2" begins with "web", so a comparison of the paths as plain text would let the sibling
    // folder in.
    dir.write("real/web/index.html", "x");
    dir.write("real/web2/index.html", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // A link inside the web folder that leads out of it.
    dir.write("outside/secret.html", "x");
    fs::create_directory_symlink(dir / "outside", dir / "real/web/escape");
    // The bundle is named through the link while some pages below use the real path, so both sides
    // have to be resolved before they are compared.
    resources = dir / "link";
    useRemoteUI = false;
    identity.cloudOrigin = "https://cloud.example.com";
    launch();

    auto ask = [&](platform::OpenPanelRequest request) {
        // The outer optional tells whether the page was answered at all, the inner one whether it
        // got files. An empty inner value is how a refused or cancelled request ends, so the page
        // is not left waiting.
        std::optional<std::optional<std::vector<fs::path>>> answer;
        platform.extras.openPanel(request, [&](std::optional<std::vector<fs::path>> paths) { answer = paths; });
        return answer;
    };
    const std::string page = "file://" + (dir / "real/web/index.html").string();
    struct Case {
        const char* name;
        platform::OpenPanelRequest request;
        bool panel;
    };
    // The third flag marks the main frame. The case with ".." resolves to the link that leads out,
    // whether or not the folder before it exists. The cloud page passes on https only, where port
    // 443 is the same as none.
    const Case cases[] = {
        {"packaged page through the real path", {false, false, true, page}, true},
        {"packaged page through the link", {false, false, true, "file://" + (dir / "link/web/index.html").string()}, true},
        {"sibling folder", {false, false, true, "file://" + (dir / "real/web2/index.html").string()}, false},
        {"link out of the folder", {false, false, true, "file://" + (dir / "real/web/escape/secret.html").string()},
         false},
        {"link out behind a missing folder's \"..\"",
         {false, false, true, "file://" + (dir / "real/web/missing/../escape/secret.html").string()},
         false},
        {"sub-frame", {false, false, false, page}, false},
        {"no URL", {false, false, true, ""}, false},
        {"cloud page on explicit 443", {false, false, true, "https://cloud.example.com:443/x"}, true},
        {"cloud host over http", {false, false, true, "http://cloud.example.com/x"}, false},
        {"other https page", {false, false, true, "https://example.org/"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = platform.filePanels_.openCompletions.size();
        auto answer = ask(c.request);
        if (c.panel) {
            ASSERT_EQ(platform.filePanels_.openCompletions.size(), before + 1);
            EXPECT_FALSE(answer);
            // Besides checking the answer, this closes the panel; one still open would have the
            // next case refused for another reason.
            platform.filePanels_.openCompletions.back()(std::vector<fs::path>{"/tmp/a"});
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, std::vector<fs::path>{"/tmp/a"});
        } else {
            EXPECT_EQ(platform.filePanels_.openCompletions.size(), before);
            ASSERT_TRUE(answer);
            EXPECT_FALSE(*answer);
        }
    }

    // Options follow the request.
    ask({true, true, true, page});
    const auto& options = platform.filePanels_.openOptions.back();
    EXPECT_TRUE(options.canChooseDirectories);
    // A request for folders turns the choice of files off; the panel offers one or the other.
    EXPECT_FALSE(options.canChooseFiles);
    EXPECT_TRUE(options.allowsMultipleSelection);
    EXPECT_FALSE(options.canCreateDirectories);
    // While that panel is up, another file input opens nothing.
    auto whileShown = ask({false, false, true, page});
    ASSERT_TRUE(whileShown);
    EXPECT_FALSE(*whileShown);
    platform.filePanels_.openCompletions.back()(std::nullopt);

    // Nor while a prompt is attached.
    platform.menuBar_.choose(MainMenu::kRestartAgent);
    auto duringSheet = ask({false, false, true, page});
    ASSERT_TRUE(duringSheet);
    EXPECT_FALSE(*duringSheet);
}

TEST_F(AppDelegateTest, DownloadsAskForADestinationAndReportTheirEnd) {
    launch();
    auto& downloads = platform.extras.downloads;
    std::optional<std::optional<fs::path>> destination;
    downloads.decideDestination("exports/2024/report.pdf", [&](std::optional<fs::path> p) { destination = p; });
    ASSERT_EQ(platform.filePanels_.saveOptions.size(), 1u);
    // Only the last part of the suggested name is offered, so the folders in it cannot steer where
    // the file goes.
    EXPECT_EQ(platform.filePanels_.saveOptions[0].proposedName, "report.pdf");
    EXPECT_TRUE(platform.filePanels_.saveOptions[0].canCreateDirectories);
    std::optional<std::optional<std::vector<fs::path>>> fileInput;
    platform.extras.openPanel({false, false, true, "file://" + (*resources / "web/index.html").string()},
                              [&](std::optional<std::vector<fs::path>> paths) { fileInput = paths; });
    ASSERT_TRUE(fileInput);
    EXPECT_FALSE(*fileInput) << "no open panel while the save panel is attached";
    // The chosen path is handed to the download unchanged, and the window is free for the next
    // panel or sheet.
    platform.filePanels_.saveCompletions[0](fs::path("/home/u/report.pdf"));
    EXPECT_EQ(destination, std::optional<fs::path>("/home/u/report.pdf"));

    downloads.finished();
    downloads.finished();
    // Each finished download sends the page its own event; two in a row are not merged into one.
    EXPECT_EQ(std::count(view().evaluatedScripts().begin(), view().evaluatedScripts().end(),
                         "window.dispatchEvent(new Event('velmora:local-export-finished'))"),
              2);

    // The flag says that the user stopped the download, which needs no message. The real failure
    // after it shows a fixed text, and the system's own wording is left out of it.
    downloads.failed({true, "cancelled"});
    EXPECT_TRUE(platform.prompts_.sheets.empty());
    downloads.failed({false, "No space left on device"});
    ASSERT_EQ(platform.prompts_.sheets.size(), 1u);
    EXPECT_EQ(platform.prompts_.sheets.front().content.messageText, "文件未能导出 / Export failed");
    EXPECT_EQ(platform.prompts_.sheets.front().content.informativeText,
              "请选择可写入的位置后重试。 / Choose a writable location and try again.");
}

TEST_F(AppDelegateTest, DropsAndTheLinkMenuReachTheWebView) {
    launch();
    platform.extras.drop({"/home/u/a.png"});
    // The page knows a dropped file by its bare name; the web view kept the full path and gives it
    // back for that name.
    EXPECT_EQ(delegate->webView()->takeDroppedFiles({"a.png"}), std::vector<fs::path>{"/home/u/a.png"});
    auto entries = platform.extras.linkMenu("https://example.org/");
    ASSERT_TRUE(entries);
    EXPECT_EQ((*entries)[0].title, "在默认浏览器中打开");
}

TEST_F(AppDelegateTest, TheHostsSmallMethodsReachTheShell) {
    launch();
    auto& services = host->services;
    // Checked together first, because calling an empty std::function throws and would end the test
    // with a less clear message.
    ASSERT_TRUE(services.applyPresentationTheme && services.writeClipboardText && services.loginItemSnapshot &&
                services.setLaunchAtLogin && services.openLoginItemsSettings && services.takeDroppedFiles &&
                services.droppedFileDescriptors && services.applyDragRegion);

    // The theme applies to the window and to the next prompt.
    services.applyPresentationTheme("dark");
    EXPECT_EQ(platform.window->darkAppearance, true);
    platform.menuBar_.choose(MainMenu::kRestartAgent);
    EXPECT_EQ(platform.prompts_.sheets.back().content.appearance, platform::PromptAppearance::Dark);
    services.applyPresentationTheme("light");
    EXPECT_EQ(platform.window->darkAppearance, false);
    // The appearance is kept with the prompts and not in the delegate, so whatever prompt is made
    // next takes it over.
    EXPECT_EQ(DesktopPrompt::presentationAppearance, platform::PromptAppearance::Light);

    EXPECT_TRUE(services.writeClipboardText("copied text"));
    EXPECT_EQ(platform.clipboard_.written, std::vector<std::string>{"copied text"});

    EXPECT_EQ(services.loginItemSnapshot().value("status", ""), "disabled");
    auto enabled = services.setLaunchAtLogin(true);
    ASSERT_TRUE(enabled.ok());
    EXPECT_EQ(enabled->value("status", ""), "enabled");
    services.openLoginItemsSettings();
    // The settings page is the folder the entries are in, opened as a file address. It lies in the
    // scratch folder, where the entry has just been written.
    EXPECT_EQ(platform.opener_.opened.back(), "file://" + (scratch / "autostart").string());

    platform.extras.drop({"/home/u/a b.png"});
    EXPECT_EQ(services.takeDroppedFiles({"a b.png"}), std::vector<fs::path>{"/home/u/a b.png"});
    // A file that does not exist still gets a descriptor with its name, so the list matches what
    // was asked for.
    EXPECT_EQ(services.droppedFileDescriptors({"/nonexistent/x.txt"})[0].value("name", ""), "x.txt");

    services.applyDragRegion(5000, {}, std::nullopt);
    // The page's value is not taken as it is: a band of 5000 is cut to 4000.
    EXPECT_EQ(delegate->webView()->dragBandHeight(), 4000);
}

}  // namespace
}  // namespace velmora::app
