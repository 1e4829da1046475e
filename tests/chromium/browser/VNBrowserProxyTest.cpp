// A proxy named by the desktop on the real Chromium (here through the
// environment, as on a desktop that is neither GNOME's nor KDE's): "http:"
// and "https:" requests go through it, loopback hosts are reached directly,
// and no WebSocket of any page, frame or worker connects, neither through
// the proxy nor around it. A proxy that asks for a sign-in fails its pages
// and is named once; a site's own sign-in challenge is left as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/SystemLog.h"

#include "ChromiumTestSupport.h"
#include "support/ContextProbeSite.h"
#include "support/CountingProxy.h"

namespace velmora::testing {
namespace {

class VNBrowserProxyTest : public ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        // Chromium reads the settings of the environment it is started in.
        const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
        for (const auto& [name, value] : {std::pair{"http_proxy", proxy.c_str()}, {"https_proxy", proxy.c_str()},
                                          {"XDG_CURRENT_DESKTOP", ""}, {"all_proxy", ""}, {"no_proxy", ""}}) {
            if (const char* was = std::getenv(name)) saved_.emplace_back(name, was);
            ::setenv(name, value, 1);
        }
    }
    void TearDown() override {
        ChromiumTest::TearDown();
        for (const char* name : {"http_proxy", "https_proxy", "XDG_CURRENT_DESKTOP", "all_proxy", "no_proxy"}) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    // What reached the proxy that a WebSocket to the test's server would
    // have sent: a tunnel to the server's port (under any name), a request
    // asking for an upgrade, or one for a socket's path. (Chromium's own
    // requests to its vendor's services come through the proxy as well.)
    std::vector<std::string> socketsAtProxy() {
        const std::string port = ":" + std::to_string(server().port());
        std::vector<std::string> out;
        for (const auto& request : proxy_.requests()) {
            const bool socket = request.method == "CONNECT"
                                    ? request.target.ends_with(port)
                                    : request.upgrade || request.target.find("/ws-") != std::string::npos;
            if (socket) out.push_back(request.method + " " + request.target);
        }
        return out;
    }

    // Outlives the browser (fixture members go after TearDown).
    CountingProxy proxy_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(VNBrowserProxyTest, NoContextConnectsASocketBesideTheDesktopProxy) {
    expectNoContextConnectsASocket(ContextProbeSite(server().url(""), server().otherSiteURL("")), "proxy/probe");
    EXPECT_TRUE(socketsAtProxy().empty()) << json::write(Json(socketsAtProxy())).value_or("");
    const std::string site = ":" + std::to_string(server().port()) + "/";
    for (const auto& request : proxy_.requests()) {
        EXPECT_EQ(request.target.find(site), std::string::npos) << "loopback through the proxy: " << request.target;
    }
}

TEST_F(VNBrowserProxyTest, PagesGoThroughTheDesktopProxy) {
    RecordingServer& server = this->server();
    const std::string port = std::to_string(server.port());
    const std::string origin = "http://proxied.test:" + port;
    // Opens sockets to its own name and to loopback ones, and tells how each
    // ended.
    const std::string open =
        "const open = (url, tag, tell) => { try { const s = new WebSocket(url);"
        " s.onopen = () => tell('open ' + tag); s.onerror = () => tell('refused ' + tag); }"
        " catch (e) { tell('threw ' + tag); } };"
        "const openAll = (from, tell) => {"
        " open('ws://proxied.test:" + port + "/ws-' + from, from + ' to its own name', tell);"
        " open('wss://proxied.test:" + port + "/ws-' + from + '-secure', from + ' over TLS', tell);"
        " open('ws://localhost:" + port + "/ws-' + from + '-loopback', from + ' to loopback', tell); };";
    server.page("/proxied",
                "<title>proxied</title><script>window.outcomes = []; const tell = (m) => outcomes.push(m);" + open +
                    "openAll('page', tell);"
                    "new Worker('/proxied-worker.js').onmessage = (e) => tell(e.data);"
                    "fetch('https://secure.test/over-tls', { mode: 'no-cors' }).catch(() => {});"
                    "</script>");
    server.on("/proxied-worker.js", [open](const RecordingServer::Request&) {
        return RecordingServer::Reply{200, "text/javascript", open + "openAll('worker', (m) => postMessage(m));", {},
                                      0};
    });

    StateLog log;
    auto view = makeView("proxy/pages", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(origin + "/proxied").ok());
    waitLoaded(log, origin + "/proxied");
    EXPECT_TRUE(proxy_.forwarded(origin + "/proxied"));
    bool named = false;
    for (const auto& request : server.requests()) {
        named = named || (request.path == "/proxied" && request.host == "proxied.test:" + port);
    }
    EXPECT_TRUE(named) << "the page came through the proxy, for its own name";

    std::vector<std::string> outcomes;
    ASSERT_TRUE(eventually([&] {
        const auto value = evaluate(*view, "JSON.stringify(window.outcomes || [])");
        const auto parsed = value && value->is_string() ? json::parse(value->get<std::string>()) : std::nullopt;
        outcomes.clear();
        if (parsed && parsed->is_array()) {
            for (const auto& outcome : *parsed) outcomes.push_back(outcome.get<std::string>());
        }
        return outcomes.size() == 6;
    })) << json::write(Json(outcomes)).value_or("");
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"refused page over TLS", "refused page to its own name",
                                                  "refused page to loopback", "refused worker over TLS",
                                                  "refused worker to its own name", "refused worker to loopback"}));
    EXPECT_TRUE(proxy_.forwarded(origin + "/proxied-worker.js"));

    // "https:" goes through the proxy too (which refuses the tunnel).
    EXPECT_TRUE(eventually([&] {
        for (const auto& request : proxy_.requests()) {
            if (request.method == "CONNECT" && request.target == "secure.test:443") return true;
        }
        return false;
    })) << "no tunnel for an https request";
    EXPECT_TRUE(socketsAtProxy().empty()) << json::write(Json(socketsAtProxy())).value_or("");
    for (const auto& request : server.requests()) {
        EXPECT_NE(request.path.rfind("/ws-", 0), 0u) << "a socket's handshake reached the server: " << request.path;
    }
}

// Nobody can sign in to a proxy for the headless browser: its pages fail as
// they would without a word, and the proxy is named once in the system log
// and in the engine's notice, however often it asks. A site's own challenge
// fails its page just the same and is named nowhere.
TEST_F(VNBrowserProxyTest, AProxyThatAsksForASignInIsNamedOnceAndItsPagesFail) {
    RecordingServer& server = this->server();
    const std::string port = std::to_string(server.port());
    server.page("/open", "<title>open</title>");
    server.on("/signed", [](const RecordingServer::Request&) {
        return RecordingServer::Reply{401, "text/html", "<title>site sign-in</title>", {{"WWW-Authenticate", "Basic realm=\"site\""}}, 0};
    });
    std::mutex lock;
    std::vector<std::string> logged;
    setSystemLogSink([&](LogLevel, std::string_view line) {
        std::lock_guard held(lock);
        logged.emplace_back(line);
    });
    struct Case {
        const char* label;
        bool proxySignIn;
        std::string url;
    } cases[] = {
        {"a proxy's sign-in", true, "http://proxied.test:" + port + "/open"},
        {"the same proxy again, for another name", true, "http://other.test:" + port + "/open"},
        {"the proxy's tunnel", true, "https://secure.test/open"},
        {"a site's sign-in, reached directly", false, server.url("/signed")},
        {"a site's sign-in, through the proxy", false, "http://proxied.test:" + port + "/signed"},
    };
    StateLog log;
    auto view = makeView("proxy/sign-in", log);
    ASSERT_TRUE(view);
    EXPECT_EQ(runtime().notice(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        proxy_.requireSignIn(c.proxySignIn);
        ASSERT_TRUE(view->navigate(c.url).ok());
        ASSERT_TRUE(eventually([&] { return log.errorCode().has_value() && !log.loading(); }))
            << json::write(log.state()).value_or("");
        const Json* error = json::object(log.state(), "error");
        EXPECT_EQ(json::string(*error, "message"), "net::ERR_INVALID_AUTH_CREDENTIALS");
        EXPECT_EQ(log.url(), c.url);
        EXPECT_NE(json::string(log.state(), "title"), "site sign-in") << "the challenge's own page was shown";
        // The view goes on: a page through the proxy loads once it stops asking.
        proxy_.requireSignIn(false);
        const std::string after = "http://proxied.test:" + port + "/open?after";
        ASSERT_TRUE(view->navigate(after).ok());
        waitLoaded(log, after);
        EXPECT_FALSE(log.errorCode());
    }
    setSystemLogSink(nullptr);
    const std::string named = "127.0.0.1:" + std::to_string(proxy_.port());
    EXPECT_EQ(runtime().notice(), (Json{{"code", "BROWSER_PROXY_SIGN_IN_UNSUPPORTED"}, {"proxy", named}}));
    std::vector<std::string> aboutSignIn;
    for (const std::string& line : logged) {
        if (line.find("user name") != std::string::npos) aboutSignIn.push_back(line);
    }
    ASSERT_EQ(aboutSignIn.size(), 1u) << json::write(Json(logged)).value_or("");
    EXPECT_NE(aboutSignIn[0].find(" " + named + " "), std::string::npos) << aboutSignIn[0];
}

}  // namespace
}  // namespace velmora::testing
