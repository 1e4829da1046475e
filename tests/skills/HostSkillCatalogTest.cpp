// Host skill discovery on built home trees: order, limits, depth, links,
// duplicates, sizes, permission failures and hostile trees.
#include <chrono>
#include <cstring>

#include <grp.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "base/Crypto.h"
#include "skills/DesktopHostSkillCatalog.h"
#include "skills/SkillTestSupport.h"

namespace velmora::testing {
namespace {

using Catalog = DesktopHostSkillCatalog;

std::vector<std::string> namesOf(const Json& discovered) {
    std::vector<std::string> names;
    // A skill without a string name shows up as "?", so it keeps its place and an order comparison
    // fails where it stands.
    for (const Json& skill : discovered["skills"]) names.push_back(json::string(skill, "name").value_or("?"));
    return names;
}

Json discovered(Catalog& catalog) {
    auto result = catalog.discover();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result.ok() ? *result : Json();
}

TEST(HostSkillCatalog, EmptyHomeIsACompleteEmptyCatalog) {
    HomeTree tree;
    Catalog catalog(tree.home());
    EXPECT_EQ(discovered(catalog), (Json{{"skills", Json::array()},
                                         {"catalog", Json{{"limit", 128},
                                                          {"returned", 0},
                                                          {"totalFound", 0},
                                                          {"complete", true},
                                                          {"truncated", false}}}}));
}

// The roots are filled in another order than the walk takes: pi, codex, cursor, claude. Within a
// root each folder is followed by what lies below it, so alpha, inner and deep all come before
// beta.
TEST(HostSkillCatalog, WalksRootsInOrderByNameDepthFirst) {
    HomeTree tree;
    tree.addSkill(tree.root("claude") / "zeta");
    tree.addSkill(tree.root("pi") / "beta");
    tree.addSkill(tree.root("pi") / "alpha");
    tree.addSkill(tree.root("pi") / "alpha" / "inner");         // a skill inside a skill
    tree.addSkill(tree.root("pi") / "alpha" / "inner" / "deep");  // the third level
    tree.addSkill(tree.root("pi") / "alpha" / "inner" / "deep" / "deeper");  // too deep
    tree.addSkill(tree.root("pi") / "gamma" / "x" / "y" / "z");   // too deep
    tree.addSkill(tree.root("pi") / ".hidden");
    tree.addSkill(tree.root("pi") / "group" / ".git");
    writeSkillFile(tree.root("pi") / "SKILL.md", skillText("root-level"));
    writeSkillFile(tree.root("pi") / "notes.txt", "plain file");
    tree.addSkill(tree.root("cursor") / "Zebra", "upper-first");  // "Z" sorts before "a"
    tree.addSkill(tree.root("cursor") / "apple");
    tree.addSkill(tree.root("codex") / "b\xC3\xA9ta", "accented");  // é after every ASCII letter
    // Folder names decide the order, not skill names: bz comes before béta because byte 7A is less
    // than C3, although "accented" would sort before "plain-bz".
    tree.addSkill(tree.root("codex") / "bz", "plain-bz");

    Catalog catalog(tree.home());
    Json result = discovered(catalog);
    EXPECT_EQ(namesOf(result), (std::vector<std::string>{"alpha", "inner", "deep", "beta", "plain-bz", "accented",
                                                         "upper-first", "apple", "zeta"}));
    const Json& first = result["skills"][0];
    const fs::path canonical = fs::canonical(tree.root("pi") / "alpha");
    EXPECT_EQ(first, (Json{{"id", Catalog::skillID(canonical)},
                           {"name", "alpha"},
                           {"description", "Does things."},
                           {"source", "pi"},
                           {"origin", "host"},
                           {"byteCount", skillText("alpha").size()}}));
    // Five characters of "host-" and 24 hex digits make 29. The hash is of the canonical path,
    // with links resolved, so the id is the same whichever way the folder is reached.
    EXPECT_EQ(json::string(first, "id")->size(), 29u);
    EXPECT_EQ(*json::string(first, "id"), "host-" + crypto::sha256Hex(canonical.string()).substr(0, 24));
    EXPECT_EQ(result["catalog"]["complete"], true);
}

TEST(HostSkillCatalog, StopsOneRecordPastTheWindow) {
    HomeTree tree;
    // Four-digit numbers make byte order and numeric order agree: s1000 to s1128, so the 128th is
    // s1127.
    for (int i = 0; i < 129; ++i) tree.addSkill(tree.root("agents") / ("s" + std::to_string(1000 + i)));
    // claude is walked after agents. A total of 129 and not 130 shows that the walk ends at the
    // first record past the limit and does not go on to this one.
    tree.addSkill(tree.root("claude") / "later");
    Catalog catalog(tree.home());
    Json result = discovered(catalog);
    EXPECT_EQ(result["catalog"], (Json{{"limit", 128},
                                       {"returned", 128},
                                       {"totalFound", 129},
                                       {"complete", false},
                                       {"truncated", true}}));
    ASSERT_EQ(result["skills"].size(), 128u);
    EXPECT_EQ(result["skills"][127]["name"], "s1127");
    EXPECT_EQ(catalog.cachedRecords().size(), 128u);
}

TEST(HostSkillCatalog, OneRecordPerCanonicalFolderAndConflictsByName) {
    HomeTree tree;
    tree.addSkill(tree.root("pi") / "review");
    tree.addSkill(tree.root("agents") / "review-copy", "review");  // same name, other folder
    fs::create_directories(tree.root("claude"));
    fs::create_symlink(tree.root("pi") / "review", tree.root("claude") / "again");  // same folder by a link
    Catalog catalog(tree.home());
    Json result = discovered(catalog);
    // Two folders sharing a name both stay listed, and the name is reported as a conflict. The
    // link in claude adds no third record, as it resolves to the folder already found in pi.
    ASSERT_EQ(result["skills"].size(), 2u);
    EXPECT_EQ(result["skills"][0]["source"], "pi");
    EXPECT_EQ(result["skills"][1]["source"], "agents");
    EXPECT_EQ(catalog.nameConflicts(), std::set<std::string>{"review"});

    // Met first through the link, the folder keeps its id.
    HomeTree other;
    other.addSkill(other.root("claude") / "review");
    fs::create_directories(other.root("pi"));
    // pi is walked before claude, so the folder is found through the link and takes the source pi,
    // while its id still comes from the real path under claude.
    fs::create_symlink(other.root("claude") / "review", other.root("pi") / "linked");
    Catalog second(other.home());
    Json linked = discovered(second);
    ASSERT_EQ(linked["skills"].size(), 1u);
    EXPECT_EQ(linked["skills"][0]["source"], "pi");
    EXPECT_EQ(linked["skills"][0]["id"], Catalog::skillID(fs::canonical(other.root("claude") / "review")));
}

TEST(HostSkillCatalog, OnlyPlainSmallValidFilesAreSkills) {
    HomeTree tree;
    const fs::path root = tree.root("codex");
    const std::string head = skillText("exact");
    // Padded to exactly maxSkillBytes, which is still accepted. The next file has that much
    // padding after its head and so is over the limit by the head's length.
    writeSkillFile(root / "exact" / "SKILL.md", head + std::string(Catalog::maxSkillBytes - head.size(), 'x'));
    writeSkillFile(root / "over" / "SKILL.md", skillText("over") + std::string(Catalog::maxSkillBytes, 'x'));
    writeSkillFile(root / "empty" / "SKILL.md", "");
    // E9 on its own is not valid UTF-8, and the whole file is refused rather than the one byte
    // replaced.
    writeSkillFile(root / "latin1" / "SKILL.md", skillText("latin", "caf\xE9"));
    writeSkillFile(root / "broken" / "SKILL.md", "no front matter");
    tree.addSkill(root / "target");
    fs::create_directories(root / "linked-file");
    // The link leads to a valid file but is not followed; otherwise "target" would be listed
    // twice.
    fs::create_symlink(root / "target" / "SKILL.md", root / "linked-file" / "SKILL.md");
    fs::create_directories(root / "fifo");
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain blocking open of
    // this SKILL.md would hang the test.
    ASSERT_EQ(::mkfifo((root / "fifo" / "SKILL.md").c_str(), 0644), 0);
    fs::create_directories(root / "socket");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (root / "socket" / "SKILL.md").string();
    // bind needs the path and its terminator to fit sun_path. With a longer path the socket is not
    // made and the folder just holds no SKILL.md, which leaves the expected result the same.
    const bool haveSocket = socketPath.size() < sizeof address.sun_path;
    if (haveSocket) {
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    fs::create_directories(root / "folder" / "SKILL.md");

    Catalog catalog(tree.home());
    Json result = discovered(catalog);
    ::close(sock);
    EXPECT_EQ(namesOf(result), (std::vector<std::string>{"exact", "target"}));
    EXPECT_EQ(result["skills"][0]["byteCount"], Catalog::maxSkillBytes);
    EXPECT_EQ(result["catalog"]["complete"], true);  // none of these is a permission failure
}

// Trees built to waste time or break a walk: every one ends quickly.
TEST(HostSkillCatalog, HostileTreesEndInBoundedTime) {
    HomeTree tree;
    const fs::path root = tree.root("claude");
    fs::create_directories(root / "loop");
    fs::create_symlink(root, root / "loop" / "back");  // a cycle
    fs::create_symlink("self", root / "self");         // a link to itself
    for (int i = 0; i < 9; ++i) {
        // c0 leads to c1 and so on up to c8, which leads to the real folder c9, made below.
        // Relative targets resolve from the link's own folder, and a link may be made before its
        // target.
        fs::create_symlink("c" + std::to_string(i + 1), root / ("c" + std::to_string(i)));
    }
    tree.addSkill(root / "c9" / "end", "chained");     // nine hops to reach it
    std::string newline = "new\nline";
    tree.addSkill(root / newline, "newline-name");
    tree.addSkill(root / "bad\xFF\xFEutf8", "bad-utf8-name");
    // Ten thousand entries in one folder, each a link the walk must look at
    // (links cost the walk the most and the file system the least).
    fs::create_directories(root / "wide");
    for (int i = 0; i < 10'000; ++i) {
        ::symlink(("nowhere-" + std::to_string(i)).c_str(), (root / "wide" / ("d" + std::to_string(i))).c_str());
    }
    // Sorts after every "d" entry, so finding it shows that the walk got through the whole folder.
    tree.addSkill(root / "wide" / "z-last", "wide-last");
    fs::create_directories(tree.home() / ".agents");
    fs::create_symlink("/", tree.root("agents"));  // a whole root pointing at "/"

    Catalog catalog(tree.home());
    const auto start = std::chrono::steady_clock::now();
    Json result = discovered(catalog);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 20.0);
    const auto names = namesOf(result);
    // Checked by name and not as a full list, because the link to "/" may let in whatever the
    // machine itself holds near its root.
    for (const char* name : {"chained", "newline-name", "bad-utf8-name", "wide-last"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

// The discovery of `tree`'s home as JSON text, run as a user whom file modes
// bind: as root, in a child process under "nobody".
std::string discoverAsOrdinaryUser(const HomeTree& tree) {
    // "error" and the other failure texts below are not JSON, so the caller's parse fails and
    // prints them.
    auto scan = [&]() -> std::string {
        Catalog catalog(tree.home());
        auto result = catalog.discover();
        return result.ok() ? json::write(*result).value_or("") : "error";
    };
    if (::getuid() != 0) return scan();
    // Everything on the way must be open to the other user.
    for (fs::path p = tree.home(); p != tree.scratch().parent_path(); p = p.parent_path()) {
        // Adds read and enter for group and others and keeps the rest: 0700 becomes 0755. The loop
        // goes from the home up to and including the scratch folder.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        ::chmod(p.c_str(), (st.st_mode & 07777) | 0055);
    }
    std::error_code ec;
    // The cases lock with owner bits, such as 0300, so the new user has to own the tree. lchown
    // changes a link itself, not what it points to.
    for (auto it = fs::recursive_directory_iterator(tree.scratch(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        ::lchown(it->path().c_str(), 65534, 65534);
    }
    ::lchown(tree.scratch().c_str(), 65534, 65534);
    int channel[2];
    if (::pipe(channel) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(channel[0]);
        // The order matters: after setresuid the process has no right left to change its groups.
        // Setting the real, effective and saved ids leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        // The child leaves by _exit; returning would run the remaining tests a second time in this
        // process.
        const std::string out = scan();
        (void)!::write(channel[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    // With the parent's write end closed, read gives 0 once the child ends. Reading comes before
    // waitpid because a child blocked on a full pipe would never exit.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child could not become another user";
    return text;
}

// Permission failures mark the catalog unavailable while the rest is listed.
TEST(HostSkillCatalog, UnreadableLocationsMakeTheCatalogUnavailable) {
    struct Case {
        const char* what;
        std::function<void(HomeTree&)> lock;
    };
    const Case cases[] = {
        {"a skill folder that cannot be entered",
         [](HomeTree& t) { ::chmod(t.addSkill(t.root("pi") / "locked").c_str(), 0); }},
        {"a SKILL.md that cannot be read",
         [](HomeTree& t) { ::chmod((t.addSkill(t.root("pi") / "unread") / "SKILL.md").c_str(), 0); }},
        {"a root that cannot be listed",
         [](HomeTree& t) {
             // 0300 lets the owner enter and write but not list, so "behind" is never seen and
             // does not count in totalFound.
             t.addSkill(t.root("agents") / "behind");
             ::chmod(t.root("agents").c_str(), 0300);
         }},
        {"a folder below a skill that cannot be listed",
         [](HomeTree& t) {
             t.addSkill(t.root("claude") / "outer" / "inner");
             ::chmod((t.root("claude") / "outer").c_str(), 0300);
         }},
    };
    for (const Case& c : cases) {
        HomeTree tree;
        tree.addSkill(tree.root("pi") / "fine");
        c.lock(tree);
        const std::string text = discoverAsOrdinaryUser(tree);
        auto result = json::parse(text);
        ASSERT_TRUE(result.has_value()) << c.what << ": " << text;
        EXPECT_EQ(namesOf(*result), std::vector<std::string>{"fine"}) << c.what;
        // Nothing came near the limit of 128, yet truncated is true: here it goes with complete
        // being false. totalFound counts just what could be read.
        EXPECT_EQ((*result)["catalog"], (Json{{"limit", 128},
                                              {"returned", 1},
                                              {"totalFound", 1},
                                              {"complete", false},
                                              {"truncated", true},
                                              {"unavailable", true}}))
            << c.what;
    }
}

}  // namespace
}  // namespace velmora::testing
