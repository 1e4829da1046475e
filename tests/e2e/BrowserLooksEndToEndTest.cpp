// The agent browser of the real application, signed in, as websites see it
// beside a person's Chromium of the same version on the same desktop (a
// windowed Chromium with a mouse, a fresh profile): its media queries answer
// as that Chromium's do in every document that can ask, and pages that fail
// (an untrusted certificate, a refused connection, an unknown name, a
// download) make Chromium send nothing of its own.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "BrowserPages.h"
#include "LoopbackSite.h"
#include "SignedInApp.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "support/CountingProxy.h"
#include "support/HttpsFixtureServer.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;

// What a page asks of its browser and what a windowed Chromium with a mouse
// answers (Chromium 156 under the test display, a fresh profile).
// A media feature's answer is the values of `values` that match, joined
// with "|", followed by " (alone: false)" when the feature alone, as in
// "(hover)", does not match. Chromium knows neither inverted-colors nor
// prefers-reduced-data: no value of theirs matches.
struct Look {
    std::string name;
    std::string expression;  // the page's script that answers
    std::string windowed;
};

std::vector<Look> windowedLooks() {
    const struct {
        const char* feature;
        std::vector<const char*> values;
        const char* windowed;
    } features[] = {
        // The input devices: a mouse.
        {"pointer", {"none", "coarse", "fine"}, "fine"},
        {"any-pointer", {"none", "coarse", "fine"}, "fine"},
        {"hover", {"none", "hover"}, "hover"},
        {"any-hover", {"none", "hover"}, "hover"},
        // The person's preferences: none made.
        {"prefers-color-scheme", {"light", "dark"}, "light"},
        {"prefers-reduced-motion", {"no-preference", "reduce"}, "no-preference (alone: false)"},
        {"prefers-contrast", {"no-preference", "more", "less", "custom"}, "no-preference (alone: false)"},
        {"prefers-reduced-transparency", {"no-preference", "reduce"}, "no-preference (alone: false)"},
        {"prefers-reduced-data", {"no-preference", "reduce"}, " (alone: false)"},
        {"forced-colors", {"none", "active"}, "none (alone: false)"},
        {"inverted-colors", {"none", "inverted"}, " (alone: false)"},
        // The window and its screen.
        {"display-mode",
         {"browser", "standalone", "minimal-ui", "fullscreen", "window-controls-overlay", "picture-in-picture",
          "borderless", "tabbed"},
         "browser"},
        {"color-gamut", {"srgb", "p3", "rec2020"}, "srgb"},
        {"dynamic-range", {"standard", "high"}, "standard"},
        {"video-dynamic-range", {"standard", "high"}, " (alone: false)"},
        {"color", {"8", "10"}, "8"},
        {"color-index", {"0"}, "0 (alone: false)"},
        {"monochrome", {"0"}, "0 (alone: false)"},
        {"grid", {"0", "1"}, "0 (alone: false)"},
        {"update", {"none", "slow", "fast"}, "fast"},
        {"overflow-block", {"none", "scroll", "paged"}, "scroll"},
        {"overflow-inline", {"none", "scroll"}, "scroll"},
        {"scripting", {"none", "initial-only", "enabled"}, "enabled"},
        {"device-posture", {"continuous", "folded"}, "continuous"},
    };
    std::vector<Look> looks;
    for (const auto& feature : features) {
        Json values = Json::array();
        for (const char* value : feature.values) values.push_back(value);
        looks.push_back({std::string("(") + feature.feature + ")",
                         "media('" + std::string(feature.feature) + "', " + values.dump() + ")", feature.windowed});
    }
    // The orientation is the viewport's, whatever its size.
    looks.push_back({"(orientation)",
                     "media('orientation', ['portrait', 'landscape']) === "
                     "(innerHeight >= innerWidth ? 'portrait' : 'landscape') ? 'the viewport\\'s' : "
                     "media('orientation', ['portrait', 'landscape']) + ' of ' + innerWidth + 'x' + innerHeight",
                     "the viewport's"});
    // Their counterparts outside media queries.
    looks.push_back({"navigator.maxTouchPoints", "String(navigator.maxTouchPoints)", "0"});
    looks.push_back({"ontouchstart", "String('ontouchstart' in window)", "false"});
    looks.push_back({"screen.orientation", "screen.orientation.type + ' ' + screen.orientation.angle",
                     "landscape-primary 0"});
    looks.push_back({"screen.colorDepth", "screen.colorDepth + ' ' + screen.pixelDepth", "24 24"});
    looks.push_back({"devicePixelRatio", "String(devicePixelRatio)", "1"});
    return looks;
}

// Script of /looks: the page ("as" page), its frames of the same site, of
// another site and of the first site again inside that one, and a window
// it opens (which the agent browser makes a tab of its own); each tells
// its answers to its own site.
constexpr char kLooksScript[] = R"JS(
const media = (feature, values) => {
  const matched = values.filter((value) => matchMedia('(' + feature + ': ' + value + ')').matches);
  return matched.join('|') + (matchMedia('(' + feature + ')').matches ? '' : ' (alone: false)');
};
const AS = new URLSearchParams(location.search).get('as');
const answers = {};
for (const [name, answer] of Object.entries(LOOKS)) {
  try { answers[name] = answer(); } catch (error) { answers[name] = 'threw ' + error; }
}
fetch('/looks-report?from=' + AS, { method: 'POST', body: JSON.stringify(answers) });
const CHILDREN = { page: ['@SITE@/looks?as=frame', '@OTHER@/looks?as=cross'], cross: ['@SITE@/looks?as=cross-back'] };
for (const src of CHILDREN[AS] || []) {
  const frame = document.createElement('iframe');
  frame.src = src;
  document.body.append(frame);
}
if (AS === 'page') window.open('@SITE@/looks?as=window');
)JS";

// The user's tab loads @PROXIED@ (through the proxy), fails at each of
// @FAILING@, is sent to each file of @DOWNLOADS@ (a download, which Chromium
// refuses once the site answered it: the site says so at the report
// server's "/downloaded-<file>"), and loads @PROXIED@ again.
constexpr char kFailingPages[] = R"JS(
if (bound) {
  const token = bound.contextToken;
  const go = (url) => attempt(() => request('navigate', { contextToken: token, url }));
  const loads = async (url) => {
    await go(url);
    return !!(await waitState((s) => s.url === url && s.title === 'Plain' && !s.loading));
  };
  out.before = await loads('@PROXIED@');
  out.failed = {};
  for (const url of @FAILING@) {
    await go(url);
    const failed = await waitState((s) => s.url === url && !s.loading && s.error);
    out.failed[url] = failed ? failed.error : null;
  }
  out.downloaded = {};
  for (const file of @DOWNLOADS@) {
    await go('@DOWNLOAD@' + file);
    out.downloaded[file] = await waitForTest('/downloaded-' + file);
  }
  out.after = await loads('@PROXIED@?after');
}
)JS";

class BrowserLooksEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        site_.server.Get("/looks", [this](const httplib::Request&, httplib::Response& r) {
            std::string looks = "const LOOKS = {\n";
            for (const Look& look : windowedLooks()) {
                looks += "  " + Json(look.name).dump() + ": () => " + look.expression + ",\n";
            }
            looks += "};\n";
            r.set_content("<!doctype html><title>Looks</title><body><script>" + looks +
                              replaceAll(replaceAll(kLooksScript, "@SITE@", site("")), "@OTHER@", other("")) +
                              "</script>",
                          "text/html");
        });
        site_.server.Post("/looks-report", [this](const httplib::Request& request, httplib::Response& r) {
            std::lock_guard lock(seenLock_);
            looks_[request.get_param_value("from")] = json::parse(request.body).value_or(Json());
            r.set_content("ok", "text/plain");
        });
        site_.server.Get("/plain", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<!doctype html><title>Plain</title><p>a page</p>", "text/html");
        });
        site_.server.Get("/download", [this](const httplib::Request& request, httplib::Response& r) {
            const std::string file = request.get_param_value("file");
            r.set_header("Content-Disposition", "attachment; filename=\"" + file + "\"");
            r.set_content(std::string(64 * 1024, 'x'), "application/octet-stream");
            server_.addPage("/downloaded-" + file, "yes");
        });
        ASSERT_TRUE(site_.start());
    }

    std::string site(const std::string& path) const { return site_.url(path); }
    // The same site under another site's name.
    std::string other(const std::string& path) const { return site_.url(path, "localhost"); }

    LoopbackSite site_;
    std::mutex seenLock_;
    std::map<std::string, Json> looks_;  // what each document told, by its "as"
};

// The page, its frames (of its own site and of another, which runs in a
// process of its own) and the window it opens answer every media query as
// a windowed Chromium with a mouse does. (Workers have no media queries.)
TEST_F(BrowserLooksEndToEnd, EveryDocumentAnswersMediaQueriesAsAWindowedChromiumWithAMouse) {
    const std::string page = site("/looks?as=page");
    start({{"index.html", signedInPage(replaceAll(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + R"JS(
if (bound) {
  out.navigated = await attempt(() => request('navigate', { contextToken: bound.contextToken, url: '@PAGE@' }));
  // The window the page opens is a tab of its own, which comes to the front.
  const loaded = (url) => (s) => (s.tabs || []).some((tab) => tab.url === url && tab.title === 'Looks' && !tab.loading);
  out.loaded = !!(await waitState(loaded('@PAGE@')));
  out.windowLoaded = !!(await waitState(loaded('@WINDOW@')));
}
)JS", "@PAGE@", page), "@WINDOW@", site("/looks?as=window")))}},
          accountBundleFiles());
    const Json report = awaitReport();
    ASSERT_EQ(report["loaded"], true) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["windowLoaded"], true) << report.dump();
    const std::vector<std::string> documents = {"page", "frame", "cross", "cross-back", "window"};
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seenLock_);
        return looks_.size() == documents.size();
    }, left())) << Json(looks_).dump() << "\n" << app_->log();

    std::lock_guard lock(seenLock_);
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        const Json& answers = looks_[document];
        for (const Look& look : windowedLooks()) {
            EXPECT_EQ(answers.value(look.name, "(no answer)"), look.windowed) << look.name;
        }
    }
    ASSERT_TRUE(quitApp());
}

// Pages that fail in the common ways, one after another in the user's tab
// with the desktop's proxy at a logging proxy: an untrusted certificate, a
// refused connection, a name that does not resolve (reached directly: the
// proxy would answer for any name), a page the site does not have (an empty
// 404, for which Chromium shows an error page of its own), downloads of the
// kinds Chromium checks and of those it does not; and a page through the
// proxy before and after them. Chromium asks nothing of its own meanwhile:
// the proxy sees no request but for the hosts the pages named.
TEST_F(BrowserLooksEndToEnd, PagesThatFailMakeChromiumSendNothingOfItsOwn) {
    testing::HttpsFixtureServer untrusted;
    untrusted.server().Get("/", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("<!doctype html><title>Untrusted</title>", "text/html");
    });
    untrusted.start();
    // A port nothing listens on: bound without listening, then let go.
    const int refusedPort = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (fd >= 0) ::close(fd);
        return bound ? static_cast<int>(ntohs(address.sin_port)) : 0;
    }();
    ASSERT_GT(refusedPort, 0);
    testing::CountingProxy proxy;
    // A name of the domain that never resolves, new at every run.
    const std::string unknownHost = unicode::toLowerAscii("n" + uuid::make().substr(0, 8) + ".invalid");
    const std::string proxied = "http://proxied.test:" + std::to_string(site_.port()) + "/plain";
    const struct {
        const char* label;
        std::string url;
    } failing[] = {
        {"untrusted certificate", "https://localhost:" + std::to_string(untrusted.port()) + "/"},
        {"refused connection", "http://127.0.0.1:" + std::to_string(refusedPort) + "/"},
        {"unknown name", "http://" + unknownHost + "/"},
        {"not found", site_.url("/missing", "proxied.test")},
    };
    const Json downloads = {"setup.bin", "setup.exe", "package.deb", "archive.zip"};
    Json failingURLs = Json::array();
    std::set<std::string> asked = {"proxied.test", "localhost", "127.0.0.1", unknownHost};
    for (const auto& page : failing) failingURLs.push_back(page.url);

    std::string script = std::string(kAttempt) + kWaitFor + kBrowserStates + kFailingPages;
    script = replaceAll(script, "@PROXIED@", proxied);
    script = replaceAll(script, "@FAILING@", failingURLs.dump());
    script = replaceAll(script, "@DOWNLOADS@", downloads.dump());
    script = replaceAll(script, "@DOWNLOAD@", site("/download?file="));
    const auto executable = makeBundle({{"index.html", signedInPage(script)}}, accountBundleFiles());
    const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.port());
    launch(executable, {},
           {{"http_proxy", proxyAddress},
            {"https_proxy", proxyAddress},
            {"no_proxy", "localhost,127.0.0.1,account.velmora.test,.invalid"},
            {"XDG_CURRENT_DESKTOP", ""},
            {"GSETTINGS_BACKEND", "memory"},
            {"all_proxy", ""},
            {"ALL_PROXY", ""}});
    const Json report = awaitReport();
    EXPECT_EQ(report["before"], true) << report.dump() << "\n" << app_->log();
    for (const auto& page : failing) {
        EXPECT_EQ(report["failed"][page.url], "browser_navigation_failed") << page.label << ": " << report.dump();
    }
    for (const Json& file : downloads) EXPECT_EQ(report["downloaded"][file.get<std::string>()], true) << report.dump();
    EXPECT_EQ(report["after"], true) << report.dump();
    EXPECT_TRUE(proxy.forwarded(proxied)) << "the page through the proxy did not come through it";

    // Chromium's own requests follow a failed page within a second; the
    // pages after the failures and this moment leave them time to come.
    std::this_thread::sleep_for(3s);
    std::set<std::string> unasked;
    for (const auto& request : proxy.requests()) {
        std::string target = request.target;
        if (const auto scheme = target.find("://"); scheme != std::string::npos) target = target.substr(scheme + 3);
        const std::string host = target.substr(0, target.find_first_of(":/"));
        if (!asked.count(host)) unasked.insert(request.method + " " + request.target);
    }
    EXPECT_TRUE(unasked.empty()) << "requests for hosts no page asked for: " << Json(unasked).dump();
    ASSERT_TRUE(quitApp());
}

}  // namespace
}  // namespace velmora::e2e
