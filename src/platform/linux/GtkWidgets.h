// Internal to src/platform/linux: the GTK widgets behind the ports.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/WebView.h"
#include "platform/Window.h"

namespace velmora::platform {

// The WebKitWebView of a web view made by LinuxWebViewFactory; null for any
// other implementation.
GtkWidget* widgetOfWebView(WebView& webView);

}  // namespace velmora::platform

namespace velmora::platform {

// A GtkApplicationWindow of `application` behind the window port.
std::unique_ptr<Window> makeApplicationWindow(GtkApplication* application);

}  // namespace velmora::platform
