// Aborting a run: final on this host at once, then asked of the run's road,
// or, on the sidecar road, of the run's start while it is on its way.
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
    const std::shared_ptr<DesktopPublicRuntimeSeam> runtime = stopInMeteredRuntime(*host, runId);

    // A start of the run on its way to the sidecar: the sidecar may not hold
    // the run yet, and would answer that it knows none. The start sends
    // nothing now, or aborts the run once the sidecar holds it; this stop
    // answers what came of it.
    if (!runtime) {
        if (auto flight = state.startsInFlight.find(runId); flight != state.startsInFlight.end()) {
            if (flight->second.stops.empty()) flight->second.reason = reason;
            flight->second.stops.push_back(id);
            return;
        }
        // Stopped before it reached the sidecar: stopped still, and the
        // sidecar would answer that it knows no such run.
        if (state.stoppedBeforeTheSidecar.count(runId)) {
            host->resolve(id, stoppedBeforeItWentOut(runId, generation));
            return;
        }
    }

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

void DesktopRuns::startHandedOn(const std::string& runId) {
    dispatch::requireMainThread("the run records are main-thread only");
    ++records_.startsInFlight[runId].starts;
}

void DesktopRuns::startSettled(const std::string& runId, std::int64_t generation,
                               std::optional<HostResult<Json>> abortAnswer) {
    dispatch::requireMainThread("the run records are main-thread only");
    auto flight = records_.startsInFlight.find(runId);
    if (flight == records_.startsInFlight.end()) return;
    if (abortAnswer) flight->second.abortAnswer = std::move(abortAnswer);
    if (--flight->second.starts > 0) return;
    StartInFlight settled = std::move(flight->second);
    records_.startsInFlight.erase(flight);
    auto host = host_.lock();
    if (!host) return;
    const bool reachedTheSidecar = settled.abortAnswer.has_value();
    const HostResult<Json> answer = reachedTheSidecar ? std::move(*settled.abortAnswer)
                                                      : HostResult<Json>(stoppedBeforeItWentOut(runId, generation));
    // Stopped before anything of it reached the sidecar: so are later stops.
    if (!reachedTheSidecar && records_.cancelledStarts.count(runId)) {
        records_.stoppedBeforeTheSidecar.insert(runId);
    }
    for (const std::string& id : settled.stops) host->answer(id, answer);
}

std::optional<std::string> DesktopRuns::settledUnlessStopped(const std::string& runId, std::int64_t generation) {
    dispatch::requireMainThread("the run records are main-thread only");
    if (records_.cancelledStarts.count(runId)) {
        auto flight = records_.startsInFlight.find(runId);
        const bool asked = flight != records_.startsInFlight.end() && !flight->second.stops.empty();
        return asked ? flight->second.reason : std::string("aborted");
    }
    startSettled(runId, generation, std::nullopt);
    return std::nullopt;
}

}  // namespace velmora
