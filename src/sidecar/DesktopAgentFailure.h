// The one error the page sees for a failure that is not one of its own
// codes: file-system, JSON and foreign store failures.
#pragma once

#include "base/Result.h"

namespace velmora {

inline DesktopBridgeError desktopAgentFailure() {
    return {"DESKTOP_AGENT_FAILED", "The desktop agent failed closed."};
}

}  // namespace velmora
