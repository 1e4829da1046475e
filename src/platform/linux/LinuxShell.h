// The application shell's ports on GTK 4 and WebKitGTK 6.0. This header
// includes no GTK or WebKit header.
//
// Every object here is main-thread only, except the image previewer, which
// is thread-safe. Objects that act on "the main window" find it through a
// callback that returns the web view it holds (nothing before it exists), so
// they can be made before the window.
//
// Linux differences from the window model the shell was designed for:
// - There are no titlebar controls. The main window has no system title bar;
//   it draws its own close, minimise and maximise controls over the top of
//   the page. Sheets are windows of their own, modal for the main window.
// - The web view does not say which frame asked for a file, nor whether a
//   link carries a download attribute. The shell web view reports the frame
//   of the user's last input (from a script in an isolated world of every
//   frame) and lets WebKit turn an allowed download-link navigation into a
//   download.
// - Placing and lowering windows works on X11 only; on Wayland the
//   compositor places windows and `setFrameOrigin` reports false.
#pragma once

#include <functional>
#include <memory>

#include "platform/Clipboard.h"
#include "platform/ExternalOpener.h"
#include "platform/FilePanel.h"
#include "platform/ImagePreview.h"
#include "platform/Menu.h"
#include "platform/PermissionGuide.h"
#include "platform/Prompt.h"
#include "platform/ShellApplication.h"
#include "platform/ShellWebView.h"
#include "platform/ShellWindow.h"
#include "platform/WebView.h"
#include "platform/Window.h"

namespace velmora::platform {

class LinuxApplication;

// The web view of the main window, once it exists.
using MainWebViewLookup = std::function<WebView*()>;

// The shell side of the GTK window that holds `webView` (after
// `Window::setContent`): the controls, the launch cover, the menu bar slot,
// the pointer filter, placement and order. The page keeps `contentSize`
// whatever GTK draws around it. Nothing when the web view is in no GTK window.
std::unique_ptr<ShellWindow> makeLinuxShellWindow(WebView& webView, Size contentSize);

// File inputs, downloads, the link menu, drops and editing commands of a web
// view made by LinuxWebViewFactory.
std::unique_ptr<ShellWebView> makeLinuxShellWebView(WebView& webView);
// How many drags the web view still follows (reading their files, or holding
// them until they drop or leave): none once every drag has ended. For tests.
std::size_t followedDrags(ShellWebView& shellWebView);

std::unique_ptr<PromptPresenter> makeLinuxPromptPresenter(MainWebViewLookup mainWebView);
std::unique_ptr<FilePanels> makeLinuxFilePanels(MainWebViewLookup mainWebView);
// The menu bar of the application's windows.
std::unique_ptr<MenuBar> makeLinuxMenuBar(MainWebViewLookup mainWebView);
std::unique_ptr<ExternalOpener> makeLinuxExternalOpener();
std::unique_ptr<ImagePreviewer> makeLinuxImagePreviewer();
std::unique_ptr<Clipboard> makeLinuxClipboard();
// The Full Disk Access guide's port: the permission is always held here and
// there is no settings pane to open.
std::shared_ptr<PermissionGuidePort> makeLinuxPermissionGuide();
std::unique_ptr<ShellApplication> makeLinuxShellApplication(LinuxApplication& application,
                                                            MainWebViewLookup mainWebView);

}  // namespace velmora::platform
