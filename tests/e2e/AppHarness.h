// Runs the real application (or the echo shell, a test tool) from a copy of
// the built bundle whose web folder holds a test page, and collects what the
// page reports over HTTP.
//
// Shared by the end-to-end tests and the whole-process benchmarks. Needs an X
// display (DISPLAY) for the application; everything else is plain POSIX.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.h"
#include "support/TempDir.h"
#include "support/WaitBound.h"

namespace httplib {
class Server;
}

namespace velmora::e2e {

// The executables of the built bundle. The application is the product; the
// echo shell (tests/e2e/EchoShellMain.cpp) is a test tool with the bare bridge
// transport that answers every call with the sender it saw.
inline constexpr char kApplication[] = "velmora-desktop";
inline constexpr char kEchoShell[] = "velmora-echo-shell";

// The test bundle's folder inside a test's temporary folder.
inline constexpr char kTestBundle[] = "VelmoraDesktop.app";

// The bound on a wait for the application (a window, a report, paint, its
// quitting) outside a test that has a hang guard (a benchmark).
using testing::kWaitBound;
// A test's one bound on all it waits for together (testing::HangGuard): below
// its ctest TIMEOUT (VELMORA_TEST_TIMEOUT_SECONDS, which velmora_gtest sets),
// with room for the quit and the clean-up after it, so that the test, not
// ctest, ends a hang and says what it was waiting for. Run by hand (no
// TIMEOUT): 200 s.
std::chrono::seconds testHangGuard();
// While it lives, `guard` is the running test's hang guard: the waits below
// that are given no bound take what is left of it (hangGuardLeft()).
class HangGuardInEffect {
public:
    explicit HangGuardInEffect(const testing::HangGuard& guard);
    ~HangGuardInEffect();
    HangGuardInEffect(const HangGuardInEffect&) = delete;
    HangGuardInEffect& operator=(const HangGuardInEffect&) = delete;
};
// What is left of the running test's hang guard; kWaitBound when none is in
// effect.
std::chrono::milliseconds hangGuardLeft();

// Copies the built bundle (links kept as links) to `temp` / kTestBundle with
// only the executable named `executable` (kApplication or kEchoShell), and
// replaces Resources/web with `webFiles` (relative path -> content). Further
// files go anywhere in the bundle through `otherFiles` (paths relative to the
// bundle). Returns the copied executable.
std::filesystem::path makeTestBundle(const testing::TempDir& temp, const std::map<std::string, std::string>& webFiles,
                                     const std::map<std::string, std::string>& otherFiles = {},
                                     const std::string& executable = kApplication);

// The variables that give the application a home of its own at `home` (made
// here: WebKitGTK crashes when $HOME does not exist), with its data, cache
// and config folders inside, so that tests can run side by side.
std::map<std::string, std::string> isolatedHome(const std::filesystem::path& home);

// An HTTP server on 127.0.0.1 (a free port) that serves fixed pages and keeps
// every JSON body posted to /report.
class ReportServer {
public:
    ReportServer();
    ~ReportServer();
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Serves `html` at `path` ("/frame"), to any origin (a page may fetch
    // it: a 404 until then).
    void addPage(const std::string& path, std::string html);
    // The next report not yet taken, waiting at most `timeout`.
    std::optional<Json> takeReport(std::chrono::milliseconds timeout);
    // The last JSON body posted to /progress (what the page said it was
    // waiting for), as text; empty when none came.
    std::string lastProgress();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> reports_;
    std::string progress_;
    std::map<std::string, std::string> pages_;
};

// The application in its own process group, its output in a log file. The
// destructor stops it (SIGTERM, then SIGKILL for the whole group); it dies
// with the test process.
class AppProcess {
public:
    // `environment` is added to (and overrides) the test's own environment;
    // `arguments` follow the program name.
    AppProcess(const std::filesystem::path& executable, const std::filesystem::path& logFile,
               const std::map<std::string, std::string>& environment = {},
               const std::vector<std::string>& arguments = {});
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    bool running();
    // "running", or how it ended: "exited with status N" or "ended by signal
    // N (name)".
    std::string state();
    // SIGKILL to the application alone, as a crash would end it; what it
    // started is left to fend for itself (stop() still clears the group).
    void crash();
    // Asks it to quit (SIGTERM, as the session manager asks) without waiting.
    void requestQuit();
    // Asks it to quit and waits at most `timeout`; then kills what is left.
    // Returns the exit status when it quit by itself, else nullopt.
    std::optional<int> stop(std::chrono::milliseconds timeout = hangGuardLeft());
    std::string log() const;
    // The threads' stacks of every process of its group that still runs (the
    // application first, then the helpers it started), from gdb: what a test
    // that waited in vain shows, so that a hang says where it hangs. All of
    // it within `budget`, which must fit in what the hang guard leaves after
    // its waits (testHangGuard()), or ctest ends the test before it reports:
    // processes left when it is spent, and Chromium's (whose symbols take gdb
    // minutes to read on a busy machine), are only named.
    std::string stacks(std::chrono::seconds budget = std::chrono::seconds(20)) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string ending_;
    std::filesystem::path logFile_;
};

// An RGB image of the whole X screen, taken with ImageMagick's `import`.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    // Pixels whose channels are each within `tolerance` of 0xRRGGBB.
    std::size_t count(unsigned colour, int tolerance = 6) const;
};
std::optional<Screenshot> captureScreen(const std::filesystem::path& scratchFile);

// Reads a whole file; empty when it cannot.
std::string readFile(const std::filesystem::path& path);

// Polls `probe` every 50 ms until it holds or `timeout` passes; whether it held.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout);

// A command started without a shell: its process and the read end of a
// pipe that is its standard output (its standard error is the null device).
// pid -1 (and no pipe) when it could not start.
struct SpawnedCommand {
    pid_t pid = -1;
    int output = -1;
};
SpawnedCommand spawnCommand(const std::vector<std::string>& argv, bool nonBlockingOutput = false);
// Runs a command (no shell) and returns its standard output.
std::string runCommand(const std::vector<std::string>& argv);
// Gives the X window `id` the keyboard focus and waits until it has it, at
// most `timeout` (xdotool's own wait has no end: a window that never takes
// the focus would hold the test until ctest kills it, with nothing said).
void focusWindow(const std::string& id, std::chrono::milliseconds timeout = hangGuardLeft());
// The X window `id` is transient for (the window it belongs to as a dialog),
// as a decimal id; "" when none.
std::string transientFor(const std::string& id);
// The text up to its first line break.
std::string firstLine(const std::string& text);
// The visible X window titled exactly `title` once it is up; "" when none
// came within `timeout`.
std::string awaitVisibleWindow(const std::string& title, std::chrono::milliseconds timeout = hangGuardLeft());
// The application's visible X windows other than `main` (each panel is a
// window of its own).
std::vector<std::string> otherAppWindows(const std::string& main);
// The application's one other visible window than `main` (a panel) once it is
// up; "" when none came within `timeout`.
std::string awaitPanel(const std::string& main, std::chrono::milliseconds timeout = hangGuardLeft());
// Whether the X window `id` is gone (destroyed or unmapped), waiting for it to
// go at most `timeout`. Asked by its id: a search of the window tree misses
// windows while other windows come and go.
bool awaitWindowGone(const std::string& id, std::chrono::milliseconds timeout);
// Answers the window `id` (a sheet or panel) with `keys` (as xdotool names
// them), then `typed` and Return when given, until it goes (within what is
// left of the test's hang guard); whether it went.
// Keys that reach a window GTK has not made ready yet are lost, a window
// another program brings up takes the focus, and a Return can go to a path
// completion instead of the panel, so the answer (which does the same
// whenever it is given) is given again while the window stays.
bool answerWindow(const std::string& id, const std::vector<std::string>& keys, const std::string& typed = "");
// The application's visible X windows, one "id: title" a line: what a test
// that waited in vain for a window shows.
std::string describeAppWindows();

}  // namespace velmora::e2e
