// The run records' checks and the ways a run's tool use ends: closing its
// approvals, closing its Quelt browser session and stopping it.
#include "base/Uuid.h"
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopBrowserBridgeSeam.h"
#include "interfaces/DesktopBrowserDeliverySeam.h"
#include "interfaces/DesktopPublicRuntimeSeam.h"
#include "interfaces/DesktopToolPermissionsSeam.h"
#include "runs/DesktopRuns.h"

namespace velmora {

namespace {

constexpr char kMainThreadOnly[] = "the run records are main-thread only";

}  // namespace

std::shared_ptr<DesktopRuns> DesktopRuns::make(std::weak_ptr<DesktopRunsHost> host) {
    return std::make_shared<DesktopRuns>(ConstructionKey{}, std::move(host));
}

DesktopRuns::DesktopRuns(ConstructionKey, std::weak_ptr<DesktopRunsHost> host) : host_(std::move(host)) {}

// Decides whether a tool of the run may act. Unlike stillBound it takes no conversation to
// compare, but it also asks the public runtime about a run that runtime contains. A missing host,
// record or signed-in user means no.
bool DesktopRuns::validToolRun(const std::string& runId, std::int64_t generation) const {
    dispatch::requireMainThread(kMainThreadOnly);
    auto host = host_.lock();
    if (!host) return false;
    if (const auto& runtime = host->publicRuntime(); runtime && runtime->contains(runId) &&
                                                      !runtime->allowsExecution(runId, generation)) {
        return false;
    }
    // Three generations must agree with the caller's: the supervisor's, the bound one and the one
    // in the run's record. Once the supervisor moves from 3 to 4, a call made for 3 fails here.
    if (generation != host->supervisor()->generation()) return false;
    const auto& state = records_;
    auto bound = state.runGenerations.find(runId);
    if (bound == state.runGenerations.end() || bound->second != generation) return false;
    if (state.cancelledStarts.count(runId)) return false;
    if (state.endedApprovalRuns.count(runKey(generation, runId))) return false;
    auto run = state.browserRuns.find(runId);
    if (run == state.browserRuns.end() || run->second.generation != generation) return false;
    const std::optional<std::string> owner = host->session().authenticatedUserId();
    return owner && *owner == run->second.owner;
}

// Used before work is handed to the page or a browser and again around its answer, so both ends
// test the same run, conversation, owner and generation.
bool DesktopRuns::stillBound(const std::string& runId, const std::string& conversationId,
                             std::int64_t generation) const {
    dispatch::requireMainThread(kMainThreadOnly);
    auto host = host_.lock();
    if (!host) return false;
    const auto& state = records_;
    auto run = state.browserRuns.find(runId);
    if (run == state.browserRuns.end() || run->second.conversation != conversationId) return false;
    const std::optional<std::string> owner = host->session().authenticatedUserId();  // none without an account client
    if (!owner || *owner != run->second.owner) return false;
    if (generation != run->second.generation || generation != host->supervisor()->generation()) return false;
    auto bound = state.runGenerations.find(runId);
    if (bound == state.runGenerations.end() || bound->second != generation) return false;
    if (state.cancelledStarts.count(runId)) return false;
    return !state.endedApprovalRuns.count(runKey(generation, runId));
}

// Reports a closing on record, not validity: an unknown run, or a host that is gone, also gives
// false. Use validToolRun to learn whether a run may act.
bool DesktopRuns::approvalsClosed(const std::string& runId, std::int64_t generation) const {
    dispatch::requireMainThread(kMainThreadOnly);
    auto host = host_.lock();
    if (!host) return false;
    return records_.cancelledStarts.count(runId) > 0 ||
           records_.endedApprovalRuns.count(runKey(generation, runId)) > 0;
}

std::optional<std::string> DesktopRuns::workspaceRoot(const std::string& runId) const {
    dispatch::requireMainThread(kMainThreadOnly);
    auto host = host_.lock();
    if (!host) return std::nullopt;
    const auto& roots = records_.runWorkspaceRoots;
    auto root = roots.find(runId);
    if (root == roots.end()) return std::nullopt;
    return root->second;
}

// The list is a copy, so a caller may close runs while going through it without disturbing the
// map. A cancelled run stays listed until its approvals are closed.
std::vector<std::pair<std::string, std::int64_t>> DesktopRuns::boundRuns() const {
    dispatch::requireMainThread(kMainThreadOnly);
    std::vector<std::pair<std::string, std::int64_t>> runs;
    auto host = host_.lock();
    if (!host) return runs;
    const auto& state = records_;
    for (const auto& [runId, generation] : state.runGenerations) {
        if (!state.endedApprovalRuns.count(runKey(generation, runId))) runs.emplace_back(runId, generation);
    }
    return runs;
}

void DesktopRuns::closeRunApprovals(const std::string& runId, std::int64_t generation) {
    dispatch::requireMainThread(kMainThreadOnly);
    auto host = host_.lock();
    if (!host) return;
    host->browserDelivery()->close(runId, generation);
    host->libraryDelivery()->close(runId, generation);
    auto& state = records_;
    // Closed first: the prompts withdrawn below find the run closed when their
    // answers run.
    state.endedApprovalRuns.insert(runKey(generation, runId));
    // A write permit of the run is void whatever generation it was made in.
    for (auto claim = state.appWriteClaims.begin(); claim != state.appWriteClaims.end();) {
        claim = claim->second.run == runId ? state.appWriteClaims.erase(claim) : std::next(claim);
    }
    // The write grant, the declined tools, the decided calls and the prompts.
    host->toolPermissions().closeRunApprovals(runId, generation);
    // Cleared after the run is marked closed: validToolRun now fails for this generation, so
    // confirmLibraryAfterWebRead refuses before it would look for the missing mark.
    state.webReadLibraryRuns.erase(runId);
}

bool DesktopRuns::startsPending() const {
    dispatch::requireMainThread(kMainThreadOnly);
    return !records_.pendingStartRequests.empty();
}

void DesktopRuns::startAnswered(const std::string& id) {
    dispatch::requireMainThread(kMainThreadOnly);
    records_.pendingStartRequests.erase(id);
    records_.startsAwaitingDevice.erase(id);
}

void DesktopRuns::startAwaitingDevice(const std::string& id, const Json* args) {
    dispatch::requireMainThread(kMainThreadOnly);
    const std::string runId = json::string(pageArgumentObject(args), "runId").value_or("");
    // A missing run id has become the empty string, which is no UUID, so nothing is recorded. For
    // a request id already on record, the new run id replaces the old.
    if (uuid::isValid(runId)) records_.startsAwaitingDevice[id] = runId;
}

void DesktopRuns::bindGeneration(const std::string& runId, std::int64_t generation) {
    dispatch::requireMainThread(kMainThreadOnly);
    // emplace keeps the first binding: a run bound to 3 and bound again to 4 stays at 3.
    records_.runGenerations.emplace(runId, generation);
}

void DesktopRuns::markStopped(const std::string& runId) {
    dispatch::requireMainThread(kMainThreadOnly);
    // The insert tells whether the run was newly stopped. One that stopRun had already cancelled
    // is not also put down as ended by the service.
    if (records_.cancelledStarts.insert(runId).second) records_.endedByService.insert(runId);
}

// Returns without waiting for the sidecar, whose reply is dropped. The polls call it from a
// worker, so it has no main-thread check.
void DesktopRuns::closeQueltBrowser(const std::string& runId, std::int64_t generation, bool interrupted) {
    auto host = host_.lock();
    if (!host) return;
    std::weak_ptr<DesktopRunsHost> weak = host_;
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([weak, supervisor = host->supervisor(), runId, generation, interrupted] {
            if (weak.expired()) return;
            (void)supervisor->request("mcp.browser-close", Json{{"runId", runId}, {"interrupted", interrupted}},
                                      kSidecarTimeoutSeconds, generation, kMaxResponseBytes);
        });
}

std::shared_ptr<DesktopPublicRuntimeSeam> DesktopRuns::stopInMeteredRuntime(DesktopRunsHost& host,
                                                                           const std::string& runId) {
    std::shared_ptr<DesktopPublicRuntimeSeam> runtime = host.publicRuntime();
    // Either sign is enough: a run in meteredRuns counts even when the runtime does not contain
    // it. Null tells stopRun that there is no metered road to abort.
    if (!runtime || (!records_.meteredRuns.count(runId) && !runtime->contains(runId))) return nullptr;
    runtime->cancelLocally(runId);
    return runtime;
}

void DesktopRuns::stopRun(const std::string& runId, std::int64_t generation, StopReason reason) {
    dispatch::requireMainThread(kMainThreadOnly);
    auto host = host_.lock();
    if (!host) return;
    // Recorded before anything is torn down, so that validToolRun and stillBound already refuse
    // the run while its browser use and prompts are being closed.
    records_.cancelledStarts.insert(runId);
    const std::shared_ptr<DesktopPublicRuntimeSeam> runtime = stopInMeteredRuntime(*host, runId);
    // Browser use is ended here for this reason alone, with `interrupted` passed as true where a
    // terminal poll passes false.
    if (reason == StopReason::narrowing) {
        if (auto bridge = host->browserBridge().lock()) (void)bridge->endAgentRun(runId);
        closeQueltBrowser(runId, generation, true);
    }
    closeRunApprovals(runId, generation);

    std::weak_ptr<DesktopRunsHost> weak = host_;
    // The aborts wait for their answers, so they run off the main thread, after the local stop is
    // complete. The sidecar is asked first and the metered runtime second, once it is confirmed
    // that it still contains the run.
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor = host->supervisor(), runtime, runId,
                                                          generation] {
        if (weak.expired()) return;
        // The run stays stopped here whatever either road answers.
        (void)supervisor->request("run.abort", Json{{"runId", runId}, {"generation", generation}},
                                  kSidecarTimeoutSeconds, generation, kMaxResponseBytes);
        if (runtime && runtime->contains(runId)) (void)runtime->abort(runId);
    });
}

}  // namespace velmora
