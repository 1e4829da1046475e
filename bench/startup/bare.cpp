// The reference for the start-up benchmark: a bare WebKitGTK window of the
// application's content size loading one page, with nothing else.
//
//   bench_startup_bare <file URL>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    static const char* uri = argv[1];
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* application, gpointer) {
                         GtkWidget* window = gtk_application_window_new(application);
                         gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
                         GtkWidget* view = webkit_web_view_new();
                         gtk_window_set_child(GTK_WINDOW(window), view);
                         webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
                         gtk_window_present(GTK_WINDOW(window));
                     }),
                     nullptr);
    char* programOnly[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, programOnly);
    g_object_unref(app);
    return status;
}
