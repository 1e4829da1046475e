// Opening project files from the page: the path checks, the choice of
// application and the answers, with a recording opener on a real project
// folder holding links, capitals, scripts and folders.
#include "workspaces/WorkspacesTestSupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Each test names a file through open(), which turns the reply and the opener's records into one
// string. The expected values can thus state the outcome, the application chosen and the path
// together.
class ProjectFilesTest : public WorkspacesFixture<> {
protected:
    void SetUp() override {
        WorkspacesFixture<>::SetUp();
        root = folder("project");
        // Each name serves a case: capitals in the extension, a type that is not allowed,
        // characters with a meaning in URLs, and ".md", which is a name without an extension.
        for (const char* name : {"index.html", "page.HTM", "notes.md", "IMAGE.PNG", "run.sh", "data.xhtml",
                                 "a/b.txt", "with space #1?%.txt", "sub/inner.md", ".md"}) {
            projects.write(std::string("project/") + name, "x");
        }
        fs::create_symlink(root / "notes.md", root / "link.md");
        fs::create_symlink(root / "sub", root / "linkdir");
        // Starts with the same letters as the project folder, so a check that compares only the
        // beginning of the text would let it in.
        projects.write("project-sibling/x.txt", "x");
        bind("c1", root, "r1");
    }

    // What one "openWorkspaceFile" call did: "default <path>", "browser
    // <path>", "refused <path>" (the launch was not accepted), or the error's
    // code and message.
    std::string open(Json arguments) {
        // Filled in only when absent, so a case can pass a wrong conversation or a rootId of the
        // wrong type.
        if (!arguments.contains("conversationId")) arguments["conversationId"] = "c1";
        if (!arguments.contains("rootId")) arguments["rootId"] = "r1";
        // The opener keeps adding to its records; without clearing them, the size checks below
        // would count earlier calls.
        opener.openedPaths.clear();
        opener.openedInBrowser.clear();
        Json reply = ask("openWorkspaceFile", arguments);
        if (reply["ok"] != true) return std::string(reply["error"]["code"]) + " " + std::string(reply["error"]["message"]);
        const bool opened = reply["result"]["opened"];
        // Works on the text alone and does not resolve links, so the result shows the very path
        // the opener was given.
        const auto relative = [&](const fs::path& p) { return p.lexically_relative(projects.path()).string(); };
        std::string what;
        // Exactly one launch in exactly one of the two lists counts. Two launches, or one in each
        // list, end as "opened nothing" and fail the comparison.
        if (opener.openedPaths.size() == 1 && opener.openedInBrowser.empty()) {
            what = "default " + relative(opener.openedPaths[0]);
        } else if (opener.openedInBrowser.size() == 1 && opener.openedPaths.empty()) {
            what = "browser " + relative(opener.openedInBrowser[0]);
        } else {
            return "opened nothing";
        }
        return opened ? what : "refused " + what;
    }

    fs::path root;
};

TEST_F(ProjectFilesTest, OpensOnlyAllowedFilesInsideTheFolder) {
    const std::string outside = "PATH_DENIED The path is outside the project folder.";
    const std::string linked = "PATH_DENIED Symlink references are not opened.";
    const std::string gone = "FILE_NOT_FOUND The file is no longer in the project folder.";
    const std::string type = "FILE_TYPE_DENIED This kind of file is not opened from Velmora.";
    const std::string foreign = "PATH_DENIED This reference needs its own project folder authorization.";
    const std::string first = "WORKSPACE_DENIED Choose this conversation's project folder first.";
    struct Case {
        Json arguments;
        std::string expected;
    };
    // A "path" is relative and must be clean: backslashes become slashes, but "..", ".", doubled
    // or trailing slashes and an empty text are refused, even where sub/../notes.md would stay
    // inside. A "localPath" is absolute and is normalised first, so the same detour opens
    // notes.md, and "path" is then ignored. Only revealing accepts the project folder itself. The
    // length 10 given for "notes.md\0x" keeps the zero byte and the x behind it; without it the
    // text would end at notes.md and open.
    const std::vector<Case> cases = {
        {{{"mode", "open"}, {"path", "notes.md"}}, "default project/notes.md"},
        {{{"mode", "open"}, {"path", "IMAGE.PNG"}}, "default project/IMAGE.PNG"},
        {{{"mode", "open"}, {"path", "index.html"}}, "browser project/index.html"},
        {{{"mode", "open"}, {"path", "page.HTM"}}, "browser project/page.HTM"},
        {{{"mode", "open"}, {"path", "a\\b.txt"}}, "default project/a/b.txt"},
        {{{"mode", "open"}, {"path", "with space #1?%.txt"}}, "default project/with space #1?%.txt"},
        {{{"mode", "open"}, {"path", "run.sh"}}, type},
        {{{"mode", "open"}, {"path", "data.xhtml"}}, type},
        {{{"mode", "open"}, {"path", ".md"}}, type},
        {{{"mode", "open"}, {"path", "sub"}}, gone},
        {{{"mode", "open"}, {"path", "missing.md"}}, gone},
        {{{"mode", "open"}, {"path", "link.md"}}, linked},
        {{{"mode", "open"}, {"path", "linkdir/inner.md"}}, linked},
        {{{"mode", "reveal"}, {"path", "link.md"}}, linked},
        {{{"mode", "open"}, {"path", "a//b.txt"}}, outside},
        {{{"mode", "open"}, {"path", "a/b.txt/"}}, outside},
        {{{"mode", "open"}, {"path", "./notes.md"}}, outside},
        {{{"mode", "open"}, {"path", "sub/../notes.md"}}, outside},
        {{{"mode", "open"}, {"path", "..\\project-sibling\\x.txt"}}, outside},
        {{{"mode", "open"}, {"path", "/etc/hostname"}}, outside},
        {{{"mode", "open"}, {"path", std::string("notes.md\0x", 10)}}, outside},
        {{{"mode", "open"}, {"path", std::string(4097, 'a')}}, outside},
        {{{"mode", "open"}, {"path", ""}}, outside},
        {{{"mode", "open"}}, outside},
        {{{"mode", "open"}, {"localPath", root.string() + "/notes.md"}}, "default project/notes.md"},
        {{{"mode", "open"}, {"localPath", root.string() + "/sub/../notes.md"}, {"path", "run.sh"}},
         "default project/notes.md"},
        {{{"mode", "reveal"}, {"localPath", root.string()}}, "default project"},
        {{{"mode", "reveal"}, {"localPath", root.string() + "/"}}, "default project"},
        {{{"mode", "open"}, {"localPath", root.string()}}, outside},
        {{{"mode", "open"}, {"localPath", root.string() + "-sibling/x.txt"}}, foreign},
        {{{"mode", "open"}, {"localPath", "project/notes.md"}}, foreign},
        {{{"mode", "open"}, {"localPath", root.string() + "/../project-sibling/x.txt"}}, foreign},
        {{{"mode", "edit"}, {"path", "notes.md"}}, first},
        {{{"path", "notes.md"}}, first},
        {{{"mode", "open"}, {"path", "notes.md"}, {"rootId", "r2"}}, first},
        {{{"mode", "open"}, {"path", "notes.md"}, {"rootId", 1}}, first},
        {{{"mode", "open"}, {"path", "notes.md"}, {"conversationId", "c2"}}, first},
    };
    for (const Case& c : cases) EXPECT_EQ(open(c.arguments), c.expected) << c.arguments.dump();
    // Revealing the project folder itself goes through the opener's ordinary open, and the refused
    // reveal of link.md never gets that far.
    EXPECT_TRUE(opener.revealed.empty());
}

TEST_F(ProjectFilesTest, AReferenceInsideTheRootFolderOpens) {
    // The root folder as a project: every absolute path lies inside it.
    bind("c3", "/", "r3");
    // A root of "/" already ends in a slash. A check that adds another before comparing would look
    // for "//" and find nothing inside.
    EXPECT_EQ(open(Json{{"conversationId", "c3"}, {"rootId", "r3"}, {"mode", "open"},
                        {"localPath", root.string() + "/notes.md"}}),
              "default project/notes.md");
}

// notes.md is an ordinary file and opens through c1. Here the bound folder is itself a link, and
// that alone is enough for the refusal.
TEST_F(ProjectFilesTest, ALinkedProjectFolderOpensNothing) {
    fs::create_symlink(root, projects.path() / "shortcut");
    bind("c2", projects.path() / "shortcut", "r2");
    EXPECT_EQ(open(Json{{"conversationId", "c2"}, {"rootId", "r2"}, {"mode", "open"}, {"path", "notes.md"}}),
              "PATH_DENIED Symlink roots are not opened.");
}

TEST_F(ProjectFilesTest, TheDesktopsAnswerIsTheReply) {
    // The checks all pass and the opener is asked, but it does not accept the launch. That is a
    // reply with opened false, not an error.
    opener.launchAccepted = false;
    EXPECT_EQ(open(Json{{"mode", "open"}, {"path", "notes.md"}}), "refused default project/notes.md");

    // A reveal is answered once the file manager has answered.
    opener.launchAccepted = true;
    const std::size_t before = replies().size();
    call("openWorkspaceFile", Json{{"conversationId", "c1"}, {"rootId", "r1"}, {"mode", "reveal"}, {"path", "sub"}});
    // Nothing may be answered yet: the reveal is still waiting for completeReveals.
    EXPECT_EQ(replies().size(), before);
    // The folder "sub" can be revealed although opening it is refused as not found. Checked before
    // completing, so that the reply below belongs to this reveal.
    ASSERT_EQ(opener.revealed, std::vector<fs::path>{root / "sub"});
    opener.completeReveals();
    waitForReplies(before + 1);
    EXPECT_EQ(replies().back()["result"], (Json{{"opened", true}}));
}

TEST_F(ProjectFilesTest, WithoutAnOpenerNothingOpens) {
    // Empty services take the opener away. The file passes the checks and the reply is still a
    // result, with opened false, so the page needs no separate error case. ask() is used directly
    // because open() would report only "opened nothing".
    host->setShellServices(DesktopHostShellServices{});
    Json reply = ask("openWorkspaceFile", Json{{"conversationId", "c1"}, {"rootId", "r1"}, {"mode", "open"},
                                               {"path", "notes.md"}});
    EXPECT_EQ(reply["result"], (Json{{"opened", false}}));
}

}  // namespace
}  // namespace velmora::testing
