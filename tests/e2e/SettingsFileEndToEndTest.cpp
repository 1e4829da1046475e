// The signed-in application started with its settings file damaged in each
// way in turn: moved aside under a new name beside it (its bytes kept, a link
// moved as a link, never followed), said once in the status the page reads,
// the defaults in force, and a later change saved in a new settings file that
// the next start reads. An empty file is empty settings and stays where it
// is. One start per damage and one restart at the end, which also finds
// what writes cut off before their rename left behind (the stores' own
// temporary files) and removes it, and only it.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "SignedInApp.h"
#include "base/Json.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

// Every start runs this page: what the status says of the settings file, the
// automatic-update setting, and, when it is off (the defaults), the change
// that turns it on.
constexpr char kSettingsPage[] = R"JS(
const status = await attempt(() => api.runtimeStatus());
out.notice = status.ok ? status.ok.settingsNotice : status;
const updates = await attempt(() => api.getUpdateStatus());
out.automaticUpdates = updates.ok ? updates.ok.automaticUpdates : updates;
if (out.automaticUpdates === false) {
  out.saved = await attempt(() => api.setUpdatePreferences({ automaticUpdates: true }));
}
)JS";

using SettingsFileEndToEnd = SignedInAppTest;

TEST_F(SettingsFileEndToEnd, ADamagedSettingsFileIsSetAsideAndSavingGoesOn) {
    const fs::path folder = home() / "config" / "app.velmora.desktop";
    const fs::path file = folder / "defaults.json";
    const fs::path elsewhere = home() / "elsewhere.json";
    const std::string linked = R"({"VelmoraUpdateAutomaticDownloads":true})";
    struct Damage {
        const char* name;
        std::function<void()> make;
        bool setAside;  // an empty file is empty settings
    };
    const Damage damages[] = {
        {"0 bytes", [&] { std::ofstream(file, std::ios::trunc); }, false},
        {"garbage", [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("\x01\xfe{oops", 7); },
         true},
        {"JSON of the wrong type",
         [&] { std::ofstream(file, std::ios::trunc) << R"(["VelmoraUpdateAutomaticDownloads",true])"; }, true},
        {"a folder",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
             std::ofstream(file / "inside") << "kept";
         },
         true},
        {"a link to another file",
         [&] {
             std::ofstream(elsewhere, std::ios::trunc) << linked;
             fs::remove(file);
             fs::create_symlink(elsewhere, file);
         },
         true},
    };

    const fs::path executable =
        makeBundle({{"index.html", signedInPage(std::string(kAttempt) + kSettingsPage)}}, accountBundleFiles());
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // One start per damage, and one restart at the end: each start finds the
    // file the one before saved, damages it first, and saves anew.
    struct Kept {
        std::string name;
        fs::file_type kind;
        std::string bytes;
    };
    std::vector<Kept> kept;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.make();
        const auto kind = fs::symlink_status(file).type();
        const std::string damaged = kind == fs::file_type::regular ? readFile(file) : "";

        // Started with the damage: the defaults, and the notice when the file
        // was set aside.
        launch(executable);
        const Json started = awaitReport();
        ASSERT_EQ(started.value("signIn", Json::object()).value("authenticated", false), true)
            << started.dump() << "\n" << app_->log();
        EXPECT_EQ(started.value("automaticUpdates", Json()), false) << started.dump();
        EXPECT_TRUE(started.value("saved", Json::object()).contains("ok"))
            << "a change after the damage is saved: " << started.dump();
        const Json notice = started.value("notice", Json("absent"));
        if (damage.setAside) {
            ASSERT_TRUE(notice.is_object()) << started.dump();
            EXPECT_EQ(notice.value("code", ""), "SETTINGS_FILE_SET_ASIDE") << started.dump();
            const std::string setAsideAs = notice.value("setAsideAs", "");
            EXPECT_EQ(setAsideAs.rfind("defaults.json.unreadable", 0), 0u) << started.dump();
            kept.push_back({setAsideAs, kind, damaged});
        } else {
            EXPECT_TRUE(notice.is_null()) << started.dump();
        }
        ASSERT_TRUE(quitApp());

        // The change is in a settings file of its own, as the next start
        // reads it.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        const auto saved = json::parse(readFile(file));
        ASSERT_TRUE(saved && saved->is_object()) << readFile(file);
        EXPECT_EQ(json::boolean(*saved, "VelmoraUpdateAutomaticDownloads"), true) << readFile(file);
    }

    // Writes of both stores killed before their rename, and files that only
    // look alike.
    const fs::path data = home() / "data" / "Velmora";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path leftovers[] = {folder / ".defaults.json.tmp-0123456789abcdef",
                                  data / ".conversation-workspaces.json.tmp-fedcba9876543210"};
    const fs::path lookAlikes[] = {folder / ".defaults.json.tmp-notmine", folder / "defaults.json.tmp-0123456789abcdef",
                                   data / ".other.json.tmp-0123456789abcdef"};
    for (const fs::path& file : leftovers) std::ofstream(file) << R"({"VelmoraUpdateAutomat)";
    for (const fs::path& file : lookAlikes) std::ofstream(file) << "kept";

    // Restarted: the last change is there, nothing more is said, and every
    // damaged file is still kept as it was found, under its new name; what
    // the link named was neither read nor written. The leftovers are gone.
    launch(executable);
    const Json restarted = awaitReport();
    EXPECT_EQ(restarted.value("automaticUpdates", Json()), true) << restarted.dump() << "\n" << app_->log();
    EXPECT_TRUE(restarted.value("notice", Json("absent")).is_null()) << restarted.dump();
    ASSERT_TRUE(quitApp());
    ASSERT_EQ(kept.size(), 4u);
    for (const Kept& aside : kept) {
        SCOPED_TRACE(aside.name);
        const fs::path path = folder / aside.name;
        EXPECT_EQ(fs::symlink_status(path).type(), aside.kind);
        if (aside.kind == fs::file_type::regular) {
            EXPECT_EQ(readFile(path), aside.bytes);
        } else if (aside.kind == fs::file_type::symlink) {
            EXPECT_EQ(fs::read_symlink(path), elsewhere);
        } else {
            EXPECT_EQ(readFile(path / "inside"), "kept");
        }
    }
    EXPECT_EQ(readFile(elsewhere), linked);
    for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const fs::path& file : lookAlikes) EXPECT_EQ(readFile(file), "kept") << file;
}

}  // namespace
}  // namespace velmora::e2e
