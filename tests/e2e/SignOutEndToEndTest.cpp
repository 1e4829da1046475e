// Signing out of the real application while agent runs are under way: the
// application under Xvfb, signed in against the stand-in account service,
// runs its sidecar runs in the stand-in sidecar (which logs every request it
// gets into the application's data folder).
//
// A run that waits on a tool approval whose sheet is on screen when the
// account signs out (or its session is found expired) is not left waiting for
// ever: once the same account is signed in again, the run has ended. A
// sign-out in the shipped build narrows the permission mode to ask and aborts
// the runs bound to the host, as the public build does.
//
// Requests the old session sent before a sign-out, answered "not signed in"
// only after the account signed in again, leave the new session signed in;
// so does the sign-out's own answer, when it comes only after that sign-in
// (and it tells its caller so, not that nobody is signed in).
// A sign-in made after a sign-out keeps its session when the sign-out's
// answer comes first, for the same account and for another.
//
// The sheet is only looked at, never answered, so these tests leave the
// keyboard alone.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "SignedInApp.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "permissions/DesktopApprovalPrompt.h"
#include "support/StandInRequestLog.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SignOutEndToEnd : public SignedInAppTest {
protected:
    // The stand-in sidecar's HOME is the application's data folder; it reads
    // its scenario there.
    fs::path sidecarHome() const { return home() / "data" / "Velmora"; }
    void writeScenario(const Json& scenario) {
        fs::create_directories(sidecarHome());
        fs::permissions(sidecarHome(), fs::perms::owner_all);
        std::ofstream(sidecarHome() / "sidecar-scenario.json") << scenario.dump();
    }
    std::vector<Json> sidecarRequests(const std::string& action, const std::string& runId) const {
        std::vector<Json> out;
        for (const Json& entry : testing::standInRequests(sidecarHome(), action)) {
            if (entry["payload"].value("runId", "") == runId) out.push_back(entry);
        }
        return out;
    }
};

// Page script: `RUN`, and `startRun(out)` that starts it on the sidecar (the
// user's own model) into `out.started`.
std::string startScript(const std::string& runId) {
    return std::string(kAttempt) + kSleep + "const RUN = '" + runId + "';\n" + R"JS(
const pageEvents = [];
window.addEventListener('velmora:desktop-agent-event', (event) => { if (event.detail) pageEvents.push(event.detail); });
const startRun = async (out) => {
  out.started = await attempt(() => api.startRun({ runId: RUN, conversationId: 'conversation-sign-out',
                                                   prompt: 'Tidy up my notes.', useUserModel: true }));
};
)JS";
}

struct SessionEnd {
    const char* name;
    bool publicBuild;
    // Page script that ends the session.
    const char* script;
    // The same account signs in again at once, without waiting for the
    // sheet to go (it may come back before the prompt was looked at).
    bool signInAtOnce = false;
};

void PrintTo(const SessionEnd& end, std::ostream* out) { *out << end.name; }

class ApprovalSessionEnd : public SignOutEndToEnd, public ::testing::WithParamInterface<SessionEnd> {};

TEST_P(ApprovalSessionEnd, ARunWaitingOnAShownApprovalHasEndedOnceTheAccountIsBack) {
    const SessionEnd& end = GetParam();
    publicBuild = end.publicBuild;
    // The service says the session expired when the page asks who is signed
    // in.
    account.answer("GET", "/api/v1/me/whoami", [](const auto&) {
        return testing::StandInAccountService::Reply(
            401, R"({"error":{"code":"session_expired","message":"The session expired."}})");
    });
    const Json approval{{"toolName", "bash"}, {"toolCallId", "call-1"}, {"preview", {{"commandSummary", "ls"}}}};
    writeScenario(Json{{"approvalEvents", Json::array({approval})}, {"requestLog", true}});
    const std::string runId = uuid::make();
    start({{"index.html", page(signInScript() + startScript(runId) + "const endSession = () => " + end.script +
                                 ";\nconst SIGN_IN_AT_ONCE = " + (end.signInAtOnce ? "true" : "false") + ";\n" +
                                 R"JS(
run(async () => {
  const out = {};
  out.signIn = await signIn();
  await startRun(out);
  let after = 0;
  // No deadline of the page's own in either wait: the test's bound on its
  // report is the hang guard, and `progress` says what it waited for.
  for (let i = 0; out.started.ok && !out.approval; i++) {
    if (i % 10 === 0) progress({ waitingFor: 'the approval event', after });
    const polled = await attempt(() => api.pollEvents(RUN, undefined, after));
    if (!polled.ok) { out.pollFailure = polled; break; }
    for (const event of polled.ok.events || []) {
      after = Math.max(after, event.sequence);
      if (event.type === 'tool_approval_required') out.approval = event;
    }
    if (!out.approval) await sleep(100);
  }
  if (out.approval && await waitForTest('/sheet-shown')) {
    const ended = Date.now();
    out.ended = await attempt(endSession);
    // The same account comes back once the sheet was taken down.
    if (!SIGN_IN_AT_ONCE) out.sheetGone = await waitForTest('/sheet-gone');
    out.signedInAgain = await signIn();
    out.terminal = false;
    for (let i = 0; !out.terminal; i++) {
      if (i % 10 === 0) progress({ waitingFor: 'the run to end', after, status: out.status });
      const polled = await attempt(() => api.pollEvents(RUN, undefined, after));
      if (polled.ok) {
        for (const event of polled.ok.events || []) after = Math.max(after, event.sequence);
        out.terminal = polled.ok.terminal === true;
        out.status = polled.ok.status;
      } else {
        out.lastPollFailure = polled;
      }
      if (!out.terminal) await sleep(100);
    }
    out.endedAfterMs = Date.now() - ended;
  }
  await report(out);
});
)JS")}},
          accountBundleFiles());

    const std::string title = approval_prompt::approvalAlert("bash", approval).messageText;
    ASSERT_FALSE(awaitVisibleWindow(title, left()).empty()) << "no prompt titled " << title << "\n" << app_->log();
    server_.addPage("/sheet-shown", "go");
    EXPECT_TRUE(eventually([&] { return awaitVisibleWindow(title, 100ms).empty(); }, left()))
        << "the prompt outlived the session";
    server_.addPage("/sheet-gone", "go");

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_TRUE(report["started"].contains("ok")) << report.dump();
    ASSERT_TRUE(report.contains("approval")) << report.dump();
    EXPECT_EQ(report["signedInAgain"].value("authenticated", false), true) << report.dump();
    // The page polls until the run has ended (it takes well under a second:
    // the sheet is withdrawn at the queue's next tick).
    EXPECT_EQ(report.value("terminal", false), true) << report.dump() << "\n" << app_->log();
    // The sidecar heard how the wait ends: a refusal of the call, or the
    // run's abort; never an approval.
    const auto denied = sidecarRequests("run.deny", runId);
    const auto aborted = sidecarRequests("run.abort", runId);
    EXPECT_FALSE(denied.empty() && aborted.empty()) << app_->log();
    EXPECT_TRUE(sidecarRequests("run.approve", runId).empty());
    for (const Json& entry : denied) EXPECT_EQ(entry["payload"].value("toolCallId", ""), "call-1");
    quitApp();
}

INSTANTIATE_TEST_SUITE_P(
    SessionEnds, ApprovalSessionEnd,
    ::testing::Values(
        SessionEnd{"ShippedSignOut", false, "api.accountRequest({ path: '/api/v1/auth/logout', method: 'POST' })"},
        SessionEnd{"PublicSignOut", true, "api.accountRequest({ path: '/api/v1/auth/logout', method: 'POST' })"},
        SessionEnd{"ShippedExpiredSession", false, "api.accountRequest({ path: '/api/v1/me/whoami', method: 'GET' })"},
        SessionEnd{"ShippedExpiredSessionBackAtOnce", false,
                   "api.accountRequest({ path: '/api/v1/me/whoami', method: 'GET' })", true}),
    [](const ::testing::TestParamInfo<SessionEnd>& info) { return std::string(info.param.name); });

TEST_F(SignOutEndToEnd, SigningOutOfTheShippedBuildNarrowsTheModeToAskAndAbortsTheBoundRuns) {
    // Full access stored before this account ever signed in: it becomes the
    // account's mode.
    const fs::path defaults = home() / "config" / "app.velmora.desktop" / "defaults.json";
    fs::create_directories(defaults.parent_path());
    fs::permissions(defaults.parent_path(), fs::perms::owner_all);
    std::ofstream(defaults) << R"({"VelmoraToolPermissionMode":"full"})";
    fs::permissions(defaults, fs::perms::owner_read | fs::perms::owner_write);
    writeScenario(Json{{"requestLog", true}});
    const std::string runId = uuid::make();
    const Json report = runSignedIn(startScript(runId) + R"JS(
  out.before = await api.getToolPermissionMode({});
  await startRun(out);
  out.signedOut = await attempt(() => api.accountRequest({ path: '/api/v1/auth/logout', method: 'POST' }));
  out.changed = await waitUntil(() => pageEvents.find((event) => event.kind === 'tool_permission_changed'),
                                (event) => !!event, 'the tool_permission_changed event');
)JS");
    ASSERT_TRUE(report["started"].contains("ok")) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["before"].value("mode", ""), "full") << report.dump();
    EXPECT_TRUE(report["signedOut"].contains("ok")) << report.dump();
    ASSERT_TRUE(report["changed"].is_object()) << "no tool_permission_changed after the sign-out\n" << app_->log();
    EXPECT_EQ(report["changed"]["mode"], "ask");
    EXPECT_FALSE(report["changed"].contains("conversationId"));
    // The run was still under way (the page never polled it): it is aborted.
    EXPECT_TRUE(eventually([&] { return !sidecarRequests("run.abort", runId).empty(); }, left())) << app_->log();
    quitApp();
    // Signed out, the mode kept is ask.
    std::ifstream in(defaults);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto stored = json::parse(text);
    ASSERT_TRUE(stored) << text;
    EXPECT_EQ(stored->value("VelmoraToolPermissionMode", ""), "ask") << text;
}

// Requests of the old session that the service answers only after the same
// account has signed out and in again: their "not signed in" is the old
// session's, and the new one stays signed in. Each is read again with the
// new session, so the page is told who is signed in now, not that nobody is. The sign-out's answer is held
// too, and the account signs in again while it is: that answer (which
// expires the session cookie) ends the old session only, and the service
// sees the new session's cookie afterwards. In the public build a device
// check of the old session is held too (a page call that needs the current
// device waits on it).
class LateAnswersOfTheOldSession : public SignOutEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(LateAnswersOfTheOldSession, LeaveTheNewSessionSignedIn) {
    publicBuild = GetParam();
    constexpr int kLateRequests = 40;
    account.holdAnswers("GET", "/api/v1/me/whoami");
    account.holdAnswers("POST", "/api/v1/auth/logout");
    if (publicBuild) account.holdAnswers("GET", "/api/v1/me/devices/current");
    start({{"index.html",
            page(signInScript() + kAttempt + kSleep + "const LATE = " + std::to_string(kLateRequests) +
                 ";\nconst PUBLIC = " + (publicBuild ? "true" : "false") + ";\n" + R"JS(
const whoami = () => attempt(() => api.accountRequest({ path: '/api/v1/me/whoami', method: 'GET' }));
run(async () => {
  const out = {};
  out.signIn = await signIn();
  const late = [];
  for (let i = 0; i < LATE; i++) late.push(whoami());
  const checked = PUBLIC ? attempt(() => api.generateConversationTitle({ conversationId: 'conversation-late',
                                                                          prompt: 'Tidy up my notes.' }))
                         : null;
  if (!(await waitForTest('/held'))) return report({ error: 'the service never held the requests' });
  const signedOut = attempt(() => api.accountRequest({ path: '/api/v1/auth/logout', method: 'POST' }));
  if (!(await waitForTest('/logout-held'))) return report({ error: 'the service never held the sign-out' });
  out.signedInAgain = await attempt(signIn);
  await report({ stage: 'signed in again', signedInAgain: out.signedInAgain });
  // The test lets the sign-out answer now, then the other held requests.
  out.signedOut = await signedOut;
  await report({ stage: 'signed out', signedOut: out.signedOut });
  out.late = await Promise.all(late);
  if (checked) out.checked = await checked;
  out.mode = await attempt(() => api.getToolPermissionMode({}));
  out.whoami = await whoami();
  await report(out);
});
)JS")}},
          accountBundleFiles());

    const std::size_t held = kLateRequests + (publicBuild ? 1 : 0);
    ASSERT_TRUE(eventually([&] { return account.heldCount() == held; }, left()))
        << account.heldCount() << " held\n" << appReport();
    server_.addPage("/held", "go");
    ASSERT_TRUE(eventually([&] { return account.heldCount() == held + 1; }, left()))
        << account.heldCount() << " held\n" << appReport();
    server_.addPage("/logout-held", "go");
    const Json signedInAgain = awaitReport();
    ASSERT_EQ(signedInAgain.value("stage", ""), "signed in again") << signedInAgain.dump() << "\n" << app_->log();
    ASSERT_EQ(signedInAgain["signedInAgain"]["ok"].value("authenticated", false), true) << signedInAgain.dump();
    // The service ends the old session when it answers the sign-out.
    account.releaseHeld("POST", "/api/v1/auth/logout");
    const Json signedOut = awaitReport();
    ASSERT_EQ(signedOut.value("stage", ""), "signed out") << signedOut.dump() << "\n" << app_->log();
    account.releaseHeld();

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    // Its answer came after the new sign-in took effect: not "signed out",
    // since the new session holds.
    EXPECT_EQ(report["signedOut"].value("code", ""), "SIGN_IN_SUPERSEDED") << report.dump();
    // Every late request was answered 401 by the service, after the new
    // sign-in and the sign-out's answer, then read again with the new
    // session: the page is told the account signed in now.
    ASSERT_EQ(report["late"].size(), static_cast<std::size_t>(kLateRequests));
    for (const Json& late : report["late"]) {
        EXPECT_EQ(late["ok"]["user"].value("id", ""), account.account().id) << late.dump();
    }
    // Each late one twice (its own, then again), and the last one.
    EXPECT_EQ(account.requestsTo("/api/v1/me/whoami").size(), static_cast<std::size_t>(2 * kLateRequests + 1));
    if (publicBuild) {
        EXPECT_EQ(report["checked"].value("code", ""), "authentication_required") << report.dump();
    }
    // The new session is still signed in: the gate lets a gated method
    // through, and the service knows the session the page now sends (the
    // old one it ended when it answered the sign-out).
    EXPECT_TRUE(report["mode"].contains("ok")) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["whoami"]["ok"]["user"].value("id", ""), account.account().id) << report.dump();
    const auto whoamis = account.requestsTo("/api/v1/me/whoami");
    ASSERT_FALSE(whoamis.empty());
    EXPECT_TRUE(account.signedIn(whoamis.back())) << whoamis.back().header("cookie").value_or("no cookie");
    quitApp();
}

INSTANTIATE_TEST_SUITE_P(Builds, LateAnswersOfTheOldSession, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Public" : "Shipped");
                         });

// The user signs out and signs in again at once; the service answers the
// sign-out before the sign-in (it holds both, and the test lets the
// sign-out's answer reach the page first). The sign-in was made after the
// sign-out, so its session is the one in effect: the page is signed in, its
// gated methods answer, and the service sees the new session's cookie. One
// start serves both rows: the same account again, then another one; in the
// public build the device is registered again for the new session.
class SignInAfterSignOut : public SignOutEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(SignInAfterSignOut, KeepsItsSessionWhenTheSignOutIsAnsweredFirst) {
    publicBuild = GetParam();
    struct Row {
        const char* name;
        std::string userId;
    };
    const std::vector<Row> rows = {{"same", account.account().id}, {"other", uuid::make()}};
    Json names = Json::array();
    for (const Row& row : rows) names.push_back(row.name);
    start({{"index.html", page(signInScript() + kAttempt + kSleep + "const ROWS = " + names.dump() + ";\n" +
                               R"JS(
run(async () => {
  await report({ stage: 'ready', signIn: await attempt(signIn) });
  for (const row of ROWS) {
    if (!(await waitForTest('/' + row))) return report({ error: 'the test never set up ' + row });
    const signedOut = attempt(() => api.accountRequest({ path: '/api/v1/auth/logout', method: 'POST' }));
    if (!(await waitForTest('/' + row + '-sign-out-held'))) return report({ error: 'the sign-out was never held' });
    const signedIn = attempt(signIn);
    await report({ stage: 'signed out', row, signedOut: await signedOut });
    const answer = { stage: 'signed in', row, signedIn: await signedIn };
    answer.mode = await attempt(() => api.getToolPermissionMode({}));
    answer.whoami = await attempt(() => api.accountRequest({ path: '/api/v1/me/whoami', method: 'GET' }));
    await report(answer);
  }
  await report({ stage: 'done' });
});
)JS")}},
          accountBundleFiles());
    const Json ready = awaitReport();
    ASSERT_TRUE(ready["signIn"].contains("ok")) << ready.dump() << "\n" << app_->log();

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        account.answer("POST", "/api/v1/auth/password/login", [this, userId = row.userId](const auto&) {
            Json user = account.user();
            user["id"] = userId;
            return testing::StandInAccountService::Reply(
                200, Json{{"authenticated", true}, {"user", user}}.dump(), "application/json",
                {{"Set-Cookie", account.newSessionCookie()}});
        });
        account.holdAnswers("POST", "/api/v1/auth/logout");
        account.holdAnswers("POST", "/api/v1/auth/password/login");
        server_.addPage(std::string("/") + row.name, "go");
        ASSERT_TRUE(eventually([&] { return account.heldCount() == 1; }, left()))
            << account.heldCount() << " held\n" << appReport();
        server_.addPage(std::string("/") + row.name + "-sign-out-held", "go");
        ASSERT_TRUE(eventually([&] { return account.heldCount() == 2; }, left()))
            << account.heldCount() << " held\n" << appReport();
        // The sign-out is answered, and its answer has reached the page,
        // before the sign-in is answered.
        account.releaseHeld("POST", "/api/v1/auth/logout");
        const Json signedOut = awaitReport();
        ASSERT_EQ(signedOut.value("stage", ""), "signed out") << signedOut.dump() << "\n" << app_->log();
        EXPECT_TRUE(signedOut["signedOut"].contains("ok")) << signedOut.dump();
        account.releaseHeld();

        const Json signedIn = awaitReport();
        ASSERT_EQ(signedIn.value("stage", ""), "signed in") << signedIn.dump() << "\n" << app_->log();
        const Json answer = signedIn.value("signedIn", Json::object()).value("ok", Json::object());
        EXPECT_EQ(answer.value("authenticated", false), true) << signedIn.dump();
        EXPECT_EQ(answer.value("user", Json::object()).value("id", ""), row.userId) << signedIn.dump();
        EXPECT_TRUE(signedIn["mode"].contains("ok")) << "the session gate is shut\n" << signedIn.dump();
        EXPECT_TRUE(signedIn["whoami"].contains("ok")) << signedIn.dump();
        const auto whoamis = account.requestsTo("/api/v1/me/whoami");
        ASSERT_FALSE(whoamis.empty());
        EXPECT_TRUE(account.signedIn(whoamis.back())) << whoamis.back().header("cookie").value_or("no cookie");
    }
    EXPECT_EQ(awaitReport().value("stage", ""), "done");
    quitApp();
}

INSTANTIATE_TEST_SUITE_P(Builds, SignInAfterSignOut, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Public" : "Shipped");
                         });

}  // namespace
}  // namespace velmora::e2e
