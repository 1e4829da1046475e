// The GTK prompt behind the prompt port, in this process, on the test's
// display: a sheet is a window modal for the main window; its read-only text
// accessory and its masked field are what they claim to be; its answer
// carries the field's text. Skipped without a display.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/GtkTestSupport.h"
#include "platform/linux/GtkWidgets.h"
#include "platform/linux/LinuxShell.h"
#include "platform/linux/LinuxWebView.h"
#include "support/TempDir.h"

namespace velmora::platform {
namespace {

// The first widget below `widget` (itself included) that `match` accepts.
GtkWidget* findWidget(GtkWidget* widget, const std::function<bool(GtkWidget*)>& match) {
    // The widget itself is tested before its children, so an outer match wins over one nested
    // inside it.
    if (match(widget)) return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findWidget(child, match)) return found;
    }
    // Null means that nothing in this subtree matched; the caller one level up then goes on to the
    // next sibling.
    return nullptr;
}

// Finds a button by its exact label, or gives null. A button whose content is a child widget
// instead of a label has no label text and is passed over.
GtkWidget* buttonLabelled(GtkWindow* window, const std::string& label) {
    return findWidget(GTK_WIDGET(window), [&](GtkWidget* w) {
        const char* text = GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : nullptr;
        // The null check must come first, since comparing a std::string with a null pointer is
        // undefined.
        return text && label == text;
    });
}

class LinuxPromptPresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
        temp_.emplace();
        setenv("XDG_DATA_HOME", (temp_->path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (temp_->path() / "cache").c_str(), 1);
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the display " << std::getenv("DISPLAY");
        factory_ = std::make_unique<LinuxWebViewFactory>(VELMORA_WEBEXT_DIR);
        configuration_ = factory_->makeConfiguration();
        view_ = factory_->makeWebView(*configuration_);
        main_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(main_, "prompt-test-main");
        gtk_window_set_default_size(main_, 600, 400);
        gtk_window_set_child(main_, widgetOfWebView(*view_));
        gtk_window_present(main_);
        // The presenter is given the view and not the window, so the view must already sit in
        // `main_` for a sheet to find the window it belongs to.
        presenter_ = makeLinuxPromptPresenter([this]() -> WebView* { return view_.get(); });
    }

    void TearDown() override {
        // The presenter goes before the view its callback reads and before the window its sheets
        // are attached to.
        presenter_.reset();
        view_.reset();
        if (main_) gtk_window_destroy(main_);
        spinMainContextUntil([] { return false; }, std::chrono::milliseconds(50));
        temp_.reset();
    }

    // Shows `content` as a sheet; its window once it is up.
    GtkWindow* showSheet(const PromptContent& content) {
        // The callback stores the answer in the fixture. googletest builds a new fixture for each
        // test, so `answer_` starts empty and a value in it comes from this test's sheet.
        sheetId_ = presenter_->beginSheet(content, [this](PromptAnswer answer) { answer_ = std::move(answer); });
        GtkWindow* window = nullptr;
        // The condition also assigns `window`, so the pointer is set when the wait succeeds.
        // ASSERT cannot be used in a function that returns a value; on a time-out this returns
        // null, and the callers assert on that.
        EXPECT_TRUE(spinMainContextUntil([&] { return (window = visibleWindowTitled(content.messageText)) != nullptr; }));
        return window;
    }

    // A prompt with two buttons, whose responses count up from 1000 in button order: 继续 at index 0
    // answers 1000 and 取消 at index 1 answers 1001. The title is also what showSheet looks the
    // window up by, so each test passes its own.
    static PromptContent content(const std::string& title) {
        PromptContent c;
        c.messageText = title;
        c.informativeText = "informative";
        c.buttons = {{"继续", true, false}, {"取消", false, false}};
        // An index into `buttons`, so it must change if the buttons are reordered.
        c.cancelButton = 1;
        return c;
    }

    std::optional<testing::TempDir> temp_;
    std::unique_ptr<LinuxWebViewFactory> factory_;
    std::unique_ptr<WebViewConfiguration> configuration_;
    std::shared_ptr<WebView> view_;
    // A plain pointer, because GTK itself keeps a toplevel window alive until gtk_window_destroy.
    GtkWindow* main_ = nullptr;
    std::unique_ptr<PromptPresenter> presenter_;
    int sheetId_ = 0;
    std::optional<PromptAnswer> answer_;
};

TEST_F(LinuxPromptPresenterTest, ASheetIsModalForTheMainWindowUntilItIsAnswered) {
    GtkWindow* sheet = showSheet(content("sheet-modality"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(gtk_window_get_modal(sheet));
    EXPECT_EQ(gtk_window_get_transient_for(sheet), main_);
    EXPECT_TRUE(presenter_->hasAttachedSheet());

    // Ending the sheet from code passes the given response through unchanged. The answer is
    // expected before endSheet returns, so nothing spins in between.
    presenter_->endSheet(sheetId_, -1001);
    ASSERT_TRUE(answer_);
    EXPECT_EQ(answer_->response, -1001);
    EXPECT_FALSE(presenter_->hasAttachedSheet());
    // The window may take a few turns of the main loop to disappear, unlike the answer, so this is
    // waited for.
    EXPECT_TRUE(spinMainContextUntil([] { return visibleWindowTitled("sheet-modality") == nullptr; }));
}

TEST_F(LinuxPromptPresenterTest, TheTextAccessoryIsAFixedReadOnlyScrollingBlock) {
    PromptContent c = content("sheet-accessory");
    std::string text = "标题：\n周报";
    // Two opening lines and 80 numbered ones make 82 lines, far more than fit in the block's
    // height of 200, so the text has to scroll.
    for (int i = 0; i < 80; ++i) text += "\n正文第 " + std::to_string(i) + " 行";
    c.textAccessory = text;
    GtkWindow* sheet = showSheet(c);
    ASSERT_NE(sheet, nullptr);

    // The CSS class tells the accessory apart from any other text view in the sheet.
    GtkWidget* view = findWidget(GTK_WIDGET(sheet), [](GtkWidget* w) {
        return GTK_IS_TEXT_VIEW(w) && gtk_widget_has_css_class(w, "velmora-prompt-accessory");
    });
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(view)));
    EXPECT_NE(gtk_text_view_get_wrap_mode(GTK_TEXT_VIEW(view)), GTK_WRAP_NONE) << "the text follows the width";
    GtkTextIter start, end;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves out text hidden by tags, so the comparison also shows that all of the text is
    // visible. The returned string belongs to the caller and is freed below.
    char* shown = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_EQ(std::string(shown), text);
    g_free(shown);
    // Selectable: a selection can be made and copied.
    gtk_text_buffer_select_range(buffer, &start, &end);
    // A text view that is not editable can still hold a selection.
    EXPECT_TRUE(gtk_text_buffer_get_has_selection(buffer));

    // A text view scrolls by itself, so its direct parent is the scrolled window with no viewport
    // in between.
    GtkWidget* scroller = gtk_widget_get_parent(view);
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scroller));
    GtkPolicyType horizontal, vertical;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scroller), &horizontal, &vertical);
    // With no horizontal scrolling, long lines have to wrap, which goes with the wrap mode checked
    // above.
    EXPECT_EQ(horizontal, GTK_POLICY_NEVER);
    EXPECT_EQ(vertical, GTK_POLICY_AUTOMATIC);
    // A widget's size is 0 until it has been laid out, so the exact sizes are read after the first
    // allocation.
    ASSERT_TRUE(spinMainContextUntil([&] { return gtk_widget_get_height(scroller) > 0; }));
    EXPECT_EQ(gtk_widget_get_width(scroller), 480);
    EXPECT_EQ(gtk_widget_get_height(scroller), 200) << "a long text scrolls instead of growing the sheet";
    presenter_->endSheet(sheetId_, -1001);
}

TEST_F(LinuxPromptPresenterTest, ASecureFieldMasksItsTextAndTheAnswerCarriesIt) {
    PromptContent c = content("sheet-secure");
    // The last value, true, asks for a masked field; the plain field test passes false there.
    c.textField = PromptTextField{"", "", 28, true};
    GtkWindow* sheet = showSheet(c);
    ASSERT_NE(sheet, nullptr);
    GtkWidget* field = findWidget(GTK_WIDGET(sheet), [](GtkWidget* w) { return GTK_IS_PASSWORD_ENTRY(w); });
    ASSERT_NE(field, nullptr) << "a masked field";
    // GtkPasswordEntry wraps an inner GtkText, and the visibility setting is read from that inner
    // widget.
    GtkWidget* text = findWidget(field, [](GtkWidget* w) { return GTK_IS_TEXT(w); });
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(gtk_text_get_visibility(GTK_TEXT(text))) << "what is typed is not shown";
    // GtkPasswordEntry is not a kind of GtkEntry, so this shows that no plain field stands beside
    // the masked one.
    EXPECT_EQ(findWidget(GTK_WIDGET(sheet), [](GtkWidget* w) { return GTK_IS_ENTRY(w); }), nullptr);

    gtk_editable_set_text(GTK_EDITABLE(field), "one-time-code 42");
    GtkWidget* proceed = buttonLabelled(sheet, "继续");
    ASSERT_NE(proceed, nullptr);
    // Emitting the signal runs its handlers before it returns, so the answer can be checked at
    // once, without a pointer or keyboard focus.
    g_signal_emit_by_name(proceed, "clicked");
    ASSERT_TRUE(answer_);
    EXPECT_EQ(answer_->response, 1000);
    EXPECT_EQ(answer_->fieldText, "one-time-code 42");
}

TEST_F(LinuxPromptPresenterTest, APlainFieldShowsItsText) {
    PromptContent c = content("sheet-plain");
    c.textField = PromptTextField{"粘贴链接", "", 28, false};
    GtkWindow* sheet = showSheet(c);
    ASSERT_NE(sheet, nullptr);
    // The mirror of the masked case: a GtkEntry is present and a GtkPasswordEntry is not.
    EXPECT_EQ(findWidget(GTK_WIDGET(sheet), [](GtkWidget* w) { return GTK_IS_PASSWORD_ENTRY(w); }), nullptr);
    GtkWidget* entry = findWidget(GTK_WIDGET(sheet), [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(gtk_entry_get_visibility(GTK_ENTRY(entry)));
    // The placeholder is the first value given to PromptTextField; the second, the field's
    // starting text, is empty here.
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(entry)), "粘贴链接");
    g_signal_emit_by_name(buttonLabelled(sheet, "取消"), "clicked");
    ASSERT_TRUE(answer_);
    // The cancel button answers by its position like the other one, 1000 + 1, and not with the
    // -1001 that the tests above pass to endSheet.
    EXPECT_EQ(answer_->response, 1001);
}

}  // namespace
}  // namespace velmora::platform
