// The acceptance evidence log, as the host hands it events: every emitted
// host event (after the diagnostics store saw it), and the runtime events of
// agent runs as the run handlers hand them over: the events of one poll reply
// (or of a refused start) with the reply itself and the run id.
//
// Thread safety: any thread; the log serialises its own writes.
#pragma once

#include <string>

#include "base/Json.h"
#include "interfaces/RunPage.h"

namespace velmora {

class DesktopAcceptanceEvidenceSeam {
public:
    virtual ~DesktopAcceptanceEvidenceSeam() = default;
    virtual void recordRuntimeEvents(const Json& events, const Json& result, const std::string& runId) = 0;
    // The same for a poll's page, whose events it reads where they are. A
    // log that reads only whole replies gets the page made whole.
    virtual void recordRuntimePage(const RunPage& page, const std::string& runId) {
        const Json whole = page.json();
        recordRuntimeEvents(whole["events"], whole, runId);
    }
    // One event's line, when the log is on and the event is recorded.
    virtual void recordEvent(const Json&) {}
};

// Stands in where no evidence log is wired (hosts built without one): nothing
// is recorded.
class NoAcceptanceEvidence final : public DesktopAcceptanceEvidenceSeam {
public:
    void recordRuntimeEvents(const Json&, const Json&, const std::string&) override {}
    void recordRuntimePage(const RunPage&, const std::string&) override {}
};

}  // namespace velmora
