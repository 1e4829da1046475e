// The agent host: the native side of the web interface's bridge and the owner
// of the components it builds.
//
// Threading contract
// - `create`, `install`, `attach`, the dispatcher entry
//   (`userContentController`), the gates, `publicRuntimeStatus`, `authority`
//   and every member of `State` belong to the main thread.
// - `resolve`, `reject`, `sendToJavaScript` and `emit` may be called from any
//   thread. They serialise on the calling thread and deliver on the main
//   queue, in the order they were called; a delivery does nothing once the
//   host or its web view is gone. Host-state changes they cause (pending run
//   starts, start-up stage records) also happen on the main queue, before the
//   page sees the reply.
// - The `send…` operations and `emitPublicCapabilities` return at once and do
//   their sidecar requests on the user-initiated global queue.
// - Callbacks the host hands to components hold it weakly and do nothing once
//   it is gone.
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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "host/DesktopMode.h"
#include "host/HostError.h"
#include "host/HostUrl.h"
#include "host/seams/DesktopAccountBridgeSeam.h"
#include "host/seams/DesktopAgentSidecarSupervisorSeam.h"
#include "host/seams/DesktopAppLibraryMutationSeam.h"
#include "host/seams/DesktopBrowserDeliverySeam.h"
#include "host/seams/DesktopCloudBridgeSeam.h"
#include "host/seams/DesktopHostSkillCatalogSeam.h"
#include "host/seams/DesktopImageTextBridgeSeam.h"
#include "host/seams/DesktopMCPConfigurationStoreSeam.h"
#include "host/seams/DesktopPermissionGuideSeam.h"
#include "host/seams/DesktopProviderCredentialStoreSeam.h"
#include "host/seams/DesktopPublicDiagnosticsSeam.h"
#include "host/seams/DesktopPublicRuntimeSeam.h"
#include "host/seams/DesktopScheduledTasksSeam.h"
#include "host/seams/DesktopSkillIOSeam.h"
#include "host/seams/DesktopSkillStoreSeam.h"
#include "host/seams/DesktopToolPermissionPolicySeam.h"
#include "host/seams/DesktopUpdateControllerSeam.h"
#include "host/seams/DesktopUpdriftUpdaterSeam.h"

namespace velmora {

namespace platform {
class WebView;
class Window;
class WebViewConfiguration;
struct ScriptMessage;
}  // namespace platform

struct PageCall;
struct PageMethod;
enum class PageGate : std::uint8_t;

class DesktopAgentHost : public std::enable_shared_from_this<DesktopAgentHost> {
public:
    static constexpr std::string_view kMessageHandlerName = "velmoraDesktopAgentNative";
    static constexpr std::size_t kMaxStartupStages = 64;
    // The bundle identifier of the validation build.
    static constexpr std::string_view kValidationBundleIdentifier = "app.velmora.desktop.validation";

    template <class T>
    using Factory = std::function<std::shared_ptr<T>()>;
    template <class T>
    using FolderFactory = std::function<std::shared_ptr<T>(const std::filesystem::path&)>;
    template <class T>
    using FallibleFactory = std::function<HostResult<std::shared_ptr<T>>(const std::filesystem::path&)>;

    // How the host builds each component. An empty factory builds the
    // component's stand-in (see host/seams/), which answers that the feature
    // is not available yet. Each folder argument is the Application Support
    // folder unless noted.
    struct Components {
        Factory<DesktopImageTextBridgeSeam> imageTextBridge;
        Factory<DesktopPermissionGuideSeam> permissionGuide;
        std::function<std::shared_ptr<DesktopSkillIOSeam>(double timeoutSeconds)> skillIO;
        Factory<DesktopUpdriftUpdaterSeam> updriftUpdater;
        Factory<DesktopBrowserDeliverySeam> browserDelivery;  // called twice: browser, then app library
        Factory<DesktopToolPermissionPolicySeam> toolPermissionPolicy;
        FolderFactory<DesktopPublicDiagnosticsSeam> publicDiagnostics;  // public build only
        FolderFactory<DesktopAppLibraryMutationSeam> libraryMutations;   // the journal folder
        FallibleFactory<DesktopAgentSidecarSupervisorSeam> supervisor;
        FallibleFactory<DesktopSkillStoreSeam> skillStore;
        FolderFactory<DesktopMCPConfigurationStoreSeam> mcpConfigurationStore;
        FolderFactory<DesktopHostSkillCatalogSeam> hostSkillCatalog;  // the user's home folder
        Factory<DesktopUpdateControllerSeam> updateController;
        // A failure leaves the host without scheduled tasks; its code is kept
        // when it is a scheduled-tasks error.
        FallibleFactory<DesktopScheduledTasksSeam> scheduledTasks;
        Factory<DesktopProviderCredentialStoreSeam> credentialStore;
        std::function<std::shared_ptr<DesktopAccountBridgeSeam>(
            std::weak_ptr<platform::WebView>, std::weak_ptr<platform::Window>, std::optional<CloudOrigin>)>
            accountBridge;
        std::function<std::shared_ptr<DesktopPublicRuntimeSeam>(DesktopPublicRuntimeSeam::Arguments)> publicRuntime;
    };

    // Host lifecycle and page state. Main thread only.
    struct State {
        std::weak_ptr<platform::WebView> webView;
        std::weak_ptr<platform::Window> window;
        DesktopMode mode = DesktopMode::chat;
        std::optional<std::filesystem::path> workspaceURL;
        std::optional<std::string> workspaceRootId;
        // conversation id -> binding ("path", "rootId", "projectName", "mode").
        std::map<std::string, std::map<std::string, std::string>> conversationWorkspaces;
        std::string focusedConversationId;
        std::string nativeMcpConversationId;
        bool shellSandboxReady = false;
        std::optional<std::string> shellSandboxImageDigest;
        std::int64_t cloudBridgeEpoch = 0;
        bool sidecarReady = false;
        std::string agentStatus = "starting";
        std::optional<std::int64_t> failedGeneration;
        std::vector<Json> startupStages;  // oldest first
        std::string credentialStatus = "unknown";
        std::optional<std::int64_t> credentialRecoveryFailedGeneration;
        std::optional<std::int64_t> credentialHydratedGeneration;
        std::optional<std::string> lastErrorCode;
        std::optional<std::string> lastRunId;
        std::optional<std::string> lastModelLabel;
        std::optional<std::string> lastProviderLabel;
        std::optional<std::string> lastModelId;
        std::set<std::string> cancelledStarts;
        bool shuttingDown = false;
        std::set<std::string> pendingStartRequests;
        std::set<std::string> dispatchedStarts;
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

    // Adds the message handler and the bridge script (and, in the validation
    // build, the owner-finalization marker). Once, before the web view exists.
    void install(platform::WebViewConfiguration& configuration);
    // The script with its account and credential-storage values filled in;
    // the two boot-configuration markers are left for `install`.
    static std::string composeBridgeScript(bool accountConfigured, std::string_view credentialStorage);
    // The page-side script exactly as it is in bridge-script.js.
    static std::string_view bridgeScriptSource();
    // Only the main frame of the packaged interface (a file inside the
    // bundle's Resources/web, links resolved) or of the configured cloud
    // origin (https, same host and port, never a loopback name) may call.
    bool isTrustedScriptMessage(const platform::ScriptMessage& message) const;
    // The dispatcher's entry: checks, gates, then the method's handler. Every
    // message that passes the name, sender and body checks gets one reply.
    void userContentController(const platform::ScriptMessage& message);

    // --- Attachment and configuration -------------------------------------

    // Main thread, once, after the web view and window exist.
    void attach(const std::shared_ptr<platform::WebView>& webView, const std::shared_ptr<platform::Window>& window);
    // The validated https cloud origin of the bundle, or nothing.
    static std::optional<CloudOrigin> configuredCloudOrigin();
    // The same, as read when this host was built.
    const std::optional<CloudOrigin>& cloudOrigin() const { return bundleFacts_.cloudOrigin; }
    // URLs opened in the application are always declined.
    bool handleOAuthCallback(const std::string& url);
    std::optional<std::string> authenticatedUserId() const;
    // Runs `action` once this device is validated (public build) or at once
    // (other builds); otherwise answers request `id` with the failure.
    void withCurrentPublicDevice(const std::string& id, std::function<void()> action);

    // --- Replies and events (any thread) ----------------------------------

    void resolve(const std::string& id, Json value);
    // Nothing at all when `id` is absent.
    void reject(const std::optional<std::string>& id, const HostError& error);
    static std::pair<std::string, std::string> errorPayload(const HostError& error);
    // Delivers a reply object to the page; an object that cannot be written
    // as JSON is dropped.
    void sendToJavaScript(const Json& object);
    void emit(const Json& event);
    // The argument object of a call: the first element of "args" when it is
    // an object, else "args" when it is an object, else {}.
    static Json firstObject(const Json* args);
    // Offers an event to the diagnostics store (any thread).
    void recordAcceptanceEvent(const Json& event);

    // --- Runtime status ---------------------------------------------------

    Json publicRuntimeStatus() const;  // main thread
    void sendCapabilities(const std::string& id);
    void sendRuntimeDescriptor(const std::string& id);
    void sendRedactedDiagnostics(const std::string& id);
    void emitPublicCapabilities();
    // One sidecar request off the main thread; resolves the reply's value as
    // it came or rejects the supervisor's error.
    void handleSidecarValue(const std::string& id, const std::string& action, Json payload, double timeoutSeconds,
                            std::size_t maxResponseBytes = DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes);
    // Tells the account client about user activity (device polling).
    void notePublicDeviceActivity();
    // {"sessionId", "mode", "accountId", "workspace"} of the current mode and
    // workspace. Main thread.
    Json authority() const;

    // --- State and components ---------------------------------------------

    State& state() { return state_; }
    const State& state() const { return state_; }
    const std::filesystem::path& applicationSupportURL() const { return applicationSupportURL_; }
    const std::filesystem::path& authorityDirectoryURL() const { return authorityDirectoryURL_; }
    const std::filesystem::path& workspaceBindingsURL() const { return workspaceBindingsURL_; }
    const std::filesystem::path& defaultWorkspaceURL() const { return defaultWorkspaceURL_; }
    const std::shared_ptr<DesktopAgentSidecarSupervisorSeam>& supervisor() const { return supervisor_; }
    const std::shared_ptr<DesktopScheduledTasksSeam>& scheduledTasks() const { return scheduledTasks_; }
    const std::optional<std::string>& scheduledTasksInitializationError() const {
        return scheduledTasksInitializationError_;
    }
    const std::shared_ptr<DesktopPublicDiagnosticsSeam>& publicDiagnostics() const { return publicDiagnostics_; }
    // Main thread. Absent before attach.
    const std::shared_ptr<DesktopAccountBridgeSeam>& accountBridge() const { return accountBridge_; }
    const std::shared_ptr<DesktopPublicRuntimeSeam>& publicRuntime() const { return publicRuntime_; }
    // Main thread. Set by the cloud bridge start-up.
    const std::shared_ptr<DesktopCloudBridgeSeam>& cloudBridge() const { return cloudBridge_; }
    void setCloudBridge(std::shared_ptr<DesktopCloudBridgeSeam> bridge) { cloudBridge_ = std::move(bridge); }

private:
    struct ConstructionKey {};

public:
    DesktopAgentHost(ConstructionKey, std::filesystem::path applicationSupportURL, Components components);

private:
    HostResult<void> build();
    void wireCallbacks();
    void loadWorkspaceBindings();

    // Serialises `object` and evaluates `prefix + json + ");"` on the main queue.
    void deliver(const Json& object, std::string_view prefix);
    void recordRunStage(const std::string& runId, bool terminal, std::int64_t generation);

    // Dispatcher.
    void dispatchPageCall(PageCall call);
    bool sessionGatePasses() const;
    // True when the gate passes; a resource-session gate stores the session.
    bool gatePasses(PageGate gate, PageCall& call) const;
    void refuse(const PageMethod& method, PageGate gate, const PageCall& call);

    // Hooks whose bodies belong to the subsystems that own them.
    void handleSupervisorEvent(const Json& event);
    void handleUpdateStatus(const Json& snapshot);
    void closeRunApprovals(const std::string& runId, std::int64_t generation);
    void applyDefaultToolPermissionMode();

    const std::string& bridgeScript() const;
    Json withCloudAdditions(Json capabilities) const;

    // What the host reads of the bundle, read once at construction: the
    // bundle does not change while the application runs.
    struct BundleFacts {
        std::string productVersion;   // "CFBundleShortVersionString"
        std::string buildNumber;      // "CFBundleVersion"
        std::string buildSha;         // "VelmoraBuildSHA"
        // Resources/web with links resolved; none without a bundle or resources.
        std::optional<std::filesystem::path> webFolder;
        std::optional<CloudOrigin> cloudOrigin;
    };
    void readBundleFacts();

    const std::filesystem::path applicationSupportURL_;
    const std::filesystem::path authorityDirectoryURL_;
    const std::filesystem::path workspaceBindingsURL_;
    const std::filesystem::path defaultWorkspaceURL_;
    Components components_;
    State state_;
    BundleFacts bundleFacts_;

    std::shared_ptr<DesktopImageTextBridgeSeam> imageTextBridge_;
    std::shared_ptr<DesktopPermissionGuideSeam> permissionGuide_;
    std::shared_ptr<DesktopSkillIOSeam> skillIO_;
    std::shared_ptr<DesktopSkillIOSeam> importedSkillIO_;
    std::shared_ptr<DesktopUpdriftUpdaterSeam> updriftUpdater_;
    std::shared_ptr<DesktopBrowserDeliverySeam> browserDelivery_;
    std::shared_ptr<DesktopBrowserDeliverySeam> libraryDelivery_;
    std::shared_ptr<DesktopToolPermissionPolicySeam> toolPermissionPolicy_;
    std::shared_ptr<dispatch::Queue> acceptanceEvidenceQueue_;
    std::shared_ptr<DesktopPublicDiagnosticsSeam> publicDiagnostics_;
    std::shared_ptr<DesktopAppLibraryMutationSeam> libraryMutations_;
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor_;
    std::shared_ptr<DesktopSkillStoreSeam> skillStore_;
    std::shared_ptr<DesktopMCPConfigurationStoreSeam> mcpConfigurationStore_;
    std::shared_ptr<DesktopHostSkillCatalogSeam> hostSkillCatalog_;
    std::shared_ptr<DesktopUpdateControllerSeam> updateController_;
    std::shared_ptr<DesktopScheduledTasksSeam> scheduledTasks_;
    std::optional<std::string> scheduledTasksInitializationError_;
    std::shared_ptr<DesktopProviderCredentialStoreSeam> credentialStore_;
    std::optional<std::filesystem::path> acceptanceEvidenceURL_;

    std::shared_ptr<DesktopAccountBridgeSeam> accountBridge_;
    std::shared_ptr<DesktopPublicRuntimeSeam> publicRuntime_;
    std::shared_ptr<DesktopCloudBridgeSeam> cloudBridge_;
};

}  // namespace velmora
