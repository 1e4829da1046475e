// One request of the account proxy, carried from step to step: what was
// decided before sending, and what came back. Internal to the account
// bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/DesktopAccountBridge.h"
#include "base/Cookies.h"

namespace velmora {

struct DesktopAccountBridge::ProxyCall {
    SessionCompletion completion;
    std::string path;  // as the caller wrote it, with its query
    std::shared_ptr<const account_url::Target> target;  // never null once sent
    platform::HttpRequest request;
    // The session the request was sent with (`sessionInEffect()` when it
    // was made, also while the gate is closed). Its reply may end that
    // session and no later one. An account read's, once its reply is used,
    // is the session that reply left in effect (a session check may set up
    // another account's).
    ResourceSession sentWith;
    // Where the request stands in the order requests were made (from 1).
    std::uint64_t sequence = 0;
    // A logout or a password reset's completion: the reply signs out.
    bool signOutPath = false;
    // Whether `sentWith` was still in effect when the reply was used (before
    // its cookies were stored and its own bookkeeping); false when no reply
    // was used.
    bool sentSessionInEffect = false;
    // Whether the reply may change the session: store its cookies, sign in
    // or out. Decided with `sentSessionInEffect`, once.
    bool mayChangeSession = false;
    std::optional<ResourceSession> boundSession;
    // A device registration: its answer counts only for the sign-in it
    // follows (`sentWith`).
    bool registration = false;
    bool signInPath = false;
    // A read of the account's own state (a session check, a GET below
    // "/api/v1/me/" bound to no session, the device check aside): answered
    // for the session in effect when its reply is used.
    bool accountRead = false;
    // Any other call below "/api/v1/me/" (the metered runtime's and the
    // device's aside): its reply speaks of the account it was sent for, so
    // it is answered as such when another session has replaced that one.
    bool accountCall = false;
    // How many times this read was sent again because the session it was
    // sent with had been replaced by the time its reply came.
    int rereads = 0;
    bool contentPath = false;
    bool extractionPath = false;
    std::vector<cookies::Cookie> sentCookies;

    // The reply, as checked on the HTTP client's thread.
    std::optional<AccountFailure> failure;
    platform::HttpReply reply;
    std::optional<Json> object;  // the reply's body, when it is a JSON object
    std::vector<cookies::Cookie> replyCookies;

    void finish(AccountResult result) {
        auto done = std::move(completion);
        completion = nullptr;
        if (done) done(std::move(result), sentSessionInEffect);
    }
};

}  // namespace velmora
