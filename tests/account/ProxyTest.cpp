// The request proxy against the stand-in service: what goes out, what comes
// back, and the bounds on both.
#include <cstdlib>
#include <thread>

#include "AccountTestSupport.h"
#include "base/Crypto.h"

namespace velmora::testing {
namespace {

using Reply = StandInAccountService::Reply;

// Drives the account bridge against a local service and checks both ends: the request the service
// recorded and the result the caller was handed. A test scripts replies with service.answer,
// adjusts the environment if needed, builds the bridge from it with makeBridge, then sends.
// Changes to the environment must come first, because it is moved into the bridge. Cookies live in
// the fake web view's jar, which tests fill before a request and inspect after the reply. Refusals
// are shown twice: by the error payload and by a service request count that did not move.
cookies::Cookie storedCookie(std::string name, std::string value, std::string domain, std::string path,
                             std::optional<double> expires = std::nullopt, bool secure = true) {
    cookies::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.path = std::move(path);
    c.expiresMillis = expires;
    c.secure = secure;
    return c;
}

class ProxyTest : public AccountBridgeTest {
protected:
    // The most recent request the service saw to `path`.
    StandInAccountService::Request lastTo(const std::string& path) {
        // EXPECT does not stop the function, so an empty list still needs a value to return: a
        // default Request, which keeps back() from being called on an empty vector. The test then
        // goes on and fails with the path in its message.
        auto seen = service.requestsTo(path);
        EXPECT_FALSE(seen.empty()) << path;
        return seen.empty() ? StandInAccountService::Request{} : seen.back();
    }
};

TEST_F(ProxyTest, ARequestGoesOutAsThePagesOwnFetchWithTheCookiesItWouldSend) {
    makeBridge();
    const double later = dispatch::nowMillis() + 3'600'000;
    // One jar entry for each reason to send or hold back a cookie on a request to
    // /api/v1/me/whoami. "host" and "api" have a path that is a prefix of it, "kept" too and
    // expires an hour from now; "v2only" has another path, "other" another domain, and "gone"
    // expired a millisecond ago.
    webView->cookies.cookies = {
        storedCookie("host", "1", "127.0.0.1", "/"),
        storedCookie("api", "2", "127.0.0.1", "/api"),
        storedCookie("v2only", "3", "127.0.0.1", "/api/v2"),
        storedCookie("other", "4", "other.example", "/"),
        storedCookie("gone", "5", "127.0.0.1", "/", dispatch::nowMillis() - 1),
        storedCookie("kept", "6", "127.0.0.1", "/api/v1/me/", later),
    };
    AccountResult answer = send(Json{{"path", "/api/v1/me/whoami"}});
    ASSERT_FALSE(answer.ok());  // the stand-in does not know these cookies
    const auto seen = lastTo("/api/v1/me/whoami");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.header("origin"), service.origin());
    EXPECT_EQ(seen.header("sec-fetch-site"), "same-origin");
    EXPECT_EQ(seen.header("accept"), "application/json");
    // The header follows the order of the jar: kept=6 comes last although its path is the longest.
    EXPECT_EQ(seen.header("cookie"), "host=1; api=2; kept=6");
    // A GET without a body must not claim a content type.
    EXPECT_FALSE(seen.header("content-type"));
    EXPECT_FALSE(seen.header("user-agent"));

    // With nothing to send, the Cookie header must be missing altogether rather than present and
    // empty.
    webView->cookies.cookies.clear();
    send(Json{{"path", "/api/v1/session"}});
    EXPECT_FALSE(lastTo("/api/v1/session").header("cookie"));
}

TEST_F(ProxyTest, ReplyCookiesAreStoredWhateverTheStatusBeforeTheAnswer) {
    service.answer("GET", "/api/v1/me/whoami", [](const auto&) {
        // A failing status with three Set-Cookie headers, the middle one without a name and value.
        // It must be skipped without costing the cookie after it.
        Reply reply{401, R"({"error":{"code":"authentication_required","message":"no"}})", "application/json", {}};
        reply.headers = {{"Set-Cookie", "first=a; Path=/; Secure"}, {"Set-Cookie", "broken"},
                         {"Set-Cookie", "second=b; Domain=127.0.0.1; Path=/api"}};
        return reply;
    });
    makeBridge();
    std::size_t writesAtAnswer = 0;
    std::optional<AccountResult> answer;
    bridge->request(Json{{"path", "/api/v1/me/whoami"}}, [&](AccountResult result) {
        // The write count is taken inside the callback, as this is the only moment that shows the
        // order: read after runUntil, it would be 2 even if the cookies had been stored after the
        // answer.
        writesAtAnswer = webView->cookies.writes;
        answer.emplace(std::move(result));
    });
    runUntil([&] { return answer.has_value(); });
    EXPECT_EQ(writesAtAnswer, 2u);
    EXPECT_EQ(payloadOf(*answer), ownError("authentication_required", "no", 401));
    ASSERT_EQ(webView->cookies.cookies.size(), 2u);
    // Without a Domain attribute the cookie gets the bare host of the request. The second names
    // its domain and is stored with a leading dot, and as it lacks the Secure attribute its flag
    // is false.
    EXPECT_EQ(webView->cookies.cookies[0], storedCookie("first", "a", "127.0.0.1", "/"));
    EXPECT_EQ(webView->cookies.cookies[1], storedCookie("second", "b", ".127.0.0.1", "/api", std::nullopt, false));
}

TEST_F(ProxyTest, RedirectsAreNotFollowedAndNonObjectRepliesComeAsBase64) {
    service.answer("GET", "/api/v1/me/whoami", [](const auto&) {
        // The redirect carries an error object, so the test can tell that this very reply was
        // answered: the caller sees its code with status 302. The object has no message, so the
        // bridge's general one fills in.
        Reply reply{302, R"({"error":{"code":"moved_elsewhere"}})", "application/json", {}};
        reply.headers = {{"Location", "https://evil.example/"}};
        return reply;
    });
    service.answer("GET", "/api/v1/auth/oauth/providers", [](const auto&) {
        return Reply{200, "[\"google\"]", "application/json; charset=utf-8", {}};
    });
    service.answer("GET", "/api/v1/me/preferences", [](const auto&) { return Reply{204, "", "text/plain", {}}; });
    service.answer("GET", "/api/v1/image-studio/config", [](const auto&) {
        // The length is given because the bytes end in a NUL: built from the literal alone, the
        // string would stop after five bytes instead of six.
        Reply reply{200, std::string("\x89PNG\xff\x00", 6), "image/png", {}};
        reply.headers = {{"Content-Disposition", "attachment; filename=\"result.png\""}};
        return reply;
    });
    makeBridge();
    EXPECT_EQ(payloadOf(send(Json{{"path", "/api/v1/me/whoami"}})), ownError("moved_elsewhere", "服务暂不可用。", 302));

    struct Case {
        std::string path;
        Json expected;
    };
    // What a successful reply becomes when its body is not a JSON object. The array is valid JSON
    // and still comes as base64, its type cut from "application/json; charset=utf-8" to
    // "application/json". The empty 204 gives an empty base64 text. The file name falls back to
    // "Velmora-image" unless Content-Disposition names one.
    const std::vector<Case> cases = {
        {"/api/v1/auth/oauth/providers",
         {{"ok", true}, {"base64", crypto::base64Encode("[\"google\"]")}, {"mimeType", "application/json"}, {"filename", "Velmora-image"}}},
        {"/api/v1/me/preferences",
         {{"ok", true}, {"base64", ""}, {"mimeType", "text/plain"}, {"filename", "Velmora-image"}}},
        {"/api/v1/image-studio/config",
         {{"ok", true}, {"base64", crypto::base64Encode(std::string("\x89PNG\xff\x00", 6))}, {"mimeType", "image/png"}, {"filename", "result.png"}}},
    };
    for (const Case& c : cases) {
        AccountResult answer = send(Json{{"path", c.path}});
        ASSERT_TRUE(answer.ok()) << c.path;
        EXPECT_EQ(*answer, c.expected) << c.path;
    }
}

TEST_F(ProxyTest, SmallAndLargeRepliesArriveWhole) {
    // Either side of the size up to which a reply is read on the client's
    // thread: objects, with a status that fails, and bytes with their type
    // and name.
    auto objectText = [](std::size_t size) {
        // The size counts the padding only; the text around it adds 20 bytes. At size 10 the body
        // is 30 bytes, and at the threshold the object is 20 bytes over it, while the image body
        // below is exactly as long as the threshold.
        return R"({"ok":true,"pad":")" + std::string(size, 'p') + R"("})";
    };
    const std::size_t sizes[] = {10, DesktopAccountBridge::kReadOnClientThreadBytes, 300'000};
    for (const std::size_t size : sizes) {
        // The handlers refer to this turn's size, so they are registered anew in each turn, before
        // its first request.
        service.answer("GET", "/api/v1/me/whoami", [&](const auto&) { return Reply{200, objectText(size), "application/json", {}}; });
        service.answer("GET", "/api/v1/me/preferences", [&](const auto&) {
            return Reply{409, R"({"error":{"code":"taken","message":")" + std::string(size, 'm') + R"("}})", "application/json", {}};
        });
        service.answer("GET", "/api/v1/image-studio/config", [&](const auto&) {
            Reply reply{200, std::string(size, '\x89'), "image/png", {}};
            reply.headers = {{"Content-Disposition", "attachment; filename=\"large.png\""}};
            return reply;
        });
        makeBridge();
        AccountResult object = send(Json{{"path", "/api/v1/me/whoami"}});
        ASSERT_TRUE(object.ok()) << size;
        EXPECT_EQ(*object, Json::parse(objectText(size))) << size;
        // Only the code is compared here: the long message makes the failing reply large, and the
        // code can be read only if the whole object arrived and parsed.
        EXPECT_EQ(json::string(payloadOf(send(Json{{"path", "/api/v1/me/preferences"}})), "code"), "taken") << size;
        AccountResult bytes = send(Json{{"path", "/api/v1/image-studio/config"}});
        ASSERT_TRUE(bytes.ok()) << size;
        EXPECT_EQ(*bytes, (Json{{"ok", true},
                                {"base64", crypto::base64Encode(std::string(size, '\x89'))},
                                {"mimeType", "image/png"},
                                {"filename", "large.png"}}))
            << size;
    }
}

TEST_F(ProxyTest, RequestBodiesAreBoundedBeforeAnythingIsSent) {
    DesktopAccountBridge::Environment e = environment(true);
    // The three outcomes of the hook: a limit of its own (start), a failure (abort), and success
    // without a limit (the rest). In the last case the general limit applies, as the poll rows
    // below show with 131'072 bytes.
    e.meteredBodyLimit = [](const std::string& path) -> Result<std::optional<std::size_t>> {
        if (path == "/api/v1/me/local-runtime/start") return std::optional<std::size_t>(300'000);
        if (path == "/api/v1/me/local-runtime/abort") return fail("PUBLIC_TRANSPORT_INVALID", "Local runtime transport configuration is unavailable.");
        return std::optional<std::size_t>();
    };
    makeBridge(std::move(e));
    // Metered requests need the signed-in account: sign in (public build:
    // the stand-in registers the device).
    ASSERT_TRUE(signInWithPassword().ok());
    ASSERT_TRUE(bridge->hasAuthenticatedSession());

    auto body = [](std::size_t size) { return std::string(size, 'x'); };
    struct Case {
        std::string path;
        std::size_t size;
        bool sent;
    };
    // Each limit is tried at its last allowed size and one byte above, so a comparison off by one
    // fails a row. The general limit is 131'072 bytes, feedback has 2'200'000, and start has the
    // 300'000 from the hook above.
    const std::vector<Case> cases = {
        {"/api/v1/me/api-keys", 131'072, true},
        {"/api/v1/me/api-keys", 131'073, false},
        {"/api/v1/me/feedback", 2'200'000, true},
        {"/api/v1/me/feedback", 2'200'001, false},
        {"/api/v1/me/local-runtime/start", 300'000, true},
        {"/api/v1/me/local-runtime/start", 300'001, false},
        {"/api/v1/me/local-runtime/poll", 131'072, true},
        {"/api/v1/me/local-runtime/poll", 131'073, false},
    };
    for (const Case& c : cases) {
        // Rows share paths, and the service keeps what it saw in earlier rows, so each row
        // compares against the count before its own request.
        const std::size_t before = service.requestsTo(c.path).size();
        bool answeredInside = false;
        std::optional<AccountResult> answer;
        bridge->request(Json{{"path", c.path}, {"method", "POST"}, {"body", body(c.size)}}, [&](AccountResult result) {
            answer.emplace(std::move(result));
        });
        // Read before runUntil gives a late answer the chance to come. A body that is too large is
        // refused during the request() call itself, while a sent one can be answered only after
        // the service has replied.
        answeredInside = answer.has_value();
        runUntil([&] { return answer.has_value(); });
        if (c.sent) {
            EXPECT_FALSE(answeredInside) << c.path << " " << c.size;
            // An ASSERT, since the next lines take the last request of this path and would
            // otherwise look at an earlier row's or at none.
            ASSERT_EQ(service.requestsTo(c.path).size(), before + 1) << c.path << " " << c.size;
            EXPECT_EQ(service.requestsTo(c.path).back().body.size(), c.size);
            EXPECT_EQ(service.requestsTo(c.path).back().header("content-type"), "application/json");
        } else {
            EXPECT_TRUE(answeredInside) << c.path << " " << c.size;
            EXPECT_EQ(payloadOf(*answer), ownError("INVALID_REQUEST", "请求过大。", 0));
            EXPECT_EQ(service.requestsTo(c.path).size(), before);
        }
    }
    // The size contract's own failure passes through (as any other error).
    AccountResult contract = send(Json{{"path", "/api/v1/me/local-runtime/abort"}, {"method", "POST"}, {"body", "{}"}});
    ASSERT_FALSE(contract.ok());
    // Checked first because std::get throws when the variant holds another kind of error.
    ASSERT_TRUE(std::holds_alternative<DesktopBridgeError>(contract.error()));
    EXPECT_EQ(std::get<DesktopBridgeError>(contract.error()).code, "PUBLIC_TRANSPORT_INVALID");
    // The caller's object does not show the contract's code or message: PUBLIC_TRANSPORT_INVALID
    // stays in the error, and the payload says SERVICE_UNAVAILABLE.
    EXPECT_EQ(payloadOf(contract), (Json{{"code", "SERVICE_UNAVAILABLE"}, {"message", "服务暂不可用，请稍后重试。"}}));
    EXPECT_TRUE(service.requestsTo("/api/v1/me/local-runtime/abort").empty());
}

TEST_F(ProxyTest, RepliesAreBoundedWhileTheyStreamIn) {
    // 32 MiB, the most a reply may hold on an ordinary route. A reply of exactly this size must
    // arrive, and one byte more must be refused.
    const std::size_t limit = 33'554'432;
    service.answer("GET", "/api/v1/me/preferences", [limit](const auto& request) {
        const bool over = request.path.find("over=1") != std::string::npos;
        return Reply{200, std::string(limit + (over ? 1 : 0), 'r'), "application/octet-stream", {}};
    });
    DesktopAccountBridge::Environment e = environment(true);
    e.contentRoutes.contentAllows = [](const std::string& path, const std::string&) {
        return path.starts_with("/api/v1/public/content");
    };
    e.contentRoutes.isContentPath = [](const std::string& path) { return path.starts_with("/api/v1/public/content"); };
    e.contentRoutes.validatedContentRequest = [](const Json& input) { return std::optional<Json>(input); };
    // Content replies have a smaller bound from their own hook, here 2 MiB. The handler below
    // answers with 2'097'153 bytes, one too many for it but far below the general limit, so only
    // this hook can cause the refusal.
    e.contentRoutes.contentResponseLimit = [](const std::string&) { return std::size_t{2'097'152}; };
    service.answer("GET", "/api/v1/public/content", [](const auto&) {
        return Reply{200, std::string(2'097'153, 'c'), "application/octet-stream", {}};
    });
    makeBridge(std::move(e));
    ASSERT_TRUE(signInWithPassword().ok());

    // Registered after the sign-in, so that the oversized session reply can play no part in it.
    service.answer("GET", "/api/v1/session", [limit](const auto&) {
        return Reply{200, std::string(limit + 1, 's'), "application/octet-stream", {}};
    });
    AccountResult exact = send(Json{{"path", "/api/v1/me/preferences"}});
    ASSERT_TRUE(exact.ok()) << payloadOf(exact).dump();
    // Text that does not decode counts as empty, so it fails the size comparison instead of
    // throwing.
    EXPECT_EQ(crypto::base64Decode((*exact)["base64"].get<std::string>()).value_or("").size(), limit);
    // The two bounds are told apart by their errors: the general one gives INVALID_RESPONSE with
    // status 0, the content one its own code with status 502.
    EXPECT_EQ(payloadOf(send(Json{{"path", "/api/v1/session"}})), ownError("INVALID_RESPONSE", "服务返回数据不可用。", 0));
    EXPECT_EQ(payloadOf(send(Json{{"path", "/api/v1/public/content"}})),
              ownError("resource_content_response_too_large", "Source content is too large.", 502));
}

TEST_F(ProxyTest, TheOriginDecidesWhereRequestsMayGo) {
    struct Case {
        std::string name;
        std::optional<CloudOrigin> origin;
        std::string path;
        Json refusal;  // null: sent
    };
    const auto denied = ownError("METHOD_DENIED", "此请求不可用。", 0);
    // Same host and port as the service, so the scheme alone is the reason for the refusal.
    CloudOrigin plain{"http://127.0.0.1:" + std::to_string(service.port()), "127.0.0.1", service.port()};
    // Built field by field instead of parsed, which keeps the capitals and the trailing slash. The
    // Origin header must still go out in lower case and without the slash, as checked further
    // down.
    CloudOrigin capitals{"HTTPS://127.0.0.1:" + std::to_string(service.port()) + "/", "127.0.0.1", service.port()};
    const auto https = CloudOrigin::parse(service.origin(), CloudOrigin::SchemeCase::any);
    const std::vector<Case> cases = {
        {"http origin", plain, "/api/v1/session", denied},
        {"no origin", std::nullopt, "/api/v1/session",
         ownError("invalid_configuration", "请先配置 Velmora 登录与图片服务地址。", 0)},
        {"upper-case scheme", capitals, "/api/v1/session", nullptr},
        {"another host", https, "//evil.example/api/v1/public/content", denied},
        {"absolute", https, "https://evil.example/api/v1/public/content", denied},
        {"dot segments", https, "/api/v1/public/content/../../../../x", nullptr},
        {"encoded dots", https, "/api/v1/public/content/%2e%2e/x", nullptr},
        {"space", https, "/api/v1/public/content x", denied},
    };
    for (const Case& c : cases) {
        DesktopAccountBridge::Environment e = environment();
        e.origin = c.origin;
        // Let the hostile paths past the allow-list, to show the origin check
        // holds on its own.
        e.publicV1 = true;
        e.contentRoutes.contentAllows = [](const std::string&, const std::string&) { return true; };
        makeBridge(std::move(e));
        const std::size_t before = service.requests().size();
        std::optional<AccountResult> answer;
        bridge->request(Json{{"path", c.path}}, [&](AccountResult result) { answer.emplace(std::move(result)); });
        if (c.refusal.is_null()) {
            runUntil([&] { return answer.has_value(); });
            EXPECT_EQ(service.requests().size(), before + 1) << c.name;
            if (c.name == "dot segments") {
                // The four ".." take away content, public, v1 and api in turn, which leaves "/x"
                // at the root of the same host. Such a path may be sent because it cannot leave
                // the origin; the encoded dots below are not resolved and arrive as written.
                EXPECT_EQ(service.requests().back().path, "/x");
            }
            if (c.name == "encoded dots") {
                EXPECT_EQ(service.requests().back().path, "/api/v1/public/content/%2e%2e/x");
            }
            if (c.name == "upper-case scheme") {
                EXPECT_EQ(service.requests().back().header("origin"), "https://127.0.0.1:" + std::to_string(service.port()));
            }
        } else {
            // No runUntil on this branch: a refusal must already have been given when request()
            // returns.
            ASSERT_TRUE(answer.has_value()) << c.name;  // refused inside the call
            EXPECT_EQ(payloadOf(*answer), c.refusal) << c.name;
            EXPECT_EQ(service.requests().size(), before) << c.name;
        }
    }

    // One bridge asked for several paths in turn, twice: each goes where it
    // leads (remembered after the first time), never where another one did,
    // and a refused path stays refused.
    DesktopAccountBridge::Environment e = environment();
    e.publicV1 = true;
    e.contentRoutes.contentAllows = [](const std::string&, const std::string&) { return true; };
    makeBridge(std::move(e));
    const std::vector<std::pair<std::string, std::optional<std::string>>> turns = {
        {"/api/v1/public/content/../../../../x", "/x"},
        {"//evil.example/api/v1/public/content", std::nullopt},
        {"/api/v1/public/content/%2e%2e/x", "/api/v1/public/content/%2e%2e/x"},
        {"/api/v1/session", "/api/v1/session"},
    };
    // The second round meets whatever the bridge kept from the first. The refused path stands
    // between two that are sent, so a result remembered under the wrong path would show up as a
    // wrong arrival or a wrong refusal.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [path, arrivesAt] : turns) {
            const std::size_t before = service.requests().size();
            std::optional<AccountResult> answer;
            bridge->request(Json{{"path", path}}, [&](AccountResult result) { answer.emplace(std::move(result)); });
            runUntil([&] { return answer.has_value(); });
            if (!arrivesAt) {
                EXPECT_EQ(payloadOf(*answer), denied) << path;
                EXPECT_EQ(service.requests().size(), before) << path;
                continue;
            }
            ASSERT_EQ(service.requests().size(), before + 1) << path;
            EXPECT_EQ(service.requests().back().path, *arrivesAt) << path << " round " << round;
        }
    }
}

TEST_F(ProxyTest, ImageUploadsCarryTheFileAndItsCleanedName) {
    makeBridge();
    // The input carries both a "body" and "base64"; the decoded bytes must go out and the body be
    // ignored. A size of zero gives an empty base64 text, which is refused below.
    auto upload = [&](std::size_t bytes, std::string mimeType, std::string filename) {
        return send(Json{{"path", "/api/v1/image-studio/assets"},
                         {"method", "POST"},
                         {"body", "{\"ignored\":true}"},
                         {"base64", crypto::base64Encode(std::string(bytes, '\x01'))},
                         {"mimeType", std::move(mimeType)},
                         {"filename", std::move(filename)}});
    };
    // 200 characters with a line break in the 51st place, so one name tests both the cleaning and
    // the cut.
    const std::string longName = std::string(50, 'a') + "\n" + std::string(149, 'b');
    upload(8'388'608, "image/png", longName);
    const auto seen = service.requestsTo("/api/v1/image-studio/assets");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body.size(), 8'388'608u);
    EXPECT_EQ(seen[0].header("content-type"), "image/png");
    // 50 and 46 make 96 characters without the line break. Cutting to 96 before removing it would
    // have left only 45 of the second letter.
    EXPECT_EQ(seen[0].header("x-velmora-filename"), std::string(50, 'a') + std::string(46, 'b'));

    const auto tooLarge = ownError("INVALID_REQUEST", "图片内容无效或过大。", 0);
    // One byte over the 8 MiB that were accepted above. Too large, empty and malformed content
    // share one error; the malformed text has a line break where its second padding sign belongs.
    EXPECT_EQ(payloadOf(upload(8'388'609, "image/png", "x")), tooLarge);
    EXPECT_EQ(payloadOf(upload(0, "image/png", "x")), tooLarge);
    EXPECT_EQ(payloadOf(send(Json{{"path", "/api/v1/image-studio/assets"}, {"method", "POST"}, {"base64", "AQ=\n"}, {"mimeType", "image/png"}})),
              tooLarge);
    EXPECT_EQ(payloadOf(upload(10, "image/gif", "x")), ownError("INVALID_REQUEST", "图片格式不支持。", 0));
    // The type is compared with its case: the same type in capitals is refused like an unsupported
    // one.
    EXPECT_EQ(payloadOf(upload(10, "IMAGE/PNG", "x")), ownError("INVALID_REQUEST", "图片格式不支持。", 0));
    // Still the single upload from the start, so none of the five refused ones reached the
    // service.
    EXPECT_EQ(service.requestsTo("/api/v1/image-studio/assets").size(), 1u);
}

TEST_F(ProxyTest, ANetworkTimeOutIsATransportError) {
    service.answer("GET", "/api/v1/session", [](const auto&) {
        // Long enough for the first timeout set below to run out before the reply is written.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return Reply{};
    });
    DesktopAccountBridge::Environment e = environment();
    e.networkConfiguration->timeouts = {1, 30};
    makeBridge(std::move(e));
    AccountResult answer = send(Json{{"path", "/api/v1/session"}});
    EXPECT_EQ(payloadOf(answer),
              (Json{{"code", "ACCOUNT_NETWORK_FAILED"}, {"message", "登录请求未能完成网络连接。"}, {"networkCode", -1001}}));
}

TEST_F(ProxyTest, TheDesktopProxyIsUsed) {
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(closedLocalPort())).c_str(), 1);
    ::unsetenv("no_proxy");
    // Built after the variables are set, so that the client can find them however early it reads
    // them.
    makeBridge();
    // Nothing listens at the proxy's port, while the service itself is running. The request can
    // fail to connect only if it really went by way of the proxy, and the empty request list
    // confirms it.
    EXPECT_EQ(payloadOf(send(Json{{"path", "/api/v1/session"}}))["networkCode"], -1004);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ProxyTest, NoProxyLetsTheLocalServiceThrough) {
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(closedLocalPort())).c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    makeBridge();
    // The proxy is as unreachable as in the test before, so a success means that the request went
    // past it, straight to the service.
    EXPECT_TRUE(send(Json{{"path", "/api/v1/session"}}).ok());
}

TEST_F(ProxyTest, ContentAndExtractionRequestsPassTheirBridgesChecks) {
    DesktopAccountBridge::Environment e = environment(true);
    auto& routes = e.contentRoutes;
    routes.contentAllows = [](const std::string& path, const std::string&) { return path == "/api/v1/public/content"; };
    routes.extractionAllows = [](const std::string& path, const std::string&) { return path == "/api/v1/public/extract"; };
    routes.isContentPath = [](const std::string& path) { return path == "/api/v1/public/content"; };
    routes.isExtractionPath = [](const std::string& path) { return path == "/api/v1/public/extract"; };
    // The bridges accept an input with "ok" and send their own body.
    auto validator = [](const Json& input) -> std::optional<Json> {
        // A missing "ok" is refused like a false one, since the comparison holds for an empty
        // optional too.
        if (json::boolean(input, "ok") != true) return std::nullopt;
        Json accepted = input;
        accepted["body"] = R"({"checked":true})";
        return accepted;
    };
    routes.validatedContentRequest = validator;
    routes.validatedExtractionRequest = validator;
    // The service echoes the body it received, so the answer itself shows which body was sent: the
    // caller's "{}" or the validator's.
    service.answer("POST", "/api/v1/public/content", [](const auto& r) { return Reply{200, r.body}; });
    service.answer("POST", "/api/v1/public/extract", [](const auto& r) { return Reply{200, r.body}; });
    makeBridge(std::move(e));

    struct Case {
        std::string path;
        std::string refusedInput;
    };
    for (const Case& c : {Case{"/api/v1/public/content", "Select a supported source and content job."},
                          Case{"/api/v1/public/extract", "Select a supported source and extraction job."}}) {
        const Json good = {{"path", c.path}, {"method", "POST"}, {"ok", true}, {"body", "{}"}};
        // Signed out, even an input that the validator would accept is refused with 401. After the
        // sign-in, the bad input gets the validator's 400, so the two refusals cannot be mixed up.
        EXPECT_EQ(payloadOf(send(good)), ownError("authentication_required", "Please sign in again.", 401)) << c.path;
        ASSERT_TRUE(signInWithPassword().ok());
        Json bad = good;
        bad["ok"] = false;
        EXPECT_EQ(payloadOf(send(bad)), ownError("invalid_request", c.refusedInput, 400)) << c.path;
        AccountResult sent = send(good);
        ASSERT_TRUE(sent.ok()) << c.path;
        EXPECT_EQ(*sent, (Json{{"checked", true}})) << c.path;  // the bridge's body went out
        // Signs out again so that the next route also starts signed out; without this its first
        // check, the 401, would fail.
        ASSERT_TRUE(send(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}}).ok());
    }
}

}  // namespace
}  // namespace velmora::testing
