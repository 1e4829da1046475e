// The page on screen: frames, input, size and zoom; find and print.
#include <algorithm>
#include <cmath>

#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"

namespace velmora::chromium {
namespace {

constexpr std::size_t kMaxFindUnits = 512;
constexpr double kPrintTimeoutSeconds = 60.0;

// The first `maxUnits` UTF-16 code units of UTF-8 text, never splitting a
// character.
std::string firstUtf16Units(const std::string& text, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t needed = length == 4 ? 2 : 1;
        if (units + needed > maxUnits) break;
        units += needed;
        i += length;
    }
    return text.substr(0, std::min(i, text.size()));
}

// Runs in an isolated world of the page: counts the matches of the text and
// selects the next one. The world keeps the search between calls.
constexpr char kFindScript[] = R"js((function (text, forward, next) {
  const state = window.__velmoraFind || (window.__velmoraFind = { text: '', active: 0 });
  const body = document.body ? String(document.body.innerText || '') : '';
  const hay = body.toLowerCase();
  const needle = String(text).toLowerCase();
  let count = 0;
  if (needle) {
    for (let i = hay.indexOf(needle); i !== -1 && count < 100000; i = hay.indexOf(needle, i + needle.length)) count++;
  }
  if (!next || state.text !== text) {
    state.text = text;
    state.active = 0;
    try { window.getSelection().removeAllRanges(); } catch (e) {}
  }
  if (count === 0) { state.active = 0; return { count: 0, active: 0 }; }
  let found = false;
  try { found = window.find(text, false, !forward, true, false, true, false); } catch (e) {}
  if (!found) { state.active = 0; return { count: count, active: 0 }; }
  if (forward) state.active = state.active >= count ? 1 : state.active + 1;
  else state.active = state.active <= 1 ? count : state.active - 1;
  return { count: count, active: state.active };
}))js";

constexpr char kStopFindScript[] =
    "(function () { try { window.getSelection().removeAllRanges(); } catch (e) {} delete window.__velmoraFind; "
    "return {}; })()";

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

// Tells the user that the page's PDF could not be made or saved.
void printFailed(platform::PromptPresenter* prompts) {
    if (!prompts) return;
    platform::PromptContent content;
    content.messageText = "无法保存 PDF / The PDF could not be saved";
    content.informativeText = "页面未能保存为 PDF，请重试或选择其他位置。 / The page could not be saved as a PDF. "
                              "Try again or choose another place.";
    content.buttons = {platform::PromptButton{"好 / OK", true, false}};
    prompts->beginSheet(content, nullptr);
}

std::string pdfName(const std::string& title) {
    std::string name = firstUtf16Units(title, 80);
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == ':') c = '-';
    }
    if (name.empty()) name = "page";
    return name + ".pdf";
}

}  // namespace

void VNBrowserView::connectSurface() {
    if (!surface_) return;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    surface_->setSizeHandler([weak](platform::Size) {
        if (auto self = weak.lock()) self->applyMetrics();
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
// drawn at that factor, so its frames fill the surface.
void VNBrowserView::applyMetrics() {
    auto runtime = runtime_.lock();
    if (!runtime || sessionId_.empty() || closing_ || !surface_) return;
    const platform::Rect frame = surface_->frame();
    const double factor = zoomFactor();
    const double scale = std::max(1.0, surface_->scaleFactor());
    const int width = std::max(1, static_cast<int>(std::lround(frame.width / factor)));
    const int height = std::max(1, static_cast<int>(std::lround(frame.height / factor)));
    runtime->call("Emulation.setDeviceMetricsOverride",
                  Json{{"width", width}, {"height", height}, {"deviceScaleFactor", factor * scale}, {"mobile", false}},
                  sessionId_);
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

void VNBrowserView::setZoomPercent(long percent) {
    if (closing_ || !resumed_) return;
    zoomPercent_ = std::clamp<long>(percent, 50, 200);
    applyMetrics();
    state_["zoom"] = zoomPercent_;
    reportState();
}

void VNBrowserView::evaluateInHelperWorld(const std::string& expression, std::function<void(std::optional<Json>)> done) {
    auto runtime = runtime_.lock();
    if (!runtime || !resumed_ || closing_) {
        done(std::nullopt);
        return;
    }
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    const std::uint64_t document = documentSerial_;
    auto evaluate = [weak, expression, done, document](int contextId) {
        auto self = weak.lock();
        auto runtime = self ? self->runtime_.lock() : nullptr;
        if (!runtime || document != self->documentSerial_ || contextId == 0) {
            done(std::nullopt);
            return;
        }
        runtime->call("Runtime.evaluate",
                      Json{{"expression", expression}, {"contextId", contextId}, {"returnByValue", true},
                           {"awaitPromise", false}},
                      self->sessionId_,
                      [weak, done, contextId](VNDevToolsClient::Reply reply) {
                          auto self = weak.lock();
                          const Json* result = reply.ok() ? json::object(reply.result, "result") : nullptr;
                          const Json* value = result ? json::member(*result, "value") : nullptr;
                          if (!value || json::member(reply.result, "exceptionDetails")) {
                              if (self && self->helperWorld_ == contextId) self->helperWorld_ = 0;
                              done(std::nullopt);
                              return;
                          }
                          done(*value);
                      },
                      VNDevToolsClient::Options{15.0, kMaxAgentReplyBytes});
    };
    if (helperWorld_ != 0) {
        evaluate(helperWorld_);
        return;
    }
    runtime->call("Page.createIsolatedWorld",
                  Json{{"frameId", targetId_}, {"worldName", VNBrowserView::kHelperWorld}, {"grantUniveralAccess", false}},
                  sessionId_, [weak, evaluate, document](VNDevToolsClient::Reply reply) {
                      auto self = weak.lock();
                      const int contextId =
                          reply.ok() ? static_cast<int>(json::integer(reply.result, "executionContextId").value_or(0))
                                     : 0;
                      if (self && document == self->documentSerial_ && contextId != 0) self->helperWorld_ = contextId;
                      evaluate(contextId);
                  });
}

void VNBrowserView::findText(const std::string& text, bool forward, bool next) {
    if (closing_ || !resumed_) return;
    const std::string needle = firstUtf16Units(text, kMaxFindUnits);
    auto arguments = json::write(Json::array({needle, forward, next}));
    if (!arguments) return;
    // The arguments array is spread into the call.
    const std::string expression =
        std::string("(") + kFindScript + ").apply(null, " + *arguments + ")";
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    evaluateInHelperWorld(expression, [weak](std::optional<Json> result) {
        auto self = weak.lock();
        if (!self || self->closing_ || !result) return;
        const auto count = json::integer(*result, "count").value_or(0);
        const auto active = json::integer(*result, "active").value_or(0);
        self->state_["findCount"] = std::max<std::int64_t>(count, 0);
        self->state_["findActive"] = std::max<std::int64_t>(active, 0);
        self->reportState();
    });
}

void VNBrowserView::stopFinding() {
    if (closing_) return;
    if (resumed_) evaluateInHelperWorld(kStopFindScript, [](std::optional<Json>) {});
    state_["findCount"] = 0;
    state_["findActive"] = 0;
    reportState();
}

void VNBrowserView::printPage() {
    auto runtime = runtime_.lock();
    if (!runtime || closing_ || !resumed_ || !runtime->environment().filePanels) return;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    runtime->call("Page.printToPDF", Json{{"printBackground", true}}, sessionId_,
                  [weak](VNDevToolsClient::Reply reply) {
                      auto self = weak.lock();
                      auto runtime = self ? self->runtime_.lock() : nullptr;
                      if (!runtime || self->closing_) return;
                      auto pdf = reply.ok() ? crypto::base64Decode(json::string(reply.result, "data").value_or(""))
                                            : std::nullopt;
                      auto* panels = runtime->environment().filePanels;
                      if (!panels) return;
                      if (!pdf || pdf->empty()) return printFailed(runtime->environment().prompts);
                      platform::SavePanelOptions options;
                      options.proposedName = pdfName(json::string(self->state_, "title").value_or(""));
                      options.filters = {{"PDF", {"*.pdf", "*.PDF"}}};
                      std::weak_ptr<VNBrowserRuntime> weakRuntime = runtime;
                      auto bytes = std::make_shared<std::string>(std::move(*pdf));
                      panels->runSavePanel(options, [weakRuntime, bytes](std::optional<std::filesystem::path> path) {
                          if (!path) return;
                          // Written off the main thread, like every document the
                          // user saves: readable as the umask allows.
                          dispatch::global(dispatch::QoS::UserInitiated).async([weakRuntime, bytes, path = *path] {
                              files::AtomicWriteOptions write;
                              write.mode = 0644 & ~files::processUmask();
                              if (files::writeAtomically(path, *bytes, write).ok()) return;
                              dispatch::main().async([weakRuntime] {
                                  if (auto runtime = weakRuntime.lock()) printFailed(runtime->environment().prompts);
                              });
                          });
                      });
                  },
                  VNDevToolsClient::Options{kPrintTimeoutSeconds, 0});
}

}  // namespace velmora::chromium
