// The browser engine runtime: one Chromium process driven over its DevTools
// pipe, one browser context per profile path, one page target per view.
//
// Owns: the Chromium process (launched, watched, stopped and reaped here),
// its session folder and the DevTools pipe to it; the browser contexts; the
// views from creation until their page closed (each view owns its surface
// and its page's state); the page policy's enforcement (VNPagePolicy.h).
// Is given (Environment, at creation): where Chromium, the temporary folder,
// the configuration home and the page scripts are; how to launch a process;
// the file panels and prompts that print uses; the favicon decoder. Each view is given, by whoever creates it, a
// surface host to paint in, its profile path and the handlers it reports to
// (state, addresses to open, the user's input). It is given nothing of the
// application beyond these.
//
// Contract (see VNBrowserEngine.h for what callers see)
// - Main-thread only, except `schedulePump` and `shutdownWithCompletion`,
//   which may be called from any thread and only post to the main queue.
// - Nothing here waits on the main thread for Chromium. A start checks its
//   root and makes its session folder at once (with the profile preferences
//   of chromiumPreferences, VNBrowserProcess.h, which Chromium reads at its
//   start), then launches Chromium on a global queue and waits for its first answer on the main queue (at most
//   `kStartTimeoutSeconds` on the installed clock). Until then the runtime
//   is starting: views may be created (they wait for the engine) and a
//   second start with the same root is accepted without effect. A start
//   that fails ends every view as one whose engine was lost (code 6 in
//   their "error") and leaves the runtime not started, so a later start
//   tries again with a new session folder.
// - Messages from Chromium are read and parsed on the main thread, through
//   the pipe's watch on the main loop, which asks for a pump (a post, never a
//   pump inside the read) when the inbox stops being empty. The pump
//   keeps one main-queue timer: a request is clamped to 0..33 ms, an earlier
//   request replaces a later timer and a later one never delays an earlier
//   one; each shot performs one unit of work (every message received so
//   far) and asks for a follow-up 33 ms later. A timer due no later than the
//   deadline is left armed (a shot before the deadline arms it for the
//   rest), and a request from the pipe that is due at once is the shot
//   itself. A shot that finds a unit running further up the stack asks for
//   another shot instead of nesting. All delays run on the installed clock.
// - Every DevTools call ends exactly once (reply, failure, time-out or the
//   browser's end). The browser's end (its pipe closing) ends every view as
//   one whose engine was lost (their agent actions answer so) and fails every
//   pending call, and leaves the runtime not started; the next start
//   launches a new browser.
// - Shutdown closes every view (a page target not reported closed within
//   2 s counts as closed), then asks Chromium to close (Browser.close); on a
//   global queue it waits at most 2 s, kills the browser's process group,
//   reaps it and deletes the session folder, and then calls the completions
//   in call order on the main queue. The runtime never starts again.
// - Session folders: see VNSessionFolders.h. The first start of a runtime
//   also removes the stale session folders of earlier runs (on a global
//   queue).
// - Every target a page starts, frames of any depth and site and workers of
//   any kind, and every one those start in turn, is attached paused and
//   runs only once the page policy holds on it (adoptTarget); one whose
//   policy could not be put in force never runs: it is ended, so its page
//   sees it fail. No hold outlives Chromium's answers, its target or the
//   browser. Shared and service workers
//   are attached at the browser's level, the rest through the session of
//   the target that started them. No WebSocket connects from any of them
//   (see socketRefusalExtension in VNPagePolicy.h): the refusal is loaded
//   before the start counts as done (a start that cannot load it fails), and
//   a worker outside any page loses its socket classes before it runs.
//   Their other requests go where the desktop's proxy settings send them:
//   Chromium reads those itself (chromiumArguments in VNBrowserProcess.h).
//   A proxy that asks for a user name and password cannot be followed (no
//   one is there to ask): Chromium's own answer stands (the page fails with
//   ERR_INVALID_AUTH_CREDENTIALS, as a site's sign-in challenge does), and
//   each such proxy is named once per run in the system log (at most
//   `kNamedProxiesMax` of them), the first also in `notice`.
// - Pages send the user agent of this Chromium with a window, not its
//   headless one (see windowedUserAgent in VNBrowserProcess.h), with the
//   client hints such a Chromium reports (every page, frame and worker,
//   each before it runs; the brands are read from Chromium at each start),
//   and do not see that a program drives it. A page's window is as wide as
//   its viewport and taller by a toolbar, inside the work area of its
//   screen (VNBrowserView::applyMetrics), which is the screen of the
//   monitor the application's window is on, followed when the window moves
//   to another monitor (showScreen). WebGL is what the desktop's GPU gives
//   a windowed Chromium (chromiumArguments). Permissions are at Chromium's
//   defaults until a page asks; Chromium refuses every ask without a prompt.
// - Chromium makes no requests of its own (updates, time, accounts,
//   reports): the only requests that leave are the pages'.
// - Views are held by the runtime from creation until their page closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Json.h"
#include "chromium/VNBrowserEngine.h"
#include "chromium/VNBrowserProcess.h"
#include "chromium/VNDevToolsClient.h"
#include "chromium/VNDevToolsPipe.h"
#include "platform/FilePanel.h"
#include "platform/ImagePreview.h"
#include "platform/Prompt.h"

namespace velmora::chromium {

class VNBrowserView;

// One browser context (cookies and storage in memory) for a profile path.
struct VNBrowserContext {
    enum class State { Creating, Ready, Failed, Disposed };
    std::string profilePath;
    std::string id;
    State state = State::Creating;
    std::vector<std::function<void(bool ready)>> waiting;
};

class VNBrowserRuntime final : public VNBrowserEngine, public std::enable_shared_from_this<VNBrowserRuntime> {
public:
    // From the launch to Chromium's first answer; generous, because a loaded
    // machine takes its time and nothing waits on the main thread meanwhile.
    static constexpr double kStartTimeoutSeconds = 60.0;
    static constexpr double kCloseTimeoutSeconds = 2.0;
    static constexpr long long kMaxPumpDelayMs = 33;
    // The folder of the session folder that holds the extension refusing
    // WebSockets.
    static constexpr char kSocketRefusalFolder[] = "socket-refusal";

    struct Environment {
        std::filesystem::path chromiumPath = "/usr/lib/chromium/chromium";
        // Where session folders go; empty: $TMPDIR, else /tmp.
        std::filesystem::path temporaryFolder;
        // Other browsers' profile folders under it are refused as roots;
        // empty: $XDG_CONFIG_HOME, else ~/.config.
        std::filesystem::path configHome;
        // Holds "browser-agent.js" and "browser-annotation.js".
        std::filesystem::path resourceFolder;
        VNBrowserLauncher launcher;  // empty: launchBrowserProcess
        // Print saves through this panel; without it printing does nothing.
        platform::FilePanels* filePanels = nullptr;
        // Print tells here of a PDF it could not make or save.
        platform::PromptPresenter* prompts = nullptr;
        // Decodes and scales favicons; without it no favicon is shown.
        std::shared_ptr<platform::ImagePreviewer> images;
        // Trace lines to standard error ("VELMORA_CEF_FIXTURE_TRACE" set).
        bool trace = false;
    };

    static std::shared_ptr<VNBrowserRuntime> create(Environment environment);
    // The environment of this process: trace from "VELMORA_CEF_FIXTURE_TRACE".
    static Environment defaultEnvironment();
    ~VNBrowserRuntime() override;

    // VNBrowserEngine
    bool isStarted() const override { return started_; }
    bool isStarting() const { return starting_; }
    const std::string& engineVersion() const override { return engineVersion_; }
    Json notice() const override { return notice_; }
    Result<void, VNChromiumError> startWithProfilePath(const std::string& profileRoot) override;
    Result<std::shared_ptr<VNBrowserEngineView>, VNChromiumError> createBrowser(
        platform::BrowserSurfaceHost& parent, platform::Rect frame, const std::string& profilePath,
        VNBrowserEngineView::StateHandler stateHandler) override;
    void shutdownWithCompletion(std::function<void()> completion) override;

    // Pump.
    void schedulePump(long long delayMs);
    void acceptPumpDelay(long long delayMs);

    // For views.
    const Environment& environment() const { return environment_; }
    // A page script of the resource folder ("browser-agent.js"), read again
    // only when the file changed; nothing when it is missing, unreadable or
    // empty. `callHead` is the start of the call of its function,
    // "(<script>)(", already written as JSON string content.
    struct PageScript {
        std::string text;
        std::string callHead;
    };
    std::shared_ptr<const PageScript> resourceScript(const std::string& name);
    std::int64_t callWritten(std::string_view method, std::string_view paramsJSON, const std::string& sessionId,
                             VNDevToolsClient::Completion completion, VNDevToolsClient::Options options);
    std::int64_t call(std::string_view method, Json params, const std::string& sessionId,
                      VNDevToolsClient::Completion completion, VNDevToolsClient::Options options);
    std::int64_t call(std::string_view method, Json params, const std::string& sessionId,
                      VNDevToolsClient::Completion completion = nullptr) {
        return call(method, std::move(params), sessionId, std::move(completion), VNDevToolsClient::Options{});
    }
    std::shared_ptr<VNBrowserContext> contextForProfile(const std::string& profilePath, const VNBrowserView* excluded);
    void whenContextReady(const std::shared_ptr<VNBrowserContext>& context, std::function<void(bool ready)> done);
    // Page targets: the view that asked for `targetId` gets its session when
    // it attaches.
    void expectTarget(const std::string& targetId, const std::shared_ptr<VNBrowserView>& view);
    void noteTargetRequested(int delta);
    // Asks Chromium to attach to every target the session's target starts
    // (frames, workers), each paused before it runs, on this pipe; their
    // attachments come as events of that session. A set-up step (kSetUpStep).
    void attachChildren(const std::string& sessionId, VNDevToolsClient::Completion completion = nullptr);
    // A set-up step of a held target waits for Chromium's answer to it, not
    // for a clock: the end of its target (its session detached, the target
    // destroyed) or of the browser ends it too (VNDevToolsClient::failSession).
    static constexpr VNDevToolsClient::Options kSetUpStep{0, 0};
    // Puts the page policy in force on the session of a new target
    // (`targetInfo`: its id, type "iframe", "worker", "shared_worker",
    // "service_worker", ..., and browser context): its requests paused by
    // `fetchPatterns` where it has interception of its own, and every target
    // it starts attached the same way; then lets it run when it waits.
    // Commands sent on the session before this one are in force by then too
    // (a session's commands are taken in order), and so are its user agent
    // and client hints, sent ahead of the run and not waited for (they never
    // kept a target from running). A target `outsidePages` (a worker no
    // document started, or one such a worker started) also loses its socket
    // classes (kWorkerSocketRemoval) first.
    // A dedicated worker a document started is not held (nothing of the
    // policy needs it to wait): its auto-attachment is sent ahead of its run.
    // Every hold ends: the target runs once each step answered ok; one whose
    // target went away meanwhile is let go; one whose step Chromium refused
    // is ended without running, the system log naming the step: a shared or
    // service worker is closed (Chromium terminates it), and a frame or a
    // dedicated worker, which Chromium cannot close alone, ends the pages it
    // belongs to (`owner`, else those of its browser context) with an error
    // saying why; so does a worker Chromium refuses to close.
    void adoptTarget(const std::string& sessionId, const Json& targetInfo, bool waiting, Json fetchPatterns,
                     bool outsidePages = false, std::weak_ptr<VNBrowserView> owner = {});
    // Gives the session of a new target ("page", "iframe", a worker's type)
    // the user agent and client hints of this Chromium with a window, sent
    // ahead of what follows on the session and not waited for (a target
    // that keeps the engine's own values still works). Dedicated workers
    // take their page's.
    void overrideUserAgent(const std::string& sessionId, const std::string& type);
    // Brings the screen Chromium reports to `screen` (the screen of a view's
    // window, VNScreen), then calls `done` (at once when Chromium has it
    // already or is not running; a new Chromium starts with the latest).
    // The commands go on `sessionId`, a page's, ahead of what follows there,
    // and wait for Chromium's answers as set-up steps do (kSetUpStep).
    // Chromium has one screen for every page: the last view to ask sets it.
    void showScreen(const VNScreen& screen, const std::string& sessionId, std::function<void()> done);
    const VNScreen& screen() const { return screen_; }
    // Chromium holds every new dedicated worker at its start for the session
    // whose auto-attachment covers it, and now and then (about once in 200
    // loads of a page with workers in frames inside a frame of another site)
    // tells no session: the worker waits for ever, its script not even
    // asked for. One created and not attached within this long is attached
    // from the browser's own session and adopted as a worker outside pages
    // (the strictest rule: its sockets taken away too), then let run.
    static constexpr double kHeldWorkerSeconds = 10.0;
    // A target was attached on one of this pipe's sessions.
    void noteTargetAttached(const std::string& targetId);
    void registerSession(const std::string& sessionId, const std::shared_ptr<VNBrowserView>& view);
    void unregisterSession(const std::string& sessionId);
    void browserClosed(VNBrowserView& view);
    bool browserAlive() const { return browser_ != nullptr; }
    // The browser is there and its pipe still open (a dead browser's pipe
    // closes before the runtime hears of its end).
    bool browserRunning() const { return browser_ && browser_->pipe && !browser_->pipe->isClosed(); }
    // A line to standard error when tracing.
    void traceLine(const char* line) const { trace(line); }

    // Read by tests.
    const std::filesystem::path& rootPath() const { return rootPath_; }
    const std::filesystem::path& sessionFolder() const { return sessionFolder_; }
    std::optional<double> pumpDeadline() const;
    std::uint64_t pumpUnits() const { return pumpUnits_; }
    std::size_t viewCount() const { return views_.size(); }
    // Targets adopted and not yet let run, ended or gone.
    std::size_t heldTargets() const { return holds_.size(); }
    int browserProcessIdentifier() const;

private:
    // The running Chromium: its process, pipe and calls.
    struct Browser {
        std::shared_ptr<VNBrowserProcess> process;
        std::unique_ptr<VNDevToolsPipe> pipe;
        std::unique_ptr<VNDevToolsClient> client;
        std::uint64_t generation = 0;
    };

    explicit VNBrowserRuntime(Environment environment);
    void launched(std::uint64_t generation, std::shared_ptr<Result<VNLaunchedBrowser>> launched);
    void versionAnswered(std::uint64_t generation, const VNDevToolsClient::Reply& reply);
    void readBrands(std::uint64_t generation);
    void finishStart();
    void startFailed();
    void requestContext(const std::shared_ptr<VNBrowserContext>& context);
    // Posts a pump request to the main queue (any thread; holds no
    // reference to the runtime there).
    static void postPumpRequest(std::weak_ptr<VNBrowserRuntime> weak, long long delayMs);
    // True when the request moved the pump's deadline earlier.
    bool takePumpRequest(long long delayMs);
    // Sees that a shot comes by the deadline.
    void armPump();
    void disarmPump();
    void pumpTimerFired(std::uint64_t token);
    // `armedFor`: the deadline the timer that fired was armed for.
    void pumpShot(std::optional<double> armedFor);
    void doWork();
    void handleBrowserEvent(VNDevToolsPipe::Message& message);
    void handleAttached(const Json& params);
    // A target held by adoptTarget until its set-up steps answered.
    struct Hold {
        std::string sessionId;
        std::string targetId;
        std::string type;
        std::string contextId;
        std::weak_ptr<VNBrowserView> owner;
        bool waiting = false;
        // Its target or the browser went away (no close is needed).
        bool gone = false;
    };
    // Once every set-up step of `hold` answered (VNSetUpSteps): lets it run,
    // or ends it when `failure` names a step that failed.
    void settleHold(const std::shared_ptr<Hold>& hold, const std::string& failure, bool gone);
    // A target whose protection could not be put in force: closed, or its
    // pages ended where Chromium cannot close it.
    void endUnprotected(const std::shared_ptr<Hold>& hold, const std::string& message);
    // Ends the calls of sessions whose target went away (their holds with
    // them): `Target.detachedFromTarget` of any session, or the browser's
    // `Target.targetDestroyed`.
    void noteTargetEnded(const VNDevToolsPipe::Message& message);
    // A dedicated worker created (see `kHeldWorkerSeconds`).
    void workerCreated(const std::string& targetId);
    // Events of the session of a worker that runs outside any page.
    void handleWorkerEvent(VNDevToolsPipe::Message& message);
    // A sign-in challenge met by a document: answered with Chromium's own
    // answer; a proxy's is named (see the contract).
    void answerSignIn(const Json& params);
    void pipeClosed(std::uint64_t generation);
    void browserLost();
    void finishShutdown();
    void completeShutdown();
    // Ends the browser, its pipe and its session folder: what needs waiting
    // for runs on a global queue, then `done` on the main queue.
    void stopBrowser(bool graceful, std::function<void()> done);
    // The same, waiting here (the runtime's end).
    void stopBrowserNow();
    // What is left to end of a browser the runtime let go of.
    struct BrowserRemains {
        std::shared_ptr<VNBrowserProcess> process;
        std::unique_ptr<VNDevToolsPipe> pipe;
        bool closeAsked = false;  // Browser.close was sent: it gets its time first
        files::UniqueFd lock;
        std::filesystem::path session;
    };
    // Takes the browser, its session folder and lock from the runtime, fails
    // its pending calls and (when `graceful`) asks it to close.
    BrowserRemains letGoOfBrowser(bool graceful);
    // Waits for, kills and reaps the process, closes the pipe and removes the
    // session folder; may block, so off the main thread but at the runtime's end.
    static void endBrowser(BrowserRemains& remains);
    void forgetBrowserState();
    void disposeContextIfUnused(const std::shared_ptr<VNBrowserContext>& context);
    void trace(const char* line) const;
    void traceCounted(int& counter, const char* line) const;

    Environment environment_;
    bool started_ = false;
    bool starting_ = false;
    bool sweptStaleFolders_ = false;
    bool shuttingDown_ = false;
    bool pumping_ = false;
    bool hasShutdown_ = false;
    std::optional<double> pumpDeadline_;
    std::uint64_t pumpToken_ = 0;   // of the armed timer
    std::optional<double> armedAt_;  // when the armed timer fires
    bool shotPosted_ = false;
    std::uint64_t pumpUnits_ = 0;
    int acceptTraces_ = 0;
    int fireTraces_ = 0;
    std::filesystem::path rootPath_;
    std::filesystem::path sessionFolder_;
    files::UniqueFd sessionLock_;
    std::string engineVersion_;
    // The proxies that asked for a sign-in this run, and the notice naming
    // the first (null before).
    static constexpr std::size_t kNamedProxiesMax = 8;
    std::set<std::string> signInProxies_;
    Json notice_ = nullptr;
    // The screen of the views' window, and the one the running Chromium
    // reports (nothing while that is not known: an update failed).
    VNScreen screen_;
    std::optional<VNScreen> chromiumScreen_;
    // The user agent Chromium is started with (see windowedUserAgent).
    std::string userAgent_;
    // Its client hints (windowedUserAgentMetadata), read at the first start
    // of each Chromium version, and
    // the target they are read in meanwhile.
    Json userAgentMetadata_;
    std::string brandsTarget_;
    std::set<std::shared_ptr<VNBrowserView>> views_;
    std::vector<std::function<void()>> shutdownCompletions_;
    std::unique_ptr<Browser> browser_;
    std::uint64_t generation_ = 0;
    std::unordered_map<std::string, std::weak_ptr<VNBrowserView>> sessions_;
    std::unordered_map<std::string, std::weak_ptr<VNBrowserView>> targets_;
    std::unordered_map<std::string, std::pair<std::string, bool>> parkedTargets_;
    int targetsRequested_ = 0;
    // Sessions of workers outside any page (shared and service workers) and
    // of the workers they start.
    std::set<std::string> workerSessions_;
    // Popups closed and not yet reported destroyed.
    std::set<std::string> popups_;
    // Dedicated workers created and not yet seen attached, and those this
    // runtime attached itself because no attachment came (see
    // `kHeldWorkerSeconds`).
    std::set<std::string> unattachedWorkers_;
    std::set<std::string> rescuedWorkers_;
    // Held targets by session (adoptTarget), and those being closed because
    // their protection failed.
    std::unordered_map<std::string, std::shared_ptr<Hold>> holds_;
    std::unordered_map<std::string, std::shared_ptr<Hold>> ending_;
    std::vector<std::shared_ptr<VNBrowserContext>> contexts_;
    struct CachedScript {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedNanos = 0;
        std::shared_ptr<const PageScript> script;
    };
    std::unordered_map<std::string, CachedScript> scripts_;
};

}  // namespace velmora::chromium
