// What the agent host asks of the signed-manifest update controller
// (updates/DesktopUpdateController.h): two callbacks, through which the host
// tells the page about update state, and the handle of an automatic
// check-and-download task, which the host only ever cancels.
#pragma once

#include <functional>

namespace velmora {

class DesktopUpdateControllerSeam {
public:
    class Task {
    public:
        virtual ~Task() = default;
        virtual void cancel() = 0;
    };

    virtual ~DesktopUpdateControllerSeam() = default;
    // Both are called on the main thread.
    virtual void setOnStateChange(std::function<void()> callback) = 0;
    virtual void setOnUpdateReady(std::function<void()> callback) = 0;
};

// For a host built without a controller (tests): it never reports.
class UnavailableUpdateController final : public DesktopUpdateControllerSeam {
public:
    void setOnStateChange(std::function<void()>) override {}
    void setOnUpdateReady(std::function<void()>) override {}
};

}  // namespace velmora
