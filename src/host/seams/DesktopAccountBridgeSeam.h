// What the agent host asks of the account client.
//
// Thread safety: main thread, `validatePublicDevice`'s completion included
// (the host moves it to the main queue should it arrive elsewhere); the two
// callbacks the account client may call on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Json.h"

namespace velmora {

class DesktopAccountBridgeSeam {
public:
    // The signed-in account session that work is bound to.
    struct ResourceSession {
        std::int64_t revision = 0;
        std::string identity;
        bool operator==(const ResourceSession&) const = default;
    };

    virtual ~DesktopAccountBridgeSeam() = default;
    virtual bool hasAuthenticatedSession() const = 0;
    virtual std::optional<std::string> authenticatedUserId() const = 0;
    virtual std::optional<ResourceSession> authenticatedResourceSession() const = 0;
    // Checks this device with the service. The completion receives nothing on
    // success, else the account client's error object ({"code", "message",
    // and "status", "systemCode", "networkCode", "resourceTrendInvalidation"
    // where the failure has them}).
    virtual void validatePublicDevice(std::function<void(std::optional<Json> errorObject)> completion) = 0;
    virtual void notePublicDeviceActivity() = 0;
    virtual bool handleOAuthCallback(const std::string& url) = 0;
    virtual void setOnPublicRevoked(std::function<void()> callback) = 0;
    virtual void setOnSignedOut(std::function<void()> callback) = 0;
};

// Stands in until the account client is wired: never signed in, and the
// device check fails with a clear message.
class UnavailableAccountBridge final : public DesktopAccountBridgeSeam {
public:
    bool hasAuthenticatedSession() const override { return false; }
    std::optional<std::string> authenticatedUserId() const override { return std::nullopt; }
    std::optional<ResourceSession> authenticatedResourceSession() const override { return std::nullopt; }
    void validatePublicDevice(std::function<void(std::optional<Json>)> completion) override {
        completion(Json{{"code", "DESKTOP_AGENT_FAILED"}, {"message", "The account service is not available yet."}});
    }
    void notePublicDeviceActivity() override {}
    bool handleOAuthCallback(const std::string&) override { return false; }
    void setOnPublicRevoked(std::function<void()>) override {}
    void setOnSignedOut(std::function<void()>) override {}
};

}  // namespace velmora
