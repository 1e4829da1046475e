// A delivery relay of browser or app-library work to runs, as the agent host holds it. The host builds it in its
// initializer and calls nothing on it yet: operations join this interface as
// the page methods that need them are built.
#pragma once

namespace velmora {

class DesktopBrowserDeliverySeam {
public:
    virtual ~DesktopBrowserDeliverySeam() = default;
};

// Stands in until the real component is wired.
class UnavailableBrowserDelivery final : public DesktopBrowserDeliverySeam {};

}  // namespace velmora
