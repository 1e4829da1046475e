// Run tool approvals: the decision procedure and its three roads (sidecar
// events, blocking host-tool and metered-run requests, the cloud bridge).
#include <atomic>

#include "base/SystemLog.h"
#include "base/Uuid.h"
#include "interfaces/DesktopToolPermissionsHost.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopConfirmationQueueSeam.h"
#include "interfaces/DesktopRunRecordsSeam.h"
#include "permissions/DesktopApprovalPrompt.h"
#include "permissions/DesktopToolPermissions.h"

namespace velmora {

namespace {

using Mode = DesktopToolPermissionMode;

constexpr char kMainThreadOnly[] = "run approvals are main-thread only";

// Runs `decide` on the main queue and blocks the calling thread until it has
// decided. No time-out: the prompt's staleness test and the withdrawal of a
// run's prompts are what end a wait.
bool waitForDecision(std::function<void(DesktopToolPermissions::Decision)> decide) {
    struct Waiter {
        dispatch::Semaphore done;
        std::atomic<bool> allowed{false};
        std::atomic<bool> answered{false};
    };
    auto waiter = std::make_shared<Waiter>();
    dispatch::main().async([waiter, decide = std::move(decide)] {
        decide([waiter](bool allowed) {
            if (waiter->answered.exchange(true)) return;
            waiter->allowed = allowed;
            waiter->done.signal();
        });
    });
    waiter->done.wait();
    return waiter->allowed;
}

// The account session the host is signed in with now; none without one.
std::optional<DesktopAccountBridgeSeam::ResourceSession> accountSession(const DesktopToolPermissionsHost& host) {
    const auto& account = host.accountBridge();
    return account ? account->authenticatedResourceSession() : std::nullopt;
}

// "Allow and remember" allows the call either way; what could not be stored
// is not remembered, and the log says so.
void logNotRemembered(const Status& remembered) {
    systemLog(LogLevel::Warning, "An approval was given but could not be remembered: " + remembered.error().message);
}

}  // namespace

// --- A. The decision procedure -------------------------------------------------

void DesktopToolPermissions::authorizeRunTool(const std::string& runId, std::int64_t generation,
                                              const std::string& tool, const Json& input, const PromptKey& promptKey,
                                              Decision completion) {
    dispatch::requireMainThread(kMainThreadOnly);
    auto host = host_.lock();
    if (!host || !host->runRecords().validToolRun(runId, generation)) {
        completion(false);
        return;
    }
    activateForSignedIn(*host);
    const std::string run = runKey(generation, runId);
    const std::string declinedKey = run + ":" + tool;
    if (declinedToolRuns_.count(declinedKey)) {
        completion(false);
        return;
    }
    if (tool == "app_library_write") {
        auto grant = appWriteRunGrants_.find(run);
        if (grant != appWriteRunGrants_.end() && grant->second == policy_.revision()) {
            completion(true);
            return;
        }
    }
    if (policy_.shouldAutoApprove(tool, host->runRecords().workspaceRoot(runId), generation)) {
        completion(true);
        return;
    }
    std::shared_ptr<platform::Window> window = host->window();
    if (!window) {
        completion(false);
        return;
    }

    const std::int64_t revision = policy_.revision();
    // The prompt belongs to the account session it was shown in: once that
    // session ended it is withdrawn, also when the same account signed in
    // again before the queue looked (a busy main thread may delay its tick
    // past both).
    const auto session = accountSession(*host);
    std::weak_ptr<DesktopToolPermissions> weak = weak_from_this();
    auto current = [weak, runId, generation, declinedKey, revision, session] {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        return host && host->runRecords().validToolRun(runId, generation) &&
               !self->declinedToolRuns_.count(declinedKey) && self->policy_.revision() == revision &&
               accountSession(*host) == session;
    };
    auto answer = [weak, runId, generation, tool, revision, completion](platform::PromptAnswer reply) {
        auto self = weak.lock();
        if (!self) {
            completion(false);
            return;
        }
        self->answerRunPrompt(runId, generation, tool, reply.response, revision, completion);
    };
    // A key already waiting or shown: that prompt decides its own call, and
    // this one is refused.
    if (!host->confirmationQueue().enqueue(promptKey(), window, approval_prompt::approvalAlert(tool, input),
                                           std::move(current), std::move(answer))) {
        completion(false);
    }
}

// --- C. Answers ------------------------------------------------------------------

void DesktopToolPermissions::answerRunPrompt(const std::string& runId, std::int64_t generation,
                                             const std::string& tool, int response, std::int64_t revision,
                                             const Decision& completion) {
    auto host = host_.lock();
    if (!host || !host->runRecords().validToolRun(runId, generation)) {
        completion(false);
        return;
    }
    const std::string run = runKey(generation, runId);
    const std::string declinedKey = run + ":" + tool;
    auto stillAllowed = [&] {
        return !declinedToolRuns_.count(declinedKey) && host->runRecords().validToolRun(runId, generation);
    };
    if (policy_.revision() != revision) {
        // The rules changed while the prompt was up: they decide, not the
        // answer.
        completion(stillAllowed() &&
                   policy_.shouldAutoApprove(tool, host->runRecords().workspaceRoot(runId), generation));
        return;
    }
    switch (response) {
    case approval_prompt::kAllowOnce:
        completion(stillAllowed());
        return;
    case approval_prompt::kAllowAndRemember:
        if (tool == "app_library_write") {
            appWriteRunGrants_[run] = policy_.revision();
        } else {
            const bool fileTool = tool == "write" || tool == "edit";
            // This call is allowed either way; only a remembered answer
            // that was stored is remembered.
            Status remembered = applyToolPermissionMode(
                fileTool && policy_.currentMode() == Mode::ask ? Mode::workspace : Mode::full, std::nullopt);
            if (remembered && tool == "mcp") remembered = policy_.authorizeMcp();
            if (!remembered) logNotRemembered(remembered);
        }
        completion(stillAllowed());
        return;
    case approval_prompt::kStopTask:
        host->runRecords().stopRun(runId, generation, DesktopRunRecordsSeam::StopReason::prompt);
        completion(false);
        return;
    case approval_prompt::kDeny:
        declinedToolRuns_.insert(declinedKey);
        completion(false);
        return;
    default:
        // The queue ended the prompt (hidden or closed window, withdrawn):
        // only this call is refused; the next call of the tool asks again.
        completion(false);
        return;
    }
}

// --- D. Sidecar road ---------------------------------------------------------------

void DesktopToolPermissions::presentRunApproval(const std::string& tool, const std::string& toolCallId,
                                                const Json& event, const std::string& runId,
                                                std::int64_t generation) {
    dispatch::requireMainThread(kMainThreadOnly);
    auto host = host_.lock();
    if (!host) return;
    SidecarCall call{runId, generation, tool, toolCallId, json::string(event, "operationDigest").value_or(""), event};
    const std::string shownKey = runKey(generation, runId) + ":" + toolCallId;
    if (!host->runRecords().validToolRun(runId, generation)) {
        if (host->runRecords().approvalsClosed(runId, generation)) return;
        if (!shownRunApprovals_.insert(shownKey).second) return;
        refuseUnanswerable(*host, call);
        return;
    }
    if (!shownRunApprovals_.insert(shownKey).second) return;
    decideSidecarCall(std::move(call));
}

void DesktopToolPermissions::refuseUnanswerable(DesktopToolPermissionsHost& host, const SidecarCall& call) {
    // A stopped run is ended by "run.abort" (its approvals are closed). Any
    // other run that can no longer use host tools (none bound, its owner
    // signed out or the session expired, an older generation) would wait for
    // ever for an answer nobody will give: it is refused, also when the
    // prompt shown for it was withdrawn.
    if (host.runRecords().approvalsClosed(call.runId, call.generation)) return;
    sendSidecarDecision(call, false, policy_.revision(), false);
}

void DesktopToolPermissions::decideSidecarCall(SidecarCall call) {
    // The prompt's key is the shown key: one prompt per tool call.
    const std::string key = runKey(call.generation, call.runId) + ":" + call.toolCallId;
    std::weak_ptr<DesktopToolPermissions> weak = weak_from_this();
    const std::string runId = call.runId;
    const std::string tool = call.tool;
    const std::int64_t generation = call.generation;
    const Json input = call.event;
    authorizeRunTool(runId, generation, tool, input, [&key] { return key; },
                     [weak, call = std::move(call)](bool approved) {
                         if (auto self = weak.lock()) self->respondToSidecar(call, approved);
                     });
}

void DesktopToolPermissions::respondToSidecar(const SidecarCall& call, bool approved) {
    auto host = host_.lock();
    if (!host) return;
    if (!host->runRecords().validToolRun(call.runId, call.generation)) {
        refuseUnanswerable(*host, call);
        return;
    }
    sendSidecarDecision(call, approved, policy_.revision(), true);
}

void DesktopToolPermissions::sendSidecarDecision(const SidecarCall& call, bool approved, std::int64_t revision,
                                                 bool recheck) {
    auto host = host_.lock();
    if (!host) return;
    std::weak_ptr<DesktopToolPermissions> weak = weak_from_this();
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor = host->supervisor();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor, call, approved, revision, recheck] {
        enum class Next { drop, send, decideAgain };
        Next next = Next::drop;
        bool allow = approved;
        // The last word is the main thread's: the run may have ended, or the
        // rules changed, since the answer. A refusal is final: it is sent
        // whatever changed meanwhile (only a stopped or ended run hears none),
        // so a call whose prompt was withdrawn is never asked again while its
        // run waits. An approval is decided again under new rules.
        dispatch::main().sync([&] {
            auto self = weak.lock();
            auto host = self ? self->host_.lock() : nullptr;
            if (!host) return;
            if (!recheck) {
                next = Next::send;
            } else if (host->runRecords().validToolRun(call.runId, call.generation)) {
                next = !approved || self->policy_.revision() == revision ? Next::send : Next::decideAgain;
            } else if (!host->runRecords().approvalsClosed(call.runId, call.generation)) {
                // No longer valid, but not stopped: its wait still ends.
                next = Next::send;
                allow = false;
            }
        });
        if (next == Next::decideAgain) {
            dispatch::main().async([weak, call] {
                if (auto self = weak.lock()) self->decideSidecarCall(call);
            });
            return;
        }
        if (next != Next::send) return;
        const Json payload{{"runId", call.runId},
                           {"generation", call.generation},
                           {"toolCallId", call.toolCallId},
                           {"operationDigest", call.operationDigest},
                           {"toolName", call.tool},
                           {"permissionRevision", revision}};
        auto sent = supervisor->request(allow ? "run.approve" : "run.deny", payload, kSidecarTimeoutSeconds,
                                        call.generation, DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes);
        if (sent) return;
        const std::string code = sent.error().code.empty() ? "DESKTOP_AGENT_FAILED" : sent.error().code;
        dispatch::main().async([weak, code] {
            auto self = weak.lock();
            if (auto host = self ? self->host_.lock() : nullptr) host->emit(Json{{"kind", "tool_failed"}, {"code", code}});
        });
    });
}

// --- E. Blocking road ----------------------------------------------------------------

bool DesktopToolPermissions::requestRunToolAuthorization(const std::string& runId, std::int64_t generation,
                                                         const std::string& tool, const Json& input,
                                                         std::function<void(std::int64_t)> captureRevision) {
    if (dispatch::isMainThread()) return false;
    std::weak_ptr<DesktopToolPermissions> weak = weak_from_this();
    return waitForDecision([weak, runId, generation, tool, input, captureRevision](Decision decided) {
        auto self = weak.lock();
        if (!self) {
            decided(false);
            return;
        }
        // A fresh key per request: each blocking call has a prompt of its own.
        auto key = [&] { return runKey(generation, runId) + ":" + tool + ":" + uuid::makeUpperCase(); };
        self->authorizeRunTool(runId, generation, tool, input, key, [weak, captureRevision, decided](bool allowed) {
            if (allowed && captureRevision) {
                if (auto self = weak.lock()) captureRevision(self->policy_.revision());
            }
            decided(allowed);
        });
    });
}

// --- F. Cloud road -------------------------------------------------------------------

bool DesktopToolPermissions::requestCloudApproval(const std::string& tool, const Json& input,
                                                  const std::string& scope, std::function<bool()> current) {
    if (dispatch::isMainThread() || host_.expired()) return false;
    std::weak_ptr<DesktopToolPermissions> weak = weak_from_this();
    return waitForDecision([weak, tool, input, scope, current](Decision decided) {
        auto self = weak.lock();
        if (!self) {
            decided(false);
            return;
        }
        self->decideCloudCall(tool, input, scope, current, std::move(decided));
    });
}

void DesktopToolPermissions::decideCloudCall(const std::string& tool, const Json& input, const std::string& scope,
                                             const std::function<bool()>& current, Decision completion) {
    auto host = host_.lock();
    if (!host || !current || !current() || declinedCloudScopes_.count(scope)) {
        completion(false);
        return;
    }
    const std::optional<std::string> account = host->session().authenticatedUserId();
    std::shared_ptr<platform::Window> window = host->window();
    if (!account || !window) {
        completion(false);
        return;
    }
    policy_.activate(account);
    // The mode alone decides a remote call: no run, root or generation.
    if (policy_.modeAllows(tool)) {
        completion(true);
        return;
    }

    const std::int64_t revision = policy_.revision();
    std::weak_ptr<DesktopToolPermissions> weak = weak_from_this();
    // The call is still wanted, for the same account, under the same rules.
    auto holds = [weak, current, account, revision] {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        return host && current() && host->session().authenticatedUserId() == account &&
               self->policy_.revision() == revision;
    };
    auto wanted = [weak, scope, holds] {
        auto self = weak.lock();
        return self && !self->declinedCloudScopes_.count(scope) && holds();
    };
    auto answer = [weak, tool, scope, holds, completion](platform::PromptAnswer reply) {
        auto self = weak.lock();
        if (!self) {
            completion(false);
            return;
        }
        const bool stillHolds = holds();
        if (stillHolds && reply.response == approval_prompt::kAllowOnce) {
            completion(true);
            return;
        }
        if (stillHolds && reply.response == approval_prompt::kAllowAndRemember) {
            if (Status remembered = self->applyToolPermissionMode(
                    tool == "write" || tool == "edit" ? Mode::workspace : Mode::full, std::nullopt);
                !remembered) {
                logNotRemembered(remembered);
            }
            completion(true);
            return;
        }
        // Deny and Stop task decline the remote call; so does an answer that
        // came too late. A prompt the queue itself ended refuses only this
        // request.
        if (!stillHolds || reply.response != DesktopConfirmationQueueSeam::kAbortResponse) {
            self->declineCloudScope(scope);
        }
        completion(false);
    };
    if (!host->confirmationQueue().enqueue(scope + ":" + uuid::makeUpperCase(), window,
                                           approval_prompt::approvalAlert(tool, input), std::move(wanted),
                                           std::move(answer))) {
        completion(false);
    }
}

}  // namespace velmora
