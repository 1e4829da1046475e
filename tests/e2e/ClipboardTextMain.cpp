// velmora-clipboard-text: a test tool, not part of the product.
//
//   velmora-clipboard-text
//
// Prints the text on the display's clipboard and exits 0; exits 1 when the
// clipboard holds no text (or did not answer within 5 s), 2 without a
// display. The end-to-end tests copy what a window shows (select all, copy)
// and read it back with this.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

struct Reading {
    GMainLoop* loop = nullptr;
    char* text = nullptr;
};

void finished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* reading = static_cast<Reading*>(data);
    reading->text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
    g_main_loop_quit(reading->loop);
}

gboolean timedOut(gpointer data) {
    g_main_loop_quit(static_cast<Reading*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    gtk_init();
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return 2;
    Reading reading;
    reading.loop = g_main_loop_new(nullptr, FALSE);
    gdk_clipboard_read_text_async(gdk_display_get_clipboard(display), nullptr, finished, &reading);
    const guint timer = g_timeout_add_seconds(5, timedOut, &reading);
    g_main_loop_run(reading.loop);
    if (reading.text) g_source_remove(timer);
    g_main_loop_unref(reading.loop);
    if (!reading.text) return 1;
    std::fputs(reading.text, stdout);
    g_free(reading.text);
    return 0;
}
