// The start worker: builds the start payload, sends it down the run's road
// and answers the page. On the sidecar road a conversation run first learns
// which part of the page's history the sidecar's session already holds.
#include "base/Uuid.h"
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopPublicRuntimeSeam.h"
#include "interfaces/DesktopScheduledTasksSeam.h"
#include "metered/DesktopHistoryTransport.h"
#include "runs/DesktopHistoryAnchor.h"
#include "runs/DesktopRunsStartJob.h"

namespace velmora {

namespace {

using Host = DesktopRunsHost;

// Copies request[key] into payload when `keep` accepts it.
template <class Keep>
void copyIf(Json& payload, const Json& request, std::string_view key, Keep keep) {
    const Json* value = json::member(request, key);
    if (value && keep(*value)) payload[std::string(key)] = *value;
}

bool isString(const Json& v) { return v.is_string(); }
bool isNonEmptyString(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }
bool isObject(const Json& v) { return v.is_object(); }
bool isArrayOfObjects(const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_object(); });
}

// The start payload in its key order.
Result<Json> buildPayload(const DesktopRuns::StartJob& job) {
    const Json& request = job.request;
    Json payload = Json::object();
    payload["authority"] = job.authority;
    payload["conversationId"] = job.conversationId;
    payload["prompt"] = job.prompt;
    payload["taskPurpose"] = job.taskPurpose;
    payload["runId"] = json::string(request, "runId").value_or(uuid::make());
    for (std::string_view key : {"catalogId", "connectionId", "sourceKind", "thinkingLevel", "serviceTier", "locale"}) {
        copyIf(payload, request, key, isString);
    }
    if (const Json* lineage = json::member(request, "runtimeLineageId"); lineage && isNonEmptyString(*lineage)) {
        auto checked = DesktopHistoryTransport::identifier(lineage);
        if (!checked) return Failure<DesktopBridgeError>{checked.error()};
        payload["runtimeLineageId"] = std::move(*checked);
    }
    copyIf(payload, request, "publicCreditFallback", isObject);
    if (json::boolean(request, "connectionTest") == true) payload["connectionTest"] = true;
    copyIf(payload, request, "history", isArrayOfObjects);
    copyIf(payload, request, "currentMessageId", isString);
    copyIf(payload, request, "context", isObject);
    if (job.toolsAllowed) copyIf(payload, request, "appLibrary", isObject);
    for (std::string_view key : {"modelLabel", "provider", "modelId"}) copyIf(payload, request, key, isNonEmptyString);
    copyIf(payload, request, "useUserModel", [](const Json& v) { return v.is_boolean(); });
    copyIf(payload, request, "source", isNonEmptyString);
    if (job.skill && !job.editorialOnly) payload["selectedSkills"] = Json::array({*job.skill});
    return payload;
}

// Set just before the payload is sent: the page's turn id, whatever it is.
void setTurnId(Json& payload, const Json& request) {
    if (const Json* turn = json::member(request, "turnId")) payload["turnId"] = *turn;
}

// Synchronously on the main queue: whether the run was stopped; nothing when
// the host is gone. With `byThisSide`, only a stop made here (the page, the
// user, a narrowed mode) counts: after an admission, an end the service made
// (or a lost lease) is the run's own course, which its polls report.
std::optional<bool> abortedMeanwhile(const DesktopRuns::StartJob& job, bool byThisSide = false) {
    std::optional<bool> aborted;
    dispatch::main().sync([&] {
        auto host = job.host.lock();
        auto runs = job.runs.lock();
        if (!host || !runs) return;
        const auto& records = runs->records();
        aborted = records.cancelledStarts.count(job.runId) > 0 &&
                  !(byThisSide && records.endedByService.count(job.runId) > 0);
    });
    return aborted;
}

// On the main queue: the result passes the unaccepted-run record, then
// answers the page.
void resolveStart(const DesktopRuns::StartJob& job, Json result) {
    onMainWith<Host>(job.host, [runs = job.runs, id = job.id, result = std::move(result)](Host& host) mutable {
        if (auto self = runs.lock()) self->recordUnacceptedRun(result);
        host.resolve(id, std::move(result));
    });
}

}  // namespace

void DesktopRuns::failStart(const StartJob& job, const HostError& error) {
    onMainWith<Host>(job.host, [id = job.id, runId = job.runId, error](Host& host) {
        if (host.scheduledTasks()) host.scheduledTasks()->dispatchUnconfirmed(runId);
        host.reject(id, error);
    });
}

void DesktopRuns::runStartWorker(std::shared_ptr<StartJob> job) {
    if (job->host.expired()) return;
    // Every way out of a start in flight settles it: with the answer of the
    // abort the worker sent, or without one when nothing of the run went out.
    const auto settle = [&job](std::optional<HostResult<Json>> abortAnswer = std::nullopt) {
        if (!job->inFlight) return;
        onMainWith<Host>(job->host, [job, abortAnswer = std::move(abortAnswer)](Host&) mutable {
            if (auto self = job->runs.lock()) self->startSettled(job->runId, job->generation, std::move(abortAnswer));
        });
    };
    const auto settleAndFail = [&](const HostError& error) {
        settle();
        failStart(*job, error);
    };
    auto built = buildPayload(*job);
    if (!built) {
        settleAndFail(built.error());
        return;
    }
    Json payload = std::move(*built);
    const std::int64_t generation = job->generation;

    if (!StartJob::ownerRoad(payload)) {
        auto aborted = abortedMeanwhile(*job);
        if (!aborted) return;
        if (*aborted) {
            // (Without a metered runtime the start was in flight to the
            // sidecar: nothing went out.)
            settleAndFail(DesktopBridgeError{"TOOL_ABORTED", "Task stopped before admission."});
            return;
        }
        if (job->runtime) {
            setTurnId(payload, job->request);
            auto started = job->runtime->start(payload, generation);
            if (!started) {
                failStart(*job, started.error());
                return;
            }
            // A stop that came while the runtime had the start is final all
            // the same: the runtime sent nothing (its refusal answers), or
            // the stop aborts the run with the service once the service holds
            // it. An admitted run that was stopped is not answered as going;
            // one the service ended (or whose lease was lost) once it held
            // it was admitted all the same, and its polls tell that end.
            aborted = abortedMeanwhile(*job, true);
            if (!aborted) return;
            if (*aborted && json::string(*started, "startOutcome") != std::string("not-accepted")) {
                failStart(*job, DesktopBridgeError{"TOOL_ABORTED", "Task stopped during admission."});
                return;
            }
            if (auto host = lockOffMain(job->host)) host->runReports().rememberSelection(*started);
            resolveStart(*job, std::move(*started));
            return;
        }
        // Without a metered runtime the run goes to the sidecar.
    }

    // Nothing went out: the page gets the abort's answer for its start, as
    // the stops that waited for it do.
    const auto answeredByTheAbort = [&job] {
        onMainWith<Host>(job->host, [job](Host&) {
            auto self = job->runs.lock();
            if (!self) return;
            self->abortRun(job->id, job->args ? &*job->args : nullptr);
            if (job->inFlight) self->startSettled(job->runId, job->generation, std::nullopt);
        });
    };
    auto aborted = abortedMeanwhile(*job);
    if (!aborted) return;
    if (*aborted) return answeredByTheAbort();
    setTurnId(payload, job->request);

    if (job->taskPurpose == "conversation") {
        Json pageHistory = Json::array();
        if (const Json* history = json::array(payload, "history")) {
            pageHistory = DesktopHistoryAnchor::admittedHistory(*history);
            payload["history"] = pageHistory;
        }
        Json asked = payload;
        asked.erase("history");
        asked.erase("context");
        auto receipt =
            job->supervisor->request("local-context.receipt", asked, kSidecarTimeoutSeconds, generation, kMaxResponseBytes);
        if (!receipt) {
            settleAndFail(receipt.error());
            return;
        }
        if (auto anchored = DesktopHistoryAnchor::anchor(payload, pageHistory, *receipt); !anchored) {
            settleAndFail(anchored.error());
            return;
        }
    }

    // An abort that came while the receipt was asked for: nothing starts.
    aborted = abortedMeanwhile(*job);
    if (!aborted) return;
    if (*aborted) return answeredByTheAbort();
    auto reply = job->supervisor->request("run.start", payload, kSidecarTimeoutSeconds, generation, kMaxResponseBytes);
    // A stop that came while the start was on its way waited for it: the
    // sidecar holds the run now (or refused it), and the run is aborted
    // there. Not stopped by now, the start settles, and a later stop goes to
    // the sidecar itself.
    bool hostThere = false;
    std::optional<std::string> stopReason;
    dispatch::main().sync([&] {
        auto host = job->host.lock();
        auto self = job->runs.lock();
        if (!host || !self) return;
        hostThere = true;
        if (job->inFlight) {
            stopReason = self->settledUnlessStopped(job->runId, generation);
        } else if (self->records().cancelledStarts.count(job->runId)) {
            stopReason = "aborted";
        }
    });
    if (!hostThere) return;
    std::optional<HostResult<Json>> abortAnswer;
    if (stopReason) {
        auto abortReply = job->supervisor->request(
            "run.abort", Json{{"runId", job->runId}, {"generation", generation}, {"reason", *stopReason}},
            kSidecarTimeoutSeconds, generation, kMaxResponseBytes);
        // A start the sidecar refused left no run there: unless the abort
        // found one, the stops answer that the run stopped before it ran. A
        // start whose exchange failed may have left one: the stops get the
        // abort's answer, failure or not.
        const bool refused = !reply && !DesktopAgentSidecarSupervisorSeam::isTransportFailure(reply.error().code);
        if (!refused || abortReply) abortAnswer = std::move(abortReply);
        settle(abortAnswer);
    }
    if (!reply) {
        failStart(*job, reply.error());
        return;
    }
    Json result = reply->is_object() ? std::move(*reply) : Json::object();
    if (auto host = lockOffMain(job->host)) {
        if (auto runId = json::string(result, "runId")) host->runReports().rememberLastRunId(*runId);
        host->runReports().rememberSelection(result);
    }
    // A run aborted right after its start ends with the abort's answer.
    if (abortAnswer && *abortAnswer) result = **abortAnswer;
    resolveStart(*job, std::move(result));
}

}  // namespace velmora
