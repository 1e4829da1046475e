/*
 * Guides the user through granting full disk access: it opens System Settings and keeps a small
 * panel next to the Settings window. `present` opens the pane, makes the panel and starts a
 * repeating timer on the main queue. From then on `tick` decides everything: it hides, places or
 * closes the panel according to whether Settings runs, access is granted and which application is
 * in front. Work on the system goes through the port. `panelMade_` tells whether a guide is open,
 * and `close` ends both panel and timer.
 */
#include "permissions/DesktopPermissionGuide.h"

#include <algorithm>
#include <cmath>

#include "interfaces/PreferredLanguages.h"
#include "base/InfoPlist.h"

namespace velmora {

namespace {

// Edges that merely touch do not count, nor does a rectangle without area.
bool intersects(const platform::Rect& a, const platform::Rect& b) {
    if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

// The guide must be owned by a shared pointer, since `present` takes weak references to it for its
// callbacks.
std::shared_ptr<DesktopPermissionGuide> DesktopPermissionGuide::make(std::shared_ptr<platform::PermissionGuidePort> port,
                                                                     std::string appName, Languages languages) {
    return std::make_shared<DesktopPermissionGuide>(ConstructionKey{}, std::move(port), std::move(appName),
                                                    std::move(languages));
}

DesktopPermissionGuide::DesktopPermissionGuide(ConstructionKey, std::shared_ptr<platform::PermissionGuidePort> port,
                                               std::string appName, Languages languages)
    : port_(std::move(port)), appName_(std::move(appName)), languages_(std::move(languages)) {
    // Asked again whenever texts are shown, so a changed language shows at the next update.
    if (!languages_) languages_ = [] { return app::preferredLanguages(); };
}

std::string DesktopPermissionGuide::settingsUrl(Pane) {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
}

std::string DesktopPermissionGuide::listName(Pane, bool chinese) {
    return chinese ? "完全磁盘访问权限" : "Full Disk Access";
}

// A grant changes the title and the hint; the close label stays the same.
DesktopPermissionGuide::Texts DesktopPermissionGuide::texts(const std::string& appName, const std::string& list,
                                                            bool chinese, bool granted) {
    if (chinese) {
        return {granted ? "已开启「" + list + "」。" : "将 " + appName + " 拖入「" + list + "」列表。", "关闭",
                granted ? "可以关掉这个小窗了" : "将此应用拖入「系统设置」"};
    }
    return {granted ? list + " is on." : "Drag " + appName + " into the " + list + " list.", "Close",
            granted ? "You can close this now" : "Drag this app into System Settings"};
}

// Only the first preference counts: {"en", "zh-Hans"} gives English. An empty list gives Chinese.
bool DesktopPermissionGuide::prefersChinese(const std::vector<std::string>& languages) {
    return languages.empty() || languages.front().starts_with("zh");
}

std::string DesktopPermissionGuide::applicationName(const InfoPlist* info) {
    if (info) {
        if (auto name = info->string("CFBundleDisplayName")) return *name;
        if (auto name = info->string("CFBundleName")) return *name;
    }
    return "Velmora";
}

bool DesktopPermissionGuide::fullDiskAccessGranted() { return port_->fullDiskAccessGranted(); }

// False only when Settings could not be opened. True does not mean a panel is up: if access is
// already granted, Settings opens but any panel is closed.
bool DesktopPermissionGuide::present(Pane pane, std::function<bool()> granted) {
    // Without a test, one that never reports a grant stands in, so `granted_` can be called
    // unchecked from here on.
    granted_ = granted ? std::move(granted) : [] { return false; };
    pane_ = pane;
    if (!port_->openSettings(settingsUrl(pane))) {
        close();
        return false;
    }
    if (granted_()) {
        close();
        return true;
    }
    // A guide presented again starts afresh; an old grant time would otherwise close the panel
    // early.
    grantedAt_.reset();
    missedSettingsTicks_ = 0;
    if (!panelMade_) {
        // Weak, because the guide owns the port: a strong reference kept there would hold both
        // alive for ever.
        std::weak_ptr<DesktopPermissionGuide> weak = weak_from_this();
        port_->makePanel(kPanelWidth, kPanelHeight, [weak] {
            if (auto self = weak.lock()) self->close();
        });
        panelMade_ = true;
    }
    showTexts(false);
    // When the guide is already open its panel is reused but its timer replaced, otherwise two
    // would tick side by side.
    if (timer_) timer_->cancel();
    std::weak_ptr<DesktopPermissionGuide> weak = weak_from_this();
    timer_ = dispatch::Timer::repeating(dispatch::main(), kTickSeconds, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    // Places the panel at once instead of after the first interval.
    tick();
    return true;
}

// May be called again when already closed: without a timer or a panel it touches neither.
void DesktopPermissionGuide::close() {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (panelMade_) {
        port_->hidePanel();
        port_->discardPanel();
    }
    panelMade_ = false;
}

// Only takes the panel off the screen. The timer runs on, so a later tick can place it again.
void DesktopPermissionGuide::hide() { port_->hidePanel(); }

void DesktopPermissionGuide::showTexts(bool granted) {
    const bool chinese = prefersChinese(languages_());
    const Texts shown = texts(appName_, listName(pane_, chinese), chinese, granted);
    port_->showContent(platform::GuideContent{shown.title, shown.closeLabel, appName_, shown.hint, granted});
}

void DesktopPermissionGuide::tick() {
    if (!panelMade_) return;
    if (!port_->settingsRunning()) {
        // Counts misses in a row, as any tick that finds Settings running resets the count. A
        // short absence, such as while Settings starts, just hides the panel.
        if (++missedSettingsTicks_ >= kMaxMissedSettingsTicks) return close();
        return hide();
    }
    missedSettingsTicks_ = 0;

    const double now = dispatch::monotonicNow();
    // Once a grant is seen it is not tested again; its time is kept and the texts change once.
    if (!grantedAt_ && granted_()) {
        grantedAt_ = now;
        showTexts(true);
    }
    // Checked before the frontmost application, so the panel also closes on time while hidden.
    if (grantedAt_ && now - *grantedAt_ > kGrantedCloseSeconds) return close();

    const auto frontmost = port_->frontmostApplication();
    const bool companion = frontmost && std::find(std::begin(kCompanionIdentifiers), std::end(kCompanionIdentifiers),
                                                  *frontmost) != std::end(kCompanionIdentifiers);
    if (!companion) return hide();
    const auto window = port_->settingsWindowBounds();
    if (!window) return hide();
    port_->placePanel(placement(*window, port_->screens(), port_->mainScreen()));
}

platform::Rect DesktopPermissionGuide::placement(const platform::Rect& windowBounds,
                                                 const std::vector<platform::GuideScreen>& screens,
                                                 const std::optional<platform::GuideScreen>& mainScreen) {
    // From the window list's downward measure to the screens' upward one.
    const double bottomEdge = windowBounds.y + windowBounds.height;
    platform::Rect window = windowBounds;
    // Flipped against the first screen's height: on a screen 1000 high, a window at y 100 and 600
    // high has its bottom edge at 700 and gets y 300.
    window.y = screens.empty() ? bottomEdge : screens.front().frame.height - bottomEdge;

    platform::Rect visible = window;
    // Takes the first screen in the list that the window overlaps, not the one it overlaps most.
    auto on = std::find_if(screens.begin(), screens.end(),
                           [&](const platform::GuideScreen& screen) { return intersects(screen.frame, window); });
    if (on != screens.end()) {
        visible = on->visibleFrame;
    } else if (mainScreen) {
        visible = mainScreen->visibleFrame;
    }

    // Prefers a spot 10 below the window. If that comes closer than 8 to the visible area's lower
    // edge, the panel goes inside the window, 16 above its bottom: with the window at y 12 and the
    // area at 0, y becomes 28.
    double y = window.y - kPanelHeight - 10;
    if (y < visible.y + 8) y = window.y + 16;
    double x = window.x + window.width / 2 - kPanelWidth / 2;
    x = std::max(x, visible.x + 8);
    // Applied last, so in an area too narrow for both margins the right one is kept.
    x = std::min(x, visible.x + visible.width - kPanelWidth - 8);
    return platform::Rect{std::round(x), std::round(y), kPanelWidth, kPanelHeight};
}

}  // namespace velmora
