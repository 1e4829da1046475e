// The update network layer on the real HTTP client against a local HTTPS
// server (test authority, update hosts mapped to it by connect-to): the
// redirect rule, the byte limits, and the exclusive download file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/Url.h"
#include "platform/linux/LinuxHttpClient.h"
#include "support/HttpsFixtureServer.h"
#include "support/TempDir.h"
#include "support/WaitBound.h"
#include "updates/DesktopUpdateController.h"
#include "updates/URLSessionUpdateNetworking.h"
#include "updates/UpdatesTestSupport.h"

namespace velmora {
namespace {

using namespace testing;
using Case = updates::UpdateError::Case;
using Controller = DesktopUpdateController;
namespace fs = std::filesystem;

// Each test gets its own HTTPS server, client and temporary folder. SetUp registers the routes,
// starts the server and only then builds the network layer, because makeNetworking reads the
// server's port and authority file. The tests drive that layer through fetch, fetched and
// download, which fill in the request, or call networking_ directly when they need another host.
// The routes shape the replies a test needs: a chosen redirect, an exact size, a slow body, a
// silent one and one without end.
class UpdateNetworkingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& server = https_.server();
        server.Get("/final", [](const httplib::Request&, httplib::Response& r) { r.set_content("final", "text/plain"); });
        // The rest of the path is the encoded target, so a test can aim a redirect at any
        // location. The false argument keeps a plus sign a plus sign instead of turning it into a
        // space.
        server.Get(R"(/to/(.*))", [](const httplib::Request& q, httplib::Response& r) {
            r.set_redirect(httplib::detail::decode_url(q.matches[1], false), 302);
        });
        // /hop/N makes N + 1 redirects before the body arrives: /hop/2 goes to /hop/1, then
        // /hop/0, then /final, which is three.
        server.Get(R"(/hop/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
            const int left = std::stoi(q.matches[1]);
            r.set_redirect(left == 0 ? "/final" : "/hop/" + std::to_string(left - 1), 302);
        });
        // The body is exactly as long as the number in the path, so a test can sit right on a
        // limit or one byte past it.
        server.Get(R"(/bytes/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
            r.set_content(std::string(std::stoul(q.matches[1]), 'z'), "application/octet-stream");
        });
        // 64 blocks of 2 KiB, one every 50 ms: about 3 s, never silent for
        // long.
        server.Get("/throttled", [this](const httplib::Request&, httplib::Response& r) {
            // A chunked body carries no length up front, so the client learns its size only as the
            // blocks arrive.
            r.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                // The offset counts the bytes sent so far. After 64 blocks it is 131072, and
                // done() then ends the body properly; without it the client could not tell a whole
                // file from a broken one.
                if (offset >= kThrottledBytes) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const std::string block(2048, 't');
                sink.write(block.data(), block.size());
                // False ends the stream once the server is stopping, so a handler does not keep
                // sending after its test is over.
                return !https_.stopping();
            });
        });
        // A first block, then silence until the server stops.
        server.Get("/stalls", [this](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                // The provider is called again after each block: the first call has offset 0 and
                // sends 16384 bytes, the second has offset 16384 and falls through to the wait.
                if (offset == 0) {
                    const std::string block(16'384, 's');
                    sink.write(block.data(), block.size());
                    return true;
                }
                https_.waitUntilStopping();
                return false;
            });
        });
        // done() is never called and no length is announced, so it is up to the client to end this
        // transfer, by its byte limit or by a cancel.
        server.Get("/endless", [this](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                const std::string block(16'384, 'e');
                sink.write(block.data(), block.size());
                // The pause holds the rate to about 3 MB a second at most, which keeps a limit of
                // 1'000'000'000 bytes some five minutes away.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return !https_.stopping();
            });
        });
        https_.start();
        networking_ = makeNetworking();
    }

    // A network layer on a new client whose update hosts lead to the server
    // and whose "silent.example.com" leads to `silentPort`.
    std::shared_ptr<updates::URLSessionUpdateNetworking> makeNetworking(double timeout = 30, int silentPort = 0) {
        platform::HttpSessionConfiguration configuration;
        // The server's certificate comes from the test authority, so the client has to be given
        // that authority for the TLS handshake to pass.
        configuration.caFile = https_.caFile();
        const std::string port = std::to_string(https_.port());
        // Each entry reads host:port:address:port. The URL keeps its own host and port, which the
        // redirect rule judges, while the socket goes to the local server. The refused hosts and
        // ports are mapped too, so a refusal in a test comes from the rule and not from an
        // unreachable host.
        for (const char* host : {"updates.example.com:443", "updates.example.com:8443", "other.example.com:443"}) {
            configuration.connectTo.push_back(std::string(host) + ":127.0.0.1:" + port);
        }
        // Port 0 means that the test has no silent peer, and the host is then left unmapped.
        if (silentPort) configuration.connectTo.push_back("silent.example.com:443:127.0.0.1:" + std::to_string(silentPort));
        return std::make_shared<updates::URLSessionUpdateNetworking>(platform::makeLinuxHttpClient(configuration), timeout);
    }

    // 131072 bytes, used both by the /throttled route to know when to stop and by the stall test
    // to check that the file is whole.
    static constexpr std::size_t kThrottledBytes = 64 * 2048;

    // The default limit is 1 MiB, far above the short bodies of the redirect rows, so size plays
    // no part in them.
    updates::UpdateResult<std::pair<updates::UpdateResponse, std::string>> fetch(const std::string& url,
                                                                                std::int64_t limit = 1 << 20) {
        updates::UpdateRequest request;
        request.url = url;
        return networking_->fetch(request, limit);
    }

    // The fetch, then the response check against the update host.
    std::string fetched(const std::string& url) {
        auto result = fetch(url);
        // Bodies and error names come back as one string, so a table row can expect either with a
        // single comparison.
        if (!result) return std::string(result.error().name());
        // A reply that arrived may still be refused here, so an error name can come from the
        // transfer or from this check.
        if (auto valid = Controller::validate(result->first, "updates.example.com"); !valid) {
            return std::string(valid.error().name());
        }
        return result->second;
    }

    // Takes only a path and always asks the update host. A test that needs another host or its own
    // time-out builds the request itself.
    updates::UpdateResult<updates::UpdateResponse> download(const std::string& path, const fs::path& to,
                                                            std::int64_t limit, updates::UpdateCancellation* cancel = nullptr,
                                                            updates::UpdateProgress progress = nullptr) {
        updates::UpdateRequest request;
        request.url = "https://updates.example.com" + path;
        return networking_->download(request, to, limit, cancel, std::move(progress));
    }

    // Members are destroyed in reverse order, so the fixture lets go of its client before the
    // server goes away. Keep the server declared first.
    HttpsFixtureServer https_{{"updates.example.com", "other.example.com"}};
    std::shared_ptr<updates::URLSessionUpdateNetworking> networking_;
    TempDir folder_;
};

// A row that expects "final" shows that the redirect was followed to its end; the other rows tell
// a refused target from a chain that is too long by the error's name.
TEST_F(UpdateNetworkingTest, RedirectsStayOnTheFirstOrigin) {
    const std::string base = "https://updates.example.com";
    // The location is encoded so that its own slashes and colons travel as one piece of the path;
    // the /to/ route decodes it again.
    auto to = [&](const std::string& location) { return base + "/to/" + Url::percentEncoded(location); };
    struct Row {
        const char* what;
        std::string url;
        std::string expected;
    };
    // The hop rows sit on both sides of the limit: /hop/15 makes 16 redirects and passes, /hop/16
    // makes 17 and ends as downloadFailed, not as invalidResponse like the refused targets.
    const Row rows[] = {
        {"no redirect", base + "/final", "final"},
        {"same host, explicit port, other case", to("https://UPDATES.EXAMPLE.COM:443/final"), "final"},
        {"relative", to("/final"), "final"},
        {"plain http", to("http://updates.example.com/final"), "invalidResponse"},
        {"another host", to("https://other.example.com/final"), "invalidResponse"},
        {"a user name", to("https://me@updates.example.com/final"), "invalidResponse"},
        {"port 8443", to("https://updates.example.com:8443/final"), "invalidResponse"},
        {"16 hops", base + "/hop/15", "final"},
        {"17 hops", base + "/hop/16", "downloadFailed"},
        // Every hop is judged against the first URL: from port 8443 even the
        // same host and port is refused.
        {"first on port 8443", "https://updates.example.com:8443/to/" + Url::percentEncoded("https://updates.example.com:8443/final"),
         "invalidResponse"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide those after it.
    for (const Row& row : rows) EXPECT_EQ(fetched(row.url), row.expected) << row.what;

    // The rule by itself, without a server: letter case, an explicit 443 and the path do not
    // matter, but port 8443 fails even against itself, and so does a URL with credentials.
    EXPECT_TRUE(Controller::isSameHTTPSOrigin("https://a.example.com/x", "https://A.EXAMPLE.COM:443/y"));
    EXPECT_FALSE(Controller::isSameHTTPSOrigin("https://a.example.com:8443/", "https://a.example.com:8443/"));
    EXPECT_FALSE(Controller::isSameHTTPSOrigin("https://a.example.com/", "https://u:p@a.example.com/"));
}

TEST_F(UpdateNetworkingTest, FetchLimits) {
    const std::string url = "https://updates.example.com/bytes/";
    // A limit of zero refuses even an empty body. The download test below shows the opposite for
    // files, where zero bytes fit a limit of zero.
    auto zero = fetch(url + "0", 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), Case::responseTooLarge);
    // The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not.
    auto exact = fetch(url + "1000", 1000);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->second.size(), 1000u);
    auto over = fetch(url + "1001", 1000);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), Case::responseTooLarge);
    // No length is announced here, so the limit has to act on the bytes received: six blocks make
    // 98304, and the seventh brings 114688, past 100000.
    auto endless = fetch("https://updates.example.com/endless", 100'000);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().kind(), Case::responseTooLarge);

    updates::UpdateRequest request;
    // This host has no connect-to entry, so it does not lead to the test server. The error must
    // keep the client's own code in its cause.
    request.url = "https://nowhere.example.com/feed.json";
    auto unreachable = networking_->fetch(request, 1000);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), Case::downloadFailed);
    EXPECT_NE(unreachable.error().cause().networkCode, 0);
}

TEST_F(UpdateNetworkingTest, DownloadsIntoANewPrivateFile) {
    const fs::path version = folder_.path() / "staging" / "b" / "1.2.0-abc";
    // Missing folders are made 0700; progress follows the body.
    std::uint64_t seen = 0;
    // The limit equals the body's size, which must still pass. The callback keeps the last count
    // it was given, so the final report has to cover the whole body.
    auto done = download("/bytes/300000", version / "a.zip", 300'000, nullptr,
                         [&](std::uint64_t received, std::optional<std::uint64_t>) { seen = received; });
    ASSERT_TRUE(done) << done.error().description();
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(fs::file_size(version / "a.zip"), 300'000u);
    EXPECT_EQ(seen, 300'000u);
    EXPECT_EQ(modeOf(version), 0700u);
    EXPECT_EQ(modeOf(version / "a.zip"), 0600u);

    // One byte over the limit: refused, and no file stays.
    auto over = download("/bytes/1001", version / "b.zip", 1000);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), Case::artifactTooLarge);
    EXPECT_FALSE(fs::exists(version / "b.zip"));
    // Nothing to receive is still a success and leaves an empty file behind.
    auto empty = download("/bytes/0", version / "c.zip", 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(fs::file_size(version / "c.zip"), 0u);

    // An existing name is never replaced or written through.
    writeText(version / "d.zip", "mine");
    auto exists = download("/bytes/10", version / "d.zip", 100);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error(), updates::UpdateError::downloadFailed("The update destination already exists or is unsafe."));
    // Four bytes is the length of "mine"; a download written into the file would have made it ten.
    EXPECT_EQ(fs::file_size(version / "d.zip"), 4u);
    // The link points at nothing. Opening it in the ordinary way would create "target" through the
    // link, so the check below looks for that file.
    fs::create_symlink(folder_.path() / "target", version / "e.zip");
    auto linked = download("/bytes/10", version / "e.zip", 100);
    ASSERT_FALSE(linked);
    EXPECT_FALSE(fs::exists(folder_.path() / "target"));

    // A shared folder, and a link on the way.
    const fs::path shared = folder_.path() / "shared";
    fs::create_directories(shared);
    // Set explicitly, because the mode that create_directories gives depends on the umask. A
    // folder that is already there and open to others is refused, not tightened.
    fs::permissions(shared, fs::perms(0755));
    auto open = download("/bytes/10", shared / "a.zip", 100);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(),
              updates::UpdateError::downloadFailed("The update staging directory must be a private owner-only directory."));
    // The link leads to the staging folder that the first download made private, so only the link
    // itself can be the reason for the refusal. No "x" may appear behind it either.
    fs::create_directory_symlink(folder_.path() / "staging", folder_.path() / "link");
    auto through = download("/bytes/10", folder_.path() / "link" / "x" / "a.zip", 100);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(), updates::UpdateError::downloadFailed("The update staging path contains a symbolic link."));
    EXPECT_FALSE(fs::exists(folder_.path() / "staging" / "x"));
    // The handle maker is called directly, with no request involved. The second path would
    // normalise to /a.zip, but a path with ".." is refused as it stands.
    for (const char* bad : {"relative/a.zip", "/tmp/../a.zip"}) {
        auto refused = Controller::makeExclusiveDownloadHandle(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), updates::UpdateError::downloadFailed("The update destination path is invalid."));
    }
}

TEST_F(UpdateNetworkingTest, CancelledDownloadStopsAndRemovesItsFile) {
    const fs::path file = folder_.path() / "staging" / "endless.zip";
    updates::UpdateCancellation cancellation;
    // Set by the progress callback, so the cancel comes while the body is moving and not before
    // the transfer has begun.
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        const auto until = std::chrono::steady_clock::now() + testing::kWaitBound;
        // The wait ends in one of three ways: progress was seen, the download returned early, or
        // the time bound ran out. The last two keep the thread from waiting forever when no
        // progress comes.
        while (!started && !returned && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Runs whichever way the wait ended, since an endless download that reports no progress
        // must still be stopped.
        cancellation.cancel();
    });
    auto result = download("/endless", file, 1'000'000'000, &cancellation,
                           [&](std::uint64_t, std::optional<std::uint64_t>) { started = true; });
    // Must come before the join: if the download failed without progress, this is what lets the
    // thread finish at once.
    returned = true;
    canceller.join();
    // Without this check, a cancel that came only after the time bound would look like a proper
    // cancel during the transfer.
    EXPECT_TRUE(started) << "the download never got going";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), updates::UpdateError::downloadFailed("The operation was cancelled."));
    EXPECT_FALSE(fs::exists(file));
}

// A download is bounded by its stalls, never by its length in time: with
// the intervals shrunk (a 0.5 s session time-out, so 2 s for a whole fetch;
// 1 s of silence), a download that takes about 3 s but keeps moving arrives
// whole, while one that falls silent, or a peer that never answers the TLS
// handshake, ends with a time-out.
TEST_F(UpdateNetworkingTest, DownloadsEndOnStallsNotOnTheirLength) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one at bind; getsockname then tells which, and
    // makeNetworking maps the silent host to it.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The system completes the TCP connection from the backlog although accept is never called, so
    // the client connects and then waits in the TLS handshake.
    ASSERT_EQ(::listen(silent, 4), 0);  // connections are taken, never answered
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto networking = makeNetworking(0.5, ntohs(address.sin_port));
    auto request = [](const std::string& url) {
        updates::UpdateRequest r;
        r.url = url;
        r.timeoutSeconds = 1;
        return r;
    };
    const fs::path folder = folder_.path() / "staging";

    const auto started = std::chrono::steady_clock::now();
    auto slow = networking->download(request("https://updates.example.com/throttled"), folder / "slow.zip", 1 << 20);
    ASSERT_TRUE(slow) << slow.error().description();
    // The server sleeps at least 64 times 50 ms, or 3.2 s. Passing 2 s shows that the download
    // outlived the bound that ends a whole fetch.
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(fs::file_size(folder / "slow.zip"), kThrottledBytes);

    // A manifest fetch keeps its bound on the whole exchange.
    auto fetched = networking->fetch(request("https://updates.example.com/throttled"), 1 << 20);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().cause().networkCode, platform::HttpError::kTimedOut);

    // The first URL falls silent after 16384 bytes, the second before any HTTP is spoken. Both
    // must report the time-out and leave no file, not even the part already received.
    for (const char* url : {"https://updates.example.com/stalls", "https://silent.example.com/a.zip"}) {
        const fs::path file = folder / (std::string(url).ends_with("stalls") ? "stalled.zip" : "silent.zip");
        auto stalled = networking->download(request(url), file, 1 << 20);
        ASSERT_FALSE(stalled) << url;
        EXPECT_EQ(stalled.error().kind(), Case::downloadFailed) << url;
        EXPECT_EQ(stalled.error().cause().networkCode, platform::HttpError::kTimedOut) << url;
        EXPECT_FALSE(fs::exists(file)) << url;
    }
    ::close(silent);
}

}  // namespace
}  // namespace velmora
