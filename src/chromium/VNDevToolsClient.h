// DevTools calls over one pipe: numbered commands, each answered exactly
// once by its reply, a failure, its time-out, the end of its session's
// target or the end of the pipe.
//
// Main-thread only. Completions run on the main queue, never inside `call`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Json.h"
#include "chromium/VNDevToolsPipe.h"

namespace velmora::chromium {

class VNDevToolsClient {
public:
    struct Reply {
        enum class Status {
            Ok,         // "result" holds the reply's result object
            Error,      // the browser answered with an error
            Timeout,    // no answer in time
            Closed,     // the pipe closed first, or the call could not be sent
            Gone,       // the target of the call's session went away first
            TooLarge,   // the reply was over the call's size limit (or 64 MiB)
            Malformed,  // the reply did not parse
        };
        Status status = Status::Closed;
        Json result;
        std::string errorMessage;
        bool ok() const { return status == Status::Ok; }
    };
    using Completion = std::function<void(Reply)>;

    struct Options {
        // 0: none; the call waits for its answer, its target's end
        // (failSession) or the pipe's.
        double timeoutSeconds = 15.0;
        // 0: no limit beyond the pipe's own.
        std::size_t maxReplyBytes = 0;
    };

    explicit VNDevToolsClient(VNDevToolsPipe& pipe);
    ~VNDevToolsClient();
    VNDevToolsClient(const VNDevToolsClient&) = delete;
    VNDevToolsClient& operator=(const VNDevToolsClient&) = delete;

    // Sends `method` with `params` (an object; null sends {}) to the browser
    // or, with a session id, to that session. Returns the call's id.
    std::int64_t call(std::string_view method, Json params, const std::string& sessionId,
                      Completion completion, Options options);
    std::int64_t call(std::string_view method, Json params, const std::string& sessionId,
                      Completion completion = nullptr) {
        return call(method, std::move(params), sessionId, std::move(completion), Options{});
    }
    // The same with the parameters already written as a JSON object text.
    std::int64_t callWritten(std::string_view method, std::string_view paramsJSON, const std::string& sessionId,
                             Completion completion, Options options);

    // A reply taken from the pipe.
    void complete(VNDevToolsPipe::Message& message);
    // Ends every pending call with `status`, at once.
    void failAll(Reply::Status status);
    // Ends every pending call sent on `sessionId` as Gone, at once: Chromium
    // answers nothing more on a session whose target detached or ended.
    void failSession(const std::string& sessionId);
    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Pending {
        Completion completion;
        std::string sessionId;
        std::multimap<double, std::int64_t>::iterator deadline;
        bool timed = false;
    };

    std::optional<std::string> encode(std::int64_t id, std::string_view method, Json params,
                                      const std::string& sessionId);
    std::int64_t send(std::int64_t id, std::optional<std::string> text, const std::string& sessionId,
                      Completion completion, Options options);
    void finish(std::int64_t id, Reply reply);
    void scheduleSweep();
    void sweep();

    VNDevToolsPipe& pipe_;
    std::int64_t nextId_ = 0;
    std::unordered_map<std::int64_t, Pending> pending_;
    // Time-outs: one main-queue timer for the earliest of them, so that a
    // call costs no timer of its own.
    std::multimap<double, std::int64_t> deadlines_;
    std::optional<double> sweepAt_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Reads a reply message into a Reply.
VNDevToolsClient::Reply replyOf(VNDevToolsPipe::Message& message);
// How a reply that is not ok failed, for the log ("the target went away",
// Chromium's error message, ...); a refusal that carries no message reads
// `emptyRefusal`.
std::string failureText(const VNDevToolsClient::Reply& reply, std::string_view emptyRefusal = "refused");

}  // namespace velmora::chromium
