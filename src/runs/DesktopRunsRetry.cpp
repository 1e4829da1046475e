// Retrying a run in the sidecar under a new run id, and the conversation
// title.

#include "base/Unicode.h"
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopScheduledTasksSeam.h"
#include "runs/AcceptanceSafeIdentifier.h"
#include "runs/DesktopRuns.h"

namespace velmora {

namespace {

using Host = DesktopRunsHost;

// What a retry reply's run is bound to.
struct RetryBinding {
    // Empty when no workspace root was recorded for the old run; the new run then gets none
    // either.
    std::optional<std::string> root;
    std::optional<DesktopRuns::BrowserRun> browserRun;  // the old run's host-tool binding
};

// The new run a retry reply names: a string of 1 to 160 characters.
std::optional<std::string> retriedRunId(const Json& result) {
    auto runId = json::string(result, "runId");
    // The limit counts graphemes, not bytes, so 160 three-byte characters still pass although they
    // take 480 bytes.
    if (!runId || runId->empty() || unicode::graphemeCount(*runId) > DesktopRuns::kMaxRetryRunIdCharacters) {
        return std::nullopt;
    }
    return runId;
}

// Answers both refused ids and a failed sidecar request, so the page handles one shape for either.
Json unavailableTitle() { return Json{{"status", "unavailable"}}; }

}  // namespace

// Runs in three steps: checks on the calling thread, then a worker that copies the old run's
// bindings and waits for the sidecar, then a main-thread step that binds the new run and answers
// the page.
void DesktopRuns::retryRun(const std::string& id, const Json* args) {
    auto host = host_.lock();
    if (!host) return;
    records_.pendingStartRequests.insert(id);
    const Json request = pageArgumentObject(args);
    const std::string runId = json::string(request, "runId").value_or("");
    if (runId.empty()) {
        host->reject(id, DesktopBridgeError{"INVALID_REQUEST", "Choose the run to retry."});
        return;
    }
    // Checked before the worker is queued, so a scheduled run never reaches the sidecar from here.
    // Without a task service the check is skipped.
    if (const auto& tasks = host->scheduledTasks(); tasks && tasks->containsRun(runId)) {
        host->reject(id, DesktopBridgeError{"SCHEDULE_RUN_UNCONFIRMED",
                                            "Scheduled requests are not replayed. Inspect the original run and "
                                            "billing first."});
        return;
    }

    // Weak references keep a slow sidecar request from holding the host or the runs object alive.
    // The supervisor is captured strongly because the worker calls it directly.
    std::weak_ptr<Host> weak = host_;
    std::weak_ptr<DesktopRuns> weakRuns = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, weakRuns, supervisor = host->supervisor(), id, runId] {
        std::optional<RetryBinding> old;
        // The records are read on the main thread, and the worker blocks until that is done, which
        // is why the lambda can write to a local by reference. Run from the main thread itself,
        // this sync would deadlock. The copy is taken before the request, so later changes to the
        // old run's entries don't alter it.
        dispatch::main().sync([&] {
            auto host = weak.lock();
            auto self = weakRuns.lock();
            if (!host || !self) return;
            RetryBinding binding;
            const auto& state = self->records_;
            // A run with no entry still yields a binding, just with empty fields. That differs
            // from an empty `old`, which means the host or the runs object is gone.
            if (auto root = state.runWorkspaceRoots.find(runId); root != state.runWorkspaceRoots.end()) {
                binding.root = root->second;
            }
            if (auto run = state.browserRuns.find(runId); run != state.browserRuns.end()) binding.browserRun = run->second;
            old = std::move(binding);
        });
        if (!old) return;

        auto reply = supervisor->request("run.retry", Json{{"runId", runId}}, kSidecarTimeoutSeconds, std::nullopt,
                                         kMaxResponseBytes);
        auto host = lockOffMain(weak);
        if (!host) return;
        if (!reply) {
            host->reject(id, reply.error());
            return;
        }
        // A successful reply that is not an object becomes {}, so the lookups below find nothing
        // and the page is still resolved with an object.
        Json result = reply->is_object() ? std::move(*reply) : Json::object();
        host->runReports().rememberSelection(result);
        auto newRunId = retriedRunId(result);
        // Without a usable new id there is nothing to bind, yet the reply itself still goes to the
        // page as a success.
        if (!newRunId) {
            host->resolve(id, std::move(result));
            return;
        }
        host->runReports().rememberLastRunId(*newRunId);
        // The supervisor's generation is the fallback, read after the reply came. A named
        // generation replaces it only from 1 to kMaxGeneration: a reply with 7 binds 7 if the
        // limit allows it, while 0 or a missing field keeps the fallback.
        std::int64_t generation = supervisor->generation();
        if (auto named = json::integer(result, "generation"); named && *named >= 1 && *named <= kMaxGeneration) {
            generation = *named;
        }
        // The new run is bound like a start before the page can poll it: to
        // its generation, the old run's workspace root and, while the old
        // run's owner is still the one signed in, its host-tool binding, so
        // that its tool calls can be decided.
        onMainWith<Host>(weak, [weakRuns, id, newRunId = *newRunId, generation, old = std::move(*old),
                                    result = std::move(result)](Host& host) mutable {
            // If the runs object is gone but the host remains, the page still gets its answer,
            // without any binding.
            if (auto self = weakRuns.lock()) {
                auto& state = self->records_;
                state.runGenerations[newRunId] = generation;
                if (old.root) state.runWorkspaceRoots[newRunId] = *old.root;
                // The account is compared now, not when the retry was asked, so signing out or
                // switching accounts during the wait drops the tool binding. With nobody signed
                // in, the comparison is false.
                if (old.browserRun && host.session().authenticatedUserId() == old.browserRun->owner) {
                    state.browserRuns[newRunId] = BrowserRun{old.browserRun->conversation, old.browserRun->owner,
                                                             generation};
                }
            }
            host.resolve(id, std::move(result));
        });
    });
}

// Both ids must match their patterns before anything is sent. A refused id is answered at once and
// leaves no acceptance event, unlike a sidecar failure further down.
void DesktopRuns::generateConversationTitle(const std::string& id, const Json* args) {
    auto host = host_.lock();
    if (!host) return;
    const Json request = pageArgumentObject(args);
    auto runId = acceptanceSafeIdentifier(json::member(request, "runId"), acceptanceRunIdPattern());
    auto conversationId = acceptanceSafeIdentifier(json::member(request, "conversationId"), acceptanceIdPattern());
    if (!runId || !conversationId) {
        host->resolve(id, unavailableTitle());
        return;
    }

    std::weak_ptr<Host> weak = host_;
    dispatch::global(dispatch::QoS::Utility).async([weak, supervisor = host->supervisor(), id, runId = *runId,
                                                    conversationId = *conversationId] {
        // The host may have gone while this work was queued; leaving here spares the sidecar
        // request.
        if (weak.expired()) return;
        auto reply = supervisor->request("conversation.title",
                                         Json{{"runId", runId}, {"conversationId", conversationId}},
                                         kTitleTimeoutSeconds, std::nullopt, kMaxResponseBytes);
        // A title is a nicety: any failure is "unavailable", never an error.
        Json result = reply && reply->is_object() ? std::move(*reply) : unavailableTitle();
        // This points into `result`, so the event has to copy it before `result` is moved into the
        // answer at the end.
        const Json* usage = json::array(result, "usage");
        // A failed request records "unavailable" with 0 attempts and an empty model. An object
        // reply that lacks a status is recorded as "failed", while the page receives that reply
        // unchanged.
        const Json event = {
            {"kind", "conversation_title"},
            {"conversationId", conversationId},
            {"status", json::string(result, "status").value_or("failed")},
            {"requestAttempts", json::integer(result, "requestAttempts").value_or(0)},
            {"modelId", json::string(result, "modelId").value_or("")},
            {"runner", json::string(result, "runner").value_or("")},
            {"usage", usage ? *usage : Json::array()},
        };
        auto host = lockOffMain(weak);
        if (!host) return;
        host->runReports().recordAcceptanceEvent(event);
        host->resolve(id, std::move(result));
    });
}

}  // namespace velmora
