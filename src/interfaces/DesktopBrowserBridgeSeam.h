// The agent browser's page bridge, as the agent host holds it: weakly, set by
// the application shell once the bridge exists (absent while there is no
// agent browser).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/Json.h"

namespace velmora {

class DesktopBrowserBridgeSeam {
public:
    // Whether agent runs may be given the browser: always, on this platform.
    static constexpr bool available = true;

    virtual ~DesktopBrowserBridgeSeam() = default;
    // One browser tool call of an agent run. `current` tells whether the run
    // is still live for the host; `completion` receives the result object
    // ({"error": code} on failure) exactly once, on the main thread,
    // possibly before this returns.
    virtual void performAgent(const std::string& runId, const std::string& conversationId, std::int64_t generation,
                              const Json& input, std::function<bool()> current,
                              std::function<void(Json result)> completion) = 0;
    // Ends the run's use of the agent browser (its tabs are closed or kept,
    // control is released) and describes what became of it.
    virtual Json endAgentRun(const std::string& runId) = 0;
    // What the agent browser's engine met and cannot follow for the user,
    // for the status report: null, or {"code", ...} (see
    // VNBrowserEngine::notice).
    virtual Json engineNotice() const { return nullptr; }
};

}  // namespace velmora
