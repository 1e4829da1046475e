/*
 * Exercises the web view wrapper with a fake engine, opener and previewer, and with a clock that
 * the tests move by hand. Dropped files are recorded first and then claimed by name, while a
 * separate static step describes files to the page and adds small previews. Links pass an address
 * check before they get a menu that hands them to an outside browser. The last tests set the band
 * that drags the window and ask which points belong to it. Tests that need a view build it through
 * the fixture, which also holds the opener they inspect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "FakeShellPlatform.h"
#include "app/DesktopWebView.h"
#include "base/Crypto.h"
#include "base/SystemLog.h"
#include "support/MainQueueFixture.h"
#include "support/TempDir.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using platform::Point;
using platform::Rect;

class DesktopWebViewTest : public testing::FakeClockTest {
protected:
    // The identifier passed here is the application's own, which the link menu uses to leave it
    // out of the browser list. The languages are in order of preference.
    DesktopWebView make(std::vector<std::string> languages = {"en_US"}) {
        return DesktopWebView(std::make_unique<testing::FakeWebView>(), nullptr, opener,
                              std::string("app.velmora.desktop.desktop"), std::move(languages));
    }
    // Lives outside the view, so a test can fill in the installed applications before a menu is
    // built and read what was opened afterwards.
    testing::FakeExternalOpener opener;
};

TEST_F(DesktopWebViewTest, DroppedFilesAreHandedOutOnceForTheSameNamesWithinTenSeconds) {
    auto view = make();
    const std::vector<fs::path> files{"/home/u/a.png", "/home/u/b.txt", "/home/u/dir"};

    view.recordDrop(files);
    // The claim carries bare names, as the page knows them; the answer is the full paths in the
    // order of the drop.
    EXPECT_EQ(view.takeDroppedFiles({"a.png", "b.txt", "dir"}), files);
    EXPECT_TRUE(view.takeDroppedFiles({"a.png", "b.txt", "dir"}).empty()) << "a drop is handed out once";

    view.recordDrop(files);
    EXPECT_TRUE(view.takeDroppedFiles({"b.txt", "a.png", "dir"}).empty()) << "another order";
    EXPECT_TRUE(view.takeDroppedFiles({"a.png", "b.txt", "dir"}).empty()) << "the mismatch forgot the drop";

    view.recordDrop(files);
    advance(9.999);
    EXPECT_EQ(view.takeDroppedFiles({"a.png", "b.txt", "dir"}), files);

    view.recordDrop(files);
    advance(10.0);
    EXPECT_TRUE(view.takeDroppedFiles({"a.png", "b.txt", "dir"}).empty()) << "exactly ten seconds is too late";

    view.recordDrop(files);
    // A drop without files replaces the earlier one instead of being ignored, so old paths cannot
    // be claimed for a later drop.
    view.recordDrop({});  // text or a web link
    EXPECT_FALSE(view.droppedFiles());
    EXPECT_TRUE(view.takeDroppedFiles({"a.png", "b.txt", "dir"}).empty());
}

TEST_F(DesktopWebViewTest, DescriptorsWithPreviewsWithinTheirLimits) {
    testing::TempDir dir;
    // The extension is in upper case and a preview is expected below, so the image check has to
    // ignore case.
    auto photo = dir.write("Photo.JPG", "jpeg bytes");
    auto text = dir.write("notes.txt", "hello");
    auto big = dir / "big.png";
    {
        std::ofstream out(big, std::ios::binary);
        // Seeking and then writing one byte sets the length without writing the rest: 33554432 + 1
        // bytes, one over the limit.
        out.seekp(33554432);  // 33,554,433 bytes
        out.put('x');
    }
    auto exact = dir / "exact.png";
    {
        std::ofstream out(exact, std::ios::binary);
        // The limit itself is still allowed, so this file must get a preview.
        out.seekp(33554431);  // exactly 32 MiB
        out.put('x');
    }
    // A folder with an image's name: being a folder has to count before the extension does.
    fs::create_directories(dir / "folder.png");
    auto missing = dir / "missing.png";

    testing::FakeImagePreviewer previewer;
    auto items = DesktopWebView::droppedFileDescriptors({photo, text, big, exact, dir / "folder.png", missing}, previewer);
    ASSERT_EQ(items.size(), 6u);

    EXPECT_EQ(items[0]["name"], "Photo.JPG");
    EXPECT_EQ(items[0]["path"], photo.string());
    EXPECT_EQ(items[0]["isDirectory"], false);
    EXPECT_EQ(items[0]["size"], 10);
    // The fake previewer answers quality 0.8 with 1000 bytes of value 8, so this text also proves
    // that the first quality was the one used.
    EXPECT_EQ(items[0]["imageDataUrl"], "data:image/jpeg;base64," + crypto::base64Encode(std::string(1000, 8)));
    EXPECT_EQ(previewer.lastMaxSide, 1280);

    EXPECT_FALSE(items[1].contains("imageDataUrl"));
    EXPECT_EQ(items[1]["size"], 5);
    EXPECT_FALSE(items[2].contains("imageDataUrl")) << "over 32 MiB";
    EXPECT_TRUE(items[3].contains("imageDataUrl"));
    EXPECT_EQ(items[4]["isDirectory"], true);
    EXPECT_EQ(items[4]["size"], 0);
    EXPECT_FALSE(items[4].contains("imageDataUrl"));
    // A file that is gone still gets an item with size 0, so the items stay in step with the drop.
    EXPECT_EQ(items[5]["isDirectory"], false);
    EXPECT_EQ(items[5]["size"], 0);
    EXPECT_FALSE(items[5].contains("imageDataUrl"));
    // The previewer is asked about two files only: type, size and folder are checked before any
    // decoding starts.
    EXPECT_EQ(previewer.asked, (std::vector<fs::path>{photo, exact}));
}

// The page cannot be told about a path that is not text: such files are left
// out (and logged), the others are still described.
TEST_F(DesktopWebViewTest, FilesWhosePathIsNotUtf8AreLeftOut) {
    testing::TempDir dir;
    // In UTF-8 the byte e9 opens a three-byte sequence, and no such bytes follow it here.
    const fs::path latin1 = dir / "caf\xe9";
    fs::create_directories(latin1);
    // The file's own name is plain ASCII, so checking the name alone would let this path through.
    auto inside = latin1 / "a.txt";
    std::ofstream(inside) << "x";
    auto plain = dir.write("b.txt", "yy");
    std::vector<std::string> logged;
    // The sink holds a reference to a local list, so it is taken out right after the call, before
    // a failing ASSERT could leave the test with it still set.
    setSystemLogSink([&](LogLevel, std::string_view line) { logged.emplace_back(line); });
    testing::FakeImagePreviewer previewer;
    auto items = DesktopWebView::droppedFileDescriptors({inside, plain, dir / "\xff.png"}, previewer);
    setSystemLogSink(nullptr);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["path"], plain.string());
    EXPECT_EQ(logged.size(), 2u);
    EXPECT_TRUE(json::write(items));
}

TEST_F(DesktopWebViewTest, PreviewFallsBackToLowerQualityThenGivesUp) {
    testing::TempDir dir;
    auto photo = dir.write("p.webp", "x");
    testing::FakeImagePreviewer previewer;

    // Quality 0.8 is one byte over the limit and 0.5 exactly on it, so the second must be
    // accepted. The bytes of value 5 show that it was.
    previewer.jpegSizes = {{0.8, 440001}, {0.5, 440000}};
    auto items = DesktopWebView::droppedFileDescriptors({photo}, previewer);
    EXPECT_EQ(items[0]["imageDataUrl"], "data:image/jpeg;base64," + crypto::base64Encode(std::string(440000, 5)));

    previewer.jpegSizes = {{0.8, 500000}, {0.5, 440001}};
    EXPECT_FALSE(DesktopWebView::droppedFileDescriptors({photo}, previewer)[0].contains("imageDataUrl"));

    // A file that cannot be decoded loses only its preview; the item and its name stay.
    previewer.decodable = false;
    auto undecodable = DesktopWebView::droppedFileDescriptors({photo}, previewer);
    EXPECT_FALSE(undecodable[0].contains("imageDataUrl"));
    EXPECT_EQ(undecodable[0]["name"], "p.webp");
}

TEST_F(DesktopWebViewTest, ExternalUrls) {
    struct Case {
        const char* url;
        bool external;
    };
    // An address needs http or https in any letter case, a host, and no user part; a user name
    // without a password is already enough to refuse it.
    const Case cases[] = {
        {"https://example.org/a?b#c", true}, {"HTTP://example.org", true},  {"https://u@example.org/", false},
        {"https://u:p@example.org/", false}, {"https:///path", false},      {"mailto:a@example.org", false},
        {"file:///etc/passwd", false},       {"javascript:alert(1)", false}, {"ftp://example.org/", false},
        {"https://exa mple.org/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(DesktopWebView::externalURL(c.url).has_value(), c.external);
    }
}

TEST_F(DesktopWebViewTest, LinkMenuOpensInTheDefaultBrowserOrAChosenApplication) {
    // Two of the five drop out: the application itself, by its identifier, and `chromium`, which
    // repeats `Chromium` when case is ignored, so the first one stays. The last has no identifier
    // but is kept, and its title loses `.app`.
    opener.applications = {
        {"firefox-esr.desktop", "Firefox ESR"},
        {"app.velmora.desktop.desktop", "Velmora"},
        {"chromium.desktop", "Chromium"},
        {"other-chromium.desktop", "chromium"},
        {std::nullopt, "Safari.app"},
    };
    auto view = make({"zh_CN", "en_US"});
    EXPECT_FALSE(view.linkMenuEntries("mailto:a@example.org"));
    EXPECT_FALSE(view.linkMenuEntries("https://u:p@example.org/"));

    auto entries = view.linkMenuEntries("https://example.org/page");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].title, "在默认浏览器中打开");
    EXPECT_EQ((*entries)[1].title, "选择浏览器打开");
    std::vector<std::string> titles;
    for (const auto& e : (*entries)[1].submenu) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Firefox ESR", "Chromium", "Safari"}));

    (*entries)[0].activate();
    (*entries)[1].submenu[1].activate();
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.org/page"}));
    ASSERT_EQ(opener.openedWith.size(), 1u);
    // Index 1 of the submenu is Chromium, while index 1 of the unfiltered list is Velmora, so this
    // also proves that the entry acts on the filtered list.
    EXPECT_EQ(opener.openedWith[0].second, "chromium.desktop");

    opener.applications.clear();
    // The region differs from the `en_US` used elsewhere, so the titles have to follow the
    // language and not the full locale.
    auto english = make({"en_GB"}).linkMenuEntries("https://example.org/");
    ASSERT_EQ(english->size(), 1u) << "no Open With without applications";
    EXPECT_EQ((*english)[0].title, "Open in Default Browser");
    EXPECT_EQ(DesktopWebView::linkMenuTitles({}).openWith, "Open With");
}

TEST_F(DesktopWebViewTest, OpenWithDropsThisApplicationEvenWithoutIdentifiers) {
    // With the application's own identifier unknown as well, two empty identifiers count as equal
    // and the entry goes. When the own identifier is known, an entry without one stays, as Safari
    // does above.
    auto kept = DesktopWebView::openWithApplications({{std::nullopt, "Unknown"}, {"a.desktop", "A"}}, std::nullopt);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].displayName, "A");
}

TEST_F(DesktopWebViewTest, DragRegionIsClampedAndBounded) {
    auto view = make();
    view.applyDragRegion(5000, {}, std::nullopt);
    EXPECT_EQ(view.dragBandHeight(), 4000);
    view.applyDragRegion(-3, {}, 12);
    EXPECT_EQ(view.dragBandHeight(), 0);
    // NaN fails every comparison, so an ordinary clamp would let it through; it has to become 0.
    view.applyDragRegion(std::nan(""), {}, std::nullopt);
    EXPECT_EQ(view.dragBandHeight(), 0);

    std::vector<Rect> many;
    for (int i = 0; i < 120; ++i) many.push_back(Rect{double(i), 0, 10, 10});
    view.applyDragRegion(56, many, std::nullopt);
    // Of the 120 rectangles the first 96 are kept, each grown by 4 points on every side: {0, 0,
    // 10, 10} becomes {-4, -4, 18, 18}, and number 95 starts at 95 - 4 = 91.
    ASSERT_EQ(view.exclusionRects().size(), 96u);
    EXPECT_EQ(view.exclusionRects()[0], (Rect{-4, -4, 18, 18}));
    EXPECT_EQ(view.exclusionRects()[95].x, 91);
}

TEST_F(DesktopWebViewTest, HitTestMovesTheWindowOnlyInTheBandOutsideExclusions) {
    auto view = make();
    using H = DesktopWebView::HitTarget;
    EXPECT_EQ(view.hitTest(Point{300, 30}), H::Window) << "default band of 56 points";
    EXPECT_EQ(view.hitTest(Point{300, 56}), H::Window);
    EXPECT_EQ(view.hitTest(Point{300, 57}), H::Page);

    // With the margin this rectangle covers x from 96 to 144 and y from 6 to 34, so (97, 7)
    // belongs to the page and (95, 20) still moves the window.
    view.applyDragRegion(56, {Rect{100, 10, 40, 20}}, std::nullopt);
    EXPECT_EQ(view.hitTest(Point{120, 20}), H::Page);
    EXPECT_EQ(view.hitTest(Point{97, 7}), H::Page) << "inside the 4-point margin";
    EXPECT_EQ(view.hitTest(Point{95, 20}), H::Window);
    EXPECT_EQ(view.hitTest(Point{120, -1}), H::Page);

    // A height of zero switches dragging off: y = 40 was inside the band a moment ago.
    view.applyDragRegion(0, {}, std::nullopt);
    EXPECT_EQ(view.hitTest(Point{300, 40}), H::Page);
    EXPECT_EQ(view.hitTest(Point{300, 80}), H::Page);
}

}  // namespace
}  // namespace velmora::app
