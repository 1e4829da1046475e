// What the runs report back to the host: the last accepted selection and run
// for the status report, and the events the acceptance evidence log keeps.
//
// Owns nothing. Given the host's run selection memory and its diagnostics
// and acceptance evidence: the host's HostRunReports implements it, and the
// host hands it to the runs (DesktopRunsHost::runReports), which hold the
// host weakly.
//
// Any thread (the evidence log's own queue excepted).
#pragma once

#include <string>

#include "base/Json.h"
#include "interfaces/RunPage.h"

namespace velmora {

class DesktopRunReports {
public:
    virtual ~DesktopRunReports() = default;
    // Copies the non-empty "label", "provider" and "modelId" strings of a
    // start or retry result's "selection"; other values leave the old ones.
    virtual void rememberSelection(const Json& result) = 0;
    virtual void rememberLastRunId(std::string runId) = 0;
    // Offers an event to the diagnostics store, then to the acceptance
    // evidence log.
    virtual void recordAcceptanceEvent(const Json& event) = 0;
    // Hands a run's runtime events, with the reply they came in, to the
    // acceptance evidence log.
    virtual void recordAcceptanceRuntimeEvents(const Json& events, const Json& result, const std::string& runId) = 0;
    // The same for a poll's page.
    virtual void recordAcceptanceRuntimePage(const RunPage& page, const std::string& runId) = 0;
};

}  // namespace velmora
