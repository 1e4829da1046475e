// The application shell of the real application under Xvfb: the packaged
// interface is revealed after its first paint, a background launch never
// takes the focus, a launch error shows its prompt and quits, and an outside
// link goes to the default browser while the page stays.
//
// Windows are found by a title unique to each test's bundle; prompts are
// answered the way a user would, through the X server. These tests look at
// the screen and the focus, so they run one at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AppHarness.h"
#include "E2EPages.h"
#include "base/Json.h"

extern char** environ;

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a command (no shell) and returns its standard output.
std::string runCommand(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, std::size_t(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(pipeFds[0]);
    return out;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Polls `probe` every 50 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (probe()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return probe();
}

std::string infoPlist(const std::string& name) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>app.velmora.desktop.e2e</string>
<key>CFBundleDisplayName</key><string>)" +
           name + R"(</string>
<key>CFBundleExecutable</key><string>velmora-desktop</string>
<key>CFBundleShortVersionString</key><string>0.1.0</string>
<key>ProductWindowTitle</key><string>)" +
           name + R"( Window</string>
<key>ProductApplicationSupportDirectory</key><string>Velmora</string>
<key>VelmoraUseRemoteUI</key><false/>
</dict></plist>
)";
}

class ShellEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
        std::random_device random;
        name_ = "VelmoraShellTest" + std::to_string(random() % 1000000);
        home_ = temp_.path() / "home";
        fs::create_directories(home_ / "bin");
        openLog_ = temp_.path() / "opened.log";
        // The desktop's opener, replaced by one that writes down its arguments.
        const fs::path opener = home_ / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << openLog_.string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
    }

    void TearDown() override { app_.reset(); }

    // Builds the bundle and starts the application with `arguments`.
    void start(const std::map<std::string, std::string>& webFiles, const std::vector<std::string>& arguments = {},
               const std::function<void(const fs::path& bundle)>& alter = nullptr,
               std::map<std::string, std::string> environment = {}) {
        const fs::path bundle = temp_.path() / "VelmoraDesktop.app";
        fs::path executable = makeTestBundle(VELMORA_BUILT_BUNDLE, bundle, withOrigin(webFiles, server_.origin()),
                                             {{"Info.plist", infoPlist(name_)}});
        if (alter) alter(bundle);
        if (!arguments.empty()) {
            // The harness starts a program without arguments: a script adds them.
            const fs::path wrapper = temp_.path() / "start-app";
            std::ofstream out(wrapper);
            out << "#!/bin/sh\nexec '" << executable.string() << "'";
            for (const auto& a : arguments) out << " '" << a << "'";
            out << "\n";
            out.close();
            fs::permissions(wrapper, fs::perms::owner_all);
            executable = wrapper;
        }
        std::map<std::string, std::string> env{
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"PATH", (home_ / "bin").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
        };
        for (auto& [key, value] : environment) env[key] = value;
        app_ = std::make_unique<AppProcess>(executable, temp_.path() / "app.log", env);
    }

    Json awaitReport() {
        auto report = server_.takeReport(30s);
        if (!report) {
            ADD_FAILURE() << "The page sent no report. Application output:\n" << app_->log();
            return Json::object();
        }
        return *report;
    }

    // The visible window whose title is `title`, or "".
    std::string window(const std::string& title) {
        return firstLine(runCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
    }

    std::string mainWindowTitle() const { return name_ + " Window"; }

    std::string name_;
    TempFolder temp_;
    ReportServer server_;
    fs::path home_;
    fs::path openLog_;
    std::unique_ptr<AppProcess> app_;
};

TEST_F(ShellEndToEnd, PackagedInterfaceIsRevealedAfterItsFirstPaint) {
    // The shell: a child of #app that is not the boot screen.
    start({{"index.html", page(R"JS(
const shell = document.createElement('div');
shell.id = 'app';
shell.innerHTML = '<div class="boot-screen"></div><main>shell</main>';
document.body.prepend(shell);
run(async () => {
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await report({ loaded: location.href, width: innerWidth, height: innerHeight });
});
)JS",
                               "margin:0;background:rgb(20, 22, 24)")}});
    const Json report = awaitReport();
    EXPECT_NE(report.value("loaded", "").find("/Resources/web/index.html"), std::string::npos) << report.dump();

    std::string id;
    ASSERT_TRUE(eventually([&] { return !(id = window(mainWindowTitle())).empty(); }, 10s));

    // Revealed: the page's own colour fills the window where the cover was.
    std::optional<Screenshot> shot;
    const bool revealed = eventually(
        [&] {
            shot = captureScreen(temp_.path() / "screen.rgb");
            return shot && shot->count(0x141618) > 400000;
        },
        5s);
    EXPECT_TRUE(revealed) << "page-coloured pixels: " << (shot ? shot->count(0x141618) : 0);

    // The probe saw the painted shell and remembered its colour for the next launch.
    const fs::path defaults = home_ / "config" / "app.velmora.desktop.e2e" / "defaults.json";
    Json stored;
    EXPECT_TRUE(eventually(
        [&] {
            auto parsed = json::parse(readFile(defaults));
            if (!parsed) return false;
            stored = *parsed;
            return stored.contains("VelmoraLaunchBackgroundRGB");
        },
        5s))
        << readFile(defaults);
    EXPECT_EQ(stored.value("VelmoraLaunchBackgroundRGB", Json()), Json::array({20.0, 22.0, 24.0}));

    // The page has the content size, whatever the window has around it.
    EXPECT_EQ(report.value("width", 0), 1200);
    EXPECT_EQ(report.value("height", 0), 800);

    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, BackgroundLaunchShowsTheWindowWithoutTakingTheFocus) {
    start({{"index.html", page("run(async () => { await report({ loaded: true }); });")}},
          {"--velmora-agent-background"});
    EXPECT_EQ(awaitReport().value("loaded", false), true) << "the interface loads as usual";
    std::string id;
    ASSERT_TRUE(eventually([&] { return !(id = window(mainWindowTitle())).empty(); }, 10s)) << app_->log();
    std::this_thread::sleep_for(500ms);  // past the start-up's deferred pass
    EXPECT_NE(firstLine(runCommand({"xdotool", "getwindowfocus"})), id);
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, MissingResourcesShowTheLaunchErrorThenQuit) {
    start({{"index.html", "<!doctype html>"}}, {}, [](const fs::path& bundle) { fs::remove_all(bundle / "Resources"); });
    std::string prompt;
    ASSERT_TRUE(eventually([&] { return !(prompt = window(name_ + " could not open")).empty(); }, 15s))
        << app_->log();
    EXPECT_TRUE(app_->running()) << "the prompt waits for its answer";
    // The user answers with the keyboard: Return takes the single button.
    runCommand({"xdotool", "windowfocus", "--sync", prompt});
    runCommand({"xdotool", "key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, 10s)) << "the application quits after the prompt";
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, APrivateFolderThatCannotBeMadeShowsTheLaunchError) {
    std::ofstream(temp_.path() / "not-a-folder") << "x";
    start({{"index.html", "<!doctype html>"}}, {}, nullptr,
          {{"XDG_DATA_HOME", (temp_.path() / "not-a-folder").string()}});
    std::string prompt;
    ASSERT_TRUE(eventually([&] { return !(prompt = window(name_ + " could not open")).empty(); }, 15s))
        << app_->log();
    EXPECT_TRUE(window(mainWindowTitle()).empty()) << "nothing after the failing step is created";
    runCommand({"xdotool", "windowfocus", "--sync", prompt});
    runCommand({"xdotool", "key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, 10s));
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, OutsideLinksGoToTheDefaultBrowserAndThePageStays) {
    // Each step puts one target over the whole page; the test clicks it as a
    // user would, and the page reports what it saw.
    start({{"index.html", page(R"JS(
const cover = (element) => {
  element.style.cssText = 'position:fixed;left:0;top:0;right:0;bottom:0;display:block;';
  element.textContent = 'target';
  document.body.replaceChildren(element);
  return element;
};
const link = (href, target) => {
  const a = document.createElement('a');
  a.href = href;
  if (target) a.target = target;
  return cover(a);
};
const clicked = (element) => new Promise((resolve) => element.addEventListener('click', resolve, { once: true }));
const shell = document.createElement('div');
shell.id = 'app';
shell.innerHTML = '<main>shell</main>';
document.body.prepend(shell);
run(async () => {
  const before = location.href;
  const step = async (target, name) => {
    const click = clicked(target);  // listening before the test can click
    await report({ step: name });
    await click;
  };
  await step(link("https://example.org/outside?q=1&x=$(id)'; echo 'y"), 'same-window link');
  const button = cover(document.createElement('button'));
  let popup;
  button.addEventListener('click', () => { popup = window.open('https://example.org/popup'); });
  await step(button, 'window.open');
  await step(link('https://example.org/new-window', '_blank'), 'new-window link');

  await new Promise((resolve) => setTimeout(resolve, 1000));
  await report({ same: location.href === before, popup: popup === null });
});
)JS",
                               "margin:0;background:rgb(20, 22, 24)")}});
    std::string id;
    for (const char* step : {"same-window link", "window.open", "new-window link"}) {
        const Json report = awaitReport();
        ASSERT_EQ(report.value("step", ""), step) << report.dump();
        if (id.empty()) {
            ASSERT_TRUE(eventually([&] { return !(id = window(mainWindowTitle())).empty(); }, 10s));
            // Clicks reach the page once the launch cover has gone.
            ASSERT_TRUE(eventually(
                [&] {
                    auto shot = captureScreen(temp_.path() / "screen.rgb");
                    return shot && shot->count(0x141618) > 400000;
                },
                5s));
        }
        runCommand({"xdotool", "mousemove", "--window", id, "600", "450", "click", "1"});
    }
    const Json report = awaitReport();
    EXPECT_EQ(report.value("same", false), true) << "the page did not navigate: " << report.dump();
    EXPECT_EQ(report.value("popup", false), true) << "window.open gives no window";

    std::string opened;
    EXPECT_TRUE(eventually(
        [&] {
            opened = readFile(openLog_);
            return opened.find("new-window") != std::string::npos;
        },
        5s))
        << opened;
    // Each link is one argument of the opener, shell characters and all.
    EXPECT_NE(opened.find("1\nhttps://example.org/outside?q=1&x=$(id)"), std::string::npos) << opened;
    EXPECT_NE(opened.find("1\nhttps://example.org/new-window\n"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("popup"), std::string::npos) << opened;
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, TheWindowsCloseControlQuitsTheApplication) {
    start({{"index.html", page(R"JS(
const shell = document.createElement('div');
shell.id = 'app';
shell.innerHTML = '<main>shell</main>';
document.body.prepend(shell);
run(async () => { await report({ loaded: true }); });
)JS",
                               "margin:0;background:rgb(20, 22, 24)")}});
    awaitReport();
    // The close control is the red circle near the window's top left.
    std::optional<std::pair<int, int>> centre;
    ASSERT_TRUE(eventually(
        [&] {
            auto shot = captureScreen(temp_.path() / "screen.rgb");
            if (!shot || shot->count(0x141618) < 400000) return false;
            long sumX = 0, sumY = 0, n = 0;
            for (int y = 0; y < shot->height; ++y) {
                for (int x = 0; x < shot->width; ++x) {
                    const std::uint8_t* p = &shot->rgb[(std::size_t(y) * shot->width + x) * 3];
                    if (std::abs(p[0] - 0xff) <= 6 && std::abs(p[1] - 0x5f) <= 6 && std::abs(p[2] - 0x57) <= 6) {
                        sumX += x;
                        sumY += y;
                        ++n;
                    }
                }
            }
            if (n < 50) return false;
            centre = std::make_pair(int(sumX / n), int(sumY / n));
            return true;
        },
        8s));
    runCommand({"xdotool", "mousemove", std::to_string(centre->first), std::to_string(centre->second), "click", "1"});
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, 10s)) << "closing the window quits";
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, StartingAgainReopensTheRunningInstance) {
    start({{"index.html", page("run(async () => { await report({ loaded: true }); });")}});
    awaitReport();
    std::string id;
    ASSERT_TRUE(eventually([&] { return !(id = window(mainWindowTitle())).empty(); }, 10s));
    // The same bundle and folders again: it hands over to the running one.
    AppProcess second(temp_.path() / "VelmoraDesktop.app" / "velmora-desktop", temp_.path() / "second.log",
                      {{"HOME", home_.string()},
                       {"XDG_DATA_HOME", (home_ / "data").string()},
                       {"XDG_CACHE_HOME", (home_ / "cache").string()},
                       {"XDG_CONFIG_HOME", (home_ / "config").string()}});
    EXPECT_TRUE(eventually([&] { return !second.running(); }, 10s)) << second.log();
    EXPECT_EQ(second.stop(), 0) << second.log();
    EXPECT_TRUE(app_->running());
    const std::string windows = runCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + mainWindowTitle() + "$"});
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, PageZoomShortcutsOfTheMenuAreStoredForTheNextLaunch) {
    start({{"index.html", page(R"JS(
const shell = document.createElement('div');
shell.id = 'app';
shell.innerHTML = '<main>shell</main>';
document.body.prepend(shell);
run(async () => { await report({ loaded: true }); });
)JS",
                               "margin:0;background:rgb(20, 22, 24)")}});
    awaitReport();
    std::string id;
    ASSERT_TRUE(eventually([&] { return !(id = window(mainWindowTitle())).empty(); }, 10s));
    runCommand({"xdotool", "windowfocus", "--sync", id});
    runCommand({"xdotool", "key", "--clearmodifiers", "ctrl+plus", "ctrl+plus", "ctrl+minus", "ctrl+plus"});
    const fs::path defaults = home_ / "config" / "app.velmora.desktop.e2e" / "defaults.json";
    Json stored;
    EXPECT_TRUE(eventually(
        [&] {
            auto parsed = json::parse(readFile(defaults));
            if (!parsed) return false;
            stored = *parsed;
            return stored.value("velmora.desktop.page-zoom", 0.0) == 1.2;
        },
        5s))
        << readFile(defaults);
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, OnlyTheInterfacesMainFrameGetsAFilePanel) {
    // The left half is the main frame's file input, the right half a
    // sub-frame's (each a label covering its half).
    const std::string half =
        "<input type=file id=f style='display:none'><label for=f "
        "style='position:absolute;top:0;bottom:0;left:0;right:0;display:block'>choose</label>";
    start({{"index.html", page(R"JS(
const shell = document.createElement('div');
shell.id = 'app';
shell.innerHTML = `@HALF@`;
shell.style.cssText = 'position:fixed;top:0;bottom:0;left:0;width:50%';
document.body.prepend(shell);
const sub = frame({ srcdoc: `<body style="margin:0">@HALF@</body>` });
sub.style.cssText = 'position:fixed;top:0;right:0;width:50%;height:100%;border:0';
run(async () => { await report({ loaded: true }); });
)JS",
                               "margin:0;background:rgb(20, 22, 24)")}},
          {}, [&](const fs::path& bundle) {
              const fs::path index = bundle / "Resources" / "web" / "index.html";
              std::string html = readFile(index);
              for (auto at = html.find("@HALF@"); at != std::string::npos; at = html.find("@HALF@", at)) {
                  html.replace(at, 6, half);
              }
              std::ofstream(index) << html;
          });
    awaitReport();
    std::string id;
    ASSERT_TRUE(eventually([&] { return !(id = window(mainWindowTitle())).empty(); }, 10s));
    ASSERT_TRUE(eventually(
        [&] {
            auto shot = captureScreen(temp_.path() / "screen.rgb");
            return shot && shot->count(0x141618) > 200000;
        },
        5s));
    auto windows = [&] {
        const std::string out = runCommand({"xdotool", "search", "--onlyvisible", "--class", "velmora-desktop"});
        return std::count(out.begin(), out.end(), '\n');
    };
    ASSERT_EQ(windows(), 1);

    runCommand({"xdotool", "mousemove", "--window", id, "900", "450", "click", "1"});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(windows(), 1) << "a sub-frame's file input opens nothing";

    runCommand({"xdotool", "mousemove", "--window", id, "300", "450", "click", "1"});
    EXPECT_TRUE(eventually([&] { return windows() == 2; }, 5s)) << "the main frame's file input opens the panel";
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

}  // namespace
}  // namespace velmora::e2e
