// The Full Disk Access guide. The permission can only be granted by the user
// in the system's settings, by adding the application to a list: the guide
// opens that pane, then floats a small panel just below the settings window
// with the application as a tile to drag into the list, follows the window
// while the user works, shows that the permission is on once it is, and goes
// away by itself.
//
// The panel is shown only while the settings application (or one of the
// system's authentication agents) is frontmost and its window can be found;
// otherwise it is hidden and the guide keeps watching. The guide ends when
// the user closes the panel, 1.6 s after the permission was detected, or
// after 51 ticks in a row (about 5 s) without a running settings
// application.
//
// Texts are Chinese when the user's first preferred language is Chinese, or
// when there is none; English otherwise. They are chosen anew each time they
// are set.
//
// Main thread only; the 0.1 s tick and the close button hold the guide
// weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Dispatch.h"
#include "interfaces/DesktopPermissionGuideSeam.h"
#include "platform/PermissionGuide.h"

namespace velmora {

class InfoPlist;

class DesktopPermissionGuide final : public DesktopPermissionGuideSeam,
                                     public std::enable_shared_from_this<DesktopPermissionGuide> {
public:
    static constexpr double kTickSeconds = 0.1;
    static constexpr double kGrantedCloseSeconds = 1.6;
    static constexpr int kMaxMissedSettingsTicks = 51;
    static constexpr double kPanelWidth = 440;
    static constexpr double kPanelHeight = 150;
    // The applications the panel stays up for.
    static constexpr std::string_view kCompanionIdentifiers[] = {
        "com.apple.systempreferences", "com.apple.SecurityAgent", "com.apple.LocalAuthentication.UIAgent"};

    using Languages = std::function<std::vector<std::string>()>;

    // Texts of one state of the guide.
    struct Texts {
        std::string title;
        std::string closeLabel;
        std::string hint;
        bool operator==(const Texts&) const = default;
    };

    // `languages` gives the user's preferred languages (the desktop's own
    // when empty); `appName` is the name the tile shows.
    static std::shared_ptr<DesktopPermissionGuide> make(std::shared_ptr<platform::PermissionGuidePort> port,
                                                        std::string appName, Languages languages = nullptr);

    bool fullDiskAccessGranted() override;
    // Opens the pane; unless the permission is already there, shows the
    // guide (again: the panel is reused, the grant and the missed ticks
    // start over). False, and nothing shown, when the pane did not open.
    bool present(Pane pane, std::function<bool()> granted) override;
    // Ends the guide: no timer, no panel.
    void close();
    // One step, run every 0.1 s while the guide is shown.
    void tick();

    bool showing() const { return panelMade_; }

    static std::string settingsUrl(Pane pane);
    static std::string listName(Pane pane, bool chinese);
    static Texts texts(const std::string& appName, const std::string& listName, bool chinese, bool granted);
    // Chinese for an empty list or a first language that begins with "zh".
    static bool prefersChinese(const std::vector<std::string>& languages);
    // "CFBundleDisplayName", else "CFBundleName", else "Velmora".
    static std::string applicationName(const InfoPlist* info);
    // The panel's frame beside a settings window whose bounds are measured
    // from the top of the primary screen (`screens` first): just below the
    // window, or inside its lower edge when that would leave the visible
    // area; centred on it and kept 8 points inside the visible area.
    static platform::Rect placement(const platform::Rect& windowBounds, const std::vector<platform::GuideScreen>& screens,
                                    const std::optional<platform::GuideScreen>& mainScreen);

private:
    struct ConstructionKey {};

public:
    DesktopPermissionGuide(ConstructionKey, std::shared_ptr<platform::PermissionGuidePort> port, std::string appName,
                           Languages languages);

private:
    void showTexts(bool granted);
    void hide();

    std::shared_ptr<platform::PermissionGuidePort> port_;
    std::string appName_;
    Languages languages_;
    Pane pane_ = Pane::fullDiskAccess;
    std::function<bool()> granted_ = [] { return false; };
    std::optional<double> grantedAt_;
    int missedSettingsTicks_ = 0;
    bool panelMade_ = false;
    std::shared_ptr<dispatch::Timer> timer_;
};

}  // namespace velmora
