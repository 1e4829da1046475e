// Opening links in other applications: the default one through xdg-open,
// a chosen one through its desktop entry. The link is always one argument;
// no shell is involved. Files and URIs open with their default application
// through GIO, web pages with the default handler of "https" links; reveal
// asks the file manager service on the session bus.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/linux/GLibPtr.h"
#include "platform/linux/LinuxShellGtk.h"

namespace velmora::platform {
namespace {

// The freedesktop file manager interface (ShowItems selects items in their
// folder). Its reply is awaited at most this long; activation of a file
// manager that is not running yet takes a few seconds.
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kFileManagerTimeoutMs = 25000;
constexpr int kBusDaemonTimeoutMs = 5000;

std::string uriOfFile(GFile* file) {
    CharPtr uri(g_file_get_uri(file));
    return uri ? std::string(uri.get()) : std::string();
}

// Launches the default application of `uri` with the display's launch
// context (for start-up notification and focus), when there is a display.
bool launchDefault(const std::string& uri) {
    GdkDisplay* display = gdk_display_get_default();
    GAppLaunchContext* context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    if (error) g_error_free(error);
    if (context) g_object_unref(context);
    return launched;
}

// Launches `app` with `uri`, with the display's launch context.
bool launchWith(GAppInfo* app, const std::string& uri) {
    GdkDisplay* display = gdk_display_get_default();
    GAppLaunchContext* context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
    GList* uris = g_list_append(nullptr, const_cast<char*>(uri.c_str()));
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_uris(app, uris, context, &error);
    if (error) g_error_free(error);
    g_list_free(uris);
    if (context) g_object_unref(context);
    return launched;
}

// One reveal in flight: the bus daemon is asked whether the file manager
// service is there (running or activatable), then either ShowItems is sent
// or the folder is opened. Every step is an asynchronous call answered on
// the main context; `finish` runs the completion exactly once.
struct RevealRequest {
    std::string itemUri;
    std::string folderUri;
    std::function<void(bool)> completion;
    GDBusConnection* bus = nullptr;

    ~RevealRequest() {
        if (bus) g_object_unref(bus);
    }

    static void finish(RevealRequest* raw, bool accepted) {
        std::unique_ptr<RevealRequest> request(raw);
        if (request->completion) request->completion(accepted);
    }
    static void openFolder(RevealRequest* request) { finish(request, launchDefault(request->folderUri)); }

    static void onBus(GObject*, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<RevealRequest*>(data);
        request->bus = g_bus_get_finish(result, nullptr);
        if (!request->bus) return openFolder(request);
        askDaemon(request, "NameHasOwner", g_variant_new("(s)", kFileManagerName), "(b)", onHasOwner);
    }

    static void askDaemon(RevealRequest* request, const char* method, GVariant* arguments, const char* replyType,
                          GAsyncReadyCallback callback) {
        g_dbus_connection_call(request->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               method, arguments, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                               kBusDaemonTimeoutMs, nullptr, callback, request);
    }

    static GVariant* replyOf(RevealRequest* request, GAsyncResult* result) {
        return g_dbus_connection_call_finish(request->bus, result, nullptr);
    }

    static void onHasOwner(GObject*, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<RevealRequest*>(data);
        GVariant* reply = replyOf(request, result);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        if (owned) return showItems(request);
        askDaemon(request, "ListActivatableNames", nullptr, "(as)", onActivatable);
    }

    static void onActivatable(GObject*, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<RevealRequest*>(data);
        GVariant* reply = replyOf(request, result);
        bool activatable = false;
        if (reply) {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            const gchar* name = nullptr;
            while (!activatable && g_variant_iter_loop(names, "&s", &name)) {
                activatable = g_strcmp0(name, kFileManagerName) == 0;
            }
            g_variant_iter_free(names);
            g_variant_unref(reply);
        }
        if (activatable) return showItems(request);
        openFolder(request);
    }

    // Once sent, ShowItems is the reveal: its failure is answered as a
    // refusal, never followed by opening the folder as well.
    static void showItems(RevealRequest* request) {
        const gchar* uris[] = {request->itemUri.c_str(), nullptr};
        g_dbus_connection_call(request->bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                               g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               kFileManagerTimeoutMs, nullptr, onShown, request);
    }

    static void onShown(GObject*, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<RevealRequest*>(data);
        GVariant* reply = replyOf(request, result);
        if (reply) g_variant_unref(reply);
        finish(request, reply != nullptr);
    }
};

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
            launchWith(app, url);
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

    bool openPath(const std::filesystem::path& path) override {
        std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(path.c_str()));
        return launchDefault(uriOfFile(file.get()));
    }

    bool openUri(const std::string& uri) override { return launchDefault(uri); }

    bool openInWebBrowser(const std::filesystem::path& path) override {
        std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(path.c_str()));
        const std::string uri = uriOfFile(file.get());
        std::unique_ptr<GAppInfo, ObjectUnref> browser(g_app_info_get_default_for_uri_scheme("https"));
        if (!browser) return launchDefault(uri);
        return launchWith(browser.get(), uri);
    }

    void reveal(const std::filesystem::path& path, std::function<void(bool)> completion) override {
        auto request = std::make_unique<RevealRequest>();
        std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(path.c_str()));
        std::unique_ptr<GFile, ObjectUnref> parent(g_file_get_parent(file.get()));
        request->itemUri = uriOfFile(file.get());
        request->folderUri = uriOfFile(parent ? parent.get() : file.get());
        request->completion = std::move(completion);
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, RevealRequest::onBus, request.release());
    }
};

}  // namespace

std::unique_ptr<ExternalOpener> makeLinuxExternalOpener() { return std::make_unique<LinuxExternalOpener>(); }

}  // namespace velmora::platform
