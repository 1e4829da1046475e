// The permission-mode page methods and the one operation that changes the
// mode.
#include "permissions/DesktopToolPermissions.h"

#include "base/SystemLog.h"
#include "base/Unicode.h"
#include "interfaces/DesktopToolPermissionsHost.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopCloudBridgeSeam.h"
#include "interfaces/DesktopConfirmationQueueSeam.h"
#include "interfaces/DesktopRunRecordsSeam.h"
#include "interfaces/DesktopWorkspaceBindingsSeam.h"

namespace velmora {

namespace {

using Mode = DesktopToolPermissionMode;

DesktopBridgeError notConfirmed() {
    return DesktopBridgeError{"PERMISSION_NOT_CONFIRMED", "The requested permission scope was not enabled."};
}

// Whether choosing `next` over `current` widens access enough to ask first:
// ask -> workspace, ask -> full, workspace -> full, and full again without the
// Quelt consent.
bool needsConfirmation(Mode next, Mode current, bool queltConsent) {
    if (next == Mode::ask) return false;
    if (next == current && next != Mode::full) return false;
    if (next == Mode::full && current == Mode::full && queltConsent) return false;
    if (next == Mode::workspace && current == Mode::full) return false;
    return true;
}

ConfirmationPrompt widenPrompt(Mode mode) {
    ConfirmationPrompt prompt;
    prompt.messageText = "开启" + std::string(tool_permission_mode::title(mode)) + "？";
    prompt.informativeText = std::string(tool_permission_mode::summary(mode)) +
                             "\n对当前账号和这台设备保存，重启后保持。可在设置 › "
                             "本机权限撤销；停止、账号切换及运行失效始终优先于记住允许。";
    prompt.buttons = {"取消", "允许并记住"};
    return prompt;
}

}  // namespace

std::optional<std::string> DesktopToolPermissions::validPermissionConversation(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    if (unicode::graphemeCount(text) > kMaxConversationIdCharacters) return std::nullopt;
    return text;
}

Json DesktopToolPermissions::modeReply(DesktopToolPermissionsHost& host, const std::optional<std::string>& rootId,
                                       const std::optional<std::string>& conversationId) {
    Json reply = policy_.descriptor(rootId, host.supervisor()->generation()).dictionary();
    if (conversationId) reply["conversationId"] = *conversationId;
    return reply;
}

HostResult<Json> DesktopToolPermissions::permissionDescriptor(const std::string& conversationId,
                                                              const std::optional<std::string>& rootId) {
    auto host = host_.lock();
    if (!host) return fail("DESKTOP_AGENT_FAILED", "The desktop agent failed closed.");
    auto binding = host->workspaceBindings().permissionWorkspaceBinding(conversationId, rootId, false);
    if (!binding) return Failure<HostError>{binding.error()};
    std::optional<std::string> boundRoot;
    if (*binding) boundRoot = (*binding)->rootId;
    return modeReply(*host, boundRoot, conversationId);
}

void DesktopToolPermissions::toolPermissionModes(const std::string& id) {
    if (auto host = host_.lock()) {
        host->resolve(id, Json{{"defaultMode", tool_permission_mode::rawValue(tool_permission_mode::defaultMode)},
                               {"modes", tool_permission_mode::catalog()}});
    }
}

void DesktopToolPermissions::getToolPermissionMode(const std::string& id, const Json& arguments) {
    auto host = host_.lock();
    if (!host) return;
    activateForSignedIn(*host);
    const auto conversationId = validPermissionConversation(json::member(arguments, "conversationId"));
    if (!conversationId) {
        host->resolve(id, modeReply(*host, std::nullopt, std::nullopt));
        return;
    }
    const std::optional<std::string> rootId = json::string(arguments, "rootId");
    if (!rootId || rootId->empty()) {
        // A conversation the page asks about without a root gets the default
        // workspace first, when it has none.
        if (auto ensured = host->workspaceBindings().ensureDefaultWorkspaceBinding(*conversationId); !ensured) {
            host->reject(id, ensured.error());
            return;
        }
    }
    host->answer(id, permissionDescriptor(*conversationId, rootId));
}

void DesktopToolPermissions::setToolPermissionMode(const std::string& id, const Json& arguments) {
    auto host = host_.lock();
    if (!host) return;
    const auto mode = tool_permission_mode::parse(json::string(arguments, "mode"));
    if (!mode) {
        host->reject(id, DesktopBridgeError{"INVALID_REQUEST", "Choose a permission mode."});
        return;
    }
    const auto conversationId = validPermissionConversation(json::member(arguments, "conversationId"));
    const std::optional<std::string> rootId = json::string(arguments, "rootId");
    const std::optional<std::string> requester = activateForSignedIn(*host);

    if (!needsConfirmation(*mode, policy_.currentMode(), policy_.queltAuthorized())) {
        if (host->session().authenticatedUserId() != requester) {
            host->reject(id, notConfirmed());
            return;
        }
        answerApplied(*host, id, applyToolPermissionMode(*mode, conversationId), rootId, conversationId);
        return;
    }

    std::shared_ptr<platform::Window> window = host->window();
    const std::optional<std::string> account = host->session().authenticatedUserId();
    if (!window || !account) {
        host->reject(id, notConfirmed());
        return;
    }
    policy_.activate(account);
    const std::int64_t revision = policy_.revision();
    std::weak_ptr<DesktopToolPermissions> weak = weak_from_this();
    auto current = [weak, account, revision] {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        return host && host->session().authenticatedUserId() == account && self->policy_.revision() == revision;
    };
    auto answer = [weak, id, mode = *mode, conversationId, rootId, requester](platform::PromptAnswer reply) {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        if (!host) return;
        if (reply.response != 1001 || host->session().authenticatedUserId() != requester) {
            host->reject(id, notConfirmed());
            return;
        }
        self->answerApplied(*host, id, self->applyToolPermissionMode(mode, conversationId), rootId, conversationId);
    };
    // A second widening while the first one's prompt is up is not queued: it
    // is refused and changes nothing.
    if (!host->confirmationQueue().enqueue(std::string(kSettingsPromptKey), window, widenPrompt(*mode),
                                           std::move(current), std::move(answer))) {
        host->reject(id, notConfirmed());
    }
}

void DesktopToolPermissions::answerApplied(DesktopToolPermissionsHost& host, const std::string& id,
                                           const Status& applied, const std::optional<std::string>& rootId,
                                           const std::optional<std::string>& conversationId) {
    if (applied) {
        host.resolve(id, modeReply(host, rootId, conversationId));
    } else if (applied.error().code == kAppliedUnsaved) {
        // Told apart from a change that was not made: the mode in force
        // comes with the error.
        host.sendToJavaScript(Json{{"id", id},
                                   {"ok", false},
                                   {"error",
                                    {{"code", applied.error().code},
                                     {"message", applied.error().message},
                                     {"mode", tool_permission_mode::rawValue(policy_.currentMode())}}}});
    } else {
        host.reject(id, applied.error());
    }
}

Status DesktopToolPermissions::applyToolPermissionMode(Mode mode, const std::optional<std::string>& conversationId) {
    dispatch::requireMainThread("the permission mode changes on the main thread only");
    auto host = host_.lock();
    if (!host) return {};
    activateForSignedIn(*host);
    const Mode previous = policy_.currentMode();
    // A narrowing is in force at once even when it cannot be stored: the
    // user (or the sign-out) asked for less access, and less access it is
    // for the rest of this process. A widening that cannot be stored is not
    // applied, and the caller says so.
    const bool narrowing = mode == Mode::ask || (previous == Mode::full && mode == Mode::workspace);
    const Status stored = policy_.setMode(mode, /*evenUnsaved=*/narrowing);
    if (!stored && !narrowing) return stored;

    if (narrowing) endWhatANarrowingEnds(*host);

    const std::string raw(tool_permission_mode::rawValue(mode));
    Json event{{"kind", "tool_permission_changed"},
               {"mode", raw},
               {"permissionMode", raw},
               {"generation", host->supervisor()->generation()}};
    if (conversationId) event["conversationId"] = *conversationId;
    host->emit(event);
    if (!stored) {
        // Whether the next start has it tells the user what the narrowing is
        // worth should nothing be saved before the quit.
        switch (policy_.keptUnsaved()) {
        case UserDefaults::Kept::recorded:
            return fail(std::string(kAppliedUnsaved),
                        "The permission mode is in force and kept for the next start, but the settings file could "
                        "not be saved yet (the next setting saved saves it). " +
                            stored.error().message);
        case UserDefaults::Kept::marked:
            return fail(std::string(kAppliedUnsaved),
                        "The permission mode is in force, but it could not be saved (the next setting saved saves "
                        "it); should none be saved, the next start comes up in ask. " +
                            stored.error().message);
        case UserDefaults::Kept::none:
        case UserDefaults::Kept::unrecorded: break;
        }
        return fail(std::string(kAppliedUnsaved),
                    "The permission mode is in force for this run only: it could not be saved (the next setting "
                    "saved saves it; otherwise the quit says so). " +
                        stored.error().message);
    }
    return {};
}

void DesktopToolPermissions::endWhatANarrowingEnds(DesktopToolPermissionsHost& host) {
    if (const auto& cloud = host.cloudBridge()) cloud->refreshAuthority();
    for (const auto& [runId, generation] : host.runRecords().boundRuns()) {
        host.runRecords().stopRun(runId, generation, DesktopRunRecordsSeam::StopReason::narrowing);
    }
}

void DesktopToolPermissions::applyDefaultToolPermissionMode() {
    dispatch::requireMainThread("the permission mode changes on the main thread only");
    auto host = host_.lock();
    if (!host) return;
    // A sign-in made after the sign-out may have taken effect before this
    // turn of the main queue: the mode is then that account's own, which the
    // sign-out does not narrow (nor store as "ask" for it). What the sign-out
    // ended still ends.
    if (activateForSignedIn(*host)) {
        endWhatANarrowingEnds(*host);
        return;
    }
    // Signed out, the mode in force is ask whatever the file holds (a
    // narrowing), so the runs end even when it cannot be stored.
    if (Status applied = applyToolPermissionMode(tool_permission_mode::defaultMode, std::nullopt); !applied) {
        systemLog(LogLevel::Warning, "The tool permission mode after the sign-out could not be saved: " +
                                         applied.error().message);
    }
}

}  // namespace velmora
