// The metered runtime's endpoints ("/api/v1/me/local-runtime/<op>") on the
// stand-in account service, answered by a FakeMeteredService: the real
// application's account client reaches them over HTTPS exactly as it reaches
// the service, and the test steers and reads them through the fake's routes
// and its request record (the same shapes and defaults the unit tests use).
//
//     testing::FakeMeteredService metered;
//     testing::serveMetered(account, metered);
//     metered.on("poll", ...);
//
// Every metered request needs the stand-in's session cookie (401
// "authentication_required" without it, as the service answers). A reply
// is the fake's value (200) or its error object as the service's error body
// ({"error": {"code", "message"}}) with its "status" (500 when it has none).
// A route the fake leaves silent is answered 504 after `bound`.
//
// The fake's account is the stand-in's default account, so the signed-in
// application's metered runs belong to it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/Json.h"
#include "support/FakeMeteredService.h"
#include "support/StandInAccountService.h"

namespace velmora::testing {

inline void serveMetered(StandInAccountService& account, FakeMeteredService& service,
                         std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    using Reply = StandInAccountService::Reply;
    const auto errorReply = [](int status, const Json& code, const Json& message) {
        return Reply(status, Json{{"error", {{"code", code}, {"message", message}}}}.dump());
    };
    const auto handler = [&account, &service, bound, errorReply](const StandInAccountService::Request& request) {
        if (!account.signedIn(request)) return errorReply(401, "authentication_required", "Sign in first.");
        Json dictionary{{"path", request.path}, {"method", request.method}};
        if (!request.body.empty()) dictionary["body"] = request.body;
        auto answered = std::make_shared<std::promise<FakeMeteredService::Answer>>();
        auto future = answered->get_future();
        service.channel()(std::move(dictionary),
                          [answered](FakeMeteredService::Answer answer) { answered->set_value(std::move(answer)); });
        if (future.wait_for(bound) != std::future_status::ready) {
            return errorReply(504, "stand_in_timeout", "The stand-in left the request unanswered.");
        }
        const FakeMeteredService::Answer answer = future.get();
        if (answer) return Reply(200, answer->dump());
        const Json& error = answer.error();
        return errorReply(static_cast<int>(error.value("status", 500)), error.value("code", "SERVICE_UNAVAILABLE"),
                          error.value("message", ""));
    };
    const std::string prefix = FakeMeteredService::kPrefix;
    for (const char* op : {"lease-capabilities", "capabilities"}) account.answer("GET", prefix + op, handler);
    for (const char* op : {"context-receipt", "start", "poll", "heartbeat", "tool-result", "abort"}) {
        account.answer("POST", prefix + op, handler);
    }
}

}  // namespace velmora::testing
