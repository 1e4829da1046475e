// Start-up time of the real application: from exec to the reveal after the
// page's first paint, beside a bare WebKitGTK window loading the same page.
//
// Each run is a new process with a fresh home folder (no remembered state,
// no web cache). The screen is read pixel by pixel at the centre of where
// both windows appear:
// - the application: until the launch cover (the default launch colour) starts
//   to give way to the page's colour (the reveal), and until the page's colour
//   is fully there (the end of the cover's fade);
// - the bare window: until the page's colour is there (its first paint).
// Runs alternate between the two; the medians are printed with their ratio.
//
//   bench_startup [runs]      (default 10)
//
// Needs an X display with nothing else on it: run it through
// tests/support/with-test-session (the `run` script beside this file does).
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
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppHarness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kPageColour = 0x1e5ac8;   // the page's body
constexpr unsigned kCoverColour = 0xf9f9f7;  // the default launch colour
constexpr double kTimeoutSeconds = 20;

constexpr char kPage[] = R"HTML(<!doctype html><html><head><meta charset=utf-8>
<style>html,body{margin:0;height:100%;background:rgb(30,90,200)}main{font:15px sans-serif;color:#fff;padding:48px}</style>
</head><body><div id="app"><main>Velmora</main></div></body></html>)HTML";

bool near(unsigned colour, unsigned target, int tolerance) {
    for (int shift : {16, 8, 0}) {
        if (std::abs(int((colour >> shift) & 0xff) - int((target >> shift) & 0xff)) > tolerance) return false;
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
    // The colour of one screen pixel (0xRRGGBB).
    unsigned pixel(int x, int y) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0;
        const unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return unsigned(value & 0xffffff);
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
    std::optional<double> reveal;  // the page's colour starts to show
    std::optional<double> full;    // the page's colour is fully there
};

// Starts `argv` and watches the pixel at the screen's centre.
Times measure(ScreenProbe& screen, const std::vector<std::string>& argv, const fs::path& home, bool hasCover) {
    fs::remove_all(home);
    fs::create_directories(home);
    const int x = screen.width() / 2;
    const int y = screen.height() / 2;
    const unsigned background = screen.pixel(x, y);  // the empty screen
    Times times;
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, home);
    if (pid <= 0) return times;
    bool windowSeen = false;
    while (std::chrono::duration<double>(Clock::now() - start).count() < kTimeoutSeconds) {
        const unsigned colour = screen.pixel(x, y);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!windowSeen && colour != background) windowSeen = true;
        if (windowSeen) {
            const bool page = near(colour, kPageColour, 6);
            const bool leftCover = hasCover ? !near(colour, kCoverColour, 6) && colour != background : page;
            if (!times.reveal && leftCover) times.reveal = elapsed;
            if (page) {
                times.full = elapsed;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop(pid);
    // Let the screen settle back to empty before the next run.
    for (int i = 0; i < 200 && screen.pixel(x, y) != background; ++i) {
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
    const fs::path app = velmora::e2e::makeTestBundle(temp, {{"index.html", kPage}});
    const fs::path page = app.parent_path() / "Resources" / "web" / "index.html";
    const std::string pageUrl = "file://" + page.string();
    const fs::path bare = fs::path(argv[0]).parent_path() / "bench_startup_bare";

    // One run of each first, unmeasured: libraries into the page cache.
    measure(screen, {app.string()}, temp.path() / "home", true);
    measure(screen, {bare.string(), pageUrl}, temp.path() / "home", false);

    std::vector<double> appReveal, appFull, bareFirstPaint;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        const Times a = measure(screen, {app.string()}, temp.path() / "home", true);
        const Times b = measure(screen, {bare.string(), pageUrl}, temp.path() / "home", false);
        if (!a.reveal || !a.full || !b.full) {
            ++failures;
            continue;
        }
        appReveal.push_back(*a.reveal);
        appFull.push_back(*a.full);
        bareFirstPaint.push_back(*b.full);
    }
    if (appReveal.empty()) {
        std::fprintf(stderr, "No run finished (%d failed).\n", failures);
        return 1;
    }
    const double reveal = median(appReveal) * 1000;
    const double full = median(appFull) * 1000;
    const double reference = median(bareFirstPaint) * 1000;
    std::printf("start-up, median of %zu cold starts (%d failed)\n", appReveal.size(), failures);
    std::printf("  application, reveal after first paint: %7.1f ms  (cover gone: %7.1f ms)\n", reveal, full);
    std::printf("  bare WebKitGTK window, first paint:    %7.1f ms\n", reference);
    std::printf("  ratio: %.2f  (target <= 1.25)\n", reveal / reference);
    std::printf("  (where no frame is drawn while the cover fades, the reveal is seen when the fade ends)\n");
    return 0;
}
