// The application shell of the real application under Xvfb: the packaged
// interface is revealed after its first paint, a background launch never
// takes the focus, a launch error shows its prompt (with the reason, a folder
// that cannot be written, as its detail) and quits, an alert with one
// button answers the keys, and an outside link goes to the default browser
// while the page stays.
//
// Windows are found by a title unique to each test's bundle; prompts are
// answered the way a user would, through the X server. These tests look at
// the screen and the focus, so they run one at a time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "E2EFixture.h"
#include "app/AppIdentity.h"
#include "base/Json.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// The background of the shell pages, rgb(20, 22, 24), as the screen shows it.
constexpr unsigned kPageColour = 0x141618;

// The interface as the shell looks for it: an #app element holding
// `shellHtml` (styled with `shellStyle`), then `script`, on the page colour.
std::string shellPage(const std::string& script, const std::string& shellHtml = "<main>shell</main>",
                      const std::string& shellStyle = "") {
    std::string shell = "const shell = document.createElement('div');\nshell.id = 'app';\nshell.innerHTML = " +
                        Json(shellHtml).dump() + ";\n";
    if (!shellStyle.empty()) shell += "shell.style.cssText = " + Json(shellStyle).dump() + ";\n";
    shell += "document.body.prepend(shell);\n";
    return page(shell + script, "margin:0;background:rgb(20, 22, 24)");
}

constexpr char kReportLoaded[] = "run(async () => { await report({ loaded: true }); });";

class ShellEndToEnd : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        if (IsSkipped()) return;
        std::random_device random;
        name_ = "VelmoraShellTest" + std::to_string(random() % 1000000);
        fs::create_directories(home() / "bin");
        openLog_ = temp_ / "opened.log";
        // The desktop's opener, replaced by one that writes down its arguments.
        const fs::path opener = home() / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << openLog_.string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        environment_["PATH"] = (home() / "bin").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    }

    // The bundle under this test's own name, with these web files.
    fs::path shellBundle(const Files& webFiles) { return makeBundle(webFiles, {{"Info.plist", infoPlist(name_)}}); }

    // Builds the bundle and starts the application with `arguments`.
    void startShell(const Files& webFiles, const std::vector<std::string>& arguments = {}) {
        launch(shellBundle(webFiles), arguments);
    }

    // The visible window whose title is `title`, or "".
    std::string window(const std::string& title) {
        return firstLine(runCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
    }

    // Waits for the visible window whose title is `title`; "" when none came.
    std::string awaitWindow(const std::string& title, std::chrono::milliseconds timeout = hangGuardLeft()) {
        std::string id;
        eventually([&] { return !(id = window(title)).empty(); }, timeout);
        return id;
    }

    std::string mainWindowTitle() const { return name_ + " Window"; }
    std::string promptTitle() const { return name_ + " could not open"; }

    // Answers a prompt as a user would, with the keyboard: Return takes the
    // single button.
    void answerPrompt(const std::string& prompt) {
        focusWindow(prompt);
        runCommand({"xdotool", "key", "--clearmodifiers", "Return"});
    }

    // Takes screenshots until more than `pixels` of them have the page's
    // colour (or the bound passed); how many the last one had.
    std::size_t awaitPageColour(std::size_t pixels) {
        std::size_t seen = 0;
        eventually(
            [&] {
                const auto shot = captureScreen(temp_ / "screen.rgb");
                seen = shot ? shot->count(kPageColour) : 0;
                return seen > pixels;
            },
            left());
        return seen;
    }

    fs::path defaultsFile() const { return home() / "config" / "app.velmora.desktop.e2e" / "defaults.json"; }

    // The stored defaults once `holds` accepts them (nothing when the bound
    // passed first).
    std::optional<Json> awaitDefaults(const std::function<bool(const Json&)>& holds) {
        Json stored;
        const bool held = eventually(
            [&] {
                auto parsed = json::parse(readFile(defaultsFile()));
                if (!parsed) return false;
                stored = *parsed;
                return holds(stored);
            },
            left());
        if (!held) return std::nullopt;
        return stored;
    }

    std::string name_;
    fs::path openLog_;
};

TEST_F(ShellEndToEnd, PackagedInterfaceIsRevealedAfterItsFirstPaint) {
    // The shell: a child of #app that is not the boot screen.
    startShell({{"index.html", shellPage(R"JS(
run(async () => {
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await report({ loaded: location.href, width: innerWidth, height: innerHeight });
});
)JS",
                                         "<div class=\"boot-screen\"></div><main>shell</main>")}});
    const Json report = awaitReport();
    EXPECT_NE(report.value("loaded", "").find("/Resources/web/index.html"), std::string::npos) << report.dump();

    ASSERT_FALSE(awaitWindow(mainWindowTitle()).empty());

    // Revealed: the page's own colour fills the window where the cover was.
    const std::size_t shown = awaitPageColour(400000);
    EXPECT_GT(shown, 400000u) << "page-coloured pixels: " << shown;

    // The probe saw the painted shell and remembered its colour for the next launch.
    const auto stored = awaitDefaults([](const Json& d) { return d.contains("VelmoraLaunchBackgroundRGB"); });
    EXPECT_TRUE(stored) << readFile(defaultsFile());
    EXPECT_EQ(stored.value_or(Json::object()).value("VelmoraLaunchBackgroundRGB", Json()),
              Json::array({20.0, 22.0, 24.0}));

    // The page has the content size, whatever the window has around it.
    EXPECT_EQ(report.value("width", 0), 1200);
    EXPECT_EQ(report.value("height", 0), 800);

    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, ThePackagedPageIsRevealedByItsOwnFirstPaint) {
    // The page the bundle ships stands in for the service's interface: its
    // shell replaces the boot screen in #app, so the probe sees it painted
    // (and remembers its colour) rather than the window waiting for the
    // fallback.
    const std::string packaged = readFile(VELMORA_PACKAGED_PAGE);
    ASSERT_FALSE(packaged.empty()) << VELMORA_PACKAGED_PAGE;
    startShell({{"index.html", packaged}});
    ASSERT_FALSE(awaitWindow(mainWindowTitle()).empty()) << app_->log();
    const auto stored = awaitDefaults([](const Json& d) { return d.contains("VelmoraLaunchBackgroundRGB"); });
    EXPECT_TRUE(stored) << "the probe never saw the packaged page's shell: " << readFile(defaultsFile());
    EXPECT_EQ(stored.value_or(Json::object()).value("VelmoraLaunchBackgroundRGB", Json()),
              Json::array({249.0, 249.0, 247.0}));
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, AnInterfaceThatLoadsAfterTheFallbackRevealStillHasItsColourRemembered) {
    // The page holds its web process past the 3.0 s fallback before it has
    // loaded, as a slow machine does.
    startShell({{"index.html", shellPage(R"JS(
const until = Date.now() + 4000;
while (Date.now() < until) {}
run(async () => { await report({ loaded: true }); });
)JS")}});
    EXPECT_EQ(awaitReport().value("loaded", false), true);
    const auto stored = awaitDefaults([](const Json& d) { return d.contains("VelmoraLaunchBackgroundRGB"); });
    EXPECT_TRUE(stored) << readFile(defaultsFile());
    EXPECT_EQ(stored.value_or(Json::object()).value("VelmoraLaunchBackgroundRGB", Json()),
              Json::array({20.0, 22.0, 24.0}));
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, BackgroundLaunchShowsTheWindowWithoutTakingTheFocus) {
    startShell({{"index.html", page(kReportLoaded)}}, {"--velmora-agent-background"});
    EXPECT_EQ(awaitReport().value("loaded", false), true) << "the interface loads as usual";
    const std::string id = awaitWindow(mainWindowTitle());
    ASSERT_FALSE(id.empty()) << app_->log();
    std::this_thread::sleep_for(500ms);  // past the start-up's deferred pass
    EXPECT_NE(firstLine(runCommand({"xdotool", "getwindowfocus"})), id);
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, MissingResourcesShowTheLaunchErrorThenQuit) {
    const fs::path executable = shellBundle({{"index.html", "<!doctype html>"}});
    fs::remove_all(bundle() / "Resources");
    launch(executable);
    const std::string prompt = awaitWindow(promptTitle());
    ASSERT_FALSE(prompt.empty()) << app_->log();
    EXPECT_TRUE(app_->running()) << "the prompt waits for its answer";
    answerPrompt(prompt);
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, left())) << "the application quits after the prompt";
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, APrivateFolderThatCannotBeMadeShowsTheLaunchError) {
    const fs::path notAFolder = temp_.write("not-a-folder", "x");
    launch(shellBundle({{"index.html", "<!doctype html>"}}), {}, {{"XDG_DATA_HOME", notAFolder.string()}});
    const std::string prompt = awaitWindow(promptTitle());
    ASSERT_FALSE(prompt.empty()) << app_->log();
    EXPECT_TRUE(window(mainWindowTitle()).empty()) << "nothing after the failing step is created";
    answerPrompt(prompt);
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, left()));
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

// A data folder the application cannot write: the launch error keeps its
// text and names the folder that cannot be written as its detail, whether
// the private folder could not be made in it or an earlier start made it.
// Root writes through permission bits, so as root the data folder is mounted
// read-only in a mount namespace of the application's own; elsewhere its
// permission bits take the writing away.
TEST_F(ShellEndToEnd, AReadOnlyDataFolderIsNamedInTheLaunchError) {
    const bool root = ::geteuid() == 0;
    if (root && ::system("unshare --mount true 2>/dev/null") != 0) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    const fs::path data = home() / "data";
    const fs::path executable = shellBundle({{"index.html", "<!doctype html>"}});
    struct Case {
        const char* name;
        bool privateFolderMade;
        fs::path named;
    };
    for (const Case& c : {Case{"the private folder cannot be made", false, data},
                          Case{"the private folder is there", true, data / "Velmora"}}) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.privateFolderMade ? data / "Velmora" : data);
        if (root) {
            launch("/usr/bin/unshare",
                   {"--mount", "--propagation", "private", "sh", "-c",
                    "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\"", data.string(), executable.string()});
        } else {
            for (const fs::path& folder : {data, data / "Velmora"}) {
                if (fs::exists(folder)) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
            }
            launch(executable);
        }
        const std::string prompt = awaitWindow(promptTitle());
        ASSERT_FALSE(prompt.empty()) << app_->log();
        // Each text block of the prompt in turn (Shift+Tab goes from the
        // button to the detail, then to the message), selected and copied;
        // a key lost on the way only takes another round, until the hang
        // guard runs out.
        const std::string message = "The private desktop runtime could not be prepared.";
        const std::string detail = "The folder \"" + c.named.string() + "\" cannot be written (";
        std::vector<std::string> texts;
        const auto has = [&](const std::function<bool(const std::string&)>& wanted) {
            return std::any_of(texts.begin(), texts.end(), wanted);
        };
        const auto isMessage = [&](const std::string& text) { return text == message; };
        const auto isDetail = [&](const std::string& text) {
            return text.rfind(detail, 0) == 0 && text.back() == '.';
        };
        while (!(has(isMessage) && has(isDetail)) && left().count() > 0) {
            focusWindow(prompt);
            runCommand({"xdotool", "key", "--clearmodifiers", "shift+Tab", "ctrl+a", "ctrl+c"});
            texts.push_back(runCommand({VELMORA_CLIPBOARD_TEXT}));
        }
        std::string copied;
        for (const auto& text : texts) copied += text + "\n";
        EXPECT_TRUE(has(isMessage)) << "copied:\n" << copied;
        EXPECT_TRUE(has(isDetail)) << "wanted: " << detail << "...\ncopied:\n" << copied;
        EXPECT_TRUE(answerWindow(prompt, {"shift+Tab", "Return"}));
        EXPECT_TRUE(eventually([&] { return !app_->running(); }, left())) << "it quits after the prompt";
        EXPECT_EQ(app_->stop(), 0) << app_->log();
        if (!root) {
            for (const fs::path& folder : {data, data / "Velmora"}) {
                if (fs::exists(folder)) fs::permissions(folder, fs::perms::owner_all);
            }
        }
    }
}

TEST_F(ShellEndToEnd, OutsideLinksGoToTheDefaultBrowserAndThePageStays) {
    // Each step puts one target over the whole page; the test clicks it as a
    // user would, and the page reports what it saw.
    startShell({{"index.html", shellPage(R"JS(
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
)JS")}});
    std::string id;
    for (const char* step : {"same-window link", "window.open", "new-window link"}) {
        const Json report = awaitReport();
        ASSERT_EQ(report.value("step", ""), step) << report.dump();
        if (id.empty()) {
            id = awaitWindow(mainWindowTitle());
            ASSERT_FALSE(id.empty());
            // Clicks reach the page once the launch cover has gone.
            ASSERT_GT(awaitPageColour(400000), 400000u);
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
        left()))
        << opened;
    // Each link is one argument of the opener, shell characters and all.
    EXPECT_NE(opened.find("1\nhttps://example.org/outside?q=1&x=$(id)"), std::string::npos) << opened;
    EXPECT_NE(opened.find("1\nhttps://example.org/new-window\n"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("popup"), std::string::npos) << opened;
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, TheWindowsCloseControlQuitsTheApplication) {
    startShell({{"index.html", shellPage(kReportLoaded)}});
    awaitReport();
    // The close control is the red circle near the window's top left.
    std::optional<std::pair<int, int>> centre;
    ASSERT_TRUE(eventually(
        [&] {
            auto shot = captureScreen(temp_ / "screen.rgb");
            if (!shot || shot->count(kPageColour) < 400000) return false;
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
        left()));
    runCommand({"xdotool", "mousemove", std::to_string(centre->first), std::to_string(centre->second), "click", "1"});
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, left())) << "closing the window quits";
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

// The alert after the menu's "install the command-line tool" has one
// filled OK, which is also its cancel button: Return, keypad Enter and
// Escape each answer it, as a user's key presses through the X server. The
// menu item is the application's action, activated the way the desktop's
// own menus do (org.gtk.Actions on the session bus).
TEST_F(ShellEndToEnd, TheCommandLineToolAlertAnswersReturnKeypadEnterAndEscape) {
    startShell({{"index.html", shellPage(kReportLoaded)}});
    awaitReport();
    const std::string main = awaitWindow(mainWindowTitle());
    ASSERT_FALSE(main.empty()) << appReport();
    const std::string name = app::AppIdentity::instanceIdentifier("app.velmora.desktop.e2e", home() / "data", home());
    std::string path = "/" + name;
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '-', '_');
    for (const char* key : {"Return", "KP_Enter", "Escape"}) {
        SCOPED_TRACE(key);
        runCommand({"gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
                    "org.gtk.Actions.Activate", "'install-cli'", "@av []", "@a{sv} {}"});
        const std::string alert = awaitPanel(main);
        ASSERT_FALSE(alert.empty()) << "no alert came: " << appReport();
        const bool answered = answerWindow(alert, {key});
        EXPECT_TRUE(answered) << "the alert stayed: " << describeAppWindows();
        // Space presses the focused button: the next key gets an alert of its own.
        if (!answered) {
            ASSERT_TRUE(answerWindow(alert, {"space"}));
        }
    }
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, StartingAgainReopensTheRunningInstance) {
    startShell({{"index.html", page(kReportLoaded)}});
    awaitReport();
    ASSERT_FALSE(awaitWindow(mainWindowTitle()).empty());
    // The same bundle and folders again: it hands over to the running one.
    AppProcess second(bundle() / kApplication, temp_ / "second.log", isolatedHome(home()));
    EXPECT_TRUE(eventually([&] { return !second.running(); }, left())) << second.log();
    EXPECT_EQ(second.stop(), 0) << second.log();
    EXPECT_TRUE(app_->running());
    const std::string windows = runCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + mainWindowTitle() + "$"});
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, PageZoomShortcutsOfTheMenuAreStoredForTheNextLaunch) {
    startShell({{"index.html", shellPage(kReportLoaded)}});
    awaitReport();
    const std::string id = awaitWindow(mainWindowTitle());
    ASSERT_FALSE(id.empty());
    focusWindow(id);
    runCommand({"xdotool", "key", "--clearmodifiers", "ctrl+plus", "ctrl+plus", "ctrl+minus", "ctrl+plus"});
    EXPECT_TRUE(awaitDefaults([](const Json& d) { return d.value("velmora.desktop.page-zoom", 0.0) == 1.2; }))
        << readFile(defaultsFile());
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, DraggingTheWindowByItsBandKeepsTheNextClickWhole) {
    // The drag band is painted in its own colour, so the test can find it on
    // the screen; a button covers the page below it.
    startShell({{"index.html", shellPage(R"JS(
const band = document.createElement('div');
band.style.cssText = 'position:fixed;left:0;top:0;right:0;height:56px;background:rgb(32,80,192)';
const button = document.createElement('button');
button.style.cssText = 'position:fixed;left:0;top:200px;right:0;bottom:0;background:rgb(20, 22, 24);border:0';
document.body.append(band, button);
const seen = [];
const note = (event) => seen.push(event.type + ':' + (event.target === button ? 'button' : 'other'));
document.addEventListener('mousedown', note, true);
document.addEventListener('mouseup', note, true);
let clicked = false;
button.addEventListener('click', () => { clicked = true; });
run(async () => {
  await report({ ready: true });
  // Done at the button's release, or 2 s after its press when no release comes.
  await new Promise((resolve) => {
    document.addEventListener('mouseup', (event) => { if (event.target === button) resolve(); }, true);
    document.addEventListener('mousedown', (event) => { if (event.target === button) setTimeout(resolve, 2000); }, true);
  });
  await new Promise((resolve) => setTimeout(resolve, 100));
  await report({ seen, clicked });
});
)JS")}});
    ASSERT_EQ(awaitReport().value("ready", false), true);
    const std::string id = awaitWindow(mainWindowTitle());
    ASSERT_FALSE(id.empty());
    // The band on the screen, once the page shows.
    std::optional<std::pair<int, int>> centre;
    ASSERT_TRUE(eventually(
        [&] {
            auto shot = captureScreen(temp_ / "screen.rgb");
            if (!shot || shot->count(kPageColour) < 300000) return false;
            long sumX = 0, sumY = 0, n = 0;
            for (int y = 0; y < shot->height; ++y) {
                for (int x = 0; x < shot->width; ++x) {
                    const std::uint8_t* p = &shot->rgb[(std::size_t(y) * shot->width + x) * 3];
                    if (std::abs(p[0] - 32) <= 6 && std::abs(p[1] - 80) <= 6 && std::abs(p[2] - 192) <= 6) {
                        sumX += x;
                        sumY += y;
                        ++n;
                    }
                }
            }
            if (n < 20000) return false;
            centre = std::make_pair(int(sumX / n), int(sumY / n));
            return true;
        },
        left()));
    const std::string x = std::to_string(centre->first), y = std::to_string(centre->second);
    // Press in the band, move the window, let go; then click the button.
    runCommand({"xdotool", "mousemove", x, y, "mousedown", "1"});
    runCommand({"xdotool", "mousemove", std::to_string(centre->first + 40), std::to_string(centre->second + 30)});
    runCommand({"xdotool", "mousemove", std::to_string(centre->first + 80), std::to_string(centre->second + 60)});
    runCommand({"xdotool", "mouseup", "1"});
    runCommand({"xdotool", "mousemove", "--window", id, "600", "600", "click", "1"});
    const Json report = awaitReport();
    EXPECT_EQ(report.value("seen", Json()), Json::array({"mousedown:button", "mouseup:button"})) << report.dump();
    EXPECT_EQ(report.value("clicked", false), true) << report.dump();
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, ExportsOfThePackagedPageAreSavedWhereTheUserChooses) {
    // The page exports a data: zip, then a blob: text file, then one more
    // text file that cannot be written; each starts when the one before has
    // finished. The test answers each save panel as a user would, typing
    // the path.
    startShell({{"index.html", shellPage(R"JS(
const exportAs = (href, name) => {
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  document.body.append(a);
  a.click();
};
const text = (value) => URL.createObjectURL(new Blob([value], { type: 'text/plain' }));
let finished = 0;
window.addEventListener('velmora:local-export-finished', () => {
  finished += 1;
  report({ finished });
  if (finished === 1) exportAs(text('hello export'), 'notes.txt');
  if (finished === 2) exportAs(text('never written'), 'unwritable.txt');
});
run(async () => {
  await report({ exporting: true });
  exportAs('data:application/zip;base64,UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==', 'export.zip');
});
)JS")}});
    ASSERT_EQ(awaitReport().value("exporting", false), true);
    const std::string main = awaitWindow(mainWindowTitle());
    ASSERT_FALSE(main.empty());
    // The save panel: the application's other visible window.
    auto answerPanel = [&](const fs::path& destination) {
        const std::string panel = awaitPanel(main);
        ASSERT_FALSE(panel.empty()) << "no save panel. Output:\n" << app_->log();
        focusWindow(panel);
        runCommand({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
        runCommand({"xdotool", "type", "--delay", "10", destination.string()});
        runCommand({"xdotool", "key", "--clearmodifiers", "Return"});
    };
    const fs::path out = temp_ / "exports";
    fs::create_directories(out);

    answerPanel(out / "saved.zip");
    EXPECT_EQ(awaitReport().value("finished", 0), 1);
    EXPECT_EQ(readFile(out / "saved.zip"), std::string("PK\x05\x06") + std::string(18, '\0'));

    answerPanel(out / "saved.txt");
    EXPECT_EQ(awaitReport().value("finished", 0), 2);
    EXPECT_EQ(readFile(out / "saved.txt"), "hello export");

    // Nothing can be written under /proc, not even by root: the failure sheet.
    answerPanel("/proc/velmora-export.txt");
    EXPECT_FALSE(awaitWindow("文件未能导出 / Export failed").empty()) << app_->log();
    EXPECT_FALSE(server_.takeReport(500ms)) << "a failed export sends no finished event";
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

TEST_F(ShellEndToEnd, OnlyTheInterfacesMainFrameGetsAFilePanel) {
    // The left half is the main frame's file input, the right half a
    // sub-frame's (each a label covering its half).
    const std::string half =
        "<input type=file id=f style='display:none'><label for=f "
        "style='position:absolute;top:0;bottom:0;left:0;right:0;display:block'>choose</label>";
    startShell({{"index.html", replaceAll(shellPage(R"JS(
const sub = frame({ srcdoc: `<body style="margin:0">@HALF@</body>` });
sub.style.cssText = 'position:fixed;top:0;right:0;width:50%;height:100%;border:0';
)JS" + std::string(kReportLoaded),
                                                    half, "position:fixed;top:0;bottom:0;left:0;width:50%"),
                                          "@HALF@", half)}});
    awaitReport();
    const std::string id = awaitWindow(mainWindowTitle());
    ASSERT_FALSE(id.empty());
    ASSERT_GT(awaitPageColour(200000), 200000u);
    auto windows = [&] {
        const std::string out = runCommand({"xdotool", "search", "--onlyvisible", "--class", "velmora-desktop"});
        return std::count(out.begin(), out.end(), '\n');
    };
    ASSERT_EQ(windows(), 1);

    runCommand({"xdotool", "mousemove", "--window", id, "900", "450", "click", "1"});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(windows(), 1) << "a sub-frame's file input opens nothing";

    runCommand({"xdotool", "mousemove", "--window", id, "300", "450", "click", "1"});
    EXPECT_TRUE(eventually([&] { return windows() == 2; }, left())) << "the main frame's file input opens the panel";
    EXPECT_EQ(app_->stop(), 0) << app_->log();
}

}  // namespace
}  // namespace velmora::e2e
