// Public builds: the device's identifier, registration after every sign-in,
// and its validation while the user is active.
#include <thread>

#include "AccountTestSupport.h"
#include "base/Uuid.h"

namespace velmora::testing {
namespace {

using Reply = StandInAccountService::Reply;

// The policy holds no clock of its own; the caller passes the time to each call, so plain numbers
// are enough and nothing has to wait.
TEST(DevicePollPolicy, ChecksOnlyAfterRecentActivityAndBacksOffAfterFailures) {
    DesktopDevicePollPolicy policy;
    EXPECT_FALSE(policy.shouldPoll(1000));  // no activity yet
    policy.activity(1000);
    EXPECT_TRUE(policy.shouldPoll(1000));
    // Exactly 60 s after the activity still counts as recent; the limit is inclusive.
    EXPECT_TRUE(policy.shouldPoll(1060));
    EXPECT_FALSE(policy.shouldPoll(1060.5));  // activity more than 60 s old

    std::vector<double> delays;
    double t = 1000;
    // Each round starts and fails a check at the same moment, then jumps to the time the policy
    // set. The delay doubles from 60 to 480; the next doubling would be 960 and is cut to 600,
    // where it stays.
    for (int failure = 0; failure < 6; ++failure) {
        policy.began(t);
        policy.finished(t, false);
        delays.push_back(policy.nextPoll - t);
        t = policy.nextPoll;
    }
    EXPECT_EQ(delays, (std::vector<double>{60, 120, 240, 480, 600, 600}));
    policy.began(t);
    // Starting a check already moves the next one by the current delay, before any result is
    // known, so a second check does not become due while the first is under way.
    EXPECT_EQ(policy.nextPoll, t + 600);
    policy.finished(t + 1, true);
    // The success came at t + 1 and puts the delay back to 30, which gives t + 31. The time runs
    // from the end of the check, not from its start.
    EXPECT_EQ(policy.nextPoll, t + 31);
    EXPECT_EQ(policy.retryDelay, 30);
}

class DeviceTest : public AccountBridgeTest {
protected:
    // The fake clock is put in after the base fixture is set up and removed only after the base
    // has been torn down, so the base's clean-up still runs on fake time.
    void SetUp() override {
        AccountBridgeTest::SetUp();
        clock.emplace();
    }
    void TearDown() override {
        AccountBridgeTest::TearDown();
        clock.reset();
    }
    // Counts what the service has received, not what has been answered, so a test that needs the
    // outcome must also call settle().
    std::size_t checks() { return service.requestsTo("/api/v1/me/devices/current").size(); }
    // Moves the clock and waits for what that started to be answered.
    void advance(double seconds) {
        clock->advance(seconds);
        settle();
    }
    // Runs what is due and waits for a check under way to be answered.
    void settle() {
        // The order matters: a timer or an activity notice that is due may still be waiting in the
        // main queue. Asking for the in-flight flag first could find it false simply because the
        // check had not started yet. Needs a live bridge.
        dispatch::drainMain();
        runUntil([&] { return !bridge->publicDeviceCheckInFlight(); });
    }
    std::size_t expiredEvents() {
        // Counts scripts equal to the whole session-expired script, so other scripts run in the
        // same view do not add to it.
        return static_cast<std::size_t>(std::count(webView->evaluatedScripts().begin(), webView->evaluatedScripts().end(),
                                                   std::string(DesktopAccountBridge::kSessionExpiredScript)));
    }

    // Optional so that the fake clock can be installed and removed at chosen points of set-up and
    // tear-down instead of living as long as the fixture.
    std::optional<ScopedFakeClock> clock;
};

TEST_F(DeviceTest, NothingIsCheckedUntilTheUserActsThenAtMostEveryThirtySeconds) {
    makeBridge(true);
    ASSERT_TRUE(signInWithPassword().ok());
    ASSERT_TRUE(bridge->publicDeviceReady());
    // 60 s pass in two steps with a ready device. The timer alone must not cause a check while
    // there has been no activity.
    advance(30);
    advance(30);
    EXPECT_EQ(checks(), 0u);

    // Activity after a long pause is checked at once, without waiting for the timer. This moment
    // is 0 for the times that follow.
    window->userActs();
    runUntil([&] { return checks() == 1; });
    settle();
    window->userActs();  // within 30 s of the last check
    // Activity also arrives by a direct call, not only through the window; both ways are held to
    // the same 30 s spacing.
    bridge->notePublicDeviceActivity();
    settle();
    EXPECT_EQ(checks(), 1u);

    // One second short of the 30 s spacing. The next step reaches it exactly, which shows that the
    // limit itself is enough.
    advance(29);
    EXPECT_EQ(checks(), 1u);
    advance(1);  // the timer, with activity 30 s ago
    runUntil([&] { return checks() == 2; });
    settle();
    advance(30);  // 60 s after the last activity: still counts
    runUntil([&] { return checks() == 3; });
    settle();
    advance(30);  // 90 s: no more
    EXPECT_EQ(checks(), 3u);
    EXPECT_TRUE(bridge->hasAuthenticatedSession());
}

// After a failure the policy waits 60 s instead of 30. The first check fails at 0, so nothing goes
// out at 30 and the second check goes out at 60.
TEST_F(DeviceTest, AFailedCheckSpacesTheNextOneBySixtySeconds) {
    makeBridge(true);
    ASSERT_TRUE(signInWithPassword().ok());
    service.answer("GET", "/api/v1/me/devices/current", [](const auto&) {
        return Reply{500, R"({"error":{"code":"unavailable"}})"};
    });
    window->userActs();
    runUntil([&] { return checks() == 1; });
    settle();
    EXPECT_TRUE(bridge->hasAuthenticatedSession());  // readiness unchanged by a service failure
    for (int i = 0; i < 2; ++i) {
        advance(30);
        // Acting in each round keeps the activity recent, so the missing check at 30 s is due to
        // the longer delay and not to an idle user.
        window->userActs();
        settle();
    }
    EXPECT_EQ(checks(), 2u);  // at 60 s, not at 30
}

TEST_F(DeviceTest, ARevokedSessionEndsTheLocalSessionAndTellsThePageOnce) {
    for (int status : {401, 403}) {
        // The scripts are counted per view, so a new one lets each status expect exactly one
        // event.
        webView = std::make_shared<FakeWebView>();
        makeBridge(true);
        int revoked = 0;
        bridge->setOnPublicRevoked([&] { ++revoked; });
        // Takes away the handler left by the round before, so the sign-in of this round is made
        // against the service's default answer.
        service.answer("GET", "/api/v1/me/devices/current", nullptr);
        ASSERT_TRUE(signInWithPassword().ok());
        // The status is captured by value because the service calls the handler later, outside
        // this statement.
        service.answer("GET", "/api/v1/me/devices/current", [status](const auto&) {
            return Reply{status, R"({"error":{"code":"session_expired","message":"Signed out elsewhere."}})"};
        });
        std::optional<Result<void, AccountFailure>> outcome;
        bridge->validatePublicDevice([&](Result<void, AccountFailure> result) { outcome.emplace(std::move(result)); });
        runUntil([&] { return outcome.has_value(); });
        ASSERT_FALSE(outcome->ok());
        // The service's own code, message and status reach the caller unchanged.
        EXPECT_EQ(DesktopAccountBridge::errorPayload(outcome->error()),
                  ownError("session_expired", "Signed out elsewhere.", status));
        EXPECT_FALSE(bridge->authenticatedUserId()) << status;
        EXPECT_FALSE(bridge->publicDeviceReady());
        // At least once, while the page is told exactly once below: the native callback is not
        // promised to be single, so what is attached to it must bear being repeated.
        EXPECT_GE(revoked, 1);
        EXPECT_EQ(expiredEvents(), 1u) << status;
    }
}

// A check held at the service while the user signs out and in again: its
// "session expired" speaks for the session it was sent with, which is over.
TEST_F(DeviceTest, ACheckOfASessionSinceReplacedEndsNothing) {
    makeBridge(true);
    int revoked = 0;
    bridge->setOnPublicRevoked([&] { ++revoked; });
    ASSERT_TRUE(signInWithPassword().ok());
    service.answer("GET", "/api/v1/me/devices/current", [](const auto&) {
        return Reply{401, R"({"error":{"code":"session_expired","message":"Signed out elsewhere."}})"};
    });
    // The refusal is prepared but held back, so it can be let go after the session it belongs to
    // has been replaced.
    service.holdAnswers("GET", "/api/v1/me/devices/current");
    std::optional<Result<void, AccountFailure>> outcome;
    bridge->validatePublicDevice([&](Result<void, AccountFailure> result) { outcome.emplace(std::move(result)); });
    // The check must have reached the service before the logout; otherwise it would not be a check
    // of the old session.
    runUntil([&] { return service.heldCount() == 1; });

    ASSERT_TRUE(send(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}}).ok());
    ASSERT_TRUE(signInWithPassword().ok());
    // Taken after the second sign-in, this is the session that the late refusal must leave alone.
    const auto current = bridge->authenticatedResourceSession();
    ASSERT_TRUE(current);
    // Starts the count afresh, so that only a callback caused by the held answer can make it
    // nonzero.
    revoked = 0;

    service.releaseHeld();
    runUntil([&] { return outcome.has_value(); });
    // The caller still hears how its check ended.
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(DesktopAccountBridge::errorPayload(outcome->error()),
              ownError("session_expired", "Signed out elsewhere.", 401));
    // The new session is still current, the device is still ready, and neither the callback nor
    // the page hears of an expiry, although the check itself ended in a refusal.
    EXPECT_TRUE(bridge->isCurrentResourceSession(*current));
    EXPECT_TRUE(bridge->publicDeviceReady());
    EXPECT_EQ(revoked, 0);
    EXPECT_EQ(expiredEvents(), 0u);
}

// The device gate shuts the session for every thread at once.
TEST_F(DeviceTest, OtherThreadsSeeTheGateTheMainThreadSees) {
    // join() blocks the main thread until the other one has its answer, so the query must not need
    // the main thread to run anything. If it did, this would hang.
    const auto answeredElsewhere = [&](const DesktopAccountBridge::ResourceSession& session) {
        std::optional<bool> there;
        std::thread([&] { there = bridge->isCurrentResourceSessionOnAnyThread(session); }).join();
        return there;
    };
    makeBridge(true);
    ASSERT_TRUE(signInWithPassword().ok());
    const auto session = bridge->authenticatedResourceSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(answeredElsewhere(*session), std::optional(true));

    service.answer("GET", "/api/v1/me/devices/current", [](const auto&) {
        return Reply{401, R"({"error":{"code":"session_expired","message":"Signed out elsewhere."}})"};
    });
    bool answered = false;
    bridge->validatePublicDevice([&](Result<void, AccountFailure>) { answered = true; });
    runUntil([&] { return answered; });
    // The main thread's view is checked first and the other thread's straight after it, with no
    // run of the main queue between them: the two must change together.
    EXPECT_FALSE(bridge->isCurrentResourceSession(*session));
    EXPECT_EQ(answeredElsewhere(*session), std::optional(false));

    // Signed in again: the new session is current everywhere, the old one
    // nowhere.
    service.answer("GET", "/api/v1/me/devices/current", nullptr);
    ASSERT_TRUE(signInWithPassword().ok());
    // A sign-in after a revocation gives a new session value. The one kept from before stays
    // invalid, even though the account is signed in again.
    const auto reopened = bridge->authenticatedResourceSession();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(answeredElsewhere(*reopened), std::optional(true));
    EXPECT_EQ(answeredElsewhere(*session), std::optional(false));
}

// A call to validatePublicDevice() goes to the service whatever the gate and the activity say;
// here there has been no sign-in at all, and the service is the one that refuses.
TEST_F(DeviceTest, AForcedCheckIsSentEvenWhenTheDeviceIsNotReady) {
    makeBridge(true);
    std::optional<Result<void, AccountFailure>> outcome;
    bridge->validatePublicDevice([&](Result<void, AccountFailure> result) { outcome.emplace(std::move(result)); });
    runUntil([&] { return outcome.has_value(); });
    EXPECT_EQ(checks(), 1u);
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(json::string(DesktopAccountBridge::errorPayload(outcome->error()), "code"), "authentication_required");

    // "yes" is a string, not the boolean true, so a 200 is not enough: the answer is treated as
    // incomplete. Its status is 0 because the error is the bridge's own. The session stays open,
    // as this is no statement that it has ended.
    service.answer("GET", "/api/v1/me/devices/current", [](const auto&) { return Reply{200, R"({"active":"yes"})"}; });
    ASSERT_TRUE(signInWithPassword().ok());
    // Cleared so that the wait below is for the second answer; the first would satisfy it at once.
    outcome.reset();
    bridge->validatePublicDevice([&](Result<void, AccountFailure> result) { outcome.emplace(std::move(result)); });
    runUntil([&] { return outcome.has_value(); });
    EXPECT_EQ(DesktopAccountBridge::errorPayload(outcome->error()),
              ownError("INVALID_RESPONSE", "Device validation is incomplete.", 0));
    EXPECT_TRUE(bridge->hasAuthenticatedSession());
}

TEST_F(DeviceTest, TheStoredIdentifierIsSentAsStoredWhenItIsAUuid) {
    struct Case {
        std::optional<Json> stored;
        bool kept;
    };
    // Both letter cases are kept as stored. Replaced are an empty string, an id one digit short, a
    // number and a missing value.
    const std::vector<Case> cases = {
        {Json("0f8fad5b-d9cb-469f-a165-70867728950e"), true},
        {Json("0F8FAD5B-D9CB-469F-A165-70867728950E"), true},
        {Json(""), false},
        {Json("0f8fad5b-d9cb-469f-a165-70867728950"), false},
        {Json(42), false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        if (c.stored) {
            ASSERT_TRUE(defaults.set(DesktopAccountBridge::kDeviceIdKey, *c.stored).ok());
        } else {
            ASSERT_TRUE(defaults.remove(DesktopAccountBridge::kDeviceIdKey).ok());
        }
        webView = std::make_shared<FakeWebView>();
        makeBridge(true);
        ASSERT_TRUE(signInWithPassword().ok());
        // The service keeps the requests of the earlier rows as well, so the last registration is
        // the one this sign-in made.
        const auto sent = json::parse(service.requestsTo("/api/v1/me/devices/register").back().body);
        ASSERT_TRUE(sent);
        const std::string id = json::string(*sent, "deviceId").value_or("");
        if (c.kept) {
            EXPECT_EQ(id, c.stored->get<std::string>());
        } else {
            EXPECT_TRUE(uuid::isValid(id)) << id;
            EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;  // made in upper case
            // The id that was sent must also have been stored, or the next start would register
            // under a different one.
            EXPECT_EQ(defaults.string(DesktopAccountBridge::kDeviceIdKey), id);
        }
    }
}

// A new identifier that cannot be stored is never sent: this Mac would not
// know it at the next start. The sign-in fails with the storage error.
TEST_F(DeviceTest, AnIdentifierThatCannotBeStoredIsNeverSent) {
    // There must be no stored id to begin with: a valid one would be sent as it is, without the
    // write that this test makes fail.
    ASSERT_FALSE(defaults.value(DesktopAccountBridge::kDeviceIdKey));
    // The defaults file's name is taken by a folder that is not empty: no
    // write can replace it.
    std::filesystem::remove(temp / "defaults.json");
    std::filesystem::create_directories(temp / "defaults.json" / "occupied");
    makeBridge(true);
    AccountResult answer = signInWithPassword();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(payloadOf(answer)["code"], "SETTINGS_SAVE_FAILED");
    // The id is stored before it is sent, so a failed write stops the sign-in before the
    // registration goes out.
    EXPECT_TRUE(service.requestsTo("/api/v1/me/devices/register").empty());
    EXPECT_FALSE(bridge->publicDeviceReady());
}

TEST_F(DeviceTest, ARegistrationThatIsNotActiveLeavesTheDeviceNotReady) {
    // An explicit false, a missing field and a body that is not an object all count as not active.
    for (const char* body : {R"({"active":false})", R"({})", R"([true])"}) {
        webView = std::make_shared<FakeWebView>();
        makeBridge(true);
        service.answer("POST", "/api/v1/me/devices/register", [body](const auto&) { return Reply{200, body}; });
        AccountResult answer = signInWithPassword();
        // The service replied 200; the 401 and the message are the bridge's own. An inactive
        // registration is thus reported in the same form as an expired session.
        EXPECT_EQ(payloadOf(answer), ownError("session_expired", "Device session is not active.", 401)) << body;
        EXPECT_FALSE(bridge->publicDeviceReady()) << body;
        EXPECT_FALSE(bridge->hasAuthenticatedSession()) << body;
    }
}

TEST_F(DeviceTest, RegistrationFailuresThatAskForTheLegalTermsStillSignIn) {
    // The legal switches are those the service reports in its legal configuration; the failure,
    // when set, is the code the sign-in must end with.
    struct Case {
        std::string name;
        Reply registration;
        bool legalEnabled;
        bool legalApproved;
        std::optional<std::string> failure;  // none: signed in with publicSetupRequired
    };
    // "legal_acceptance_required" is enough by itself. "invalid_configuration" is taken as a
    // request for the terms only with status 503 and with terms that are enabled but not approved;
    // approval, or status 500, turns the same code into an ordinary failure.
    const std::vector<Case> cases = {
        {"acceptance required", {403, R"({"error":{"code":"legal_acceptance_required"}})"}, true, true, std::nullopt},
        {"configuration, terms not approved", {503, R"({"error":{"code":"invalid_configuration"}})"}, true, false, std::nullopt},
        {"configuration, terms approved", {503, R"({"error":{"code":"invalid_configuration"}})"}, true, true,
         "invalid_configuration"},
        {"configuration at another status", {500, R"({"error":{"code":"invalid_configuration"}})"}, true, false,
         "invalid_configuration"},
        {"anything else", {500, R"({"error":{"code":"boom"}})"}, true, false, "boom"},
    };
    for (const Case& c : cases) {
        webView = std::make_shared<FakeWebView>();
        makeBridge(true);
        // The handler gets its own copy of the reply, so it does not depend on the row it came
        // from.
        service.answer("POST", "/api/v1/me/devices/register", [reply = c.registration](const auto&) { return reply; });
        service.legalEnabled = c.legalEnabled;
        service.legalApproved = c.legalApproved;
        AccountResult answer = signInWithPassword();
        if (c.failure) {
            EXPECT_EQ(json::string(payloadOf(answer), "code"), c.failure) << c.name;
        } else {
            ASSERT_TRUE(answer.ok()) << c.name << " " << payloadOf(answer).dump();
            // The sign-in succeeds and names the user, but carries a marker for the setup that
            // remains. A caller that looks only at ok() would miss that no session is open yet.
            EXPECT_EQ((*answer)["publicSetupRequired"], "legal") << c.name;
            EXPECT_EQ((*answer)["user"]["id"], service.account().id) << c.name;
        }
        // Holds for both outcomes: without an active registration the gate stays shut, even when
        // the sign-in was answered as a success.
        EXPECT_FALSE(bridge->hasAuthenticatedSession()) << c.name;
    }
}

// A sign-in whose registration asks for the legal configuration is answered
// once that is read: a logout made meanwhile has taken effect, so it is
// refused, not answered as signed in with its setup to finish.
TEST_F(DeviceTest, ASignInWhoseLegalConfigurationIsReadAfterALogoutIsMadeIsRefused) {
    makeBridge(true);
    service.answer("POST", "/api/v1/me/devices/register",
                   [](const auto&) { return Reply{503, R"({"error":{"code":"invalid_configuration"}})"}; });
    service.legalEnabled = true;
    service.legalApproved = false;
    // Holding this answer stops the sign-in at its last step, after the registration has failed
    // and before the configuration is known.
    service.holdAnswers("GET", "/api/v1/auth/legal/config");
    std::optional<AccountResult> signIn;
    bridge->request(passwordLogin(), [&](AccountResult result) { signIn.emplace(std::move(result)); });
    runUntil([&] { return service.heldCount() == 1; });
    std::optional<AccountResult> logout;
    // Requested but not waited for: the logout must be made before the held configuration is
    // released, and its own answer may come later.
    bridge->request(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}},
                    [&](AccountResult result) { logout.emplace(std::move(result)); });
    service.releaseHeld();
    runUntil([&] { return signIn.has_value() && logout.has_value(); });
    // The message calls value(), which is valid only on success; it is evaluated only when this
    // assertion fails, and then the sign-in did succeed.
    ASSERT_FALSE(signIn->ok()) << signIn->value().dump();
    EXPECT_EQ(json::string(payloadOf(*signIn), "code"), "authentication_required");
    EXPECT_FALSE(bridge->hasAuthenticatedSession());
}

TEST_F(DeviceTest, ASessionCheckOfTheSignedInAccountKeepsTheGateOpenWhileItRegistersAgain) {
    makeBridge(true);
    ASSERT_TRUE(signInWithPassword().ok());
    ReplyLatch registration;
    // Atomic because the handler reads it while answering, and that need not be on the test's
    // thread.
    std::atomic<bool> active = true;
    service.answer("POST", "/api/v1/me/devices/register", [&](const auto&) {
        registration.hold();
        return Reply{200, active ? R"({"active":true})" : R"({"active":false})"};
    });

    std::optional<AccountResult> check;
    bridge->request(Json{{"path", "/api/v1/session"}}, [&](AccountResult result) { check.emplace(std::move(result)); });
    // The sign-in above has registered already, so the wait is for a count beyond this one rather
    // than for a first request.
    const std::size_t registrations = service.requestsTo("/api/v1/me/devices/register").size();
    runUntil([&] { return service.requestsTo("/api/v1/me/devices/register").size() > registrations; });
    EXPECT_TRUE(bridge->hasAuthenticatedSession());  // open while the registration is under way
    registration.open();
    runUntil([&] { return check.has_value(); });
    EXPECT_TRUE(check->ok());
    EXPECT_TRUE(bridge->hasAuthenticatedSession());

    // An inactive answer still closes it.
    registration.close();
    active = false;
    check.reset();
    bridge->request(Json{{"path", "/api/v1/session"}}, [&](AccountResult result) { check.emplace(std::move(result)); });
    // The first session check added one registration, hence the + 1: without it the wait would end
    // before the second check had registered.
    runUntil([&] { return service.requestsTo("/api/v1/me/devices/register").size() > registrations + 1; });
    EXPECT_TRUE(bridge->hasAuthenticatedSession());
    registration.open();
    runUntil([&] { return check.has_value(); });
    // The gate stayed open while the answer was pending, and the inactive reply then fails the
    // check and shuts it.
    EXPECT_FALSE(check->ok());
    EXPECT_FALSE(bridge->hasAuthenticatedSession());
}

TEST_F(DeviceTest, ARegistrationOvertakenByALogoutOpensNoLaterSession) {
    // The first registration is held until the test lets it answer "active";
    // every later one is refused for the legal terms.
    ReplyLatch first;
    // Counts the calls from inside the handler, so a value of 1 tells the test that the first
    // registration has arrived and is being held.
    std::atomic<int> registrations = 0;
    service.answer("POST", "/api/v1/me/devices/register", [&](const auto&) {
        // The increment yields the old value: the first call sees 0 and goes on to the latch,
        // later calls see 1 or more and are refused at once.
        if (registrations++ > 0) return Reply{403, R"({"error":{"code":"legal_acceptance_required"}})"};
        first.hold();
        return Reply{200, R"({"active":true})"};
    });
    makeBridge(true);
    std::optional<AccountResult> overtaken;
    bridge->request(passwordLogin(), [&](AccountResult result) { overtaken.emplace(std::move(result)); });
    // The logout must come after the first registration has reached the service; earlier, the
    // sign-in would be overtaken at some other step.
    runUntil([&] { return registrations.load() == 1; });

    ASSERT_TRUE(send(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}}).ok());
    AccountResult again = signInWithPassword();
    ASSERT_TRUE(again.ok()) << payloadOf(again).dump();
    EXPECT_EQ((*again)["publicSetupRequired"], "legal");
    // The later sign-in left the gate shut. That makes the check after the latch opens meaningful:
    // a stale "active" would be the only thing that could open it.
    ASSERT_FALSE(bridge->hasAuthenticatedSession());

    // The first registration's answer belongs to the session the logout
    // ended: it neither readies the device nor reports that sign-in as done;
    // the session in effect is the later sign-in's (waiting on the legal
    // terms), so the first is told it was replaced.
    first.open();
    runUntil([&] { return overtaken.has_value(); });
    EXPECT_EQ(payloadOf(*overtaken), ownError("SIGN_IN_SUPERSEDED", "此次登录已被之后的登录取代。", 0));
    EXPECT_FALSE(bridge->publicDeviceReady());
    EXPECT_FALSE(bridge->hasAuthenticatedSession());
}

TEST_F(DeviceTest, AnotherBuildChecksNothingAndWatchesNothing) {
    makeBridge(false);
    EXPECT_EQ(window->observers(), 0u);
    bool succeeded = false;
    // Nothing runs the main queue before the flag is read, so the completion must run inside the
    // call. The local it writes to is still alive for the same reason.
    bridge->validatePublicDevice([&](Result<void, AccountFailure> result) { succeeded = result.ok(); });
    EXPECT_TRUE(succeeded);  // at once
    ASSERT_TRUE(signInWithPassword().ok());
    EXPECT_TRUE(bridge->hasAuthenticatedSession());
    EXPECT_TRUE(service.requestsTo("/api/v1/me/devices/register").empty());
    // Far beyond the 30 s spacing, to show that no timer was started either.
    advance(120);
    EXPECT_EQ(checks(), 0u);
    // The registration route does not exist outside public builds.
    EXPECT_EQ(json::string(payloadOf(send(Json{{"path", "/api/v1/me/devices/register"}, {"method", "POST"}})), "code"),
              "METHOD_DENIED");
}

TEST_F(DeviceTest, APublicBuildWatchesItsWindowUntilItGoes) {
    makeBridge(true);
    EXPECT_EQ(window->observers(), 1u);
    bridge.reset();
    // The window belongs to the fixture and outlives the bridge, so the bridge has to remove its
    // observer when it is destroyed; otherwise a later user action would reach an object that is
    // gone.
    EXPECT_EQ(window->observers(), 0u);
}

}  // namespace
}  // namespace velmora::testing
