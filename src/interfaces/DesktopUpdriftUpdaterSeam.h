// What the agent host asks of the update-framework driver
// (updates/DesktopUpdriftUpdater.h): the status object and the operations
// the page's update methods and the host's termination call.
//
// Thread safety: main thread; the change callback is called on the main
// thread, synchronously inside whatever changed the driver.
#pragma once

#include <functional>
#include <string>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

class DesktopUpdriftUpdaterSeam {
public:
    virtual ~DesktopUpdriftUpdaterSeam() = default;
    // The driver's status object (14 entries).
    virtual Json snapshot() const = 0;
    // Receives the status object after every change.
    virtual void setOnChange(std::function<void(Json snapshot)> callback) = 0;
    // Starts the driver (scheduled checks).
    virtual void start() = 0;
    // The driver's state name ("idle", "checking", "downloading", "ready", ...).
    virtual std::string state() const = 0;
    // A user-initiated check, when one is allowed now.
    virtual void check() = 0;
    // Downloads the update on offer.
    virtual void download() = 0;
    // Installs the ready update, or tries quitting again while the installer
    // waits for the application to end.
    virtual void install() = 0;
    // Cancels a check or download, or declines the update on offer or ready.
    virtual void cancel() = 0;
    // Stores the automatic-download preference; an error when it cannot be
    // stored (nothing changes then).
    virtual Status setAutomaticDownloads(bool enabled) = 0;
};

// For a host built without a driver (tests): an idle driver that never
// changes.
class UnavailableUpdriftUpdater final : public DesktopUpdriftUpdaterSeam {
public:
    Json snapshot() const override { return Json::object(); }
    void setOnChange(std::function<void(Json)>) override {}
    void start() override {}
    std::string state() const override { return "idle"; }
    void check() override {}
    void download() override {}
    void install() override {}
    void cancel() override {}
    Status setAutomaticDownloads(bool) override { return {}; }
};

}  // namespace velmora
