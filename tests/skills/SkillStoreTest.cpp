// The imported skill store on real temporary folders: import, catalog
// install, payload, the limit, every rollback, and tampered stores.
#include <sys/sysmacros.h>

#include <thread>

#include "base/Crypto.h"
#include "base/Uuid.h"
#include "skills/SkillTestSupport.h"
#include "support/DescriptorLimit.h"
#include "support/FakeClock.h"
#include "support/StoreFileFaults.h"
#include "support/TempDir.h"

namespace velmora::testing {
namespace {

using Store = DesktopSkillStore;

// Each test gets its own temporary folder and a clock that moves only when told to. Tests call
// open() repeatedly on the same folder to check what reached the disk, not just what a store
// object holds in memory.
class SkillStoreTest : public ::testing::Test {
protected:
    fs::path support() const { return dir_.path() / "Support"; }
    // The store makes this subfolder itself below the path given to create(). Tests use it to read
    // and damage files directly, so it must follow the store's layout.
    fs::path root() const { return support() / "desktop-agent" / "skills"; }
    // Kept apart from support(), so that picked files don't show up when a test lists the store's
    // root.
    fs::path outside() const { return dir_.path() / "outside"; }

    // A failed create is recorded here and gives null, so callers must check the pointer before
    // they use it. The file operations can be swapped to make chosen reads or writes fail.
    std::shared_ptr<Store> open(Store::FileOperations ops = Store::FileOperations::system()) {
        auto made = Store::create(support(), std::move(ops));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
        return made.ok() ? *made : nullptr;
    }
    // A SKILL.md the user picks, outside the store.
    fs::path picked(const std::string& text, const std::string& folder = "pick") {
        // The mode is 0644 on purpose: a user's own file need not be private. Only the store's
        // copy must be 0600.
        return writeSkillFile(outside() / folder / "SKILL.md", text, 0644);
    }
    // Imports and returns the new id, or an empty string after recording the failure. Like any
    // import, it also selects the skill.
    std::string importedID(Store& store, const std::string& text, const std::string& folder = "pick") {
        auto imported = store.importSkill(picked(text, folder));
        EXPECT_TRUE(imported.ok()) << (imported.ok() ? "" : imported.error().message);
        return imported.ok() ? json::string((*imported)["skill"], "id").value_or("") : "";
    }
    // Joins code and message into one string, so that a single comparison checks both and success
    // reads as "ok".
    static std::string errorOf(const Store::Outcome<Json>& outcome) {
        return outcome.ok() ? "ok" : outcome.error().code + " " + outcome.error().message;
    }

    ScopedFakeClock clock_;  // 2024-01-01T00:00:00Z
    TempDir dir_;
};

TEST_F(SkillStoreTest, ImportStoresPrivateFilesAndSelectsTheSkill) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(modeOf(root()), 0700u);
    EXPECT_EQ(errorOf(store->listSkills()), "ok");
    // With nothing imported the reply has no "selectedId" key at all, rather than a null or empty
    // one.
    EXPECT_EQ(*store->listSkills(), (Json{{"skills", Json::array()}}));

    // The slash in the description is there for the index check below, where it must appear
    // escaped as "\/".
    const std::string text = skillText("pdf-tools", "Reads PDFs/ePubs.");
    auto imported = store->importSkill(picked(text));
    ASSERT_TRUE(imported.ok()) << errorOf(imported);
    const Json& skill = (*imported)["skill"];
    const std::string id = json::string(skill, "id").value();
    EXPECT_EQ(skill, (Json{{"id", id},
                           {"name", "pdf-tools"},
                           {"description", "Reads PDFs/ePubs."},
                           {"byteCount", text.size()},
                           {"importedAt", "2024-01-01T00:00:00Z"},
                           {"updatedAt", "2024-01-01T00:00:00Z"},
                           {"selected", true},
                           {"attachmentPolicy", "prompt-text-only"}}));
    EXPECT_TRUE(uuid::isValid(id));

    EXPECT_EQ(readWholeFile(root() / id / "SKILL.md"), text);
    EXPECT_EQ(modeOf(root() / id), 0700u);
    EXPECT_EQ(modeOf(root() / id / "SKILL.md"), 0600u);
    EXPECT_EQ(modeOf(root() / "index.json"), 0600u);
    // The index is compared byte by byte: sorted keys, no spaces, escaped slashes. A change of
    // JSON writer that alters any of these fails here even if the data is equal. The file says
    // "selectedID" while the reply of listSkills says "selectedId".
    EXPECT_EQ(readWholeFile(root() / "index.json"),
              "{\"records\":[{\"byteCount\":" + std::to_string(text.size()) +
                  ",\"description\":\"Reads PDFs\\/ePubs.\",\"id\":\"" + id +
                  "\",\"importedAt\":\"2024-01-01T00:00:00Z\",\"name\":\"pdf-tools\","
                  "\"updatedAt\":\"2024-01-01T00:00:00Z\"}],\"selectedID\":\"" + id + "\"}");

    EXPECT_EQ(*store->listSkills(),
              (Json{{"skills", Json::array({Json{{"id", id},
                                                 {"name", "pdf-tools"},
                                                 {"description", "Reads PDFs/ePubs."},
                                                 {"origin", "imported"}}})},
                    {"selectedId", id}}));
    // The content is the whole file, front matter included, and the hash covers those same bytes.
    auto payload = store->payload(id);
    ASSERT_TRUE(payload.ok()) << errorOf(payload);
    EXPECT_EQ(*payload, (Json{{"id", id},
                              {"name", "pdf-tools"},
                              {"description", "Reads PDFs/ePubs."},
                              {"content", text},
                              {"contentSHA256", crypto::sha256Hex(text)}}));

    // A second store on the same folder reads the same index.
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->manifest(), store->manifest());
}

TEST_F(SkillStoreTest, ImportRefusesWhatIsNotAPlainSmallSkillFile) {
    auto store = open();
    ASSERT_TRUE(store);
    const std::string valid = skillText("ok");
    const std::string notRegular = "SKILL_FILE_INVALID SKILL.md 必须是普通文件且不超过 64 KiB。";
    const std::string notText = "SKILL_FILE_INVALID SKILL.md 必须是 UTF-8 文本且不超过 64 KiB。";

    // The link's target is a valid skill file, so that row can only be refused for being a link.
    // The lower-case file is valid as well and fails on its name alone.
    writeSkillFile(outside() / "real" / "SKILL.md", valid);
    writeSkillFile(outside() / "lower" / "skill.md", valid);
    fs::create_directories(outside() / "link");
    fs::create_symlink(outside() / "real" / "SKILL.md", outside() / "link" / "SKILL.md");
    fs::create_directories(outside() / "fifo");
    // A plain blocking open of a FIFO without a writer waits for one, so this row would hang, not
    // just fail, if the import opened files that way.
    ASSERT_EQ(::mkfifo((outside() / "fifo" / "SKILL.md").c_str(), 0600), 0);
    fs::create_directories(outside() / "folder" / "SKILL.md");
    // Making a device node needs a privilege that test runs often lack. The result is kept, so
    // that the row is skipped with a printed note instead of failing the test.
    const bool haveDevice = [&] {
        fs::create_directories(outside() / "device");
        return ::mknod((outside() / "device" / "SKILL.md").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    }();

    std::string padded = skillText("big");
    // Filled up to the exact limit. The padding goes after the body, so the front matter stays
    // valid, and one more "x" in the table below makes 65,537 bytes, the first size refused.
    const std::string exact = padded + std::string(Store::maxSkillBytes - padded.size(), 'x');

    struct Case {
        const char* what;
        fs::path file;
        std::string expected;
    };
    // The picked files are written while this table is built, each in a folder of its own because
    // they all must be named SKILL.md. Too large a file fails the regular-file check, while an
    // empty one gets as far as the text check and its other message. The NUL body is built with an
    // explicit length, or it would end at "x".
    const std::vector<Case> cases = {
        {"relative path", "pick/SKILL.md", "SKILL_FILE_INVALID 请选择本地 SKILL.md 文件。"},
        {"other name", outside() / "lower" / "skill.md", "SKILL_FILE_INVALID 只支持名为 SKILL.md 的文件。"},
        {"missing", outside() / "none" / "SKILL.md", notRegular},
        {"link", outside() / "link" / "SKILL.md", notRegular},
        {"FIFO", outside() / "fifo" / "SKILL.md", notRegular},
        {"folder", outside() / "folder" / "SKILL.md", notRegular},
        {"65,537 bytes", picked(exact + "x", "large"), notRegular},
        {"empty", picked("", "empty"), notText},
        {"not UTF-8", picked(skillText("a", "caf\xE9"), "latin1"), notText},
        {"NUL in the body", picked(skillText("a", "d", std::string("x\0y", 3)), "nul"),
         "SKILL_FILE_INVALID SKILL.md 只能包含纯文本内容。"},
        {"ESC in the body", picked(skillText("a", "d", "\x1B[0m"), "esc"),
         "SKILL_FILE_INVALID SKILL.md 只能包含纯文本内容。"},
        {"no front matter", picked("hello", "plain"), "SKILL_FILE_INVALID SKILL.md 缺少有效的 frontmatter。"},
    };
    // All rows share one store, so the checks after the loop cover every refusal at once.
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(store->importSkill(c.file)), c.expected) << c.what;
    }
    if (haveDevice) {
        EXPECT_EQ(errorOf(store->importSkill(outside() / "device" / "SKILL.md")), notRegular) << "device";
    } else {
        std::cout << "[  NOTE    ] no device node could be made here; the device row was not run\n";
    }
    // The index is first written by a successful import, so even that file must be absent here.
    EXPECT_EQ(folderNames(root()), std::set<std::string>{});  // no folder, no index
    EXPECT_TRUE(store->manifest().records.empty());

    // Exactly 64 KiB is accepted.
    auto accepted = store->importSkill(picked(exact, "exact"));
    ASSERT_TRUE(accepted.ok()) << errorOf(accepted);
    EXPECT_EQ((*accepted)["skill"]["byteCount"], Store::maxSkillBytes);
}

TEST_F(SkillStoreTest, CatalogInstallAddsOrReplacesByName) {
    auto store = open();
    ASSERT_TRUE(store);
    // An imported skill is selected first, so that there is a selection which the installs below
    // could wrongly change.
    const std::string selected = importedID(*store, skillText("chosen"));

    const std::string first = skillText("review", "Reviews code.");
    auto added = store->installCatalogSkill(first);
    ASSERT_TRUE(added.ok()) << errorOf(added);
    EXPECT_EQ((*added)["alreadyInstalled"], false);
    EXPECT_EQ((*added)["skill"]["selected"], false);
    const std::string id = json::string((*added)["skill"], "id").value();
    EXPECT_EQ(store->manifest().selectedID, selected);  // an install never selects

    // Ninety seconds turn 00:00:00 into 00:01:30. Only updatedAt may show it: a replacement keeps
    // the id and importedAt of the record it replaces.
    clock_.advance(90);
    const std::string second = skillText("review", "Reviews code better.", "More text.\n");
    auto replaced = store->installCatalogSkill(second);
    ASSERT_TRUE(replaced.ok()) << errorOf(replaced);
    EXPECT_EQ((*replaced)["alreadyInstalled"], true);
    EXPECT_EQ((*replaced)["skill"]["id"], id);
    EXPECT_EQ((*replaced)["skill"]["importedAt"], "2024-01-01T00:00:00Z");
    EXPECT_EQ((*replaced)["skill"]["updatedAt"], "2024-01-01T00:01:30Z");
    EXPECT_EQ((*replaced)["skill"]["description"], "Reviews code better.");
    EXPECT_EQ(readWholeFile(root() / id / "SKILL.md"), second);
    // The import is record 0 and the install record 1. A replacement that removed the record and
    // added a new one could keep the count at 2 but lose the id.
    auto records = store->manifest().records;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].id, id);  // same place

    // Text is stored as given, untrimmed; blank or oversized text is refused.
    const std::string padded = "\n" + skillText("spaced") + "  \n";
    EXPECT_EQ(errorOf(store->installCatalogSkill(padded)), "SKILL_FILE_INVALID SKILL.md 缺少有效的 frontmatter。");
    const std::string notText = "SKILL_FILE_INVALID SKILL.md 必须是 UTF-8 文本且不超过 64 KiB。";
    // White space alone is refused as text before the front matter is looked at, hence this
    // message and not the one above.
    EXPECT_EQ(errorOf(store->installCatalogSkill(" \n\t ")), notText);
    EXPECT_EQ(errorOf(store->installCatalogSkill(skillText("huge") + std::string(3'000'000, 'x'))), notText);
    auto trailing = store->installCatalogSkill(skillText("spaced") + "  \n");
    ASSERT_TRUE(trailing.ok());
    // The two spaces and the newline after the body must reach the disk, since the text is stored
    // byte for byte.
    EXPECT_EQ(readWholeFile(root() / json::string((*trailing)["skill"], "id").value() / "SKILL.md"),
              skillText("spaced") + "  \n");
}

TEST_F(SkillStoreTest, SixtyFourSkillsAtMost) {
    auto store = open();
    ASSERT_TRUE(store);
    // Sixty-three installs and the import after them make 64, the limit, so both ways of adding a
    // skill count towards the same total.
    for (int i = 0; i < 63; ++i) {
        ASSERT_TRUE(store->installCatalogSkill(skillText("s" + std::to_string(i))).ok()) << i;
    }
    importedID(*store, skillText("last"));
    // The folder names are taken before the refused calls, to show that neither leaves a folder
    // behind.
    const auto before = folderNames(root());
    EXPECT_EQ(errorOf(store->importSkill(picked(skillText("more"), "more"))),
              "SKILL_LIMIT 已达到导入 Skill 数量上限。");
    EXPECT_EQ(errorOf(store->installCatalogSkill(skillText("more"))), "SKILL_LIMIT 已达到导入 Skill 数量上限。");
    EXPECT_EQ(folderNames(root()), before);
    // Replacing a stored skill still works when full.
    auto replaced = store->installCatalogSkill(skillText("s5", "New text."));
    ASSERT_TRUE(replaced.ok()) << errorOf(replaced);
    EXPECT_EQ((*replaced)["alreadyInstalled"], true);
    // A full store must also open again: 64 records pass the check at start, and 65 are refused as
    // damage.
    ASSERT_TRUE(open());
}

// Each write or mode change of an operation fails in turn: the operation
// fails, memory and disk stay as they were, and the store opens again.
TEST_F(SkillStoreTest, EveryFailedStepRollsBack) {
    struct Case {
        const char* what;
        // Counts only the steps of an operation that goes well. The rewrite of the old index comes
        // on top, and only once a step has failed.
        int steps;  // writes and mode changes the operation makes
        std::function<Store::Outcome<Json>(Store&)> run;
    };
    // "Old." and "New!" have the same length, so a wrongly kept new text would still match the
    // record's byteCount. Only reading the text, as done below, can show it.
    const std::string oldText = skillText("review", "Old.");
    const Case cases[] = {
        {"import", 5, [&](Store& s) { return s.importSkill(picked(skillText("fresh"), "fresh")); }},
        {"install new", 5, [&](Store& s) { return s.installCatalogSkill(skillText("fresh")); }},
        {"install replacing", 5, [&](Store& s) { return s.installCatalogSkill(skillText("review", "New!")); }},
    };
    // Besides a failure at each step: the rewrite of the old index after a
    // failure of step 5 taking effect without its folder's flush (it is
    // put back all the same). Steps: 1 SKILL.md, 2-3 its modes, 4
    // index.json, 5 its mode, 6-7 the rewrite of the old index.
    struct Failures {
        // Step numbers that report a failure without taking effect.
        std::set<int> failing;
        // Step numbers that report a failure although the write did reach the file.
        std::set<int> landed;
    };
    // One entry: step 5 fails and starts the undo, then step 6, the rewrite of the old index,
    // reports a failure but lands.
    const Failures landedWrites[] = {{{5}, {6}}};
    auto numbers = [](const std::set<int>& steps) {
        std::string text;
        for (int step : steps) text += " " + std::to_string(step);
        return text;
    };
    for (const Case& c : cases) {
        std::vector<Failures> failures;
        // One run for each single step, 1 to 5, and then the landed one, so six runs for each
        // operation.
        for (int failAt = 1; failAt <= c.steps; ++failAt) failures.push_back({{failAt}, {}});
        failures.insert(failures.end(), std::begin(landedWrites), std::end(landedWrites));
        for (const Failures& f : failures) {
            const std::string what =
                std::string(c.what) + ", failing" + numbers(f.failing) + ", landed" + numbers(f.landed);
            // A fresh folder for each run, so that what one failure leaves behind can't affect the
            // next.
            TempDir scratch;
            // Declared before the store and so destroyed after it. The store goes on using these
            // operations, which is how failNext() can still act on a store that is already open.
            FailingFileOperations failing;
            auto made = Store::create(scratch.path(), failing.operations());
            ASSERT_TRUE(made.ok());
            auto& store = **made;
            const fs::path skills = scratch.path() / "desktop-agent" / "skills";
            // This import runs before any failure is set. It gives each run a stored "review"
            // skill and an index that there is something to roll back to.
            ASSERT_TRUE(store.importSkill(writeSkillFile(scratch.path() / "p" / "SKILL.md", oldText)).ok());
            // Memory, folder names and the index's bytes are recorded separately, since a rollback
            // could restore one and miss another.
            const auto manifest = store.manifest();
            const auto folders = folderNames(skills);
            const std::string index = readWholeFile(skills / "index.json");
            const std::string reviewID = manifest.records.front().id;

            // Steps are counted from here, so step 1 is the first write of the operation under
            // test and not one of the import above.
            failing.failNext(f.failing, f.landed);
            auto outcome = c.run(store);
            ASSERT_FALSE(outcome.ok()) << what;
            EXPECT_EQ(outcome.error().code, "SKILL_STORE_WRITE_FAILED") << what;
            EXPECT_EQ(store.manifest(), manifest) << what;
            // For a new skill this shows that its folder was removed again, and for a replacement
            // that no extra folder was left.
            EXPECT_EQ(folderNames(skills), folders) << what;
            EXPECT_EQ(readWholeFile(skills / "index.json"), index) << what;
            EXPECT_EQ(readWholeFile(skills / reviewID / "SKILL.md"), oldText) << what;
            // Faults are switched off before the store is used again, so a failure below comes
            // from the state left behind and not from a new fault.
            failing.failNothing();
            EXPECT_TRUE(store.listSkills().ok()) << what;
            EXPECT_TRUE(store.payload(reviewID).ok()) << what;
            // Opens with the system's own operations and runs the check at start, which compares
            // the records with the files on disk.
            EXPECT_TRUE(Store::create(scratch.path()).ok()) << what;
        }
    }
}

// When index.json was replaced but cannot be set right, and rewriting the old
// index fails as well, what is on disk still opens: the new skill keeps its
// folder because the file names it.
TEST_F(SkillStoreTest, AFailedSaveThatCannotBeUndoneLeavesAConsistentDisk) {
    // Both ways matter: an import adds a folder that the new index names, while a replacement
    // changes the text of a folder that both indexes name.
    for (const char* what : {"import", "replace"}) {
        TempDir scratch;
        FailingFileOperations failing;
        auto made = Store::create(scratch.path(), failing.operations());
        ASSERT_TRUE(made.ok());
        auto& store = **made;
        ASSERT_TRUE(store.installCatalogSkill(skillText("review", "Old.")).ok());
        const auto manifest = store.manifest();
        // Step 5 sets index.json's mode; 6 and 7 are the rewrite of the old index.
        failing.failNext({5, 6});
        // Compared as a std::string, because == on two C strings would compare addresses.
        auto outcome = std::string(what) == "import"
                           ? store.importSkill(writeSkillFile(scratch.path() / "p" / "SKILL.md", skillText("fresh")))
                           : store.installCatalogSkill(skillText("review", "New."));
        ASSERT_FALSE(outcome.ok()) << what;
        // Memory goes back to the old records even though the disk may now hold the new index. The
        // two can differ until the store is opened again.
        EXPECT_EQ(store.manifest(), manifest) << what;
        failing.failNothing();
        // Only that the store opens is checked, not which of the two indexes it finds, since
        // either is a consistent state.
        EXPECT_TRUE(Store::create(scratch.path()).ok()) << what;
    }
}

TEST_F(SkillStoreTest, AFailedImportKeepsTheEarlierSelection) {
    FailingFileOperations failing;
    auto store = open(failing.operations());
    ASSERT_TRUE(store);
    const std::string first = importedID(*store, skillText("first"));
    failing.failNext({4});  // the index write
    // A successful import would select "second". The selection must therefore change only together
    // with the saved index, and both memory and the listing are checked for it.
    EXPECT_FALSE(store->importSkill(picked(skillText("second"), "second")).ok());
    EXPECT_EQ(store->manifest().selectedID, first);
    failing.failNothing();
    EXPECT_EQ(json::string(*store->listSkills(), "selectedId"), first);
}

TEST_F(SkillStoreTest, TamperedStoresAreRefused) {
    const std::string text = skillText("good");
    const std::string id = "0b7c4c8e-0d3c-4f7b-9a62-0e7f0a1b2c3d";
    // Builds one index record. A negative count stands for the real size of the text, so that rows
    // can pass 0 or 5 as wrong sizes and still use the default when they change only the date.
    auto record = [&](const std::string& recordID, std::int64_t bytes = -1, const std::string& date =
                                                                               "2025-03-01T09:30:00Z") {
        return Json{{"byteCount", bytes < 0 ? static_cast<std::int64_t>(text.size()) : bytes},
                    {"description", "Does things."},
                    {"id", recordID},
                    {"importedAt", date},
                    {"name", "good"},
                    {"updatedAt", date}};
    };
    // Without a selection the key is left out, as in an index where nothing was selected.
    auto index = [](Json records, std::optional<std::string> selected = std::nullopt) {
        Json value{{"records", std::move(records)}};
        if (selected) value["selectedID"] = *selected;
        return json::write(value).value();
    };
    // The messages show which stage refused the store: "unreadable" for an index that can't be
    // taken in as a file or as records, this one for records that break a rule, and the two below
    // for a skill's file or folder.
    const std::string indexInvalid = "SKILL_STORE_CORRUPT Skill 索引无效。";
    const std::string unreadable = "SKILL_STORE_CORRUPT Skill 索引不可读。";
    const std::string untrustedFile = "SKILL_STORE_CORRUPT Skill 存储文件不受信任。";
    const std::string untrustedFolder = "SKILL_STORE_CORRUPT Skill 存储目录不受信任。";

    struct Case {
        const char* what;
        std::function<void(const fs::path& skills)> tamper;
        std::string expected;
    };
    // Returns a step that writes a proper skill folder and the given index, so that only the index
    // or its mode is wrong. The bytes are copied into it because the argument is gone by the time
    // it runs, while text and id outlive the table.
    auto withIndex = [&](std::string bytes, mode_t mode = 0600) {
        return [bytes, mode, &text, &id](const fs::path& skills) {
            writeSkillFile(skills / id / "SKILL.md", text);
            ::chmod((skills / id).c_str(), 0700);
            writeSkillFile(skills / "index.json", bytes, mode);
        };
    };
    // 262,000 brackets stay below 256 KiB, which is 262,144 bytes, so the size limit can't be what
    // refuses them. The parser has to fail cleanly on the nesting itself.
    std::string nested(262'000, '[');
    Json many = Json::array();
    // Ids r0 to r64 are all valid and distinct, so the only rule this index breaks is the limit of
    // 64.
    for (int i = 0; i < 65; ++i) many.push_back(record("r" + std::to_string(i)));
    // Each row is meant to break a single rule. A byteCount of 5 is a legal value and fails only
    // against the file, whereas 0 is refused in the index itself. The oversized index is a valid
    // one followed by spaces, which JSON allows, so only its length counts against it.
    const Case cases[] = {
        {"duplicate ids", withIndex(index(Json::array({record(id), record(id)}))), indexInvalid},
        {"dot-dot id", withIndex(index(Json::array({record("../x")}))), indexInvalid},
        {"65 records", withIndex(index(many)), indexInvalid},
        {"unknown selection", withIndex(index(Json::array({record(id)}), "a")),
         "SKILL_STORE_CORRUPT 当前 Skill 选择无效。"},
        {"byteCount mismatch", withIndex(index(Json::array({record(id, 5)}))), untrustedFile},
        {"byteCount zero", withIndex(index(Json::array({record(id, 0)}))), indexInvalid},
        {"fractional date", withIndex(index(Json::array({record(id, -1, "2025-03-01T09:30:00.250Z")}))), unreadable},
        {"record without a name", withIndex(R"({"records":[{"id":"x","byteCount":1}]})"), unreadable},
        {"no records key", withIndex(R"({"selectedID":"x"})"), unreadable},
        {"empty index", withIndex(""), unreadable},
        {"nested brackets", withIndex(nested), unreadable},
        {"index over 256 KiB", withIndex(index(Json::array()) + std::string(262'200, ' ')), unreadable},
        {"index 0644", withIndex(index(Json::array()), 0644), unreadable},
        {"index is a link",
         [&](const fs::path& skills) {
             // The target holds a valid empty index, so the link alone is the reason for the
             // refusal.
             writeSkillFile(skills / "real.json", index(Json::array()));
             fs::create_symlink(skills / "real.json", skills / "index.json");
         },
         unreadable},
        {"linked record folder",
         [&](const fs::path& skills) {
             // The real folder has the right mode and a good file. Following the link would find
             // nothing wrong, so the check must look at the link itself.
             writeSkillFile(skills / "elsewhere" / "SKILL.md", text);
             ::chmod((skills / "elsewhere").c_str(), 0700);
             fs::create_symlink(skills / "elsewhere", skills / id);
             writeSkillFile(skills / "index.json", index(Json::array({record(id)})));
         },
         untrustedFolder},
        {"skill file 0644",
         [&](const fs::path& skills) {
             // Starts from the store that withIndex makes and then changes one mode, so that
             // nothing else can explain the refusal.
             withIndex(index(Json::array({record(id)})))(skills);
             ::chmod((skills / id / "SKILL.md").c_str(), 0644);
         },
         untrustedFile},
        {"skill folder 0750",
         [&](const fs::path& skills) {
             withIndex(index(Json::array({record(id)})))(skills);
             ::chmod((skills / id).c_str(), 0750);
         },
         untrustedFolder},
    };
    for (const Case& c : cases) {
        TempDir scratch;
        const fs::path skills = scratch.path() / "desktop-agent" / "skills";
        // The root is made by hand so that files can be put in it before the store first opens.
        fs::create_directories(skills);
        ::chmod(skills.c_str(), 0700);
        c.tamper(skills);
        auto made = Store::create(scratch.path());
        ASSERT_FALSE(made.ok()) << c.what;
        EXPECT_EQ(made.error().code + " " + made.error().message, c.expected) << c.what;
    }

    // A store root that is a link to a private folder cannot be prepared.
    TempDir linked;
    // The target is private as required, so a check that followed the link would accept it.
    fs::create_directories(linked.path() / "private");
    ::chmod((linked.path() / "private").c_str(), 0700);
    fs::create_directories(linked.path() / "desktop-agent");
    fs::create_symlink(linked.path() / "private", linked.path() / "desktop-agent" / "skills");
    auto made = Store::create(linked.path());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "无法准备 Skill 存储。");
}

TEST_F(SkillStoreTest, AStoreDamagedLaterStaysRefused) {
    auto store = open();
    ASSERT_TRUE(store);
    const std::string id = importedID(*store, skillText("notes", "Takes notes."));
    // Same size, other description: the file no longer matches its record.
    writeSkillFile(root() / id / "SKILL.md", skillText("notes", "Takes nodes."));
    // "notes" and "nodes" are equally long, so byteCount still fits and the whole-store check
    // passes. Only payload(), which compares the description in the text with the record, notices.
    EXPECT_EQ(errorOf(store->payload(id)), "SKILL_STORE_CORRUPT Skill 元数据与文件不一致。");
    // One byte more: the whole-store check refuses everything but import.
    writeSkillFile(root() / id / "SKILL.md", skillText("notes", "Takes notes!!"));
    const std::string corrupt = "SKILL_STORE_CORRUPT Skill 存储文件不受信任。";
    EXPECT_EQ(errorOf(store->listSkills()), corrupt);
    EXPECT_EQ(errorOf(store->payload(id)), corrupt);
    EXPECT_EQ(errorOf(store->installCatalogSkill(skillText("other"))), corrupt);
    // The import succeeds and still doesn't repair anything: the damaged skill stays in the store,
    // so opening it again fails below.
    EXPECT_EQ(errorOf(store->importSkill(picked(skillText("other"), "other"))), "ok");
    EXPECT_FALSE(Store::create(support()).ok());
}

// An index that the system fails to read at start (too many open files, an
// I/O error...) is no damage: the read is tried again; while it still fails
// the index is kept as it is, the store says why in its notice, and every
// operation is refused so that nothing is written over the index.
TEST_F(SkillStoreTest, AnIndexThatCannotBeReadAtStartIsTriedAgainAndNeverWrittenOver) {
    const std::string notReadNow = "SKILL_STORE_UNAVAILABLE Skill 索引暂时无法读取，原有数据已保留。";
    for (const StoreReadCase& c : storeReadCases()) {
        SCOPED_TRACE(c.label);
        // Every read case starts from an empty store, so that the two skills made below are the
        // only ones in it.
        fs::remove_all(support());
        std::vector<std::string> names;
        {
            auto store = open();
            ASSERT_TRUE(store);
            for (int i = 0; i < 2; ++i) {
                // Random names show that the listing comes from this round's index and not from an
                // earlier one.
                names.push_back("skill-" + uuid::make().substr(0, 8));
                importedID(*store, skillText(names.back(), "Does " + uuid::make() + "."), names.back());
            }
        }
        // Taken after the first store is closed, as the state that a failing start must leave
        // untouched.
        const std::string before = readWholeFile(root() / "index.json");
        Store::FileOperations operations = Store::FileOperations::system();
        // Only the reading of the index is replaced. Writes stay real, so a store that did write
        // would change the file and be caught below.
        operations.indexReading = c.reads.options();
        auto store = open(std::move(operations));
        ASSERT_TRUE(store);
        // The cases in which a later try succeeds. The store must then behave as if nothing had
        // happened: no notice, both skills in their order, and writes allowed.
        if (c.readable) {
            EXPECT_FALSE(store->fileNotice());
            auto listed = store->listSkills();
            ASSERT_TRUE(listed.ok()) << errorOf(listed);
            ASSERT_EQ((*listed)["skills"].size(), 2U);
            EXPECT_EQ((*listed)["skills"][1]["name"], names[1]);
            EXPECT_EQ(errorOf(store->installCatalogSkill(skillText("another"))), "ok");
            continue;
        }
        EXPECT_EQ(store->fileNotice(), (files::StoreNotice{"SKILLS_FILE_UNAVAILABLE", std::nullopt}));
        EXPECT_EQ(errorOf(store->listSkills()), notReadNow);
        EXPECT_EQ(errorOf(store->installCatalogSkill(skillText("another"))), notReadNow);
        EXPECT_EQ(errorOf(store->importSkill(picked(skillText("other"), "other"))), notReadNow);
        // The id is unknown, yet the answer is not SKILL_NOT_FOUND: without an index the store
        // can't say which skills exist, so this check comes before the lookup.
        EXPECT_EQ(errorOf(store->payload(uuid::make())), notReadNow);
        EXPECT_EQ(readWholeFile(root() / "index.json"), before);
        // The index must not have been set aside under a new name either, as nothing shows that it
        // is damaged.
        for (const auto& entry : fs::directory_iterator(root())) {
            EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
        }
    }
}

// A skill's text that cannot be read now (no descriptor to give) is said so,
// not called damage, and is read again at the next call.
TEST_F(SkillStoreTest, ASkillTextThatCannotBeReadNowIsReadAgainAtTheNextCall) {
    auto store = open();
    ASSERT_TRUE(store);
    const std::string name = "notes-" + uuid::make().substr(0, 6);
    const std::string id = importedID(*store, skillText(name, "Takes notes."));
    {
        // With no descriptor to be had, the open fails although the file is fine. The limit ends
        // with this block, so the second call runs under normal conditions.
        DescriptorLimit none(0);
        EXPECT_EQ(errorOf(store->payload(id)), "SKILL_STORE_UNAVAILABLE Skill 文件暂时无法读取，请稍后重试。");
    }
    // The same store object is used, so one failed read must not leave it refusing the skill.
    auto payload = store->payload(id);
    ASSERT_TRUE(payload.ok()) << errorOf(payload);
    EXPECT_EQ((*payload)["name"], name);
}

// The leftovers of writes cut off before their rename go at the next start:
// the index's, and the skills' texts'.
TEST_F(SkillStoreTest, LeftoversOfCutOffWritesGoAtStart) {
    // Declared outside the block because the store that made the skill must be gone before the
    // leftovers are set up.
    std::string id;
    {
        auto store = open();
        ASSERT_TRUE(store);
        id = importedID(*store, skillText("notes", "Takes notes."));
    }
    // Both sets must exist before open(), since the cleaning is done at start. The index's lie in
    // the root and the text's in the skill's own folder, so both places have to be searched.
    const StoreLeftovers index(root(), "index.json");
    const StoreLeftovers text(root() / id, "SKILL.md");
    auto store = open();
    ASSERT_TRUE(store);
    index.expectOnlyLeftoversRemoved();
    text.expectOnlyLeftoversRemoved();
    // The cleaning must spare the real SKILL.md, which is still checked against its record here.
    EXPECT_EQ(errorOf(store->payload(id)), "ok");
}

TEST_F(SkillStoreTest, PayloadAndListEdges) {
    auto store = open();
    ASSERT_TRUE(store);
    const std::string block = "---\nname: folded\ndescription: |\n  Line one\n  line two\n---\nBody\n";
    const std::string id = importedID(*store, block);
    // A well-formed id that isn't stored, a path, an empty string and a real id with a space after
    // it all get the same answer. Ids are matched exactly and not trimmed.
    for (const std::string& unknown : {std::string("0b7c4c8e-0d3c-4f7b-9a62-0e7f0a1b2c3d"), std::string("../x"),
                                       std::string(""), id + " "}) {
        EXPECT_EQ(errorOf(store->payload(unknown)), "SKILL_NOT_FOUND 所选 Skill 不存在。") << unknown;
    }
    EXPECT_EQ((*store->payload(id))["description"], "Line one line two");

    // A stored description that is a bare block header lists with the text's.
    auto manifest = store->manifest();
    // Only the record changes and the text stays as it was. The description "|" differs from the
    // text's, but since it is a block header, the text's own description replaces it instead of
    // the skill being refused.
    manifest.records[0].description = "|";
    writeSkillFile(root() / "index.json", Store::encodeManifest(manifest).value());
    // A new store is needed, because the edit was made behind the back of the first one, which
    // holds its records in memory.
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened->listSkills())["skills"][0]["description"], "Line one line two");
    EXPECT_EQ((*reopened->payload(id))["description"], "Line one line two");
}

TEST_F(SkillStoreTest, PreparingTheRootTightensAnOpenFolder) {
    // The folder exists before the store does and is open to others. Unlike a link in its place,
    // this is put right and not refused.
    fs::create_directories(root());
    ::chmod(root().c_str(), 0755);
    ASSERT_TRUE(open());
    EXPECT_EQ(modeOf(root()), 0700u);
}

TEST_F(SkillStoreTest, ConcurrentCallersNeverInterleave) {
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<std::thread> threads;
    // Four threads with eight skills each give 32 different names, well below the limit of 64. Two
    // installs that both started from the same old records would lose one of them, and the count
    // would fall short.
    for (int t = 0; t < 4; ++t) {
        // The thread's number is captured by value, because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                EXPECT_TRUE(store->installCatalogSkill(skillText("t" + std::to_string(t) + "-" + std::to_string(i)))
                                .ok());
                EXPECT_TRUE(store->listSkills().ok());
            }
        });
    }
    // All threads must end before the records are counted, and before the store and the folder
    // they use are destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store->manifest().records.size(), 32u);
    auto reopened = open();
    ASSERT_TRUE(reopened);
    // Equal records after opening again show that the last index written holds all 32 skills, not
    // just the copy in memory.
    EXPECT_EQ(reopened->manifest(), store->manifest());
}

}  // namespace
}  // namespace velmora::testing
