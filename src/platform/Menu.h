// The menu port: the application's main menu bar.
//
// The component side builds the whole tree once; the platform shows it and
// reports activations by the item's action name. Items whose action is empty
// are inert (a disabled entry, or a submenu holder).
//
// Main-thread only. Activations are reported on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform {

struct MenuItem {
    enum class Kind { Action, Separator, Submenu };
    Kind kind = Kind::Action;
    std::string title;
    // Unique within the menu bar; empty for separators and submenus.
    std::string action;
    // Shortcut in GTK accelerator syntax ("<Control>q"); empty for none.
    // `registerShortcut` false only shows the shortcut next to the title and
    // leaves the key to the focused widget (editing keys).
    std::string shortcut;
    bool registerShortcut = true;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    std::vector<MenuItem> children;  // submenus
};

class MenuBar {
public:
    virtual ~MenuBar() = default;
    // Installs the top-level menus, in order; `activated` receives the action
    // names of chosen items.
    virtual void install(const std::vector<MenuItem>& menus, std::function<void(const std::string&)> activated) = 0;
    virtual void setEnabled(const std::string& action, bool enabled) = 0;
    virtual void setChecked(const std::string& action, bool checked) = 0;
    // Told each time one of the bar's menus opens (true) or closes (false),
    // so that what is drawn over the window can step aside while a menu is
    // open. Replaces the previous handler; empty removes it.
    virtual void setTrackingHandler(std::function<void(bool opened)> handler) = 0;
};

}  // namespace velmora::platform
