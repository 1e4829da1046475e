// Polling and inspecting a run: the binding checks on the main thread, then
// the run's road off it. A local poll first drives the run's host-tool
// deliveries and turns the sidecar's approval requests into prompts; a
// terminal result ends the run's browser use and approvals (every step of
// that may repeat: a run may be reported terminal by several polls).
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopBrowserBridgeSeam.h"
#include "interfaces/DesktopBrowserDeliverySeam.h"
#include "interfaces/DesktopPublicRuntimeSeam.h"
#include "interfaces/DesktopToolPermissionsSeam.h"
#include "runs/DesktopRuns.h"

namespace velmora {

namespace {

using Host = DesktopRunsHost;

struct PollJob {
    std::weak_ptr<Host> host;
    std::weak_ptr<DesktopRuns> runs;
    std::string id;
    std::string runId;
    std::int64_t generation = 0;
    std::int64_t afterSequence = 0;
    bool inspect = false;
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
    std::shared_ptr<DesktopPublicRuntimeSeam> runtime;  // only for a metered run
};

Json& membersOf(Json& result) { return result; }
Json& membersOf(RunPage& page) { return page.members; }

// On the main queue: the run's agent-browser use ends ("browserFinal" holds
// what became of it), then `last` runs, then the page gets the result (a
// sidecar's reply or a metered run's page).
template <class Result>
void finishTerminal(const PollJob& job, Result result, std::function<void(Host&)> last) {
    onMainWith<Host>(job.host, [id = job.id, runId = job.runId, result = std::move(result),
                                    last = std::move(last)](Host& host) mutable {
        Json& members = membersOf(result);
        if (auto bridge = host.browserBridge().lock()) {
            members["browserFinal"] = bridge->endAgentRun(runId);
        } else {
            members.erase("browserFinal");
        }
        if (last) last(host);
        host.resolve(id, std::move(result), nullptr);
    });
}

void pollMetered(const PollJob& job) {
    HostResult<RunPage> polled = job.inspect ? job.runtime->inspectPage(job.runId, job.afterSequence)
                                             : job.runtime->pollPage(job.runId, job.afterSequence);
    auto host = lockOffMain(job.host);
    if (!host) return;
    if (!polled) {
        host->reject(job.id, polled.error());
        return;
    }
    RunPage result = std::move(*polled);
    host->runReports().recordAcceptanceRuntimePage(result, job.runId);
    if (json::boolean(result.members, "terminal") != true) {
        host->resolve(job.id, std::move(result), nullptr);
        return;
    }
    if (auto runs = job.runs.lock()) runs->closeQueltBrowser(job.runId, job.generation, false);
    host->browserDelivery()->close(job.runId, job.generation);
    host->libraryDelivery()->close(job.runId, job.generation);
    finishTerminal(job, std::move(result), nullptr);
}

void pollLocal(const PollJob& job) {
    // Held for the whole step, as the deliveries need it: one reference let
    // go on the main queue, not one per stage.
    auto host = lockOffMain(job.host);
    if (!host) return;
    if (!job.inspect) {
        host->hostToolPolls().pollBrowser(job.runId, job.generation);
        host->hostToolPolls().pollAppLibrary(job.runId, job.generation);
    }
    auto reply = job.supervisor->request(
        job.inspect ? "run.inspect" : "run.poll",
        Json{{"runId", job.runId}, {"generation", job.generation}, {"afterSequence", job.afterSequence}},
        DesktopRuns::kSidecarTimeoutSeconds, std::nullopt, DesktopRuns::kMaxResponseBytes);
    if (!reply) {
        host->reject(job.id, reply.error());
        return;
    }
    Json result = reply->is_object() ? std::move(*reply) : Json::object();
    const Json* events = json::array(result, "events");
    host->runReports().recordAcceptanceRuntimeEvents(events ? *events : Json::array(), result, job.runId);

    const bool terminal = json::boolean(result, "terminal") == true;
    if (!terminal && events) {
        for (const Json& event : *events) {
            if (json::string(event, "type") != std::string("tool_approval_required")) continue;
            onMainWith<Host>(job.host, [event, runId = job.runId, generation = job.generation](Host& host) {
                host.toolPermissions().presentRunApproval(json::string(event, "toolName").value_or("tool"),
                                                          json::string(event, "toolCallId").value_or(""), event,
                                                          runId, generation);
            });
        }
    }
    if (!terminal) {
        // The step's host reference goes with the reply.
        Host& holder = *host;
        holder.resolve(job.id, std::move(result), std::move(host));
        return;
    }
    auto runs = job.runs.lock();
    if (runs) runs->closeQueltBrowser(job.runId, job.generation, false);
    finishTerminal(job, std::move(result), [runs, runId = job.runId, generation = job.generation](Host&) {
        if (runs) runs->closeRunApprovals(runId, generation);
    });
}

}  // namespace

void DesktopRuns::pollEvents(const std::string& id, const Json* args, bool inspect) {
    auto host = host_.lock();
    if (!host) return;
    const Json request = pageArgumentObject(args);
    const std::string runId = json::string(request, "runId").value_or("");
    const auto& state = records_;
    auto bound = state.runGenerations.find(runId);
    const DesktopBridgeError unbound{"RUN_STATE_UNCONFIRMED", "Run binding is unavailable."};
    if (bound == state.runGenerations.end()) {
        host->reject(id, unbound);
        return;
    }
    const std::int64_t generation = bound->second;
    if (auto asked = json::integer(request, "generation"); asked && *asked != generation) {
        host->reject(id, DesktopBridgeError{"GENERATION_STALE", "Run generation changed."});
        return;
    }

    PollJob job{host_, weak_from_this(), id, runId, generation, json::integer(request, "afterSequence").value_or(0),
                inspect, host->supervisor(), nullptr};
    if (const auto& runtime = host->publicRuntime(); runtime && runtime->contains(runId)) {
        const std::optional<std::string> owner = host->session().authenticatedUserId();
        if (!owner || !runtime->matchesBinding(runId, generation, *owner)) {
            host->reject(id, unbound);
            return;
        }
        job.runtime = runtime;
    }
    dispatch::global(dispatch::QoS::UserInitiated).async([job = std::move(job)] {
        if (job.runtime) {
            pollMetered(job);
        } else {
            pollLocal(job);
        }
    });
}

}  // namespace velmora
