// The six skill page methods through the dispatcher: argument checks, the two
// executors, the combined list and the file import through a fake panel.
#include "host/HostTestSupport.h"
#include "platform/FilePanel.h"
#include "skills/SkillTestSupport.h"

namespace velmora::testing {
namespace {

// Open panels that wait for the test to answer them.
class RecordingFilePanels final : public platform::FilePanels {
public:
    // Keeps the completion instead of calling it, so a test can look at the options and check that
    // the page has no reply while the panel is open.
    void runOpenPanel(const platform::OpenPanelOptions& options, platform::PathsResponse completion) override {
        shown.push_back(options);
        pending = std::move(completion);
    }
    // Answers at once as if the user had cancelled.
    void runSavePanel(const platform::SavePanelOptions&, platform::PathResponse completion) override {
        completion(std::nullopt);
    }
    bool hasAttachedPanel() const override { return static_cast<bool>(pending); }
    // Plays the user's choice, with no value for a cancelled panel. Needs a panel that is still
    // waiting. The completion is taken out of pending before it runs, so hasAttachedPanel() is
    // already false during it, and a panel opened from within it is not overwritten.
    void answer(std::optional<std::vector<fs::path>> chosen) {
        auto completion = std::move(pending);
        // A moved-from callback is not guaranteed to be empty, so it is cleared explicitly.
        pending = nullptr;
        completion(std::move(chosen));
    }

    std::vector<platform::OpenPanelOptions> shown;
    platform::PathsResponse pending;
};

class SkillMethodsTest : public HostTest {
protected:
    // Two skills in two different roots, one of them with an extra file. The counts of two host
    // skills in the tests come from here.
    void SetUp() override {
        HostTest::SetUp();
        tree.addSkill(tree.root("pi") / "pdf", "pdf", "Reads PDFs.");
        tree.addSkill(tree.root("claude") / "pdf-tools", "pdf-tools");
        writeSkillFile(tree.root("claude") / "pdf-tools" / "notes" / "usage.md", "Use it.");
    }
    DesktopAgentHost::Components components() {
        auto c = fakes.components();
        const fs::path home = tree.home();
        // The catalog scans the test's own home folder and ignores the path it is given, so skills
        // installed on the machine cannot change the counts.
        c.hostSkillCatalog = [home](const fs::path&) { return std::make_shared<DesktopHostSkillCatalog>(home); };
        return c;
    }
    void makeSkillHost() {
        makeHost(components());
        DesktopHostShellServices services;
        // The host gets a plain pointer to the fixture's panels, so a test answers the very panel
        // that the host has opened.
        services.filePanels = &panels;
        host->setShellServices(std::move(services));
    }
    // Calls `method` and waits for its reply.
    Json ask(const std::string& method, const Json& args = Json::array()) {
        const std::size_t before = replies().size();
        call(method, args);
        waitForReplies(before + 1);
        return lastReply();
    }
    // The folder in which the host keeps imported skills. A test uses it to change a stored file
    // behind the store's back.
    fs::path skillsRoot() const { return supportRoot() / "Support" / "desktop-agent" / "skills"; }

    HomeTree tree;
    RecordingFilePanels panels;
};

TEST_F(SkillMethodsTest, ListSkillsJoinsImportedAndHostSkills) {
    makeSkillHost();
    Json installed = ask("installCatalogSkill", Json::array({Json{{"content", skillText("mine", "My own.")}}}));
    ASSERT_EQ(installed["ok"], true) << installed;
    EXPECT_EQ(installed["result"]["alreadyInstalled"], false);
    // The store chooses the id, so it is taken from the reply and looked for in the list.
    const std::string mine = installed["result"]["skill"]["id"];

    Json listed = ask("listSkills");
    ASSERT_EQ(listed["ok"], true) << listed;
    const Json& result = listed["result"];
    // One imported skill and two host skills, with the imported one first.
    ASSERT_EQ(result["skills"].size(), 3u);
    EXPECT_EQ(result["skills"][0], (Json{{"id", mine}, {"name", "mine"}, {"description", "My own."},
                                         {"origin", "imported"}}));
    EXPECT_EQ(result["skills"][1]["name"], "pdf");
    EXPECT_EQ(result["skills"][1]["origin"], "host");
    EXPECT_EQ(result["skills"][2]["name"], "pdf-tools");
    EXPECT_FALSE(result.contains("selectedId"));  // an install selects nothing
    // Counts the host's skills only: two, although the joined list has three.
    EXPECT_EQ(result["hostCatalog"]["returned"], 2);
    EXPECT_EQ(result["hostCatalog"]["complete"], true);

    Json discovered = ask("discoverHostSkills");
    EXPECT_EQ(discovered["result"]["skills"].size(), 2u);
    EXPECT_EQ(discovered["result"]["catalog"], result["hostCatalog"]);
}

TEST_F(SkillMethodsTest, AFailedHostScanStillListsTheImportedSkills) {
    // The catalog's executor gives up at once: its scan counts as failed.
    auto c = components();
    int made = 0;
    // The first executor made gets a timeout of -1, and later ones the timeout the host asked for.
    // This relies on the host making the catalog's executor first. In the other order the install
    // below would be the call that fails.
    c.skillIO = [&made](double timeout) { return std::make_shared<DesktopSkillIO>(made++ == 0 ? -1 : timeout); };
    makeHost(c);
    ASSERT_EQ(ask("installCatalogSkill", Json{{"content", skillText("mine")}})["ok"], true);
    Json listed = ask("listSkills");
    ASSERT_EQ(listed["ok"], true) << listed;
    EXPECT_EQ(listed["result"]["skills"].size(), 1u);
    // The whole object is compared, so a failed scan reports no count that the page could mistake
    // for an empty catalog.
    EXPECT_EQ(listed["result"]["hostCatalog"], (Json{{"truncated", true}, {"unavailable", true}}));
}

TEST_F(SkillMethodsTest, ACorruptStoreFailsTheListWithoutAHostScan) {
    makeSkillHost();
    Json installed = ask("installCatalogSkill", Json{{"content", skillText("mine")}});
    const std::string id = installed["result"]["skill"]["id"];
    // Changes the stored file without going through the store, so it no longer matches what was
    // installed.
    writeSkillFile(skillsRoot() / id / "SKILL.md", skillText("mine") + "grown");
    // A corrupt store fails the whole list, whereas a failed host scan only marks its own part as
    // unavailable.
    EXPECT_EQ(ask("listSkills")["error"], error("SKILL_STORE_CORRUPT", "Skill 存储文件不受信任。"));
    EXPECT_TRUE(host->hostSkillCatalog()->cachedRecords().empty());
    // The damage to one skill also blocks installing a different one.
    EXPECT_EQ(ask("installCatalogSkill", Json{{"content", skillText("other")}})["error"],
              error("SKILL_STORE_CORRUPT", "Skill 存储文件不受信任。"));
}

TEST_F(SkillMethodsTest, ArgumentsAreCheckedBeforeAnyWork) {
    makeSkillHost();
    const Json nameRequired = error("INVALID_REQUEST", "Host Skill lookup name is required.");
    const Json resourceInvalid = error("INVALID_REQUEST", "Host Skill resource request is invalid.");
    const Json contentRequired = error("INVALID_REQUEST", "Catalog Skill content is required.");
    struct Case {
        const char* method;
        Json args;
        Json expected;
    };
    // Large enough to pass the store's 64 KiB limit many times over, but still a valid string. It
    // shows that the argument checks look at the form and leave the size to the store.
    const std::string bigText(3'000'000, 'x');
    // A name or content must be a string with more than white space in it. An install takes
    // exactly one object with exactly one key, so an extra key or a second argument is refused and
    // not ignored. A resource id must be a host id: "skill-1" fails the check, while "host-abc"
    // passes it and fails later in the lookup.
    const Case cases[] = {
        {"findHostSkill", Json::array(), nameRequired},
        {"findHostSkill", Json::array({Json{{"name", "  \n "}}}), nameRequired},
        {"findHostSkill", Json::array({Json{{"name", 5}}}), nameRequired},
        {"findHostSkill", Json::array({"pdf"}), nameRequired},
        {"readHostSkillResource", Json{{"id", "skill-1"}, {"relativePath", "a"}}, resourceInvalid},
        {"readHostSkillResource", Json{{"id", "host-abc"}}, resourceInvalid},
        {"readHostSkillResource", Json{{"id", "host-abc"}, {"relativePath", Json::array()}}, resourceInvalid},
        {"installCatalogSkill", Json{{"content", skillText("a")}, {"extra", true}}, contentRequired},
        {"installCatalogSkill", Json::array({Json{{"content", skillText("a")}}, 2}), contentRequired},
        {"installCatalogSkill", Json{{"content", " \t\n"}}, contentRequired},
        {"installCatalogSkill", Json{{"content", 12}}, contentRequired},
        {"installCatalogSkill", Json::array(), contentRequired},
        // Well-formed but huge: the store's own answer.
        {"installCatalogSkill", Json{{"content", skillText("a") + bigText}},
         error("SKILL_FILE_INVALID", "SKILL.md 必须是 UTF-8 文本且不超过 64 KiB。")},
        {"readHostSkillResource", Json{{"id", "host-abc"}, {"relativePath", bigText}},
         error("SKILL_NOT_FOUND", "所选 Skill 不存在。")},
    };
    for (const Case& c : cases) {
        Json reply = ask(c.method, c.args);
        // Cut to 80 characters, because some arguments are three million bytes long.
        EXPECT_EQ(reply["ok"], false) << c.method << " " << c.args.dump().substr(0, 80);
        EXPECT_EQ(reply["error"], c.expected) << c.method << " " << c.args.dump().substr(0, 80);
    }
    EXPECT_TRUE(panels.shown.empty());
}

TEST_F(SkillMethodsTest, HostLookupsAndResources) {
    makeSkillHost();
    // The name is passed on as written, spaces and all.
    Json found = ask("findHostSkill", Json::array({Json{{"name", "  PDF "}}}));
    ASSERT_EQ(found["ok"], true) << found;
    // "  PDF " finds both pdf and pdf-tools, so the search ignores case and outer spaces and
    // accepts part of a name.
    EXPECT_EQ(found["result"]["skills"].size(), 2u);
    EXPECT_EQ(found["result"]["searchComplete"], true);

    // The second match is pdf-tools, the one that has notes/usage.md. This relies on the order of
    // the results.
    const std::string id = found["result"]["skills"][1]["id"];
    Json resource = ask("readHostSkillResource", Json{{"id", id}, {"relativePath", "notes/usage.md"}});
    ASSERT_EQ(resource["ok"], true) << resource;
    EXPECT_EQ(resource["result"]["content"], "Use it.");
    EXPECT_EQ(ask("readHostSkillResource", Json{{"id", id}, {"relativePath", "../pdf/SKILL.md"}})["error"],
              error("SKILL_RESOURCE_INVALID", "Skill 资源路径无效。"));
}

TEST_F(SkillMethodsTest, ASecondRequestOnABusyExecutorIsRefused) {
    makeSkillHost();
    // Sent straight to the message handler because the test needs ids of its own choosing. Nothing
    // is awaited between the two, so the first scan still occupies the executor when the second
    // request arrives.
    for (int i = 1; i <= 2; ++i) {
        host->userContentController(platform::ScriptMessage{
            "velmoraDesktopAgentNative",
            json::write(Json{{"id", "busy-" + std::to_string(i)}, {"method", "discoverHostSkills"}, {"args", Json::array()}})
                .value(),
            packagedFrame()});
    }
    // The imported-skill executor is another one: it is not busy.
    call("installCatalogSkill", Json{{"content", skillText("independent")}});
    waitForReplies(3);
    // Looked up by id, because the refusal does not have to wait for the scan and may arrive
    // before the first answer.
    std::map<std::string, Json> byID;
    for (const Json& reply : replies()) byID[reply["id"]] = reply;
    EXPECT_EQ(byID["busy-1"]["ok"], true);
    EXPECT_EQ(byID["busy-2"]["error"], error("SKILL_IO_BUSY", "本机 Skill 读取尚未结束，请稍后再试。"));
    EXPECT_EQ(lastReply()["ok"], true) << lastReply();
}

TEST_F(SkillMethodsTest, ImportGoesThroughAPanelOnTheMainWindow) {
    makeSkillHost();
    call("importSkill");
    // The panel opens during the call itself, without waiting. An ASSERT, because the first entry
    // is read next.
    ASSERT_EQ(panels.shown.size(), 1u);
    // Valid only until the next panel is shown, since adding to shown may move its elements.
    const platform::OpenPanelOptions& options = panels.shown[0];
    EXPECT_TRUE(options.canChooseFiles);
    EXPECT_FALSE(options.canChooseDirectories);
    EXPECT_FALSE(options.allowsMultipleSelection);
    EXPECT_FALSE(options.canCreateDirectories);
    EXPECT_EQ(options.acceptLabel, "导入 Skill");
    EXPECT_EQ(options.message, "仅导入你选择的 SKILL.md 文本；不会读取同目录中的其他文件。");
    ASSERT_EQ(options.filters.size(), 1u);
    EXPECT_EQ(options.filters[0].patterns, std::vector<std::string>{"*.md"});
    EXPECT_TRUE(replies().empty());

    panels.answer(std::nullopt);  // cancelled
    waitForReplies(1);
    // Cancelling is a success with a null result, so the page need not treat it as an error.
    EXPECT_EQ(lastReply(), (Json{{"id", lastReply()["id"]}, {"ok", true}, {"result", nullptr}}));

    const fs::path file = writeSkillFile(tree.scratch() / "picked" / "SKILL.md", skillText("picked", "Picked."));
    call("importSkill");
    panels.answer(std::vector<fs::path>{file});
    waitForReplies(2);
    ASSERT_EQ(lastReply()["ok"], true) << lastReply();
    EXPECT_EQ(lastReply()["result"]["skill"]["name"], "picked");
    // An import selects the new skill, unlike installCatalogSkill, which leaves the selection
    // alone.
    EXPECT_EQ(lastReply()["result"]["skill"]["selected"], true);
    EXPECT_EQ(ask("listSkills")["result"]["selectedId"], lastReply()["result"]["skill"]["id"]);

    const fs::path wrong = writeSkillFile(tree.scratch() / "picked" / "README.md", skillText("readme"));
    call("importSkill");
    panels.answer(std::vector<fs::path>{wrong});
    // Four replies by now: the cancelled import, the picked file, the list and this one.
    waitForReplies(4);
    // The panel's filter lets any .md file through, so the exact name has to be checked again
    // after the choice, even when the content is a valid skill.
    EXPECT_EQ(lastReply()["error"], error("SKILL_FILE_INVALID", "只支持名为 SKILL.md 的文件。"));

    // Without the window (or a panel to show) nothing is asked.
    window.reset();
    EXPECT_EQ(ask("importSkill")["error"], error("WINDOW_UNAVAILABLE", "The desktop window is unavailable."));
    // Three panels for the three earlier imports: the fourth call failed before it could open one.
    EXPECT_EQ(panels.shown.size(), 3u);
}

}  // namespace
}  // namespace velmora::testing
