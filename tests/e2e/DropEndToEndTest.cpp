// Files dropped on the web view, with real drags under the X server: a drag
// source window of another process (velmora-drag-source) offers the files,
// xdotool moves the pointer, and WebKitGTK takes the drop in this process's
// web view, as in the application.
//
// The pointer is the X server's: these tests run one at a time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AppHarness.h"
#include "app/DesktopWebView.h"
#include "base/Bundle.h"
#include "base/Json.h"
#include "platform/linux/GtkWidgets.h"
#include "platform/linux/LinuxShell.h"
#include "platform/linux/LinuxWebView.h"
#include "support/FakeExternalOpener.h"
#include "support/TempDir.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the GLib main loop until `done()` or the time-out (by default what is
// left of the test's hang guard). `done()` is not
// asked again once it has said yes: a probe that looks something up (a window
// search, which fails now and then while other windows come and go) keeps
// what it found.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = hangGuardLeft()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    spinUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

// Runs a command (no shell) while this process keeps answering the X server
// (a drag waits for the drop site's answers); returns its standard output.
std::string runSpinning(const std::vector<std::string>& argv) {
    const SpawnedCommand command = spawnCommand(argv, true);
    if (command.pid < 0) return {};
    std::string out;
    int status = 0;
    bool exited = false;
    spinUntil(
        [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(command.output, buffer, sizeof buffer)) > 0) out.append(buffer, std::size_t(n));
            exited = exited || ::waitpid(command.pid, &status, WNOHANG) == command.pid;
            return exited;
        },
        hangGuardLeft());
    if (!exited) {
        ::kill(command.pid, SIGKILL);
        ::waitpid(command.pid, &status, 0);
    }
    ::close(command.output);
    return out;
}

// Where the windows go: the drag sources at the top left, the web view to
// their right. Screen coordinates.
constexpr int kSourceX = 100, kSourceY = 100;
constexpr int kViewX = 400, kViewWidth = 600, kViewHeight = 400;
constexpr int kOverViewX = kViewX + 300, kOverViewY = 200;

class DropEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
        setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (temp_.path() / "cache").c_str(), 1);
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the display " << std::getenv("DISPLAY");
        std::random_device random;
        title_ = "VelmoraDropTest" + std::to_string(random() % 1000000);

        factory_ = std::make_unique<platform::LinuxWebViewFactory>(VELMORA_WEBEXT_DIR);
        auto configuration = factory_->makeConfiguration();
        view_ = std::shared_ptr<platform::WebView>(factory_->makeWebView(*configuration));
        extras_ = platform::makeLinuxShellWebView(*view_);
        ASSERT_TRUE(extras_);
        webView_ = std::make_unique<app::DesktopWebView>(view_, extras_.get(), opener_, std::nullopt,
                                                         std::vector<std::string>{});
        extras_->setDropHandler([this](std::vector<fs::path> files) {
            dropped_.push_back(files);
            webView_->recordDrop(std::move(files));
        });

        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(window_, title_.c_str());
        gtk_window_set_default_size(window_, kViewWidth, kViewHeight);
        gtk_window_set_child(window_, platform::widgetOfWebView(*view_));
        gtk_window_present(window_);

        // The page takes drops as the interface does.
        int loads = 0;
        view_->setLoadFinishedHandler([&] { ++loads; });
        const fs::path page = temp_.write("web/index.html",
                                          "<!doctype html><body style='margin:0;height:100vh'><script>"
                                          "for (const type of ['dragenter', 'dragover', 'drop'])"
                                          "  document.addEventListener(type, (e) => e.preventDefault());"
                                          "</script></body>");
        view_->loadFile(page, page.parent_path());
        ASSERT_TRUE(spinUntil([&] { return loads == 1; })) << "the page did not load";
        view_->setLoadFinishedHandler(nullptr);

        const std::string id = awaitWindow(title_);
        ASSERT_FALSE(id.empty());
        runSpinning({"xdotool", "windowmove", "--sync", id, std::to_string(kViewX), "0"});
        spinFor(300ms);
    }

    void TearDown() override {
        sources_.clear();
        webView_.reset();
        extras_.reset();
        view_.reset();
        if (window_) gtk_window_destroy(window_);
        spinFor(50ms);
    }

    std::string awaitWindow(const std::string& title) {
        std::string id;
        spinUntil([&] {
            id = firstLine(runSpinning({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
            return !id.empty();
        });
        return id;
    }

    // A drag source offering `files`, placed at the top left of the screen.
    AppProcess& showSource(const std::vector<fs::path>& files) {
        const std::string title = title_ + "Source" + std::to_string(sources_.size());
        std::vector<std::string> arguments{title};
        for (const auto& file : files) arguments.push_back(file.string());
        const fs::path log = temp_.path() / (title + ".log");
        sources_.push_back(std::make_unique<AppProcess>(VELMORA_DRAG_SOURCE, log, std::map<std::string, std::string>{},
                                                        arguments));
        const std::string id = awaitWindow(title);
        EXPECT_FALSE(id.empty()) << sources_.back()->log();
        runSpinning({"xdotool", "windowmove", "--sync", id, "0", "0"});
        spinFor(200ms);
        return *sources_.back();
    }

    // Starts a drag at the source and brings it over the web view, where the
    // web view takes notice of it.
    void dragOverTheView() {
        runSpinning({"xdotool", "mousemove", std::to_string(kSourceX), std::to_string(kSourceY), "mousedown", "1"});
        for (int step = 1; step <= 6; ++step) {
            runSpinning({"xdotool", "mousemove", std::to_string(kSourceX + step * 15), std::to_string(kSourceY)});
            spinFor(30ms);
        }
        for (int x : {kViewX - 50, kViewX + 100, kViewX + 200, kOverViewX}) {
            runSpinning({"xdotool", "mousemove", std::to_string(x), std::to_string(kOverViewY)});
            spinFor(100ms);
        }
        EXPECT_TRUE(spinUntil([&] { return platform::followedDrags(*extras_) == 1; }))
            << "the web view did not see the drag";
    }

    // Ends the drag `source` started: dropped on the web view, or taken away
    // and let go over the source.
    void endDrag(AppProcess& source, bool drop) {
        if (!drop) {
            for (int x : {kViewX - 100, kSourceX + 50, kSourceX}) {
                runSpinning({"xdotool", "mousemove", std::to_string(x), std::to_string(kSourceY)});
                spinFor(100ms);
            }
        } else {
            spinFor(200ms);
        }
        runSpinning({"xdotool", "mouseup", "1"});
        EXPECT_TRUE(spinUntil([&] { return source.log().find("drag-end") != std::string::npos; }))
            << "the drag did not end";
        spinFor(300ms);
    }

    // The test's one bound on its waits, below its ctest TIMEOUT.
    testing::HangGuard guard_{testHangGuard()};
    HangGuardInEffect guardInEffect_{guard_};
    testing::TempDir temp_;
    std::string title_;
    testing::FakeExternalOpener opener_;
    std::unique_ptr<platform::WebViewFactory> factory_;
    std::shared_ptr<platform::WebView> view_;
    std::unique_ptr<platform::ShellWebView> extras_;
    std::unique_ptr<app::DesktopWebView> webView_;
    GtkWindow* window_ = nullptr;
    std::vector<std::vector<fs::path>> dropped_;
    std::vector<std::unique_ptr<AppProcess>> sources_;
};

// A drag that leaves without dropping is forgotten; the next drop, of files
// with the same names from another folder, hands over its own files.
TEST_F(DropEndToEnd, ADropDeliversItsOwnFilesAndNoDragIsFollowedPastItsEnd) {
    const std::vector<fs::path> first = {temp_.write("a/notes.txt", "a"), temp_.write("a/photo.txt", "a")};
    const std::vector<fs::path> second = {temp_.write("b/notes.txt", "b"), temp_.write("b/photo.txt", "b")};

    AppProcess& away = showSource(first);
    dragOverTheView();
    endDrag(away, /*drop=*/false);
    EXPECT_TRUE(dropped_.empty());
    EXPECT_EQ(platform::followedDrags(*extras_), 0u) << "a drag that left is still followed";

    AppProcess& dropping = showSource(second);
    dragOverTheView();
    endDrag(dropping, /*drop=*/true);
    ASSERT_EQ(dropped_.size(), 1u);
    EXPECT_EQ(dropped_[0], second);
    EXPECT_EQ(platform::followedDrags(*extras_), 0u);
    EXPECT_EQ(webView_->takeDroppedFiles({"notes.txt", "photo.txt"}), second);
}

// A file in a folder whose name is not UTF-8 reaches the shell, but cannot be
// described to the page: it is left out, and the answer can still be sent.
TEST_F(DropEndToEnd, AFileFromAFolderNamedInAnotherEncodingIsLeftOut) {
    const fs::path latin1 = temp_.path() / "caf\xe9";
    fs::create_directories(latin1);
    const fs::path odd = latin1 / "menu.txt";
    temp_.write("caf\xe9/menu.txt", "x");
    const fs::path plain = temp_.write("plain/list.txt", "yy");

    AppProcess& source = showSource({odd, plain});
    dragOverTheView();
    endDrag(source, /*drop=*/true);
    ASSERT_EQ(dropped_.size(), 1u);
    EXPECT_EQ(dropped_[0], (std::vector<fs::path>{odd, plain}));

    const auto files = webView_->takeDroppedFiles({"menu.txt", "list.txt"});
    ASSERT_EQ(files.size(), 2u);
    auto previewer = platform::makeLinuxImagePreviewer();
    const Json items = app::DesktopWebView::droppedFileDescriptors(files, *previewer);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].value("path", ""), plain.string());
    EXPECT_TRUE(json::write(Json{{"id", "native-1-1"}, {"ok", true}, {"result", Json{{"items", items}}}}));
}

}  // namespace
}  // namespace velmora::e2e
