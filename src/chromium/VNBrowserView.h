// One browser tab: a Chromium page target shown on a browser surface.
//
// The view keeps the page's state as a JSON object and reports it after every
// change; it navigates, finds, zooms and prints; it enforces the page policy
// (VNPagePolicy.h) on every request of the page and its frames, refuses
// popups, permissions, downloads and dialogs; it runs agent page actions in
// an isolated world; and it imports cookies and fetches favicons.
//
// Main-thread only. The runtime holds the view from creation until its page
// closed; the surface is the view's own.
//
// Lifecycle: creating (the engine starts, the page target is asked for) ->
// open (the page's session was resumed) -> closing (`close`) -> closed. A
// page that crashed stays open with the crash in "error"; an engine that went
// away (or never started) ends the view as closed with that end in "error"
// and `engineLost()` true.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Json.h"
#include "chromium/VNBrowserEngine.h"
#include "chromium/VNBrowserProcess.h"
#include "chromium/VNDevToolsClient.h"
#include "chromium/VNPagePolicy.h"
#include "platform/BrowserSurface.h"

namespace velmora::chromium {

class VNBrowserRuntime;
struct VNBrowserContext;

class VNBrowserView final : public VNBrowserEngineView, public std::enable_shared_from_this<VNBrowserView> {
public:
    static constexpr std::size_t kMaxActionBytes = 32768;
    // What a Chromium window on Linux adds above its page (tab strip and
    // toolbar), as headless Chromium counts it too; and where the window
    // sits on the screen.
    static constexpr int kWindowChromeHeight = 87;
    static constexpr int kWindowOffset = 10;
    static constexpr std::size_t kMaxAgentReplyBytes = 1u << 20;
    static constexpr double kAgentCallTimeoutSeconds = 15.0;
    static constexpr double kTargetCloseSeconds = 2.0;
    // History moves refused while the page changes process are asked again
    // this often, this far apart.
    static constexpr int kHistoryAttempts = 50;
    static constexpr double kHistoryRetrySeconds = 0.1;
    // The isolated world of the view's own page scripts (find, favicons,
    // titles); the agent's scripts have a world of their own.
    static constexpr char kHelperWorld[] = "Velmora browser view";

    VNBrowserView(std::weak_ptr<VNBrowserRuntime> runtime, std::unique_ptr<platform::BrowserSurface> surface,
                  std::string profilePath, const std::string& engineVersion);
    ~VNBrowserView() override;

    // VNBrowserEngineView
    const std::string& profilePath() const override { return profilePath_; }
    const Json& state() const override { return state_; }
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setOpenURLHandler(OpenURLHandler handler) override { openURLHandler_ = std::move(handler); }
    void setInputHandler(InputHandler handler) override { inputHandler_ = std::move(handler); }
    Result<void, VNChromiumError> navigate(const std::string& address) override;
    Result<void, VNChromiumError> openLocalHTML(const std::string& fileURL) override;
    void goBack() override;
    void goForward() override;
    void reload() override;
    void stopLoading() override;
    void findText(const std::string& text, bool forward, bool next) override;
    void stopFinding() override;
    void setZoomPercent(long percent) override;
    void printPage() override;
    void setVisible(bool visible) override;
    bool isVisible() const override;
    void setFrame(platform::Rect frame) override;
    platform::Rect frame() const override;
    void close() override;
    void performAgentActionJSON(const std::string& actionJSON,
                                std::function<void(const std::string&)> completion) override;
    void cancelAgentActions() override;
    bool engineLost() const override { return *engineGone_; }
    std::string committedURL() const override { return committedURL_; }
    void importCookiesJSON(const std::string& cookiesJSON, const std::string& siteAddress,
                           std::function<void(bool, const std::string&)> completion) override;

    // For the runtime.
    Result<void, VNChromiumError> createBrowser();
    bool isClosing() const { return closing_; }
    bool hasBrowser() const { return !sessionId_.empty(); }
    const std::shared_ptr<VNBrowserContext>& context() const { return context_; }
    const std::string& targetId() const { return targetId_; }
    void attached(const std::string& sessionId, bool waitingForDebugger);
    // A frame or worker of this page could be neither protected nor closed:
    // the page ends (closed, its state showing `message` as its error).
    void endUnprotected(const std::string& message);
    void handleSessionEvent(VNDevToolsPipe::Message& message);
    void targetInfoChanged(const Json& targetInfo);
    void titleReported(const Json& bindingCall);
    void targetCrashed(int errorCode, const std::string& status);
    void targetGone();
    // The engine is up: the view may load.
    void engineStarted(const std::string& engineVersion);
    // The engine went away (`message` says how): agent actions in flight end
    // with the engine-lost answer, "error" reports it, the view ends.
    void loseEngine(const std::string& message);

    // Read by tests.
    const std::string& pageSession() const { return sessionId_; }
    const VNLocalAccess& localAccess() const { return local_; }
    int agentContextId() const { return agentContext_; }

private:
    struct Publish {
        std::optional<std::string> url = std::nullopt;
        std::optional<std::string> title = std::nullopt;
        std::optional<bool> loading = std::nullopt;
        std::optional<bool> back = std::nullopt;
        std::optional<bool> forward = std::nullopt;
        // An empty object stores null.
        std::optional<Json> error = std::nullopt;
    };
    using DevToolsCompletion = std::function<void(Json reply)>;

    // Reporting and navigation (VNBrowserView.cpp).
    void publish(const Publish& change);
    void reportState();
    std::string currentURL() const;
    bool stateLoading() const;
    void loadInMainFrame(const std::string& address, bool retried = false);
    void browserCreated();
    void refreshHistory();
    void goToHistoryOffset(int offset);
    void moveInHistory(int offset, int attemptsLeft, std::uint64_t serial);
    // A new load, reload or history move is asked of the main frame: its
    // serial.
    std::uint64_t askingNavigation();
    void releaseHeldStop();
    void finishClosed();
    void closeTarget();
    void startCreatingTarget();
    void resumeWhenReady();

    // Page events and policy (VNBrowserViewEvents.cpp).
    void handleChildAttached(const Json& params, const std::string& parentSession);
    void requestPaused(const Json& params, const std::string& sessionId);
    void guardNavigations(VNBrowserRuntime& runtime, const std::string& sessionId);
    void navigationRefusedInPage(const Json& bindingCall);
    void mainFrameNavigated(const Json& frame);
    void mainFrameNavigatedWithinDocument(const std::string& url);
    void mainFrameRequestedNavigation(const std::string& url);
    void mainFrameStartedNavigating(const std::string& type, const std::string& loaderId);
    void askAgainForDroppedNavigation();
    // Where the load asked for stands, from Chromium's answer and the main
    // frame's commits since (`settled`: the frame stopped loading after the
    // load began): asked for again when a reload of Chromium's own took its
    // place or put its page over the load's, failed when that befalls it
    // asked for again, and forgotten once its page is the last committed.
    void followAskedNavigation(bool settled);
    // The main frame stopped loading after the answered load asked for began.
    bool askedNavigationSettled() const;
    void refuseMainFrame();
    void reportLoadError(const std::string& errorText, const std::string& failedURL);
    void openPopupURL(const std::string& address);
    bool isMainFrame(const std::string& frameId, const std::string& sessionId) const;
    void documentChanged();

    // The page on screen: surface, frames, input (VNBrowserViewSurface.cpp).
    // It calls nothing of the other files; they call it.
    void connectSurface();
    // With `windowSized`, called once the window has its size (or could not
    // be given it).
    void applyMetrics(VNDevToolsClient::Completion windowSized = nullptr);
    // The page's size and window on `screen`, Chromium reporting it already.
    void placeWindow(const VNScreen& screen, VNDevToolsClient::Completion windowSized);
    void updateScreencast();
    void screencastFrame(const Json& params);
    void forwardPointer(const platform::BrowserPointerEvent& event);
    void forwardKey(const platform::BrowserKeyEvent& event);
    // True when the input handler kept the input from the page.
    bool inputHandled(const VNUserInput& input);
    double zoomFactor() const { return zoomPercent_ / 100.0; }

    // Zoom, find, print and the view's own page scripts
    // (VNBrowserViewCommands.cpp).
    void evaluateInHelperWorld(const std::string& expression, std::function<void(std::optional<Json>)> done);

    // Agent page control (VNBrowserViewAgent.cpp).
    void agentDocumentChanged();
    void agentMethod(const std::string& method, Json params, DevToolsCompletion completion);
    void agentMethodWritten(const std::string& method, const std::string& paramsJSON, DevToolsCompletion completion);
    void agentSend(DevToolsCompletion completion,
                   const std::function<void(VNBrowserRuntime&, VNDevToolsClient::Completion)>& send);
    void agentAfterLoad(std::uint64_t epoch, double deadline, std::function<void(const std::string&)> completion);
    void agentRunScript(const Json& action, std::uint64_t epoch, bool gesture,
                        std::function<void(Json)> finish);
    void agentMakeWorld(const Json& action, std::uint64_t epoch, bool gesture, std::function<void(Json)> finish);
    void agentFinish(Json result, std::uint64_t epoch, bool gesture, std::function<void(const std::string&)> completion);
    bool agentPageReadable() const;
    std::string loadingResult() const;
    // The answer of an agent action voided by a cancellation or the engine's
    // loss.
    static std::string voidedAnswer(const std::shared_ptr<bool>& engineGone);

    // Favicons (VNBrowserViewCookies.cpp).
    void collectFavicons();
    void faviconURLsChanged(const std::vector<std::string>& addresses);
    void fetchFavicon(const std::string& address);
    void faviconFrom(const std::string& address, std::optional<std::string> png);

    std::weak_ptr<VNBrowserRuntime> runtime_;
    std::unique_ptr<platform::BrowserSurface> surface_;
    std::string profilePath_;
    std::shared_ptr<VNBrowserContext> context_;
    Json state_;
    std::optional<std::string> pendingNavigation_;
    // The main frame's address as its last commit left it.
    std::string committedURL_ = "about:blank";
    // The main frame loads, as Chromium last told.
    bool mainFrameLoading_ = false;
    VNLocalAccess local_;
    std::string faviconSource_;
    bool closing_ = false;
    bool creating_ = false;
    bool closedReported_ = false;
    bool resumed_ = false;
    StateHandler stateHandler_;
    OpenURLHandler openURLHandler_;
    InputHandler inputHandler_;

    // The page target and its sessions.
    std::string targetId_;
    std::string sessionId_;
    std::set<std::string> childSessions_;
    std::unordered_map<std::string, std::string> frameURLs_;
    // The main frame's document requests under way: the address each asked
    // for, and the serial of the latest load the view had asked for when it
    // began (one asked later replaced it).
    struct MainDocumentRequest {
        std::string url;
        std::uint64_t serial = 0;
    };
    std::unordered_map<std::string, MainDocumentRequest> mainDocumentRequests_;
    std::unordered_set<std::string> ignoredFailures_;
    std::optional<std::string> refusedNavigation_;
    // A refused document committed and is being left; the title the page
    // had before it.
    bool refusedDocument_ = false;
    std::string titleBeforeRefusal_;
    int navigationsInFlight_ = 0;
    // The last address asked for, while Chromium may still drop it for a
    // reload of its own (after a sign-in it could not ask for, it reloads the
    // page it refused, even over a newer load) or put that reload's page over
    // it: such a load is asked for again, once, and fails should that befall
    // it again. `aborted`: Chromium answered that it was dropped; `loader`:
    // answered, the loader of its document; `strayReload`: the loader of a
    // reload not ours that began since it was asked; `begun` and `commits`:
    // the loaders of the main frame's documents begun and committed since,
    // in order (its own may come before its answer; "" where Chromium named
    // none); `stopped`: the main frame stopped loading since it last started;
    // `frameWasLoading`: it was loading when this load was asked for.
    // Kept until its page is the last committed with no such reload under
    // way, or until the frame settles.
    struct AskedNavigation {
        std::string address;
        bool retried = false;
        bool aborted = false;
        bool stopped = false;
        bool frameWasLoading = false;
        std::string loader;
        std::string strayReload;
        std::vector<std::string> begun;
        std::vector<std::string> commits;
    };
    std::optional<AskedNavigation> askedNavigation_;
    int reloadsAsked_ = 0;
    // Counts every load, reload and history move asked of the main frame:
    // an answer speaks for the tab only while its request is the latest.
    std::uint64_t navigationSerial_ = 0;
    // The latest of those was answered; and the main frame stopped loading
    // after that while an older load's answer was still awaited (Chromium
    // answered the older load late): that answer ends the load.
    bool latestAnswered_ = false;
    bool stopHeld_ = false;
    // Why the page was ended (endUnprotected), told when it goes.
    std::string endedBecause_;
    std::uint64_t historyRequest_ = 0;

    // Surface.
    platform::Rect frame_;
    long zoomPercent_ = 100;
    bool screencasting_ = false;
    // The device scale factor of the page's metrics override (a zoom or a
    // dense display); 1 when none is in force.
    double overriddenScale_ = 1.0;
    // The screen the page's window was last placed on.
    VNScreen placedOn_;
    int helperWorld_ = 0;
    std::uint64_t documentSerial_ = 0;

    // Agent page control.
    int agentContext_ = 0;
    std::uint64_t agentEpoch_ = 0;
    bool agentBusy_ = false;
    std::map<std::int64_t, DevToolsCompletion> agentCallbacks_;
    std::int64_t agentMessageID_ = 0;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Set once the engine went away under the view; shared with the agent's
    // waits, which may outlive the view.
    std::shared_ptr<bool> engineGone_ = std::make_shared<bool>(false);
};

}  // namespace velmora::chromium
