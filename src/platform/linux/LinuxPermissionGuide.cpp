// The permission guide port on Linux. There is no Full Disk Access to grant:
// what a process may read is decided by file permissions alone, so the probe
// reports the permission as held. There is no privacy settings pane either,
// so none opens and the guide never shows its panel.
#include "platform/linux/LinuxShell.h"

namespace velmora::platform {
namespace {

class LinuxPermissionGuide final : public PermissionGuidePort {
public:
    bool fullDiskAccessGranted() override { return true; }
    bool openSettings(const std::string&) override { return false; }
    bool settingsRunning() override { return false; }
    std::optional<std::string> frontmostApplication() override { return std::nullopt; }
    std::optional<Rect> settingsWindowBounds() override { return std::nullopt; }
    std::vector<GuideScreen> screens() override { return {}; }
    std::optional<GuideScreen> mainScreen() override { return std::nullopt; }
    void makePanel(double, double, std::function<void()>) override {}
    void showContent(const GuideContent&) override {}
    void placePanel(const Rect&) override {}
    void hidePanel() override {}
    void discardPanel() override {}
};

}  // namespace

std::shared_ptr<PermissionGuidePort> makeLinuxPermissionGuide() { return std::make_shared<LinuxPermissionGuide>(); }

}  // namespace velmora::platform
