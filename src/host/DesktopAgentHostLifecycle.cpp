// Sidecar generations: start-up stages and retries, lifecycle events, restart
// from the menu, termination, ordered shutdown and renderer loss.
//
// Background steps capture the supervisor (and whatever else they call)
// strongly and the host weakly, and test `weak.expired()` instead of locking
// it: a start-up stage can block its thread for seconds, and the host must
// never be kept alive, or released, off the main queue by it.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "host/DesktopAgentHost.h"
#include "platform/WebView.h"

namespace velmora {

namespace {

using Host = DesktopAgentHost;
using Supervisor = DesktopAgentSidecarSupervisorSeam;

// A start-up failure is retried only when its code is in this list; a failure with another code
// ends the generation on the first attempt.
constexpr std::string_view kTransientStartupCodes[] = {"IPC_UNAVAILABLE", "IPC_REQUEST_FAILED",
                                                       "IPC_RESPONSE_INVALID", "IPC_WRITE_FAILED", "IPC_TIMEOUT"};

// How long the cloud bridge waits for the main queue to read the authority.
constexpr double kCloudAuthorityHopSeconds = 5;

bool isTransientStartupCode(std::string_view code) {
    return std::find(std::begin(kTransientStartupCodes), std::end(kTransientStartupCodes), code) !=
           std::end(kTransientStartupCodes);
}

// Events, stage records, the retry decision and the credential status all take their code from
// here, so one failure carries the same code in each of them.
std::string bridgeCode(const HostError& error) { return Host::errorPayload(error).first; }

// Whole milliseconds, rounded down and never negative: 1.2349 seconds give 1234, and a start time
// that lies ahead of the clock gives 0.
std::int64_t elapsedMs(double startedSeconds) {
    double elapsed = (dispatch::monotonicNow() - startedSeconds) * 1000.0;
    return elapsed > 0 ? static_cast<std::int64_t>(elapsed) : 0;
}

// Rounds instead of cutting off, so a product that lands just under a whole number because of
// floating point does not lose a millisecond: 0.25 gives 250.
std::int64_t millis(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

// Without a generation the member is left out altogether, and applySupervisorEvent then counts the
// event as belonging to the current generation.
Json failedEvent(const char* kind, std::optional<std::int64_t> generation, const HostError& error) {
    Json event{{"kind", kind}};
    if (generation) event["generation"] = *generation;
    event["code"] = bridgeCode(error);
    return event;
}

}  // namespace

void DesktopAgentHost::onMainWithHost(const std::weak_ptr<Host>& weak, std::function<void(Host&)> work) {
    onMainWith<Host>(weak, std::move(work));
}

std::shared_ptr<DesktopAgentHost> DesktopAgentHost::lockOffMain(const std::weak_ptr<Host>& weak) {
    // The qualification is needed: inside the class the plain name finds this static member, which
    // hides the namespace's template.
    return velmora::lockOffMain<Host>(weak);
}

// The work has to land on the main thread. handleSupervisorEvent sends an event back here when it
// is called on another thread, so running it elsewhere would pass the event round without end.
void DesktopAgentHost::raise(const std::weak_ptr<Host>& weak, Json event) {
    onMainWithHost(weak, [event = std::move(event)](Host& host) { host.handleSupervisorEvent(event); });
}

// --- Start-up -------------------------------------------------------------

void DesktopAgentHost::start() {
    emit(Json{{"kind", "desktop_app_started"}});
    if (scheduledTasks_) scheduledTasks_->start();
    // Cleared before the bridge is created, because the bridge's completion reads this flag to
    // decide whether it may start the bridge at once.
    state_.sidecarReady = false;
    beginCloudBridgeInitialization();
    if (automaticUpdateTask_) automaticUpdateTask_->cancel();
    updriftUpdater_->start();

    std::weak_ptr<Host> weak = weak_from_this();
    auto supervisor = supervisor_;
    // Holds the host weakly and the supervisor strongly, so a launch that waits for the window
    // does not keep the host alive.
    auto launch = [weak, supervisor] {
        dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor] {
            if (weak.expired()) return;
            auto started = supervisor->start();
            if (!started) {
                // The generation is read after start() has returned, so the event names the one in
                // force by then; applySupervisorEvent drops an event whose number is not the
                // current one.
                raise(weak, failedEvent("sidecar_failed", supervisor->generation(), started.error()));
                return;
            }
            // Runs on this same worker thread, which the stages may block for several time limits
            // in a row. Attempt 0 is the first run, before any retry.
            initializeGeneration(weak, supervisor, supervisor->generation(), 0);
        });
    };
    // The page needs no sidecar for its first paint, and the window showing
    // needs every processor it can get: the launch waits for the window
    // (which the shell gives a bound). A quit meanwhile launches nothing.
    if (!shellServices_.afterWindowShown) {
        launch();
        return;
    }
    shellServices_.afterWindowShown([weak, launch] {
        auto host = weak.lock();
        if (host && !host->state_.shuttingDown) launch();
    });
}

// Runs the start-up stages of one generation in order, on a background thread. ipc_health and
// runtime_descriptor must succeed: a failure there ends in a retry or in sidecar_failed.
// credential_hydrate and sandbox_health only lower what is reported, and the run still reaches
// finishGeneration. Host state is touched only by work posted to the host, since this thread never
// locks it.
void DesktopAgentHost::initializeGeneration(const std::weak_ptr<Host>& weak,
                                            const std::shared_ptr<Supervisor>& supervisor, std::int64_t generation,
                                            int attempt) {
    // Times and records one stage; its failure is passed on.
    auto stage = [&](const char* name, const std::function<HostResult<void>()>& body) -> HostResult<void> {
        const double started = dispatch::monotonicNow();
        // The start is recorded as an entry of its own before the body runs, so a stage that hangs
        // still shows in the history.
        onMainWithHost(weak, [name, generation](Host& host) {
            host.appendStartupStage(Json{{"stage", name},
                                         {"state", "started"},
                                         {"timeoutMs", millis(kStartupStageTimeoutSeconds)},
                                         {"generation", generation}},
                                    kMaxStartupStageRecords);
        });
        auto result = body();
        // Measured before the closing record is posted, so time spent waiting for the main queue
        // is not counted as part of the stage.
        const std::int64_t elapsed = elapsedMs(started);
        Json record{{"stage", name}};
        if (result) {
            record["state"] = "complete";
        } else {
            record["state"] = "failed";
            record["code"] = bridgeCode(result.error());
        }
        record["elapsedMs"] = elapsed;
        record["generation"] = generation;
        onMainWithHost(weak, [record = std::move(record)](Host& host) mutable {
            host.appendStartupStage(std::move(record), kMaxStartupStageRecords);
        });
        return result;
    };

    // The two required stages.
    auto required = stage("ipc_health", [&]() { return supervisor->waitUntilReady(kStartupStageTimeoutSeconds); });
    if (required) {
        // Skipped when ipc_health failed, so the error handled below is that of the first stage to
        // fail. Only the success of the request counts; the descriptor itself is not kept.
        required = stage("runtime_descriptor", [&]() -> HostResult<void> {
            auto reply =
                supervisor->request("runtime.descriptor", Json::object(), kStartupStageTimeoutSeconds, generation);
            if (!reply) return Failure<HostError>{reply.error()};
            return {};
        });
    }
    if (!required) {
        // While a retry is armed no failure is raised. Raising one would set failedGeneration,
        // startupWanted would turn false, and the retry would give up when its timer fires.
        if (scheduleStartupRetry(weak, supervisor, generation, attempt, required.error())) return;
        raise(weak, failedEvent("sidecar_failed", generation, required.error()));
        return;
    }

    // Credential readiness: the owner authority is prepared on a utility
    // thread (it enters the owner-configuration queue itself); this thread
    // waits for it at most the stage's limit and never reads a late answer.
    std::string credentialStatus = "unconfigured";
    auto hydrated = stage("credential_hydrate", [&]() -> HostResult<void> {
        struct Slot {
            std::mutex lock;
            std::optional<HostResult<std::string>> result;
        };
        // The slot and the semaphore are shared with the worker because it can outlive the wait.
        // After a timeout this function goes on and returns, and the late worker still has a valid
        // place to write to and signal.
        auto slot = std::make_shared<Slot>();
        auto done = std::make_shared<dispatch::Semaphore>(0);
        dispatch::global(dispatch::QoS::Utility).async([supervisor, generation, slot, done] {
            auto result = supervisor->prepareOwnerAuthority(generation);
            {
                // The result is stored before the signal, so a wait that succeeds always finds it
                // filled in.
                std::lock_guard<std::mutex> guard(slot->lock);
                slot->result.emplace(std::move(result));
            }
            done->signal();
        });
        if (!done->wait(kStartupStageTimeoutSeconds)) {
            // The code of this error matters: it is compared below to tell an answer that has not
            // come yet from one that was a failure.
            return fail("CREDENTIAL_HYDRATE_TIMEOUT", "Credential readiness is unconfirmed.");
        }
        std::lock_guard<std::mutex> guard(slot->lock);
        if (!*slot->result) return Failure<HostError>{slot->result->error()};
        credentialStatus = slot->result->value();
        return {};
    });
    if (!hydrated) {
        // A timeout proves nothing about the credentials, so it is reported as unconfirmed; every
        // other failure asks the user to sign in again.
        credentialStatus = bridgeCode(hydrated.error()) == "CREDENTIAL_HYDRATE_TIMEOUT" ? "unconfirmed"
                                                                                        : "reauth_required";
    }

    // The shell sandbox's report; a failure only leaves it unknown.
    Json sandbox = Json::object();
    (void)stage("sandbox_health", [&]() -> HostResult<void> {
        // On a failure or a reply that is not an object, the report stays an empty object, which
        // finishGeneration reads as not ready and without an image digest.
        auto reply = supervisor->request("sandbox.health", Json::object(), kStartupStageTimeoutSeconds, generation);
        if (!reply) return Failure<HostError>{reply.error()};
        if (reply->is_object()) sandbox = std::move(*reply);
        return {};
    });

    onMainWithHost(weak, [generation, credentialStatus, sandbox = std::move(sandbox)](Host& host) {
        host.finishGeneration(generation, credentialStatus, sandbox);
    });
}

// Returns true when a retry is armed, and the caller must then not report the failure. Attempts 0
// to 2 may be followed by another, so a generation gets at most four runs: if run 0 fails with
// IPC_TIMEOUT, run 1 follows after kStartupRetryDelays[0]; if run 3 fails, the answer is false and
// sidecar_failed is raised.
bool DesktopAgentHost::scheduleStartupRetry(const std::weak_ptr<Host>& weak,
                                            const std::shared_ptr<Supervisor>& supervisor, std::int64_t generation,
                                            int attempt, const HostError& error) {
    // Also keeps the index into kStartupRetryDelays within its first three entries.
    if (attempt < 0 || attempt > 2) return false;
    const std::string code = bridgeCode(error);
    if (!isTransientStartupCode(code)) return false;
    const double delay = kStartupRetryDelays[attempt];

    // The timer is armed before the record is posted, so the history never
    // shows a retry that is not scheduled yet.
    dispatch::global(dispatch::QoS::Utility).asyncAfter(delay, [weak, supervisor, generation, attempt] {
        if (weak.expired()) return;
        bool wanted = false;
        // State is read on the main queue, and the locked host is let go there too. The
        // synchronous hop is possible because the timer fires on a global queue; from the main
        // thread it would wait for itself.
        dispatch::main().sync([&] {
            auto host = weak.lock();
            // The delay leaves time for a quit, a newer generation, a reported failure or a
            // generation that became ready after all; each of them makes the retry pointless.
            wanted = host && host->startupWanted(generation) && host->state_.agentStatus != "ready";
        });
        if (wanted) initializeGeneration(weak, supervisor, generation, attempt + 1);
    });
    onMainWithHost(weak, [generation, attempt, delay, code](Host& host) {
        // Checked again on arrival, so no retry is recorded for a generation that was replaced or
        // failed in the meantime.
        if (!host.startupWanted(generation)) return;
        host.appendStartupStage(Json{{"stage", "startup_retry"},
                                     {"state", "scheduled"},
                                     {"attempt", attempt + 1},
                                     {"delayMs", millis(delay)},
                                     {"code", code},
                                     {"generation", generation}},
                                kMaxStartupStages);
    });
    return true;
}

// True while results for this generation still matter: no shutdown has begun, the supervisor has
// not moved on, and the generation has not been marked as failed. Reads host state, so it is
// called on the main queue.
bool DesktopAgentHost::startupWanted(std::int64_t generation) const {
    return !state_.shuttingDown && supervisor_->generation() == generation && state_.failedGeneration != generation;
}

void DesktopAgentHost::finishGeneration(std::int64_t generation, const std::string& credentialStatus,
                                        const Json& sandbox) {
    // The stages may have taken long enough for the generation to be replaced or marked as failed;
    // a late result must not change the state of its successor.
    if (!startupWanted(generation)) return;
    // What the sidecar reported itself through runtime_stage outranks the status this start-up run
    // worked out. Hydration is tested first because it may follow a failed recovery in the same
    // generation, in which case both fields hold the same number.
    if (state_.credentialHydratedGeneration == generation) {
        state_.credentialStatus = "configured";
    } else if (state_.credentialRecoveryFailedGeneration == generation) {
        state_.credentialStatus = "reauth_required";
    } else {
        state_.credentialStatus = credentialStatus;
    }
    // A missing or non-boolean member counts as not ready.
    state_.shellSandboxReady = json::boolean(sandbox, "ready").value_or(false);
    state_.shellSandboxImageDigest = json::string(sandbox, "imageDigest");
    // On the main thread the event is applied before this call returns, so sidecarReady is already
    // set when the bridge starts on the next line.
    handleSupervisorEvent(Json{{"kind", "sidecar_ready"}, {"generation", generation}});
    // If the bridge does not exist yet, its creation finds sidecarReady set and starts it then.
    if (cloudBridge_) cloudBridge_->start();
}

// Keeps the newest records: with a bound of 3, a fourth record pushes out the oldest one.
void DesktopAgentHost::appendStartupStage(Json record, std::size_t bound) {
    auto& stages = state_.startupStages;
    stages.push_back(std::move(record));
    if (stages.size() > bound) {
        stages.erase(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(stages.size() - bound));
    }
}

void DesktopAgentHost::beginCloudBridgeInitialization() {
    if (!configuredCloudOrigin() || !components_.cloudBridge) return;
    // Each creation takes a new number and compares it once the bridge is built. If this one took
    // 4 and a shutdown has since raised the counter to 5, the finished bridge is stopped instead
    // of installed.
    const std::int64_t epoch = ++state_.cloudBridgeEpoch;
    std::weak_ptr<Host> weak = weak_from_this();

    // The bridge's callbacks hold the host weakly.
    DesktopCloudBridgeSeam::Arguments arguments;
    arguments.origin = *configuredCloudOrigin();
    arguments.supervisor = supervisor_;
    arguments.applicationSupport = applicationSupportURL_;
    arguments.networkConfiguration = accountNetwork_;
    // The authority hop waits for the main queue a bounded time: a stalled
    // main thread leaves the bridge with the no-workspace authority (its
    // calls then fail their checks) instead of a blocked worker.
    arguments.nativeAuthority = [weak] {
        Json authority;
        (void)dispatch::main().syncWithin(kCloudAuthorityHopSeconds, [&] {
            if (auto host = weak.lock()) authority = host->session().authority();
        });
        // A default Json is null, so a hop that did not run in time and a host that is already
        // gone both end in the fallback below.
        if (authority.is_object()) return authority;
        return Json{{"sessionId", ""}, {"mode", "chat"}, {"workspace", nullptr}};
    };
    // The approval hop: a bridge worker waits, without a time limit, for the
    // decision made on the main thread (the still-current check withdraws the
    // question once the call is stale). Never on the main thread, and the
    // host is not kept alive while the user decides.
    arguments.nativeApproval = [weak](const std::string& tool, const Json& input, const std::string& scope,
                                      std::function<bool()> current) {
        // The decision is made on the main thread, so waiting here on that thread would block the
        // answer being waited for. False refuses the call.
        if (dispatch::isMainThread()) return false;
        // Only the permissions object is carried out of the block. The host reference ends with
        // the block, before the wait of unknown length begins.
        std::shared_ptr<DesktopToolPermissionsSeam> permissions;
        {
            auto host = lockOffMain(weak);
            if (!host) return false;
            permissions = host->toolPermissions_;
        }
        return permissions->requestCloudApproval(tool, input, scope, std::move(current));
    };
    arguments.emit = [weak](const Json& event) {
        if (auto host = lockOffMain(weak)) host->emit(event);
    };

    auto factory = components_.cloudBridge;
    // The bridge is built off the main thread from copied arguments and a copied factory, then
    // handed back to the main queue, where the epoch and the host's state are read.
    dispatch::global(dispatch::QoS::Utility).async([weak, epoch, factory, arguments = std::move(arguments)]() mutable {
        if (weak.expired()) return;
        std::shared_ptr<DesktopCloudBridgeSeam> bridge = factory(std::move(arguments));
        dispatch::main().async([weak, epoch, bridge] {
            auto host = weak.lock();
            if (!host || host->state_.cloudBridgeEpoch != epoch) {
                if (bridge) bridge->stop();  // overtaken by a newer creation or a shutdown
                return;
            }
            if (!bridge) {
                host->emit(Json{{"kind", "desktop_cloud_unavailable"}, {"code", "DESKTOP_CLOUD_UNAVAILABLE"}});
                return;
            }
            host->setCloudBridge(bridge);
            if (auto view = host->state_.webView.lock()) bridge->attach(view);
            // Bridge creation and sidecar start-up finish in either order. If the sidecar was
            // first, the bridge is started here; otherwise finishGeneration starts it.
            if (host->state_.sidecarReady) bridge->start();
        });
    });
}

void DesktopAgentHost::handleSpaceSyncAction(const std::string& id, const Json* args) {
    // Copied before the hop, because the pointer need not outlive this call.
    Json action = firstObject(args);
    std::weak_ptr<Host> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, id, action = std::move(action)] {
        auto host = lockOffMain(weak);
        if (!host) return;
        // Looked up when the action runs and not when it was requested, so a bridge installed in
        // between is used.
        auto bridge = host->cloudBridge();
        if (!bridge) {
            host->reject(id, DesktopBridgeError{"DESKTOP_OFFLINE", "This Mac is not connected to Cloud."});
            return;
        }
        host->answer(id, bridge->spaceSyncAction(action));
    });
}

// --- Lifecycle events -----------------------------------------------------

void DesktopAgentHost::handleSupervisorEvent(const Json& event) {
    // On the main thread the event is applied synchronously, and finishGeneration relies on that;
    // from another thread it is queued and the caller goes on before it takes effect.
    if (!dispatch::isMainThread()) {
        raise(weak_from_this(), event);
        return;
    }
    applySupervisorEvent(event);
}

// The single place where supervisor events change the sidecar state. Fields are updated first,
// then the scheduled tasks are told, then the event is emitted, so whoever receives it finds the
// new state in place. Main thread only.
void DesktopAgentHost::applySupervisorEvent(const Json& event) {
    const std::int64_t g = json::integer(event, "generation").value_or(supervisor_->generation());
    // Drops events of another generation: with the supervisor at 4, a late sidecar_failed of 3
    // must not mark the new sidecar as unavailable.
    if (g != supervisor_->generation()) return;
    const std::string kind = json::string(event, "kind").value_or("");
    HostState& s = state_;
    // Once keys are hydrated, the generation has failed or shutdown has begun, later credential
    // stages no longer change the credential status.
    auto untouchable = [&] {
        return s.shuttingDown || s.failedGeneration == g || s.credentialHydratedGeneration == g;
    };

    if (kind == "owner_models_changed") {
        if (!s.shuttingDown && s.failedGeneration != g && s.sidecarReady) {
            // Emitted directly and not applied as an event: the sidecar is ready already, and only
            // the listeners need to hear it again.
            emit(Json{{"kind", "sidecar_ready"}, {"generation", g}});
        }
        return;
    }
    if (kind == "runtime_stage") {
        // Recorded before the shutdown test further down, so stages that arrive during a quit
        // still enter the history. A runtime_stage event itself is not emitted.
        appendStartupStage(event, kMaxStartupStages);
        const auto stage = json::string(event, "stage");
        const auto stageState = json::string(event, "state");
        // An absent member is an empty optional, which never equals a string, so an incomplete
        // event matches neither case.
        if (stage == std::string("credential_recovery") && stageState == std::string("failed") && !untouchable()) {
            s.credentialRecoveryFailedGeneration = g;
            s.credentialStatus = "reauth_required";
        }
        if (stage == std::string("credential_ipc_hydrate") && stageState == std::string("complete") &&
            !untouchable()) {
            s.credentialHydratedGeneration = g;
            s.credentialStatus = "configured";
            // Readiness has been announced already in this case, so it is repeated now that the
            // status has changed. If the sidecar is not ready yet, finishGeneration picks up the
            // hydrated generation instead.
            if (s.sidecarReady) emit(Json{{"kind", "sidecar_ready"}, {"generation", g}});
        }
        return;
    }
    // During a shutdown only the stop is still applied; a late ready or restarted event would
    // otherwise undo the stopped state.
    if (s.shuttingDown && kind != "sidecar_stopped") return;
    // A failure is final for its generation; only a new generation can become ready again.
    if (kind == "sidecar_ready" && s.failedGeneration == g) return;

    if (kind == "sidecar_started") {
        // Work handed to the previous sidecar process cannot be finished by the new one, and
        // approvals claimed for it must not carry over.
        if (scheduledTasks_) scheduledTasks_->interruptDispatched();
        clearAutomaticApprovalClaims();
        s.sidecarReady = false;
        s.agentStatus = "starting";
    } else if (kind == "sidecar_ready") {
        s.sidecarReady = true;
        s.agentStatus = "ready";
        // The last error stays visible through starting and restarting, and is cleared once the
        // sidecar is ready.
        s.lastErrorCode.reset();
    } else if (kind == "sidecar_restarted") {
        if (scheduledTasks_) scheduledTasks_->interruptDispatched();
        clearAutomaticApprovalClaims();
        s.sidecarReady = false;
        s.shellSandboxReady = false;
        s.agentStatus = "restarting";
    } else if (kind == "sidecar_failed" || kind == "sidecar_restart_failed") {
        if (scheduledTasks_) scheduledTasks_->interruptDispatched();
        // From here startupWanted is false for this generation, which ends a pending retry and
        // discards late stage results.
        s.failedGeneration = g;
        s.sidecarReady = false;
        s.shellSandboxReady = false;
        s.agentStatus = "unavailable";
        s.lastErrorCode = json::string(event, "code").value_or("SIDECAR_FAILED");
    } else if (kind == "sidecar_stopped") {
        s.sidecarReady = false;
        s.shellSandboxReady = false;
        // A stop that is part of a restart is shown as restarting; a stop for another reason, or
        // without one, as unavailable.
        s.agentStatus = json::string(event, "reason") == std::string("restarting") ? "restarting" : "unavailable";
    }

    if (scheduledTasks_) {
        // Runs for every event that gets this far, so the tasks' availability follows sidecarReady
        // without each branch having to report it.
        scheduledTasks_->setAvailability(session_->authenticatedUserId(), s.sidecarReady && !s.shuttingDown, std::nullopt);
    }
    emit(event);

    if (kind == "sidecar_restarted") {
        std::weak_ptr<Host> weak = weak_from_this();
        auto supervisor = supervisor_;
        // The restarted sidecar has to pass the same stages as the first one, again from attempt
        // 0. A sidecar_started event needs no such step, because start() runs the stages itself.
        dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor, g] {
            if (!weak.expired()) initializeGeneration(weak, supervisor, g, 0);
        });
    }
}

void DesktopAgentHost::restartSidecarFromNativeMenu() {
    // The bridge is stopped before the sidecar goes away; finishGeneration starts it again once a
    // generation is ready.
    if (cloudBridge_) cloudBridge_->stop();
    std::weak_ptr<Host> weak = weak_from_this();
    auto supervisor = supervisor_;
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor] {
        if (weak.expired()) return;
        auto restarted = supervisor->restart();
        // Only a failure is raised here. After a success the stages are run by the handling of
        // sidecar_restarted.
        if (!restarted && !weak.expired()) {
            raise(weak, failedEvent("sidecar_restart_failed", supervisor->generation(), restarted.error()));
        }
    });
}

// The body runs with the lock held. It must not call this method or clearAutomaticApprovalClaims,
// as the mutex is not recursive and the thread would wait for itself.
void DesktopAgentHost::withAutomaticApprovalClaims(const std::function<void(std::set<std::string>&)>& body) {
    std::lock_guard<std::mutex> guard(automaticApprovalLock_);
    body(automaticApprovalClaims_);
}

void DesktopAgentHost::clearAutomaticApprovalClaims() {
    std::lock_guard<std::mutex> guard(automaticApprovalLock_);
    automaticApprovalClaims_.clear();
}

// --- Termination ----------------------------------------------------------

void DesktopAgentHost::prepareForTermination(std::function<void()> completion) {
    auto webView = state_.webView.lock();
    // Without a web view there are no cookies to flush, and the completion runs before this call
    // returns.
    if (!webView) {
        if (completion) completion();
        return;
    }
    // Confined to the main queue: the completion runs at most once.
    struct Once {
        bool finished = false;
        std::function<void()> completion;
    };
    auto once = std::make_shared<Once>();
    once->completion = std::move(completion);
    auto finish = [once] {
        if (once->finished) return;
        once->finished = true;
        // Moved out before the call, so whatever the completion captured is released after it has
        // run, even though the timer still holds the shared record.
        auto done = std::move(once->completion);
        if (done) done();
    };
    // The flush and the timer race, and the first to arrive completes. Both go through the main
    // queue, so the finished flag needs no lock.
    webView->flushCookies([finish] { dispatch::main().async(finish); });
    dispatch::main().asyncAfter(kCookieFlushTimeoutSeconds, finish);
}

void DesktopAgentHost::beginOrderedShutdown(std::function<void()> completion) {
    // A repeated call does not wait for the first: its completion runs at once, possibly while the
    // sidecar is still being stopped.
    if (state_.shuttingDown) {
        if (completion) completion();
        return;
    }
    // A ready update is not installed by this quit; only a quit that goes on
    // cancels it.
    if (updriftUpdater_->state() == "ready") updriftUpdater_->cancel();
    // Set before anything is stopped, so events caused by the stopping are already treated as part
    // of a shutdown.
    state_.shuttingDown = true;
    emit(Json{{"kind", "desktop_app_stopping"}, {"reason", "quit"}, {"terminal", "interrupted"}});
    if (scheduledTasks_) {
        scheduledTasks_->interruptDispatched();
        scheduledTasks_->stop();
    }
    if (auto task = std::exchange(automaticUpdateTask_, nullptr)) task->cancel();
    enterStoppedState();

    std::weak_ptr<Host> weak = weak_from_this();
    // Stopping the supervisor can block, so it runs off the main thread. The supervisor and the
    // credential store are held strongly because the host may be gone before the work is done.
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([weak, supervisor = supervisor_, credentials = credentialStore_,
                completion = std::move(completion)]() mutable {
            if (!weak.expired()) supervisor->stop();
            // The session's keys are dropped after the sidecar has been stopped, in the same order
            // as in stop().
            credentials->clearSessionUserApiKeys();
            dispatch::main().async([completion = std::move(completion)] {
                if (completion) completion();
            });
        });
}

// The synchronous counterpart of beginOrderedShutdown: the supervisor is stopped on the calling
// thread, before this returns. It may follow an ordered shutdown, and then repeats the stopping
// but not the event.
void DesktopAgentHost::stop() {
    // After the ordered shutdown of a quit the stop has been told already.
    const bool announced = std::exchange(state_.shuttingDown, true);
    if (scheduledTasks_) {
        scheduledTasks_->interruptDispatched();
        scheduledTasks_->stop();
    }
    if (auto task = std::exchange(automaticUpdateTask_, nullptr)) task->cancel();
    if (!announced) emit(Json{{"kind", "desktop_app_stopping"}});
    enterStoppedState();
    supervisor_->stop();
    credentialStore_->clearSessionUserApiKeys();
}

void DesktopAgentHost::enterStoppedState() {
    clearAutomaticApprovalClaims();
    // Makes a bridge creation still in progress stale, so its bridge is stopped on arrival instead
    // of being installed after the stop.
    ++state_.cloudBridgeEpoch;
    state_.sidecarReady = false;
    state_.agentStatus = "unavailable";
    if (cloudBridge_) cloudBridge_->stop();
}

void DesktopAgentHost::handleRendererProcessTerminated() {
    if (scheduledTasks_) {
        scheduledTasks_->rendererDidTerminate();
        scheduledTasks_->interruptDispatched();
    }
    // Set here directly, since losing the renderer is not a supervisor event and the sidecar may
    // still be running.
    state_.lastErrorCode = "RENDERER_PROCESS_TERMINATED";
    state_.agentStatus = "restarting";
    emit(Json{{"kind", "renderer_process_terminated"},
              {"code", "RENDERER_PROCESS_TERMINATED"},
              {"terminal", "interrupted"}});

    std::weak_ptr<Host> weak = weak_from_this();
    auto supervisor = supervisor_;
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor] {
        if (!weak.expired()) {
            // The sidecar moves to a new generation, so events still under way for the old one no
            // longer match and are dropped.
            auto rotated = supervisor->rotateGeneration();
            // No generation: the failure belongs to whatever is current.
            if (!rotated && !weak.expired()) raise(weak, failedEvent("sidecar_failed", std::nullopt, rotated.error()));
        }
        // Posted whether or not the rotation succeeded: the window needs a working page even when
        // the agent is unavailable.
        onMainWithHost(weak, [](Host& host) {
            if (host.onReloadRenderer_) host.onReloadRenderer_();
        });
    });
}

}  // namespace velmora
