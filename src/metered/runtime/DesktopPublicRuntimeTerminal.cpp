// How a metered run leaves its normal course: the service ends it, its
// credits run out and it continues on the user's own connection, the user or
// the host stops it, or the account's public access ends.
#include "base/Dispatch.h"
#include "interfaces/RunStopAnswer.h"
#include "metered/runtime/DesktopPublicRuntime.h"

namespace velmora {

namespace {

bool hasEventOfType(const Json& response, const char* type) {
    const Json* events = json::array(response, "events");
    if (!events) return false;
    for (const Json& event : *events) {
        if (json::string(event, "type") == std::string(type)) return true;
    }
    return false;
}

MeteredError localAgentUnavailable() { return MeteredError("IPC_UNAVAILABLE", "The local agent is not running."); }

}  // namespace

// Settles a run that the service reports as over. The flags change under lock_, while the lease
// stop, the notification and the cancelling of pending invocations work on a copy after the lock
// is released, so none of them runs with the mutex held.
void DesktopPublicRuntime::observeRemoteTerminal(const std::string& runId, const Json& response) {
    std::optional<std::string> code = json::string(response, "code");
    if (!code) {
        if (const Json* events = json::array(response, "events")) {
            // Scanned from the end, so the latest run_failed event decides. The scan stops there
            // even when that event has no code: the code then stays empty rather than coming from
            // an older failure.
            for (auto it = events->rbegin(); it != events->rend(); ++it) {
                if (json::string(*it, "type") == std::string("run_failed")) {
                    code = json::string(*it, "code");
                    break;
                }
            }
        }
    }
    Run copy;
    bool notify = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        // Once the run continues on the user's own connection, what the service says about it no
        // longer ends it.
        if (it == runs_.end() || it->second.fallback) return;
        Run& r = it->second;
        r.serverEnded = true;
        r.executionFenced = true;
        // Ended by the service (an own-key continuation, should one start,
        // makes the run live again).
        markOverLocked(r, dispatch::monotonicNow());
        // A later response without a code must not wipe out the code an earlier one brought; the
        // next line falls back on the stored one.
        if (code) r.serverCode = code;
        const std::optional<std::string> effective = code ? code : r.serverCode;
        // Any of these three signs means an own-key continuation may follow, so the host is not
        // told that the run was lost.
        const bool continuationExpected = effective == std::string("credits_insufficient") ||
                                          hasEventOfType(response, "credits_continuation") ||
                                          r.continuation.has_value();
        const bool unresolved = !pendingCalls(r).empty();
        // Reported at most once per run. A first response with status "completed" and no sign of a
        // continuation notifies; the same response again finds fenceNotified set and does not. A
        // response with no code and another status notifies only while tool calls are still
        // pending.
        notify = !r.fenceNotified && !continuationExpected &&
                 (code || json::string(response, "status") == std::string("completed") || unresolved);
        if (notify) r.fenceNotified = true;
        copy = r;
    }
    if (copy.lease) copy.lease->stop();
    if (notify) collaborators_.onLeaseLost(runId, copy.generation);
    cancelPendingInvocations(copy);
}

// Answers a page request from the events already held here, for a run that is fenced and has not
// moved to the user's connection. In every other case it returns nullopt.
std::optional<RunPage> DesktopPublicRuntime::leaseFailurePage(const std::string& runId, std::int64_t after) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runs_.find(runId);
    if (it == runs_.end() || it->second.fallback || !it->second.executionFenced) return std::nullopt;
    const Run& r = it->second;
    // Being fenced is not enough to call the run finished: its events must be drained and no
    // report may be outstanding. Until then the page says "unconfirmed" and carries a
    // transportError. A terminal page also says "unconfirmed" if no terminal status was recorded.
    const bool terminal = r.eventDrainComplete && !pendingReports(r);
    Json members{{"runId", runId},
                 {"generation", r.generation},
                 {"status", terminal && r.terminalStatus ? *r.terminalStatus : std::string("unconfirmed")},
                 {"terminal", terminal},
                 {"events", nullptr}};
    if (!terminal) members["transportError"] = Json{{"code", kUncertainCode}};
    RunPage page(std::move(members));
    // Strictly after the given sequence: with events 5, 7 and 9 held, after = 7 returns only 9.
    for (auto e = r.officialEvents->upper_bound(after); e != r.officialEvents->end(); ++e) page.events.push_back(e->second);
    return page;
}

// Moves a run to the local agent under the same run id and generation. False means that there is
// nothing to continue: the run was stopped, no backup is enabled, or the run was already claimed.
// A failure means that a continuation was wanted but could not be started.
MeteredResult<bool> DesktopPublicRuntime::continueByok(const std::string& runId, const Run& run,
                                                       const Json& continuation, std::int64_t offset) {
    if (stopped(runId)) return false;
    if (!collaborators_.supervisor) return Failure<MeteredError>{localAgentUnavailable()};
    const Json* backup = json::object(run.original, "publicCreditFallback");
    if (!backup || backup->empty() || json::boolean(*backup, "enabled") != true) return false;
    const auto member = [&](const char* key) { return json::string(*backup, key).value_or(""); };
    const std::string connectionId = member("connectionId");
    const std::string modelId = member("modelId");
    const std::string catalogId = member("catalogId");
    if (connectionId.empty() || modelId.empty() || catalogId.empty()) {
        return Failure<MeteredError>{MeteredError("BYOK_BACKUP_UNAVAILABLE", "The specified backup is unavailable.")};
    }
    // The agent gets the original request with the connection, model and catalog swapped for the
    // backup's. The backup section is removed, so the new request does not name a fallback of its
    // own.
    Json payload = run.original.is_object() ? run.original : Json::object();
    payload.erase("publicCreditFallback");
    payload["connectionId"] = connectionId;
    payload["modelId"] = modelId;
    payload["catalogId"] = catalogId;
    payload["source"] = "user";
    payload["sourceKind"] = "user_api";
    payload["useUserModel"] = true;
    payload["publicContinuation"] = continuation;
    if (stopped(runId)) return false;
    std::shared_ptr<DesktopRunLease> lease;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        // Checked again under the lock, because a stop or a second caller may have come in since
        // the check above. Setting fallback in the same locked section is the claim: of two
        // concurrent callers, one proceeds and the other returns false.
        if (it == runs_.end() || it->second.fallback || it->second.cancelled || it->second.leaseFailure) return false;
        it->second.fallback = true;
        it->second.offset = offset;
        // Takes back the end time that observeRemoteTerminal set, since the run is live again.
        it->second.over.reset();
        it->second.expires.reset();
        lease = it->second.lease;
    }
    if (lease) lease->stop();
    if (stopped(runId)) return false;
    auto& supervisor = *collaborators_.supervisor;
    auto started = supervisor.request("run.start", payload, 30.0, run.generation);
    if (!started) {
        // A failed start does not prove that the run is absent; the reply alone may have been
        // lost. So the agent is asked. If the start timed out but the inspection says "running",
        // the continuation counts as started.
        auto inspected = supervisor.request(
            "run.inspect", Json{{"runId", runId}, {"generation", run.generation}, {"afterSequence", 0}}, 30.0,
            run.generation);
        static const std::set<std::string> held = {"running", "completed", "failed", "aborted", "stopping"};
        const auto status = inspected ? json::string(*inspected, "status") : std::nullopt;
        if (!status || !held.count(*status)) {
            // The start's error is the one reported, not the inspection's, and its code is kept on
            // the record as well.
            MeteredError error(started.error());
            const auto code = json::string(error.payload(), "code");
            {
                std::lock_guard<std::mutex> guard(lock_);
                auto it = runs_.find(runId);
                if (it != runs_.end()) it->second.fallbackError = code.value_or(kUncertainCode);
            }
            return Failure<MeteredError>{std::move(error)};
        }
    }
    // A stop that arrived while the start request was out may have reached the agent before the
    // run did, so the abort is sent now that the run is there.
    if (stopped(runId)) (void)supervisor.request("run.abort", Json{{"runId", runId}}, 30.0, run.generation);
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it != runs_.end()) it->second.fallbackReady = true;
    }
    return true;
}

// The caller must hold lock_. The lease is handed back instead of being stopped here, so that the
// caller can stop it after unlocking.
std::shared_ptr<DesktopRunLease> DesktopPublicRuntime::stopLocked(const std::string& runId) {
    auto it = runs_.find(runId);
    if (it == runs_.end()) {
        // A stop can come before the run's record exists. The id is remembered for that case, but
        // not for a run that was already released.
        if (!releasedRuns_.count(runId)) stoppedBeforeRecord_.insert(runId);
        return nullptr;
    }
    it->second.cancelled = true;
    // Its lease is no longer renewed: over at the latest once it lapsed.
    markOverLocked(it->second, dispatch::monotonicNow() + kLongestLeaseSeconds);
    return it->second.lease;
}

void DesktopPublicRuntime::settleStart(const std::string& runId) {
    std::shared_ptr<dispatch::Semaphore> out;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Moving the semaphore out makes this work once: a second call finds nothing to signal,
        // and an abort that comes later finds no start to wait for.
        if (auto it = runs_.find(runId); it != runs_.end()) out = std::move(it->second.startOut);
    }
    if (out) out->signal();
}

// Marks the run cancelled and stops its lease without sending anything to the service or the local
// agent.
void DesktopPublicRuntime::cancelLocally(const std::string& runId) {
    std::shared_ptr<DesktopRunLease> lease;
    {
        std::lock_guard<std::mutex> guard(lock_);
        lease = stopLocked(runId);
    }
    if (lease) lease->stop();
}

MeteredResult<Json> DesktopPublicRuntime::abortRun(const std::string& runId) {
    std::shared_ptr<DesktopRunLease> lease;
    std::shared_ptr<dispatch::Semaphore> startOut;
    // Nothing of the run reached the service: it was stopped before its
    // record existed (before or during its admission), or the service
    // refused the start this abort waited for.
    bool neverSent = false;
    std::int64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Must be worked out before stopLocked, which may itself add the id to
        // stoppedBeforeRecord_. In the other order an unknown id would look as if it had been
        // stopped before its start, and no abort would be sent to the service.
        neverSent = !runs_.count(runId) && (stoppedBeforeRecord_.count(runId) || admitting_.count(runId));
        lease = stopLocked(runId);
        if (auto it = runs_.find(runId); it != runs_.end()) {
            startOut = it->second.startOut;
            generation = it->second.generation;
        }
    }
    if (lease) lease->stop();
    if (startOut) {
        // The start request is out: an abort sent now could reach the
        // service before the run does. The request is answered, or given up,
        // within the call time-out.
        (void)startOut->wait(options_.callTimeoutSeconds + kStartSettleMarginSeconds);
        startOut->signal();  // for another stop waiting on the same start
        // If the record is gone once the start has settled, there is no run at the service to
        // abort.
        neverSent = !contains(runId);
    }
    if (neverSent) return stoppedBeforeItWentOut(runId, generation);

    bool fellBack = false;
    std::vector<std::string> pending;
    {
        // Read again because the wait above may have been long: the run can have moved to the
        // user's connection or gained pending calls meanwhile.
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = runs_.find(runId); it != runs_.end()) {
            fellBack = it->second.fallback;
            generation = it->second.generation;
            pending = pendingCalls(it->second);
        }
    }
    if (fellBack) {
        if (!collaborators_.supervisor) return Failure<MeteredError>{localAgentUnavailable()};
        // The agent now owns the run, so the abort goes there and not to the service. The run is
        // marked over only after the agent has answered.
        auto reply = collaborators_.supervisor->request("run.abort", Json{{"runId", runId}}, 30.0, generation);
        if (!reply) return Failure<MeteredError>{MeteredError(reply.error())};
        markOver(runId, dispatch::monotonicNow());
        return reply->is_object() ? *reply : Json::object();
    }
    auto supervisor = collaborators_.supervisor;
    // Local work is cancelled in the background, so a slow agent does not hold up the abort to the
    // service. The task captures the supervisor and copied values, not this object.
    dispatch::global(dispatch::QoS::UserInitiated).async([supervisor, runId, generation, pending] {
        if (!supervisor) return;
        (void)supervisor->request("run.abort", Json{{"runId", runId}, {"generation", generation}}, 2.0);
        for (const auto& id : pending) {
            (void)supervisor->request("abort", Json{{"invocationId", "public-" + id}}, 2.0);
        }
    });
    auto answer = call("abort", Json{{"runId", runId}}, "POST");
    // On failure the run keeps the later end time set by stopLocked, based on the longest lease.
    if (!answer) return Failure<MeteredError>{answer.error()};
    markOver(runId, dispatch::monotonicNow());  // the abort is confirmed
    // The abort is accepted, but the run has not ended yet, hence "stopping" with terminal false.
    return Json{{"runId", runId},         {"generation", generation}, {"accepted", true},
                {"status", "stopping"},   {"terminal", false},        {"events", Json::array()}};
}

HostResult<Json> DesktopPublicRuntime::abort(const std::string& runId) {
    auto result = abortRun(runId);
    if (!result) return Failure<HostError>{result.error().hostError()};
    return std::move(*result);
}

void DesktopPublicRuntime::revoke() {
    std::vector<std::string> ids;
    {
        // Every run is marked cancelled in one locked step. The aborts follow outside it, because
        // abortRun takes lock_ itself and may wait for a start.
        std::lock_guard<std::mutex> guard(lock_);
        ++revocationEpoch_;
        historyReceipts_.clear();
        for (auto& [id, r] : runs_) {
            r.cancelled = true;
            revokedRuns_.insert(id);
            ids.push_back(id);
        }
    }
    // Queued aborts do not keep the runtime alive; if it is gone when one runs, that abort is
    // skipped.
    std::weak_ptr<DesktopPublicRuntime> weak = weak_from_this();
    for (const auto& id : ids) {
        dispatch::global(dispatch::QoS::UserInitiated).async([weak, id] {
            if (auto runtime = weak.lock()) (void)runtime->abortRun(id);
        });
    }
}

}  // namespace velmora
