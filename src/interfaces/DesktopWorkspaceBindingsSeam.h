// The conversations' workspace bindings, as the tool permissions and run
// start check them before they trust one. The workspace component
// (DesktopWorkspacesSeam) provides them.
//
// Main thread only. Errors are bridge errors whose code and message reach the
// page unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "interfaces/HostError.h"

namespace velmora {

class DesktopWorkspaceBindingsSeam {
public:
    // A usable binding: its root id and its folder.
    struct Binding {
        std::string rootId;
        std::filesystem::path folder;
    };

    virtual ~DesktopWorkspaceBindingsSeam() = default;
    // The conversation's binding, checked: none when it has no usable binding
    // and none is required ("PERMISSION_WORKSPACE_REQUIRED" when one is);
    // "PERMISSION_SCOPE_MISMATCH" when a non-empty `requestedRootId` is not
    // the bound one; "WORKSPACE_DENIED" when the bound folder is gone or not
    // where it was.
    virtual HostResult<std::optional<Binding>> permissionWorkspaceBinding(
        const std::string& conversationId, const std::optional<std::string>& requestedRootId,
        bool requireWorkspace) = 0;
    // Binds the conversation to the default workspace folder when it has no
    // binding; a conversation that has one is only checked.
    virtual HostResult<void> ensureDefaultWorkspaceBinding(const std::string& conversationId) = 0;
};

}  // namespace velmora
