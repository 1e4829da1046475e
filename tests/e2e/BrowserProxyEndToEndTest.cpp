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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "BrowserPages.h"
#include "LoopbackSite.h"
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

// A site on 127.0.0.1 with the proxied page, the probe site's pages and an
// automatic configuration script, and a logging proxy beside it: what one
// start of the application reaches. It records every request that reaches
// the site, answered or not (a WebSocket's handshake is a request like any
// other here).
class ProxiedSite {
public:
    ProxiedSite() {
        site_.server.Get("/proxied", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<!doctype html><title>Proxied</title><p>through the proxy</p>", "text/html");
        });
        site_.server.Get("/proxy.pac", [this](const httplib::Request&, httplib::Response& r) {
            // The test's page names go through the proxy; everything else,
            // the account service included, directly.
            r.set_content("function FindProxyForURL(url, host) {"
                          " return dnsDomainIs(host, '.test') && host !== 'account.velmora.test'"
                          " ? 'PROXY 127.0.0.1:" + std::to_string(proxy_.port()) + "' : 'DIRECT'; }",
                          "application/x-ns-proxy-autoconfig");
        });
        if (!site_.bind()) throw std::runtime_error("the site found no port on 127.0.0.1");
        probe_ = std::make_unique<testing::ContextProbeSite>(site(""), site_.url("", "localhost"));
        probe_->serveOn(site_.server);
        site_.server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(seenLock_);
            targets_.push_back(request.target);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The logging proxy relays one request per connection.
        site_.server.set_keep_alive_max_count(1);
        if (!site_.start()) throw std::runtime_error("the site did not start serving");
    }

    std::string site(const std::string& path) const { return site_.url(path); }
    // The site under a name that is not loopback's, reached through a proxy.
    std::string proxied(const std::string& path) const { return site_.url(path, "proxied.test"); }
    std::string probePage() const { return probe_->pageURL(); }
    testing::ContextProbeSite::Seen probed() {
        std::lock_guard lock(seenLock_);
        return testing::ContextProbeSite::seen(targets_);
    }
    testing::CountingProxy& proxy() { return proxy_; }

private:
    testing::CountingProxy proxy_;
    std::unique_ptr<testing::ContextProbeSite> probe_;
    std::mutex seenLock_;
    std::vector<std::string> targets_;
    // Last: it stops first, before what its routes use.
    LoopbackSite site_;
};

class BrowserProxyEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        site_ = std::make_unique<ProxiedSite>();
    }

    void TearDown() override {
        site_.reset();
        SignedInAppTest::TearDown();
    }

    std::unique_ptr<ProxiedSite> site_;
};

// Only a case's own settings count: every proxy variable is cleared unless
// the case sets it.
const std::map<std::string, std::string> kNoProxySettings = {
    {"http_proxy", ""}, {"https_proxy", ""}, {"all_proxy", ""}, {"no_proxy", ""},
    {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}, {"NO_PROXY", ""},
    {"GSETTINGS_BACKEND", "memory"}, {"KDE_SESSION_VERSION", ""}};

// Each kind of setting is read by Chromium when it starts, from the
// environment the application was started in: every case is a start of its
// own. The starts do not depend on each other (each has its own home, site,
// proxy and report server), and most of a start is spent waiting on its
// Chromium and its pages, so several run side by side.
TEST_F(BrowserProxyEndToEnd, PagesFollowEveryKindOfDesktopProxySettingAndNoSocketConnects) {
    // Seven starts, four at a time: within the longer TIMEOUT of its target.
    const Files gnome = {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"GSETTINGS_BACKEND", "keyfile"}};
    const Files kde = {{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "5"}};
    // A case's settings, written for the proxy and site of its own start.
    struct Case {
        const char* label;
        Files environment;
        // GNOME's settings (GSettings' keyfile backend, in the home's
        // configuration folder) from the proxy's port and the script's
        // address; empty: none.
        std::function<std::string(const std::string& proxyPort, const std::string& pac)> keyfile;
        // KDE's "kioslaverc", likewise; empty: none.
        std::function<std::string(const std::string& proxyPort, const std::string& pac)> kioslaverc;
    };
    const auto gnomeManual = [](const std::string& host) {
        return [host](const std::string& proxyPort, const std::string&) {
            return "[system/proxy]\nmode='manual'\nignore-hosts=['account.velmora.test', 'localhost', '127.0.0.0/8']\n"
                   "[system/proxy/http]\nhost='" + host + "'\nport=" + proxyPort + "\n";
        };
    };
    const Case cases[] = {
        {"GNOME, the host written as a URL", gnome, gnomeManual("http://127.0.0.1"), {}},
        {"GNOME, the host with a trailing space", gnome, gnomeManual("127.0.0.1 "), {}},
        // A name of the loopback domain, which resolves without DNS.
        {"GNOME, an international host name", gnome, gnomeManual("прокси.localhost"), {}},
        {"GNOME, an automatic configuration script", gnome,
         [](const std::string&, const std::string& pac) {
             return "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac + "'\n";
         },
         {}},
        {"KDE, a manual proxy", kde, {},
         [](const std::string& proxyPort, const std::string&) {
             return "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 " + proxyPort +
                    "\nNoProxyFor=account.velmora.test,localhost,127.0.0.1\n";
         }},
        {"KDE, an automatic configuration script", kde, {},
         [](const std::string&, const std::string& pac) {
             return "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + pac + "\n";
         }},
        {"the environment elsewhere",
         {{"XDG_CURRENT_DESKTOP", ""}, {"http_proxy", "@PROXY@"}, {"no_proxy", "account.velmora.test,localhost,127.0.0.1"}},
         {},
         {}},
    };

    // One start: its folder (home and bundle) inside the test's, its site
    // and proxy, the server its page reports to, and the application.
    struct Start {
        const Case& c;
        testing::TempDir folder;
        ProxiedSite site;
        ReportServer server;
        std::unique_ptr<AppProcess> app;
        std::size_t proxyRequestsBefore = 0;
        Start(const Case& c, const fs::path& parent) : c(c), folder(parent) {}
    };
    const auto launchCase = [&](const Case& c) {
        auto start = std::make_unique<Start>(c, temp_.path());
        const fs::path home = start->folder / "home";
        const std::string proxyPort = std::to_string(start->site.proxy().port());
        const std::string pac = start->site.site("/proxy.pac");
        if (c.keyfile) {
            start->folder.write("home/config/glib-2.0/settings/keyfile", c.keyfile(proxyPort, pac));
        }
        // Where Chromium reads KDE's settings: the usual place of
        // XDG_CONFIG_HOME, which Chromium does not consult for them.
        if (c.kioslaverc) start->folder.write("home/.config/kioslaverc", c.kioslaverc(proxyPort, pac));
        const std::string page = replaceAll(
            replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + kPage, "@PROBE@", start->site.probePage()),
            "@PROXIED@", start->site.proxied("/proxied"));
        const fs::path executable =
            makeTestBundle(start->folder, withOrigin({{"index.html", signedInPage(page)}}, start->server.origin()),
                           withOrigin(accountBundleFiles(), start->server.origin()));
        Files environment = isolatedHome(home);
        for (const auto& [name, value] : environment_) environment[name] = value;
        for (const auto& [name, value] : kNoProxySettings) environment[name] = value;
        for (const auto& [name, value] : c.environment) {
            environment[name] = replaceAll(value, "@PROXY@", "http://127.0.0.1:" + proxyPort);
        }
        start->proxyRequestsBefore = start->site.proxy().requests().size();
        start->app = std::make_unique<AppProcess>(executable, start->folder / "app.log", environment);
        return start;
    };
    const auto check = [&](Start& start) {
        SCOPED_TRACE(start.c.label);
        AppProcess& app = *start.app;
        const auto report = start.server.takeReport(left());
        ASSERT_TRUE(report.has_value()) << "The page sent no report. It was last waiting for: "
                                        << start.server.lastProgress() << "\nApplication output:\n" << app.log()
                                        << "\nIts stacks:\n" << app.stacks();
        const std::string proxied = start.site.proxied("/proxied");
        bool throughProxy = false;
        const auto requests = start.site.proxy().requests();
        for (std::size_t i = start.proxyRequestsBefore; i < requests.size(); ++i) {
            throughProxy = throughProxy || (requests[i].method == "GET" && requests[i].target == proxied);
        }
        EXPECT_TRUE(throughProxy) << "the page did not come through the proxy";
        EXPECT_EQ((*report)["proxied"], true) << report->dump() << "\n" << app.log();
        EXPECT_EQ((*report)["probed"], true) << report->dump();

        // Each context reports twice, the second time 1.5 s after it ran.
        EXPECT_TRUE(eventually([&] { return start.site.probed().missing.empty(); }, left()))
            << "contexts that never told: " << start.site.probed().missingDescribed;
        const auto seen = start.site.probed();
        EXPECT_TRUE(seen.handshakes.empty()) << "handshakes that reached the site: " << Json(seen.handshakes).dump();
        for (const auto& [tag, rounds] : seen.reports) {
            if (auto failed = rounds.find(0); failed != rounds.end()) {
                ADD_FAILURE() << tag << " did not start: " << failed->second.at("failed");
            }
        }
        const auto atProxy = start.site.proxy().requests();
        for (std::size_t i = start.proxyRequestsBefore; i < atProxy.size(); ++i) {
            const auto& request = atProxy[i];
            EXPECT_FALSE(request.upgrade || request.target.find("/ws-") != std::string::npos)
                << "a socket at the proxy: " << request.method << " " << request.target;
        }
        const auto status = app.stop();
        EXPECT_EQ(status, 0) << "Quit status " << status.value_or(-1) << ". Output:\n" << app.log();
    };

    // Up to four starts at once: a start's own work is a few seconds of
    // CPU, its Chromium and pages wait on each other for the rest.
    constexpr std::size_t kAtOnce = 4;
    const std::size_t count = std::size(cases);
    for (std::size_t first = 0; first < count; first += kAtOnce) {
        std::vector<std::unique_ptr<Start>> starts;
        for (std::size_t i = first; i < std::min(count, first + kAtOnce); ++i) starts.push_back(launchCase(cases[i]));
        for (auto& start : starts) check(*start);
    }
}

// Nobody can sign in to a proxy for the agent browser: its pages fail (no
// load waits on an answer nobody gives), and the proxy is named, once,
// however many pages it refused.
TEST_F(BrowserProxyEndToEnd, AProxyThatAsksForASignInFailsItsPagesAndIsNamedOnce) {
    site_->proxy().requireSignIn(true);
    const std::string proxy = "127.0.0.1:" + std::to_string(site_->proxy().port());
    const std::string origin = site_->proxied("");
    const fs::path executable = makeBundle(
        {{"index.html", signedInPage(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + kSignInPage,
                                                "@ORIGIN@", origin))}},
        accountBundleFiles());
    launch(executable, {},
           {{"XDG_CURRENT_DESKTOP", ""}, {"GSETTINGS_BACKEND", "memory"}, {"KDE_SESSION_VERSION", ""},
            {"http_proxy", "http://" + proxy}, {"https_proxy", ""}, {"all_proxy", ""},
            {"no_proxy", "account.velmora.test,localhost,127.0.0.1"}, {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""},
            {"ALL_PROXY", ""}, {"NO_PROXY", ""}, {"LD_PRELOAD", VELMORA_SYSLOG_TO_STDERR_PRELOAD}});
    const Json report = awaitReport(left());
    const auto asked = [&](const std::string& target) {
        const auto requests = site_->proxy().requests();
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
