// Internal to src/platform/linux: GTK helpers shared by the shell's ports.
#pragma once

#include <gtk/gtk.h>

#include "platform/linux/GtkWidgets.h"
#include "platform/linux/LinuxShell.h"

namespace velmora::platform {

// The GTK window that holds the main web view, or null.
inline GtkWindow* mainWindowOf(const MainWebViewLookup& lookup) {
    WebView* view = lookup ? lookup() : nullptr;
    return view ? windowOf(widgetOfWebView(*view)) : nullptr;
}

// The shell side of `window` (made by makeLinuxShellWindow), or null.
ShellWindow* shellWindowOf(GtkWindow* window);

// Puts the menu bar for `model` into the shell window `window` (made by
// makeLinuxShellWindow) and returns it; null when `window` is no shell
// window.
GtkWidget* setShellWindowMenuBar(GtkWindow* window, GMenuModel* model);

}  // namespace velmora::platform
