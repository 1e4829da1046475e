// Sign-in with an outside identity provider: an OAuth authorisation-code
// flow with PKCE in the user's browser, its callback checked here, its code
// exchanged through the request proxy. Also the callback scheme and the
// addresses of the service's legal documents.
//
// Only one attempt exists at a time; every stale event (a late callback, a
// late exchange answer, a time-out of an earlier attempt) is recognised by
// the attempt's identity and dropped.
#include <algorithm>
#include <array>
#include <regex>

#include "account/AccountUrl.h"
#include "account/DesktopAccountBridge.h"
#include "base/Crypto.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "base/Uuid.h"

namespace velmora {

namespace {

// The match is exact and in lower case: "GitHub" is refused. signIn puts the name into the request
// path without escaping, so a new entry must be plain path text.
constexpr std::array<std::string_view, 4> kProviders = {"google", "apple", "github", "discord"};

AccountBridgeError signInError(const char* code, const char* message) {
    return {code, message, 0, std::nullopt, std::nullopt};
}

// Whether the callback URL carries exactly one non-empty code and no error.
std::optional<std::string> callbackCode(const std::string& text, const std::string& scheme) {
    const auto url = Url::parse(text);
    if (!url || unicode::toLowerAscii(url->scheme) != scheme) return std::nullopt;
    if (!url->hasAuthority || url->host != "oauth") return std::nullopt;
    if (!url->hasQuery) return std::nullopt;
    const auto items = account_url::queryItems(url->query);
    if (!items) return std::nullopt;
    std::optional<std::string> code;
    int codes = 0;
    for (const auto& [name, value] : *items) {
        // An error item rejects the callback wherever it stands, even after a code has been read.
        if (name == "error") return std::nullopt;
        if (name == "code") {
            ++codes;
            code = value;
        }
    }
    // Counting catches repeats: "code=a&code=b" leaves the last value in code but codes at 2, so
    // neither is used. "code=" counts as one and fails on the empty value.
    if (codes != 1 || !code || code->empty()) return std::nullopt;
    return code;
}

}  // namespace

// --- Static values ---------------------------------------------------------------

std::string DesktopAccountBridge::callbackScheme(const std::optional<std::string>& configured) {
    // The optional suffix is a hyphen and 1 to 32 characters, the first a letter or digit.
    // "Velmora-Dev" is lowered and gives "velmora-dev"; "velmora-" and "velmora-.x" do not match
    // as a whole and fall back to "velmora".
    static const std::regex pattern("velmora(?:-[a-z0-9][a-z0-9.-]{0,31})?");
    const std::string scheme = unicode::toLowerAscii(configured.value_or("velmora"));
    return std::regex_match(scheme, pattern) ? scheme : std::string("velmora");
}

const std::string& DesktopAccountBridge::oauthCallbackScheme() {
    // Worked out once, on the first call, and kept for the life of the process. Without a main
    // bundle the default scheme results.
    static const std::string scheme = [] {
        const std::optional<Bundle> bundle = Bundle::main();
        return callbackScheme(bundle ? bundle->info().string("VelmoraOAuthCallbackScheme") : std::nullopt);
    }();
    return scheme;
}

// Failure codes are compared only within the domain they belong to. A failure from another domain
// gets the general error and no systemCode, since its number could coincide with one of the cases
// below.
AccountBridgeError DesktopAccountBridge::oauthFailure(const platform::WebAuthenticationFailure& failure) {
    using F = platform::WebAuthenticationFailure;
    if (failure.domain != F::kDomain) return signInError("LOGIN_UNAVAILABLE", "系统浏览器无法开始认证。");
    AccountBridgeError error;
    switch (failure.code) {
    case F::kCancelledLogin: error = signInError("LOGIN_CANCELLED", "登录已取消。"); break;
    case F::kPresentationContextNotProvided:
        error = signInError("LOGIN_WINDOW_MISSING", "登录窗口未能关联当前应用窗口。");
        break;
    case F::kPresentationContextInvalid:
        error = signInError("LOGIN_WINDOW_INVALID", "系统浏览器无法显示此次登录窗口。");
        break;
    default: error = signInError("LOGIN_UNAVAILABLE", "系统浏览器无法开始认证。"); break;
    }
    error.systemCode = failure.code;
    return error;
}

std::optional<std::string> DesktopAccountBridge::legalDocumentURL(std::string_view kind,
                                                                  const std::optional<std::string>& locale,
                                                                  std::string_view origin) {
    // Kind and locale are appended to the address unescaped, so both are held to fixed lists. A
    // missing locale is accepted and leaves the query out.
    if (kind != "terms" && kind != "privacy") return std::nullopt;
    if (locale && *locale != "zh-CN" && *locale != "en-US") return std::nullopt;
    const auto url = Url::parse(origin);
    // The scheme in any letter case: the client writes the origin's scheme in
    // lower case everywhere.
    if (!url || unicode::toLowerAscii(url->scheme) != "https" || !url->hasAuthority || url->host.empty()) {
        return std::nullopt;
    }
    if (url->hasUserInfo) return std::nullopt;
    // Rebuilt from host and port alone, so a path or query in the origin does not carry over. With
    // port 8443, kind "terms" and locale "en-US", the host is followed by
    // ":8443/legal/terms?locale=en-US".
    std::string address = "https://" + url->host;
    if (url->port) address += ":" + std::to_string(*url->port);
    address += "/legal/";
    address += kind;
    if (locale) address += "?locale=" + *locale;
    return address;
}

// Reports every URL as not handled. Sign-in gets its callback through the completion given to
// makeSession in signIn.
bool DesktopAccountBridge::handleOAuthCallback(const std::string&) { return false; }

// --- An attempt --------------------------------------------------------------------

void DesktopAccountBridge::presentMainWindow() {
    if (environment_.presentMainWindow) environment_.presentMainWindow();
}

// Frees the slot for the next signIn. It neither calls the stored completion nor touches
// authentication_; callers do both themselves, from their own copy of the completion.
void DesktopAccountBridge::clearOAuthPending() {
    // The waiting timer holds its own reference to this flag, so it must be set before the reset;
    // resetting alone would not stop the timer.
    if (oauthTimeoutCancelled_) *oauthTimeoutCancelled_ = true;
    oauthTimeoutCancelled_.reset();
    oauthVerifier_.reset();
    oauthCompletion_ = nullptr;
    oauthAttempt_.reset();
}

// Attempt state is read and changed on the main thread, so a call from another thread is queued
// there and starts again from the top.
void DesktopAccountBridge::signIn(const std::string& provider, Completion completion) {
    if (!completion) completion = [](AccountResult) {};
    if (!dispatch::isMainThread()) {
        std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
        dispatch::main().async([weak, provider, completion = std::move(completion)]() mutable {
            if (auto self = weak.lock()) self->signIn(provider, std::move(completion));
        });
        return;
    }
    const bool known = std::find(kProviders.begin(), kProviders.end(), provider) != kProviders.end();
    // A pending attempt refuses the new one and is itself left untouched. The caller gets the same
    // error as for a missing configuration.
    if (!environment_.origin || !known || oauthAttempt_ || !environment_.webAuthentication) {
        return completion(accountFailure(signInError("invalid_configuration", "此登录方式尚未配置或正在登录。")));
    }

    // The verifier: 32 secure random bytes in base64url (43 characters); the
    // challenge: SHA-256 of its text, the same way. (The secure generator
    // aborts the process rather than fail.)
    const std::string verifier = crypto::base64UrlEncode(crypto::randomBytes(32));
    // Only the challenge goes into the start address. The verifier stays in the process until
    // exchangeOAuthCode sends it with the code.
    const std::string challenge = crypto::base64UrlEncode(crypto::sha256(verifier));
    const std::string scheme = environment_.oauthCallbackScheme;
    const auto start = account_url::resolveOnOrigin(
        *environment_.origin, "/api/v1/auth/oauth/" + provider + "/start?surface=desktop&challenge=" +
                                  Url::percentEncoded(challenge) +
                                  "&callbackScheme=" + Url::percentEncoded(scheme));
    if (!start) {
        return completion(accountFailure(signInError("invalid_configuration", "此登录方式尚未配置或正在登录。")));
    }

    // A fresh identity for each attempt. The callback, the timer and the exchange answer each
    // carry a copy and compare it with oauthAttempt_ before acting.
    const std::string attempt = uuid::make();
    oauthAttempt_ = attempt;
    oauthVerifier_ = verifier;
    oauthCompletion_ = completion;

    std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
    auto session = environment_.webAuthentication->makeSession(
        start->url, scheme,
        [weak, attempt, verifier, completion](Result<std::string, platform::WebAuthenticationFailure> outcome) {
            // Queued even if the session reports from within start(), so the handler runs after
            // signIn has returned, with authentication_ and the timer flag already set.
            dispatch::main().async([weak, attempt, verifier, completion, outcome = std::move(outcome)]() mutable {
                if (auto self = weak.lock()) {
                    self->onWebAuthenticationCompleted(attempt, verifier, std::move(completion), std::move(outcome));
                }
            });
        });
    authentication_ = session;
    presentMainWindow();

    if (!session || !session->start()) {
        // With the attempt cleared, a completion the session may still deliver no longer matches,
        // so the caller is not answered twice.
        authentication_.reset();
        clearOAuthPending();
        return completion(accountFailure(signInError("LOGIN_WINDOW_FAILED", "系统未能打开登录窗口。")));
    }

    auto cancelled = std::make_shared<bool>(false);
    oauthTimeoutCancelled_ = cancelled;
    std::weak_ptr<platform::WebAuthenticationSession> weakSession = session;
    dispatch::main().asyncAfter(kSignInTimeoutSeconds, [weak, weakSession, attempt, completion, cancelled] {
        if (*cancelled) return;
        auto self = weak.lock();
        auto shown = weakSession.lock();
        // The timer acts only if its own attempt and its own session are both still current.
        if (!self || !shown || self->oauthAttempt_ != attempt || self->authentication_ != shown) return;
        // The state goes before cancel(), so a completion caused by the cancelling counts as stale
        // and the caller hears LOGIN_TIMEOUT, not LOGIN_CANCELLED. The local shown keeps the
        // session alive until then.
        self->authentication_.reset();
        self->clearOAuthPending();
        shown->cancel();
        completion(accountFailure(signInError("LOGIN_TIMEOUT", "登录窗口未完成回调，请稍后重试。")));
    });
}

void DesktopAccountBridge::onWebAuthenticationCompleted(const std::string& attempt, const std::string& verifier,
                                                        Completion completion,
                                                        Result<std::string, platform::WebAuthenticationFailure> outcome) {
    // The second test drops a repeated completion of the same attempt: during the exchange the
    // identity still matches, but authentication_ is already empty.
    if (oauthAttempt_ != attempt || !authentication_) return;
    authentication_.reset();
    // The time limit covers the browser step only; from here on the timer does nothing, however
    // long the exchange takes.
    if (oauthTimeoutCancelled_) *oauthTimeoutCancelled_ = true;
    oauthTimeoutCancelled_.reset();

    if (!outcome.ok()) {
        // Cleared before the completion runs, so the caller can start a new sign-in from inside
        // it.
        clearOAuthPending();
        const AccountBridgeError mapped = oauthFailure(outcome.error());
        const Json payload = errorPayload(mapped);
        systemLog(LogLevel::Error, "Velmora OAuth browser completion code=" +
                                       json::string(payload, "code").value_or("LOGIN_UNAVAILABLE") +
                                       " systemCode=" + std::to_string(json::integer(payload, "systemCode").value_or(0)));
        return completion(accountFailure(mapped));
    }
    const auto code = callbackCode(outcome.value(), environment_.oauthCallbackScheme);
    if (!code) {
        clearOAuthPending();
        return completion(accountFailure(signInError("LOGIN_CALLBACK_INVALID", "登录返回未通过校验，请重试。")));
    }
    // The attempt stays pending through the exchange, so signIn keeps refusing others until the
    // answer arrives.
    exchangeOAuthCode(*code, verifier, attempt, std::move(completion));
}

void DesktopAccountBridge::exchangeOAuthCode(const std::string& code, const std::string& verifier,
                                             const std::string& attempt, Completion completion) {
    // The body travels as JSON text inside the request's own JSON, hence the separate write.
    const std::string body = json::write(Json{{"code", code}, {"verifier", verifier}}).value_or("{}");
    std::weak_ptr<DesktopAccountBridge> weak = weak_from_this();
    request(Json{{"path", account_routes::kOAuthExchangePath}, {"method", "POST"}, {"body", body}},
            [weak, attempt, completion](AccountResult result) {
                auto self = weak.lock();
                if (!self || self->oauthAttempt_ != attempt) return;
                self->clearOAuthPending();
                // Read before result is moved into the completion. A missing or non-true value
                // counts as no, so a failed exchange leaves the window as it is; an account that
                // still needs linking brings it forward too.
                const bool present = result.ok() && (json::boolean(*result, "authenticated") == true ||
                                                     json::boolean(*result, "linkRequired") == true);
                completion(std::move(result));
                if (present) self->presentMainWindow();
            });
}

}  // namespace velmora
