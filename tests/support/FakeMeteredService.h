// An in-process stand-in of the metered runtime endpoints
// ("/api/v1/me/local-runtime/<op>") behind the account client's `request`
// channel, for unit tests of the metered runtime; the stand-in account
// service serves the same routes over HTTPS to the real application
// (support/StandInMeteredRoutes.h).
//
// Every request is recorded. A route answers with a value, with the service's
// error object ({"code", "message", "status"}), or not at all (`silent`): the
// completion is then kept so the test can answer late. Unrouted requests get
// the defaults below, which offer history transport version 2, admit a run
// and keep its lease alive.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "metered/DesktopHistoryTransport.h"
#include "support/SignedInAccount.h"

namespace velmora::testing {

class FakeMeteredService {
public:
    using Answer = DesktopAccountBridgeSeam::Answer;
    using Completion = std::function<void(Answer)>;
    static constexpr const char* kPrefix = "/api/v1/me/local-runtime/";
    static constexpr const char* kAccount = "5b0e3a52-7c1f-4d1e-9a59-4f2d3c1b8e01";
    static constexpr const char* kEpoch = "0f1e2d3c-4b5a-4987-8654-3210fedcba98";

    struct Seen {
        std::string op;  // the path after the prefix, query included
        std::string method;
        Json body;  // the parsed body; null for GET
        std::optional<std::string> expectedAccountId;
        Json request;  // the whole request dictionary
    };
    // A route's reply: a value, an error object, or nothing (silent).
    using Route = std::function<std::optional<Answer>(const Seen&)>;

    static Answer ok(Json value) { return Answer(std::move(value)); }
    static Answer error(int status, std::string code, std::string message = "refused") {
        Json payload{{"code", std::move(code)}, {"message", std::move(message)}};
        if (status != 0) payload["status"] = status;
        return Failure<Json>{std::move(payload)};
    }
    static Json lease(std::string epoch = kEpoch, Json renewAfterMs = 1000, Json expiresInMs = 120000) {
        return Json{{"version", 1}, {"epoch", std::move(epoch)}, {"renewAfterMs", std::move(renewAfterMs)},
                    {"expiresInMs", std::move(expiresInMs)}};
    }

    FakeMeteredService() = default;

    // Replaces the route of one op (without query).
    void on(const std::string& op, Route route) {
        std::lock_guard<std::mutex> guard(mutex_);
        routes_[op] = std::move(route);
    }
    static Route silent() {
        return [](const Seen&) -> std::optional<Answer> { return std::nullopt; };
    }

    // The request channel handed to the runtime.
    std::function<void(Json, Completion)> channel() {
        return [this](Json request, Completion completion) { handle(std::move(request), std::move(completion)); };
    }

    std::vector<Seen> requests(const std::string& op = "") const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Seen> out;
        for (const auto& seen : seen_) {
            if (op.empty() || seen.op == op) out.push_back(seen);
        }
        return out;
    }
    std::size_t count(const std::string& op) const { return requests(op).size(); }
    // Answers the oldest request left silent.
    bool answerSilent(Answer answer) {
        Completion completion;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (pending_.empty()) return false;
            completion = std::move(pending_.front());
            pending_.pop_front();
        }
        completion(std::move(answer));
        return true;
    }

    // Default replies.
    static Json startReply(const Json& body) {
        return Json{{"runId", body.value("runId", "")}, {"status", "running"}, {"clientLease", lease()}};
    }
    // History transport version 2 offered with the given limits and
    // migration mode; a conversation the service has no receipt for.
    static Json capabilities(Json limits = Json{{"startBodyBytes", 1048576}, {"currentContextCodeUnits", 100000}},
                             Json migration = "none") {
        return Json{{"accountId", kAccount},
                    {"startTransportVersions", Json::array({1, 2})},
                    {"preferredStartTransportVersion", 2},
                    {"historyDigestAlgorithm", DesktopHistoryTransport::kAlgorithm},
                    {"historyReferenceDigestAlgorithm", DesktopHistoryTransport::kReferenceAlgorithm},
                    {"historyEmptyPrefixSHA256", DesktopHistoryTransport::digest(Json::array())},
                    {"historyEmptyReferenceSHA256", DesktopHistoryTransport::referenceDigest(Json::array())},
                    {"limits", std::move(limits)},
                    {"historyMigration", std::move(migration)}};
    }
    static Json contextReceipt(Json receipt = nullptr) {
        return Json{{"ok", true}, {"accountId", kAccount}, {"receipt", std::move(receipt)}};
    }
    static Json pollReply(const Json& body, Json events = Json::array()) {
        return Json{{"runId", body.value("runId", "")}, {"status", "running"}, {"events", std::move(events)},
                    {"clientLease", lease()}};
    }

private:
    void handle(Json request, Completion completion) {
        Seen seen;
        const std::string path = request.value("path", "");
        seen.op = path.rfind(kPrefix, 0) == 0 ? path.substr(std::string(kPrefix).size()) : path;
        seen.method = request.value("method", "GET");
        if (auto body = json::string(request, "body")) seen.body = json::parse(*body).value_or(Json());
        seen.expectedAccountId = json::string(request, "expectedAccountId");
        seen.request = request;
        const std::string op = seen.op.substr(0, seen.op.find('?'));
        Route route;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            seen_.push_back(seen);
            if (auto it = routes_.find(op); it != routes_.end()) route = it->second;
        }
        std::optional<Answer> answer = route ? route(seen) : defaultAnswer(op, seen);
        if (!answer) {
            std::lock_guard<std::mutex> guard(mutex_);
            pending_.push_back(std::move(completion));
            return;
        }
        completion(std::move(*answer));
    }

    static std::optional<Answer> defaultAnswer(const std::string& op, const Seen& seen) {
        if (op == "lease-capabilities") {
            return ok(Json{{"accountId", kAccount}, {"clientLease", {{"version", 1}, {"idleTimeoutMs", 120000}}}});
        }
        if (op == "capabilities") return ok(capabilities());
        if (op == "context-receipt") return ok(contextReceipt());
        if (op == "start") return ok(startReply(seen.body));
        if (op == "poll") return ok(pollReply(seen.body));
        if (op == "heartbeat") {
            return ok(Json{{"runId", seen.body.value("runId", "")}, {"clientLease", lease()}});
        }
        if (op == "abort") return ok(Json{{"accepted", true}});
        if (op == "tool-result") return ok(Json{{"accepted", true}});
        return error(404, "not_found", "Not found.");
    }

    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<Seen> seen_;
    std::deque<Completion> pending_;
};

// An account client signed in as the fake service's account, whose request
// channel is the fake service: what the host's runtime factory takes.
class FakeMeteredAccount final : public SignedInAccount {
public:
    explicit FakeMeteredAccount(FakeMeteredService& service)
        : SignedInAccount(FakeMeteredService::kAccount), service_(service) {}
    void request(Json input, std::function<void(Answer)> completion) override {
        service_.channel()(std::move(input), std::move(completion));
    }

private:
    FakeMeteredService& service_;
};

}  // namespace velmora::testing
