// The shell window on GTK 4: a window without a system title bar whose own
// controls, launch cover and web view share one overlay.
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/LinuxShellGtk.h"
#include "platform/linux/LinuxX11Window.h"

namespace velmora::platform {
namespace {

// Takes over the GtkWindow that already holds a web view, rebuilds its contents, and drives it
// through the ShellWindow interface. Most work is deferred: requests to show, raise or lower the
// window become one idle callback, and layout changes wait for the frame clock's next after-paint
// signal. That after-paint step is the hub: it corrects the window size once, reports the layout,
// and on the first mapped frame reveals the menu bar and controls and runs the queued work.
// Pointer events pass through a filter before the page sees them. GTK callbacks get the object as
// a raw pointer, so the destructor has to detach them.
constexpr int kControlSize = 14;
// The window stores a plain pointer to its shell object under this key. The constructor sets it,
// of() reads it and the destructor clears it, so a lookup after destruction gives null.
constexpr char kShellWindowKey[] = "velmora-shell-window";

// The 14px minimum matches kControlSize, and the 7px radius is half of it, which makes the buttons
// round. Change the three together.
constexpr char kControlStyle[] = R"css(
button.velmora-window-control {
  min-width: 14px; min-height: 14px; padding: 0; margin: 0;
  border: none; border-radius: 7px; box-shadow: none; background-image: none;
  outline: none;
}
button.velmora-window-control.close { background-color: #ff5f57; }
button.velmora-window-control.minimize { background-color: #febc2e; }
button.velmora-window-control.zoom { background-color: #28c840; }
button.velmora-window-control:hover { opacity: 0.8; }
button.velmora-window-control:active { opacity: 0.6; }
/* Without a compositor GTK frames the window with inset shadows; on a
   software renderer each kind of shadow is a shader compile on the main
   thread before the first frame. The frame keeps its width (the edges still
   resize the window) in the window's own colour. */
window.velmora-shell.solid-csd { box-shadow: none; }
)css";

// Holds its own references to the window and the event controller. The other widgets belong to the
// widget tree and are kept as plain pointers.
class LinuxShellWindow final : public ShellWindow {
public:
    LinuxShellWindow(GtkWindow* window, GtkWidget* webView, Size contentSize)
        : window_(window), view_(webView), contentSize_(contentSize) {
        // Keeps the GtkWindow object valid until the destructor has disconnected its handlers,
        // even if everyone else lets go of it first.
        g_object_ref(window_);
        addDisplayStyle("velmora-window-control-style", kControlStyle);
        gtk_widget_add_css_class(GTK_WIDGET(window_), "velmora-shell");

        hideTitleBar(window_);

        // The web view moves into an overlay that also holds the cover and
        // the controls, in that order from the bottom.
        // Above the overlay a slot for the menu bar, which the desktop has
        // in the window rather than at the top of the screen.
        column_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        overlay_ = gtk_overlay_new();
        gtk_widget_set_vexpand(overlay_, TRUE);
        // Taking the view out of the window drops the parent's reference, which may be the last
        // one. This temporary reference keeps the view alive until the overlay holds it.
        g_object_ref(view_);
        // A widget can have only one parent, so the view must leave the window before the overlay
        // can accept it.
        if (gtk_window_get_child(window_) == view_) gtk_window_set_child(window_, nullptr);
        gtk_overlay_set_child(GTK_OVERLAY(overlay_), view_);
        g_object_unref(view_);
        gtk_box_append(GTK_BOX(column_), overlay_);
        gtk_window_set_child(window_, column_);
        g_object_set_data(G_OBJECT(window_), kShellWindowKey, this);
        if (GTK_IS_APPLICATION_WINDOW(window_)) {
            // GTK would otherwise be free to show the application's menu bar itself, next to the
            // one setMenuBar puts into the column.
            gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
        }

        cover_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_hexpand(cover_, TRUE);
        gtk_widget_set_vexpand(cover_, TRUE);
        gtk_widget_set_visible(cover_, FALSE);
        coverColour_.emplace(cover_, "velmora-launch-cover");
        // Overlay children stack in the order they are added, so the cover goes in before the
        // buttons to stay beneath them.
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover_);

        // The position in this array is the control's index everywhere: in controls_, in frames_,
        // in the switch of onControlClicked and in the cast of WindowControl. Reordering one means
        // reordering all.
        static const char* const kinds[] = {"close", "minimize", "zoom"};
        static const char* const labels[] = {"Close", "Minimize", "Zoom"};
        for (int i = 0; i < 3; ++i) {
            GtkWidget* button = gtk_button_new();
            gtk_widget_add_css_class(button, "velmora-window-control");
            gtk_widget_add_css_class(button, kinds[i]);
            // With start alignment on both axes the margins act as x and y from the overlay's top
            // left corner, which is what setControlFrames relies on.
            gtk_widget_set_halign(button, GTK_ALIGN_START);
            gtk_widget_set_valign(button, GTK_ALIGN_START);
            gtk_widget_set_size_request(button, kControlSize, kControlSize);
            // Neither the keyboard nor a click can move the focus to a control, so it stays where
            // it was, for example in the page.
            gtk_widget_set_focusable(button, FALSE);
            gtk_widget_set_focus_on_click(button, FALSE);
            gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, labels[i], -1);
            // Visibility and opacity are separate switches: setControlsVisible decides whether the
            // control takes part in layout, drawChrome when it starts to be drawn.
            gtk_widget_set_visible(button, FALSE);
            gtk_widget_set_opacity(button, 0.0);  // drawn from the second frame on
            g_object_set_data(G_OBJECT(button), "velmora-control", GINT_TO_POINTER(i));
            g_signal_connect(button, "clicked", G_CALLBACK(onControlClicked), this);
            gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), button);
            controls_[i] = button;
        }

        events_ = gtk_event_controller_legacy_new();
        // The capture phase runs from the window down to the target, so the filter decides before
        // the web view or a button handles the event.
        gtk_event_controller_set_propagation_phase(events_, GTK_PHASE_CAPTURE);
        g_signal_connect(events_, "event", G_CALLBACK(onEvent), this);
        // Adding a controller hands over one reference. The extra one taken here leaves events_
        // with its own, which the destructor releases.
        gtk_widget_add_controller(GTK_WIDGET(window_), GTK_EVENT_CONTROLLER(g_object_ref(events_)));

        // GTK 4 updates the default size as the window is resized, so these two notifications also
        // cover resizing by the user.
        g_signal_connect(window_, "notify::default-width", G_CALLBACK(onSizeChanged), this);
        g_signal_connect(window_, "notify::default-height", G_CALLBACK(onSizeChanged), this);
        g_signal_connect(window_, "notify::maximized", G_CALLBACK(onSizeChanged), this);
        g_signal_connect(window_, "notify::fullscreened", G_CALLBACK(onFullScreenChanged), this);
        g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
        g_signal_connect(window_, "map", G_CALLBACK(onMapped), this);
        g_signal_connect(window_, "realize", G_CALLBACK(onRealized), this);
        // Starting value for onFullScreenChanged, which reports only differences from it. A window
        // already in full screen therefore does not count as entering it.
        fullScreen_ = gtk_window_is_fullscreen(window_);
    }

    // The shell window of `window`, or null.
    static LinuxShellWindow* of(GtkWindow* window) {
        return window ? static_cast<LinuxShellWindow*>(g_object_get_data(G_OBJECT(window), kShellWindowKey)) : nullptr;
    }

    // The menu bar goes above the page; the window grows by its height so the
    // page keeps the content size it was given (see sizeForContent).
    GtkWidget* setMenuBar(GMenuModel* model) {
        if (menuBar_) {
            gtk_box_remove(GTK_BOX(column_), menuBar_);
            menuBar_ = nullptr;
        }
        if (!model) return nullptr;
        menuBar_ = gtk_popover_menu_bar_new_from_model(model);
        // Laid out at once, drawn from the second frame on (drawChrome).
        if (!firstFrameDrawn_) gtk_widget_set_opacity(menuBar_, 0.0);
        gtk_box_prepend(GTK_BOX(column_), menuBar_);
        // Before the window is realized there is nothing to do here, because onRealized runs the
        // same sizing with the bar already in place.
        if (gtk_widget_get_realized(GTK_WIDGET(window_))) sizeForContent();
        return menuBar_;
    }

    ~LinuxShellWindow() override {
        g_object_set_data(G_OBJECT(window_), kShellWindowKey, nullptr);
        // Both sources carry a raw pointer to this object and would fire into freed memory if they
        // were left in the main loop.
        if (coverTimer_) g_source_remove(coverTimer_);
        if (orderIdle_) g_source_remove(orderIdle_);
        disconnectFrameClock();
        g_signal_handlers_disconnect_by_data(window_, this);
        for (GtkWidget* control : controls_) g_signal_handlers_disconnect_by_data(control, this);
        // The window may outlive this object: nothing it keeps may call back.
        g_signal_handlers_disconnect_by_data(events_, this);
        // GTK accepts the removal only from the widget the controller is attached to, and the
        // window may already have dropped it. Our own reference keeps events_ valid for this
        // question.
        if (gtk_event_controller_get_widget(events_) == GTK_WIDGET(window_)) {
            gtk_widget_remove_controller(GTK_WIDGET(window_), events_);
        }
        g_object_unref(events_);
        g_object_unref(window_);
    }

    // --- controls

    Rect controlSize() const override { return Rect{0, 0, kControlSize, kControlSize}; }

    void setControlFrames(const std::array<Rect, 3>& frames) override {
        bool changed = false;
        for (int i = 0; i < 3; ++i) {
            // Frames equal to the last ones are skipped and cause no new report. A layout handler
            // that sets the same frames again therefore does not start an endless round of
            // layouts.
            if (frames[i] == frames_[i]) continue;
            changed = true;
            GtkWidget* control = controls_[i];
            // Margins are whole pixels, so fractions are rounded to the nearest: 12.4 becomes 12
            // and 12.5 becomes 13.
            gtk_widget_set_margin_start(control, int(std::lround(frames[i].x)));
            gtk_widget_set_margin_top(control, int(std::lround(frames[i].y)));
            gtk_widget_set_size_request(control, int(std::lround(frames[i].width)), int(std::lround(frames[i].height)));
        }
        frames_ = frames;
        if (changed) reportLayoutAfterNextFrame();
    }

    // The result is relative to the web view's top left corner and comes from the actual layout,
    // not from frames_. It is empty while the control is not mapped or has no size yet, so callers
    // should ask after a layout report.
    std::optional<Rect> controlFrameInWebView(WindowControl control) const override {
        GtkWidget* widget = controls_[static_cast<int>(control)];
        if (!gtk_widget_get_mapped(widget)) return std::nullopt;
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(widget, view_, &bounds)) return std::nullopt;
        if (bounds.size.width <= 0 || bounds.size.height <= 0) return std::nullopt;
        return Rect{bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height};
    }

    void setControlsVisible(bool visible) override {
        for (GtkWidget* control : controls_) gtk_widget_set_visible(control, visible);
        reportLayoutAfterNextFrame();
    }

    void setLayoutChangedHandler(std::function<void()> handler) override { layoutChanged_ = std::move(handler); }

    void setPointerFilter(std::function<PointerDisposition(const PointerEvent&)> filter) override {
        filter_ = std::move(filter);
    }

    // --- launch cover

    void showLaunchCover(unsigned rgb) override {
        coverColour_->set(rgb);
        gtk_widget_set_opacity(cover_, 1.0);
        gtk_widget_set_visible(cover_, TRUE);
    }

    void fadeOutLaunchCover(double seconds) override {
        // A second call during a fade changes nothing, and after the fade cover_ is null, so the
        // cover fades out at most once.
        if (!cover_ || coverTimer_) return;
        fadeStart_ = g_get_monotonic_time();
        // At least one microsecond, since onFadeStep divides by this. 0.25 seconds gives 250000;
        // zero seconds gives 1, so the first timer step already removes the cover.
        fadeMicros_ = std::max<gint64>(1, gint64(seconds * 1e6));
        coverTimer_ = g_timeout_add(16, onFadeStep, this);
    }

    // --- placement and order

    std::vector<Screen> screens() const override {
        std::vector<Screen> result;
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GListModel* monitors = gdk_display_get_monitors(display);
        for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
            // The list model returns a new reference for each item, which is released once the
            // monitor has been converted.
            auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
            result.push_back(x11::screenOfMonitor(monitor));
            g_object_unref(monitor);
        }
        return result;
    }

    std::optional<Screen> mainScreen() const override {
        if (GdkMonitor* monitor = x11::primaryMonitor(gtk_widget_get_display(GTK_WIDGET(window_)))) {
            return x11::screenOfMonitor(monitor);
        }
        return std::nullopt;
    }

    // The origin is always 0, 0; only the size carries information. Before the first layout the
    // widget has no size, so the default size stands in.
    Rect frame() const override {
        int width = gtk_widget_get_width(GTK_WIDGET(window_));
        int height = gtk_widget_get_height(GTK_WIDGET(window_));
        if (width <= 0 || height <= 0) gtk_window_get_default_size(window_, &width, &height);
        return Rect{0, 0, double(width), double(height)};
    }

    // A window that is not set up yet is placed when GTK sets it up.
    bool setFrameOrigin(Point origin) override {
        if (!x11::isX11(GTK_WIDGET(window_))) return false;
        const int x = int(std::lround(origin.x));
        const int y = int(std::lround(origin.y));
        if (!gtk_widget_get_realized(GTK_WIDGET(window_))) {
            pendingOrigin_ = std::make_pair(x, y);
            return true;
        }
        return x11::moveWindow(window_, x, y);
    }

    void center() override {
        // The desktop places new windows itself.
    }

    // Showing happens first thing on the next turn of the main loop, before
    // any work queued meanwhile: setting a window up (its renderer above all)
    // takes a while, and the page can start loading first. The last request
    // wins.
    void makeKeyAndOrderFront() override { requestOrder(Order::Front); }
    void orderFrontRegardless() override {
        // Raise would overwrite a waiting Front and lose its request for focus. The orderIdle_
        // test matters because order_ keeps its old value after the callback has run.
        if (orderIdle_ && order_ == Order::Front) return;  // already coming forward, with the focus
        requestOrder(Order::Raise);
    }
    void orderBack() override { requestOrder(Order::Back); }

    bool isKeyWindow() const override { return gtk_window_is_active(window_); }

    void performMiniaturize() override { gtk_window_minimize(window_); }
    void performZoom() override {
        if (gtk_window_is_maximized(window_)) {
            gtk_window_unmaximize(window_);
        } else {
            gtk_window_maximize(window_);
        }
    }
    void toggleFullScreen() override {
        if (gtk_window_is_fullscreen(window_)) {
            gtk_window_unfullscreen(window_);
        } else {
            gtk_window_fullscreen(window_);
        }
    }
    bool isFullScreen() const override { return gtk_window_is_fullscreen(window_); }
    void setFullScreenHandlers(std::function<void()> willEnter, std::function<void()> didExit) override {
        willEnterFullScreen_ = std::move(willEnter);
        didExitFullScreen_ = std::move(didExit);
    }
    void setBecameKeyHandler(std::function<void()> handler) override { becameKey_ = std::move(handler); }
    void performClose() override { gtk_window_close(window_); }

    // Runs the work at once if the first frame has been drawn. Otherwise it is queued, and
    // onAfterPaint runs the queue in the order it was filled.
    void whenFirstFrameDrawn(std::function<void()> work) override {
        if (!work) return;
        if (firstFrameDrawn_) {
            work();
            return;
        }
        afterFirstFrame_.push_back(std::move(work));
    }

private:
    enum class Order { Front, Raise, Back };

    void requestOrder(Order order) {
        order_ = order;
        // At most one callback is waiting. Further requests only change order_, so a Front
        // followed by a Back before the next turn of the loop ends as Back.
        if (!orderIdle_) orderIdle_ = g_idle_add_full(G_PRIORITY_HIGH, onOrderIdle, this, nullptr);
    }

    static gboolean onOrderIdle(gpointer data) {
        auto* self = static_cast<LinuxShellWindow*>(data);
        // Cleared before the window is touched, because showing it can emit signals whose handlers
        // ask for a new order. With the old id still set, requestOrder would queue nothing and
        // that request would be lost.
        self->orderIdle_ = 0;
        switch (self->order_) {
            case Order::Front:
                // Presenting shows the window, brings it forward and asks for the focus; the Raise
                // case below shows and raises it without that request.
                gtk_window_present(self->window_);
                break;
            case Order::Raise:
                gtk_widget_set_visible(GTK_WIDGET(self->window_), TRUE);
                x11::raiseWindow(self->window_);
                break;
            case Order::Back:
                // Has to come before the window is made visible, since that is what maps it.
                // Lowering comes after, when the window is there to be lowered.
                x11::suppressFocusOnMap(self->window_);
                gtk_widget_set_visible(GTK_WIDGET(self->window_), TRUE);
                x11::lowerWindow(self->window_);
                break;
        }
        return G_SOURCE_REMOVE;
    }

    // By the time this handler runs the window has its surface but is not mapped, so size and
    // position can be set before it appears.
    static void onRealized(GtkWidget*, gpointer data) {
        auto* self = static_cast<LinuxShellWindow*>(data);
        self->sizeForContent();
        if (!self->pendingOrigin_) return;
        const auto [x, y] = *self->pendingOrigin_;
        // Forgotten once used, so that realizing the window again later does not move it back to
        // an old position.
        self->pendingOrigin_.reset();
        x11::moveWindow(self->window_, x, y);
    }

    // Reports a layout change once the next frame has been laid out, so the
    // controls' frames are known.
    void reportLayoutAfterNextFrame() {
        // A nonzero id means a report is already waiting, so several changes before the next frame
        // lead to one report.
        if (afterPaint_) return;
        GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window_));
        if (!clock) return;  // not realized yet; mapping reports
        // The reference makes sure the handler can still be disconnected from this same clock,
        // even if the window is unrealized in the meantime.
        frameClock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
        afterPaint_ = g_signal_connect(frameClock_, "after-paint", G_CALLBACK(onAfterPaint), this);
        // Asks for a new layout so that a frame does follow; on an idle window after-paint might
        // otherwise not come for a long time.
        gtk_widget_queue_allocate(overlay_);
    }

    // Can be called at any time, also with nothing connected. Clearing afterPaint_ is what allows
    // the next report to be requested.
    void disconnectFrameClock() {
        if (frameClock_) {
            if (afterPaint_) g_signal_handler_disconnect(frameClock_, afterPaint_);
            g_object_unref(frameClock_);
        }
        frameClock_ = nullptr;
        afterPaint_ = 0;
    }

    void notifyLayoutChanged() {
        if (layoutChanged_) {
            // The copy keeps the function alive while it runs, even if it installs a new handler.
            // The full screen, activation and pointer callbacks copy theirs for the same reason.
            auto handler = layoutChanged_;
            handler();
        }
    }

    static void onAfterPaint(GdkFrameClock*, gpointer data) {
        auto* self = static_cast<LinuxShellWindow*>(data);
        // Once: disconnecting inside the emission is allowed.
        self->disconnectFrameClock();
        self->keepContentSize();
        self->notifyLayoutChanged();
        // Mapping asks for this frame (onMapped): the first one painted while
        // mapped is the first the screen shows.
        if (!self->firstFrameDrawn_ && gtk_widget_get_mapped(GTK_WIDGET(self->window_))) {
            // Set before the queue runs, so work that calls whenFirstFrameDrawn again is run
            // directly, and a menu bar added by it is drawn from the start.
            self->firstFrameDrawn_ = true;
            self->drawChrome();
            // The queue is moved to a local first, so nothing the work does to afterFirstFrame_
            // can disturb the loop.
            auto waiting = std::move(self->afterFirstFrame_);
            self->afterFirstFrame_.clear();
            for (auto& work : waiting) work();
        }
    }

    // The window's first frame is the launch cover alone: on a software
    // renderer every new kind of thing drawn (the menu bar's text, the round
    // controls) costs a shader compile of tens of milliseconds on the main
    // thread, which would hold the window's first appearance up. The menu
    // bar and the controls are laid out from the start and drawn from the
    // next frame on; nothing else moves when they appear.
    void drawChrome() {
        if (menuBar_) gtk_widget_set_opacity(menuBar_, 1.0);
        for (GtkWidget* control : controls_) {
            if (control) gtk_widget_set_opacity(control, 1.0);
        }
    }

    // The window's size includes what GTK draws around the content (a border
    // where no compositor draws shadows) and the menu bar. Once the window is
    // set up, before it shows, its size is the content size plus both, as
    // their minimum sizes tell; after the first layout anything still missing
    // is added.
    void sizeForContent() {
        // A content size that is not positive means no size was asked for; the window then keeps
        // its own.
        if (contentSize_.width <= 0 || contentSize_.height <= 0) return;
        int windowWidth = 0, windowHeight = 0, overlayWidth = 0, overlayHeight = 0;
        gtk_widget_measure(GTK_WIDGET(window_), GTK_ORIENTATION_HORIZONTAL, -1, &windowWidth, nullptr, nullptr, nullptr);
        gtk_widget_measure(GTK_WIDGET(window_), GTK_ORIENTATION_VERTICAL, -1, &windowHeight, nullptr, nullptr, nullptr);
        gtk_widget_measure(overlay_, GTK_ORIENTATION_HORIZONTAL, -1, &overlayWidth, nullptr, nullptr, nullptr);
        gtk_widget_measure(overlay_, GTK_ORIENTATION_VERTICAL, -1, &overlayHeight, nullptr, nullptr, nullptr);
        // The difference between the two minimum sizes is what surrounds the overlay. If the
        // window needs at least 130 in height and the overlay 80, the extra is 50, and a content
        // height of 600 gives a default height of 650.
        const int extraWidth = std::max(0, windowWidth - overlayWidth);
        const int extraHeight = std::max(0, windowHeight - overlayHeight);
        gtk_window_set_default_size(window_, contentSize_.width + extraWidth, contentSize_.height + extraHeight);
    }

    // Makes one correction after the first mapped layout, by comparing the overlay's real size
    // with the content size asked for. Doing it only once leaves later resizing by the user alone.
    void keepContentSize() {
        if (contentSizeKept_ || contentSize_.width <= 0 || contentSize_.height <= 0) return;
        if (!gtk_widget_get_mapped(overlay_)) return;
        // Set before the maximized and full screen test, so a window first laid out in one of
        // those states is not corrected later either.
        contentSizeKept_ = true;
        if (gtk_window_is_maximized(window_) || gtk_window_is_fullscreen(window_)) return;
        const int dw = contentSize_.width - gtk_widget_get_width(overlay_);
        // Example: 600 was asked for and the overlay got 570, so dh is 30 and a default height of
        // 620 becomes 650. A negative difference shrinks the window in the same way.
        const int dh = contentSize_.height - gtk_widget_get_height(overlay_);
        if (dw == 0 && dh == 0) return;
        int width = 0, height = 0;
        gtk_window_get_default_size(window_, &width, &height);
        if (width > 0 && height > 0) gtk_window_set_default_size(window_, width + dw, height + dh);
    }

    static void onSizeChanged(GObject*, GParamSpec*, gpointer data) {
        static_cast<LinuxShellWindow*>(data)->reportLayoutAfterNextFrame();
    }

    static void onMapped(GtkWidget*, gpointer data) {
        static_cast<LinuxShellWindow*>(data)->reportLayoutAfterNextFrame();
    }

    static void onFullScreenChanged(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<LinuxShellWindow*>(data);
        const bool now = gtk_window_is_fullscreen(self->window_);
        // A notification without a real change is dropped, so each handler runs once per
        // transition. Both run after GTK has changed the state, willEnterFullScreen_ included.
        if (now == self->fullScreen_) return;
        self->fullScreen_ = now;
        auto handler = now ? self->willEnterFullScreen_ : self->didExitFullScreen_;
        if (handler) handler();
        self->reportLayoutAfterNextFrame();
    }

    static void onActiveChanged(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<LinuxShellWindow*>(data);
        // The property also changes when the window loses the focus; only gaining it is passed on.
        if (gtk_window_is_active(self->window_) && self->becameKey_) {
            auto handler = self->becameKey_;
            handler();
        }
    }

    static void onControlClicked(GtkButton* button, gpointer data) {
        auto* self = static_cast<LinuxShellWindow*>(data);
        // Reads back the index stored by the constructor: 0 closes, 1 minimizes, and the remaining
        // 2 falls to the default and zooms.
        switch (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "velmora-control"))) {
            case 0: self->performClose(); break;
            case 1: self->performMiniaturize(); break;
            default: self->performZoom(); break;
        }
    }

    static gboolean onFadeStep(gpointer data) {
        auto* self = static_cast<LinuxShellWindow*>(data);
        // Progress comes from the clock rather than from counting steps, so late timer calls do
        // not lengthen the fade. After 100000 of 250000 microseconds it is 0.4 and the opacity
        // 0.6.
        const double progress = double(g_get_monotonic_time() - self->fadeStart_) / double(self->fadeMicros_);
        if (progress < 1.0) {
            gtk_widget_set_opacity(self->cover_, 1.0 - progress);
            return G_SOURCE_CONTINUE;
        }
        // Returning G_SOURCE_REMOVE ends the timer, so its id must be cleared or the destructor
        // would try to remove a source that no longer exists.
        self->coverTimer_ = 0;
        gtk_overlay_remove_overlay(GTK_OVERLAY(self->overlay_), self->cover_);
        self->cover_ = nullptr;
        return G_SOURCE_REMOVE;
    }

    // Returning FALSE lets the event travel on to the page or a control, TRUE stops it here.
    // Anything that is not a primary or secondary button event or a primary drag passes without
    // asking the filter.
    static gboolean onEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
        auto* self = static_cast<LinuxShellWindow*>(data);
        if (!self->filter_) return FALSE;
        PointerEvent pointer;
        guint button = 0;
        switch (gdk_event_get_event_type(event)) {
            case GDK_BUTTON_PRESS:
            case GDK_BUTTON_RELEASE: {
                const bool press = gdk_event_get_event_type(event) == GDK_BUTTON_PRESS;
                button = gdk_button_event_get_button(event);
                if (button == GDK_BUTTON_PRIMARY) {
                    pointer.kind = press ? PointerEvent::Kind::LeftDown : PointerEvent::Kind::LeftUp;
                } else if (button == GDK_BUTTON_SECONDARY) {
                    pointer.kind = press ? PointerEvent::Kind::RightDown : PointerEvent::Kind::RightUp;
                } else {
                    return FALSE;
                }
                break;
            }
            case GDK_MOTION_NOTIFY:
                // Motion counts as a drag only while the primary button is held; plain hovering
                // goes straight on.
                if (!(gdk_event_get_modifier_state(event) & GDK_BUTTON1_MASK)) return FALSE;
                pointer.kind = PointerEvent::Kind::LeftDragged;
                break;
            default:
                return FALSE;
        }
        // Only the window's own surface: menus and popovers have their own.
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(self->window_));
        if (!surface || gdk_event_get_surface(event) != surface) return FALSE;
        double x = 0, y = 0;
        if (!gdk_event_get_position(event, &x, &y)) return FALSE;
        double dx = 0, dy = 0;
        // Event positions count from the surface's corner, which can lie outside the window widget
        // when GTK draws a frame or shadow. With an offset of 12, a surface x of 50 is 38 in the
        // window; the next step converts that to the web view's coordinates.
        gtk_native_get_surface_transform(GTK_NATIVE(self->window_), &dx, &dy);
        graphene_point_t inWindow = GRAPHENE_POINT_INIT(float(x - dx), float(y - dy));
        graphene_point_t inView;
        if (!gtk_widget_compute_point(GTK_WIDGET(self->window_), self->view_, &inWindow, &inView)) return FALSE;
        pointer.location = Point{inView.x, inView.y};
        pointer.width = gtk_widget_get_width(self->view_);
        pointer.height = gtk_widget_get_height(self->view_);

        auto filter = self->filter_;
        const PointerDisposition disposition = filter(pointer);
        if (disposition == PointerDisposition::Dispatch) return FALSE;
        if (disposition == PointerDisposition::MoveWindow && GDK_IS_TOPLEVEL(surface)) {
            // Hands the drag over to the window system. It expects surface coordinates, hence the
            // unconverted x and y.
            gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), gdk_event_get_device(event), int(button), x, y,
                                    gdk_event_get_time(event));
        }
        // Every answer other than Dispatch consumes the event, so the page does not see a press
        // that moves the window.
        return TRUE;
    }

    GtkWindow* window_;
    // Not owned: the overlay holds the view after the constructor has moved it.
    GtkWidget* view_;
    Size contentSize_;
    bool contentSizeKept_ = false;
    GtkWidget* column_ = nullptr;
    GtkWidget* menuBar_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* cover_ = nullptr;
    std::optional<BackgroundColour> coverColour_;
    guint coverTimer_ = 0;
    gint64 fadeStart_ = 0;
    gint64 fadeMicros_ = 1;
    std::array<GtkWidget*, 3> controls_{};
    GtkEventController* events_ = nullptr;  // the pointer filter's controller (a reference of ours)
    // The frames last asked for, kept unrounded so that setControlFrames can compare them with new
    // ones.
    std::array<Rect, 3> frames_{};
    // Set only while a report is waiting, together with afterPaint_; disconnectFrameClock resets
    // both.
    GdkFrameClock* frameClock_ = nullptr;
    gulong afterPaint_ = 0;
    bool fullScreen_ = false;
    std::optional<std::pair<int, int>> pendingOrigin_;
    Order order_ = Order::Front;
    guint orderIdle_ = 0;
    std::function<void()> layoutChanged_;
    std::function<PointerDisposition(const PointerEvent&)> filter_;
    std::function<void()> willEnterFullScreen_;
    std::function<void()> didExitFullScreen_;
    std::function<void()> becameKey_;
    bool firstFrameDrawn_ = false;
    std::vector<std::function<void()>> afterFirstFrame_;
};

}  // namespace

ShellWindow* shellWindowOf(GtkWindow* window) { return LinuxShellWindow::of(window); }

// Returns null both when the window has no shell object and when the model is null.
GtkWidget* setShellWindowMenuBar(GtkWindow* window, GMenuModel* model) {
    LinuxShellWindow* shell = LinuxShellWindow::of(window);
    return shell ? shell->setMenuBar(model) : nullptr;
}

// The web view must already sit in a window, because that window is the one taken over; without
// one the result is null.
std::unique_ptr<ShellWindow> makeLinuxShellWindow(WebView& webView, Size contentSize) {
    GtkWidget* widget = widgetOfWebView(webView);
    GtkWindow* window = windowOf(widget);
    if (!window) return nullptr;
    return std::make_unique<LinuxShellWindow>(window, widget, contentSize);
}

}  // namespace velmora::platform
