// What the agent host asks of the account client (src/account,
// `DesktopAccountBridge`, wired in host/wiring).
//
// Thread safety: main thread, completions included (the host moves
// `validatePublicDevice`'s to the main queue should it arrive elsewhere),
// except `isCurrentResourceSessionOnAnyThread`; the two callbacks the account
// client may call on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/CloudOrigin.h"
#include "base/Json.h"
#include "base/Result.h"
#include "platform/HttpClient.h"

namespace velmora {

namespace platform {
class WebView;
class Window;
}  // namespace platform

class DesktopAccountBridgeSeam {
public:
    // The signed-in account session that work is bound to.
    struct ResourceSession {
        std::int64_t revision = 0;
        std::string identity;
        bool operator==(const ResourceSession&) const = default;
    };

    // What the host builds the account client with when it attaches.
    struct Arguments {
        std::weak_ptr<platform::WebView> webView;
        std::weak_ptr<platform::Window> window;
        std::optional<CloudOrigin> origin;
        // CA file, connect-to map and time-outs of the account requests;
        // none: the system's.
        std::optional<platform::HttpSessionConfiguration> networkConfiguration;
    };

    // A request's or sign-in's outcome: the result object, or the failure's
    // error object ({"code", "message", and "status", "systemCode",
    // "networkCode", "resourceTrendInvalidation" where the failure has them}).
    using Answer = Result<Json, Json>;

    virtual ~DesktopAccountBridgeSeam() = default;
    virtual bool hasAuthenticatedSession() const = 0;
    virtual std::optional<std::string> authenticatedUserId() const = 0;
    virtual std::optional<ResourceSession> authenticatedResourceSession() const = 0;
    virtual bool isCurrentResourceSession(const ResourceSession& session) const = 0;
    // Any thread: what `isCurrentResourceSession` answers on the main thread
    // at this moment, from a copy the client keeps beside its session; none
    // when the client keeps no such copy (then ask on the main thread).
    virtual std::optional<bool> isCurrentResourceSessionOnAnyThread(const ResourceSession&) const {
        return std::nullopt;
    }
    // Sends one request of the account service's allow-list ({"path",
    // "method", "body", ...}). Refusals found before anything is sent are
    // answered before the call returns; every other answer later, once.
    virtual void request(Json input, std::function<void(Answer)> completion) = 0;
    // Signs in with an identity provider in the user's browser.
    virtual void signIn(const std::string& provider, std::function<void(Answer)> completion) = 0;
    // The address of a legal document ("terms", "privacy") on the origin, in
    // a locale ("zh-CN", "en-US") or the default one; none when any of them
    // is not acceptable.
    virtual std::optional<std::string> legalDocumentURL(const std::string& kind, const std::optional<std::string>& locale,
                                                        const std::string& origin) const = 0;
    // Checks this device with the service. The completion receives nothing on
    // success, else the error object.
    virtual void validatePublicDevice(std::function<void(std::optional<Json> errorObject)> completion) = 0;
    virtual void notePublicDeviceActivity() = 0;
    virtual bool handleOAuthCallback(const std::string& url) = 0;
    virtual void setOnPublicRevoked(std::function<void()> callback) = 0;
    virtual void setOnSignedOut(std::function<void()> callback) = 0;
};

}  // namespace velmora
