// The provider subscription page methods: each forwarded as one sidecar
// request on its own worker, with the begun and cancelled sign-ins kept so
// that a cancel which overtakes its own begin still ends the sign-in, the
// code prompt for providers that need a one-time code, and the opening of
// the provider's verification page.
#include <utility>

#include "base/Unicode.h"
#include "base/Url.h"
#include "host/AnswerOnce.h"
#include "host/HostSubscriptions.h"
#include "platform/ExternalOpener.h"

namespace velmora {

namespace {

using Host = HostSubscriptions;

// Arguments that never leave for the sidecar.
constexpr std::string_view kStrippedArguments[] = {"flags", "accessToken", "refreshToken", "token", "apiKey",
                                                   "userCode"};

// The limit of the ordinary routes, and of the code and cancel requests sent by the code loop.
constexpr double kSubscriptionTimeout = 30;
// For requests that last as long as the sign-in itself: the two wait routes and the wait after a
// submitted code.
constexpr double kLoginWaitTimeout = 630;
// Shorter than the others because the page's begin stays unanswered until this cancel returns.
constexpr double kEarlyCancelTimeout = 5;
// This name and the next two are constants because the code compares against them as well as
// listing them in the table.
constexpr std::string_view kBegin = "beginSubscriptionLogin";
constexpr std::string_view kCancel = "cancelSubscriptionLogin";
constexpr std::string_view kAvailability = "subscriptionLoginAvailability";

// Ties a page method to its sidecar action, its time limit and the way its reply is cleaned before
// the page gets it.
struct SubscriptionRoute {
    std::string_view method;
    std::string_view action;
    double timeout;
    bool isPublic;  // the reply is shaped, not redacted
};

// The table is also the list of permitted methods: a name without a row ends as METHOD_DENIED. A
// new row must choose its last field with care, as it decides between a reply built from named
// members and one that is merely stripped of certain keys.
constexpr SubscriptionRoute kRoutes[] = {
    {"listSubscriptionProviders", "subscription.list", kSubscriptionTimeout, true},
    {kBegin, "subscription.login.begin", kSubscriptionTimeout, true},
    {"getSubscriptionStatus", "subscription.status.public", kSubscriptionTimeout, true},
    {"disconnectSubscription", "subscription.disconnect", kSubscriptionTimeout, true},
    {"waitSubscriptionLogin", "subscription.login.wait.public", kLoginWaitTimeout, true},
    {kCancel, "subscription.login.cancel", kSubscriptionTimeout, true},
    {"submitSubscriptionLoginCode", "subscription.login.code", kSubscriptionTimeout, true},
    {"openSubscriptionLoginPage", "subscription.login.page", kSubscriptionTimeout, true},
    {"subscriptionDetect", "subscription.detect", kSubscriptionTimeout, false},
    {"subscriptionStatus", "subscription.status", kSubscriptionTimeout, false},
    {kAvailability, "subscription.surfaces", kSubscriptionTimeout, false},  // or "subscription.status"
    {"subscriptionSurfaces", "subscription.surfaces", kSubscriptionTimeout, false},
    {"subscriptionStartLogin", "subscription.login.start", kSubscriptionTimeout, false},
    {"subscriptionWaitForLogin", "subscription.login.wait", kLoginWaitTimeout, false},
    {"subscriptionLogout", "subscription.logout", kSubscriptionTimeout, false},
    {"subscriptionListModels", "subscription.models", kSubscriptionTimeout, false},
    {"subscriptionStartRun", "subscription.run.start", kSubscriptionTimeout, false},
    {"subscriptionPollRun", "subscription.run.poll", kSubscriptionTimeout, false},
    {"subscriptionAbortRun", "subscription.run.abort", kSubscriptionTimeout, false},
};

// Null for an unknown method. The pointer leads into the static table and so stays valid.
const SubscriptionRoute* findRoute(std::string_view method) {
    for (const SubscriptionRoute& route : kRoutes) {
        if (route.method == method) return &route;
    }
    return nullptr;
}

// "subscriptionLoginAvailability" asks about one provider when it names one.
std::string actionOf(const SubscriptionRoute& route, const Json& request) {
    // {"provider": "x"} asks for "subscription.status"; a missing, non-string or empty provider
    // keeps the table's "subscription.surfaces".
    if (route.method == kAvailability) {
        auto provider = json::string(request, "provider");
        if (provider && !provider->empty()) return "subscription.status";
    }
    return std::string(route.action);
}

// Names a sign-in so that a cancel finds its begin: providerId "p" with requestId "r1" gives
// "p:r1". The request id wins over the session id, and with neither the key is just "p:". Begin
// and cancel must carry the same values to match.
std::string loginKeyOf(const Json& request) {
    std::string key = json::string(request, "providerId").value_or("") + ":";
    if (auto requestId = json::string(request, "requestId")) {
        key += *requestId;
    } else if (auto session = json::string(request, "loginSessionId")) {
        key += *session;
    }
    return key;
}

Failure<DesktopBridgeError> loginCancelled(const char* message) { return fail("LOGIN_CANCELLED", message); }

// The value of `key` in `object`, when present and not null.
const Json* presentMember(const Json& object, std::string_view key) {
    // A JSON null counts as absent, which lets the code loop fall back to another session id
    // instead of sending null.
    const Json* value = json::member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// A sign-in code as the page may see it: 4 to 16 ASCII letters, digits or "-".
bool isPublicSignInCode(std::string_view code) {
    // "AB12-CD34" passes with 9 characters; "ABC" is too short and "AB 12" holds a space. The
    // explicit ranges do not depend on the locale and refuse every non-ASCII byte.
    if (code.size() < 4 || code.size() > 16) return false;
    for (char c : code) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Keys removed from legacy replies at every depth.
bool isRedactedKey(std::string_view key) {
    // Names are compared whole: "token" goes, "tokenCount" stays. This list works on replies,
    // `kStrippedArguments` on requests.
    static constexpr std::string_view kKeys[] = {"userCode",    "access",         "refresh",  "accessToken",
                                                 "refreshToken", "token",         "apiKey",   "accountId",
                                                 "email",        "nativeLoginHints", "verificationUrl", "authUrl"};
    for (std::string_view k : kKeys) {
        if (k == key) return true;
    }
    return false;
}

}  // namespace

HostSubscriptions::HostSubscriptions(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given)
    : replies_(replies), weakReplies_(std::move(weakReplies)), given_(std::move(given)) {}

// Takes the lock itself, and std::mutex is not recursive, so it must not be called while the lock
// is held. The main thread and the workers share these records.
bool HostSubscriptions::LoginRequests::isCancelled(const std::string& loginKey) {
    std::lock_guard<std::mutex> guard(lock);
    return cancelled.count(loginKey) != 0;
}

// Does the bookkeeping at once and leaves the rest to a worker, which also sends the answer. The
// order matters: a begin is recorded and a cancel marked before either is dispatched, so the
// workers find the marks however they are scheduled.
void HostSubscriptions::handleSubscription(const std::string& id, const std::string& method, const Json* args) {
    Json request = pageArgumentObject(args);
    for (std::string_view key : kStrippedArguments) request.erase(std::string(key));
    std::string loginKey = loginKeyOf(request);

    if (method == kBegin) {
        const double now = dispatch::monotonicNow();
        std::lock_guard<std::mutex> guard(loginRequests_->lock);
        auto& times = loginRequests_->times;
        // Old begins are cleared out whenever a new one arrives. The negated test also drops an
        // entry whose age equals the limit exactly.
        std::erase_if(times, [&](const auto& entry) { return !(now - entry.second < kLoginRequestLifetimeSeconds); });
        // Must follow the line above: a mark goes as soon as its begin is no longer on record, so
        // `cancelled` cannot outgrow `times`.
        std::erase_if(loginRequests_->cancelled, [&](const std::string& key) { return times.count(key) == 0; });
        times[loginKey] = now;
    } else if (method == kCancel) {
        // Marked before the cancel reaches the sidecar: a begin still on its
        // way then ends itself.
        std::lock_guard<std::mutex> guard(loginRequests_->lock);
        // A cancel without a recorded begin leaves no mark; it is still forwarded to the sidecar.
        if (loginRequests_->times.count(loginKey) != 0) loginRequests_->cancelled.insert(loginKey);
    }

    // `request` and `loginKey` are moved only now that the bookkeeping is done with them. The raw
    // `this` in the call may be used only while the host is locked.
    SubscriptionCall call{weakReplies_, this, given_.supervisor, loginRequests_, method, std::move(request),
                          std::move(loginKey)};
    // The work blocks on the sidecar and perhaps on the user, so it must not hold up this thread;
    // a cancel can then be handled while its begin still waits.
    dispatch::global(dispatch::QoS::UserInitiated).async([id, call = std::move(call)] {
        // Nobody is left to answer, so nothing is sent to the sidecar.
        if (call.host.expired()) return;
        auto result = runSubscription(call);
        answerOnMain(call.host, id, std::move(result));
    });
}

// Runs on the worker and blocks at each stage: readiness, the request, any code prompts, then the
// cleaning of the reply. A begin checks for a cancel both before and after its request, as the
// cancel may arrive at either time.
HostResult<Json> HostSubscriptions::runSubscription(const SubscriptionCall& call) {
    const SubscriptionRoute* route = findRoute(call.method);
    if (!route) return fail("METHOD_DENIED", "Desktop bridge method denied.");

    // A cancel the sidecar knows nothing of, for a sign-in the page began and
    // cancelled, was overtaken by its own begin: the sign-in ends here.
    auto errorRule = [&](const HostError& error) -> HostResult<Json> {
        // All conditions must hold. The mark was set before this worker started, so a cancel whose
        // begin is on record becomes a successful "disconnected" reply, while one for an unknown
        // sign-in keeps the sidecar's error. Other errors pass through unchanged.
        if (call.method == kCancel && error.source == ErrorSource::DesktopBridge &&
            error.code == "LOGIN_SESSION_NOT_FOUND" && call.logins->isCancelled(call.loginKey)) {
            return Json{{"providerId", json::string(call.request, "providerId").value_or("")},
                        {"status", "disconnected"},
                        {"reasonCode", "LOGIN_CANCELLED"},
                        {"localCancelled", true},
                        {"externalState", "start-pending"}};
        }
        return Failure<HostError>{error};
    };

    if (auto ready = call.supervisor->waitUntilReady(kSubscriptionReadySeconds); !ready) return errorRule(ready.error());
    const bool begin = call.method == kBegin;
    // Cancelled before anything was sent, so the sidecar has nothing to undo.
    if (begin && call.logins->isCancelled(call.loginKey)) return loginCancelled("Login was cancelled before dispatch.");

    auto sent = call.supervisor->request(actionOf(*route, call.request), call.request, route->timeout);
    if (!sent) return errorRule(sent.error());
    Json reply = std::move(*sent);
    // Only an object can ask for a code. The loop hands back a reply that asks for none unchanged.
    if (reply.is_object()) {
        auto looped = runSubscriptionCodeLoop(call, std::move(reply));
        if (!looped) return errorRule(looped.error());
        reply = std::move(*looped);
    }

    // The cancel came while the begin was under way. The sidecar may have refused it for want of a
    // session, so it is sent again now that the begin has been answered.
    if (begin && call.logins->isCancelled(call.loginKey)) {
        Json cancel = call.request;
        // The request id serves as the session id here: requestId "r1" is cancelled as
        // loginSessionId "r1". Without one, a session id left in the request is removed.
        if (const Json* requestId = json::member(call.request, "requestId")) {
            cancel["loginSessionId"] = *requestId;
        } else {
            cancel.erase("loginSessionId");
        }
        auto cancelled = call.supervisor->request("subscription.login.cancel", cancel, kEarlyCancelTimeout);
        // A failed cancel is reported as its own error, not as a cancelled login, because the
        // sign-in may still be open.
        if (!cancelled) return errorRule(cancelled.error());
        return loginCancelled("Login was cancelled.");
    }

    // Needs the raw reply, since both ways of cleaning it drop the verification address. The lock
    // is held through the call because `owner` is a raw pointer.
    if (auto host = lockOffMain(call.host)) call.owner->openNativeSubscriptionUrl(reply, call.loginKey);
    return route->isPublic ? publicSubscriptionPayload(reply) : redactSubscriptionSecrets(reply);
}

// Each round asks the user for a code, submits it and waits for the outcome. That outcome may ask
// for another code, so it becomes the next round's reply; the loop ends with the first reply that
// does not.
HostResult<Json> HostSubscriptions::runSubscriptionCodeLoop(const SubscriptionCall& call, Json reply) {
    while (reply.is_object()) {
        const Json* hints = json::object(reply, "nativeLoginHints");
        // A missing or non-boolean flag is not equal to true, so it ends the loop as false does.
        if (!hints || json::boolean(*hints, "manualCodeRequired") != true) break;

        std::optional<std::string> code = waitForSubscriptionCode(call);
        // Built afresh from the request in each round. The reply's session id comes first, then
        // the request's: "s9" in the reply replaces "s1", a null in the reply leaves "s1", and
        // when both are absent or null the key is removed.
        Json payload = call.request;
        if (const Json* session = presentMember(reply, "loginSessionId")) {
            payload["loginSessionId"] = *session;
        } else if (!presentMember(call.request, "loginSessionId")) {
            payload.erase("loginSessionId");
        }
        // The mark is checked even when a code came back, as the cancel may have arrived while the
        // prompt was open. The result of the sidecar cancel is ignored: the page is told of a
        // cancelled login either way.
        if (!code || call.logins->isCancelled(call.loginKey)) {
            (void)call.supervisor->request("subscription.login.cancel", payload, kSubscriptionTimeout);
            return loginCancelled("Login cancelled.");
        }
        // Exactly as typed: a pasted callback link or code is the provider's.
        payload["signInCode"] = std::move(*code);
        auto accepted = call.supervisor->request("subscription.login.code", payload, kSubscriptionTimeout);
        // A refused code ends the sign-in with the sidecar's error; the user is not prompted
        // again.
        if (!accepted) return Failure<HostError>{accepted.error()};
        // The code travels in one request only; the wait that follows must not carry it.
        payload.erase("signInCode");
        auto waited = call.supervisor->request("subscription.login.wait.public", payload, kLoginWaitTimeout);
        if (!waited) return Failure<HostError>{waited.error()};
        reply = std::move(*waited);
    }
    return reply;
}

// Blocks the worker until the main thread has an answer. No value means that no code was given,
// which the code loop treats as a cancel.
std::optional<std::string> HostSubscriptions::waitForSubscriptionCode(const SubscriptionCall& call) {
    // No time-out: the user may take as long as they like. The wait ends with
    // the answer, a cancel or an account switch (the prompt is withdrawn), a
    // missing or hidden window, or a refused duplicate prompt.
    return askOnMainAndWait<std::string>([host = call.host, owner = call.owner, loginKey = call.loginKey](auto answer) {
        // Held for the whole call below, since `owner` is a raw pointer.
        auto strong = host.lock();
        if (!strong) return;  // the answer's last holder lets go: no code
        owner->askForSubscriptionCode(loginKey,
                                      [answer](std::optional<std::string> code) { answer->give(std::move(code)); });
    });
}

void HostSubscriptions::askForSubscriptionCode(const std::string& loginKey,
                                              std::function<void(std::optional<std::string>)> answer) {
    ConfirmationPrompt prompt;
    prompt.messageText = "完成 Pi 登录";
    prompt.informativeText =
        "请粘贴服务商页面返回的一次性授权码或回调链接。无需提供密码；此内容只交给当前 Pi 登录流程。";
    platform::PromptTextField field;
    field.height = 24;
    // Hides the code while it is typed or pasted.
    field.secure = true;
    prompt.textField = field;
    prompt.buttons = {"继续", "取消"};

    // Stale once the sign-in is cancelled or another account signs in.
    std::weak_ptr<HostReplies> weak = weakReplies_;
    // The account is read now, when the prompt is made, and compared at each later check. `given_`
    // is touched only after the lock has succeeded, because this object may be gone once the host
    // is.
    auto current = [this, weak, logins = loginRequests_, loginKey, account = given_.authenticatedUserId()] {
        if (logins->isCancelled(loginKey)) return false;
        auto host = weak.lock();
        return host && given_.authenticatedUserId() == account;
    };
    // The sign-in's key is part of the prompt's name, so "p:r1" asks as "pi-login-code:p:r1" and
    // prompts of different sign-ins stay apart.
    given_.askUser("pi-login-code:" + loginKey, std::move(prompt), std::move(current), std::move(answer));
}

// Called on the worker: the address is picked there, and only the opening moves to the main
// thread.
void HostSubscriptions::openNativeSubscriptionUrl(const Json& reply, const std::string& loginKey) {
    auto url = subscriptionVerificationUrl(reply);
    // Most methods need no page opened, so a reply without a usable address is not an error.
    if (!url) return;
    // The host owns this object: while it is there, so is this.
    onMainWith<HostReplies>(weakReplies_, [this, url = std::move(*url), loginKey](HostReplies&) {
        // Checked again here because a cancel can come in between the worker's last check and this
        // task.
        if (loginRequests_->isCancelled(loginKey)) return;
        if (given_.shellServices.opener) given_.shellServices.opener->openUri(url);
    });
}

// Finds the first https address in a fixed order: the reply itself, its login hints, then each
// entry of "providers" and of "subscriptions", again with its hints. An http address at the top is
// passed over for an https one further on.
std::optional<std::string> HostSubscriptions::subscriptionVerificationUrl(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    // Pointers into `reply`, which outlives them; nothing is copied until one is chosen.
    std::vector<const Json*> candidates;
    auto collect = [&](const Json& object) {
        if (const Json* url = json::member(object, "verificationUrl")) candidates.push_back(url);
        if (const Json* hints = json::object(object, "nativeLoginHints")) {
            if (const Json* url = json::member(*hints, "verificationUrl")) candidates.push_back(url);
        }
    };
    collect(reply);
    for (const char* list : {"providers", "subscriptions"}) {
        if (const Json* entries = json::array(reply, list)) {
            for (const Json& entry : *entries) {
                if (entry.is_object()) collect(entry);
            }
        }
    }
    for (const Json* candidate : candidates) {
        if (!candidate->is_string()) continue;
        const std::string& text = candidate->get_ref<const std::string&>();
        auto parsed = Url::parse(text);
        // Schemes are case-insensitive, so "HTTPS" counts too. The address is returned as the
        // sidecar wrote it, not rebuilt from its parsed parts.
        if (parsed && unicode::toLowerAscii(parsed->scheme) == "https") return text;
    }
    return std::nullopt;
}

// Builds a new reply from known members instead of removing unwanted ones. A reply that is not an
// object becomes a fixed error item, so the page still gets the usual members.
Json HostSubscriptions::publicSubscriptionPayload(const Json& reply) {
    if (!reply.is_object()) {
        return Json{{"providerId", ""},
                    {"status", "error"},
                    {"reasonCode", "INVALID_REQUEST"},
                    {"accountLabelRedacted", nullptr},
                    {"availableModels", Json::array()}};
    }
    // An empty array gives an empty "providers" list. If even one entry is not an object, the list
    // is not used and the whole reply is read as a single item.
    if (const Json* providers = json::array(reply, "providers")) {
        bool allObjects = true;
        for (const Json& entry : *providers) allObjects = allObjects && entry.is_object();
        if (allObjects) {
            Json items = Json::array();
            for (const Json& entry : *providers) items.push_back(publicSubscriptionItem(entry));
            return Json{{"providers", std::move(items)}};
        }
    }
    return publicSubscriptionItem(reply);
}

// Copies named members only: a member the sidecar adds later does not reach the page until it is
// added here. Missing or mistyped values get defaults, so the page can rely on the main members
// being there.
Json HostSubscriptions::publicSubscriptionItem(const Json& entry) {
    // The members read, found in one pass over the entry's (the first of a
    // name counts, as with a lookup by name); replies hold thousands of
    // entries, and a lookup by name per member read walks the entry each time.
    enum Field {
        ProviderId, Provider, Status, StatusVerified, ReasonCode, AccountLabel, AvailableModels, LoginSessionId,
        ExternalState, LocalCancelled, AlreadyCompleted, SignInCode, AliasOf, kFieldCount
    };
    // Must keep the order of the enum, whose values index it. An extra name fails to compile, but
    // a missing one silently leaves an empty name at the end.
    static constexpr std::string_view kNames[kFieldCount] = {
        "providerId", "provider", "status", "statusVerified", "reasonCode", "accountLabelRedacted", "availableModels",
        "loginSessionId", "externalState", "localCancelled", "alreadyCompleted", "signInCode", "aliasOf"};
    // A null pointer means that the entry lacks the member; a member that is present as JSON null
    // has a pointer to that null.
    const Json* found[kFieldCount] = {};
    if (entry.is_object()) {
        for (const auto& [key, value] : entry.get_ref<const Json::object_t&>()) {
            for (int field = 0; field < kFieldCount; ++field) {
                if (key == kNames[field]) {
                    if (!found[field]) found[field] = &value;
                    break;
                }
            }
        }
    }
    // Numbers, nulls and other types count as missing text, so a "status" of 5 becomes "" instead
    // of raising an error.
    const auto text = [&](Field field) -> const std::string* {
        return found[field] && found[field]->is_string() ? &found[field]->get_ref<const std::string&>() : nullptr;
    };
    // Unlike `text`, passes a value of whatever type on as it is, and writes null for a missing
    // one.
    const auto copyOrNull = [&](Field field) { return found[field] ? *found[field] : Json(nullptr); };
    // Static, so that `providerId` can point at it and outlast the branches below.
    static const std::string kEmpty;

    const std::string* providerId = text(ProviderId);
    // {"provider": "x"} gives providerId "x". The fallback is also used when "providerId" is there
    // but is not a string.
    if (!providerId) providerId = text(Provider);
    if (!providerId) providerId = &kEmpty;
    // Room for every member first: a growing object copies the ones it has;
    // the names are unique, so they go in without a search.
    Json item = json::objectWithRoom(12);
    // Ten members are always written and two only on a condition, hence the room for 12; raise it
    // along with any new member. Writing to the container directly skips the check for duplicates,
    // so a name must not be added twice.
    auto& members = item.get_ref<Json::object_t&>();
    members.emplace_back("providerId", *providerId);
    members.emplace_back("status", text(Status) ? *text(Status) : kEmpty);
    // Only an explicit false gives false; a missing or non-boolean value counts as verified.
    const bool verified = found[StatusVerified] && found[StatusVerified]->is_boolean()
                              ? found[StatusVerified]->get<bool>()
                              : true;
    members.emplace_back("statusVerified", verified);
    members.emplace_back("reasonCode", copyOrNull(ReasonCode));
    members.emplace_back("accountLabelRedacted", copyOrNull(AccountLabel));
    Json models = Json::array();
    if (found[AvailableModels] && found[AvailableModels]->is_array()) {
        const auto& available = found[AvailableModels]->get_ref<const Json::array_t&>();
        auto& list = models.get_ref<Json::array_t&>();
        list.reserve(available.size());
        for (const Json& model : available) {
            // Skipped, so the list may be shorter than the sidecar's.
            if (!model.is_object()) continue;
            const std::string* modelId = nullptr;
            const std::string* displayName = nullptr;
            // The flags record that a name was seen, not that it held a string: a "modelId" of 5
            // followed by a second "modelId" of "m" still gives "".
            bool seenId = false, seenName = false;
            for (const auto& [key, value] : model.get_ref<const Json::object_t&>()) {
                if (!seenId && key == "modelId") {
                    seenId = true;
                    if (value.is_string()) modelId = &value.get_ref<const std::string&>();
                } else if (!seenName && key == "displayName") {
                    seenName = true;
                    if (value.is_string()) displayName = &value.get_ref<const std::string&>();
                }
            }
            list.push_back(json::objectOf("modelId", modelId ? *modelId : kEmpty, "displayName",
                                          displayName ? *displayName : kEmpty));
        }
    }
    members.emplace_back("availableModels", std::move(models));
    members.emplace_back("loginSessionId", copyOrNull(LoginSessionId));
    members.emplace_back("externalState", copyOrNull(ExternalState));
    members.emplace_back("localCancelled", copyOrNull(LocalCancelled));
    members.emplace_back("alreadyCompleted", copyOrNull(AlreadyCompleted));
    // A code of any other form is left out altogether, not written as null.
    if (const std::string* code = text(SignInCode); code && isPublicSignInCode(*code)) {
        members.emplace_back("signInCode", *code);
    }
    // An alias is passed on only with the one provider id paired with it here; with the other's
    // id, or as an unknown alias, it is left out.
    if (const std::string* alias = text(AliasOf)) {
        if ((*alias == "chatgpt" && *providerId == "codex-cli") ||
            (*alias == "anthropic" && *providerId == "claude-code-cli")) {
            members.emplace_back("aliasOf", *alias);
        }
    }
    return item;
}

// Returns a cleaned copy and leaves the input alone: {"a": {"token": "t", "n": 1}} becomes {"a":
// {"n": 1}}. Arrays keep their length, and plain values are copied as they are.
Json HostSubscriptions::redactSubscriptionSecrets(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(value.size());
        for (const Json& element : value) out.push_back(redactSubscriptionSecrets(element));
        return out;
    }
    if (value.is_object()) {
        // The members kept, in their order, with room made first (a growing
        // object copies the ones it has); their names are already unique.
        const auto& members = value.get_ref<const Json::object_t&>();
        Json out = json::objectWithRoom(members.size());
        auto& kept = out.get_ref<Json::object_t&>();
        for (const auto& [key, member] : members) {
            // A listed key takes its whole value with it, however deep; only kept members are
            // searched further.
            if (!isRedactedKey(key)) kept.emplace_back(key, redactSubscriptionSecrets(member));
        }
        return out;
    }
    return value;
}

}  // namespace velmora
