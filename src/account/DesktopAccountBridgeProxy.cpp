// The request proxy: the allow-list, the request as the web interface's own
// fetch would send it (its cookies, an Origin header, no redirects), the
// size bounds, the session bookkeeping of the reply, and the device
// registration chained to a public build's sign-in.
#include <algorithm>

#include "account/DesktopAccountProxyCall.h"
#include "base/Crypto.h"
#include "base/Unicode.h"
#include "base/Uuid.h"

namespace velmora {

namespace {

AccountBridgeError signedOut(const char* message = "请重新登录。") {
    return {"authentication_required", message, 401, std::nullopt, std::nullopt};
}

AccountBridgeError ownError(const char* code, const char* message, int status = 0) {
    return {code, message, status, std::nullopt, std::nullopt};
}

// A sign-in whose session a sign-in made after it has replaced: the page
// tells it from a sign-out by its code, and no session-expired notice goes
// with it, since an account is signed in.
AccountBridgeError superseded() { return ownError("SIGN_IN_SUPERSEDED", "此次登录已被之后的登录取代。"); }
// A sign-out answered after a sign-in made after it took effect: it ended
// the session it was sent with, and the later sign-in's session holds.
AccountBridgeError signOutSuperseded() { return ownError("SIGN_IN_SUPERSEDED", "此次退出之后已有新的登录。"); }

// An account read sent again this many times, each time finding its session
// replaced once more, is answered with `sessionChanged()`: the session is
// changing faster than it can be read.
constexpr int kMaxRereads = 3;
AccountBridgeError sessionChanged() { return ownError("ACCOUNT_SESSION_CHANGED", "登录状态刚刚变化，请重试。"); }
// An account call (not a read, which is sent again) whose session another
// account's sign-in replaced while it was under way: what it did, it did
// for the account signed in when it was made, and its reply speaks of that
// account, so none of it is handed on as the account now signed in.
AccountBridgeError changedUnderCall() {
    return ownError("ACCOUNT_SESSION_CHANGED", "此操作进行时登录账号已变化，其结果属于之前登录的账号。");
}

bool isImageUploadType(std::string_view type) {
    return type == "image/png" || type == "image/jpeg" || type == "image/webp";
}

// The base64 text of at most `bytes` decoded bytes is at most this long.
constexpr std::size_t encodedLength(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::optional<Json> objectOf(const std::string& body) {
    auto value = json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// The first session cookie of `list` (secure, path "/"), or none.
const cookies::Cookie* sessionCookieIn(const std::vector<cookies::Cookie>& list) {
    for (const cookies::Cookie& cookie : list) {
        if (cookie.name == DesktopAccountBridge::kSessionCookieName && cookie.secure && cookie.path == "/") {
            return &cookie;
        }
    }
    return nullptr;
}

// The account a sign-in reply reports: "authenticated" true and a user with
// a non-empty id.
std::optional<std::string> authenticatedUserOf(const std::optional<Json>& object) {
    if (!object || json::boolean(*object, "authenticated") != true) return std::nullopt;
    const Json* user = json::object(*object, "user");
    auto id = user ? json::string(*user, "id") : std::nullopt;
    if (!id || id->empty()) return std::nullopt;
    return id;
}

}  // namespace

platform::HttpClient* DesktopAccountBridge::network() {
    if (!network_ && environment_.makeHttpClient) {
        network_ = environment_.makeHttpClient(
            environment_.networkConfiguration.value_or(platform::HttpSessionConfiguration{}));
    }
    return network_.get();
}

std::shared_ptr<const account_url::Target> DesktopAccountBridge::targetOf(const std::string& path) {
    if (auto known = targets_.find(path); known != targets_.end()) return known->second;
    auto target = account_url::resolveOnOrigin(*environment_.origin, originText_, path);
    if (!target) return nullptr;
    constexpr std::size_t kRemembered = 64;
    if (targets_.size() >= kRemembered) targets_.clear();
    auto shared = std::make_shared<const account_url::Target>(std::move(*target));
    targets_.emplace(path, shared);
    return shared;
}

void DesktopAccountBridge::request(Json input, Completion completion) {
    SessionCompletion answer;
    if (completion) {
        answer = [completion = std::move(completion)](AccountResult result, bool) { completion(std::move(result)); };
    }
    send(std::move(input), std::move(answer));
}

void DesktopAccountBridge::send(Json input, SessionCompletion completion, int rereads) {
    if (!completion) completion = [](AccountResult, bool) {};
    auto refuse = [&](AccountBridgeError error) { completion(accountFailure(std::move(error)), false); };
    if (!input.is_object()) input = Json::object();
    const bool publicBuild = environment_.publicV1;
    const DesktopAccountContentRoutes& routes = environment_.contentRoutes;

    // 1-2. The pair must be on the allow-list.
    const std::string path = json::string(input, "path").value_or("");
    const std::string method = json::string(input, "method").value_or("GET");
    if (!account_routes::allowed(path, method, publicBuild, routes)) {
        return refuse(ownError("METHOD_DENIED", "此请求不可用。"));
    }

    // 3. Metered runtime requests belong to the signed-in account.
    const bool metered = publicBuild && path.starts_with(account_routes::kMeteredPrefix);
    if (metered) {
        const auto user = authenticatedUserId();
        bool current = hasAuthenticatedSession() && user.has_value();
        if (current) {
            if (const Json* expected = json::member(input, "expectedAccountId")) {
                current = expected->is_string() && expected->get<std::string>() == *user;
            }
        }
        if (!current) return refuse(signedOut());
    }
    // 4. Product routes need a session.
    const bool product = publicBuild && account_routes::productRoutes().contains(path);
    if (product && !hasAuthenticatedSession()) return refuse(signedOut());
    // 5-6. Content and extraction requests: a session, and an input their
    // bridge accepts (which replaces the caller's).
    auto admit = [&](bool applies, const std::function<std::optional<Json>(const Json&)>& validated,
                     const char* refusal) -> std::optional<AccountBridgeError> {
        if (!applies) return std::nullopt;
        if (!hasAuthenticatedSession()) return signedOut("Please sign in again.");
        auto accepted = validated ? validated(input) : std::nullopt;
        if (!accepted) return ownError("invalid_request", refusal, 400);
        input = std::move(*accepted);
        return std::nullopt;
    };
    const bool content = publicBuild && routes.isContentPath && routes.isContentPath(path);
    if (auto refusal = admit(content, routes.validatedContentRequest, "Select a supported source and content job.")) {
        return refuse(std::move(*refusal));
    }
    const bool extraction = publicBuild && routes.isExtractionPath && routes.isExtractionPath(path);
    if (auto refusal =
            admit(extraction, routes.validatedExtractionRequest, "Select a supported source and extraction job.")) {
        return refuse(std::move(*refusal));
    }

    // 7. A logout takes effect as it is made, whatever its outcome: every
    // sign-in made before it is refused.
    const std::uint64_t sequence = ++requestsMade_;
    if (path == account_routes::kLogoutPath) {
        ++sessionRevision_;
        publishSession();
        noteSessionChange(sequence, /*signOut=*/true);
    }

    // 8-9. The URL, on the origin and nowhere else.
    if (!environment_.origin) {
        return refuse(ownError("invalid_configuration", "请先配置 Velmora 登录与图片服务地址。"));
    }
    auto target = targetOf(path);
    if (!target) return refuse(ownError("METHOD_DENIED", "此请求不可用。"));

    auto call = std::make_shared<ProxyCall>();
    call->path = path;
    platform::HttpRequest& request = call->request;
    request.url = target->url;
    call->target = std::move(target);
    call->contentPath = content;
    call->extractionPath = extraction;
    // 10-12.
    call->sentWith = sessionInEffect();
    call->sequence = sequence;
    call->signOutPath = path == account_routes::kLogoutPath || path == account_routes::kPasswordResetCompletePath;
    if ((metered || product || content || extraction) && hasAuthenticatedSession()) {
        call->boundSession = authenticatedResourceSession();
    }
    call->signInPath = account_routes::isSignInPath(path);
    // The device check reads whether its own session was still in effect,
    // and says so itself.
    call->accountRead = method == "GET" && !call->boundSession && path != account_routes::kDeviceCurrentPath &&
                        (path == account_routes::kSessionPath || path.starts_with(account_routes::kAccountPrefix));
    // The metered runtime checks its account itself, and the device's own
    // requests say whether their session held.
    call->accountCall = !call->accountRead && path.starts_with(account_routes::kAccountPrefix) && !metered &&
                        path != account_routes::kDeviceCurrentPath && path != account_routes::kDeviceRegisterPath;
    call->rereads = rereads;
    call->registration = publicBuild && path == account_routes::kDeviceRegisterPath;

    // 13. Sent as the web interface's own same-origin fetch.
    request.method = method;
    // Room for what may follow: Content-Type, the upload's file name, Cookie.
    request.headers.reserve(6);
    request.headers.push_back({"Origin", originHeader_});
    request.headers.push_back({"Sec-Fetch-Site", "same-origin"});
    request.headers.push_back({"Accept", "application/json"});

    // 14. The body.
    if (call->registration) {
        auto deviceId = publicDeviceId();
        if (!deviceId) {
            return refuse(AccountBridgeError{deviceId.error().code, deviceId.error().message, 0, std::nullopt,
                                             std::nullopt});
        }
        request.body = json::write(Json{{"deviceId", *deviceId}}).value_or("{}");
        request.headers.push_back({"Content-Type", "application/json"});
    } else if (auto body = json::string(input, "body")) {
        std::size_t limit = kDefaultBodyLimit;
        if (metered && environment_.meteredBodyLimit) {
            auto contractLimit = environment_.meteredBodyLimit(path);
            if (!contractLimit) {
                return completion(Failure<AccountFailure>{AccountFailure(contractLimit.error())}, false);
            }
            limit = contractLimit->value_or(kDefaultBodyLimit);
        } else if (publicBuild && path == account_routes::kFeedbackPath) {
            limit = kFeedbackBodyLimit;
        }
        if (body->size() > limit) return refuse(ownError("INVALID_REQUEST", "请求过大。"));
        request.body = std::move(*body);
        request.headers.push_back({"Content-Type", "application/json"});
    }

    // 15. An image upload replaces the body with the file's bytes.
    if (path == account_routes::kImageAssetsPath) {
        const auto encoded = json::string(input, "base64");
        std::optional<std::string> bytes;
        if (encoded && encoded->size() <= encodedLength(kMaxImageBytes)) bytes = crypto::base64Decode(*encoded);
        if (!bytes || bytes->empty() || bytes->size() > kMaxImageBytes) {
            return refuse(ownError("INVALID_REQUEST", "图片内容无效或过大。"));
        }
        const std::string mimeType = json::string(input, "mimeType").value_or("");
        if (!isImageUploadType(mimeType)) return refuse(ownError("INVALID_REQUEST", "图片格式不支持。"));
        std::erase_if(request.headers, [](const platform::HttpHeader& h) { return h.name == "Content-Type"; });
        request.body = std::move(*bytes);
        request.headers.push_back({"Content-Type", mimeType});
        const std::string filename = json::string(input, "filename").value_or("reference");
        request.headers.push_back({"X-Velmora-Filename", unicode::truncateGraphemes(
                                                             unicode::removeControlCharacters(filename),
                                                             kMaxFilenameCharacters)});
    }

    // Replies are bounded while they stream in.
    request.maxReplyBytes = kMaxReplyBytes;
    if (content && routes.contentResponseLimit) {
        request.maxReplyBytes = std::min<std::uint64_t>(routes.contentResponseLimit(path), kMaxReplyBytes);
    }
    if (extraction) request.maxReplyBytes = kMaxExtractionReplyBytes;
    request.maxRedirects = 0;

    // 16. The web view's cookies, snapshot first.
    auto webView = environment_.webView.lock();
    platform::CookieStore* store = webView ? webView->cookieStore() : nullptr;
    if (!store) return refuse(ownError("WINDOW_UNAVAILABLE", "窗口不可用。"));
    call->completion = std::move(completion);
    std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
    store->allCookies([weak, call](std::vector<cookies::Cookie> cookies) {
        if (auto self = weak.lock()) self->sendWithCookies(call, std::move(cookies));
    });
}

bool DesktopAccountBridge::callStillCurrent(const ProxyCall& call) const {
    if (call.boundSession && !isCurrentResourceSession(*call.boundSession)) return false;
    // A logout or another sign-in since: the registration readies nothing.
    if (call.registration && !(call.sentWith == sessionInEffect())) return false;
    // A sign-in is refused once a sign-out made after it has taken effect.
    return !call.signInPath || lastSignOut_ < call.sequence;
}

bool DesktopAccountBridge::mayChangeSession(const ProxyCall& call) const {
    // Sign-outs and sign-ins in the order they were made: a sign-in made
    // later that has taken effect is never undone by an earlier one's reply
    // (a sign-in overtaken by a later sign-out was refused before). Two
    // sign-outs never undo each other: the one that succeeds signs out,
    // whichever was made first and whatever the other's outcome.
    if (call.signOutPath || makesItsOwnSession(call)) return lastSignIn_ < call.sequence;
    // Every other reply speaks of the session it was sent with.
    return call.sentSessionInEffect;
}

void DesktopAccountBridge::noteSessionChange(std::uint64_t sequence, bool signOut) {
    std::uint64_t& last = signOut ? lastSignOut_ : lastSignIn_;
    last = std::max(last, sequence);
}

bool DesktopAccountBridge::supersededBySignIn(const ProxyCall& call) const {
    const bool signIn = call.signInPath && call.path != account_routes::kSessionPath;
    if (!signIn && !call.signOutPath) return false;
    // The latest-made session change that took effect is a sign-in made
    // after this one, and its session has not ended since.
    return lastSignIn_ > call.sequence && lastSignIn_ > lastSignOut_ && sessionValidUntil_ > dispatch::nowMillis();
}

bool DesktopAccountBridge::sessionChangedUnder(const ProxyCall& call) const {
    // Another session than the one it was sent with is signed in.
    return call.accountCall && !(call.sentWith == sessionInEffect()) && sessionValidUntil_ > dispatch::nowMillis();
}

AccountBridgeError DesktopAccountBridge::refusalOf(const ProxyCall& call) const {
    if (supersededBySignIn(call)) return call.signOutPath ? signOutSuperseded() : superseded();
    if (sessionChangedUnder(call)) return changedUnderCall();
    return signedOut();
}

bool DesktopAccountBridge::answeredAsOvertaken(const std::shared_ptr<ProxyCall>& call) {
    if (call->accountRead && readReplaced(*call)) {
        answerReplacedRead(call);
        return true;
    }
    if (sessionChangedUnder(*call)) {
        call->finish(accountFailure(changedUnderCall()));
        return true;
    }
    if (callStillCurrent(*call)) return false;
    call->finish(accountFailure(refusalOf(*call)));
    return true;
}

bool DesktopAccountBridge::readReplaced(const ProxyCall& call) const {
    // Any change since: a sign-in's new identity, a sign-out's raised
    // revision (a logout's from when it is made).
    return !(call.sentWith == sessionInEffect());
}

void DesktopAccountBridge::answerReplacedRead(const std::shared_ptr<ProxyCall>& call) {
    // Signed out since by a sign-out made after it that no later sign-in
    // has undone (a logout counts from when it is made).
    if (lastSignOut_ > call->sequence && lastSignOut_ > lastSignIn_) return call->finish(accountFailure(signedOut()));
    if (!(sessionValidUntil_ > dispatch::nowMillis())) {
        // Signed out otherwise. A reply that speaks of an account is not
        // handed on; one that says nobody is signed in (a failure, a check
        // that is not authenticated) is, and changes nothing.
        const int status = call->reply.status;
        const bool speaksOfAnAccount = status >= 200 && status <= 299 &&
                                       (call->path != account_routes::kSessionPath || authenticatedUserOf(call->object));
        if (speaksOfAnAccount) return call->finish(accountFailure(signedOut()));
        // Its own reply answers, as one of a session that has ended.
        call->accountRead = false;
        call->sentSessionInEffect = false;
        call->mayChangeSession = false;
        return finishReply(call);
    }
    if (call->rereads >= kMaxRereads) return call->finish(accountFailure(sessionChanged()));
    // Another session holds: read it. The caller is answered once, by the
    // read sent now.
    SessionCompletion completion = std::move(call->completion);
    call->completion = nullptr;
    send(Json{{"path", call->path}, {"method", "GET"}}, std::move(completion), call->rereads + 1);
}

void DesktopAccountBridge::sendWithCookies(const std::shared_ptr<ProxyCall>& call,
                                           std::vector<cookies::Cookie> cookies) {
    // 17. A session the request was bound to must still be current.
    if (call->boundSession && !isCurrentResourceSession(*call->boundSession)) {
        return call->finish(accountFailure(refusalOf(*call)));
    }
    // 18-19. The cookies the web view itself would send.
    // The snapshot is ours: what is not sent leaves it, and the rest is kept
    // without a copy.
    const double now = dispatch::nowMillis();
    std::erase_if(cookies, [&](const cookies::Cookie& cookie) {
        return !cookies::isSentWith(cookie, call->target->host, call->target->path, now);
    });
    call->sentCookies = std::move(cookies);
    if (!call->sentCookies.empty()) {
        call->request.headers.push_back({"Cookie", cookies::requestHeader(call->sentCookies)});
    }
    // 20.
    platform::HttpClient* client = network();
    if (!client) {
        return call->finish(Failure<AccountFailure>{AccountFailure(platform::HttpError{
            platform::HttpError::Kind::transport, platform::HttpError::kUnknown, "no HTTP client"})});
    }
    std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
    client->send(std::move(call->request), [weak, call](platform::HttpResult result) {
        onReply(weak, call, std::move(result));
    });
}

// 21-24, on the HTTP client's thread: nothing here touches the bridge.
void DesktopAccountBridge::onReply(const std::weak_ptr<DesktopAccountBridge>& weak,
                                   const std::shared_ptr<ProxyCall>& call, platform::HttpResult result) {
    if (!result.ok()) {
        const platform::HttpError& error = result.error();
        if (error.kind == platform::HttpError::Kind::tooLarge) {
            if (call->contentPath) {
                call->failure = ownError("resource_content_response_too_large", "Source content is too large.", 502);
            } else if (call->extractionPath) {
                call->failure =
                    ownError("resource_extraction_response_too_large", "Source extraction result is too large.", 502);
            } else {
                call->failure = ownError("INVALID_RESPONSE", "服务返回数据不可用。");
            }
        } else {
            call->failure = AccountFailure(error);
        }
    } else {
        call->reply = std::move(result.value());
        const double now = dispatch::nowMillis();
        for (const platform::HttpHeader& header : call->reply.headers) {
            if (!unicode::equalsIgnoringAsciiCase(header.name, "Set-Cookie")) continue;
            if (auto cookie = cookies::parseSetCookie(header.value, call->target->host, call->target->path, now)) {
                call->replyCookies.push_back(std::move(*cookie));
            }
        }
    }
    auto answer = [weak, call] {
        dispatch::main().async([weak, call] {
            auto self = weak.lock();
            if (!self) return call->finish(accountClientGone());
            if (call->failure) return call->finish(Failure<AccountFailure>{std::move(*call->failure)});
            self->useReply(call);
        });
    };
    if (call->failure) return answer();
    // The body is read off the main thread, which only acts on it: here when
    // it is small, else on a worker, so that a large one holds up neither the
    // client's other transfers nor the main thread. Of an object only the
    // status and the parsed value are used later, so its text and headers
    // are freed where they were made rather than on the main thread.
    auto read = [call] {
        call->object = objectOf(call->reply.body);
        if (!call->object) return;
        std::string().swap(call->reply.body);
        std::vector<platform::HttpHeader>().swap(call->reply.headers);
    };
    if (call->reply.body.size() <= kReadOnClientThreadBytes) {
        read();
        return answer();
    }
    dispatch::global().async([read, answer] {
        read();
        answer();
    });
}

bool DesktopAccountBridge::makesItsOwnSession(const ProxyCall& call) const {
    // The session check speaks of the session whose cookie it sent; a
    // sign-in makes a new one when it reports the account and sets a
    // session cookie that has not expired.
    if (!call.signInPath || call.path == account_routes::kSessionPath) return false;
    const int status = call.reply.status;
    if (status < 200 || status > 299) return false;
    const cookies::Cookie* cookie = sessionCookieIn(call.replyCookies);
    return cookie && cookie->expiresMillis && *cookie->expiresMillis > dispatch::nowMillis() &&
           authenticatedUserOf(call.object).has_value();
}

// Replies are used one at a time, in the order they came: the session a
// reply finds in effect is never one that another reply is replacing while
// its cookies are stored.
void DesktopAccountBridge::useReply(const std::shared_ptr<ProxyCall>& call) {
    repliesWaiting_.push_back(call);
    useWaitingReplies();
}

void DesktopAccountBridge::useWaitingReplies() {
    while (!replyInUse_ && !repliesWaiting_.empty()) {
        auto call = std::move(repliesWaiting_.front());
        repliesWaiting_.pop_front();
        storeReplyCookies(call);
    }
}

// 25-26: the session checks, then the reply's cookies into the web view's
// store, whatever the status, unless a newer session has replaced the one
// the request was sent with: a late reply of an old session (its logout's
// expired cookie, a refreshed old cookie) is not stored over the new one's.
void DesktopAccountBridge::storeReplyCookies(const std::shared_ptr<ProxyCall>& call) {
    if (answeredAsOvertaken(call)) return;
    call->sentSessionInEffect = call->sentWith == sessionInEffect();
    call->mayChangeSession = mayChangeSession(*call);
    auto webView = environment_.webView.lock();
    platform::CookieStore* store = webView ? webView->cookieStore() : nullptr;
    // Nothing to store: this turn of the main queue goes on at once.
    if (!store || !call->mayChangeSession || call->replyCookies.empty()) return finishReply(call);
    replyInUse_ = true;
    std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
    auto next = [weak, call] {
        dispatch::main().async([weak, call] {
            auto self = weak.lock();
            if (!self) return call->finish(accountClientGone());
            self->finishReply(call);
            self->replyInUse_ = false;
            self->useWaitingReplies();
        });
    };
    auto remaining = std::make_shared<std::size_t>(call->replyCookies.size());
    for (const cookies::Cookie& cookie : call->replyCookies) {
        store->setCookie(cookie, [remaining, next] {
            if (--*remaining == 0) next();
        });
    }
}

// 27-34, once every reply cookie is stored.
void DesktopAccountBridge::finishReply(const std::shared_ptr<ProxyCall>& call) {
    // Again: a logout made while its cookies were stored took effect then.
    if (answeredAsOvertaken(call)) return;
    const bool publicBuild = environment_.publicV1;
    std::optional<Json>& object = call->object;
    const std::string& path = call->path;

    const int status = call->reply.status;
    if (status < 200 || status > 299) {
        applyUnauthorised(*call);
        return call->finish(accountFailure(httpFailure(status, object, path, environment_.contentRoutes)));
    }

    const std::optional<std::string> signedInBefore = authenticatedUserId();
    applySuccess(*call, object);
    // A session check that reported another account set up the session now
    // in effect: its answer speaks of that one.
    if (call->accountRead && call->mayChangeSession) call->sentWith = sessionInEffect();
    // A sign-in that reports its account but did not change the session
    // (a sign-in made after it already had): its session is not the one in
    // effect, so it is not answered as signed in.
    if (call->signInPath && path != account_routes::kSessionPath && !call->mayChangeSession &&
        authenticatedUserOf(object)) {
        return call->finish(accountFailure(refusalOf(*call)));
    }
    // A sign-out whose reply came after a sign-in made after it took effect
    // ended only the session it was sent with: it is not answered as though
    // nobody were signed in.
    if (call->signOutPath && !call->mayChangeSession && supersededBySignIn(*call)) {
        return call->finish(accountFailure(refusalOf(*call)));
    }

    if (publicBuild && path == account_routes::kDeviceRegisterPath) {
        publicDeviceReady_ = object && json::boolean(*object, "active") == true;
        publishSession();
        if (!publicDeviceReady_) {
            return call->finish(accountFailure(ownError("session_expired", "Device session is not active.", 401)));
        }
    }
    // A logout of a session since replaced ends nothing of the new one.
    if (path == account_routes::kLogoutPath && call->mayChangeSession) {
        if (publicBuild) {
            publicDeviceReady_ = false;
            publishSession();
            if (onPublicRevoked_) onPublicRevoked_();
        }
        // Every build: the host narrows the mode and ends the bound runs.
        if (onSignedOut_) onSignedOut_();
    }
    if (publicBuild && call->signInPath && call->mayChangeSession && object &&
        json::boolean(*object, "authenticated") == true) {
        // A session check that confirms the account already signed in keeps
        // the device ready while it registers again, so the gate does not
        // close for a moment; any other sign-in waits for the registration.
        const Json* user = json::object(*object, "user");
        const auto replyUser = user ? json::string(*user, "id") : std::nullopt;
        const bool confirmsSignedIn = path == account_routes::kSessionPath && publicDeviceReady_ && signedInBefore &&
                                      replyUser == signedInBefore;
        if (!confirmsSignedIn) {
            publicDeviceReady_ = false;
            publishSession();
        }
        // Answered once the registration is: by then a sign-in made later may
        // have replaced this one (its registration is then refused). The
        // reply stays with the call: a session check whose session changed
        // meanwhile is answered from what its own reply said.
        std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
        return registerAfterSignIn(*object, [weak, call](AccountResult result) {
            auto self = weak.lock();
            if (!self) return call->finish(std::move(result));
            if (self->supersededBySignIn(*call)) return call->finish(accountFailure(superseded()));
            // A session check whose session was replaced while the device
            // registered speaks of the one now in effect; a sign-in that a
            // sign-out made after it overtook meanwhile is refused.
            if (self->answeredAsOvertaken(call)) return;
            call->finish(std::move(result));
        });
    }

    if (object) return call->finish(std::move(*object));
    const std::string mimeType = call->reply.mimeType();
    call->finish(Json{{"ok", true},
                      {"base64", crypto::base64Encode(call->reply.body)},
                      {"mimeType", mimeType.empty() ? std::string("application/octet-stream") : mimeType},
                      {"filename", call->reply.suggestedFilename().value_or("Velmora-image")}});
}

void DesktopAccountBridge::applySuccess(const ProxyCall& call, const std::optional<Json>& object) {
    // A late reply of a session since replaced changes nothing.
    if (!call.mayChangeSession) return;
    const std::string& path = call.path;
    if (call.signOutPath) {
        noteSessionChange(call.sequence, /*signOut=*/true);
        return signOut();
    }
    if (!call.signInPath) return;

    std::optional<std::string> userId = authenticatedUserOf(object);
    if (!userId) {
        // "Not signed in", for the session the request was sent with.
        sessionValidUntil_ = kDistantPast;
        publishSession();
        return;
    }
    const cookies::Cookie* sessionCookie = sessionCookieIn(call.replyCookies);
    if (!sessionCookie) sessionCookie = sessionCookieIn(call.sentCookies);
    sessionValidUntil_ = sessionCookie && sessionCookie->expiresMillis ? *sessionCookie->expiresMillis : kDistantPast;
    if (sessionValidUntil_ > dispatch::nowMillis()) {
        if (!(path == account_routes::kSessionPath && resourceSessionUserId_ == userId)) {
            resourceSessionIdentity_ = uuid::make();
        }
        resourceSessionUserId_ = std::move(userId);
        if (path != account_routes::kSessionPath) noteSessionChange(call.sequence, /*signOut=*/false);
    }
    publishSession();
}

void DesktopAccountBridge::registerAfterSignIn(Json signInObject, Completion completion) {
    std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
    request(Json{{"path", account_routes::kDeviceRegisterPath}, {"method", "POST"}},
            [weak, signInObject, completion](AccountResult registration) mutable {
                if (registration.ok()) return completion(std::move(signInObject));
                const Json payload = errorPayload(registration.error());
                const auto code = json::string(payload, "code");
                auto legalSetup = [&] {
                    Json answer = std::move(signInObject);
                    answer["publicSetupRequired"] = "legal";
                    return answer;
                };
                if (code == "legal_acceptance_required") return completion(legalSetup());
                auto self = weak.lock();
                if (code != "invalid_configuration" || json::integer(payload, "status") != 503 || !self) {
                    return completion(std::move(registration));
                }
                self->request(Json{{"path", account_routes::kLegalConfigPath}, {"method", "GET"}},
                              [signInObject = std::move(signInObject), registration = std::move(registration),
                               completion](AccountResult legal) mutable {
                                  if (legal.ok()) {
                                      const auto enabled = json::boolean(*legal, "enabled");
                                      const auto approved = json::boolean(*legal, "approved");
                                      if (enabled && approved && !(*enabled && *approved)) {
                                          signInObject["publicSetupRequired"] = "legal";
                                          return completion(std::move(signInObject));
                                      }
                                  }
                                  completion(std::move(registration));
                              });
            });
}

}  // namespace velmora
