// Every store that writes its file with writeAtomically follows one rule:
// once the rename happened, the new file is the store's state. A write whose
// folder flush fails after its rename is answered as saved, memory holds it
// and a store opened afresh reads it; a write whose rename fails is answered
// as not saved, and neither memory nor the file changed. A table over the
// stores, each written once plainly, and then with each step of its write
// failing in turn (the temporary file's write, its flush, the rename, the
// folder's flush after it) on each errno a full, read-only or failing disk
// gives: the errno never changes the answer, only the step does.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "WriteFaults.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/UserDefaults.h"
#include "browser/DesktopBrowserLibraryStore.h"
#include "permissions/DesktopWorkspaceBindings.h"
#include "scheduler/DesktopScheduledTasks.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "skills/DesktopSkillStore.h"
#include "support/TempDir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// What a store did with one change.
struct Seen {
    bool answeredSaved = false;
    // Whether memory holds the change (nothing: the store keeps none).
    std::optional<bool> inMemory;
    // Whether the store opened afresh on its folder reads the change.
    bool reopened = false;
};

struct StoreCase {
    const char* store;
    // The file whose rename the fault follows.
    const char* file;
    // Sets the store up in `folder` (outside the fault), makes the change
    // (inside it: `change` runs the fault's window) and reports.
    std::function<Seen(const fs::path& folder, const std::function<void()>& arm)> run;
};

std::optional<Json> readJson(const fs::path& file) {
    auto bytes = files::readBounded(file, 1 << 20);
    if (!bytes) return std::nullopt;
    return json::parse(*bytes);
}

const std::string kSkill = "---\nname: notes\ndescription: Takes notes.\n---\nBody";

std::vector<StoreCase> stores() {
    return {
        {"settings", "defaults.json",
         [](const fs::path& folder, const std::function<void()>& arm) {
             const fs::path file = folder / "defaults.json";
             UserDefaults defaults(file);
             arm();
             Seen seen;
             seen.answeredSaved = defaults.set("key", "new").ok();
             seen.inMemory = defaults.string("key") == "new";
             seen.reopened = UserDefaults(file).string("key") == "new";
             return seen;
         }},
        {"workspace bindings", "conversation-workspaces.json",
         [](const fs::path& folder, const std::function<void()>& arm) {
             const fs::path file = folder / "conversation-workspaces.json";
             const fs::path defaultFolder = folder / "Workspaces" / "Default";
             fs::create_directories(defaultFolder);
             DesktopWorkspaceBindings::Map map;
             DesktopWorkspaceBindings bindings(map, file, *files::resolvedPath(defaultFolder));
             arm();
             Seen seen;
             seen.answeredSaved = bindings.ensureDefaultWorkspaceBinding("conversation").ok();
             seen.inMemory = bindings.map().count("conversation") == 1;
             const auto onDisk = readJson(file);
             seen.reopened = onDisk && onDisk->contains("conversation");
             return seen;
         }},
        {"scheduled tasks", "scheduled-tasks.json",
         [](const fs::path& folder, const std::function<void()>& arm) {
             Seen seen;
             {
                 auto made = DesktopScheduledTasks::create(folder);
                 if (!made) return seen;
                 auto tasks = *made;
                 DesktopScheduledTasks::State candidate = tasks->state();
                 DesktopScheduledTasks::Job job;
                 job.id = "task-1";
                 job.ownerId = "owner";
                 job.name = "Digest";
                 candidate.tasks.push_back(job);
                 arm();
                 seen.answeredSaved = tasks->persist(candidate).ok();
                 seen.inMemory = tasks->state().tasks.size() == 1;
             }
             auto reopened = DesktopScheduledTasks::create(folder);
             seen.reopened = reopened && (*reopened)->state().tasks.size() == 1;
             return seen;
         }},
        {"skill index", "index.json",
         [](const fs::path& folder, const std::function<void()>& arm) {
             Seen seen;
             auto made = DesktopSkillStore::create(folder);
             if (!made) return seen;
             auto store = *made;
             arm();
             seen.answeredSaved = store->installCatalogSkill(kSkill).ok();
             seen.inMemory = store->manifest().records.size() == 1;
             store.reset();
             auto reopened = DesktopSkillStore::create(folder);
             seen.reopened = reopened && (*reopened)->manifest().records.size() == 1;
             return seen;
         }},
        {"browser library", "library.json",
         [](const fs::path& folder, const std::function<void()>& arm) {
             const fs::path file = folder / "library.json";
             const Json sessions = Json::array({{{"id", "default"}, {"name", "Renamed"}}});
             browser::DesktopBrowserLibraryStore library(file);
             arm();
             Seen seen;
             seen.answeredSaved = library.saveSessions(sessions).ok();
             auto reread = browser::DesktopBrowserLibraryStore(file).read();
             seen.reopened = reread && reread->sessions.size() == 1 && reread->sessions[0].value("name", "") == "Renamed";
             return seen;
         }},
        {"sidecar connection generation", "connection-generation",
         [](const fs::path& folder, const std::function<void()>& arm) {
             const fs::path file = folder / "connection-generation";
             arm();
             Seen seen;
             seen.answeredSaved = DesktopAgentSidecarSupervisor::persistGeneration(7, file).ok();
             const auto bytes = files::readBounded(file, 64);
             seen.reopened = bytes && *bytes == "7\n";
             return seen;
         }},
    };
}

TEST(StoreWriteAnswers, OnceRenamedTheNewFileIsTheStoresStateAndTheAnswerSaysSo) {
    struct Outcome {
        const char* what;
        WriteFault fault;
        bool saved;  // answer, memory and file alike
    };
    const Outcome outcomes[] = {
        {"plain", WriteFault::none, true},
        {"the temporary file's write fails", WriteFault::fileWrite, false},
        {"the temporary file's flush fails", WriteFault::fileFlush, false},
        {"the rename fails", WriteFault::rename, false},
        {"the folder's flush fails after the rename", WriteFault::folderFlush, true},
    };
    struct Errno {
        const char* name;
        int value;
    };
    const Errno errnos[] = {{"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO}, {"EROFS", EROFS}, {"EACCES", EACCES}};
    for (const StoreCase& store : stores()) {
        for (const Outcome& outcome : outcomes) {
            for (const Errno& error : errnos) {
                // A plain write has no errno.
                if (outcome.fault == WriteFault::none && &error != &errnos[0]) continue;
                SCOPED_TRACE(std::string(store.store) + ": " + outcome.what + " (" + error.name + ")");
                TempDir scratch;
                const fs::path folder = scratch.path() / "Support";
                ASSERT_TRUE(files::ensurePrivateDirectory(folder));
                const Seen seen = store.run(folder, [&] { armWriteFault(outcome.fault, store.file, error.value); });
                const bool happened = writeFaultHappened();
                armWriteFault(WriteFault::none, "");
                EXPECT_EQ(happened, outcome.fault != WriteFault::none) << "the fault was not met";
                EXPECT_EQ(seen.answeredSaved, outcome.saved);
                if (seen.inMemory) {
                    EXPECT_EQ(*seen.inMemory, outcome.saved);
                }
                EXPECT_EQ(seen.reopened, outcome.saved);
                // No temporary file is left, whatever happened.
                for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmora::testing
