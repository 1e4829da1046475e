// When and how often a request's completion runs.
#include "AccountTestSupport.h"

namespace velmora::testing {
namespace {

class CompletionTest : public AccountBridgeTest {};

TEST_F(CompletionTest, RefusalsBeforeSendingAreAnsweredInsideTheCallOnce) {
    struct Case {
        std::string name;
        Json input;
        std::string code;
        std::function<void()> prepare;
    };
    // The body case is 131,073 bytes, one over the 131,072 the bridge accepts. The two
    // WINDOW_UNAVAILABLE cases break the view only in prepare, after makeBridge(), so the bridge
    // was built with a working one.
    const std::vector<Case> cases = {
        {"not allowed", {{"path", "/api/v1/me/whoami"}, {"method", "DELETE"}}, "METHOD_DENIED", nullptr},
        {"lower-case method", {{"path", "/api/v1/me/whoami"}, {"method", "get"}}, "METHOD_DENIED", nullptr},
        {"body too large", {{"path", "/api/v1/me/api-keys"}, {"method", "POST"}, {"body", std::string(131'073, 'x')}},
         "INVALID_REQUEST", nullptr},
        {"not an object", Json::array({"/api/v1/me/whoami"}), "METHOD_DENIED", nullptr},
        {"web view gone", {{"path", "/api/v1/session"}}, "WINDOW_UNAVAILABLE", [this] { webView.reset(); }},
        {"no cookie store", {{"path", "/api/v1/session"}}, "WINDOW_UNAVAILABLE", [this] { webView->hasCookieStore = false; }},
    };
    for (const Case& c : cases) {
        // A fresh view and bridge per case, since an earlier prepare may have dropped the view or
        // switched off its cookie store.
        webView = std::make_shared<FakeWebView>();
        makeBridge();
        if (c.prepare) c.prepare();
        int calls = 0;
        std::optional<AccountResult> answer;
        bridge->request(c.input, [&](AccountResult result) {
            ++calls;
            answer.emplace(std::move(result));
        });
        // The main queue has not run since request(), so a count of 1 here means the completion
        // ran inside the call. The predicate below is never true, which keeps the queue running
        // for the whole time limit and would show a second, queued answer.
        EXPECT_EQ(calls, 1) << c.name;
        dispatch::runMainUntil([] { return false; }, 0.2);
        EXPECT_EQ(calls, 1) << c.name;
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(json::string(payloadOf(*answer), "code"), c.code) << c.name;
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(CompletionTest, AnAnswerAfterSendingArrivesLaterOnTheMainThreadOnce) {
    makeBridge();
    int calls = 0;
    bool onMain = false;
    bridge->request(Json{{"path", "/api/v1/session"}}, [&](AccountResult) {
        ++calls;
        onMain = dispatch::isMainThread();
    });
    // Still 0 when request() returns: an answer that needs the service must not run inside the
    // call.
    EXPECT_EQ(calls, 0);
    runUntil([&] { return calls > 0; });
    dispatch::runMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMain);
}

TEST_F(CompletionTest, ABridgeReleasedDuringTheCookieSnapshotAnswersNothing) {
    makeBridge();
    webView->cookies.holdSnapshots = true;
    int calls = 0;
    bridge->request(Json{{"path", "/api/v1/session"}}, [&](AccountResult) { ++calls; });
    bridge.reset();
    // The 1 shows the request had reached the cookie snapshot when the bridge went. Without it,
    // zero calls could merely mean that nothing had started.
    EXPECT_EQ(webView->cookies.releaseSnapshots(), 1u);
    dispatch::runMainUntil([] { return false; }, 0.3);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(CompletionTest, ABridgeReleasedAfterSendingStillAnswersOnce) {
    // The 300 ms delay leaves time to release the bridge after the service has recorded the
    // request and before it replies.
    service.answer("GET", "/api/v1/session", [](const auto&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return StandInAccountService::Reply{};
    });
    makeBridge();
    int calls = 0;
    std::optional<AccountResult> answer;
    bridge->request(Json{{"path", "/api/v1/session"}}, [&](AccountResult result) {
        ++calls;
        answer.emplace(std::move(result));
    });
    runUntil([&] { return !service.requests().empty(); });
    bridge.reset();
    runUntil([&] { return calls > 0; });
    dispatch::runMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(payloadOf(*answer)["networkCode"], -1011);
}

}  // namespace
}  // namespace velmora::testing
