// The agent browser's tabs on screen, in the real application, signed in: a
// tab whose page loaded while the browser panel was hidden, behind a later
// tab, shows its page when the panel shows it. A screenshot sees the whole
// screen, so these tests run alone.
#include <httplib.h>

#include <thread>

#include "BrowserPages.h"
#include "SignedInApp.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;

using BrowserRenderEndToEnd = SignedInAppTest;

constexpr unsigned kShellColour = 0x1e7b5a;
constexpr unsigned kFirstTabColour = 0xc02020;
constexpr unsigned kSecondTabColour = 0x2040c0;

// The page: with the panel hidden, the first tab loads the red page and a
// second tab the blue one; then the first tab is selected and the panel shown
// over a 600 x 400 rectangle.
constexpr char kPage[] = R"JS(
out.bound = !!bound;
if (bound) {
  const token = bound.contextToken;
  out.hidden = await attempt(() => request('layout', { contextToken: token, layoutSequence: 1, visible: false }));
  out.first = await attempt(() => request('navigate', { contextToken: token, url: '@FIRST@' }));
  const first = await waitState((s) => s.url === '@FIRST@' && s.title === 'First' && !s.loading);
  out.second = await attempt(() => request('createTab', { contextToken: token }));
  out.secondLoad = await attempt(() => request('navigate', { contextToken: token, url: '@SECOND@' }));
  out.secondLoaded = !!(await waitState((s) => s.url === '@SECOND@' && s.title === 'Second' && !s.loading));
  if (first) {
    out.selected = await attempt(() => request('selectTab', { contextToken: token, id: first.selectedTab }));
    out.shown = await attempt(() => request('layout', {
      contextToken: token, layoutSequence: 2, visible: true, tabId: first.selectedTab,
      x: 100, y: 100, width: 600, height: 400, viewportHeight: innerHeight }));
  }
}
)JS";

TEST_F(BrowserRenderEndToEnd, ATabLoadedWhileThePanelWasHiddenShowsItsPage) {
    httplib::Server site;
    site.Get("/first", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("<!doctype html><title>First</title><body style='margin:0;background:#c02020'></body>",
                      "text/html");
    });
    site.Get("/second", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("<!doctype html><title>Second</title><body style='margin:0;background:#2040c0'></body>",
                      "text/html");
    });
    const int port = site.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { site.listen_after_bind(); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    std::string script = replaceAll(std::string(kAttempt) + kWaitFor + kBrowserStates + kPage, "@FIRST@", origin + "/first");
    script = replaceAll(script, "@SECOND@", origin + "/second");
    std::string html = signedInPage(script);
    html = replaceAll(html, "<body style=\"\">", "<body style=\"margin:0;background:#1e7b5a\">");
    start({{"index.html", html}}, accountBundleFiles());
    const Json report = awaitReport(left());
    ASSERT_EQ(report["bound"], true) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["secondLoaded"], true) << report.dump();
    ASSERT_TRUE(report["shown"].contains("ok")) << report.dump() << "\n" << app_->log();

    // The rectangle shows the first tab's page, not a blank surface (nor the
    // second tab), and the shell page is around it: on a loaded machine the
    // two may be painted one after the other.
    std::optional<Screenshot> shot;
    eventually(
        [&] {
            shot = captureScreen(temp_ / "screen.ppm");
            return shot && shot->count(kFirstTabColour, 12) >= 200000 && shot->count(kShellColour) >= 100000;
        },
        left());
    ASSERT_TRUE(shot) << "import could not capture the screen";
    EXPECT_GE(shot->count(kFirstTabColour, 12), 200000u) << "the 600 x 400 rectangle shows the first tab";
    EXPECT_LT(shot->count(kSecondTabColour, 12), 1000u);
    EXPECT_GE(shot->count(kShellColour), 100000u) << "the shell page around it";
    site.stop();
    serving.join();
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
