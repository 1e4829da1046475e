// What the tool permissions (src/permissions) are given by the host, each
// part one concern: the page replies, the session, the components they work
// with (the confirmation queue, the run records, the binding checks, the
// sidecar, the account client and the cloud bridge) and the shell's window.
//
// Owns nothing. The host implements every part, or hands out the object that
// does (the session, owned by the host), and hands the tool permissions a
// weak pointer to this view of itself at construction; work that finds it
// gone does nothing.
#pragma once

#include "interfaces/DesktopHostComponents.h"
#include "interfaces/DesktopHostSession.h"
#include "interfaces/DesktopHostShell.h"
#include "interfaces/HostReplies.h"

namespace velmora {

class DesktopToolPermissionsHost : public virtual HostReplies,
                                   public virtual DesktopHostSessionSource,
                                   public virtual DesktopHostComponents,
                                   public virtual DesktopHostShell {};

}  // namespace velmora
