/*
 * Moves, stacks and maps GTK windows through direct X11 calls, for things GTK 4 has no call for,
 * and reads and watches the monitors' work areas. The calls depend on the display being an X11 one
 * at run time; on another display they do nothing or return false, null or 0. A build without X11
 * support gets stubs with those same answers, so callers need no conditional code. screenOfMonitor
 * works in both builds and falls back to the full monitor area.
 */
#include "platform/linux/LinuxX11Window.h"

#include <string_view>

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace velmora::platform::x11 {

#ifdef GDK_WINDOWING_X11

namespace {

// Valid only for a window on an X11 display; callers check isX11 or a non-zero xidOf first.
Display* xdisplayOf(GtkWindow* window) {
    return gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(window)));
}

// The X window of a realized GTK window, or 0.
Window xidOf(GtkWindow* window) {
    if (!isX11(GTK_WIDGET(window))) return 0;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface ? gdk_x11_surface_get_xid(surface) : 0;
}

}  // namespace

bool isX11(GtkWidget* widget) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)); }

bool moveWindow(GtkWindow* window, int x, int y) {
    if (!isX11(GTK_WIDGET(window))) return false;
    // The X window exists only once the widget is realized. Doing it here lets a window be placed
    // before it is first shown.
    gtk_widget_realize(GTK_WIDGET(window));
    const Window xid = xidOf(window);
    if (!xid) return false;
    const int scale = gdk_surface_get_scale_factor(gtk_native_get_surface(GTK_NATIVE(window)));
    // GTK counts in logical pixels and X in device pixels: at scale 2, (100, 50) is sent as (200,
    // 100). True means the request was sent; a window manager may still place the window
    // elsewhere.
    XMoveWindow(xdisplayOf(window), xid, x * scale, y * scale);
    return true;
}

void raiseWindow(GtkWindow* window) {
    // A window that is not yet realized gives 0 and is left alone, unlike in moveWindow, which
    // realizes it.
    if (const Window xid = xidOf(window)) XRaiseWindow(xdisplayOf(window), xid);
}

void lowerWindow(GtkWindow* window) {
    if (const Window xid = xidOf(window)) XLowerWindow(xdisplayOf(window), xid);
}

void suppressFocusOnMap(GtkWindow* window) {
    if (!isX11(GTK_WIDGET(window))) return;
    gtk_widget_realize(GTK_WIDGET(window));
    // A user time of 0 asks the window manager not to focus the window when it is mapped, so this
    // has to run before the window is shown.
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window))) gdk_x11_surface_set_user_time(surface, 0);
}

// On false, workarea is left untouched; screenOfMonitor relies on that.
bool monitorWorkarea(GdkMonitor* monitor, GdkRectangle* workarea) {
    if (!GDK_IS_X11_MONITOR(monitor)) return false;
    gdk_x11_monitor_get_workarea(monitor, workarea);
    return true;
}

GdkMonitor* primaryMonitor(GdkDisplay* display) {
    return GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_primary_monitor(display) : nullptr;
}

namespace {

// Heap-allocated for each watch and owned by the signal connection, which deletes it.
struct WorkareaWatch {
    void (*changed)(void*);
    void* data;
};

// The root window's properties GDK reads a monitor's work area from: the
// desktop's work area (per desktop, with the current desktop's number), or
// GTK's own per-monitor ones.
bool namesWorkarea(GdkDisplay* display, Atom atom) {
    const char* name = gdk_x11_get_xatom_name_for_display(display, atom);
    if (!name) return false;
    const std::string_view text(name);
    return text == "_NET_WORKAREA" || text == "_NET_CURRENT_DESKTOP" || text.starts_with("_GTK_WORKAREAS_D");
}

gboolean onXEvent(GdkDisplay* display, gpointer event, gpointer data) {
    const auto* xevent = static_cast<const XEvent*>(event);
    // XEvent is a union, so xproperty may be read only after the type has been checked.
    if (xevent->type != PropertyNotify) return FALSE;
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    if (xevent->xproperty.window != DefaultRootWindow(xdisplay) || !namesWorkarea(display, xevent->xproperty.atom)) {
        return FALSE;
    }
    const auto* watch = static_cast<const WorkareaWatch*>(data);
    watch->changed(watch->data);
    // GDK goes on with the event as usual.
    return FALSE;
}

}  // namespace

gulong watchWorkareas(GdkDisplay* display, void (*changed)(void*), void* data) {
    if (!GDK_IS_X11_DISPLAY(display)) return 0;
    // GDK listens to the root window's structure only; its properties are
    // added, keeping what GDK asked for.
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    const Window root = DefaultRootWindow(xdisplay);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(xdisplay, root, &attributes)) {
        // XSelectInput replaces this client's whole event mask for the window. Passing
        // PropertyChangeMask alone would cut off the root window events GDK depends on.
        XSelectInput(xdisplay, root, attributes.your_event_mask | PropertyChangeMask);
    }
    return g_signal_connect_data(
        display, "xevent", G_CALLBACK(onXEvent), new WorkareaWatch{changed, data},
        [](gpointer watch, GClosure*) { delete static_cast<WorkareaWatch*>(watch); }, GConnectFlags(0));
}

// Disconnecting also frees the WorkareaWatch. The data given to watchWorkareas must stay valid
// until then. A watch of 0, as returned off X11, is ignored.
void stopWatchingWorkareas(GdkDisplay* display, gulong watch) {
    if (display && watch) g_signal_handler_disconnect(display, watch);
}

#else

bool isX11(GtkWidget*) { return false; }
bool moveWindow(GtkWindow*, int, int) { return false; }
void raiseWindow(GtkWindow*) {}
void lowerWindow(GtkWindow*) {}
void suppressFocusOnMap(GtkWindow*) {}
bool monitorWorkarea(GdkMonitor*, GdkRectangle*) { return false; }
GdkMonitor* primaryMonitor(GdkDisplay*) { return nullptr; }
gulong watchWorkareas(GdkDisplay*, void (*)(void*), void*) { return 0; }
void stopWatchingWorkareas(GdkDisplay*, gulong) {}

#endif

platform::Screen screenOfMonitor(GdkMonitor* monitor) {
    const auto rectOf = [](const GdkRectangle& r) {
        return platform::Rect{double(r.x), double(r.y), double(r.width), double(r.height)};
    };
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    // Starts as the whole monitor and is overwritten only on X11. With a 40 pixel panel on top of
    // a 1920 by 1080 monitor it becomes (0, 40, 1920, 1040); elsewhere both rectangles are equal.
    GdkRectangle visible = geometry;
    monitorWorkarea(monitor, &visible);
    return platform::Screen{rectOf(geometry), rectOf(visible)};
}

}  // namespace velmora::platform::x11
