// A relay of host-tool work (agent-browser or app-library requests) to the
// sidecar runs that ask for it, as the agent host holds it: two instances, one
// for the browser and one for the app library.
//
// Thread safety: both operations may be called from any thread; the delivery
// serialises them under its own lock. `poll` blocks its caller for the rpc
// exchanges it makes, never for the tool itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Json.h"
#include "interfaces/HostError.h"

namespace velmora {

class DesktopBrowserDeliverySeam {
public:
    // One sidecar exchange of the delivery: the reply object, nothing when the
    // reply is not an object, or the request's failure.
    using Rpc = std::function<HostResult<std::optional<Json>>(const std::string& action, const Json& payload)>;
    // Runs one host-tool request (run id, conversation id, generation, input)
    // and returns its result object; called on a global queue.
    using Perform = std::function<Json(const std::string& runId, const std::string& conversationId,
                                       std::int64_t generation, const Json& input)>;

    virtual ~DesktopBrowserDeliverySeam() = default;
    // One poll step of the run's delivery: re-delivers kept results, asks for
    // the run's pending request and starts it. Returns at once for a run
    // closed here, or while a poll of the same run and generation runs.
    virtual void poll(const std::string& runId, std::int64_t generation, Rpc rpc, Perform perform) = 0;
    // The run at this generation is closed: later polls for it do nothing,
    // and what was kept for it is dropped.
    virtual void close(const std::string& runId, std::int64_t generation) = 0;
};

// What a host built without a delivery factory holds: nothing is ever pending.
class UnavailableBrowserDelivery final : public DesktopBrowserDeliverySeam {
public:
    void poll(const std::string&, std::int64_t, Rpc, Perform) override {}
    void close(const std::string&, std::int64_t) override {}
};

}  // namespace velmora
