// Polling a metered run: one service page per poll, its events projected
// onto the page's sequence (service sequence s is page sequence 2s, a tool
// call's start 2s - 1), retained per run, and the run's own-key continuation
// read from the sidecar once the credits ran out.
#include <utility>

#include "base/Dispatch.h"
#include "metered/DesktopHistoryTransport.h"
#include "metered/runtime/DesktopPublicRuntime.h"

namespace velmora {

namespace {

constexpr std::size_t kSidecarReplyBytes = 2'097'152;
// Service sequences beyond this have no page sequence in 64 bits; such an
// event is numbered like one without a sequence.
constexpr std::int64_t kMaxServiceSequence = std::int64_t(1) << 61;
// Bounds the total and each part, so the five parts add up to at most 2'684'354'560, well inside
// 64 bits.
constexpr std::int64_t kBreakdownMax = 536'870'912;

// Gives 0 for a sequence that is missing or out of range. Within the range, doubling stays in 64
// bits: 2 * 2^61 is 2^62.
std::int64_t serviceSequence(const Json& event) {
    auto s = json::integer(event, "sequence");
    if (!s || *s > kMaxServiceSequence || *s < -kMaxServiceSequence) return 0;
    return *s;
}

// The breakdown a "context_budget" event may carry, checked whole.
std::optional<Json> validBreakdown(const Json& budget) {
    const Json* b = json::object(budget, "breakdown");
    if (!b) return std::nullopt;
    auto version = json::number(*b, "version");
    if (!version || *version != 1.0) return std::nullopt;
    if (json::string(*b, "unit") != std::string("utf8_bytes")) return std::nullopt;
    auto total = json::integer(*b, "total");
    if (!total || *total < 1 || *total > kBreakdownMax) return std::nullopt;
    Json out{{"version", 1}, {"unit", "utf8_bytes"}, {"total", *total}};
    std::int64_t sum = 0;
    for (const char* key : {"system", "tools", "conversation", "connectors", "skills"}) {
        auto v = json::integer(*b, key);
        if (!v || *v < 0 || *v > kBreakdownMax) return std::nullopt;
        sum += *v;
        out[key] = *v;
    }
    // The parts must add up exactly: 10, 20, 60, 5 and 5 pass with a total of 100 and are refused
    // with 101.
    if (sum != *total) return std::nullopt;
    return out;
}

MeteredError unboundRun() { return MeteredError("RUN_STATE_UNCONFIRMED", "Task binding is unavailable."); }

}  // namespace

// Merges the page's events from index `from` on into the run's table, keyed by page sequence; a
// repeated sequence replaces the earlier event. Nothing happens for a run that is gone.
void DesktopPublicRuntime::remember(const std::string& runId, const Json& events, std::size_t from) {
    if (!events.is_array() || events.size() <= from) return;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runs_.find(runId);
    if (it == runs_.end()) return;
    // Readers take the table under the lock and read it outside; a table
    // nobody else holds (a count of one, seen under the lock, cannot grow
    // without it) is changed in place instead of copied.
    std::map<std::int64_t, RunPage::Event>* table = nullptr;
    std::shared_ptr<std::map<std::int64_t, RunPage::Event>> copy;
    const auto& list = events.get_ref<const Json::array_t&>();
    for (auto e = list.begin() + static_cast<std::ptrdiff_t>(from); e != list.end(); ++e) {
        const Json& event = *e;
        auto sequence = json::integer(event, "sequence");
        // Events without a sequence all land on page sequence 0, which no
        // cursor asks for: they are left out rather than kept overwriting
        // each other.
        if (!sequence || *sequence == 0) continue;
        if (!table) {
            if (it->second.officialEvents.use_count() == 1) {
                table = const_cast<std::map<std::int64_t, RunPage::Event>*>(it->second.officialEvents.get());
            } else {
                copy = std::make_shared<std::map<std::int64_t, RunPage::Event>>(*it->second.officialEvents);
                table = copy.get();
            }
        }
        (*table)[*sequence] = std::make_shared<const Json>(event);
    }
    // The changed copy takes the old table's place under the lock; a reader that holds the old one
    // goes on reading it unchanged.
    if (copy) it->second.officialEvents = std::move(copy);
}

std::vector<RunPage::Event> DesktopPublicRuntime::retained(const std::string& runId, std::int64_t after) const {
    std::shared_ptr<const std::map<std::int64_t, RunPage::Event>> table;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it == runs_.end()) return {};
        table = it->second.officialEvents;
    }
    // Read outside the lock: the table is not changed in place while it is
    // shared. The events themselves are handed on, not copied.
    std::vector<RunPage::Event> events;
    const auto first = table->upper_bound(after);
    events.reserve(static_cast<std::size_t>(std::distance(first, table->end())));
    for (auto e = first; e != table->end(); ++e) events.push_back(e->second);
    return events;
}

// The highest retained page sequence, or `after` when that is higher or nothing is retained.
// pollRun compares two readings to see whether a failed poll still kept new events.
std::int64_t DesktopPublicRuntime::lastRetained(const std::string& runId, std::int64_t after) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runs_.find(runId);
    if (it == runs_.end() || it->second.officialEvents->empty()) return after;
    const std::int64_t last = it->second.officialEvents->rbegin()->first;
    return last > after ? last : after;
}

// Answers from what is retained, without asking the service. "events" stays null among the members
// because the events travel in page.events.
RunPage DesktopPublicRuntime::localPage(const std::string& runId, std::int64_t generation, const std::string& status,
                                        bool terminal, std::int64_t after) const {
    RunPage page(Json{{"runId", runId},
                      {"generation", generation},
                      {"status", status},
                      {"terminal", terminal},
                      {"events", nullptr}});
    page.events = retained(runId, after);
    return page;
}

// Joins the retained events with those of the own-key continuation, whose sequences are moved up
// by the offset. With an offset of 21, the hand-over notice stands at 21 and the sidecar's event 1
// becomes 22, so one cursor runs through both.
RunPage DesktopPublicRuntime::sidecarPage(const std::string& runId, std::int64_t generation, std::int64_t offset,
                                          std::int64_t after, Json reply, bool stampGeneration) const {
    if (!reply.is_object()) reply = Json::object();
    // The sidecar's events leave the reply before it grows (a growing object
    // copies its members), and are moved into the page rather than copied.
    Json sidecarEvents;
    if (auto it = reply.find("events"); it != reply.end()) sidecarEvents = std::exchange(*it, nullptr);
    if (stampGeneration) reply["generation"] = generation;
    RunPage page(std::move(reply));
    page.events = retained(runId, after);
    if (sidecarEvents.is_array()) {
        for (Json& event : sidecarEvents) {
            if (!event.is_object()) continue;
            const std::int64_t sequence = json::integer(event, "sequence").value_or(0) + offset;
            if (sequence <= after) continue;
            event["sequence"] = sequence;
            page.events.push_back(std::make_shared<const Json>(std::move(event)));
        }
    }
    return page;
}

// Turns the page cursor back into the sidecar's own: with an offset of 21, after 23 asks for
// events above 2. A cursor still before the offset gives a negative number and asks from 0. A
// reply that is no object becomes an empty one.
MeteredResult<Json> DesktopPublicRuntime::readContinuation(const char* action, const std::string& runId,
                                                           std::int64_t generation, std::int64_t offset,
                                                           std::int64_t after) const {
    auto reply = collaborators_.supervisor->request(
        action,
        Json{{"runId", runId}, {"generation", generation}, {"afterSequence", std::max<std::int64_t>(0, after - offset)}},
        30.0, generation, kSidecarReplyBytes);
    if (!reply) return Failure<MeteredError>{MeteredError(reply.error())};
    return reply->is_object() ? std::move(*reply) : Json::object();
}

// The layers from the outside in: this makes JSON of the page, pollPage turns the error into the
// host's kind, pollRun admits one poll of a run at a time and settles how a failure is shown, and
// pollService makes the exchange.
HostResult<Json> DesktopPublicRuntime::poll(const std::string& runId, std::int64_t after) {
    auto page = pollPage(runId, after);
    if (!page) return Failure<HostError>{page.error()};
    return page->json();
}

HostResult<Json> DesktopPublicRuntime::inspect(const std::string& runId, std::int64_t after) {
    auto page = inspectPage(runId, after);
    if (!page) return Failure<HostError>{page.error()};
    return page->json();
}

HostResult<RunPage> DesktopPublicRuntime::pollPage(const std::string& runId, std::int64_t after) {
    auto page = pollRun(runId, after);
    if (!page) return Failure<HostError>{page.error().hostError()};
    return std::move(*page);
}

// Takes no poll gate on its way down, so it answers while a poll of the same run is waiting for
// the service.
HostResult<RunPage> DesktopPublicRuntime::inspectPage(const std::string& runId, std::int64_t after) {
    auto page = inspectRun(runId, after);
    if (!page) return Failure<HostError>{page.error().hostError()};
    return std::move(*page);
}

// Polls of one run wait for each other here, while different runs go in parallel. A failure
// becomes the page of a lost lease, an unconfirmed page with the events kept so far, or an error,
// in that order.
MeteredResult<RunPage> DesktopPublicRuntime::pollRun(const std::string& runId, std::int64_t after) {
    std::shared_ptr<std::mutex> gate;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = pollGates_.find(runId);
        if (it != pollGates_.end()) {
            gate = it->second;
        } else {
            gate = std::make_shared<std::mutex>();
            // The gate of an unknown run is not stored, so polls with stray ids do not grow the
            // map.
            if (runs_.count(runId)) pollGates_[runId] = gate;
        }
    }
    // Taken after lock_ is released. Waiting for it under lock_ would block the poll that holds
    // it, since that poll needs lock_ to finish.
    std::lock_guard<std::mutex> gateGuard(*gate);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!runs_.count(runId)) return Failure<MeteredError>{unboundRun()};
        // inspectRun reads this as a poll in flight, so each way out below has to erase it again.
        polling_.insert(runId);
    }
    const std::int64_t before = lastRetained(runId, after);
    auto page = pollService(runId, after);
    if (page) {
        std::lock_guard<std::mutex> guard(lock_);
        if (page->members.contains("transportError")) {
            uncertainPolls_.insert(runId);
        } else {
            uncertainPolls_.erase(runId);
        }
        polling_.erase(runId);
        return page;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        uncertainPolls_.insert(runId);
    }
    const auto leave = [&] {
        std::lock_guard<std::mutex> guard(lock_);
        polling_.erase(runId);
    };
    if (auto failurePage = leaseFailurePage(runId, after)) {
        leave();
        return std::move(*failurePage);
    }
    const std::int64_t now = lastRetained(runId, after);
    std::optional<std::int64_t> generation;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = runs_.find(runId); it != runs_.end()) generation = it->second.generation;
    }
    // The poll failed after it had kept events, for example when reconciling the results failed
    // once the page was retained. With before at 10 and now at 13, the page delivers what is above
    // `after`; a plain error would hide that progress.
    if (generation && before < now) {
        leave();
        RunPage unconfirmed(Json{{"runId", runId},
                                 {"generation", *generation},
                                 {"status", "unconfirmed"},
                                 {"terminal", false},
                                 {"events", nullptr},
                                 {"transportError", {{"code", kUncertainCode}}}});
        unconfirmed.events = retained(runId, after);
        return unconfirmed;
    }
    leave();
    return Failure<MeteredError>{page.error()};
}

// One exchange: a continuation reads the sidecar; otherwise the service is asked, its lease taken
// in, its events projected and retained, pending results reconciled, and exhausted credits or the
// end of the run handled last. The returned page is read from the retained table, not from the
// local list.
MeteredResult<RunPage> DesktopPublicRuntime::pollService(const std::string& runId, std::int64_t after) {
    const auto view = pollView(runId);
    if (!view) return Failure<MeteredError>{unboundRun()};
    const PollView& r = *view;
    // A failed hand-over is final: later polls end here with the same failed status.
    if (r.fallbackError) return localPage(runId, r.generation, "failed", true, after);
    if (r.fallback) {
        if (!r.fallbackReady) return localPage(runId, r.generation, r.cancelled ? "aborted" : "running", r.cancelled, after);
        auto reply = readContinuation("run.poll", runId, r.generation, r.offset, after);
        if (!reply) return Failure<MeteredError>{reply.error()};
        Json value = std::move(*reply);
        if (json::boolean(value, "terminal") == true) {
            std::lock_guard<std::mutex> guard(lock_);
            if (auto it = runs_.find(runId); it != runs_.end()) markOverLocked(it->second, dispatch::monotonicNow());
        }
        return sidecarPage(runId, r.generation, r.offset, after, std::move(value));
    }

    // Built in place with its last member's room: a poll is made again and
    // again while the run lasts.
    Json body = json::objectWithRoom(1, "runId", runId, "afterSequence", after / 2);
    if (r.lease && !r.executionFenced) body["clientLeaseEpoch"] = r.lease->epoch();
    // Read before the call, so the lease is given the time the request began and not the time its
    // answer arrived.
    const std::uint64_t requestStarted = leaseNow();
    auto answered = call("poll", std::move(body), "POST");
    if (!answered) return Failure<MeteredError>{answered.error()};
    Json response = std::move(*answered);
    // The lease comes before the events: an answer whose identity does not match fences the run,
    // and none of its events is projected or executed.
    if (auto installed = installLease(runId, response, requestStarted); !installed) {
        return Failure<MeteredError>{installed.error()};
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        uncertainPolls_.erase(runId);
    }
    const bool terminal =
        json::boolean(response, "terminal") == true || json::boolean(response, "runTerminal") == true;
    Json events = Json::array();
    if (const Json* list = json::array(response, "events")) {
        for (const Json& event : *list) {
            if (event.is_object()) events.push_back(event);
        }
    }

    std::optional<std::int64_t> highest;
    for (const Json& event : events) {
        if (json::integer(event, "sequence")) {
            const std::int64_t s = serviceSequence(event);
            if (!highest || s > *highest) highest = s;
        }
    }
    if (highest) {
        bool held = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = runs_.find(runId);
            if (it != runs_.end()) {
                held = true;
                // Moves up only, so an answer that repeats older events does not take it back.
                if (it->second.observedSequence < *highest) it->second.observedSequence = *highest;
            }
        }
        if (held || *highest > 0) phase(runId, "events_received", *highest, "");
    }
    // Found before the projection, which needs to know whether a hand-over is due. The first such
    // event counts, and its context is kept in the run, since the credits can run out in a later
    // answer.
    for (const Json& event : events) {
        if (json::string(event, "type") != std::string("credits_continuation")) continue;
        if (const Json* context = json::object(event, "context")) {
            std::lock_guard<std::mutex> guard(lock_);
            if (auto it = runs_.find(runId); it != runs_.end()) it->second.continuation = *context;
        }
        break;
    }
    std::optional<Json> continuation;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = runs_.find(runId); it != runs_.end()) continuation = it->second.continuation;
    }
    const bool exhausted = continuation && DesktopHistoryTransport::creditsExhausted(events);
    // The last service sequence known to this poll; an answer without events falls back to the
    // cursor, so 20 gives 10.
    const std::int64_t m = highest.value_or(after / 2);

    Json page = Json::array();
    // The page's events before this index are retained already (a tool call
    // retains the page so far when it begins): each is retained once.
    std::size_t retainedUpTo = 0;
    bool endsFailed = false;
    for (const Json& original : events) {
        const std::int64_t s = serviceSequence(original);
        Json event = original;
        // Service sequence 7 becomes 14, which leaves 13 free for the start of a tool call.
        event["sequence"] = 2 * s;
        const std::string type = json::string(original, "type").value_or("");
        if (type == "context_history_ack") {
            if (r.historyExpected) {
                if (auto receipt = DesktopHistoryTransport::ack(original, *r.historyExpected)) rememberReceipt(*receipt);
            }
            // The receipt stays on this side, but an event must still take the sequence, so the
            // cursor can move past it.
            page.push_back(Json{{"sequence", 2 * s}, {"type", "control_ack"}});
        } else if (type == "credits_continuation") {
            page.push_back(Json{{"sequence", 2 * s}, {"type", "control_ack"}});
        } else if (exhausted && type == "run_failed" &&
                   json::string(original, "code") == std::string("credits_insufficient")) {
            // Replaced by the hand-over below.
        } else if (type == "context_budget") {
            const Json* budget = json::object(original, "budget");
            const Json budgetValue = budget ? *budget : Json::object();
            observeEvent(Json{{"kind", "runtime_budget"}, {"runId", runId}, {"budget", budgetValue}});
            if (auto breakdown = validBreakdown(budgetValue)) {
                page.push_back(Json{{"sequence", 2 * s}, {"type", "context_breakdown"}, {"breakdown", *breakdown}});
            } else {
                page.push_back(Json{{"sequence", 2 * s}, {"type", "control_ack"}});
            }
        } else if (type == "tool_call" && options_.turns.executeToolCall) {
            // Runs the tool call within the projection, with the page so far at hand. Without the
            // hook a tool call goes to the page like an event of an unlisted type.
            auto executed = options_.turns.executeToolCall(*this, runId, event, response, terminal, page, retainedUpTo);
            if (!executed) {
                // Keeps what was projected before the failure, which pollRun then finds as
                // progress.
                remember(runId, page, retainedUpTo);
                return Failure<MeteredError>{executed.error()};
            }
        } else if (type == "run_aborted" && !stopped(runId)) {
            // An abort nobody asked for on this side is shown as an error with its stop code, and
            // the status becomes failed below. After a local stop the same event falls to the
            // branch that makes it "done".
            event["type"] = "error";
            event["code"] = serviceStopCode(original);
            phase(runId, "terminal_received", s, "");
            endsFailed = true;
            page.push_back(std::move(event));
        } else if (type == "run_failed") {
            event["type"] = "error";
            phase(runId, "terminal_received", s, "");
            page.push_back(std::move(event));
        } else if (type == "run_completed" || type == "run_aborted") {
            event["type"] = "done";
            phase(runId, "terminal_received", s, "");
            page.push_back(std::move(event));
        } else {
            page.push_back(std::move(event));
        }
    }
    if (endsFailed) response["status"] = "failed";
    // Retained before the results are reconciled, so a failure there does not lose the projected
    // events.
    remember(runId, page, retainedUpTo);
    if (auto reconciled = reconcileResults(runId); !reconciled) return Failure<MeteredError>{reconciled.error()};

    if (exhausted) {
        // The first page sequence after the projected events: with m at 10 they end at 20 and the
        // notice takes 21. The continuation's events are counted from this offset.
        const std::int64_t offset = 2 * m + 1;
        // The whole record, start arguments and all, only on the way to the
        // run's own-key continuation (a record gone by now is stopped, which
        // the continuation checks first).
        const Run whole = run(runId).value_or(Run{});
        auto continued = continueByok(runId, whole, *continuation, offset);
        if (!continued) {
            const std::string code = json::string(continued.error().payload(), "code").value_or(kUncertainCode);
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (auto it = runs_.find(runId); it != runs_.end()) {
                    it->second.fallbackError = code;
                    markOverLocked(it->second, dispatch::monotonicNow());
                }
            }
            remember(runId, Json::array({Json{{"sequence", offset}, {"type", "error"}, {"code", code}}}));
            return localPage(runId, r.generation, "failed", true, after);
        }
        if (*continued) {
            const std::string locale = json::string(whole.original, "locale").value_or("zh-CN");
            const Json* backup = json::object(whole.original, "publicCreditFallback");
            const auto member = [&](const char* key) {
                return backup ? json::string(*backup, key).value_or("") : std::string();
            };
            remember(runId, Json::array({Json{
                                {"sequence", offset},
                                {"type", "handoff_notice"},
                                {"message", locale.rfind("en", 0) == 0
                                                ? "Switched to your specified backup API. Subsequent charges are "
                                                  "paid to that provider by you."
                                                : "已切换至指定备用 API；后续费用由你向该服务商承担。"},
                                {"source", "user_api"},
                                {"connectionId", member("connectionId")},
                                {"modelId", member("modelId")}}}));
            return localPage(runId, r.generation, "running", false, after);
        }
        bool fellBack = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (auto it = runs_.find(runId); it != runs_.end()) fellBack = it->second.fallback;
        }
        const bool isStopped = stopped(runId);
        // The run can be marked as handed over although this call did not do it; it is then still
        // running, and no second notice is added.
        if (fellBack && !isStopped) return localPage(runId, r.generation, "running", false, after);
        // No hand-over took place, so the failure left out of the projection is put back, at 20
        // when m is 10. A stopped run ends as done instead of as an error.
        Json last{{"sequence", 2 * m}, {"type", isStopped ? "done" : "error"}, {"code", "credits_insufficient"}};
        if (isStopped) response["status"] = "aborted";
        remember(runId, Json::array({std::move(last)}));
    }

    // "runTerminal" alone does not get here: the drain counts as complete when the answer itself
    // is terminal.
    if (json::boolean(response, "terminal") == true) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (auto it = runs_.find(runId); it != runs_.end()) {
                it->second.eventDrainComplete = true;
                it->second.terminalStatus = json::string(response, "status");
                markOverLocked(it->second, dispatch::monotonicNow());
                it->second.continuation.reset();
            }
        }
        if (collaborators_.supervisor) {
            (void)collaborators_.supervisor->request("agent-tool.release", Json{{"runId", runId}}, 30.0, r.generation,
                                                     kSidecarReplyBytes);
        }
    }
    // The service's events make way for the page's.
    response["events"] = nullptr;
    json::makeRoom(response, 1);
    response["generation"] = r.generation;
    RunPage out(std::move(response));
    // Read from the table, so a poll repeated with an older cursor gets the earlier events again
    // too.
    out.events = retained(runId, after);
    return out;
}

// Tells how a run stands without asking the service, from a copy taken under one lock. A run that
// continues on its own key is read from the sidecar instead.
MeteredResult<RunPage> DesktopPublicRuntime::inspectRun(const std::string& runId, std::int64_t after) {
    std::optional<Run> copy;
    bool inFlight = false;
    bool uncertain = false;
    bool revoked = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it != runs_.end()) copy = it->second;
        inFlight = polling_.count(runId) != 0;
        uncertain = uncertainPolls_.count(runId) != 0;
        revoked = revokedRuns_.count(runId) != 0;
    }
    if (!copy || revoked) return Failure<MeteredError>{unboundRun()};
    const Run& r = *copy;
    if (r.fallback && r.fallbackReady) {
        auto reply = readContinuation("run.inspect", runId, r.generation, r.offset, after);
        if (!reply) return Failure<MeteredError>{reply.error()};
        return sidecarPage(runId, r.generation, r.offset, after, std::move(*reply), true);
    }
    bool allAnswered = true;
    // A run without calls counts as answered.
    for (const auto& id : r.calls) allAnswered = allAnswered && r.results.count(id);
    bool terminal = false;
    bool confirmed = false;
    bool decided = false;
    if (allAnswered && !inFlight && r.eventDrainComplete) {
        // With the events drained and the calls answered, pending reports decide. None pending:
        // the run is over and confirmed. Some pending after an uncertain poll: unconfirmed. Some
        // pending otherwise: the lease decides below.
        const bool done = !pendingReports(r);
        if (done || uncertain) {
            terminal = done;
            confirmed = done;
            decided = true;
        }
    } else if (uncertain) {
        decided = true;
    }
    // Nothing is settled yet, so the run counts as confirmed while its lease snapshot holds and it
    // is not fenced.
    if (!decided) confirmed = !r.executionFenced && r.lease && r.lease->snapshotValid();
    std::string status;
    if (terminal) {
        status = r.terminalStatus.value_or("unconfirmed");
    } else if (r.cancelled) {
        status = "stopping";
    } else {
        status = confirmed ? "running" : "unconfirmed";
    }
    Json page{{"runId", runId},
              {"conversationId", json::string(r.original, "conversationId").value_or("")},
              {"generation", r.generation},
              {"status", status},
              {"terminal", terminal},
              {"pollInFlight", inFlight},
              {"events", nullptr}};
    // A stopping run carries no transport error, even when it is not confirmed.
    if (!confirmed && !r.cancelled) page["transportError"] = Json{{"code", kUncertainCode}};
    RunPage out(std::move(page));
    out.events = retained(runId, after);
    return out;
}

}  // namespace velmora
