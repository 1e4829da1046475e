// The web authentication port: a sign-in page shown in the user's browser,
// ending when the browser hands the application back a URL of the callback
// scheme.
//
// Main-thread only. A session's completion runs on the main thread, after
// `start` returned, at most once; a session that was cancelled, or whose start
// failed, never completes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace velmora::platform {

struct WebAuthenticationFailure {
    // The session's own failures carry this domain, with the codes below.
    static constexpr std::string_view kDomain = "WebAuthenticationSession";
    static constexpr long kCancelledLogin = 1;
    static constexpr long kPresentationContextNotProvided = 2;
    static constexpr long kPresentationContextInvalid = 3;

    std::string domain;
    long code = 0;
};

class WebAuthenticationSession {
public:
    virtual ~WebAuthenticationSession() = default;
    // Shows the page; false when it could not be shown.
    virtual bool start() = 0;
    // Ends the session; its completion is not called.
    virtual void cancel() = 0;
};

class WebAuthentication {
public:
    // The callback URL, its text as the application received it.
    using Completion = std::function<void(Result<std::string, WebAuthenticationFailure>)>;

    virtual ~WebAuthentication() = default;
    virtual std::shared_ptr<WebAuthenticationSession> makeSession(std::string url, std::string callbackScheme,
                                                                  Completion completion) = 0;
};

}  // namespace velmora::platform
