// What the agent host asks of the update-framework driver.
//
// Thread safety: main thread; the change callback is called on the main
// queue.
#pragma once

#include <functional>

#include "base/Json.h"

namespace velmora {

class DesktopUpdriftUpdaterSeam {
public:
    virtual ~DesktopUpdriftUpdaterSeam() = default;
    // The driver's status object.
    virtual Json snapshot() const = 0;
    // Receives the status object after every change.
    virtual void setOnChange(std::function<void(Json snapshot)> callback) = 0;
};

// Stands in until the update driver is wired: an idle driver that never
// changes.
class UnavailableUpdriftUpdater final : public DesktopUpdriftUpdaterSeam {
public:
    Json snapshot() const override { return Json::object(); }
    void setOnChange(std::function<void(Json)>) override {}
};

}  // namespace velmora
