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
    Completion completion;
    std::string path;  // as the caller wrote it, with its query
    std::shared_ptr<const account_url::Target> target;  // never null once sent
    platform::HttpRequest request;
    std::int64_t revisionAtStart = 0;
    std::optional<ResourceSession> boundSession;
    // A device registration: the sign-in it follows (revision and identity,
    // also while the gate is still closed). Its answer counts only for that.
    std::optional<ResourceSession> registeringFor;
    bool signInPath = false;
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
        if (done) done(std::move(result));
    }
};

}  // namespace velmora
