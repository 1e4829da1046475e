// The protected-folder guard: which links lead into protected folders, and the
// probe that decides whether a walk may follow them.
#include <csignal>
#include <thread>

#include "skills/DesktopHostSkillCatalog.h"
#include "skills/SkillTestSupport.h"
#include "support/FakeClock.h"
#include "support/WaitBound.h"

namespace velmora::testing {
namespace {

using Catalog = DesktopHostSkillCatalog;

std::size_t lineCount(const fs::path& file) {
    const std::string text = readWholeFile(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(HostSkillGuard, ProtectedFoldersArePrefixesFollowedBySlash) {
    HomeTree tree;
    Catalog catalog(tree.home());
    EXPECT_EQ(catalog.protectedPrefixes().size(), 8u);
    const std::string home = tree.home().string();
    for (const std::string& path : {home + "/Documents", home + "/Documents/x/y", home + "/Library/CloudStorage/a",
                                    home + "/Desktop/../Movies/m", home + "/Pictures/"}) {
        EXPECT_TRUE(catalog.isProtectedJumpTarget(path)) << path;
    }
    for (const std::string& path : {home + "/DocumentsArchive", home + "/src/Documents", std::string(""),
                                    home + "/Library/Mobile", home}) {
        EXPECT_FALSE(catalog.isProtectedJumpTarget(path)) << path;
    }
}

TEST(HostSkillGuard, LinkChainsAreFollowedEightHopsAtMost) {
    HomeTree tree;
    const fs::path home = tree.home();
    const fs::path root = tree.root("claude");
    const fs::path elsewhere = tree.scratch() / "elsewhere";
    fs::create_directories(root);
    fs::create_directories(elsewhere);
    fs::create_directories(home / "Downloads");

    fs::create_symlink(home / "Documents" / "notes", root / "absolute");
    fs::create_symlink("../../Documents/x", root / "relative");
    fs::create_symlink(elsewhere / "hop", root / "two-hops");
    fs::create_symlink(home / "Desktop" / "y", elsewhere / "hop");
    // Its target's folder is a link into Downloads.
    fs::create_symlink(home / "Downloads", elsewhere / "downloads");
    fs::create_symlink(elsewhere / "downloads" / "y", root / "through-parent");
    fs::create_symlink(home / "src" / "skills", root / "outside");
    fs::create_directories(root / "plain-folder");
    fs::create_symlink(home / "DocumentsArchive" / "z", root / "look-alike");

    auto chain = [&](const std::string& name, int links) {
        for (int i = 0; i < links - 1; ++i) {
            fs::create_symlink(elsewhere / (name + std::to_string(i + 1)), elsewhere / (name + std::to_string(i)));
        }
        fs::create_symlink(home / "Music" / name, elsewhere / (name + std::to_string(links - 1)));
        fs::create_symlink(elsewhere / (name + "0"), root / name);
    };
    chain("eight", 7);  // the entry plus seven links: eight hops
    chain("nine", 8);   // one hop more

    Catalog catalog(tree.home());
    struct Case {
        const char* entry;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"absolute", (home / "Documents" / "notes").string()},
        {"relative", (home / "Documents" / "x").string()},
        {"two-hops", (home / "Desktop" / "y").string()},
        {"through-parent", (home / "Downloads" / "y").string()},
        {"eight", (home / "Music" / "eight").string()},
        {"nine", std::nullopt},
        {"outside", std::nullopt},
        {"plain-folder", std::nullopt},
        {"look-alike", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(catalog.protectedSymlinkTarget(root / c.entry), c.expected) << c.entry;
}

class HostSkillProbeTest : public ::testing::Test {
protected:
    HostSkillProbeTest() {
        fs::create_directories(tree.home() / "Documents" / "notes");
        tree.addSkill(tree.home() / "Documents" / "notes", "protected-notes");
        tree.addSkill(tree.root("claude") / "plain");
        fs::create_symlink(tree.home() / "Documents" / "notes", tree.root("claude") / "notes");
    }
    fs::path log() const { return tree.scratch() / "probe.log"; }
    fs::path probe(const std::string& behaviour) {
        return tree.probeScript("probe-" + std::to_string(++scripts_),
                                "echo \"$$ $*\" >> '" + log().string() + "'\n" + behaviour);
    }
    std::vector<std::string> names(Catalog& catalog) {
        auto result = catalog.discover();
        EXPECT_TRUE(result.ok());
        last = result.ok() ? *result : Json();
        std::vector<std::string> out;
        for (const Json& skill : last["skills"]) out.push_back(json::string(skill, "name").value_or(""));
        return out;
    }

    ScopedFakeClock clock;
    HomeTree tree;
    Json last;

private:
    int scripts_ = 0;
};

TEST_F(HostSkillProbeTest, AProbeThatAnswersLetsTheWalkFollowTheLink) {
    // An error exit still answers: only the time counts.
    Catalog catalog(tree.home(), Catalog::Options{probe("exit 1")});
    // Deferred entries are visited after the rest of the walk.
    EXPECT_EQ(names(catalog), (std::vector<std::string>{"plain", "protected-notes"}));
    EXPECT_EQ(last["catalog"]["complete"], true);
    EXPECT_TRUE(catalog.lastScanHadProtected());
    // The probe ran once, as "-f %m <the protected target>", with only the
    // fixed environment.
    const std::string logged = readWholeFile(log());
    EXPECT_NE(logged.find(" -f %m " + (tree.home() / "Documents" / "notes").string() + "\n"), std::string::npos)
        << logged;
    EXPECT_EQ(lineCount(log()), 1u);

    fs::path envProbe = tree.probeScript("env-probe", "env > '" + (tree.scratch() / "env.txt").string() + "'");
    Catalog second(tree.home(), Catalog::Options{envProbe});
    EXPECT_TRUE(second.canProbeProtectedWithoutBlocking((tree.home() / "Documents").string()));
    std::string env = readWholeFile(tree.scratch() / "env.txt");
    EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
    EXPECT_NE(env.find("LANG=C.UTF-8\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(HostSkillProbeTest, AProbeThatHangsIsKilledAndCoolsDown) {
    Catalog catalog(tree.home(), Catalog::Options{probe("exec sleep 30")});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(names(catalog), std::vector<std::string>{"plain"});
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.75);
    EXPECT_LT(waited, 15.0);  // not the probe's thirty seconds, however slow the machine
    EXPECT_EQ(last["catalog"]["unavailable"], true);
    EXPECT_EQ(last["catalog"]["complete"], false);
    ASSERT_EQ(lineCount(log()), 1u);
    const pid_t pid = std::stoi(readWholeFile(log()));
    // Killed and reaped: the id soon names no process.
    const auto until = std::chrono::steady_clock::now() + kWaitBound;
    bool gone = false;
    while (!(gone = ::kill(pid, 0) != 0) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);

    // Within the cool-down no process is started.
    clock.advance(4.9);
    EXPECT_EQ(names(catalog), std::vector<std::string>{"plain"});
    EXPECT_EQ(lineCount(log()), 1u);
    clock.advance(0.2);
    EXPECT_EQ(names(catalog), std::vector<std::string>{"plain"});
    EXPECT_EQ(lineCount(log()), 2u);
}

TEST_F(HostSkillProbeTest, AProbeThatCannotStartStartsNoCoolDown) {
    const fs::path later = tree.scratch() / "installed-later";
    Catalog catalog(tree.home(), Catalog::Options{later});
    EXPECT_FALSE(catalog.canProbeProtectedWithoutBlocking((tree.home() / "Documents").string()));
    tree.probeScript("installed-later", "exit 0");
    EXPECT_TRUE(catalog.canProbeProtectedWithoutBlocking((tree.home() / "Documents").string()));
}

}  // namespace
}  // namespace velmora::testing
