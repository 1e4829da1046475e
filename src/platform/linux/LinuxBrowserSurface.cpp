// Browser surfaces on GTK 4: a widget that paints the page's latest frame
// over its whole area and turns GTK input into DOM-style input events.
#include "platform/linux/LinuxBrowserSurface.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/linux/GtkWidgets.h"
#include "platform/linux/LinuxX11Window.h"

namespace velmora::platform {
// Declared ahead because the C widget struct below, which has to sit outside the namespace for the
// GObject macros, points back at its owner.
class LinuxBrowserSurface;
}

// The widget: draws `texture` stretched over its allocation; tells its owner
// when its size changes.
struct VelmoraSurfaceWidget {
    // Comes first in the struct, so a pointer to this widget is also a valid GtkWidget pointer;
    // the casts in both directions rest on that.
    GtkWidget parent;
    // A reference the widget owns: showFrame swaps it and dispose drops it. Null until the first
    // frame decodes, and the widget then paints white.
    GdkTexture* texture;
    // Borrowed, not counted. removeFromHost clears it, because GTK may still hold the widget after
    // its surface is gone.
    velmora::platform::LinuxBrowserSurface* owner;
    // The size last allocated, kept to tell a real change from a repeated allocation. Both start
    // at -1, which no allocation can equal, so the first one is reported.
    int lastWidth;
    int lastHeight;
};
struct VelmoraSurfaceWidgetClass {
    GtkWidgetClass parent;
};

// Declares the init and class_init functions defined at the end of the file, and defines the
// parent class pointer that dispose chains up through.
G_DEFINE_TYPE(VelmoraSurfaceWidget, velmora_surface_widget, GTK_TYPE_WIDGET)

namespace velmora::platform {
namespace {

// The distance one wheel step stands for. A step of dy = 2 becomes a deltaY of 106.
constexpr double kWheelStepPoints = 53.0;

// Translates GDK's state bits into the port's own mask. Meta and Super both become the Meta
// modifier, so either one held gives the same event.
unsigned modifiersOf(GdkModifierType state) {
    unsigned modifiers = 0;
    if (state & GDK_ALT_MASK) modifiers |= kBrowserModifierAlt;
    if (state & GDK_CONTROL_MASK) modifiers |= kBrowserModifierControl;
    if (state & (GDK_META_MASK | GDK_SUPER_MASK)) modifiers |= kBrowserModifierMeta;
    if (state & GDK_SHIFT_MASK) modifiers |= kBrowserModifierShift;
    return modifiers;
}

BrowserPointerEvent::Button buttonOf(guint button) {
    switch (button) {
        case GDK_BUTTON_PRIMARY: return BrowserPointerEvent::Button::Left;
        case GDK_BUTTON_MIDDLE: return BrowserPointerEvent::Button::Middle;
        case GDK_BUTTON_SECONDARY: return BrowserPointerEvent::Button::Right;
        default: return BrowserPointerEvent::Button::None;
    }
}

// One row per key that is known by its function rather than by a character. The text is what the
// key types, and it is empty for keys that type nothing.
struct SpecialKey {
    guint keyval;
    const char* key;
    const char* code;
    int windowsKeyCode;
    const char* text;
};

// Looked up before the character conversion in describeKey, which would turn these keys away as
// having no printable character. Left and right modifiers share a key and differ in code. GTK
// reports Shift+Tab as ISO_Left_Tab, so that keyval needs its own row to come out as Tab.
constexpr SpecialKey kSpecialKeys[] = {
    {GDK_KEY_Return, "Enter", "Enter", 13, "\r"},
    {GDK_KEY_KP_Enter, "Enter", "NumpadEnter", 13, "\r"},
    {GDK_KEY_BackSpace, "Backspace", "Backspace", 8, ""},
    {GDK_KEY_Tab, "Tab", "Tab", 9, ""},
    {GDK_KEY_ISO_Left_Tab, "Tab", "Tab", 9, ""},
    {GDK_KEY_Escape, "Escape", "Escape", 27, ""},
    {GDK_KEY_Delete, "Delete", "Delete", 46, ""},
    {GDK_KEY_Insert, "Insert", "Insert", 45, ""},
    {GDK_KEY_Home, "Home", "Home", 36, ""},
    {GDK_KEY_End, "End", "End", 35, ""},
    {GDK_KEY_Page_Up, "PageUp", "PageUp", 33, ""},
    {GDK_KEY_Page_Down, "PageDown", "PageDown", 34, ""},
    {GDK_KEY_Left, "ArrowLeft", "ArrowLeft", 37, ""},
    {GDK_KEY_Up, "ArrowUp", "ArrowUp", 38, ""},
    {GDK_KEY_Right, "ArrowRight", "ArrowRight", 39, ""},
    {GDK_KEY_Down, "ArrowDown", "ArrowDown", 40, ""},
    {GDK_KEY_Shift_L, "Shift", "ShiftLeft", 16, ""},
    {GDK_KEY_Shift_R, "Shift", "ShiftRight", 16, ""},
    {GDK_KEY_Control_L, "Control", "ControlLeft", 17, ""},
    {GDK_KEY_Control_R, "Control", "ControlRight", 17, ""},
    {GDK_KEY_Alt_L, "Alt", "AltLeft", 18, ""},
    {GDK_KEY_Alt_R, "Alt", "AltRight", 18, ""},
    {GDK_KEY_Super_L, "Meta", "MetaLeft", 91, ""},
    {GDK_KEY_Super_R, "Meta", "MetaRight", 92, ""},
    {GDK_KEY_Caps_Lock, "CapsLock", "CapsLock", 20, ""},
};

// Ties a typed character to the physical key that makes it. The plain and the shifted character
// each have a row with the same code, so '-' and '_' both give Minus and 189.
struct Punctuation {
    gunichar character;
    const char* code;
    int windowsKeyCode;
};

// US layout positions of the printable keys that are not letters or digits.
constexpr Punctuation kPunctuation[] = {
    {' ', "Space", 32},       {'-', "Minus", 189},       {'_', "Minus", 189},      {'=', "Equal", 187},
    {'+', "Equal", 187},      {'[', "BracketLeft", 219}, {'{', "BracketLeft", 219}, {']', "BracketRight", 221},
    {'}', "BracketRight", 221}, {'\\', "Backslash", 220}, {'|', "Backslash", 220},  {';', "Semicolon", 186},
    {':', "Semicolon", 186},  {'\'', "Quote", 222},      {'"', "Quote", 222},      {',', "Comma", 188},
    {'<', "Comma", 188},      {'.', "Period", 190},      {'>', "Period", 190},     {'/', "Slash", 191},
    {'?', "Slash", 191},      {'`', "Backquote", 192},   {'~', "Backquote", 192},
};

// The DOM description of a GTK key; false for keys it does not know.
bool describeKey(guint keyval, GdkModifierType state, BrowserKeyEvent& event) {
    // Tries the named keys, then F1 to F12, then whatever character the key stands for. The event
    // is filled in only on the paths that return true.
    for (const auto& special : kSpecialKeys) {
        if (special.keyval != keyval) continue;
        event.key = special.key;
        event.code = special.code;
        event.windowsKeyCode = special.windowsKeyCode;
        event.text = special.text;
        return true;
    }
    // The function key values are consecutive, so the offset gives the number: F5 is offset 4, n =
    // 5, and its Windows key code is 111 + 5 = 116. The text is left as it was, since these keys
    // type nothing.
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) {
        const int n = static_cast<int>(keyval - GDK_KEY_F1) + 1;
        event.key = "F" + std::to_string(n);
        event.code = event.key;
        event.windowsKeyCode = 111 + n;
        return true;
    }
    const gunichar character = gdk_keyval_to_unicode(keyval);
    // Zero means that the key has no character, as with a dead key. Control characters are refused
    // too, so that none reaches the page as typed text.
    if (character == 0 || g_unichar_iscntrl(character)) return false;
    // g_unichar_to_utf8 writes at most six bytes and no terminator; the zeroed buffer supplies it.
    char utf8[8] = {0};
    g_unichar_to_utf8(character, utf8);
    event.key = utf8;
    // Control or Alt chords are commands, not typing.
    if (!(state & (GDK_CONTROL_MASK | GDK_ALT_MASK))) event.text = utf8;
    // The test for ASCII comes before the cast to char, which would otherwise cut a larger code
    // point down to some unrelated letter. Both cases of a letter give one code: 'a' and 'A'
    // become KeyA and 65.
    if (character < 128 && g_ascii_isalpha(static_cast<char>(character))) {
        const char upper = g_ascii_toupper(static_cast<char>(character));
        event.code = std::string("Key") + upper;
        event.windowsKeyCode = upper;
    } else if (character < 128 && g_ascii_isdigit(static_cast<char>(character))) {
        event.code = std::string("Digit") + static_cast<char>(character);
        event.windowsKeyCode = static_cast<int>(character);
    } else {
        // A character without a row, such as 'é', still counts as known: the event carries its key
        // and text, while code and windowsKeyCode stay at their defaults.
        for (const auto& p : kPunctuation) {
            if (p.character != character) continue;
            event.code = p.code;
            event.windowsKeyCode = p.windowsKeyCode;
        }
    }
    return true;
}

}  // namespace

class LinuxBrowserSurface final : public BrowserSurface {
public:
    // Builds the widget hidden; nothing is seen until setVisible. Start alignment on both axes
    // keeps the overlay from stretching or centring the widget, so that setFrame can place it with
    // margins and a size request.
    explicit LinuxBrowserSurface(GtkWidget* overlay, Rect frame) : overlay_(overlay) {
        g_object_ref(overlay_);
        widget_ = GTK_WIDGET(g_object_new(velmora_surface_widget_get_type(), nullptr));
        // Turns the floating reference of a new widget into one this object owns, so widget_ stays
        // valid even after the overlay lets go of it.
        g_object_ref_sink(widget_);
        // Set before the widget joins the overlay, so that even the first allocation finds its
        // owner.
        reinterpret_cast<VelmoraSurfaceWidget*>(widget_)->owner = this;
        gtk_widget_set_focusable(widget_, TRUE);
        gtk_widget_set_halign(widget_, GTK_ALIGN_START);
        gtk_widget_set_valign(widget_, GTK_ALIGN_START);
        gtk_widget_set_visible(widget_, FALSE);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), widget_);
        // Just above the page, below controls and covers.
        if (GtkWidget* page = gtk_overlay_get_child(GTK_OVERLAY(overlay_))) {
            // The overlay adds a new child on top. Moving it to directly after the page also puts
            // a newer surface below the older ones.
            gtk_widget_insert_after(widget_, overlay_, page);
        }
        connectInput();
        setFrame(frame);
    }

    // removeFromHost still needs the overlay to disconnect from it and take the widget out, so the
    // overlay's reference goes last. If the surface was removed earlier, that call returns at
    // once.
    ~LinuxBrowserSurface() override {
        removeFromHost();
        g_object_unref(overlay_);
    }

    // Keeps the frame as given and rounds only what GTK is told. Margins cannot be negative and a
    // size is at least 1: x = -4.6 rounds to -5 and becomes 0, and a width of 0.3 rounds to 0 and
    // becomes 1. After removal the frame is still stored, with no widget to move.
    void setFrame(Rect frame) override {
        frame_ = frame;
        if (!widget_) return;
        gtk_widget_set_margin_start(widget_, std::max(0, static_cast<int>(std::lround(frame.x))));
        gtk_widget_set_margin_top(widget_, std::max(0, static_cast<int>(std::lround(frame.y))));
        gtk_widget_set_size_request(widget_, std::max(1, static_cast<int>(std::lround(frame.width))),
                                    std::max(1, static_cast<int>(std::lround(frame.height))));
    }

    Rect frame() const override { return frame_; }

    void setVisible(bool visible) override {
        if (widget_) gtk_widget_set_visible(widget_, visible);
    }

    bool isVisible() const override { return widget_ && gtk_widget_get_visible(widget_); }

    double scaleFactor() const override { return widget_ ? gtk_widget_get_scale_factor(widget_) : 1.0; }

    void showFrame(const std::string& encodedImage) override {
        if (!widget_) return;
        // Copies the encoded data, so the caller's string need not outlive the call.
        GBytes* bytes = g_bytes_new(encodedImage.data(), encodedImage.size());
        GdkTexture* texture = gdk_texture_new_from_bytes(bytes, nullptr);
        g_bytes_unref(bytes);
        // Data that cannot be decoded gives no texture, and the frame shown before stays on
        // screen.
        if (!texture) return;
        auto* self = reinterpret_cast<VelmoraSurfaceWidget*>(widget_);
        if (self->texture) g_object_unref(self->texture);
        // The widget takes over the reference that the decoder returned, which is why it is not
        // released here.
        self->texture = texture;
        gtk_widget_queue_draw(widget_);
    }

    void resignFocus() override {
        // Acts only when the focus is in this widget; otherwise it would take the focus from some
        // other part of the window.
        if (!widget_ || !gtk_widget_has_focus(widget_)) return;
        if (GtkWindow* window = windowOf(widget_)) gtk_window_set_focus(window, nullptr);
    }

    // Empty while the overlay has no window surface, as before it is realized, and while GDK can
    // name no monitor for that surface.
    std::optional<Screen> screen() const override {
        GdkSurface* surface = nativeSurface();
        GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_surface(gdk_surface_get_display(surface), surface)
                                      : nullptr;
        if (!monitor) return std::nullopt;
        return x11::screenOfMonitor(monitor);
    }

    // The window's surface says when it enters or leaves a monitor, the
    // display when monitors come or go, each monitor when its size changes,
    // and the X11 root window when the desktop's work areas change; a window
    // set up again (its surface new) is watched anew.
    void setScreenHandler(std::function<void()> handler) override {
        // A later call just replaces the handler. monitors_ doubles as the sign that the watches
        // exist, so they are not connected twice.
        screenHandler_ = std::move(handler);
        if (!widget_ || monitors_) return;
        // Before the window is realized there is no surface to watch. This signal brings
        // watchSurface back once there is one, and again whenever the overlay is realized anew.
        overlayRealized_ = g_signal_connect(overlay_, "realize", G_CALLBACK(onOverlayRealized), this);
        display_ = GDK_DISPLAY(g_object_ref(gtk_widget_get_display(overlay_)));
        monitors_ = G_LIST_MODEL(g_object_ref(gdk_display_get_monitors(display_)));
        monitorsChanged_ = g_signal_connect(monitors_, "items-changed", G_CALLBACK(onMonitorsChanged), this);
        // A lambda without captures can pass as a plain C callback, so the surface travels in the
        // data pointer.
        workareas_ = x11::watchWorkareas(
            display_, [](void* self) { static_cast<LinuxBrowserSurface*>(self)->screenMayHaveChanged(); }, this);
        // The signals report only later changes; these two calls pick up the monitors and the
        // surface that exist already.
        watchMonitors();
        watchSurface();
    }

    void setSizeHandler(std::function<void(Size)> handler) override { sizeHandler_ = std::move(handler); }
    void setPointerHandler(std::function<void(const BrowserPointerEvent&)> handler) override {
        pointerHandler_ = std::move(handler);
    }
    void setKeyHandler(std::function<void(const BrowserKeyEvent&)> handler) override { keyHandler_ = std::move(handler); }

    // Takes the surface apart for good. widget_ is the mark: once it is null, a second call does
    // nothing and the other methods fall back to doing nothing or to a default value.
    void removeFromHost() override {
        if (!widget_) return;
        // The input handlers point at this surface: none may run once it is
        // gone, even while GTK still holds the widget.
        for (GtkEventController* controller : controllers_) {
            g_signal_handlers_disconnect_by_data(controller, this);
            gtk_widget_remove_controller(widget_, controller);
        }
        // The widget held the references to its controllers, so these pointers must not be used
        // once they have been removed.
        controllers_.clear();
        unwatchScreen();
        reinterpret_cast<VelmoraSurfaceWidget*>(widget_)->owner = nullptr;
        // The overlay may have dropped the widget by itself already, so the parent is checked
        // before asking for the removal.
        if (gtk_widget_get_parent(widget_) == overlay_) gtk_overlay_remove_overlay(GTK_OVERLAY(overlay_), widget_);
        g_object_unref(widget_);
        widget_ = nullptr;
        // Dropping the handlers also releases whatever they captured.
        sizeHandler_ = nullptr;
        pointerHandler_ = nullptr;
        keyHandler_ = nullptr;
        screenHandler_ = nullptr;
    }

    // Called by the widget's size_allocate, and only when the size differs from the last one.
    void sizeChanged(int width, int height) {
        if (sizeHandler_) sizeHandler_(Size{width, height});
    }

private:
    // Asks the overlay, not the widget, so the answer does not depend on the surface being shown.
    // Null when the overlay is in no window or the window has no surface yet.
    GdkSurface* nativeSurface() const {
        GtkNative* native = gtk_widget_get_native(overlay_);
        return native ? gtk_native_get_surface(native) : nullptr;
    }

    void watchSurface() {
        GdkSurface* surface = nativeSurface();
        // Every screen signal leads here, so the usual case, an unchanged surface, returns without
        // touching the connections.
        if (surface == watched_) return;
        if (watched_) {
            g_signal_handlers_disconnect_by_data(watched_, this);
            g_clear_object(&watched_);
        }
        if (!surface) return;
        // The reference keeps the old surface's address from being reused while it is watched, so
        // the pointer comparison above can be relied on.
        watched_ = GDK_SURFACE(g_object_ref(surface));
        g_signal_connect(watched_, "enter-monitor", G_CALLBACK(onMonitorCrossed), this);
        g_signal_connect(watched_, "leave-monitor", G_CALLBACK(onMonitorCrossed), this);
    }

    // Each monitor's size, from the list as it is now.
    void watchMonitors() {
        // Starts from nothing instead of working out the difference. Without this, a monitor that
        // stayed in the list would be connected twice and held twice.
        unwatchMonitors();
        if (!monitors_) return;
        for (guint i = 0, n = g_list_model_get_n_items(monitors_); i < n; ++i) {
            auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors_, i));
            if (!monitor) continue;
            g_signal_connect(monitor, "notify::geometry", G_CALLBACK(onMonitorResized), this);
            sizedMonitors_.push_back(monitor);  // the reference taken by get_item
        }
    }

    void unwatchMonitors() {
        for (GdkMonitor* monitor : sizedMonitors_) {
            // Disconnecting has to come before the release, which may be the last one. Other
            // holders can keep the monitor alive, and it must not call a surface that is gone.
            g_signal_handlers_disconnect_by_data(monitor, this);
            g_object_unref(monitor);
        }
        sizedMonitors_.clear();
    }

    // Undoes setScreenHandler and watchSurface. Each part checks its own field and resets it, so
    // this also works when the screen was never watched or the window never had a surface.
    void unwatchScreen() {
        if (overlayRealized_) g_signal_handler_disconnect(overlay_, overlayRealized_);
        overlayRealized_ = 0;
        unwatchMonitors();
        if (monitors_) {
            g_signal_handler_disconnect(monitors_, monitorsChanged_);
            g_clear_object(&monitors_);
        }
        if (display_) {
            // Needs the display, so it comes before the display's reference is dropped.
            x11::stopWatchingWorkareas(display_, workareas_);
            workareas_ = 0;
            g_clear_object(&display_);
        }
        if (watched_) {
            g_signal_handlers_disconnect_by_data(watched_, this);
            g_clear_object(&watched_);
        }
    }

    // All the screen signals meet here. The surface watch is brought up to date before the handler
    // runs. Nothing checks that the screen really differs, so the handler may be called several
    // times for one change and should ask screen() for the present state.
    void screenMayHaveChanged() {
        watchSurface();
        if (screenHandler_) screenHandler_();
    }

    static void onOverlayRealized(GtkWidget*, gpointer data) {
        static_cast<LinuxBrowserSurface*>(data)->screenMayHaveChanged();
    }
    static void onMonitorsChanged(GListModel*, guint, guint, guint, gpointer data) {
        auto* self = static_cast<LinuxBrowserSurface*>(data);
        // The list has changed, so the monitors are watched afresh before the handler hears of it;
        // the position and counts in the signal are not needed.
        self->watchMonitors();
        self->screenMayHaveChanged();
    }
    static void onMonitorResized(GObject*, GParamSpec*, gpointer data) {
        static_cast<LinuxBrowserSurface*>(data)->screenMayHaveChanged();
    }
    static void onMonitorCrossed(GdkSurface*, GdkMonitor*, gpointer data) {
        static_cast<LinuxBrowserSurface*>(data)->screenMayHaveChanged();
    }

    // Attaches one controller for each kind of input. Pointer signals end in pointer() and key
    // signals in key(), with this surface as the data that removeFromHost later disconnects by.
    void connectInput() {
        GtkGesture* click = gtk_gesture_click_new();
        // Zero means any button. The gesture would otherwise answer to the primary one alone, and
        // middle and right clicks would not arrive.
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);
        g_signal_connect(click, "pressed", G_CALLBACK(onPressed), this);
        g_signal_connect(click, "released", G_CALLBACK(onReleased), this);
        addController(GTK_EVENT_CONTROLLER(click));

        GtkEventController* motion = gtk_event_controller_motion_new();
        g_signal_connect(motion, "motion", G_CALLBACK(onMotion), this);
        addController(motion);

        GtkEventController* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
        g_signal_connect(scroll, "scroll", G_CALLBACK(onScroll), this);
        addController(scroll);

        GtkEventController* keys = gtk_event_controller_key_new();
        g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), this);
        g_signal_connect(keys, "key-released", G_CALLBACK(onKeyReleased), this);
        addController(keys);
    }

    // The widget owns the controller; the surface remembers it to take it
    // away again.
    void addController(GtkEventController* controller) {
        gtk_widget_add_controller(widget_, controller);
        controllers_.push_back(controller);
    }

    // The common end of press, release, motion and wheel. The signals carry no modifiers, so they
    // are read from the controller's current event, which means this must run inside the signal.
    // The position is remembered for wheel events, which come without one.
    void pointer(BrowserPointerEvent event, GtkEventController* controller) {
        event.modifiers = modifiersOf(gtk_event_controller_get_current_event_state(controller));
        lastX_ = event.x;
        lastY_ = event.y;
        if (pointerHandler_) pointerHandler_(event);
    }

    void button(BrowserPointerEvent::Type type, GtkGestureClick* gesture, int presses, double x, double y) {
        BrowserPointerEvent event;
        event.type = type;
        event.button = buttonOf(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)));
        event.x = x;
        event.y = y;
        // GTK counts the presses in a row, so a double click arrives as 1 and then 2. The floor
        // keeps the count from falling below one.
        event.clickCount = std::max(1, presses);
        pointer(event, GTK_EVENT_CONTROLLER(gesture));
    }

    static void onPressed(GtkGestureClick* gesture, int presses, double x, double y, gpointer data) {
        auto* self = static_cast<LinuxBrowserSurface*>(data);
        // Key events go to the focused widget, so a click has to bring the focus here before
        // typing can reach the page.
        gtk_widget_grab_focus(self->widget_);
        self->button(BrowserPointerEvent::Type::Pressed, gesture, presses, x, y);
    }

    static void onReleased(GtkGestureClick* gesture, int presses, double x, double y, gpointer data) {
        static_cast<LinuxBrowserSurface*>(data)->button(BrowserPointerEvent::Type::Released, gesture, presses, x, y);
    }

    static void onMotion(GtkEventControllerMotion* controller, double x, double y, gpointer data) {
        BrowserPointerEvent event;
        event.type = BrowserPointerEvent::Type::Moved;
        event.x = x;
        event.y = y;
        static_cast<LinuxBrowserSurface*>(data)->pointer(event, GTK_EVENT_CONTROLLER(controller));
    }

    static gboolean onScroll(GtkEventControllerScroll* controller, double dx, double dy, gpointer data) {
        auto* self = static_cast<LinuxBrowserSurface*>(data);
        // GTK reports a wheel in steps and a touchpad in surface units. Only steps are scaled: one
        // step down gives 53, while a touchpad's 12.5 passes through unchanged.
        const bool steps = gtk_event_controller_scroll_get_unit(controller) == GDK_SCROLL_UNIT_WHEEL;
        BrowserPointerEvent event;
        event.type = BrowserPointerEvent::Type::Wheel;
        // The scroll signal has no position, so the wheel event takes the last one seen, which is
        // 0, 0 until the pointer has moved or clicked here.
        event.x = self->lastX_;
        event.y = self->lastY_;
        event.deltaX = steps ? dx * kWheelStepPoints : dx;
        event.deltaY = steps ? dy * kWheelStepPoints : dy;
        self->pointer(event, GTK_EVENT_CONTROLLER(controller));
        // Marks the scroll as handled, so that the widgets around this one do not scroll as well.
        return TRUE;
    }

    static gboolean onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) {
        // A key that describeKey does not know returns FALSE, which leaves it to GTK's other
        // handling. A known key is claimed even when no key handler is set.
        return static_cast<LinuxBrowserSurface*>(data)->key(BrowserKeyEvent::Type::Down, keyval, state) ? TRUE : FALSE;
    }

    static void onKeyReleased(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) {
        static_cast<LinuxBrowserSurface*>(data)->key(BrowserKeyEvent::Type::Up, keyval, state);
    }

    bool key(BrowserKeyEvent::Type type, guint keyval, GdkModifierType state) {
        BrowserKeyEvent event;
        event.type = type;
        event.modifiers = modifiersOf(state);
        if (!describeKey(keyval, state, event)) return false;
        // Text belongs to the press. Left on the release, it would report the same character a
        // second time.
        if (type == BrowserKeyEvent::Type::Up) event.text.clear();
        if (keyHandler_) keyHandler_(event);
        return true;
    }

    // Held by a reference of its own from constructor to destructor, so the surface may outlive
    // the host that made it.
    GtkWidget* overlay_;
    // Held by its own reference; null once removeFromHost has run.
    GtkWidget* widget_ = nullptr;
    Rect frame_;
    double lastX_ = 0;
    double lastY_ = 0;
    // Borrowed from the widget, and kept so that removeFromHost can disconnect and remove them.
    std::vector<GtkEventController*> controllers_;
    std::function<void()> screenHandler_;
    gulong overlayRealized_ = 0;
    GdkDisplay* display_ = nullptr;  // while the screen is watched
    GListModel* monitors_ = nullptr;
    gulong monitorsChanged_ = 0;
    std::vector<GdkMonitor*> sizedMonitors_;  // held, their sizes watched
    // The handle from watchWorkareas, given back to stopWatchingWorkareas together with the same
    // display.
    gulong workareas_ = 0;
    GdkSurface* watched_ = nullptr;  // the window's surface, while watched
    std::function<void(Size)> sizeHandler_;
    std::function<void(const BrowserPointerEvent&)> pointerHandler_;
    std::function<void(const BrowserKeyEvent&)> keyHandler_;
};

namespace {

// Makes surfaces in one overlay, which it keeps alive. It keeps no list of them: each belongs to
// its caller.
class LinuxBrowserSurfaceHost final : public BrowserSurfaceHost {
public:
    explicit LinuxBrowserSurfaceHost(GtkWidget* overlay) : overlay_(GTK_WIDGET(g_object_ref(overlay))) {}
    ~LinuxBrowserSurfaceHost() override { g_object_unref(overlay_); }

    std::unique_ptr<BrowserSurface> makeSurface(Rect frame) override {
        return std::make_unique<LinuxBrowserSurface>(overlay_, frame);
    }

    // The overlay's allocated size in GTK's logical units; zero before its first layout.
    Size size() const override { return Size{gtk_widget_get_width(overlay_), gtk_widget_get_height(overlay_)}; }

    void focusPage() override {
        if (GtkWidget* page = gtk_overlay_get_child(GTK_OVERLAY(overlay_))) gtk_widget_grab_focus(page);
    }

private:
    GtkWidget* overlay_;
};

}  // namespace

std::unique_ptr<BrowserSurfaceHost> makeLinuxBrowserSurfaceHost(GtkWidget* overlay) {
    // Refusing anything but an overlay here lets the host and its surfaces cast the widget without
    // checking again.
    if (!overlay || !GTK_IS_OVERLAY(overlay)) return nullptr;
    return std::make_unique<LinuxBrowserSurfaceHost>(overlay);
}

std::unique_ptr<BrowserSurfaceHost> makeLinuxBrowserSurfaceHost(WebView& mainWebView) {
    GtkWidget* page = widgetOfWebView(mainWebView);
    // Looks at the direct parent alone: a page wrapped in another container inside the overlay
    // gives no host. A missing page passes on null, which the other overload answers with null.
    return makeLinuxBrowserSurfaceHost(page ? gtk_widget_get_parent(page) : nullptr);
}

}  // namespace velmora::platform

// Draws in the widget's own coordinates, so the origin is 0, 0 wherever the margins place it. The
// texture fills the bounds whatever its size, so an old frame is stretched until a new one
// arrives.
static void velmora_surface_widget_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
    auto* self = reinterpret_cast<VelmoraSurfaceWidget*>(widget);
    const float width = static_cast<float>(gtk_widget_get_width(widget));
    const float height = static_cast<float>(gtk_widget_get_height(widget));
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, width, height);
    if (self->texture) {
        gtk_snapshot_append_texture(snapshot, self->texture, &bounds);
    } else {
        const GdkRGBA white = {1, 1, 1, 1};
        gtk_snapshot_append_color(snapshot, &white, &bounds);
    }
}

// GTK may allocate the same size again, and only a change goes on to the owner: 800 by 600 twice
// is reported once. The size is recorded even without an owner.
static void velmora_surface_widget_size_allocate(GtkWidget* widget, int width, int height, int) {
    auto* self = reinterpret_cast<VelmoraSurfaceWidget*>(widget);
    if (width == self->lastWidth && height == self->lastHeight) return;
    self->lastWidth = width;
    self->lastHeight = height;
    if (self->owner) self->owner->sizeChanged(width, height);
}

// GObject may run dispose more than once. Clearing the pointer along with the reference makes a
// second run harmless, and the parent class then does its own part.
static void velmora_surface_widget_dispose(GObject* object) {
    auto* self = reinterpret_cast<VelmoraSurfaceWidget*>(object);
    g_clear_object(&self->texture);
    G_OBJECT_CLASS(velmora_surface_widget_parent_class)->dispose(object);
}

// Runs once for the type, before its first instance, and puts these functions in place of the
// inherited ones.
static void velmora_surface_widget_class_init(VelmoraSurfaceWidgetClass* klass) {
    GTK_WIDGET_CLASS(klass)->snapshot = velmora_surface_widget_snapshot;
    GTK_WIDGET_CLASS(klass)->size_allocate = velmora_surface_widget_size_allocate;
    G_OBJECT_CLASS(klass)->dispose = velmora_surface_widget_dispose;
}

// Runs inside g_object_new, so the constructor can set the owner only afterwards.
static void velmora_surface_widget_init(VelmoraSurfaceWidget* self) {
    self->texture = nullptr;
    self->owner = nullptr;
    self->lastWidth = -1;
    self->lastHeight = -1;
}
