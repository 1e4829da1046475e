// Sign-in with an identity provider: PKCE, the browser session, its callback,
// the exchange and the time-out; and the static values of sign-in.
#include <thread>

#include "AccountTestSupport.h"
#include "base/Crypto.h"
#include "base/Url.h"

namespace velmora::testing {
namespace {

using Session = FakeWebAuthentication::Session;

TEST(SignInValues, TheCallbackSchemeIsTheProductWordWithAnOptionalSuffix) {
    // A value that breaks the form falls back to the plain word instead of failing. The rows mark
    // the edges: a suffix of 32 characters is kept and one of 33 is not, an empty suffix or one
    // that opens with a hyphen or a dot is refused, and so is a space. Capitals are accepted but
    // lowered, so velmora-Beta gives velmora-beta.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "velmora"},
        {"velmora", "velmora"},
        {"velmora-Beta", "velmora-beta"},
        {"velmora-qa.1", "velmora-qa.1"},
        {"velmora-" + std::string(32, 'a'), "velmora-" + std::string(32, 'a')},
        {"velmora-" + std::string(33, 'a'), "velmora"},
        {"velmora-", "velmora"},
        {"velmora--x", "velmora"},
        {"velmora-.x", "velmora"},
        {"velmorax", "velmora"},
        {"other", "velmora"},
        {"velmora-a b", "velmora"},
    };
    for (const auto& [configured, scheme] : cases) {
        EXPECT_EQ(DesktopAccountBridge::callbackScheme(configured), scheme) << configured.value_or("(none)");
    }
}

TEST(SignInValues, LegalDocumentsLiveOnTheOriginsHost) {
    struct Case {
        std::string kind;
        std::optional<std::string> locale;
        std::string origin;
        std::optional<std::string> url;
    };
    // The first row shows what is kept of the origin: scheme, host and port 8443 survive, while
    // its path, query and fragment are dropped before /legal/privacy is added. A missing locale
    // just leaves out the query, but an unknown one such as fr-FR gives no URL at all, as do plain
    // http and user details in the origin.
    const std::vector<Case> cases = {
        {"privacy", "en-US", "https://account.example:8443/base/path?x=1#frag",
         "https://account.example:8443/legal/privacy?locale=en-US"},
        {"terms", std::nullopt, "https://account.example", "https://account.example/legal/terms"},
        {"terms", "zh-CN", "HTTPS://account.example/", "https://account.example/legal/terms?locale=zh-CN"},
        {"cookies", std::nullopt, "https://account.example", std::nullopt},
        {"terms", "fr-FR", "https://account.example", std::nullopt},
        {"terms", std::nullopt, "http://account.example", std::nullopt},
        {"terms", std::nullopt, "https://user@account.example", std::nullopt},
        {"terms", std::nullopt, "https://user:pw@account.example", std::nullopt},
        {"terms", std::nullopt, "not a url", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopAccountBridge::legalDocumentURL(c.kind, c.locale, c.origin), c.url) << c.kind << " " << c.origin;
    }
}

TEST(SignInValues, BrowserFailuresMapToTheirCodes) {
    using F = platform::WebAuthenticationFailure;
    struct Case {
        F failure;
        std::string code;
        std::optional<std::int64_t> systemCode;
    };
    const std::string domain(F::kDomain);
    // The domain is compared as well as the number: 1 is a cancellation in the platform's own
    // domain, but the same 1 from GLib is a general failure whose number is not passed on. An
    // unlisted number in the own domain, here 9, gets the general code yet keeps its systemCode.
    const std::vector<Case> cases = {
        {{domain, 1}, "LOGIN_CANCELLED", 1},
        {{domain, 2}, "LOGIN_WINDOW_MISSING", 2},
        {{domain, 3}, "LOGIN_WINDOW_INVALID", 3},
        {{domain, 9}, "LOGIN_UNAVAILABLE", 9},
        {{"GLib", 1}, "LOGIN_UNAVAILABLE", std::nullopt},
    };
    for (const Case& c : cases) {
        const AccountBridgeError error = DesktopAccountBridge::oauthFailure(c.failure);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.systemCode, c.systemCode);
        // Status stays 0 because no HTTP reply stands behind a browser failure.
        EXPECT_EQ(error.status, 0);
    }
}

// A test makes the bridge first, then calls start and plays the browser through the fake session:
// completing it hands the bridge a callback URL or a failure. The bridge's answers gather in
// `answers` in the order they arrive, which need not be the order in which the attempts began.
class SignInTest : public AccountBridgeTest {
protected:
    // Starts a sign-in; its answer lands in `answers`.
    void start(const std::string& provider = "github") {
        // Answers are appended, not overwritten, so a test can notice a surplus answer to one
        // attempt. A refusal is already there when start returns; an answer that depends on the
        // service has to be waited for.
        bridge->signIn(provider, [this](AccountResult result) { answers.push_back(std::move(result)); });
    }
    std::shared_ptr<Session> session() {
        // Call this only after a start that really reached the browser, since back() needs a
        // non-empty list and EXPECT does not end the test. It gives the newest session; a test
        // that needs an older one must keep the pointer before it starts again.
        EXPECT_FALSE(webAuthentication->sessions.empty());
        return webAuthentication->sessions.back();
    }
    // What the user's browser does: follows the start URL to the service,
    // which answers with a redirect to the callback URL.
    std::string browse(const std::string& startUrl) {
        platform::HttpSessionConfiguration configuration;
        // The client has to be given the service's own CA file, or it could not verify the
        // service's certificate.
        configuration.caFile = service.caFile();
        platform::HttpRequest request;
        request.url = startUrl;
        auto reply = platform::makeLinuxHttpClient(configuration)->sendAndWait(request);
        EXPECT_TRUE(reply.ok());
        // The redirect must come back unfollowed: its Location is the callback URL, whose custom
        // scheme an HTTP client cannot fetch.
        EXPECT_EQ(reply->status, 302);
        return reply->header("Location").value_or("");
    }
    // At least `count`, so a surplus answer ends the wait too; a test that cares about the exact
    // number checks the size itself.
    void waitForAnswers(std::size_t count) { runUntil([&] { return answers.size() >= count; }); }
    static Json refusal(const std::string& code, const std::string& message) { return ownError(code, message, 0); }

    std::vector<AccountResult> answers;
};

TEST_F(SignInTest, TheBrowsersCallbackIsExchangedForASession) {
    makeBridge();
    start("github");
    auto shown = session();
    ASSERT_TRUE(shown->started);
    EXPECT_EQ(presentations, 1);
    EXPECT_EQ(shown->callbackScheme, "velmora");
    const auto url = Url::parse(shown->url);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, "/api/v1/auth/oauth/github/start");
    const auto prefix = "surface=desktop&challenge=";
    // Has to be an ASSERT: the substr calls below cut by position and would throw on a query
    // shorter than the prefix.
    ASSERT_TRUE(url->query.starts_with(prefix)) << url->query;
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs
    // 43 characters. The fixed length lets the challenge be cut out by position, and the rest must
    // be exactly the scheme parameter.
    const std::string challenge = url->query.substr(std::string(prefix).size(), 43);
    EXPECT_EQ(url->query.substr(std::string(prefix).size() + 43), "&callbackScheme=velmora");

    shown->complete(browse(shown->url));
    waitForAnswers(1);
    ASSERT_TRUE(answers[0].ok()) << payloadOf(answers[0]).dump();
    EXPECT_EQ((*answers[0])["authenticated"], true);
    EXPECT_TRUE(bridge->hasAuthenticatedSession());
    // It was 1 when the browser was shown, so the finished sign-in raised it once.
    EXPECT_EQ(presentations, 2);

    const auto exchange = service.requestsTo("/api/v1/auth/oauth/desktop-exchange");
    ASSERT_EQ(exchange.size(), 1u);
    const auto body = json::parse(exchange[0].body);
    ASSERT_TRUE(body);
    const std::string verifier = json::string(*body, "verifier").value_or("");
    EXPECT_EQ(verifier.size(), 43u);
    // Joins the two halves of PKCE: the start URL carried the challenge, the exchange carries the
    // verifier. The hash is taken over the verifier's 43 characters as text, not over the bytes
    // they encode.
    EXPECT_EQ(crypto::base64UrlEncode(crypto::sha256(verifier)), challenge);

    // Idle again: another attempt may start.
    start("google");
    EXPECT_EQ(webAuthentication->sessions.size(), 2u);
}

TEST_F(SignInTest, OnlyAWellFormedCallbackOfOurSchemeIsExchanged) {
    // The scheme is compared without regard to case, the host oauth with it. There must be exactly
    // one code, not empty, and no error parameter beside it; the path, the state and the order of
    // parameters do not matter. A broken escape or a raw space spoils the whole URL.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"velmora://oauth?code=abc&state=x", true},
        {"VELMORA://oauth?code=abc", true},
        {"velmora://oauth/any/path?state=x&code=a%20b", true},
        {"velmora://oauth?code=", false},
        {"velmora://oauth?code", false},
        {"velmora://oauth?state=x", false},
        {"velmora://oauth", false},
        {"velmora://oauth?code=a&code=b", false},
        {"velmora://oauth?code=a&error=denied", false},
        {"velmora://OAUTH?code=abc", false},
        {"velmora://other?code=abc", false},
        {"velmora-beta://oauth?code=abc", false},
        {"velmora:oauth?code=abc", false},
        {"velmora://oauth?code=%zz", false},
        {"velmora://oauth?code=a b", false},
    };
    makeBridge();
    for (const auto& [callback, accepted] : cases) {
        // One bridge serves all the rows, so each row relies on the one before having left it
        // idle; otherwise start would be refused and session() would return an old session.
        answers.clear();
        const std::size_t exchanges = service.requestsTo("/api/v1/auth/oauth/desktop-exchange").size();
        start();
        session()->complete(callback);
        waitForAnswers(1);
        // The service's record grows from row to row, so the count is compared with the one taken
        // before this row's start.
        EXPECT_EQ(service.requestsTo("/api/v1/auth/oauth/desktop-exchange").size(), exchanges + (accepted ? 1 : 0))
            << callback;
        // Both kinds of row end in an error, and the code tells how far the callback got: the
        // bridge's own refusal, or the service's verdict on a code it never issued.
        if (!accepted) {
            EXPECT_EQ(payloadOf(answers[0]), refusal("LOGIN_CALLBACK_INVALID", "登录返回未通过校验，请重试。")) << callback;
        } else {
            EXPECT_EQ(json::string(payloadOf(answers[0]), "code"), "invalid_grant") << callback;  // unknown code
        }
    }
}

TEST_F(SignInTest, ASecondSignInWhileOneIsPendingIsRefusedAndTheFirstGoesOn) {
    makeBridge();
    // Provider names are matched with their case: Google is refused where google is accepted, with
    // the same answer a busy bridge gives, and no browser opens.
    start("Google");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(payloadOf(answers[0]), refusal("invalid_configuration", "此登录方式尚未配置或正在登录。"));
    EXPECT_TRUE(webAuthentication->sessions.empty());

    answers.clear();
    start("github");
    start("apple");  // while the browser is shown
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(payloadOf(answers[0]), refusal("invalid_configuration", "此登录方式尚未配置或正在登录。"));
    ASSERT_EQ(webAuthentication->sessions.size(), 1u);

    // While the exchange is under way.
    ReplyLatch exchange;
    service.answer("POST", "/api/v1/auth/oauth/desktop-exchange", [&](const auto&) {
        exchange.hold();
        return StandInAccountService::Reply{400, R"({"error":{"code":"invalid_grant"}})"};
    });
    session()->complete(std::string("velmora://oauth?code=abc"));
    // Once the request has reached the service, the attempt is surely past the browser and in its
    // exchange, which the latch keeps from finishing.
    runUntil([&] { return !service.requestsTo("/api/v1/auth/oauth/desktop-exchange").empty(); });
    start("discord");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(payloadOf(answers[1]), refusal("invalid_configuration", "此登录方式尚未配置或正在登录。"));
    // The refusals of apple and discord hold places 0 and 1; github, begun first, is answered
    // last, at place 2.
    exchange.open();
    waitForAnswers(3);
    EXPECT_EQ(json::string(payloadOf(answers[2]), "code"), "invalid_grant");
}

TEST_F(SignInTest, WithoutAnOriginNothingStarts) {
    DesktopAccountBridge::Environment e = environment();
    e.origin = std::nullopt;
    makeBridge(std::move(e));
    start();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(payloadOf(answers[0]), refusal("invalid_configuration", "此登录方式尚未配置或正在登录。"));
}

TEST_F(SignInTest, ABrowserThatCannotBeOpenedFailsTheAttemptAndLeavesItIdle) {
    webAuthentication->startSucceeds = false;
    makeBridge();
    start();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(payloadOf(answers[0]), refusal("LOGIN_WINDOW_FAILED", "系统未能打开登录窗口。"));
    webAuthentication->startSucceeds = true;
    // The count staying at 1 is the proof: had the failed attempt still been pending, this start
    // would have added a refusal.
    start();
    EXPECT_EQ(answers.size(), 1u);  // the new attempt is shown
    EXPECT_TRUE(session()->started);
}

TEST_F(SignInTest, ABrowserFailureEndsTheAttemptWithItsCode) {
    makeBridge();
    start();
    session()->complete(Failure<platform::WebAuthenticationFailure>{
        // The number 1 comes back as systemCode, which refusal() has no room for, so the expected
        // object is written out in full.
        platform::WebAuthenticationFailure{std::string(platform::WebAuthenticationFailure::kDomain), 1}});
    waitForAnswers(1);
    EXPECT_EQ(payloadOf(answers[0]),
              (Json{{"code", "LOGIN_CANCELLED"}, {"message", "登录已取消。"}, {"status", 0}, {"systemCode", 1}}));
}

TEST_F(SignInTest, TheAttemptTimesOutAfterThreeMinutesAndLateEventsAreIgnored) {
    // Put in place before the bridge and the attempt, so that the time-out is counted in fake
    // time.
    ScopedFakeClock clock;
    makeBridge();
    start();
    auto first = session();
    // Three minutes are 180 seconds: nothing may happen at 179, and the time-out comes at 179 + 1.
    // The main queue is drained after each step so that work now due has run before the check.
    clock.advance(179);
    dispatch::drainMain();
    EXPECT_TRUE(answers.empty());
    clock.advance(1);
    dispatch::drainMain();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(payloadOf(answers[0]), refusal("LOGIN_TIMEOUT", "登录窗口未完成回调，请稍后重试。"));
    EXPECT_TRUE(first->cancelled);

    // A new attempt may start at once; the old browser's late answers
    // (a callback, its cancellation) belong to the old attempt.
    start();
    auto second = session();
    ASSERT_NE(first, second);
    first->completion(std::string("velmora://oauth?code=late"));
    first->completion(Failure<platform::WebAuthenticationFailure>{
        platform::WebAuthenticationFailure{std::string(platform::WebAuthenticationFailure::kDomain), 1}});
    // The probe never holds, so the main queue runs for the whole 0.2 seconds, time in which a
    // wrongly accepted callback would show up as an answer or an exchange.
    dispatch::runMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(service.requestsTo("/api/v1/auth/oauth/desktop-exchange").empty());
    // Well past the second attempt's 180 seconds, so a repeated time-out, or a leftover one of the
    // first attempt, would show as a third answer.
    clock.advance(300);
    dispatch::drainMain();
    EXPECT_EQ(answers.size(), 2u);  // the second attempt's own time-out, once
}

TEST_F(SignInTest, ACallFromAnotherThreadMovesToTheMainThread) {
    makeBridge();
    // The join makes sure signIn has returned on the other thread; that no session exists yet
    // shows it merely queued its work for the main one.
    std::thread([this] { start(); }).join();
    EXPECT_TRUE(webAuthentication->sessions.empty());
    dispatch::drainMain();
    EXPECT_EQ(webAuthentication->sessions.size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
