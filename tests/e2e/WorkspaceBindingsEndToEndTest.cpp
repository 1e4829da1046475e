// The conversation bindings file of the real application when part of it is
// malformed: the application keeps the bindings it could read (the page lists
// their projects) and sets the file aside whole, so that no later save
// overwrites bytes the user may still need.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "SignedInApp.h"
#include "base/Json.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

using WorkspaceBindingsEndToEnd = SignedInAppTest;

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(WorkspaceBindingsEndToEnd, AMalformedBindingLeavesTheReadableOnesAndTheFileIsSetAside) {
    const fs::path support = home() / "data" / "Velmora";
    fs::create_directories(support);
    for (fs::path folder = support; folder != home(); folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms::owner_all);
    }
    const fs::path project = home() / "projects" / "kept";
    fs::create_directories(project);
    const Json bindings{
        {"conv-kept", {{"path", project.string()}, {"rootId", "root-kept"}, {"projectName", "Kept"}}},
        {"conv-broken", {{"path", 5}, {"rootId", "root-broken"}}},
    };
    const std::string written = bindings.dump();
    std::ofstream(support / "conversation-workspaces.json") << written;

    const Json report = runSignedIn(std::string(kAttempt) + R"JS(
  out.projects = await attempt(() => api.listWorkspaceProjects());
)JS");
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump() << "\n" << app_->log();
    const Json* projects = report["projects"].contains("ok") ? &report["projects"]["ok"]["projects"] : nullptr;
    ASSERT_TRUE(projects && projects->is_array()) << report.dump();
    ASSERT_EQ(projects->size(), 1u) << report.dump();
    EXPECT_EQ((*projects)[0]["rootId"], "root-kept") << report.dump();
    // The file as it was, under a name no save writes to.
    EXPECT_EQ(contents(support / "conversation-workspaces.json.unreadable"), written);
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
