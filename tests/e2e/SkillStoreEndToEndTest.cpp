// The imported-skill store of the real application when its index cannot be
// trusted (group-readable after a restore from a backup): the application
// starts and loads its page, the skill methods answer why the store is
// unavailable, and the rest of the application works.
#include <filesystem>
#include <fstream>
#include <string>

#include "SignedInApp.h"
#include "base/Json.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

using SkillStoreEndToEnd = SignedInAppTest;

TEST_F(SkillStoreEndToEnd, AnIndexWithTheWrongModeTakesOnlyTheSkillsOutOfService) {
    const fs::path skills = home() / "data" / "Velmora" / "desktop-agent" / "skills";
    fs::create_directories(skills);
    for (fs::path folder = skills; folder != home(); folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms::owner_all);
    }
    std::ofstream(skills / "index.json") << R"({"records":[]})";
    fs::permissions(skills / "index.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);

    const Json report = runSignedIn(std::string(kAttempt) + R"JS(
  out.listed = await attempt(() => api.listSkills());
  out.installed = await attempt(() => api.installCatalogSkill({ content: '---\nname: notes\ndescription: Notes.\n---\nBody' }));
  out.imported = await attempt(() => api.importSkill());
  out.hostSkills = await attempt(() => api.discoverHostSkills());
  out.mode = await attempt(() => api.getToolPermissionMode({}));
)JS");
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump() << "\n" << app_->log();
    const Json unavailable{{"code", "SKILL_STORE_CORRUPT"}, {"message", "Skill 索引不可读。"}};
    for (const char* method : {"listed", "installed", "imported"}) {
        EXPECT_EQ(report[method], unavailable) << method << ": " << report.dump();
    }
    EXPECT_TRUE(report["hostSkills"].contains("ok")) << report.dump();
    EXPECT_TRUE(report["mode"].contains("ok")) << report.dump();
    // Nothing was rewritten: the file is the user's to put right.
    EXPECT_EQ(fs::status(skills / "index.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
