// Start, browser creation, shutdown and the end of the browser process.
#include "chromium/VNBrowserRuntime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "base/Uuid.h"
#include "chromium/VNBrowserView.h"

namespace velmora::chromium {

namespace {

VNChromiumError posixError(int error, const char* what) {
    return VNChromiumError{"POSIX", error, std::string(what) + ": " + std::strerror(error)};
}

// Links resolved as far as the path exists, and no trailing "/": a root
// named "/x/profiles/" before it existed is the same root as "/x/profiles"
// once it does.
std::filesystem::path resolved(const std::filesystem::path& path) {
    auto found = files::resolvedPath(path.lexically_normal());
    return files::standardPath(found ? *found : path);
}

std::filesystem::path temporaryFolderOf(const std::filesystem::path& configured) {
    if (!configured.empty()) return configured;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

std::filesystem::path configHomeOf(const std::filesystem::path& configured) {
    if (!configured.empty()) return configured;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
    return {};
}

// A program that does nothing, first on the browser's PATH under the name
// the desktop's URL opener has.
bool writeNoOpOpener(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) return false;
    const auto opener = folder / "xdg-open";
    FILE* file = std::fopen(opener.c_str(), "wx");
    if (!file) return false;
    const bool written = std::fputs("#!/bin/sh\nexit 0\n", file) >= 0;
    const bool closed = std::fclose(file) == 0;
    return written && closed && ::chmod(opener.c_str(), 0700) == 0;
}

}  // namespace

std::shared_ptr<VNBrowserRuntime> VNBrowserRuntime::create(Environment environment) {
    return std::shared_ptr<VNBrowserRuntime>(new VNBrowserRuntime(std::move(environment)));
}

VNBrowserRuntime::Environment VNBrowserRuntime::defaultEnvironment() {
    Environment environment;
    environment.trace = std::getenv("VELMORA_CEF_FIXTURE_TRACE") != nullptr;
    return environment;
}

VNBrowserRuntime::VNBrowserRuntime(Environment environment) : environment_(std::move(environment)) {
    if (!environment_.launcher) environment_.launcher = launchBrowserProcess;
}

VNBrowserRuntime::~VNBrowserRuntime() {
    stopBrowser(false);
    files::removeTree(sessionFolder_);
}

void VNBrowserRuntime::trace(const char* line) const {
    if (!environment_.trace) return;
    std::fprintf(stderr, "[cef-fixture %.3f] %s\n", dispatch::monotonicNow(), line);
}

void VNBrowserRuntime::traceCounted(int& counter, const char* line) const {
    if (counter >= 5) return;
    ++counter;
    trace(line);
}

int VNBrowserRuntime::browserProcessIdentifier() const {
    return browser_ && browser_->process ? browser_->process->processIdentifier() : -1;
}

Result<void, VNChromiumError> VNBrowserRuntime::startWithProfilePath(const std::string& profileRoot) {
    using Fail = Failure<VNChromiumError>;
    if (!dispatch::isMainThread()) return Fail{chromiumError(kStartOffMainThread)};
    const std::filesystem::path raw(profileRoot);
    if (profileRoot.empty() || !raw.is_absolute()) return Fail{chromiumError(kProfileRootRefused)};
    const std::filesystem::path root = resolved(raw);
    bool otherBrowsers = root.string().find("/Google/Chrome") != std::string::npos;
    if (const auto config = configHomeOf(environment_.configHome); !config.empty()) {
        const auto configRoot = resolved(config);
        const auto holds = [&](const char* folder) {
            return files::isInside(root.string(), (configRoot / folder).string(), files::Inside::belowOrSame);
        };
        otherBrowsers = otherBrowsers || holds("google-chrome") || holds("chromium");
    }
    if (otherBrowsers || shuttingDown_ || hasShutdown_) return Fail{chromiumError(kProfileRootRefused)};
    if (started_) {
        if (root == rootPath_) return {};
        return Fail{chromiumError(kProfileRootChanged)};
    }
    if (auto failure = files::makeMissingFolders(root)) return Fail{posixError(failure->error, failure->what)};

    struct stat info {};
    if (::stat(environment_.chromiumPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(environment_.chromiumPath.c_str(), X_OK) != 0) {
        return Fail{chromiumError(kEngineMissing)};
    }

    const auto session =
        temporaryFolderOf(environment_.temporaryFolder) / ("velmora-browser-session-" + uuid::makeUpperCase());
    if (::mkdir(session.c_str(), 0700) != 0) return Fail{posixError(errno, "The session folder could not be made")};
    // The umask may have taken bits away; the folder is the user's alone either way.
    ::chmod(session.c_str(), 0700);
    auto failStart = [&]() -> Result<void, VNChromiumError> {
        stopBrowser(false);
        files::removeTree(session);
        return Fail{chromiumError(kEngineStartFailed)};
    };
    const auto noOp = session / "bin";
    if (!writeNoOpOpener(noOp)) return failStart();

    VNBrowserLaunch launch;
    launch.executable = environment_.chromiumPath;
    launch.arguments = chromiumArguments(session, ::geteuid() == 0);
    launch.environment = chromiumEnvironment(noOp);
    launch.logFile = session / "chromium.log";
    auto launched = environment_.launcher(launch);
    if (!launched) return failStart();

    auto browser = std::make_unique<Browser>();
    browser->generation = ++generation_;
    browser->process = launched->process;
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    const std::uint64_t generation = browser->generation;
    VNDevToolsPipe::Callbacks callbacks;
    // Both run on the pipe's threads: they only post to the main queue, and
    // never hold the runtime there (its last reference must go on the main
    // thread, which joins these threads).
    callbacks.messagesWaiting = [weak] {
        dispatch::main().async([weak] {
            if (auto self = weak.lock()) self->acceptPumpDelay(0);
        });
    };
    callbacks.closed = [weak, generation] {
        dispatch::main().async([weak, generation] {
            if (auto self = weak.lock()) self->pipeClosed(generation);
        });
    };
    browser->pipe = VNDevToolsPipe::start(std::move(launched->commandFd), std::move(launched->replyFd),
                                          std::move(callbacks));
    if (!browser->pipe) {
        browser_ = std::move(browser);
        return failStart();
    }
    browser->client = std::make_unique<VNDevToolsClient>(*browser->pipe);
    browser_ = std::move(browser);

    auto version = browser_->client->callAndWait("Browser.getVersion", Json::object(), kStartTimeoutSeconds);
    if (!version.ok()) return failStart();
    const std::string product = json::string(version.result, "product").value_or("");
    engineVersion_ = product.substr(product.find('/') == std::string::npos ? 0 : product.find('/') + 1);

    rootPath_ = root;
    sessionFolder_ = session;
    views_.clear();
    shutdownCompletions_.clear();
    started_ = true;
    trace("Chromium started");
    call("Target.setDiscoverTargets", Json{{"discover", true}}, {});
    call("Target.setAutoAttach", Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {});
    // Documents are also held at the browser's own level. With that, Chromium
    // keeps a new window's first navigation until its target runs; without
    // it a paused popup opened by a link still sends its first request.
    call("Fetch.enable",
         Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"resourceType", "Document"},
                                             {"requestStage", "Request"}}})}},
         {});
    acceptPumpDelay(0);
    return {};
}

Result<std::shared_ptr<VNBrowserEngineView>, VNChromiumError> VNBrowserRuntime::createBrowser(
    platform::BrowserSurfaceHost& parent, platform::Rect frame, const std::string& profilePath,
    VNBrowserEngineView::StateHandler stateHandler) {
    using Fail = Failure<VNChromiumError>;
    const std::filesystem::path raw(profilePath);
    if (!dispatch::isMainThread() || !started_ || shuttingDown_ || !raw.is_absolute()) {
        return Fail{chromiumError(kBrowserCreationRefused)};
    }
    const std::filesystem::path path = resolved(raw);
    if (!files::isInside(path.string(), rootPath_.string())) return Fail{chromiumError(kBrowserCreationRefused)};
    if (auto failure = files::makeMissingFolders(path)) return Fail{posixError(failure->error, failure->what)};

    auto view = std::make_shared<VNBrowserView>(weak_from_this(), parent.makeSurface(frame), path.string(),
                                                engineVersion_);
    view->setStateHandler(std::move(stateHandler));
    views_.insert(view);
    auto created = view->createBrowser();
    if (!created) {
        views_.erase(view);
        view->close();
        return Fail{created.error()};
    }
    return std::shared_ptr<VNBrowserEngineView>(view);
}

void VNBrowserRuntime::shutdownWithCompletion(std::function<void()> completion) {
    if (!dispatch::isMainThread()) {
        std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
        dispatch::main().async([weak, completion = std::move(completion)]() mutable {
            if (auto self = weak.lock()) {
                self->shutdownWithCompletion(std::move(completion));
            } else if (completion) {
                completion();
            }
        });
        return;
    }
    if (!started_) {
        if (completion) completion();
        return;
    }
    if (completion) shutdownCompletions_.push_back(std::move(completion));
    if (shuttingDown_) return;
    shuttingDown_ = true;
    auto snapshot = views_;
    for (const auto& view : snapshot) view->close();
    if (views_.empty()) finishShutdown();
}

void VNBrowserRuntime::browserClosed(VNBrowserView& view) {
    std::shared_ptr<VNBrowserView> held;
    for (const auto& candidate : views_) {
        if (candidate.get() == &view) held = candidate;
    }
    if (!held) return;
    views_.erase(held);
    if (!view.targetId().empty()) {
        if (auto found = targets_.find(view.targetId()); found != targets_.end() && found->second.lock() == held) {
            targets_.erase(found);
        }
    }
    disposeContextIfUnused(view.context());
    if (shuttingDown_ && views_.empty()) {
        std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
        dispatch::main().async([weak] {
            if (auto self = weak.lock()) self->finishShutdown();
        });
    }
}

void VNBrowserRuntime::finishShutdown() {
    if (!started_ || !views_.empty()) return;
    started_ = false;
    hasShutdown_ = true;
    pumpDeadline_.reset();
    ++pumpToken_;
    stopBrowser(true);
    files::removeTree(sessionFolder_);
    sessionFolder_.clear();
    auto completions = std::move(shutdownCompletions_);
    shutdownCompletions_.clear();
    shuttingDown_ = false;
    trace("Chromium shut down");
    for (auto& completion : completions) completion();
}

void VNBrowserRuntime::stopBrowser(bool graceful) {
    if (!browser_) return;
    std::unique_ptr<Browser> browser = std::move(browser_);
    if (graceful && browser->client && browser->pipe && !browser->pipe->isClosed()) {
        browser->client->call("Browser.close", Json::object(), {});
        if (browser->process) browser->process->waitUntilExit(kCloseTimeoutSeconds);
    }
    // Whatever is left of the browser's helpers goes with its group.
    if (browser->process) {
        browser->process->killGroup();
        browser->process->waitUntilExit(kCloseTimeoutSeconds);
    }
    if (browser->pipe) browser->pipe->close();
    sessions_.clear();
    targets_.clear();
    parkedTargets_.clear();
    targetsRequested_ = 0;
    workerSessions_.clear();
    popups_.clear();
    contexts_.clear();
    if (browser->client) browser->client->failAll(VNDevToolsClient::Reply::Status::Closed);
}

void VNBrowserRuntime::pipeClosed(std::uint64_t generation) {
    if (!browser_ || browser_->generation != generation) return;
    browserLost();
}

void VNBrowserRuntime::browserLost() {
    trace("Chromium went away");
    const bool wasShuttingDown = shuttingDown_;
    started_ = false;
    pumpDeadline_.reset();
    ++pumpToken_;
    stopBrowser(false);
    auto snapshot = views_;
    for (const auto& view : snapshot) view->browserLost();
    views_.clear();
    files::removeTree(sessionFolder_);
    sessionFolder_.clear();
    if (wasShuttingDown) {
        hasShutdown_ = true;
        shuttingDown_ = false;
        auto completions = std::move(shutdownCompletions_);
        shutdownCompletions_.clear();
        for (auto& completion : completions) completion();
    }
}

std::shared_ptr<const VNBrowserRuntime::PageScript> VNBrowserRuntime::resourceScript(const std::string& name) {
    // The scripts are small; anything larger is not one of ours.
    constexpr std::size_t kMaxScriptBytes = 8u << 20;
    const auto path = environment_.resourceFolder / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        scripts_.erase(name);
        return nullptr;
    }
    const std::int64_t modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    auto& cached = scripts_[name];
    if (!cached.script || cached.device != info.st_dev || cached.inode != info.st_ino ||
        cached.size != static_cast<std::uint64_t>(info.st_size) || cached.modifiedNanos != modified) {
        auto read = files::readBounded(path, kMaxScriptBytes);
        auto head = read ? json::write(Json("(" + *read + ")(")) : std::nullopt;
        if (!read || read->empty() || !head) {
            scripts_.erase(name);
            return nullptr;
        }
        auto script = std::make_shared<PageScript>();
        script->text = std::move(*read);
        // Without the quotes around the JSON string.
        script->callHead = head->substr(1, head->size() - 2);
        cached = CachedScript{info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size), modified,
                              std::move(script)};
    }
    return cached.script;
}

std::int64_t VNBrowserRuntime::callWritten(std::string_view method, std::string_view paramsJSON,
                                           const std::string& sessionId, VNDevToolsClient::Completion completion,
                                           VNDevToolsClient::Options options) {
    if (!browser_ || !browser_->client) {
        if (completion) {
            dispatch::main().async([completion = std::move(completion)] {
                completion(VNDevToolsClient::Reply{VNDevToolsClient::Reply::Status::Closed, {}, {}});
            });
        }
        return 0;
    }
    return browser_->client->callWritten(method, paramsJSON, sessionId, std::move(completion), options);
}

std::int64_t VNBrowserRuntime::call(std::string_view method, Json params, const std::string& sessionId,
                                    VNDevToolsClient::Completion completion, VNDevToolsClient::Options options) {
    if (!browser_ || !browser_->client) {
        if (completion) {
            dispatch::main().async([completion = std::move(completion)] {
                completion(VNDevToolsClient::Reply{VNDevToolsClient::Reply::Status::Closed, {}, {}});
            });
        }
        return 0;
    }
    return browser_->client->call(method, std::move(params), sessionId, std::move(completion), options);
}

}  // namespace velmora::chromium
