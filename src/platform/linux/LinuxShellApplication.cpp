// The shell's application port on the GtkApplication of LinuxApplication.
#include <gtk/gtk.h>

#include "platform/linux/LinuxApplication.h"
#include "platform/linux/LinuxShellGtk.h"

namespace velmora::platform {
namespace {

class LinuxShellApplication final : public ShellApplication {
public:
    LinuxShellApplication(LinuxApplication& application, MainWebViewLookup mainWebView)
        : application_(application), mainWebView_(std::move(mainWebView)) {}

    // The reopen and open handlers go with this object.
    ~LinuxShellApplication() override {
        application_.setReopenHandler(nullptr);
        application_.setOpenHandler(nullptr);
    }

    // On the next turn of the main loop, so a window that is not set up yet
    // does not hold up what follows: a shell window merges this with its own
    // ordering requests.
    void activateIgnoringOtherApps() override {
        GtkWindow* window = mainWindowOf(mainWebView_);
        if (!window) return;
        if (ShellWindow* shell = shellWindowOf(window)) return shell->makeKeyAndOrderFront();
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                        +[](gpointer data) -> gboolean {
                            gtk_window_present(GTK_WINDOW(data));
                            return G_SOURCE_REMOVE;
                        },
                        g_object_ref(window), g_object_unref);
    }

    void showAboutPanel(const std::string& name, const std::string& version) override {
        gtk_show_about_dialog(mainWindowOf(mainWebView_), "program-name", name.c_str(), "version", version.c_str(),
                              "modal", TRUE, nullptr);
    }

    void terminateNow() override { application_.quit(); }

    void setQuitRequestHandler(std::function<void()> handler) override {
        application_.setQuitRequestHandler(std::move(handler));
    }

    // A later activation is another start of the application.
    void setReopenHandler(std::function<void()> handler) override { application_.setReopenHandler(std::move(handler)); }

    // Links of the application's registered scheme that the desktop hands
    // it (at its start, or through a second start).
    void setOpenUrlsHandler(std::function<void(const std::vector<std::string>&)> handler) override {
        application_.setOpenHandler(std::move(handler));
    }

private:
    LinuxApplication& application_;
    MainWebViewLookup mainWebView_;
};

}  // namespace

std::unique_ptr<ShellApplication> makeLinuxShellApplication(LinuxApplication& application,
                                                            MainWebViewLookup mainWebView) {
    return std::make_unique<LinuxShellApplication>(application, std::move(mainWebView));
}

}  // namespace velmora::platform
