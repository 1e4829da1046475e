// Helpers of the tests that run GTK in their own process.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/WaitBound.h"

namespace velmora::platform {

// Iterates the default main context, without blocking, until `done` holds or
// `limit` passes; whether it held.
inline bool spinMainContextUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds limit = testing::kWaitBound) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

// The visible toplevel window titled `title`, or null.
inline GtkWindow* visibleWindowTitled(const std::string& title) {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        g_object_unref(window);  // the list keeps it
        const char* text = gtk_window_get_title(window);
        if (text && title == text && gtk_widget_get_visible(GTK_WIDGET(window))) return window;
    }
    return nullptr;
}

}  // namespace velmora::platform
