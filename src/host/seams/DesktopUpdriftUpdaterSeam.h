// What the agent host asks of the update-framework driver.
//
// Thread safety: main thread; the change callback is called on the main
// queue.
#pragma once

#include <functional>
#include <string>

#include "base/Json.h"

namespace velmora {

class DesktopUpdriftUpdaterSeam {
public:
    virtual ~DesktopUpdriftUpdaterSeam() = default;
    // The driver's status object.
    virtual Json snapshot() const = 0;
    // Receives the status object after every change.
    virtual void setOnChange(std::function<void(Json snapshot)> callback) = 0;
    // Starts the driver (scheduled checks).
    virtual void start() = 0;
    // The driver's state name ("idle", "checking", "downloading", "ready", ...).
    virtual std::string state() const = 0;
    // Cancels a download or a downloaded update that waits to be installed.
    virtual void cancel() = 0;
};

// Stands in until the update driver is wired: an idle driver that never
// changes.
class UnavailableUpdriftUpdater final : public DesktopUpdriftUpdaterSeam {
public:
    Json snapshot() const override { return Json::object(); }
    void setOnChange(std::function<void(Json)>) override {}
    void start() override {}
    std::string state() const override { return "idle"; }
    void cancel() override {}
};

}  // namespace velmora
