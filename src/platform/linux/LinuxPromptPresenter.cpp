// The application's alerts on GTK 4: a window of its own laid out as a
// column of title, texts and an optional field above a row of equal buttons.
// A "sheet" is such a window, modal for the main window and kept above it.
#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/LinuxShellGtk.h"

namespace velmora::platform {
namespace {

// Shows alerts as GTK windows and reports which button answered them, together with the text of
// the optional field. runModal and beginSheet both go through show, which builds the window and
// files a Shown record under a new id; runModal then waits in a nested main loop, while beginSheet
// returns the id at once. Button clicks, Escape and Return lead to onButton and from there to
// finish, which endSheet calls directly. finish takes the record out of the map before it calls
// the completion, so a prompt is answered at most once. GTK callbacks hold raw pointers to the
// presenter or to a record, which makes the order of disconnecting, destroying and freeing
// important.
constexpr int kContentWidth = 520;
constexpr int kMargin = 24;
// Includes the margins: show asks for a column of 180 - 2 * 24 = 132, and the margins around it
// bring the total back to 180.
constexpr int kMinimumHeight = 180;
constexpr int kSpacing = 16;
constexpr int kInformativeMaxHeight = 270;
constexpr int kDetailMaxHeight = 190;
constexpr int kDetailInset = 12;
constexpr int kAccessoryWidth = 480;
constexpr int kAccessoryHeight = 200;

// Each selector starts at window.velmora-prompt, so no other window is restyled. The dark variant
// depends on the class "dark", which show puts on the window itself. The class names must match
// those added in textBlock, textAccessory and show.
constexpr char kPromptStyle[] = R"css(
window.velmora-prompt, window.velmora-prompt .velmora-prompt-surface {
  background-color: #ececec; color: rgba(0, 0, 0, 0.85);
}
window.velmora-prompt.dark, window.velmora-prompt.dark .velmora-prompt-surface {
  background-color: #2b2b2b; color: rgba(255, 255, 255, 0.85);
}
window.velmora-prompt .velmora-prompt-title { font-size: 17px; font-weight: 600; }
window.velmora-prompt textview.velmora-prompt-text,
window.velmora-prompt textview.velmora-prompt-text text {
  font-size: 13px; background-color: transparent; color: inherit;
}
window.velmora-prompt textview.velmora-prompt-detail,
window.velmora-prompt textview.velmora-prompt-detail text {
  font-family: monospace; font-size: 12px; color: rgba(0, 0, 0, 0.5); background-color: #ffffff;
}
window.velmora-prompt.dark textview.velmora-prompt-detail,
window.velmora-prompt.dark textview.velmora-prompt-detail text {
  color: rgba(255, 255, 255, 0.55); background-color: #1e1e1e;
}
window.velmora-prompt textview.velmora-prompt-accessory,
window.velmora-prompt textview.velmora-prompt-accessory text {
  font-size: 13px; background-color: #ffffff; color: rgba(0, 0, 0, 0.85);
}
window.velmora-prompt.dark textview.velmora-prompt-accessory,
window.velmora-prompt.dark textview.velmora-prompt-accessory text {
  background-color: #1e1e1e; color: rgba(255, 255, 255, 0.85);
}
window.velmora-prompt scrolledwindow { background-color: transparent; border: none; }
window.velmora-prompt button.velmora-prompt-button {
  min-height: 38px; padding: 0 5px; border: none; border-radius: 7px; box-shadow: none;
  background-image: none; font-size: 13px; font-weight: 500;
  background-color: rgba(0, 0, 0, 0.045); color: rgba(0, 0, 0, 0.85);
}
window.velmora-prompt button.velmora-prompt-button:hover { background-color: rgba(0, 0, 0, 0.1); }
window.velmora-prompt button.velmora-prompt-button.destructive { color: #ff3b30; }
window.velmora-prompt button.velmora-prompt-button.primary { background-color: rgba(0, 0, 0, 0.85); color: #ececec; }
window.velmora-prompt button.velmora-prompt-button.primary:hover { background-color: rgba(0, 0, 0, 0.73); }
window.velmora-prompt.dark button.velmora-prompt-button {
  background-color: rgba(255, 255, 255, 0.045); color: rgba(255, 255, 255, 0.85);
}
window.velmora-prompt.dark button.velmora-prompt-button:hover { background-color: rgba(255, 255, 255, 0.1); }
window.velmora-prompt.dark button.velmora-prompt-button.destructive { color: #ff453a; }
window.velmora-prompt.dark button.velmora-prompt-button.primary {
  background-color: rgba(255, 255, 255, 0.85); color: #2b2b2b;
}
window.velmora-prompt.dark button.velmora-prompt-button.primary:hover { background-color: rgba(255, 255, 255, 0.73); }
/* The keyboard focus is always drawn: it shows which button Space presses (and
   Return, once the user has moved the focus). */
window.velmora-prompt button.velmora-prompt-button:focus-visible {
  outline: 2px solid rgba(10, 100, 220, 0.85); outline-offset: 2px;
}
window.velmora-prompt.dark button.velmora-prompt-button:focus-visible { outline-color: rgba(90, 160, 255, 0.9); }
)css";

// A scrollable text block that grows with its text up to `limit`.
GtkWidget* textBlock(const std::string& text, int limit, bool details) {
    GtkWidget* scroller = gtk_scrolled_window_new();
    // With no horizontal scrolling the text has to wrap to the width of the block, and only the
    // vertical direction can scroll.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    // Makes the scroller ask for the height of its text, within the two bounds below. With a limit
    // of 270, text 100 pixels high is shown whole, and text 400 pixels high gets 270 and scrolls.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 24);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), limit);
    gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(scroller), FALSE);
    gtk_widget_set_size_request(scroller, kContentWidth, -1);

    GtkWidget* view = gtk_text_view_new();
    gtk_widget_add_css_class(view, details ? "velmora-prompt-detail" : "velmora-prompt-text");
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    // Breaks inside a word when it does not fit on a line, so a long path or identifier without
    // spaces stays readable with horizontal scrolling off.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_pixels_inside_wrap(GTK_TEXT_VIEW(view), 4);
    gtk_text_view_set_pixels_below_lines(GTK_TEXT_VIEW(view), 4);
    // Details sit on a background of their own and need padding. Plain text has a transparent one,
    // and without an inset it lines up with the title.
    const int inset = details ? kDetailInset : 0;
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), inset);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), inset);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), inset);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), inset);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), view);
    return scroller;
}

// The read-only accessory: a fixed 480 x 200 area whose text wraps to its
// width, scrolls vertically and can be selected and copied, never edited.
GtkWidget* textAccessory(const std::string& text) {
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_widget_set_size_request(scroller, kAccessoryWidth, kAccessoryHeight);
    // A vertical box stretches its children by default, which would widen this area from 480 to
    // the column's 520.
    gtk_widget_set_halign(scroller, GTK_ALIGN_START);
    gtk_widget_set_vexpand(scroller, FALSE);

    GtkWidget* view = gtk_text_view_new();
    gtk_widget_add_css_class(view, "velmora-prompt-accessory");
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), view);
    return scroller;
}

// The single-line field; a secure one masks its text (GtkPasswordEntry).
GtkWidget* textField(const PromptTextField& spec) {
    // Both widgets implement GtkEditable and have the two properties set below, so the rest of the
    // code, including finish, need not know which one it has.
    GtkWidget* field = spec.secure ? gtk_password_entry_new() : gtk_entry_new();
    g_object_set(field, "placeholder-text", spec.placeholder.c_str(), "activates-default", TRUE, nullptr);
    gtk_editable_set_text(GTK_EDITABLE(field), spec.text.c_str());
    gtk_widget_set_size_request(field, kContentWidth, int(spec.height));
    return field;
}

// Keeps the open prompts and the main window it watches. Like other GTK code it has to be used on
// the thread that runs GTK.
class LinuxPromptPresenter final : public PromptPresenter {
public:
    explicit LinuxPromptPresenter(MainWebViewLookup mainWebView) : mainWebView_(std::move(mainWebView)) {}

    ~LinuxPromptPresenter() override {
        if (watchedParent_) {
            // The handler on the main window points to this object and the window may outlive it.
            // The reference from watchParent keeps the pointer usable here.
            g_signal_handlers_disconnect_by_data(watchedParent_, this);
            g_object_unref(watchedParent_);
        }
        for (auto& [id, shown] : shown_) {
            // Disconnected first, because destroying a window can change its focus and would call
            // back into the record. Prompts closed this way do not call their completion.
            g_signal_handlers_disconnect_by_data(shown->window, shown.get());
            gtk_window_destroy(shown->window);
        }
    }

    PromptAnswer runModal(const PromptContent& content) override {
        // This loop runs the default main context, so timers, drawing and other application events
        // go on while the caller waits. Code called from them can reach this presenter again.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        PromptAnswer answer{kAbortResponse, ""};
        // Capturing the local answer by reference works because this function does not return
        // until the completion has run.
        const int id = show(content, false, [&answer, loop](PromptAnswer a) {
            answer = std::move(a);
            g_main_loop_quit(loop);
        });
        // Quitting a loop that is not yet running has no effect on a later run. If the prompt was
        // already answered while show was working, its id is gone, and starting the loop would
        // wait forever.
        if (shown_.count(id)) g_main_loop_run(loop);
        g_main_loop_unref(loop);
        return answer;
    }

    int beginSheet(const PromptContent& content, std::function<void(PromptAnswer)> completion) override {
        return show(content, true, std::move(completion));
    }

    // The response is passed to the completion unchanged and need not belong to a button. An id
    // that is unknown or already answered is ignored.
    void endSheet(int sheetId, int response) override { finish(sheetId, response); }

    bool hasAttachedSheet() const override {
        // Prompts opened by runModal are in the same map but do not count as sheets.
        return std::any_of(shown_.begin(), shown_.end(), [](const auto& item) { return item.second->sheet; });
    }

private:
    static constexpr int kAbortResponse = -1000;

    // The state of one open prompt. Its address is the user data of the GTK callbacks, so it lives
    // on the heap and keeps that address when its unique_ptr moves into shown_ and out again.
    struct Shown {
        LinuxPromptPresenter* owner = nullptr;
        int id = 0;
        bool sheet = false;
        GtkWindow* window = nullptr;
        // Null when the prompt has no text field; finish then leaves the field text empty.
        GtkWidget* field = nullptr;
        // This and defaultButton are indexes into buttons. They come from the caller's content, so
        // they are compared with buttons.size() before each use.
        std::optional<std::size_t> cancel;
        std::optional<std::size_t> defaultButton;
        std::vector<GtkWidget*> buttons;
        // Where the prompt put the keyboard focus, and whether the user has
        // moved it since.
        GtkWidget* initialFocus = nullptr;
        // Set once and never cleared. From then on Return presses whichever button has the focus,
        // even if that is the first one again.
        bool focusMoved = false;
        std::function<void(PromptAnswer)> completion;
    };

    int show(const PromptContent& given, bool sheet, std::function<void(PromptAnswer)> completion) {
        // Whoever built the prompt, its keys follow one rule.
        const PromptContent content = keyedPrompt(given);
        addDisplayStyle("velmora-prompt-style", kPromptStyle);
        auto shown = std::make_unique<Shown>();
        shown->owner = this;
        // Ids start at 1 and only grow, so the last entry of shown_ is the newest prompt;
        // watchParent relies on this.
        shown->id = ++lastId_;
        shown->sheet = sheet;
        shown->cancel = content.cancelButton;
        shown->defaultButton = content.defaultButton;
        shown->completion = std::move(completion);

        GtkWindow* window = GTK_WINDOW(gtk_window_new());
        shown->window = window;
        gtk_widget_add_css_class(GTK_WIDGET(window), "velmora-prompt");
        if (content.appearance == PromptAppearance::Dark) gtk_widget_add_css_class(GTK_WIDGET(window), "dark");
        // The title is hidden with the title bar; the window manager and
        // accessibility tools still see it.
        gtk_window_set_title(window, content.messageText.c_str());
        hideTitleBar(window);
        gtk_window_set_resizable(window, FALSE);
        gtk_window_set_modal(window, TRUE);
        // Without a main window the prompt stands alone: it has no parent to stay above and
        // nothing is watched.
        if (GtkWindow* parent = mainWindowOf(mainWebView_)) {
            gtk_window_set_transient_for(window, parent);
            watchParent(parent);
        }

        GtkWidget* surface = gtk_window_handle_new();  // drag anywhere on the background to move
        gtk_widget_add_css_class(surface, "velmora-prompt-surface");
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
        gtk_widget_set_margin_start(column, kMargin);
        gtk_widget_set_margin_end(column, kMargin);
        gtk_widget_set_margin_top(column, kMargin);
        gtk_widget_set_margin_bottom(column, kMargin);
        gtk_widget_set_size_request(column, kContentWidth, kMinimumHeight - 2 * kMargin);
        gtk_window_handle_set_child(GTK_WINDOW_HANDLE(surface), column);

        GtkWidget* title = gtk_label_new(content.messageText.c_str());
        gtk_widget_add_css_class(title, "velmora-prompt-title");
        gtk_label_set_wrap(GTK_LABEL(title), TRUE);
        gtk_label_set_wrap_mode(GTK_LABEL(title), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_xalign(GTK_LABEL(title), 0);
        // Keeps the label's natural width tiny, so the size request below sets the width. A long
        // title then wraps instead of widening the window, which the user cannot resize.
        gtk_label_set_max_width_chars(GTK_LABEL(title), 1);
        gtk_label_set_selectable(GTK_LABEL(title), FALSE);
        gtk_widget_set_size_request(title, kContentWidth, -1);
        gtk_box_append(GTK_BOX(column), title);

        if (!content.informativeText.empty()) {
            gtk_box_append(GTK_BOX(column), textBlock(content.informativeText, kInformativeMaxHeight, false));
        }
        if (!content.detailText.empty()) {
            gtk_box_append(GTK_BOX(column), textBlock(content.detailText, kDetailMaxHeight, true));
        }
        if (content.textAccessory) gtk_box_append(GTK_BOX(column), textAccessory(*content.textAccessory));
        if (content.textField) {
            GtkWidget* field = textField(*content.textField);
            gtk_box_append(GTK_BOX(column), field);
            shown->field = field;
        }

        // Space left over goes above the buttons, which stay at the bottom.
        GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_vexpand(spacer, TRUE);
        gtk_box_append(GTK_BOX(column), spacer);

        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        // Gives the buttons equal widths whatever their titles: two buttons share 520 - 8 pixels,
        // 256 each, and three share 520 - 16, 168 each.
        gtk_box_set_homogeneous(GTK_BOX(row), TRUE);
        gtk_widget_set_size_request(row, kContentWidth, 38);
        for (std::size_t i = 0; i < content.buttons.size(); ++i) {
            const auto& spec = content.buttons[i];
            GtkWidget* button = gtk_button_new_with_label(spec.title.c_str());
            gtk_widget_add_css_class(button, "velmora-prompt-button");
            if (spec.primary) gtk_widget_add_css_class(button, "primary");
            if (spec.destructive) gtk_widget_add_css_class(button, "destructive");
            gtk_widget_set_hexpand(button, TRUE);
            // The response is 1000 plus the button's index, so the first button answers 1000 and
            // the second 1001. onButton reads it back from the widget.
            g_object_set_data(G_OBJECT(button), "velmora-response", GINT_TO_POINTER(1000 + int(i)));
            // The raw pointer stays valid after the record moves into the map; finish disconnects
            // it before the record is freed.
            g_signal_connect(button, "clicked", G_CALLBACK(onButton), shown.get());
            gtk_box_append(GTK_BOX(row), button);
            shown->buttons.push_back(button);
        }
        gtk_box_append(GTK_BOX(column), row);
        gtk_window_set_child(window, surface);
        // Return in the text field presses the default button, when there is
        // one (the field activates the window's default).
        if (shown->defaultButton && *shown->defaultButton < shown->buttons.size()) {
            gtk_window_set_default_widget(window, shown->buttons[*shown->defaultButton]);
        }

        // Escape clicks the cancel button, when there is one.
        GtkEventController* keys = gtk_shortcut_controller_new();
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(keys),
            gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                             gtk_callback_action_new(onEscape, shown.get(), nullptr)));
        // The window takes ownership of the controller, as the controller did of the shortcut with
        // its trigger and action, so nothing is released here.
        gtk_widget_add_controller(GTK_WIDGET(window), keys);
        // Return on a button the prompt focused presses the default button,
        // or nothing; a button the user focused presses itself (its own key
        // binding, after this). Taken before the focused widget sees it.
        GtkEventController* returnKey = gtk_event_controller_key_new();
        // In the capture phase the window sees the key before the focused button, whose own
        // binding would otherwise press it.
        gtk_event_controller_set_propagation_phase(returnKey, GTK_PHASE_CAPTURE);
        g_signal_connect(returnKey, "key-pressed", G_CALLBACK(onKeyPressed), shown.get());
        gtk_widget_add_controller(GTK_WIDGET(window), returnKey);
        // The window's own close request does nothing: the buttons answer.
        g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer) -> gboolean { return TRUE; }),
                         nullptr);

        const int id = shown->id;
        // Filed before the window is presented, so a callback that runs during presenting already
        // finds the prompt. The local shown is empty from here on, hence the reference placed.
        shown_[id] = std::move(shown);
        Shown& placed = *shown_[id];
        gtk_window_present(window);
        // The focus starts in the text field, else on the first button, and
        // is always drawn: GTK draws it only once the keyboard has moved it
        // and hides it again when the window becomes active.
        placed.initialFocus = placed.field ? placed.field : placed.buttons.empty() ? nullptr : placed.buttons.front();
        if (placed.initialFocus) gtk_widget_grab_focus(placed.initialFocus);
        gtk_window_set_focus_visible(window, TRUE);
        // Turning the flag back on notifies again, but the second call finds it set and does
        // nothing, so this does not loop.
        g_signal_connect(window, "notify::focus-visible", G_CALLBACK(+[](GtkWindow* shownWindow, GParamSpec*, gpointer) {
                             if (!gtk_window_get_focus_visible(shownWindow)) {
                                 gtk_window_set_focus_visible(shownWindow, TRUE);
                             }
                         }),
                         &placed);
        // Connected after the prompt has placed its own focus, so that step is not taken for a
        // move by the user.
        g_signal_connect(window, "notify::focus-widget", G_CALLBACK(onFocusChanged), &placed);
        return id;
    }

    // A prompt stays in front of the main window: when the main window comes
    // forward (a window manager keeps transient windows above their parent;
    // without one nothing does), the newest prompt is brought forward again.
    void watchParent(GtkWindow* parent) {
        // Prompts usually share one main window; connecting again for each would present the
        // newest prompt several times per activation.
        if (watchedParent_ == parent) return;
        if (watchedParent_) {
            g_signal_handlers_disconnect_by_data(watchedParent_, this);
            g_object_unref(watchedParent_);
        }
        // The reference keeps the pointer valid for the later disconnect, even if the window has
        // been destroyed by then.
        watchedParent_ = GTK_WINDOW(g_object_ref(parent));
        g_signal_connect(parent, "notify::is-active", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer data) {
                             auto* self = static_cast<LinuxPromptPresenter*>(data);
                             // The property also changes when the window loses activity, and that
                             // must not raise a prompt.
                             if (!gtk_window_is_active(window) || self->shown_.empty()) return;
                             gtk_window_present(self->shown_.rbegin()->second->window);
                         }),
                         this);
    }

    static void onButton(GtkButton* button, gpointer data) {
        auto* shown = static_cast<Shown*>(data);
        // finish frees the record, so id and response are read as arguments beforehand and shown
        // must not be used after this call.
        shown->owner->finish(shown->id, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "velmora-response")));
    }

    static void onFocusChanged(GtkWindow* window, GParamSpec*, gpointer data) {
        auto* shown = static_cast<Shown*>(data);
        GtkWidget* focus = gtk_window_get_focus(window);
        // An entry gives the real focus to a text widget inside it. The ancestor test counts that
        // inner widget as the field, so starting there is not a move. A null focus is ignored too.
        if (focus && focus != shown->initialFocus && !gtk_widget_is_ancestor(focus, shown->initialFocus)) {
            shown->focusMoved = true;
        }
    }

    static gboolean onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer data) {
        // Covers the main, keypad and ISO Enter keys. FALSE lets any other key continue to the
        // focused widget.
        if (keyval != GDK_KEY_Return && keyval != GDK_KEY_KP_Enter && keyval != GDK_KEY_ISO_Enter) return FALSE;
        auto* shown = static_cast<Shown*>(data);
        GtkWidget* focus = gtk_window_get_focus(shown->window);
        const bool onButton = std::find(shown->buttons.begin(), shown->buttons.end(), focus) != shown->buttons.end();
        // The text field and the text blocks leave Return to GTK: the field
        // activates the default button (an input method may take it first).
        if (!onButton || shown->focusMoved) return FALSE;
        // With buttons 0 and 1 and default 1, the focus starts on 0 but Return answers 1001. Once
        // the user has moved the focus and come back to 0, Return answers 1000.
        if (shown->defaultButton && *shown->defaultButton < shown->buttons.size()) {
            g_signal_emit_by_name(shown->buttons[*shown->defaultButton], "clicked");
        }
        // Also returned when there is no default button: the key is swallowed, so the focused
        // button is not pressed by accident. The click may have freed the record, so shown is not
        // touched here.
        return TRUE;
    }

    static gboolean onEscape(GtkWidget*, GVariant*, gpointer data) {
        auto* shown = static_cast<Shown*>(data);
        if (shown->cancel && *shown->cancel < shown->buttons.size()) {
            // Goes through the button's own click, so Escape gives the same response as pressing
            // it: a cancel index of 1 answers 1001.
            g_signal_emit_by_name(shown->buttons[*shown->cancel], "clicked");
        }
        return TRUE;
    }

    void finish(int id, int response) {
        auto it = shown_.find(id);
        // A second answer to the same prompt, such as endSheet after a click, ends here without
        // effect.
        if (it == shown_.end()) return;
        std::unique_ptr<Shown> shown = std::move(it->second);
        // Removed before the completion runs, so code called from there can open another prompt,
        // and hasAttachedSheet no longer counts this one.
        shown_.erase(it);
        PromptAnswer answer{response, ""};
        // The text belongs to the widget, so it is copied before the window is destroyed.
        if (shown->field) answer.fieldText = gtk_editable_get_text(GTK_EDITABLE(shown->field));
        for (GtkWidget* button : shown->buttons) g_signal_handlers_disconnect_by_data(button, shown.get());
        // Destroying the window can still change its focus; with the handlers gone, that does not
        // reach a record about to be freed.
        g_signal_handlers_disconnect_by_data(shown->window, shown.get());
        gtk_window_destroy(shown->window);
        // Called last, when the window is gone. No member is used afterwards, and the local record
        // is freed on return.
        if (shown->completion) shown->completion(std::move(answer));
    }

    MainWebViewLookup mainWebView_;
    // Holds a reference, taken in watchParent and released there or in the destructor.
    GtkWindow* watchedParent_ = nullptr;
    std::map<int, std::unique_ptr<Shown>> shown_;
    int lastId_ = 0;
};

}  // namespace

std::unique_ptr<PromptPresenter> makeLinuxPromptPresenter(MainWebViewLookup mainWebView) {
    return std::make_unique<LinuxPromptPresenter>(std::move(mainWebView));
}

}  // namespace velmora::platform
