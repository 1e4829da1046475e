/*
 * Takes a run's waiting request to the executor and its result back, by moving the request between
 * sets. A poll marks the run in polling_, a fresh request enters executing_, its finished result
 * moves to results_, and a confirmed one leaves its id in delivered_. The lock is let go around
 * the relay exchanges and the work, so close can come in between; that is why closed_ is looked at
 * again after them.
 */
#include "browser/DesktopBrowserDelivery.h"

#include <vector>

#include "base/Dispatch.h"
#include "base/Uuid.h"

namespace velmora::browser {

namespace {

// The relay speaks the browser family's action names; the app library's
// transport renames them ("app-library.pending", "app-library.result").
constexpr const char* kPendingAction = "browser.pending";
constexpr const char* kResultAction = "browser.result";

// The waiting request of a "pending" reply, when the reply names exactly the
// asked run and a well-formed request. Anything else counts as nothing waiting.
struct Waiting {
    std::string requestId;
    std::string conversationId;
    Json input;
};

std::optional<Waiting> waitingRequest(const Json& reply, const std::string& runId, std::int64_t generation) {
    auto run = json::string(reply, "runId");
    if (!run || *run != runId) return std::nullopt;
    if (json::integer(reply, "generation") != generation) return std::nullopt;
    auto requestId = json::string(reply, "requestId");
    if (!requestId || !uuid::isValid(*requestId)) return std::nullopt;
    auto conversationId = json::string(reply, "conversationId");
    if (!conversationId || conversationId->empty()) return std::nullopt;
    const Json* input = json::object(reply, "input");
    if (!input) return std::nullopt;
    // The input is copied because the pointer leads into the reply, which poll drops before the
    // work starts.
    return Waiting{std::move(*requestId), std::move(*conversationId), *input};
}

// A "result" reply confirms the result when either flag is the boolean true.
bool confirmed(const std::optional<Json>& reply) {
    // A failed exchange counts as unconfirmed, so the result stays in results_ for the next poll.
    if (!reply || !reply->is_object()) return false;
    return json::boolean(*reply, "accepted").value_or(false) || json::boolean(*reply, "terminal").value_or(false);
}

}  // namespace

void DesktopBrowserDelivery::poll(const std::string& runId, std::int64_t generation, Rpc rpc, Perform perform) {
    const Run run{runId, generation};
    std::vector<Request> kept;
    {
        std::lock_guard guard(lock_);
        if (closed_.contains(run)) return;
        // A second poll of the same run leaves here without touching the mark, which belongs to
        // the poll still under way.
        if (!polling_.insert(run).second) return;
        // Requests sort by run and then by id, so one run's results sit side by side and the walk
        // stops at the next run. The keys are copied because deliver takes the lock itself and may
        // erase entries.
        for (auto it = results_.lower_bound(Request{run, {}}); it != results_.end() && it->first.run == run; ++it)
            kept.push_back(it->first);
    }
    // Whatever the sidecar has not confirmed is offered again before it is
    // asked for more.
    for (const Request& request : kept) deliver(request, rpc);

    std::optional<Waiting> waiting;
    if (auto reply = rpc(kPendingAction, Json{{"runId", runId}, {"generation", generation}}); reply && *reply)
        waiting = waitingRequest(**reply, runId, generation);

    std::lock_guard guard(lock_);
    if (waiting) {
        Request request{run, waiting->requestId};
        // The insertion stands last so that a request is marked as executing only when the other
        // checks have passed; if it was already there, its work is still running.
        const bool mayStart = !closed_.contains(run) && !delivered_.contains(request) &&
                              !results_.contains(request) && executing_.insert(request).second;
        if (mayStart) {
            dispatch::global(dispatch::QoS::UserInitiated)
                .async([self = shared_from_this(), request, waiting = std::move(*waiting), rpc = std::move(rpc),
                        perform = std::move(perform)] {
                    Json result = perform(request.run.id, waiting.conversationId, request.run.generation,
                                          waiting.input);
                    {
                        std::lock_guard guard(self->lock_);
                        // Both steps happen under one lock: a poll between them would find the
                        // request in neither set and run it again.
                        self->executing_.erase(request);
                        if (self->closed_.contains(request.run)) return;
                        self->results_.insert_or_assign(request, std::move(result));
                    }
                    // The first offer does not wait for a poll. If it is not confirmed, the next
                    // poll repeats it.
                    self->deliver(request, rpc);
                });
        }
    }
    polling_.erase(run);
}

void DesktopBrowserDelivery::deliver(const Request& request, const Rpc& rpc) {
    Json result;
    {
        std::lock_guard guard(lock_);
        // A poll and the finished work may offer the same result at once; the one that comes
        // second leaves.
        if (closed_.contains(request.run) || delivering_.contains(request)) return;
        auto it = results_.find(request);
        if (it == results_.end()) return;
        delivering_.insert(request);
        // This is a copy, since the kept result must survive an exchange that fails.
        result = it->second;
    }
    auto reply = rpc(kResultAction, Json{{"runId", request.run.id},
                                         {"generation", request.run.generation},
                                         {"requestId", request.id},
                                         {"result", std::move(result)}});
    std::lock_guard guard(lock_);
    if (reply && confirmed(*reply)) {
        results_.erase(request);
        // After a close the id is not recorded, as close has already cleared the run's ids and
        // closed_ refuses the run.
        if (!closed_.contains(request.run)) delivered_.insert(request);
    }
    // The mark goes even without a confirmation, otherwise the result could not be offered again.
    delivering_.erase(request);
}

void DesktopBrowserDelivery::close(const std::string& runId, std::int64_t generation) {
    const Run run{runId, generation};
    std::lock_guard guard(lock_);
    closed_.insert(run);
    // A closed run is never asked or answered again: what it kept goes.
    std::erase_if(results_, [&](const auto& entry) { return entry.first.run == run; });
    std::erase_if(delivered_, [&](const Request& request) { return request.run == run; });
}

}  // namespace velmora::browser
