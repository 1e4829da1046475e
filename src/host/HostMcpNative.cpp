// The sidecar's own MCP configurations (their ids begin with "pi-"). They may
// start local processes, run credential commands or reach outside services,
// so every request is bound to its conversation's project (the authority
// sent with it), connecting waits for the user's consent, and an answer that
// arrives after the account, the project, the sidecar generation or the
// latest native request changed is dropped.
//
// Each flow runs on the user-initiated queue and reaches host state only by
// hops to the main thread: synchronous ones for its checks and the browser,
// an asynchronous one plus a wait for its prompts. A prompt's wait has no
// time-out (the user may take their time); the confirmation queue ends the
// sheet as soon as the flow is stale, and a prompt that cannot be shown, or
// whose key is already asking, counts as declined at once.
//
// The pasted callback text goes from the masked field into the one
// "mcp.native.login.code" payload: it is never logged, kept or put into an
// error message.
#include <algorithm>
#include <system_error>

#include <sys/stat.h>

#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "host/AnswerOnce.h"
#include "host/HostMcp.h"

namespace velmora {

namespace {

constexpr std::size_t kMaxConversationIdLength = 160;
constexpr std::size_t kMaxNativeIdLength = 79;

DesktopBridgeError projectOrAccountChanged() { return {"MCP_CANCELLED", "Project or account changed."}; }

// Characters as the user sees them (grapheme clusters).
std::size_t pageLength(std::string_view utf8) { return unicode::graphemeCount(utf8); }

}  // namespace

bool HostMcp::openableNativeLoginUrl(const std::string& text) {
    auto url = Url::parse(text);
    if (!url || !url->hasAuthority || url->host.empty() || url->hasUserInfo) return false;
    if (url->scheme == "https") return true;
    if (url->scheme != "http") return false;
    const std::string host = unicode::toLowerAscii(url->host);
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

std::optional<Json> HostMcp::nativeMcpAuthority(const std::string& conversationId) const {
    const auto chat = [&] {
        return Json{{"sessionId", given_.supervisor->sessionId()},
                    {"mode", "chat"},
                    {"accountId", given_.authenticatedUserId().value_or("")},
                    {"workspace", nullptr}};
    };
    const auto& bindings = given_.workspaces.conversationBindings();
    auto bound = bindings.find(conversationId);
    if (bound == bindings.end()) return chat();
    const auto& binding = bound->second;
    auto path = binding.find("path");
    auto rootId = binding.find("rootId");
    if (path == binding.end() || rootId == binding.end()) return chat();

    // The folder must be where its path says: no link on the way, and still
    // a folder.
    const std::filesystem::path folder(path->second);
    auto resolved = files::resolvedPath(folder);
    if (!resolved || resolved->string() != path->second) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;

    DesktopMode mode = DesktopMode::workspaceReadonly;
    if (auto raw = binding.find("mode"); raw != binding.end()) {
        mode = desktopMode(raw->second).value_or(DesktopMode::workspaceReadonly);
    }
    return given_.authority(mode, folder, rootId->second);
}

void HostMcp::handleNativeMcp(const std::string& id, const std::string& method, const Json& arguments,
                              const DesktopAccountBridgeSeam::ResourceSession& session) {
    const std::string conversationId =
        json::string(arguments, "conversationId").value_or(given_.workspaces.focusedConversation());
    std::optional<Json> authorityNow;
    if (pageLength(conversationId) <= kMaxConversationIdLength) authorityNow = nativeMcpAuthority(conversationId);
    if (!authorityNow) return replies_.reject(id, DesktopBridgeError{"WORKSPACE_DENIED", "The selected project is unavailable."});

    nativeMcpConversationId_ = conversationId;
    NativeMcpFlow flow{weakReplies_,      this,           given_.accountBridge,
                       session,           given_.supervisor, conversationId,
                       given_.supervisor->generation(), std::move(*authorityNow), method,
                       arguments,         id};
    dispatch::global(dispatch::QoS::UserInitiated).async([flow = std::move(flow)] { runNativeMcpFlow(flow); });
}

bool HostMcp::nativeMcpCurrent(const NativeMcpFlow& flow) const {
    if (!flow.account || !flow.account->isCurrentResourceSession(flow.session)) return false;
    if (nativeMcpConversationId_ != flow.conversationId) return false;
    if (given_.supervisor->generation() != flow.generation) return false;
    return nativeMcpAuthority(flow.conversationId).value_or(Json::object()) == flow.authority;
}

bool HostMcp::nativeMcpStillCurrent(const NativeMcpFlow& flow) {
    bool current = false;
    dispatch::main().sync([&] {
        if (auto host = flow.host.lock()) current = flow.owner->nativeMcpCurrent(flow);
    });
    return current;
}

void HostMcp::runNativeMcpFlow(const NativeMcpFlow& flow) {
    if (flow.host.expired()) return;
    HostResult<Json> result = nativeMcpSteps(flow);
    if (auto host = lockOffMain(flow.host)) host->answer(flow.id, std::move(result));
}

HostResult<Json> HostMcp::nativeMcpSteps(const NativeMcpFlow& flow) {
    const auto check = [&] { return nativeMcpStillCurrent(flow); };
    const auto request = [&](const char* action, const Json& payload) -> HostResult<Json> {
        auto reply = flow.supervisor->request(action, payload, kNativeMcpTimeoutSeconds, flow.generation,
                                              kMcpMaxResponseBytes);
        if (!reply) return Failure<HostError>{reply.error()};
        return reply->is_object() ? std::move(*reply) : Json::object();
    };
    // Checked here, before anything is sent, and again after every wait (a
    // sidecar reply, the user's answer) before the next step.
    if (!check()) return Failure<HostError>{projectOrAccountChanged()};
    Json payload{{"authority", flow.authority}};

    if (flow.method == "listNativePiMcp") {
        auto reply = request("mcp.native.catalog", payload);
        if (!reply) return reply;
        return finishNativeMcp(flow, std::move(*reply));
    }

    auto configuration = json::string(flow.arguments, "id");
    if (!configuration || !configuration->starts_with("pi-") || pageLength(*configuration) > kMaxNativeIdLength) {
        return fail("MCP_CONFIG_INVALID", "Choose a Pi MCP configuration.");
    }
    payload["id"] = *configuration;

    if (flow.method == "disconnectNativePiMcp") {
        auto reply = request("mcp.native.disconnect", payload);
        if (!reply) return reply;
        return finishNativeMcp(flow, std::move(*reply));
    }

    if (flow.method == "connectNativePiMcp") {
        auto prepared = request("mcp.native.prepare", payload);
        if (!prepared) return prepared;
        ConfirmationPrompt prompt;
        prompt.messageText = "连接 Pi MCP 服务？";
        prompt.informativeText =
            "该配置可能启动本机进程、解析凭据命令或连接外部服务。确认后才执行此配置；项目切换后不会沿用此连接。";
        prompt.detailText = json::string(*prepared, "disclosure").value_or("");
        prompt.buttons = {"连接", "取消"};
        const bool approved = askNativeMcp(flow, "pi-mcp-connect:" + *configuration, std::move(prompt)).has_value();
        if (!approved || !check()) return fail("MCP_CANCELLED", "Connection was cancelled.");

        payload["approved"] = true;
        auto reply = request("mcp.native.connect", payload);
        if (!reply) return reply;
        if (json::string(*reply, "status") == "needs-auth") {
            if (!check()) return Failure<HostError>{projectOrAccountChanged()};
            reply = request("mcp.native.login", payload);
            if (!reply) return reply;
        }
        return finishNativeMcp(flow, std::move(*reply));
    }

    if (flow.method == "pasteNativePiMcpCallback") {
        ConfirmationPrompt prompt;
        prompt.messageText = "粘贴 MCP 授权回调";
        prompt.informativeText = "仅在浏览器授权后无法自动返回时，粘贴地址栏中的本机回调链接。无需提供密码。";
        platform::PromptTextField field;
        field.height = 24;
        field.secure = true;
        prompt.textField = field;
        prompt.buttons = {"继续", "取消"};
        auto code = askNativeMcp(flow, "pi-mcp-callback:" + *configuration, std::move(prompt));
        if (!code || !check()) return fail("MCP_CANCELLED", "Callback was cancelled.");

        payload["code"] = std::move(*code);
        auto reply = request("mcp.native.login.code", payload);
        if (!reply) return reply;
        return finishNativeMcp(flow, std::move(*reply));
    }

    // nativePiMcpStatus
    auto reply = request("mcp.native.status", payload);
    if (!reply) return reply;
    const auto status = json::string(*reply, "status");
    if ((status == "needs-auth" || status == "disconnected") && json::boolean(flow.arguments, "signingIn") == true) {
        if (!check()) return Failure<HostError>{projectOrAccountChanged()};
        reply = request("mcp.native.login.wait", payload);
        if (!reply) return reply;
    }
    return finishNativeMcp(flow, std::move(*reply));
}

std::optional<std::string> HostMcp::askNativeMcp(const NativeMcpFlow& flow, const std::string& key,
                                                 ConfirmationPrompt prompt) {
    return askOnMainAndWait<std::string>([flow, key, prompt = std::move(prompt)](auto answer) {
        auto host = flow.host.lock();
        if (!host) return;
        auto current = [flow] {
            auto strong = flow.host.lock();
            return strong && flow.owner->nativeMcpCurrent(flow);
        };
        flow.owner->given_.askUser(key, prompt, std::move(current),
                      [answer](std::optional<std::string> text) { answer->give(std::move(text)); });
    });
}

HostResult<Json> HostMcp::finishNativeMcp(const NativeMcpFlow& flow, Json reply) {
    std::optional<std::string> signInPage;
    if (auto hints = reply.find("nativeLoginHints"); hints != reply.end()) {
        if (hints->is_object()) {
            auto url = json::string(*hints, "verificationUrl");
            if (url && openableNativeLoginUrl(*url)) signInPage = std::move(url);
        }
        reply.erase(hints);
    }
    if (signInPage) {
        bool opened = false;
        dispatch::main().sync([&] {
            auto host = flow.host.lock();
            if (!host || !flow.owner->nativeMcpCurrent(flow)) return;
            opened = true;
            const DesktopHostShellServices& shell = flow.owner->given_.shellServices;
            if (shell.opener) shell.opener->openUri(*signInPage);
        });
        if (!opened) return fail("MCP_CANCELLED", "Account changed before login.");
    }
    if (!nativeMcpStillCurrent(flow)) return Failure<HostError>{projectOrAccountChanged()};
    return reply;
}

}  // namespace velmora
