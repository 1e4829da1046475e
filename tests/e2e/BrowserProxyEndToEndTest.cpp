// The agent browser of the real application, signed in, reaches the web the
// way the desktop's proxy settings say, as a Chromium a person starts on that
// desktop does: GNOME's settings (read through GSettings' keyfile backend in
// the test's own home) with a manual proxy written in the forms people write
// it, or with an automatic configuration script; KDE's "kioslaverc", manual
// and scripted; the environment's variables elsewhere. In each, a page of a
// name that is not loopback comes through a local logging proxy, and no
// WebSocket of any frame or worker reaches the probe site (which is on
// loopback, reached directly, so that nothing but the refusal itself keeps
// its sockets from connecting). A proxy that asks for a user name and
// password fails the pages it refuses, and is named once in the system log
// and in runtimeStatus.
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "BrowserPages.h"
#include "SignedInApp.h"
#include "support/ContextProbeSite.h"
#include "support/CountingProxy.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user's tab loads the proxied page, then the probe site.
constexpr char kPage[] = R"JS(
if (bound) {
  const token = bound.contextToken;
  out.navigated = await attempt(() => request('navigate', { contextToken: token, url: '@PROXIED@' }));
  out.proxied = !!(await waitState((s) => s.url === '@PROXIED@' && s.title === 'Proxied' && !s.loading));
  out.probing = await attempt(() => request('navigate', { contextToken: token, url: '@PROBE@' }));
  out.probed = !!(await waitState((s) => s.url === '@PROBE@' && s.title === 'page' && !s.loading));
}
)JS";

// The user's tab loads two pages through a proxy that asks for a sign-in,
// then the page asks for the runtime's status.
constexpr char kSignInPage[] = R"JS(
if (bound) {
  const token = bound.contextToken;
  for (const path of ['/proxied', '/proxied?again']) {
    const url = '@ORIGIN@' + path;
    out[path] = await attempt(() => request('navigate', { contextToken: token, url }));
    const failed = await waitState((s) => s.url === url && s.error === 'browser_navigation_failed' && !s.loading);
    out[path + ' failed'] = !!failed;
    out[path + ' title'] = failed ? failed.title : null;
  }
  out.status = await attempt(() => api.runtimeStatus());
}
)JS";

class BrowserProxyEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        site_.Get("/proxied", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<!doctype html><title>Proxied</title><p>through the proxy</p>", "text/html");
        });
        site_.Get("/proxy.pac", [this](const httplib::Request&, httplib::Response& r) {
            // The test's page names go through the proxy; everything else,
            // the account service included, directly.
            r.set_content("function FindProxyForURL(url, host) {"
                          " return dnsDomainIs(host, '.test') && host !== 'account.velmora.test'"
                          " ? 'PROXY 127.0.0.1:" + std::to_string(proxy_.port()) + "' : 'DIRECT'; }",
                          "application/x-ns-proxy-autoconfig");
        });
        port_ = site_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        probe_ = std::make_unique<testing::ContextProbeSite>(site(""), "http://localhost:" + std::to_string(port_));
        probe_->serveOn(site_);
        site_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(seenLock_);
            targets_.push_back(request.target);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The logging proxy relays one request per connection.
        site_.set_keep_alive_max_count(1);
        serving_ = std::thread([this] { site_.listen_after_bind(); });
    }

    void TearDown() override {
        if (serving_.joinable()) {
            site_.stop();
            serving_.join();
        }
        SignedInAppTest::TearDown();
    }

    std::string site(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    testing::ContextProbeSite::Seen probed() {
        std::lock_guard lock(seenLock_);
        return testing::ContextProbeSite::seen(targets_);
    }

    httplib::Server site_;
    std::thread serving_;
    int port_ = 0;
    testing::CountingProxy proxy_;
    std::unique_ptr<testing::ContextProbeSite> probe_;
    std::mutex seenLock_;
    std::vector<std::string> targets_;
};

TEST_F(BrowserProxyEndToEnd, PagesFollowEveryKindOfDesktopProxySettingAndNoSocketConnects) {
    const std::string proxyPort = std::to_string(proxy_.port());
    const std::string pac = site("/proxy.pac");
    const fs::path config = home() / "config";
    const fs::path keyfile = config / "glib-2.0" / "settings" / "keyfile";
    // Where Chromium reads KDE's settings: the usual place of XDG_CONFIG_HOME,
    // which Chromium does not consult for them.
    const fs::path kioslaverc = home() / ".config" / "kioslaverc";
    // GSettings' keyfile backend, in the home's configuration folder.
    const auto gnomeManual = [&](const std::string& host) {
        return "[system/proxy]\nmode='manual'\nignore-hosts=['account.velmora.test', 'localhost', '127.0.0.0/8']\n"
               "[system/proxy/http]\nhost='" + host + "'\nport=" + proxyPort + "\n";
    };
    const Files gnome = {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"GSETTINGS_BACKEND", "keyfile"}};
    const Files kde = {{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "5"}};
    struct Case {
        const char* label;
        Files environment;
        std::string keyfile;     // GNOME's settings; empty: none
        std::string kioslaverc;  // KDE's; empty: none
    } cases[] = {
        {"GNOME, the host written as a URL", gnome, gnomeManual("http://127.0.0.1"), ""},
        {"GNOME, the host with a trailing space", gnome, gnomeManual("127.0.0.1 "), ""},
        // A name of the loopback domain, which resolves without DNS.
        {"GNOME, an international host name", gnome, gnomeManual("прокси.localhost"), ""},
        {"GNOME, an automatic configuration script", gnome,
         "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac + "'\n", ""},
        {"KDE, a manual proxy", kde, "",
         "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 " + proxyPort +
             "\nNoProxyFor=account.velmora.test,localhost,127.0.0.1\n"},
        {"KDE, an automatic configuration script", kde, "",
         "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + pac + "\n"},
        {"the environment elsewhere",
         {{"XDG_CURRENT_DESKTOP", ""},
          {"http_proxy", "http://127.0.0.1:" + proxyPort},
          {"no_proxy", "account.velmora.test,localhost,127.0.0.1"}},
         "", ""},
    };

    const std::string probe = probe_->pageURL();
    const fs::path executable = makeBundle(
        {{"index.html",
          signedInPage(replaceAll(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + kPage, "@PROBE@",
                                             probe),
                                  "@PROXIED@", "http://proxied.test:" + std::to_string(port_) + "/proxied"))}},
        accountBundleFiles());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(keyfile);
        fs::remove(kioslaverc);
        if (!c.keyfile.empty()) {
            fs::create_directories(keyfile.parent_path());
            std::ofstream(keyfile) << c.keyfile;
        }
        if (!c.kioslaverc.empty()) {
            fs::create_directories(kioslaverc.parent_path());
            std::ofstream(kioslaverc) << c.kioslaverc;
        }
        {
            std::lock_guard lock(seenLock_);
            targets_.clear();
        }
        // Only the case's settings count.
        Files environment = {{"http_proxy", ""}, {"https_proxy", ""}, {"all_proxy", ""}, {"no_proxy", ""},
                             {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}, {"NO_PROXY", ""},
                             {"GSETTINGS_BACKEND", "memory"}, {"KDE_SESSION_VERSION", ""}};
        for (const auto& [name, value] : c.environment) environment[name] = value;
        const std::size_t before = proxy_.requests().size();
        launch(executable, {}, environment);
        const Json report = awaitReport(120s);
        const std::string proxied = "http://proxied.test:" + std::to_string(port_) + "/proxied";
        bool throughProxy = false;
        const auto requests = proxy_.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            throughProxy = throughProxy || (requests[i].method == "GET" && requests[i].target == proxied);
        }
        EXPECT_TRUE(throughProxy) << "the page did not come through the proxy";
        EXPECT_EQ(report["proxied"], true) << report.dump() << "\n" << app_->log();
        EXPECT_EQ(report["probed"], true) << report.dump();

        // Each context reports twice, the second time 1.5 s after it ran.
        EXPECT_TRUE(eventually([&] { return probed().missing.empty(); }, 90s))
            << "contexts that never told: " << Json(probed().missing).dump();
        const auto seen = probed();
        EXPECT_TRUE(seen.handshakes.empty()) << "handshakes that reached the site: " << Json(seen.handshakes).dump();
        for (const auto& [tag, rounds] : seen.reports) {
            if (auto failed = rounds.find(0); failed != rounds.end()) {
                ADD_FAILURE() << tag << " did not start: " << failed->second.at("failed");
            }
        }
        const auto atProxy = proxy_.requests();
        for (std::size_t i = before; i < atProxy.size(); ++i) {
            const auto& request = atProxy[i];
            EXPECT_FALSE(request.upgrade || request.target.find("/ws-") != std::string::npos)
                << "a socket at the proxy: " << request.method << " " << request.target;
        }
        ASSERT_TRUE(quitApp()) << app_->log();
    }
}

// Nobody can sign in to a proxy for the agent browser: its pages fail (no
// load waits on an answer nobody gives), and the proxy is named, once,
// however many pages it refused.
TEST_F(BrowserProxyEndToEnd, AProxyThatAsksForASignInFailsItsPagesAndIsNamedOnce) {
    proxy_.requireSignIn(true);
    const std::string proxy = "127.0.0.1:" + std::to_string(proxy_.port());
    const std::string origin = "http://proxied.test:" + std::to_string(port_);
    const fs::path executable = makeBundle(
        {{"index.html", signedInPage(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + kSignInPage,
                                                "@ORIGIN@", origin))}},
        accountBundleFiles());
    launch(executable, {},
           {{"XDG_CURRENT_DESKTOP", ""}, {"GSETTINGS_BACKEND", "memory"}, {"KDE_SESSION_VERSION", ""},
            {"http_proxy", "http://" + proxy}, {"https_proxy", ""}, {"all_proxy", ""},
            {"no_proxy", "account.velmora.test,localhost,127.0.0.1"}, {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""},
            {"ALL_PROXY", ""}, {"NO_PROXY", ""}, {"LD_PRELOAD", VELMORA_SYSLOG_TO_STDERR_PRELOAD}});
    const Json report = awaitReport(120s);
    const auto asked = [&](const std::string& target) {
        const auto requests = proxy_.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [&](const auto& request) { return request.method == "GET" && request.target == target; });
    };
    for (const std::string path : {"/proxied", "/proxied?again"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(report[path].contains("ok")) << report.dump();
        EXPECT_EQ(report[path + " failed"], true) << report.dump() << "\n" << app_->log();
        EXPECT_NE(report[path + " title"], "Proxy sign-in") << "the proxy's own page was shown";
        EXPECT_TRUE(asked(origin + path)) << "the page was not asked of the proxy";
    }
    EXPECT_EQ(report["status"]["ok"]["browserNotice"],
              (Json{{"code", "BROWSER_PROXY_SIGN_IN_UNSUPPORTED"}, {"proxy", proxy}}))
        << report["status"].dump();
    std::vector<std::string> named;
    std::istringstream output(app_->log());
    for (std::string line; std::getline(output, line);) {
        if (line.rfind("syslog: ", 0) == 0 && line.find("user name") != std::string::npos) named.push_back(line);
    }
    ASSERT_EQ(named.size(), 1u) << app_->log();
    EXPECT_NE(named[0].find(" " + proxy + " "), std::string::npos) << named[0];
    ASSERT_TRUE(quitApp()) << app_->log();
}

}  // namespace
}  // namespace velmora::e2e
