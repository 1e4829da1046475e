// Opening links in other applications: the default one through xdg-open,
// a chosen one through its desktop entry. The link is always one argument;
// no shell is involved.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/linux/LinuxShellGtk.h"

namespace velmora::platform {
namespace {

class LinuxExternalOpener final : public ExternalOpener {
public:
    void open(const std::string& url) override {
        char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself.
        g_spawn_async(nullptr, argv, nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr);
    }

    void openWith(const std::string& url, const std::string& applicationIdentifier) override {
        GList* all = g_app_info_get_all_for_type("x-scheme-handler/https");
        for (GList* item = all; item; item = item->next) {
            auto* app = G_APP_INFO(item->data);
            if (g_strcmp0(g_app_info_get_id(app), applicationIdentifier.c_str()) != 0) continue;
            GList* uris = g_list_append(nullptr, const_cast<char*>(url.c_str()));
            GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
            g_app_info_launch_uris(app, uris, G_APP_LAUNCH_CONTEXT(context), nullptr);
            g_object_unref(context);
            g_list_free(uris);
            break;
        }
        g_list_free_full(all, g_object_unref);
    }

    std::vector<ExternalApplication> applicationsForWebLinks() override {
        std::vector<ExternalApplication> applications;
        GList* all = g_app_info_get_all_for_type("x-scheme-handler/https");
        for (GList* item = all; item; item = item->next) {
            auto* app = G_APP_INFO(item->data);
            if (!g_app_info_should_show(app)) continue;
            ExternalApplication application;
            if (const char* id = g_app_info_get_id(app)) application.identifier = id;
            const char* name = g_app_info_get_display_name(app);
            application.displayName = name ? name : "";
            applications.push_back(std::move(application));
        }
        g_list_free_full(all, g_object_unref);
        return applications;
    }
};

}  // namespace

std::unique_ptr<ExternalOpener> makeLinuxExternalOpener() { return std::make_unique<LinuxExternalOpener>(); }

}  // namespace velmora::platform
