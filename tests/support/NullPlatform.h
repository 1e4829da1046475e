// Do-nothing window and web view for tests and benchmarks that need the ports
// but none of their effects. Header-only, so a benchmark can use it without
// linking GoogleTest. Subclass and override what a test observes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/WebView.h"
#include "platform/Window.h"

namespace velmora::testing {

// Keeps no state: setters drop their arguments and getters return constants, so a test that reads
// back what it set must override both.
class NullWindow : public platform::Window {
public:
    void setTitle(const std::string&) override {}
    void setContentSize(platform::Size) override {}
    void setMinimumSize(platform::Size) override {}
    platform::Size contentSize() const override { return {}; }
    void setBackground(unsigned) override {}
    void setContent(platform::WebView&) override {}
    void show(bool) override {}
    void close() override {}
    // Stays true even after `show(false)` or `close()`.
    bool isVisible() const override { return true; }
    // The handler is discarded, so `close()` never consults it.
    void setCloseRequestHandler(std::function<bool()>) override {}
    void setDarkAppearance(bool) override {}
    std::unique_ptr<platform::Observation> observeUserActivity(std::function<void()>) override {
        // The caller gets a real object to hold rather than null, but the callback is never run.
        return std::make_unique<platform::Observation>();
    }
};

class NullWebView : public platform::WebView {
public:
    void loadUrl(const std::string&, const platform::UrlLoadOptions&) override {}
    void loadFile(const std::filesystem::path&, const std::filesystem::path&) override {}
    void reload() override {}
    std::string currentUrl() const override { return ""; }
    // The callback is dropped, not called with an error: code that waits for a script's result
    // waits forever unless a subclass answers. The same goes for `callAsyncFunction` and
    // `flushCookies`.
    void evaluateScript(const std::string&, std::function<void(Result<std::string>)>) override {}
    void callAsyncFunction(const std::string&, const Json&, std::function<void(Result<std::string>)>) override {}
    void addUserScript(platform::UserScript) override {}
    void addScriptMessageHandlerWithReply(const std::string&, ReplyMessageHandler) override {}
    void setUserAgent(const std::string&) override {}
    void setZoom(double) override {}
    // Ignores `setZoom`: after `setZoom(1.5)` this still gives 1.
    double zoom() const override { return 1; }
    void setUnderPageBackground(unsigned) override {}
    void setNavigationHandler(std::function<platform::NavigationDecision(const platform::NavigationAction&)>) override {}
    void setContentProcessTerminatedHandler(std::function<void()>) override {}
    // No load ever finishes here, so steps that follow a page load need an override that keeps and
    // calls the handler.
    void setLoadFinishedHandler(std::function<void()>) override {}
    void flushCookies(std::function<void()>) override {}
    // Null, so code under test must check before it uses the store.
    platform::CookieStore* cookieStore() override { return nullptr; }
};

}  // namespace velmora::testing
