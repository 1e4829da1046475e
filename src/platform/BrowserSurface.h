// The browser surface port: the widget that shows one browser page inside
// the main window. The page itself runs in Chromium, off screen; the surface
// paints the frames Chromium sends and hands the user's pointer and keyboard
// input back, in the surface's own points (origin at its top left).
//
// Main-thread only; handlers are called on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ShellWindow.h"
#include "platform/Window.h"

namespace velmora::platform {

// Modifier bits, the same bits the DevTools input events use.
enum BrowserModifier : unsigned {
    kBrowserModifierAlt = 1,
    kBrowserModifierControl = 2,
    kBrowserModifierMeta = 4,
    kBrowserModifierShift = 8,
};

struct BrowserPointerEvent {
    enum class Type { Pressed, Released, Moved, Wheel };
    enum class Button { None, Left, Middle, Right };
    Type type = Type::Moved;
    Button button = Button::None;
    double x = 0;
    double y = 0;
    int clickCount = 0;
    // Wheel: how far to scroll, in points (positive: right and down).
    double deltaX = 0;
    double deltaY = 0;
    unsigned modifiers = 0;
};

struct BrowserKeyEvent {
    enum class Type { Down, Up };
    Type type = Type::Down;
    std::string key;   // DOM key value ("a", "Enter", "ArrowLeft")
    std::string code;  // DOM code ("KeyA", "Enter")
    int windowsKeyCode = 0;
    // What a key down types ("a", "\r"); empty for keys that type nothing.
    std::string text;
    unsigned modifiers = 0;
    bool autoRepeat = false;
};

class BrowserSurface {
public:
    virtual ~BrowserSurface() = default;

    // Place and size in the host's points.
    virtual void setFrame(Rect frame) = 0;
    virtual Rect frame() const = 0;
    virtual void setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
    // Device pixels per point of the display the surface is on.
    virtual double scaleFactor() const = 0;
    // Paints one encoded frame (JPEG or PNG) over the whole surface. Bytes
    // that do not decode leave the previous frame.
    virtual void showFrame(const std::string& encodedImage) = 0;
    // Gives up the keyboard focus when it has it.
    virtual void resignFocus() = 0;

    // The monitor the surface's window is on (the one that holds most of
    // it): its frame and its work area, in the desktop's coordinates; nothing
    // while the window is on none (not shown yet).
    virtual std::optional<Screen> screen() const = 0;
    // After that may have changed: the window went to another monitor, or
    // monitors came, went or changed.
    virtual void setScreenHandler(std::function<void()> handler) = 0;

    // After the surface's size changed (points).
    virtual void setSizeHandler(std::function<void(Size)> handler) = 0;
    virtual void setPointerHandler(std::function<void(const BrowserPointerEvent&)> handler) = 0;
    virtual void setKeyHandler(std::function<void(const BrowserKeyEvent&)> handler) = 0;

    // Takes the surface out of its host for good; it shows nothing more.
    virtual void removeFromHost() = 0;
};

// Where surfaces go: a layer of the main window above the shell page. The
// page fills the host, so host points are the page's points (origin at the
// top left, y growing downwards).
class BrowserSurfaceHost {
public:
    virtual ~BrowserSurfaceHost() = default;
    // A new, hidden surface at `frame` (host points).
    virtual std::unique_ptr<BrowserSurface> makeSurface(Rect frame) = 0;
    // The host's (and the page's) current size in points.
    virtual Size size() const = 0;
    // Gives the keyboard focus to the shell page.
    virtual void focusPage() = 0;
};

}  // namespace velmora::platform
