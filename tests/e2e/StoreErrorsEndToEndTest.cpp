// The signed-in application when the system fails the opens of its stores
// (velmora-fail-open, a test tool preloaded into the application):
// - a settings file and a workspace bindings file that cannot be opened at
//   start (an I/O error every time, or too many open files once) are not
//   damage: they are kept as they are, nothing is written over them while
//   they cannot be read, and every setting and project is back at the start
//   that can read them; the sidecar's connection generation counts on from
//   the stored one;
// - a narrowing of tool access whose save fails (the settings file's new
//   contents cannot be created: a full disk) is in force at once, ends the
//   run bound to it, and is answered as in force but not saved; once the
//   disk has room, the next setting saved writes it too, and the next start
//   has it;
// - the scheduled tasks' file and the skill index that cannot be opened once
//   at start lose nothing: both stores work in that run and a task that
//   falls due runs; the temporary files of writes of the scheduled tasks,
//   the skill index and the MCP settings cut off by a killed process go at
//   the next start.
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SignedInApp.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "support/StandInRequestLog.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

// Page script: `attemptWithMode(call)`, as `attempt` but keeping the mode an
// error carries.
constexpr char kAttemptWithMode[] = R"JS(
const attemptWithMode = async (call) => {
  try { return { ok: await call() }; } catch (error) { return { code: error.code, message: error.message, mode: error.mode }; }
};
)JS";

class StoreErrorsEndToEnd : public SignedInAppTest {
protected:
    fs::path configFolder() const { return home() / "config" / "app.velmora.desktop"; }
    fs::path dataFolder() const { return home() / "data" / "Velmora"; }

    void seed(const fs::path& file, const std::string& bytes) { seedPrivateFile(file, bytes); }

    void failOpens(const std::string& names, int error, int count) {
        environment_["LD_PRELOAD"] = VELMORA_FAIL_OPEN_PRELOAD;
        environment_["VELMORA_TEST_FAIL_OPEN_NAMES"] = names;
        environment_["VELMORA_TEST_FAIL_OPEN_ERRNO"] = std::to_string(error);
        environment_["VELMORA_TEST_FAIL_OPEN_COUNT"] = std::to_string(count);
    }

    std::string accountKey() {
        return "VelmoraToolPermissionMode.account." + crypto::base64Encode(account.user()["id"].get<std::string>());
    }
};

// Every start runs this page: what the status says of both files, the
// settings and projects in force, and, when the settings file could not be
// read, one change of each store.
constexpr char kReadPage[] = R"JS(
const status = await attempt(() => api.runtimeStatus());
out.settingsNotice = status.ok ? status.ok.settingsNotice : status;
out.workspacesNotice = status.ok ? status.ok.workspacesNotice : status;
const mode = await attempt(() => api.getToolPermissionMode({}));
out.mode = mode.ok ? mode.ok.mode : mode;
const updates = await attempt(() => api.getUpdateStatus());
out.automaticUpdates = updates.ok ? updates.ok.automaticUpdates : updates;
const projects = await attempt(() => api.listWorkspaceProjects());
out.projects = projects.ok ? projects.ok.projects.map((project) => project.rootId) : projects;
if (out.settingsNotice && out.settingsNotice.code === 'SETTINGS_FILE_UNAVAILABLE') {
  out.saves = {
    settings: await attempt(() => api.setUpdatePreferences({ automaticUpdates: true })),
    // A conversation without a workspace is bound to the default one: a write
    // of the bindings.
    workspaces: await attempt(() => api.getToolPermissionMode({ conversationId: 'conv-new' })),
  };
}
)JS";

TEST_F(StoreErrorsEndToEnd, FilesThatCannotBeOpenedAtStartAreKeptAndReadAtTheNextStart) {
    const fs::path settings = configFolder() / "defaults.json";
    const fs::path bindings = dataFolder() / "conversation-workspaces.json";
    const fs::path project = home() / "projects" / "alpha";
    fs::create_directories(project);
    const std::string settingsBytes = Json{{accountKey(), "workspace"},
                                           {"VelmoraToolPermissionMode.migrated", true},
                                           {"VelmoraUpdateAutomaticDownloads", true}}
                                          .dump();
    const std::string bindingsBytes =
        Json{{"conv-alpha", {{"path", project.string()}, {"rootId", "root-alpha"}, {"mode", "workspace-agent"}}}}
            .dump();
    seed(settings, settingsBytes);
    seed(bindings, bindingsBytes);
    const auto filesAreAsSeeded = [&] {
        EXPECT_EQ(readFile(settings), settingsBytes);
        EXPECT_EQ(readFile(bindings), bindingsBytes);
        for (const fs::path& folder : {configFolder(), dataFolder()}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                EXPECT_EQ(entry.path().filename().string().find(".unreadable"), std::string::npos)
                    << "set aside: " << entry.path();
            }
        }
    };

    // The sidecar's connection generation is read the same way: one failed
    // open at start neither sets it aside nor starts the count again.
    const fs::path generation = dataFolder() / "desktop-agent" / "connection-generation";
    seed(generation, "41\n");

    struct Start {
        const char* name;
        const char* files;  // the names whose opens fail
        int error;
        int count;  // opens of each file that fail; 0: every one
        bool trySaves;
        Json expected;
    };
    const Json unavailable{{"settingsNotice", {{"code", "SETTINGS_FILE_UNAVAILABLE"}}},
                           {"workspacesNotice", {{"code", "WORKSPACES_FILE_UNAVAILABLE"}}},
                           {"mode", "ask"},
                           {"automaticUpdates", false},
                           {"projects", Json::array()}};
    const Json read{{"settingsNotice", nullptr},
                    {"workspacesNotice", nullptr},
                    {"mode", "workspace"},
                    {"automaticUpdates", true},
                    {"projects", Json::array({"root-alpha"})}};
    const Start starts[] = {
        {"every open fails with EIO", "defaults.json,conversation-workspaces.json", EIO, 0, true, unavailable},
        {"the first open fails with EMFILE", "defaults.json,conversation-workspaces.json,connection-generation", EMFILE,
         1, false, read},
    };
    const fs::path executable =
        makeBundle({{"index.html", signedInPage(std::string(kAttempt) + kReadPage)}}, accountBundleFiles());
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        failOpens(start.files, start.error, start.count);
        launch(executable);
        const Json report = awaitReport();
        ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump() << "\n" << app_->log();
        for (const auto& [key, value] : start.expected.items()) {
            EXPECT_EQ(report.value(key, Json("absent")), value) << key << ": " << report.dump();
        }
        if (start.trySaves) {
            // Refused with each store's own error: nothing is written over a
            // file that could not be read.
            const Json saves = report.value("saves", Json::object());
            EXPECT_EQ(saves.value("settings", Json::object()).value("code", ""), "SETTINGS_SAVE_FAILED")
                << report.dump();
            EXPECT_EQ(saves.value("workspaces", Json::object()).value("code", ""), "WORKSPACE_SAVE_FAILED")
                << report.dump();
        }
        ASSERT_TRUE(quitApp());
        filesAreAsSeeded();
    }
    EXPECT_EQ(readFile(generation), "43\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(generation.parent_path() / "connection-generation.unreadable")));
}

// The first start makes a scheduled task, a skill and an MCP entry; the
// second, whose first opens of the scheduled tasks' file and the skill index
// fail, reads them, changes both stores and runs a task that falls due.
constexpr char kStoresPage[] = R"JS(
const second = await fetch(ORIGIN + '/second').then((response) => response.ok, () => false);
out.phase = second ? 'second' : 'first';
const pageEvents = [];
window.addEventListener('velmora:desktop-agent-event', (event) => { if (event.detail) pageEvents.push(event.detail); });
const skill = (name) => ({ content: '---\nname: ' + name + '\ndescription: Takes notes.\n---\nBody' });
const task = (name, schedule) => ({ name, prompt: 'Summarise the news.', model: MODEL, schedule });
if (!second) {
  out.saved = await attempt(() => api.saveScheduledTask(task(NAMES.daily, { kind: 'daily', timeZone: 'Etc/UTC', hour: 9, minute: 0 })));
  out.installed = await attempt(() => api.installCatalogSkill(skill(NAMES.skill)));
  out.mcp = await attempt(() => api.saveMcpConfiguration({ name: 'Docs', url: 'https://mcp.example.com/' }));
} else {
  const status = await attempt(() => api.runtimeStatus());
  out.notices = status.ok ? [status.ok.scheduledTasksNotice, status.ok.skillsNotice] : status;
  const tasks = await attempt(() => api.listScheduledTasks());
  out.tasks = tasks.ok ? { storageError: tasks.ok.storageError, names: tasks.ok.tasks.map((t) => t.name) } : tasks;
  const skills = await attempt(() => api.listSkills());
  out.skills = skills.ok ? skills.ok.skills.map((s) => s.name) : skills;
  out.installed = await attempt(() => api.installCatalogSkill(skill(NAMES.newSkill)));
  const once = await attempt(() => api.saveScheduledTask(task(NAMES.once, { kind: 'once', timeZone: 'Etc/UTC', onceAt: Date.now() + 1500 })));
  out.savedOnce = once.ok ? true : once;
  // Each call ticks the scheduler: the task falls due at the first one after
  // its time once the runtime is ready.
  const dueEvent = () => pageEvents.find((e) => e.kind === 'scheduled_task_due' && e.run && e.run.task && e.run.task.name === NAMES.once);
  const due = once.ok ? await waitUntil(async () => {
    const event = dueEvent();
    if (!event) await attempt(() => api.scheduledTasksRendererReady());
    return event;
  }, (event) => !!event, 'the once task to fall due') : null;
  out.due = !!due;
  if (due) {
    const run = due.run;
    out.started = await attempt(() => api.startRun({ ...run.task.model, runId: run.id, scheduledTaskRunId: run.id,
      scheduledTaskId: run.taskId, conversationId: run.conversationId, prompt: run.task.prompt, productMode: 'work' }));
    const after = await attempt(() => api.listScheduledTasks());
    out.runStatus = after.ok ? (after.ok.runs.find((r) => r.id === run.id) || {}).status || 'absent' : after;
  }
}
)JS";

TEST_F(StoreErrorsEndToEnd, StoresThatCannotBeOpenedOnceAtStartLoseNothingAndLeftoversGo) {
    const Json names{{"daily", "Digest " + uuid::make().substr(0, 8)},
                     {"once", "Once " + uuid::make().substr(0, 8)},
                     {"skill", "notes-" + uuid::make().substr(0, 8)},
                     {"newSkill", "more-notes-" + uuid::make().substr(0, 8)}};
    const Json model{{"catalogId", "catalog-1"}, {"connectionId", "connection-1"}, {"modelId", "model-1"},
                     {"provider", "provider-1"}, {"modelLabel", "Model One"},      {"source", "catalog"},
                     {"sourceKind", "user_api"}, {"thinkingLevel", "medium"},      {"serviceTier", "standard"},
                     {"useUserModel", true}};
    const fs::path executable = makeBundle(
        {{"index.html", signedInPage(std::string(kAttempt) + "const NAMES = " + names.dump() + ";\nconst MODEL = " +
                                     model.dump() + ";\n" + kStoresPage)}},
        accountBundleFiles());

    launch(executable);
    const Json first = awaitReport();
    ASSERT_EQ(first.value("phase", ""), "first") << first.dump() << "\n" << app_->log();
    for (const char* key : {"saved", "installed", "mcp"}) {
        ASSERT_TRUE(first[key].contains("ok")) << key << ": " << first.dump() << "\n" << app_->log();
    }
    ASSERT_TRUE(quitApp());

    const fs::path tasksFile = dataFolder() / "scheduled-tasks.json";
    const fs::path agent = dataFolder() / "desktop-agent";
    const fs::path index = agent / "skills" / "index.json";
    ASSERT_TRUE(fs::is_regular_file(tasksFile));
    ASSERT_TRUE(fs::is_regular_file(index));
    ASSERT_TRUE(fs::is_regular_file(agent / "mcp-connections.json"));
    const std::string mcpBytes = readFile(agent / "mcp-connections.json");
    // What writes cut off before their rename left, under the names each
    // store gives its temporary files now and gave them before, and files
    // beside them that only look alike.
    const std::string upperUuid = [] {
        std::string id = uuid::make();
        for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return id;
    }();
    const std::vector<fs::path> leftovers = {
        dataFolder() / (".scheduled-tasks-" + upperUuid + ".tmp"),
        dataFolder() / (".scheduled-tasks.json.tmp-" + crypto::randomHex(8)),
        agent / "skills" / (".index.json.tmp-" + crypto::randomHex(8)),
        agent / (".mcp-write-" + uuid::make()),
        agent / (".mcp-connections.json.tmp-" + crypto::randomHex(8)),
    };
    const std::vector<fs::path> lookAlikes = {
        dataFolder() / (".scheduled-tasks-" + upperUuid + ".tmp.bak"),
        agent / (".mcp-write-" + upperUuid),
        agent / "skills" / ("index.json.tmp-" + crypto::randomHex(8)),
    };
    for (const fs::path& file : leftovers) seed(file, "{\"half");
    for (const fs::path& file : lookAlikes) seed(file, "kept");

    server_.addPage("/second", "second");
    failOpens("scheduled-tasks.json,index.json", EMFILE, 1);
    launch(executable);
    const Json report = awaitReport();
    ASSERT_EQ(report.value("phase", ""), "second") << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["notices"], Json::array({nullptr, nullptr})) << report.dump();
    EXPECT_EQ(report["tasks"], (Json{{"storageError", nullptr}, {"names", Json::array({names["daily"]})}}))
        << report.dump();
    EXPECT_EQ(report["skills"], Json::array({names["skill"]})) << report.dump();
    EXPECT_TRUE(report["installed"].contains("ok")) << report.dump();
    EXPECT_EQ(report["savedOnce"], true) << report.dump();
    EXPECT_EQ(report.value("due", false), true) << report.dump() << "\n" << app_->log();
    EXPECT_TRUE(report["started"].contains("ok")) << report.dump() << "\n" << app_->log();
    EXPECT_NE(report.value("runStatus", Json("absent")), "pending") << report.dump();
    EXPECT_NE(report.value("runStatus", Json("absent")), "absent") << report.dump();
    ASSERT_TRUE(quitApp());

    for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : lookAlikes) EXPECT_EQ(readFile(file), "kept") << file;
    EXPECT_EQ(readFile(agent / "mcp-connections.json"), mcpBytes);
    for (const fs::path& folder : {dataFolder(), agent / "skills"}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().filename().string().find(".unreadable"), std::string::npos)
                << "set aside: " << entry.path();
        }
    }
}

// The run started before the narrowing is ended by it (the sidecar is asked
// to abort it), although the narrowing could not be saved. With room again,
// another setting is saved and the narrowing with it, or, with no other
// setting saved, the quit saves it: the next start has it.
class NarrowingOnAFullDisk : public StoreErrorsEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(NarrowingOnAFullDisk, IsInForceAtOnceAndSavedOnceThereIsRoom) {
    const bool saveAnother = GetParam();
    const fs::path settings = configFolder() / "defaults.json";
    const std::string settingsBytes = Json{{accountKey(), "full"},
                                           {accountKey() + ".queltDisclosure", 1},
                                           {"VelmoraToolPermissionMode.migrated", true}}
                                          .dump();
    seed(settings, settingsBytes);
    // The stand-in sidecar's home is the data folder: it logs its requests
    // there.
    seed(dataFolder() / "sidecar-scenario.json", Json{{"requestLog", true}}.dump());
    // Once the page is ready, no new settings file can be created.
    const fs::path full = temp_ / "disk-full";
    failOpens(".defaults.json.tmp-*", ENOSPC, 0);
    environment_["VELMORA_TEST_FAIL_OPEN_WHILE"] = full.string();
    const std::string runId = uuid::make();

    const fs::path executable = makeBundle(
        {{"index.html", signedInPage(std::string(kAttempt) + kAttemptWithMode + "const RUN = '" + runId + "';\n" +
                                         "const SAVE_ANOTHER = " + (saveAnother ? "true" : "false") + ";\n" + R"JS(
const pageEvents = [];
window.addEventListener('velmora:desktop-agent-event', (event) => { if (event.detail) pageEvents.push(event.detail); });
const before = await attempt(() => api.getToolPermissionMode({}));
out.before = before.ok ? before.ok.mode : before;
if (out.before !== 'full') {
  out.phase = 'restarted';
  await report(out);
  return;
}
out.started = await attempt(() => api.startRun({ runId: RUN, conversationId: 'conversation-narrowed',
                                                 prompt: 'Tidy up my notes.', useUserModel: true }));
await report({ phase: 'ready', before: out.before, started: out.started });
out.armed = await waitForTest('/full');
out.narrowed = await attemptWithMode(() => api.setToolPermissionMode({ mode: 'workspace' }));
const after = await attempt(() => api.getToolPermissionMode({}));
out.after = after.ok ? after.ok.mode : after;
out.changed = pageEvents.find((event) => event.kind === 'tool_permission_changed') || null;
await report(out);
// The disk has room again: another setting is saved, or none.
out.roomAgain = await waitForTest('/room');
if (SAVE_ANOTHER) out.saved = await attempt(() => api.setUpdatePreferences({ automaticUpdates: true }));
)JS")}},
        accountBundleFiles());
    launch(executable);
    const Json ready = awaitReport();
    ASSERT_EQ(ready.value("phase", ""), "ready") << ready.dump() << "\n" << app_->log();
    ASSERT_EQ(ready.value("before", ""), "full") << ready.dump();
    ASSERT_TRUE(ready["started"].contains("ok")) << ready.dump() << "\n" << app_->log();

    std::ofstream(full) << "full";
    server_.addPage("/full", "full");
    const Json report = awaitReport();
    ASSERT_EQ(report.value("armed", false), true) << report.dump();
    // In force, and said to be unsaved with the mode in force.
    EXPECT_EQ(report["narrowed"].value("code", ""), "SETTINGS_APPLIED_UNSAVED") << report.dump();
    EXPECT_EQ(report["narrowed"].value("mode", ""), "workspace") << report.dump();
    EXPECT_EQ(report.value("after", ""), "workspace") << report.dump();
    ASSERT_TRUE(report["changed"].is_object()) << report.dump();
    EXPECT_EQ(report["changed"].value("mode", ""), "workspace");
    const auto aborts = [&] {
        std::size_t count = 0;
        for (const Json& entry : testing::standInRequests(dataFolder(), "run.abort")) {
            if (entry["payload"].value("runId", "") == runId) ++count;
        }
        return count;
    };
    EXPECT_TRUE(eventually([&] { return aborts() > 0; }, left())) << "the bound run was not ended\n" << app_->log();
    const auto savedMode = [&] {
        const auto saved = json::parse(readFile(settings));
        return saved ? saved->value(accountKey(), "") : "unreadable: " + readFile(settings);
    };
    // Nothing was saved: the file holds the mode it held.
    EXPECT_EQ(savedMode(), "full");

    fs::remove(full);
    server_.addPage("/room", "room");
    const Json saved = awaitReport();
    ASSERT_EQ(saved.value("roomAgain", false), true) << saved.dump();
    if (saveAnother) {
        ASSERT_TRUE(saved["saved"].contains("ok")) << saved.dump() << "\n" << app_->log();
        EXPECT_EQ(savedMode(), "workspace");
    }
    ASSERT_TRUE(quitApp());
    EXPECT_EQ(savedMode(), "workspace");

    // The next start has the narrowing.
    launch(executable);
    const Json restarted = awaitReport();
    EXPECT_EQ(restarted.value("phase", ""), "restarted") << restarted.dump() << "\n" << app_->log();
    EXPECT_EQ(restarted.value("before", ""), "workspace") << restarted.dump();
    ASSERT_TRUE(quitApp());
}

INSTANTIATE_TEST_SUITE_P(Room, NarrowingOnAFullDisk, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "AnotherSettingSaved" : "OnlyTheQuit");
});

}  // namespace
}  // namespace velmora::e2e
