// The libcurl HTTP client against a local HTTPS server with a test-time
// certificate authority.
#include "platform/linux/LinuxHttpClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "support/HttpsFixtureServer.h"
#include "support/TempDir.h"
#include "support/WaitBound.h"

namespace velmora {
namespace {

using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResult;
using testing::HttpsFixtureServer;

// What the server saw of one request, without httplib's own additions.
struct SeenRequest {
    std::string method;
    std::string path;
    // A list of pairs rather than a map, so that a header sent twice shows up twice.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Requests for these tests never use a proxy unless a test sets one.
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("all_proxy");
        ::unsetenv("ALL_PROXY");
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        // The routes are registered before the server starts at the end of SetUp, because httplib
        // does not lock its handler tables against threads that are already serving.
        auto& s = https.server();
        s.Get("/hello", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_header("Set-Cookie", "a=1; Path=/");
            response.set_header("X-Other", "x");
            // set_header adds a line and does not replace an earlier one of that name. X-Other
            // between the two cookies lets a test check that separate lines of one name are
            // collected in order.
            response.set_header("Set-Cookie", "b=2; Secure");
            response.set_content("{\"hello\":true}", "application/json; charset=utf-8");
        });
        s.Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content(request.body, "application/octet-stream");
        });
        s.Delete("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.status = 204;
        });
        s.Put("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content(request.body, "application/octet-stream");
        });
        // httplib also answers HEAD from its GET handlers, so the HEAD case of the body test is
        // recorded here.
        s.Get("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content("got", "text/plain");
        });
        // The redirect itself is not recorded, so seen() shows just the request that arrives at
        // the target. The body lets a test check that an unfollowed redirect is handed over whole.
        s.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "/hello");
            response.set_content("{\"error\":{}}", "application/json");
        });
        // The target comes from the query, so one route can redirect to the same origin or to
        // another host.
        s.Get("/moved-to", [](const httplib::Request& request, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", request.get_param_value("to"));
        });
        s.Get("/sized", [](const httplib::Request& request, httplib::Response& response) {
            const auto size = std::stoull(request.get_param_value("n"));
            if (request.has_param("chunked")) {
                // A chunked reply carries no Content-Length, so the client learns its size only by
                // counting. The provider runs after this handler has returned, which is why it
                // keeps `size` and `sent` as its own copies.
                response.set_chunked_content_provider("application/octet-stream",
                                                      [size, sent = std::uint64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                                          const std::string block(65536, 'x');
                                                          while (sent < size) {
                                                              // The last block carries just the remainder: for n =
                                                              // 1,000,001, fifteen blocks of 65,536 bytes make
                                                              // 983,040, and the sixteenth has 16,961.
                                                              const auto n = std::min<std::uint64_t>(block.size(), size - sent);
                                                              // A failed write means the connection is gone, for
                                                              // instance because the client gave up at its cap.
                                                              // Returning false ends the reply.
                                                              if (!sink.write(block.data(), n)) return false;
                                                              sent += n;
                                                          }
                                                          // Sends the closing chunk; without it the client
                                                          // could not tell that the body is complete.
                                                          sink.done();
                                                          return true;
                                                      });
            } else {
                response.set_content(std::string(size, 'x'), "application/octet-stream");
            }
        });
        s.Get("/hang", [this](const httplib::Request&, httplib::Response& response) {
            // No reply leaves this route while the fixture runs, so a client gets out only by a
            // time-out, a cancel or its own end. The server's stop releases the handler thread.
            https.waitUntilStopping();
            response.set_content("late", "text/plain");
        });
        s.Get("/download", [](const httplib::Request&, httplib::Response& response) {
            // Offers two names: a plain one with a path in it and an extended one in
            // percent-encoded UTF-8. The download test expects the extended one.
            response.set_header("Content-Disposition", "attachment; filename=\"../../etc/passwd\"; filename*=UTF-8''na%C3%AFve.png");
            response.set_content(std::string(200000, 'd'), "image/png");
        });
        https.start();
    }

    // Called from the server's own threads. The entry is built before the lock is taken, so the
    // lock covers just the append.
    void record(const httplib::Request& request) {
        SeenRequest seen{request.method, request.path, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            // httplib puts the connection's addresses among the request's headers although the
            // client never sent them. Left in, they would break the tests that compare the
            // complete list of names.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                continue;
            }
            seen.headers.emplace_back(name, value);
        }
        std::lock_guard<std::mutex> lock(mutex);
        seenRequests.push_back(std::move(seen));
    }

    std::shared_ptr<platform::HttpClient> client(platform::HttpSessionConfiguration configuration = {}) {
        // A configuration that brings its own authority keeps it; the "untrusted" case relies on
        // that to make the handshake fail.
        if (!configuration.caFile) configuration.caFile = https.caFile();
        return platform::makeLinuxHttpClient(std::move(configuration));
    }

    HttpRequest get(const std::string& path) {
        HttpRequest request;
        request.url = https.origin() + path;
        return request;
    }

    // Returns a copy taken under the lock, so a test can walk through it while the server threads
    // go on.
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return seenRequests;
    }

    // The extra name is the host that the connectTo test puts in its URL, so the certificate has
    // to be valid for it as well.
    HttpsFixtureServer https{{"account.velmora.test"}};
    std::mutex mutex;
    std::vector<SeenRequest> seenRequests;
};

TEST_F(HttpClientTest, AReplyKeepsItsHeadersInOrderAndOnlyTheCallersHeadersAreSent) {
    HttpRequest request = get("/hello");
    request.headers = {{"Accept", "application/json"}, {"Origin", "https://127.0.0.1"}};
    HttpResult result = client()->sendAndWait(request);
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "{\"hello\":true}");
    // The server sent "application/json; charset=utf-8"; the parameter after the semicolon is cut
    // off.
    EXPECT_EQ(result->mimeType(), "application/json");
    // The lower-case name finds lines sent as "Set-Cookie", so the lookup ignores case, and both
    // values come back in the order the server sent them.
    EXPECT_EQ(result->headerValues("set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; Secure"}));
    EXPECT_EQ(result->header("x-other"), "x");

    const auto requests = seen();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(name);
    // Sorted because the test is about which headers arrive, not about their order at the server.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Host", "Origin"}));
}

TEST_F(HttpClientTest, EachRequestOfAClientSendsItsOwnHeaders) {
    // One after another on one client: the same lines again, a value that
    // changes, a header less or more, none.
    using Headers = std::vector<platform::HttpHeader>;
    // Each row differs from its neighbour in one way that state kept between requests could spoil:
    // a stale "s=1" would show in the third row, a kept Cookie in the fourth, and anything left
    // over in the empty sixth.
    const std::vector<Headers> cases = {
        {{"Accept", "application/json"}, {"Origin", "https://a.test"}, {"Cookie", "s=1"}},
        {{"Accept", "application/json"}, {"Origin", "https://a.test"}, {"Cookie", "s=1"}},
        {{"Accept", "application/json"}, {"Origin", "https://a.test"}, {"Cookie", "s=2"}},
        {{"Accept", "application/json"}, {"Origin", "https://a.test"}},
        {{"Origin", "https://a.test"}, {"Cookie", "s=2"}, {"X-Extra", "1"}},
        {},
        {{"Accept", "application/json"}, {"Origin", "https://a.test"}, {"Cookie", "s=1"}},
    };
    // A single client for the whole loop is the point: a new one for each request would have no
    // earlier headers to carry over.
    auto http = client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        seenRequests.clear();
        HttpRequest request = get("/hello");
        request.headers = cases[i];
        HttpResult result = http->sendAndWait(request);
        ASSERT_TRUE(result.ok()) << i << ": " << result.error().detail;
        const auto requests = seen();
        ASSERT_EQ(requests.size(), 1u);
        std::vector<std::pair<std::string, std::string>> sent;
        for (const auto& header : requests[0].headers) {
            // Host is sent with every request but is not among the caller's headers, so it is left
            // out before the comparison.
            if (header.first != "Host") sent.push_back(header);
        }
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& header : cases[i]) expected.emplace_back(header.name, header.value);
        std::sort(sent.begin(), sent.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sent, expected) << "request " << i;
    }
}

TEST_F(HttpClientTest, BodiesGoOutWithoutHeadersOfTheClientsOwn) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::vector<platform::HttpHeader> headers;
        // The complete list in sorted order, to match the sorted names it is compared with; a
        // header curl adds by itself, such as Expect, fails the case.
        std::vector<std::string> expectedNames;
    };
    // 2,097,152 bytes, sent without any header from the caller, so "Expect" would stand out among
    // the expected names.
    const std::string large(2 * 1024 * 1024, 'b');  // past curl's own "Expect: 100-continue" threshold
    // One client, one after another: nothing of a request's method or body
    // stays behind for the next.
    const std::vector<Case> cases = {
        {"POST", std::string("{\"a\":1}"), {{"Content-Type", "application/json"}}, {"Content-Length", "Content-Type", "Host"}},
        {"POST", large, {}, {"Content-Length", "Host"}},
        {"POST", std::nullopt, {}, {"Content-Length", "Host"}},
        {"DELETE", std::nullopt, {}, {"Host"}},
        {"PUT", std::string("put"), {}, {"Content-Length", "Host"}},
        {"GET", std::nullopt, {}, {"Host"}},
        {"HEAD", std::nullopt, {}, {"Host"}},
        {"GET", std::nullopt, {}, {"Host"}},
        {"DELETE", std::nullopt, {}, {"Host"}},
        {"POST", std::string("again"), {}, {"Content-Length", "Host"}},
    };
    auto http = client();
    for (const Case& c : cases) {
        seenRequests.clear();
        HttpRequest request = get("/echo");
        request.method = c.method;
        request.body = c.body;
        request.headers = c.headers;
        HttpResult result = http->sendAndWait(request);
        ASSERT_TRUE(result.ok()) << c.method << " " << result.error().detail;
        const auto requests = seen();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.method);
        // The server cannot tell a missing body from an empty one, so both are expected as an
        // empty string.
        EXPECT_EQ(requests[0].body, c.body.value_or(""));
        std::vector<std::string> names;
        for (const auto& [name, value] : requests[0].headers) names.push_back(name);
        std::sort(names.begin(), names.end());
        // Prints the size and not the body, which for the large case would flood the log.
        EXPECT_EQ(names, c.expectedNames) << c.method << " with " << c.body.value_or("").size() << " bytes";
    }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenTheRequestSaysSo) {
    auto http = client();
    // get() leaves maxRedirects at its default, so this also fixes the default: a redirect is
    // handed back as an ordinary successful result.
    HttpResult notFollowed = http->sendAndWait(get("/moved"));
    ASSERT_TRUE(notFollowed.ok());
    EXPECT_EQ(notFollowed->status, 302);
    EXPECT_EQ(notFollowed->header("Location"), "/hello");
    EXPECT_EQ(notFollowed->body, "{\"error\":{}}");

    HttpRequest follow = get("/moved");
    // One hop is just enough, since /moved leads straight to /hello.
    follow.maxRedirects = 1;
    HttpResult followed = http->sendAndWait(follow);
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed->status, 200);
    // The result names the address that finally answered, with the relative Location "/hello"
    // resolved against the origin.
    EXPECT_EQ(followed->url, https.origin() + "/hello");
    EXPECT_EQ(followed->headerValues("Set-Cookie").size(), 2u);  // only the final reply's headers
}

TEST_F(HttpClientTest, CredentialsFollowARedirectOnlyToTheFirstOrigin) {
    // "localhost" is another host on the same server: the Cookie and
    // Authorization headers of the caller stay behind, the others go along,
    // whether curl follows or the request's rule lets the client follow.
    platform::HttpSessionConfiguration configuration;
    const std::string port = std::to_string(https.port());
    configuration.connectTo = {"localhost:" + port + ":127.0.0.1:" + port};
    auto http = client(configuration);
    struct Case {
        std::string name;
        std::string target;
        bool byRule;
        bool credentialsKept;
    };
    // Two targets times two ways of following. The expected result depends on the target alone, so
    // the two rows of a target must agree.
    const std::vector<Case> cases = {
        {"same origin, curl follows", https.origin() + "/hello", false, true},
        {"same origin, the rule allows", https.origin() + "/hello", true, true},
        {"another host, curl follows", "https://localhost:" + port + "/hello", false, false},
        {"another host, the rule allows", "https://localhost:" + port + "/hello", true, false},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seenRequests.clear();
        }
        // The target is itself a URL, so it is encoded to travel as one query value; the route
        // reads it back decoded.
        HttpRequest request = get("/moved-to?to=" + httplib::detail::encode_query_param(c.target));
        request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Kept", "k"}};
        request.maxRedirects = 2;
        // A rule that agrees to any redirect: if the credentials still stay behind, the client
        // itself removed them and not the rule.
        if (c.byRule) request.redirectRule = [](const std::string&, const std::string&) { return true; };
        HttpResult result = http->sendAndWait(request);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().detail;
        EXPECT_EQ(result->status, 200) << c.name;
        const auto requests = seen();  // /hello only: the redirect route records nothing
        ASSERT_EQ(requests.size(), 1u) << c.name;
        std::vector<std::string> names;
        for (const auto& [name, value] : requests[0].headers) {
            if (name != "Host" && name != "Accept") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        // X-Kept is expected either way, so a client that dropped all the caller's headers on a
        // change of host would fail too.
        const std::vector<std::string> expected = c.credentialsKept
                                                      ? std::vector<std::string>{"Authorization", "Cookie", "X-Kept"}
                                                      : std::vector<std::string>{"X-Kept"};
        EXPECT_EQ(names, expected) << c.name;
    }
}

TEST_F(HttpClientTest, TheReplyCapHoldsWhetherOrNotTheLengthIsAnnounced) {
    auto http = client();
    // The empty mode gets a reply with a Content-Length, the other a chunked one, so the cap has
    // to work both from the announced size and from the bytes counted.
    for (const std::string mode : {"", "&chunked=1"}) {
        for (std::uint64_t size : {std::uint64_t{1'000'000}, std::uint64_t{1'000'001}}) {
            HttpRequest request = get("/sized?n=" + std::to_string(size) + mode);
            request.maxReplyBytes = 1'000'000;
            HttpResult result = http->sendAndWait(request);
            // The cap is inclusive: a reply of exactly 1,000,000 bytes passes, and one byte more
            // fails.
            if (size == 1'000'000) {
                ASSERT_TRUE(result.ok()) << mode << " " << result.error().detail;
                EXPECT_EQ(result->bodyBytes, size);
                EXPECT_EQ(result->body.size(), size);
            } else {
                ASSERT_FALSE(result.ok()) << mode;
                EXPECT_EQ(result.error().kind, HttpError::Kind::tooLarge) << mode;
            }
        }
    }
}

TEST_F(HttpClientTest, TransportFailuresCarryTheirUrlLoadingCodes) {
    struct Case {
        std::string name;
        std::string url;
        platform::HttpSessionConfiguration configuration;
        // When empty, the time-outs of the session apply; the "session time-outs" case covers that
        // path.
        std::optional<platform::HttpTimeouts> timeouts;
        int networkCode;
    };
    testing::TempDir other;
    // A second authority that did not sign the server's certificate. Trusting only this one makes
    // the handshake fail although the server is running normally.
    auto otherAuthority = testing::TestCertificates::make(other.path());
    platform::HttpSessionConfiguration shortSession;
    shortSession.timeouts = {1, 30};
    platform::HttpSessionConfiguration otherTrust;
    otherTrust.caFile = otherAuthority.caFile;
    // "time-out" sets the first limit low and "stall" the second, so each is shown to fire without
    // the other. The name under .invalid is reserved and never resolves, so that case does not
    // depend on the network.
    const std::vector<Case> cases = {
        {"time-out", https.origin() + "/hang", {}, platform::HttpTimeouts{1, 30}, HttpError::kTimedOut},
        {"stall", https.origin() + "/hang", {}, platform::HttpTimeouts{60, 1}, HttpError::kTimedOut},
        {"session time-outs", https.origin() + "/hang", shortSession, std::nullopt, HttpError::kTimedOut},
        {"closed port", "https://127.0.0.1:" + std::to_string(testing::closedLocalPort()) + "/", {}, std::nullopt,
         HttpError::kCannotConnectToHost},
        {"unknown host", "https://nothing.invalid/", {}, std::nullopt, HttpError::kCannotFindHost},
        {"untrusted", https.origin() + "/hello", otherTrust, std::nullopt,
         HttpError::kSecureConnectionFailed},
        {"plain http", "http://127.0.0.1:" + std::to_string(https.port()) + "/hello", {}, std::nullopt,
         HttpError::kUnknown},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.url = c.url;
        request.timeouts = c.timeouts;
        // The trust and the session time-outs belong to the client, so each case gets a client of
        // its own.
        HttpResult result = client(c.configuration)->sendAndWait(request);
        ASSERT_FALSE(result.ok()) << c.name;
        // Time-outs, failed lookups and refused certificates share one kind; only networkCode
        // tells them apart.
        EXPECT_EQ(result.error().kind, HttpError::Kind::transport) << c.name;
        EXPECT_EQ(result.error().networkCode, c.networkCode) << c.name << ": " << result.error().detail;
    }
    EXPECT_TRUE(seen().empty());  // the plain-http request never reached the server
}

TEST_F(HttpClientTest, ConnectToMapsAReservedTestNameOntoTheLocalServer) {
    platform::HttpSessionConfiguration configuration;
    // The URL below names no port, so the rule matches on 443, the default of https, and leads to
    // the fixture's real port.
    configuration.connectTo = {"account.velmora.test:443:127.0.0.1:" + std::to_string(https.port())};
    HttpRequest request;
    request.url = "https://account.velmora.test/hello";
    HttpResult result = client(configuration)->sendAndWait(request);
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result->status, 200);
    ASSERT_EQ(seen().size(), 1u);
    // A GET without headers from the caller arrives with Host alone, so front() is that header. It
    // has the URL's name without a port: connectTo changes where the connection goes, not what is
    // asked for.
    EXPECT_EQ(seen()[0].headers.front(), std::make_pair(std::string("Host"), std::string("account.velmora.test")));
}

TEST_F(HttpClientTest, TheProxyOfTheEnvironmentIsUsedUnlessNoProxyExemptsTheHost) {
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(testing::closedLocalPort())).c_str(), 1);
    // The server itself is up and reachable, so a refused connection can only come from the
    // proxy's closed port. The variable is set before the client is made, and the next SetUp
    // removes it again.
    HttpResult proxied = client()->sendAndWait(get("/hello"));
    ASSERT_FALSE(proxied.ok());
    EXPECT_EQ(proxied.error().networkCode, HttpError::kCannotConnectToHost);
    EXPECT_TRUE(seen().empty());
}

TEST_F(HttpClientTest, NoProxyExemptsTheLocalHost) {
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(testing::closedLocalPort())).c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    // The same dead proxy is still set, so this request can succeed only by going around it.
    HttpResult direct = client()->sendAndWait(get("/hello"));
    ASSERT_TRUE(direct.ok()) << direct.error().detail;
    EXPECT_EQ(direct->status, 200);
}

TEST_F(HttpClientTest, AFileSinkReceivesTheBodyWithProgress) {
    testing::TempDir folder;
    const auto path = folder / "body";
    // The test opens the descriptor and closes it itself after the transfer; the client just
    // writes to it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Atomic because progress may be reported from a thread of the client's.
    std::atomic<std::uint64_t> lastReceived{0};
    std::atomic<bool> sawExpected{false};
    HttpRequest request = get("/download");
    request.fileSink = platform::HttpFileSink{fd, [&](std::uint64_t received, std::optional<std::uint64_t> expected) {
                                                   lastReceived = received;
                                                   // The total is known in advance here because the
                                                   // route sends its body with a Content-Length.
                                                   if (expected == 200000u) sawExpected = true;
                                               }};
    HttpResult result = client()->sendAndWait(request);
    ::close(fd);
    ASSERT_TRUE(result.ok()) << result.error().detail;
    // With a sink the body goes to the file alone, while bodyBytes still counts what was received.
    EXPECT_TRUE(result->body.empty());
    EXPECT_EQ(result->bodyBytes, 200000u);
    EXPECT_EQ(lastReceived.load(), 200000u);
    EXPECT_TRUE(sawExpected.load());
    EXPECT_EQ(std::filesystem::file_size(path), 200000u);
    // %C3%AF decodes to the two bytes of "ï" in UTF-8. The extended name wins over the plain one,
    // and nothing of the latter's path is left.
    EXPECT_EQ(result->suggestedFilename(), "na\xC3\xAFve.png");
    EXPECT_EQ(result->mimeType(), "image/png");
}

TEST_F(HttpClientTest, ASinkThatCannotBeWrittenEndsTheTransfer) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);  // writes now fail with EPIPE (SIGPIPE is ignored below)
    // Has to happen before the transfer: by default the first write to a pipe without a reader
    // would kill the whole test process instead of returning an error. The setting stays in force
    // for the process.
    std::signal(SIGPIPE, SIG_IGN);
    HttpRequest request = get("/download");
    // No progress callback: a sink may come without one.
    request.fileSink = platform::HttpFileSink{pipeEnds[1], nullptr};
    HttpResult result = client()->sendAndWait(request);
    ::close(pipeEnds[1]);
    ASSERT_FALSE(result.ok());
    // A failing sink has a kind of its own, so a caller can tell a local write error from a
    // network failure.
    EXPECT_EQ(result.error().kind, HttpError::Kind::sinkFailed);
}

TEST_F(HttpClientTest, CancellingAndDroppingTheClientEachCompleteOnceAsCancelled) {
    auto http = client();
    std::atomic<int> calls{0};
    std::atomic<int> cancelled{0};
    // Counts all completions and the cancelled ones separately, so a request that completed twice,
    // or with another error, would show.
    auto count = [&](HttpResult result) {
        ++calls;
        if (!result.ok() && result.error().kind == HttpError::Kind::cancelled) ++cancelled;
    };
    auto task = http->send(get("/hang"), count);
    http->send(get("/hang"), count);
    // Gives both requests time to get under way, so that running transfers are cancelled and not
    // just queued ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    task->cancel();
    // Cancelling again must not bring a second completion; the count of 2 below would become 3.
    task->cancel();
    http.reset();  // the second one is cancelled by the drop
    // Read right after the drop without any wait, so the client must have run both completions
    // before its destructor returned.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(cancelled.load(), 2);
}

TEST_F(HttpClientTest, ADropBeforeTheProxyLookupsAnswerStillCompletesEveryRequestBeforeItReturns) {
    // Each host is a new address, so each request first waits for its own
    // proxy lookup on a background queue; the client is dropped at once,
    // before those lookups can have answered.
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back("lookup" + std::to_string(i) + ".velmora.test");
    // One server whose certificate covers all sixteen names, lookup0 to lookup15, since the
    // fixture's own does not.
    HttpsFixtureServer hosts{names};
    hosts.server().Get("/hang", [&hosts](const httplib::Request&, httplib::Response& response) {
        hosts.waitUntilStopping();
        response.set_content("late", "text/plain");
    });
    hosts.start();
    platform::HttpSessionConfiguration configuration;
    configuration.caFile = hosts.caFile();
    for (const std::string& name : names) {
        // Leads each name to the one local port, so the requests need no DNS entry for these
        // hosts.
        configuration.connectTo.push_back(name + ":443:127.0.0.1:" + std::to_string(hosts.port()));
    }
    auto http = platform::makeLinuxHttpClient(configuration);
    // Shared with the completions: a completion that comes after the drop
    // (the fault) must not outlive what it counts into.
    struct Counts {
        std::atomic<int> calls{0};
        std::atomic<int> cancelled{0};
    };
    auto counts = std::make_shared<Counts>();
    for (const std::string& name : names) {
        HttpRequest request;
        request.url = "https://" + name + "/hang";
        // Captures the shared counts by value, so each completion keeps them alive by itself.
        http->send(request, [counts](HttpResult result) {
            ++counts->calls;
            if (!result.ok() && result.error().kind == HttpError::Kind::cancelled) ++counts->cancelled;
        });
    }
    http.reset();
    // There is no wait before this line: a request still pending when reset() returned would make
    // the count fall short of 16.
    EXPECT_EQ(counts->calls.load(), static_cast<int>(names.size()));
    EXPECT_EQ(counts->cancelled.load(), static_cast<int>(names.size()));
}

// A process may end while proxy lookups it started are still running on
// their worker (a quit right after a request, or this suite's own test
// processes). The end must be clean: no abort from a library loaded under
// a worker while the process tears its libraries down.
TEST(HttpClientExitTest, AProcessThatEndsWhileItsProxyLookupsRunExitsCleanly) {
    // Whether a lookup is still running at the exit depends on timing, so eight rounds give a bad
    // overlap more chances to show.
    for (int round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // The default configuration is enough, as no reply is expected: the child drops the
            // client at once.
            auto http = platform::makeLinuxHttpClient({});
            for (int i = 0; i < 8; ++i) {
                HttpRequest request;
                // Round and index make 64 different hosts, exit0-0 to exit7-7, so each request
                // asks for a name that has not been looked up before.
                request.url = "https://exit" + std::to_string(round) + "-" + std::to_string(i) + ".velmora.test/";
                http->send(request, [](HttpResult) {});
            }
            http.reset();
            // std::exit and not _exit, because the exit handlers and static destructors it runs
            // are what is tested. It also keeps the child from going on into the parent's part of
            // the loop.
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // An abort or a crash in the child ends it by a signal, which is reported here with its
        // number; the exit code is meaningful only after this check.
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the process ended on signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
}

TEST_F(HttpClientTest, HeadersWithLineBreaksAreRefusedBeforeAnythingIsSent) {
    HttpRequest request = get("/hello");
    // Sent as it stands, the value would end its own line and add a second header, "Injected:
    // yes".
    request.headers = {{"X-Name", "a\r\nInjected: yes"}};
    HttpResult result = client()->sendAndWait(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpError::Kind::transport);
    EXPECT_TRUE(seen().empty());
}

TEST_F(HttpClientTest, ACompletionMaySendTheNextRequestAndDropTheClient) {
    // A shared pointer to the client's shared pointer: the completions share the box, so one of
    // them can empty it and thereby drop the client for all holders at once.
    auto holder = std::make_shared<std::shared_ptr<platform::HttpClient>>(client());
    // Observes the client without keeping it alive, so the end of the test can tell whether it was
    // really destroyed.
    std::weak_ptr<platform::HttpClient> weak = *holder;
    std::promise<int> secondStatus;
    (*holder)->send(get("/hello"), [&, holder](HttpResult) {
        (*holder)->send(get("/hello"), [&, holder](HttpResult result) {
            // Read before the client goes. A failed request gives -1, so the promise is fulfilled
            // either way and the test does not hang.
            const int status = result.ok() ? result->status : -1;
            holder->reset();  // the last reference goes inside the client's own completion
            secondStatus.set_value(status);
        });
    });
    // Gives up the test's share of the box, not the client in it. From here on only the
    // completions keep the client alive.
    holder.reset();
    // Blocks until the second completion has run, which also keeps the promise, captured by
    // reference, alive for it.
    EXPECT_EQ(secondStatus.get_future().get(), 200);
    const auto until = std::chrono::steady_clock::now() + testing::kWaitBound;
    // The client may still be finishing on its own thread when the status arrives, so its end is
    // polled for up to kWaitBound instead of being expected at once.
    while (!weak.expired() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace velmora
