// The two host-tool deliveries: their transports and the tools they run.
#include "host/HostToolPolls.h"

#include <optional>
#include <string_view>
#include <utility>

#include "interfaces/MainQueue.h"

namespace velmora {

namespace {

// Passed with each delivery request, so it bounds a single sidecar exchange rather than a whole
// poll.
constexpr double kDeliveryTimeoutSeconds = 30;

// "browser.<x>" as the app library's action "app-library.<x>".
std::string libraryAction(std::string action) {
    // Only a leading match counts, and the dot is part of it: "browser.open" becomes
    // "app-library.open", while an action without the prefix passes through unchanged.
    static constexpr std::string_view kBrowser = "browser.";
    if (action.starts_with(kBrowser)) action.replace(0, kBrowser.size(), "app-library.");
    return action;
}

// A delivery's sidecar exchanges, stamped with the run's generation; the app
// library's delivery speaks the browser's actions under its own names.
DesktopBrowserDeliverySeam::Rpc deliveryRpc(std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor,
                                            std::int64_t generation, bool library) {
    // The callback holds its own share of the supervisor and a copy of the generation, so it stays
    // usable after this function has returned.
    return [supervisor = std::move(supervisor), generation, library](
               const std::string& action, const Json& payload) -> HostResult<std::optional<Json>> {
        auto reply = supervisor->request(library ? libraryAction(action) : action, payload, kDeliveryTimeoutSeconds,
                                         generation,
                                         DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes);
        // Three outcomes stay distinct for the delivery: a failed request keeps its error, a reply
        // that is not an object counts as success with no value, and an object is handed on.
        if (!reply) return Failure<HostError>{reply.error()};
        if (!reply->is_object()) return std::optional<Json>();
        return std::optional<Json>(std::move(*reply));
    };
}

// A host tool of the run handlers, or `gone` once the host is.
HostToolPolls::HostTool hostTool(std::weak_ptr<DesktopRunsSeam> weak,
                                 Json (DesktopRunsSeam::*perform)(const std::string&, const std::string&,
                                                                  std::int64_t, const Json&),
                                 Json gone) {
    // One body serves both tools, with the member pointer choosing the handler. Only a weak
    // reference is captured, so a stored callback does not keep the host alive between calls.
    return [weak = std::move(weak), perform, gone = std::move(gone)](
               const std::string& runId, const std::string& conversationId, std::int64_t generation,
               const Json& input) {
        auto runs = lockOffMain(weak);
        // Returns a copy, so the callback can be called again and gives the same answer.
        if (!runs) return gone;
        return ((*runs).*perform)(runId, conversationId, generation, input);
    };
}

}  // namespace

HostToolPolls::HostToolPolls(Given given) : given_(std::move(given)) {}

HostToolPolls::HostTool HostToolPolls::browserHostTool() const {
    // The two tools report a missing host in different shapes: this one has a bare "error" key,
    // the library's has "isError" with a "code".
    return hostTool(given_.runs, &DesktopRunsSeam::performBrowser, Json{{"error", "browser_host_unavailable"}});
}

HostToolPolls::HostTool HostToolPolls::libraryHostTool() const {
    return hostTool(given_.runs, &DesktopRunsSeam::performAppLibrary,
                    Json{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}});
}

void HostToolPolls::pollBrowser(const std::string& runId, std::int64_t generation) {
    // The same generation goes to the poll and into the exchange callback, so the requests made
    // for this poll carry the generation it was started with.
    given_.browserDelivery->poll(runId, generation, deliveryRpc(given_.supervisor, generation, false),
                                 browserHostTool());
}

void HostToolPolls::pollAppLibrary(const std::string& runId, std::int64_t generation) {
    given_.libraryDelivery->poll(runId, generation, deliveryRpc(given_.supervisor, generation, true),
                                 libraryHostTool());
}

}  // namespace velmora
