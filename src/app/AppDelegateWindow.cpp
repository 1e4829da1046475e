// The main window's chrome, its pointer events, its placement and the
// first-paint reveal.
#include <cmath>

#include "app/AppDelegate.h"
#include "app/LaunchBackground.h"
#include "base/Dispatch.h"
#include "base/SystemLog.h"

namespace velmora::app {

using platform::PointerDisposition;
using platform::PointerEvent;
using platform::WindowControl;

// ---------------------------------------------------------------- chrome

void AppDelegate::applyTrafficLightChrome() { layOutWindowControls(false); }

void AppDelegate::layOutWindowControls(bool showControls) {
    if (applyingTrafficLightChrome_ || enteringFullScreen_ || !window_ || !shellWindow_) return;
    if (shellWindow_->isFullScreen()) return;
    applyingTrafficLightChrome_ = true;
    if (showControls || !titlebarChromeInstalled_) {
        shellWindow_->setControlsVisible(true);
        titlebarChromeInstalled_ = true;
    }
    shellWindow_->setControlFrames(fixedTrafficLightFrames());
    publishWindowControlMetrics();
    applyingTrafficLightChrome_ = false;
}

std::array<platform::Rect, 3> AppDelegate::fixedTrafficLightFrames() const {
    const platform::Rect size = shellWindow_ ? shellWindow_->controlSize() : platform::Rect{};
    return window_chrome::fixedControlFrames(size.width, size.height);
}

void AppDelegate::publishWindowControlMetrics() {
    if (!window_ || !webView_ || !shellWindow_) return;
    auto zoom = shellWindow_->controlFrameInWebView(WindowControl::Zoom);
    if (!zoom) return;
    auto metrics = window_chrome::metricsFor(*zoom);
    if (!metrics || metrics->key == publishedChromeMetrics_) return;
    publishedChromeMetrics_ = metrics->key;
    evaluate(window_chrome::metricsScript(*metrics));
}

void AppDelegate::windowLayoutChanged() {
    if (applyingTrafficLightChrome_ || windowChromeUpdatePending_) return;
    windowChromeUpdatePending_ = true;
    std::weak_ptr<AppDelegate> weakSelf = weak();
    dispatch::main().async([weakSelf] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->windowChromeUpdatePending_ = false;
        self->applyTrafficLightChrome();
    });
}

void AppDelegate::windowWillEnterFullScreen() {
    enteringFullScreen_ = true;
    if (shellWindow_ && titlebarChromeInstalled_) {
        shellWindow_->setControlsVisible(false);
        titlebarChromeInstalled_ = false;
    }
}

void AppDelegate::windowDidExitFullScreen() {
    enteringFullScreen_ = false;
    layOutWindowControls(true);
}

bool AppDelegate::pointOnWindowControl(platform::Point point) const {
    if (!shellWindow_ || !titlebarChromeInstalled_) return false;
    for (auto control : {WindowControl::Close, WindowControl::Minimize, WindowControl::Zoom}) {
        auto frame = shellWindow_->controlFrameInWebView(control);
        if (frame && frame->contains(point)) return true;
    }
    return false;
}

PointerDisposition AppDelegate::windowPointerEvent(const PointerEvent& event) {
    // The right toolbar zone.
    auto outcome = topBandEvents_.handle(event);
    if (outcome.clickAt) evaluate(window_chrome::rightToolbarClickScript(outcome.clickAt->x, outcome.clickAt->y));
    if (outcome.disposition != PointerDisposition::Dispatch) return outcome.disposition;

    const bool press = event.kind == PointerEvent::Kind::LeftDown || event.kind == PointerEvent::Kind::RightDown;
    // A new press starts afresh: the release of an earlier one may never
    // have come.
    if (press) swallowedBandPress_.reset();

    // The release of a press that the drag band kept from the page.
    if (swallowedBandPress_) {
        const bool matches =
            (*swallowedBandPress_ == PointerEvent::Kind::RightDown && event.kind == PointerEvent::Kind::RightUp) ||
            (*swallowedBandPress_ == PointerEvent::Kind::LeftDown && event.kind == PointerEvent::Kind::LeftUp);
        if (matches) {
            swallowedBandPress_.reset();
            return PointerDisposition::Swallow;
        }
    }

    // Only presses concern the drag band; the window's own controls take
    // theirs.
    if (!press) return PointerDisposition::Dispatch;
    if (pointOnWindowControl(event.location)) return PointerDisposition::Dispatch;

    // The drag band: a press outside the page's declared controls moves the
    // window (left button) or goes nowhere (right button).
    // A press that starts a move is not remembered: the move takes its
    // release (the window manager's, or GTK's own), which never reaches us.
    if (webView_ && webView_->hitTest(event.location) == DesktopWebView::HitTarget::Window) {
        if (event.kind == PointerEvent::Kind::LeftDown) return PointerDisposition::MoveWindow;
        swallowedBandPress_ = event.kind;
        return PointerDisposition::Swallow;
    }
    return PointerDisposition::Dispatch;
}

// ---------------------------------------------------------------- placement

void AppDelegate::positionWindowOnMainScreen() {
    if (!window_ || !shellWindow_) return;
    auto screen = window_chrome::placementScreen(shellWindow_->screens(), shellWindow_->mainScreen());
    if (!screen) {
        shellWindow_->center();
        return;
    }
    const platform::Rect frame = shellWindow_->frame();
    shellWindow_->setFrameOrigin(window_chrome::centredOrigin(screen->visibleFrame, frame.width, frame.height));
}

// ---------------------------------------------------------------- reveal

void AppDelegate::webViewDidFinishNavigation() {
    publishedChromeMetrics_.clear();
    applyTrafficLightChrome();
    revealWhenShellPainted(0);
}

// The probe keeps running after the 3.0 s fallback revealed the window (a
// slow machine may finish loading later): the painted colour is still
// remembered for the next launch, and the reveal that follows does nothing.
// It ends once one probe has seen the shell painted or given up.
void AppDelegate::revealWhenShellPainted(int attempt) {
    if (firstPaintProbed_ || !webView_) return;
    std::weak_ptr<AppDelegate> weakSelf = weak();
    webView_->view().evaluateScript(window_chrome::kFirstPaintProbeScript, [weakSelf, attempt](Result<std::string> result) {
        auto self = weakSelf.lock();
        if (!self || !self->webView_ || self->firstPaintProbed_) return;
        std::string colour;
        if (result.ok()) {
            if (auto value = json::parse(result.value())) colour = json::asString(*value).value_or("");
        }
        if (!colour.empty() || attempt >= kLastProbeAttempt) {
            self->firstPaintProbed_ = true;
            // Only the next start's first frame depends on it.
            if (Status kept = launch_background::remember(self->defaults(), colour); !kept) {
                systemLog(LogLevel::Warning, "The launch background could not be saved: " + kept.error().message);
            }
            dispatch::main().asyncAfter(kRevealDelaySeconds, [weakSelf] {
                if (auto self = weakSelf.lock()) self->revealWindowAfterFirstPaint();
            });
            return;
        }
        dispatch::main().asyncAfter(kProbeIntervalSeconds, [weakSelf, attempt] {
            if (auto self = weakSelf.lock()) self->revealWhenShellPainted(attempt + 1);
        });
    });
}

void AppDelegate::revealWindowAfterFirstPaint() {
    if (firstPaintRevealed_ || !launchCover_) return;
    firstPaintRevealed_ = true;
    launchCover_ = false;
    if (shellWindow_) shellWindow_->fadeOutLaunchCover(kCoverFadeSeconds);
}

}  // namespace velmora::app
