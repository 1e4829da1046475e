// Internal to src/platform/linux: GTK helpers shared by the shell's ports.
#pragma once

#include <gtk/gtk.h>

#include "platform/linux/GtkWidgets.h"
#include "platform/linux/LinuxShell.h"

namespace velmora::platform {

// The GTK window that holds the main web view, or null.
inline GtkWindow* mainWindowOf(const MainWebViewLookup& lookup) {
    WebView* view = lookup ? lookup() : nullptr;
    GtkWidget* widget = view ? widgetOfWebView(*view) : nullptr;
    if (!widget) return nullptr;
    GtkRoot* root = gtk_widget_get_root(widget);
    return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// Puts the menu bar for `model` into the shell window `window` (made by
// makeLinuxShellWindow); false when `window` is no shell window.
bool setShellWindowMenuBar(GtkWindow* window, GMenuModel* model);

// Adds style rules for the whole display once per `key`.
inline void addDisplayStyle(const char* key, const char* css) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || g_object_get_data(G_OBJECT(display), key)) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(display), key, provider, g_object_unref);
}

}  // namespace velmora::platform
