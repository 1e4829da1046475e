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

    ~LinuxShellApplication() override {
        if (GApplication* app = g_application_get_default(); app && activateHandler_) {
            g_signal_handler_disconnect(app, activateHandler_);
        }
    }

    // On the next turn of the main loop, like the window's own ordering, so a
    // window that is not set up yet does not hold up what follows.
    void activateIgnoringOtherApps() override {
        GtkWindow* window = mainWindowOf(mainWebView_);
        if (!window) return;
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
    void setReopenHandler(std::function<void()> handler) override {
        reopen_ = std::move(handler);
        GApplication* app = g_application_get_default();
        if (!app || activateHandler_) return;
        activateHandler_ = g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                                                auto* self = static_cast<LinuxShellApplication*>(data);
                                                if (self->reopen_) {
                                                    auto handler = self->reopen_;
                                                    handler();
                                                }
                                            }),
                                            this);
    }

    // No URL scheme is registered for the application: nothing is handed to it.
    void setOpenUrlsHandler(std::function<void(const std::vector<std::string>&)> handler) override {
        openUrls_ = std::move(handler);
    }

private:
    LinuxApplication& application_;
    MainWebViewLookup mainWebView_;
    std::function<void()> reopen_;
    std::function<void(const std::vector<std::string>&)> openUrls_;
    gulong activateHandler_ = 0;
};

}  // namespace

std::unique_ptr<ShellApplication> makeLinuxShellApplication(LinuxApplication& application,
                                                            MainWebViewLookup mainWebView) {
    return std::make_unique<LinuxShellApplication>(application, std::move(mainWebView));
}

}  // namespace velmora::platform
