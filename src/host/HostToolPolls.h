// The host tools of agent runs: the agent browser's and the app library's.
// A sidecar run's poll drives their deliveries; the metered runtime calls
// the tools themselves.
//
// Owns nothing.
// Given by the host: the two deliveries (the browser's and the app
// library's), the sidecar supervisor their exchanges go through, and the run
// handlers that perform the tools, held weakly through the host (gone with
// it).
//
// Contract
// - `pollBrowser` and `pollAppLibrary`: any thread but the main one; each
//   blocks for its delivery's sidecar exchanges.
// - The tools (`browserHostTool`, `libraryHostTool`) are called on their
//   worker threads and block them until answered; once the host is gone
//   they answer the tool's "unavailable" result. While a tool runs it keeps
//   the host, and lets it go on the main queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopBrowserDeliverySeam.h"
#include "interfaces/DesktopHostToolPolls.h"
#include "interfaces/DesktopPublicRuntimeSeam.h"
#include "interfaces/DesktopRunsSeam.h"

namespace velmora {

class HostToolPolls final : public DesktopHostToolPolls {
public:
    using HostTool = DesktopPublicRuntimeSeam::Arguments::HostTool;

    struct Given {
        std::shared_ptr<DesktopBrowserDeliverySeam> browserDelivery;
        std::shared_ptr<DesktopBrowserDeliverySeam> libraryDelivery;
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        // Locks while the host lives (it shares the host's ownership).
        std::weak_ptr<DesktopRunsSeam> runs;
    };
    explicit HostToolPolls(Given given);

    // One poll step of a sidecar run's deliveries: the pending request of the
    // run, if any, goes to the run handlers on the delivery's worker.
    void pollBrowser(const std::string& runId, std::int64_t generation) override;
    void pollAppLibrary(const std::string& runId, std::int64_t generation) override;

    // The host tools as a run's callbacks (the sidecar runs' deliveries and
    // the metered runtime alike): the run handlers' tool while the host
    // lives, else the tool's "unavailable" result.
    HostTool browserHostTool() const;
    HostTool libraryHostTool() const;

private:
    Given given_;
};

}  // namespace velmora
