// The shell window port: what the application shell needs of its main window
// beyond the basic window port (platform/Window.h).
//
// Linux has no titlebar "traffic lights". The window has no system title bar;
// it draws its own close, minimise and maximise controls over the top of the
// page, at frames the shell gives. Coordinates are window points with the
// origin at the top left of the area under the menu bar (where the web view
// begins), y growing downwards.
//
// Main-thread only. Handlers are called on the main thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

struct Point {
    double x = 0;
    double y = 0;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // Half-open: the right and bottom edges are outside.
    bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
    bool operator==(const Rect&) const = default;
};

enum class WindowControl { Close, Minimize, Zoom };

// A pointer event before the page sees it.
struct PointerEvent {
    enum class Kind { LeftDown, LeftUp, RightDown, RightUp, LeftDragged, Other };
    Kind kind = Kind::Other;
    Point location;     // window points (see above)
    double width = 0;   // the area's size at the time of the event
    double height = 0;
};

enum class PointerDisposition {
    Dispatch,    // deliver as usual
    Swallow,     // the page never sees it
    MoveWindow,  // swallow, and start moving the window with this press
};

struct Screen {
    Rect frame;         // in the desktop's coordinates
    Rect visibleFrame;  // without panels and docks
};

class ShellWindow {
public:
    virtual ~ShellWindow() = default;

    // Window controls. The natural size of one control; the frames are
    // applied without animation and only when they changed.
    virtual Rect controlSize() const = 0;
    virtual void setControlFrames(const std::array<Rect, 3>& framesCloseMinimizeZoom) = 0;
    // The current frame of a control in the web view's coordinates (origin at
    // the web view's top left), or nothing before it is laid out.
    virtual std::optional<Rect> controlFrameInWebView(WindowControl control) const = 0;
    virtual void setControlsVisible(bool visible) = 0;
    // Called after the controls' layout changed (resize, first layout).
    virtual void setLayoutChangedHandler(std::function<void()> handler) = 0;

    // Every pointer event of the window passes the filter first.
    virtual void setPointerFilter(std::function<PointerDisposition(const PointerEvent&)> filter) = 0;

    // The launch cover: a plain area in `rgb` above the web view until it is
    // faded out (over `seconds`) and removed.
    virtual void showLaunchCover(unsigned rgb) = 0;
    virtual void fadeOutLaunchCover(double seconds) = 0;

    // Placement and order.
    virtual std::vector<Screen> screens() const = 0;
    // The screen the desktop calls primary, when it says.
    virtual std::optional<Screen> mainScreen() const = 0;
    virtual Rect frame() const = 0;
    // Moves the window's top-left corner (no animation). Returns false where
    // the desktop does not let applications place windows.
    virtual bool setFrameOrigin(Point origin) = 0;
    virtual void center() = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual void orderFrontRegardless() = 0;
    // Shows the window behind the others without giving it focus.
    virtual void orderBack() = 0;
    // The window has the keyboard focus.
    virtual bool isKeyWindow() const = 0;

    virtual void performMiniaturize() = 0;
    virtual void performZoom() = 0;
    virtual void toggleFullScreen() = 0;
    virtual bool isFullScreen() const = 0;
    // Full-screen transitions and focus.
    virtual void setFullScreenHandlers(std::function<void()> willEnter, std::function<void()> didExit) = 0;
    virtual void setBecameKeyHandler(std::function<void()> handler) = 0;
    // Asks to close the window as its close control does (the close request
    // handler of the window port decides).
    virtual void performClose() = 0;
    // Runs `work` once the window's first frame has been drawn on the screen
    // (at once when it has been). Work given to a window that is never shown
    // never runs: callers that must go on bound the wait themselves.
    virtual void whenFirstFrameDrawn(std::function<void()> work) = 0;
};

}  // namespace velmora::platform
