// The window port on a GtkApplicationWindow.
#include <gtk/gtk.h>

#include <string>

#include "platform/linux/GtkWidgets.h"

namespace velmora::platform {
namespace {

// Sees the window's input before any widget does (capture phase) and never
// handles it, so every press, key and scroll goes on unchanged.
class ActivityObservation final : public Observation {
public:
    // Takes two counts on the controller: gtk_widget_add_controller takes over the one from
    // creation, and the extra g_object_ref keeps controller_ valid for the destructor even after
    // the window has dropped its controllers. The window is referenced too, so an observation may
    // outlive the LinuxWindow that made it.
    ActivityObservation(GtkWindow* window, std::function<void()> handler)
        : window_(GTK_WINDOW(g_object_ref(window))),
          controller_(GTK_EVENT_CONTROLLER(g_object_ref(gtk_event_controller_legacy_new()))),
          handler_(std::move(handler)) {
        gtk_event_controller_set_propagation_phase(controller_, GTK_PHASE_CAPTURE);
        g_signal_connect(controller_, "event", G_CALLBACK(onEvent), this);
        gtk_widget_add_controller(GTK_WIDGET(window_), controller_);
        // Switching to the window counts as activity even when no press or key reaches it, for
        // example when the user comes back through the task switcher.
        g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
    }

    ~ActivityObservation() override {
        // Both signals carry a raw pointer to this object, so they are cut before anything is
        // released; a later event would otherwise call into freed memory.
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(controller_, this);
        // A destroyed window has already let go of its controllers and the controller then reports
        // no widget. Removal is only valid while it is still attached to this window.
        if (gtk_event_controller_get_widget(controller_) == GTK_WIDGET(window_)) {
            gtk_widget_remove_controller(GTK_WIDGET(window_), controller_);
        }
        g_object_unref(controller_);
        g_object_unref(window_);
    }

private:
    void notify() {
        auto handler = handler_;  // a copy: the handler may end the observation
        if (handler) handler();
    }

    static gboolean onEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
        switch (gdk_event_get_event_type(event)) {
        case GDK_BUTTON_PRESS: {
            const guint button = gdk_button_event_get_button(event);
            // Other buttons, such as the middle one, do not count as activity. Releases and
            // pointer motion fall through to the default case as well.
            if (button == GDK_BUTTON_PRIMARY || button == GDK_BUTTON_SECONDARY) static_cast<ActivityObservation*>(data)->notify();
            break;
        }
        case GDK_KEY_PRESS:
        case GDK_SCROLL:
            static_cast<ActivityObservation*>(data)->notify();
            break;
        default:
            break;
        }
        // The handler may have deleted the observation by now, so nothing after notify() may touch
        // data.
        return FALSE;
    }

    static void onActiveChanged(GObject* window, GParamSpec*, gpointer data) {
        // The property changes on losing focus too; only the change to active is reported.
        if (gtk_window_is_active(GTK_WINDOW(window))) static_cast<ActivityObservation*>(data)->notify();
    }

    GtkWindow* window_;
    GtkEventController* controller_;
    std::function<void()> handler_;
};

// Keeps its own reference to the GTK window, so window_ remains a valid object after GTK has
// destroyed it. destroyed_ records that state and keeps gtk_window_destroy from running a second
// time.
class LinuxWindow final : public Window {
public:
    explicit LinuxWindow(GtkApplication* application)
        : window_(GTK_WINDOW(g_object_ref(gtk_application_window_new(application)))),
          background_(GTK_WIDGET(window_), "velmora-window") {
        g_signal_connect(window_, "close-request", G_CALLBACK(onCloseRequest), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    }

    ~LinuxWindow() override {
        // Disconnecting first means the destroy below does not call onDestroy on an object that is
        // being torn down. The reference goes last because both calls before it need the window.
        g_signal_handlers_disconnect_by_data(window_, this);
        if (!destroyed_) gtk_window_destroy(window_);
        g_object_unref(window_);
    }

    void setTitle(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }

    void setContentSize(Size size) override { gtk_window_set_default_size(window_, size.width, size.height); }

    void setMinimumSize(Size size) override {
        minimum_ = size;
        applyMinimum();
    }

    Size contentSize() const override {
        // Until the content is realized it has no size of its own to report, so the window's
        // default size, which setContentSize sets, is returned instead.
        if (content_ && gtk_widget_get_realized(content_)) {
            return {gtk_widget_get_width(content_), gtk_widget_get_height(content_)};
        }
        Size size;
        gtk_window_get_default_size(window_, &size.width, &size.height);
        return size;
    }

    void setBackground(unsigned rgb) override { background_.set(rgb); }

    void setContent(WebView& webView) override {
        GtkWidget* widget = widgetOfWebView(webView);
        if (!widget) {
            g_warning("velmora: a web view of another platform cannot go into a GTK window");
            return;
        }
        // GTK accepts only a child without a parent, so a view shown in another window is taken
        // out of it first. Setting the same view again takes this path too: it is removed from
        // window_ and put back.
        if (GtkWidget* parent = gtk_widget_get_parent(widget); parent && GTK_IS_WINDOW(parent)) {
            gtk_window_set_child(GTK_WINDOW(parent), nullptr);
        }
        // The outgoing content loses the minimum it carried for this window, so it does not take
        // that limit along to wherever it is placed next.
        if (content_) gtk_widget_set_size_request(content_, -1, -1);
        content_ = widget;
        gtk_widget_set_hexpand(widget, TRUE);
        gtk_widget_set_vexpand(widget, TRUE);
        gtk_window_set_child(window_, widget);
        applyMinimum();
    }

    void show(bool activate) override {
        if (activate) {
            gtk_window_present(window_);
        } else {
            // GTK 4 cannot order a window behind others; it is shown without
            // being presented (raised and focused) at least.
            gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
        }
    }

    void close() override {
        // gtk_window_destroy does not emit "close-request", so the close request handler is not
        // asked here. onDestroy sets destroyed_, which turns a repeated call into a no-op.
        if (!destroyed_) gtk_window_destroy(window_);
    }

    bool isVisible() const override {
        if (destroyed_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return false;
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
        if (!surface || !GDK_IS_TOPLEVEL(surface)) return false;
        // A minimized window can still be mapped, so the mapped check above is not enough and the
        // toplevel state is read as well.
        return (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) == 0;
    }

    void setCloseRequestHandler(std::function<bool()> handler) override { closeRequest_ = std::move(handler); }

    // GTK 4 has no per-window theme variant; the application's preference on
    // the window's display is the nearest thing, and WebKit reports it to the
    // page as its preferred colour scheme. This application has one window.
    void setDarkAppearance(bool dark) override {
        if (GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_))) {
            g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
        }
    }

    std::unique_ptr<Observation> observeUserActivity(std::function<void()> handler) override {
        return std::make_unique<ActivityObservation>(window_, std::move(handler));
    }

private:
    // Puts the minimum on the content when there is one, so that it limits the content and not the
    // window with its title bar. Called from both setMinimumSize and setContent, so the two may
    // come in either order.
    void applyMinimum() {
        if (minimum_.width <= 0 && minimum_.height <= 0) return;
        // Clears a request made on the window itself before any content was set.
        if (content_) gtk_widget_set_size_request(GTK_WIDGET(window_), -1, -1);
        GtkWidget* target = content_ ? content_ : GTK_WIDGET(window_);
        // A side of zero or less becomes -1, which is GTK's "no request": a minimum of 800 by 0
        // asks for (800, -1) and limits the width alone.
        gtk_widget_set_size_request(target, minimum_.width > 0 ? minimum_.width : -1,
                                    minimum_.height > 0 ? minimum_.height : -1);
    }

    static gboolean onCloseRequest(GtkWindow*, gpointer data) {
        auto* self = static_cast<LinuxWindow*>(data);
        if (!self->closeRequest_) return FALSE;
        // Runs a copy, so a handler that replaces itself through setCloseRequestHandler does not
        // destroy the function being executed.
        auto handler = self->closeRequest_;
        return handler() ? FALSE : TRUE;  // TRUE keeps the window open
    }

    // Also reached when the user closes the window and onCloseRequest returns FALSE. The child
    // goes away with the window, so content_ is cleared and contentSize falls back to the default
    // size.
    static void onDestroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<LinuxWindow*>(data);
        self->destroyed_ = true;
        self->content_ = nullptr;
    }

    GtkWindow* window_;
    BackgroundColour background_;
    // Borrowed, without a reference of its own; null before setContent and after the window is
    // destroyed.
    GtkWidget* content_ = nullptr;
    Size minimum_;
    std::function<bool()> closeRequest_;
    bool destroyed_ = false;
};

}  // namespace

std::unique_ptr<Window> makeApplicationWindow(GtkApplication* application) {
    return std::make_unique<LinuxWindow>(application);
}

}  // namespace velmora::platform
