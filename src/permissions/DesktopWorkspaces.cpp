// Construction, the binding checks and the hidden project paths.
#include "permissions/DesktopWorkspaces.h"

#include "base/Unicode.h"
#include "host/DesktopAgentHost.h"

namespace velmora {

std::shared_ptr<DesktopWorkspaces> DesktopWorkspaces::make(std::weak_ptr<DesktopAgentHost> host,
                                                           UserDefaults& defaults) {
    return std::make_shared<DesktopWorkspaces>(ConstructionKey{}, std::move(host), defaults);
}

DesktopWorkspaces::DesktopWorkspaces(ConstructionKey, std::weak_ptr<DesktopAgentHost> host, UserDefaults& defaults)
    : host_(std::move(host)), defaults_(defaults) {}

DesktopWorkspaceBindings DesktopWorkspaces::bindingsOf(DesktopAgentHost& host) {
    return DesktopWorkspaceBindings(host.state().conversationWorkspaces, host.workspaceBindingsURL(),
                                    host.defaultWorkspaceURL());
}

bool DesktopWorkspaces::validConversationId(const std::string& conversationId) {
    if (conversationId.empty()) return false;
    return unicode::graphemeCount(conversationId) <= kMaxConversationIdCharacters;
}

HostResult<std::optional<DesktopWorkspacesSeam::Binding>> DesktopWorkspaces::permissionWorkspaceBinding(
    const std::string& conversationId, const std::optional<std::string>& requestedRootId, bool requireWorkspace) {
    auto host = host_.lock();
    if (!host) return Failure<HostError>{notAvailableError("Workspaces")};
    return bindingsOf(*host).permissionWorkspaceBinding(conversationId, requestedRootId, requireWorkspace);
}

HostResult<void> DesktopWorkspaces::ensureDefaultWorkspaceBinding(const std::string& conversationId) {
    auto host = host_.lock();
    if (!host) return Failure<HostError>{notAvailableError("Workspaces")};
    auto bindings = bindingsOf(*host);
    return bindings.ensureDefaultWorkspaceBinding(conversationId);
}

std::vector<std::string> DesktopWorkspaces::hiddenPaths() const {
    std::vector<std::string> paths;
    auto stored = defaults_.value(kHiddenPathsKey);
    if (!stored || !stored->is_array()) return paths;
    for (const Json& entry : *stored) {
        if (!entry.is_string()) return {};
        paths.push_back(entry.get<std::string>());
    }
    return paths;
}

Status DesktopWorkspaces::storeHiddenPaths(const std::vector<std::string>& paths) {
    return defaults_.set(kHiddenPathsKey, Json(paths));
}

}  // namespace velmora
