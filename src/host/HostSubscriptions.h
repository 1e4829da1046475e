// The provider subscription page methods: the nineteen methods, each
// forwarded as one sidecar request. Secret-bearing arguments never leave for
// the sidecar, and replies reach the page shaped (public set) or redacted
// (legacy set). A reply asking for a sign-in code shows the code prompt; a
// verification page is opened in the user's browser (https only).
//
// Owns the sign-ins the page has begun and cancelled (`LoginRequests`),
// shared with the subscription workers.
// Given by the host: its replies, the sidecar supervisor, the host's prompt
// on the main window through the confirmation queue (the code prompt), the
// signed-in user's id (read at each use: a prompt is stale once another
// account signs in) and the shell's services (the browser opener).
//
// Contract
// - `handleSubscription` runs on the main thread, after the gates; the
//   sidecar work runs on the user-initiated global queue and is answered on
//   the main queue, and not at all once the host is gone.
// - Work off the main thread reaches this object only while it holds the
//   host (the owner of this object) through its replies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/Json.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopConfirmationQueueSeam.h"
#include "interfaces/DesktopHostShellServices.h"

namespace velmora {

class HostSubscriptions {
public:
    static constexpr double kLoginRequestLifetimeSeconds = 300;
    static constexpr double kSubscriptionReadySeconds = 5;

    // Main thread: queues `prompt` under `key` on the main window; `answer`
    // receives, exactly once, the field's text when the user chose the first
    // button, else nothing (see DesktopAgentHost::askUser).
    using AskUser = std::function<void(const std::string& key, ConfirmationPrompt prompt,
                                       DesktopConfirmationQueueSeam::Current current,
                                       std::function<void(std::optional<std::string> text)> answer)>;
    struct Given {
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        AskUser askUser;
        std::function<std::optional<std::string>()> authenticatedUserId;
        const DesktopHostShellServices& shellServices;
    };
    HostSubscriptions(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given);

    // Main thread: bookkeeping of begun and cancelled sign-ins, then the
    // sidecar work on the user-initiated global queue.
    void handleSubscription(const std::string& id, const std::string& method, const Json* args);
    // Opens the first https verification page of a reply (main queue, unless
    // the sign-in was cancelled meanwhile, and not once the host is gone).
    // Any thread.
    void openNativeSubscriptionUrl(const Json& reply, const std::string& loginKey);
    // The first https verification URL among the reply's candidates.
    static std::optional<std::string> subscriptionVerificationUrl(const Json& reply);
    // Public-set reply shaping.
    static Json publicSubscriptionPayload(const Json& reply);
    static Json publicSubscriptionItem(const Json& entry);
    // Legacy-set reply: the secret and sign-in keys removed at every depth.
    static Json redactSubscriptionSecrets(const Json& value);
    // The sign-ins the page has begun and cancelled, by login key (the
    // request's providerId, ":", then its requestId or else its
    // loginSessionId). Shared with the subscription workers; any thread.
    struct LoginRequests {
        std::mutex lock;  // guards both members
        std::map<std::string, double> times;  // monotonic seconds of each begin
        std::set<std::string> cancelled;
        bool isCancelled(const std::string& loginKey);
    };
    const std::shared_ptr<LoginRequests>& loginRequests() const { return loginRequests_; }

private:
    // The dispatch of one call, on its worker, and the code prompt loop of a
    // reply that asks for a sign-in code.
    struct SubscriptionCall {
        std::weak_ptr<HostReplies> host;
        HostSubscriptions* owner;  // valid while `host` locks
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        std::shared_ptr<LoginRequests> logins;
        std::string method;
        Json request;  // stripped of its secret-bearing arguments
        std::string loginKey;
    };
    static HostResult<Json> runSubscription(const SubscriptionCall& call);
    static HostResult<Json> runSubscriptionCodeLoop(const SubscriptionCall& call, Json reply);
    // Waits (without a time-out) for the code prompt's answer.
    static std::optional<std::string> waitForSubscriptionCode(const SubscriptionCall& call);
    // Main queue: shows the code prompt; `answer` receives the code typed, or
    // nothing, exactly once.
    void askForSubscriptionCode(const std::string& loginKey,
                                std::function<void(std::optional<std::string> code)> answer);

    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    Given given_;
    std::shared_ptr<LoginRequests> loginRequests_ = std::make_shared<LoginRequests>();
};

}  // namespace velmora
