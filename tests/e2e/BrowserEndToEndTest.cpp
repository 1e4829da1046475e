// The agent browser in the real application, signed in: the shell page's own
// script (window.velmoraBrowser) creates a tab and navigates it to a page
// served on 127.0.0.1; the page hears the state events of the real Chromium
// view, and a command with a stale context token is refused.
#include "SignedInApp.h"

namespace velmora::e2e {
namespace {

using BrowserEndToEnd = SignedInAppTest;

TEST_F(BrowserEndToEnd, TheShellPageOpensATabAndSeesItsPageLoad) {
    server_.addPage("/fixture", "<!doctype html><title>Fixture</title><p>served for the browser test</p>");
    const std::string address = server_.origin() + "/fixture";

    const Json report = runSignedIn(replaceAll(std::string(kAttempt) + kWaitFor + R"JS(
const states = [];
window.addEventListener('velmora:browser-state', (event) => states.push(event.detail));
const waitState = (wanted) => waitFor(states, wanted);
const bound = await waitState((state) => state.accountId !== '');
out.bound = !!bound;
if (bound) {
  const token = bound.contextToken;
  out.created = await attempt(() => window.velmoraBrowser.request('createTab', { contextToken: token }));
  out.navigated = await attempt(() => window.velmoraBrowser.request('navigate', { contextToken: token, url: '@PAGE@' }));
  const loaded = await waitState((state) => state.url === '@PAGE@' && state.title === 'Fixture' && !state.loading);
  out.loaded = loaded && { tabs: loaded.tabs.length, selected: loaded.selectedTab,
                           tabTitle: (loaded.tabs.find((tab) => tab.id === loaded.selectedTab) || {}).title,
                           backend: loaded.backend };
  out.stale = await attempt(() => window.velmoraBrowser.request('createTab', { contextToken: 'stale' }));
  out.frozen = Object.isFrozen(window.velmoraBrowser);
}
)JS",
                                                     "@PAGE@", address));

    ASSERT_EQ(report["bound"], true) << report.dump() << "\n" << app_->log();
    EXPECT_TRUE(report["created"].contains("ok")) << report.dump();
    EXPECT_TRUE(report["navigated"].contains("ok")) << report.dump() << "\n" << app_->log();
    ASSERT_TRUE(report["loaded"].is_object()) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["loaded"]["tabs"], 2) << report.dump();
    EXPECT_EQ(report["loaded"]["tabTitle"], "Fixture") << report.dump();
    EXPECT_EQ(report["loaded"]["backend"], "cef");
    EXPECT_EQ(report["stale"]["message"], "browser_context_changed") << report.dump();
    EXPECT_EQ(report["frozen"], true);
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
