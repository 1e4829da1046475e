// Start-up time of the real application with its own page, beside a bare
// GTK 4 / WebKitGTK window loading the same page, each from exec to two
// moments on the screen:
//
// - window shown: the window's first frame is on the screen. The root window
//   is painted white first, so a window that is mapped but has not drawn
//   anything yet (which shows the root through it) does not count; a drawn
//   frame does (the application's menu bar and launch cover, the bare
//   window's background).
// - page seen: the page's own text is on the screen. The page writes its text
//   in one colour (kTextColour, checked in the page below) that neither the
//   white root, the launch cover nor either window's own chrome has; the clock
//   stops once a heading's worth of pixels of exactly that colour shows in the
//   window. Behind the application's launch cover the text does not show: it
//   is seen once the cover has gone.
//
// Each run is a new process with a fresh home folder (no remembered state,
// no web cache). Runs come in pairs, one of each, which of them starts first
// alternating; the medians are printed, and the verdict is the median of the
// pairs' ratios (a pair meets the same machine, so the machine's state from
// one pair to the next does not move the ratio). One pair's ratio of the
// window shown spreads by some 15% either way on two CPUs, so the median
// of 20 pairs still moved by 0.03 from run to run, and once by 0.06; 40
// pairs halve its variance.
//
//   bench_startup [runs]      (pairs; default 40)
//
// Needs an X display with nothing else on it: run it through
// tests/support/with-test-session (the `run` script beside this file does).
// Targets: the median of the pairs' ratios within 1.25 x (page seen) and
// 1.15 x (window shown).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppHarness.h"
#include "Stats.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kTimeoutSeconds = 20;
constexpr auto kPollInterval = std::chrono::milliseconds(3);

// The root's colour, and the colour of the page's text (its CSS says
// "#292724"); the launch cover and the windows' own chrome are lighter or of
// other hues, and antialiased edges are never exactly this colour.
constexpr std::uint32_t kRootColour = 0xffffff;
constexpr std::uint32_t kTextColour = 0x292724;
constexpr char kTextColourCss[] = "#292724";
// The page's heading alone is about 2,000 such pixels.
constexpr int kTextPixels = 300;

// Where the page's first lines lie in a window: its top rows (the
// application's menu bar comes first), in a column of 720 pixels in the
// middle (a little wider, for the windows' borders).
constexpr int kColumnWidth = 760;
constexpr int kTextTop = 0;
constexpr int kTextBottom = 280;
// The band at the window's top read for its first frame: the bare window's
// background (#f6f5f4, before its page paints), the application's menu bar
// and launch cover; neither window draws pure white there first.
constexpr int kFrameBand = 64;
// A frame has drawn over at least this share of the band.
constexpr double kDrawnShare = 0.5;

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

class ScreenProbe {
public:
    ScreenProbe() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        XSetErrorHandler(ignoreXErrors);  // windows come and go while they are read
    }
    ~ScreenProbe() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // Paints the root white; whether the screen then shows it.
    bool whitenRoot() {
        const Window root = DefaultRootWindow(display_);
        XSetWindowBackground(display_, root, WhitePixel(display_, DefaultScreen(display_)));
        XClearWindow(display_, root);
        XSync(display_, False);
        const auto shown = pixels(0, 0, 8, 8);
        return !shown.empty() && std::all_of(shown.begin(), shown.end(), [](std::uint32_t p) { return p == kRootColour; });
    }

    // The largest window shown on the screen: its place and size.
    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Frame> mappedWindow() {
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return std::nullopt;
        std::optional<Frame> largest;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[i], &attributes)) continue;
            if (attributes.map_state != IsViewable || attributes.width < 400 || attributes.height < 300) continue;
            if (largest && attributes.width * attributes.height <= largest->width * largest->height) continue;
            largest = Frame{attributes.x, attributes.y, attributes.width, attributes.height};
        }
        if (children) XFree(children);
        return largest;
    }

    // Whether the window has drawn its first frame: most of its top band is
    // no longer the root's white.
    bool frameDrawn(const Frame& frame) {
        const auto band = pixels(frame.x, frame.y, frame.width, std::min(kFrameBand, frame.height));
        if (band.empty()) return false;
        const auto drawn = std::count_if(band.begin(), band.end(), [](std::uint32_t p) { return p != kRootColour; });
        return double(drawn) >= kDrawnShare * double(band.size());
    }

    // Whether the page's text shows in the window.
    bool textShown(const Frame& frame) {
        const int width = std::min(kColumnWidth, frame.width);
        const auto column = pixels(frame.x + (frame.width - width) / 2, frame.y + kTextTop, width,
                                   std::min(kTextBottom, frame.height) - kTextTop);
        return std::count(column.begin(), column.end(), kTextColour) >= kTextPixels;
    }

private:
    // The screen's pixels (0xRRGGBB) in a rectangle, cut to the screen.
    std::vector<std::uint32_t> pixels(int x, int y, int width, int height) {
        const int screenWidth = DisplayWidth(display_, DefaultScreen(display_));
        const int screenHeight = DisplayHeight(display_, DefaultScreen(display_));
        const int left = std::max(0, x), top = std::max(0, y);
        const int right = std::min(screenWidth, x + width), bottom = std::min(screenHeight, y + height);
        if (right <= left || bottom <= top) return {};
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), left, top, unsigned(right - left),
                                  unsigned(bottom - top), AllPlanes, ZPixmap);
        if (!image) return {};
        std::vector<std::uint32_t> out;
        out.reserve(std::size_t(right - left) * std::size_t(bottom - top));
        const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                            image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
        for (int row = 0; row < image->height; ++row) {
            const char* line = image->data + std::size_t(row) * std::size_t(image->bytes_per_line);
            for (int col = 0; col < image->width; ++col) {
                std::uint32_t pixel;
                if (direct) {
                    std::memcpy(&pixel, line + std::size_t(col) * 4, 4);
                } else {
                    pixel = std::uint32_t(XGetPixel(image, col, row));
                }
                out.push_back(pixel & 0xffffff);
            }
        }
        XDestroyImage(image);
        return out;
    }

    Display* display_;
};

pid_t spawn(const std::vector<std::string>& argv, const fs::path& home) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string key = text.substr(0, text.find('='));
        if (key != "HOME" && key.rfind("XDG_", 0) != 0) variables.push_back(text);
    }
    variables.push_back("HOME=" + home.string());
    variables.push_back("XDG_DATA_HOME=" + (home / "data").string());
    variables.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    variables.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) variables.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ::kill(-pid, SIGKILL);  // helpers (web processes) left behind
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

struct Times {
    std::optional<double> mapped;  // the window is mapped (nothing drawn yet, perhaps)
    std::optional<double> shown;   // the window's first frame is on the screen
    std::optional<double> seen;    // the page's text is on the screen
};

// Starts `argv` and watches the screen until the page's text shows.
Times measure(ScreenProbe& screen, const std::vector<std::string>& argv, const fs::path& home) {
    fs::remove_all(home);
    fs::create_directories(home);
    Times times;
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, home);
    if (pid <= 0) return times;
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed >= kTimeoutSeconds) break;
        if (const auto frame = screen.mappedWindow()) {
            if (!times.mapped) times.mapped = elapsed;
            if (!times.shown && screen.frameDrawn(*frame)) times.shown = elapsed;
            // The text is never seen before the frame that holds it.
            if (times.shown && screen.textShown(*frame)) {
                times.seen = elapsed;
                break;
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    stop(pid);
    // Let the screen empty before the next run.
    for (int i = 0; i < 200 && screen.mappedWindow(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [runs >= 1]\n", argv[0]);
        return 2;
    }
    ScreenProbe screen;
    if (!screen.ok()) {
        std::fprintf(stderr, "No display: run through tests/support/with-test-session.\n");
        return 2;
    }
    if (!screen.whitenRoot()) {
        std::fprintf(stderr, "The root window could not be painted white.\n");
        return 2;
    }
    velmora::testing::TempDir temp;
    // The application's own page, in the application and in the bare window.
    std::string page;
    {
        std::ifstream in(VELMORA_BENCH_PAGE, std::ios::binary);
        page.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (page.empty()) {
        std::fprintf(stderr, "The application's page is missing: %s\n", VELMORA_BENCH_PAGE);
        return 2;
    }
    if (page.find(std::string("color: ") + kTextColourCss) == std::string::npos) {
        std::fprintf(stderr, "The page no longer writes its text in %s: the benchmark would never see it.\n",
                     kTextColourCss);
        return 2;
    }
    const fs::path app = velmora::e2e::makeTestBundle(temp, {{"index.html", page}});
    const fs::path pagePath = app.parent_path() / "Resources" / "web" / "index.html";
    const std::string pageUrl = "file://" + pagePath.string();
    const fs::path bare = fs::path(argv[0]).parent_path() / "bench_startup_bare";

    // One run of each first, unmeasured: libraries into the page cache.
    measure(screen, {app.string()}, temp.path() / "home");
    measure(screen, {bare.string(), pageUrl}, temp.path() / "home");

    std::vector<double> appMapped, bareMapped, appShown, bareShown, appSeen, bareSeen;
    velmora::bench::RoundRatios seenRatios, shownRatios;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        // Alternating which starts first, so that both meet the same load.
        Times a, b;
        if (i % 2 == 0) {
            a = measure(screen, {app.string()}, temp.path() / "home");
            b = measure(screen, {bare.string(), pageUrl}, temp.path() / "home");
        } else {
            b = measure(screen, {bare.string(), pageUrl}, temp.path() / "home");
            a = measure(screen, {app.string()}, temp.path() / "home");
        }
        if (!a.shown || !a.seen || !b.shown || !b.seen) {
            ++failures;
            continue;
        }
        appMapped.push_back(*a.mapped * 1000);
        bareMapped.push_back(*b.mapped * 1000);
        appShown.push_back(*a.shown * 1000);
        bareShown.push_back(*b.shown * 1000);
        appSeen.push_back(*a.seen * 1000);
        bareSeen.push_back(*b.seen * 1000);
        shownRatios.add(*a.shown, *b.shown);
        seenRatios.add(*a.seen, *b.seen);
    }
    velmora::bench::Targets targets("startup");
    if (appSeen.empty()) {
        targets.failed("no run finished (" + std::to_string(failures) + " failed)");
        return targets.finish();
    }
    using velmora::bench::median;
    std::printf("start-up with the application's page, median of %zu cold starts (%d failed)\n", appSeen.size(),
                failures);
    std::printf("  application, window mapped:          %7.1f ms (figure only)\n", median(appMapped));
    std::printf("  bare WebKitGTK window, window mapped: %6.1f ms (figure only)\n", median(bareMapped));
    std::printf("  application, window shown:           %7.1f ms\n", median(appShown));
    std::printf("  bare WebKitGTK window, window shown: %7.1f ms\n", median(bareShown));
    std::printf("  application, page seen:              %7.1f ms\n", median(appSeen));
    std::printf("  bare WebKitGTK window, page seen:    %7.1f ms\n", median(bareSeen));
    seenRatios.print("page seen: application / bare window");
    shownRatios.print("window shown: application / bare window");
    targets.ratio("page seen: application / bare window, median of the pairs", seenRatios.median(), 1.25);
    targets.ratio("window shown: application / bare window, median of the pairs", shownRatios.median(), 1.15);
    if (failures != 0) targets.failed(std::to_string(failures) + " runs did not show the page");
    return targets.finish();
}
