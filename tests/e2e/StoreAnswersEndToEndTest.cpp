// The signed-in application's answers match what is on disk (velmora-fail-open,
// a test tool preloaded into the application, fails a folder's flush after a
// rename, or an open of a file):
// - a save whose folder flush fails after its rename is saved: the scheduled
//   task and the project's new name are answered as saved, listed at once,
//   and there at the next start;
// - the leftovers of cut-off writes beside the files that are not one-file
//   stores (the launch-at-login entry, the link scheme's desktop entry, the
//   automation host's launcher.json, off marker and bin/velmora-mcp) go at
//   the next start;
// - an MCP file whose first open fails is read within the first listing.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "SignedInApp.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "base/Uuid.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

class StoreAnswersEndToEnd : public SignedInAppTest {
protected:
    fs::path dataFolder() const { return home() / "data" / "Velmora"; }

    void seed(const fs::path& file, const std::string& bytes) { seedPrivateFile(file, bytes); }

    void preload() { environment_["LD_PRELOAD"] = VELMORA_FAIL_OPEN_PRELOAD; }
    void noPreload() {
        for (const char* name : {"LD_PRELOAD", "VELMORA_TEST_FAIL_OPEN_NAMES", "VELMORA_TEST_FAIL_OPEN_ERRNO",
                                 "VELMORA_TEST_FAIL_OPEN_COUNT", "VELMORA_TEST_FAIL_FLUSH_AFTER",
                                 "VELMORA_TEST_FAIL_FLUSH_COUNT"}) {
            environment_.erase(name);
        }
    }

    // The first file named `name` below `folder`, or nothing.
    static std::optional<fs::path> find(const fs::path& folder, const std::string& name) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->path().filename() == name) return it->path();
        }
        return std::nullopt;
    }
};

// Both starts list the tasks and projects; the first saves a task and
// renames a project while the folder flush after each rename fails.
constexpr char kSavePage[] = R"JS(
const second = await fetch(ORIGIN + '/second').then((response) => response.ok, () => false);
out.phase = second ? 'second' : 'first';
if (!second) {
  out.saved = await attempt(() => api.saveScheduledTask({ name: NAMES.task, prompt: 'Summarise the news.', model: MODEL,
    schedule: { kind: 'daily', timeZone: 'Etc/UTC', hour: 9, minute: 0 } }));
  out.renamed = await attempt(() => api.renameWorkspaceProject({ rootId: 'root-alpha', displayName: NAMES.project }));
}
const tasks = await attempt(() => api.listScheduledTasks());
out.tasks = tasks.ok ? { storageError: tasks.ok.storageError, names: tasks.ok.tasks.map((t) => t.name) } : tasks;
const projects = await attempt(() => api.listWorkspaceProjects());
out.projects = projects.ok ? projects.ok.projects.map((p) => p.displayName) : projects;
)JS";

TEST_F(StoreAnswersEndToEnd, ASaveWhoseFolderFlushFailsAfterTheRenameIsSavedAndAnsweredSo) {
    const Json names{{"task", "Digest " + uuid::make().substr(0, 8)}, {"project", "Beta " + uuid::make().substr(0, 8)}};
    const Json model{{"catalogId", "catalog-1"}, {"connectionId", "connection-1"}, {"modelId", "model-1"},
                     {"provider", "provider-1"}, {"modelLabel", "Model One"},      {"source", "catalog"},
                     {"sourceKind", "user_api"}, {"thinkingLevel", "medium"},      {"serviceTier", "standard"},
                     {"useUserModel", true}};
    const fs::path project = home() / "projects" / "alpha";
    fs::create_directories(project);
    seed(dataFolder() / "conversation-workspaces.json",
         Json{{"conv-alpha", {{"path", project.string()}, {"rootId", "root-alpha"}, {"mode", "workspace-agent"}}}}
             .dump());
    const fs::path executable = makeBundle(
        {{"index.html", signedInPage(std::string(kAttempt) + "const NAMES = " + names.dump() + ";\nconst MODEL = " +
                                     model.dump() + ";\n" + kSavePage)}},
        accountBundleFiles());

    preload();
    environment_["VELMORA_TEST_FAIL_FLUSH_AFTER"] = "scheduled-tasks.json,conversation-workspaces.json";
    environment_["VELMORA_TEST_FAIL_FLUSH_COUNT"] = "1";
    launch(executable);
    const Json first = awaitReport();
    ASSERT_EQ(first.value("phase", ""), "first") << first.dump() << "\n" << app_->log();
    ASSERT_EQ(first["signIn"].value("authenticated", false), true) << first.dump() << "\n" << app_->log();
    const Json saved{{"storageError", nullptr}, {"names", Json::array({names["task"]})}};
    // Answered as saved, and in memory as on disk.
    EXPECT_TRUE(first["saved"].contains("ok")) << first.dump();
    EXPECT_EQ(first["renamed"], (Json{{"ok", {{"rootId", "root-alpha"}, {"displayName", names["project"]}}}}))
        << first.dump();
    EXPECT_EQ(first["tasks"], saved) << first.dump();
    EXPECT_EQ(first["projects"], Json::array({names["project"]})) << first.dump();
    ASSERT_TRUE(quitApp());
    // The fault did happen: each save's folder flush failed.
    for (const char* file : {"scheduled-tasks.json", "conversation-workspaces.json"}) {
        EXPECT_NE(app_->log().find(std::string("failed flush after renaming ") + file), std::string::npos)
            << file << "\n" << app_->log();
    }

    noPreload();
    server_.addPage("/second", "second");
    launch(executable);
    const Json second = awaitReport();
    ASSERT_EQ(second.value("phase", ""), "second") << second.dump() << "\n" << app_->log();
    EXPECT_EQ(second["tasks"], saved) << second.dump();
    EXPECT_EQ(second["projects"], Json::array({names["project"]})) << second.dump();
    ASSERT_TRUE(quitApp());
}

TEST_F(StoreAnswersEndToEnd, LeftoversOfCutOffWritesGoBesideEveryFileWrittenAtomically) {
    // The first start writes every file (the launch-at-login entry when the
    // page asks for it).
    const fs::path executable = makeBundle(
        {{"index.html", signedInPage(std::string(kAttempt) + R"JS(
const second = await fetch(ORIGIN + '/second').then((response) => response.ok, () => false);
out.phase = second ? 'second' : 'first';
if (!second) out.login = await attempt(() => api.setLaunchAtLogin(true));
)JS")}},
        accountBundleFiles());
    launch(executable);
    const Json first = awaitReport();
    ASSERT_EQ(first.value("phase", ""), "first") << first.dump() << "\n" << app_->log();
    ASSERT_EQ(first["login"], (Json{{"ok", {{"status", "enabled"}}}})) << first.dump() << "\n" << app_->log();
    ASSERT_TRUE(quitApp());

    const auto launcher = find(home() / "data", "launcher.json");
    ASSERT_TRUE(launcher) << "no launcher.json";
    const auto script = find(home() / "data", "velmora-mcp");
    ASSERT_TRUE(script) << "no bin/velmora-mcp";
    std::vector<fs::path> files = {*launcher, launcher->parent_path() / "off", *script};
    for (const fs::path& folder : {home() / "config" / "autostart", home() / "data" / "applications"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().extension() == ".desktop") files.push_back(entry.path());
        }
    }
    std::string found;
    for (const fs::path& file : files) found += " " + file.string();
    ASSERT_EQ(files.size(), 5u) << "the autostart entry and the link scheme's entry; found:" << found;

    std::vector<fs::path> leftovers;
    std::vector<fs::path> lookAlikes;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::string name = file.filename().string();
        leftovers.push_back(file.parent_path() / ("." + name + ".tmp-" + crypto::randomHex(8)));
        lookAlikes.push_back(file.parent_path() / (name + ".tmp-" + crypto::randomHex(8)));
        lookAlikes.push_back(file.parent_path() / ("." + name + ".tmp-" + crypto::randomHex(8) + ".bak"));
    }
    for (const fs::path& file : leftovers) seed(file, "half");
    for (const fs::path& file : lookAlikes) seed(file, "kept");

    server_.addPage("/second", "second");
    launch(executable);
    const Json second = awaitReport();
    ASSERT_EQ(second.value("phase", ""), "second") << second.dump() << "\n" << app_->log();
    ASSERT_TRUE(quitApp());
    for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const fs::path& file : lookAlikes) EXPECT_EQ(readFile(file), "kept") << file;
}

// A FIFO where the settings keep their reserve (".defaults.json.reserve")
// is no reserve: the start reads the settings, the page loads and reads the
// mode, where the reserve's record was once read through a blocking open
// that waited for a writer forever.
TEST_F(StoreAnswersEndToEnd, AFifoAtTheSettingsReservesNameDoesNotHoldUpTheStart) {
    const fs::path folder = home() / "config" / "app.velmora.desktop";
    seed(folder / "defaults.json", "{}");
    ASSERT_EQ(::mkfifo((folder / ".defaults.json.reserve").c_str(), 0600), 0);
    const fs::path executable = makeBundle({{"index.html", signedInPage(std::string(kAttempt) + R"JS(
out.mode = await attempt(() => api.getToolPermissionMode({}));
)JS")}},
                                           accountBundleFiles());
    launch(executable);
    const Json report = awaitReport();
    ASSERT_TRUE(report.contains("mode")) << report.dump() << "\n" << app_->log();
    EXPECT_TRUE(report["mode"].contains("ok")) << report.dump();
    EXPECT_TRUE(quitApp());
}

TEST_F(StoreAnswersEndToEnd, AnMcpFileThatCannotBeOpenedOnceIsReadWithinTheFirstListing) {
    const std::string id = uuid::make();
    const fs::path file = dataFolder() / "desktop-agent" / "mcp-connections.json";
    seed(file, R"({"schemaVersion":1,"servers":[{"id":")" + id + R"(","name":"Docs","url":"https:\/\/mcp.example.com\/"}]})");
    const fs::path executable = makeBundle({{"index.html", signedInPage(std::string(kAttempt) + R"JS(
const listed = await attempt(() => api.listMcpConfigurations());
out.listed = listed.ok ? listed.ok.servers.map((s) => s.name) : listed;
)JS")}},
                                           accountBundleFiles());
    for (const int error : {EIO, EMFILE, EACCES, ENOMEM}) {
        SCOPED_TRACE(error);
        preload();
        environment_["VELMORA_TEST_FAIL_OPEN_NAMES"] = "mcp-connections.json";
        environment_["VELMORA_TEST_FAIL_OPEN_ERRNO"] = std::to_string(error);
        environment_["VELMORA_TEST_FAIL_OPEN_COUNT"] = "1";
        launch(executable);
        const Json report = awaitReport();
        ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump() << "\n" << app_->log();
        EXPECT_EQ(report["listed"], Json::array({"Docs"})) << report.dump();
        ASSERT_TRUE(quitApp());
        EXPECT_NE(app_->log().find("failed open (errno " + std::to_string(error) + ")"), std::string::npos)
            << app_->log();
    }
}

}  // namespace
}  // namespace velmora::e2e
