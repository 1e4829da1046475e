// The permission modes and the policy over a real user-defaults file.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/UserDefaults.h"
#include "permissions/DesktopToolPermissionPolicy.h"
#include "support/TempDir.h"

namespace velmora::testing {
namespace {

using Mode = DesktopToolPermissionMode;
using Policy = DesktopToolPermissionPolicy;

// parse forgives what surrounds the word and its letter case, but nothing inside it: the
// ideographic space U+3000 and the tab around FULL are dropped, while "a sk" is refused.
// fromRawValue takes the exact lower-case id only, so " Workspace\n" is workspace to the one and
// nothing to the other.
TEST(ToolPermissionModeTest, ParseTrimsAndLowerCasesWhileTheRawValueIsExact) {
    struct Case {
        std::optional<std::string> text;
        std::optional<Mode> parsed;
        std::optional<Mode> raw;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"ask", Mode::ask, Mode::ask},
        {" Workspace\n", Mode::workspace, std::nullopt},
        {"Workspace", Mode::workspace, std::nullopt},
        {"\u3000FULL\t", Mode::full, std::nullopt},
        {"full", Mode::full, Mode::full},
        {"fullaccess", std::nullopt, std::nullopt},
        {"a sk", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(tool_permission_mode::parse(c.text), c.parsed);
        // fromRawValue is given a string, not an optional, so the row without text goes through
        // parse alone.
        if (c.text) {
            EXPECT_EQ(tool_permission_mode::fromRawValue(*c.text), c.raw);
        }
    }
}

TEST(ToolPermissionModeTest, TheCatalogueListsAskWorkspaceFullWithTheirTexts) {
    const Json catalog = tool_permission_mode::catalog();
    ASSERT_EQ(catalog.size(), 3u);
    // The first entry is compared whole, so a field added, dropped or renamed fails here. The
    // other two are sampled by id and one title each.
    EXPECT_EQ(catalog[0], (Json{{"id", "ask"},
                                {"title", "请求批准"},
                                {"englishTitle", "Ask for approval"},
                                {"summary", "每次修改文件或运行 Bash 前请求批准。"},
                                {"englishSummary", "Ask before each file mutation or Bash invocation."}}));
    EXPECT_EQ(catalog[1]["id"], "workspace");
    EXPECT_EQ(catalog[1]["title"], "帮我批准");
    EXPECT_EQ(catalog[2]["id"], "full");
    EXPECT_EQ(catalog[2]["englishTitle"], "Full access");
}

// Members are initialised in the order they are declared: the folder, then the path inside it,
// then the store opened on that path. Moving defaults above file_ would open it on a path not yet
// constructed.
class ToolPermissionPolicyTest : public ::testing::Test {
protected:
    // A fresh store on the same file, as after a restart.
    std::unique_ptr<UserDefaults> reopen() { return std::make_unique<UserDefaults>(file_); }
    // Reads through a new store each time, so an expectation on stored() is about what reached the
    // file and not about values that defaults holds in memory.
    std::optional<Json> stored(const std::string& key) { return reopen()->value(key); }

    TempDir folder_;
    std::filesystem::path file_ = folder_.path() / "defaults.json";
    std::unique_ptr<UserDefaults> defaults = reopen();
};

TEST_F(ToolPermissionPolicyTest, CreationReadsTheSignedOutModeLeniently) {
    defaults->set("VelmoraToolPermissionMode", " Workspace\n");
    Policy policy(*defaults);
    EXPECT_EQ(policy.currentMode(), Mode::workspace);
    // Reading the mode at creation is not a change; counting starts with the first activation or
    // setting.
    EXPECT_EQ(policy.revision(), 0);

    // The second store replaces the text with one that names no mode. That falls back to ask, the
    // narrowest, instead of failing the creation.
    auto other = reopen();
    other->set("VelmoraToolPermissionMode", "everything");
    EXPECT_EQ(Policy(*other).currentMode(), Mode::ask);
}

TEST_F(ToolPermissionPolicyTest, AccountsCountRevisionsAndSigningOutResetsToAskWithoutWriting) {
    Policy policy(*defaults);
    policy.activate("user-1");
    EXPECT_EQ(policy.revision(), 1);
    policy.activate("user-1");
    EXPECT_EQ(policy.revision(), 1) << "the same account changes nothing";
    // Two changes make two steps, from 1 to 2 for the mode and to 3 for MCP. The Quelt consent
    // comes with full access and needs no call of its own.
    policy.setMode(Mode::full);
    policy.authorizeMcp();
    EXPECT_EQ(policy.revision(), 3);

    policy.activate(std::nullopt);
    EXPECT_EQ(policy.revision(), 4);
    EXPECT_EQ(policy.currentMode(), Mode::ask);
    EXPECT_FALSE(policy.queltAuthorized());
    EXPECT_FALSE(policy.mcpAuthorized());
    // The reset to ask lives in the policy only. Were it written, the signed-out key would now
    // exist in the file.
    EXPECT_FALSE(stored("VelmoraToolPermissionMode")) << "signing out writes nothing";

    // Coming back reads the account's keys from the store again, which is why signing out must
    // leave them as they were.
    policy.activate("user-1");
    EXPECT_EQ(policy.currentMode(), Mode::full) << "the account's own keys come back";
    EXPECT_TRUE(policy.queltAuthorized());
    EXPECT_TRUE(policy.mcpAuthorized());
}

TEST_F(ToolPermissionPolicyTest, TheLegacyModeGoesToTheFirstAccountOnlyOncePerDomain) {
    // The signed-out key doubles as the legacy mode that the first activation copies to its
    // account.
    defaults->set("VelmoraToolPermissionMode", "full");
    {
        Policy policy(*defaults);
        policy.activate("user-1");
        EXPECT_EQ(policy.currentMode(), Mode::full);
        // The first activation has set the .migrated marker by now, so this account is given no
        // copy and, having no mode of its own, gets ask.
        policy.activate("其他用户");
        EXPECT_EQ(policy.currentMode(), Mode::ask) << "a second account starts in ask";
    }
    // The key is spelled out instead of built with accountKey: if the way keys are formed changed,
    // modes already in users' files would no longer be found.
    EXPECT_EQ(stored("VelmoraToolPermissionMode.account.dXNlci0x"), Json("full"));
    EXPECT_EQ(stored("VelmoraToolPermissionMode.migrated"), Json(true));
    EXPECT_EQ(Policy::accountKey("其他用户"), "VelmoraToolPermissionMode.account.5YW25LuW55So5oi3");

    // After a restart nothing is copied again.
    auto again = reopen();
    Policy later(*again);
    // The marker was read from the file this time, not remembered by a running policy, so the rule
    // holds across starts.
    later.activate("third");
    EXPECT_EQ(later.currentMode(), Mode::ask);
}

TEST_F(ToolPermissionPolicyTest, AnUnrecognisedStoredAccountModeReadsAsAsk) {
    defaults->set(Policy::accountKey("user-1"), "Whatever");
    // Account modes are read as leniently as the signed-out one: case and outer spaces do not
    // matter, so this counts as full.
    defaults->set(Policy::accountKey("user-2"), " FULL ");
    Policy policy(*defaults);
    policy.activate("user-1");
    EXPECT_EQ(policy.currentMode(), Mode::ask);
    policy.activate("user-2");
    EXPECT_EQ(policy.currentMode(), Mode::full);
}

TEST_F(ToolPermissionPolicyTest, LeavingFullAccessWithdrawsBothConsentsAndStoresThat) {
    Policy policy(*defaults);
    policy.activate("user-1");
    const std::string key = Policy::accountKey("user-1");
    policy.setMode(Mode::full);
    policy.authorizeMcp();
    // The two consents are stored in different types, Quelt as a number and MCP as a boolean.
    // setMode(full) grants the first, and only authorizeMcp grants the second.
    EXPECT_EQ(stored(key + ".queltDisclosure"), Json(1));
    EXPECT_EQ(stored(key + ".mcpDisclosure"), Json(true));

    policy.setMode(Mode::full);  // again: Quelt stays, MCP stays as it was
    EXPECT_TRUE(policy.queltAuthorized());
    EXPECT_TRUE(policy.mcpAuthorized());

    // Taken here so the next check measures one step, without fixing whether repeating full access
    // above counted as a change.
    const std::int64_t before = policy.revision();
    policy.setMode(Mode::workspace);
    // The mode and both withdrawn consents move the revision once, as a single change.
    EXPECT_EQ(policy.revision(), before + 1);
    EXPECT_FALSE(policy.queltAuthorized());
    EXPECT_FALSE(policy.mcpAuthorized());
    EXPECT_EQ(stored(key), Json("workspace"));
    // A withdrawn consent is written as 0 or false; its key is not removed.
    EXPECT_EQ(stored(key + ".queltDisclosure"), Json(0));
    EXPECT_EQ(stored(key + ".mcpDisclosure"), Json(false));

    // A Quelt consent written by hand as any positive number counts.
    auto edited = reopen();
    edited->set(key + ".queltDisclosure", 7);
    // The mode stored by now is workspace, so it has to be put back to full along with the
    // consent.
    edited->set(key, "full");
    Policy restarted(*edited);
    restarted.activate("user-1");
    EXPECT_TRUE(restarted.queltAuthorized());
    EXPECT_EQ(restarted.revision(), 1) << "the revision is not kept";
}

// A mode or consent that cannot be written changes nothing: the rules in
// force, the revision and the file stay as they were, and the caller hears
// of it. A first activation whose legacy copy cannot be written starts in ask.
TEST_F(ToolPermissionPolicyTest, AChangeThatCannotBeStoredChangesNothing) {
    defaults->set("VelmoraToolPermissionMode", "full");
    Policy policy(*defaults);
    const std::string key = Policy::accountKey("user-1");
    // Once the file was read, its name is taken by a folder that is not
    // empty: no write can replace it.
    ASSERT_TRUE(defaults->value("VelmoraToolPermissionMode"));
    std::filesystem::remove(file_);
    std::filesystem::create_directories(file_ / "occupied");

    policy.activate("user-1");
    EXPECT_EQ(policy.currentMode(), Mode::ask) << "the legacy mode was not copied, so it is not used";
    // The switch of account still counts although its copy failed: only the legacy mode is held
    // back, not the activation.
    EXPECT_EQ(policy.revision(), 1);

    // Both modes are wider than the ask in force, and without evenUnsaved neither may take effect
    // when its save fails.
    for (const Mode mode : {Mode::workspace, Mode::full}) {
        const Status stored = policy.setMode(mode);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().code, "SETTINGS_SAVE_FAILED");
    }
    EXPECT_FALSE(policy.authorizeMcp());
    EXPECT_EQ(policy.currentMode(), Mode::ask);
    EXPECT_FALSE(policy.queltAuthorized());
    EXPECT_FALSE(policy.mcpAuthorized());
    EXPECT_EQ(policy.revision(), 1);
    // This asks the live store, not the file: a refused value must not linger in memory either, or
    // the next successful save would carry it to the file.
    EXPECT_FALSE(defaults->value(key));

    // Writable again: the copy is made at the next activation, and changes
    // are stored, mode and consents in one write.
    std::filesystem::remove_all(file_);
    // Signing out first is needed, since activating the account already active changes nothing and
    // would not try the copy again.
    policy.activate(std::nullopt);
    policy.activate("user-1");
    // The file is gone at this point, so the legacy full comes from what defaults still holds in
    // memory.
    EXPECT_EQ(policy.currentMode(), Mode::full);
    ASSERT_TRUE(policy.setMode(Mode::workspace));
    EXPECT_EQ(stored(key), Json("workspace"));
    EXPECT_EQ(stored(key + ".queltDisclosure"), Json(0));
    EXPECT_EQ(stored(key + ".mcpDisclosure"), Json(false));
}

// A mode its caller wants in force even unsaved (a narrowing) is in force for
// the rest of the process, also after the account left and came back; the
// file keeps what it held until a later change is saved, of any setting,
// which writes the narrowing too (the next start has it).
TEST_F(ToolPermissionPolicyTest, AModeInForceUnsavedOutlivesAnAccountSwitch) {
    Policy policy(*defaults);
    policy.activate("user-1");
    ASSERT_TRUE(policy.setMode(Mode::full));
    const std::string key = Policy::accountKey("user-1");
    std::filesystem::remove(file_);
    std::filesystem::create_directories(file_ / "occupied");

    // With evenUnsaved a failed Status no longer means that nothing changed: the error reports the
    // save, while the mode is already in force.
    const Status narrowed = policy.setMode(Mode::ask, /*evenUnsaved=*/true);
    ASSERT_FALSE(narrowed);
    EXPECT_EQ(narrowed.error().code, "SETTINGS_SAVE_FAILED");
    EXPECT_EQ(policy.currentMode(), Mode::ask);
    EXPECT_FALSE(policy.queltAuthorized());
    EXPECT_EQ(policy.revision(), 3) << "an account, full access, the narrowing";
    // Leaving and returning makes the policy look the account's mode up again, which would bring
    // back full if the store had forgotten the narrowing.
    policy.activate("user-2");
    policy.activate("user-1");
    EXPECT_EQ(policy.currentMode(), Mode::ask) << "the stored full access is what was given up";
    EXPECT_FALSE(policy.queltAuthorized());

    // Room again: another setting is saved, and the narrowing with it.
    std::filesystem::remove_all(file_);
    ASSERT_TRUE(defaults->set("VelmoraUpdateAutomaticDownloads", true));
    EXPECT_EQ(stored(key), Json("ask"));
    EXPECT_EQ(stored(key + ".queltDisclosure"), Json(0));
    auto restarted = reopen();
    Policy next(*restarted);
    next.activate("user-1");
    EXPECT_EQ(next.currentMode(), Mode::ask);
    EXPECT_FALSE(next.queltAuthorized());

    // A mode saved later replaces the narrowing that was kept. If the old one still took
    // precedence, returning to the account would give ask here.
    ASSERT_TRUE(policy.setMode(Mode::workspace));
    policy.activate("user-2");
    policy.activate("user-1");
    EXPECT_EQ(policy.currentMode(), Mode::workspace);
}

// A narrowing an earlier run could neither save nor record, only mark as
// lost: the next start does not know which mode it chose, so every stored
// mode (each account's and the signed-out one) comes up ask with its
// consents withdrawn, saved, and the marker goes; other settings stay.
TEST_F(ToolPermissionPolicyTest, ANarrowingLostByTheLastRunMakesEveryModeAsk) {
    // 16 * 1024 = 16384, given to the stores that play the three runs below; the fixture's own
    // stores are opened without it.
    constexpr std::uint64_t kRoom = 16u << 10;
    const std::string one = Policy::accountKey("user-1");
    const std::string two = Policy::accountKey("user-2");
    // With .migrated set, no activation copies the signed-out mode, so what an account shows below
    // comes from its own keys.
    ASSERT_TRUE(defaults->update({{one, Json("full")},
                                  {one + ".queltDisclosure", Json(1)},
                                  {one + ".mcpDisclosure", Json(true)},
                                  {two, Json("workspace")},
                                  {"VelmoraToolPermissionMode", Json("full")},
                                  {"VelmoraToolPermissionMode.migrated", Json(true)},
                                  {"VelmoraUpdateAutomaticDownloads", Json(true)}}));
    // The file's bytes are kept because the next block puts a folder in its place. Restored later,
    // they still hold the modes from before the narrowing.
    const std::string saved = [&] {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    {
        // The last run: no reserve to record the narrowing in, no room.
        UserDefaults last(file_, kRoom);
        Policy policy(last);
        policy.activate("user-1");
        // The reserve goes after the store has opened, so the store cannot fall back on it when
        // the save fails.
        std::filesystem::remove(folder_.path() / ".defaults.json.reserve");
        std::filesystem::remove(file_);
        std::filesystem::create_directories(file_ / "occupied");
        ASSERT_FALSE(policy.setMode(Mode::workspace, /*evenUnsaved=*/true));
        EXPECT_EQ(last.kept(), UserDefaults::Kept::marked);
    }
    std::filesystem::remove_all(file_);
    // The block has ended, so the last run's store is gone before the old file returns. The marker
    // lies beside the file and is not touched by the swap.
    folder_.write("defaults.json", saved);

    UserDefaults next(file_, kRoom);
    ASSERT_TRUE(next.keptNotice());
    EXPECT_EQ(next.keptNotice()->code, UserDefaults::kKeptLost);
    Policy policy(next);
    EXPECT_EQ(policy.currentMode(), Mode::ask);
    // Only user-1 was narrowed, yet user-2 drops from workspace to ask as well, because the marker
    // does not tell whose mode was lost.
    for (const std::string& account : {std::string("user-1"), std::string("user-2")}) {
        SCOPED_TRACE(account);
        policy.activate(account);
        EXPECT_EQ(policy.currentMode(), Mode::ask);
        EXPECT_FALSE(policy.queltAuthorized());
        EXPECT_FALSE(policy.mcpAuthorized());
    }
    EXPECT_EQ(stored(one), Json("ask"));
    EXPECT_EQ(stored(two), Json("ask"));
    EXPECT_EQ(stored("VelmoraToolPermissionMode"), Json("ask"));
    EXPECT_EQ(stored("VelmoraUpdateAutomaticDownloads"), Json(true));
    // A marker left behind would make the following start reset every mode once more.
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / ".defaults.json.unrecorded"));
    EXPECT_FALSE(next.keptLost());
    // The start after that is as saved: a mode chosen now stays.
    ASSERT_TRUE(policy.setMode(Mode::full));
    // The loop left user-2 active, so the full access just chosen is stored under that account,
    // and it is the one to look up after this start.
    UserDefaults after(file_, kRoom);
    Policy later(after);
    later.activate("user-2");
    EXPECT_EQ(later.currentMode(), Mode::full);
}

TEST_F(ToolPermissionPolicyTest, ModeAllowsFollowsTheTable) {
    Policy policy(*defaults);
    struct Row {
        const char* tool;
        bool ask, workspace, fullWithConsents, fullWithout;
    };
    // Full access refuses names it does not know, and names are matched exactly, so "Read" is not
    // "read". Only quelt_browser and mcp differ between the last two columns: they need their
    // consent besides the mode. Workspace adds just write and edit.
    const std::vector<Row> rows = {
        {"read", false, false, true, true},          {"grep", false, false, true, true},
        {"find", false, false, true, true},          {"ls", false, false, true, true},
        {"write", false, true, true, true},          {"edit", false, true, true, true},
        {"bash", false, false, true, true},          {"quelt_browser", false, false, true, false},
        {"browser", false, false, true, true},       {"app_library", false, false, true, true},
        {"app_library_write", false, false, true, true}, {"mcp", false, false, true, false},
        {"Read", false, false, false, false},        {"shell", false, false, false, false},
        {"", false, false, false, false},
    };
    policy.setMode(Mode::ask);
    for (const Row& row : rows) EXPECT_EQ(policy.modeAllows(row.tool), row.ask) << row.tool;
    policy.setMode(Mode::workspace);
    for (const Row& row : rows) EXPECT_EQ(policy.modeAllows(row.tool), row.workspace) << row.tool;
    policy.setMode(Mode::full);
    policy.authorizeMcp();
    for (const Row& row : rows) EXPECT_EQ(policy.modeAllows(row.tool), row.fullWithConsents) << row.tool;
    // Full access stored without the consents (written before they existed).
    defaults->set(Policy::accountKey("legacy"), "full");
    policy.activate("legacy");
    ASSERT_EQ(policy.currentMode(), Mode::full);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool);
        EXPECT_EQ(policy.modeAllows(row.tool), row.fullWithout);
    }
    EXPECT_FALSE(policy.modeAllows("mcp"));
    policy.authorizeMcp();
    EXPECT_TRUE(policy.modeAllows("mcp"));
    policy.setMode(Mode::workspace);
    // Returning to full renews the Quelt consent but not the MCP one, which has to be asked for
    // again.
    policy.setMode(Mode::full);
    EXPECT_FALSE(policy.modeAllows("mcp")) << "the MCP consent went with full access";
}

TEST_F(ToolPermissionPolicyTest, AutoApprovalNeedsAGenerationInRangeAndAValidRootUnlessExempt) {
    Policy policy(*defaults);
    policy.setMode(Mode::full);
    const std::string root160(160, 'a');
    struct Case {
        const char* tool;
        // A std::string can hold a NUL: std::string("a\0b", 3) keeps all three characters, where
        // the bare literal would end after "a" and pass as a valid root.
        std::optional<std::string> root;
        std::int64_t generation;
        bool expected;
    };
    // A generation counts from 1 to 2147483647. A root has 1 to 160 characters, ASCII letters and
    // digits or one of . _ : - as the rows show. The browser tool is exempt from the root but not
    // from the generation, so -1 still refuses it.
    const std::vector<Case> cases = {
        {"write", "root-1", 5, true},
        {"write", std::nullopt, 5, false},
        {"browser", std::nullopt, 5, true},
        {"mcp", std::nullopt, 5, false},  // exempt, but no MCP consent
        {"write", "root-1", 0, false},
        {"write", "root-1", 1, true},
        {"write", "root-1", 2147483647, true},
        {"write", "root-1", 2147483648LL, false},
        {"browser", std::nullopt, -1, false},
        {"write", root160, 5, true},
        {"write", root160 + "a", 5, false},
        {"write", "a/b", 5, false},
        {"write", "a b", 5, false},
        {"write", "", 5, false},
        {"write", std::string("a\0b", 3), 5, false},
        {"write", "Ab.9_:-", 5, true},
        {"write", "é", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.root.value_or("(none)") + " " + std::to_string(c.generation));
        EXPECT_EQ(policy.shouldAutoApprove(c.tool, c.root, c.generation), c.expected);
    }
    policy.setMode(Mode::workspace);
    EXPECT_FALSE(policy.shouldAutoApprove("write", std::nullopt, 5)) << "never without a root";
    EXPECT_TRUE(policy.shouldAutoApprove("edit", "root-1", 5));
}

TEST_F(ToolPermissionPolicyTest, TheDescriptorBindsOnlyAValidRootAtAValidGeneration) {
    Policy policy(*defaults);
    policy.activate("user-1");
    policy.setMode(Mode::full);

    DesktopToolPermissionDescriptor bound = policy.descriptor("root-1", 7);
    EXPECT_EQ(bound.rootId, std::optional<std::string>("root-1"));
    EXPECT_TRUE(bound.workspaceBound);
    const Json page = bound.dictionary();
    std::vector<std::string> keys;
    for (const auto& [key, value] : page.items()) keys.push_back(key);
    // The names are compared in the order items() yields them, which is not alphabetical, so this
    // fixes the order of the fields as well as their set.
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "rootId", "generation", "workspaceBound", "scope", "persistent",
                                              "accountScoped", "queltAuthorized", "mcpAuthorized", "revision",
                                              "availableModes"}));
    EXPECT_EQ(page["mode"], "full");
    EXPECT_EQ(page["scope"], "local-computer");
    EXPECT_EQ(page["generation"], 7);
    EXPECT_EQ(page["queltAuthorized"], true);
    EXPECT_EQ(page["mcpAuthorized"], false);
    // The activation made 1 and full access 2.
    EXPECT_EQ(page["revision"], 2);
    EXPECT_EQ(page["availableModes"], tool_permission_mode::catalog());

    // Each pair breaks one condition: a root one character too long, a forbidden slash, a
    // generation below 1, no root at all.
    for (auto [root, generation] : {std::pair<std::optional<std::string>, std::int64_t>{std::string(161, 'r'), 7},
                                    {std::string("a/b"), 7},
                                    {std::string("root-1"), 0},
                                    {std::nullopt, 7}}) {
        DesktopToolPermissionDescriptor d = policy.descriptor(root, generation);
        EXPECT_FALSE(d.workspaceBound);
        // An unusable root is no error: the field stays, as null, and the generation is handed
        // back as given, even 0.
        EXPECT_EQ(d.dictionary()["rootId"], nullptr);
        EXPECT_EQ(d.generation, generation);
    }
    policy.setMode(Mode::ask);
    // The scope follows the mode, not the binding: full covered the local computer, and ask names
    // the selected workspace though no root is bound.
    EXPECT_EQ(policy.descriptor(std::nullopt, 7).dictionary()["scope"], "selected-workspace");
    // Root and generation are the same as before, but bound is a snapshot with full at revision 2,
    // while a new descriptor has ask at 3. Comparing the two shows that the old one is out of
    // date.
    EXPECT_NE(policy.descriptor("root-1", 7), bound) << "the revision moved";
}

}  // namespace
}  // namespace velmora::testing
