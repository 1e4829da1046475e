// The agent browser's page bridge, as the agent host refers to it. The
// application delegate owns the bridge and hands the host a weak reference;
// the host calls nothing on it yet: operations join this interface as the
// parts that need them are built.
#pragma once

namespace velmora {

class DesktopBrowserBridgeSeam {
public:
    virtual ~DesktopBrowserBridgeSeam() = default;
};

}  // namespace velmora
