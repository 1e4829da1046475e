/*
 * Matches DevTools replies to the calls that wait for them. Both ways of calling take the next id,
 * build the message text and meet in one send step, which records the completion and its deadline
 * before writing to the pipe. A reply, a time-out, a failed send or a lost session then ends the
 * call through one common step, which does nothing for an id already ended; the end of all calls
 * empties the tables at once instead. Blocks queued on the main queue hold a weak pointer, so they
 * do nothing once the client is gone.
 */
#include "chromium/VNDevToolsClient.h"

#include <algorithm>

#include "base/Dispatch.h"

namespace velmora::chromium {
// Moves the result out of the message, whose body must not be read for it afterwards.
VNDevToolsClient::Reply replyOf(VNDevToolsPipe::Message& message) {
    using Status = VNDevToolsClient::Reply::Status;
    VNDevToolsClient::Reply reply;
    switch (message.status) {
        case VNDevToolsPipe::Message::Status::TooLarge:
        case VNDevToolsPipe::Message::Status::Oversized:
            reply.status = Status::TooLarge;
            return reply;
        case VNDevToolsPipe::Message::Status::Malformed:
            reply.status = Status::Malformed;
            return reply;
        case VNDevToolsPipe::Message::Status::Parsed:
            break;
    }
    // An error object wins over a result if a message has both.
    if (const Json* error = json::object(message.body, "error")) {
        reply.status = Status::Error;
        reply.errorMessage = json::string(*error, "message").value_or("");
        return reply;
    }
    reply.status = Status::Ok;
    if (auto found = message.body.find("result"); found != message.body.end() && found->is_object()) {
        reply.result = std::move(*found);
    } else {
        // A missing or non-object result becomes {}, so an Ok reply holds an object in any case.
        reply.result = Json::object();
    }
    return reply;
}

std::string failureText(const VNDevToolsClient::Reply& reply, std::string_view emptyRefusal) {
    using Status = VNDevToolsClient::Reply::Status;
    if (reply.status == Status::Error) {
        return reply.errorMessage.empty() ? std::string(emptyRefusal) : reply.errorMessage;
    }
    static const std::pair<Status, const char*> kTexts[] = {
        {Status::Timeout, "no answer in time"},      {Status::Closed, "the browser went away"},
        {Status::Gone, "the target went away"},      {Status::TooLarge, "an answer too large"},
        {Status::Malformed, "an unreadable answer"},
    };
    for (const auto& [status, text] : kTexts) {
        if (status == reply.status) return text;
    }
    // Reached for Ok, which has no text in the table.
    return "";
}

VNDevToolsClient::VNDevToolsClient(VNDevToolsPipe& pipe) : pipe_(pipe) {}

VNDevToolsClient::~VNDevToolsClient() { *alive_ = false; }

// Gives nothing if the JSON cannot be written; send then ends the call as Closed.
std::optional<std::string> VNDevToolsClient::encode(std::int64_t id, std::string_view method, Json params,
                                                    const std::string& sessionId) {
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = params.is_object() ? std::move(params) : Json::object();
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    return json::write(message);
}

std::int64_t VNDevToolsClient::call(std::string_view method, Json params, const std::string& sessionId,
                                    Completion completion, Options options) {
    const std::int64_t id = ++nextId_;
    return send(id, encode(id, method, std::move(params), sessionId), sessionId, std::move(completion), options);
}

// The parameters are spliced in unparsed, so the caller must pass the text of one complete JSON
// object: anything else breaks the whole message.
std::int64_t VNDevToolsClient::callWritten(std::string_view method, std::string_view paramsJSON,
                                           const std::string& sessionId, Completion completion, Options options) {
    const std::int64_t id = ++nextId_;
    // The envelope's own members are short and ours; only they are written here.
    auto methodText = json::write(Json(std::string(method)));
    auto sessionText = json::write(Json(sessionId));
    std::optional<std::string> text;
    if (methodText && sessionText) {
        text.emplace();
        // The fixed pieces take 40 bytes and the id at most 19 digits, 59 in all, so 64 spare
        // bytes avoid a second allocation.
        text->reserve(paramsJSON.size() + sessionText->size() + methodText->size() + 64);
        text->append("{\"id\":").append(std::to_string(id)).append(",\"method\":").append(*methodText);
        text->append(",\"params\":").append(paramsJSON);
        if (!sessionId.empty()) text->append(",\"sessionId\":").append(*sessionText);
        text->append("}");
    }
    return send(id, std::move(text), sessionId, std::move(completion), options);
}

std::int64_t VNDevToolsClient::send(std::int64_t id, std::optional<std::string> text, const std::string& sessionId,
                                    Completion completion, Options options) {
    // A call without a completion is not recorded: it has no time-out, and its reply is dropped in
    // complete.
    if (completion) {
        Pending pending{std::move(completion), sessionId, deadlines_.end(), false};
        if (options.timeoutSeconds > 0) {
            // The kept iterator lets finish remove exactly this deadline, even when several calls
            // share the same time. It points at an entry only while `timed` is set.
            pending.deadline = deadlines_.emplace(dispatch::monotonicNow() + options.timeoutSeconds, id);
            pending.timed = true;
        }
        pending_.emplace(id, std::move(pending));
    }
    // Set before the write, so the limit is in place when the reply comes.
    if (options.maxReplyBytes > 0) pipe_.limitReply(id, options.maxReplyBytes);
    if (!text || !pipe_.send(std::move(*text))) {
        std::weak_ptr<bool> alive = alive_;
        // Queued rather than run here, so the completion does not run before the caller has the
        // id. If the call has ended by then, finish finds nothing.
        dispatch::main().async([this, alive, id] {
            if (alive.lock()) finish(id, Reply{Reply::Status::Closed, {}, {}});
        });
        return id;
    }
    scheduleSweep();
    return id;
}

void VNDevToolsClient::scheduleSweep() {
    if (deadlines_.empty()) return;
    const double earliest = deadlines_.begin()->first;
    // A timer due no later than the earliest deadline suffices, as its sweep arms the next. With
    // one set for 115, a call due at 120 adds none; a call due at 105 arms a new one, and a block
    // whose time no longer equals sweepAt_ does nothing.
    if (sweepAt_ && *sweepAt_ <= earliest) return;
    sweepAt_ = earliest;
    std::weak_ptr<bool> alive = alive_;
    dispatch::main().asyncAfter(earliest - dispatch::monotonicNow(), [this, alive, earliest] {
        if (alive.lock() && sweepAt_ == earliest) sweep();
    });
}

void VNDevToolsClient::sweep() {
    // Cleared first, so that completions run below can arm a timer through new calls.
    sweepAt_.reset();
    const double now = dispatch::monotonicNow();
    std::vector<std::int64_t> expired;
    // The ids are collected before any call ends, because finish erases from deadlines_ and a
    // completion may add to it. A deadline equal to now has expired.
    for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) expired.push_back(it->second);
    for (auto id : expired) finish(id, Reply{Reply::Status::Timeout, {}, {}});
    scheduleSweep();
}

void VNDevToolsClient::complete(VNDevToolsPipe::Message& message) {
    // Messages without an id answer no call, and an id no longer pending belongs to a call that
    // has timed out or ended otherwise.
    if (!message.id) return;
    auto found = pending_.find(*message.id);
    if (found == pending_.end()) return;
    finish(*message.id, replyOf(message));
}

void VNDevToolsClient::finish(std::int64_t id, Reply reply) {
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    // The completion is moved out and the entry erased before it runs, so it may start new calls
    // or end others without touching a live entry.
    Completion completion = std::move(found->second.completion);
    if (found->second.timed) deadlines_.erase(found->second.deadline);
    pending_.erase(found);
    if (completion) completion(std::move(reply));
}

void VNDevToolsClient::failAll(Reply::Status status) {
    // The table is taken over whole, so calls started by these completions land in the emptied one
    // and are not ended here. Clearing sweepAt_ disarms the outstanding timer. The completions run
    // in no particular order.
    auto pending = std::move(pending_);
    pending_.clear();
    deadlines_.clear();
    sweepAt_.reset();
    for (auto& [id, entry] : pending) {
        if (entry.completion) entry.completion(Reply{status, {}, {}});
    }
}

void VNDevToolsClient::failSession(const std::string& sessionId) {
    // Calls to the browser itself carry an empty session id and would all match.
    if (sessionId.empty()) return;
    std::vector<std::int64_t> gone;
    for (const auto& [id, entry] : pending_) {
        if (entry.sessionId == sessionId) gone.push_back(id);
    }
    // In the order they were sent.
    std::sort(gone.begin(), gone.end());
    for (auto id : gone) finish(id, Reply{Reply::Status::Gone, {}, {}});
}

}  // namespace velmora::chromium
