// The GTK open panel behind the file-panel port, in this process, on the
// test's display: its title, accept label and filters come from the options,
// and its answer reaches the completion. Skipped without a display.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/GtkTestSupport.h"
#include "platform/linux/LinuxShell.h"
#include "support/TempDir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// The tests drive the panel through GtkDialog and GtkFileChooser, which newer GTK 4 releases mark
// as deprecated. The matching end macro at the bottom turns the warnings back on.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// The labels of every button below `widget`.
void collectButtonLabels(GtkWidget* widget, std::vector<std::string>& labels) {
    if (GTK_IS_BUTTON(widget)) {
        // A button that shows a child widget instead of a text has a null label, and building a
        // std::string from null is undefined.
        if (const char* label = gtk_button_get_label(GTK_BUTTON(widget))) labels.emplace_back(label);
    }
    // Walks the tree depth first, and also descends into buttons, whose content may hold further
    // widgets.
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        collectButtonLabels(child, labels);
    }
}

class LinuxFilePanelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test sees the
        // null panels_.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
        // Unlike gtk_init, this reports a display that cannot be opened instead of ending the
        // process, so it becomes an ordinary test failure.
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the display " << std::getenv("DISPLAY");
        panels_ = makeLinuxFilePanels(nullptr);
    }

    OpenPanelOptions importOptions() const {
        OpenPanelOptions options;
        options.acceptLabel = "导入 Skill";
        options.message = "仅导入你选择的 SKILL.md 文本；不会读取同目录中的其他文件。";
        // The order matters: the test expects the first filter to be the active one.
        options.filters = {FileFilter{"Markdown 文件", {"*.md"}}, FileFilter{"Text", {"*.txt", "*.text"}}};
        return options;
    }

    std::unique_ptr<FilePanels> panels_;
    testing::TempDir dir_;
};

TEST_F(LinuxFilePanelsTest, TheOptionsShapeThePanelAndTheChoiceComesBack) {
    const fs::path file = dir_.write("pick/SKILL.md", "---\n");
    const OpenPanelOptions options = importOptions();
    // Two layers tell three states apart: the outer one is empty until the completion has run, the
    // inner one is empty for a cancelled panel, and otherwise it holds the chosen paths.
    std::optional<std::optional<std::vector<fs::path>>> answer;
    panels_->runOpenPanel(options, [&](std::optional<std::vector<fs::path>> chosen) { answer = std::move(chosen); });

    GtkWindow* dialog = nullptr;
    // The predicate stores the window it finds, so `dialog` is not null once this assertion has
    // passed. Nothing else iterates the main context here, so GTK makes progress only inside these
    // waits.
    ASSERT_TRUE(spinMainContextUntil([&] { return (dialog = visibleWindowTitled(options.message)) != nullptr; }))
        << "no window titled with the message";
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER(dialog));
    std::vector<std::string> labels;
    collectButtonLabels(GTK_WIDGET(dialog), labels);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "导入 Skill"), labels.end());

    GListModel* filters = gtk_file_chooser_get_filters(GTK_FILE_CHOOSER(dialog));
    ASSERT_EQ(g_list_model_get_n_items(filters), 2u);
    // The list of filters comes with a reference of its own, unlike the active filter fetched
    // next, which stays owned by the chooser.
    g_object_unref(filters);
    GtkFileFilter* active = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
    ASSERT_NE(active, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(active), "Markdown 文件");
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);

    GFile* chosen = g_file_new_for_path(file.c_str());
    gtk_file_chooser_set_file(GTK_FILE_CHOOSER(dialog), chosen, nullptr);
    g_object_unref(chosen);
    // The chooser loads the file's folder asynchronously, so the selection appears only after some
    // iterations. Accepting before that would answer without the file.
    ASSERT_TRUE(spinMainContextUntil([&] {
        GFile* selected = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        if (selected) g_object_unref(selected);
        // The reference is already given back, so the pointer is compared with null and not
        // followed.
        return selected != nullptr;
    }));
    // Stands in for a click on the accept button.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spinMainContextUntil([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, std::vector<fs::path>{file});
}

TEST_F(LinuxFilePanelsTest, ACancelledPanelAnswersNothing) {
    OpenPanelOptions options = importOptions();
    // A title of its own keeps the search from finding a window of another test.
    options.message = "cancel me";
    std::optional<std::optional<std::vector<fs::path>>> answer;
    EXPECT_FALSE(panels_->hasAttachedPanel());
    panels_->runOpenPanel(options, [&](std::optional<std::vector<fs::path>> chosen) { answer = std::move(chosen); });
    // Checked before the main context is iterated, so the panel has to count as attached as soon
    // as runOpenPanel returns.
    EXPECT_TRUE(panels_->hasAttachedPanel()) << "a panel up counts as a sheet on the main window";
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(spinMainContextUntil([&] { return (dialog = visibleWindowTitled(options.message)) != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spinMainContextUntil([&] { return answer.has_value(); }));
    // The completion did run, as the wait above shows, but it was given no list of paths.
    EXPECT_FALSE(answer->has_value());
    EXPECT_FALSE(panels_->hasAttachedPanel());
}

TEST_F(LinuxFilePanelsTest, AFolderPanelChoosesOneFolderAndMayCreateOne) {
    const fs::path chosen = dir_.path() / "project";
    fs::create_directories(chosen);
    OpenPanelOptions options;
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.canCreateDirectories = true;
    options.acceptLabel = "选择文件夹";
    options.message = "选择工作区文件夹";
    std::optional<std::optional<std::vector<fs::path>>> answer;
    panels_->runOpenPanel(options, [&](std::optional<std::vector<fs::path>> paths) { answer = std::move(paths); });
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(spinMainContextUntil([&] { return (dialog = visibleWindowTitled(options.message)) != nullptr; }));
    EXPECT_TRUE(panels_->hasAttachedPanel());
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(dialog)));
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    std::vector<std::string> labels;
    collectButtonLabels(GTK_WIDGET(dialog), labels);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "选择文件夹"), labels.end());

    // In a folder panel, accepting without a selection chooses the folder
    // shown.
    GFile* folder = g_file_new_for_path(chosen.c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder, nullptr);
    g_object_unref(folder);
    // The folder changes asynchronously too. Accepting early would choose whichever folder was
    // shown before, so the wait compares the path itself.
    ASSERT_TRUE(spinMainContextUntil([&] {
        GFile* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        char* path = shown ? g_file_get_path(shown) : nullptr;
        // The comparison has to come before g_free releases the path; g_free itself accepts the
        // null of a folder that is not known yet.
        const bool there = path && chosen == path;
        g_free(path);
        if (shown) g_object_unref(shown);
        return there;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spinMainContextUntil([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, std::vector<fs::path>{chosen});
    EXPECT_FALSE(panels_->hasAttachedPanel());
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
}  // namespace velmora::platform
