// The application's prompts under the keyboard, in this process, on the test's
// display, with real key presses from the X server (xdotool): Return presses
// the default button, which is the filled one where a prompt has it, and
// nothing where the prompt opens with its cancel button (the tool approval
// among them); once the user moves the focus, Return presses the focused
// button; a prompt however built answers Return and keypad Enter with what
// looks primary, and Escape where it has one way out; the focus is drawn
// from the start. Skipped without a display.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/DesktopPrompt.h"
#include "platform/GtkTestSupport.h"
#include "platform/linux/LinuxShell.h"

// Last: X11's macros (None, Status, ...) stay out of the headers above.
#include <gdk/x11/gdkx.h>

namespace velmora::platform {
namespace {

using app::DesktopPrompt;

// Runs `command` (no shell) to its end; its exit status.
int runTool(const std::vector<std::string>& command) {
    std::vector<gchar*> argv;
    for (const auto& word : command) argv.push_back(const_cast<gchar*>(word.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      &error)) {
        ADD_FAILURE() << command.front() << ": " << error->message;
        g_error_free(error);
        return -1;
    }
    return status;
}

// The pixels `widget` draws now, as its window's renderer makes them.
std::vector<guchar> pixelsOf(GtkWidget* widget) {
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    const int width = gdk_paintable_get_intrinsic_width(paintable);
    const int height = gdk_paintable_get_intrinsic_height(paintable);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    std::vector<guchar> pixels;
    if (node) {
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
        const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
        pixels.resize(std::size_t(width) * std::size_t(height) * 4);
        gdk_texture_download(texture, pixels.data(), std::size_t(width) * 4);
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return pixels;
}

// Lets `window` lay out and restyle: two frames of its clock.
void awaitFrames(GtkWindow* window) {
    int ticks = 0;
    const guint id = gtk_widget_add_tick_callback(
        GTK_WIDGET(window),
        +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        },
        &ticks, nullptr);
    spinMainContextUntil([&] { return ticks >= 2; });
    gtk_widget_remove_tick_callback(GTK_WIDGET(window), id);
}

class LinuxPromptKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the display " << std::getenv("DISPLAY");
        ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default())) << "the keys come from the X server";
        presenter_ = makeLinuxPromptPresenter([]() -> WebView* { return nullptr; });
    }

    void TearDown() override {
        presenter_.reset();
        spinMainContextUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    // Shows `prompt` as a sheet and gives it the X server's keyboard focus;
    // its window.
    GtkWindow* show(const DesktopPrompt& prompt) { return show(prompt.content()); }
    GtkWindow* show(const PromptContent& content) {
        answer_.reset();
        sheet_ = presenter_->beginSheet(content, [this](PromptAnswer answer) { answer_ = std::move(answer); });
        GtkWindow* window = nullptr;
        EXPECT_TRUE(spinMainContextUntil([&] { return (window = visibleWindowTitled(content.messageText)) != nullptr; }));
        if (!window) return nullptr;
        EXPECT_TRUE(spinMainContextUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        const unsigned long xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
        EXPECT_EQ(runTool({"timeout", "30", "xdotool", "windowfocus", "--sync", std::to_string(xid)}), 0);
        EXPECT_TRUE(spinMainContextUntil([&] { return gtk_window_is_active(window); })) << "the prompt has the keyboard";
        return window;
    }

    // Presses `keys` and waits for the prompt's answer.
    void pressForAnswer(const std::vector<std::string>& keys) {
        std::vector<std::string> command{"xdotool", "key", "--clearmodifiers"};
        command.insert(command.end(), keys.begin(), keys.end());
        ASSERT_EQ(runTool(command), 0);
        ASSERT_TRUE(spinMainContextUntil([&] { return answer_.has_value(); })) << "the keys answered nothing";
    }

    std::unique_ptr<PromptPresenter> presenter_;
    int sheet_ = 0;
    std::optional<PromptAnswer> answer_;
};

DesktopPrompt promptWith(const std::string& title, const std::vector<std::string>& buttons) {
    DesktopPrompt prompt;
    prompt.messageText = title;
    prompt.informativeText = "What the prompt asks about.";
    for (const auto& button : buttons) prompt.addButton(button);
    return prompt;
}

// Where a prompt opens with its cancel button, Return presses nothing: the
// keys "Return, Tab, Return" then answer with the second button (the Tab
// moved the focus there, and Return presses a button the user focused),
// where a Return that pressed the first button would have answered 1000.
TEST_F(LinuxPromptKeysTest, ReturnPressesTheDefaultButtonAndNothingWhereThePromptOpensWithItsCancelButton) {
    struct Case {
        const char* name;
        DesktopPrompt prompt;
        const char* focused;  // null: the text field
        std::vector<std::string> keys;
        int answer;
    };
    DesktopPrompt approval = promptWith("keys-approval", {"拒绝", "仅允许本次", "允许并记住", "停止任务"});
    approval.detailText = "{\"command\": \"rm -rf build\"}";
    approval.textAccessory = "the tool's input";
    DesktopPrompt pasted = promptWith("keys-field", {"继续", "取消"});
    pasted.textField = PromptTextField{"粘贴链接", "velmora://callback?code=1", 28, false};
    const Case cases[] = {
        {"tool approval: Return does not press the filled 仅允许本次, nor 拒绝", approval, "拒绝",
         {"Return", "Tab", "Return"}, 1001},
        {"cancel first", promptWith("keys-restart", {"取消", "重启"}), "取消", {"Return", "Tab", "Return"}, 1001},
        {"confirm first, filled", promptWith("keys-connect", {"连接", "取消"}), "连接", {"Return"}, 1000},
        {"no buttons added", promptWith("keys-ok", {}), "OK", {"Return"}, 1000},
        {"from the text field", pasted, nullptr, {"Return"}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GtkWindow* window = show(c.prompt);
        ASSERT_NE(window, nullptr);

        // The focus is where the prompt put it, and drawn.
        GtkWidget* focus = gtk_window_get_focus(window);
        ASSERT_NE(focus, nullptr);
        if (c.focused) {
            ASSERT_TRUE(GTK_IS_BUTTON(focus));
            EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(focus)), c.focused);
            EXPECT_TRUE(gtk_widget_get_state_flags(focus) & GTK_STATE_FLAG_FOCUS_VISIBLE);
        } else {
            EXPECT_NE(gtk_widget_get_ancestor(focus, GTK_TYPE_ENTRY), nullptr) << "the focus is in the text field";
        }

        ASSERT_NO_FATAL_FAILURE(pressForAnswer(c.keys));
        EXPECT_EQ(answer_->response, c.answer);
        if (c.prompt.textField) {
            EXPECT_EQ(answer_->fieldText, c.prompt.textField->text);
        }
    }
}

// Prompts built without the prompt class's roles (an alert made in place,
// with only the buttons' looks, or with its one button as its cancel
// button) and other shapes: Return and keypad Enter press the filled button,
// else the one button there is, and nothing where the prompt opens with its
// cancel button among others; Escape presses the one way out. A key that
// must press nothing is followed by one that answers with another button.
TEST_F(LinuxPromptKeysTest, EveryPromptAnswersReturnWithWhatLooksPrimaryAndEscapeWithItsOneWayOut) {
    const auto content = [](const std::string& title, std::vector<PromptButton> buttons) {
        PromptContent c;
        c.messageText = title;
        c.informativeText = "What the prompt says.";
        c.buttons = std::move(buttons);
        return c;
    };
    const PromptButton filledOk{"好 / OK", true, false};
    PromptContent pdfFailed = content("keys-pdf", {filledOk});
    PromptContent cliInstalled = content("keys-cli", {{"OK", true, false}});
    cliInstalled.cancelButton = 0;
    PromptContent pasted = content("keys-pasted", {{"Later", false, false}, {"Continue", true, false}});
    pasted.textField = PromptTextField{"", "code 42", 28, false};
    PromptContent cancelFirst =
        content("keys-cancel-first", {{"Cancel", false, false}, {"Later", false, false}, {"Open", true, false}});
    cancelFirst.cancelButton = 0;

    struct Round {
        std::vector<std::string> keys;
        int answer;
    };
    struct Case {
        const char* name;
        PromptContent prompt;
        std::vector<Round> rounds;
    };
    const std::vector<Round> oneButton = {{{"Return"}, 1000}, {{"KP_Enter"}, 1000}, {{"Escape"}, 1000}};
    const Case cases[] = {
        {"one filled button, no roles given", pdfFailed, oneButton},
        {"one filled button that is its cancel button", cliInstalled, oneButton},
        {"one plain button", content("keys-plain", {{"Close", false, false}}), oneButton},
        {"one button of the prompt class", promptWith("keys-class", {"好 / OK"}).content(), oneButton},
        {"no buttons", content("keys-none", {}), oneButton},
        {"the filled button is not the focused one",
         content("keys-second", {{"Later", false, false}, {"Open", true, false}}),
         {{{"Return"}, 1001}, {{"KP_Enter"}, 1001}, {{"Escape", "Return"}, 1001}}},
        {"two plain buttons: Return and Escape press nothing",
         content("keys-plain-two", {{"Yes", false, false}, {"No", false, false}}),
         {{{"Return", "Escape", "Tab", "Return"}, 1001}}},
        {"cancel first among others", cancelFirst,
         {{{"Return", "KP_Enter", "Tab", "Return"}, 1001}, {{"Escape"}, 1000}}},
        {"from the text field", pasted, {{{"Return"}, 1001}, {{"KP_Enter"}, 1001}}},
    };
    for (const Case& c : cases) {
        for (const Round& round : c.rounds) {
            SCOPED_TRACE(std::string(c.name) + ": " + round.keys.front());
            ASSERT_NE(show(c.prompt), nullptr);
            ASSERT_NO_FATAL_FAILURE(pressForAnswer(round.keys));
            EXPECT_EQ(answer_->response, round.answer);
        }
    }
}

// A ring fades in or out within a few frames; a bound far above that keeps a
// missing ring a failure rather than a time-out of the whole test.
constexpr std::chrono::milliseconds kRingBound{15000};

// GTK hides the focus when a window becomes active; a prompt keeps it drawn:
// a ring around the focused button, in the gap beside it that nothing else
// paints, which follows the focus.
TEST_F(LinuxPromptKeysTest, TheFocusRingIsDrawn) {
    for (const auto appearance : {PromptAppearance::Light, PromptAppearance::Dark}) {
        SCOPED_TRACE(appearance == PromptAppearance::Light ? "light" : "dark");
        const auto previous = DesktopPrompt::presentationAppearance;
        DesktopPrompt::presentationAppearance = appearance;
        GtkWindow* window = show(promptWith("keys-ring", {"取消", "重启"}));
        DesktopPrompt::presentationAppearance = previous;
        ASSERT_NE(window, nullptr);
        GtkWidget* focus = gtk_window_get_focus(window);
        ASSERT_TRUE(focus && GTK_IS_BUTTON(focus));
        GtkWidget* row = gtk_widget_get_parent(focus);
        awaitFrames(window);
        EXPECT_TRUE(gtk_window_get_focus_visible(window));
        EXPECT_TRUE(gtk_widget_get_state_flags(focus) & GTK_STATE_FLAG_FOCUS_VISIBLE);

        // The 8-point gap between the first button and the second, in the
        // button row: a ring around the first button paints its left half,
        // one around the second its right half.
        const int rowWidth = gtk_widget_get_width(row);
        graphene_rect_t first;
        ASSERT_TRUE(gtk_widget_compute_bounds(focus, row, &first));
        const int gap = int(first.origin.x + first.size.width);
        const auto painted = [&](int from, int to) {
            const auto rgba = pixelsOf(row);
            int count = 0;
            for (std::size_t at = 0; at + 3 < rgba.size(); at += 4) {
                const int x = int((at / 4) % std::size_t(rowWidth));
                count += x >= from && x < to && rgba[at + 3] > 0;
            }
            return count;
        };
        // The theme may fade a ring in and out: what each frame shows.
        EXPECT_TRUE(spinMainContextUntil([&] { return painted(gap, gap + 4) > 0 && painted(gap + 4, gap + 8) == 0; }, kRingBound))
            << "no ring around the focused button";
        runTool({"xdotool", "key", "--clearmodifiers", "Tab"});
        EXPECT_TRUE(spinMainContextUntil([&] { return painted(gap, gap + 4) == 0 && painted(gap + 4, gap + 8) > 0; }, kRingBound))
            << "the ring did not follow the focus to the second button";
        presenter_->endSheet(sheet_, -1001);
    }
}

}  // namespace
}  // namespace velmora::platform
