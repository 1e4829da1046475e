#include "platform/linux/LinuxApplication.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Dispatch.h"
#include "platform/linux/GtkWidgets.h"
#include "platform/linux/LinuxReadableWatch.h"

namespace velmora::platform {

struct LinuxApplication::Impl {
    GtkApplication* application = nullptr;
    std::function<void()> onActivate;
    std::function<void()> quitRequest;
    std::function<void()> reopen;
    std::function<void(const std::vector<std::string>&)> open;
    bool activated = false;
};

namespace {

gboolean drainMainQueue(gpointer) {
    dispatch::drainMain();
    return G_SOURCE_REMOVE;
}

// Called from any thread when the main queue gets work. g_idle_add_full is
// thread-safe and never runs the work inline, so posting from the main thread
// stays asynchronous. Default priority keeps it ahead of redraws.
void wakeMainQueue() { g_idle_add_full(G_PRIORITY_DEFAULT, drainMainQueue, nullptr, nullptr); }

// Registering asks the running instance, if there is one, to take over. An
// instance killed a moment earlier can still hold the name when this one asks:
// the bus then answers that it left without replying, and by then has freed
// the name, so registering again makes this the running instance. A few tries
// at most; any other failure is left to g_application_run, which reports it.
void registerBesideAGoneInstance(GApplication* application) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        GError* error = nullptr;
        if (g_application_register(application, nullptr, &error)) return;
        const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        g_error_free(error);
        if (!gone) return;
    }
}

// What a start without a usable display is told, in place of GTK's bare
// "cannot open display:".
std::string noDisplayText(const char* program) {
    gchar* base = g_path_get_basename(program && *program ? program : "velmora-desktop");
    const std::string name = base;
    g_free(base);
    auto named = [](const char* variable) -> std::string {
        const char* value = std::getenv(variable);
        if (!value || !*value) return std::string(variable) + " is not set";
        return std::string(variable) + "=\"" + value + "\"";
    };
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string text;
    if ((!display || !*display) && (!wayland || !*wayland)) {
        text = name + ": there is no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set.\n";
    } else {
        text = name + ": cannot open the display (" + named("DISPLAY") + ", " + named("WAYLAND_DISPLAY") +
               "): it may have ended, or this user may not use it.\n";
    }
    return text + "Start it in a desktop session, or with scripts/run from its source folder, which starts a virtual\n"
                  "display (Xvfb) when DISPLAY and WAYLAND_DISPLAY are unset.\n";
}

}  // namespace

LinuxApplication::LinuxApplication(Options options) : impl_(std::make_unique<Impl>()) {
    const char* id = nullptr;
    if (!options.applicationId.empty() && g_application_id_is_valid(options.applicationId.c_str())) {
        id = options.applicationId.c_str();
    }
    const auto flags = static_cast<GApplicationFlags>(
        (options.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE) | G_APPLICATION_HANDLES_OPEN);
    impl_->application = gtk_application_new(id, flags);
    impl_->quitRequest = [this] { quit(); };
}

LinuxApplication::~LinuxApplication() {
    g_signal_handlers_disconnect_by_data(impl_->application, impl_.get());
    g_object_unref(impl_->application);
}

int LinuxApplication::run(int argc, char** argv, std::function<void()> onActivate) {
    // GTK would end the process itself, saying only "cannot open display:".
    if (!gtk_init_check()) {
        std::fputs(noDisplayText(argc > 0 && argv ? argv[0] : nullptr).c_str(), stderr);
        return 1;
    }
    impl_->onActivate = std::move(onActivate);
    dispatch::markMainThread();
    dispatch::setMainQueueWaker(wakeMainQueue);
    dispatch::setReadableWatcher(watchOnMainLoop);

    g_signal_connect(impl_->application, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (impl->activated) {
                             if (GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(app))) {
                                 gtk_window_present(window);
                             }
                             if (impl->reopen) {
                                 auto reopen = impl->reopen;  // a copy: it may replace itself
                                 reopen();
                             }
                             return;
                         }
                         impl->activated = true;
                         if (impl->onActivate) impl->onActivate();
                     }),
                     impl_.get());

    // URIs handed to the application: on the first start they start it.
    g_signal_connect(impl_->application, "open",
                     G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (!impl->activated) {
                             impl->activated = true;
                             if (impl->onActivate) impl->onActivate();
                         }
                         std::vector<std::string> uris;
                         for (gint i = 0; i < count; ++i) {
                             if (gchar* uri = g_file_get_uri(files[i])) {
                                 uris.emplace_back(uri);
                                 g_free(uri);
                             }
                         }
                         if (impl->open && !uris.empty()) {
                             auto open = impl->open;  // a copy: it may replace itself
                             open(uris);
                         }
                     }),
                     impl_.get());

    auto onSignal = +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->quitRequest) impl->quitRequest();
        return G_SOURCE_CONTINUE;
    };
    const guint termSource = g_unix_signal_add(SIGTERM, onSignal, impl_.get());
    const guint intSource = g_unix_signal_add(SIGINT, onSignal, impl_.get());

    // The program name and the arguments that are URIs; GTK parses nothing
    // else of ours.
    std::vector<char*> gtkArguments;
    if (argc > 0 && argv) gtkArguments.push_back(argv[0]);
    for (int i = 1; i < argc && argv; ++i) {
        if (argv[i][0] != '-' && g_uri_peek_scheme(argv[i]) != nullptr) gtkArguments.push_back(argv[i]);
    }
    gtkArguments.push_back(nullptr);
    registerBesideAGoneInstance(G_APPLICATION(impl_->application));
    const int status = g_application_run(G_APPLICATION(impl_->application), static_cast<int>(gtkArguments.size() - 1),
                                         gtkArguments.data());

    g_source_remove(termSource);
    g_source_remove(intSource);
    dispatch::setReadableWatcher(nullptr);
    dispatch::setMainQueueWaker(nullptr);
    return status;
}

void LinuxApplication::quit() { g_application_quit(G_APPLICATION(impl_->application)); }

void LinuxApplication::setQuitRequestHandler(std::function<void()> handler) {
    impl_->quitRequest = handler ? std::move(handler) : std::function<void()>([this] { quit(); });
}

void LinuxApplication::setReopenHandler(std::function<void()> handler) { impl_->reopen = std::move(handler); }

void LinuxApplication::setOpenHandler(std::function<void(const std::vector<std::string>&)> handler) {
    impl_->open = std::move(handler);
}

std::unique_ptr<Window> LinuxApplication::makeWindow() { return makeApplicationWindow(impl_->application); }

}  // namespace velmora::platform
