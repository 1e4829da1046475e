// A proxy named by the desktop on the real Chromium (here through the
// environment, as on a desktop that is neither GNOME's nor KDE's): "http:"
// and "https:" requests go through it, loopback hosts are reached directly,
// and no WebSocket of any page, frame or worker connects, neither through
// the proxy nor around it.
#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace velmora::testing
