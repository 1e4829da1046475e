// What the runs (src/runs) are given by the host, each part one concern: the
// page replies, the session, the components the runs work with, the skill
// sources, the shell's web view, the host's folders, the run reports and the
// host-tool polls.
//
// Owns nothing. The host implements every part, or hands out the object that
// does (the session, the run reports and the host-tool polls, each owned by
// the host), and hands the runs a weak pointer to this view of itself at
// construction; work that finds it gone does nothing.
#pragma once

#include "interfaces/DesktopHostComponents.h"
#include "interfaces/DesktopHostFolders.h"
#include "interfaces/DesktopHostSession.h"
#include "interfaces/DesktopHostShell.h"
#include "interfaces/DesktopHostSkillSources.h"
#include "interfaces/DesktopHostToolPolls.h"
#include "interfaces/DesktopRunReports.h"
#include "interfaces/HostReplies.h"

namespace velmora {

class DesktopRunsHost : public virtual HostReplies,
                        public virtual DesktopHostSessionSource,
                        public virtual DesktopHostComponents,
                        public virtual DesktopHostSkillSources,
                        public virtual DesktopHostShell,
                        public virtual DesktopHostFolders {
public:
    virtual DesktopRunReports& runReports() const = 0;
    virtual DesktopHostToolPolls& hostToolPolls() const = 0;
};

}  // namespace velmora
