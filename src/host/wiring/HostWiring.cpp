#include "host/wiring/HostWiring.h"

#include "permissions/DesktopConfirmationQueue.h"
#include "permissions/DesktopPermissionGuide.h"
#include "permissions/DesktopWorkspaces.h"
#include "platform/Notifications.h"
#include "platform/SecretStore.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "sidecar/DesktopApiKeyPageMethods.h"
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
        return lift(supervisor_->request(action, payload, timeoutSeconds, generationOverride, maxResponseBytes));
    }
    void setOnEvent(std::function<void(Json)> onEvent) override {
        if (!onEvent) {
            supervisor_->setOnEvent(nullptr);
            return;
        }
        supervisor_->setOnEvent([onEvent = std::move(onEvent)](const Json& event) { onEvent(event); });
    }
    HostResult<void> start() override { return lift(supervisor_->start()); }
    HostResult<void> waitUntilReady(double timeoutSeconds) override {
        return lift(supervisor_->waitUntilReady(timeoutSeconds));
    }
    void stop() override { supervisor_->stop(); }
    HostResult<void> restart() override { return lift(supervisor_->restart()); }
    HostResult<std::int64_t> rotateGeneration() override { return lift(supervisor_->rotateGeneration()); }
    HostResult<Json> reconcileIdleRuns() override { return lift(supervisor_->reconcileIdleRuns()); }
    // Owner model configuration is not built yet: no connection is saved
    // that a generation could be told about.
    HostResult<std::string> prepareOwnerAuthority(std::int64_t) override { return std::string("unconfigured"); }

private:
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor_;
};

// The store's failures are already what the page must see.
HostResult<Json> pageResult(Result<Json> result) { return lift(std::move(result), ErrorSource::ProviderCredential); }

class CredentialStore final : public DesktopProviderCredentialStoreSeam {
public:
    std::string persistentCredentialStorage() const override {
        return DesktopProviderCredentialStore::persistentCredentialStorage();
    }
    HostResult<Json> handleProviderCredential(std::string_view method, const Json& arguments) override {
        return pageResult(DesktopApiKeyPageMethods::handleProviderCredential(method, arguments));
    }
    HostResult<Json> revealUserApiKey(const Json& arguments, const std::filesystem::path& authorityDirectory) override {
        return pageResult(DesktopApiKeyPageMethods::revealUserApiKey(DesktopApiKeyPageMethods::revealRequest(arguments),
                                                                     authorityDirectory));
    }
    void clearSessionUserApiKeys() override { DesktopProviderCredentialStore::clearSessionUserApiKeys(); }
};

}  // namespace

DesktopAgentHost::Components applicationHostComponents(ApplicationPorts ports) {
    DesktopAgentHost::Components components;
    components.supervisor =
        [](const std::filesystem::path& applicationSupport) -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> {
        auto made = DesktopAgentSidecarSupervisor::create(applicationSupport);
        if (!made) return Failure<HostError>{HostError(made.error())};
        return std::shared_ptr<DesktopAgentSidecarSupervisorSeam>(std::make_shared<SupervisorAdapter>(std::move(*made)));
    };
    // Built once, while the host is constructed: the keyring is installed
    // then, before any page call can reach the store.
    components.credentialStore = [secretStore = std::move(ports.secretStore)] {
        if (secretStore) DesktopProviderCredentialStore::installSecretStore(secretStore);
        return std::make_shared<CredentialStore>();
    };
    components.notifications = std::move(ports.notifications);
    components.confirmationQueue = [] { return DesktopConfirmationQueue::make(); };
    components.workspaces = [](std::weak_ptr<DesktopAgentHost> host) {
        return DesktopWorkspaces::make(std::move(host), UserDefaults::standard());
    };
    if (ports.permissionGuide) {
        components.permissionGuide = [port = std::move(ports.permissionGuide)] {
            auto bundle = Bundle::main();
            return DesktopPermissionGuide::make(port, DesktopPermissionGuide::applicationName(
                                                          bundle ? &bundle->info() : nullptr));
        };
    }
    return components;
}

}  // namespace velmora
