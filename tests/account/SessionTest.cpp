// The account session: what a reply establishes or ends, its identity, the
// binding of work to it, and the error objects.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "AccountTestSupport.h"
#include "account/DesktopAccountRoutes.h"
#include "base/Uuid.h"

namespace velmora::testing {
namespace {

using Reply = StandInAccountService::Reply;

class SessionTest : public AccountBridgeTest {
protected:
    // The stand-in's login, answered with `cookie` (none: no Set-Cookie) and
    // the user `userId`.
    void loginAnswers(std::optional<std::string> cookie, std::string userId = "", bool authenticated = true) {
        if (userId.empty()) userId = service.account().id;
        service.answer("POST", "/api/v1/auth/password/login", [cookie, userId, authenticated](const auto&) {
            Reply reply{200, json::write(Json{{"authenticated", authenticated}, {"user", {{"id", userId}}}}).value(),
                        "application/json", {}};
            if (cookie) reply.headers.push_back({"Set-Cookie", *cookie});
            return reply;
        });
    }
    std::string sessionCookie(const std::string& attributes) {
        return std::string(StandInAccountService::kSessionCookie) + "=t; " + attributes;
    }
    // Every session seen so far, and one never issued, is answered alike on
    // the main thread and on another one.
    void expectOtherThreadsAgree(const char* step) {
        if (auto current = bridge->authenticatedResourceSession()) seen.push_back(*current);
        for (const auto& session : seen) {
            std::optional<bool> there;
            std::thread([&] { there = bridge->isCurrentResourceSessionOnAnyThread(session); }).join();
            EXPECT_EQ(there, bridge->isCurrentResourceSession(session))
                << step << ": revision " << session.revision << " " << session.identity;
        }
    }
    std::vector<DesktopAccountBridge::ResourceSession> seen{{0, ""}, {1, "never-issued"}};
};

TEST_F(SessionTest, OnlyASecureRootSessionCookieWithAnExpirySignsIn) {
    struct Case {
        std::string name;
        std::optional<std::string> cookie;
        bool authenticated;
        bool signedIn;
    };
    const std::vector<Case> cases = {
        {"valid", sessionCookie("Path=/; Secure; HttpOnly; Max-Age=600"), true, true},
        {"no cookie", std::nullopt, true, false},
        {"session cookie without expiry", sessionCookie("Path=/; Secure"), true, false},
        {"not secure", sessionCookie("Path=/; Max-Age=600"), true, false},
        {"another path", sessionCookie("Path=/api; Secure; Max-Age=600"), true, false},
        {"already expired", sessionCookie("Path=/; Secure; Max-Age=0"), true, false},
        {"not authenticated", sessionCookie("Path=/; Secure; Max-Age=600"), false, false},
    };
    for (const Case& c : cases) {
        webView = std::make_shared<FakeWebView>();
        makeBridge();
        loginAnswers(c.cookie, "", c.authenticated);
        ASSERT_TRUE(signInWithPassword().ok()) << c.name;
        EXPECT_EQ(bridge->hasAuthenticatedSession(), c.signedIn) << c.name;
        EXPECT_EQ(bridge->authenticatedUserId(), c.signedIn ? std::optional(service.account().id) : std::nullopt) << c.name;
    }
}

TEST_F(SessionTest, TheIdentityChangesWithEveryNewSignInButNotWithASessionCheckOfTheSameAccount) {
    makeBridge();
    ASSERT_TRUE(signInWithPassword().ok());
    const auto first = bridge->authenticatedResourceSession();
    ASSERT_TRUE(first);

    ASSERT_TRUE(send(Json{{"path", "/api/v1/session"}}).ok());
    EXPECT_TRUE(bridge->isCurrentResourceSession(*first));  // work bound before stays current

    ASSERT_TRUE(signInWithPassword().ok());  // a second login of the same account
    const auto second = bridge->authenticatedResourceSession();
    EXPECT_FALSE(bridge->isCurrentResourceSession(*first));
    ASSERT_TRUE(second);

    service.answer("GET", "/api/v1/session", [](const auto&) {
        return Reply{200, R"({"authenticated":true,"user":{"id":"another-account"}})", "application/json", {}};
    });
    ASSERT_TRUE(send(Json{{"path", "/api/v1/session"}}).ok());
    EXPECT_FALSE(bridge->isCurrentResourceSession(*second));
    EXPECT_EQ(bridge->authenticatedUserId(), "another-account");
    EXPECT_EQ(bridge->authenticatedResourceSession()->revision, second->revision);
}

TEST_F(SessionTest, OtherThreadsSeeTheSessionTheMainThreadSeesAfterEveryChange) {
    ScopedFakeClock clock;
    makeBridge();
    expectOtherThreadsAgree("before any sign-in");
    ASSERT_TRUE(signInWithPassword().ok());
    expectOtherThreadsAgree("signed in");
    ASSERT_TRUE(send(Json{{"path", "/api/v1/session"}}).ok());
    expectOtherThreadsAgree("session check of the same account");
    ASSERT_TRUE(signInWithPassword().ok());
    expectOtherThreadsAgree("signed in again");
    service.answer("GET", "/api/v1/session", [](const auto&) {
        return Reply{200, R"({"authenticated":true,"user":{"id":"another-account"}})", "application/json", {}};
    });
    ASSERT_TRUE(send(Json{{"path", "/api/v1/session"}}).ok());
    expectOtherThreadsAgree("session check of another account");
    service.answer("GET", "/api/v1/session", nullptr);
    service.answer("GET", "/api/v1/me/whoami", [](const auto&) {
        return Reply{401, R"({"error":{"code":"authentication_required","message":"Sign in."}})", "application/json", {}};
    });
    (void)send(Json{{"path", "/api/v1/me/whoami"}});
    expectOtherThreadsAgree("unauthorised");
    ASSERT_TRUE(signInWithPassword().ok());
    ASSERT_TRUE(send(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}}).ok());
    expectOtherThreadsAgree("logged out");

    loginAnswers(sessionCookie("Path=/; Secure; HttpOnly; Max-Age=600"));
    ASSERT_TRUE(signInWithPassword().ok());
    expectOtherThreadsAgree("signed in for ten minutes");
    ASSERT_TRUE(bridge->hasAuthenticatedSession());
    clock.advance(601);
    EXPECT_FALSE(bridge->hasAuthenticatedSession());
    expectOtherThreadsAgree("the session cookie expired");
    loginAnswers(std::nullopt);
    ASSERT_TRUE(signInWithPassword().ok());
    expectOtherThreadsAgree("a sign-in without a session cookie");
}

TEST_F(SessionTest, UnauthorisedRepliesSignOutOnlyForTheSessionAndTheAccountsOwnRoutes) {
    struct Case {
        std::string path;
        std::string method;
        bool signsOut;
    };
    const std::vector<Case> cases = {
        {"/api/v1/me/whoami", "GET", true},
        {"/api/v1/session", "GET", true},
        {"/api/v1/auth/password/login", "POST", false},
        {"/api/v1/auth/oauth/providers", "GET", false},
    };
    for (const Case& c : cases) {
        webView = std::make_shared<FakeWebView>();
        makeBridge();
        ASSERT_TRUE(signInWithPassword().ok());
        const auto before = bridge->authenticatedResourceSession();
        service.answer(c.method, c.path, [](const auto&) {
            return Reply{401, R"({"error":{"code":"authentication_required","message":"Sign in."}})", "application/json", {}};
        });
        Json input = {{"path", c.path}, {"method", c.method}};
        if (c.method == "POST") input["body"] = "{}";
        AccountResult answer = send(input);
        EXPECT_EQ(payloadOf(answer), ownError("authentication_required", "Sign in.", 401)) << c.path;
        EXPECT_EQ(bridge->hasAuthenticatedSession(), !c.signsOut) << c.path;
        if (!c.signsOut) {
            EXPECT_TRUE(bridge->isCurrentResourceSession(*before)) << c.path;
        }
        service.answer(c.method, c.path, nullptr);
    }
}

TEST_F(SessionTest, ASignInReplyThatRacedALogoutIsRefusedAndChangesNothing) {
    ReplyLatch login;
    service.answer("POST", "/api/v1/auth/password/login", [&](const auto&) {
        login.hold();
        Reply reply{200, "", "application/json", {}};
        reply.body = json::write(Json{{"authenticated", true}, {"user", service.user()}}).value();
        reply.headers.push_back({"Set-Cookie", service.newSessionCookie()});
        return reply;
    });
    // The logout's own reply fails: the revision is raised all the same.
    service.answer("POST", "/api/v1/auth/logout", [](const auto&) {
        return Reply{500, R"({"error":{"code":"broken"}})", "application/json", {}};
    });
    makeBridge();
    std::optional<AccountResult> answer;
    bridge->request(Json{{"path", "/api/v1/auth/password/login"}, {"method", "POST"}, {"body", "{}"}},
                    [&](AccountResult result) { answer.emplace(std::move(result)); });
    runUntil([&] { return !service.requestsTo("/api/v1/auth/password/login").empty(); });
    EXPECT_EQ(json::string(payloadOf(send(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}})), "code"), "broken");
    login.open();
    runUntil([&] { return answer.has_value(); });
    EXPECT_EQ(payloadOf(*answer), ownError("authentication_required", "请重新登录。", 401));
    EXPECT_FALSE(bridge->hasAuthenticatedSession());
    EXPECT_TRUE(webView->cookies.cookies.empty());  // its cookie was never stored
}

TEST_F(SessionTest, ALogoutSignsOutAndAResetCompletionToo) {
    makeBridge();
    ASSERT_TRUE(signInWithPassword().ok());
    const auto before = bridge->authenticatedResourceSession();
    ASSERT_TRUE(send(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}}).ok());
    EXPECT_FALSE(bridge->hasAuthenticatedSession());
    EXPECT_TRUE(webView->cookies.cookies.empty());  // the expired cookie removed the session cookie

    ASSERT_TRUE(signInWithPassword().ok());
    service.answer("POST", "/api/v1/auth/password/reset/complete", [](const auto&) { return Reply{}; });
    ASSERT_TRUE(send(Json{{"path", "/api/v1/auth/password/reset/complete"}, {"method", "POST"}, {"body", "{}"}}).ok());
    EXPECT_FALSE(bridge->hasAuthenticatedSession());
    // Raised before the logout was sent, at its sign-out, and at the reset's.
    ASSERT_TRUE(signInWithPassword().ok());
    EXPECT_EQ(bridge->authenticatedResourceSession()->revision, before->revision + 3);
}

TEST_F(SessionTest, ALogoutTellsTheSignOutInEveryBuildAndRevokesOnlyInThePublicOne) {
    for (bool publicBuild : {false, true}) {
        webView = std::make_shared<FakeWebView>();
        makeBridge(publicBuild);
        int signedOut = 0;
        int revoked = 0;
        bridge->setOnSignedOut([&] { ++signedOut; });
        bridge->setOnPublicRevoked([&] { ++revoked; });
        ASSERT_TRUE(signInWithPassword().ok()) << publicBuild;
        ASSERT_TRUE(send(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}}).ok()) << publicBuild;
        EXPECT_EQ(signedOut, 1) << publicBuild;
        EXPECT_EQ(revoked, publicBuild ? 1 : 0);
    }
}

TEST_F(SessionTest, MeteredRequestsBelongToTheAccountTheCallerNames) {
    makeBridge(true);
    service.answer("POST", "/api/v1/me/local-runtime/poll", [](const auto&) { return Reply{200, R"({"events":[]})"}; });
    auto poll = [&](std::optional<Json> expected) {
        Json input = {{"path", "/api/v1/me/local-runtime/poll"}, {"method", "POST"}, {"body", "{}"}};
        if (expected) input["expectedAccountId"] = *expected;
        return send(input);
    };
    const auto signedOut = ownError("authentication_required", "请重新登录。", 401);
    EXPECT_EQ(payloadOf(poll(std::nullopt)), signedOut);
    ASSERT_TRUE(signInWithPassword().ok());
    EXPECT_TRUE(poll(std::nullopt).ok());
    EXPECT_TRUE(poll(Json(service.account().id)).ok());
    EXPECT_EQ(payloadOf(poll(Json("someone-else"))), signedOut);
    EXPECT_EQ(payloadOf(poll(Json(7))), signedOut);
    // A 401 on a metered route signs out.
    service.answer("POST", "/api/v1/me/local-runtime/poll", [](const auto&) { return Reply{401, "{}"}; });
    EXPECT_EQ(payloadOf(poll(std::nullopt)), ownError("SERVICE_UNAVAILABLE", "服务暂不可用。", 401));
    EXPECT_FALSE(bridge->hasAuthenticatedSession());
}

TEST_F(SessionTest, AReplyForASessionThatEndedMeanwhileIsRefused) {
    ReplyLatch reply;
    service.answer("POST", "/api/v1/me/feedback", [&](const auto&) {
        reply.hold();
        return Reply{200, R"({"saved":true})"};
    });
    makeBridge(true);
    ASSERT_TRUE(signInWithPassword().ok());
    std::optional<AccountResult> feedback;
    bridge->request(Json{{"path", "/api/v1/me/feedback"}, {"method", "POST"}, {"body", "{}"}},
                    [&](AccountResult result) { feedback.emplace(std::move(result)); });
    runUntil([&] { return !service.requestsTo("/api/v1/me/feedback").empty(); });
    ASSERT_TRUE(signInWithPassword().ok());  // a new identity
    reply.open();
    runUntil([&] { return feedback.has_value(); });
    // Not "sign in again": a session is signed in, just not the one it was
    // sent for.
    EXPECT_EQ(json::string(payloadOf(*feedback), "code"), "ACCOUNT_SESSION_CHANGED") << payloadOf(*feedback).dump();
    EXPECT_EQ(json::integer(payloadOf(*feedback), "status"), 0);
}

// A request held at the service while the session changes hands: its late
// answer ends or changes the session it was sent with, and no later one;
// its cookies are not stored over a later session's. A session check or
// whoami whose session a new sign-in replaced is read again with the new
// session (the service then names the account signed in), whatever its own
// late answer said.
TEST_F(SessionTest, ALateAnswerChangesOnlyTheSessionItsRequestWasSentWith) {
    enum class Meanwhile { nothing, signInAgain, signOutAndIn };
    struct Case {
        std::string name;
        bool publicBuild;
        std::string path;
        Reply reply;
        bool sentSignedIn;
        Meanwhile meanwhile;
        std::string answerCode;  // what the caller is told
    };
    const Reply unauthorised{401, R"({"error":{"code":"authentication_required","message":"Sign in."}})"};
    const Reply notAuthenticated{200, R"({"authenticated":false})"};
    const std::string expiredCookie = sessionCookie("Path=/; Secure; HttpOnly; Max-Age=0");
    const Reply loggedOut{200, R"({"ok":true})", "application/json", {{"Set-Cookie", expiredCookie}}};
    // The old session's cookie, refreshed.
    const Reply refreshed{200, json::write(Json{{"user", service.user()}}).value(), "application/json",
                          {{"Set-Cookie", sessionCookie("Path=/; Secure; HttpOnly; Max-Age=86400")}}};
    const Reply someoneElse{200, R"({"authenticated":true,"user":{"id":"someone-else"}})"};
    const std::vector<Case> cases = {
        {"its own session ends", false, "/api/v1/me/whoami", unauthorised, true, Meanwhile::nothing,
         "authentication_required"},
        {"its own session ends, public", true, "/api/v1/me/whoami", unauthorised, true, Meanwhile::nothing,
         "authentication_required"},
        {"its own session ends, session check", false, "/api/v1/session", notAuthenticated, true,
         Meanwhile::nothing, ""},
        {"its own session logs out", false, "/api/v1/auth/logout", loggedOut, true, Meanwhile::nothing, ""},
        {"its own session logs out, public", true, "/api/v1/auth/logout", loggedOut, true, Meanwhile::nothing, ""},
        {"signed out and in since", false, "/api/v1/me/whoami", unauthorised, true, Meanwhile::signOutAndIn, ""},
        {"signed out and in since, public", true, "/api/v1/me/whoami", unauthorised, true, Meanwhile::signOutAndIn,
         ""},
        {"signed in again since", false, "/api/v1/me/whoami", unauthorised, true, Meanwhile::signInAgain, ""},
        {"sent signed out", false, "/api/v1/me/whoami", unauthorised, false, Meanwhile::signInAgain, ""},
        {"session check, signed in again since", false, "/api/v1/session", unauthorised, true,
         Meanwhile::signInAgain, ""},
        {"session check says signed out, signed in again since", false, "/api/v1/session", notAuthenticated, true,
         Meanwhile::signInAgain, ""},
        {"session check says signed out, sent signed out", true, "/api/v1/session", notAuthenticated, false,
         Meanwhile::signInAgain, ""},
        {"session check names another account, signed in again since", false, "/api/v1/session", someoneElse, true,
         Meanwhile::signInAgain, ""},
        {"session check names another account, signed in again since, public", true, "/api/v1/session",
         someoneElse, true, Meanwhile::signInAgain, ""},
        // A sign-out answered after a later sign-in took effect: that
        // sign-in's session holds.
        {"logout, signed in again since", false, "/api/v1/auth/logout", loggedOut, true, Meanwhile::signInAgain,
         "SIGN_IN_SUPERSEDED"},
        {"logout, signed in again since, public", true, "/api/v1/auth/logout", loggedOut, true,
         Meanwhile::signInAgain, "SIGN_IN_SUPERSEDED"},
        {"reset completed, signed in again since", false, "/api/v1/auth/password/reset/complete", loggedOut, true,
         Meanwhile::signInAgain, "SIGN_IN_SUPERSEDED"},
        {"the old cookie refreshed, signed in again since", false, "/api/v1/me/whoami", refreshed, true,
         Meanwhile::signInAgain, ""},
        // Bound to its session: refused before the reply is looked at.
        {"metered, signed out and in since", true, "/api/v1/me/local-runtime/poll", unauthorised, true,
         Meanwhile::signOutAndIn, "authentication_required"},
    };
    auto sessionCookieValue = [&]() -> std::optional<std::string> {
        for (const cookies::Cookie& cookie : webView->cookies.cookies) {
            if (cookie.name == StandInAccountService::kSessionCookie) return cookie.value;
        }
        return std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        webView = std::make_shared<FakeWebView>();
        makeBridge(c.publicBuild);
        int revoked = 0;
        int signedOut = 0;
        bridge->setOnPublicRevoked([&] { ++revoked; });
        bridge->setOnSignedOut([&] { ++signedOut; });
        if (c.sentSignedIn) {
            ASSERT_TRUE(signInWithPassword().ok());
        }
        const bool read = c.path == "/api/v1/me/whoami" || c.path == "/api/v1/session";
        const std::string method = read ? "GET" : "POST";
        // The held request gets the row's reply; a read sent again, the
        // service's answer for the session signed in now.
        auto answered = std::make_shared<std::atomic<int>>(0);
        service.answer(method, c.path, [reply = c.reply, answered, path = c.path, user = service.user()](const auto&) {
            if ((*answered)++ == 0) return reply;
            const Json body = path == "/api/v1/session" ? Json{{"authenticated", true}, {"user", user}} : Json{{"user", user}};
            return Reply{200, json::write(body).value(), "application/json", {}};
        });
        service.holdAnswers(method, c.path);
        const std::size_t sentBefore = service.requestsTo(c.path).size();
        std::optional<AccountResult> late;
        Json input = {{"path", c.path}, {"method", method}};
        if (method == "POST") input["body"] = "{}";
        bridge->request(input, [&](AccountResult result) { late.emplace(std::move(result)); });
        runUntil([&] { return service.heldCount() == 1; });

        if (c.meanwhile == Meanwhile::signOutAndIn) {
            ASSERT_TRUE(send(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}}).ok());
        }
        if (c.meanwhile != Meanwhile::nothing) {
            ASSERT_TRUE(signInWithPassword().ok());
        }
        const auto before = bridge->authenticatedResourceSession();
        ASSERT_TRUE(before);
        const auto userBefore = bridge->authenticatedUserId();
        const auto cookieBefore = sessionCookieValue();
        ASSERT_TRUE(cookieBefore);
        const int revokedBefore = revoked;
        const int signedOutBefore = signedOut;

        service.releaseHeld();
        runUntil([&] { return late.has_value(); });
        if (c.answerCode.empty()) {
            EXPECT_TRUE(late->ok()) << (late->ok() ? "" : payloadOf(*late).dump());
        } else {
            EXPECT_EQ(json::string(payloadOf(*late), "code"), c.answerCode);
        }
        const bool ends = c.meanwhile == Meanwhile::nothing;
        const bool readAgain = read && !ends;
        EXPECT_EQ(service.requestsTo(c.path).size() - sentBefore, readAgain ? 2u : 1u);
        if (readAgain && late->ok()) {
            EXPECT_EQ((**late).value("user", Json::object()).value("id", ""), bridge->authenticatedUserId().value_or("?"));
        }
        const bool logout = c.path == "/api/v1/auth/logout";
        EXPECT_EQ(bridge->isCurrentResourceSession(*before), !ends);
        EXPECT_EQ(bridge->hasAuthenticatedSession(), !ends);
        EXPECT_EQ(revoked - revokedBefore, ends && c.publicBuild && (c.reply.status == 401 || logout) ? 1 : 0);
        EXPECT_EQ(signedOut - signedOutBefore, ends && logout ? 1 : 0);
        if (!ends) {
            EXPECT_EQ(bridge->authenticatedUserId(), userBefore);
            EXPECT_EQ(sessionCookieValue(), cookieBefore);
        }
        service.answer(method, c.path, nullptr);
    }
}

// A late logout answer that comes while a new sign-in's cookie is still
// being stored waits for that sign-in: it finds the new session in effect
// and removes nothing of it.
TEST_F(SessionTest, ALateLogoutAnswerWaitsForASignInWhoseCookieIsBeingStored) {
    // Counts the replies the HTTP client has handed to the bridge.
    class CountingClient final : public platform::HttpClient {
    public:
        CountingClient(std::shared_ptr<platform::HttpClient> inner, std::shared_ptr<std::atomic<int>> replies)
            : inner_(std::move(inner)), replies_(std::move(replies)) {}
        std::shared_ptr<platform::HttpTask> send(platform::HttpRequest request, Completion completion) override {
            return inner_->send(std::move(request), [replies = replies_, completion](platform::HttpResult result) {
                completion(std::move(result));
                ++*replies;
            });
        }

    private:
        std::shared_ptr<platform::HttpClient> inner_;
        std::shared_ptr<std::atomic<int>> replies_;
    };
    auto replies = std::make_shared<std::atomic<int>>(0);
    auto e = environment();
    e.makeHttpClient = [replies](const platform::HttpSessionConfiguration& configuration) {
        return std::make_shared<CountingClient>(platform::makeLinuxHttpClient(configuration), replies);
    };
    makeBridge(std::move(e));
    ASSERT_TRUE(signInWithPassword().ok());

    service.holdAnswers("POST", "/api/v1/auth/logout");
    std::optional<AccountResult> logout;
    bridge->request(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}},
                    [&](AccountResult result) { logout.emplace(std::move(result)); });
    runUntil([&] { return service.heldCount() == 1; });

    // The new sign-in's cookie is written, and the write not yet reported
    // done, when the logout's answer comes.
    webView->cookies.holdWrites = true;
    std::optional<AccountResult> signIn;
    bridge->request(passwordLogin(), [&](AccountResult result) { signIn.emplace(std::move(result)); });
    const int repliesBefore = *replies;
    runUntil([&] { return *replies == repliesBefore + 1 && webView->cookies.heldWrites() == 1; });
    const auto newCookie = webView->cookies.cookies;
    service.releaseHeld();
    runUntil([&] { return *replies == repliesBefore + 2; });
    // The bridge has the logout's answer once the main queue has run past it.
    bool reached = false;
    dispatch::main().async([&] { reached = true; });
    runUntil([&] { return reached; });

    webView->cookies.holdWrites = false;
    webView->cookies.releaseWrites();
    runUntil([&] { return signIn.has_value() && logout.has_value(); });
    EXPECT_TRUE(signIn->ok());
    EXPECT_EQ(json::string(payloadOf(*logout), "code"), "SIGN_IN_SUPERSEDED");
    EXPECT_TRUE(bridge->hasAuthenticatedSession());
    ASSERT_EQ(webView->cookies.cookies.size(), 1u);
    EXPECT_EQ(webView->cookies.cookies[0].value, newCookie.at(0).value);
}

// Two requests that may change the session, made one after the other while
// the account is signed in; the service holds both and answers them in
// either order. Sign-outs and sign-ins take effect in the order they were
// made: a reply of one made earlier never undoes one made later, whichever
// reply comes first, and a sign-in whose session a later one replaced is
// told so; every other reply speaks of the session it was sent with, and a
// 401 of the old session refuses no sign-in.
TEST_F(SessionTest, SignOutsAndSignInsTakeEffectInTheOrderTheyWereMade) {
    enum class Kind { signOut, signInSame, signInOther, sessionCheck, unauthorised };
    enum class Who { nobody, same, other };
    struct Case {
        Kind first;
        Kind second;
        bool secondAnsweredFirst;
        Who signedIn;  // afterwards
        // What each caller is told: "" a success, else the error code.
        std::string firstCode;
        std::string secondCode;
    };
    const std::string refused = "authentication_required";
    const std::string superseded = "SIGN_IN_SUPERSEDED";
    using K = Kind;
    const std::vector<Case> cases = {
        // Signed out, then in again at once.
        {K::signOut, K::signInSame, false, Who::same, "", ""},
        {K::signOut, K::signInOther, false, Who::other, "", ""},
        // (Its reply after the sign-in's: the sign-in's session holds.)
        {K::signOut, K::signInSame, true, Who::same, superseded, ""},
        {K::signOut, K::signInOther, true, Who::other, superseded, ""},
        // Signed in, then out: the sign-out wins whichever answers first.
        {K::signInSame, K::signOut, false, Who::nobody, refused, ""},
        {K::signInOther, K::signOut, false, Who::nobody, refused, ""},
        {K::signInOther, K::signOut, true, Who::nobody, refused, ""},
        // Two sign-ins: the later one's session stays; the earlier one is
        // told it was replaced when its reply came second.
        {K::signInSame, K::signInOther, true, Who::other, superseded, ""},
        {K::signInSame, K::signInOther, false, Who::other, "", ""},
        {K::signInOther, K::signInSame, true, Who::same, superseded, ""},
        // The old session's 401, before or after the sign-in was made.
        {K::signInOther, K::unauthorised, true, Who::other, "", refused},
        // (Made after the sign-in and answered after it: read again with the
        // new session.)
        {K::signInOther, K::unauthorised, false, Who::other, "", ""},
        {K::unauthorised, K::signInOther, false, Who::other, refused, ""},
        {K::unauthorised, K::signInSame, false, Who::same, refused, ""},
        {K::unauthorised, K::signOut, true, Who::nobody, refused, ""},
        {K::signOut, K::unauthorised, false, Who::nobody, "", refused},
        // Session checks: refused once a sign-out made after them took
        // effect, read again once a sign-in replaced the session they were
        // sent with, else answered, changing only that session.
        {K::sessionCheck, K::signOut, true, Who::nobody, refused, ""},
        {K::sessionCheck, K::signOut, false, Who::nobody, refused, ""},
        {K::signOut, K::sessionCheck, false, Who::nobody, "", ""},
        {K::sessionCheck, K::signInOther, true, Who::other, "", ""},
        {K::signInOther, K::sessionCheck, false, Who::other, "", ""},
    };
    auto name = [](Kind kind) {
        switch (kind) {
        case Kind::signOut: return "sign-out";
        case Kind::signInSame: return "sign-in (same account)";
        case Kind::signInOther: return "sign-in (another account)";
        case Kind::sessionCheck: return "session check";
        case Kind::unauthorised: return "401";
        }
        return "?";
    };
    auto sessionCookieValue = [&]() -> std::optional<std::string> {
        for (const cookies::Cookie& cookie : webView->cookies.cookies) {
            if (cookie.name == StandInAccountService::kSessionCookie) return cookie.value;
        }
        return std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.first)) + ", then " + name(c.second) +
                     (c.secondAnsweredFirst ? ", answered in reverse" : ", answered in order"));
        webView = std::make_shared<FakeWebView>();
        makeBridge();
        ASSERT_TRUE(signInWithPassword().ok());
        const std::string sameId = service.account().id;
        const std::string otherId = uuid::make();
        // The two sign-ins of a row go by two sign-in routes, so that each is
        // held and let go by itself; the session token each was given.
        const std::vector<std::string> signInPaths = {"/api/v1/auth/password/login", "/api/v1/auth/email/verify-code"};
        std::map<std::string, std::string> tokens;  // user id -> token
        // The same, token -> user id, as the service's thread sees it.
        auto issued = std::make_shared<std::map<std::string, std::string>>();
        auto issuedLock = std::make_shared<std::mutex>();
        struct Sent {
            std::string method;
            std::string path;
        };
        auto sent = [&](Kind kind, std::size_t position) -> Sent {
            switch (kind) {
            case Kind::signOut: return {"POST", "/api/v1/auth/logout"};
            case Kind::sessionCheck: return {"GET", "/api/v1/session"};
            case Kind::unauthorised: return {"GET", "/api/v1/me/whoami"};
            default: break;
            }
            const std::string userId = kind == Kind::signInSame ? sameId : otherId;
            const std::string path = signInPaths[position];
            service.answer("POST", path, [&, userId](const auto&) {
                const std::string cookie = service.newSessionCookie();
                const std::string token = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
                {
                    std::lock_guard<std::mutex> lock(*issuedLock);
                    (*issued)[token] = userId;
                }
                dispatch::main().async([&tokens, userId, token] { tokens[userId] = token; });
                return Reply{200, json::write(Json{{"authenticated", true}, {"user", {{"id", userId}}}}).value(),
                             "application/json", {{"Set-Cookie", cookie}}};
            });
            return {"POST", path};
        };
        // The session a request was sent with: the user a sign-in of the row
        // gave its token, "" for the session signed in before, none once it
        // ended.
        auto sessionOf = [this, issued, issuedLock](const StandInAccountService::Request& request) {
            std::optional<std::string> user;
            if (!service.signedIn(request)) return user;
            const std::string header = request.header("cookie").value_or("");
            std::lock_guard<std::mutex> lock(*issuedLock);
            user = "";
            for (const auto& [token, id] : *issued) {
                if (header.find(token) != std::string::npos) user = id;
            }
            return user;
        };
        // The old session's whoami is refused; a new one's names its account.
        service.answer("GET", "/api/v1/me/whoami", [sessionOf](const auto& request) {
            const auto user = sessionOf(request);
            if (!user || user->empty()) {
                return Reply{401, R"({"error":{"code":"authentication_required","message":"Sign in."}})"};
            }
            return Reply{200, json::write(Json{{"user", {{"id", *user}}}}).value(), "application/json", {}};
        });
        service.answer("GET", "/api/v1/session", [sessionOf, sameId](const auto& request) {
            const auto user = sessionOf(request);
            if (!user) return Reply{200, R"({"authenticated":false})", "application/json", {}};
            const Json body = {{"authenticated", true}, {"user", {{"id", user->empty() ? sameId : *user}}}};
            return Reply{200, json::write(body).value(), "application/json", {}};
        });
        const std::vector<Sent> requests = {sent(c.first, 0), sent(c.second, 1)};
        std::vector<std::optional<AccountResult>> answers(2);
        for (std::size_t i = 0; i < 2; ++i) {
            service.holdAnswers(requests[i].method, requests[i].path);
            Json input = {{"path", requests[i].path}, {"method", requests[i].method}};
            if (requests[i].method == "POST") input["body"] = "{}";
            bridge->request(input, [&answers, i](AccountResult result) { answers[i].emplace(std::move(result)); });
            runUntil([&] { return service.heldCount() == i + 1; });
        }
        for (std::size_t i : c.secondAnsweredFirst ? std::vector<std::size_t>{1, 0} : std::vector<std::size_t>{0, 1}) {
            service.releaseHeld(requests[i].method, requests[i].path);
            runUntil([&] { return answers[i].has_value(); });
        }
        runUntil([&] { return tokens.size() == static_cast<std::size_t>(std::count_if(
                                                  requests.begin(), requests.end(), [&](const Sent& r) {
                                                      return r.path == signInPaths[0] || r.path == signInPaths[1];
                                                  })); });

        const std::vector<std::string> codes = {c.firstCode, c.secondCode};
        for (std::size_t i = 0; i < 2; ++i) {
            if (codes[i].empty()) {
                EXPECT_TRUE(answers[i]->ok()) << i << ": " << (answers[i]->ok() ? "" : payloadOf(*answers[i]).dump());
            } else {
                EXPECT_EQ(json::string(payloadOf(*answers[i]), "code"), codes[i]) << i;
            }
        }
        EXPECT_EQ(bridge->hasAuthenticatedSession(), c.signedIn != Who::nobody);
        if (c.signedIn != Who::nobody) {
            const std::string id = c.signedIn == Who::same ? sameId : otherId;
            EXPECT_EQ(bridge->authenticatedUserId(), id);
            // The cookie in the web view is that sign-in's own.
            EXPECT_EQ(sessionCookieValue(), tokens[id]);
        } else {
            EXPECT_EQ(sessionCookieValue(), std::nullopt);
        }
        for (const char* path : {"/api/v1/auth/password/login", "/api/v1/auth/email/verify-code"}) {
            service.answer("POST", path, nullptr);
        }
        for (const char* path : {"/api/v1/me/whoami", "/api/v1/session"}) service.answer("GET", path, nullptr);
    }
}

// Sign-in A, sign-in B (made after A) and a sign-out (a logout or a password
// reset's completion) under way at once, made in two orders while another
// account is signed in, answered in every order; A by password or through
// the browser (its code exchanged), in the shipped and the public build. B,
// made last, holds the session in every order. A is answered as signed in
// only when its session took effect; "SIGN_IN_SUPERSEDED" when B's session
// replaced it; "authentication_required" when a sign-out made after it took
// effect before B did. B succeeds; the sign-out too, unless its reply came
// after that of a sign-in made after it ("SIGN_IN_SUPERSEDED": that sign-in's
// session holds).
TEST_F(SessionTest, EachSignInIsToldWhatBecameOfItInEveryOrderOfReplies) {
    const std::string ok;
    const std::string superseded = "SIGN_IN_SUPERSEDED";
    const std::string again = "authentication_required";
    struct Making {
        const char* signOutPath;
        const char* order;  // 'A', 'B', 'O' (the sign-out), as made
        // Answer order -> A's answer ("" signed in as A).
        std::vector<std::pair<const char*, std::string>> answersOfA;
    };
    const std::vector<Making> makings = {
        {"/api/v1/auth/logout", "OAB",
         {{"OAB", ok}, {"OBA", superseded}, {"AOB", ok}, {"ABO", ok}, {"BOA", superseded}, {"BAO", superseded}}},
        {"/api/v1/auth/logout", "AOB",
         {{"AOB", again}, {"ABO", again}, {"OAB", again}, {"OBA", superseded}, {"BAO", superseded}, {"BOA", superseded}}},
        {"/api/v1/auth/password/reset/complete", "OAB",
         {{"OAB", ok}, {"OBA", superseded}, {"AOB", ok}, {"ABO", ok}, {"BOA", superseded}, {"BAO", superseded}}},
        {"/api/v1/auth/password/reset/complete", "AOB",
         {{"AOB", ok}, {"ABO", ok}, {"OAB", again}, {"OBA", superseded}, {"BAO", superseded}, {"BOA", superseded}}},
    };
    const std::string accountA = uuid::make();
    const std::string accountB = uuid::make();
    std::map<std::string, std::string> tokens;  // account -> the token its last sign-in got
    std::mutex tokensLock;
    auto signedInAs = [&](const std::string& id) {
        const std::string cookie = service.newSessionCookie();
        {
            std::lock_guard<std::mutex> lock(tokensLock);
            tokens[id] = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
        }
        return Reply{200, json::write(Json{{"authenticated", true}, {"user", {{"id", id}}}}).value(),
                     "application/json", {{"Set-Cookie", cookie}}};
    };
    // B signs in by each of the client's sign-in routes that A does not use.
    std::vector<std::string> pathsOfB;
    for (std::string_view path : account_routes::signInPaths()) {
        if (path == account_routes::kSessionPath || path == account_routes::kOAuthExchangePath ||
            path == "/api/v1/auth/password/login") {
            continue;
        }
        pathsOfB.emplace_back(path);
        service.answer("POST", std::string(path), [&](const auto&) { return signedInAs(accountB); });
    }
    ASSERT_FALSE(pathsOfB.empty());
    service.answer("POST", "/api/v1/auth/oauth/desktop-exchange", [&](const auto&) { return signedInAs(accountA); });
    service.answer("POST", "/api/v1/auth/password/login", [&](const auto& request) {
        return signedInAs(json::string(json::parse(request.body).value_or(Json::object()), "account").value_or(""));
    });
    service.answer("POST", "/api/v1/auth/password/reset/complete", [](const auto&) {
        return Reply{200, R"({"ok":true})", "application/json",
                     {{"Set-Cookie", std::string(StandInAccountService::kSessionCookie) + "=; Path=/; Secure; Max-Age=0"}}};
    });
    auto cookieInWebView = [&]() -> std::string {
        for (const cookies::Cookie& cookie : webView->cookies.cookies) {
            if (cookie.name == StandInAccountService::kSessionCookie) return cookie.value;
        }
        return "";
    };
    auto signInAs = [](const std::string& id) {
        return Json{{"path", "/api/v1/auth/password/login"}, {"method", "POST"},
                    {"body", json::write(Json{{"account", id}}).value()}};
    };

    for (const bool publicBuild : {false, true}) {
        for (const std::string& pathOfB : pathsOfB) {
            for (const bool browserA : {false, true}) {
                for (const Making& making : makings) {
                    for (const auto& [answerOrder, answerOfA] : making.answersOfA) {
                        SCOPED_TRACE(std::string(publicBuild ? "public" : "shipped") + ", A " +
                                     (browserA ? "through the browser" : "by password") + ", B by " + pathOfB + ", " +
                                     making.signOutPath + ", made " + making.order + ", answered " + answerOrder);
                        webView = std::make_shared<FakeWebView>();
                        webAuthentication = std::make_shared<FakeWebAuthentication>();
                        makeBridge(publicBuild);
                        ASSERT_TRUE(send(signInAs(uuid::make())).ok());

                        const std::map<char, std::string> paths = {
                            {'A', browserA ? "/api/v1/auth/oauth/desktop-exchange" : "/api/v1/auth/password/login"},
                            {'B', pathOfB},
                            {'O', making.signOutPath}};
                        std::map<char, std::optional<AccountResult>> answers;
                        for (const auto& [which, path] : paths) service.holdAnswers("POST", path);
                        for (const char* which = making.order; *which; ++which) {
                            const char w = *which;
                            auto keep = [&answers, w](AccountResult result) { answers[w].emplace(std::move(result)); };
                            const std::size_t held = service.heldCount();
                            if (w == 'A' && browserA) {
                                bridge->signIn("github", keep);
                                ASSERT_FALSE(webAuthentication->sessions.empty());
                                webAuthentication->sessions.back()->complete(std::string("velmora://oauth?code=abc"));
                            } else {
                                Json input = w == 'A' ? signInAs(accountA)
                                                      : Json{{"path", paths.at(w)}, {"method", "POST"}, {"body", "{}"}};
                                bridge->request(input, keep);
                            }
                            runUntil([&] { return service.heldCount() == held + 1; });
                        }
                        for (const char* which = answerOrder; *which; ++which) {
                            service.releaseHeld("POST", paths.at(*which));
                            runUntil([&] { return answers[*which].has_value(); });
                        }

                        const AccountResult& a = *answers['A'];
                        if (answerOfA.empty()) {
                            ASSERT_TRUE(a.ok()) << payloadOf(a).dump();
                            EXPECT_EQ(a->value("user", Json::object()).value("id", ""), accountA);
                        } else {
                            EXPECT_EQ(payloadOf(a), ownError(answerOfA,
                                                             answerOfA == again ? "请重新登录。" : "此次登录已被之后的登录取代。",
                                                             answerOfA == again ? 401 : 0));
                        }
                        ASSERT_TRUE(answers['B']->ok()) << payloadOf(*answers['B']).dump();
                        // The sign-out is replaced when a sign-in made after it
                        // took effect before its reply came.
                        const std::string made = making.order;
                        const std::string order = answerOrder;
                        bool replaced = false;
                        for (char w : made.substr(made.find('O') + 1)) replaced |= order.find(w) < order.find('O');
                        if (replaced) {
                            EXPECT_EQ(payloadOf(*answers['O']),
                                      ownError(superseded, "此次退出之后已有新的登录。", 0));
                        } else {
                            EXPECT_TRUE(answers['O']->ok()) << payloadOf(*answers['O']).dump();
                        }
                        EXPECT_EQ(bridge->authenticatedUserId(), accountB);
                        std::lock_guard<std::mutex> lock(tokensLock);
                        EXPECT_EQ(cookieInWebView(), tokens[accountB]);
                    }
                }
            }
        }
    }
}

// In the public build a sign-in is answered once its device is registered:
// when a later sign-in's session replaces it meanwhile, it is told so (its
// registration is refused, and does not ready the device for B's session).
TEST_F(SessionTest, APublicSignInReplacedWhileItsDeviceRegistersIsToldSo) {
    makeBridge(/*publicBuild=*/true);
    ASSERT_TRUE(signInWithPassword().ok());
    const std::string accountB = uuid::make();
    service.answer("POST", "/api/v1/auth/email/verify-code", [&](const auto&) {
        return Reply{200, json::write(Json{{"authenticated", true}, {"user", {{"id", accountB}}}}).value(),
                     "application/json", {{"Set-Cookie", service.newSessionCookie()}}};
    });
    service.holdAnswers("POST", "/api/v1/auth/password/login");
    service.holdAnswers("POST", "/api/v1/auth/email/verify-code");
    service.holdAnswers("POST", "/api/v1/me/devices/register");
    std::optional<AccountResult> a;
    std::optional<AccountResult> b;
    bridge->request(passwordLogin(), [&](AccountResult result) { a.emplace(std::move(result)); });
    runUntil([&] { return service.heldCount() == 1; });
    bridge->request(Json{{"path", "/api/v1/auth/email/verify-code"}, {"method", "POST"}, {"body", "{}"}},
                    [&](AccountResult result) { b.emplace(std::move(result)); });
    runUntil([&] { return service.heldCount() == 2; });
    // A's session takes effect; its registration is held.
    service.releaseHeld("POST", "/api/v1/auth/password/login");
    runUntil([&] { return service.requestsTo("/api/v1/me/devices/register").size() == 2; });
    // B's replaces it before A's registration is answered.
    service.releaseHeld("POST", "/api/v1/auth/email/verify-code");
    runUntil([&] { return service.requestsTo("/api/v1/me/devices/register").size() == 3; });
    EXPECT_FALSE(a.has_value());
    service.releaseHeld();
    runUntil([&] { return a.has_value() && b.has_value(); });
    EXPECT_EQ(payloadOf(*a), ownError("SIGN_IN_SUPERSEDED", "此次登录已被之后的登录取代。", 0));
    ASSERT_TRUE(b->ok()) << payloadOf(*b).dump();
    EXPECT_EQ(bridge->authenticatedUserId(), accountB);
}

// In the public build a session check that names the account registers the
// device before it is answered. When the session ends meanwhile by another
// route's 401 (no sign-out request of the page), the check is answered
// "sign in again": it named an account the application no longer holds, and
// its answer is never an empty one.
TEST_F(SessionTest, APublicSessionCheckWhoseSessionEndsWhileItsDeviceRegistersIsAnsweredSignedOut) {
    makeBridge(/*publicBuild=*/true);
    ASSERT_TRUE(signInWithPassword().ok());
    service.holdAnswers("POST", "/api/v1/me/devices/register");
    const std::size_t registrations = service.requestsTo("/api/v1/me/devices/register").size();
    std::optional<AccountResult> check;
    bridge->request(Json{{"path", "/api/v1/session"}, {"method", "GET"}},
                    [&](AccountResult result) { check.emplace(std::move(result)); });
    runUntil([&] { return service.requestsTo("/api/v1/me/devices/register").size() == registrations + 1; });
    service.answer("GET", "/api/v1/me/whoami", [](const auto&) {
        return Reply{401, R"({"error":{"code":"authentication_required","message":"Sign in."}})"};
    });
    EXPECT_FALSE(send(Json{{"path", "/api/v1/me/whoami"}, {"method", "GET"}}).ok());
    EXPECT_FALSE(bridge->authenticatedUserId().has_value());
    EXPECT_FALSE(check.has_value());
    service.releaseHeld();
    runUntil([&] { return check.has_value(); });
    ASSERT_FALSE(check->ok()) << check->value().dump();
    EXPECT_EQ(json::string(payloadOf(*check), "code"), "authentication_required");
}

// A logout takes effect as it is made, also while the cookies of an account
// read's reply are being stored: the read, made before it, is then answered
// "sign in again", never with the account signed out meanwhile.
TEST_F(SessionTest, AnAccountReadWhoseCookiesAreStoredWhenALogoutIsMadeIsAnsweredSignedOut) {
    for (const bool publicBuild : {false, true}) {
        SCOPED_TRACE(publicBuild ? "public" : "shipped");
        webView = std::make_shared<FakeWebView>();
        makeBridge(publicBuild);
        ASSERT_TRUE(signInWithPassword().ok());
        const std::string id = service.account().id;
        service.answer("GET", "/api/v1/me/whoami", [id](const auto&) {
            return Reply{200, json::write(Json{{"user", {{"id", id}}}}).value(), "application/json",
                         {{"Set-Cookie", "seen=1; Path=/; Secure; Max-Age=60"}}};
        });
        webView->cookies.holdWrites = true;
        std::optional<AccountResult> read;
        bridge->request(Json{{"path", "/api/v1/me/whoami"}, {"method", "GET"}},
                        [&](AccountResult result) { read.emplace(std::move(result)); });
        runUntil([&] { return webView->cookies.heldWrites() == 1; });
        service.holdAnswers("POST", "/api/v1/auth/logout");
        std::optional<AccountResult> logout;
        bridge->request(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}},
                        [&](AccountResult result) { logout.emplace(std::move(result)); });
        webView->cookies.holdWrites = false;
        webView->cookies.releaseWrites();
        runUntil([&] { return read.has_value(); });
        ASSERT_FALSE(read->ok()) << read->value().dump();
        EXPECT_EQ(json::string(payloadOf(*read), "code"), "authentication_required");
        service.releaseHeld();
        runUntil([&] { return logout.has_value(); });
        EXPECT_FALSE(bridge->hasAuthenticatedSession());
    }
}

// A read of the account's own state (a session check, whoami) made while
// account A is signed in (or while signed out), then a sign-in of B and a
// logout in the order given, the service holding every one and answering
// them in the order given. Each read is answered for the session in effect
// when its reply is used: its own reply while the session it was sent with
// still holds (a check that the service answers "not authenticated" still
// signs out); "authentication_required" once a logout made after it took
// effect and no later sign-in holds the session; the same read sent again,
// with B's session, when B's has replaced the one it was sent with. A page
// that keeps the last answer never shows A, or nobody, while B is signed in.
TEST_F(SessionTest, AnAccountReadIsAnsweredForTheSessionInEffectWhenItsReplyIsUsed) {
    struct Case {
        const char* read;  // "session" or "whoami"
        bool signedInFirst;
        const char* made;      // 'R' the read, 'B' sign-in B, 'O' a logout, in the order made
        const char* answered;  // the order the service answers in
        // The read's answer: "A", "B", "nobody" (not authenticated), or an
        // error code; and who is signed in afterwards ("" nobody).
        const char* answer;
        const char* after;
    };
    const char* again = "authentication_required";
    const std::vector<Case> cases = {
        // A session check and a sign-in of B.
        {"session", true, "RB", "RB", "A", "B"},
        {"session", true, "RB", "BR", "B", "B"},
        {"session", false, "RB", "RB", "nobody", "B"},
        {"session", false, "RB", "BR", "B", "B"},
        // A session check and a logout made after it: signed out, whichever
        // answers first, until a sign-in made later holds the session.
        {"session", true, "RO", "RO", again, ""},
        {"session", true, "RO", "OR", again, ""},
        {"session", true, "ROB", "ORB", again, "B"},
        {"session", true, "ROB", "OBR", "B", "B"},
        {"session", true, "ROB", "BOR", "B", "B"},
        {"session", true, "ROB", "BRO", "B", "B"},
        // A check the service answers while its session still holds.
        {"session", true, "R", "R", "A", "A"},
        // whoami, likewise.
        {"whoami", true, "RB", "RB", "A", "B"},
        {"whoami", true, "RB", "BR", "B", "B"},
        {"whoami", true, "RO", "RO", again, ""},
        {"whoami", true, "RO", "OR", again, ""},
        {"whoami", true, "ROB", "OBR", "B", "B"},
        {"whoami", true, "ROB", "BRO", "B", "B"},
    };
    const std::string accountA = uuid::make();
    const std::string accountB = uuid::make();
    std::mutex mutex;
    std::map<std::string, std::string> accountOf;  // the service's sessions: token -> account
    auto signedInAs = [&](const std::string& id) {
        const std::string cookie = service.newSessionCookie();
        const auto start = cookie.find('=') + 1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            accountOf[cookie.substr(start, cookie.find(';') - start)] = id;
        }
        return Reply{200, json::write(Json{{"authenticated", true}, {"user", {{"id", id}}}}).value(),
                     "application/json", {{"Set-Cookie", cookie}}};
    };
    auto tokenOf = [](const StandInAccountService::Request& request) {
        const std::string header = request.header("cookie").value_or("");
        const std::string key = std::string(StandInAccountService::kSessionCookie) + "=";
        const auto at = header.find(key);
        if (at == std::string::npos) return std::string();
        const auto start = at + key.size();
        return header.substr(start, header.find(';', start) - start);
    };
    auto accountSentWith = [&](const StandInAccountService::Request& request) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = accountOf.find(tokenOf(request));
        return found == accountOf.end() ? std::string() : found->second;
    };
    service.answer("POST", "/api/v1/auth/password/login", [&](const auto&) { return signedInAs(accountA); });
    service.answer("POST", "/api/v1/auth/email/verify-code", [&](const auto&) { return signedInAs(accountB); });
    service.answer("POST", "/api/v1/auth/logout", [&](const auto& request) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            accountOf.erase(tokenOf(request));
        }
        return Reply{200, R"({"ok":true})", "application/json",
                     {{"Set-Cookie", std::string(StandInAccountService::kSessionCookie) + "=; Path=/; Secure; Max-Age=0"}}};
    });
    service.answer("GET", "/api/v1/session", [&](const auto& request) {
        const std::string id = accountSentWith(request);
        if (id.empty()) return Reply{200, R"({"authenticated":false})", "application/json", {}};
        return Reply{200, json::write(Json{{"authenticated", true}, {"user", {{"id", id}}}}).value(),
                     "application/json", {}};
    });
    service.answer("GET", "/api/v1/me/whoami", [&](const auto& request) {
        const std::string id = accountSentWith(request);
        if (id.empty()) return Reply{401, R"({"error":{"code":"authentication_required","message":"Sign in."}})"};
        return Reply{200, json::write(Json{{"user", {{"id", id}}}}).value(), "application/json", {}};
    });
    auto nameOf = [&](const std::string& id) { return id == accountA ? "A" : id == accountB ? "B" : id; };

    for (const bool publicBuild : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(publicBuild ? "public, " : "shipped, ") + c.read +
                         (c.signedInFirst ? ", A signed in" : ", signed out") + ", made " + c.made + ", answered " +
                         c.answered);
            webView = std::make_shared<FakeWebView>();
            makeBridge(publicBuild);
            if (c.signedInFirst) {
                ASSERT_TRUE(send(passwordLogin()).ok());
            }
            const std::string readPath = c.read == std::string("session") ? "/api/v1/session" : "/api/v1/me/whoami";
            const std::map<char, std::pair<std::string, std::string>> requests = {
                {'R', {"GET", readPath}},
                {'B', {"POST", "/api/v1/auth/email/verify-code"}},
                {'O', {"POST", "/api/v1/auth/logout"}}};
            std::map<char, std::optional<AccountResult>> answers;
            for (const char* which = c.made; *which; ++which) {
                const auto& [method, path] = requests.at(*which);
                service.holdAnswers(method, path);
                Json input = {{"path", path}, {"method", method}};
                if (method == "POST") input["body"] = "{}";
                const std::size_t held = service.heldCount();
                bridge->request(input, [&answers, w = *which](AccountResult result) { answers[w].emplace(std::move(result)); });
                runUntil([&] { return service.heldCount() == held + 1; });
            }
            for (const char* which = c.answered; *which; ++which) {
                const auto& [method, path] = requests.at(*which);
                service.releaseHeld(method, path);
                runUntil([&, w = *which] { return answers[w].has_value(); });
            }

            const AccountResult& read = *answers['R'];
            std::string answer;
            if (!read.ok()) {
                answer = json::string(payloadOf(read), "code").value_or("?");
            } else if (c.read == std::string("session") && json::boolean(*read, "authenticated") != true) {
                answer = "nobody";
            } else {
                answer = nameOf(read->value("user", Json::object()).value("id", ""));
            }
            EXPECT_EQ(answer, c.answer) << (read.ok() ? read->dump() : payloadOf(read).dump());
            EXPECT_EQ(nameOf(bridge->authenticatedUserId().value_or("")), std::string(c.after));
            // B, made last, succeeds; the sign-out too, unless its reply came
            // after B's, whose session then holds.
            const std::string made = c.made;
            const std::string answered = c.answered;
            for (const char* which = c.made; *which; ++which) {
                if (*which == 'R') continue;
                const bool afterB = *which == 'O' && made.find('B') != std::string::npos &&
                                    answered.find('B') < answered.find('O');
                if (afterB) {
                    EXPECT_EQ(json::string(payloadOf(*answers[*which]), "code"), "SIGN_IN_SUPERSEDED");
                } else {
                    EXPECT_TRUE(answers[*which]->ok()) << *which << ": " << payloadOf(*answers[*which]).dump();
                }
            }
        }
    }
}

// Generated scripts: requests of every kind that touches the session, made
// and answered in a random interleaving (a request may be made after others
// were answered), against a service that keeps its sessions as a real one
// would. Beside it runs a small model of the rule, "the latest-made
// sign-out or sign-in that succeeded wins": a sign-in reply that a sign-out
// made after it overtook (a logout counts from when it is made, whatever its
// reply) is refused; a sign-in applies unless a later-made sign-in has; one
// that does not apply is told it was replaced while a later-made sign-in's
// session holds, and to sign in again otherwise; a
// successful sign-out signs out unless a later-made sign-in has applied (two
// sign-outs never undo each other, whichever is answered first or fails); a
// session check or whoami whose session changed after it was made is
// answered "sign in again" when a sign-out made after it holds or nobody is
// signed in, and is otherwise read again, naming the account signed in.
// After every answer the client must say what the model says: who is signed
// in, which session cookie the web view holds, and what each caller was told.
TEST_F(SessionTest, GeneratedInterleavingsFollowTheLatestMadeSessionChange) {
    enum class Kind { signIn, signInRejected, logout, logoutFails, resetComplete, sessionCheck, whoami };
    constexpr std::array kKinds = {Kind::signIn,       Kind::signIn,       Kind::signInRejected, Kind::logout,
                                   Kind::logout,       Kind::logoutFails,  Kind::resetComplete,  Kind::sessionCheck,
                                   Kind::whoami};
    auto kindName = [](Kind kind) -> std::string {
        switch (kind) {
        case Kind::signIn: return "sign-in";
        case Kind::signInRejected: return "rejected sign-in";
        case Kind::logout: return "logout";
        case Kind::logoutFails: return "failing logout";
        case Kind::resetComplete: return "password reset";
        case Kind::sessionCheck: return "session check";
        case Kind::whoami: return "whoami";
        }
        return "?";
    };
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<std::string> users = {uuid::make(), uuid::make(), uuid::make()};
    const std::string cookieName = StandInAccountService::kSessionCookie;

    // The service: every request waits, once read, until the test lets its
    // number (the order it was read in) go; it is then answered from the
    // sessions the service holds at that moment.
    struct Service {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t arrived = 0;
        std::set<std::size_t> released;
        std::map<std::string, std::string> sessions;  // token -> user id
        std::map<std::size_t, std::string> tokens;     // sign-in number -> the token it gave
        bool stopping = false;
    };
    auto server = std::make_shared<Service>();
    struct StopServer {
        std::shared_ptr<Service> server;
        ~StopServer() {
            std::lock_guard<std::mutex> lock(server->mutex);
            server->stopping = true;
            server->changed.notify_all();
        }
    } stopServer{server};
    auto tokenOf = [cookieName](const StandInAccountService::Request& request) -> std::string {
        const std::string header = request.header("cookie").value_or("");
        const std::string key = cookieName + "=";
        const auto at = header.find(key);
        if (at == std::string::npos) return "";
        const auto start = at + key.size();
        return header.substr(start, header.find(';', start) - start);
    };
    auto waitForTurn = [server](std::unique_lock<std::mutex>& lock) {
        const std::size_t number = server->arrived++;
        server->changed.notify_all();
        server->changed.wait(lock, [&] { return server->stopping || server->released.contains(number); });
        return number;
    };
    const std::string expired = cookieName + "=; Path=/; Secure; HttpOnly; Max-Age=0";
    auto jsonReplyOf = [](int status, const Json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Reply{status, json::write(body).value(), "application/json", std::move(headers)};
    };
    const Json unauthorised = {{"error", {{"code", "authentication_required"}, {"message", "Sign in."}}}};
    service.answer("POST", "/api/v1/auth/password/login", [=](const auto& request) {
        std::unique_lock<std::mutex> lock(server->mutex);
        const std::size_t number = waitForTurn(lock);
        const Json body = json::parse(request.body).value_or(Json::object());
        const std::string userId = json::string(body, "user").value_or("");
        if (userId.empty()) {
            return jsonReplyOf(401, {{"error", {{"code", "invalid_credentials"}, {"message", "No."}}}});
        }
        const std::string token = uuid::make();
        server->sessions[token] = userId;
        server->tokens[number] = token;
        return jsonReplyOf(200, {{"authenticated", true}, {"user", {{"id", userId}}}},
                           {{"Set-Cookie", cookieName + "=" + token + "; Path=/; Secure; HttpOnly; Max-Age=86400"}});
    });
    for (const char* path : {"/api/v1/auth/logout", "/api/v1/auth/password/reset/complete"}) {
        service.answer("POST", path, [=](const auto& request) {
            std::unique_lock<std::mutex> lock(server->mutex);
            waitForTurn(lock);
            if (json::parse(request.body).value_or(Json::object()).contains("fail")) {
                return jsonReplyOf(500, {{"error", {{"code", "logout_failed"}, {"message", "Later."}}}});
            }
            server->sessions.erase(tokenOf(request));
            return jsonReplyOf(200, {{"ok", true}}, {{"Set-Cookie", expired}});
        });
    }
    service.answer("GET", "/api/v1/session", [=](const auto& request) {
        std::unique_lock<std::mutex> lock(server->mutex);
        waitForTurn(lock);
        auto session = server->sessions.find(tokenOf(request));
        if (session == server->sessions.end()) return jsonReplyOf(200, {{"authenticated", false}});
        return jsonReplyOf(200, {{"authenticated", true}, {"user", {{"id", session->second}}}});
    });
    service.answer("GET", "/api/v1/me/whoami", [=](const auto& request) {
        std::unique_lock<std::mutex> lock(server->mutex);
        waitForTurn(lock);
        auto session = server->sessions.find(tokenOf(request));
        if (session == server->sessions.end()) return jsonReplyOf(401, unauthorised);
        return jsonReplyOf(200, {{"user", {{"id", session->second}}}});
    });

    auto cookieInWebView = [&]() -> std::string {
        for (const cookies::Cookie& cookie : webView->cookies.cookies) {
            if (cookie.name == cookieName) return cookie.value;
        }
        return "";
    };

    for (int script = 0; script < 120; ++script) {
        webView = std::make_shared<FakeWebView>();
        makeBridge();
        {
            std::lock_guard<std::mutex> lock(server->mutex);
            server->arrived = 0;
            server->released.clear();
            server->tokens.clear();
        }
        // The model.
        std::size_t made = 0;
        // 1 + the number of the latest-made sign-in that applied, and of the
        // latest-made sign-out made or applied.
        std::size_t lastSignIn = 0;
        std::size_t lastSignOut = 0;
        std::string user;   // signed in as ("" signed out)
        std::string jar;    // the token of the session cookie the web view holds
        std::vector<std::string> sentToken;
        // How many times the session in effect (its revision or identity)
        // changed, and how many when each request was made: a read made
        // before a change is read again once its reply comes.
        std::size_t changes = 0;
        std::vector<std::size_t> changesAt;
        // The requests the service has read: each one made, and each read
        // sent again; the number the service gave each request made.
        std::size_t arrivals = 0;
        std::vector<std::size_t> arrivalOf;

        struct Request {
            Kind kind;
            std::string userId;
            std::optional<AccountResult> answer;
        };
        std::vector<Request> requests;
        // The script: the first request signs in, then random kinds.
        const std::size_t count = 2 + random() % 6;
        std::string trace;
        auto make = [&] {
            const std::size_t i = made++;
            Request request{i == 0 ? Kind::signIn : kKinds[random() % kKinds.size()], users[random() % users.size()],
                            std::nullopt};
            trace += " make " + std::to_string(i) + " " + kindName(request.kind) +
                     (request.kind == Kind::signIn ? " " + request.userId.substr(0, 4) : "") + ";";
            Json input;
            switch (request.kind) {
            case Kind::signIn:
                input = {{"path", "/api/v1/auth/password/login"}, {"method", "POST"},
                         {"body", json::write(Json{{"user", request.userId}}).value()}};
                break;
            case Kind::signInRejected:
                input = {{"path", "/api/v1/auth/password/login"}, {"method", "POST"}, {"body", "{}"}};
                break;
            case Kind::logout:
            case Kind::logoutFails:
                input = {{"path", "/api/v1/auth/logout"}, {"method", "POST"},
                         {"body", request.kind == Kind::logout ? "{}" : R"({"fail":true})"}};
                lastSignOut = i + 1;
                ++changes;  // the revision is raised as it is made
                break;
            case Kind::resetComplete:
                input = {{"path", "/api/v1/auth/password/reset/complete"}, {"method", "POST"}, {"body", "{}"}};
                break;
            case Kind::sessionCheck: input = {{"path", "/api/v1/session"}, {"method", "GET"}}; break;
            case Kind::whoami: input = {{"path", "/api/v1/me/whoami"}, {"method", "GET"}}; break;
            }
            sentToken.push_back(jar);
            changesAt.push_back(changes);
            arrivalOf.push_back(arrivals++);
            requests.push_back(std::move(request));
            bridge->request(input, [&requests, i](AccountResult result) { requests[i].answer.emplace(std::move(result)); });
            // Read by the service, in the order made.
            runUntil([&] {
                std::lock_guard<std::mutex> lock(server->mutex);
                return server->arrived == arrivals;
            });
        };
        // The user a read's answer names ("" none), as the model expects it.
        std::string readUser;
        // A read whose session changed after it was made: the signed-out
        // refusal when a sign-out made after it holds or nobody is signed
        // in, else it is read again with the session in effect.
        auto replacedRead = [&](std::size_t order, bool tokenValid, Kind kind) -> std::string {
            if (lastSignOut > order && lastSignOut > lastSignIn) return "authentication_required";
            // Signed out otherwise: its own reply when that names nobody
            // (whoami's 401, a check not authenticated).
            if (user.empty()) return tokenValid || kind == Kind::whoami ? "authentication_required" : "";
            readUser = user;
            return "";
        };
        // What the caller of request `i` is told ("" a success), and the
        // model's state after its reply.
        auto answered = [&](std::size_t i) -> std::string {
            const std::size_t order = i + 1;
            const Request& request = requests[i];
            bool tokenValid;
            {
                std::lock_guard<std::mutex> lock(server->mutex);
                tokenValid = server->sessions.contains(sentToken[i]);
            }
            switch (request.kind) {
            case Kind::signIn: {
                if (lastSignOut < order && lastSignIn < order) {
                    lastSignIn = order;
                    user = request.userId;
                    std::lock_guard<std::mutex> lock(server->mutex);
                    jar = server->tokens.at(arrivalOf[i]);
                    ++changes;
                    return "";
                }
                // Not in effect: replaced by a later-made sign-in whose
                // session holds, else signed out.
                if (lastSignIn > order && lastSignIn > lastSignOut && !user.empty()) return "SIGN_IN_SUPERSEDED";
                return "authentication_required";
            }
            case Kind::signInRejected:
                if (lastSignOut < order) return "invalid_credentials";
                // Refused by a sign-out made after it, before its reply is
                // read: told as any sign-in that did not take effect.
                if (lastSignIn > order && lastSignIn > lastSignOut && !user.empty()) return "SIGN_IN_SUPERSEDED";
                return "authentication_required";
            case Kind::logout:
                if (lastSignIn < order) {
                    user = jar = "";
                    ++changes;
                    return "";
                }
                // A sign-in made after it holds the session.
                return lastSignIn > lastSignOut && !user.empty() ? "SIGN_IN_SUPERSEDED" : "";
            case Kind::logoutFails: return "logout_failed";
            case Kind::resetComplete:
                if (lastSignIn < order) {
                    lastSignOut = std::max(lastSignOut, order);
                    user = jar = "";
                    ++changes;
                    return "";
                }
                return lastSignIn > lastSignOut && !user.empty() ? "SIGN_IN_SUPERSEDED" : "";
            case Kind::sessionCheck:
                if (changes != changesAt[i]) return replacedRead(order, tokenValid, request.kind);
                readUser = user;
                return "";
            case Kind::whoami:
                if (changes != changesAt[i]) return replacedRead(order, tokenValid, request.kind);
                if (tokenValid) {
                    readUser = user;
                    return "";
                }
                ++changes;  // the 401 signs out, raising the revision
                return "authentication_required";
            }
            return "?";
        };
        std::set<std::size_t> waiting;
        while (made < count || !waiting.empty()) {
            if (made < count && (waiting.empty() || random() % 2 == 0)) {
                waiting.insert(made);
                make();
                if (made == 1) {
                    // Signed in first.
                    waiting.clear();
                    {
                        std::lock_guard<std::mutex> lock(server->mutex);
                        server->released.insert(0);
                        server->changed.notify_all();
                    }
                    runUntil([&] { return requests[0].answer.has_value(); });
                    ASSERT_EQ(answered(0), "");
                    trace += " answer 0;";
                }
                continue;
            }
            auto pick = waiting.begin();
            std::advance(pick, random() % waiting.size());
            const std::size_t i = *pick;
            waiting.erase(pick);
            trace += " answer " + std::to_string(i) + ";";
            SCOPED_TRACE(trace);
            // The model reads the service's sessions before the reply changes them.
            auto release = [&](std::size_t number) {
                std::lock_guard<std::mutex> lock(server->mutex);
                server->released.insert(number);
                server->changed.notify_all();
            };
            release(arrivalOf[i]);
            // A read sent again is let go as it comes.
            for (;;) {
                runUntil([&] {
                    std::lock_guard<std::mutex> lock(server->mutex);
                    return requests[i].answer.has_value() || server->arrived > arrivals;
                });
                if (::testing::Test::HasFatalFailure() || requests[i].answer.has_value()) break;
                trace += " read " + std::to_string(i) + " again;";
                release(arrivals++);
            }
            if (::testing::Test::HasFatalFailure()) return;
            const AccountResult& result = *requests[i].answer;
            // (A whoami's answer depends on the service's sessions when it
            // was answered; the logouts answered before it are done there.)
            readUser.clear();
            const std::string expectedCode = answered(i);
            if (expectedCode.empty()) {
                EXPECT_TRUE(result.ok()) << (result.ok() ? "" : payloadOf(result).dump());
                // A read names the account signed in now, or none.
                const Kind kind = requests[i].kind;
                if (result.ok() && (kind == Kind::sessionCheck || kind == Kind::whoami)) {
                    EXPECT_EQ(result->value("user", Json::object()).value("id", ""), readUser) << result->dump();
                }
            } else {
                EXPECT_EQ(json::string(payloadOf(result), "code"), expectedCode);
            }
            EXPECT_EQ(bridge->authenticatedUserId().value_or(""), user);
            EXPECT_EQ(cookieInWebView(), jar);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(AccountErrorPayload, EachKindOfFailureHasItsObject) {
    AccountBridgeError own{"LOGIN_CANCELLED", "登录已取消。", 0, 1, Json{{"invalidated", true}}};
    EXPECT_EQ(DesktopAccountBridge::errorPayload(own),
              (Json{{"code", "LOGIN_CANCELLED"}, {"message", "登录已取消。"}, {"status", 0}, {"systemCode", 1},
                    {"resourceTrendInvalidation", {{"invalidated", true}}}}));
    EXPECT_EQ(DesktopAccountBridge::errorPayload(platform::HttpError{platform::HttpError::Kind::transport, -1200, "tls"}),
              (Json{{"code", "ACCOUNT_NETWORK_FAILED"}, {"message", "登录请求未能完成网络连接。"}, {"networkCode", -1200}}));
    EXPECT_EQ(DesktopAccountBridge::errorPayload(DesktopBridgeError{"PUBLIC_TRANSPORT_INVALID", "x"}),
              (Json{{"code", "SERVICE_UNAVAILABLE"}, {"message", "服务暂不可用，请稍后重试。"}}));
}

TEST(AccountErrorPayload, AFailedReplyKeepsTheServicesCodeAndMessageWhereItGaveThem) {
    const DesktopAccountContentRoutes none;
    struct Case {
        std::optional<Json> payload;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Json{{"error", {{"code", "quota_exceeded"}, {"message", "Too many."}}}}, "quota_exceeded", "Too many."},
        {Json{{"error", {{"code", "quota_exceeded"}}}}, "quota_exceeded", "服务暂不可用。"},
        {Json{{"error", "quota_exceeded"}}, "SERVICE_UNAVAILABLE", "服务暂不可用。"},
        {Json{{"error", {{"code", 5}, {"message", "x"}}}}, "SERVICE_UNAVAILABLE", "x"},
        {std::nullopt, "SERVICE_UNAVAILABLE", "服务暂不可用。"},
    };
    for (const Case& c : cases) {
        auto error = DesktopAccountBridge::httpFailure(429, c.payload, std::string("/api/v1/me/whoami"), none);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.status, 429);
        EXPECT_FALSE(error.resourceTrendInvalidation);
    }
}

TEST(AccountErrorPayload, ARankingsFailureCarriesItsInvalidationRecord) {
    DesktopAccountContentRoutes routes;
    routes.rankingsAllows = [](const std::string& path, const std::string& method) {
        return method == "GET" && path.starts_with("/api/v1/public/resource-trends");
    };
    // The record echoes the query: the payload must name the same ranking.
    const Json invalidated = {{"invalidated", true}, {"reviewVersion", "r-2024-05"}, {"platform", "xiaohongshu"},
                              {"kind", "works"}, {"date", "2024-05-01"}, {"category", "food"}};
    struct Case {
        std::string name;
        int status;
        std::string path;
        Json payload;
        Json record;  // null: none
    };
    const std::string query = "/api/v1/public/resource-trends?platform=xiaohongshu&kind=works&date=2024-05-01&category=food";
    const std::vector<Case> cases = {
        {"invalidated", 503, query, invalidated,
         {{"invalidated", true}, {"reviewVersion", "r-2024-05"}, {"platform", "xiaohongshu"}, {"kind", "works"},
          {"date", "2024-05-01"}, {"category", "food"}}},
        {"another status", 502, query, invalidated, nullptr},
        {"category all", 503,
         "/api/v1/public/resource-trends?platform=xiaohongshu&kind=works&date=2024-05-01&category=all",
         {{"invalidated", true}, {"reviewVersion", "r"}}, nullptr},
        {"another platform", 503, "/api/v1/public/resource-trends?platform=douyin&kind=works&category=food",
         invalidated, nullptr},
        {"status path", 503, "/api/v1/public/resource-trends/status?platform=xiaohongshu", invalidated, nullptr},
        {"payload disagrees", 503, query,
         {{"invalidated", true}, {"reviewVersion", "r"}, {"platform", "xiaohongshu"}, {"kind", "works"},
          {"date", "2024-05-01"}, {"category", "travel"}},
         nullptr},
        {"payload silent on the date", 503, query,
         {{"invalidated", true}, {"reviewVersion", "r"}, {"platform", "xiaohongshu"}, {"kind", "works"}, {"category", "food"}},
         nullptr},
        {"bad review version", 503, query, {{"invalidated", true}, {"reviewVersion", "R 1"}}, nullptr},
        {"not invalidated", 503, query, {{"invalidated", "true"}, {"reviewVersion", "r"}}, nullptr},
    };
    for (const Case& c : cases) {
        auto record = DesktopAccountBridge::rankingInvalidation(c.status, c.payload, c.path, routes);
        if (c.record.is_null()) {
            EXPECT_FALSE(record) << c.name;
        } else {
            ASSERT_TRUE(record) << c.name;
            EXPECT_EQ(*record, c.record) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora::testing
