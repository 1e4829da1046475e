#include "chromium/VNBrowserProcess.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include "base/ChildPipe.h"
#include "base/ChildProcess.h"

namespace velmora::chromium {
namespace {

class ChildBrowserProcess final : public VNBrowserProcess {
public:
    explicit ChildBrowserProcess(std::shared_ptr<ChildProcess> child) : child_(std::move(child)) {}
    int processIdentifier() const override { return child_->processIdentifier(); }
    bool isRunning() const override { return child_->isRunning(); }
    void killGroup() override { child_->kill(); }
    bool waitUntilExit(double timeoutSeconds) override { return child_->waitUntilExit(timeoutSeconds); }

private:
    std::shared_ptr<ChildProcess> child_;
};

// Chromium on its own talks to outside services at every start (updates of
// its components, the time, the accounts of its own sign-in, reports and
// pings): every one is switched off, so that the only requests that leave are
// those of the pages. Its own switches where they exist; the two services
// that ask even so are sent to an address Chromium never connects to (port 9
// is one of the ports it refuses by itself). Chromium reads one
// "--disable-features" only: every feature to switch off goes in this one.
constexpr const char* kNoTrafficOfItsOwn[] = {
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-default-apps",
    "--no-default-browser-check",
    "--no-pings",
    "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter,Translate,"
    "AutofillServerCommunication,CertificateTransparencyComponentUpdater",
    "--component-updater=url-source=http://127.0.0.1:9",
    "--gaia-url=http://127.0.0.1:9",
};

// Chromium's own requests that follow what a page does, which only
// preferences of the profile switch off (no switch or feature does):
// - "alternate_error_pages" ("use a web service to help resolve navigation
//   errors"): an untrusted certificate or a timed-out page sends a
//   captive-portal check (connectivitycheck.gstatic.com), an unknown name
//   DNS probes (google.com, asked of the system's resolver and of 8.8.8.8);
// - "browser.enable_spellchecking": typing into a page's field fetches a
//   spelling dictionary (redirector.gvt1.com), at every start, since the
//   profile is new each time. Pages cannot see spelling marks; the user's
//   typing in a tab goes unmarked.
constexpr const char* kQuietPreferences =
    R"({"alternate_error_pages":{"enabled":false},"browser":{"enable_spellchecking":false}})";

// What a person's Chromium built for this machine reports of it.
struct Machine {
    const char* architecture;
    const char* bitness;
};
constexpr Machine kMachine =
#if defined(__x86_64__)
    {"x86", "64"};
#elif defined(__i386__)
    {"x86", "32"};
#elif defined(__aarch64__)
    {"arm", "64"};
#elif defined(__arm__)
    {"arm", "32"};
#else
    {"", ""};
#endif

Failure<DesktopBridgeError> launchFailure(int error) {
    return fail("CHROMIUM_START_FAILED", "Chromium could not be started (errno " + std::to_string(error) + ").");
}

}  // namespace

VNScreen VNScreen::of(const platform::Screen& monitor) {
    const auto whole = [](double value) { return static_cast<int>(std::lround(value)); };
    VNScreen screen;
    const int left = whole(monitor.frame.x);
    const int top = whole(monitor.frame.y);
    const int right = whole(monitor.frame.x + monitor.frame.width);
    const int bottom = whole(monitor.frame.y + monitor.frame.height);
    if (right <= left || bottom <= top) return screen;
    screen.width = right - left;
    screen.height = bottom - top;
    const int workLeft = std::clamp(whole(monitor.visibleFrame.x), left, right);
    const int workTop = std::clamp(whole(monitor.visibleFrame.y), top, bottom);
    const int workRight = std::clamp(whole(monitor.visibleFrame.x + monitor.visibleFrame.width), left, right);
    const int workBottom = std::clamp(whole(monitor.visibleFrame.y + monitor.visibleFrame.height), top, bottom);
    if (workRight <= workLeft || workBottom <= workTop) return screen;
    screen.insetLeft = workLeft - left;
    screen.insetTop = workTop - top;
    screen.insetRight = right - workRight;
    screen.insetBottom = bottom - workBottom;
    return screen;
}

std::string VNScreen::argument() const {
    std::string info = "--screen-info={0,0 " + std::to_string(width) + "x" + std::to_string(height);
    const std::pair<const char*, int> insets[] = {
        {"workAreaLeft", insetLeft}, {"workAreaTop", insetTop}, {"workAreaRight", insetRight},
        {"workAreaBottom", insetBottom}};
    for (const auto& [name, inset] : insets) {
        if (inset != 0) info += std::string(" ") + name + "=" + std::to_string(inset);
    }
    return info + "}";
}

Json VNScreen::update(const std::string& screenId) const {
    return Json{{"screenId", screenId},
                {"left", 0},
                {"top", 0},
                {"width", width},
                {"height", height},
                {"workAreaInsets", Json{{"top", insetTop}, {"left", insetLeft}, {"bottom", insetBottom},
                                        {"right", insetRight}}}};
}

std::vector<std::string> chromiumArguments(const std::filesystem::path& sessionFolder, bool runningAsRoot,
                                           const std::string& userAgent, const VNScreen& screen) {
    std::vector<std::string> arguments = {
        "--headless",
        "--remote-debugging-pipe",
        "--user-data-dir=" + sessionFolder.string(),
        "--no-first-run",
        // Graphics as a Chromium with a window has them on this desktop:
        // the desktop's GPU through its own driver (ANGLE on OpenGL), and
        // where the driver is a software one (no GPU, as under a virtual
        // display) no WebGL at all, Chromium's blocklist refusing it.
        // Headless Chromium otherwise draws with its built-in software GPU
        // (SwiftShader), whose name WebGL tells every page; without a GPU
        // process at all ("--disable-gpu") it falls back to that GPU too.
        "--enable-gpu",
        "--disable-quic",
        // Pages behind the one on screen (an agent's tabs) run at full speed.
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--password-store=basic",
        "--use-mock-keychain",
        // Driven over a DevTools pipe, Chromium tells pages it is automated
        // (navigator.webdriver true), which a Chromium with a window does
        // not; websites refuse such a browser as a robot. With this it says
        // what a windowed one says, in every page and frame, from its own
        // native code.
        "--disable-blink-features=AutomationControlled",
        // A page that asks for a permission is refused at once, as a person
        // who dismisses every prompt would refuse it; a page that only looks
        // finds what a person's Chromium has before anyone answered.
        "--deny-permission-prompts",
        // So is a page's ask to capture the screen, a window or a tab (a
        // picker there, not a prompt).
        "--auto-reject-capture",
        // The screen of the application's window (see VNScreen; each view
        // brings it up to date, VNBrowserView::applyMetrics); headless
        // Chromium's own is a fixed 800x600.
        screen.argument(),
        // The runtime loads the extension that refuses WebSockets over the
        // pipe (Extensions.loadUnpacked), allowed in private contexts, which
        // a command-line extension never is.
        "--enable-unsafe-extension-debugging",
        // Headless, Chromium finds no pointing device, and pages' media
        // queries say so ("(pointer: none)", "(hover: none)"), which a
        // windowed Chromium with a mouse never does. Blink's own settings,
        // which every renderer reads (pages, frames of any site, new tabs),
        // give it a mouse: pointer types 4 (fine) and hover types 2 (hover),
        // as Chromium numbers them.
        "--blink-settings=primaryPointerType=4,availablePointerTypes=4,primaryHoverType=2,availableHoverTypes=2",
    };
    for (const char* quiet : kNoTrafficOfItsOwn) arguments.emplace_back(quiet);
    // Chromium's sandbox refuses to run as root; everyone else keeps it.
    if (runningAsRoot) arguments.push_back("--no-sandbox");
    if (!userAgent.empty()) arguments.push_back("--user-agent=" + userAgent);
    arguments.push_back("about:blank");
    return arguments;
}

std::string chromiumPreferences() { return kQuietPreferences; }

std::string windowedUserAgent(const std::filesystem::path& chromium) {
    constexpr double kVersionSeconds = 20.0;
    auto output = child_pipe::make();
    if (!output) return {};
    ChildProcess::Options options;
    options.executable = chromium;
    options.arguments = {"--version"};
    options.environment = ChildProcess::currentEnvironment();
    options.descriptors = {{1, output->writeEnd.get()}};
    auto child = ChildProcess::launch(options, nullptr);
    output->writeEnd = files::UniqueFd();
    if (!child) return {};
    std::string text;
    child_pipe::readAll(output->readEnd.get(), text, 4096, kVersionSeconds);
    if (!child.value()->waitUntilExit(kVersionSeconds)) child.value()->kill();
    // "Chromium 156.0.8078.149 ..."
    const auto digits = text.find_first_of("0123456789");
    const auto dot = digits == std::string::npos ? std::string::npos : text.find('.', digits);
    if (text.rfind("Chromium ", 0) != 0 || dot == std::string::npos || dot == digits) return {};
    const std::string major = text.substr(digits, dot - digits);
    if (major.find_first_not_of("0123456789") != std::string::npos) return {};
    return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + major +
           ".0.0.0 Safari/537.36";
}

Json windowedUserAgentMetadata(const Json& brands, const std::string& fullVersion) {
    const std::string major = fullVersion.substr(0, fullVersion.find('.'));
    Json metadata = Json::object();
    Json named = Json::array();
    Json full = Json::array();
    if (brands.is_array()) {
        for (const Json& entry : brands) {
            auto brand = entry.is_object() ? json::string(entry, "brand") : std::nullopt;
            auto version = entry.is_object() ? json::string(entry, "version") : std::nullopt;
            if (!brand || !version || brand->empty() || version->empty()) continue;
            named.push_back(Json{{"brand", *brand}, {"version", *version}});
            // The engine's own brands carry its full version; the others
            // (the made-up one every Chromium adds) their major version
            // followed by zeros.
            const bool engine = !major.empty() && *version == major;
            full.push_back(Json{{"brand", *brand}, {"version", engine ? fullVersion : *version + ".0.0.0"}});
        }
    }
    // Without its brands Chromium puts in its own.
    if (!named.empty()) {
        metadata["brands"] = std::move(named);
        metadata["fullVersionList"] = std::move(full);
    }
    metadata["fullVersion"] = fullVersion;
    metadata["platform"] = "Linux";
    metadata["platformVersion"] = "";
    metadata["architecture"] = kMachine.architecture;
    metadata["model"] = "";
    metadata["mobile"] = false;
    metadata["bitness"] = kMachine.bitness;
    metadata["wow64"] = false;
    metadata["formFactors"] = Json::array({"Desktop"});
    return metadata;
}

std::vector<std::pair<std::string, std::string>> chromiumEnvironment(const std::filesystem::path& noOpFolder) {
    auto environment = ChildProcess::currentEnvironment();
    std::string path;
    std::erase_if(environment, [&path](const auto& variable) {
        if (variable.first != "PATH") return false;
        path = variable.second;
        return true;
    });
    environment.emplace_back("PATH", noOpFolder.string() + (path.empty() ? std::string() : ":" + path));
    return environment;
}

Result<VNLaunchedBrowser> launchBrowserProcess(const VNBrowserLaunch& launch) {
    int error = 0;
    auto commands = child_pipe::make(&error);
    if (!commands) return launchFailure(error);
    auto replies = child_pipe::make(&error);
    if (!replies) return launchFailure(error);
    files::UniqueFd log(::open(launch.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!log.valid()) return launchFailure(errno);

    ChildProcess::Options options;
    options.executable = launch.executable;
    options.arguments = launch.arguments;
    options.environment = launch.environment;
    options.descriptors = {{1, log.get()}, {2, log.get()}, {3, commands->readEnd.get()}, {4, replies->writeEnd.get()}};
    options.newProcessGroup = true;
    options.endGroupWithChild = true;
    // Run as root, Chromium puts its own threads ahead of everything else
    // (nice -8), the application's window included.
    options.noRaisedPriority = true;
    auto child = ChildProcess::launch(options, nullptr);
    if (!child) return launchFailure(child.error().value());

    VNLaunchedBrowser launched;
    launched.process = std::make_shared<ChildBrowserProcess>(std::move(child.value()));
    launched.commandFd = std::move(commands->writeEnd);
    launched.replyFd = std::move(replies->readEnd);
    // Our copies of the child's ends go now, so that its exit closes the pipe.
    return launched;
}

}  // namespace velmora::chromium
