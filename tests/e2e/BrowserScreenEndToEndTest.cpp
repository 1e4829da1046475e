// The agent browser of the real application, signed in, beside a person's
// Chromium of the same version started on the same display: the graphics
// (WebGL in pages, frames and workers' OffscreenCanvas) and the screen its
// pages see are that Chromium's, and the screen is the display's own. Runs on
// a display of its own whose size is not a common desktop's (see
// CMakeLists.txt), so that a screen made up by the application shows.
#include <httplib.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include "BrowserPages.h"
#include "LoopbackSite.h"
#include "SignedInApp.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;

// Script of /graphics: what WebGL gives the document (each kind's unmasked
// vendor and renderer, or null where there is no context), the same for an
// OffscreenCanvas in a dedicated worker it starts, and its screen. Every
// document reports to its site as "<who>/<as>"; the page ("as" page) starts
// a frame of another site, and in the agent browser a window of its own (a
// person's Chromium blocks a window no click opened).
constexpr char kGraphicsScript[] = R"JS(
const gl = (make) => {
  const out = {};
  for (const kind of ['webgl', 'webgl2']) {
    let context = null;
    try { context = make().getContext(kind); } catch (error) { out[kind] = 'threw ' + error; continue; }
    if (!context) { out[kind] = null; continue; }
    const info = context.getExtension('WEBGL_debug_renderer_info');
    out[kind] = info
      ? context.getParameter(info.UNMASKED_VENDOR_WEBGL) + ' / ' + context.getParameter(info.UNMASKED_RENDERER_WEBGL)
      : context.getParameter(context.VENDOR) + ' / ' + context.getParameter(context.RENDERER);
  }
  return out;
};
const query = new URLSearchParams(location.search);
const WHO = query.get('who');
const AS = query.get('as');
const report = (as, answers) =>
  fetch('/graphics-report?from=' + WHO + '/' + as, { method: 'POST', body: JSON.stringify(answers) });
const answers = gl(() => document.createElement('canvas'));
answers.screen = [screen.width, screen.height, screen.availWidth, screen.availHeight].join(' ');
report(AS, answers);
if (AS === 'page') {
  const source = 'const gl = ' + gl + ';\npostMessage(gl(() => new OffscreenCanvas(8, 8)));';
  const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
  worker.onmessage = (event) => report('worker', event.data);
  worker.onerror = (event) => report('worker', { error: String(event.message) });
  const frame = document.createElement('iframe');
  frame.src = '@OTHER@/graphics?who=' + WHO + '&as=frame';
  document.body.append(frame);
  if (WHO === 'agent') window.open('@SITE@/graphics?who=agent&as=window');
}
)JS";

// Script of /window: the window the document sees ("outer" and "inner" sizes,
// "at" its place on the screen, "ratio" its devicePixelRatio), told to its
// site as "who" once the window has a size ("because" "load"), and again at
// every resize ("resize") and every change of the pixel ratio its
// resolution query hears of ("ratio"), as a page that draws sharp at any
// zoom watches it (a zoom changes both, one after the other).
constexpr char kWindowScript[] = R"JS(
const WHO = new URLSearchParams(location.search).get('who');
const report = (because) => {
  if (!outerWidth) { setTimeout(() => report(because), 50); return; }
  fetch('/window-report?from=' + WHO, { method: 'POST', body: JSON.stringify({
    outer: [outerWidth, outerHeight], inner: [innerWidth, innerHeight], at: [screenX, screenY],
    ratio: devicePixelRatio, because }) });
};
const watchRatio = () => matchMedia('(resolution: ' + devicePixelRatio + 'dppx)')
  .addEventListener('change', () => { report('ratio'); watchRatio(); }, { once: true });
report('load');
watchRatio();
addEventListener('resize', () => report('resize'));
)JS";

// Chromium's zoom level (the power of 1.2) of a zoom of 125 %.
constexpr double kZoomLevel125 = 1.2239010857415449;

// The size of the X screen of DISPLAY, as the display reports it ("W H").
std::string displaySize() {
    std::string output;
    if (FILE* pipe = ::popen("xdpyinfo 2>/dev/null", "r")) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
        ::pclose(pipe);
    }
    std::smatch match;
    static const std::regex dimensions(R"(dimensions:\s+(\d+)x(\d+) pixels)");
    return std::regex_search(output, match, dimensions) ? match[1].str() + " " + match[2].str() : "";
}

// How a person starts Debian's Chromium: its own command (which adds the
// distribution's flags), a fresh profile.
std::filesystem::path personsChromium() {
    return std::filesystem::exists("/usr/bin/chromium") ? "/usr/bin/chromium" : "/usr/lib/chromium/chromium";
}

class BrowserScreenEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        site_.server.Get("/graphics", [this](const httplib::Request&, httplib::Response& r) {
            const std::string script =
                replaceAll(replaceAll(kGraphicsScript, "@SITE@", site_.url("")), "@OTHER@", site_.url("", "localhost"));
            r.set_content("<!doctype html><title>Graphics</title><body><script>" + script + "</script>", "text/html");
        });
        site_.server.Post("/graphics-report", [this](const httplib::Request& request, httplib::Response& r) {
            std::lock_guard lock(seenLock_);
            seen_[request.get_param_value("from")] = json::parse(request.body).value_or(Json());
            r.set_content("ok", "text/plain");
        });
        site_.server.Get("/window", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string("<!doctype html><title>Window</title><body><script>") + kWindowScript + "</script>",
                          "text/html");
        });
        site_.server.Post("/window-report", [this](const httplib::Request& request, httplib::Response& r) {
            std::lock_guard lock(seenLock_);
            windows_[request.get_param_value("from")].push_back(json::parse(request.body).value_or(Json()));
            r.set_content("ok", "text/plain");
        });
        ASSERT_TRUE(site_.start());
    }

    bool reported(const std::vector<std::string>& documents) {
        return eventually(
            [&] {
                std::lock_guard lock(seenLock_);
                for (const std::string& document : documents) {
                    if (!seen_.count(document)) return false;
                }
                return true;
            },
            left());
    }

    Json seen(const std::string& document) {
        std::lock_guard lock(seenLock_);
        return seen_.count(document) ? seen_[document] : Json();
    }

    std::string seenSoFar() {
        std::lock_guard lock(seenLock_);
        return Json(seen_).dump();
    }

    // The first window `who` reported at the pixel ratio `ratio` and, where
    // `besides` is given, with a page of another width than that one, told
    // `because` where that is given (a zoom tells its new ratio and its new
    // page one after the other).
    std::optional<Json> window(const std::string& who, double ratio, const Json* besides = nullptr,
                               const char* because = nullptr) {
        std::lock_guard lock(seenLock_);
        for (const Json& seen : windows_[who]) {
            if (seen.value("ratio", 0.0) == ratio && (!besides || seen["inner"][0] != (*besides)["inner"][0]) &&
                (!because || seen.value("because", "") == because)) {
                return seen;
            }
        }
        return std::nullopt;
    }

    std::string windowsSoFar() {
        std::lock_guard lock(seenLock_);
        return Json(windows_).dump();
    }

    LoopbackSite site_;
    std::mutex seenLock_;
    std::map<std::string, Json> seen_;
    std::map<std::string, std::vector<Json>> windows_;
};

// How far the window reaches beyond its page along `axis` (0 across, 1 down),
// in the window's points: its outer size less its page's CSS pixels times
// their pixel ratio. A person's Chromium keeps it at any zoom, up to the
// rounding of one CSS pixel: nothing across, its bars down.
double beyondPage(const Json& window, int axis) {
    return window["outer"][axis].get<double>() - window["inner"][axis].get<double>() * window.value("ratio", 0.0);
}

// On this display a person's Chromium has the WebGL the desktop's GPU gives
// (none where the desktop has no GPU: a software renderer is not offered),
// and the display's screen. The agent browser's page, its frame of another
// site, its worker's OffscreenCanvas and a window it opens have the same,
// and never Chromium's built-in software GPU.
TEST_F(BrowserScreenEndToEnd, PagesHaveTheGraphicsAndScreenOfAPersonsChromiumOnTheDisplay) {
    const std::string display = displaySize();
    ASSERT_FALSE(display.empty()) << "xdpyinfo tells no size of " << std::getenv("DISPLAY");

    // The person's Chromium first, alone on the display.
    const std::filesystem::path profile = temp_ / "person-profile";
    std::vector<std::string> arguments = {"--user-data-dir=" + profile.string(), "--no-first-run",
                                          "--no-default-browser-check"};
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    arguments.push_back(site_.url("/graphics?who=person&as=page"));
    {
        AppProcess person(personsChromium(), temp_ / "person.log", isolatedHome(temp_ / "person-home"), arguments);
        const bool all = reported({"person/page", "person/frame", "person/worker"});
        const std::string log = person.log();
        person.stop(5s);
        ASSERT_TRUE(all) << "a person's Chromium did not report: " << seenSoFar() << "\n" << log;
    }

    const std::string page = site_.url("/graphics?who=agent&as=page");
    start({{"index.html", signedInPage(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + R"JS(
if (bound) {
  out.navigated = await attempt(() => request('navigate', { contextToken: bound.contextToken, url: '@PAGE@' }));
  out.loaded = !!(await waitState((s) => (s.tabs || []).some((tab) => tab.url === '@PAGE@' && !tab.loading)));
}
)JS", "@PAGE@", page))}},
          accountBundleFiles());
    const Json report = awaitReport();
    ASSERT_EQ(report["loaded"], true) << report.dump() << "\n" << app_->log();
    ASSERT_TRUE(reported({"agent/page", "agent/frame", "agent/worker", "agent/window"}))
        << seenSoFar() << "\n" << app_->log();

    const Json person = seen("person/page");
    EXPECT_EQ(person["screen"], display + " " + display) << "a person's Chromium on a display without panels";
    const struct {
        const char* agent;
        const char* person;
    } documents[] = {
        {"agent/page", "person/page"},
        {"agent/frame", "person/frame"},
        {"agent/worker", "person/worker"},
        {"agent/window", "person/page"},
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document.agent);
        const Json agent = seen(document.agent);
        const Json theirs = seen(document.person);
        for (const char* kind : {"webgl", "webgl2"}) {
            EXPECT_EQ(agent.value(kind, Json("(no answer)")), theirs.value(kind, Json("(no answer)"))) << kind;
            EXPECT_EQ(agent.value(kind, Json()).dump().find("SwiftShader"), std::string::npos) << agent.dump();
        }
        if (theirs.contains("screen")) {
            EXPECT_EQ(agent["screen"], theirs["screen"]);
        }
    }
    ASSERT_TRUE(quitApp());
}

// Zoomed to 125 %, a person's Chromium keeps its window: the page is laid out
// at its width divided by the zoom and drawn at 1.25 device pixels per CSS
// pixel, and the window's outer size stays what it was. The agent browser's
// tab does the same when the user zooms it.
TEST_F(BrowserScreenEndToEnd, AZoomedPageSeesTheWindowOfAPersonsChromiumAtThatZoom) {
    // A person's Chromium whose pages are zoomed to 125 % (its settings' "page
    // zoom", kept in the profile's preferences).
    const std::filesystem::path profile = temp_ / "person-zoomed";
    std::filesystem::create_directories(profile / "Default");
    {
        std::ofstream preferences(profile / "Default" / "Preferences");
        preferences << Json{{"partition", Json{{"default_zoom_level", Json{{"x", kZoomLevel125}}}}}}.dump();
    }
    std::vector<std::string> arguments = {"--user-data-dir=" + profile.string(), "--no-first-run",
                                          "--no-default-browser-check"};
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    arguments.push_back(site_.url("/window?who=person"));
    {
        AppProcess person(personsChromium(), temp_ / "person.log", isolatedHome(temp_ / "person-home"), arguments);
        const bool seen = eventually([&] { return window("person", 1.25).has_value(); }, left());
        const std::string log = person.log();
        person.stop(5s);
        ASSERT_TRUE(seen) << "a person's Chromium did not report its window at 125 %: " << windowsSoFar() << "\n" << log;
    }
    const Json person = *window("person", 1.25);
    EXPECT_NEAR(beyondPage(person, 0), 0, 1.25) << person.dump();

    const std::string page = site_.url("/window?who=agent");
    start({{"index.html", signedInPage(replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + R"JS(
if (bound) {
  out.navigated = await attempt(() => request('navigate', { contextToken: bound.contextToken, url: '@PAGE@' }));
  const loaded = await waitState((s) => (s.tabs || []).some((tab) => tab.url === '@PAGE@' && !tab.loading));
  out.loaded = !!loaded;
  out.zoomed = await attempt(() => request('zoom', { contextToken: loaded.contextToken, percent: 125 }));
}
)JS", "@PAGE@", page))}},
          accountBundleFiles());
    const Json report = awaitReport();
    ASSERT_EQ(report["loaded"], true) << report.dump() << "\n" << app_->log();
    ASSERT_TRUE(eventually([&] { return window("agent", 1.0).has_value(); }, left())) << windowsSoFar();
    const Json before = *window("agent", 1.0);
    // The page hears of its new pixel ratio as in a person's Chromium: its
    // resolution query changes, and it reads its zoomed page then.
    ASSERT_TRUE(eventually([&] { return window("agent", 1.25, &before, "ratio").has_value(); }, left()))
        << windowsSoFar() << "\n" << report.dump() << "\n" << app_->log();
    const Json zoomed = *window("agent", 1.25, &before, "ratio");
    // Its window as wide, as tall and where it was before the zoom; its page
    // as many device pixels wide as the window, and its tab strip and toolbar
    // as tall as before. (The person's window may show a bar of its own
    // above the page, about the flags it was started with.)
    EXPECT_EQ(zoomed["outer"], before["outer"]) << windowsSoFar();
    EXPECT_EQ(zoomed["at"], before["at"]) << windowsSoFar();
    EXPECT_NEAR(beyondPage(zoomed, 0), 0, 1.25) << windowsSoFar();
    EXPECT_NEAR(beyondPage(zoomed, 1), beyondPage(before, 1), 1.25) << windowsSoFar();
    ASSERT_TRUE(quitApp());
}

}  // namespace
}  // namespace velmora::e2e
