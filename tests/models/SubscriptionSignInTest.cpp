// Provider sign-ins end to end with the stand-in sidecar: the verification
// page, the one-time code prompt on the confirmation queue and every way it
// can end, and cancels that overtake their begin.
#include "models/ModelsTestSupport.h"

namespace velmora::testing {
namespace {

constexpr char kVerificationUrl[] = "https://auth.provider.example/device";

// Adds calls that don't wait, so that a test can act while a sign-in is still open.
class SubscriptionSignInTest : public ModelsHostTest {
protected:
    // Posts a call without waiting for its reply; returns its id.
    std::string post(const std::string& method, const Json& argument) {
        // The id is read straight after the call, before another call can replace it as the last
        // one.
        call(method, Json::array({argument}));
        return lastCallId();
    }
    // "sheets" holds the prompts open now, while "shown" keeps counting after they close; only the
    // first can tell that a prompt is waiting for an answer.
    void waitForSheet(std::size_t count = 1) {
        runUntil([&] { return presenter.sheets.size() >= count; });
    }
    // Gives an empty array until the first code arrives. The journal holds hashes of the codes,
    // not the codes.
    Json codes() { return journal("subscriptions").value("codes", Json::array()); }
};

TEST_F(SubscriptionSignInTest, ADeviceSignInOpensTheVerificationPageAndThePageSeesOnlyThePublicItem) {
    Json begun = callAndWait("beginSubscriptionLogin", Json{{"providerId", "codex-cli"}, {"requestId", "r-1"}});
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    const Json& item = begun["result"];
    EXPECT_EQ(item["providerId"], "codex-cli");
    EXPECT_EQ(item["status"], "pending");
    EXPECT_EQ(item["signInCode"], "ABCD-1234");
    EXPECT_EQ(item["externalState"], "awaiting-user");
    // Searches the whole serialised item, so the address is found under whatever member it might
    // be put.
    EXPECT_EQ(item.dump().find("auth.provider.example"), std::string::npos);
    // Runs what is still queued for the main thread, so an opening that was posted there counts.
    dispatch::drainMain();
    EXPECT_EQ(opener.openedUris, (std::vector<std::string>{kVerificationUrl}));
    // A device sign-in shows its code on the page and asks the user for none, so no sheet may
    // appear.
    EXPECT_TRUE(presenter.shown.empty());

    Json done = callAndWait("waitSubscriptionLogin",
                            Json{{"providerId", "codex-cli"}, {"loginSessionId", item["loginSessionId"]}});
    EXPECT_EQ(done["result"]["status"], "connected");
    EXPECT_EQ(done["result"]["accountLabelRedacted"], "u***@example.test");
    EXPECT_EQ(done["result"]["aliasOf"], "chatgpt");
    EXPECT_EQ(done["result"].dump().find("fake-access"), std::string::npos);
    EXPECT_EQ(done["result"].dump().find("user@example.test"), std::string::npos);

    Json list = callAndWait("listSubscriptionProviders", Json::object());
    ASSERT_EQ(list["result"]["providers"].size(), 2u);
    EXPECT_EQ(list["result"]["providers"][0]["status"], "connected");
    // An exact comparison: an extra member, such as the "tier" that the other sign-in method
    // leaves in its reply, would fail it.
    EXPECT_EQ(list["result"]["providers"][0]["availableModels"],
              (Json::array({{{"modelId", "codex-cli-model"}, {"displayName", "ChatGPT model"}}})));
}

// Runs the same prompt through both methods that can start a sign-in. They share the sheet and the
// hiding of secrets, but differ in how much of the sidecar's reply the page gets.
TEST_F(SubscriptionSignInTest, ACodeIsAskedForInAMaskedSheetAndSentExactlyAsTyped) {
    struct Case {
        std::string method;
        Json argument;
        std::string code;
        // True where the reply is cut down to the public members, false where secrets alone are
        // taken out.
        bool isPublic;
    };
    const Case cases[] = {
        {"beginSubscriptionLogin", Json{{"providerId", "claude-code-cli"}, {"requestId", "r-2"}}, "  pasted code \n",
         true},
        {"subscriptionStartLogin", Json{{"provider", "claude-code-cli"}, {"mode", "browser"}}, "", false},
    };
    std::size_t sheets = 0;
    for (const Case& c : cases) {
        const std::string id = post(c.method, c.argument);
        waitForSheet();
        ++sheets;
        // Refers into the open sheet, so it must not be used after the click below, which closes
        // that sheet.
        const platform::PromptContent& shown = presenter.sheets.front().content;
        EXPECT_EQ(shown.messageText, "完成 Pi 登录");
        EXPECT_EQ(shown.informativeText,
                  "请粘贴服务商页面返回的一次性授权码或回调链接。无需提供密码；此内容只交给当前 Pi 登录流程。");
        ASSERT_EQ(shown.buttons.size(), 2u);
        EXPECT_EQ(shown.buttons[0].title, "继续");
        EXPECT_EQ(shown.buttons[1].title, "取消");
        EXPECT_EQ(shown.style, platform::PromptStyle::Warning);
        ASSERT_TRUE(shown.textField.has_value());
        EXPECT_TRUE(shown.textField->secure);

        // Button 0 is the one that continues, with the text as typed into the field; button 1
        // cancels.
        presenter.click(0, c.code);
        Json reply = replyTo(id);
        ASSERT_EQ(reply["ok"], true) << c.method << " " << reply.dump();
        EXPECT_EQ(reply["result"]["status"], "connected") << c.method;
        // Guards the back() below, which is undefined on an empty array.
        ASSERT_FALSE(codes().empty());
        // The hash covers the two leading spaces and the trailing space and newline of the first
        // code, so trimming anywhere on the way would change it.
        EXPECT_EQ(codes().back()["sha256"], crypto::sha256Hex(c.code)) << c.method;
        // Looks through the full text of the result, so nested members are covered too.
        const std::string text = reply["result"].dump();
        for (const char* hidden : {"fake-access", "fake-refresh", "user@example.test", "acct-123", "nativeLoginHints"}) {
            EXPECT_EQ(text.find(hidden), std::string::npos) << c.method << " shows " << hidden;
        }
        // Shaped, or only redacted (the stand-in's own members stay).
        EXPECT_EQ(reply["result"].contains("loginSessionId"), true) << c.method;
        EXPECT_EQ(reply["result"].contains("refreshToken"), false) << c.method;
        // "tier" marks the difference between the two replies: absent from the public one, still
        // there in the redacted one.
        EXPECT_EQ(reply["result"]["availableModels"][0].contains("tier"), !c.isPublic) << c.method;
    }
    // One sheet for each sign-in and none left open, so neither method asked twice.
    EXPECT_EQ(presenter.shown.size(), sheets);
    EXPECT_TRUE(presenter.sheets.empty());
}

// Each case ends a sign-in without a code being sent, and the page gets the same error for all
// three. The counts are compared with those before the case because journal and presenter keep
// adding up through the loop.
TEST_F(SubscriptionSignInTest, EveryOtherEndOfTheCodePromptCancelsTheSignIn) {
    struct Case {
        const char* what;
        std::function<void()> before;  // before the begin
        std::function<void()> during;  // with the sheet shown
    };
    // The second case clicks nothing: the change of account alone has to end the prompt. The third
    // has no "during" step, since with the window hidden no sheet is ever shown.
    const Case cases[] = {
        {"the cancel button", nullptr, [this] { presenter.click(1, "typed but cancelled"); }},
        {"another account signs in", nullptr, [this] { fakes.account->userId = "user-2"; }},
        {"the window is hidden", [this] { visibleWindow->visible = false; }, nullptr},
    };
    int request = 0;
    for (const Case& c : cases) {
        // Undoes what the case before may have changed; a window left hidden would keep the next
        // sheet from showing.
        fakes.account->userId = "user-1";
        visibleWindow->visible = true;
        const std::size_t cancelledBefore = journal("subscriptions").value("cancelled", Json::array()).size();
        const std::size_t shownBefore = presenter.shown.size();
        if (c.before) c.before();
        // Counts up to r-end-1, r-end-2 and r-end-3. A fresh id keeps each case a sign-in of its
        // own.
        const std::string id =
            post("beginSubscriptionLogin",
                 Json{{"providerId", "claude-code-cli"}, {"requestId", "r-end-" + std::to_string(++request)}});
        if (c.during) {
            waitForSheet();
            c.during();
        }
        Json reply = replyTo(id);
        EXPECT_EQ(reply["error"], error("LOGIN_CANCELLED", "Login cancelled.")) << c.what;
        // The sidecar's sign-in is ended too.
        EXPECT_EQ(journal("subscriptions")["cancelled"].size(), cancelledBefore + 1) << c.what;
        // One more sheet for the first two cases, none for the hidden window.
        EXPECT_EQ(presenter.shown.size(), shownBefore + (c.during ? 1 : 0)) << c.what;
        // A sheet still open here would satisfy the next waitForSheet() at once, and the next step
        // would act on the wrong prompt.
        runUntil([&] { return presenter.sheets.empty(); });
    }
    EXPECT_TRUE(codes().empty());
}

// The page cancels while its begin is still unanswered, so both calls are open together and each
// must get its own reply.
TEST_F(SubscriptionSignInTest, ACancelFromThePageWithdrawsTheCodePrompt) {
    const Json begin{{"providerId", "claude-code-cli"}, {"requestId", "r-3"}};
    const std::string beginId = post("beginSubscriptionLogin", begin);
    waitForSheet();
    // The begin has not answered yet, so the page knows no session id and names the sign-in by its
    // own requestId, "r-3".
    const std::string cancelId =
        post("cancelSubscriptionLogin", Json{{"providerId", "claude-code-cli"}, {"loginSessionId", "r-3"}});
    EXPECT_EQ(replyTo(beginId)["error"], error("LOGIN_CANCELLED", "Login cancelled."));
    Json cancelled = replyTo(cancelId);
    EXPECT_EQ(cancelled["result"]["status"], "disconnected");
    EXPECT_EQ(cancelled["result"]["reasonCode"], "LOGIN_CANCELLED");
    // Nobody clicked the sheet, so its absence shows that the cancel took it down.
    EXPECT_TRUE(presenter.sheets.empty());
    EXPECT_TRUE(codes().empty());
}

// Two begins with the same requestId count as one sign-in. The later one is refused alone; the
// prompt already open must stay usable.
TEST_F(SubscriptionSignInTest, ASecondPromptForTheSameSignInEndsItsOwnCallAndLeavesTheFirst) {
    const Json begin{{"providerId", "claude-code-cli"}, {"requestId", "r-4"}};
    const std::string first = post("beginSubscriptionLogin", begin);
    waitForSheet();
    const std::string second = post("beginSubscriptionLogin", begin);
    EXPECT_EQ(replyTo(second)["error"], error("LOGIN_CANCELLED", "Login cancelled."));
    // One sheet open and one ever shown: the second prompt was turned away before it reached the
    // presenter.
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_EQ(presenter.shown.size(), 1u);

    // Answers the first sheet after the second call has failed, to show that the failure did not
    // end the sign-in under it.
    presenter.click(0, "ONE-TIME");
    Json reply = replyTo(first);
    EXPECT_EQ(reply["result"]["status"], "connected") << reply.dump();
    EXPECT_EQ(codes().back()["sha256"], crypto::sha256Hex("ONE-TIME"));
}

TEST_F(SubscriptionSignInTest, ACancelBeforeTheBeginIsSentEndsTheBeginUnsent) {
    // The sidecar answers its first health checks too late, so the begin
    // waits for it to be ready while the page cancels.
    scenario(Json{{"actions", {{"health", {{"times", 8}, {"delayMs", 1000}}}}}});
    const Json begin{{"providerId", "codex-cli"}, {"requestId", "r-5"}};
    // Both calls are posted before either reply is awaited; waiting for the begin first would let
    // it be sent.
    const std::string beginId = post("beginSubscriptionLogin", begin);
    const std::string cancelId =
        post("cancelSubscriptionLogin", Json{{"providerId", "codex-cli"}, {"loginSessionId", "r-5"}});
    // The message tells the two early cancels apart: "before dispatch" here, plain "was cancelled"
    // when the begin had already gone out.
    EXPECT_EQ(replyTo(beginId)["error"], error("LOGIN_CANCELLED", "Login was cancelled before dispatch."));
    EXPECT_EQ(replyTo(cancelId)["result"], (Json{{"providerId", "codex-cli"},
                                                 {"status", "disconnected"},
                                                 {"reasonCode", "LOGIN_CANCELLED"},
                                                 {"localCancelled", true},
                                                 {"externalState", "start-pending"}}));
    EXPECT_TRUE(journal("subscriptions").value("begun", Json::array()).empty());
}

TEST_F(SubscriptionSignInTest, ACancelWhileTheBeginIsInFlightEndsTheSignInOnceTheBeginReturns) {
    // Delays one begin by 1500 ms, which leaves time to cancel between its arrival at the sidecar
    // and its reply.
    scenario(Json{{"actions", {{"subscription.login.begin", {{"times", 1}, {"delayMs", 1500}}}}}});
    const std::string beginId = post("beginSubscriptionLogin", Json{{"providerId", "codex-cli"}, {"requestId", "r-6"}});
    // The journal names the begin before its reply is due. From here on the call is surely in
    // flight, so the cancel can't take the unsent path of the test above.
    runUntil([&] { return !journal("subscriptions").value("begun", Json::array()).empty(); }, 10);
    Json cancelled = replyTo(post("cancelSubscriptionLogin", Json{{"providerId", "codex-cli"}, {"loginSessionId", "r-6"}}));
    EXPECT_EQ(cancelled["result"]["status"], "disconnected");
    EXPECT_EQ(replyTo(beginId)["error"], error("LOGIN_CANCELLED", "Login was cancelled."));
    // Gives an opening queued by the late reply its chance to run; without this the check below
    // could pass too early.
    dispatch::drainMain();
    EXPECT_TRUE(opener.openedUris.empty());
}

}  // namespace
}  // namespace velmora::testing
