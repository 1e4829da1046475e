/*
 * Checks the geometry and event handling of the band at the top of the window. Control frames lead
 * to metrics, and metrics to a script that sets CSS properties on the page. Pointer events go
 * through TopBandEvents, which remembers a press until its release and may report a point to
 * click; rightToolbarClickScript turns such coordinates into a click on the page's button. The
 * last test covers which screen a window is placed on and how it is centred there.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/WindowChrome.h"

namespace velmora::app::window_chrome {
namespace {

using platform::Point;
using platform::PointerDisposition;
using platform::PointerEvent;
using platform::Rect;

TEST(WindowChrome, ControlsSitAtFixedPositions) {
    auto frames = fixedControlFrames(14, 14);
    // Controls start 22 apart (16, 38, 60) and are centred on y 20, so a height of 14 puts the top
    // at 20 - 7 = 13.
    EXPECT_EQ(frames[0], (Rect{16, 13, 14, 14}));
    EXPECT_EQ(frames[1], (Rect{38, 13, 14, 14}));
    EXPECT_EQ(frames[2], (Rect{60, 13, 14, 14}));
    // Odd heights round the top half away from zero.
    EXPECT_EQ(fixedControlFrames(12, 15)[0].y, 13);  // 20 - 7.5 = 12.5
}

TEST(WindowChrome, MetricsAreRoundedAndBounded) {
    // The key joins the vertical centre, 13 + 7 = 20, and the right edge, 60 + 14 = 74.
    auto m = metricsFor(Rect{60, 13, 14, 14});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->key, "20.0,74.0");
    EXPECT_EQ(metricsScript(*m),
              "document.documentElement.style.setProperty('--native-control-center-y','20.0px');"
              "document.documentElement.style.setProperty('--native-controls-end','74.0px');");
    EXPECT_EQ(metricsFor(Rect{60, 12.6, 14, 14})->key, "20.0,74.0");  // 19.6 rounds to the same key
    EXPECT_FALSE(metricsFor(Rect{60, 73, 14, 14}));                   // centre 80 is out of the band
    // The centre is -20 + 7 = -13, below the band; a NaN coordinate is refused too instead of
    // reaching the script.
    EXPECT_FALSE(metricsFor(Rect{60, -20, 14, 14}));
    EXPECT_FALSE(metricsFor(Rect{60, std::nan(""), 14, 14}));
}

TEST(WindowChrome, NumbersInShortestFormWithPointZero) {
    EXPECT_EQ(formatNumber(26), "26.0");
    EXPECT_EQ(formatNumber(0), "0.0");
    EXPECT_EQ(formatNumber(-3), "-3.0");
    EXPECT_EQ(formatNumber(12.25), "12.25");
    EXPECT_EQ(formatNumber(0.1), "0.1");
    // Coordinates are written as formatNumber gives them. The script looks up the button at that
    // point and leaves it alone if it is disabled or inside an inert part.
    EXPECT_EQ(rightToolbarClickScript(1180, 20.5),
              "(()=>{const hit=document.elementFromPoint(1180.0,20.5);const b=hit?.closest('.desktop-toolbar "
              "button');if(b&&!b.disabled&&!b.closest('[inert]'))b.click();})()");
}

// Builds an event in a window 1200 wide and 800 high, the size that the zone coordinates below
// rely on.
PointerEvent event(PointerEvent::Kind kind, double x, double y, double width = 1200) {
    return PointerEvent{kind, Point{x, y}, width, 800};
}

TEST(WindowChrome, RightToolbarZoneClicksTheButtonUnderARelease) {
    struct Step {
        PointerEvent::Kind kind;
        double x, y;
        PointerDisposition disposition;
        std::optional<Point> click;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    using K = PointerEvent::Kind;
    const auto Swallow = PointerDisposition::Swallow;
    const auto Dispatch = PointerDisposition::Dispatch;
    // The zone starts at x 1168 in this window. A release clicks if it is in the zone and less
    // than 4 points from the press: (2, 2) is about 2.8 away and clicks, (0, 4) is exactly 4 and
    // does not. The move from (1195, 32) to (1197, 35) is about 3.6, so there it is the zone that
    // refuses the click. Once a press is swallowed, its release is swallowed as well, click or
    // not.
    const Case cases[] = {
        {"release within 4 points clicks", {{K::LeftDown, 1190, 20, Swallow, {}}, {K::LeftUp, 1192, 22, Swallow, Point{1192, 22}}}},
        {"release 4 points away is swallowed", {{K::LeftDown, 1190, 20, Swallow, {}}, {K::LeftUp, 1190, 24, Swallow, {}}}},
        {"release outside the zone is swallowed", {{K::LeftDown, 1195, 32, Swallow, {}}, {K::LeftUp, 1197, 35, Swallow, {}}}},
        {"a press outside the zone is dispatched", {{K::LeftDown, 1190, 40, Dispatch, {}}, {K::LeftUp, 1190, 40, Dispatch, {}}}},
        {"zone edges", {{K::LeftDown, 1168, 6, Swallow, {}}, {K::LeftUp, 1168, 6, Swallow, Point{1168, 6}}}},
        {"just left of the zone", {{K::LeftDown, 1167, 20, Dispatch, {}}}},
        {"right button is not held back", {{K::RightDown, 1190, 20, Dispatch, {}}, {K::RightUp, 1190, 20, Dispatch, {}}}},
        {"a release without a press is dispatched", {{K::LeftUp, 1190, 20, Dispatch, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, because a press left without a release would affect the next
        // case.
        TopBandEvents band;
        for (const auto& step : c.steps) {
            auto outcome = band.handle(event(step.kind, step.x, step.y));
            EXPECT_EQ(outcome.disposition, step.disposition);
            EXPECT_EQ(outcome.clickAt.has_value(), step.click.has_value());
            // Guards the dereferences; a mismatch has already been reported by the check above.
            if (outcome.clickAt && step.click) {
                EXPECT_EQ(outcome.clickAt->x, step.click->x);
                EXPECT_EQ(outcome.clickAt->y, step.click->y);
            }
        }
    }
}

TEST(WindowChrome, PlacementPrefersAScreenWithoutNegativeOrigin) {
    platform::Screen left{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}};
    platform::Screen primary{{0, 0, 1440, 900}, {0, 30, 1440, 870}};
    platform::Screen below{{0, -900, 1440, 900}, {0, -900, 1440, 900}};
    // The left screen is passed as the main one but starts at x -1920, so the primary screen wins.
    EXPECT_EQ(placementScreen({left, primary}, left)->frame, primary.frame);
    EXPECT_EQ(placementScreen({left, below}, below)->frame, below.frame);  // the main screen
    // With a negative origin on both screens and no main screen, the first in the list is taken.
    EXPECT_EQ(placementScreen({left, below}, std::nullopt)->frame, left.frame);
    EXPECT_FALSE(placementScreen({}, std::nullopt));
    // Centring uses the visible frame and its offset: x is (1440 - 1200) / 2 = 120, y is 30 + (870
    // - 800) / 2 = 65.
    auto origin = centredOrigin(primary.visibleFrame, 1200, 800);
    EXPECT_EQ(origin.x, 120);
    EXPECT_EQ(origin.y, 65);
}

}  // namespace
}  // namespace velmora::app::window_chrome
