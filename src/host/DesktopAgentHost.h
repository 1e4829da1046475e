// The agent host: the native side of the web interface's bridge and the owner
// of the components it builds.
//
// Owns: every component it builds from `Components` (for the life of the
// process), the page-method classes (HostAccount, HostNativeMethods,
// HostSkills, HostContent, HostDiagnostics, HostUpdates, HostUserModels,
// HostScheduledTasks, HostSystemPermissions, HostSubscriptions, HostMcp,
// HostRuntimeStatus: each gets from the host, at construction, only the
// replies, slots and components it uses), the parts it hands the subsystems
// (HostSession: the session and the status report; HostRunReports: the
// selection memory and the acceptance events; HostToolPolls: the host tools;
// each given only what it reads), the host status and page state (`State`),
// the bundle facts read at construction and the automatic-approval claims.
// Given: the Application Support folder and the component factories (from
// host/wiring), then after construction the web view and the window (held
// weakly, see `attach`), the shell's services and the shell's callbacks.
//
// Gives: each subsystem it builds a weak pointer to its view of the host
// (interfaces/DesktopRunsHost.h, DesktopToolPermissionsHost.h,
// DesktopWorkspacesHost.h: the page replies, the session, the shell, the
// component slots, ..., one interface per concern; the host implements each
// or hands out the part that does), and the application its DesktopShellHost
// (through host/wiring).
//
// What the host itself does: the bridge (the page script, the trusted
// senders, replies and events), the page dispatcher and its gates (every
// method is a row of PageMethodTable.h, whose handler calls the method's
// class), and the lifecycle (start-up stages, supervisor events, the mode,
// shutdown).
//
// Threading contract
// - `create`, `install`, `attach`, the dispatcher entry
//   (`userContentController`), the gates and every member of `State` belong
//   to the main thread; so do the session and the status report.
// - `resolve`, `reject`, `answer`, `sendToJavaScript`, `emit` and
//   `handleSupervisorEvent` may be called from any thread. They serialise on
//   the calling thread and deliver on the main queue, in the order they were
//   called; a delivery does nothing once the host or its web view is gone.
//   Host-state changes they cause (pending run starts, start-up stage
//   records) also happen on the main queue, before the page sees the reply.
// - The sidecar requests (`sidecarRequests`) return at once and do their
//   request on the user-initiated global queue.
// - Callbacks the host hands to components hold it weakly and do nothing once
//   it is gone.
// - The host is destroyed on the main thread, where its state belongs: work
//   off the main thread that needs the host takes it with `lockOffMain`, whose
//   reference is let go on the main queue.
// - Lifecycle: `start` runs a generation's start-up stages on a background
//   thread; every status change they cause happens on the main queue, and
//   nothing of an older generation, or of any generation once shutdown has
//   begun, changes the status. The main queue never waits for a background
//   thread, except in `stop`, which blocks for the supervisor's bounded stop
//   at process exit.
//
// The host owns every component it builds for the life of the process; it
// holds the web view and the window weakly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/Bundle.h"
#include "base/CloudOrigin.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/UserDefaults.h"
#include "host/HostAccount.h"
#include "host/HostContent.h"
#include "host/HostDiagnostics.h"
#include "host/HostMcp.h"
#include "host/HostNativeMethods.h"
#include "host/HostRunReports.h"
#include "host/HostRuntimeStatus.h"
#include "host/HostScheduledTasks.h"
#include "host/HostSession.h"
#include "host/HostSkills.h"
#include "host/HostState.h"
#include "host/HostSubscriptions.h"
#include "host/HostSystemPermissions.h"
#include "host/HostToolPolls.h"
#include "host/HostUpdates.h"
#include "host/HostUserModels.h"
#include "interfaces/DesktopAcceptanceEvidenceSeam.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopAppLibraryMutationSeam.h"
#include "interfaces/DesktopBrowserBridgeSeam.h"
#include "interfaces/DesktopBrowserDeliverySeam.h"
#include "interfaces/DesktopCloudBridgeSeam.h"
#include "interfaces/DesktopConfirmationQueueSeam.h"
#include "interfaces/DesktopHostShellServices.h"
#include "interfaces/DesktopImageTextBridgeSeam.h"
#include "interfaces/DesktopMode.h"
#include "interfaces/DesktopPermissionGuideSeam.h"
#include "interfaces/DesktopProviderCredentialStoreSeam.h"
#include "interfaces/DesktopPublicDiagnosticsSeam.h"
#include "interfaces/DesktopPublicRuntimeSeam.h"
#include "interfaces/DesktopRunRecordsSeam.h"
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopRunsSeam.h"
#include "interfaces/DesktopScheduledTasksSeam.h"
#include "interfaces/DesktopShellHost.h"
#include "interfaces/DesktopToolPermissionsHost.h"
#include "interfaces/DesktopToolPermissionsSeam.h"
#include "interfaces/DesktopUpdateControllerSeam.h"
#include "interfaces/DesktopUpdriftUpdaterSeam.h"
#include "interfaces/DesktopWorkspacesHost.h"
#include "interfaces/DesktopWorkspacesSeam.h"
#include "interfaces/HostError.h"
#include "interfaces/HostReplies.h"
#include "skills/DesktopHostSkillCatalog.h"
#include "skills/DesktopMCPConfigurationStore.h"
#include "skills/DesktopSkillIO.h"
#include "skills/DesktopSkillStore.h"

namespace velmora {

namespace platform {
class WebView;
class Window;
class WebViewConfiguration;
class Notifications;
class PdfReader;
class PdfTypesetter;
struct ScriptMessage;
}  // namespace platform

struct PageCall;
struct PageMethod;
enum class PageGate : std::uint8_t;

class DesktopAgentHost : public std::enable_shared_from_this<DesktopAgentHost>,
                         public DesktopRunsHost,
                         public DesktopToolPermissionsHost,
                         public DesktopWorkspacesHost,
                         public DesktopShellHost {
public:
    static constexpr std::string_view kMessageHandlerName = "velmoraDesktopAgentNative";
    // Start-up history bounds: after a stage record, after any other record.
    static constexpr std::size_t kMaxStartupStageRecords = 32;
    static constexpr std::size_t kMaxStartupStages = 64;
    // Every start-up stage's limit.
    static constexpr double kStartupStageTimeoutSeconds = 5;
    // Waits before the retries of a generation's start-up, by failed attempt.
    static constexpr double kStartupRetryDelays[3] = {0.25, 0.75, 1.5};
    // How long quitting waits for the cookie store.
    static constexpr double kCookieFlushTimeoutSeconds = 5;
    static constexpr std::size_t kMaxClipboardTextBytes = HostNativeMethods::kMaxClipboardTextBytes;
    // The longest page message that is parsed: the longest clipboard text
    // with every byte escaped (six bytes each, e.g. "\u0001") and room for the
    // envelope. That also admits the 24 MiB of base64 a PDF may take. A
    // longer message is answered "The request is too large." unparsed.
    static constexpr std::size_t kMaxPageMessageBytes = 6 * kMaxClipboardTextBytes + 65'536;
    // The bundle identifier of the validation build.
    static constexpr std::string_view kValidationBundleIdentifier = Bundle::kValidationIdentifier;

    template <class T>
    using Factory = std::function<std::shared_ptr<T>()>;
    template <class T>
    using FolderFactory = std::function<std::shared_ptr<T>(const std::filesystem::path&)>;
    // A component that acts on the host: it is handed the host weakly.
    template <class T>
    using HostFactory = std::function<std::shared_ptr<T>(std::weak_ptr<DesktopAgentHost>)>;
    template <class T>
    using FallibleFactory = std::function<HostResult<std::shared_ptr<T>>(const std::filesystem::path&)>;

    // How the host builds each component. An empty factory builds the
    // component's stand-in (see interfaces/), which answers that the feature
    // is not available yet. Each folder argument is the Application Support
    // folder unless noted.
    struct Components {
        Factory<DesktopImageTextBridgeSeam> imageTextBridge;
        Factory<DesktopPermissionGuideSeam> permissionGuide;
        // The skill components: without a factory the host builds the real
        // ones (the store in the Application Support folder, the catalog in
        // the user's home folder).
        std::function<std::shared_ptr<DesktopSkillIO>(double timeoutSeconds)> skillIO;
        Factory<DesktopUpdriftUpdaterSeam> updriftUpdater;
        Factory<DesktopBrowserDeliverySeam> browserDelivery;  // called twice: browser, then app library
        HostFactory<DesktopToolPermissionsSeam> toolPermissions;
        // The process's one confirmation queue.
        Factory<DesktopConfirmationQueueSeam> confirmationQueue;
        // Public build only; without it there is no diagnostics store.
        FolderFactory<DesktopPublicDiagnosticsSeam> publicDiagnostics;
        FolderFactory<DesktopAppLibraryMutationSeam> libraryMutations;   // the journal folder
        FallibleFactory<DesktopAgentSidecarSupervisorSeam> supervisor;
        FallibleFactory<DesktopSkillStore> skillStore;
        // Without a factory the host builds the real store (it never fails).
        FolderFactory<DesktopMCPConfigurationStore> mcpConfigurationStore;
        FolderFactory<DesktopHostSkillCatalog> hostSkillCatalog;  // the user's home folder
        // The conversations' workspaces: projects, the folder panel, project
        // files and the binding checks.
        HostFactory<DesktopWorkspacesSeam> workspaces;
        Factory<DesktopUpdateControllerSeam> updateController;
        // A failure leaves the host without scheduled tasks; its code is kept
        // when it is a scheduled-tasks error.
        FallibleFactory<DesktopScheduledTasksSeam> scheduledTasks;
        Factory<DesktopProviderCredentialStoreSeam> credentialStore;
        // Called by every attach; without it the host has no account client
        // (nobody signs in).
        std::function<std::shared_ptr<DesktopAccountBridgeSeam>(DesktopAccountBridgeSeam::Arguments)> accountBridge;
        std::function<std::shared_ptr<DesktopPublicRuntimeSeam>(DesktopPublicRuntimeSeam::Arguments)> publicRuntime;
        // The desktop's notification service; without one the two
        // notification methods are not available.
        std::shared_ptr<platform::Notifications> notifications;
        // The binding checks alone, when they are to differ from those of
        // `workspaces` (tests).
        HostFactory<DesktopWorkspaceBindingsSeam> workspaceBindings;
        // The run page methods and the records of the runs the host started.
        HostFactory<DesktopRunsSeam> runs;
        // The run records alone, when they are to differ from those of
        // `runs` (tests).
        HostFactory<DesktopRunRecordsSeam> runRecords;
        // The acceptance evidence log (its file decided once, as it is
        // built).
        HostFactory<DesktopAcceptanceEvidenceSeam> acceptanceEvidence;
        // Builds the cloud bridge, on a background thread, once a cloud
        // origin is configured; null when it cannot be made (no device id).
        // Without a factory there is never a bridge.
        std::function<std::shared_ptr<DesktopCloudBridgeSeam>(DesktopCloudBridgeSeam::Arguments)> cloudBridge;
        // The PDF library's text reading and typesetting, for the two
        // document methods; without them no PDF opens ("pdf_invalid") and
        // none is made ("document_export_failed").
        std::shared_ptr<const platform::PdfReader> pdfReader;
        std::shared_ptr<const platform::PdfTypesetter> pdfTypesetter;
        // What became of a settings file found unusable at start, for the
        // status report; without it the report says nothing happened.
        std::function<std::optional<UserDefaults::Recovery>()> settingsRecovery;
    };

    // Builds the host in the Application Support folder. Fails when the
    // default workspace folder cannot be made, or the sidecar supervisor or
    // the skill store cannot be built. Main thread.
    static HostResult<std::shared_ptr<DesktopAgentHost>> create(const std::filesystem::path& applicationSupportURL,
                                                                Components components = {});
    ~DesktopAgentHost();
    DesktopAgentHost(const DesktopAgentHost&) = delete;
    DesktopAgentHost& operator=(const DesktopAgentHost&) = delete;

    // --- Bridge script and senders ---------------------------------------
    //
    // Owns the bridge script (composed once) and the URL of the last trusted
    // packaged page. Given the bundle's web folder and cloud origin.

    // Adds the message handler and the bridge script (and, in the validation
    // build, the owner-finalization marker). Once, before the web view exists.
    void install(platform::WebViewConfiguration& configuration) override;
    // The script with its account and credential-storage values filled in;
    // the two boot-configuration markers are left for `install`.
    static std::string composeBridgeScript(bool accountConfigured, std::string_view credentialStorage);
    // The page-side script exactly as it is in bridge-script.js.
    static std::string_view bridgeScriptSource();
    // Only the main frame of the packaged interface (a file inside the
    // bundle's Resources/web, links resolved; the last such page's URL is
    // remembered) or of the configured cloud origin (https, same host and
    // port, never a loopback name) may call. Main thread.
    bool isTrustedScriptMessage(const platform::ScriptMessage& message) const;
    // The dispatcher's entry: checks, gates, then the method's handler. Every
    // message that passes the name, sender and body checks gets one reply.
    void userContentController(const platform::ScriptMessage& message);

    // --- Attachment and configuration -------------------------------------
    //
    // Owns the account client (made by each attach) and the shell's services
    // and callbacks once given. Given the web view and the window (held
    // weakly) and the account requests' network settings.

    // Main thread, once, after the web view and window exist. Makes the
    // account client (any earlier one goes first) on the web view, the window,
    // the configured origin and `accountNetworkConfiguration`.
    void attach(const std::shared_ptr<platform::WebView>& webView, const std::shared_ptr<platform::Window>& window,
                std::optional<platform::HttpSessionConfiguration> accountNetworkConfiguration = std::nullopt) override;
    void setOnWindowChromeChange(std::function<void(const std::string&)> callback) override {
        onWindowChromeChange_ = std::move(callback);
    }
    void setOnReloadRenderer(std::function<void()> callback) override { onReloadRenderer_ = std::move(callback); }
    // The agent browser's page bridge, held weakly (main thread).
    void setBrowserBridge(std::weak_ptr<DesktopBrowserBridgeSeam> bridge) override { browserBridge_ = std::move(bridge); }
    const std::weak_ptr<DesktopBrowserBridgeSeam>& browserBridge() const override { return browserBridge_; }
    // The main web view and window, while they are there (main thread).
    std::shared_ptr<platform::WebView> webView() const override { return state_.webView.lock(); }
    std::shared_ptr<platform::Window> window() const override { return state_.window.lock(); }
    // The shell's services for the small native methods and the prompts (main
    // thread, after attach); see DesktopHostShellServices.h.
    void setShellServices(DesktopHostShellServices services) override;
    // The validated https cloud origin of the bundle, or nothing, as read when
    // this host was built.
    const std::optional<CloudOrigin>& configuredCloudOrigin() const { return bundleFacts_.cloudOrigin; }
    // URLs opened in the application are always declined.
    bool handleOAuthCallback(const std::string& url) override;
    // Runs `action` once this device is validated (public build) or at once
    // (other builds); otherwise answers request `id` with the failure.
    void withCurrentPublicDevice(const std::string& id, std::function<void()> action);

    // --- Replies and events (any thread) ----------------------------------
    //
    // The host's side of HostReplies.h: what every page-method class answers
    // through. Owns nothing beyond the delivery order; given the web view
    // (weakly) and the run reports, which hand each emitted event to the
    // diagnostics store and the acceptance evidence log.

    void resolve(const std::string& id, Json value) override;
    // The same, from work off the main thread that holds the host through
    // `lockOffMain`: that reference goes with the reply and is let go on the
    // main queue once the reply is handled, so that the main thread is woken
    // once for both.
    void resolve(const std::string& id, Json value, std::shared_ptr<const void> held) override;
    // A run's page, its shared events written into the reply where they
    // stand, as `page.json()` would be. `held`, as above.
    void resolve(const std::string& id, RunPage page, std::shared_ptr<const void> held) override;
    // The "runtimeStatus" report as the reply to `id`, as
    // `resolve(id, session().publicRuntimeStatus())` would send it, written
    // straight to text (HostSession::appendPublicRuntimeStatus). Main thread.
    void resolveRuntimeStatus(const std::string& id);
    // The same, when the value may only reach the page while `current` still
    // holds: asked on the main thread just before the reply is delivered,
    // and when it no longer holds, `otherwise` is the reply instead. The
    // reply is written on the calling thread. `held`, as for `resolve`.
    void resolveWhile(const std::string& id, Json value, std::function<bool()> current, HostError otherwise,
                      std::shared_ptr<const void> held = nullptr);
    // Nothing at all when `id` is absent.
    void reject(const std::optional<std::string>& id, const HostError& error) override;
    // Resolves the value or rejects the error.
    void answer(const std::string& id, HostResult<Json> result) override;
    static std::pair<std::string, std::string> errorPayload(const HostError& error);
    // Delivers a reply object to the page; one that cannot be written as
    // JSON becomes the failed-closed error reply for its "id" (dropped only
    // without a string "id", or when that id cannot be written either).
    void sendToJavaScript(const Json& object) override;
    void emit(const Json& event) override;
    // The argument object of a call: the first element of "args" when it is
    // an object, else "args" when it is an object, else {}.
    static Json firstObject(const Json* args);

    // --- Lifecycle --------------------------------------------------------
    //
    // Owns the host status in `State` (agent and credential status, start-up
    // stages, the sidecar generation's readiness, shutdown) and the
    // automatic-approval claims. Given the sidecar supervisor, the cloud
    // bridge factory, the update driver and the scheduled tasks, whose
    // starts and stops it orders.

    // Main thread, once, last at launch: tells the page, starts the scheduled
    // tasks, the cloud bridge and the update driver, then launches the first
    // sidecar generation and runs its start-up stages in the background.
    void start() override;
    // The one place where sidecar lifecycle events change the host status.
    // Any thread; takes effect on the main queue (at once on the main thread).
    void handleSupervisorEvent(const Json& event);
    // Main thread. Stops the cloud bridge and restarts the sidecar in the
    // background; the new generation's start-up follows its event.
    void restartSidecarFromNativeMenu() override;
    // Main thread. Gives the web view's cookie store at most 5 s; `completion`
    // runs once, on the main thread. Changes nothing else: a quit runs it
    // beside the tabs' recording, before it knows whether it goes on.
    void prepareForTermination(std::function<void()> completion) override;
    // Main thread. Cancels a ready update, tells the page, stops the
    // scheduled runs, drops approval claims, stops the cloud bridge, then off
    // the main thread stops the sidecar and forgets the session keys;
    // `completion` runs once on the main queue (at once when a shutdown
    // already began).
    void beginOrderedShutdown(std::function<void()> completion) override;
    // Main thread, from the native menu; both do nothing (the mode switch
    // answers false) without a signed-in account. The folder panel binds the
    // chosen folder to the focused conversation.
    void chooseWorkspaceFromNativeMenu() override;
    void setModeFromNativeMenu(const std::string& rawValue, std::function<void(bool)> completion) override;
    // Main thread. Switches the desktop mode: false at once for a value that
    // is not a mode, true at once for the current one; otherwise the sidecar
    // generation is rotated off the main thread and, once it moved, the mode
    // is stored, the page and the cloud bridge learn of it and the
    // capabilities are refreshed, then `completion(true)` runs on the main
    // thread. A failed rotation changes nothing and answers false. Once the
    // host is gone nothing more happens.
    void setMode(const std::string& modeValue, std::function<void(bool)> completion);
    // Main thread, at process exit; blocks for the supervisor's stop.
    void stop() override;
    // Main thread: the main web view's content process ended. Interrupts the
    // scheduled runs, tells the page, rotates the generation off the main
    // thread and then has the shell reload the page (`onReloadRenderer`).
    void handleRendererProcessTerminated() override;
    // Automatic-approval claim keys, under their lock (any thread).
    void withAutomaticApprovalClaims(const std::function<void(std::set<std::string>&)>& body);

    // --- State and components ---------------------------------------------
    //
    // Owns the slots of the components the host built, of its page-method
    // classes and of the parts it hands the subsystems (the session and
    // status report, the run reports, the host-tool polls); given nothing.
    // Read by the wiring, the subsystems and the tests.

    // The session and the status report (main thread).
    HostSession& session() const override { return *session_; }
    // The runs' reports: the selection memory and the acceptance events (any
    // thread).
    HostRunReports& runReports() const override { return *runReports_; }
    // The host tools and their deliveries' polls.
    HostToolPolls& hostToolPolls() const override { return *toolPolls_; }
    // One sidecar request that answers a page call (any thread).
    DesktopHostSidecarRequests& sidecarRequests() const override { return *runtimeStatusMethods_; }

    // The page-method classes (main thread).
    HostAccount& accountMethods() const { return *accountMethods_; }
    HostNativeMethods& nativeMethods() const { return *nativeMethods_; }
    HostSkills& skillMethods() const { return *skillMethods_; }
    HostContent& contentMethods() const { return *contentMethods_; }
    HostDiagnostics& diagnosticsMethods() const { return *diagnosticsMethods_; }
    HostUpdates& updateMethods() const { return *updateMethods_; }
    HostUserModels& userModelMethods() const { return *userModelMethods_; }
    HostScheduledTasks& scheduledTaskMethods() const { return *scheduledTaskMethods_; }
    HostSystemPermissions& systemPermissionMethods() const { return *systemPermissionMethods_; }
    HostSubscriptions& subscriptionMethods() const { return *subscriptionMethods_; }
    HostMcp& mcpMethods() const { return *mcpMethods_; }
    HostRuntimeStatus& runtimeStatusMethods() const { return *runtimeStatusMethods_; }

    HostState& state() { return state_; }
    const HostState& state() const { return state_; }
    const std::filesystem::path& authorityDirectoryURL() const { return authorityDirectoryURL_; }
    const std::filesystem::path& defaultWorkspaceURL() const override { return defaultWorkspaceURL_; }
    const std::filesystem::path& workspaceBindingsURL() const override { return workspaceBindingsURL_; }
    const std::filesystem::path& applicationSupportURL() const { return applicationSupportURL_; }
    // The serial queue every acceptance evidence append runs on.
    const std::shared_ptr<dispatch::Queue>& acceptanceEvidenceQueue() const { return acceptanceEvidenceQueue_; }
    const std::shared_ptr<DesktopAgentSidecarSupervisorSeam>& supervisor() const override { return supervisor_; }
    const std::shared_ptr<DesktopScheduledTasksSeam>& scheduledTasks() const override { return scheduledTasks_; }
    const std::optional<std::string>& scheduledTasksInitializationError() const {
        return scheduledTasksInitializationError_;
    }
    const std::shared_ptr<DesktopPublicDiagnosticsSeam>& publicDiagnostics() const { return publicDiagnostics_; }
    // The imported-skill store (none when it could not be opened), or with
    // `skillStoreOrError` why not: a store that fails its checks at start
    // leaves only the skill methods and skill reads refused.
    const std::shared_ptr<DesktopSkillStore>& skillStore() const { return skillStore_; }
    Result<std::shared_ptr<DesktopSkillStore>, DesktopSkillStoreError> skillStoreOrError() const override;
    const std::shared_ptr<DesktopHostSkillCatalog>& hostSkillCatalog() const override { return hostSkillCatalog_; }
    const std::shared_ptr<DesktopMCPConfigurationStore>& mcpConfigurationStore() const override {
        return mcpConfigurationStore_;
    }
    // The update driver and its controller.
    const std::shared_ptr<DesktopUpdriftUpdaterSeam>& updriftUpdater() const { return updriftUpdater_; }
    const std::shared_ptr<DesktopUpdateControllerSeam>& updateController() const { return updateController_; }
    // The executors of the host catalog's work and of the imported store's.
    const std::shared_ptr<DesktopSkillIO>& skillIO() const override { return skillIO_; }
    const std::shared_ptr<DesktopSkillIO>& importedSkillIO() const override { return importedSkillIO_; }
    // Main thread. Absent before attach.
    const std::shared_ptr<DesktopAccountBridgeSeam>& accountBridge() const override { return accountBridge_; }
    const std::shared_ptr<DesktopPublicRuntimeSeam>& publicRuntime() const override { return publicRuntime_; }
    // Set by the cloud bridge start-up on the main thread; read from any
    // thread (under its lock).
    std::shared_ptr<DesktopCloudBridgeSeam> cloudBridge() const override {
        std::lock_guard<std::mutex> guard(cloudBridgeLock_);
        return cloudBridge_;
    }
    // The process's one confirmation queue (main thread).
    DesktopConfirmationQueueSeam& confirmationQueue() const override { return *confirmationQueue_; }
    // The permission policy, tool approvals and mode page methods.
    DesktopToolPermissionsSeam& toolPermissions() const override { return *toolPermissions_; }
    // Main thread.
    DesktopWorkspaceBindingsSeam& workspaceBindings() const override { return *workspaceBindings_; }
    DesktopRunRecordsSeam& runRecords() const override { return *runRecords_; }
    DesktopRunsSeam& runs() const { return *runs_; }
    // The relays of browser and app-library work to sidecar runs (any thread).
    const std::shared_ptr<DesktopBrowserDeliverySeam>& browserDelivery() const override { return browserDelivery_; }
    const std::shared_ptr<DesktopBrowserDeliverySeam>& libraryDelivery() const override { return libraryDelivery_; }
    // The app-library mutation journal (any thread).
    const std::shared_ptr<DesktopAppLibraryMutationSeam>& libraryMutations() const override { return libraryMutations_; }
    void setCloudBridge(std::shared_ptr<DesktopCloudBridgeSeam> bridge) {
        std::lock_guard<std::mutex> guard(cloudBridgeLock_);
        cloudBridge_ = std::move(bridge);
    }
    // Main thread. When a cloud origin is configured, builds the cloud bridge
    // on a utility queue and installs it here unless a newer creation or a
    // shutdown came first; a failed creation tells the page
    // "desktop_cloud_unavailable". Called by `start` (and again after a failed
    // update restarted the sidecar).
    void beginCloudBridgeInitialization();
    // Page method "spaceSyncAction": hands the page's object to the cloud
    // bridge on a user-initiated global queue.
    void handleSpaceSyncAction(const std::string& id, const Json* args);
    // Main thread.
    DesktopWorkspacesSeam& workspaces() const override { return *workspaces_; }
    const DesktopHostShellServices& shellServices() const override { return shellServices_; }

    // Runs `work` with the host on the main queue, if the host is still there.
    static void onMainWithHost(const std::weak_ptr<DesktopAgentHost>& weak,
                               std::function<void(DesktopAgentHost&)> work);
    // The host for work off the main thread, or null once it is gone. The
    // reference is let go on the main queue, so that when it is the last one
    // the host is destroyed there.
    static std::shared_ptr<DesktopAgentHost> lockOffMain(const std::weak_ptr<DesktopAgentHost>& weak);

private:
    struct ConstructionKey {};

public:
    DesktopAgentHost(ConstructionKey, std::filesystem::path applicationSupportURL, Components components);

private:
    HostResult<void> build();
    // Builds the parts handed to the subsystems (the session, the host-tool
    // polls) on the host's components, then the page-method classes (last in
    // `build`).
    void buildSubsystemParts();
    void buildPageMethods();
    void wireCallbacks();

    // Serialises `object` and evaluates `prefix + json + ");"` on the main queue.
    void deliver(const Json& object, std::string_view prefix);
    // Main queue: evaluates `script` in the web view, if it is still there.
    void evaluate(const std::string& script) const;
    void recordRunStage(const std::string& runId, bool terminal, std::int64_t generation);
    // A condition a reply must still meet on the main thread, and the error
    // sent in its place when it does not.
    struct ReplyGate {
        std::function<bool()> current;
        HostError otherwise;
    };
    void resolveGated(const std::string& id, std::variant<Json, RunPage> value, std::shared_ptr<const void> held,
                      std::optional<ReplyGate> gate);

    // Raises a lifecycle event from a background thread.
    static void raise(const std::weak_ptr<DesktopAgentHost>& weak, Json event);

    // Main thread: queues `prompt` under `key` on the main window; `answer`
    // receives, exactly once, the field's text (empty without a field) when
    // the user chose the first button, else nothing. Nothing at once when the
    // web view or the window is gone or the key is already asking.
    void askUser(const std::string& key, ConfirmationPrompt prompt, DesktopConfirmationQueueSeam::Current current,
                 std::function<void(std::optional<std::string> text)> answer);

    // Dispatcher.
    void dispatchPageCall(PageCall call);
    bool sessionGatePasses() const;
    // True when the gate passes; a resource-session gate stores the session.
    bool gatePasses(PageGate gate, PageCall& call) const;
    void refuse(const PageMethod& method, PageGate gate, const PageCall& call);

    // Generation start-up (static: the stages run for seconds on a background
    // thread and must not keep the host alive).
    static void initializeGeneration(const std::weak_ptr<DesktopAgentHost>& weak,
                                     const std::shared_ptr<DesktopAgentSidecarSupervisorSeam>& supervisor,
                                     std::int64_t generation, int attempt);
    static bool scheduleStartupRetry(const std::weak_ptr<DesktopAgentHost>& weak,
                                     const std::shared_ptr<DesktopAgentSidecarSupervisorSeam>& supervisor,
                                     std::int64_t generation, int attempt, const HostError& error);
    // Main queue: the last step of a generation's start-up.
    void finishGeneration(std::int64_t generation, const std::string& credentialStatus, const Json& sandbox);
    // Main thread: whether start-up work for `generation` may go on.
    bool startupWanted(std::int64_t generation) const;
    // Main thread: appends a start-up record, keeping the newest `bound`.
    void appendStartupStage(Json record, std::size_t bound);
    void applySupervisorEvent(const Json& event);
    void clearAutomaticApprovalClaims();
    // The steps both ways of stopping share: drops the approval claims, ends
    // the cloud bridge's epoch, marks the agent unavailable and stops the
    // cloud bridge.
    void enterStoppedState();


    // Hooks whose bodies belong to the subsystems that own them.
    void closeRunApprovals(const std::string& runId, std::int64_t generation);

    const std::string& bridgeScript() const;

    // What the host reads of the bundle, read once at construction: the
    // bundle does not change while the application runs.
    struct BundleFacts {
        std::string productVersion;   // "CFBundleShortVersionString"
        std::string buildNumber;      // "CFBundleVersion"
        std::string buildSha;         // "VelmoraBuildSHA"
        // Resources/web with links resolved; none without a bundle or resources.
        std::optional<std::filesystem::path> webFolder;
        std::optional<CloudOrigin> cloudOrigin;
        bool publicV1 = false;           // "VelmoraPublicV1" when it is a boolean, else false
        bool desktopDev = false;         // "VelmoraDesktopDev" is true
        // The validation build with "VelmoraOwnerFinalization" "draft-final-v1".
        bool ownerFinalization = false;
    };
    void readBundleFacts();

    const std::filesystem::path applicationSupportURL_;
    const std::filesystem::path authorityDirectoryURL_;
    const std::filesystem::path workspaceBindingsURL_;
    const std::filesystem::path defaultWorkspaceURL_;
    Components components_;
    HostState state_;
    BundleFacts bundleFacts_;
    // The URL of the last packaged page found inside the web folder (main
    // thread; see isTrustedScriptMessage).
    mutable std::string trustedPackagedPageUrl_;

    std::shared_ptr<DesktopImageTextBridgeSeam> imageTextBridge_;
    std::shared_ptr<DesktopPermissionGuideSeam> permissionGuide_;
    std::shared_ptr<DesktopSkillIO> skillIO_;
    std::shared_ptr<DesktopSkillIO> importedSkillIO_;
    std::shared_ptr<DesktopUpdriftUpdaterSeam> updriftUpdater_;
    std::shared_ptr<DesktopBrowserDeliverySeam> browserDelivery_;
    std::shared_ptr<DesktopBrowserDeliverySeam> libraryDelivery_;
    std::shared_ptr<DesktopToolPermissionsSeam> toolPermissions_;
    std::shared_ptr<DesktopConfirmationQueueSeam> confirmationQueue_;
    std::shared_ptr<dispatch::Queue> acceptanceEvidenceQueue_;
    std::shared_ptr<DesktopPublicDiagnosticsSeam> publicDiagnostics_;
    std::shared_ptr<DesktopAppLibraryMutationSeam> libraryMutations_;
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor_;
    std::shared_ptr<DesktopSkillStore> skillStore_;
    DesktopSkillStoreError skillStoreError_;  // why there is no store
    std::shared_ptr<DesktopMCPConfigurationStore> mcpConfigurationStore_;
    std::shared_ptr<DesktopHostSkillCatalog> hostSkillCatalog_;
    std::shared_ptr<DesktopUpdateControllerSeam> updateController_;
    // The controller's automatic check-and-download, were one ever started:
    // nothing starts one; the host's start cancels it, its stops clear it.
    std::shared_ptr<DesktopUpdateControllerSeam::Task> automaticUpdateTask_;
    std::shared_ptr<DesktopScheduledTasksSeam> scheduledTasks_;
    std::optional<std::string> scheduledTasksInitializationError_;
    std::shared_ptr<DesktopProviderCredentialStoreSeam> credentialStore_;
    std::shared_ptr<DesktopWorkspaceBindingsSeam> workspaceBindings_;
    std::shared_ptr<DesktopRunsSeam> runs_;
    std::shared_ptr<DesktopRunRecordsSeam> runRecords_;
    std::shared_ptr<DesktopAcceptanceEvidenceSeam> acceptanceEvidence_;
    // The parts handed to the subsystems (built in `build`).
    std::unique_ptr<HostRunReports> runReports_;
    std::unique_ptr<HostSession> session_;
    std::unique_ptr<HostToolPolls> toolPolls_;

    std::shared_ptr<DesktopAccountBridgeSeam> accountBridge_;
    std::shared_ptr<DesktopPublicRuntimeSeam> publicRuntime_;
    // Written on the main thread only, under the lock; the main thread reads
    // it without.
    std::shared_ptr<DesktopCloudBridgeSeam> cloudBridge_;
    mutable std::mutex cloudBridgeLock_;
    // The account requests' network settings, which the cloud requests share.
    std::optional<platform::HttpSessionConfiguration> accountNetwork_;
    std::weak_ptr<DesktopBrowserBridgeSeam> browserBridge_;
    std::shared_ptr<DesktopWorkspacesSeam> workspaces_;
    std::function<void(const std::string&)> onWindowChromeChange_;
    std::function<void()> onReloadRenderer_;
    DesktopHostShellServices shellServices_;
    // The page-method classes, built last (they hold references to the
    // members above).
    std::unique_ptr<HostAccount> accountMethods_;
    std::unique_ptr<HostNativeMethods> nativeMethods_;
    std::unique_ptr<HostSkills> skillMethods_;
    std::unique_ptr<HostContent> contentMethods_;
    std::unique_ptr<HostDiagnostics> diagnosticsMethods_;
    std::unique_ptr<HostUpdates> updateMethods_;
    std::unique_ptr<HostUserModels> userModelMethods_;
    std::unique_ptr<HostScheduledTasks> scheduledTaskMethods_;
    std::unique_ptr<HostSystemPermissions> systemPermissionMethods_;
    std::unique_ptr<HostSubscriptions> subscriptionMethods_;
    std::unique_ptr<HostMcp> mcpMethods_;
    std::unique_ptr<HostRuntimeStatus> runtimeStatusMethods_;

    std::mutex automaticApprovalLock_;
    std::set<std::string> automaticApprovalClaims_;
};

}  // namespace velmora
