#include "platform/linux/LinuxX11Window.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace velmora::platform::x11 {

#ifdef GDK_WINDOWING_X11

namespace {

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
    gtk_widget_realize(GTK_WIDGET(window));
    const Window xid = xidOf(window);
    if (!xid) return false;
    const int scale = gdk_surface_get_scale_factor(gtk_native_get_surface(GTK_NATIVE(window)));
    XMoveWindow(xdisplayOf(window), xid, x * scale, y * scale);
    return true;
}

void raiseWindow(GtkWindow* window) {
    if (const Window xid = xidOf(window)) XRaiseWindow(xdisplayOf(window), xid);
}

void lowerWindow(GtkWindow* window) {
    if (const Window xid = xidOf(window)) XLowerWindow(xdisplayOf(window), xid);
}

void suppressFocusOnMap(GtkWindow* window) {
    if (!isX11(GTK_WIDGET(window))) return;
    gtk_widget_realize(GTK_WIDGET(window));
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window))) gdk_x11_surface_set_user_time(surface, 0);
}

bool monitorWorkarea(GdkMonitor* monitor, GdkRectangle* workarea) {
    if (!GDK_IS_X11_MONITOR(monitor)) return false;
    gdk_x11_monitor_get_workarea(monitor, workarea);
    return true;
}

GdkMonitor* primaryMonitor(GdkDisplay* display) {
    return GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_primary_monitor(display) : nullptr;
}

#else

bool isX11(GtkWidget*) { return false; }
bool moveWindow(GtkWindow*, int, int) { return false; }
void raiseWindow(GtkWindow*) {}
void lowerWindow(GtkWindow*) {}
void suppressFocusOnMap(GtkWindow*) {}
bool monitorWorkarea(GdkMonitor*, GdkRectangle*) { return false; }
GdkMonitor* primaryMonitor(GdkDisplay*) { return nullptr; }

#endif

platform::Screen screenOfMonitor(GdkMonitor* monitor) {
    const auto rectOf = [](const GdkRectangle& r) {
        return platform::Rect{double(r.x), double(r.y), double(r.width), double(r.height)};
    };
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    GdkRectangle visible = geometry;
    monitorWorkarea(monitor, &visible);
    return platform::Screen{rectOf(geometry), rectOf(visible)};
}

}  // namespace velmora::platform::x11
