// What the workspaces (src/permissions) are given by the host, each part one
// concern: the page replies, the session, the shell (its window and
// services), the host's folders and the sidecar requests that answer a page
// call.
//
// Owns nothing. The host implements every part, or hands out the object that
// does (the session and the sidecar requests, each owned by the host), and
// hands the workspaces a weak pointer to this view of itself at
// construction; work that finds it gone does nothing.
#pragma once

#include "interfaces/DesktopHostFolders.h"
#include "interfaces/DesktopHostSession.h"
#include "interfaces/DesktopHostShell.h"
#include "interfaces/DesktopHostSidecarRequests.h"
#include "interfaces/HostReplies.h"

namespace velmora {

class DesktopWorkspacesHost : public virtual HostReplies,
                              public virtual DesktopHostSessionSource,
                              public virtual DesktopHostShell,
                              public virtual DesktopHostFolders {
public:
    virtual DesktopHostSidecarRequests& sidecarRequests() const = 0;
};

}  // namespace velmora
