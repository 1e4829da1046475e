// The permission guide port: what the Full Disk Access guide needs of the
// desktop. It opens the system's settings at the privacy pane, watches the
// settings application and floats a small panel beside its window while the
// user grants the permission.
//
// Coordinates: window bounds as the window list gives them are measured
// downward from the top of the primary screen; screens and the panel's frame
// are measured upward from its bottom (the guide converts).
//
// Main-thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ShellWindow.h"

namespace velmora::platform {

struct GuideScreen {
    Rect frame;
    Rect visibleFrame;  // without menu bars and docks
};

// What the guide panel shows: a title with a close button, and a tile with
// the application's icon and name and a hint, in its waiting or its granted
// state.
struct GuideContent {
    std::string title;
    std::string closeLabel;  // the close button's accessibility label
    std::string appName;
    std::string hint;
    bool granted = false;
};

class PermissionGuidePort {
public:
    virtual ~PermissionGuidePort() = default;

    // Whether the application holds Full Disk Access.
    virtual bool fullDiskAccessGranted() = 0;
    // Opens the settings at the pane of `settingsUrl` and brings the settings
    // application forward when it runs; false when the desktop refused.
    virtual bool openSettings(const std::string& settingsUrl) = 0;
    // Whether the settings application is running.
    virtual bool settingsRunning() = 0;
    // The identifier of the frontmost application, if any.
    virtual std::optional<std::string> frontmostApplication() = 0;
    // The bounds of the settings application's main window on screen (the
    // first of its normal windows wider than 300 and taller than 200
    // points), if it has one.
    virtual std::optional<Rect> settingsWindowBounds() = 0;
    // The screens, the primary one first, and the main screen.
    virtual std::vector<GuideScreen> screens() = 0;
    virtual std::optional<GuideScreen> mainScreen() = 0;

    // The floating guide panel of `width` x `height` points, made once and
    // kept until `discardPanel`; `onClose` runs when the user closes it.
    virtual void makePanel(double width, double height, std::function<void()> onClose) = 0;
    virtual void showContent(const GuideContent& content) = 0;
    // Moves the panel to `frame` and brings it to the front without
    // activating the application.
    virtual void placePanel(const Rect& frame) = 0;
    virtual void hidePanel() = 0;
    virtual void discardPanel() = 0;
};

}  // namespace velmora::platform
