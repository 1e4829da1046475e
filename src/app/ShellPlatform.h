// What the application delegate needs from the desktop: the web view, the
// main window, the menu bar, prompts, file panels, opening links and the
// application object. The Linux side implements it on GTK 4 and WebKitGTK;
// tests implement it with recording fakes.
//
// Main-thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/Clipboard.h"
#include "platform/ExternalOpener.h"
#include "platform/FilePanel.h"
#include "platform/ImagePreview.h"
#include "platform/Menu.h"
#include "platform/Prompt.h"
#include "platform/ShellApplication.h"
#include "platform/ShellWebView.h"
#include "platform/ShellWindow.h"
#include "platform/WebView.h"
#include "platform/Window.h"

namespace velmora::app {

class DesktopWebView;

class ShellPlatform {
public:
    virtual ~ShellPlatform() = default;

    virtual std::unique_ptr<platform::WebViewConfiguration> makeConfiguration() = 0;

    struct WebViewParts {
        std::shared_ptr<platform::WebView> view;
        // Owned by the platform; lives as long as `view`.
        platform::ShellWebView* extras = nullptr;
    };
    virtual WebViewParts makeWebView(platform::WebViewConfiguration& configuration) = 0;

    struct WindowOptions {
        platform::Size contentSize;
        platform::Size minimumSize;
        std::string title;
        unsigned background = 0;  // 0xRRGGBB
    };
    struct WindowParts {
        std::shared_ptr<platform::Window> window;
        // Owned by the platform; lives as long as `window`.
        platform::ShellWindow* shell = nullptr;
    };
    // Creates the main window (hidden) with the web view filling its content
    // area and the window controls over it.
    virtual WindowParts makeWindow(DesktopWebView& webView, const WindowOptions& options) = 0;

    virtual platform::MenuBar& menuBar() = 0;
    virtual platform::PromptPresenter& prompts() = 0;
    virtual platform::FilePanels& filePanels() = 0;
    virtual platform::ExternalOpener& opener() = 0;
    // Shared: previews are made on background queues, which may still run
    // when the platform is gone.
    virtual std::shared_ptr<platform::ImagePreviewer> imagePreviewer() = 0;
    virtual platform::ShellApplication& application() = 0;
    virtual platform::Clipboard& clipboard() = 0;
};

}  // namespace velmora::app
