// What the run handlers use of the host itself: the selection memory that the
// status report shows, the hand-over of runtime events to the acceptance
// evidence log, and the two host-tool deliveries: their transports and the
// tools they run.
#include "host/DesktopAgentHost.h"

namespace velmora {

namespace {

constexpr double kDeliveryTimeoutSeconds = 30;

// "browser.<x>" as the app library's action "app-library.<x>".
std::string libraryAction(std::string action) {
    static constexpr std::string_view kBrowser = "browser.";
    if (action.starts_with(kBrowser)) action.replace(0, kBrowser.size(), "app-library.");
    return action;
}

// A delivery's sidecar exchanges, stamped with the run's generation; the app
// library's delivery speaks the browser's actions under its own names.
DesktopBrowserDeliverySeam::Rpc deliveryRpc(std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor,
                                            std::int64_t generation, bool library) {
    return [supervisor = std::move(supervisor), generation, library](
               const std::string& action, const Json& payload) -> HostResult<std::optional<Json>> {
        auto reply = supervisor->request(library ? libraryAction(action) : action, payload, kDeliveryTimeoutSeconds,
                                         generation,
                                         DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes);
        if (!reply) return Failure<HostError>{reply.error()};
        if (!reply->is_object()) return std::optional<Json>();
        return std::optional<Json>(std::move(*reply));
    };
}

// A host tool of the run handlers, or `gone` once the host is.
DesktopAgentHost::HostTool hostTool(std::weak_ptr<DesktopAgentHost> weak,
                                    Json (DesktopRunsSeam::*perform)(const std::string&, const std::string&,
                                                                     std::int64_t, const Json&),
                                    Json gone) {
    return [weak = std::move(weak), perform, gone = std::move(gone)](
               const std::string& runId, const std::string& conversationId, std::int64_t generation,
               const Json& input) {
        auto host = DesktopAgentHost::lockOffMain(weak);
        if (!host) return gone;
        return (host->runs().*perform)(runId, conversationId, generation, input);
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

void DesktopAgentHost::recordAcceptanceRuntimePage(const RunPage& page, const std::string& runId) {
    acceptanceEvidence_->recordRuntimePage(page, runId);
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

DesktopAgentHost::HostTool DesktopAgentHost::browserHostTool() {
    return hostTool(weak_from_this(), &DesktopRunsSeam::performBrowser, Json{{"error", "browser_host_unavailable"}});
}

DesktopAgentHost::HostTool DesktopAgentHost::libraryHostTool() {
    return hostTool(weak_from_this(), &DesktopRunsSeam::performAppLibrary,
                    Json{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}});
}

// The host tools of sidecar runs: each poll hands the run's pending request,
// if any, to the run handlers on the delivery's worker.
void DesktopAgentHost::pollBrowser(const std::string& runId, std::int64_t generation) {
    browserDelivery_->poll(runId, generation, deliveryRpc(supervisor_, generation, false), browserHostTool());
}

void DesktopAgentHost::pollAppLibrary(const std::string& runId, std::int64_t generation) {
    libraryDelivery_->poll(runId, generation, deliveryRpc(supervisor_, generation, true), libraryHostTool());
}

}  // namespace velmora
