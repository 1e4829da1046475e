// The agent browser's page bridge, as the agent host holds it: weakly, set by
// the application shell once the bridge exists (absent while there is no
// agent browser). The host calls nothing on it yet: operations join this
// interface as the page methods and run deliveries that need them are built.
#pragma once

namespace velmora {

class DesktopBrowserBridgeSeam {
public:
    virtual ~DesktopBrowserBridgeSeam() = default;
};

}  // namespace velmora
