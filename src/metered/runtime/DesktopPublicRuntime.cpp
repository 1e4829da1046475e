/*
 * Keeps the table of metered runs and carries their requests to the account service. The make
 * functions put defaults in place of several absent collaborators, so later code can call those
 * without checking. Run state is guarded by lock_: methods ending in "Locked" expect the caller to
 * hold it, while observers and lease checks run outside it. A run that is over stays as a record
 * for a while, and once released its id remains barred from admission. call() blocks a background
 * thread while the main queue sends the request, and turns each outcome into a JSON object or a
 * MeteredError.
 */
#include "metered/runtime/DesktopPublicRuntime.h"

#include <algorithm>

#include "base/Dispatch.h"

namespace velmora {

MeteredError MeteredError::account(Json payload) {
    MeteredError error;
    if (!payload.is_object()) payload = Json::object();
    // Code and message are read before the payload is moved away below. A payload that was not an
    // object has become an empty one, so both end up empty.
    error.code = json::string(payload, "code").value_or("");
    error.message = json::string(payload, "message").value_or("");
    error.accountPayload = std::move(payload);
    return error;
}

// An account failure is handed on whole. Any other error keeps its message but is shown under
// "SERVICE_UNAVAILABLE", whatever its own code is.
Json MeteredError::payload() const {
    if (accountPayload) return *accountPayload;
    return Json{{"code", "SERVICE_UNAVAILABLE"}, {"message", message}};
}

// Absent tools answer with an error object and absent approval refuses. `request` gets no default
// here although call() invokes it unchecked, so the caller must supply it.
std::shared_ptr<DesktopPublicRuntime> DesktopPublicRuntime::make(Collaborators collaborators, Options options) {
    if (!collaborators.browser) {
        collaborators.browser = [](const std::string&, const std::string&, std::int64_t, const Json&) {
            return Json{{"error", "browser_unavailable"}};
        };
    }
    if (!collaborators.library) {
        collaborators.library = [](const std::string&, const std::string&, std::int64_t, const Json&) {
            return Json{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}};
        };
    }
    if (!collaborators.approval) {
        collaborators.approval = [](const std::string&, std::int64_t, const std::string&, const Json&) { return false; };
    }
    // Noted before the empty observer is filled in, because afterwards `observe` is always set.
    // phase() uses the flag to avoid building events nobody receives.
    const bool observed = static_cast<bool>(collaborators.observe);
    if (!observed) collaborators.observe = [](const Json&) {};
    if (!collaborators.onLeaseLost) collaborators.onLeaseLost = [](const std::string&, std::int64_t) {};
    if (!options.transport) options.transport = [] { return DesktopLocalTransport::load(); };
    if (!options.leaseClock) options.leaseClock = &DesktopRunLease::systemClock;
    auto runtime = std::make_shared<DesktopPublicRuntime>(Private{}, std::move(collaborators), std::move(options));
    runtime->observed_ = observed;
    return runtime;
}

std::shared_ptr<DesktopPublicRuntime> DesktopPublicRuntime::make(Collaborators collaborators) {
    return make(std::move(collaborators), Options{});
}

std::shared_ptr<DesktopPublicRuntime> DesktopPublicRuntime::make(DesktopPublicRuntimeSeam::Arguments arguments) {
    Collaborators c;
    std::shared_ptr<DesktopAccountBridgeSeam> account = std::move(arguments.account);
    // The closure shares ownership of the account bridge, so the bridge lives as long as the
    // request function. Without a bridge the completion is still called, at once, so the waiting
    // call() gets an answer instead of timing out.
    c.request = [account](Json request, std::function<void(DesktopAccountBridgeSeam::Answer)> completion) {
        if (!account) {
            completion(Failure<Json>{Json{{"code", "SERVICE_UNAVAILABLE"}, {"message", "Account service is unavailable."}}});
            return;
        }
        account->request(std::move(request), std::move(completion));
    };
    c.supervisor = std::move(arguments.supervisor);
    c.approval = std::move(arguments.approval);
    c.skill = std::move(arguments.skill);
    c.browserTool = std::move(arguments.browserTool);
    c.browser = std::move(arguments.browser);
    c.library = std::move(arguments.library);
    c.observe = std::move(arguments.observe);
    c.onLeaseLost = std::move(arguments.onLeaseLost);
    Options options;
    // These hooks are set only on this path; callers of the other overloads bring their own
    // options.
    options.turns.negotiateHistory = &DesktopPublicRuntime::negotiateHistory;
    options.turns.executeToolCall = [](DesktopPublicRuntime& runtime, const std::string& runId, const Json& event,
                                       const Json& response, bool terminal, Json& page, std::size_t& retained) {
        return runtime.executeToolCall(runId, event, response, terminal, page, retained);
    };
    return make(std::move(c), std::move(options));
}

DesktopPublicRuntime::DesktopPublicRuntime(Private, Collaborators collaborators, Options options)
    : collaborators_(std::move(collaborators)), options_(std::move(options)) {}

void DesktopPublicRuntime::observeEvent(const Json& event) const { collaborators_.observe(event); }

// The end time only moves earlier and the expiry only later. Marking a run at 100 and then at 90
// leaves `over` at 90 and `expires` at 100 plus kEndedRecordSeconds, so a repeated or late mark
// never shortens the record's life.
void DesktopPublicRuntime::markOverLocked(Run& run, double at) {
    if (!run.over || at < *run.over) run.over = at;
    const double until = at + kEndedRecordSeconds;
    if (!run.expires || *run.expires < until) run.expires = until;
}

void DesktopPublicRuntime::markOver(const std::string& runId, double at) {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = runs_.find(runId); it != runs_.end()) markOverLocked(it->second, at);
}

// Works in two passes: expired records always go, and ended but unexpired ones go only when the
// table is still full. The caller holds lock_.
void DesktopPublicRuntime::releaseEndedRunsLocked(double now) {
    const auto release = [this](std::map<std::string, Run>::iterator it) {
        // A run that is over holds no running lease; should one still run,
        // dropping the record's reference stops it without telling anyone.
        releasedRuns_.insert(it->first);
        return runs_.erase(it);
    };
    for (auto it = runs_.begin(); it != runs_.end();) {
        it = it->second.expires && *it->second.expires <= now ? release(it) : std::next(it);
    }
    if (runs_.size() < kMaxRuns) return;
    // Ids are copied out first because releasing erases from the map being walked. Sorting the
    // pairs puts the earliest end first, with the id breaking ties.
    std::vector<std::pair<double, std::string>> ended;
    for (const auto& [id, r] : runs_) {
        if (r.over && *r.over <= now) ended.emplace_back(*r.over, id);
    }
    std::sort(ended.begin(), ended.end());
    for (const auto& [at, id] : ended) {
        // Stops as soon as one place is free, so the remaining ended records stay readable until
        // they expire.
        if (runs_.size() < kMaxRuns) break;
        release(runs_.find(id));
    }
}

// Not a pure test: it first releases old records to make room. An id is refused while its record
// exists and also after its release, so it cannot be admitted twice. Times given to markOver must
// come from this same monotonic clock.
bool DesktopPublicRuntime::admissibleLocked(const std::string& runId) {
    releaseEndedRunsLocked(dispatch::monotonicNow());
    return runs_.size() < kMaxRuns && !runs_.count(runId) && !releasedRuns_.count(runId);
}

// Returns a copy, so changes made to it do not reach the table and it may be out of date once the
// lock is dropped.
std::optional<DesktopPublicRuntime::Run> DesktopPublicRuntime::run(const std::string& runId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runs_.find(runId);
    if (it == runs_.end()) return std::nullopt;
    return it->second;
}

// Copies only the listed fields, sparing the caller a copy of the whole record with its dispatched
// tools and reports. All of them come from one moment under the lock.
std::optional<DesktopPublicRuntime::PollView> DesktopPublicRuntime::pollView(const std::string& runId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runs_.find(runId);
    if (it == runs_.end()) return std::nullopt;
    const Run& r = it->second;
    return PollView{.generation = r.generation,
                    .offset = r.offset,
                    .cancelled = r.cancelled,
                    .fallback = r.fallback,
                    .fallbackReady = r.fallbackReady,
                    .fallbackError = r.fallbackError,
                    .lease = r.lease,
                    .executionFenced = r.executionFenced,
                    .historyExpected = r.historyExpected};
}

bool DesktopPublicRuntime::contains(const std::string& runId) const {
    std::lock_guard<std::mutex> guard(lock_);
    return runs_.count(runId) != 0;
}

bool DesktopPublicRuntime::matchesBinding(const std::string& runId, std::int64_t generation,
                                          const std::string& owner) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Checked first, so a revoked run matches no owner even while its record is still in the
    // table.
    if (revokedRuns_.count(runId)) return false;
    auto it = runs_.find(runId);
    if (it == runs_.end() || it->second.generation != generation) return false;
    auto account = json::string(it->second.authority, "accountId");
    return account && *account == owner;
}

bool DesktopPublicRuntime::allowsExecution(const std::string& runId, std::int64_t generation) const {
    std::shared_ptr<DesktopRunLease> lease;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it == runs_.end()) return false;
        const Run& r = it->second;
        if (r.cancelled || r.generation != generation) return false;
        // Decided before the fence and the lease are looked at: a fallback run of the right
        // generation may execute without either.
        if (r.fallback) return true;
        if (r.executionFenced || !r.lease) return false;
        // The shared copy keeps the lease alive after the lock is released, even if the record is
        // erased meanwhile.
        lease = r.lease;
    }
    // Outside the lock: an expired lease fences the run through its callback.
    return lease->valid();
}

// True while a run the server has ended still has a dispatched tool whose id is missing from
// `reported`: with a and b dispatched and only a reported, it is true. Cancelled and fallback runs
// owe no reports.
bool DesktopPublicRuntime::pendingReports(const Run& run) {
    if (run.cancelled || run.fallback || !run.serverEnded) return false;
    for (const auto& [id, tool] : run.dispatched) {
        if (!run.reported.count(id)) return true;
    }
    return false;
}

void DesktopPublicRuntime::phase(const std::string& runId, const std::string& name, std::int64_t sequence,
                                 const std::string& tool) {
    // Lets each positive sequence through once per run: the insert fails for a repeat, which is
    // then dropped, as is one for an unknown run. A sequence of 0 skips this check. The lock ends
    // with this block, so the observer below is called without it.
    if (name == "terminal_received" && sequence > 0) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it == runs_.end()) return;
        if (!it->second.terminalDiagnostics.insert(sequence).second) return;
    }
    if (!observed_) return;
    observeEvent(json::objectOf("kind", "runtime_phase", "runId", runId, "phase", name, "sequence", sequence,
                                "toolName", tool));
}

// Must be called off the main thread and may block for callTimeoutSeconds. Only a failure answered
// by the account service is observed; encoding errors and timeouts return without an event.
MeteredResult<Json> DesktopPublicRuntime::call(const std::string& op, Json body, const std::string& method,
                                               const std::optional<std::string>& owner) {
    if (dispatch::isMainThread()) {
        // The request itself runs on the main queue: waiting for it there
        // could never end.
        return Failure<MeteredError>{MeteredError("DESKTOP_AGENT_FAILED", "Metered calls never run on the main thread.")};
    }
    // The run id is taken now because the encoder consumes the body below.
    const auto bodyRunId = json::string(body, "runId");
    // What a failure's observation names; the body itself goes to the encoder.
    const Json* runIdMember = body.is_object() ? json::member(body, "runId") : nullptr;
    Json observedRunId = runIdMember ? *runIdMember : Json("");
    std::string encoded;
    if (method != "GET") {
        auto transport = options_.transport();
        if (!transport) return Failure<MeteredError>{MeteredError(transport.error())};
        auto bytes = transport->encoded(op, std::move(body));
        if (!bytes) return Failure<MeteredError>{MeteredError(bytes.error())};
        encoded = std::move(*bytes);
    }
    // The account bound to the run is looked up under a short lock, released before any waiting.
    // An explicit `owner` takes precedence over it when the request is built.
    std::optional<std::string> runAccount;
    if (bodyRunId) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(*bodyRunId);
        if (it != runs_.end()) runAccount = json::string(it->second.authority, "accountId");
    }
    Json request = json::objectWithRoom(2, "path", std::string(kPathPrefix) + op, "method", method);
    // Measured before the encoded text is moved into the request.
    const auto requestBytes = static_cast<std::int64_t>(encoded.size());
    if (method != "GET") request["body"] = std::move(encoded);
    if (owner) {
        request["expectedAccountId"] = *owner;
    } else if (runAccount) {
        request["expectedAccountId"] = *runAccount;
    }

    // The slot outlives an abandoned wait: a late completion only fills it.
    struct Slot {
        std::mutex mutex;
        std::optional<DesktopAccountBridgeSeam::Answer> answer;
        dispatch::Semaphore done;
    };
    auto slot = std::make_shared<Slot>();
    // Copied so that the queued block needs nothing from this object, which may be gone by the
    // time the block runs.
    Request send = collaborators_.request;
    dispatch::main().async([send, request = std::move(request), slot]() mutable {
        send(std::move(request), [slot](DesktopAccountBridgeSeam::Answer answer) {
            {
                std::lock_guard<std::mutex> guard(slot->mutex);
                // The first answer wins; a second completion neither overwrites it nor signals
                // again.
                if (slot->answer) return;
                slot->answer = std::move(answer);
            }
            slot->done.signal();
        });
    });
    const bool answered = slot->done.wait(options_.callTimeoutSeconds);
    std::optional<DesktopAccountBridgeSeam::Answer> answer;
    {
        std::lock_guard<std::mutex> guard(slot->mutex);
        // Moved out, not copied: the slot stays filled, so a stray second
        // completion still stops there.
        if (answered) answer = std::move(slot->answer);
    }
    // A timeout does not cancel the request, which may still be carried out. The error therefore
    // says the outcome is uncertain, not that the call failed.
    if (!answer) return Failure<MeteredError>{MeteredError(kUncertainCode, kUncertainMessage)};
    if (answer->ok()) {
        Json value = std::move(*answer).value();
        // Callers can read members without checking the type: an answer such as null or a list
        // becomes an empty object.
        if (!value.is_object()) value = Json::object();
        return value;
    }
    Json payload = answer->error();
    if (!payload.is_object()) payload = Json::object();
    // Uses the keys transportRules reads. A failure without a status is given 0, which that rule's
    // range accepts.
    Json event{{"kind", "runtime_transport"},
               {"runId", std::move(observedRunId)},
               {"endpoint", op},
               {"stage", "http-response"},
               {"httpStatus", payload.contains("status") ? payload["status"] : Json(0)},
               {"requestBytes", requestBytes},
               {"code", payload.contains("code") ? payload["code"] : Json("TRANSPORT_FAILED")}};
    // Added for "start" alone, the one endpoint for which transportRules keeps this reason.
    if (op == "start" && pricingRejected(payload)) event["reason"] = "public-pricing-unavailable";
    observeEvent(event);
    return Failure<MeteredError>{MeteredError::account(std::move(payload))};
}

}  // namespace velmora
