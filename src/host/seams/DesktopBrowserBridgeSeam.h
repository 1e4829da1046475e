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
    virtual ~DesktopBrowserBridgeSeam() = default;
    // One browser tool call of an agent run. `current` tells whether the run
    // is still live for the host; `completion` receives the result object
    // ({"error": code} on failure) exactly once, on the main thread,
    // possibly before this returns.
    virtual void performAgent(const std::string& runId, const std::string& conversationId, std::int64_t generation,
                              const Json& input, std::function<bool()> current,
                              std::function<void(Json result)> completion) = 0;
};

}  // namespace velmora
