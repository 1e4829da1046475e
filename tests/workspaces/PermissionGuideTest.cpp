// The Full Disk Access guide against a fake desktop: when the panel appears,
// where it goes, which texts it shows, and when the guide ends. Also the two
// system permission page methods over it.
#include "host/HostTestSupport.h"
#include "permissions/DesktopPermissionGuide.h"
#include "support/MainQueueFixture.h"

namespace velmora::testing {
namespace {

using platform::GuideContent;
using platform::GuideScreen;
using platform::Rect;

// Stands in for the desktop in both directions. The first group of fields is what the guide gets
// to see, and a test changes it between ticks; the second group records what the guide did. The
// defaults describe the ordinary start: access not granted, the pane opens, and the settings are
// running, frontmost and have a window.
class FakeGuideDesktop final : public platform::PermissionGuidePort {
public:
    bool fullDiskAccessGranted() override { return granted; }
    bool openSettings(const std::string& url) override {
        openedUrls.push_back(url);
        return opens;
    }
    bool settingsRunning() override { return running; }
    std::optional<std::string> frontmostApplication() override { return frontmost; }
    std::optional<Rect> settingsWindowBounds() override { return window; }
    std::vector<GuideScreen> screens() override { return screenList; }
    // The first screen counts as the main one; an empty list gives no main screen.
    std::optional<GuideScreen> mainScreen() override { return screenList.empty() ? std::nullopt : std::optional(screenList[0]); }
    void makePanel(double width, double height, std::function<void()> close) override {
        ++panelsMade;
        panelSize = {width, height};
        // Kept so that a test can press the close button by calling onClose.
        onClose = std::move(close);
    }
    void showContent(const GuideContent& content) override { contents.push_back(content); }
    void placePanel(const Rect& frame) override { placed.push_back(frame); }
    void hidePanel() override { ++hides; }
    void discardPanel() override { ++discards; }

    bool granted = false;
    bool opens = true;
    bool running = true;
    std::optional<std::string> frontmost = std::string("com.apple.systempreferences");
    std::optional<Rect> window = Rect{320, 100, 800, 600};
    // The two rectangles differ only in height, 900 against 875. Turning the window's position
    // around uses the 900.
    std::vector<GuideScreen> screenList = {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};

    std::vector<std::string> openedUrls;
    int panelsMade = 0;
    std::pair<double, double> panelSize;
    std::function<void()> onClose;
    std::vector<GuideContent> contents;
    std::vector<Rect> placed;
    int hides = 0;
    int discards = 0;
};

class PermissionGuideTest : public FakeClockTest {
protected:
    // The grant is passed as a function, so a later change of desktop->granted is seen by the
    // running guide.
    bool present() {
        return guide->present(DesktopPermissionGuideSeam::Pane::fullDiskAccess, [this] { return desktop->granted; });
    }
    // Runs `count` ticks of the guide's timer.
    void ticks(int count) {
        // Advances one tick at a time and drains after each, so the work of a tick is done before
        // the clock moves on.
        for (int i = 0; i < count; ++i) advanceAndDrain(DesktopPermissionGuide::kTickSeconds);
    }

    // Members are initialised in the order of declaration, so desktop has to stand before guide,
    // which is built from it.
    std::shared_ptr<FakeGuideDesktop> desktop = std::make_shared<FakeGuideDesktop>();
    // Read through the lambda when the guide asks, so a test may fill the list after the guide was
    // made.
    std::vector<std::string> languages;
    std::shared_ptr<DesktopPermissionGuide> guide =
        DesktopPermissionGuide::make(desktop, "Velmora", [this] { return languages; });
};

TEST_F(PermissionGuideTest, NothingIsShownWhenThePaneDoesNotOpenOrAccessIsThere) {
    desktop->opens = false;
    EXPECT_FALSE(present());
    EXPECT_EQ(desktop->openedUrls,
              std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});
    desktop->opens = true;
    desktop->granted = true;
    EXPECT_TRUE(present());
    // Gives a timer the chance to run: had one been started, a panel would show up here.
    ticks(3);
    EXPECT_EQ(desktop->panelsMade, 0);
    EXPECT_TRUE(desktop->placed.empty());
    EXPECT_FALSE(guide->showing());
}

// Being frontmost and having a window are both needed. When either is missing the panel is hidden
// but the guide goes on, so the panel can come back at a later tick.
TEST_F(PermissionGuideTest, ThePanelFollowsTheSettingsWindowWhileItIsFrontmost) {
    ASSERT_TRUE(present());
    EXPECT_EQ(desktop->panelsMade, 1);
    EXPECT_EQ(desktop->panelSize, std::make_pair(440.0, 150.0));
    ASSERT_EQ(desktop->contents.size(), 1u);
    // No preferred language: Chinese.
    EXPECT_EQ(desktop->contents[0].title, "将 Velmora 拖入「完全磁盘访问权限」列表。");
    EXPECT_FALSE(desktop->contents[0].granted);
    ASSERT_EQ(desktop->placed.size(), 1u) << "placed at once";
    // The panel is centred under the window: 320 + (800 - 440) / 2 = 500. The window ends 700 down
    // a screen of 900, so its lower edge is at 200 from below, and 200 - 150 - 10 = 40.
    EXPECT_EQ(desktop->placed[0], (Rect{500, 40, 440, 150}));

    desktop->frontmost = "org.example.editor";
    ticks(1);
    EXPECT_EQ(desktop->placed.size(), 1u);
    EXPECT_EQ(desktop->hides, 1);
    // The system's password prompt counts like the settings themselves, so the panel stays while
    // it is up. The window moved by 100 in the meantime, which moves x from 500 to 600.
    desktop->frontmost = "com.apple.SecurityAgent";
    desktop->window->x = 420;
    ticks(1);
    ASSERT_EQ(desktop->placed.size(), 2u);
    EXPECT_EQ(desktop->placed[1].x, 600);
    desktop->window.reset();
    ticks(1);
    EXPECT_EQ(desktop->placed.size(), 2u);
    EXPECT_EQ(desktop->hides, 2);
    EXPECT_TRUE(guide->showing());
}

// Only ticks missed in a row count. Fifty hide the panel each time and keep the guide, one tick
// with the settings running clears the count, and the 51st miss after that discards the panel and
// stops the timer.
TEST_F(PermissionGuideTest, TheGuideEndsAfter51TicksWithoutTheSettings) {
    ASSERT_TRUE(present());
    desktop->running = false;
    ticks(50);
    EXPECT_TRUE(guide->showing());
    EXPECT_EQ(desktop->hides, 50);
    // The settings came back: the count starts over.
    desktop->running = true;
    ticks(1);
    desktop->running = false;
    ticks(50);
    EXPECT_TRUE(guide->showing());
    ticks(1);
    EXPECT_FALSE(guide->showing());
    EXPECT_EQ(desktop->discards, 1);
    const std::size_t placed = desktop->placed.size();
    desktop->running = true;
    ticks(5);
    EXPECT_EQ(desktop->placed.size(), placed) << "the timer stopped";
}

TEST_F(PermissionGuideTest, AGrantShowsTheFinishedStateAndEndsTheGuide) {
    // The first language decides, so the Chinese entry in second place has no effect.
    languages = {"en_GB", "zh_CN"};
    ASSERT_TRUE(present());
    EXPECT_EQ(desktop->contents.back().title, "Drag Velmora into the Full Disk Access list.");
    desktop->granted = true;
    ticks(1);
    ASSERT_EQ(desktop->contents.size(), 2u);
    EXPECT_EQ(desktop->contents[1].title, "Full Disk Access is on.");
    EXPECT_EQ(desktop->contents[1].hint, "You can close this now");
    EXPECT_TRUE(desktop->contents[1].granted);
    // The finished text stays readable for a while. The guide is still there after 15 ticks and
    // gone after 17; the test leaves open at which of the last two it ends.
    ticks(15);
    EXPECT_TRUE(guide->showing()) << "1.5 s after the grant";
    ticks(2);
    EXPECT_FALSE(guide->showing());
}

// Forty missed ticks before and forty after make 80, well over the 51 that end the guide, so it
// survives only because presenting again clears the count. After the close button there is no
// panel to reuse, and the next call makes a second one.
TEST_F(PermissionGuideTest, PresentingAgainReusesThePanelAndTheCloseButtonEndsIt) {
    ASSERT_TRUE(present());
    desktop->running = false;
    ticks(40);
    ASSERT_TRUE(present());
    ticks(40);
    EXPECT_TRUE(guide->showing()) << "the missed ticks started over";
    EXPECT_EQ(desktop->panelsMade, 1);
    desktop->onClose();
    EXPECT_FALSE(guide->showing());
    ASSERT_TRUE(present());
    EXPECT_EQ(desktop->panelsMade, 2);
}

TEST(PermissionGuidePlacement, BelowTheWindowOrInsideItsLowerEdgeAndOnScreen) {
    const GuideScreen primary{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
    const GuideScreen secondary{{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}};
    struct Case {
        const char* name;
        Rect window;  // measured down from the top of the primary screen
        std::vector<GuideScreen> screens;
        std::optional<GuideScreen> main;
        Rect expected;
    };
    // "near the bottom": the window's lower edge is at 900 - 850 = 50, which leaves no room for
    // 150, so the panel goes inside at 50 + 16 = 66. At the sides 8 stay free: -120 becomes 8, and
    // 1480 becomes 1440 - 440 - 8 = 992. A window on no listed screen is held within the main one:
    // 3360 - 440 - 8 = 2912. In the last case 500.5 becomes 501, where rounding to even would give
    // 500.
    const Case cases[] = {
        {"below", {320, 100, 800, 600}, {primary}, primary, {500, 40, 440, 150}},
        {"near the bottom", {320, 250, 800, 600}, {primary}, primary, {500, 66, 440, 150}},
        {"off the left", {-300, 100, 800, 600}, {primary}, primary, {8, 40, 440, 150}},
        {"off the right", {1300, 100, 800, 600}, {primary}, primary, {992, 40, 440, 150}},
        {"on the second screen", {1600, 100, 800, 600}, {primary, secondary}, primary, {1780, 40, 440, 150}},
        {"on no screen", {5000, 100, 800, 600}, {primary}, secondary, {2912, 40, 440, 150}},
        {"without screens", {100, 100, 800, 600}, {}, std::nullopt, {280, 716, 440, 150}},
        {"halves away from zero", {320.5, 100, 800, 600}, {primary}, primary, {501, 40, 440, 150}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopPermissionGuide::placement(c.window, c.screens, c.main), c.expected) << c.name;
    }
}

TEST(PermissionGuideTexts, LanguageAndNames) {
    // An empty list means Chinese; otherwise the first entry alone decides.
    EXPECT_TRUE(DesktopPermissionGuide::prefersChinese({}));
    EXPECT_TRUE(DesktopPermissionGuide::prefersChinese({"zh_TW", "en"}));
    EXPECT_FALSE(DesktopPermissionGuide::prefersChinese({"en", "zh_CN"}));
    using Texts = DesktopPermissionGuide::Texts;
    EXPECT_EQ(DesktopPermissionGuide::texts("App", "完全磁盘访问权限", true, true),
              (Texts{"已开启「完全磁盘访问权限」。", "关闭", "可以关掉这个小窗了"}));
    EXPECT_EQ(DesktopPermissionGuide::texts("App", "Full Disk Access", false, false),
              (Texts{"Drag App into the Full Disk Access list.", "Close", "Drag this app into System Settings"}));

    auto named = InfoPlist::parse(
        "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Short</string></dict></plist>");
    ASSERT_TRUE(named);
    EXPECT_EQ(DesktopPermissionGuide::applicationName(&*named), "Short");
    // Without a property list the name falls back to a fixed one.
    EXPECT_EQ(DesktopPermissionGuide::applicationName(nullptr), "Velmora");
}

// The page methods, from the packaged page, over a desktop that behaves as
// Linux does: the permission is held and no pane opens.
class SystemPermissionMethodsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        auto c = fakes.components();
        // The host gets a factory, and the guide made by it shares the fake desktop that the test
        // changes.
        c.permissionGuide = [this] { return DesktopPermissionGuide::make(desktop, "Velmora"); };
        makeHost(std::move(c));
    }
    std::shared_ptr<FakeGuideDesktop> desktop = std::make_shared<FakeGuideDesktop>();
};

// The status is asked anew at each call, so the change of granted between the calls shows.
// "opened" tells whether the pane opened, not whether access is held: it is false here although
// the permission is granted.
TEST_F(SystemPermissionMethodsTest, StatusAndSettingsAnswerFromTheGuide) {
    desktop->granted = true;
    desktop->opens = false;
    call("systemPermissionStatus");
    call("openFullDiskAccessSettings");
    desktop->granted = false;
    call("systemPermissionStatus");
    // The same call from a frame that is not the packaged page is refused by its origin.
    call("openFullDiskAccessSettings", Json::array(), remoteFrame());
    auto all = replies();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["result"], (Json{{"fullDiskAccess", "granted"}}));
    EXPECT_EQ(all[1]["result"], (Json{{"opened", false}}));
    EXPECT_EQ(all[2]["result"], (Json{{"fullDiskAccess", "denied"}}));
    EXPECT_EQ(all[3]["error"],
              (Json{{"code", "METHOD_DENIED"}, {"message", "System permissions require the packaged local UI."}}));
    EXPECT_EQ(desktop->panelsMade, 0);
}

}  // namespace
}  // namespace velmora::testing
