// The menu bar of the shell window on GTK, in this process, on the test's
// display: opening and closing one of its menus is told to the tracking
// handler (what is drawn over the window steps aside meanwhile). Skipped
// without a display.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/GtkTestSupport.h"
#include "platform/linux/GtkWidgets.h"
#include "platform/linux/LinuxShell.h"
#include "platform/linux/LinuxWebView.h"
#include "support/TempDir.h"

namespace velmora::platform {
namespace {

// Walks the widget tree depth first and appends each popover in sibling order, so with one menu
// bar the first entry is the leftmost menu's. It does not look inside a popover, which keeps a
// menu's nested popovers out of the count. The pointers are borrowed from the tree, and `found` is
// not cleared first.
void collectPopovers(GtkWidget* widget, std::vector<GtkPopover*>& found) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_POPOVER(child)) {
            found.push_back(GTK_POPOVER(child));
            continue;
        }
        collectPopovers(child, found);
    }
}

class LinuxMenuBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp, but googletest still calls TearDown, which is why TearDown
        // checks `main_` and `app_` for null.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
        temp_.emplace();
        // GLib keeps these directories after it first looks them up, so they are set before GTK
        // starts.
        setenv("XDG_DATA_HOME", (temp_->path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (temp_->path() / "cache").c_str(), 1);
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the display " << std::getenv("DISPLAY");
        // NON_UNIQUE keeps the application from handing over to another running instance with the
        // same id.
        app_ = gtk_application_new("app.velmora.menutest", G_APPLICATION_NON_UNIQUE);
        ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
        // GLib holds no reference of its own to the default application, so TearDown clears the
        // default before it drops `app_`.
        g_application_set_default(G_APPLICATION(app_));
        factory_ = std::make_unique<LinuxWebViewFactory>(VELMORA_WEBEXT_DIR);
        configuration_ = factory_->makeConfiguration();
        view_ = factory_->makeWebView(*configuration_);
        main_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(main_, 600, 400);
        gtk_window_set_child(main_, widgetOfWebView(*view_));
        shellWindow_ = makeLinuxShellWindow(*view_, Size{600, 400});
        ASSERT_TRUE(shellWindow_);
        gtk_window_present(main_);
        // The callback reads `view_` at each call, so it gives null once the view has been reset.
        menuBar_ = makeLinuxMenuBar([this]() -> WebView* { return view_.get(); });
    }

    void TearDown() override {
        // The menu bar goes first because its callback captures the fixture and reads `view_`, and
        // the window goes after the objects built around its content.
        menuBar_.reset();
        shellWindow_.reset();
        view_.reset();
        if (main_) gtk_window_destroy(main_);
        // The condition never holds, so this spins for its whole time and lets GTK finish pending
        // work on the destroyed window.
        spinMainContextUntil([] { return false; }, std::chrono::milliseconds(50));
        if (app_) {
            g_application_set_default(nullptr);
            g_object_unref(app_);
        }
        temp_.reset();
    }

    std::optional<testing::TempDir> temp_;
    GtkApplication* app_ = nullptr;
    std::unique_ptr<LinuxWebViewFactory> factory_;
    std::unique_ptr<WebViewConfiguration> configuration_;
    std::shared_ptr<WebView> view_;
    GtkWindow* main_ = nullptr;
    std::unique_ptr<ShellWindow> shellWindow_;
    std::unique_ptr<MenuBar> menuBar_;
};

TEST_F(LinuxMenuBarTest, OpeningAndClosingAMenuIsTold) {
    std::vector<bool> told;
    menuBar_->setTrackingHandler([&](bool opened) { told.push_back(opened); });
    MenuItem file;
    file.kind = MenuItem::Kind::Submenu;
    file.title = "File";
    MenuItem quit;
    quit.title = "Quit";
    quit.action = "menutest-quit";
    file.children = {quit};
    // Copied after `file` has its child, so `edit` starts as a submenu with one item and needs
    // just new titles and a new action.
    MenuItem edit = file;
    edit.title = "Edit";
    edit.children[0].title = "Undo";
    edit.children[0].action = "menutest-undo";
    menuBar_->install({file, edit}, [](const std::string&) {});

    std::vector<GtkPopover*> menus;
    collectPopovers(GTK_WIDGET(main_), menus);
    // Two are needed because the second menu is opened below; further popovers in the window do no
    // harm.
    ASSERT_GE(menus.size(), 2u);
    gtk_popover_popup(menus[0]);
    // The handler may be called from the main loop after the popup call returns, so the test spins
    // until the first entry arrives.
    ASSERT_TRUE(spinMainContextUntil([&] { return !told.empty(); })) << "no word of the open menu";
    EXPECT_EQ(told, std::vector<bool>{true});
    gtk_popover_popdown(menus[0]);
    ASSERT_TRUE(spinMainContextUntil([&] { return told.size() == 2; }));
    // Comparing the whole list checks the order as well as the count: one true for opening, then
    // one false for closing.
    EXPECT_EQ(told, (std::vector<bool>{true, false}));

    // Without a handler nothing is told.
    menuBar_->setTrackingHandler(nullptr);
    gtk_popover_popup(menus[1]);
    // Silence has no event to wait for, so the loop runs for a fixed time in which a report could
    // arrive.
    spinMainContextUntil([] { return false; }, std::chrono::milliseconds(200));
    gtk_popover_popdown(menus[1]);
    EXPECT_EQ(told.size(), 2u);
}

}  // namespace
}  // namespace velmora::platform
