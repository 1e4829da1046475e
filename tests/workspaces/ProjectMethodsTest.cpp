// The project page methods through the dispatcher from the packaged page:
// listing, renaming, hiding and binding projects, and the refusals of each.
#include <fstream>

#include "base/Unicode.h"
#include "workspaces/WorkspacesTestSupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Sends the project methods through the host and checks every layer they touch. Tests seed the
// in-memory binding map with bind(), send a request with ask(), and then compare the JSON reply,
// the map, the bindings file or the hidden-path default. Since bind() leaves the disk alone, a
// bindings file found afterwards was written by the method under test. Replies are mostly compared
// as whole JSON values, so an added field or a reworded message fails a test.
class ProjectMethodsTest : public WorkspacesFixture<> {
protected:
    // The check on "ok" does not stop the test, so a refused listing is printed here and then also
    // fails the caller's comparison.
    Json projectList() {
        Json reply = ask("listWorkspaceProjects");
        EXPECT_EQ(reply["ok"], true) << reply;
        return reply["result"]["projects"];
    }
    // The same two-field shape serves list rows and the results of rename and bind. A folder path
    // added to any of them would break the equality.
    static Json row(const std::string& rootId, const std::string& name) {
        return Json{{"rootId", rootId}, {"displayName", name}};
    }
    static Json failure(const std::string& code, const std::string& message) {
        return Json{{"code", code}, {"message", message}};
    }
};

TEST_F(ProjectMethodsTest, TheProjectMethodsNeedThePackagedPage) {
    for (const char* method : {"listWorkspaceProjects", "renameWorkspaceProject", "removeWorkspaceProject",
                               "bindWorkspaceProject"}) {
        // No project is bound and most of these methods would also lack arguments. Getting the
        // denial anyway shows that the frame is checked before the arguments and the project
        // lookup.
        Json reply = ask(method, Json{{"rootId", "r1"}}, remoteFrame());
        EXPECT_EQ(reply["error"], failure("METHOD_DENIED", "Projects require the local desktop UI.")) << method;
    }
    // These two have messages of their own, so they can't share the loop above.
    EXPECT_EQ(ask("openWorkspaceFile", Json::object(), remoteFrame())["error"],
              failure("METHOD_DENIED", "Opening project files requires the local desktop UI."));
    EXPECT_EQ(ask("browseWorkspace", Json::object(), remoteFrame())["error"],
              failure("METHOD_DENIED", "Workspace browsing requires the local desktop UI."));
}

TEST_F(ProjectMethodsTest, ListsEachFolderOnceByNameWithoutTheDefaultOrHiddenFolders) {
    bind("c1", folder("zeta"), "r-zeta");
    bind("c2", folder("zeta"), "r-zeta");  // one folder, one row
    bind("c3", host->defaultWorkspaceURL(), "r-default");
    // The stored project name replaces the folder name for sorting too: sorted as "alpha" this row
    // would come after "Zulu", as "Beta" it comes before.
    bind("c4", folder("alpha"), "r-alpha", "Beta");
    bind("c5", folder("Zulu"), "r-zulu");
    bind("c6", folder("hidden"), "r-hidden");
    bind("c7", folder("é"), "r-e");
    // bind() fills in both fields, so the incomplete records go straight into the map. Neither may
    // yield a row.
    workspaces->state().conversationWorkspaces["c8"] = {{"rootId", "r-pathless"}};
    workspaces->state().conversationWorkspaces["c9"] = {{"path", folder("rootless").string()}};
    ASSERT_TRUE(defaults->set(DesktopWorkspaces::kHiddenPathsKey, Json::array({folder("hidden").string()})));

    // Plain code-point order: capitals before small letters, "é" last.
    EXPECT_EQ(projectList(), Json::array({row("r-alpha", "Beta"), row("r-zulu", "Zulu"), row("r-zeta", "zeta"),
                                          row("r-e", "é")}));

    // Hidden paths that are not a list of strings hide nothing.
    ASSERT_TRUE(defaults->set(DesktopWorkspaces::kHiddenPathsKey, Json::array({folder("hidden").string(), 7})));
    // The four rows above plus "hidden". One wrong element, the 7, voids the whole list, including
    // the valid path beside it.
    EXPECT_EQ(projectList().size(), 5u);
}

// Ties in the display name must fall back to the order of the conversation ids, which only a
// stable sort guarantees.
TEST_F(ProjectMethodsTest, EqualNamesKeepTheOrderOfTheBindings) {
    // Enough rows that an unstable sort would move equal names: folders all
    // shown as "same" or "other", alternating, under conversations whose
    // order is the map's.
    Json same = Json::array();
    Json other = Json::array();
    for (int i = 0; i < 40; ++i) {
        // The zero padding makes string order equal number order; without it "c10" would sort
        // before "c2" in the map.
        const std::string index = (i < 10 ? "0" : "") + std::to_string(i);
        // Root ids run backwards, from r99 for c00 to r60 for c39, so breaking ties by root id
        // would give the reverse of the expected order.
        const std::string rootId = "r" + std::to_string(99 - i);
        const std::string name = i % 2 ? "same" : "other";
        // The numbered parent keeps the folders distinct, while the last path component supplies
        // the shared name: c00 gets f00/other, c01 gets f01/same.
        bind("c" + index, folder("f" + index + "/" + name), rootId);
        (i % 2 ? same : other).push_back(row(rootId, name));
    }
    // "other" sorts before "same", so its 20 rows come first, each group in the order it was
    // bound.
    Json expected = other;
    for (const Json& r : same) expected.push_back(r);
    EXPECT_EQ(projectList(), expected);
}

TEST_F(ProjectMethodsTest, RenameNamesEveryConversationOfTheFolder) {
    const fs::path project = folder("project");
    bind("c1", project, "r1");
    bind("c2", project, "r1");
    bind("c3", folder("other"), "r2");

    // The outer spaces and the line feed are trimmed before the name is checked and stored; the
    // inner space stays.
    Json reply = ask("renameWorkspaceProject", Json{{"rootId", "r1"}, {"displayName", "  新项目 Alpha \n"}});
    EXPECT_EQ(reply["result"], row("r1", "新项目 Alpha")) << reply;
    EXPECT_EQ(bindings().at("c1").at("projectName"), "新项目 Alpha");
    EXPECT_EQ(bindings().at("c2").at("projectName"), "新项目 Alpha");
    EXPECT_FALSE(bindings().at("c3").count("projectName"));
    // The file holds the new names.
    std::ifstream in(bindingsFile());
    // c2 is read back because it is the second match: a rename that stopped at the first
    // conversation would leave it unnamed.
    auto stored = json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["c2"]["projectName"], "新项目 Alpha");
}

TEST_F(ProjectMethodsTest, RenameRefusesBadNamesAndUnknownProjects) {
    bind("c1", folder("project"), "r1");
    bind("c2", host->defaultWorkspaceURL(), "r-default");
    std::string longest;
    // Each emoji is two code points and eight UTF-8 bytes. The accepted name therefore has 120
    // clusters but 240 code points and 960 bytes, and a limit counted in either of those units
    // would refuse it.
    for (int i = 0; i < 120; ++i) longest += "👍🏽";  // one cluster each
    const Json badName = failure("INVALID_REQUEST", "Enter a project name of 1–120 characters.");
    const Json unauthorized = failure("WORKSPACE_DENIED", "Select an authorized project.");
    struct Case {
        Json arguments;
        Json error;  // null: accepted
    };
    // The added "x" makes 121 clusters, and three spaces trim to nothing. A tab or a zero-width
    // joiner between letters is refused, not stripped. The default folder is bound through c2, yet
    // it gets the same refusal as an unknown, empty or absent root id.
    const Case cases[] = {
        {Json{{"rootId", "r1"}, {"displayName", longest}}, nullptr},
        {Json{{"rootId", "r1"}, {"displayName", longest + "x"}}, badName},
        {Json{{"rootId", "r1"}, {"displayName", "   "}}, badName},
        {Json{{"rootId", "r1"}, {"displayName", "a\tb"}}, badName},
        {Json{{"rootId", "r1"}, {"displayName", "a\u200Db"}}, badName},
        {Json{{"rootId", "r1"}, {"displayName", 5}}, badName},
        {Json{{"rootId", "r-default"}, {"displayName", "Mine"}}, unauthorized},
        {Json{{"rootId", "nope"}, {"displayName", "Mine"}}, unauthorized},
        {Json{{"rootId", ""}, {"displayName", "Mine"}}, unauthorized},
        {Json{{"displayName", "Mine"}}, unauthorized},
    };
    // The cases share one map, so the accepted first row has already renamed r1 when the refusals
    // run.
    for (const Case& c : cases) {
        Json reply = ask("renameWorkspaceProject", c.arguments);
        if (c.error.is_null()) {
            EXPECT_EQ(reply["ok"], true) << c.arguments << reply;
        } else {
            EXPECT_EQ(reply["error"], c.error) << c.arguments;
        }
    }
    EXPECT_FALSE(bindings().at("c2").count("projectName"));
}

TEST_F(ProjectMethodsTest, RemoveHidesTheFolderOnceAndKeepsItsBindings) {
    const fs::path project = folder("project");
    bind("c1", project, "r1");
    bind("c2", folder("other"), "r2");
    // The second pass hides a folder that is already hidden. It must succeed again without adding
    // a second entry to the stored list.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ask("removeWorkspaceProject", Json{{"rootId", "r1"}})["result"], (Json{{"removed", true}}));
    }
    EXPECT_EQ(defaults->value(DesktopWorkspaces::kHiddenPathsKey), Json::array({project.string()}));
    EXPECT_EQ(projectList(), Json::array({row("r2", "other")}));
    // Hiding affects the listing alone: the conversation keeps its folder.
    EXPECT_EQ(bindings().at("c1").at("path"), project.string());

    EXPECT_EQ(ask("removeWorkspaceProject", Json{{"rootId", "nope"}})["error"],
              failure("WORKSPACE_DENIED", "Select an authorized project."));
}

TEST_F(ProjectMethodsTest, AHiddenListThatCannotBeStoredIsNotReportedAsRemoved) {
    bind("c1", folder("project"), "r1");
    // Storing an unrelated key first creates the file and has the defaults loaded, so the obstacle
    // below meets only the write made by the removal.
    ASSERT_TRUE(defaults->set("other", true));
    // Once the defaults were read, their file's name is taken by a folder
    // that is not empty: no write can replace it.
    std::filesystem::remove(defaultsFolder.path() / "defaults.json");
    std::filesystem::create_directories(defaultsFolder.path() / "defaults.json" / "occupied");
    Json reply = ask("removeWorkspaceProject", Json{{"rootId", "r1"}});
    EXPECT_EQ(reply["error"]["code"], "SETTINGS_SAVE_FAILED");
    // The failed change must not linger in memory either, or the project would vanish from the
    // list although the caller was told that saving failed.
    EXPECT_EQ(projectList(), Json::array({row("r1", "project")}));
}

TEST_F(ProjectMethodsTest, BindCopiesTheProjectToAnotherConversation) {
    const fs::path project = folder("project");
    bind("c1", project, "r1", "Named");
    Json reply = ask("bindWorkspaceProject", Json{{"conversationId", "c2"}, {"rootId", "r1"}});
    EXPECT_EQ(reply["result"], row("r1", "Named")) << reply;
    // The whole record is compared, so path, root id, mode and project name must all be carried
    // over.
    EXPECT_EQ(bindings().at("c2"), bindings().at("c1"));
    EXPECT_TRUE(fs::exists(bindingsFile()));
    // Binding an existing project is not a folder selection: it sends no selection event and
    // leaves the current workspace unset.
    EXPECT_TRUE(eventsOfKind("workspace_selected").empty());
    EXPECT_FALSE(workspaces->state().workspaceURL);
}

TEST_F(ProjectMethodsTest, BindRefusesBadConversationsAndUnusableFolders) {
    const fs::path project = folder("project");
    bind("c1", project, "r1");
    const fs::path gone = folder("gone");
    bind("c2", gone, "r-gone");
    // The folder goes after it was bound, so the root id is still known and the refusal comes from
    // the check of the folder on disk.
    fs::remove(gone);
    fs::create_symlink(project, projects.path() / "link");
    // The link leads to a usable folder, but the stored path is not the resolved one, and that is
    // enough to refuse it.
    bind("c3", projects.path() / "link", "r-link");

    std::string longest;
    // A letter with a combining accent is two code points, so 160 clusters are 320 code points.
    // One more "e" starts cluster 161 and is refused.
    for (int i = 0; i < 160; ++i) longest += "e\u0301";  // one cluster each
    const Json unauthorized = failure("WORKSPACE_DENIED", "Select an authorized project.");
    const Json unavailable = failure("WORKSPACE_DENIED", "The project folder is unavailable. Select it again.");
    struct Case {
        std::string conversation;
        std::string rootId;
        Json error;
    };
    // A bad conversation id gets the same error as an unknown project; only a known project with
    // an unusable folder gets the "unavailable" message.
    const Case cases[] = {
        {longest, "r1", nullptr},
        {longest + "e", "r1", unauthorized},
        {"", "r1", unauthorized},
        {"new", "nope", unauthorized},
        {"new", "r-gone", unavailable},
        {"new", "r-link", unavailable},
    };
    for (const Case& c : cases) {
        Json reply = ask("bindWorkspaceProject", Json{{"conversationId", c.conversation}, {"rootId", c.rootId}});
        if (c.error.is_null()) {
            EXPECT_EQ(reply["ok"], true) << reply;
        } else {
            EXPECT_EQ(reply["error"], c.error) << c.rootId;
        }
    }
    // The last three cases all used "new", so one check covers them: no refusal may leave an entry
    // behind.
    EXPECT_FALSE(bindings().count("new"));
}

TEST_F(ProjectMethodsTest, AFailedWriteLeavesTheBindingsAsTheyWere) {
    bind("c1", folder("project"), "r1");
    // This has to be a copy. bindings() returns a reference to the live map, and comparing that
    // with itself would pass whatever happened.
    const auto before = bindings();
    // A folder with content now holds the file's name, so the finished file cannot be moved into
    // place.
    fs::create_directories(bindingsFile() / "occupied");
    for (const auto& [method, arguments] : std::vector<std::pair<std::string, Json>>{
             {"bindWorkspaceProject", Json{{"conversationId", "c2"}, {"rootId", "r1"}}},
             {"renameWorkspaceProject", Json{{"rootId", "r1"}, {"displayName", "New"}}},
         }) {
        Json reply = ask(method, arguments);
        EXPECT_EQ(reply["ok"], false) << method;
        EXPECT_EQ(reply["error"]["code"], "WORKSPACE_SAVE_FAILED") << method;
        // Checked after each method, so a leftover from the bind cannot be mistaken for one from
        // the rename.
        EXPECT_EQ(bindings(), before) << method;
    }
}

}  // namespace
}  // namespace velmora::testing
