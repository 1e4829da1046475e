// What the run handlers use of the host itself: the selection memory that the
// status report shows, the hand-over of runtime events to the acceptance
// evidence log, and the transports of the two host-tool deliveries.
#include "host/DesktopAgentHost.h"

namespace velmora {

namespace {

constexpr double kDeliveryTimeoutSeconds = 30;

// A delivery's sidecar exchanges, stamped with the run's generation.
DesktopBrowserDeliverySeam::Rpc deliveryRpc(std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor,
                                            std::int64_t generation) {
    return [supervisor = std::move(supervisor), generation](
               const std::string& action, const Json& payload) -> HostResult<std::optional<Json>> {
        auto reply = supervisor->request(action, payload, kDeliveryTimeoutSeconds, generation,
                                         DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes);
        if (!reply) return Failure<HostError>{reply.error()};
        if (!reply->is_object()) return std::optional<Json>();
        return std::optional<Json>(std::move(*reply));
    };
}

// A selection field: a non-empty string replaces the remembered value.
void rememberField(const Json& selection, std::string_view key, std::optional<std::string>& field) {
    auto value = json::string(selection, key);
    if (value && !value->empty()) field = std::move(*value);
}

}  // namespace

void DesktopAgentHost::recordAcceptanceRuntimeEvents(const Json& events, const Json& result, const std::string& runId) {
    acceptanceEvidence_->recordRuntimeEvents(events, result, runId);
}

void DesktopAgentHost::rememberSelection(const Json& result) {
    const Json* selection = json::object(result, "selection");
    if (!selection) return;
    std::lock_guard<std::mutex> lock(runSelectionLock_);
    rememberField(*selection, "label", runSelection_.lastModelLabel);
    rememberField(*selection, "provider", runSelection_.lastProviderLabel);
    rememberField(*selection, "modelId", runSelection_.lastModelId);
}

void DesktopAgentHost::rememberLastRunId(std::string runId) {
    std::lock_guard<std::mutex> lock(runSelectionLock_);
    runSelection_.lastRunId = std::move(runId);
}

DesktopAgentHost::RunSelection DesktopAgentHost::runSelection() const {
    std::lock_guard<std::mutex> lock(runSelectionLock_);
    return runSelection_;
}

// The agent browser's host tool is not part of this build yet: a request
// that reaches it is answered as the browser being unavailable.
void DesktopAgentHost::pollBrowser(const std::string& runId, std::int64_t generation) {
    browserDelivery_->poll(runId, generation, deliveryRpc(supervisor_, generation),
                           [](const std::string&, const std::string&, std::int64_t, const Json&) {
                               return Json{{"error", "browser_unavailable"}};
                           });
}

// Likewise the app-library host tool.
void DesktopAgentHost::pollAppLibrary(const std::string& runId, std::int64_t generation) {
    libraryDelivery_->poll(runId, generation, deliveryRpc(supervisor_, generation),
                           [](const std::string&, const std::string&, std::int64_t, const Json&) {
                               return Json{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}};
                           });
}

}  // namespace velmora
