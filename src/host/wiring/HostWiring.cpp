#include "host/wiring/HostWiring.h"

#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "sidecar/DesktopProviderCredentialStore.h"

namespace velmora {

namespace {

class SupervisorAdapter final : public DesktopAgentSidecarSupervisorSeam {
public:
    explicit SupervisorAdapter(std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor)
        : supervisor_(std::move(supervisor)) {}

    std::string sessionId() const override { return supervisor_->sessionId(); }
    std::int64_t generation() const override { return supervisor_->generation(); }
    HostResult<Json> request(const std::string& action, const Json& payload, double timeoutSeconds,
                             std::optional<std::int64_t> generationOverride, std::size_t maxResponseBytes) override {
        auto reply = supervisor_->request(action, payload, timeoutSeconds, generationOverride, maxResponseBytes);
        if (!reply) return Failure<HostError>{HostError(reply.error())};
        return std::move(*reply);
    }
    void setOnEvent(std::function<void(Json)> onEvent) override {
        if (!onEvent) {
            supervisor_->setOnEvent(nullptr);
            return;
        }
        supervisor_->setOnEvent([onEvent = std::move(onEvent)](const Json& event) { onEvent(event); });
    }

private:
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor_;
};

class CredentialStorage final : public DesktopProviderCredentialStoreSeam {
public:
    std::string persistentCredentialStorage() const override {
        return DesktopProviderCredentialStore::persistentCredentialStorage();
    }
};

}  // namespace

DesktopAgentHost::Components applicationHostComponents() {
    DesktopAgentHost::Components components;
    components.supervisor =
        [](const std::filesystem::path& applicationSupport) -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> {
        auto made = DesktopAgentSidecarSupervisor::create(applicationSupport);
        if (!made) return Failure<HostError>{HostError(made.error())};
        return std::shared_ptr<DesktopAgentSidecarSupervisorSeam>(std::make_shared<SupervisorAdapter>(std::move(*made)));
    };
    components.credentialStore = [] { return std::make_shared<CredentialStorage>(); };
    return components;
}

}  // namespace velmora
