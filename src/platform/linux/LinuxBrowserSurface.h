// The browser surface port on GTK 4. This header includes no GTK header.
//
// Surfaces are children of a GtkOverlay: each one an overlay child placed by
// its margins, stacked just above the overlay's main child (the shell page)
// and below everything else the overlay holds (window controls, the launch
// cover). Main-thread only.
#pragma once

#include <memory>

#include "platform/BrowserSurface.h"
#include "platform/WebView.h"

typedef struct _GtkWidget GtkWidget;

namespace velmora::platform {

// Surfaces over the shell page of `mainWebView` (a web view of
// LinuxWebViewFactory inside the shell window's overlay). Nothing when the
// web view is not in an overlay.
std::unique_ptr<BrowserSurfaceHost> makeLinuxBrowserSurfaceHost(WebView& mainWebView);
// Surfaces in any GtkOverlay (tests).
std::unique_ptr<BrowserSurfaceHost> makeLinuxBrowserSurfaceHost(GtkWidget* overlay);

}  // namespace velmora::platform
