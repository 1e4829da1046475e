// Tool permissions in the real application under Xvfb, signed in against the
// stand-in account service: choosing full access asks in a GTK sheet modal
// for the main window, and the user's "允许并记住" (its second button, reached
// with the keyboard as a user would) resolves the page's request with the new
// descriptor after the change event.
//
// The sheet is found by its title and answered through the X server; the
// test takes the keyboard focus, so it runs alone.
#include <chrono>
#include <string>

#include "SignedInApp.h"
#include "base/Json.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;

using PermissionsEndToEnd = SignedInAppTest;

TEST_F(PermissionsEndToEnd, FullAccessIsConfirmedInAGtkSheetModalForTheMainWindow) {
    start({{"index.html", page(signInScript() + R"JS(
const changes = [];
window.addEventListener('velmora:desktop-agent-event', (event) => {
  if (event.detail && event.detail.kind === 'tool_permission_changed') changes.push(event.detail);
});
run(async () => {
  const out = {};
  out.signIn = await signIn();
  out.before = await api.getToolPermissionMode({});
  out.set = await api.setToolPermissionMode({ mode: 'full', conversationId: 'conversation-1' });
  out.changes = changes;
  out.after = await api.getToolPermission();
  await report(out);
});
)JS")}},
          accountBundleFiles());

    const std::string sheet = awaitVisibleWindow("开启完全访问权限？");
    ASSERT_FALSE(sheet.empty()) << app_->log();
    const std::string main = awaitVisibleWindow("Velmora");
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(transientFor(sheet), main) << "the sheet belongs to the main window";

    // Focus starts on "取消"; the next button is "允许并记住".
    focusWindow(sheet);
    runCommand({"xdotool", "key", "--clearmodifiers", "Tab", "Return"});

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["before"]["mode"], "ask");
    const Json& set = report["set"];
    EXPECT_EQ(set["mode"], "full") << report.dump();
    EXPECT_EQ(set["scope"], "local-computer");
    EXPECT_EQ(set["queltAuthorized"], true);
    EXPECT_EQ(set["rootId"], nullptr);
    EXPECT_EQ(set["conversationId"], "conversation-1");
    ASSERT_EQ(report["changes"].size(), 1u) << report.dump();
    const Json& change = report["changes"][0];
    EXPECT_EQ(change["mode"], "full");
    EXPECT_EQ(change["permissionMode"], "full");
    EXPECT_EQ(change["conversationId"], "conversation-1");
    EXPECT_EQ(change["generation"], set["generation"]);
    EXPECT_EQ(report["after"]["mode"], "full");
    EXPECT_TRUE(awaitWindowGone(sheet, left())) << "the sheet is gone";
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
