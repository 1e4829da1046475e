/*
 * Drives a login item against a real temporary folder and checks what lands on disk: turning it on
 * writes a desktop entry file, turning it off removes that file, and the status is read from the
 * snapshot that each step returns. Every test builds its own folder or needs none, so nothing
 * carries over between them. One test leaves the item aside and checks the quoting of the program
 * path alone. The last one checks that two unrelated causes of failure come out as the same error
 * code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/TempDir.h"
#include "app/DesktopLoginItem.h"
#include "base/DesktopEntry.h"
#include "base/PrivateFiles.h"
#include "support/StoreFileFaults.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

// A snapshot without a status gives an empty string, which equals neither expected word, so the
// comparison fails and shows it.
std::string status(const Json& snapshot) { return snapshot.value("status", ""); }

TEST(DesktopLoginItem, EnableWritesAnAutostartEntryAndDisableRemovesIt) {
    testing::TempDir dir;
    // The second argument plus `.desktop` is the file name, so an id that already ends that way
    // gives `app.velmora.desktop.desktop`.
    DesktopLoginItem item(dir / "autostart", "app.velmora.desktop", "/opt/Velmora.app/velmora-desktop", "Velmora");
    EXPECT_EQ(status(item.snapshot()), "disabled");

    auto enabled = item.setEnabled(true);
    ASSERT_TRUE(enabled.ok());
    EXPECT_EQ(status(*enabled), "enabled");
    auto text = files::readBounded(dir / "autostart" / "app.velmora.desktop.desktop", 65536);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("[Desktop Entry]\n"), std::string::npos);
    // The newlines on both sides pin the whole line: a plain path gets no quotes and nothing
    // follows it.
    EXPECT_NE(text->find("\nExec=/opt/Velmora.app/velmora-desktop\n"), std::string::npos);
    EXPECT_NE(text->find("\nName=Velmora\n"), std::string::npos);

    auto disabled = item.setEnabled(false);
    ASSERT_TRUE(disabled.ok());
    EXPECT_EQ(status(*disabled), "disabled");
    EXPECT_FALSE(fs::exists(item.entryPath()));
}

// The temporary files of writes of the entry cut off by a killed process go
// with the next change, whichever it is; nothing else beside the entry does.
TEST(DesktopLoginItem, EveryChangeRemovesTheLeftoversOfCutOffWritesOfTheEntry) {
    // Each direction gets a fresh folder; with a shared one, the first pass would clean up for the
    // second.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabling" : "disabling");
        testing::TempDir dir;
        DesktopLoginItem item(dir / "autostart", "app.velmora.desktop", "/opt/v/velmora-desktop", "Velmora");
        const testing::StoreLeftovers leftovers(dir / "autostart", "app.velmora.desktop.desktop");
        ASSERT_TRUE(item.setEnabled(enabled).ok());
        leftovers.expectOnlyLeftoversRemoved();
    }
}

TEST(DesktopLoginItem, DisablingANeverRegisteredItemTouchesNothing) {
    testing::TempDir dir;
    DesktopLoginItem item(dir / "autostart", "app.velmora.desktop", "/opt/v/velmora-desktop", "Velmora");
    auto result = item.setEnabled(false);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(status(*result), "disabled");
    // Disabling must not create the folder on the way to finding that there is nothing to remove.
    EXPECT_FALSE(fs::exists(dir / "autostart"));
}

TEST(DesktopLoginItem, AnEntrySwitchedOffByTheDesktopReportsDisabled) {
    testing::TempDir dir;
    DesktopLoginItem item(dir / "autostart", "id", "/opt/v/app", "V");
    // The file and its Exec line are in place, so a check for existence alone would wrongly report
    // enabled.
    dir.write("autostart/id.desktop", "[Desktop Entry]\nType=Application\nExec=/opt/v/app\nHidden=true\n");
    EXPECT_EQ(status(item.snapshot()), "disabled");
    // The second way to switch an entry off, written without Hidden so that this key alone has to
    // be enough.
    dir.write("autostart/id.desktop", "[Desktop Entry]\nExec=/opt/v/app\nX-GNOME-Autostart-enabled=false\n");
    EXPECT_EQ(status(item.snapshot()), "disabled");
    // Disabling a registered but switched-off entry removes it.
    ASSERT_TRUE(item.setEnabled(false).ok());
    EXPECT_FALSE(fs::exists(item.entryPath()));
}

TEST(DesktopLoginItem, ExecArgumentsAreQuotedSoThePathStaysOneArgument) {
    struct Case {
        const char* path;
        // Empty when the path cannot be written as an Exec argument at all.
        std::optional<std::string> exec;
    };
    // Escaping happens twice: quoting puts one backslash before `$`, then the escaping of string
    // values doubles it, so `/opt/a$b/app` ends up in the file as `"/opt/a\\$b/app"`. A percent
    // sign would start a field code and is doubled, which needs no quotes.
    const Case cases[] = {
        {"/opt/v/app", "/opt/v/app"},
        {"/opt/My App/app", "\"/opt/My App/app\""},
        {"/opt/a$b/app", "\"/opt/a\\\\$b/app\""},
        {"/opt/a\"b/app", "\"/opt/a\\\\\"b/app\""},
        {"/opt/a`b;rm/app", "\"/opt/a\\\\`b;rm/app\""},
        {"/opt/100%/app", "/opt/100%%/app"},
        {"/opt/a\nb/app", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(desktop_entry::execArgument(c.path), c.exec);
    }
}

TEST(DesktopLoginItem, FailuresBecomeTheOneLoginItemError) {
    testing::TempDir dir;
    // A file in the folder's place makes the write fail whatever rights the tests run with, even
    // as root.
    dir.write("autostart", "a file where the folder should be");
    DesktopLoginItem item(dir / "autostart", "id", "/opt/v/app", "V");
    auto result = item.setEnabled(true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "LOGIN_ITEM_FAILED");
    EXPECT_EQ(result.error().message, "The login item could not be updated.");

    // Nothing blocks this folder; the failure comes from the newline in the program path, which
    // has no Exec form.
    DesktopLoginItem unwritable(dir / "ok", "id", "/opt/a\nb", "V");
    EXPECT_EQ(unwritable.setEnabled(true).error().code, "LOGIN_ITEM_FAILED");
}

}  // namespace
}  // namespace velmora::app
