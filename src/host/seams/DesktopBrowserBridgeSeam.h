// The agent browser's page bridge, as the agent host holds it: weakly, set by
// the application shell once the bridge exists (absent while there is no
// agent browser).
//
// Main thread only.
#pragma once

#include <string>

#include "base/Json.h"

namespace velmora {

class DesktopBrowserBridgeSeam {
public:
    // Whether agent runs may be given the browser: always, on this platform.
    static constexpr bool available = true;

    virtual ~DesktopBrowserBridgeSeam() = default;
    // Ends the run's use of the agent browser (its tabs are closed or kept,
    // control is released) and describes what became of it.
    virtual Json endAgentRun(const std::string& runId) = 0;
};

}  // namespace velmora
