// The MCP page methods: the user's saved MCP servers
// (skills/DesktopMCPConfigurationStore.h) and the live connections the
// sidecar holds for them, named by the saved entry's id (the page can only
// name servers the store accepted), and the sidecar's own MCP configurations
// ("pi-..." ids).
//
// Owns the conversation of the latest native request: a request for another
// conversation makes the flows of earlier ones stale.
// Given by the host: its replies and its gated reply (`resolveWhile`), the
// configuration store (the host's: the runs read it too), the sidecar
// supervisor, the account client (the host's slot, which each attach
// fills), the workspace component (the conversations' bindings), the
// authority the sidecar acts under (see DesktopAgentHost::authority), the
// signed-in user's id, the host's prompt through the confirmation queue and
// the shell's services (the browser opener).
//
// Contract
// - The handlers run on the main thread, after the gates. The tool methods
//   and the native flows run on the user-initiated queue and reach this
//   object (and the host's state) only by hops to the main thread while they
//   hold the host, its owner, through its replies; nothing is answered once
//   the host is gone.
// - Tool arguments and results pass through untouched and are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopConfirmationQueueSeam.h"
#include "interfaces/DesktopHostShellServices.h"
#include "interfaces/DesktopMode.h"
#include "interfaces/DesktopWorkspacesSeam.h"
#include "skills/DesktopMCPConfigurationStore.h"

namespace velmora {

class HostMcp {
public:
    static constexpr double kMcpTimeoutSeconds = 30;
    static constexpr std::size_t kMcpMaxResponseBytes = 2'097'152;
    static constexpr double kNativeMcpTimeoutSeconds = 75;

    struct Given {
        // DesktopAgentHost::resolveWhile, from work off the main thread that
        // holds the host through `held` (let go on the main queue once the
        // reply is handled).
        std::function<void(const std::string& id, Json value, std::function<bool()> current, HostError otherwise,
                           std::shared_ptr<HostReplies> held)>
            resolveWhile;
        std::shared_ptr<DesktopMCPConfigurationStore> store;
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        const std::shared_ptr<DesktopAccountBridgeSeam>& accountBridge;
        const DesktopWorkspacesSeam& workspaces;
        // DesktopAgentHost::authority for a mode, a folder and its root id
        // (main thread).
        std::function<Json(DesktopMode mode, const std::filesystem::path& folder, const std::string& rootId)>
            authority;
        std::function<std::optional<std::string>()> authenticatedUserId;
        // DesktopAgentHost::askUser (main thread).
        std::function<void(const std::string& key, ConfirmationPrompt prompt,
                           DesktopConfirmationQueueSeam::Current current,
                           std::function<void(std::optional<std::string> text)> answer)>
            askUser;
        const DesktopHostShellServices& shellServices;
    };
    HostMcp(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given);

    // "listMcpConfigurations", "saveMcpConfiguration" and
    // "removeMcpConfiguration", on the main thread (the store's file work
    // included). The store's errors reach the page unchanged. A save or
    // removal whose argument names an id then has the sidecar drop that
    // id's live connection ("mcp.disconnect" on the user-initiated queue,
    // outcome ignored) before the page gets the new list, so no connection
    // outlives the settings it was made with.
    void handleMcpConfiguration(const std::string& id, const std::string& method, const Json& arguments);
    // "connectMcp", "disconnectMcp", "mcpStatus" and "callMcpTool" for the
    // signed-in `session` (main thread, after the dispatcher's gates): the
    // sidecar generation is read now, the rest runs on the user-initiated
    // queue (`handleMcpRequest`). The sidecar's value reaches the page as it
    // came, unless the session changed meanwhile ("MCP_CANCELLED").
    void handleMcpToolMethod(const std::string& id, const std::string& method, const Json& arguments,
                             const DesktopAccountBridgeSeam::ResourceSession& session);

    // "listNativePiMcp", "connectNativePiMcp", "disconnectNativePiMcp",
    // "nativePiMcpStatus" and "pasteNativePiMcpCallback" for the signed-in
    // `session` (main thread, after the dispatcher's gates). Each request is
    // bound to its conversation's authority, the session, the sidecar
    // generation and to being the latest native request; the flow runs on
    // the user-initiated queue and ends with "MCP_CANCELLED" at its first
    // check once any of them changed. Connecting asks the user first; a
    // pasted sign-in callback goes from a masked field into one sidecar
    // payload and nowhere else.
    void handleNativeMcp(const std::string& id, const std::string& method, const Json& arguments,
                         const DesktopAccountBridgeSeam::ResourceSession& session);
    // The authority a native MCP request of `conversationId` carries: the
    // run authority of its bound folder in the binding's mode (unknown or
    // absent: "workspace-readonly"), the chat authority without a usable
    // binding, nothing when the bound folder is gone or not where its path
    // says (a link on the way). Main thread.
    std::optional<Json> nativeMcpAuthority(const std::string& conversationId) const;
    // A sign-in page the sidecar asks to open: https, or http to this
    // machine's loopback names, never with user info.
    static bool openableNativeLoginUrl(const std::string& url);
    // The conversation of the latest native request (main thread).
    const std::string& nativeMcpConversationId() const { return nativeMcpConversationId_; }

private:
    // One MCP tool method after its acceptance: what it captured then.
    struct McpRequest {
        std::weak_ptr<HostReplies> host;
        const Given* given;  // valid while `host` locks
        std::shared_ptr<DesktopAccountBridgeSeam> account;
        DesktopAccountBridgeSeam::ResourceSession session;
        std::shared_ptr<DesktopMCPConfigurationStore> store;
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        Json arguments;
        std::string method;
        std::int64_t generation = 0;
        std::string id;
    };
    // Background: checks, the saved entry's lookup, the sidecar request and
    // the answer (none once the host is gone).
    static void handleMcpRequest(const McpRequest& request);

    // One native MCP request after its acceptance: what it captured then.
    struct NativeMcpFlow {
        std::weak_ptr<HostReplies> host;
        HostMcp* owner;  // valid while `host` locks
        std::shared_ptr<DesktopAccountBridgeSeam> account;
        DesktopAccountBridgeSeam::ResourceSession session;
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        std::string conversationId;
        std::int64_t generation = 0;
        Json authority;
        std::string method;
        Json arguments;
        std::string id;
    };
    // Background: the flow of one request, ending with its one answer (none
    // once the host is gone).
    static void runNativeMcpFlow(const NativeMcpFlow& flow);
    static HostResult<Json> nativeMcpSteps(const NativeMcpFlow& flow);
    // Main thread: whether the flow's captured context still holds.
    bool nativeMcpCurrent(const NativeMcpFlow& flow) const;
    // From the flow's thread: `nativeMcpCurrent` by a synchronous hop; false
    // once the host is gone.
    static bool nativeMcpStillCurrent(const NativeMcpFlow& flow);
    // From the flow's thread: shows `prompt` through the confirmation queue
    // under `key` and waits for its answer (no time-out: the queue ends the
    // sheet once the flow is stale). Nothing when the window is gone, the key
    // is already asking, or the user did not choose the first button.
    static std::optional<std::string> askNativeMcp(const NativeMcpFlow& flow, const std::string& key,
                                                   ConfirmationPrompt prompt);
    // Finishing: drops the reply's "nativeLoginHints", opening its sign-in
    // page when it may be opened and the flow is current.
    static HostResult<Json> finishNativeMcp(const NativeMcpFlow& flow, Json reply);

    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    Given given_;
    std::string nativeMcpConversationId_;
};

}  // namespace velmora
