// velmora-drag-source: a test tool, not part of the product.
//
//   velmora-drag-source <window title> <file>...
//
// A small window whose whole area starts a drag of the given files (a file
// list, as a file manager offers it). The end-to-end tests find it by its
// title and drive the pointer with xdotool; it prints "drag-end" when a drag
// ends, dropped or not.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Source {
    std::string title;
    std::vector<std::string> files;
};

GdkContentProvider* prepare(GtkDragSource*, double, double, gpointer data) {
    auto* source = static_cast<Source*>(data);
    GSList* files = nullptr;
    for (const auto& path : source->files) files = g_slist_append(files, g_file_new_for_path(path.c_str()));
    GdkFileList* list = gdk_file_list_new_from_list(files);
    g_slist_free_full(files, g_object_unref);
    GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list);
    g_boxed_free(GDK_TYPE_FILE_LIST, list);
    return provider;
}

void ended(GtkDragSource*, GdkDrag*, gboolean, gpointer) {
    std::puts("drag-end");
    std::fflush(stdout);
}

void activate(GtkApplication* application, gpointer data) {
    auto* source = static_cast<Source*>(data);
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), source->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    GtkWidget* area = gtk_label_new("drag");
    GtkDragSource* drag = gtk_drag_source_new();
    gtk_drag_source_set_actions(drag, GDK_ACTION_COPY);
    g_signal_connect(drag, "prepare", G_CALLBACK(prepare), source);
    g_signal_connect(drag, "drag-end", G_CALLBACK(ended), nullptr);
    gtk_widget_add_controller(area, GTK_EVENT_CONTROLLER(drag));
    gtk_window_set_child(GTK_WINDOW(window), area);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <window title> <file>...\n", argv[0]);
        return 2;
    }
    Source source{argv[1], std::vector<std::string>(argv + 2, argv + argc)};
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(activate), &source);
    char* programOnly[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, programOnly);
    g_object_unref(application);
    return status;
}
