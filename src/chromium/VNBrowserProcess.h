// Launching the Chromium process behind the engine runtime.
//
// The runtime asks a launcher for one browser process with a DevTools pipe:
// the child reads commands on its descriptor 3 and writes replies on its
// descriptor 4, runs in a process group of its own (so that its helpers can
// be ended together), writes its output to a log file and dies with this
// process. The real launcher goes through the application's one child-process
// helper; tests may give the runtime a launcher of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/Result.h"
#include "platform/ShellWindow.h"

namespace velmora::chromium {

struct VNBrowserLaunch {
    std::filesystem::path executable;
    // After the program name.
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    // Standard output and error go here (created 0600).
    std::filesystem::path logFile;
};

// A launched browser. Thread-safe.
class VNBrowserProcess {
public:
    virtual ~VNBrowserProcess() = default;
    virtual int processIdentifier() const = 0;
    virtual bool isRunning() const = 0;
    // SIGKILL to every process of the browser's group.
    virtual void killGroup() = 0;
    // Waits (real time) until the browser process has ended and was reaped.
    virtual bool waitUntilExit(double timeoutSeconds) = 0;
};

struct VNLaunchedBrowser {
    std::shared_ptr<VNBrowserProcess> process;
    files::UniqueFd commandFd;  // write end: the child's descriptor 3
    files::UniqueFd replyFd;    // read end: the child's descriptor 4
};

using VNBrowserLauncher = std::function<Result<VNLaunchedBrowser>(const VNBrowserLaunch&)>;

// Launches through the child-process helper.
Result<VNLaunchedBrowser> launchBrowserProcess(const VNBrowserLaunch& launch);

// The screen Chromium reports: Chromium's one screen, as large as the
// monitor the application's window is on, with the area windows may take
// (the monitor's work area: without the desktop's panels) as the insets from
// its edges. Chromium's screen starts at 0,0 whatever the monitor's place on
// the desktop. Until the window is on a monitor, a common desktop's screen.
struct VNScreen {
    int width = 1920;
    int height = 1080;
    int insetLeft = 0;
    int insetTop = 0;
    int insetRight = 0;
    int insetBottom = 0;

    // The monitor's frame and work area in the desktop's coordinates (points);
    // a work area that reaches outside the monitor is cut to it, and one with
    // nothing left (or a monitor with no size) leaves the whole monitor.
    static VNScreen of(const platform::Screen& monitor);
    // Inside the work area, from its top left.
    int workLeft() const { return insetLeft; }
    int workTop() const { return insetTop; }
    // "--screen-info" of headless Chromium.
    std::string argument() const;
    // The parameters of Emulation.updateScreen for the screen `screenId`.
    Json update(const std::string& screenId) const;
    bool operator==(const VNScreen&) const = default;
};

// The arguments the runtime starts Chromium with; with `userAgent`, pages,
// frames, workers and Chromium's own requests send it. They name no proxy:
// Chromium follows the desktop's proxy settings itself, as a Chromium a
// person starts does (GNOME's settings where the desktop is GNOME's or a
// relative's, KDE's "kioslaverc" on KDE, the environment's variables
// elsewhere; manual proxies, automatic configuration scripts and their
// bypass lists alike). They let the runtime load its own extension over the
// pipe, keep pages from seeing that Chromium is driven by a program, refuse
// every permission a page asks for without a prompt and keep Chromium from
// any traffic of its own.
// Chromium starts with `screen` (VNScreen).
std::vector<std::string> chromiumArguments(const std::filesystem::path& sessionFolder, bool runningAsRoot,
                                           const std::string& userAgent = {}, const VNScreen& screen = {});

// The preferences (a JSON text) Chromium finds at its start in the profile
// every context of the runtime derives from ("Default/Preferences" in the
// session folder): those that keep Chromium from requests of its own after
// a page failed, for which it has no switch.
std::string chromiumPreferences();

// The user agent of this Chromium with a window, as its "--version" tells
// it: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)
// Chrome/<major>.0.0.0 Safari/537.36" (a headless Chromium says
// "HeadlessChrome", which websites refuse as a robot). Empty when the
// program gives no Chromium version. Runs the program: not on the main thread.
std::string windowedUserAgent(const std::filesystem::path& chromium);

// The client hints of this Chromium with a window (the user agent metadata
// of Emulation.setUserAgentOverride): a Chromium started with another user
// agent, as the runtime starts it, reports none of its high-entropy values.
// `brands` are the brands Chromium itself gives pages (the engine's and the
// made-up one; invalid entries are dropped), `fullVersion` its version
// ("156.0.8078.149"); the architecture and bitness are those of the machine
// this program was built for.
Json windowedUserAgentMetadata(const Json& brands, const std::string& fullVersion);

// This process's environment for the browser, with `noOpFolder` first on
// PATH (it holds an "xdg-open" that does nothing, so no page can reach a
// desktop application through it).
std::vector<std::pair<std::string, std::string>> chromiumEnvironment(const std::filesystem::path& noOpFolder);

}  // namespace velmora::chromium
