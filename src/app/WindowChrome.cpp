/*
 * Computes where the window, its controls and the page's toolbar clicks go, and builds the scripts
 * that tell the page. metricsFor turns a measured control frame into rounded values, which
 * metricsScript writes into two CSS custom properties. TopBandEvents holds the only state, a
 * pending left press that decides what the next release does.
 */
#include "app/WindowChrome.h"

#include <charconv>
#include <cmath>

namespace velmora::app::window_chrome {

using platform::Point;
using platform::PointerDisposition;
using platform::PointerEvent;
using platform::Rect;

std::array<Rect, 3> fixedControlFrames(double w, double h) {
    std::array<Rect, 3> frames;
    double x = std::round(kControlsLeft);
    double y = std::round(kControlsCentreY - h / 2);
    // With controls 24 wide the left edges come out at 16, 48 and 80.
    for (auto& frame : frames) {
        frame = Rect{x, y, w, h};
        x += w + kControlsSpacing;
    }
    return frames;
}

std::optional<Metrics> metricsFor(const Rect& zoom) {
    double y = zoom.y + zoom.height / 2;
    double x = zoom.x + zoom.width;
    // The range is tested before rounding, so a centre of 79.6 passes and is reported as 80. A
    // frame at (80, 8) of 24 by 24 gives the key "20.0,104.0".
    if (!std::isfinite(x) || !std::isfinite(y) || y < 0 || y >= 80) return std::nullopt;
    Metrics m;
    m.centreY = std::round(y);
    m.controlsEnd = std::round(x);
    m.key = formatNumber(m.centreY) + "," + formatNumber(m.controlsEnd);
    return m;
}

std::string formatNumber(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return "0.0";
    std::string text(buffer, end);
    // Text with an exponent, such as "1e+30", is left alone, and so are infinities and NaN.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string metricsScript(const Metrics& m) {
    return "document.documentElement.style.setProperty('--native-control-center-y','" + formatNumber(m.centreY) +
           "px');document.documentElement.style.setProperty('--native-controls-end','" +
           formatNumber(m.controlsEnd) + "px');";
}

std::string rightToolbarClickScript(double x, double y) {
    return "(()=>{const hit=document.elementFromPoint(" + formatNumber(x) + "," + formatNumber(y) +
           ");const b=hit?.closest('.desktop-toolbar button');if(b&&!b.disabled&&!b.closest('[inert]'))b.click();})()";
}

bool TopBandEvents::inRightToolbarZone(Point p, double width) {
    return p.x >= width - 32 && p.x <= width - 4 && p.y >= 6 && p.y <= 34;
}

TopBandEvents::Outcome TopBandEvents::handle(const PointerEvent& event) {
    const Point p = event.location;
    const bool inZone = inRightToolbarZone(p, event.width);
    if (event.kind == PointerEvent::Kind::LeftDown && inZone) {
        press_ = p;
        return {PointerDisposition::Swallow, std::nullopt};
    }
    // The page never saw the held press, so its release is swallowed in both branches. Clearing
    // press_ first keeps one press from serving two releases. A release 3 right and 2 down is
    // about 3.6 points away and still clicks.
    if (event.kind == PointerEvent::Kind::LeftUp && press_) {
        Point press = *press_;
        press_.reset();
        if (!inZone || std::hypot(p.x - press.x, p.y - press.y) >= 4) {
            return {PointerDisposition::Swallow, std::nullopt};
        }
        return {PointerDisposition::Swallow, p};
    }
    return {PointerDisposition::Dispatch, std::nullopt};
}

std::optional<platform::Screen> placementScreen(const std::vector<platform::Screen>& screens,
                                                const std::optional<platform::Screen>& mainScreen) {
    for (const auto& screen : screens) {
        if (screen.frame.x >= 0 && screen.frame.y >= 0) return screen;
    }
    if (mainScreen) return mainScreen;
    if (!screens.empty()) return screens.front();
    return std::nullopt;
}

// A 1200 by 800 window on a 1920 by 1080 frame at the origin lands at (360, 140); a window larger
// than the frame starts above or left of it.
Point centredOrigin(const Rect& visible, double width, double height) {
    return Point{visible.x + visible.width / 2 - width / 2, visible.y + visible.height / 2 - height / 2};
}

}  // namespace velmora::app::window_chrome
