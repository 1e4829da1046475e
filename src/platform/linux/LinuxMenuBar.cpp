// The main menu as the application's GTK menu bar: a GMenu model whose items
// name "app." actions; checkable items are boolean-state actions.
#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "platform/linux/LinuxShellGtk.h"

namespace velmora::platform {
namespace {

// Turns a tree of MenuItem values into a GMenu and registers a GSimpleAction on the default
// GtkApplication for each distinct action name. Choosing an entry activates its action, and
// onActivate passes the name to the handler given to install. setEnabled and setChecked look
// actions up by that same name, so they have no effect before install has created them. When the
// shell window hosts the bar, its popovers are watched and their opening and closing goes to the
// tracking handler. The signal handlers carry a raw pointer to this object, so the destructor
// disconnects them before releasing actions and widgets.
class LinuxMenuBar final : public MenuBar {
public:
    explicit LinuxMenuBar(MainWebViewLookup mainWebView) : mainWebView_(std::move(mainWebView)) {}

    ~LinuxMenuBar() override {
        for (GtkWidget* menu : watched_) {
            // The reference taken in watchMenus keeps this pointer valid even if the window has
            // already destroyed the menu.
            g_signal_handlers_disconnect_by_data(menu, this);
            g_object_unref(menu);
        }
        GtkApplication* app = application();
        for (auto& [name, action] : actions_) {
            g_signal_handlers_disconnect_by_data(action, this);
            // Removing the action drops the application's reference; the unref below drops the one
            // held in actions_. Other holders may keep the action alive, hence the disconnect
            // first.
            if (app) g_action_map_remove_action(G_ACTION_MAP(app), name.c_str());
            g_object_unref(action);
        }
    }

    void install(const std::vector<MenuItem>& menus, std::function<void(const std::string&)> activated) override {
        activated_ = std::move(activated);
        GtkApplication* app = application();
        // Without a GTK application there is nowhere to register actions, so no menu is built; the
        // handler stays stored.
        if (!app) return;
        GMenu* bar = g_menu_new();
        for (const auto& menu : menus) {
            GMenu* submenu = build(app, menu.children);
            g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(submenu));
            // The parent menu holds its own reference to the submenu, so the one from build is
            // given back.
            g_object_unref(submenu);
        }
        // In the main window above the page; a window that is not the
        // shell's shows the application's menu bar the GTK way.
        GtkWindow* window = mainWindowOf(mainWebView_);
        // Only this branch watches popovers, so the tracking handler gets no calls when the
        // application's own menu bar is used.
        if (GtkWidget* widget = setShellWindowMenuBar(window, G_MENU_MODEL(bar))) {
            watchMenus(widget);
        } else {
            gtk_application_set_menubar(app, G_MENU_MODEL(bar));
            if (window && GTK_IS_APPLICATION_WINDOW(window)) {
                gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
            }
        }
        g_object_unref(bar);
    }

    void setEnabled(const std::string& action, bool enabled) override {
        if (auto it = actions_.find(action); it != actions_.end()) g_simple_action_set_enabled(it->second, enabled);
    }

    void setChecked(const std::string& action, bool checked) override {
        auto it = actions_.find(action);
        // An action created without a state has no state type, and setting a state on it is
        // invalid, so items that are not checkable are left alone.
        if (it == actions_.end() || !g_action_get_state_type(G_ACTION(it->second))) return;
        g_simple_action_set_state(it->second, g_variant_new_boolean(checked));
    }

    void setTrackingHandler(std::function<void(bool)> handler) override { tracking_ = std::move(handler); }

private:
    static GtkApplication* application() {
        GApplication* app = g_application_get_default();
        // The default application may be absent or a plain GApplication, and both give null.
        return app && GTK_IS_APPLICATION(app) ? GTK_APPLICATION(app) : nullptr;
    }

    // Items between separators form one section, as GMenu draws separators.
    GMenu* build(GtkApplication* app, const std::vector<MenuItem>& items) {
        GMenu* menu = g_menu_new();
        GMenu* section = g_menu_new();
        // Closes the current section and starts the next. Items A, B, separator, C become the
        // sections [A, B] and [C]; leading, doubled or trailing separators leave an empty section,
        // which is dropped.
        auto flush = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
                g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
            }
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const auto& item : items) {
            switch (item.kind) {
                case MenuItem::Kind::Separator:
                    flush();
                    break;
                case MenuItem::Kind::Submenu: {
                    // The recursion fills the same flat actions_ map, so action names share one
                    // namespace across all menu levels.
                    GMenu* child = build(app, item.children);
                    g_menu_append_submenu(section, item.title.c_str(), G_MENU_MODEL(child));
                    g_object_unref(child);
                    break;
                }
                case MenuItem::Kind::Action: {
                    addAction(app, item);
                    // The action is registered under its bare name, and menu entries reach it
                    // through the application's "app" group: "quit" becomes "app.quit".
                    const std::string detailed = "app." + item.action;
                    GMenuItem* entry = g_menu_item_new(item.title.c_str(), detailed.c_str());
                    // The shortcut is put on the entry only when addAction does not register it as
                    // an application accelerator.
                    if (!item.shortcut.empty() && !item.registerShortcut) {
                        g_menu_item_set_attribute(entry, "accel", "s", item.shortcut.c_str());
                    }
                    g_menu_append_item(section, entry);
                    g_object_unref(entry);
                    break;
                }
            }
        }
        // Adds the items after the last separator. It leaves a fresh empty section behind, which
        // the next line releases.
        flush();
        g_object_unref(section);
        return menu;
    }

    void addAction(GtkApplication* app, const MenuItem& item) {
        // The first item with a given name creates the action and sets its initial state; later
        // ones share it, so their entries are enabled and checked together.
        if (item.action.empty() || actions_.count(item.action)) return;
        GSimpleAction* action = item.checkable
                                    ? g_simple_action_new_stateful(item.action.c_str(), nullptr,
                                                                   g_variant_new_boolean(item.checked))
                                    : g_simple_action_new(item.action.c_str(), nullptr);
        g_simple_action_set_enabled(action, item.enabled);
        // With an "activate" handler connected, GSimpleAction no longer toggles a boolean state by
        // itself. The check mark therefore changes when setChecked is called, not on the click.
        g_signal_connect(action, "activate", G_CALLBACK(onActivate), this);
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
        actions_[item.action] = action;
        if (!item.shortcut.empty() && item.registerShortcut) {
            const std::string detailed = "app." + item.action;
            std::vector<const char*> accels{item.shortcut.c_str()};
            // "+" sits on "=" on most keyboards.
            if (item.shortcut == "<Control>plus") accels.push_back("<Control>equal");
            // GTK expects a null-terminated array.
            accels.push_back(nullptr);
            gtk_application_set_accels_for_action(app, detailed.c_str(), accels.data());
        }
    }

    // Each menu of the bar is a popover under it (submenus open inside their
    // menu's popover, which stays shown meanwhile).
    void watchMenus(GtkWidget* widget) {
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
            if (GTK_IS_POPOVER(child)) {
                g_signal_connect(child, "show", G_CALLBACK(onMenuShown), this);
                g_signal_connect(child, "hide", G_CALLBACK(onMenuHidden), this);
                watched_.push_back(GTK_WIDGET(g_object_ref(child)));
                // The search does not go inside a popover, so a submenu's popover nested in it
                // sends no reports of its own.
                continue;
            }
            watchMenus(child);
        }
    }

    void tracked(bool opened) {
        if (!tracking_) return;
        // Calling a copy lets the handler replace tracking_ without destroying the function that
        // is running.
        auto handler = tracking_;
        handler(opened);
    }
    static void onMenuShown(GtkWidget*, gpointer data) { static_cast<LinuxMenuBar*>(data)->tracked(true); }
    static void onMenuHidden(GtkWidget*, gpointer data) { static_cast<LinuxMenuBar*>(data)->tracked(false); }

    static void onActivate(GSimpleAction* action, GVariant*, gpointer data) {
        auto* self = static_cast<LinuxMenuBar*>(data);
        if (!self->activated_) return;
        auto handler = self->activated_;
        // This is the bare name, without "app.", just as it stood in MenuItem::action.
        handler(g_action_get_name(G_ACTION(action)));
    }

    MainWebViewLookup mainWebView_;
    std::function<void(const std::string&)> activated_;
    std::map<std::string, GSimpleAction*> actions_;
    std::function<void(bool)> tracking_;
    std::vector<GtkWidget*> watched_;  // the bar's menus, referenced
};

}  // namespace

std::unique_ptr<MenuBar> makeLinuxMenuBar(MainWebViewLookup mainWebView) {
    return std::make_unique<LinuxMenuBar>(std::move(mainWebView));
}

}  // namespace velmora::platform
