// Public builds: this device's identifier, its registration after every
// sign-in (applied by the request proxy) and its validation, every 30 s while
// the user is active and before work that needs the current device.
#include "account/DesktopAccountBridge.h"
#include "base/Uuid.h"

namespace velmora {

void DesktopAccountBridge::installDeviceMachinery() {
    std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
    publicDeviceTimer_ = dispatch::Timer::repeating(dispatch::main(), kDevicePollSeconds, [weak] {
        if (auto self = weak.lock()) self->pollPublicDeviceIfNeeded();
    });
    // Input in the bridge's window, and the window becoming active, count as
    // the user's activity; nothing else does.
    if (auto window = environment_.window.lock()) {
        publicActivityMonitor_ = window->observeUserActivity([weak] {
            if (auto self = weak.lock()) self->notePublicDeviceActivity();
        });
    }
}

Result<std::string> DesktopAccountBridge::publicDeviceId() {
    UserDefaults& defaults = accountDefaults();
    if (auto stored = defaults.string(kDeviceIdKey); stored && uuid::isValid(*stored)) return *stored;
    std::string made = uuid::makeUpperCase();
    if (Status kept = defaults.set(kDeviceIdKey, made); !kept) return Failure<DesktopBridgeError>{kept.error()};
    return made;
}

void DesktopAccountBridge::notePublicDeviceActivity() {
    publicDevicePolling_.activity(dispatch::monotonicNow());
    pollPublicDeviceIfNeeded();
}

void DesktopAccountBridge::pollPublicDeviceIfNeeded() {
    if (!environment_.publicV1 || !publicDeviceReady_ || publicDeviceCheckInFlight_) return;
    const double now = dispatch::monotonicNow();
    if (!publicDevicePolling_.shouldPoll(now)) return;
    checkDevice(nullptr);
}

void DesktopAccountBridge::validatePublicDevice(std::function<void(Result<void, AccountFailure>)> completion) {
    if (!environment_.publicV1) {
        if (completion) completion({});
        return;
    }
    checkDevice(std::move(completion));
}

void DesktopAccountBridge::checkDevice(std::function<void(Result<void, AccountFailure>)> completion) {
    publicDeviceCheckInFlight_ = true;
    publicDevicePolling_.began(dispatch::monotonicNow());
    std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
    send(Json{{"path", account_routes::kDeviceCurrentPath}, {"method", "GET"}},
         [weak, completion = std::move(completion)](AccountResult result, bool sentSessionInEffect) {
             if (auto self = weak.lock()) {
                 return self->answerDeviceCheck(std::move(result), sentSessionInEffect, completion);
             }
             // The bridge went away: nothing is left to validate against.
             if (completion) completion(accountClientGone());
         });
}

void DesktopAccountBridge::answerDeviceCheck(AccountResult result, bool sentSessionInEffect,
                                             const std::function<void(Result<void, AccountFailure>)>& completion) {
    publicDeviceCheckInFlight_ = false;
    const bool active = result.ok() && json::boolean(*result, "active") == true;
    publicDevicePolling_.finished(dispatch::monotonicNow(), active);
    if (active) {
        if (completion) completion({});
        return;
    }
    if (result.ok()) {
        if (completion) {
            completion(accountFailure({"INVALID_RESPONSE", "Device validation is incomplete.", 0, std::nullopt,
                                       std::nullopt}));
        }
        return;
    }
    const auto code = json::string(errorPayload(result.error()), "code");
    // Only the session the check was sent with can have ended; the caller
    // still gets the answer.
    if (sentSessionInEffect && (code == "session_expired" || code == "authentication_required")) {
        if (onPublicRevoked_) onPublicRevoked_();
        publicDeviceReady_ = false;
        sessionValidUntil_ = kDistantPast;  // the revision stays
        publishSession();
        if (auto webView = environment_.webView.lock()) webView->evaluateScript(std::string(kSessionExpiredScript));
    }
    if (completion) completion(Failure<AccountFailure>{result.error()});
}

}  // namespace velmora
