// Start-up time of the real application with its own page, beside a bare
// WebKitGTK window loading the same page: from exec to the first paint of the
// page's content on the screen (its heading's text), which is what a user
// waits for. The application shows the page behind its launch cover, which
// fades once the page has painted: its text is seen when the cover gives way.
//
// Each run is a new process with a fresh home folder (no remembered state,
// no web cache). The screen is read where the page's heading appears in
// whatever window is shown (the page centres a column of 720 pixels; its
// heading is the first text in it). Runs alternate between the two; the
// medians are printed with their ratio.
//
//   bench_startup [runs]      (default 10)
//
// Needs an X display with nothing else on it: run it through
// tests/support/with-test-session (the `run` script beside this file does).
// Target: the application's median within 1.25 x the bare window's.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
// The page's column and where its heading's text lies below the top of the
// page (48 pixels of padding, then a 28-pixel heading).
constexpr int kColumnWidth = 720;
constexpr int kHeadingTop = 40;
constexpr int kHeadingBottom = 110;

// Text colour, not the page's light background nor the cover.
bool dark(unsigned colour) {
    for (int shift : {16, 8, 0}) {
        if (((colour >> shift) & 0xff) > 0x70) return false;
    }
    return true;
}

class ScreenProbe {
public:
    ScreenProbe() : display_(XOpenDisplay(nullptr)) {}
    ~ScreenProbe() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    // The largest window shown on the screen: its place and size.
    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Frame> shownWindow() {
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
    // Whether text is drawn where the page's heading lies in `frame`.
    bool headingShown(const Frame& frame) {
        const int column = std::min(kColumnWidth, frame.width);
        const int x = std::max(0, frame.x + (frame.width - column) / 2);
        const int y = std::max(0, frame.y + kHeadingTop);
        const int width = std::min(column, this->width() - x);
        const int height = std::min(kHeadingBottom - kHeadingTop, this->height() - y);
        if (width <= 0 || height <= 0) return false;
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, unsigned(width), unsigned(height),
                                  AllPlanes, ZPixmap);
        if (!image) return false;
        int darkPixels = 0;
        for (int row = 0; row < height; ++row) {
            for (int col = 0; col < width; ++col) {
                if (dark(unsigned(XGetPixel(image, col, row) & 0xffffff))) ++darkPixels;
            }
        }
        XDestroyImage(image);
        // A heading is hundreds of pixels; a stray pixel is none.
        return darkPixels >= 50;
    }
    int width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
    int height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

private:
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
    std::optional<double> content;  // the page's heading is on the screen
};

// Starts `argv` and watches the screen until the page's heading shows.
Times measure(ScreenProbe& screen, const std::vector<std::string>& argv, const fs::path& home) {
    fs::remove_all(home);
    fs::create_directories(home);
    Times times;
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, home);
    if (pid <= 0) return times;
    while (std::chrono::duration<double>(Clock::now() - start).count() < kTimeoutSeconds) {
        const auto frame = screen.shownWindow();
        const bool content = frame && screen.headingShown(*frame);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (content) {
            times.content = elapsed;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop(pid);
    // Let the screen empty before the next run.
    for (int i = 0; i < 200 && screen.shownWindow(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return times;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [runs >= 1]\n", argv[0]);
        return 2;
    }
    ScreenProbe screen;
    if (!screen.ok()) {
        std::fprintf(stderr, "No display: run through tests/support/with-test-session.\n");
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
    const fs::path app = velmora::e2e::makeTestBundle(temp, {{"index.html", page}});
    const fs::path pagePath = app.parent_path() / "Resources" / "web" / "index.html";
    const std::string pageUrl = "file://" + pagePath.string();
    const fs::path bare = fs::path(argv[0]).parent_path() / "bench_startup_bare";

    // One run of each first, unmeasured: libraries into the page cache.
    measure(screen, {app.string()}, temp.path() / "home");
    measure(screen, {bare.string(), pageUrl}, temp.path() / "home");

    std::vector<double> appContent, bareContent;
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
        if (!a.content || !b.content) {
            ++failures;
            continue;
        }
        appContent.push_back(*a.content * 1000);
        bareContent.push_back(*b.content * 1000);
    }
    velmora::bench::Targets targets("startup");
    if (appContent.empty()) {
        targets.failed("no run finished (" + std::to_string(failures) + " failed)");
        return targets.finish();
    }
    std::printf("start-up with the application's page, median of %zu cold starts (%d failed)\n", appContent.size(),
                failures);
    std::printf("  application, page content shown:           %7.1f ms\n", median(appContent));
    std::printf("  bare WebKitGTK window, page content shown: %7.1f ms\n", median(bareContent));
    targets.ratio("content shown: application / bare window, median", median(appContent) / median(bareContent), 1.25);
    if (failures != 0) targets.failed(std::to_string(failures) + " runs did not show the page");
    return targets.finish();
}
