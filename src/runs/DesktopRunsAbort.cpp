// Aborting a run: final on this host at once, then asked of the run's road.
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopBrowserBridgeSeam.h"
#include "interfaces/DesktopPublicRuntimeSeam.h"
#include "runs/DesktopRuns.h"

namespace velmora {

void DesktopRuns::abortRun(const std::string& id, const Json* args) {
    auto host = host_.lock();
    if (!host) return;
    const Json request = pageArgumentObject(args);
    const std::string runId = json::string(request, "runId").value_or("");
    auto& state = records_;
    auto bound = state.runGenerations.find(runId);
    if (bound == state.runGenerations.end()) {
        host->reject(id, DesktopBridgeError{"RUN_STATE_UNCONFIRMED", "Run binding is unavailable."});
        return;
    }
    const std::int64_t generation = bound->second;
    // From here on starts, checks and tool calls of the run find it stopped,
    // and a tool call waiting for the user's approval is refused now: a
    // metered run's poll waits on it and would never see its own abort.
    state.cancelledStarts.insert(runId);
    closeQueltBrowser(runId, generation, true);
    closeRunApprovals(runId, generation);
    if (auto bridge = host->browserBridge().lock()) (void)bridge->endAgentRun(runId);
    const std::string reason = json::string(request, "reason").value_or("aborted");

    std::weak_ptr<DesktopRunsHost> weak = host_;
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([weak, supervisor = host->supervisor(), runtime = host->publicRuntime(), id, runId, generation,
                reason] {
            if (weak.expired()) return;
            HostResult<Json> result =
                runtime && runtime->contains(runId)
                    ? runtime->abort(runId)
                    : supervisor->request("run.abort",
                                          Json{{"runId", runId}, {"generation", generation}, {"reason", reason}},
                                          kSidecarTimeoutSeconds, std::nullopt, kMaxResponseBytes);
            if (auto host = lockOffMain(weak)) host->answer(id, std::move(result));
        });
}

}  // namespace velmora
