// The agent browser: the native object behind the browser panel of the shell
// page and behind the browser tool of agent runs.
//
// One bridge exists for the life of the process. It lays one browser view at
// a time over a rectangle of the shell page that the page reports, keeps the
// browser of the signed-in account (tabs, sessions, home page, the agent
// confirmation setting, the bookmark and workflow library, tab recovery), and
// lets one agent run at a time drive tabs while the user can take control
// back at any moment.
//
// The shell page talks to it through the script message handler
// "velmoraBrowser" and `window.velmoraBrowser.request(command, payload)`
// (browser-script.js); replies come back through
// `window.__velmoraBrowserReceive` and changes as the DOM events
// "velmora:browser-state" and "velmora:browser-shortcut". Every reply and
// state is compact JSON with sorted keys.
//
// Per account: a folder `<Application Support>/BrowserSessionSettings/
// <sha256 of the account id>` (0700) holds "home.json", "agent.json",
// "library.json", the tab recovery file and one Chromium profile folder per
// browser session.
//
// Agent runs reach it through `performAgent`, whose completion is called
// exactly once on every path (also when the bridge goes away first: pending
// calls then answer {"error": "browser_control_revoked"}).
//
// Main-thread only: the page's messages, the 0.25 s identity and layout timer,
// the views' handlers and every completion run on the main queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "browser/DesktopBrowserError.h"
#include "browser/DesktopBrowserLibraryStore.h"
#include "browser/DesktopBrowserRecoveryActivity.h"
#include "browser/DesktopBrowserRecoveryStore.h"
#include "browser/DesktopBrowserTabs.h"
#include "chromium/VNBrowserEngine.h"
#include "platform/BrowserSurface.h"
#include "platform/ExternalOpener.h"
#include "platform/FilePanel.h"
#include "platform/Menu.h"
#include "platform/Prompt.h"
#include "platform/WebView.h"

namespace velmora::browser {

class DesktopBrowserBridge : public std::enable_shared_from_this<DesktopBrowserBridge> {
public:
    static constexpr char kMessageHandler[] = "velmoraBrowser";
    static constexpr char kDefaultHome[] = "https://duckduckgo.com/";
    static constexpr double kIdentityIntervalSeconds = 0.25;
    static constexpr double kDisplayWaitSeconds = 5.0;
    static constexpr std::size_t kMaxCommandCharacters = 39;
    static constexpr std::size_t kMaxAgentInputBytes = 32000;
    static constexpr std::size_t kMaxFaviconBytes = 40000;
    static constexpr std::size_t kMaxConversationCharacters = 160;
    static constexpr std::size_t kMaxLocalURLBytes = 16383;
    static constexpr platform::Rect kHiddenFrame{0, 0, 1024, 768};

    struct Environment {
        // The application's private Application Support folder.
        std::filesystem::path applicationSupport;
        // The signed-in account's user id, or nothing when signed out.
        std::function<std::optional<std::string>()> identity;
        // The bundle's resource folder: the shell page ("web/index.html"), the
        // browser tool definition and the login-import extension folder.
        std::optional<std::filesystem::path> resourceFolder;
        // Started on demand, the first time a tab needs a view.
        std::shared_ptr<chromium::VNBrowserEngine> engine;
        // A prompt or a file panel modal on the main window counts as a sheet.
        platform::PromptPresenter* prompts = nullptr;
        platform::FilePanels* filePanels = nullptr;
        // Opens the login-import extension folder in the file manager.
        platform::ExternalOpener* opener = nullptr;
        // Tells when a menu of the menu bar is open.
        platform::MenuBar* menuBar = nullptr;
    };

    static std::shared_ptr<DesktopBrowserBridge> make(Environment environment);
    ~DesktopBrowserBridge();
    DesktopBrowserBridge(const DesktopBrowserBridge&) = delete;
    DesktopBrowserBridge& operator=(const DesktopBrowserBridge&) = delete;

    // --- core (DesktopBrowserBridge.cpp)
    // The page script and the message handler, before the shell web view exists.
    void install(platform::WebViewConfiguration& configuration);
    // The shell web view and the window's surface host (the container the
    // browser views go into), once the window exists. Starts the 0.25 s
    // identity and layout timer and watches the menu bar.
    void attach(const std::shared_ptr<platform::WebView>& webView, platform::BrowserSurfaceHost* parent);
    // The agent's browser tool declaration ("desktop-agent/browser-tool.json"),
    // read on every call; nothing when it is missing or not a JSON object.
    static std::optional<Json> toolDefinition(const std::optional<std::filesystem::path>& resourceFolder);
    // The page script's source.
    static std::string_view pageScript();

    bool trusted(const platform::ScriptMessage& message) const;
    void reply(const std::string& id, const Json& result, const std::optional<std::string>& error);
    void applyLayout(Json layout);
    void syncIdentity();
    void takeOver(const std::optional<std::string>& tabId, bool all);
    const std::optional<std::filesystem::path>& profileDirectory() const;
    BrowserResult<void> prepareDirectory(const std::filesystem::path& folder) const;
    // Compact JSON with sorted keys; nothing when the value has no JSON text.
    static std::optional<std::string> json(const Json& value);
    // A local HTML page the user may open: an existing regular file with an
    // ".html" or ".htm" name, links resolved, query and fragment kept.
    static std::optional<std::string> localHTMLURL(const std::optional<std::string>& input);

    // --- state (DesktopBrowserBridgeState.cpp)
    // The state's compact JSON text with sorted keys appended to `out`; false
    // when a part of it has no JSON text.
    bool writeState(std::string& out);
    // Sends the state to the shell page; while a PublicationHold lives, only
    // notes that it is due.
    void publish();
    // Publishes an agent call's own steps (the browser bound to the run, the
    // run's tab chosen). Within the hold around the call, they are published
    // when it ends, and only when the state they leave differs from the one
    // the page was last sent: a page action on the tab the run already holds
    // changes none of it.
    void publishAgentSteps();
    // While one lives, publications wait: one asked for meanwhile is made once,
    // with the state as it is when the outermost hold ends. An agent call
    // changes the state in steps within one turn of the main queue (bound to
    // the run, then its tab chosen), and the page needs only the last.
    class PublicationHold {
    public:
        explicit PublicationHold(DesktopBrowserBridge& bridge);
        ~PublicationHold();
        PublicationHold(const PublicationHold&) = delete;
        PublicationHold& operator=(const PublicationHold&) = delete;

    private:
        DesktopBrowserBridge& bridge_;
    };

    // --- page commands (DesktopBrowserBridgeDispatch.cpp, ...Commands.cpp)
    void userContentController(const platform::ScriptMessage& message);

    // --- agent control (DesktopBrowserBridgeAgent.cpp)
    using AgentCompletion = std::function<void(Json result)>;
    void performAgent(const std::string& runId, const std::string& conversationId, std::int64_t generation,
                      const Json& input, std::function<bool()> current, AgentCompletion completion);
    static const Json& takenOver();
    // --- cookie import (DesktopBrowserBridgeCookies.cpp)
    // The checked content of a site sign-in export file.
    struct CookieExport {
        std::string origin;       // the file's origin, as written
        std::string host;         // its host
        std::size_t count = 0;    // cookie rows, 1 to 200
        std::string cookiesJSON;  // the rows as compact JSON with sorted keys
    };
    static constexpr std::size_t kMaxCookieExportBytes = 262144;
    static constexpr std::size_t kMaxCookieRows = 200;
    // Every rule of the export format, first miss failing with
    // "browser_import_invalid"; `nowSeconds` is the wall clock in seconds
    // since 1970 (expired cookies are refused).
    static BrowserResult<CookieExport> validateCookieExport(std::string_view bytes, double nowSeconds);
    bool importing() const { return importing_; }
    // Ends the run's use of the browser and reports what became of its tabs
    // (DesktopBrowserBridgeRunEnd.cpp).
    Json endAgentRun(const std::string& runId);
    // What the engine cannot follow for the user (VNBrowserEngine::notice);
    // null without an engine.
    Json engineNotice() const { return env_.engine ? env_.engine->notice() : Json(nullptr); }

    // --- quitting (DesktopBrowserBridgeLifecycle.cpp)
    // How long the recording of the tabs may take before the quit is refused.
    static constexpr double kRecoverySaveTimeoutSeconds = 2.0;
    void prepareForTermination(std::function<void(bool)> completion);
    void cancelTerminationPreparation();
    // True when the next quit goes on whether or not the tabs are recorded:
    // the account's recovery file cannot be used, or a quit's recording of it
    // failed (a full disk, any write error), and a quit was refused for that
    // problem already.
    bool quitSkipsRecording() const;
    void shutdown(std::function<void()> completion);

    // --- what the page and tests read
    const std::optional<std::string>& owner() const { return owner_; }
    const std::string& contextToken() const { return contextToken_; }
    const std::string& selectedSession() const { return selectedSession_; }
    const Json& sessions() const { return sessions_; }
    DesktopBrowserTabs& tabs() { return tabs_; }
    const std::map<std::string, std::shared_ptr<chromium::VNBrowserEngineView>>& views() const { return views_; }
    const std::shared_ptr<chromium::VNBrowserEngineView>& browser() const { return browser_; }
    std::int64_t stateRevision() const { return stateRevision_; }
    std::int64_t recoveryUserRevision() const { return recoveryUserRevision_; }
    const std::string& recoveryError() const { return recoveryError_; }
    const std::string& home() const { return home_; }
    bool agentConfirm() const { return agentConfirm_; }
    const std::optional<std::string>& agentRun() const { return agentRun_; }
    bool agentBusy() const { return agentBusy_; }
    const std::set<std::string>& rejectedRuns() const { return rejectedRuns_; }
    const std::set<std::string>& retainedTabs() const { return retainedTabs_; }
    const std::map<std::string, std::string>& agentLeases() const { return agentLeases_; }
    const std::map<std::string, std::string>& agentTabs() const { return agentTabs_; }
    const std::set<std::string>& agentCreatedTabs() const { return agentCreatedTabs_; }
    const std::optional<Json>& displayRequest() const { return displayRequest_; }
    const Json& lastLayout() const { return lastLayout_; }
    int nativeMenuDepth() const { return nativeMenuDepth_; }
    bool recoveryFrozen() const { return recoveryFrozen_; }
    bool recoverySaving() const { return recoverySave_ != nullptr; }
    // The user tabs of every session as they would be recorded now.
    std::vector<DesktopBrowserRecoveryStore::Session> recoverySnapshot() const;
    // The serial queue of the recordings' file work.
    dispatch::Queue& recoveryQueue() { return *recoveryQueue_; }
    std::size_t finalReportCount() const { return finalPageReceipts_.size(); }

private:
    explicit DesktopBrowserBridge(Environment environment);
    std::weak_ptr<DesktopBrowserBridge> weak() { return weak_from_this(); }

    using View = std::shared_ptr<chromium::VNBrowserEngineView>;
    struct Offer {
        std::string id;
        std::string session;
    };
    struct PopupContinuation {
        std::string tabID;
        std::function<bool()> valid;
    };
    // One agent call: completes once, whatever happens first.
    struct AgentCall {
        AgentCompletion completion;
        bool done = false;
        void complete(Json result);
    };
    // What an admitted agent action captured.
    struct AgentAction {
        std::shared_ptr<AgentCall> call;
        std::uint64_t epoch = 0;
        std::optional<std::string> owner;
        std::string runId;
        std::string conversationId;
        std::optional<std::string> session;
        std::function<bool()> current;
        Json input;
        std::string action;
    };

    // Core.
    void evaluate(const std::string& script);
    bool sheetShown() const;
    void menuTracking(bool opened);
    void timerTick();
    bool userInput(const View& view, const chromium::VNUserInput& input);
    void loadAccountSettings();

    // State.
    bool writeTabEntry(std::string& out, const DesktopBrowserTabs::Tab& tab) const;
    const DesktopBrowserRecoveryEntry* restoredEntry(const std::string& tab) const;

    // Dispatch and page commands.
    using Handler = BrowserResult<Json> (DesktopBrowserBridge::*)(const Json& payload);
    void dispatch(const std::string& id, const std::string& command, const Json& payload);
    // {"state": the state}, or "browser_failed" when it has no JSON text.
    BrowserResult<Json> stateReply();
    BrowserResult<void> validateUserTarget(const Json& payload);
    bool sessionBusy() const;
    void hideShownView();
    // Closes a view with its handlers taken away first.
    static void closeView(const View& view);
    void retireView(const std::string& tab);
    View existingView(const std::optional<std::string>& tab) const;
    void showCurrentView();
    // The view on screen, when its engine went away, is opened again.
    void reviveShownView();
    void reopenLostView(const View& lost, const View& view);
    void reapplyLayout();
    BrowserResult<View> ensureBrowserTab(const std::string& tab, const std::string& session);
    // An engine failure as the page is given it.
    static DesktopBrowserError engineFailure(const chromium::VNChromiumError& error);
    BrowserResult<void> ensureBrowser();
    void popupRequested(const std::string& opener, const std::string& session, const std::string& address);
    BrowserResult<void> saveSessions(const Json& list);
    void closeSessionTabs(const std::string& session);
    void acceptLibrary(const DesktopBrowserLibraryStore::Snapshot& snapshot);
    BrowserResult<void> writeSetting(const char* name, const Json& value);
    void annotation(const std::string& id, const std::string& command, const Json& payload);

    BrowserResult<Json> commandState(const Json& payload);
    BrowserResult<Json> commandLayout(const Json& payload);
    BrowserResult<Json> commandGetLibrary(const Json& payload);
    BrowserResult<Json> commandMutateLibrary(const Json& payload);
    BrowserResult<Json> commandSetLibrary(const Json& payload);
    BrowserResult<Json> commandViewTab(const Json& payload);
    BrowserResult<Json> commandAckDisplay(const Json& payload);
    BrowserResult<Json> commandTakeover(const Json& payload);
    BrowserResult<Json> commandHandoffTab(const Json& payload);
    BrowserResult<Json> commandRetainTab(const Json& payload);
    BrowserResult<Json> commandResumeTab(const Json& payload);
    BrowserResult<Json> commandNavigate(const Json& payload);
    BrowserResult<Json> commandHistory(const Json& payload, void (chromium::VNBrowserEngineView::*call)());
    BrowserResult<Json> commandBack(const Json& payload);
    BrowserResult<Json> commandForward(const Json& payload);
    BrowserResult<Json> commandReload(const Json& payload);
    BrowserResult<Json> commandStop(const Json& payload);
    BrowserResult<Json> commandFind(const Json& payload);
    BrowserResult<Json> commandStopFind(const Json& payload);
    BrowserResult<Json> commandZoom(const Json& payload);
    BrowserResult<Json> commandPrint(const Json& payload);
    BrowserResult<Json> commandSetHome(const Json& payload);
    BrowserResult<Json> commandSetAgentConfirm(const Json& payload);
    BrowserResult<Json> commandCreateSession(const Json& payload);
    BrowserResult<Json> commandSelectSession(const Json& payload);
    BrowserResult<Json> commandRenameSession(const Json& payload);
    BrowserResult<Json> commandClearSession(const Json& payload);
    BrowserResult<Json> commandRemoveSession(const Json& payload);
    BrowserResult<Json> commandTab(const std::string& command, const Json& payload);
    BrowserResult<Json> commandCreateTab(const Json& payload);
    BrowserResult<Json> commandSelectTab(const Json& payload);
    BrowserResult<Json> commandCloseTab(const Json& payload);
    BrowserResult<Json> commandExtensionFolder(const Json& payload);
    BrowserResult<void> navigateUser(const std::optional<std::string>& address, const std::string& token);

    // Agent control.
    bool valid(const AgentAction& action) const;
    void finish(const AgentAction& action, Json result);
    void execute(const AgentAction& action);
    BrowserResult<std::string> prepareAgentTab(const std::string& conversation, const std::optional<std::string>& tab);
    Json agentTabList(const std::string& conversation) const;
    void showTab(const AgentAction& action);
    void closeAgentTab(const AgentAction& action);
    void keepOrReleaseTab(const AgentAction& action);
    void forwardPageAction(const AgentAction& action);
    static Json failureResult(const DesktopBrowserError& error);

    // Recovery and cookie import, filled in by their own work.
    void loadRecovery(const std::filesystem::path& folder);
    void finishRecoverySave(const std::shared_ptr<DesktopBrowserRecoveryActivity>& token, bool success);
    void startRecoverySave(std::function<void(bool)> completion);
    void completeRecoverySave(const std::shared_ptr<DesktopBrowserRecoveryActivity>& token,
                              const BrowserResult<void>& result);
    BrowserResult<void> resumeRecovery(const std::string& tab, const std::string& token);
    void chooseCookieExport(const std::string& id);

    Environment env_;
    std::vector<std::filesystem::path> trustedPages_;  // web/index.html, as given and resolved

    // Stored state, in the order the bridge's design declares it.
    std::weak_ptr<platform::WebView> webView_;
    platform::BrowserSurfaceHost* parent_ = nullptr;
    std::filesystem::path root_;
    std::function<std::optional<std::string>()> identity_;
    std::optional<std::string> owner_;
    std::optional<std::filesystem::path> accountFolder_;  // root_ + sha256 of owner_, made when owner_ is set
    std::string contextToken_;
    std::string home_ = kDefaultHome;
    Json sessions_;
    std::string selectedSession_ = "default";
    DesktopBrowserTabs tabs_;
    Json library_;
    std::int64_t libraryRevision_ = 0;
    std::shared_ptr<DesktopBrowserLibraryStore> libraryStore_;
    std::map<std::string, DesktopBrowserRecoveryEntry> recoveryEntries_;
    std::string recoveryError_;
    std::shared_ptr<DesktopBrowserRecoveryActivity> recoveryBinding_;
    std::shared_ptr<DesktopBrowserRecoveryActivity> recoverySave_;
    bool recoveryFrozen_ = false;
    std::vector<std::function<void(bool)>> recoveryCompletions_;
    std::int64_t recoveryUserRevision_ = 0;
    // The bound account's recovery store: set only once its file was read.
    std::shared_ptr<DesktopBrowserRecoveryStore> recoveryStore_;
    // The recordings' file work, one at a time.
    std::shared_ptr<dispatch::Queue> recoveryQueue_;
    // The recovery problem for which a quit of this account was refused:
    // no store, or the store's failure to record the tabs (the next quit
    // with the same problem goes on).
    std::optional<std::string> quitRefusedFor_;
    std::shared_ptr<dispatch::Timer> identityTimer_;
    std::optional<std::string> agentRun_;
    std::int64_t agentGeneration_ = 0;
    std::int64_t stateRevision_ = 0;
    // The length of the last publication's script, the room the next one starts with.
    std::size_t publicationBytes_ = 2048;
    // The state text the page was last sent (its revision included), against
    // which an agent call's steps are judged.
    std::string publishedState_;
    // PublicationHolds alive, and whether a publication waits for them.
    int publicationHolds_ = 0;
    bool publicationDue_ = false;
    bool agentStepsDue_ = false;
    std::optional<Json> displayRequest_;
    std::function<void(bool)> displayCompletion_;
    std::optional<std::string> agentConversation_;
    bool agentBusy_ = false;
    std::optional<std::string> agentSession_;
    std::map<std::string, std::string> agentLeases_;
    std::set<std::string> agentCreatedTabs_;
    std::set<std::string> retainedTabs_;
    std::map<std::string, std::pair<std::string, Json>> finalPageReceipts_;
    std::map<std::string, Offer> offeredTabs_;
    std::set<std::string> rejectedRuns_;
    bool agentConfirm_ = false;
    std::map<std::string, std::string> agentTabs_;
    std::map<std::string, std::string> agentTabOwners_;
    std::string selectedConversation_;
    std::uint64_t browserEpoch_ = 0;
    bool importing_ = false;
    Json lastLayout_ = Json::object();
    std::int64_t lastLayoutSequence_ = 0;
    int nativeMenuDepth_ = 0;
    View browser_;
    std::map<std::string, View> views_;
    std::optional<PopupContinuation> agentPopupContinuation_;
    bool attached_ = false;

    // Agent calls not answered yet (answered "revoked" if the bridge goes).
    std::vector<std::weak_ptr<AgentCall>> agentCalls_;
};

}  // namespace velmora::browser
