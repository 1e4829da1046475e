// The session a subsystem acts in: the signed-in account and the authority
// the sidecar acts under.
//
// Owns nothing. Given the account client and the workspaces: the host's
// session (host/HostSession.h) implements it, and the host hands it out
// (`DesktopHostSessionSource`) to the subsystems it builds, which hold the
// host weakly.
//
// Main thread (background callers hop there).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/Json.h"
#include "interfaces/DesktopMode.h"

namespace velmora {

class DesktopHostSession {
public:
    virtual ~DesktopHostSession() = default;
    // The signed-in account's user id; nothing without an account client or
    // when nobody is signed in.
    virtual std::optional<std::string> authenticatedUserId() const = 0;
    // {"sessionId", "mode", "accountId", "workspace"} that the sidecar acts
    // under. Each argument left out is the host's own: its current mode, the
    // folder last chosen in the panel and that folder's root id. "workspace"
    // is null unless both a folder and a root id are known; its "rootPath" is
    // the folder as given.
    virtual Json authority(std::optional<DesktopMode> mode = std::nullopt,
                           const std::optional<std::filesystem::path>& workspaceURL = std::nullopt,
                           const std::optional<std::string>& rootId = std::nullopt) const = 0;
};

// What hands out the session: the host, which owns it for its own life.
class DesktopHostSessionSource {
public:
    virtual ~DesktopHostSessionSource() = default;
    virtual DesktopHostSession& session() const = 0;
};

}  // namespace velmora
