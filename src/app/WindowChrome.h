// The window's own controls and what the page learns about them, the right
// toolbar click zone, and where the window is placed.
//
// Everything here is a pure function of window geometry (window points, origin
// at the top left, y growing downwards), so the window code only measures and
// applies.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/ShellWindow.h"

namespace velmora::app::window_chrome {

// The controls sit 16 points from the left edge, their centres 20 points
// below the top, 8 points apart.
inline constexpr double kControlsLeft = 16;
inline constexpr double kControlsCentreY = 20;
inline constexpr double kControlsSpacing = 8;

// Frames of close, minimise and maximise for a control of the given size.
std::array<platform::Rect, 3> fixedControlFrames(double controlWidth, double controlHeight);

// The metrics the page gets from the maximise control's frame in the web
// view: "<round(centre y)>,<round(right edge)>", or nothing when a value is not
// finite or the centre lies outside 0 <= y < 80.
struct Metrics {
    double centreY = 0;
    double controlsEnd = 0;
    std::string key;
};
std::optional<Metrics> metricsFor(const platform::Rect& zoomControlInWebView);

// Shortest decimal text that reads back to the same value; whole numbers keep
// a trailing ".0" (26 -> "26.0").
std::string formatNumber(double value);

std::string metricsScript(const Metrics& metrics);
std::string rightToolbarClickScript(double x, double y);
inline constexpr const char* kFirstPaintProbeScript =
    "document.querySelector('#app > :not(.boot-screen)') ? getComputedStyle(document.body).backgroundColor : ''";

// Pointer events in the top band of the window, before the page sees them.
// A left press in the right toolbar zone (32 to 4 points from the right edge,
// 6 to 34 points from the top) is held back; the release, when it comes within
// 4 points inside the zone, clicks the enabled page toolbar button under the
// press point through `rightToolbarClickScript`; any other release after such a
// press is swallowed.
class TopBandEvents {
public:
    struct Outcome {
        platform::PointerDisposition disposition = platform::PointerDisposition::Dispatch;
        // Set when the page's toolbar button under this point is to be clicked.
        std::optional<platform::Point> clickAt;
    };
    Outcome handle(const platform::PointerEvent& event);

    static bool inRightToolbarZone(platform::Point location, double width);

private:
    std::optional<platform::Point> press_;
};

// The screen to centre the window on: the first whose origin is not negative,
// else the main screen, else the first; nothing when there are no screens.
std::optional<platform::Screen> placementScreen(const std::vector<platform::Screen>& screens,
                                                const std::optional<platform::Screen>& mainScreen);
// The window's top-left corner centred on the screen's visible frame.
platform::Point centredOrigin(const platform::Rect& visibleFrame, double width, double height);

}  // namespace velmora::app::window_chrome
