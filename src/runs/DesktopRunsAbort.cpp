// Aborting a run: final on this host at once, then asked of the run's road.
#include <algorithm>

#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopBrowserBridgeSeam.h"
#include "interfaces/DesktopPublicRuntimeSeam.h"
#include "interfaces/RunStopAnswer.h"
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
        // A start the page made that the device check still holds, or held
        // when its stop came: the stop is final before the run is bound (the
        // start is answered by it), and nothing of the run went out.
        const auto& awaiting = state.startsAwaitingDevice;
        const bool given = std::any_of(awaiting.begin(), awaiting.end(),
                                       [&runId](const auto& start) { return start.second == runId; });
        if (!given && !state.cancelledStarts.count(runId)) {
            host->reject(id, DesktopBridgeError{"RUN_STATE_UNCONFIRMED", "Run binding is unavailable."});
            return;
        }
        state.cancelledStarts.insert(runId);
        host->resolve(id, stoppedBeforeItWentOut(runId, 0));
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

    // A metered run is stopped on its own road even before the runtime holds
    // it. It is marked stopped in the runtime in the same main-queue turn as
    // the record above, so a start worker that has not looked yet never
    // sends it, an admission under way sends nothing, and a start request
    // already out is waited for by the runtime's abort.
    std::shared_ptr<DesktopPublicRuntimeSeam> runtime = host->publicRuntime();
    if (runtime && !state.meteredRuns.count(runId) && !runtime->contains(runId)) runtime = nullptr;
    if (runtime) runtime->cancelLocally(runId);

    std::weak_ptr<DesktopRunsHost> weak = host_;
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([weak, supervisor = host->supervisor(), runtime, id, runId, generation, reason] {
            if (weak.expired()) return;
            HostResult<Json> result =
                runtime ? runtime->abort(runId)
                        : supervisor->request("run.abort",
                                              Json{{"runId", runId}, {"generation", generation}, {"reason", reason}},
                                              kSidecarTimeoutSeconds, std::nullopt, kMaxResponseBytes);
            if (auto host = lockOffMain(weak)) host->answer(id, std::move(result));
        });
}

}  // namespace velmora
