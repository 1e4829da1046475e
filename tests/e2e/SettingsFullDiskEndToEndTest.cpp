// The signed-in application whose data and configuration folders lie on a
// small file system that the test fills (tests/e2e/SmallDisk.h): every
// settings and workspace change that cannot be written is answered with its
// store's error and leaves the value the page reads as it was, except a
// narrowing of tool access, which is in force at once and written in the
// room the settings keep for it; the quit whose tab recording fails lets the
// user quit the second time, and after a restart every setting is what the
// page was last told was saved. A narrowing is never lost: killed or quit on
// a full disk, the next start is narrow, and a quit that would lose one says
// so first. And a quit whose tab recording
// hangs (a disk that takes seconds to flush) is possible the second time, and
// a quit whose waits all run to their bounds waits for the slowest of them.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "SignedInApp.h"
#include "SmallDisk.h"
#include "base/Crypto.h"
#include "base/SpaceReserve.h"
#include "base/UserDefaults.h"
#include "support/Processes.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kRefused[] = "无法保存浏览器标签 / Browser tabs could not be saved";
constexpr char kAsked[] = "浏览器标签无法保存 / Browser tabs cannot be saved";

// Page script (after kAttempt): `recoveryBound()`, the browser's state once
// it has bound the account's tab recovery.
constexpr char kRecoveryBound[] = R"JS(
const recoveryBound = () => waitUntil(async () => {
  const answer = await attempt(() => window.velmoraBrowser.request('state', {}));
  return answer.ok && answer.ok.state;
}, (state) => !!state && state.accountId !== '', "the browser's account");
)JS";

// Both starts run this page. It reads the settings; at the first start (the
// seeded automatic updates are off) it also saves one change, reports, waits
// until the test has filled the disk (it serves /filled), tries one change
// of every kind, and reads the settings again.
constexpr char kSettingsPage[] = R"JS(
const settings = async () => {
  const mode = await attempt(() => api.getToolPermissionMode({}));
  const updates = await attempt(() => api.getUpdateStatus());
  const projects = await attempt(() => api.listWorkspaceProjects());
  const diagnostics = await attempt(() => api.getDiagnosticsPreferences());
  return {
    mode: mode.ok ? mode.ok.mode : mode,
    automaticUpdates: updates.ok ? updates.ok.automaticUpdates : updates,
    projects: projects.ok ? projects.ok.projects.map((project) => project.rootId) : projects,
    diagnostics: diagnostics.ok ? diagnostics.ok.enabled : diagnostics,
  };
};
out.before = await settings();
if (out.before.automaticUpdates === false) {
  out.phase = 'full';
  out.saved = await attempt(() => api.setUpdatePreferences({ automaticUpdates: true }));
  // The browser has bound the account's tab recovery (with room to do so).
  out.recoveryError = (await recoveryBound()).recoveryError;
  await report({ phase: 'ready', saved: out.saved, recoveryError: out.recoveryError });
  out.filled = await waitForTest('/filled');
  out.refused = {
    mode: await attempt(() => api.setToolPermissionMode({ mode: 'ask' })),
    updates: await attempt(() => api.setUpdatePreferences({ automaticUpdates: false })),
    hidden: await attempt(() => api.removeWorkspaceProject({ rootId: 'root-alpha' })),
    diagnostics: await attempt(() => api.setDiagnosticsPreferences(false)),
    renamed: await attempt(() => api.renameWorkspaceProject({ rootId: 'root-alpha', displayName: 'Beta' })),
    bound: await attempt(() => api.bindWorkspaceProject({ conversationId: 'conv-beta', rootId: 'root-alpha' })),
  };
  const names = await attempt(() => api.listWorkspaceProjects());
  out.names = names.ok ? names.ok.projects.map((project) => project.displayName) : names;
  out.after = await settings();
} else {
  out.phase = 'restarted';
}
)JS";

class SettingsFullDiskEndToEnd : public SignedInAppTest {
protected:
    // The tabs cannot be recorded: the first quit is refused and says so, the
    // next asks whether to quit without them, and the application quits.
    void quitWithoutTheTabs() {
        app_->requestQuit();
        const std::string refused = awaitVisibleWindow(kRefused);
        ASSERT_FALSE(refused.empty()) << "no sheet refused the first quit\n" << appReport();
        ASSERT_TRUE(answerWindow(refused, {"Return"})) << "the refusal sheet stayed after its answer\n" << appReport();
        app_->requestQuit();
        const std::string asked = awaitVisibleWindow(kAsked);
        ASSERT_FALSE(asked.empty()) << "the second quit did not ask to quit without the tabs\n" << appReport();
        EXPECT_TRUE(answerWindow(asked, {"Return"}));  // "Quit", the first button
        EXPECT_TRUE(eventually([&] { return !app_->running(); }, left()))
            << "the application quits after the answer";
        EXPECT_EQ(app_->stop(), 0) << app_->log();
    }

    // Writes `bytes` to `inside` on the small disk, its folders made 0700.
    void seed(const SmallDisk& disk, const fs::path& inside, const std::string& bytes) {
        for (fs::path folder = inside.parent_path(); folder != disk.mountPoint(); folder = folder.parent_path()) {
            fs::create_directories(disk.outside(folder));
        }
        for (fs::path folder = inside.parent_path(); folder != disk.mountPoint(); folder = folder.parent_path()) {
            ::chmod(disk.outside(folder).c_str(), 0700);
        }
        std::ofstream(disk.outside(inside), std::ios::binary) << bytes;
        ::chmod(disk.outside(inside).c_str(), 0600);
    }
};

TEST_F(SettingsFullDiskEndToEnd, OnAFullDiskNothingIsReportedSavedAndTheApplicationStillQuits) {
    SmallDisk disk(temp_ / "disk", 48u << 20);
    if (!disk.ready()) GTEST_SKIP() << "No small file system for the full disk: " << disk.whyNot();
    launcher_ = disk.enter();
    const fs::path data = disk.mountPoint() / "data";
    const fs::path config = disk.mountPoint() / "config";
    environment_["XDG_DATA_HOME"] = data.string();
    environment_["XDG_CONFIG_HOME"] = config.string();
    publicBuild = true;  // the diagnostics switch is a public build's

    // The account works in "workspace" with automatic updates off, and has
    // one project.
    const std::string accountKey =
        "VelmoraToolPermissionMode.account." + crypto::base64Encode(account.user()["id"].get<std::string>());
    seed(disk, config / "app.velmora.desktop" / "defaults.json",
         Json{{accountKey, "workspace"},
              {"VelmoraToolPermissionMode.migrated", true},
              {"VelmoraUpdateAutomaticDownloads", false}}
             .dump());
    const fs::path project = temp_ / "projects" / "alpha";
    fs::create_directories(project);
    seed(disk, data / "Velmora" / "conversation-workspaces.json",
         Json{{"conv-alpha", {{"path", project.string()}, {"rootId", "root-alpha"}, {"mode", "workspace-agent"}}}}
             .dump());
    const Json expected{{"mode", "workspace"},
                        {"automaticUpdates", true},
                        {"projects", Json::array({"root-alpha"})},
                        {"diagnostics", true}};

    const fs::path executable =
        makeBundle({{"index.html", signedInPage(std::string(kAttempt) + kRecoveryBound + kSettingsPage)}}, accountBundleFiles());
    launch(executable);
    const Json ready = awaitReport();
    ASSERT_EQ(ready.value("phase", ""), "ready") << ready.dump() << "\n" << app_->log();
    ASSERT_TRUE(ready.value("saved", Json::object()).contains("ok"))
        << "with room, a change is saved: " << ready.dump();
    ASSERT_EQ(ready.value("recoveryError", Json()), "") << "the tab recovery is bound: " << ready.dump();

    ASSERT_TRUE(disk.fill()) << "the small disk could not be filled";
    server_.addPage("/filled", "filled");
    const Json full = awaitReport();
    ASSERT_EQ(full.value("filled", false), true) << full.dump();
    // Every change is refused with its store's error, and what the page
    // reads afterwards is what it read before; the narrowing to ask is
    // saved (in the room kept for it).
    const Json refusedChanges = full.value("refused", Json::object());
    EXPECT_TRUE(refusedChanges.value("mode", Json::object()).contains("ok")) << full.dump();
    const Json codes{{"updates", "SETTINGS_SAVE_FAILED"},
                     {"hidden", "SETTINGS_SAVE_FAILED"},
                     {"diagnostics", "DIAGNOSTICS_STORAGE_UNAVAILABLE"},
                     {"renamed", "WORKSPACE_SAVE_FAILED"},
                     {"bound", "WORKSPACE_SAVE_FAILED"}};
    ASSERT_EQ(refusedChanges.size(), codes.size() + 1) << full.dump();
    for (const auto& [what, answer] : refusedChanges.items()) {
        if (what == "mode") continue;
        SCOPED_TRACE(what);
        EXPECT_FALSE(answer.contains("ok")) << "answered as saved on a full disk: " << answer.dump();
        EXPECT_EQ(answer.value("code", ""), codes.value(what, "")) << answer.dump();
    }
    Json narrowed = expected;
    narrowed["mode"] = "ask";
    EXPECT_EQ(full.value("after", Json()), narrowed) << full.dump();
    EXPECT_EQ(full.value("names", Json()), Json::array({"alpha"})) << full.dump();

    // The quit cannot record the tabs.
    ASSERT_NO_FATAL_FAILURE(quitWithoutTheTabs());

    // With room again, the next start has what the page was last told was
    // saved: the narrowing too.
    disk.free();
    launch(executable);
    const Json restarted = awaitReport();
    ASSERT_EQ(restarted.value("phase", ""), "restarted") << restarted.dump() << "\n" << app_->log();
    EXPECT_EQ(restarted.value("before", Json()), narrowed) << restarted.dump();
    quitApp();
}

// A quit whose waits all run to their bounds, as on a disk that is full or
// does not answer: every flush of the tab recovery file takes 6 s longer (a
// preloaded test tool) and the web engine's network process cannot answer
// the cookie flush (stopped). The first quit is refused once the recording
// gives up; the second asks, and once answered the application goes. The
// quit's log says that the cookie flush of the quit that went ahead began
// before its tabs' recording answered: the two waits run side by side, so
// their bounds overlap instead of adding up. Read from that order, not from a
// clock.
TEST_F(SettingsFullDiskEndToEnd, AQuitWhoseWaitsRunToTheirBoundsWaitsForTheSlowestNotTheirSum) {
    // (Its system log lines go to its output too, where the test reads them.)
    environment_["LD_PRELOAD"] = std::string(VELMORA_SLOW_FLUSH_PRELOAD) + " " + VELMORA_SYSLOG_TO_STDERR_PRELOAD;
    environment_["VELMORA_TEST_SLOW_FLUSH_NAME"] = ".tabs-recovery.json.tmp-";  // the recording's new file
    environment_["VELMORA_TEST_SLOW_FLUSH_MS"] = "6000";
    server_.addPage("/fixture", "<!doctype html><title>Fixture</title><p>a tab open at the quit</p>");
    const fs::path executable = makeBundle(
        {{"index.html", signedInPage(replaceAll(std::string(kAttempt) + kWaitFor + R"JS(
const states = [];
window.addEventListener('velmora:browser-state', (event) => states.push(event.detail));
const bound = await waitFor(states, (state) => state.accountId !== '');
const token = bound.contextToken;
out.created = await attempt(() => window.velmoraBrowser.request('createTab', { contextToken: token }));
out.navigated = await attempt(() => window.velmoraBrowser.request('navigate', { contextToken: token, url: '@PAGE@' }));
const loaded = await waitFor(states, (state) => state.url === '@PAGE@' && state.title === 'Fixture' && !state.loading);
out.tabs = loaded.tabs.length;
)JS",
                                                   "@PAGE@", server_.origin() + "/fixture"))}},
        accountBundleFiles());
    launch(executable);
    const Json ready = awaitReport();
    ASSERT_TRUE(ready.value("navigated", Json::object()).contains("ok")) << ready.dump() << "\n" << app_->log();

    // The application's own network process (a child of it) is stopped.
    const auto application = testing::processesNaming(temp_.path().string());
    std::vector<int> stopped;
    for (int pid : testing::processesWhoseCommandLine(
             [](const std::string& line) { return line.find("WebKitNetworkProcess") != std::string::npos; })) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto name = stat.rfind(')');
        if (name == std::string::npos) continue;
        const int parent = std::atoi(stat.c_str() + name + 4);  // ") S <ppid>"
        if (std::find(application.begin(), application.end(), parent) != application.end() &&
            ::kill(pid, SIGSTOP) == 0) {
            stopped.push_back(pid);
        }
    }
    ASSERT_FALSE(stopped.empty()) << "no network process of the application was found";

    app_->requestQuit();
    const std::string refused = awaitVisibleWindow(kRefused);
    ASSERT_FALSE(refused.empty()) << "no sheet refused the first quit\n" << appReport();
    ASSERT_TRUE(answerWindow(refused, {"Return"})) << appReport();
    app_->requestQuit();
    const std::string asked = awaitVisibleWindow(kAsked);
    ASSERT_FALSE(asked.empty()) << "the second quit did not ask to quit without the tabs\n" << appReport();
    ASSERT_TRUE(answerWindow(asked, {"Return"}));  // "Quit"
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, left())) << appReport();
    for (int pid : stopped) ::kill(pid, SIGCONT);
    // The quit that went ahead waited for the cookie flush beside the tabs'
    // recording, not after it: its bounds overlap instead of adding up.
    const std::string log = app_->log();
    const auto recorded = log.rfind("Quit: the tabs were");
    const auto flushing = recorded == std::string::npos ? recorded : log.rfind("Quit: flushing the cookies", recorded);
    const auto before = recorded == std::string::npos ? recorded : log.rfind("Quit: the tabs were", recorded - 1);
    ASSERT_NE(recorded, std::string::npos) << "the quit's recording never answered\n" << log;
    EXPECT_TRUE(flushing != std::string::npos && (before == std::string::npos || flushing > before))
        << "the cookie flush of the last quit did not begin before its tabs' recording answered\n" << log;
    EXPECT_EQ(app_->stop(), 0) << log;
}

// Every flush of the tab recovery file takes 6 s longer (a preloaded test
// tool), longer than the recording may take before a quit gives up on it.
// The first quit is refused and says so; the second asks whether to quit
// without the tabs, as when they cannot be recorded at all, and quits.
TEST_F(SettingsFullDiskEndToEnd, AQuitWhoseTabRecordingHangsIsPossibleTheSecondTime) {
    environment_["LD_PRELOAD"] = VELMORA_SLOW_FLUSH_PRELOAD;
    environment_["VELMORA_TEST_SLOW_FLUSH_NAME"] = ".tabs-recovery.json.tmp-";  // the recording's new file
    environment_["VELMORA_TEST_SLOW_FLUSH_MS"] = "6000";
    const fs::path executable = makeBundle({{"index.html", signedInPage(std::string(kAttempt) + kRecoveryBound + R"JS(
// The browser has bound the account's tab recovery.
out.recoveryError = (await recoveryBound()).recoveryError;
)JS")}},
                                           accountBundleFiles());
    launch(executable);
    const Json ready = awaitReport();
    ASSERT_EQ(ready.value("recoveryError", Json()), "") << "the tab recovery is bound: " << ready.dump() << "\n"
                                                         << app_->log();

    ASSERT_NO_FATAL_FAILURE(quitWithoutTheTabs());
}

// A narrowing of tool access on a disk with no room is never lost: the
// application keeps a reserve beside the settings file and frees it to write
// the narrowing; where the write fails all the same (an error the reserve
// cannot help with: the settings file's new contents cannot be created), the
// narrowing waits in the reserve's record and the next start puts it in force
// again and says so. Whether the application is then killed or quits while
// the disk is still full, the next start, with room, is narrow, also when the
// settings file and its reserve come back readable by others (a restore that
// keeps no file modes): both are made private again and used, and the
// reserve keeps its room for the next narrowing.
struct NarrowingCase {
    const char* name;
    // The disk is really full (a small file system filled to the last byte),
    // or only the settings file's new contents cannot be created (ENOSPC
    // from a preloaded test tool), which freeing room does not help.
    bool smallDisk;
    // Killed after the narrowing, or quit while the disk is still full.
    bool killed;
    // Before the next start, the settings file and its reserve are put back
    // as a restore that keeps no file modes leaves them: readable by others.
    bool restoredReadableByOthers = false;
    friend void PrintTo(const NarrowingCase& c, std::ostream* out) { *out << c.name; }
};

class NarrowingOnAFullDisk : public SettingsFullDiskEndToEnd, public ::testing::WithParamInterface<NarrowingCase> {};

// Both starts run this page: the mode and the settings notice; at the first
// start (the mode is full) it waits until the disk is full and narrows to ask.
constexpr char kNarrowingPage[] = R"JS(
const attemptWithMode = async (call) => {
  try { return { ok: await call() }; } catch (error) { return { code: error.code, message: error.message, mode: error.mode }; }
};
const status = await attempt(() => api.runtimeStatus());
out.notice = status.ok ? status.ok.settingsNotice : status;
const before = await attempt(() => api.getToolPermissionMode({}));
out.before = before.ok ? before.ok.mode : before;
if (out.before === 'full') {
  out.phase = 'narrowing';
  // The browser has bound the account's tab recovery (with room to do so).
  await recoveryBound();
  await report({ phase: 'ready', before: out.before });
  out.filled = await waitForTest('/filled');
  out.narrowed = await attemptWithMode(() => api.setToolPermissionMode({ mode: 'ask' }));
  const after = await attempt(() => api.getToolPermissionMode({}));
  out.after = after.ok ? after.ok.mode : after;
} else {
  out.phase = 'restarted';
}
)JS";

TEST_P(NarrowingOnAFullDisk, TheNextStartIsNarrow) {
    const NarrowingCase c = GetParam();
    SmallDisk disk(temp_ / "disk", 48u << 20);
    fs::path config = home() / "config";
    const fs::path armed = temp_ / "disk-full";
    if (c.smallDisk) {
        if (!disk.ready()) GTEST_SKIP() << "No small file system for the full disk: " << disk.whyNot();
        launcher_ = disk.enter();
        config = disk.mountPoint() / "config";
        environment_["XDG_DATA_HOME"] = (disk.mountPoint() / "data").string();
        environment_["XDG_CONFIG_HOME"] = config.string();
    } else {
        environment_["LD_PRELOAD"] = VELMORA_FAIL_OPEN_PRELOAD;
        environment_["VELMORA_TEST_FAIL_OPEN_NAMES"] = ".defaults.json.tmp-*";
        environment_["VELMORA_TEST_FAIL_OPEN_ERRNO"] = std::to_string(ENOSPC);
        environment_["VELMORA_TEST_FAIL_OPEN_WHILE"] = armed.string();
    }
    const fs::path settings = config / "app.velmora.desktop" / "defaults.json";
    const fs::path reserve = config / "app.velmora.desktop" / ".defaults.json.reserve";
    // Where the test reads and writes the files the application sees.
    auto outside = [&](const fs::path& inside) { return c.smallDisk ? disk.outside(inside) : inside; };
    const std::string accountKey =
        "VelmoraToolPermissionMode.account." + crypto::base64Encode(account.user()["id"].get<std::string>());
    const std::string seeded = Json{{accountKey, "full"},
                                    {accountKey + ".queltDisclosure", 1},
                                    {"VelmoraToolPermissionMode.migrated", true}}
                                   .dump();
    if (c.smallDisk) {
        seed(disk, settings, seeded);
    } else {
        fs::create_directories(settings.parent_path());
        for (fs::path folder = settings.parent_path(); folder != home(); folder = folder.parent_path()) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        }
        std::ofstream(settings, std::ios::binary) << seeded;
        fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    const auto savedMode = [&] {
        const auto saved = json::parse(readFile(outside(settings)));
        return saved ? saved->value(accountKey, "") : "unreadable: " + readFile(outside(settings));
    };

    const fs::path executable =
        makeBundle({{"index.html", signedInPage(std::string(kAttempt) + kRecoveryBound + kNarrowingPage)}}, accountBundleFiles());
    launch(executable);
    const Json ready = awaitReport();
    ASSERT_EQ(ready.value("phase", ""), "ready") << ready.dump() << "\n" << app_->log();

    if (c.smallDisk) {
        ASSERT_TRUE(disk.fill()) << "the small disk could not be filled";
    } else {
        std::ofstream(armed) << "full";
    }
    server_.addPage("/filled", "filled");
    const Json narrowed = awaitReport();
    ASSERT_EQ(narrowed.value("filled", false), true) << narrowed.dump();
    EXPECT_EQ(narrowed.value("after", ""), "ask") << "in force at once: " << narrowed.dump();
    const Json answer = narrowed.value("narrowed", Json::object());
    if (c.smallDisk) {
        // Written in the reserve's room: saved, and answered so.
        EXPECT_TRUE(answer.contains("ok")) << answer.dump() << "\n" << app_->log();
        EXPECT_EQ(savedMode(), "ask");
    } else {
        // Not saved, and answered so; kept for the next start.
        EXPECT_EQ(answer.value("code", ""), "SETTINGS_APPLIED_UNSAVED") << answer.dump();
        EXPECT_EQ(answer.value("mode", ""), "ask") << answer.dump();
        EXPECT_NE(answer.value("message", "").find("kept for the next start"), std::string::npos) << answer.dump();
        EXPECT_EQ(savedMode(), "full");
    }

    if (c.killed) {
        app_->crash();
        EXPECT_TRUE(eventually([&] { return !app_->running(); }, left())) << appReport();
        app_.reset();
    } else if (c.smallDisk) {
        ASSERT_NO_FATAL_FAILURE(quitWithoutTheTabs());
    } else {
        // Recorded for the next start: the quit has nothing to ask.
        ASSERT_TRUE(quitApp()) << appReport();
        EXPECT_EQ(savedMode(), "full") << "the disk is still full";
    }

    // With room again, the next start is narrow, and says so when it had to
    // put the narrowing back in force.
    if (c.smallDisk) {
        disk.free();
    } else {
        fs::remove(armed);
    }
    if (c.restoredReadableByOthers) {
        for (const fs::path& file : {outside(settings), outside(reserve)}) {
            const std::string bytes = readFile(file);
            ASSERT_FALSE(bytes.empty()) << file;
            fs::remove(file);
            std::ofstream(file, std::ios::binary) << bytes;
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read, fs::perm_options::replace);
        }
    }
    launch(executable);
    const Json restarted = awaitReport();
    ASSERT_EQ(restarted.value("before", ""), "ask") << "the next start is wide again: " << restarted.dump();
    if (c.smallDisk) {
        EXPECT_EQ(restarted.value("notice", Json()), Json()) << restarted.dump();
    } else {
        EXPECT_EQ(restarted.value("notice", Json()), Json({{"code", "SETTINGS_KEPT_CHANGES_RESTORED"}}))
            << restarted.dump();
    }
    EXPECT_EQ(savedMode(), "ask") << "saved once there is room";
    ASSERT_TRUE(quitApp());
    // The reserve is private and in use again: its record, saved, is
    // cleared, and its room is whole.
    EXPECT_EQ(fs::status(outside(reserve)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string kept = readFile(outside(reserve));
    EXPECT_EQ(kept.size(), files::SpaceReserve::kHeaderBytes + UserDefaults::kReserveBytes) << "header and room";
    EXPECT_EQ(kept.substr(0, files::SpaceReserve::kHeaderBytes), std::string(files::SpaceReserve::kHeaderBytes, '\0'))
        << "the record is cleared once saved";
}

INSTANTIATE_TEST_SUITE_P(Ends, NarrowingOnAFullDisk,
                         ::testing::Values(NarrowingCase{"FullDiskKilled", true, true},
                                           NarrowingCase{"WriteRefusedKilled", false, true},
                                           NarrowingCase{"WriteRefusedQuitStillRefused", false, false},
                                           NarrowingCase{"WriteRefusedKilledRestoredReadableByOthers", false, true,
                                                         true}),
                         [](const ::testing::TestParamInfo<NarrowingCase>& info) { return info.param.name; });

// Where a narrowing can be neither written nor recorded (here the reserve is
// gone and the disk is full), it is in force for the run, and the answer
// says so; a quit says so first, in a sheet that lets the user stay and make
// room. Killed or quit, the next start does not know which mode was chosen
// but knows that one was lost: it comes up in ask and says so.
class LostNarrowing : public SettingsFullDiskEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(LostNarrowing, TheQuitSaysSoAndTheNextStartIsAsk) {
    const bool killed = GetParam();
    SmallDisk disk(temp_ / "disk", 48u << 20);
    if (!disk.ready()) GTEST_SKIP() << "No small file system for the full disk: " << disk.whyNot();
    launcher_ = disk.enter();
    const fs::path config = disk.mountPoint() / "config";
    environment_["XDG_DATA_HOME"] = (disk.mountPoint() / "data").string();
    environment_["XDG_CONFIG_HOME"] = config.string();
    const fs::path settings = config / "app.velmora.desktop" / "defaults.json";
    const fs::path reserve = config / "app.velmora.desktop" / ".defaults.json.reserve";
    const std::string accountKey =
        "VelmoraToolPermissionMode.account." + crypto::base64Encode(account.user()["id"].get<std::string>());
    seed(disk, settings,
         Json{{accountKey, "full"}, {accountKey + ".queltDisclosure", 1}, {"VelmoraToolPermissionMode.migrated", true}}
             .dump());

    const fs::path executable =
        makeBundle({{"index.html", signedInPage(std::string(kAttempt) + kRecoveryBound + kNarrowingPage)}}, accountBundleFiles());
    launch(executable);
    const Json ready = awaitReport();
    ASSERT_EQ(ready.value("phase", ""), "ready") << ready.dump() << "\n" << app_->log();
    EXPECT_TRUE(fs::is_regular_file(disk.outside(reserve))) << "the reserve is made at start";
    if (fs::is_regular_file(disk.outside(reserve))) {
        EXPECT_EQ(fs::status(disk.outside(reserve)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::remove(disk.outside(reserve));
    ASSERT_TRUE(disk.fill()) << "the small disk could not be filled";
    server_.addPage("/filled", "filled");
    const Json narrowed = awaitReport();
    EXPECT_EQ(narrowed.value("after", ""), "ask") << narrowed.dump();
    const Json answer = narrowed.value("narrowed", Json::object());
    EXPECT_EQ(answer.value("code", ""), "SETTINGS_APPLIED_UNSAVED") << answer.dump();
    EXPECT_NE(answer.value("message", "").find("the next start comes up in ask"), std::string::npos) << answer.dump();

    if (killed) {
        app_->crash();
        EXPECT_TRUE(eventually([&] { return !app_->running(); }, left())) << appReport();
        app_.reset();
    } else {
        // The quit says so first; "Cancel" stays.
        constexpr char kLost[] = "收紧的工具权限无法保存 / Narrowed tool access cannot be saved";
        app_->requestQuit();
        std::string sheet = awaitVisibleWindow(kLost);
        ASSERT_FALSE(sheet.empty()) << "no sheet told of the narrowing the quit loses\n" << appReport();
        ASSERT_TRUE(answerWindow(sheet, {"Escape"}));  // "Cancel"
        EXPECT_TRUE(app_->running()) << appReport();
        // Asked again and answered "Quit", the quit goes on (and the tabs'
        // sheets follow).
        app_->requestQuit();
        sheet = awaitVisibleWindow(kLost);
        ASSERT_FALSE(sheet.empty()) << "the second quit did not ask again\n" << appReport();
        ASSERT_TRUE(answerWindow(sheet, {"Return"}));
        ASSERT_NO_FATAL_FAILURE(quitWithoutTheTabs());
    }

    disk.free();
    launch(executable);
    const Json restarted = awaitReport();
    ASSERT_EQ(restarted.value("before", ""), "ask") << "the next start is wide again: " << restarted.dump();
    EXPECT_EQ(restarted.value("notice", Json()), Json({{"code", "SETTINGS_KEPT_CHANGES_LOST"}})) << restarted.dump();
    const auto saved = json::parse(readFile(disk.outside(settings)));
    EXPECT_EQ(saved ? saved->value(accountKey, "") : "", "ask") << readFile(disk.outside(settings));
    ASSERT_TRUE(quitApp());
}

INSTANTIATE_TEST_SUITE_P(Ends, LostNarrowing, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Killed" : "QuitOnAFullDisk");
});

}  // namespace
}  // namespace velmora::e2e
