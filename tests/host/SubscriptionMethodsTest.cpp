// The subscription page methods against a recording supervisor: which action
// each method sends and what leaves for the sidecar, how replies are shaped
// or redacted before the page sees them, which verification page is opened,
// and the bookkeeping that lets a cancel overtake its own begin.
#include <future>

#include "host/HostTestSupport.h"
#include "support/FakeExternalOpener.h"

namespace velmora::testing {
namespace {

using Host = DesktopAgentHost;

// A reply carrying everything the page must never see.
Json secretBearingReply() {
    // Mixes fields the page may keep, such as providerId and accountLabelRedacted, with secrets at
    // three depths: at the top, in nested, and in an object inside nested.list. A redaction that
    // looks only at the top level would therefore be caught.
    return Json{{"providerId", "codex-cli"},
                {"status", "connected"},
                {"email", "user@example.test"},
                {"accessToken", "fake-access"},
                {"accountLabelRedacted", "u***"},
                {"nested", {{"token", "fake-token"}, {"keep", 1}, {"list", {{{"apiKey", "k"}, {"ok", true}}}}}}};
}

// Fixture whose host has a recording opener, and whose sidecar answers each action with the
// secret-bearing reply until a test installs another responder.
class SubscriptionMethodsTest : public HostTest {
protected:
    // The host must exist before it can be given shell services, so makeHost comes first. Tests
    // that need other answers call respondWith again, which replaces the default set here.
    void SetUp() override {
        HostTest::SetUp();
        makeHost();
        DesktopHostShellServices services;
        services.opener = &opener;
        host->setShellServices(services);
        respondWith([](const std::string&, const Json&) -> HostResult<Json> { return secretBearingReply(); });
        clearEvaluations();
    }

    // Handed to the host by address, so it has to stay alive for as long as the host may open a
    // page.
    FakeExternalOpener opener;
};

// Sends the same argument through each method in the table and compares the whole recorded
// request, then the shape of the reply. A new subscription method needs a row here with its
// action, timeout and reply shape.
TEST_F(SubscriptionMethodsTest, EachMethodSendsItsActionWithoutSecretBearingArguments) {
    // isPublic selects the expected reply shape: true means the fixed public item, false means the
    // sidecar's reply with its secret keys removed.
    struct Row {
        std::string method;
        std::string action;
        double timeout;
        bool isPublic;
    };
    // The two login waits get 630 where the other rows get 30. subscriptionLoginAvailability maps
    // to subscription.status here only because the shared argument names a provider; without one
    // it sends subscription.surfaces, as the next test shows.
    const Row rows[] = {
        {"listSubscriptionProviders", "subscription.list", 30, true},
        {"beginSubscriptionLogin", "subscription.login.begin", 30, true},
        {"getSubscriptionStatus", "subscription.status.public", 30, true},
        {"disconnectSubscription", "subscription.disconnect", 30, true},
        {"waitSubscriptionLogin", "subscription.login.wait.public", 630, true},
        {"cancelSubscriptionLogin", "subscription.login.cancel", 30, true},
        {"submitSubscriptionLoginCode", "subscription.login.code", 30, true},
        {"openSubscriptionLoginPage", "subscription.login.page", 30, true},
        {"subscriptionDetect", "subscription.detect", 30, false},
        {"subscriptionStatus", "subscription.status", 30, false},
        {"subscriptionLoginAvailability", "subscription.status", 30, false},
        {"subscriptionSurfaces", "subscription.surfaces", 30, false},
        {"subscriptionStartLogin", "subscription.login.start", 30, false},
        {"subscriptionWaitForLogin", "subscription.login.wait", 630, false},
        {"subscriptionLogout", "subscription.logout", 30, false},
        {"subscriptionListModels", "subscription.models", 30, false},
        {"subscriptionStartRun", "subscription.run.start", 30, false},
        {"subscriptionPollRun", "subscription.run.poll", 30, false},
        {"subscriptionAbortRun", "subscription.run.abort", 30, false},
    };
    // Eleven fields, of which six must not reach the sidecar: flags, the two named tokens, token,
    // apiKey and userCode. The flags object goes as a whole, although it holds nothing but a debug
    // switch.
    const Json argument{{"providerId", "codex-cli"}, {"provider", "codex-cli"}, {"runId", "run-1"},
                        {"flags", {{"debug", true}}}, {"accessToken", "a"}, {"refreshToken", "r"},
                        {"token", "t"}, {"apiKey", "k"}, {"userCode", "u"}, {"signInCode", "ABCD-1234"},
                        {"loginSessionId", "s-1"}};
    // What is left for every method alike. signInCode survives while userCode does not, so the
    // filter works on exact names and not on whether a field looks like a code.
    const Json stripped{{"providerId", "codex-cli"}, {"provider", "codex-cli"}, {"runId", "run-1"},
                        {"signInCode", "ABCD-1234"}, {"loginSessionId", "s-1"}};
    for (const Row& row : rows) {
        // The journal is emptied for each row so that the steps compared below belong to this call
        // alone.
        fakes.supervisor->journal->clear();
        // Recorded requests pile up over the rows, so the count before the call is what proves
        // that exactly one request was added.
        const std::size_t before = fakes.supervisor->recorded().size();
        Json reply = callAndWait(row.method, argument);
        ASSERT_EQ(reply["ok"], true) << row.method << " " << reply.dump();
        auto recorded = fakes.supervisor->recorded();
        // Stops the test unless there is a new request, because back() would otherwise return the
        // previous row's request, or nothing at all on the first row.
        ASSERT_EQ(recorded.size(), before + 1) << row.method;
        const auto& sent = recorded.back();
        EXPECT_EQ(sent.action, row.action) << row.method;
        EXPECT_EQ(sent.payload, stripped) << row.method;
        EXPECT_EQ(sent.timeout, row.timeout) << row.method;
        // 2097152 bytes is 2 * 1024 * 1024, the same limit for short calls and long waits.
        EXPECT_EQ(sent.maxResponseBytes, 2097152u) << row.method;
        EXPECT_FALSE(sent.generationOverride) << row.method;
        // One readiness check per call and no other journal step; the line after it pins the wait
        // given to that check at 5, separate from the request's own timeout.
        EXPECT_EQ(fakes.supervisor->journal->steps(), (std::vector<std::string>{"supervisor.waitUntilReady"}));
        EXPECT_EQ(fakes.supervisor->lastReadyTimeout.load(), 5);
        if (row.isPublic) {
            // The expectation comes from the shaping function itself, so this only proves that the
            // method applies it. What the function returns is spelled out in the PublicItems test.
            EXPECT_EQ(reply["result"], HostSubscriptions::publicSubscriptionItem(secretBearingReply())) << row.method;
        } else {
            // Written out by hand: email, accessToken, nested.token and the apiKey inside the list
            // are gone, while their neighbours keep their place and value.
            EXPECT_EQ(reply["result"],
                      (Json{{"providerId", "codex-cli"},
                            {"status", "connected"},
                            {"accountLabelRedacted", "u***"},
                            {"nested", {{"keep", 1}, {"list", {{{"ok", true}}}}}}}))
                << row.method;
        }
    }
    // Only the poll counts as device activity.
    EXPECT_EQ(fakes.account->activityNotes, 1);
}

// An empty string, a number and a missing provider all count as naming none, and the question then
// goes out as subscription.surfaces.
TEST_F(SubscriptionMethodsTest, AvailabilityAsksAboutOneProviderOnlyWhenItNamesOne) {
    const std::pair<Json, std::string> cases[] = {
        {Json{{"provider", "claude-code-cli"}}, "subscription.status"},
        {Json{{"provider", ""}}, "subscription.surfaces"},
        {Json{{"provider", 5}}, "subscription.surfaces"},
        {Json::object(), "subscription.surfaces"},
    };
    for (const auto& [argument, action] : cases) {
        callAndWait("subscriptionLoginAvailability", argument);
        EXPECT_EQ(fakes.supervisor->recorded().back().action, action) << argument.dump();
    }
    // Arguments that are not an object count as none.
    call("getSubscriptionStatus", Json("codex-cli"));
    // Four calls from the loop plus the one above make five replies. Waiting for the fifth ensures
    // that the last recorded request is the one with the bare string argument.
    waitForReplies(5);
    EXPECT_EQ(fakes.supervisor->recorded().back().payload, Json::object());
}

// Covers three ways to fail: the sidecar is not ready, the sidecar refuses, and the method is
// unknown. In each the page gets an error code and message in place of a result.
TEST_F(SubscriptionMethodsTest, ASidecarThatIsNotReadyOrRefusesIsAnsweredWithItsError) {
    fakes.supervisor->set(fakes.supervisor->onWaitUntilReady,
                          std::function<HostResult<void>()>([] { return fail("IPC_UNAVAILABLE", "Not running."); }));
    Json reply = callAndWait("listSubscriptionProviders", Json::object());
    EXPECT_EQ(reply["error"], error("IPC_UNAVAILABLE", "Not running."));
    // The failed readiness check ends the call, so no request may have been recorded.
    EXPECT_TRUE(fakes.supervisor->recorded().empty());

    // An empty function removes the hook, so the next call gets past readiness and meets the
    // responder's refusal instead.
    fakes.supervisor->set(fakes.supervisor->onWaitUntilReady, std::function<HostResult<void>()>());
    respondWith([](const std::string&, const Json&) -> HostResult<Json> {
        return fail("SUBSCRIPTION_PROVIDER_UNKNOWN", "Unknown provider.");
    });
    reply = callAndWait("subscriptionStatus", Json{{"provider", "x"}});
    EXPECT_EQ(reply["error"], error("SUBSCRIPTION_PROVIDER_UNKNOWN", "Unknown provider."));

    // A method outside the table never reaches the sidecar.
    host->subscriptionMethods().handleSubscription("direct-1", "subscriptionSecrets", nullptr);
    // The direct call is the third in this test, after two answered ones, so its reply is the last
    // in the list.
    waitForReplies(3);
    EXPECT_EQ(replies().back()["error"], error("METHOD_DENIED", "Desktop bridge method denied."));
}

// Each case gives a raw sidecar entry and the complete public item expected from it. Comparing
// whole objects means that an extra key in the output fails as surely as a wrong value.
TEST(SubscriptionShaping, PublicItems) {
    struct Case {
        const char* what;
        Json entry;
        Json expected;
    };
    const Json models = Json::array();
    // Builds the item expected from an empty entry and lays the case's differences over it. The
    // overlay can replace or add keys but not remove them. signInCode and aliasOf are not in the
    // base, so a case that leaves them out demands their absence, not a null.
    auto item = [&](Json extra) {
        Json base{{"providerId", ""},     {"status", ""},       {"statusVerified", true}, {"reasonCode", nullptr},
                  {"accountLabelRedacted", nullptr}, {"availableModels", models}, {"loginSessionId", nullptr},
                  {"externalState", nullptr}, {"localCancelled", nullptr}, {"alreadyCompleted", nullptr}};
        for (auto& [k, v] : extra.items()) base[k] = v;
        return base;
    };
    // Wrong types fall back to the default: status 3 becomes an empty string and statusVerified
    // "false" stays true, yet loginSessionId 7 passes unchanged. In the models list an object with
    // a bad modelId is kept with empty strings, while the bare string "bad" is dropped. Sign-in
    // codes pass at 5 and 16 characters and fail at 3 and 17. The non-ASCII code is 5 bytes in
    // UTF-8, so it fails for its letter and not its length.
    const Case cases[] = {
        {"an empty entry", Json::object(), item(Json::object())},
        {"provider stands in for providerId", Json{{"provider", "codex-cli"}}, item({{"providerId", "codex-cli"}})},
        {"and for a providerId that is not a string", Json{{"providerId", 5}, {"provider", "codex-cli"}},
         item({{"providerId", "codex-cli"}})},
        {"statusVerified only as a boolean", Json{{"statusVerified", "false"}}, item(Json::object())},
        {"statusVerified false", Json{{"statusVerified", false}}, item({{"statusVerified", false}})},
        {"values pass as they are",
         Json{{"reasonCode", "EXPIRED"}, {"localCancelled", true}, {"loginSessionId", 7}, {"status", 3}},
         item({{"reasonCode", "EXPIRED"}, {"localCancelled", true}, {"loginSessionId", 7}})},
        {"models keep two strings",
         Json{{"availableModels", {{{"modelId", "m"}, {"displayName", "M"}, {"tier", "x"}}, {{"modelId", 5}}, "bad"}}},
         item({{"availableModels", {{{"modelId", "m"}, {"displayName", "M"}}, {{"modelId", ""}, {"displayName", ""}}}}})},
        {"a code of letters, digits and a hyphen", Json{{"signInCode", "Ab-12"}}, item({{"signInCode", "Ab-12"}})},
        {"sixteen characters", Json{{"signInCode", "ABCDEFGH-1234567"}}, item({{"signInCode", "ABCDEFGH-1234567"}})},
        {"an underscore", Json{{"signInCode", "AB_12"}}, item(Json::object())},
        {"three characters", Json{{"signInCode", "A-1"}}, item(Json::object())},
        {"seventeen characters", Json{{"signInCode", "ABCDEFGH-12345678"}}, item(Json::object())},
        {"a letter outside ASCII", Json{{"signInCode", "ABCé"}}, item(Json::object())},
        {"a code that is not a string", Json{{"signInCode", 1234}}, item(Json::object())},
        {"codex is an alias of chatgpt", Json{{"providerId", "codex-cli"}, {"aliasOf", "chatgpt"}},
         item({{"providerId", "codex-cli"}, {"aliasOf", "chatgpt"}})},
        {"claude code is an alias of anthropic", Json{{"provider", "claude-code-cli"}, {"aliasOf", "anthropic"}},
         item({{"providerId", "claude-code-cli"}, {"aliasOf", "anthropic"}})},
        {"no other pair", Json{{"providerId", "codex-cli"}, {"aliasOf", "anthropic"}}, item({{"providerId", "codex-cli"}})},
        {"secrets and URLs never", Json{{"email", "e"}, {"verificationUrl", "https://x.test"}, {"accessToken", "t"}},
         item(Json::object())},
    };
    for (const Case& c : cases) EXPECT_EQ(HostSubscriptions::publicSubscriptionItem(c.entry), c.expected) << c.what;
}

// Chooses between three shapes: a provider list, a single item, and a fixed error for replies that
// are not objects.
TEST(SubscriptionShaping, PublicPayloads) {
    const Json entry{{"providerId", "codex-cli"}, {"email", "e"}};
    // When both lists are present, providers is shaped entry by entry and subscriptions is left
    // out.
    EXPECT_EQ(HostSubscriptions::publicSubscriptionPayload(Json{{"providers", {entry, entry}}, {"subscriptions", {entry}}}),
              (Json{{"providers", {HostSubscriptions::publicSubscriptionItem(entry), HostSubscriptions::publicSubscriptionItem(entry)}}}));
    // An empty list is still a provider list and must not fall through to the single item shape.
    EXPECT_EQ(HostSubscriptions::publicSubscriptionPayload(Json{{"providers", Json::array()}}),
              (Json{{"providers", Json::array()}}));
    // A list with anything but objects is no provider list.
    const Json mixed{{"providerId", "codex-cli"}, {"providers", {entry, 5}}};
    // The 5 in the list disqualifies it, so the whole reply is shaped as one item and its
    // top-level providerId is used.
    EXPECT_EQ(HostSubscriptions::publicSubscriptionPayload(mixed), HostSubscriptions::publicSubscriptionItem(mixed));
    // This error has five keys, fewer than an ordinary item: there is no statusVerified and no
    // loginSessionId, for example.
    const Json invalid{{"providerId", ""},
                       {"status", "error"},
                       {"reasonCode", "INVALID_REQUEST"},
                       {"accountLabelRedacted", nullptr},
                       {"availableModels", Json::array()}};
    // The array is refused even though its only element is a valid entry; only an object at the
    // top is accepted.
    for (const Json& reply : {Json(nullptr), Json("text"), Json::array({entry}), Json(3)}) {
        EXPECT_EQ(HostSubscriptions::publicSubscriptionPayload(reply), invalid) << reply.dump();
    }
}

// Keys are removed by exact name together with all they hold, so nativeLoginHints disappears
// although its content here is only a boolean. Email with a capital E stays because the comparison
// respects case.
TEST(SubscriptionShaping, LegacyRepliesLoseSecretsAtEveryDepth) {
    const Json reply{{"providers",
                      {{{"provider", "codex-cli"}, {"status", "connected"}, {"email", "e"},
                        {"accounts", {{{"accountId", "a"}, {"Email", "kept: case matters"}}}}}}},
                     {"nativeLoginHints", {{"manualCodeRequired", true}}},
                     {"authUrl", "https://auth.test"},
                     {"userCode", "X"},
                     {"access", "a"},
                     {"refresh", "r"},
                     {"refreshToken", "r"},
                     {"verificationUrl", "https://auth.test"},
                     {"count", 2}};
    EXPECT_EQ(HostSubscriptions::redactSubscriptionSecrets(reply),
              (Json{{"providers",
                     {{{"provider", "codex-cli"}, {"status", "connected"}, {"accounts", {{{"Email", "kept: case matters"}}}}}}},
                    {"count", 2}}));
    // Only keys are matched: a plain string that happens to read "token" is returned as it is.
    EXPECT_EQ(HostSubscriptions::redactSubscriptionSecrets(Json("token")), Json("token"));
    // Arrays are walked too, and an object that loses its only key stays as an empty object, so
    // the other elements keep their positions.
    EXPECT_EQ(HostSubscriptions::redactSubscriptionSecrets(Json::array({1, {{"token", 1}}})), Json::array({1, Json::object()}));
}

// Checks both which addresses qualify and the order in which the places are searched; no result
// means that there is nothing to open.
TEST(SubscriptionShaping, OnlyAnHttpsVerificationPageIsOpened) {
    struct Case {
        const char* what;
        Json reply;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"the reply's own", Json{{"verificationUrl", "https://a.test/d"}}, "https://a.test/d"},
        {"upper-case scheme", Json{{"verificationUrl", "HTTPS://a.test/d"}}, "HTTPS://a.test/d"},
        {"plain http", Json{{"verificationUrl", "http://a.test/d"}}, std::nullopt},
        {"script", Json{{"verificationUrl", "javascript:alert(1)"}}, std::nullopt},
        {"file", Json{{"verificationUrl", "file:///etc/passwd"}}, std::nullopt},
        {"unparsable", Json{{"verificationUrl", "https://a.test/a b"}}, std::nullopt},
        {"relative", Json{{"verificationUrl", "//a.test/d"}}, std::nullopt},
        {"not a string", Json{{"verificationUrl", {{"href", "https://a.test"}}}}, std::nullopt},
        {"the hints after a refused own",
         Json{{"verificationUrl", "http://a.test"}, {"nativeLoginHints", {{"verificationUrl", "https://b.test"}}}},
         "https://b.test"},
        {"the reply before its providers",
         Json{{"providers", {{{"verificationUrl", "https://p.test"}}}}, {"verificationUrl", "https://a.test"}},
         "https://a.test"},
        {"providers before subscriptions",
         Json{{"subscriptions", {{{"verificationUrl", "https://s.test"}}}},
              {"providers", {"skip", {{"nativeLoginHints", {{"verificationUrl", "https://p.test"}}}}}}},
         "https://p.test"},
        {"subscriptions last", Json{{"subscriptions", {{{"verificationUrl", "https://s.test"}}}}}, "https://s.test"},
        {"no object", Json::array({{{"verificationUrl", "https://a.test"}}}), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(HostSubscriptions::subscriptionVerificationUrl(c.reply), c.url) << c.what;
}

// The address has to be read from the sidecar's raw reply, since both the public shape and the
// legacy redaction remove it before the page gets its answer.
TEST_F(SubscriptionMethodsTest, TheVerificationPageOpensInTheBrowserAndThePageGetsNoUrl) {
    respondWith([](const std::string&, const Json&) -> HostResult<Json> {
        return Json{{"providerId", "codex-cli"},
                    {"status", "pending"},
                    {"loginSessionId", "s-1"},
                    {"nativeLoginHints", {{"verificationUrl", "https://auth.test/device"}}}};
    });
    Json reply = callAndWait("openSubscriptionLoginPage", Json{{"providerId", "codex-cli"}, {"loginSessionId", "s-1"}});
    // Drains the main queue before looking at the opener, so that an opening still queued there is
    // not missed.
    dispatch::drainMain();
    EXPECT_EQ(opener.openedUris, (std::vector<std::string>{"https://auth.test/device"}));
    EXPECT_EQ(reply["result"]["loginSessionId"], "s-1");
    // Searching the serialized result finds the address under any key and at any depth.
    EXPECT_EQ(reply["result"].dump().find("auth.test"), std::string::npos);

    reply = callAndWait("subscriptionStartLogin", Json{{"provider", "codex-cli"}});
    dispatch::drainMain();
    // The opener's list carries over from the first call, so two entries mean that the legacy
    // login start opened the page once more.
    EXPECT_EQ(opener.openedUris.size(), 2u);
    EXPECT_FALSE(reply["result"].contains("nativeLoginHints"));
}

// The page knows only its own request id while the begin is unanswered, so it cancels with r-1.
// The sidecar does not know that id, and the host has to settle the cancel itself and then undo
// the begin when its answer arrives.
TEST_F(SubscriptionMethodsTest, ACancelThatOvertakesItsBeginEndsTheSignIn) {
    // The begin is in flight at the sidecar until the test lets it answer.
    std::promise<void> answerBegin;
    // A shared future can be copied, which a responder stored in a std::function requires; a plain
    // std::future could not be captured by value there.
    auto beginMayAnswer = answerBegin.get_future().share();
    std::promise<void> beginArrived;
    respondWith([&, beginMayAnswer](const std::string& action, const Json& payload) -> HostResult<Json> {
        // Reports the arrival, then blocks until the test releases it. A promise can be set only
        // once, so a second begin reaching this branch would throw.
        if (action == "subscription.login.begin") {
            beginArrived.set_value();
            beginMayAnswer.wait();
            // The https address is bait: without the cancel this answer would open a page, which
            // the last check of the test rules out.
            return Json{{"providerId", "codex-cli"}, {"loginSessionId", "s-9"}, {"verificationUrl", "https://a.test"}};
        }
        if (action == "subscription.login.cancel" && payload.value("loginSessionId", "") == "r-1") {
            return fail("LOGIN_SESSION_NOT_FOUND", "Unknown sign-in.");  // the page's own cancel
        }
        return Json{{"status", "disconnected"}};
    });
    call("beginSubscriptionLogin", Json::array({{{"providerId", "codex-cli"}, {"requestId", "r-1"}}}));
    // Ensures that the begin has been sent before the cancel starts; otherwise this could turn
    // into the case of a cancel before dispatch. The limit keeps a lost begin from hanging the
    // test.
    ASSERT_EQ(beginArrived.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    Json cancelled = callAndWait("cancelSubscriptionLogin", Json{{"providerId", "codex-cli"}, {"loginSessionId", "r-1"}});
    // The sidecar's refusal is replaced by a local success, because r-1 belongs to a begin the
    // host remembers. start-pending tells the page that the begin may still be running outside.
    EXPECT_EQ(cancelled["result"], (Json{{"providerId", "codex-cli"},
                                         {"status", "disconnected"},
                                         {"reasonCode", "LOGIN_CANCELLED"},
                                         {"localCancelled", true},
                                         {"externalState", "start-pending"}}));

    // Once it answers, the begin ends its own sign-in by the request id.
    respondWith([](const std::string&, const Json&) -> HostResult<Json> { return Json{{"status", "disconnected"}}; });
    // The responder is swapped before this release because the host's own cancel can follow at
    // once and would otherwise meet the refusal for r-1.
    answerBegin.set_value();
    waitForReplies(2);
    // Index 1 is certain to be the begin, as it was held back until the cancel had been answered.
    EXPECT_EQ(replies()[1]["error"], error("LOGIN_CANCELLED", "Login was cancelled."));
    auto cancels = requestsOf("subscription.login.cancel");
    // The first is the page's own cancel, the second the one the host sent after the late answer.
    ASSERT_EQ(cancels.size(), 2u);
    // Both id fields carry r-1 and not the s-9 from the begin's answer. This request also has a
    // timeout of 5, where a cancel from the page gets 30.
    EXPECT_EQ(cancels[1].payload, (Json{{"providerId", "codex-cli"}, {"requestId", "r-1"}, {"loginSessionId", "r-1"}}));
    EXPECT_EQ(cancels[1].timeout, 5);
    // Without draining first, an empty list could just mean that the opening was still queued.
    dispatch::drainMain();
    EXPECT_TRUE(opener.openedUris.empty());
}

// Here the begin is held at the readiness check, one step earlier than in the test above, so a
// cancel can prevent the request altogether and nothing has to be undone at the sidecar.
TEST_F(SubscriptionMethodsTest, ACancelBeforeTheBeginIsSentStopsItsDispatch) {
    std::promise<void> ready;
    auto mayProceed = ready.get_future().share();
    // Both calls stop in this hook until the test releases them; the default-constructed result
    // then reports success.
    fakes.supervisor->set(fakes.supervisor->onWaitUntilReady, std::function<HostResult<void>()>([mayProceed] {
                              mayProceed.wait();
                              return HostResult<void>();
                          }));
    // Every action is refused, so the cancel can succeed only through the host's own record of the
    // begin.
    respondWith([](const std::string&, const Json&) -> HostResult<Json> {
        return fail("LOGIN_SESSION_NOT_FOUND", "Unknown sign-in.");
    });
    call("beginSubscriptionLogin", Json::array({{{"providerId", "codex-cli"}, {"requestId", "r-2"}}}));
    call("cancelSubscriptionLogin", Json::array({{{"providerId", "codex-cli"}, {"loginSessionId", "r-2"}}}));
    // Released only after both calls are made, so the begin cannot be sent before the cancel has
    // been issued.
    ready.set_value();
    waitForReplies(2);
    // The two replies may come in either order, so they are looked up by id. Ids follow the order
    // of the calls: native-1-1 is the begin and native-1-2 the cancel.
    std::map<std::string, Json> byId;
    for (const Json& r : replies()) byId[r["id"]] = r;
    EXPECT_EQ(byId["native-1-1"]["error"], error("LOGIN_CANCELLED", "Login was cancelled before dispatch."));
    EXPECT_EQ(byId["native-1-2"]["result"]["externalState"], "start-pending");
    EXPECT_TRUE(requestsOf("subscription.login.begin").empty());
}

// Runs on a fake clock so that the age of a remembered begin can be set exactly, without real
// waiting.
class SubscriptionBookkeepingTest : public FakeClockHostTest {
protected:
    void SetUp() override {
        FakeClockHostTest::SetUp();
        makeHost();
        fakes.supervisor->set(fakes.supervisor->respond,
                              FakeSupervisor::Responder([](const std::string& action, const Json&) -> HostResult<Json> {
                                  // The sidecar refuses every cancel, so the reply reveals the
                                  // host's memory: the error comes through for an unknown key, and
                                  // start-pending appears for a remembered one.
                                  if (action == "subscription.login.cancel") {
                                      return fail("LOGIN_SESSION_NOT_FOUND", "Unknown sign-in.");
                                  }
                                  return Json{{"status", "pending"}};
                              }));
    }
    // Returns the reply to this call by its index. That holds only while no other call is
    // outstanding, so calls must be made one at a time.
    Json cancel(const std::string& key) {
        const std::size_t before = replies().size();
        call("cancelSubscriptionLogin", Json::array({{{"providerId", "p"}, {"loginSessionId", key}}}));
        waitForReplies(before + 1);
        return replies()[before];
    }
    // Waits for the answer, so the begin is finished when this returns. The key goes out as
    // requestId here and as loginSessionId in cancel; the host has to match the two.
    void begin(const std::string& key) {
        const std::size_t before = replies().size();
        call("beginSubscriptionLogin", Json::array({{{"providerId", "p"}, {"requestId", key}}}));
        waitForReplies(before + 1);
    }
};

// Steps on both sides of the limit: at 299 seconds a begin is still known, and past 300 it is
// dropped, but only once another begin arrives.
TEST_F(SubscriptionBookkeepingTest, OnlyABegunSignInCanBeCancelledLocallyAndBeginsAreForgottenAfter300Seconds) {
    // Never begun: the sidecar's refusal reaches the page.
    EXPECT_EQ(cancel("never")["error"], error("LOGIN_SESSION_NOT_FOUND", "Unknown sign-in."));

    begin("old");
    advance(299);
    EXPECT_EQ(cancel("old")["result"]["externalState"], "start-pending");

    begin("older");
    advance(301);
    // An old entry stays until the next begin prunes it.
    EXPECT_EQ(cancel("older")["result"]["externalState"], "start-pending");
    // By now "older" is 301 seconds old and is dropped by this begin, while "new" is fresh and can
    // still be cancelled.
    begin("new");
    EXPECT_EQ(cancel("older")["error"], error("LOGIN_SESSION_NOT_FOUND", "Unknown sign-in."));
    EXPECT_EQ(cancel("new")["result"]["externalState"], "start-pending");
}

}  // namespace
}  // namespace velmora::testing
