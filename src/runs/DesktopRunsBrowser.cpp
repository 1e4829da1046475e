// The browser host tool of agent runs, on its two roads: the application's
// own agent browser (each call approved, then driven on the main thread) and
// the Quelt browser, a tool service the sidecar reaches as an MCP server
// (calls that may change anything approved, then performed by the sidecar).
//
// Both run on the calling worker thread and block it, on the approval and on
// the agent browser's answer without a time limit: the approvals end their
// own stale prompts, and the agent browser answers every call once.
#include <algorithm>
#include <array>

#include "base/Dispatch.h"
#include "base/Unicode.h"
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopBrowserBridgeSeam.h"
#include "interfaces/DesktopToolPermissionsSeam.h"
#include "runs/DesktopRuns.h"
#include "runs/DesktopRunsMainAnswer.h"
#include "skills/DesktopMCPConfigurationStore.h"

namespace velmora {

namespace {

using Host = DesktopRunsHost;

Json browserError(const char* code) { return Json{{"error", code}}; }

bool among(std::string_view value, const auto& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

constexpr std::array<std::string_view, 7> kQueltTools = {"doctor",     "docs_get",    "js",           "js_reset",
                                                          "sites_search", "site_run", "session_finish"};
constexpr std::array<std::string_view, 3> kReadOnlyQueltTools = {"doctor", "docs_get", "sites_search"};
// Tools that read web pages: the run must confirm before it reads the app
// library afterwards.
constexpr std::array<std::string_view, 2> kPageReadingQueltTools = {"js", "site_run"};
constexpr std::array<std::string_view, 3> kQueltInputKeys = {"action", "mcpTool", "arguments"};

}  // namespace

Json DesktopRuns::performBrowser(const std::string& runId, const std::string& conversationId,
                                 std::int64_t generation, const Json& input) {
    const auto action = json::string(input, "action");
    if (action == std::string("quelt")) return performQueltBrowser(runId, conversationId, generation, input);
    const Json preview{{"commandSummary", action.value_or("browser")}};
    if (dispatch::isMainThread()) return browserError("browser_approval_denied");
    {
        auto host = lockOffMain(host_);
        if (!host || !host->toolPermissions().requestRunToolAuthorization(runId, generation, "browser",
                                                                          Json{{"preview", preview}}, nullptr)) {
            return browserError("browser_approval_denied");
        }
    }

    // The agent browser's answer, set once on the main thread.
    auto answer = std::make_shared<DesktopRunsMainAnswer>(browserError("browser_unavailable"));
    std::weak_ptr<DesktopRuns> weak = weak_from_this();
    dispatch::main().async([weak, answer, runId, conversationId, generation, input] {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        auto bridge = host ? host->browserBridge().lock() : nullptr;
        if (!bridge || !self->stillBound(runId, conversationId, generation)) {
            answer->done.signal();
            return;
        }
        self->records_.webReadLibraryRuns.insert(runId);
        bridge->performAgent(
            runId, conversationId, generation, input,
            [weak, runId, conversationId, generation] {
                auto self = weak.lock();
                return self && self->stillBound(runId, conversationId, generation);
            },
            [answer](Json result) {
                answer->set(std::move(result));
                answer->done.signal();
            });
    });
    answer->done.wait();
    return answer->get();
}

Json DesktopRuns::performQueltBrowser(const std::string& runId, const std::string& conversationId,
                                      std::int64_t generation, const Json& input) {
    const Json invalid = browserError("MCP_INPUT_INVALID");
    for (const auto& [key, value] : input.items()) {
        if (!among(key, kQueltInputKeys)) return invalid;
    }
    const auto tool = json::string(input, "mcpTool");
    const Json* arguments = json::object(input, "arguments");
    if (!tool || !among(*tool, kQueltTools) || !arguments) return invalid;
    const auto text = json::write(input);
    if (!text || text->size() > kMaxQueltInputBytes) return invalid;

    // From the main thread (no caller does that) the checks run inline.
    const auto bound = [&] {
        bool holds = false;
        dispatch::main().sync([&] { holds = stillBound(runId, conversationId, generation); });
        return holds;
    };
    auto host = lockOffMain(host_);
    if (!host) return browserError("browser_run_stopped");
    if (among(*tool, kReadOnlyQueltTools)) {
        if (!bound()) return browserError("QUELT_PERMISSION_DENIED");
    } else {
        const auto code = json::string(*arguments, "code");
        const std::string summary = code ? unicode::truncateGraphemes(*code, kQueltSummaryCharacters) : *tool;
        if (dispatch::isMainThread() ||
            !host->toolPermissions().requestRunToolAuthorization(
                runId, generation, "quelt_browser", Json{{"preview", {{"commandSummary", summary}}}}, nullptr)) {
            return browserError("QUELT_PERMISSION_DENIED");
        }
    }

    auto catalog = host->mcpConfigurationStore()->listMcpConfigurations();
    if (!catalog) {
        return Json{{"error", pageErrorPayload(HostError::from(ErrorSource::MCPConfiguration, catalog.error())).first}};
    }
    const Json* server = nullptr;
    if (const Json* servers = json::array(*catalog, "servers")) {
        for (const Json& entry : *servers) {
            if (entry.is_object() && json::string(entry, "url") == std::string(DesktopMCPConfigurationStore::kQueltUrl)) {
                server = &entry;
                break;
            }
        }
    }
    if (!server) {
        return Json{{"error", "QUELT_NOT_CONFIGURED"},
                    {"message", "Connect Quelt in Settings > Tools and connections first."}};
    }

    bool stillRunning = false;
    dispatch::main().sync([&] {
        stillRunning = stillBound(runId, conversationId, generation);
        if (stillRunning && among(*tool, kPageReadingQueltTools)) records_.webReadLibraryRuns.insert(runId);
    });
    if (!stillRunning) return browserError("browser_run_stopped");

    auto reply = host->supervisor()->request("mcp.browser-call",
                                             Json{{"server", *server}, {"runId", runId}, {"input", input}},
                                             kSidecarTimeoutSeconds, generation, kMaxResponseBytes);
    if (!reply) return Json{{"error", pageErrorPayload(reply.error()).first}};
    // The run may have stopped while the sidecar worked: its answer is not
    // handed to a run that ended.
    if (!bound()) return browserError("browser_run_stopped");
    if (!reply->is_object()) return browserError("MCP_CALL_UNCONFIRMED");
    return std::move(*reply);
}

}  // namespace velmora
