// Runtime status, capabilities, the runtime descriptor and the redacted
// diagnostics text.
#include "host/DesktopAgentHost.h"

#include <algorithm>

#include "base/PrivateFiles.h"

namespace velmora {

namespace {

constexpr double kCapabilitiesTimeout = 30;
constexpr double kDescriptorTimeout = 5;

// Runs `work` on the main queue and waits for it (inline on the main thread).
template <class T>
T onMain(const std::function<T()>& work) {
    T result{};
    dispatch::main().sync([&] { result = work(); });
    return result;
}

// The same value with every object's members in sorted key order.
Json sortedKeys(const Json& value, int depth = 0) {
    if (depth > 512) return value;
    if (value.is_object()) {
        std::vector<std::pair<std::string, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Keys are unique already: append, rather than look each one up again
        // (an ordered object's lookup is linear).
        Json sorted(Json::value_t::object);
        auto& storage = sorted.get_ref<Json::object_t&>();
        storage.reserve(members.size());
        for (const auto& [key, member] : members) storage.emplace_back(key, sortedKeys(*member, depth + 1));
        return sorted;
    }
    if (value.is_array()) {
        Json sorted = Json::array();
        for (const Json& element : value) sorted.push_back(sortedKeys(element, depth + 1));
        return sorted;
    }
    return value;
}

}  // namespace

Json DesktopAgentHost::publicRuntimeStatus() const {
    auto orNull = [](const std::optional<std::string>& value) -> Json {
        return value ? Json(*value) : Json(nullptr);
    };
    const RunSelection selection = runSelection();
    // Built member by member into storage sized up front: an object's members
    // are pairs with a const key, so every time the storage grows they are
    // copied, not moved, and the start-up stages with them. An initialiser
    // list also makes every member a two-element array first.
    Json status(Json::value_t::object);
    auto& members = status.get_ref<Json::object_t&>();
    members.reserve(20);
    members.emplace_back("agentStatus", state_.agentStatus);
    members.emplace_back("credentialStatus", state_.credentialStatus);
    members.emplace_back("startupStages", Json(state_.startupStages));
    members.emplace_back("productVersion", bundleFacts_.productVersion);
    members.emplace_back("buildNumber", bundleFacts_.buildNumber);
    members.emplace_back("buildSha", bundleFacts_.buildSha);
    members.emplace_back("mode", std::string(rawValue(state_.mode)));
    members.emplace_back("workspaceSelected", workspaces_->chosenFolder().has_value());
    members.emplace_back("sandboxReady", state_.shellSandboxReady);
    members.emplace_back("sandboxKind", "docker-digest");
    members.emplace_back("appSandboxEnabled", false);
    members.emplace_back("lastErrorCode", orNull(state_.lastErrorCode));
    members.emplace_back("lastRunId", orNull(selection.lastRunId));
    members.emplace_back("modelLabel", selection.lastModelLabel.value_or(""));
    members.emplace_back("providerLabel", selection.lastProviderLabel.value_or(""));
    members.emplace_back("modelId", selection.lastModelId.value_or(""));
    members.emplace_back("generation", supervisor_->generation());
    members.emplace_back("runtimeKind", "desktop-private-sidecar");
    members.emplace_back("transportKind", "unix-domain-socket");
    members.emplace_back("ownerDevBuild", false);
    return status;
}

Json DesktopAgentHost::authority(std::optional<DesktopMode> mode,
                                 const std::optional<std::filesystem::path>& workspaceURL,
                                 const std::optional<std::string>& rootId) const {
    // Each argument left out is replaced on its own.
    const DesktopMode chosenMode = mode.value_or(state_.mode);
    const std::optional<std::filesystem::path>& folder = workspaceURL ? workspaceURL : workspaces_->chosenFolder();
    const std::optional<std::string>& root = rootId ? rootId : workspaces_->chosenRootId();
    Json workspace = nullptr;
    if (folder && root) {
        Json metadata = workspacePromptMetadata(*folder, *root);
        workspace = Json{
            {"rootId", *root},
            {"rootPath", folder->string()},
            {"shellSandboxReady", state_.shellSandboxReady},
            {"hostCommandsAllowed", chosenMode == DesktopMode::workspaceAgent},
            {"displayName", std::move(metadata["displayName"])},
            {"kind", std::move(metadata["kind"])},
        };
    }
    return Json{
        {"sessionId", supervisor_->sessionId()},
        {"mode", std::string(rawValue(chosenMode))},
        {"accountId", authenticatedUserId().value_or("")},
        {"workspace", std::move(workspace)},
    };
}

std::string DesktopAgentHost::workspaceProjectDisplayName(const std::map<std::string, std::string>& binding) {
    return DesktopWorkspacesSeam::projectDisplayName(binding);
}

Json DesktopAgentHost::workspacePromptMetadata(const std::filesystem::path& folder, const std::string& rootId) const {
    const std::string path = folder.string();
    std::map<std::string, std::string> named{{"path", path}};
    const std::map<std::string, std::string>* binding = &named;
    for (const auto& [conversation, candidate] : workspaces_->conversationBindings()) {
        auto boundRoot = candidate.find("rootId");
        auto boundPath = candidate.find("path");
        if (boundRoot == candidate.end() || boundPath == candidate.end()) continue;
        if (boundRoot->second != rootId || boundPath->second != path) continue;
        binding = &candidate;
        break;
    }
    const bool isDefault = files::standardPath(folder) == files::standardPath(defaultWorkspaceURL_);
    return Json{
        {"displayName", workspaceProjectDisplayName(*binding)},
        {"kind", isDefault ? "default" : "selected"},
    };
}

Json DesktopAgentHost::withCloudAdditions(Json capabilities) const {
    auto bridge = cloudBridge();
    if (!bridge) return capabilities;
    return bridge->publicCapabilities(std::move(capabilities));
}

std::optional<HostResult<Json>> DesktopAgentHost::requestSidecarCapabilities(
    const std::weak_ptr<DesktopAgentHost>& weak,
    const std::shared_ptr<DesktopAgentSidecarSupervisorSeam>& supervisor) {
    auto authority = onMain<Json>([weak] {
        auto host = weak.lock();
        return host ? host->authority() : Json();
    });
    if (weak.expired()) return std::nullopt;
    return supervisor->request("capabilities", Json{{"authority", authority}}, kCapabilitiesTimeout);
}

void DesktopAgentHost::sendCapabilities(const std::string& id) {
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor = supervisor_, id] {
        auto result = requestSidecarCapabilities(weak, supervisor);
        if (!result) return;
        auto host = lockOffMain(weak);
        if (!host) return;
        if (*result) {
            Json capabilities = (*result)->is_object() ? std::move(**result) : Json::object();
            *result = host->withCloudAdditions(std::move(capabilities));
        }
        host->answer(id, std::move(*result));
    });
}

void DesktopAgentHost::sendRuntimeDescriptor(const std::string& id) {
    handleSidecarValue(id, "runtime.descriptor", Json::object(), kDescriptorTimeout);
}

void DesktopAgentHost::handleSidecarValue(const std::string& id, const std::string& action, Json payload,
                                          double timeoutSeconds, std::size_t maxResponseBytes) {
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor = supervisor_;
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([weak, supervisor, id, action, payload = std::move(payload), timeoutSeconds, maxResponseBytes] {
            if (weak.expired()) return;
            auto result = supervisor->request(action, payload, timeoutSeconds, std::nullopt, maxResponseBytes);
            if (auto host = lockOffMain(weak)) host->answer(id, std::move(result));
        });
}

void DesktopAgentHost::sendRedactedDiagnostics(const std::string& id) {
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor = supervisor_, id] {
        auto status = onMain<Json>([weak] {
            auto host = weak.lock();
            return host ? host->publicRuntimeStatus() : Json();
        });
        if (!status.is_object() || weak.expired()) return;
        auto descriptor = supervisor->request("runtime.descriptor", Json::object(), kDescriptorTimeout);
        if (descriptor) status["descriptor"] = std::move(*descriptor);
        auto host = lockOffMain(weak);
        if (!host) return;
        auto text = json::write(sortedKeys(status));
        if (!text) {
            host->reject(id, DesktopBridgeError{"DIAGNOSTICS_FAILED", "Redacted diagnostics could not be copied."});
            return;
        }
        host->resolve(id, Json{{"text", std::move(*text)}});
    });
}

void DesktopAgentHost::emitPublicCapabilities() {
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor = supervisor_] {
        auto answer = requestSidecarCapabilities(weak, supervisor);
        if (!answer) return;
        HostResult<Json>& result = *answer;
        auto host = lockOffMain(weak);
        if (!host) return;
        Json capabilities = (result && result->is_object())
                                ? std::move(*result)
                                : Json{{"surface", "desktop"}, {"mode", "chat"}, {"tools", Json::array()}};
        host->emit(Json{{"kind", "capabilities_changed"}, {"capabilities", host->withCloudAdditions(std::move(capabilities))}});
    });
}

}  // namespace velmora
