// The bridge's HTTP client against a scripted HTTPS cloud: where it may send,
// what it sends, size limits, reply envelopes, redirects and cookies.
#include "cloud/CloudTestSupport.h"

namespace velmora::cloud_test {
namespace {

using ::testing::TestWithParam;

// Fixture for the client tests. The base SetUp runs first, then the bridge is built, so a test
// body can script the cloud and call send at once.
class CloudClient : public CloudBridgeTest {
protected:
    void SetUp() override {
        CloudBridgeTest::SetUp();
        makeBridge();
    }
    // Runs one bridge request through offMain and hands back its result. The bridge is first
    // copied to a local, because naming the member inside a [=] lambda would capture this instead
    // of the bridge. Arguments left out stay nullopt, which the header test relies on.
    CloudResult<Json> send(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt,
                           std::optional<std::string> token = std::nullopt,
                           std::optional<std::string> proof = std::nullopt,
                           std::optional<std::string> key = std::nullopt) {
        auto b = bridge;
        return offMain([=] { return b->request(method, path, body, token, proof, key); });
    }
    // Reduces a result to one string for comparison: "ok" on success, otherwise the first half of
    // errorPayload, not the raw error().code.
    std::string codeOf(const CloudResult<Json>& result) {
        return result ? std::string("ok") : DesktopCloudBridge::errorPayload(result.error()).first;
    }
};

TEST_F(CloudClient, PathsOutsideThePrefixFailWithoutTraffic) {
    // The first path is the prefix with nothing after it. The dotted ones begin with the prefix
    // but climb out once resolved: "/api/v1/desktop/../me/x" becomes "/api/v1/me/x". The last
    // opens with two slashes, which URL resolution reads as a host name.
    for (const std::string path : {"/api/v1/desktop", "/api/v1/other/x", "/api/v1/desktop/../me/x",
                                   "/api/v1/desktop/./../../me", "//evil.test/api/v1/desktop/x"}) {
        auto result = send("GET", path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().code, "DESKTOP_CLOUD_URL_INVALID") << path;
        EXPECT_EQ(result.error().message, "Desktop Cloud URL is invalid.");
    }
    EXPECT_EQ(cloud.count("/api/v1/me"), 0u);
    EXPECT_EQ(cloud.count("/api/v1/other"), 0u);
}

TEST_F(CloudClient, SendsTheHeadersOfASameOriginPageRequestWithSortedBody) {
    // The keys are given as b, then a, and the value of a mixes a boolean, a null and a string
    // with a slash, so the exact body check below covers both order and escaping.
    auto result = send("POST", "/api/v1/desktop/tool-calls/x/results", Json{{"b", 1}, {"a", {true, nullptr, "x/y"}}},
                       kToken, kProof, "desktop-result:abc");
    ASSERT_TRUE(result) << result.error().code;
    auto seen = cloud.seen("/results");
    // Exactly one request may arrive. This also guards the seen[0] access that follows.
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    // The body is compared byte for byte: keys sorted, no spaces, and the slash written as \/.
    EXPECT_EQ(r.body, R"({"a":[true,null,"x\/y"],"b":1})");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("origin"), cloud.origin());
    EXPECT_EQ(r.header("sec-fetch-site"), "same-origin");
    EXPECT_EQ(r.header("cookie"), "session=abc");
    EXPECT_EQ(r.header("authorization"), "DesktopConnection " + kToken);
    EXPECT_EQ(r.header("x-velmora-desktop-device-proof"), kProof);
    EXPECT_EQ(r.header("idempotency-key"), "desktop-result:abc");
    EXPECT_EQ(r.header("content-type"), "application/json");

    ASSERT_TRUE(send("GET", "/api/v1/desktop/connections/x/tool-calls?afterSequence=3"));
    auto get = cloud.seen("/connections/x/tool-calls")[0];
    EXPECT_EQ(get.query, "afterSequence=3");
    // Counting header names tells an absent header from one sent with an empty value. A GET
    // without body, token, proof or key must carry none of these four.
    EXPECT_EQ(get.headers.count("authorization"), 0u);
    EXPECT_EQ(get.headers.count("content-type"), 0u);
    EXPECT_EQ(get.headers.count("idempotency-key"), 0u);
    EXPECT_EQ(get.headers.count("x-velmora-desktop-device-proof"), 0u);
}

TEST_F(CloudClient, BodyAndReplyLimits) {
    // {"a":"..."} is the string plus 8 bytes.
    const std::size_t bodyString = DesktopCloudBridge::kMaxBodyBytes - 8;
    EXPECT_TRUE(send("POST", "/api/v1/desktop/x", Json{{"a", std::string(bodyString, 'x')}}));
    // One more x makes the body kMaxBodyBytes + 1. It is refused before sending, hence the count
    // of zero for this path.
    auto over = send("POST", "/api/v1/desktop/y", Json{{"a", std::string(bodyString + 1, 'x')}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "DESKTOP_TOOL_LIMIT_EXCEEDED");
    EXPECT_EQ(over.error().message, "Desktop Cloud payload is too large.");
    EXPECT_EQ(cloud.count("/api/v1/desktop/y"), 0u);

    // {"ok":true,"p":"..."} is the string plus 18 bytes.
    const std::size_t replyString = DesktopCloudBridge::kMaxReplyBytes - 18;
    // The two paths differ by a single byte: "/exact" is answered with kMaxReplyBytes in total and
    // "/big" with one more.
    cloud.handler = [&](const CloudRequest& r, httplib::Response& response) {
        const std::size_t n = r.path.ends_with("/big") ? replyString + 1 : replyString;
        response.set_content(R"({"ok":true,"p":")" + std::string(n, 'x') + R"("})", "application/json");
        return true;
    };
    EXPECT_TRUE(send("GET", "/api/v1/desktop/exact"));
    // An oversized reply counts as an invalid response, not as the tool limit error that an
    // oversized request gets.
    EXPECT_EQ(codeOf(send("GET", "/api/v1/desktop/big")), "DESKTOP_CLOUD_RESPONSE_INVALID");
}

// One scripted reply and what the caller should see. The message is compared only for failures, so
// success cases leave it empty.
struct EnvelopeCase {
    int status;
    std::string body;
    std::string code;  // "ok" for success
    std::string message;
};

// CloudClient already brings the gtest base class, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class CloudEnvelope : public CloudClient, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(CloudEnvelope, RepliesBecomeAnObjectOrAFailure) {
    const EnvelopeCase c = GetParam();
    cloud.handler = [&](const CloudRequest&, httplib::Response& response) {
        response.status = c.status;
        response.set_content(c.body, "application/json");
        return true;
    };
    auto result = send("GET", "/api/v1/desktop/x");
    if (c.code == "ok") {
        ASSERT_TRUE(result) << result.error().code;
        // Writing the parsed object out again must give the reply's own text, so nothing is added
        // or stripped on success.
        EXPECT_EQ(json::write(*result), c.body);
        return;
    }
    ASSERT_FALSE(result);
    const auto [code, message] = DesktopCloudBridge::errorPayload(result.error());
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
}

// Success needs an object whose ok is the boolean true, plus a good status: the string "true"
// fails, and so does status 500 with ok true. A code inside an error object is passed on with its
// case kept, and a missing message gets the default text. An error that is plain text is ignored.
// Valid JSON that is not an object is an invalid response, while text that does not parse, or an
// empty body, is reported as unavailable.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudEnvelope,
    ::testing::Values(
        EnvelopeCase{200, R"({"ok":true})", "ok", ""},
        EnvelopeCase{200, R"({})", "DESKTOP_CLOUD_REQUEST_FAILED", "Desktop Cloud request failed."},
        EnvelopeCase{200, R"({"ok":false})", "DESKTOP_CLOUD_REQUEST_FAILED", "Desktop Cloud request failed."},
        EnvelopeCase{200, R"({"ok":"true"})", "DESKTOP_CLOUD_REQUEST_FAILED", "Desktop Cloud request failed."},
        EnvelopeCase{500, R"({"ok":true})", "DESKTOP_CLOUD_REQUEST_FAILED", "Desktop Cloud request failed."},
        EnvelopeCase{409, R"({"error":{"code":"desktop_Conflict"}})", "desktop_Conflict", "Desktop Cloud request failed."},
        EnvelopeCase{403, R"({"error":{"code":"access_denied","message":"No."}})", "access_denied", "No."},
        EnvelopeCase{400, R"({"error":"text"})", "DESKTOP_CLOUD_REQUEST_FAILED", "Desktop Cloud request failed."},
        EnvelopeCase{200, R"([{"ok":true}])", "DESKTOP_CLOUD_RESPONSE_INVALID", "Desktop Cloud response is invalid."},
        EnvelopeCase{200, R"(<html>)", "DESKTOP_CLOUD_UNAVAILABLE", "Desktop Cloud bridge is unavailable."},
        EnvelopeCase{200, R"()", "DESKTOP_CLOUD_UNAVAILABLE", "Desktop Cloud bridge is unavailable."}));

TEST_F(CloudClient, RedirectsAreFollowedOnlyOnTheOrigin) {
    // A second server with its own origin, there to prove that the refused redirect never reaches
    // it.
    FakeCloud other;
    cloud.handler = [&](const CloudRequest& r, httplib::Response& response) {
        if (r.path == "/api/v1/desktop/moved") {
            // Status 307 obliges the client to repeat the same method and body, which is why the
            // checks below expect a POST with {"a":1} at the new path.
            response.status = 307;
            response.set_header("Location", "/api/v1/desktop/here");
            return true;
        }
        // The target path is within the allowed prefix, so the differing origin alone must cause
        // the refusal.
        if (r.path == "/api/v1/desktop/away") {
            response.status = 302;
            response.set_header("Location", other.origin() + "/api/v1/desktop/here");
            return true;
        }
        // Returning false leaves the request to the fake's own reply. The redirected call to
        // "/here" depends on that to succeed.
        return false;
    };
    auto moved = send("POST", "/api/v1/desktop/moved", Json{{"a", 1}});
    ASSERT_TRUE(moved) << moved.error().code;
    auto here = cloud.seen("/here");
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(here[0].method, "POST");
    EXPECT_EQ(here[0].body, R"({"a":1})");

    EXPECT_EQ(codeOf(send("GET", "/api/v1/desktop/away")), "DESKTOP_CLOUD_RESPONSE_INVALID");
    EXPECT_EQ(other.count("/"), 0u);
}

TEST_F(CloudClient, NoWebViewMeansNoWebSession) {
    // The bridge was built in SetUp while the view existed, so its absence has to be noticed when
    // the request is made.
    view.reset();
    auto result = send("GET", "/api/v1/desktop/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "DESKTOP_WEB_SESSION_UNAVAILABLE");
    EXPECT_EQ(result.error().message, "Desktop Web session is unavailable.");
    EXPECT_EQ(cloud.count("/"), 0u);
}

TEST_F(CloudClient, CookiesAreChosenLikeTheBrowserWould) {
    // Expiry is in milliseconds: one hour ahead and one second ago. A cookie without an expiry
    // counts as live.
    const double later = dispatch::nowMillis() + 3'600'000;
    const double earlier = dispatch::nowMillis() - 1000;
    struct Case {
        cookies::Cookie cookie;
        std::string url;
        bool sent;
    };
    const std::string base = cloud.origin();
    // A cookie of value "1", expiring at `expires` when given.
    const auto cookie = [](std::string name, std::string domain, std::string path, bool secure,
                           std::optional<double> expires = std::nullopt) {
        return cookies::Cookie{.name = std::move(name), .value = "1", .domain = std::move(domain),
                               .path = std::move(path), .secure = secure, .expiresMillis = expires,
                               .sameSite = {}};
    };
    const std::vector<Case> cases = {
        {cookie("host", "127.0.0.1", "/", true), base + "/api/v1/desktop/x", true},
        {cookie("dot", ".127.0.0.1", "/", false), base + "/api/v1/desktop/x", true},
        {cookie("path", "127.0.0.1", "/api", false), base + "/api/v1/desktop/x", true},
        {cookie("slash", "127.0.0.1", "/api/", false), base + "/api/v1/desktop/x", true},
        {cookie("inside", "127.0.0.1", "/ap", false), base + "/api/v1/desktop/x", false},
        {cookie("expired", "127.0.0.1", "/", false, earlier), base + "/api/v1/desktop/x", false},
        {cookie("lasting", "127.0.0.1", "/", false, later), base + "/api/v1/desktop/x", true},
        {cookie("sibling", "127.0.0.2", "/", false), base + "/api/v1/desktop/x", false},
    };
    for (const auto& c : cases) {
        // The jar holds one cookie at a time, so the header is either that single name=1 pair or
        // absent.
        view->cookies.cookies = {c.cookie};
        auto b = bridge;
        const std::string url = c.url;
        // Two layers come back: the outer one fails when the URL is refused, the inner one is
        // empty when no cookie matches. That is why the value is read with two stars.
        auto header = offMain([=] { return b->matchingCookieHeader(url); });
        ASSERT_TRUE(header) << c.cookie.name;
        EXPECT_EQ(header->has_value(), c.sent) << c.cookie.name;
        if (c.sent) {
            EXPECT_EQ(**header, c.cookie.name + "=1");
        }
    }
    auto b = bridge;
    // Only the port differs from the cloud's origin, and that is an error rather than an empty
    // header.
    auto foreign = offMain([=] { return b->matchingCookieHeader("https://127.0.0.1:1/api/v1/desktop/x"); });
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, "DESKTOP_CLOUD_URL_INVALID");

    // Without a matching cookie no header is sent at all.
    view->cookies.cookies.clear();
    ASSERT_TRUE(send("GET", "/api/v1/desktop/plain"));
    EXPECT_EQ(cloud.seen("/plain")[0].headers.count("cookie"), 0u);
}

// Scheme and host are lowered, the default port 443 is dropped while 8443 stays, and path, query
// and fragment are cut. Text that is not a URL gives an empty string.
TEST(CloudOriginString, SchemeHostAndPortOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://Cloud.Example.COM:443/a?b#c", "https://cloud.example.com"},
        {"HTTPS://cloud.example.com/", "https://cloud.example.com"},
        {"https://cloud.example.com:8443/x", "https://cloud.example.com:8443"},
        {"https://127.0.0.1:1234", "https://127.0.0.1:1234"},
        {"not a url", ""},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(DesktopCloudBridge::originString(url), origin) << url;
}

}  // namespace
}  // namespace velmora::cloud_test
