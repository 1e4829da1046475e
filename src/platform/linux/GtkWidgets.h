// Internal to src/platform/linux: the GTK widgets behind the ports, and GTK
// helpers they share.
#pragma once

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/WebView.h"
#include "platform/Window.h"

namespace velmora::platform {

// The WebKitWebView of a web view made by LinuxWebViewFactory; null for any
// other implementation.
GtkWidget* widgetOfWebView(WebView& webView);

// A GtkApplicationWindow of `application` behind the window port.
std::unique_ptr<Window> makeApplicationWindow(GtkApplication* application);

// The GTK window that `widget` is in, or null.
inline GtkWindow* windowOf(GtkWidget* widget) {
    GtkRoot* root = widget ? gtk_widget_get_root(widget) : nullptr;
    return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// No system title bar: an invisible title bar widget makes GTK draw the
// window itself, without one.
inline void hideTitleBar(GtkWindow* window) {
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_visible(titlebar, FALSE);
    gtk_window_set_titlebar(window, titlebar);
}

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

// A background colour of one widget's own: the widget gets a class that no
// other widget has ("<prefix>-<n>"), which a style provider for the whole
// display paints from the first `set` for as long as this object lives.
class BackgroundColour {
public:
    BackgroundColour(GtkWidget* widget, const char* classPrefix)
        : display_(GDK_DISPLAY(g_object_ref(gtk_widget_get_display(widget)))) {
        static unsigned counter = 0;
        cssClass_ = std::string(classPrefix) + "-" + std::to_string(++counter);
        gtk_widget_add_css_class(widget, cssClass_.c_str());
    }

    ~BackgroundColour() {
        if (provider_) {
            gtk_style_context_remove_provider_for_display(display_, GTK_STYLE_PROVIDER(provider_));
            g_object_unref(provider_);
        }
        g_object_unref(display_);
    }

    BackgroundColour(const BackgroundColour&) = delete;
    BackgroundColour& operator=(const BackgroundColour&) = delete;

    // `rgb` is 0xRRGGBB.
    void set(unsigned rgb) {
        if (!provider_) {
            provider_ = gtk_css_provider_new();
            gtk_style_context_add_provider_for_display(display_, GTK_STYLE_PROVIDER(provider_),
                                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        char css[160];
        std::snprintf(css, sizeof css, ".%s { background-color: #%06x; }", cssClass_.c_str(), rgb & 0xffffffu);
        gtk_css_provider_load_from_data(provider_, css, -1);
    }

private:
    GdkDisplay* display_;
    std::string cssClass_;
    GtkCssProvider* provider_ = nullptr;
};

}  // namespace velmora::platform
