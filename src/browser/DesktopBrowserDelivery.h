// The host's relay of one host-tool family (the agent browser, or the app
// library) between the sidecar runs that wait for it and the host's executor.
// For one run at a time a poll offers back the results the sidecar has not yet
// confirmed, asks for the run's waiting request and starts its work on a
// global queue; the work's result is kept and offered until the sidecar takes
// it ("accepted" or "terminal"). The transport and the work come as closures
// with every poll, so the same class serves both families.
//
// Each request id of a run is executed at most once per object, whatever the
// sidecar repeats; a closed run is never asked or answered again, and work of
// a closed run that finishes is thrown away.
//
// Thread safety: any thread. One lock guards the bookkeeping; it is never held
// while `rpc` or `perform` runs. `poll` blocks its caller for the sidecar
// exchanges only (never on the main thread: the work's executor may wait for
// it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/Json.h"
#include "interfaces/DesktopBrowserDeliverySeam.h"

namespace velmora::browser {

class DesktopBrowserDelivery final : public DesktopBrowserDeliverySeam,
                                     public std::enable_shared_from_this<DesktopBrowserDelivery> {
public:
    struct Run {
        std::string id;
        std::int64_t generation = 0;
        auto operator<=>(const Run&) const = default;
    };
    struct Request {
        Run run;
        std::string id;
        auto operator<=>(const Request&) const = default;
    };

    // Work started by a poll keeps the object alive until it has been offered.
    static std::shared_ptr<DesktopBrowserDelivery> make() { return std::make_shared<DesktopBrowserDelivery>(); }

    void poll(const std::string& runId, std::int64_t generation, Rpc rpc, Perform perform) override;
    void close(const std::string& runId, std::int64_t generation) override;

private:
    // Offers the kept result of `request` once; a confirmation drops it.
    void deliver(const Request& request, const Rpc& rpc);

    std::mutex lock_;
    std::set<Request> executing_;
    std::map<Request, Json> results_;
    std::set<Request> delivering_;
    std::set<Request> delivered_;
    std::set<Run> polling_;
    std::set<Run> closed_;
};

}  // namespace velmora::browser
