// Runtime status, capabilities, the runtime descriptor and the redacted
// diagnostics text.
#include "host/DesktopAgentHost.h"

#include <algorithm>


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
        Json sorted = Json::object();
        for (const auto& [key, member] : members) sorted[key] = sortedKeys(*member, depth + 1);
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
    Json stages = Json::array();
    for (const Json& record : state_.startupStages) stages.push_back(record);

    return Json{
        {"agentStatus", state_.agentStatus},
        {"credentialStatus", state_.credentialStatus},
        {"startupStages", std::move(stages)},
        {"productVersion", bundleFacts_.productVersion},
        {"buildNumber", bundleFacts_.buildNumber},
        {"buildSha", bundleFacts_.buildSha},
        {"mode", std::string(rawValue(state_.mode))},
        {"workspaceSelected", state_.workspaceURL.has_value()},
        {"sandboxReady", state_.shellSandboxReady},
        {"sandboxKind", "docker-digest"},
        {"appSandboxEnabled", false},
        {"lastErrorCode", orNull(state_.lastErrorCode)},
        {"lastRunId", orNull(state_.lastRunId)},
        {"modelLabel", state_.lastModelLabel.value_or("")},
        {"providerLabel", state_.lastProviderLabel.value_or("")},
        {"modelId", state_.lastModelId.value_or("")},
        {"generation", supervisor_->generation()},
        {"runtimeKind", "desktop-private-sidecar"},
        {"transportKind", "unix-domain-socket"},
        {"ownerDevBuild", false},
    };
}

Json DesktopAgentHost::authority() const {
    auto userId = authenticatedUserId();
    return Json{
        {"sessionId", supervisor_->sessionId()},
        {"mode", std::string(rawValue(state_.mode))},
        {"accountId", userId ? Json(*userId) : Json(nullptr)},
        {"workspace", state_.workspaceURL ? Json(state_.workspaceURL->string()) : Json(nullptr)},
    };
}

Json DesktopAgentHost::withCloudAdditions(Json capabilities) const {
    std::weak_ptr<const DesktopAgentHost> weak = weak_from_this();
    auto bridge = onMain<std::shared_ptr<DesktopCloudBridgeSeam>>([weak] {
        auto host = weak.lock();
        return host ? host->cloudBridge_ : nullptr;
    });
    if (!bridge) return capabilities;
    return bridge->publicCapabilities(std::move(capabilities));
}

std::optional<HostResult<Json>> DesktopAgentHost::requestSidecarCapabilities(
    const std::weak_ptr<DesktopAgentHost>& weak) {
    auto authority = onMain<Json>([weak] {
        auto host = weak.lock();
        return host ? host->authority() : Json();
    });
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
    if (auto host = weak.lock()) supervisor = host->supervisor_;
    if (!supervisor) return std::nullopt;
    return supervisor->request("capabilities", Json{{"authority", authority}}, kCapabilitiesTimeout);
}

void DesktopAgentHost::sendCapabilities(const std::string& id) {
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, id] {
        auto answer = requestSidecarCapabilities(weak);
        if (!answer) return;
        HostResult<Json>& result = *answer;
        auto host = weak.lock();
        if (!host) return;
        if (!result) {
            host->reject(id, result.error());
            return;
        }
        Json capabilities = result->is_object() ? std::move(*result) : Json::object();
        host->resolve(id, host->withCloudAdditions(std::move(capabilities)));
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
            auto host = weak.lock();
            if (!host) return;
            if (!result) {
                host->reject(id, result.error());
                return;
            }
            host->resolve(id, std::move(*result));
        });
}

void DesktopAgentHost::sendRedactedDiagnostics(const std::string& id) {
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, id] {
        auto status = onMain<Json>([weak] {
            auto host = weak.lock();
            return host ? host->publicRuntimeStatus() : Json();
        });
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        if (auto host = weak.lock()) supervisor = host->supervisor_;
        if (!supervisor || !status.is_object()) return;
        auto descriptor = supervisor->request("runtime.descriptor", Json::object(), kDescriptorTimeout);
        if (descriptor) status["descriptor"] = std::move(*descriptor);
        auto host = weak.lock();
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
    dispatch::global(dispatch::QoS::UserInitiated).async([weak] {
        auto answer = requestSidecarCapabilities(weak);
        if (!answer) return;
        HostResult<Json>& result = *answer;
        auto host = weak.lock();
        if (!host) return;
        Json capabilities = (result && result->is_object())
                                ? std::move(*result)
                                : Json{{"surface", "desktop"}, {"mode", "chat"}, {"tools", Json::array()}};
        host->emit(Json{{"kind", "capabilities_changed"}, {"capabilities", host->withCloudAdditions(std::move(capabilities))}});
    });
}

}  // namespace velmora
