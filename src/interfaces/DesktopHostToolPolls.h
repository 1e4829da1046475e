// One poll step of a sidecar run's host-tool deliveries, as a run's poll
// takes it.
//
// Owns nothing. Given the deliveries and the host tools: the host's
// HostToolPolls implements it, and the host hands it to the runs
// (DesktopRunsHost::hostToolPolls), which hold the host weakly.
//
// Any thread but the main one: each blocks for its deliveries' sidecar
// exchanges.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

class DesktopHostToolPolls {
public:
    virtual ~DesktopHostToolPolls() = default;
    // The agent browser's deliveries of the run.
    virtual void pollBrowser(const std::string& runId, std::int64_t generation) = 0;
    // The app library's deliveries of the run.
    virtual void pollAppLibrary(const std::string& runId, std::int64_t generation) = 0;
};

}  // namespace velmora
