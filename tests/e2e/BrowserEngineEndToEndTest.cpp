// The agent browser in the real application, signed in, when its Chromium is
// killed under it: the user's tab and an agent run's tab both work again, at
// the pages they had, and the run's call in flight is told the browser
// stopped. The run is a stand-in sidecar run whose scripted browser requests
// the host fetches while the page polls the run; full access (in the
// account's saved tool permissions) lets them through without a prompt.
#include <httplib.h>

#include <signal.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "BrowserPages.h"
#include "LoopbackSite.h"
#include "SignedInApp.h"
#include "base/Uuid.h"
#include "support/ContextProbeSite.h"
#include "support/CountingProxy.h"
#include "support/Processes.h"
#include "support/StandInRequestLog.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page of a plain start: the user's tab loads /user (Chromium starts).
constexpr char kLoadPage[] = R"JS(
if (bound) {
  out.navigated = await attempt(() => request('navigate', { contextToken: bound.contextToken, url: '@USER@' }));
  out.loaded = !!(await waitState((s) => s.url === '@USER@' && s.title === 'User page' && !s.loading));
}
)JS";

// Script of /looks and its frame and worker: `hints()`, the client hints
// and user agent (pages of secure origins have them; loopback hosts are
// one); `tell(from, values)` sends them to the site.
constexpr char kHints[] = R"JS(
const tell = (from, values) => fetch('/looks-report?from=' + from, { method: 'POST', body: JSON.stringify(values) });
const hints = async () => {
  const data = navigator.userAgentData;
  const high = await data.getHighEntropyValues(['architecture', 'bitness', 'uaFullVersion', 'fullVersionList']);
  return { brands: data.brands, platform: data.platform, mobile: data.mobile, architecture: high.architecture,
           bitness: high.bitness, uaFullVersion: high.uaFullVersion, fullVersionList: high.fullVersionList,
           userAgent: navigator.userAgent };
};
)JS";

// The page of /looks: its window and screen, its permissions before and
// after it asks for two, and a frame of another site (@SITE@) that tells
// its own hints and starts a shared worker that tells its. It also loads
// a resource of @PROXIED@, a host reached through the proxy.
constexpr char kLooksPage[] = R"JS(
(async () => {
  const values = await hints();
  // Chromium hands each new document its window's rectangle a moment after
  // the document starts, a windowed Chromium as much as this one: its first
  // scripts may see a window of 0 x 0. Read it once it is there (a resize
  // comes with it; a look every 50 ms in case none does).
  while (!outerWidth) {
    await new Promise((r) => { addEventListener('resize', r, { once: true }); setTimeout(r, 50); });
  }
  values.window = { outerWidth, outerHeight, innerWidth, innerHeight, screenX, screenY };
  values.screen = { width: screen.width, height: screen.height, availWidth: screen.availWidth,
                    availHeight: screen.availHeight };
  values.notification = Notification.permission;
  values.queried = (await navigator.permissions.query({ name: 'notifications' })).state;
  // A request that is never answered (a prompt nobody sees) leaves the page
  // untold, which the test reports with what it did hear.
  values.asked = await Notification.requestPermission();
  values.located = await new Promise((r) => navigator.geolocation.getCurrentPosition(
    () => r('granted'), (error) => r('refused ' + error.code)));
  values.proxied = (await fetch('@PROXIED@/user', { mode: 'no-cors' }).then(() => 'loaded', () => 'failed'));
  tell('page', values);
  const frame = document.createElement('iframe');
  frame.src = '@SITE@/looks-frame';
  document.body.append(frame);
})();
)JS";

// What `chromium --version` says: "156.0.8078.149".
std::string installedChromiumVersion() {
    std::string text;
    if (FILE* pipe = ::popen("/usr/lib/chromium/chromium --version 2>/dev/null", "r")) {
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, pipe)) text += chunk;
        ::pclose(pipe);
    }
    const auto start = text.find_first_of("0123456789");
    return start == std::string::npos ? std::string() : text.substr(start, text.find_first_of(" \n", start) - start);
}

// The architecture and bitness a Chromium built for this machine reports.
std::pair<std::string, std::string> machineHints() {
    struct utsname machine {};
    if (::uname(&machine) != 0) return {};
    const std::map<std::string, std::pair<std::string, std::string>> architectures = {
        {"x86_64", {"x86", "64"}}, {"i686", {"x86", "32"}}, {"aarch64", {"arm", "64"}}, {"armv7l", {"arm", "32"}}};
    const auto found = architectures.find(machine.machine);
    return found == architectures.end() ? std::pair<std::string, std::string>() : found->second;
}

// A probe context's "hints" in a windowed Chromium of the installed version
// (tests/support/ContextProbeSite.h).
std::string windowedHints() { return machineHints().first + "/" + installedChromiumVersion(); }

class BrowserEngineEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        // The browser's session folders go into the test's own folder, so
        // that its Chromium is found by its command line.
        fs::create_directories(scratch());
        environment_["TMPDIR"] = scratch().string();
        // The account's tool permission mode is full access.
        const fs::path defaults = home() / "config" / "app.velmora.desktop" / "defaults.json";
        fs::create_directories(defaults.parent_path());
        std::ofstream(defaults) << R"({"VelmoraToolPermissionMode":"full"})";
        fs::create_directories(sidecarHome());
        fs::permissions(sidecarHome(), fs::perms::owner_all);

        site_.server.Get("/user", [this](const httplib::Request& request, httplib::Response& r) {
            {
                std::lock_guard lock(seenLock_);
                userAgents_.push_back(request.get_header_value("User-Agent"));
            }
            r.set_content("<!doctype html><title>User page</title><p>the user's page</p>", "text/html");
        });
        site_.server.Get("/agent", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<!doctype html><title>Agent page</title><p>the agent's page</p>"
                          "<button>Order</button>",
                          "text/html");
        });
        // What a website learns of the browser's window, screen, client
        // hints and permissions, from the page, a frame of another site and
        // a shared worker; each tells it in a request of its own.
        site_.server.Get("/looks", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(looksScript(std::string("<!doctype html><title>Looks</title><body><script>") + kHints +
                                      kLooksPage + "</script>"),
                          "text/html");
        });
        site_.server.Get("/looks-frame", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(looksScript(std::string("<!doctype html><script>") + kHints +
                                      "hints().then((v) => tell('frame', v));"
                                      "new SharedWorker('/looks-worker.js').port.start();</script>"),
                          "text/html");
        });
        site_.server.Get("/looks-worker.js", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(looksScript(std::string(kHints) + "onconnect = () => hints().then((v) => tell('worker', v));"),
                          "text/javascript");
        });
        site_.server.Post("/looks-report", [this](const httplib::Request& request, httplib::Response& r) {
            std::lock_guard lock(seenLock_);
            looks_[request.get_param_value("from")] = json::parse(request.body).value_or(Json());
            r.set_content("ok", "text/plain");
        });
        // A page whose server answers only at the test's end (TearDown),
        // however long the test took to get there.
        site_.server.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
            slowAsked_ = true;
            while (!released_) std::this_thread::sleep_for(50ms);
            r.set_content("<!doctype html><title>Slow</title>", "text/html");
        });
        ASSERT_TRUE(site_.bind());
        // Every kind of frame and worker, each opening a WebSocket to the
        // site and telling what it saw (tests/support/ContextProbeSite.h).
        probe_ = std::make_unique<testing::ContextProbeSite>(site(""), site_.url("", "localhost"));
        probe_->serveOn(site_.server);
        // Every request that reaches the site, answered or not (a
        // WebSocket's handshake is a request like any other here).
        site_.server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(seenLock_);
            targets_.push_back(request.target);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        ASSERT_TRUE(site_.start());
    }

    void TearDown() override {
        released_ = true;
        site_.stop();
        SignedInAppTest::TearDown();
    }

    fs::path scratch() const { return temp_ / "tmp"; }
    // The desktop's proxy settings at `proxy`, and only these: no GNOME
    // desktop, no other proxy variable; loopback hosts and the account
    // service are reached directly.
    static Files throughProxy(const testing::CountingProxy& proxy) {
        const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
        return {{"http_proxy", address},
                {"https_proxy", address},
                {"no_proxy", "localhost,127.0.0.1,account.velmora.test"},
                {"XDG_CURRENT_DESKTOP", ""},
                {"all_proxy", ""},
                {"ALL_PROXY", ""}};
    }
    // The pieces of /looks, with the site of its frame and the proxied host.
    std::string looksScript(const std::string& text) const {
        return replaceAll(replaceAll(text, "@SITE@", site("")), "@PROXIED@", proxied(""));
    }
    testing::ContextProbeSite::Seen probed() {
        std::lock_guard lock(seenLock_);
        return testing::ContextProbeSite::seen(targets_);
    }
    // Another instance of the application from `executable`, in a home of
    // its own, with the same temporary folder.
    std::unique_ptr<AppProcess> launchAnother(const fs::path& executable) {
        Files variables = isolatedHome(temp_ / "another-home");
        for (const auto& [name, value] : environment_) variables[name] = value;
        return std::make_unique<AppProcess>(executable, temp_ / "another.log", variables);
    }
    std::string loadPage() const {
        return signedInPage(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + kLoadPage, "@USER@", site("/user")));
    }
    fs::path sidecarHome() const { return home() / "data" / "Velmora"; }
    std::string site(const std::string& path) const { return site_.url(path); }
    // The site under a name the browser reaches through a proxy.
    std::string proxied(const std::string& path) const {
        return site_.url(path, "proxied.test");
    }

    // The browser requests the stand-in offers the run, in order.
    void script(const Json& requests) {
        const fs::path file = sidecarHome() / "sidecar-scenario.json";
        const fs::path next = sidecarHome() / "sidecar-scenario.json.next";
        std::ofstream(next) << Json{{"requestLog", true}, {"hostTools", Json{{"browser", requests}}}}.dump();
        fs::rename(next, file);
    }
    static Json request(const std::string& id, const Json& input) {
        return Json{{"requestId", id}, {"conversationId", "conversation-engine"}, {"input", input}};
    }
    // The result the host handed back for a scripted request, once it did.
    std::optional<Json> resultOf(const std::string& id) const {
        for (const Json& entry : testing::standInRequests(sidecarHome(), "browser.result")) {
            const Json& payload = entry["payload"];
            if (payload.value("requestId", "") == id) return payload["result"];
        }
        return std::nullopt;
    }
    // The application's Chromium (not its helpers).
    std::vector<int> chromium() const {
        const std::string marker = scratch().string();
        return testing::processesWhoseCommandLine([&](const std::string& line) {
            return line.find(marker) != std::string::npos && line.find("--remote-debugging-pipe") != std::string::npos &&
                   line.find("--type=") == std::string::npos;
        });
    }

    LoopbackSite site_;
    std::atomic<bool> slowAsked_{false};
    std::mutex seenLock_;
    std::vector<std::string> userAgents_;  // of the requests for /user
    std::vector<std::string> targets_;     // of every request, with its query
    std::map<std::string, Json> looks_;    // what /looks and its frame and worker told
    std::unique_ptr<testing::ContextProbeSite> probe_;
    std::atomic<bool> released_{false};
};

// The page: the user's tab on /user, a run whose polls let the host fetch
// its browser requests; after the test killed Chromium ("/killed"), the
// user's tab is reloaded and navigated; polling goes on until "/finish".
constexpr char kPage[] = R"JS(
const RUN = '@RUN@';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const flag = async (name) => (await fetch(ORIGIN + '/' + name)).ok;
const until = async (name) => { while (!(await flag(name))) await sleep(100); };
const userTab = (state, id) => (state.tabs || []).find((tab) => tab.id === id) || {};

out.bound = !!bound;
if (bound) {
  const token = bound.contextToken;
  out.created = await attempt(() => request('createTab', { contextToken: token }));
  out.navigated = await attempt(() => request('navigate', { contextToken: token, url: '@USER@' }));
  const loaded = await waitState((s) => s.url === '@USER@' && s.title === 'User page' && !s.loading);
  out.userLoaded = !!loaded;
  const tab = loaded && loaded.selectedTab;

  out.started = await attempt(() => api.startRun({ runId: RUN, conversationId: 'conversation-engine',
    turnId: 'turn-1', prompt: 'word '.repeat(4000), history: [] }));
  let stop = false;
  let after = 0;
  const polling = (async () => {
    while (!stop) {
      const polled = await attempt(() => api.pollEvents(RUN, undefined, after));
      if (polled.ok) for (const event of polled.ok.events || []) after = Math.max(after, event.sequence);
      if (polled.ok && polled.ok.terminal) { out.runEnded = true; break; }
      await sleep(150);
    }
  })();
  out.agentLoaded = !!(await waitState((s) => (s.tabs || []).some((t) => t.agentOwned && t.title === 'Agent page')));
  await report({ phase: 'ready' });

  await until('killed');
  // The page hears that the user's tab lost its page.
  const lost = await waitState((s) => s.selectedTab === tab && s.error === 'browser_navigation_failed');
  out.told = lost && { url: lost.url, error: lost.error };
  out.reload = await attempt(() => request('reload', { contextToken: token }));
  const reloaded = await waitState((s) => s.revision > (lost ? lost.revision : 0) && s.url === '@USER@' &&
                                          s.title === 'User page' && !s.loading && s.error === '');
  out.reloaded = !!reloaded;
  out.navigatedAgain = await attempt(() => request('navigate', { contextToken: token, url: '@USER@?again' }));
  const again = await waitState((s) => s.url === '@USER@?again' && !s.loading && s.error === '');
  out.loadedAgain = !!again && userTab(again, tab).title;

  await until('finish');
  stop = true;
  await polling;
}
)JS";

TEST_F(BrowserEngineEndToEnd, BothTabsWorkAgainAfterChromiumWasKilled) {
    const std::string run = uuid::make();
    // The host takes only request ids in UUID form.
    const std::string R1 = uuid::make();
    std::string R2 = uuid::make();
    const auto navigate = [&](const std::string& id, const std::string& path) {
        return request(id, Json{{"action", "navigate"}, {"url", site(path)}});
    };
    // The agent's first page only: its next is asked once the page saw this
    // one load, however long that takes (asked at once, it could take the
    // place of a load that outlasted the host's wait).
    Json requests = Json::array({navigate(R1, "/agent")});
    script(requests);
    std::string page = replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + kPage, "@USER@", site("/user"));
    start({{"index.html", signedInPage(replaceAll(page, "@RUN@", run))}}, accountBundleFiles());

    // The page saw the agent's tab load its page. The run heard of it either
    // with the page's snapshot or, when the load outlasted the host's own
    // wait for it, with the answer that the page still loads.
    const Json ready = awaitReport(left());
    ASSERT_EQ(ready["phase"], "ready") << ready.dump() << "\n" << app_->log();
    ASSERT_TRUE(eventually([&] { return resultOf(R1).has_value(); }, left())) << "the agent's first page\n" << app_->log();
    const Json first = *resultOf(R1);
    if (first.value("status", "") == "loading") {
        EXPECT_EQ(first["url"], site("/agent")) << first.dump();
    } else {
        EXPECT_EQ(first["title"], "Agent page") << first.dump();
    }
    requests.push_back(navigate(R2, "/slow"));
    script(requests);

    // The agent's next page is on its way when Chromium is killed: /slow,
    // whose server answers only at the test's end. The host's wait for that
    // load answers "loading" after its deadline; a run that heard so before
    // the kill (a machine that busy) asks for /slow again.
    ASSERT_TRUE(eventually([&] { return slowAsked_.load(); }, left())) << app_->log();
    while (resultOf(R2).has_value() && (*resultOf(R2)).value("status", "") == "loading" && left().count() > 0) {
        slowAsked_ = false;
        R2 = uuid::make();
        requests.push_back(navigate(R2, "/slow"));
        script(requests);
        ASSERT_TRUE(eventually([&] { return slowAsked_.load(); }, left())) << app_->log();
    }
    const auto killed = chromium();
    ASSERT_EQ(killed.size(), 1u) << app_->log();
    ASSERT_EQ(::kill(killed[0], SIGKILL), 0);
    ASSERT_TRUE(testing::processGone(killed[0], leftSeconds()));
    server_.addPage("/killed", "yes");

    // The call in flight hears that the browser stopped.
    ASSERT_TRUE(eventually([&] { return resultOf(R2).has_value(); }, left())) << app_->log();
    const Json inFlight = *resultOf(R2);
    EXPECT_EQ(inFlight["error"], "browser_not_ready") << inFlight.dump();
    EXPECT_NE(inFlight.value("hint", "").find("browser stopped"), std::string::npos) << inFlight.dump();

    // The run's next action works on its tab, at the page the tab had: a
    // snapshot, asked again while the answer is that the page still loads or
    // that the browser is not ready yet, as those answers' hints say
    // (Chromium starts again meanwhile).
    const auto askAgain = [](const Json& answer) {
        return answer.value("status", "") == "loading" ||
               (answer.value("error", "") == "browser_not_ready" &&
                answer.value("hint", "").find("Wait for loading to finish") != std::string::npos);
    };
    Json snapshot = Json::object();
    do {
        const std::string next = uuid::make();
        requests.push_back(request(next, Json{{"action", "snapshot"}}));
        script(requests);
        ASSERT_TRUE(eventually([&] { return resultOf(next).has_value(); }, left()))
            << "the last answer: " << snapshot.dump() << "\n" << app_->log();
        snapshot = *resultOf(next);
    } while (askAgain(snapshot) && left().count() > 0);
    EXPECT_EQ(snapshot["action"], "snapshot") << snapshot.dump();
    EXPECT_EQ(snapshot["title"], "Agent page") << snapshot.dump();
    EXPECT_EQ(snapshot["url"], site("/agent"));
    EXPECT_EQ(snapshot["tabId"], first["tabId"]) << "the same tab";

    server_.addPage("/finish", "yes");
    const Json report = awaitReport(left());
    ASSERT_EQ(report["bound"], true) << report.dump();
    EXPECT_TRUE(report["started"].contains("ok")) << report.dump();
    EXPECT_FALSE(report.contains("runEnded")) << "the run outlived the test's steps";
    EXPECT_EQ(report["told"], (Json{{"url", site("/user")}, {"error", "browser_navigation_failed"}})) << report.dump();
    EXPECT_TRUE(report["reload"].contains("ok")) << report.dump();
    EXPECT_EQ(report["reloaded"], true) << report.dump() << "\n" << app_->log();
    EXPECT_TRUE(report["navigatedAgain"].contains("ok")) << report.dump();
    EXPECT_EQ(report["loadedAgain"], "User page") << report.dump();
    EXPECT_EQ(chromium().size(), 1u) << "one Chromium again";
    released_ = true;
    ASSERT_TRUE(quitApp());
    EXPECT_TRUE(testing::noProcessNaming(scratch().string(), leftSeconds())) << "a browser outlived the quit";
}

// A run killed with its browser leaves its folders behind; the next start
// takes them away at once, however young they are, while the folders of
// another instance that runs meanwhile stay.
TEST_F(BrowserEngineEndToEnd, TheBrowserFoldersOfAKilledRunGoAtTheNextStartAndALiveInstancesStay) {
    const auto named = [&](const std::string& prefix) {
        std::set<fs::path> found;
        for (const auto& entry : fs::directory_iterator(scratch())) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) found.insert(entry.path());
        }
        return found;
    };
    const auto folders = [&] {
        auto all = named("velmora-browser-session-");
        all.merge(named("org.chromium.Chromium."));
        return all;
    };
    const fs::path executable = makeBundle({{"index.html", loadPage()}}, accountBundleFiles());
    launch(executable);
    const Json first = awaitReport(left());
    ASSERT_EQ(first["loaded"], true) << first.dump() << "\n" << app_->log();
    const auto killedRuns = folders();
    ASSERT_EQ(named("velmora-browser-session-").size(), 1u);
    ASSERT_EQ(killedRuns.size(), 2u) << "its session folder and Chromium's own temporary folder";

    auto another = launchAnother(executable);
    const Json second = awaitReport(left());
    ASSERT_EQ(second["loaded"], true) << second.dump() << "\n" << another->log();
    std::set<fs::path> anothers;
    for (const fs::path& folder : folders()) {
        if (!killedRuns.count(folder)) anothers.insert(folder);
    }
    ASSERT_EQ(anothers.size(), 2u);

    // Killed with its browser, and started again at once. No browser of
    // the killed run outlives it (the other instance's runs on); its
    // browser is the one that names its session folder.
    fs::path killedSession;
    for (const fs::path& folder : named("velmora-browser-session-")) {
        if (killedRuns.count(folder)) killedSession = folder;
    }
    ASSERT_FALSE(testing::processesNaming(killedSession.string()).empty()) << "the browser before the crash";
    app_->crash();
    ASSERT_TRUE(testing::noProcessNaming(killedSession.string(), leftSeconds()))
        << "a browser outlived the application";
    launch(executable);
    const Json third = awaitReport(left());
    ASSERT_EQ(third["loaded"], true) << third.dump() << "\n" << app_->log();
    EXPECT_TRUE(eventually([&] {
        for (const fs::path& folder : killedRuns) {
            if (fs::exists(folder)) return false;
        }
        return true;
    }, left())) << "the killed run's folders stayed";
    for (const fs::path& folder : anothers) EXPECT_TRUE(fs::exists(folder)) << "the live instance's " << folder;
    EXPECT_EQ(named("velmora-browser-session-").size(), 2u) << "the new run's and the other instance's";
    EXPECT_TRUE(another->running());
    ASSERT_TRUE(quitApp());
    EXPECT_EQ(another->stop(), 0) << another->log();
}

// Whatever a page starts, frames of any depth and site and workers of every
// kind (and the workers those start), no WebSocket of theirs reaches the
// site, and none of them sees signs of automation: navigator.webdriver is as
// a Chromium with a window has it (false in documents; workers have none),
// from native code.
TEST_F(BrowserEngineEndToEnd, NoFrameOrWorkerOpensASocketOrSeesAutomation) {
    const std::string probe = probe_->pageURL();
    start({{"index.html", signedInPage(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + R"JS(
if (bound) {
  out.navigated = await attempt(() => request('navigate', { contextToken: bound.contextToken, url: '@PROBE@' }));
  out.loaded = !!(await waitState((s) => s.url === '@PROBE@' && s.title === 'page' && !s.loading));
}
)JS", "@PROBE@", probe))}},
          accountBundleFiles());
    const Json report = awaitReport(left());
    ASSERT_EQ(report["loaded"], true) << report.dump() << "\n" << app_->log();

    // Each context reports twice, the second time 1.5 s after it ran.
    EXPECT_TRUE(eventually([&] { return probed().missing.empty(); }, left()))
        << "contexts that never told: " << probed().missingDescribed;
    const auto seen = probed();
    const std::string hints = windowedHints();
    EXPECT_TRUE(seen.handshakes.empty()) << "handshakes that reached the site: " << Json(seen.handshakes).dump();
    for (const auto& context : testing::ContextProbeSite::contexts()) {
        const auto found = seen.reports.find(context.tag);
        if (found == seen.reports.end()) continue;
        if (auto failed = found->second.find(0); failed != found->second.end()) {
            ADD_FAILURE() << context.tag << " did not start: " << failed->second.at("failed");
        }
        const bool document = context.kind == testing::ContextProbeSite::Kind::page ||
                              context.kind == testing::ContextProbeSite::Kind::frame;
        for (const auto& [round, query] : found->second) {
            if (round == 0) continue;
            EXPECT_EQ(query.at("webdriver"), document ? "false" : "undefined") << context.tag;
            EXPECT_EQ(query.at("traces"), "no") << context.tag;
            // Every context of a secure origin (loopback hosts are) has the
            // client hints of a windowed Chromium, by its second round.
            if (round == 2) {
                EXPECT_EQ(query.at("hints"), hints) << context.tag;
            }
        }
    }
    ASSERT_TRUE(quitApp());
}

TEST_F(BrowserEngineEndToEnd, WebsitesSeeTheUserAgentOfAChromiumWithAWindow) {
    start({{"index.html", loadPage()}}, accountBundleFiles());
    const Json report = awaitReport(left());
    ASSERT_EQ(report["loaded"], true) << report.dump() << "\n" << app_->log();
    std::lock_guard lock(seenLock_);
    ASSERT_FALSE(userAgents_.empty());
    for (const std::string& agent : userAgents_) {
        EXPECT_EQ(agent.find("HeadlessChrome"), std::string::npos) << agent;
        EXPECT_NE(agent.find(" Chrome/"), std::string::npos) << agent;
    }
    ASSERT_TRUE(quitApp());
}

// The agent browser follows the desktop's proxy settings, here the
// environment's: the user's tab loads a page through the proxy, under the
// page's own name.
TEST_F(BrowserEngineEndToEnd, PagesGoThroughTheDesktopsProxy) {
    testing::CountingProxy proxy;
    const std::string page = proxied("/user");
    const auto executable = makeBundle(
        {{"index.html", signedInPage(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + kLoadPage,
                                                "@USER@", page))}},
        accountBundleFiles());
    launch(executable, {}, throughProxy(proxy));
    const Json report = awaitReport(left());
    ASSERT_EQ(report["loaded"], true) << report.dump() << "\n" << app_->log();
    EXPECT_TRUE(proxy.forwarded(page));
    ASSERT_TRUE(quitApp());
}

// A start with the desktop's proxy at a logging proxy and one page, /looks
// (of a loopback host, reached directly; it loads one resource through the
// proxy). To the page, its frame of another site and a shared
// worker, the agent browser is a Chromium with a window, as a person's
// Chromium of the same version on this machine is: the window holds the
// viewport (as wide, taller by the toolbar), the screen holds the window,
// the client hints are all there with the installed version, the
// permissions are at their defaults and a request for one is refused
// without a prompt. And the only requests that leave are the page's: none
// of Chromium's own services is asked anything.
TEST_F(BrowserEngineEndToEnd, PagesSeeAChromiumWithAWindowAndNothingElseLeaves) {
    testing::CountingProxy proxy;
    const std::string page = site_.url("/looks", "localhost");
    const auto executable = makeBundle(
        {{"index.html", signedInPage(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + R"JS(
if (bound) {
  out.navigated = await attempt(() => request('navigate', { contextToken: bound.contextToken, url: '@PAGE@' }));
  out.loaded = !!(await waitState((s) => s.url === '@PAGE@' && s.title === 'Looks' && !s.loading));
}
)JS", "@PAGE@", page))}},
        accountBundleFiles());
    launch(executable, {}, throughProxy(proxy));
    const Json report = awaitReport(left());
    ASSERT_EQ(report["loaded"], true) << report.dump() << "\n" << app_->log();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seenLock_);
        return looks_.size() == 3;
    }, left())) << Json(looks_).dump() << "\n" << app_->log();

    const std::string version = installedChromiumVersion();
    ASSERT_FALSE(version.empty());
    const std::string major = version.substr(0, version.find('.'));
    const auto [architecture, bitness] = machineHints();
    ASSERT_FALSE(architecture.empty()) << "a machine this test knows";

    std::lock_guard lock(seenLock_);
    for (const auto& [from, values] : looks_) {
        SCOPED_TRACE(from + ": " + values.dump());
        EXPECT_EQ(values["architecture"], architecture);
        EXPECT_EQ(values["bitness"], bitness);
        EXPECT_EQ(values["platform"], "Linux");
        EXPECT_EQ(values["mobile"], false);
        EXPECT_EQ(values["uaFullVersion"], version);
        EXPECT_NE(values["userAgent"].get<std::string>().find(" Chrome/" + major + ".0.0.0 "), std::string::npos);
        // The full versions are those of the brands, in their order: the
        // engine's own with the installed version.
        const Json& brands = values["brands"];
        const Json& full = values["fullVersionList"];
        if (!brands.is_array() || !full.is_array() || brands.size() != full.size() || brands.empty()) {
            ADD_FAILURE() << "brands without their full versions";
            continue;
        }
        bool chromium = false;
        for (std::size_t i = 0; i < brands.size(); ++i) {
            EXPECT_EQ(full[i]["brand"], brands[i]["brand"]);
            const std::string brandVersion = brands[i]["version"].get<std::string>();
            EXPECT_EQ(full[i]["version"].get<std::string>().rfind(brandVersion + ".", 0), 0u);
            if (brands[i]["brand"] == "Chromium") {
                chromium = true;
                EXPECT_EQ(brandVersion, major);
                EXPECT_EQ(full[i]["version"], version);
            }
        }
        EXPECT_TRUE(chromium);
    }
    const Json looks = looks_["page"];
    const Json& window = looks["window"];
    const Json& screen = looks["screen"];
    EXPECT_EQ(window["outerWidth"], window["innerWidth"]) << looks.dump();
    EXPECT_GT(window["outerHeight"].get<int>(), window["innerHeight"].get<int>()) << looks.dump();
    EXPECT_GE(screen["width"].get<int>(), window["screenX"].get<int>() + window["outerWidth"].get<int>()) << looks.dump();
    EXPECT_GE(screen["height"].get<int>(), window["screenY"].get<int>() + window["outerHeight"].get<int>())
        << looks.dump();
    EXPECT_LE(screen["availWidth"].get<int>(), screen["width"].get<int>());
    EXPECT_LE(screen["availHeight"].get<int>(), screen["height"].get<int>());
    EXPECT_EQ(looks["notification"], "default");
    EXPECT_EQ(looks["queried"], "prompt");
    EXPECT_EQ(looks["asked"], "denied");
    EXPECT_EQ(looks["located"], "refused 1");
    EXPECT_EQ(looks["proxied"], "loaded");
    EXPECT_TRUE(proxy.forwarded(proxied("/user")));

    // Chromium's own services ask at once at a start, and again a moment
    // later: whatever asks within a few seconds of the page's load has come.
    std::this_thread::sleep_for(3s);
    std::set<std::string> hosts;
    for (const auto& request : proxy.requests()) {
        std::string target = request.target;
        if (const auto scheme = target.find("://"); scheme != std::string::npos) target = target.substr(scheme + 3);
        hosts.insert(target.substr(0, target.find_first_of(":/")));
    }
    EXPECT_EQ(hosts, std::set<std::string>{"proxied.test"}) << "requests for hosts no page asked for";
    ASSERT_TRUE(quitApp());
}

}  // namespace
}  // namespace velmora::e2e
