// The folder panel, from "chooseWorkspace" and from the native menu: what it
// asks, what a chosen folder binds, and what a cancelled, vanished or
// unattributed choice does.
#include <algorithm>

#include "permissions/DesktopConfirmationQueue.h"
#include "workspaces/WorkspacesTestSupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

class FolderPanelTest : public WorkspacesFixture<> {
protected:
    // Starts "chooseWorkspace" for `conversation`; the panel stays up.
    void choose(const std::string& conversation) {
        call("chooseWorkspace", Json{{"conversationId", conversation}});
    }
    Json answerPanel(std::optional<std::vector<fs::path>> chosen) {
        const std::size_t before = replies().size();
        panels.answer(std::move(chosen));
        waitForReplies(before + 1);
        return replies().back();
    }
};

TEST_F(FolderPanelTest, AFolderChosenThroughALinkIsBoundUnderItsOwnPath) {
    const fs::path project = folder("project");
    fs::create_symlink(project, projects.path() / "shortcut");
    ASSERT_TRUE(defaults->set(DesktopWorkspaces::kHiddenPathsKey,
                              Json::array({project.string(), "/elsewhere", project.string()})));

    choose("c1");
    ASSERT_EQ(panels.shown.size(), 1u);
    const auto& options = panels.shown[0];
    EXPECT_FALSE(options.canChooseFiles);
    EXPECT_TRUE(options.canChooseDirectories);
    EXPECT_FALSE(options.allowsMultipleSelection);
    EXPECT_TRUE(options.canCreateDirectories);
    EXPECT_EQ(options.acceptLabel, "选择文件夹");
    EXPECT_EQ(options.message, "Agent 以这个文件夹作为工作区，可以在这里新建文件夹。是否逐项批准，按「设置 › 本机权限」执行。");
    EXPECT_TRUE(replies().empty()) << "answered only when the panel closes";
    EXPECT_EQ(workspaces->state().focusedConversationId, "c1");

    Json reply = answerPanel(std::vector<fs::path>{projects.path() / "shortcut"});
    const auto& binding = bindings().at("c1");
    EXPECT_EQ(binding.at("path"), project.string());
    EXPECT_EQ(binding.at("mode"), "workspace-agent");
    const std::string rootId = binding.at("rootId");
    EXPECT_EQ(reply["result"], (Json{{"rootId", rootId}, {"displayName", "project"}}));
    EXPECT_EQ(eventsOfKind("workspace_selected"),
              std::vector<Json>{(Json{{"kind", "workspace_selected"}, {"conversationId", "c1"}, {"rootId", rootId}})});
    EXPECT_EQ(workspaces->state().workspaceURL, project);
    EXPECT_EQ(workspaces->state().workspaceRootId, rootId);
    // Chosen again, the folder is listed again; other hidden folders stay.
    EXPECT_EQ(defaults->value(DesktopWorkspaces::kHiddenPathsKey), Json::array({"/elsewhere"}));
    EXPECT_TRUE(fs::exists(bindingsFile()));
    // The authority now names the folder.
    EXPECT_EQ(host->session().authority()["workspace"]["rootPath"], project.string());
}

TEST_F(FolderPanelTest, TheSameFolderKeepsItsRootIdAndName) {
    const fs::path project = folder("project");
    bind("c1", project, "r1", "Named");
    choose("c2");
    Json reply = answerPanel(std::vector<fs::path>{project});
    EXPECT_EQ(reply["result"], (Json{{"rootId", "r1"}, {"displayName", "Named"}}));
    EXPECT_EQ(bindings().at("c2").at("projectName"), "Named");
}

TEST_F(FolderPanelTest, ACancelledOrVanishedChoiceBindsNothing) {
    const fs::path gone = folder("gone");
    const fs::path file = projects.write("file.txt", "x");
    struct Case {
        std::optional<std::vector<fs::path>> chosen;
        Json expected;  // the reply's result, or its error
    };
    const Json unavailable = Json{{"code", "WORKSPACE_DENIED"}, {"message", "The selected workspace is unavailable."}};
    const Case cases[] = {
        {std::nullopt, nullptr},
        {std::vector<fs::path>{}, nullptr},
        {std::vector<fs::path>{gone}, unavailable},
        {std::vector<fs::path>{file}, unavailable},
    };
    fs::remove(gone);
    for (const Case& c : cases) {
        choose("c1");
        Json reply = answerPanel(c.chosen);
        EXPECT_EQ(reply[c.expected.is_null() ? "result" : "error"], c.expected) << reply;
    }
    EXPECT_TRUE(bindings().empty());
    EXPECT_TRUE(eventsOfKind("workspace_selected").empty());
    EXPECT_FALSE(workspaces->state().workspaceURL);
}

TEST_F(FolderPanelTest, AHiddenFolderChosenWhereEitherWriteFailsChangesNothing) {
    // Choosing a hidden folder writes two files: the hidden list (the folder
    // is listed again) and the bindings. Either failing is the choice's
    // error, and the folder stays hidden and unbound.
    struct Case {
        const char* name;
        fs::path blocked;  // the file no write can replace
        const char* code;
    };
    const Case cases[] = {
        {"the hidden list", defaultsFolder.path() / "defaults.json", "SETTINGS_SAVE_FAILED"},
        {"the bindings", bindingsFile(), "WORKSPACE_SAVE_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path project = folder(std::string("project-") + (c.code[0] == 'S' ? "a" : "b"));
        ASSERT_TRUE(defaults->set(DesktopWorkspaces::kHiddenPathsKey, Json::array({project.string()})));
        const std::size_t eventsBefore = eventsOfKind("workspace_selected").size();
        // The file's name is taken by a folder that is not empty.
        const fs::path& blocked = c.blocked;
        fs::remove(blocked);
        fs::create_directories(blocked / "occupied");
        choose("c1");
        Json reply = answerPanel(std::vector<fs::path>{project});
        EXPECT_EQ(reply["error"]["code"], c.code) << reply;
        EXPECT_FALSE(bindings().count("c1"));
        EXPECT_EQ(defaults->value(DesktopWorkspaces::kHiddenPathsKey), Json::array({project.string()}));
        EXPECT_EQ(eventsOfKind("workspace_selected").size(), eventsBefore);
        EXPECT_FALSE(workspaces->state().workspaceURL);
        fs::remove_all(blocked);
    }
    // Once both can be written, the same choice binds and lists the folder.
    const fs::path project = folder("project-b");
    choose("c1");
    EXPECT_TRUE(answerPanel(std::vector<fs::path>{project}).contains("result"));
    EXPECT_EQ(bindings().at("c1").at("path"), project.string());
    EXPECT_EQ(defaults->value(DesktopWorkspaces::kHiddenPathsKey), Json::array());
}

TEST_F(FolderPanelTest, ChooseNeedsAConversationAndAWindow) {
    std::string longest(160, 'c');
    EXPECT_EQ(ask("chooseWorkspace", Json{{"conversationId", longest + "c"}})["error"],
              (Json{{"code", "INVALID_REQUEST"}, {"message", "Choose a conversation first."}}));
    EXPECT_EQ(ask("chooseWorkspace", Json::object())["error"]["code"], "INVALID_REQUEST");
    EXPECT_TRUE(panels.shown.empty());
    choose(longest);
    EXPECT_EQ(panels.shown.size(), 1u);

    window.reset();
    EXPECT_EQ(ask("chooseWorkspace", Json{{"conversationId", "c1"}})["error"],
              (Json{{"code", "WINDOW_UNAVAILABLE"}, {"message", "The desktop window is unavailable."}}));
    EXPECT_EQ(panels.shown.size(), 1u);
}

TEST_F(FolderPanelTest, TheMenuBindsTheFocusedConversationOnly) {
    const fs::path project = folder("project");
    // Signed out: no panel.
    fakes.account->signedIn = false;
    host->chooseWorkspaceFromNativeMenu();
    EXPECT_TRUE(panels.shown.empty());
    fakes.account->signedIn = true;

    // No conversation was ever focused: the folder is not bound and nothing
    // is reported.
    host->chooseWorkspaceFromNativeMenu();
    ASSERT_EQ(panels.shown.size(), 1u);
    const std::size_t evaluated = evaluatedCount();
    panels.choose(project);
    dispatch::drainMain();
    EXPECT_TRUE(bindings().empty());
    EXPECT_EQ(evaluatedCount(), evaluated);
    EXPECT_FALSE(workspaces->state().workspaceURL);

    // After "chooseWorkspace" the menu binds that conversation.
    choose("c1");
    answerPanel(std::nullopt);
    host->chooseWorkspaceFromNativeMenu();
    panels.choose(project);
    dispatch::drainMain();
    EXPECT_EQ(bindings().at("c1").at("path"), project.string());
    EXPECT_EQ(eventsOfKind("workspace_selected").size(), 1u);
}

TEST_F(FolderPanelTest, APanelThatOutlivesTheHostDoesNothing) {
    choose("c1");
    const fs::path file = bindingsFile();
    host.reset();
    panels.choose(folder("project"));
    dispatch::drainMain();
    EXPECT_FALSE(fs::exists(file));
}

// The confirmation queue counts the folder panel as a sheet: a prompt waits
// until the panel closes.
class FolderPanelQueueTest : public FolderPanelTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        auto c = fakes.components();
        c.confirmationQueue = [] { return DesktopConfirmationQueue::make(); };
        buildHost(std::move(c));
    }
};

TEST_F(FolderPanelQueueTest, APromptWaitsForTheFolderPanel) {
    choose("c1");
    std::optional<int> response;
    ConfirmationPrompt prompt;
    prompt.messageText = "Allow?";
    prompt.buttons = {"Allow"};
    ASSERT_TRUE(host->confirmationQueue().enqueue(
        "3:run:call", window, prompt, [] { return true; },
        [&](platform::PromptAnswer answer) { response = answer.response; }));
    dispatch::drainMain();
    EXPECT_TRUE(presenter.sheets.empty()) << "no sheet over the folder panel";
    answerPanel(std::nullopt);
    runUntil([&] { return !presenter.sheets.empty(); });
    presenter.click(0);
    EXPECT_EQ(response, 1000);
}

}  // namespace
}  // namespace velmora::testing
