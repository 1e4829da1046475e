// The host's folders a subsystem keeps its files in or offers the user.
//
// Owns nothing. Given the Application Support folder the host was built in:
// the host implements it and hands it to the subsystems it builds, which
// hold it weakly.
//
// Any thread; both are fixed at construction.
#pragma once

#include <filesystem>

namespace velmora {

class DesktopHostFolders {
public:
    virtual ~DesktopHostFolders() = default;
    // The default workspace folder (made at construction).
    virtual const std::filesystem::path& defaultWorkspaceURL() const = 0;
    // The file of the conversations' workspace bindings.
    virtual const std::filesystem::path& workspaceBindingsURL() const = 0;
};

}  // namespace velmora
