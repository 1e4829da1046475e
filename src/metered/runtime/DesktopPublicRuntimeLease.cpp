// Binding client leases to runs, and fencing a run whose lease was lost.
#include "base/Dispatch.h"
#include "metered/runtime/DesktopPublicRuntime.h"

namespace velmora {

// The clock the leases are made with, so that a request time taken here can be compared with
// theirs.
std::uint64_t DesktopPublicRuntime::leaseNow() const { return options_.leaseClock(); }

// A run that is no longer known counts as stopped, so late work for it ends.
bool DesktopPublicRuntime::stopped(const std::string& runId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runs_.find(runId);
    return it == runs_.end() || it->second.cancelled;
}

// Wider than stopped(): a run whose lease was lost is fenced too, though nobody cancelled it.
bool DesktopPublicRuntime::effectsFenced(const std::string& runId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runs_.find(runId);
    return it == runs_.end() || it->second.cancelled || it->second.executionFenced;
}

bool DesktopPublicRuntime::currentLease(const std::string& runId) const {
    std::shared_ptr<DesktopRunLease> lease;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it == runs_.end() || it->second.executionFenced || !it->second.lease) return false;
        lease = it->second.lease;
    }
    // Asked after lock_ is released, so the lease is not called while the run table is locked; the
    // shared pointer keeps it alive.
    return lease->valid();
}

// Each path calls the completion once, before returning.
void DesktopPublicRuntime::renewLease(const std::string& runId, const std::string& epoch,
                                      const std::function<void(DesktopRunLease::RenewalAnswer)>& completion) {
    if (effectsFenced(runId)) {
        completion(DesktopRunLease::RenewalFailure{"TOOL_ABORTED"});
        return;
    }
    auto response = call("heartbeat", Json{{"runId", runId}, {"clientLeaseEpoch", epoch}}, "POST");
    if (response) {
        completion(std::move(*response));
        return;
    }
    const Json payload = response.error().payload();
    const auto status = json::integer(payload, "status");
    std::string code;
    // The HTTP status goes before the service's own code: 404 with another code in its payload
    // still gives run_not_found. Without either the code is empty.
    if (status == 401 || status == 403) {
        code = "session_expired";
    } else if (status == 404) {
        code = "run_not_found";
    } else {
        code = json::string(payload, "code").value_or("");
    }
    completion(DesktopRunLease::RenewalFailure{code});
}

// Success also covers answers that install nothing: a run gone or cancelled, a finished one, or a
// fenced one. A failure is returned after invalidateLease has been called for the run.
MeteredResult<void> DesktopPublicRuntime::installLease(const std::string& runId, const Json& response,
                                                        std::uint64_t requestStarted) {
    std::shared_ptr<DesktopRunLease> held;
    bool fenced = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it == runs_.end() || it->second.cancelled) return {};
        held = it->second.lease;
        fenced = it->second.executionFenced;
    }
    const auto fence = [&](const char* reason, const char* message) -> MeteredResult<void> {
        invalidateLease(runId, reason);
        return Failure<MeteredError>{MeteredError(reason, message)};
    };
    // A response whose lease is whole names its identity there; only one
    // that is not is read for the identity alone.
    const auto parameters = DesktopRunLease::parameters(response);
    const auto identity = parameters ? std::optional<std::string>(parameters->epoch) : DesktopRunLease::identity(response);
    if (json::string(response, "runId") != runId || !identity || (held && held->epoch() != *identity)) {
        return fence(DesktopRunLease::kInvalid, "Task lease response identity changed.");
    }
    // Looked at before the fence, so the end of a run is passed on even when its lease is already
    // lost.
    if (json::boolean(response, "terminal") == true || json::boolean(response, "runTerminal") == true) {
        observeRemoteTerminal(runId, response);
        return {};
    }
    if (fenced) return {};
    if (!parameters) {
        return fence(DesktopRunLease::kExpired, "Task lease is no longer active.");
    }
    if (held) {
        // Read once here: the lease is handed what was read, not the
        // response to read again.
        if (parameters->epoch == held->epoch()) {
            held->observe(*parameters, requestStarted);
            return {};
        }
        // Unreachable after the identity check above; kept as the last guard.
        return fence(DesktopRunLease::kInvalid, "Task lease changed.");
    }
    // The run holds its lease, so the lease's callbacks hold the runtime weakly; a strong pointer
    // would make a cycle.
    std::weak_ptr<DesktopPublicRuntime> weak = weak_from_this();
    auto lease = DesktopRunLease::make(
        response, requestStarted, options_.leaseClock,
        [weak, runId](const std::string& epoch, std::function<void(DesktopRunLease::RenewalAnswer)> completion) {
            auto runtime = weak.lock();
            if (!runtime) {
                // A renewal is answered even when the runtime is gone, so the lease is not left
                // waiting.
                completion(DesktopRunLease::RenewalFailure{"TOOL_ABORTED"});
                return;
            }
            runtime->renewLease(runId, epoch, completion);
        },
        [weak, runId](const std::string& reason) {
            if (auto runtime = weak.lock()) runtime->invalidateLease(runId, reason);
        },
        [weak, runId](const Json& ended) {
            if (auto runtime = weak.lock()) runtime->observeRemoteTerminal(runId, ended);
        });
    if (!lease) return fence(DesktopRunLease::kInvalid, "Task lease is unavailable.");
    bool installed = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        // lock_ was free while the lease was made, so the run is checked again. If another answer
        // installed one first, that stays and this one is stopped.
        if (it != runs_.end() && !it->second.cancelled && !it->second.executionFenced && !it->second.lease) {
            it->second.lease = lease;
            // Live under its lease, whatever an unknown start outcome assumed.
            it->second.over.reset();
            it->second.expires.reset();
            installed = true;
        }
    }
    if (installed) {
        lease->start();
    } else {
        lease->stop();
    }
    return {};
}

void DesktopPublicRuntime::invalidateLease(const std::string& runId, const std::string& reason) {
    Run copy;
    bool alreadyNotified = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it == runs_.end()) return;
        Run& r = it->second;
        // The first reason wins.
        if (r.cancelled || r.fallback || r.leaseFailure) return;
        r.leaseFailure = reason;
        r.executionFenced = true;
        markOverLocked(r, dispatch::monotonicNow());
        // Read and set in one locked step, so a run whose loss was already announced is not
        // announced again.
        alreadyNotified = r.fenceNotified;
        r.fenceNotified = true;
        copy = r;
    }
    // From here the copy is used without lock_, so the callbacks may call back into the runtime
    // without a deadlock.
    if (copy.lease) copy.lease->stop();
    if (!alreadyNotified) collaborators_.onLeaseLost(runId, copy.generation);
    cancelPendingInvocations(copy);
    if (!copy.serverEnded) {
        std::weak_ptr<DesktopPublicRuntime> weak = weak_from_this();
        // Sent from a global queue, so the caller does not wait for the service; the answer is
        // ignored, since the run is over on this side already. A run the service ended needs no
        // abort.
        dispatch::global(dispatch::QoS::UserInitiated).async([weak, runId] {
            if (auto runtime = weak.lock()) (void)runtime->call("abort", Json{{"runId", runId}}, "POST");
        });
    }
}

}  // namespace velmora
