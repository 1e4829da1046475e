// The three account page methods through the dispatcher, against a recording
// account client: what reaches the client, and how its answers reach the page.
#include "HostTestSupport.h"

namespace velmora::testing {
namespace {

// Sends page calls through the host with call() and compares what the recording client in
// fakes.account stored with what replies() holds afterwards. The client keeps its answers back, so
// a test chooses when to run the stored completion and then drains the main queue to let the reply
// out. Addresses the host wants opened land in a vector through a replaced shell service. Two
// further fixtures take away the configured origin or the client itself and check the refusals
// that follow.
class AccountMethodsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        fakes.account->signedIn = false;  // all three are served signed out
        // The completions stay in requests and signIns beside their arguments, so the tests can
        // see a call that is still unanswered.
        fakes.account->holdAnswers = true;
        makeHost();
        DesktopHostShellServices services;
        // Records the address where the real service would start a browser; the legal document
        // tests compare against this list.
        services.openExternalLink = [this](const std::string& url) { opened.push_back(url); };
        host->setShellServices(std::move(services));
    }

    std::vector<std::string> opened;
};

TEST_F(AccountMethodsTest, AccountRequestHandsOverTheArgumentObjectAndAnswersWithTheClientsOutcome) {
    const Json input = {{"path", "/api/v1/me/whoami"}, {"method", "GET"}};
    // Page arguments travel as an array. The client receives its first element, not the array
    // around it.
    call("accountRequest", Json::array({input}));
    ASSERT_EQ(fakes.account->requests.size(), 1u);
    EXPECT_EQ(fakes.account->requests[0].first, input);
    EXPECT_TRUE(replies().empty());  // answered when the client answers
    fakes.account->requests[0].second(Json{{"user", {{"id", "u1"}}}});
    // The reply goes out by way of the main queue, so it has to be drained before the page side is
    // read.
    dispatch::drainMain();
    EXPECT_EQ(lastReply(), (Json{{"id", "native-1-1"}, {"ok", true}, {"result", {{"user", {{"id", "u1"}}}}}}));

    // The last part of the id counts the calls, so this one is answered as native-1-2. A failure
    // is passed on whole, extra fields such as networkCode included.
    call("accountRequest", Json::array({input}));
    const Json failure = {{"code", "ACCOUNT_NETWORK_FAILED"}, {"message", "登录请求未能完成网络连接。"}, {"networkCode", -1001}};
    fakes.account->requests[1].second(Failure<Json>{failure});
    dispatch::drainMain();
    EXPECT_EQ(lastReply(), (Json{{"id", "native-1-2"}, {"ok", false}, {"error", failure}}));
}

TEST_F(AccountMethodsTest, SignInTakesTheProviderTextOrNothing) {
    call("signInWithProvider", Json::array({Json{{"provider", "github"}}}));
    // A provider that is not text, like a missing argument below, is not refused: it reaches the
    // client as an empty string.
    call("signInWithProvider", Json::array({Json{{"provider", 3}}}));
    call("signInWithProvider", Json::array());
    ASSERT_EQ(fakes.account->signIns.size(), 3u);
    EXPECT_EQ(fakes.account->signIns[0].first, "github");
    EXPECT_EQ(fakes.account->signIns[1].first, "");
    EXPECT_EQ(fakes.account->signIns[2].first, "");
    const Json failure = {{"code", "LOGIN_TIMEOUT"}, {"message", "登录窗口未完成回调，请稍后重试。"}, {"status", 0}};
    // Only the first of the three calls is answered, so the last reply carries the id of the first
    // call, native-1-1.
    fakes.account->signIns[0].second(Failure<Json>{failure});
    dispatch::drainMain();
    EXPECT_EQ(lastReply(), (Json{{"id", "native-1-1"}, {"ok", false}, {"error", failure}}));
}

TEST_F(AccountMethodsTest, AFailedSignInIsLoggedWithoutTextsTheLogCannotTrust) {
    struct Case {
        Json error;
        std::string line;
    };
    // A code with a space, one of 81 characters and one that is a number all become UNKNOWN. A
    // status of "401" as text and a systemCode of 2.5 count as 0, as absent numbers do. The
    // message is left out of the line, and a good status such as 502 survives a bad code.
    const std::vector<Case> cases = {
        {{{"code", "LOGIN_CANCELLED"}, {"message", "x"}, {"status", 0}, {"systemCode", 1}},
         "Velmora OAuth result code=LOGIN_CANCELLED status=0 networkCode=0 systemCode=1"},
        {{{"code", "ACCOUNT_NETWORK_FAILED"}, {"message", "x"}, {"networkCode", -1004}},
         "Velmora OAuth result code=ACCOUNT_NETWORK_FAILED status=0 networkCode=-1004 systemCode=0"},
        {{{"code", "bad code"}, {"message", "x"}, {"status", 502}},
         "Velmora OAuth result code=UNKNOWN status=502 networkCode=0 systemCode=0"},
        {{{"code", std::string(81, 'A')}, {"status", "401"}}, "Velmora OAuth result code=UNKNOWN status=0 networkCode=0 systemCode=0"},
        {{{"code", 7}, {"systemCode", 2.5}}, "Velmora OAuth result code=UNKNOWN status=0 networkCode=0 systemCode=0"},
    };
    for (const Case& c : cases) EXPECT_EQ(HostAccount::signInFailureLogLine(c.error), c.line) << c.error.dump();
}

TEST_F(AccountMethodsTest, LegalDocumentsOpenTheClientsAddressInTheBrowser) {
    struct Case {
        Json arguments;
        std::optional<std::string> opened;  // none: refused
    };
    // The locale may be absent, which gives an address without a query, but one that is present
    // must be text: 5 and null are both refused.
    const std::vector<Case> cases = {
        {{{"kind", "terms"}, {"locale", "en-US"}}, "https://cloud.example/legal/terms?locale=en-US"},
        {{{"kind", "privacy"}}, "https://cloud.example/legal/privacy"},
        {{{"kind", "privacy"}, {"locale", 5}}, std::nullopt},
        {{{"kind", "privacy"}, {"locale", nullptr}}, std::nullopt},
        {{{"kind", "cookies"}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        // Both records are emptied per case; otherwise the check for exactly one reply would fail
        // from the second case on.
        opened.clear();
        clearEvaluations();
        call("openLegalDocument", Json::array({c.arguments}));
        ASSERT_EQ(replies().size(), 1u);
        if (c.opened) {
            EXPECT_EQ(replies()[0]["result"], (Json{{"ok", true}})) << c.arguments.dump();
            EXPECT_EQ(opened, std::vector<std::string>{*c.opened});
        } else {
            EXPECT_EQ(replies()[0]["error"], error("METHOD_DENIED", "Legal documents are unavailable.")) << c.arguments.dump();
            EXPECT_TRUE(opened.empty());
        }
    }
    // The origin is the configured one, as configured.
    EXPECT_EQ(fakes.account->legalQueries.front().origin, "https://cloud.example");
}

// Runs the same set-up with empty bundle information, which leaves the host without a configured
// origin.
class AccountMethodsWithoutOriginTest : public AccountMethodsTest {
protected:
    Info info() override { return {}; }
};

TEST_F(AccountMethodsWithoutOriginTest, LegalDocumentsNeedAnOrigin) {
    call("openLegalDocument", Json::array({Json{{"kind", "terms"}}}));
    EXPECT_EQ(lastReply()["error"], error("METHOD_DENIED", "Legal documents are unavailable."));
    EXPECT_TRUE(opened.empty());
    // The refusal comes before the client is asked for an address.
    EXPECT_TRUE(fakes.account->legalQueries.empty());
}

// A host built without an account client (no factory) answers every account
// call rather than leaving it pending.
class NoAccountClientTest : public HostTest {};

TEST_F(NoAccountClientTest, AccountCallsAreAnsweredWithoutAClient) {
    auto components = fakes.components();
    // An empty factory, rather than one that returns null, is what stands for a build without the
    // client.
    components.accountBridge = nullptr;
    makeHost(std::move(components));
    EXPECT_EQ(host->accountBridge(), nullptr);
    for (const char* method : {"accountRequest", "signInWithProvider"}) {
        clearEvaluations();
        call(method, Json::array({Json::object()}));
        ASSERT_EQ(replies().size(), 1u) << method;
        EXPECT_EQ(replies()[0]["error"], error("authentication_required", "Sign in to Velmora first.")) << method;
    }
    clearEvaluations();
    call("openLegalDocument", Json::array({Json{{"kind", "terms"}}}));
    EXPECT_EQ(lastReply()["error"], error("METHOD_DENIED", "Legal documents are unavailable."));
    clearEvaluations();
    // A method outside the account group is also refused for want of a client, with the same
    // sign-in error.
    call("writeClipboardText", Json::array({Json{{"text", "x"}}}));
    EXPECT_EQ(lastReply()["error"], error("authentication_required", "Sign in to Velmora first."));
}

}  // namespace
}  // namespace velmora::testing
