// What the agent browser benchmarks share: a surface host that shows nothing,
// the page under test served on 127.0.0.1, the Chromium runtime's environment
// and an agent action run to its answer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/Dispatch.h"
#include "chromium/VNBrowserEngine.h"
#include "chromium/VNBrowserRuntime.h"
#include "platform/BrowserSurface.h"

namespace velmora::bench {

// A surface nobody sees, in a window of a usual size.
class NullSurface final : public platform::BrowserSurface {
public:
    void setFrame(platform::Rect frame) override { frame_ = frame; }
    platform::Rect frame() const override { return frame_; }
    void setVisible(bool visible) override { visible_ = visible; }
    bool isVisible() const override { return visible_; }
    double scaleFactor() const override { return 1; }
    void showFrame(const std::string&) override {}
    void resignFocus() override {}
    std::optional<platform::Screen> screen() const override { return std::nullopt; }
    void setScreenHandler(std::function<void()>) override {}
    void setSizeHandler(std::function<void(platform::Size)>) override {}
    void setPointerHandler(std::function<void(const platform::BrowserPointerEvent&)>) override {}
    void setKeyHandler(std::function<void(const platform::BrowserKeyEvent&)>) override {}
    void removeFromHost() override {}

private:
    platform::Rect frame_{0, 0, 1024, 768};
    bool visible_ = false;
};

class NullSurfaceHost final : public platform::BrowserSurfaceHost {
public:
    std::unique_ptr<platform::BrowserSurface> makeSurface(platform::Rect) override {
        return std::make_unique<NullSurface>();
    }
    platform::Size size() const override { return platform::Size{1200, 800}; }
    void focusPage() override {}
};

// One HTML page served at /orders on 127.0.0.1 while this lives.
class OrdersPage {
public:
    explicit OrdersPage(const char* html) {
        server_.Get("/orders",
                    [html](const httplib::Request&, httplib::Response& r) { r.set_content(html, "text/html"); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~OrdersPage() {
        server_.stop();
        serving_.join();
    }
    OrdersPage(const OrdersPage&) = delete;
    OrdersPage& operator=(const OrdersPage&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/orders"; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread serving_;
};

// The runtime's environment as the application's, with the bundle's
// resources from `resources` and session folders in `folder`.
inline chromium::VNBrowserRuntime::Environment runtimeEnvironment(const std::filesystem::path& resources,
                                                                  const std::filesystem::path& folder) {
    auto environment = chromium::VNBrowserRuntime::defaultEnvironment();
    environment.resourceFolder = resources;
    environment.temporaryFolder = folder;
    return environment;
}

// Sends the agent action `action` (JSON text) to `view` and runs the main
// queue until its answer (30 s at most); {"error":"timeout"} when none came.
// The answer's slot is shared with the completion, which may still come after
// the wait gave up.
inline std::string agentAction(chromium::VNBrowserEngineView& view, const std::string& action) {
    auto result = std::make_shared<std::optional<std::string>>();
    view.performAgentActionJSON(action, [result](const std::string& text) { *result = text; });
    dispatch::runMainUntil([&] { return result->has_value(); }, 30.0);
    return result->value_or(R"({"error":"timeout"})");
}

}  // namespace velmora::bench
