// The web view port on WebKitGTK 6.0. This header includes no GTK or WebKit
// header.
//
// Each web view gets its own web context (so its own web processes) with our
// web-process extension loaded from `extensionFolder`, the sandbox opened
// read-only to that folder, and the default (persistent) network session.
// Script message handlers are never registered with WebKit itself: every
// message goes through the extension, which reports the sending frame.
//
// File access: WebKit's own switches for file pages stay off (a file page
// cannot fetch other files). On top of that, "file:" loads outside the folder
// that the last `loadFile` granted are refused: navigations here in the UI
// process (links resolved), every request, sub-resources included, in the
// web process (lexically).
//
// Cookies: the default network session keeps them under
// $XDG_DATA_HOME/<program name>; `flushCookies` is a round trip to the
// network process, which writes changes to its store as they happen.
//
// Known platform limits: WebKitGTK does not say which frame a navigation
// targets (NavigationAction::targetIsMainFrame stays empty) nor which
// document started it (sourceUrl stays empty); a script's window.open
// reaches the handler only when WebKit's popup blocker lets it through (a
// user gesture).
#pragma once

#include <filesystem>
#include <memory>

#include "platform/WebView.h"

namespace velmora::platform {

// The executable's folder followed by "lib/webext": where the bundle keeps
// libvelmora-webext.so.
std::filesystem::path defaultWebExtensionFolder();

class LinuxWebViewFactory final : public WebViewFactory {
public:
    explicit LinuxWebViewFactory(std::filesystem::path extensionFolder = defaultWebExtensionFolder());

    std::unique_ptr<WebViewConfiguration> makeConfiguration() override;
    // Takes a configuration made by this factory (any other yields a view
    // without scripts or handlers). Needs GTK to be initialised.
    std::unique_ptr<WebView> makeWebView(WebViewConfiguration& configuration) override;

private:
    std::filesystem::path extensionFolder_;
};

}  // namespace velmora::platform
