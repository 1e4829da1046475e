// The page on screen: the surface's size and visibility, the frames Chromium
// paints there and the user's input on it. Calls go one way: the view's
// other files call in, nothing here calls out to them (VNBrowserView.h).
#include <algorithm>
#include <cmath>

#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"

namespace velmora::chromium {
namespace {

const char* pointerType(platform::BrowserPointerEvent::Type type) {
    switch (type) {
        case platform::BrowserPointerEvent::Type::Pressed: return "mousePressed";
        case platform::BrowserPointerEvent::Type::Released: return "mouseReleased";
        case platform::BrowserPointerEvent::Type::Wheel: return "mouseWheel";
        case platform::BrowserPointerEvent::Type::Moved: break;
    }
    return "mouseMoved";
}

const char* pointerButton(platform::BrowserPointerEvent::Button button) {
    switch (button) {
        case platform::BrowserPointerEvent::Button::Left: return "left";
        case platform::BrowserPointerEvent::Button::Middle: return "middle";
        case platform::BrowserPointerEvent::Button::Right: return "right";
        case platform::BrowserPointerEvent::Button::None: break;
    }
    return "none";
}

}  // namespace

void VNBrowserView::connectSurface() {
    if (!surface_) return;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    surface_->setSizeHandler([weak](platform::Size) {
        if (auto self = weak.lock()) self->applyMetrics();
    });
    surface_->setScreenHandler([weak] {
        auto self = weak.lock();
        if (!self || !self->surface_ || self->closing_) return;
        auto screen = self->surface_->screen();
        if (screen && VNScreen::of(*screen) != self->placedOn_) self->applyMetrics();
    });
    surface_->setPointerHandler([weak](const platform::BrowserPointerEvent& event) {
        if (auto self = weak.lock()) self->forwardPointer(event);
    });
    surface_->setKeyHandler([weak](const platform::BrowserKeyEvent& event) {
        if (auto self = weak.lock()) self->forwardKey(event);
    });
}

void VNBrowserView::setVisible(bool visible) {
    if (!surface_) return;
    if (!visible && surface_->isVisible()) surface_->resignFocus();
    surface_->setVisible(visible);
    updateScreencast();
}

bool VNBrowserView::isVisible() const { return surface_ && surface_->isVisible(); }

void VNBrowserView::setFrame(platform::Rect frame) {
    frame_ = frame;
    if (!surface_) return;
    const platform::Rect before = surface_->frame();
    surface_->setFrame(frame);
    // A move alone changes nothing of the page.
    if (!closing_ && (before.width != frame.width || before.height != frame.height)) applyMetrics();
}

platform::Rect VNBrowserView::frame() const { return surface_ ? surface_->frame() : frame_; }

// The page is laid out at the surface's size divided by the zoom factor and
// drawn at that factor, so its frames fill the surface. Its window is what a
// Chromium window around the surface measures, whatever the zoom (a zoom
// changes the page, not the window): as wide, taller by the tab strip and
// toolbar, placed in the work area of the screen of the application's
// window, which Chromium reports first. A page being set up runs once its
// window is placed: `windowSized` hears Chromium's answer, however long it
// takes, or the end of the page or of the browser.
void VNBrowserView::applyMetrics(VNDevToolsClient::Completion windowSized) {
    auto runtime = runtime_.lock();
    if (!runtime || sessionId_.empty() || closing_ || !surface_) {
        if (windowSized) dispatch::main().async([windowSized] { windowSized(VNDevToolsClient::Reply{}); });
        return;
    }
    const auto monitor = surface_->screen();
    const VNScreen screen = monitor ? VNScreen::of(*monitor) : runtime->screen();
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    runtime->showScreen(screen, sessionId_, [weak, screen, windowSized] {
        auto self = weak.lock();
        if (!self || self->sessionId_.empty() || self->closing_ || !self->surface_) {
            if (windowSized) windowSized(VNDevToolsClient::Reply{});
            return;
        }
        self->placeWindow(screen, windowSized);
    });
}

void VNBrowserView::placeWindow(const VNScreen& screen, VNDevToolsClient::Completion windowSized) {
    auto runtime = runtime_.lock();
    if (!runtime) {
        if (windowSized) windowSized(VNDevToolsClient::Reply{});
        return;
    }
    const platform::Rect frame = surface_->frame();
    const double factor = zoomFactor();
    const double scale = std::max(1.0, surface_->scaleFactor());
    const int width = std::max(1, static_cast<int>(std::lround(frame.width / factor)));
    const int height = std::max(1, static_cast<int>(std::lround(frame.height / factor)));
    const int windowWidth = std::max(1, static_cast<int>(std::lround(frame.width)));
    const int windowHeight = std::max(1, static_cast<int>(std::lround(frame.height))) + kWindowChromeHeight;
    placedOn_ = screen;
    const int left = screen.workLeft() + kWindowOffset;
    const int top = screen.workTop() + kWindowOffset;
    std::weak_ptr<VNBrowserRuntime> weakRuntime = runtime;
    // Chromium puts an override's scale factor in force without evaluating
    // the page's media queries again: a page that watches its resolution
    // (matchMedia's "change"), as pages that draw sharp at any zoom do, would
    // never hear of a zoom a person's Chromium tells it of. Once Chromium
    // answers metrics of another scale (it answers after the page has them),
    // the page's media queries are evaluated anew: emulating no media does
    // that and changes nothing else (nothing here emulates media). Metrics of
    // the same scale (a resize) need nothing: the resize tells the page.
    const double pageScale = factor * scale;
    VNDevToolsClient::Completion reevaluateMedia;
    if (pageScale != overriddenScale_) {
        reevaluateMedia = [weakRuntime, sessionId = sessionId_](VNDevToolsClient::Reply reply) {
            auto runtime = weakRuntime.lock();
            if (!runtime || !reply.ok()) return;
            runtime->call("Emulation.setEmulatedMedia", Json{{"media", ""}, {"features", Json::array()}}, sessionId);
        };
    }
    if (pageScale != 1.0) {
        // Pages are drawn larger than their window's points: only an
        // override of the device's metrics does that, and it reports its
        // screen as free of panels.
        runtime->call("Emulation.setDeviceMetricsOverride",
                      Json{{"width", width},
                           {"height", height},
                           {"deviceScaleFactor", pageScale},
                           {"mobile", false},
                           {"screenWidth", std::max(screen.width, left + windowWidth)},
                           {"screenHeight", std::max(screen.height, top + windowHeight)}},
                      sessionId_, reevaluateMedia, VNBrowserRuntime::kSetUpStep);
        overriddenScale_ = pageScale;
    } else if (overriddenScale_ != 1.0) {
        // The window alone sizes the page, on the screen Chromium reports.
        runtime->call("Emulation.clearDeviceMetricsOverride", Json::object(), sessionId_, reevaluateMedia,
                      VNBrowserRuntime::kSetUpStep);
        overriddenScale_ = 1.0;
    }
    const Json bounds{{"left", left}, {"top", top}, {"width", windowWidth}, {"height", windowHeight}};
    runtime->call("Browser.getWindowForTarget", Json{{"targetId", targetId_}}, {},
                  [weakRuntime, bounds, windowSized](VNDevToolsClient::Reply reply) {
                      auto runtime = weakRuntime.lock();
                      auto windowId = reply.ok() ? json::integer(reply.result, "windowId") : std::nullopt;
                      if (!runtime || !windowId) {
                          if (windowSized) windowSized(std::move(reply));
                          return;
                      }
                      runtime->call("Browser.setWindowBounds", Json{{"windowId", *windowId}, {"bounds", bounds}}, {},
                                    windowSized, VNBrowserRuntime::kSetUpStep);
                  }, VNBrowserRuntime::kSetUpStep);
    if (screencasting_) {
        // New limits for the frames: the screencast restarts with them.
        screencasting_ = false;
        runtime->call("Page.stopScreencast", Json::object(), sessionId_);
        updateScreencast();
    }
}

void VNBrowserView::updateScreencast() {
    auto runtime = runtime_.lock();
    const bool wanted = runtime && resumed_ && !closing_ && surface_ && surface_->isVisible();
    if (wanted == screencasting_) return;
    if (!wanted) {
        screencasting_ = false;
        if (runtime && !sessionId_.empty()) runtime->call("Page.stopScreencast", Json::object(), sessionId_);
        return;
    }
    const platform::Rect frame = surface_->frame();
    const double scale = std::max(1.0, surface_->scaleFactor());
    screencasting_ = true;
    // Chromium paints only the page in front: the one shown comes there
    // (a page loaded behind another would otherwise stay blank).
    runtime->call("Page.bringToFront", Json::object(), sessionId_);
    runtime->call("Page.startScreencast",
                  Json{{"format", "jpeg"},
                       {"quality", 80},
                       {"maxWidth", std::max(1, static_cast<int>(std::lround(frame.width * scale)))},
                       {"maxHeight", std::max(1, static_cast<int>(std::lround(frame.height * scale)))}},
                  sessionId_);
}

void VNBrowserView::screencastFrame(const Json& params) {
    auto runtime = runtime_.lock();
    if (!runtime) return;
    // Each frame is acknowledged with its own number, or Chromium sends no more.
    if (auto frameNumber = json::integer(params, "sessionId")) {
        runtime->call("Page.screencastFrameAck", Json{{"sessionId", *frameNumber}}, sessionId_);
    }
    if (!surface_ || !surface_->isVisible() || closing_) return;
    auto data = json::string(params, "data");
    if (!data) return;
    auto bytes = crypto::base64Decode(*data);
    if (bytes) surface_->showFrame(*bytes);
}

// What the input handler is shown of a pointer event: presses of the left
// and right buttons and wheel turns.
static std::optional<VNUserInput> userInputOf(const platform::BrowserPointerEvent& event) {
    using Pointer = platform::BrowserPointerEvent;
    VNUserInput input;
    input.modifiers = event.modifiers;
    if (event.type == Pointer::Type::Wheel) {
        input.kind = VNUserInput::Kind::ScrollWheel;
    } else if (event.type == Pointer::Type::Pressed && event.button == Pointer::Button::Left) {
        input.kind = VNUserInput::Kind::LeftMouseDown;
    } else if (event.type == Pointer::Type::Pressed && event.button == Pointer::Button::Right) {
        input.kind = VNUserInput::Kind::RightMouseDown;
    } else {
        return std::nullopt;
    }
    return input;
}

bool VNBrowserView::inputHandled(const VNUserInput& input) {
    if (closing_ || !inputHandler_) return false;
    // The handler may close this view.
    auto self = shared_from_this();
    auto handler = inputHandler_;
    return handler(input);
}

void VNBrowserView::forwardPointer(const platform::BrowserPointerEvent& event) {
    if (auto input = userInputOf(event); input && inputHandled(*input)) return;
    auto runtime = runtime_.lock();
    if (!runtime || !resumed_ || closing_ || !isVisible()) return;
    const double factor = zoomFactor();
    Json params = Json::object();
    params["type"] = pointerType(event.type);
    params["x"] = event.x / factor;
    params["y"] = event.y / factor;
    params["modifiers"] = event.modifiers;
    params["button"] = pointerButton(event.button);
    if (event.clickCount > 0) params["clickCount"] = event.clickCount;
    if (event.type == platform::BrowserPointerEvent::Type::Wheel) {
        params["deltaX"] = event.deltaX / factor;
        params["deltaY"] = event.deltaY / factor;
    }
    runtime->call("Input.dispatchMouseEvent", std::move(params), sessionId_);
}

void VNBrowserView::forwardKey(const platform::BrowserKeyEvent& event) {
    if (event.type == platform::BrowserKeyEvent::Type::Down &&
        inputHandled(VNUserInput{VNUserInput::Kind::KeyDown, event.key, event.modifiers})) {
        return;
    }
    auto runtime = runtime_.lock();
    if (!runtime || !resumed_ || closing_ || !isVisible()) return;
    Json params = Json::object();
    if (event.type == platform::BrowserKeyEvent::Type::Up) {
        params["type"] = "keyUp";
    } else {
        params["type"] = event.text.empty() ? "rawKeyDown" : "keyDown";
    }
    params["key"] = event.key;
    params["code"] = event.code;
    params["windowsVirtualKeyCode"] = event.windowsKeyCode;
    params["modifiers"] = event.modifiers;
    if (event.type == platform::BrowserKeyEvent::Type::Down && !event.text.empty()) {
        params["text"] = event.text;
        params["unmodifiedText"] = event.text;
    }
    if (event.autoRepeat) params["autoRepeat"] = true;
    runtime->call("Input.dispatchKeyEvent", std::move(params), sessionId_);
}

}  // namespace velmora::chromium
