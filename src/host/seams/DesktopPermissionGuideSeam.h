// The Full Disk Access guide, as the agent host holds it. The host builds it in its
// initializer and calls nothing on it yet: operations join this interface as
// the page methods that need them are built.
#pragma once

namespace velmora {

class DesktopPermissionGuideSeam {
public:
    virtual ~DesktopPermissionGuideSeam() = default;
};

// Stands in until the real component is wired.
class UnavailablePermissionGuide final : public DesktopPermissionGuideSeam {};

}  // namespace velmora
