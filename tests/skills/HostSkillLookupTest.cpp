// Host skill lookups: find by name, payloads checked against the scan, and
// resources confined to the skill's folder, also while folders are swapped.
#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>

#include "base/Crypto.h"
#include "skills/DesktopHostSkillCatalog.h"
#include "skills/SkillTestSupport.h"
#include "support/FakeClock.h"
#include "support/WaitBound.h"

namespace velmora::testing {
namespace {

using Catalog = DesktopHostSkillCatalog;

std::string outcomeText(const Catalog::Outcome<Json>& outcome) {
    return outcome.ok() ? "ok" : outcome.error().code + " " + outcome.error().message;
}

std::vector<std::string> foundNames(const Json& answer) {
    std::vector<std::string> names;
    if (const Json* one = json::member(answer, "skill"); one && one->is_object()) {
        names.push_back(json::string(*one, "name").value_or(""));
    }
    if (const Json* many = json::array(answer, "skills")) {
        for (const Json& s : *many) names.push_back(json::string(s, "name").value_or(""));
    }
    return names;
}

TEST(HostSkillLookup, FindsByLooselyWrittenNames) {
    HomeTree tree;
    tree.addSkill(tree.root("pi") / "my-skill");
    tree.addSkill(tree.root("pi") / "pdf");
    tree.addSkill(tree.root("agents") / "pdf-tools");
    tree.addSkill(tree.root("agents") / "other");
    Catalog catalog(tree.home());
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"My_Skill", {"my-skill"}},     {"my skill", {"my-skill"}},  {"MY-SKILL", {"my-skill"}},
        {"pdf", {"pdf", "pdf-tools"}},  {"pdf-extractor-pro", {"pdf"}}, {"  PDF_Tools ", {"pdf", "pdf-tools"}},
        {"nothing-like-it", {}},
    };
    for (const Case& c : cases) {
        auto answer = catalog.findByName(c.query);
        ASSERT_TRUE(answer.ok()) << c.query;
        EXPECT_EQ(foundNames(*answer), c.expected) << c.query;
        EXPECT_EQ((*answer)["searchComplete"], true) << c.query;
        EXPECT_EQ(answer->contains("skill"), c.expected.size() < 2) << c.query;
    }
    EXPECT_EQ((*catalog.findByName("nothing"))["skill"], nullptr);
    for (const char* blank : {"  ", "-_-", ""}) {
        EXPECT_EQ(outcomeText(catalog.findByName(blank)), "SKILL_LOOKUP_INVALID Skill 名称无效。") << blank;
    }
    // A query of several megabytes answers (the names it contains match).
    auto huge = catalog.findByName(std::string(3'000'000, 'x') + "pdf");
    ASSERT_TRUE(huge.ok());
    EXPECT_EQ(foundNames(*huge), std::vector<std::string>{"pdf"});
}

TEST(HostSkillLookup, AnIncompleteFirstWindowWidensTheSearch) {
    HomeTree tree;
    for (int i = 0; i < 300; ++i) tree.addSkill(tree.root("codex") / ("s" + std::to_string(1000 + i)));
    Catalog catalog(tree.home());
    auto answer = catalog.findByName("s1290");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(foundNames(*answer), std::vector<std::string>{"s1290"});
    EXPECT_EQ((*answer)["catalog"], (Json{{"limit", 128},
                                          {"returned", 128},
                                          {"totalFound", 300},
                                          {"complete", true},
                                          {"truncated", false}}));
    EXPECT_EQ((*answer)["searchComplete"], true);
    EXPECT_EQ(catalog.cachedRecords().size(), 300u);

    // With 40 skills one window sees everything.
    HomeTree small;
    for (int i = 0; i < 40; ++i) small.addSkill(small.root("pi") / ("t" + std::to_string(i)));
    Catalog few(small.home());
    auto none = few.findByName("absent");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ((*none)["skill"], nullptr);
    EXPECT_EQ((*none)["catalog"]["returned"], 40);
    EXPECT_EQ((*none)["searchComplete"], true);
}

TEST(HostSkillLookup, PayloadsAreCheckedAgainstTheScan) {
    HomeTree tree;
    const fs::path folder = tree.addSkill(tree.root("claude") / "notes", "notes", "Takes notes.");
    tree.addSkill(tree.root("pi") / "review-a", "review");
    tree.addSkill(tree.root("agents") / "review-b", "review");
    Catalog catalog(tree.home());
    const std::string id = Catalog::skillID(fs::canonical(folder));

    // Not yet discovered: the lookup scans by itself. Padding is trimmed.
    auto payload = catalog.payload("  " + id + "\n");
    ASSERT_TRUE(payload.ok()) << outcomeText(payload);
    const std::string text = skillText("notes", "Takes notes.");
    EXPECT_EQ(*payload, (Json{{"id", id},
                              {"name", "notes"},
                              {"description", "Takes notes."},
                              {"content", text},
                              {"contentSHA256", crypto::sha256Hex(text)},
                              {"source", "claude"},
                              {"origin", "host"}}));
    EXPECT_EQ(outcomeText(catalog.payload(" \n")), "SKILL_LOOKUP_INVALID Skill ID 无效。");
    EXPECT_EQ(outcomeText(catalog.payload("host-000000000000000000000000")), "SKILL_NOT_FOUND 所选 Skill 不存在。");

    // Two skills share a name: neither text is handed out, resources still are.
    const std::string reviewID = Catalog::skillID(fs::canonical(tree.root("pi") / "review-a"));
    EXPECT_EQ(outcomeText(catalog.payload(reviewID)),
              "SKILL_NAME_CONFLICT 同名 Skill 内容冲突，请改用更明确的名称。");
    EXPECT_EQ(outcomeText(catalog.readResource(reviewID, "SKILL.md")), "ok");

    // The cached record is served until a rescan; the changed file is refused.
    writeSkillFile(folder / "SKILL.md", text + "!");
    EXPECT_EQ(outcomeText(catalog.payload(id)), "SKILL_READ_FAILED Skill 文件已损坏或不可用。");
    writeSkillFile(folder / "SKILL.md", skillText("notes", "Takes nodes."));
    EXPECT_EQ(outcomeText(catalog.payload(id)), "SKILL_READ_FAILED Skill 元数据与文件不一致。");
    writeSkillFile(folder / "SKILL.md", "---\nname: notes\n" + std::string(text.size() - 20, 'x') + "\n---");
    EXPECT_EQ(outcomeText(catalog.payload(id)), "SKILL_FILE_INVALID SKILL.md 的 name 或 description 无效。");
    ASSERT_TRUE(catalog.discover().ok());
    EXPECT_EQ(outcomeText(catalog.payload(id)), "SKILL_NOT_FOUND 所选 Skill 不存在。");
}

TEST(HostSkillLookup, SkillsBehindProtectedLinksAreFoundOnceTheProbeAnswers) {
    ScopedFakeClock clock;
    HomeTree tree;
    tree.addSkill(tree.home() / "Documents" / "kept", "kept");
    fs::create_directories(tree.root("cursor"));
    fs::create_symlink(tree.home() / "Documents" / "kept", tree.root("cursor") / "kept");
    Catalog catalog(tree.home(), Catalog::Options{tree.probeScript("probe", "exit 0")});
    const std::string id = Catalog::skillID(fs::canonical(tree.home() / "Documents" / "kept"));
    auto payload = catalog.payload(id);
    ASSERT_TRUE(payload.ok()) << outcomeText(payload);
    EXPECT_EQ((*payload)["source"], "cursor");
    EXPECT_TRUE(catalog.lastScanHadProtected());
}

class HostSkillResourceTest : public ::testing::Test {
protected:
    HostSkillResourceTest() {
        folder = tree.addSkill(tree.root("pi") / "tools", "tools");
        writeSkillFile(folder / "a" / "b", "inner text");
        writeSkillFile(folder / "exact.txt", std::string(Catalog::maxResourceBytes, 'e'));
        writeSkillFile(folder / "over.txt", std::string(Catalog::maxResourceBytes + 1, 'o'));
        writeSkillFile(folder / "latin1.txt", "caf\xE9");
        writeSkillFile(tree.scratch() / "secret.txt", "outside");
        fs::create_symlink(folder / "a" / "b", folder / "link-in");
        fs::create_symlink(tree.scratch() / "secret.txt", folder / "link-out");
        fs::create_symlink(tree.scratch(), folder / "folder-out");
        ::mkfifo((folder / "fifo").c_str(), 0644);
        id = Catalog::skillID(fs::canonical(folder));
    }

    HomeTree tree;
    fs::path folder;
    std::string id;
};

TEST_F(HostSkillResourceTest, PathsStayInsideTheSkillFolder) {
    Catalog catalog(tree.home());
    const std::string invalidPath = "SKILL_RESOURCE_INVALID Skill 资源路径无效。";
    const std::string notRegular = "SKILL_RESOURCE_INVALID Skill 资源必须是普通文件。";
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"a/b", "ok"},
        {"a//b", "ok"},
        {"link-in", "ok"},
        {"exact.txt", "ok"},
        {"../x", invalidPath},
        {"a/../a/b", invalidPath},
        {"/etc/hosts", invalidPath},
        {"a/./b", invalidPath},
        {"", invalidPath},
        {"//", invalidPath},
        {std::string("a\0b", 3), invalidPath},
        {std::string(513, 'x'), invalidPath},
        {"link-out", invalidPath},
        {"folder-out/secret.txt", invalidPath},
        {"a", notRegular},
        {"missing", notRegular},
        {"fifo", notRegular},
        {"over.txt", "SKILL_RESOURCE_INVALID Skill 资源不可读。"},
        {"latin1.txt", "SKILL_RESOURCE_INVALID Skill 资源必须是 UTF-8 文本。"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcomeText(catalog.readResource(id, c.path)), c.expected) << c.path;

    auto read = catalog.readResource(" " + id, "a//b");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, (Json{{"id", id},
                           {"relativePath", "a//b"},
                           {"content", "inner text"},
                           {"byteCount", 10},
                           {"contentSHA256", crypto::sha256Hex("inner text")}}));
    // 512 characters is the longest path, counted as characters, not bytes.
    const std::string longName =
        "\xE6\x96\x87/" + std::string(255, 'y') + "/" + std::string(254, 'z');  // 514 bytes, 512 characters
    writeSkillFile(folder / longName, "long");
    EXPECT_EQ(outcomeText(catalog.readResource(id, longName)), "ok");
    EXPECT_EQ(outcomeText(catalog.readResource("host-000000000000000000000000", "a/b")),
              "SKILL_NOT_FOUND 所选 Skill 不存在。");
}

// A folder on the resource's path is swapped with a link to /etc while reads
// loop: no read ever returns a file from outside the skill.
TEST_F(HostSkillResourceTest, SwappingAFolderForALinkNeverReadsOutside) {
    writeSkillFile(folder / "sub" / "passwd", "inside");
    fs::create_symlink("/etc", folder / "sub-swap");
    Catalog catalog(tree.home());
    ASSERT_TRUE(catalog.discover().ok());

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string a = (folder / "sub").string();
        const std::string b = (folder / "sub-swap").string();
        while (!stop) {
            if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    int inside = 0;
    int refused = 0;
    // At least 3,000 reads, and until the folder has been swapped while they
    // ran: on a busy machine the swapping thread may not run at first.
    const auto end = std::chrono::steady_clock::now() + kWaitBound;
    const int swapsBefore = swaps.load();
    for (int i = 0; i < 3000 || (swaps.load() == swapsBefore && std::chrono::steady_clock::now() < end); ++i) {
        auto read = catalog.readResource(id, "sub/passwd");
        if (read.ok()) {
            ASSERT_EQ((*read)["content"], "inside") << "read outside the skill at iteration " << i;
            ++inside;
        } else {
            ++refused;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(inside + refused, 0);
}

}  // namespace
}  // namespace velmora::testing
