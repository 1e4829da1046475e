// The application delegate: start-up, the main window and its chrome, the
// first-paint reveal, the main menu, the web view's policies, quitting.
//
// Start-up (`applicationDidFinishLaunching`) runs in a fixed order: the
// private Application Support folder, the agent host, the web view
// configuration (agent host and browser bridge install into it), the web
// view, the main window, attaching the host, the external agent interface,
// attaching the browser bridge, the host's callbacks, the menus, placement,
// showing the window, the reveal fallback, the deferred chrome pass, and
// finally loading the interface and starting the host. Showing a window is
// asynchronous here: work the page does not need for its first paint (the
// host's sidecar process among it) waits for the window's first frame
// (`afterWindowShown`). A launch error shows a critical prompt and quits;
// nothing after the failing step is created.
//
// The delegate owns everything it creates for the life of the process. Every
// callback it hands out holds it weakly and does nothing once it is gone, so
// it must be held by a std::shared_ptr (`make`).
//
// Main-thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppIdentity.h"
#include "app/DesktopBrowserTerminationGate.h"
#include "app/DesktopLoginItem.h"
#include "interfaces/DesktopPrompt.h"
#include "app/DesktopWebView.h"
#include "app/ShellPlatform.h"
#include "app/ShellServices.h"
#include "app/WindowChrome.h"
#include "base/Result.h"
#include "base/UserDefaults.h"
#include "interfaces/DesktopMode.h"
#include "platform/HttpClient.h"

namespace velmora::app {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr const char* kBackgroundArgument = "--velmora-agent-background";
    static constexpr double kRevealFallbackSeconds = 3.0;
    static constexpr double kProbeIntervalSeconds = 0.03;
    static constexpr int kLastProbeAttempt = 40;
    static constexpr double kRevealDelaySeconds = 0.1;
    static constexpr double kCoverFadeSeconds = 0.12;
    static constexpr double kRemoteInterfaceTimeoutSeconds = 60;
    // How long work put off until the window shows waits at most.
    static constexpr double kWindowShownBoundSeconds = 3.0;
    static constexpr platform::Size kContentSize{1200, 800};
    static constexpr platform::Size kMinimumSize{720, 560};

    struct Environment {
        AppIdentity::Values identity;
        // Info.plist "VelmoraUseRemoteUI" read as a boolean (nothing when it is
        // missing or of another type).
        std::optional<bool> useRemoteUI;
        // The bundle's resource folder, when it has one.
        std::optional<std::filesystem::path> resourceFolder;
        // The user's Application Support folder, when there is one.
        std::optional<std::filesystem::path> applicationSupportRoot;
        std::vector<std::string> arguments;
        UserDefaults* defaults = nullptr;
        // This application's desktop id, left out of "Open With".
        std::optional<std::string> ownApplicationIdentifier;
        std::vector<std::string> preferredLanguages;
        // The launch-at-login item the page may switch, when there is one.
        std::optional<DesktopLoginItem> loginItem;
        // The network settings of the account requests the agent host makes.
        std::optional<platform::HttpSessionConfiguration> accountNetwork;
    };

    // How the delegate creates the components it wires. The browser bridge
    // and the external agent interface may be absent (nullptr factories or
    // results): start-up then skips their steps.
    struct Components {
        std::function<Result<std::shared_ptr<DesktopShellHost>>(const std::filesystem::path& applicationSupport)>
            makeAgentHost;
        std::function<std::shared_ptr<ShellBrowserBridge>(const std::filesystem::path& applicationSupport,
                                                          std::function<std::optional<std::string>()> identity)>
            makeBrowserBridge;
        // Made once the host is attached, with the main window that shows the
        // web view.
        std::function<std::shared_ptr<ShellAutomationHost>(DesktopWebView& webView,
                                                           const std::shared_ptr<platform::Window>& window,
                                                           const std::filesystem::path& applicationSupport)>
            makeAutomationHost;
    };

    enum class TerminateReply { Now, Later };

    static std::shared_ptr<AppDelegate> make(Environment environment, Components components, ShellPlatform& platform);

    // --- start-up
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    Result<std::filesystem::path> prepareApplicationSupportDirectory();
    void reloadRenderer();
    // Runs `work` on the main thread once the main window's first frame is on
    // the screen, so that what the page does not need for its first paint
    // does not hold the window up; at the latest kWindowShownBoundSeconds
    // after the first such request, and at once when there is no window or
    // it has shown.
    void afterWindowShown(std::function<void()> work);
    // The configured cloud origin in its canonical form, when it is valid.
    const std::optional<std::string>& validatedCloudURL() const { return cloudURL_; }
    // A critical prompt with `message` (and `detail`, the reason, when
    // given); the application ends once it is answered.
    void showLaunchError(const std::string& message, const std::string& detail = "");

    // --- window, chrome and reveal
    void applyTrafficLightChrome();
    std::array<platform::Rect, 3> fixedTrafficLightFrames() const;
    void publishWindowControlMetrics();
    void positionWindowOnMainScreen();
    void windowWillEnterFullScreen();
    void windowDidExitFullScreen();
    void windowLayoutChanged();
    platform::PointerDisposition windowPointerEvent(const platform::PointerEvent& event);
    void webViewDidFinishNavigation();
    void revealWhenShellPainted(int attempt);
    void revealWindowAfterFirstPaint();

    // What the host's small page methods use of the shell.
    DesktopHostShellServices shellServices();

    // --- menu
    void installMainMenu();
    void performMenuAction(const std::string& action);
    void applyPageZoom(double value);
    void restartDesktopAgent();
    void selectDesktopMode(DesktopMode mode);

    // --- web view policies, panels and downloads
    platform::NavigationDecision decidePolicy(const platform::NavigationAction& action);
    void webContentProcessDidTerminate();
    void runOpenPanel(const platform::OpenPanelRequest& request, platform::PathsResponse respond);
    bool frameIsTrusted(const std::string& frameUrl) const;
    void decideDownloadDestination(const std::string& suggestedFilename, platform::PathResponse respond);
    void downloadDidFinish();
    void downloadDidFail(const platform::DownloadFailure& failure);

    // --- quit, reopen, links
    // Every quit request (menu, window close, the desktop) goes here.
    void requestTermination();
    void confirmQuitWithUnsavedTabs();
    // Whether the quit must first ask about settings it would lose (tried
    // once more to be saved first), and the question.
    bool quitLosesSettings();
    void confirmQuitWithUnsavedSettings();
    // Shows a question before a quit ("Quit", "Cancel" after its texts),
    // kept in `sheet` while shown; "Quit" sets `accepted` and quits again.
    void confirmQuit(DesktopPrompt prompt, std::optional<int> AppDelegate::*sheet, bool AppDelegate::*accepted);
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    bool windowShouldClose();
    bool applicationShouldHandleReopen();
    void openUrls(const std::vector<std::string>& urls);

    // --- state, for the platform glue and tests
    DesktopWebView* webView() { return webView_.get(); }
    bool agentBackgroundLaunch() const { return agentBackgroundLaunch_; }
    bool firstPaintRevealed() const { return firstPaintRevealed_; }
    bool isTerminating() const { return isTerminating_; }
    bool terminationAllowed() const { return terminationAllowed_; }
    const std::string& publishedChromeMetrics() const { return publishedChromeMetrics_; }
    const std::optional<std::filesystem::path>& rendererResourceRoot() const { return rendererResourceRoot_; }

    AppDelegate(Environment environment, Components components, ShellPlatform& platform);

private:
    std::weak_ptr<AppDelegate> weak() { return weak_from_this(); }
    UserDefaults& defaults();
    void wireWebView();
    void loadInterface(bool startHost);
    void terminationReply(bool allowed);
    void terminate();
    void showSheet(DesktopPrompt prompt, std::function<void(platform::PromptAnswer)> completion = nullptr);
    bool sheetAttached() const;
    // Lays the window controls out and publishes their metrics; with
    // `showControls` they are made visible even when they already count as
    // shown.
    void layOutWindowControls(bool showControls);
    bool pointOnWindowControl(platform::Point point) const;
    void evaluate(const std::string& script);
    // The window showed (or the wait for it is over): what waited runs.
    void windowDidShow();

    Environment env_;
    Components components_;
    ShellPlatform& platform_;
    const std::optional<std::string> cloudURL_;  // of env_, validated once

    // Fields of the delegate, in the order the shell's design lists them.
    std::shared_ptr<platform::Window> window_;
    platform::ShellWindow* shellWindow_ = nullptr;
    std::unique_ptr<DesktopWebView> webView_;
    std::shared_ptr<DesktopShellHost> desktopAgentHost_;
    std::shared_ptr<ShellAutomationHost> automationHost_;
    std::shared_ptr<ShellBrowserBridge> desktopBrowser_;
    bool titlebarChromeInstalled_ = false;
    bool enteringFullScreen_ = false;
    bool applyingTrafficLightChrome_ = false;
    bool firstPaintRevealed_ = false;
    bool launchCover_ = false;
    bool windowChromeUpdatePending_ = false;
    bool isTerminating_ = false;
    // The question before a quit that closes the tabs unsaved: its sheet
    // while shown, and the user's yes for the next quit.
    std::optional<int> unsavedTabsSheet_;
    bool unsavedTabsAccepted_ = false;
    // The same for settings kept in force that neither the settings file nor
    // its reserve holds (a narrowing of tool access that could not be saved):
    // the quit loses them, and says so first, and what the next start has
    // (ask, when the store could leave its marker; else the earlier mode).
    // The yes holds for the process.
    std::optional<int> unsavedSettingsSheet_;
    bool unsavedSettingsAccepted_ = false;
    DesktopBrowserTerminationGate terminationGate_;
    bool terminationAllowed_ = false;
    std::string publishedChromeMetrics_;
    std::optional<std::filesystem::path> rendererResourceRoot_;
    bool agentBackgroundLaunch_ = false;

    // Linux-only bookkeeping.
    window_chrome::TopBandEvents topBandEvents_;
    std::optional<platform::PointerEvent::Kind> swallowedBandPress_;
    int panelsShown_ = 0;  // open and save panels attached to the window
    bool terminated_ = false;
    // A probe saw the shell painted, or gave up: no more probes. Apart from
    // `firstPaintRevealed_`, which the fallback may set first.
    bool firstPaintProbed_ = false;
    // Work waiting for the window's first frame (afterWindowShown), and
    // whether the wait is over.
    std::vector<std::function<void()>> afterWindowShown_;
    bool windowShown_ = false;
};

}  // namespace velmora::app
