// The binding map and its file on real folders: the default binding, the
// shared root id, the canonical-folder checks and the one writer (the file
// first, then the map; a failed write changes neither).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/Json.h"
#include "base/Uuid.h"
#include "permissions/DesktopWorkspaceBindings.h"
#include "support/TempDir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Map = DesktopWorkspaceBindings::Map;

// Exercises the binding map and its JSON file together, on folders in a temporary directory. Tests
// prepare the map and the folders, call one operation on a short-lived bindings object, and then
// inspect the result, the map and the disk. State passes from one call to the next only through
// the fixture's map and the file system. Refusals are compared as text, code and message together,
// and are followed by checks that nothing was changed.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WorkspaceBindingsTest : public ::testing::Test {
protected:
    // The default folder has to exist beforehand, because the default binding is refused when it
    // is missing. This also creates the support folder that receives the file.
    void SetUp() override { fs::create_directories(defaultFolder()); }

    fs::path support() const { return dir.path() / "Support"; }
    fs::path defaultFolder() const { return support() / "Workspaces" / "Default"; }
    fs::path file() const { return support() / "conversation-workspaces.json"; }
    // Each call builds a new object over the fixture's own map, not a copy, so changes made
    // through a temporary show up in `map`.
    DesktopWorkspaceBindings bindings() { return DesktopWorkspaceBindings(map, file(), defaultFolder()); }

    // The error code and message, or "ok".
    template <class T>
    static std::string outcome(const HostResult<T>& result) {
        return result ? std::string("ok") : result.error().code + " " + result.error().message;
    }

    TempDir dir;
    Map map;
};

TEST_F(WorkspaceBindingsTest, TheFirstDefaultBindingCreatesAPrivateFileAndTheRootIdIsShared) {
    // With no umask the file's mode is exactly what the writer asked for; a umask of 077 would
    // turn even 0666 into 0600 and hide a mistake. The old value is restored before the first
    // assertion, so an early exit can't leave the process without one.
    const mode_t previous = ::umask(0);
    auto first = bindings().ensureDefaultWorkspaceBinding("c1");
    ::umask(previous);
    ASSERT_TRUE(first) << outcome(first);

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto binding = map.at("c1");
    EXPECT_EQ(binding.at("path"), defaultFolder().string());
    EXPECT_EQ(binding.at("mode"), "workspace-agent");
    EXPECT_EQ(uuid::parse(binding.at("rootId")), binding.at("rootId")) << "a lower-case UUID";

    ASSERT_TRUE(bindings().ensureDefaultWorkspaceBinding("c2"));
    // Both conversations are bound to the same folder, so the second reuses its root id instead of
    // getting a new one.
    EXPECT_EQ(map.at("c2").at("rootId"), binding.at("rootId"));
    // The file holds the whole map, compactly, and reads back as it.
    const auto stored = json::parse(readText(file()));
    ASSERT_TRUE(stored);
    // The stored path is part of this text, so the check relies on a temporary directory without
    // spaces in its name.
    EXPECT_EQ(readText(file()).find(' '), std::string::npos);
    EXPECT_EQ((*stored)["c2"]["rootId"], binding.at("rootId"));
    EXPECT_EQ(stored->size(), 2u);

    // A bound conversation is only checked, never rebound.
    ASSERT_TRUE(bindings().ensureDefaultWorkspaceBinding("c1"));
    EXPECT_EQ(map.size(), 2u);
}

TEST_F(WorkspaceBindingsTest, AFailedWriteChangesNeitherTheMapNorTheFile) {
    // The entry is put in by hand, so no file exists yet and its name is free for the folder
    // below.
    map["old"] = {{"path", defaultFolder().string()}, {"rootId", "r-old"}, {"mode", "workspace-agent"}};
    const Map before = map;
    // The file's name is held by a folder that is not empty: the replace
    // fails even for root.
    fs::create_directories(file() / "occupied");
    auto ensured = bindings().ensureDefaultWorkspaceBinding("c1");
    EXPECT_FALSE(ensured);
    EXPECT_EQ(map, before);
    EXPECT_TRUE(fs::is_directory(file() / "occupied"));
    // The new content is prepared beside the target under a name containing ".tmp-", and a failed
    // replace has to remove it again.
    for (const auto& entry : fs::directory_iterator(support())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "temporary file left behind";
    }

    // A value that JSON cannot carry (a path that is not UTF-8) is refused
    // the same way.
    fs::remove_all(file());
    Map candidate = map;
    // The byte 0xFF never occurs in UTF-8. With the obstacle gone, this value is the only reason
    // left for commit() to fail, and it must do so before a file appears.
    candidate["c2"] = {{"path", "/tmp/\xFF"}, {"rootId", "r2"}};
    EXPECT_FALSE(bindings().commit(candidate));
    EXPECT_EQ(map, before);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WorkspaceBindingsTest, OnlyACanonicalExistingFolderIsAUsableBinding) {
    const fs::path project = dir.path() / "project";
    fs::create_directories(project / "inner");
    // The link is tried both as the last component and in the middle of a path, where "inner"
    // itself is a real folder.
    fs::create_symlink(project, dir.path() / "link");
    std::ofstream(dir.path() / "plain.txt") << "x";
    fs::create_directories(dir.path() / "deleted");
    fs::remove(dir.path() / "deleted");

    const std::string unavailable = "WORKSPACE_DENIED The selected workspace is unavailable. Select it again.";
    struct Case {
        std::string path;
        std::string expected;
    };
    // The trailing slash and "inner/.." both lead to the existing project folder. They are refused
    // because the stored text must equal the canonical path, not merely reach the same place.
    const Case cases[] = {
        {project.string(), "ok"},
        {(dir.path() / "deleted").string(), unavailable},
        {(dir.path() / "link").string(), unavailable},
        {(dir.path() / "link" / "inner").string(), unavailable},
        {(dir.path() / "plain.txt").string(), unavailable},
        {project.string() + "/", unavailable},
        {project.string() + "/inner/..", unavailable},
        {"project", unavailable},
    };
    for (const Case& c : cases) {
        map["c"] = {{"path", c.path}, {"rootId", "r1"}};
        // With no scope requested and no workspace required, a refusal can come only from the
        // folder check.
        EXPECT_EQ(outcome(bindings().permissionWorkspaceBinding("c", std::nullopt, false)), c.expected) << c.path;
        // A conversation with a binding is checked and never moved to the
        // default folder.
        EXPECT_EQ(outcome(bindings().ensureDefaultWorkspaceBinding("c")), c.expected) << c.path;
        // The unusable path stays in the map, so the user is asked to select again and the
        // conversation is not silently moved.
        EXPECT_EQ(map.at("c").at("path"), c.path);
    }
}

TEST_F(WorkspaceBindingsTest, TheCheckAnswersForTheRequestedScope) {
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    map["bound"] = {{"path", project.string()}, {"rootId", "r1"}};
    // The folder is fine here; the empty root id alone makes the record count as no workspace.
    map["rootless"] = {{"path", project.string()}, {"rootId", ""}};
    const std::string required = "PERMISSION_WORKSPACE_REQUIRED Choose a workspace before changing tool access.";
    struct Case {
        std::string conversation;
        std::optional<std::string> requested;
        bool require;
        std::string expected;
    };
    // A wrong scope is refused even when no workspace is required. Without a binding the flag
    // decides: true gives the error, false gives success with no value.
    const Case cases[] = {
        {"bound", std::nullopt, true, "ok"},
        {"bound", std::string(""), true, "ok"},  // "" counts as not given
        {"bound", std::string("r1"), true, "ok"},
        {"bound", std::string("r2"), false,
         "PERMISSION_SCOPE_MISMATCH The permission scope no longer matches this conversation's workspace."},
        {"none", std::nullopt, true, required},
        {"none", std::nullopt, false, "ok"},
        {"rootless", std::nullopt, true, required},
    };
    for (const Case& c : cases) {
        auto checked = bindings().permissionWorkspaceBinding(c.conversation, c.requested, c.require);
        EXPECT_EQ(outcome(checked), c.expected) << c.conversation;
        if (checked && c.conversation == "bound") {
            // Success has two levels, the result and the optional inside it. This assertion guards
            // the dereferences that follow.
            ASSERT_TRUE(checked->has_value());
            EXPECT_EQ((*checked)->rootId, "r1");
            EXPECT_EQ((*checked)->folder, project);
        }
        if (checked && c.conversation == "none") {
            EXPECT_FALSE(checked->has_value());
        }
    }
}

TEST_F(WorkspaceBindingsTest, ALinkedDefaultFolderIsNotUsed) {
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Plain remove works because the folder is still empty; its name must be free for the link.
    fs::remove(defaultFolder());
    fs::create_symlink(elsewhere, defaultFolder());
    EXPECT_EQ(outcome(bindings().ensureDefaultWorkspaceBinding("c1")),
              "WORKSPACE_DENIED The app workspace is unavailable. Select another workspace.");
    // This removes the link and not its target, so the second call meets a missing folder. It gets
    // the same refusal, and the folder is not created.
    fs::remove(defaultFolder());
    EXPECT_EQ(outcome(bindings().ensureDefaultWorkspaceBinding("c1")),
              "WORKSPACE_DENIED The app workspace is unavailable. Select another workspace.");
    // Neither refusal may leave a half-made binding in the map or on disk.
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WorkspaceBindingsTest, AFolderKeepsTheRootIdOfItsFirstBinding) {
    // "First" means first by conversation id among records with a root id: "a" is skipped for its
    // empty one, so "b" wins over "c". The path is only compared as text, so /p need not exist.
    map["a"] = {{"path", "/p"}, {"rootId", ""}};
    map["b"] = {{"path", "/p"}, {"rootId", "r-b"}};
    map["c"] = {{"path", "/p"}, {"rootId", "r-c"}};
    EXPECT_EQ(bindings().rootIdForPath("/p"), "r-b");
    const std::string fresh = bindings().rootIdForPath("/q");
    EXPECT_TRUE(uuid::isValid(fresh));
    // An id made for an unbound path is not remembered. It becomes stable only once a binding
    // holding it is in the map, so a caller must keep the value it got.
    EXPECT_NE(fresh, bindings().rootIdForPath("/q"));
}

}  // namespace
}  // namespace velmora::testing
