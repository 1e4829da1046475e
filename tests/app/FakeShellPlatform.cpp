/*
 * Builds the fakes that the shell asks its platform for, logs each request, and keeps plain
 * pointers to the view and window so that tests can still reach them once the caller owns them.
 */
#include "FakeShellPlatform.h"

namespace velmora::testing {

FakeShellPlatform::FakeShellPlatform() = default;

std::unique_ptr<platform::WebViewConfiguration> FakeShellPlatform::makeConfiguration() {
    log.push_back("platform.makeConfiguration");
    return std::make_unique<FakeWebViewConfiguration>();
}

app::ShellPlatform::WebViewParts FakeShellPlatform::makeWebView(platform::WebViewConfiguration& configuration) {
    log.push_back("platform.makeWebView");
    // The cast relies on the configuration coming from makeConfiguration(); any other type would
    // be undefined behaviour.
    auto view = std::make_unique<FakeWebView>(static_cast<FakeWebViewConfiguration&>(configuration));
    webView = view.get();
    return {std::move(view), &extras};
}

app::ShellPlatform::WindowParts FakeShellPlatform::makeWindow(app::DesktopWebView&, const WindowOptions& options) {
    log.push_back("platform.makeWindow");
    windowOptions = options;
    auto w = std::make_unique<FakeWindow>(log);
    w->title = options.title;
    window = w.get();
    // The second pointer leads to a member of this platform, which therefore has to outlive the
    // returned parts.
    return {std::move(w), &shellWindow};
}

}  // namespace velmora::testing
