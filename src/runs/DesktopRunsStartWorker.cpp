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

// Synchronously on the main queue: whether the page aborted the run; nothing
// when the host is gone.
std::optional<bool> abortedMeanwhile(const DesktopRuns::StartJob& job) {
    std::optional<bool> aborted;
    dispatch::main().sync([&] {
        auto host = job.host.lock();
        auto runs = job.runs.lock();
        if (host && runs) aborted = runs->records().cancelledStarts.count(job.runId) > 0;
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
    auto built = buildPayload(*job);
    if (!built) {
        failStart(*job, built.error());
        return;
    }
    Json payload = std::move(*built);
    const std::int64_t generation = job->generation;

    if (!StartJob::ownerRoad(payload)) {
        auto aborted = abortedMeanwhile(*job);
        if (!aborted) return;
        if (*aborted) {
            failStart(*job, DesktopBridgeError{"TOOL_ABORTED", "Task stopped before admission."});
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
            // it. An admitted run that was stopped is not answered as going.
            aborted = abortedMeanwhile(*job);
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

    // The page gets the abort's answer for its start.
    const auto answeredByTheAbort = [&job] {
        onMainWith<Host>(job->host, [job](Host&) {
            if (auto self = job->runs.lock()) self->abortRun(job->id, job->args ? &*job->args : nullptr);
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
            failStart(*job, receipt.error());
            return;
        }
        if (auto anchored = DesktopHistoryAnchor::anchor(payload, pageHistory, *receipt); !anchored) {
            failStart(*job, anchored.error());
            return;
        }
    }

    // An abort that came while the receipt was asked for: nothing starts.
    aborted = abortedMeanwhile(*job);
    if (!aborted) return;
    if (*aborted) return answeredByTheAbort();
    auto reply = job->supervisor->request("run.start", payload, kSidecarTimeoutSeconds, generation, kMaxResponseBytes);
    if (!reply) {
        failStart(*job, reply.error());
        return;
    }
    // An abort that came while the start was on its way reached the sidecar
    // before the run existed there: the abort stays final all the same.
    aborted = abortedMeanwhile(*job);
    if (aborted && *aborted) {
        (void)job->supervisor->request("run.abort",
                                       Json{{"runId", job->runId}, {"generation", generation}, {"reason", "aborted"}},
                                       kSidecarTimeoutSeconds, generation, kMaxResponseBytes);
    }
    Json result = reply->is_object() ? std::move(*reply) : Json::object();
    if (auto host = lockOffMain(job->host)) {
        if (auto runId = json::string(result, "runId")) host->runReports().rememberLastRunId(*runId);
        host->runReports().rememberSelection(result);
    }
    resolveStart(*job, std::move(result));
}

}  // namespace velmora
