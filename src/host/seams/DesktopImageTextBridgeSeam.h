// The image text bridge (text recognition of chosen images), as the agent host holds it. The host builds it in its
// initializer and calls nothing on it yet: operations join this interface as
// the page methods that need them are built.
#pragma once

namespace velmora {

class DesktopImageTextBridgeSeam {
public:
    virtual ~DesktopImageTextBridgeSeam() = default;
};

// Stands in until the real component is wired.
class UnavailableImageTextBridge final : public DesktopImageTextBridgeSeam {};

}  // namespace velmora
