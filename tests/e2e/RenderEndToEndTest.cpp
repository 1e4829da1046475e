// The application's window shows the page: a screenshot of the screen holds
// the page's colours.
#include <chrono>
#include <optional>

#include "E2EFixture.h"

namespace velmora::e2e {
namespace {

using RenderEndToEnd = AppTest;

// The same colours are written as CSS in the page below (#1e7b5a and #d2452b); both places must
// change together.
constexpr unsigned kPageColour = 0x1e7b5a;
constexpr unsigned kBlockColour = 0xd2452b;

TEST_F(RenderEndToEnd, WindowShowsThePage) {
    std::string html = page(R"JS(
run(async () => {
  // Two animation frames: the first paint has reached the window.
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await report({ painted: true, width: innerWidth, height: innerHeight });
});
)JS",
                            "margin:0;background:#1e7b5a");
    // A replace of length 0 inserts the block before the first script tag, so it is in the
    // document when the script runs.
    html.replace(html.find("<script>"), 0,
                 "<div style=\"width:400px;height:300px;margin:100px;background:#d2452b\"></div>");
    const Json report = runPage({{"index.html", html}});
    EXPECT_EQ(report.value("width", 0), 1200);
    EXPECT_EQ(report.value("height", 0), 800);

    // Compositing may lag the report a little.
    std::optional<Screenshot> shot;
    // The result is not checked here: `shot` keeps the last capture, and the checks below tell a
    // failed capture from wrong colours.
    eventually(
        [&] {
            shot = captureScreen(temp_ / "screen.ppm");
            return shot && shot->count(kBlockColour) >= 100000 && shot->count(kPageColour) >= 600000;
        },
        left());

    ASSERT_TRUE(shot) << "import could not capture the screen";
    // The block covers 400 x 300 = 120000 pixels, which leaves 1200 x 800 - 120000 = 840000 for
    // the background; both limits stay below that.
    EXPECT_GE(shot->count(kBlockColour), 100000u) << "the 400 x 300 block";
    EXPECT_GE(shot->count(kPageColour), 600000u) << "the page background";
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
