// A signed-in account client for tests and benchmarks of the agent host that
// need the page bridge's session gate open but no account service: always
// signed in as `userId`, the device always valid, every request and sign-in
// refused at once. Header-only (benchmarks use it without GoogleTest).
//
//     components.accountBridge = [](DesktopAccountBridgeSeam::Arguments) {
//         return std::make_shared<testing::SignedInAccount>();
//     };
//
// For the real account client against a stand-in service see
// support/StandInAccountService.h.
#pragma once

#include <string>

#include "interfaces/DesktopAccountBridgeSeam.h"

namespace velmora::testing {

class SignedInAccount : public DesktopAccountBridgeSeam {
public:
    explicit SignedInAccount(std::string userId = "user-1") : userId_(std::move(userId)) {}

    bool hasAuthenticatedSession() const override { return true; }
    std::optional<std::string> authenticatedUserId() const override { return userId_; }
    std::optional<ResourceSession> authenticatedResourceSession() const override { return ResourceSession{1, userId_}; }
    bool isCurrentResourceSession(const ResourceSession& session) const override {
        return session == ResourceSession{1, userId_};
    }
    std::optional<bool> isCurrentResourceSessionOnAnyThread(const ResourceSession& session) const override {
        return isCurrentResourceSession(session);  // never changes
    }
    void request(Json, std::function<void(Answer)> completion) override {
        completion(Failure<Json>{Json{{"code", "METHOD_DENIED"}, {"message", "此请求不可用。"}, {"status", 0}}});
    }
    void signIn(const std::string&, std::function<void(Answer)> completion) override {
        completion(Failure<Json>{Json{{"code", "invalid_configuration"}, {"message", "此登录方式尚未配置或正在登录。"}, {"status", 0}}});
    }
    std::optional<std::string> legalDocumentURL(const std::string&, const std::optional<std::string>&,
                                                const std::string&) const override {
        return std::nullopt;
    }
    void validatePublicDevice(std::function<void(std::optional<Json>)> completion) override { completion(std::nullopt); }
    void notePublicDeviceActivity() override {}
    bool handleOAuthCallback(const std::string&) override { return false; }
    void setOnPublicRevoked(std::function<void()>) override {}
    void setOnSignedOut(std::function<void()>) override {}

private:
    std::string userId_;
};

}  // namespace velmora::testing
