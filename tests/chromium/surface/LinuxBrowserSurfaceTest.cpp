// A browser view on its GTK surface, on the test's display: Chromium's frames
// paint the widget, and a real click on the screen lands on the page at the
// matching point. Skipped without a display.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ChromiumTestSupport.h"
#include "platform/linux/LinuxBrowserSurface.h"

// Last: the X11 headers define macros (None, Status, Bool...).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::testing {
namespace {

// Output of a command, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// What a desktop's window manager does for the work area (EWMH): it says
// it keeps the desktop's work area, and writes it on the root window. On a
// connection of its own, as a window manager's is.
class WorkareaKeeper {
public:
    WorkareaKeeper() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        const Window root = DefaultRootWindow(display_);
        // The window that shows a window manager runs names itself.
        check_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom named = atom("_NET_SUPPORTING_WM_CHECK");
        setWindow(root, named, check_);
        setWindow(check_, named, check_);
        const Atom supported[] = {atom("_NET_WORKAREA"), atom("_NET_CURRENT_DESKTOP")};
        XChangeProperty(display_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(supported), 2);
        const long desktop = 0;
        XChangeProperty(display_, root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&desktop), 1);
        XSync(display_, False);
    }
    ~WorkareaKeeper() {
        if (display_) XCloseDisplay(display_);
    }
    bool ready() const { return display_ != nullptr; }
    int width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
    int height() const { return DisplayHeight(display_, DefaultScreen(display_)); }
    void setWorkarea(long x, long y, long width, long height) {
        const long area[] = {x, y, width, height};
        XChangeProperty(display_, DefaultRootWindow(display_), atom("_NET_WORKAREA"), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
        XSync(display_, False);
    }
    void removeWorkarea() {
        XDeleteProperty(display_, DefaultRootWindow(display_), atom("_NET_WORKAREA"));
        XSync(display_, False);
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }
    void setWindow(Window on, Atom property, Window value) {
        XChangeProperty(display_, on, property, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }

    Display* display_;
    Window check_ = 0;
};

class LinuxBrowserSurfaceTest : public ChromiumTest {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the display " << std::getenv("DISPLAY");
        ChromiumTest::SetUp();
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(window_, kTitle);
        gtk_window_set_default_size(window_, 640, 480);
        gtk_window_set_decorated(window_, FALSE);
        overlay_ = gtk_overlay_new();
        gtk_overlay_set_child(GTK_OVERLAY(overlay_), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
        gtk_window_set_child(window_, overlay_);
        gtk_window_present(window_);
        host_ = platform::makeLinuxBrowserSurfaceHost(overlay_);
        ASSERT_TRUE(host_);
        ASSERT_TRUE(spin([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }));
    }

    void TearDown() override {
        if (window_) {
            ChromiumTest::TearDown();
            host_.reset();
            gtk_window_destroy(window_);
            spin([] { return false; }, 0.1);
        }
    }

    // A view on the window showing a page of the test's server, loaded.
    std::shared_ptr<chromium::VNBrowserView> openScreenPage(StateLog& log) {
        server().page("/screen", "<title>Screen</title>");
        auto created = runtime().createBrowser(*host_, platform::Rect{0, 0, 400, 300}, profile("screen/default"),
                                               log.handler());
        if (!created.ok()) return nullptr;
        auto view = std::static_pointer_cast<chromium::VNBrowserView>(created.value());
        if (!view->navigate(server().url("/screen")).ok() ||
            !spin([&] { return !log.loading() && log.url() == server().url("/screen"); })) {
            return nullptr;
        }
        return view;
    }

    // Runs GTK and the main queue together until `done` (real time).
    bool spin(const std::function<bool()>& done, double seconds = kWaitBoundSeconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            dispatch::runMainUntil([] { return false; }, 0.002);
        }
        return true;
    }

    // The window's top-left corner on the screen.
    std::pair<int, int> windowOrigin() {
        auto out = run(std::string("xdotool search --name '^") + kTitle + "$' getwindowgeometry --shell");
        int x = 0, y = 0;
        if (out) {
            std::istringstream lines(*out);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
                if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
            }
        }
        return {x, y};
    }

    // The colour of one screen pixel as "r,g,b".
    std::array<int, 3> pixel(int x, int y) {
        auto out = run("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                       " -depth 8 txt:- 2>/dev/null");
        std::array<int, 3> rgb{-1, -1, -1};
        if (!out) return rgb;
        const auto open = out->find("(", out->find('\n'));
        if (open != std::string::npos) std::sscanf(out->c_str() + open, "(%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
        return rgb;
    }

    // Whether the middle of `frame` (a surface's place in the window) shows
    // the page's red on the screen within `seconds`; the window is raised
    // above any a test before this one left behind.
    bool showsRedAt(const platform::Rect& frame, double seconds = kWaitBoundSeconds) {
        run(std::string("xdotool search --name '^") + kTitle + "$' windowraise");
        const auto [wx, wy] = windowOrigin();
        const int px = wx + static_cast<int>(frame.x + frame.width / 2);
        const int py = wy + static_cast<int>(frame.y + frame.height / 2);
        return spin(
            [&] {
                auto rgb = pixel(px, py);
                return rgb[0] > 200 && rgb[1] < 60 && rgb[2] < 60;
            },
            seconds);
    }

    static constexpr const char* kTitle = "velmora-surface-test";
    GtkWindow* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    std::unique_ptr<platform::BrowserSurfaceHost> host_;
};

TEST_F(LinuxBrowserSurfaceTest, FramesPaintAndClicksLandWhereTheyAreSeen) {
    ASSERT_TRUE(run("command -v xdotool && command -v import")) << "xdotool and ImageMagick are needed (scripts/setup)";
    server().page("/red",
                  "<title>none</title><body style=\"margin:0;background:rgb(255,0,0);height:2000px\" "
                  "onmousedown=\"document.title = event.clientX + ',' + event.clientY\">"
                  "<input id=field style=\"position:absolute;left:150px;top:200px;width:100px\" "
                  "onkeydown=\"window.keys = (window.keys || '') + event.key + ' '\"></body>");
    StateLog log;
    const platform::Rect frame{60, 40, 400, 300};
    auto created = runtime().createBrowser(*host_, frame, profile("screen/default"), log.handler());
    ASSERT_TRUE(created.ok());
    auto view = std::static_pointer_cast<chromium::VNBrowserView>(created.value());
    ASSERT_TRUE(view->navigate(server().url("/red")).ok());
    ASSERT_TRUE(spin([&] { return !log.loading() && log.url() == server().url("/red"); }));
    view->setVisible(true);

    EXPECT_TRUE(showsRedAt(frame)) << "the surface shows the page's red";
    const auto [wx, wy] = windowOrigin();
    const int py = wy + static_cast<int>(frame.y) + 150;
    auto outside = pixel(wx + static_cast<int>(frame.x) - 10, py);
    EXPECT_FALSE(outside[0] > 200 && outside[1] < 60) << "nothing painted left of the surface";

    // Where the page saw the last press, within a pixel (the screen has
    // whole pixels, the page's coordinates follow them).
    auto pressedNear = [&](int x, int y) {
        int seenX = -100, seenY = -100;
        std::sscanf(json::string(log.state(), "title").value_or("").c_str(), "%d,%d", &seenX, &seenY);
        return std::abs(seenX - x) <= 1 && std::abs(seenY - y) <= 1;
    };
    auto clickAt = [&](int x, int y) {
        run("xdotool mousemove " + std::to_string(wx + frame.x + x) + " " + std::to_string(wy + frame.y + y) +
            " click 1");
    };
    clickAt(100, 60);
    EXPECT_TRUE(spin([&] { return pressedNear(100, 60); }))
        << json::write(log.state()).value_or("");

    // At 200 % the page is laid out at half the size: the same spot is half
    // as far into it.
    view->setZoomPercent(200);
    ASSERT_TRUE(spin([&] {
        auto width = evaluate(*view, "innerWidth");
        return width && json::asInteger(*width) == 200;
    }));
    clickAt(100, 60);
    EXPECT_TRUE(spin([&] { return pressedNear(50, 30); }))
        << json::write(log.state()).value_or("");

    // Keys typed on the surface reach the focused field, with their DOM
    // names (typing and the keys that type nothing).
    view->setZoomPercent(100);
    ASSERT_TRUE(spin([&] {
        auto width = evaluate(*view, "innerWidth");
        return width && json::asInteger(*width) == 400;
    }));
    clickAt(160, 210);
    ASSERT_TRUE(spin([&] { return evaluate(*view, "document.activeElement.id") == Json("field"); }));
    run("xdotool type --delay 20 'aB1 .'");
    run("xdotool key BackSpace Return");
    EXPECT_TRUE(spin([&] { return evaluate(*view, "document.getElementById('field').value") == Json("aB1 "); }))
        << json::write(evaluate(*view, "document.getElementById('field').value").value_or(Json())).value_or("");
    EXPECT_TRUE(spin([&] {
        auto keys = evaluate(*view, "window.keys");
        return keys && keys->is_string() && keys->get<std::string>().find("Backspace Enter") != std::string::npos;
    })) << json::write(evaluate(*view, "window.keys").value_or(Json())).value_or("");

    // Hidden: no input reaches the page.
    const auto before = json::string(log.state(), "title");
    view->setVisible(false);
    spin([] { return false; }, 0.2);
    clickAt(10, 10);
    spin([] { return false; }, 0.5);
    EXPECT_EQ(json::string(log.state(), "title"), before);
}

// A surface's screen is the monitor its window is on, as the display gives
// it; the page in it sees that screen, not a common desktop's.
TEST_F(LinuxBrowserSurfaceTest, ThePageSeesTheScreenOfTheDisplay) {
    const auto dimensions = run("xdpyinfo | sed -n 's/.*dimensions: *\\([0-9]*x[0-9]*\\) pixels.*/\\1/p'");
    ASSERT_TRUE(dimensions && !dimensions->empty()) << "xdpyinfo is needed (scripts/setup)";
    const std::string display = dimensions->substr(0, dimensions->find('\n'));
    StateLog log;
    auto view = openScreenPage(log);
    ASSERT_TRUE(view);

    auto surface = host_->makeSurface(platform::Rect{0, 0, 10, 10});
    const auto screen = surface->screen();
    ASSERT_TRUE(screen) << "the shown window is on no monitor";
    EXPECT_EQ(std::to_string(int(screen->frame.width)) + "x" + std::to_string(int(screen->frame.height)), display);
    EXPECT_TRUE(spin([&] {
        return evaluate(*view, "screen.width + 'x' + screen.height") == Json(display);
    })) << json::write(evaluate(*view, "screen.width + 'x' + screen.height").value_or(Json())).value_or("");
}

// When the desktop's work area changes (a panel comes, grows or goes), the
// page's available screen follows it, as a windowed Chromium's does. The
// test's display has no window manager: `WorkareaKeeper` plays the part a
// desktop's plays there.
TEST_F(LinuxBrowserSurfaceTest, ThePageFollowsTheDesktopsWorkArea) {
    WorkareaKeeper desktop;
    ASSERT_TRUE(desktop.ready()) << "cannot open the display " << std::getenv("DISPLAY");
    const int width = desktop.width();
    const int height = desktop.height();

    StateLog log;
    auto view = openScreenPage(log);
    ASSERT_TRUE(view);
    const auto available = [&] {
        return evaluate(*view, "screen.availWidth + 'x' + screen.availHeight").value_or(Json()).dump();
    };
    const auto expect = [&](int availableHeight) {
        const std::string wanted = Json(std::to_string(width) + "x" + std::to_string(availableHeight)).dump();
        EXPECT_TRUE(spin([&] { return available() == wanted; })) << "wanted " << wanted << ", the page sees "
                                                                  << available();
    };

    desktop.setWorkarea(0, 0, width, height - 48);  // a panel at the bottom
    expect(height - 48);
    desktop.setWorkarea(0, 32, width, height - 80);  // and one at the top
    expect(height - 80);
    desktop.removeWorkarea();  // no panel any more
    expect(height);
}

// Two tabs loaded while the panel was hidden, the first one then shown as
// the browser shows a tab: placed, then made visible.
TEST_F(LinuxBrowserSurfaceTest, ATabLoadedWhileHiddenPaintsWhenShown) {
    if (!run("command -v xdotool && command -v import")) GTEST_SKIP() << "xdotool and ImageMagick are needed";
    server().page("/a", "<title>A</title><body style=\"margin:0;background:rgb(255,0,0)\">A</body>");
    server().page("/b", "<title>B</title><body style=\"margin:0;background:rgb(0,0,255)\">B</body>");
    const platform::Rect hidden{0, 0, 1024, 768};
    StateLog logA;
    StateLog logB;
    auto a = runtime().createBrowser(*host_, hidden, profile("hidden/default"), logA.handler());
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a.value()->navigate(server().url("/a")).ok());
    ASSERT_TRUE(spin([&] { return !logA.loading() && logA.url() == server().url("/a"); }));
    auto b = runtime().createBrowser(*host_, hidden, profile("hidden/default"), logB.handler());
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.value()->navigate(server().url("/b")).ok());
    ASSERT_TRUE(spin([&] { return !logB.loading() && logB.url() == server().url("/b"); }));

    const platform::Rect frame{60, 40, 400, 300};
    a.value()->setFrame(frame);
    a.value()->setVisible(true);
    EXPECT_TRUE(showsRedAt(frame)) << "the first tab shows its page's red";
}

}  // namespace
}  // namespace velmora::testing
