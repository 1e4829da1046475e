// Internal to src/platform/linux: the few X11 calls GTK 4 has no API for.
// Kept apart because the X11 headers define macros (Status, Bool, None...)
// that clash with ordinary names. Every function does nothing, or answers
// false, when the display is not an X11 display.
#pragma once

#include <gtk/gtk.h>

#include "platform/ShellWindow.h"

namespace velmora::platform::x11 {

bool isX11(GtkWidget* widget);
// Moves the window's top-left corner (logical pixels).
bool moveWindow(GtkWindow* window, int x, int y);
void raiseWindow(GtkWindow* window);
void lowerWindow(GtkWindow* window);
// Asks the window manager not to give the window the focus when it maps.
void suppressFocusOnMap(GtkWindow* window);
bool monitorWorkarea(GdkMonitor* monitor, GdkRectangle* workarea);
// The monitor's frame and its work area (the whole monitor where the desktop
// tells no work area).
platform::Screen screenOfMonitor(GdkMonitor* monitor);
GdkMonitor* primaryMonitor(GdkDisplay* display);
// Calls `changed(data)` each time the desktop's work areas may have changed
// (the window manager rewrote them on the root window, which GDK does not
// tell). Answers the watch, which `stopWatchingWorkareas` ends; 0 where the
// display is not an X11 display.
gulong watchWorkareas(GdkDisplay* display, void (*changed)(void* data), void* data);
void stopWatchingWorkareas(GdkDisplay* display, gulong watch);

}  // namespace velmora::platform::x11
