// The desktop mode and the native menu's workspace and mode entries.
#include "host/DesktopAgentHost.h"

namespace velmora {

namespace {

// Signed in, as the native menu's entries require.
bool signedIn(const std::shared_ptr<DesktopAccountBridgeSeam>& account) {
    return account && account->hasAuthenticatedSession();
}

}  // namespace

void DesktopAgentHost::chooseWorkspaceFromNativeMenu() {
    if (!signedIn(accountBridge_)) return;
    workspaces_->selectWorkspace(std::nullopt, std::nullopt);
}

void DesktopAgentHost::setModeFromNativeMenu(const std::string& rawValue, std::function<void(bool)> completion) {
    if (!signedIn(accountBridge_)) {
        if (completion) completion(false);
        return;
    }
    setMode(rawValue, std::move(completion));
}

void DesktopAgentHost::setMode(const std::string& modeValue, std::function<void(bool)> completion) {
    auto answer = [completion = std::move(completion)](bool switched) {
        if (completion) completion(switched);
    };
    const std::optional<DesktopMode> next = desktopMode(modeValue);
    if (!next) return answer(false);
    if (*next == state_.mode) return answer(true);

    // The rotation waits for the sidecar (up to its own 2 s); the host is
    // held weakly meanwhile and every state change happens on the main queue.
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([weak, supervisor = supervisor_, mode = *next, answer = std::move(answer)]() mutable {
            if (weak.expired()) return;
            const bool rotated = supervisor->rotateGeneration().ok();
            onMainWithHost(weak, [rotated, mode, answer = std::move(answer)](DesktopAgentHost& host) {
                if (!rotated) return answer(false);
                host.state_.mode = mode;
                host.emit(Json{{"kind", "mode_changed"}, {"mode", std::string(rawValue(mode))}});
                if (host.cloudBridge_) host.cloudBridge_->refreshAuthority();
                host.runtimeStatusMethods().emitPublicCapabilities();
                answer(true);
            });
        });
}

}  // namespace velmora
