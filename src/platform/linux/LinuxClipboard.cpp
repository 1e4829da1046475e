// The clipboard port on the GDK display's clipboard.
#include <gtk/gtk.h>

#include "platform/linux/LinuxShell.h"

namespace velmora::platform {
namespace {

class LinuxClipboard final : public Clipboard {
public:
    bool writeText(const std::string& text) override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return false;
        gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
        return true;
    }
};

}  // namespace

std::unique_ptr<Clipboard> makeLinuxClipboard() { return std::make_unique<LinuxClipboard>(); }

}  // namespace velmora::platform
