// What the agent host asks of the redacted diagnostics store (public build
// only).
//
// Thread safety: `record` may be called from any thread.
#pragma once

#include "base/Json.h"

namespace velmora {

class DesktopPublicDiagnosticsSeam {
public:
    virtual ~DesktopPublicDiagnosticsSeam() = default;
    // Appends a whitelisted line when diagnostics are enabled; ignores other
    // events. Never fails.
    virtual void record(const Json& event, double nowMillis) = 0;
};

// Stands in until the diagnostics store is wired: records nothing.
class UnavailablePublicDiagnostics final : public DesktopPublicDiagnosticsSeam {
public:
    void record(const Json&, double) override {}
};

}  // namespace velmora
