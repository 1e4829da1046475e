// The window port: the application's main window around a web view.
// Main-thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velmora::platform {

class WebView;

// An observation that lasts as long as this object.
class Observation {
public:
    virtual ~Observation() = default;
};

struct Size {
    int width = 0;
    int height = 0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setContentSize(Size size) = 0;
    virtual void setMinimumSize(Size size) = 0;
    virtual Size contentSize() const = 0;
    // Colour of the window behind its content (0xRRGGBB).
    virtual void setBackground(unsigned rgb) = 0;
    // Makes the web view the window's content, filling it. The minimum size
    // applies to the content.
    virtual void setContent(WebView& webView) = 0;
    // Shows the window; with `activate` it is raised and focused, without it
    // it is shown behind other windows and never takes focus.
    virtual void show(bool activate) = 0;
    virtual void close() = 0;
    // Shown on screen: mapped, not minimised and not closed.
    virtual bool isVisible() const = 0;
    // Called when the user asks to close the window (return true to allow).
    virtual void setCloseRequestHandler(std::function<bool()> handler) = 0;
    // Light or dark appearance of the window's own parts (menu bar, controls)
    // and of what the web view reports as the preferred colour scheme.
    virtual void setDarkAppearance(bool dark) = 0;
    // Calls `handler` whenever the user presses the primary or secondary
    // mouse button, presses a key or scrolls in this window, and whenever the
    // window becomes the active one. The input itself goes on as if it were
    // not observed. Stops when the returned object is dropped.
    virtual std::unique_ptr<Observation> observeUserActivity(std::function<void()> handler) = 0;
};

}  // namespace velmora::platform
