// Tab recovery in the real application, signed in: the account's tabs are
// recorded when the application quits through its own quit path (SIGTERM,
// as the session manager asks), and the next start shows them again, without
// loading their pages. Neither start leaves a browser or a sidecar behind.
#include <fstream>

#include "SignedInApp.h"
#include "support/Processes.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Page script: `request(command, payload)` to the browser bridge, and
// `stateWhere(wanted)`, the browser state once `wanted` accepts it: asked
// for again at the next state event or 50 ms later, whichever comes first (a
// hidden page's timers are throttled). No deadline of its own: the test's
// bound on the page's report is the one.
constexpr char kStateWhere[] = R"JS(
const request = (command, payload) => window.velmoraBrowser.request(command, payload);
let stateChanged = () => {};
window.addEventListener('velmora:browser-state', () => stateChanged());
const stateWhere = async (wanted) => {
  for (let i = 0; ; i++) {
    const changed = new Promise((resolve) => { stateChanged = resolve; setTimeout(resolve, 50); });
    const answer = await attempt(() => request('state', {}));
    const state = answer.ok && answer.ok.state;
    if (state && wanted(state)) return state;
    if (i % 20 === 0) progress({ waitingFor: String(wanted), last: answer });
    await changed;
  }
};
)JS";

class BrowserRecoveryEndToEnd : public SignedInAppTest {
protected:
    // Starts the application twice with `script` as its page's: the first
    // start and quit make the account's recovery file, which is then spoilt,
    // so the second start (left running) cannot use it. Returns the file.
    fs::path startWithASpoiltRecoveryFile(const std::string& script) {
        const fs::path scratch = temp_ / "tmp";
        fs::create_directories(scratch);
        environment_["TMPDIR"] = scratch.string();
        const fs::path executable = makeBundle({{"index.html", signedInPage(std::string(kAttempt) + kStateWhere + script)}},
                                               accountBundleFiles());
        launch(executable);
        const Json first = awaitReport();
        EXPECT_EQ(first["recoveryError"], "") << first.dump() << "\n" << app_->log();
        if (!quitApp()) return {};
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(home() / "data")) {
            if (entry.path().filename() == "tabs-recovery.json") files.push_back(entry.path());
        }
        if (files.size() != 1) {
            ADD_FAILURE() << files.size() << " recovery files after the first quit";
            return {};
        }
        {
            std::ofstream spoil(files[0], std::ios::trunc);
            spoil << "{not json";
        }
        launch(executable);
        const Json second = awaitReport();
        EXPECT_NE(second["recoveryError"], "") << second.dump() << "\n" << app_->log();
        return files[0];
    }

    static constexpr char kRefused[] = "无法保存浏览器标签 / Browser tabs could not be saved";
    static constexpr char kAsked[] = "浏览器标签无法保存 / Browser tabs cannot be saved";
};

// The page's report of the account's recovery error, once it is signed in.
constexpr char kRecoveryErrorReport[] = R"JS(
out.recoveryError = (await stateWhere((state) => state.accountId !== '')).recoveryError;
)JS";

// The same page for both starts: with nothing restored it opens a tab on the
// fixture page; with restored tabs it reports them.
constexpr char kRecoveryPage[] = R"JS(
const tabsOf = (state) => state.tabs.map((tab) => ({
  title: tab.title, url: tab.url, status: tab.restorationStatus || 'live', reason: tab.restoreReason || '',
  origin: tab.restoreOrigin || '', selected: tab.id === state.selectedTab }));
const bound = await stateWhere((state) => state.accountId !== '');
out.bound = !!bound;
if (bound && bound.tabs.every((tab) => (tab.restorationStatus || 'live') === 'live')) {
  out.phase = 'record';
  const token = bound.contextToken;
  out.created = await attempt(() => request('createTab', { contextToken: token }));
  out.navigated = await attempt(() => request('navigate', { contextToken: token, url: '@PAGE@' }));
  const loaded = await stateWhere((state) => state.url === '@PAGE@' && state.title === 'Fixture' && !state.loading);
  out.tabs = loaded && tabsOf(loaded);
} else if (bound) {
  out.phase = 'restore';
  out.tabs = tabsOf(bound);
}
)JS";

TEST_F(BrowserRecoveryEndToEnd, TabsRecordedAtQuitAreThereAfterTheNextStart) {
    server_.addPage("/fixture", "<!doctype html><title>Fixture</title><p>served for the recovery test</p>");
    const std::string siteOrigin = server_.origin();

    // The browser's session folders go into the test's own folder, so that
    // any browser left behind is found by its command line.
    const fs::path scratch = temp_ / "tmp";
    fs::create_directories(scratch);
    environment_["TMPDIR"] = scratch.string();
    const std::string script = std::string(kAttempt) + kStateWhere + replaceAll(kRecoveryPage, "@PAGE@", siteOrigin + "/fixture");
    const fs::path executable = makeBundle({{"index.html", signedInPage(script)}}, accountBundleFiles());

    // First start: the account's first tab, and one on the fixture page.
    launch(executable);
    const Json first = awaitReport();
    ASSERT_EQ(first["phase"], "record") << first.dump() << "\n" << app_->log();
    EXPECT_TRUE(first["navigated"].contains("ok")) << first.dump();
    ASSERT_TRUE(first["tabs"].is_array()) << first.dump() << "\n" << app_->log();
    ASSERT_EQ(first["tabs"].size(), 2u) << first.dump();
    EXPECT_FALSE(testing::processesNaming(scratch.string()).empty()) << "the tab's browser runs";
    const std::string sidecar = (bundle() / "Resources" / "desktop-agent" / "sidecar.cjs").string();
    EXPECT_TRUE(eventually([&] { return !testing::processesNaming(sidecar).empty(); }, left()))
        << "the sidecar runs";

    // The quit records the tabs before the application ends, browser and
    // sidecar with it.
    ASSERT_TRUE(quitApp());
    EXPECT_TRUE(testing::noProcessNaming(temp_.path().string(), leftSeconds())) << "a browser or sidecar outlived the quit";
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(home() / "data")) {
        if (entry.path().filename() == "tabs-recovery.json") files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    const auto recorded = json::parse(readFile(files[0]));
    ASSERT_TRUE(recorded) << readFile(files[0]);
    EXPECT_EQ((*recorded)["revision"], 1);

    // Second start: the same tabs, the fixture page's tab still selected,
    // waiting (a local address is not reopened by itself) and not loaded.
    launch(executable);
    const Json second = awaitReport();
    ASSERT_EQ(second["phase"], "restore") << second.dump() << "\n" << app_->log();
    const Json tabs = second["tabs"];
    ASSERT_EQ(tabs.size(), 2u) << second.dump();
    EXPECT_EQ(tabs[0]["status"], "live");
    EXPECT_EQ(tabs[0]["selected"], false);
    EXPECT_EQ(tabs[1]["status"], "blocked") << tabs.dump();
    EXPECT_EQ(tabs[1]["reason"], "temporary-address");
    EXPECT_EQ(tabs[1]["origin"], siteOrigin);
    EXPECT_EQ(tabs[1]["title"], "127.0.0.1");
    EXPECT_EQ(tabs[1]["url"], "");
    EXPECT_EQ(tabs[1]["selected"], true);
    EXPECT_TRUE(testing::processesNaming(scratch.string()).empty()) << "no page was loaded, so no browser runs";

    ASSERT_TRUE(quitApp());
    EXPECT_TRUE(testing::noProcessNaming(temp_.path().string(), leftSeconds()));
}

// With a recovery file that cannot be used, the tabs cannot be saved: the
// first quit is refused with a sheet that says so, and the next one asks
// whether to quit without them before it goes on; the file stays as it was.
TEST_F(BrowserRecoveryEndToEnd, AQuitWithAnUnusableRecoveryFileSaysTheTabsAreNotSaved) {
    const fs::path file = startWithASpoiltRecoveryFile(kRecoveryErrorReport);
    ASSERT_FALSE(HasFailure());

    app_->requestQuit();
    const std::string refused = awaitVisibleWindow(kRefused);
    ASSERT_FALSE(refused.empty()) << "no sheet refused the first quit\n" << appReport();
    EXPECT_TRUE(app_->running());
    ASSERT_TRUE(answerWindow(refused, {"Return"})) << "the refusal sheet stayed after its answer\n" << appReport();

    // The next quit says that the tabs will not be saved, and waits for the
    // user's word.
    app_->requestQuit();
    const std::string asked = awaitVisibleWindow(kAsked);
    ASSERT_FALSE(asked.empty()) << "the second quit said nothing\n" << appReport();
    EXPECT_TRUE(app_->running());
    EXPECT_TRUE(answerWindow(asked, {"Return"}));  // "Quit", the first button
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, left())) << "the application quits after the answer";
    EXPECT_EQ(app_->stop(), 0) << app_->log();
    EXPECT_EQ(readFile(file), "{not json") << "the recovery file is left as it was";
    EXPECT_TRUE(testing::noProcessNaming(temp_.path().string(), leftSeconds())) << "a browser or sidecar outlived the quit";
}

// While another panel is up the question cannot be asked, so such a quit does
// not go on: the user answers the panel first, and the next quit asks.
TEST_F(BrowserRecoveryEndToEnd, AQuitThatCannotSaveTheTabsWaitsWhileAPanelIsUp) {
    // Once reported, the page opens a save panel (an export) when the test
    // serves /export, and asks for the browser state when it serves /quit:
    // that answer comes through the application's main loop after the quit
    // request, so the quit request has been handled by then.
    const fs::path file = startWithASpoiltRecoveryFile(std::string(kRecoveryErrorReport) + R"JS(
await report({ recoveryError: out.recoveryError });
if (await waitForTest('/export')) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['tabs'], { type: 'text/plain' }));
  a.download = 'tabs.txt';
  document.body.append(a);
  a.click();
}
if (await waitForTest('/quit')) {
  const answer = await attempt(() => request('state', {}));
  out.stateAfterQuit = !!(answer.ok && answer.ok.state);
}
)JS");
    ASSERT_FALSE(HasFailure());
    app_->requestQuit();
    const std::string refused = awaitVisibleWindow(kRefused);
    ASSERT_FALSE(refused.empty()) << "no sheet refused the first quit\n" << appReport();
    // The main window is the one the sheet belongs to, and so does the panel.
    const std::string main = transientFor(refused);
    ASSERT_FALSE(main.empty()) << appReport();
    ASSERT_TRUE(answerWindow(refused, {"Return"})) << "the refusal sheet stayed after its answer\n" << appReport();

    server_.addPage("/export", "export");
    std::string panel;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& id : otherAppWindows(main)) {
                if (transientFor(id) == main) panel = id;
            }
            return !panel.empty();
        },
        left()))
        << "no save panel\n" << appReport();

    // The quit while the panel is up: the application stays, and nothing
    // asks over the panel.
    app_->requestQuit();
    server_.addPage("/quit", "quit");
    std::optional<Json> report;
    eventually([&] { return (report = server_.takeReport(50ms)) || !app_->running(); }, left());
    ASSERT_TRUE(report && app_->running()) << "a quit that cannot save the tabs went on unasked\n" << appReport();
    EXPECT_EQ((*report)["stateAfterQuit"], true) << report->dump();
    EXPECT_TRUE(awaitVisibleWindow(kAsked, std::chrono::milliseconds(0)).empty());

    // With the panel answered, the next quit asks.
    ASSERT_TRUE(answerWindow(panel, {"Escape"})) << "the save panel stayed\n" << appReport();
    app_->requestQuit();
    const std::string asked = awaitVisibleWindow(kAsked);
    ASSERT_FALSE(asked.empty()) << "the quit after the panel said nothing\n" << appReport();
    EXPECT_TRUE(answerWindow(asked, {"Return"}));  // "Quit"
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, left())) << "the application quits after the answer";
    EXPECT_EQ(app_->stop(), 0) << app_->log();
    EXPECT_EQ(readFile(file), "{not json") << "the recovery file is left as it was";
}

}  // namespace
}  // namespace velmora::e2e
