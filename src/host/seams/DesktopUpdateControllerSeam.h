// What the agent host asks of the signed-manifest update controller: two
// callbacks, through which the host tells the page about update state.
#pragma once

#include <functional>

namespace velmora {

class DesktopUpdateControllerSeam {
public:
    virtual ~DesktopUpdateControllerSeam() = default;
    virtual void setOnStateChange(std::function<void()> callback) = 0;
    virtual void setOnUpdateReady(std::function<void()> callback) = 0;
};

// Stands in until the update controller is wired: it never reports.
class UnavailableUpdateController final : public DesktopUpdateControllerSeam {
public:
    void setOnStateChange(std::function<void()>) override {}
    void setOnUpdateReady(std::function<void()>) override {}
};

}  // namespace velmora
