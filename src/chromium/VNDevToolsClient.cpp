#include "chromium/VNDevToolsClient.h"

#include "base/Dispatch.h"

namespace velmora::chromium {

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
    if (const Json* error = json::object(message.body, "error")) {
        reply.status = Status::Error;
        reply.errorMessage = json::string(*error, "message").value_or("");
        return reply;
    }
    reply.status = Status::Ok;
    if (auto found = message.body.find("result"); found != message.body.end() && found->is_object()) {
        reply.result = std::move(*found);
    } else {
        reply.result = Json::object();
    }
    return reply;
}

VNDevToolsClient::VNDevToolsClient(VNDevToolsPipe& pipe) : pipe_(pipe) {}

VNDevToolsClient::~VNDevToolsClient() { *alive_ = false; }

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
    auto text = encode(id, method, std::move(params), sessionId);
    if (completion) pending_.emplace(id, std::move(completion));
    if (options.maxReplyBytes > 0) pipe_.limitReply(id, options.maxReplyBytes);
    if (!text || !pipe_.send(std::move(*text))) {
        std::weak_ptr<bool> alive = alive_;
        dispatch::main().async([this, alive, id] {
            if (alive.lock()) finish(id, Reply{Reply::Status::Closed, {}, {}});
        });
        return id;
    }
    if (pending_.count(id) && options.timeoutSeconds > 0) {
        std::weak_ptr<bool> alive = alive_;
        dispatch::main().asyncAfter(options.timeoutSeconds, [this, alive, id] {
            if (alive.lock()) finish(id, Reply{Reply::Status::Timeout, {}, {}});
        });
    }
    return id;
}

VNDevToolsClient::Reply VNDevToolsClient::callAndWait(std::string_view method, Json params, double timeoutSeconds) {
    const std::int64_t id = ++nextId_;
    auto text = encode(id, method, std::move(params), {});
    if (!text || !pipe_.send(std::move(*text))) return Reply{Reply::Status::Closed, {}, {}};
    auto message = pipe_.waitForReply(id, timeoutSeconds);
    if (!message) return Reply{pipe_.isClosed() ? Reply::Status::Closed : Reply::Status::Timeout, {}, {}};
    return replyOf(*message);
}

void VNDevToolsClient::complete(VNDevToolsPipe::Message& message) {
    if (!message.id) return;
    auto found = pending_.find(*message.id);
    if (found == pending_.end()) return;
    finish(*message.id, replyOf(message));
}

void VNDevToolsClient::finish(std::int64_t id, Reply reply) {
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    Completion completion = std::move(found->second);
    pending_.erase(found);
    if (completion) completion(std::move(reply));
}

void VNDevToolsClient::failAll(Reply::Status status) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, completion] : pending) {
        if (completion) completion(Reply{status, {}, {}});
    }
}

}  // namespace velmora::chromium
