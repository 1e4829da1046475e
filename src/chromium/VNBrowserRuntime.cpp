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
#include "base/SystemLog.h"
#include "base/Uuid.h"
#include "chromium/VNBrowserView.h"
#include "chromium/VNPagePolicy.h"
#include "chromium/VNSessionFolders.h"

namespace velmora::chromium {

namespace {

// The code field keeps the errno and the message gains its text: EACCES with "The session folder
// could not be made" reads "The session folder could not be made: Permission denied".
VNChromiumError posixError(int error, const char* what) {
    return VNChromiumError{"POSIX", error, std::string(what) + ": " + std::strerror(error)};
}

// Links resolved as far as the path exists, and no trailing "/": a root
// named "/x/profiles/" before it existed is the same root as "/x/profiles"
// once it does.
std::filesystem::path resolved(const std::filesystem::path& path) {
    // The ".." parts are folded as text before links are followed, so "/x/link/../p" means "/x/p"
    // wherever the link leads. If nothing can be resolved, the path goes on as given.
    auto found = files::resolvedPath(path.lexically_normal());
    return files::standardPath(found ? *found : path);
}

// The configured folder wins, then TMPDIR, then /tmp. A relative TMPDIR is passed over, because
// its meaning would depend on the working directory.
std::filesystem::path temporaryFolderOf(const std::filesystem::path& configured) {
    if (!configured.empty()) return configured;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

// An empty result means that no configuration folder is known; startWithProfilePath then skips its
// comparison with the folders of other browsers. Relative values of XDG_CONFIG_HOME and HOME count
// as unset.
std::filesystem::path configHomeOf(const std::filesystem::path& configured) {
    if (!configured.empty()) return configured;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
    return {};
}

// The extension that refuses WebSockets (socketRefusalExtension), in a
// folder of the session folder.
bool writeSocketRefusal(const std::filesystem::path& folder) {
    // mkdir fails on an existing folder, so the files only ever go into one made here, open to
    // this user alone. A failure halfway leaves the files written so far; the caller removes the
    // whole session folder.
    if (::mkdir(folder.c_str(), 0700) != 0) return false;
    for (const auto& [name, text] : socketRefusalExtension()) {
        if (!files::writeAtomically(folder / name, text)) return false;
    }
    return true;
}

// Chromium's preferences (chromiumPreferences), where it reads those of the
// profile every context comes from.
bool writePreferences(const std::filesystem::path& session) {
    const auto profile = session / "Default";
    // This has to be done before the launch, since Chromium reads its preferences while it starts.
    if (::mkdir(profile.c_str(), 0700) != 0) return false;
    return files::writeAtomically(profile / "Preferences", chromiumPreferences()).ok();
}

// A program that does nothing, first on the browser's PATH under the name
// the desktop's URL opener has.
bool writeNoOpOpener(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) return false;
    const auto opener = folder / "xdg-open";
    // The "x" makes the open fail if the file exists, so nothing already there is overwritten or
    // followed.
    FILE* file = std::fopen(opener.c_str(), "wx");
    if (!file) return false;
    const bool written = std::fputs("#!/bin/sh\nexit 0\n", file) >= 0;
    // The file is closed even when the write failed, so the descriptor does not leak. The result
    // counts because buffered text may reach the disk only here. The file becomes executable last,
    // once its text is complete.
    const bool closed = std::fclose(file) == 0;
    return written && closed && ::chmod(opener.c_str(), 0700) == 0;
}

}  // namespace

// The runtime has to be owned by a shared_ptr: the callbacks it posts hold weak_from_this(), which
// would be empty for an object owned any other way, and a start would then never be completed.
std::shared_ptr<VNBrowserRuntime> VNBrowserRuntime::create(Environment environment) {
    return std::shared_ptr<VNBrowserRuntime>(new VNBrowserRuntime(std::move(environment)));
}

VNBrowserRuntime::Environment VNBrowserRuntime::defaultEnvironment() {
    Environment environment;
    // Only the presence of the variable counts: an empty value or "0" turns the trace on as well.
    environment.trace = std::getenv("VELMORA_CEF_FIXTURE_TRACE") != nullptr;
    return environment;
}

VNBrowserRuntime::VNBrowserRuntime(Environment environment) : environment_(std::move(environment)) {
    if (!environment_.launcher) environment_.launcher = launchBrowserProcess;
}

// Ends the browser on the calling thread and waits for it. The weak pointers have expired by now,
// so callbacks still queued find no runtime and leave its members alone.
VNBrowserRuntime::~VNBrowserRuntime() { stopBrowserNow(); }

void VNBrowserRuntime::trace(const char* line) const {
    if (!environment_.trace) return;
    std::fprintf(stderr, "[cef-fixture %.3f] %s\n", dispatch::monotonicNow(), line);
}

// The caller owns the counter, so each kind of event has its own limit of five lines. It also
// counts while tracing is off.
void VNBrowserRuntime::traceCounted(int& counter, const char* line) const {
    if (counter >= 5) return;
    ++counter;
    trace(line);
}

int VNBrowserRuntime::browserProcessIdentifier() const {
    // The answer is -1 during the launch too, since browser_ is set only once launched() has the
    // process.
    return browser_ && browser_->process ? browser_->process->processIdentifier() : -1;
}

// Success means only that a launch is under way, or that the engine already runs with this root.
// The outcome comes later on the main queue, through finishStart() or startFailed(). Everything up
// to the posted launch happens on the main thread, and a failure there leaves started_ and
// starting_ as they were.
Result<void, VNChromiumError> VNBrowserRuntime::startWithProfilePath(const std::string& profileRoot) {
    using Fail = Failure<VNChromiumError>;
    if (!dispatch::isMainThread()) return Fail{chromiumError(kStartOffMainThread)};
    const std::filesystem::path raw(profileRoot);
    if (profileRoot.empty() || !raw.is_absolute()) return Fail{chromiumError(kProfileRootRefused)};
    const std::filesystem::path root = resolved(raw);
    // The test runs on the resolved path, so a link that leads into another browser's profile is
    // caught as well.
    bool otherBrowsers = root.string().find("/Google/Chrome") != std::string::npos;
    if (const auto config = configHomeOf(environment_.configHome); !config.empty()) {
        const auto configRoot = resolved(config);
        const auto holds = [&](const char* folder) {
            // Both sides are resolved before they are compared. With the configuration in
            // "/home/u/.config", the roots "/home/u/.config/chromium" and
            // "/home/u/.config/chromium/x" are refused, while "/home/u/.config/velmora" passes.
            return files::isInside(root.string(), (configRoot / folder).string(), files::Inside::belowOrSame);
        };
        otherBrowsers = otherBrowsers || holds("google-chrome") || holds("chromium");
    }
    // Once hasShutdown_ is set, a start is refused here. A failed start, or the loss of Chromium
    // outside a shutdown, does not set it, so those can be followed by a new start.
    if (otherBrowsers || shuttingDown_ || hasShutdown_) return Fail{chromiumError(kProfileRootRefused)};
    if (started_ || starting_) {
        // Asking again for the same root succeeds without a second launch, during the start as
        // well as after it. Another root is refused while this one is in use.
        if (root == rootPath_) return {};
        return Fail{chromiumError(kProfileRootChanged)};
    }
    if (auto failure = files::makeMissingFolders(root)) return Fail{posixError(failure->error, failure->what)};

    struct stat info {};
    // The check for a regular file is needed beside access(), because a folder with search
    // permission passes X_OK too.
    if (::stat(environment_.chromiumPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(environment_.chromiumPath.c_str(), X_OK) != 0) {
        return Fail{chromiumError(kEngineMissing)};
    }

    const auto temporary = temporaryFolderOf(environment_.temporaryFolder);
    auto session = makeSessionFolder(temporary);
    // errno is read here for the failure inside makeSessionFolder, so no other call may come
    // between the two.
    if (!session) return Fail{posixError(errno, "The session folder could not be made")};
    const auto noOp = session->path / "bin";
    if (!writeNoOpOpener(noOp) || !writeSocketRefusal(session->path / kSocketRefusalFolder) ||
        !writePreferences(session->path)) {
        // Removing the whole folder covers whichever of the three steps got only partly done.
        removeSessionFolder(session->path);
        return Fail{chromiumError(kEngineStartFailed)};
    }
    if (!sweptStaleFolders_) {
        // Set before the work is posted, so the sweep runs once for this runtime and not again
        // when a later start follows a loss.
        sweptStaleFolders_ = true;
        dispatch::global(dispatch::QoS::Utility).async([temporary] { removeStaleSessionFolders(temporary); });
    }

    VNBrowserLaunch launch;
    launch.executable = environment_.chromiumPath;
    launch.environment = chromiumEnvironment(noOp);
    launch.logFile = session->path / "chromium.log";

    // These are recorded before the launch is posted, so that a start given up before any process
    // exists can still remove its folder and release its lock.
    rootPath_ = root;
    sessionFolder_ = session->path;
    sessionLock_ = std::move(session->lock);
    shutdownCompletions_.clear();
    starting_ = true;
    // Each start gets its own number, and its callbacks carry it. If start 1 is given up and start
    // 2 begins, a late answer with number 1 no longer matches generation_ and is dropped.
    const std::uint64_t generation = ++generation_;
    trace("Chromium starting");

    // The launch waits for the exec (and for other launches); its end comes
    // back to the main queue. A start given up meanwhile ends what it made.
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    // The screen goes into the launch arguments, so showScreen() has nothing to send while the
    // same screen is asked for.
    chromiumScreen_ = screen_;
    dispatch::global().async([weak, launch, launcher = environment_.launcher, generation, agent = userAgent_,
                              chromium = environment_.chromiumPath, asRoot = ::geteuid() == 0,
                              screen = screen_]() mutable {
        // The version of the program is asked once, off the main thread.
        if (agent.empty()) agent = windowedUserAgent(chromium);
        // The arguments are built here and not with the rest of the launch, because the user agent
        // may only just have become known.
        launch.arguments = chromiumArguments(launch.logFile.parent_path(), asRoot, agent, screen);
        auto outcome = std::make_shared<Result<VNLaunchedBrowser>>(launcher(launch));
        dispatch::main().async([weak, outcome, generation, agent, session = launch.logFile.parent_path()] {
            // The result is taken only if the runtime still exists, still waits for a start, and
            // that start is this one.
            if (auto self = weak.lock(); self && self->starting_ && generation == self->generation_) {
                self->userAgent_ = agent;
                self->launched(generation, outcome);
                return;
            }
            // Without a process nothing is left to do: whatever gave up the start has already
            // removed the session folder through stopBrowser() or the destructor.
            if (!outcome->ok()) return;
            auto process = outcome->value().process;
            dispatch::global().async([process, outcome, session] {
                // The folder is removed again after the process has ended, since a browser that
                // came up late may have written into it after the first removal. The wait is why
                // this runs off the main queue.
                process->killGroup();
                process->waitUntilExit(kCloseTimeoutSeconds);
                removeSessionFolder(session);
            });
        });
    });
    // One limit covers the launch, the version, the extension and the brands. After finishStart(),
    // or once a newer start runs, the check makes the timer do nothing.
    dispatch::main().asyncAfter(kStartTimeoutSeconds, [weak, generation] {
        auto self = weak.lock();
        if (self && self->starting_ && generation == self->generation_) self->startFailed();
    });
    return {};
}

void VNBrowserRuntime::launched(std::uint64_t generation, std::shared_ptr<Result<VNLaunchedBrowser>> outcome) {
    if (!outcome->ok()) return startFailed();
    VNLaunchedBrowser& launched = outcome->value();
    auto browser = std::make_unique<Browser>();
    browser->generation = generation;
    browser->process = launched.process;
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    VNDevToolsPipe::Callbacks callbacks;
    // Both only post to the main queue: `messagesWaiting` comes on the main
    // thread while the pipe reads (a post from there wakes no other thread),
    // `closed` there or on the pipe's writer thread, which must never hold
    // the runtime (its last reference must go on the main thread, which joins
    // that thread).
    callbacks.messagesWaiting = [weak] { postPumpRequest(weak, 0); };
    callbacks.closed = [weak, generation] {
        dispatch::main().async([weak, generation] {
            if (auto self = weak.lock()) self->pipeClosed(generation);
        });
    };
    browser->pipe = VNDevToolsPipe::start(std::move(launched.commandFd), std::move(launched.replyFd),
                                          std::move(callbacks));
    // browser_ is set before the pipe is checked, so that startFailed() finds the process and ends
    // it even when the pipe could not be started.
    browser_ = std::move(browser);
    if (!browser_->pipe) return startFailed();
    browser_->client = std::make_unique<VNDevToolsClient>(*browser_->pipe);
    // No time-out of its own: the start's limit covers the launch and this.
    browser_->client->call(
        "Browser.getVersion", Json::object(), {},
        [weak, generation](VNDevToolsClient::Reply reply) {
            if (auto self = weak.lock()) self->versionAnswered(generation, reply);
        },
        VNDevToolsClient::Options{0, 0});
    acceptPumpDelay(0);
}

void VNBrowserRuntime::versionAnswered(std::uint64_t generation, const VNDevToolsClient::Reply& reply) {
    // Giving up a start also lands here, because letGoOfBrowser() fails the pending calls.
    // starting_ is already false by then, so the failure is not handled twice.
    if (!starting_ || generation != generation_) return;
    if (!reply.ok()) return startFailed();
    const std::string product = json::string(reply.result, "product").value_or("");
    // "Chrome/131.0.6778.85" becomes "131.0.6778.85": the slash is at index 6 and the text is kept
    // from 7 on. A product without a slash is kept whole, and a missing one gives an empty
    // version.
    engineVersion_ = product.substr(product.find('/') == std::string::npos ? 0 : product.find('/') + 1);
    // No page exists before WebSockets are refused; without the refusal
    // there is no engine. No time-out of its own: the start's limit covers
    // it.
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    // enableInIncognito lets the extension act in off-the-record contexts too, where it would
    // otherwise stay off.
    call(
        "Extensions.loadUnpacked",
        Json{{"path", (sessionFolder_ / kSocketRefusalFolder).string()}, {"enableInIncognito", true}}, {},
        [weak, generation](VNDevToolsClient::Reply reply) {
            auto self = weak.lock();
            if (!self || !self->starting_ || generation != self->generation_) return;
            if (!reply.ok()) {
                systemLog(LogLevel::Error, "The agent browser did not start: Chromium could not load the extension "
                                           "that refuses WebSockets (" + reply.errorMessage + ")");
                return self->startFailed();
            }
            // The brands follow from Chromium's version: a restart of the
            // same Chromium keeps those read before.
            const Json& known = self->userAgentMetadata_;
            if (known.is_object() && known.contains("brands") &&
                json::string(known, "fullVersion") == self->engineVersion_) {
                return self->finishStart();
            }
            self->readBrands(generation);
        },
        VNDevToolsClient::Options{0, 0});
}

// The brands Chromium gives pages go into the client hints of every page and
// worker (windowedUserAgentMetadata). Only documents of secure origins see
// them: they are read in one of Chromium's own pages (chrome://, in no
// context of ours), or else in the page it opened at launch once that shows
// chrome://version. Without them the hints keep Chromium's own brands and an
// empty full version list; that is no reason to fail the start.
void VNBrowserRuntime::readBrands(std::uint64_t generation) {
    constexpr VNDevToolsClient::Options kProbe{10.0, 65536};
    constexpr char kOwnPage[] = "chrome://version/";
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    // Every way through the reading that still has its runtime ends here, with an empty array when
    // a step failed, and so goes on to finishStart(). If the start's limit ran out meanwhile, the
    // check drops the late answer.
    auto done = [weak, generation](const Json& brands) {
        auto self = weak.lock();
        if (!self || !self->starting_ || generation != self->generation_) return;
        self->brandsTarget_.clear();
        self->userAgentMetadata_ = windowedUserAgentMetadata(brands, self->engineVersion_);
        self->finishStart();
    };
    // In the session of a page that shows a chrome:// document.
    auto read = [weak, done, kProbe](const std::string& session) {
        auto self = weak.lock();
        if (!self) return;
        self->call(
            "Runtime.evaluate",
            Json{{"expression", "navigator.userAgentData ? navigator.userAgentData.brands : []"}, {"returnByValue", true}},
            session,
            [weak, done, session](VNDevToolsClient::Reply evaluated) {
                auto self = weak.lock();
                if (!self) return;
                // The session was attached for this one question, so it is let go whether or not
                // the answer is good. Nobody waits for the reply.
                self->call("Target.detachFromTarget", Json{{"sessionId", session}}, {});
                const Json* result = evaluated.ok() ? json::object(evaluated.result, "result") : nullptr;
                const Json* value = result ? json::array(*result, "value") : nullptr;
                done(value ? *value : Json::array());
            },
            kProbe);
    };
    call("Target.getTargets", Json::object(), {}, [weak, done, read, kProbe, kOwnPage](VNDevToolsClient::Reply reply) {
        auto self = weak.lock();
        if (!self) return;
        std::string own;
        std::string launchPage;
        if (const Json* infos = reply.ok() ? json::array(reply.result, "targetInfos") : nullptr) {
            for (const Json& info : *infos) {
                if (!info.is_object()) continue;
                const std::string id = json::string(info, "targetId").value_or("");
                if (own.empty() && json::string(info, "url").value_or("").rfind("chrome://", 0) == 0) own = id;
                if (launchPage.empty() && json::string(info, "type") == "page") launchPage = id;
            }
        }
        const std::string target = own.empty() ? launchPage : own;
        if (target.empty()) return done(Json::array());
        self->brandsTarget_ = target;
        // With flatten, the session's messages travel over the same pipe and are told apart by
        // their session id, which is why call() takes one.
        self->call("Target.attachToTarget", Json{{"targetId", target}, {"flatten", true}}, {},
                   [weak, done, read, kProbe, kOwnPage, navigate = own.empty()](VNDevToolsClient::Reply attached) {
                       auto self = weak.lock();
                       if (!self) return;
                       const std::string session =
                           attached.ok() ? json::string(attached.result, "sessionId").value_or("") : "";
                       if (session.empty()) return done(Json::array());
                       if (!navigate) return read(session);
                       // The reply to the navigation is not looked at: if it failed, the page is
                       // read all the same, and at worst the hints go without brands.
                       self->call("Page.navigate", Json{{"url", kOwnPage}}, session,
                                  [read, session](VNDevToolsClient::Reply) { read(session); }, kProbe);
                   },
                   kProbe);
    }, kProbe);
}

void VNBrowserRuntime::finishStart() {
    // From here on the loss of Chromium counts as the end of a running engine: browserLost() no
    // longer takes it for a failed start, and the start's timer finds nothing to do.
    starting_ = false;
    started_ = true;
    trace("Chromium started");
    // This and the interception below are sent before the views hear of the engine and before
    // contexts are requested, so that Chromium has both orders ahead of any page the views ask
    // for.
    call("Target.setDiscoverTargets", Json{{"discover", true}}, {});
    attachChildren({});
    // Documents are also held at the browser's own level. With that, Chromium
    // keeps a new window's first navigation until its target runs; without
    // it a paused popup opened by a link still sends its first request.
    // Their sign-in challenges come here too (and only here: the sessions'
    // own interception leaves them to Chromium).
    call("Fetch.enable",
         Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"resourceType", "Document"},
                                             {"requestStage", "Request"}}})},
              {"handleAuthRequests", true}},
         {});
    for (const auto& view : views_) view->engineStarted(engineVersion_);
    // Contexts asked for while Chromium started.
    auto waiting = contexts_;
    for (const auto& context : waiting) {
        if (context->state == VNBrowserContext::State::Creating && context->id.empty()) requestContext(context);
    }
    acceptPumpDelay(0);
}

void VNBrowserRuntime::startFailed() {
    trace("Chromium did not start");
    starting_ = false;
    // views_ is emptied before the views are told, so a view that reports back through
    // browserClosed() is no longer found, and the loop's own set stays unchanged.
    auto snapshot = views_;
    views_.clear();
    for (const auto& view : snapshot) view->loseEngine(chromiumError(kEngineStartFailed).message);
    stopBrowser(false, nullptr);
}

// Views may be made while Chromium is still starting; finishStart() then tells them when the
// engine is there. A failure leaves no view behind in views_.
Result<std::shared_ptr<VNBrowserEngineView>, VNChromiumError> VNBrowserRuntime::createBrowser(
    platform::BrowserSurfaceHost& parent, platform::Rect frame, const std::string& profilePath,
    VNBrowserEngineView::StateHandler stateHandler) {
    using Fail = Failure<VNChromiumError>;
    const std::filesystem::path raw(profilePath);
    if (!dispatch::isMainThread() || !(started_ || starting_) || shuttingDown_ || !raw.is_absolute()) {
        return Fail{chromiumError(kBrowserCreationRefused)};
    }
    const std::filesystem::path path = resolved(raw);
    // Both paths have their links resolved, so a link inside the root that leads out of it is
    // refused. Folders are made only after this check.
    if (!files::isInside(path.string(), rootPath_.string())) return Fail{chromiumError(kBrowserCreationRefused)};
    if (auto failure = files::makeMissingFolders(path)) return Fail{posixError(failure->error, failure->what)};

    auto view = std::make_shared<VNBrowserView>(weak_from_this(), parent.makeSurface(frame), path.string(),
                                                engineVersion_);
    view->setStateHandler(std::move(stateHandler));
    views_.insert(view);
    auto created = view->createBrowser();
    if (!created) {
        // The view is taken out before it is closed, so that a report from close() does not count
        // as the end of a registered view.
        views_.erase(view);
        view->close();
        return Fail{created.error()};
    }
    return std::shared_ptr<VNBrowserEngineView>(view);
}

// The completion runs on the main thread: at once if nothing runs, otherwise after the process has
// ended and its folder has been removed. Calls made during a shutdown join the one under way.
void VNBrowserRuntime::shutdownWithCompletion(std::function<void()> completion) {
    if (!dispatch::isMainThread()) {
        std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
        dispatch::main().async([weak, completion = std::move(completion)]() mutable {
            if (auto self = weak.lock()) {
                self->shutdownWithCompletion(std::move(completion));
            } else if (completion) {
                // With the runtime gone there is nothing to shut down, but the caller still waits
                // for its answer.
                completion();
            }
        });
        return;
    }
    if (shuttingDown_) {
        if (completion) shutdownCompletions_.push_back(std::move(completion));
        return;
    }
    if (!started_ && !starting_) {
        if (completion) completion();
        return;
    }
    if (completion) shutdownCompletions_.push_back(std::move(completion));
    shuttingDown_ = true;
    if (starting_) {
        // Given up: its views were waiting for it and end at once.
        starting_ = false;
        hasShutdown_ = true;
        disarmPump();
        std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
        // The browser is let go before the views close. When the last view then reports back, the
        // finishShutdown() it posts does nothing, because started_ is false; completeShutdown()
        // comes from this callback alone.
        stopBrowser(false, [weak] {
            if (auto self = weak.lock()) self->completeShutdown();
        });
        auto snapshot = views_;
        for (const auto& view : snapshot) view->close();
        return;
    }
    // A closing view may take itself out of views_ through browserClosed(), so the loop needs a
    // copy.
    auto snapshot = views_;
    for (const auto& view : snapshot) view->close();
    // If views are still closing, the last one brings about finishShutdown() from browserClosed().
    if (views_.empty()) finishShutdown();
}

void VNBrowserRuntime::browserClosed(VNBrowserView& view) {
    // Keeps the view alive until this method returns: views_ may hold the last other reference,
    // and the argument is still used after it has been erased.
    std::shared_ptr<VNBrowserView> held;
    for (const auto& candidate : views_) {
        if (candidate.get() == &view) held = candidate;
    }
    if (!held) return;
    views_.erase(held);
    if (!view.targetId().empty()) {
        // The entry goes only if it still leads to this view; a target id registered to another
        // view by now stays.
        if (auto found = targets_.find(view.targetId()); found != targets_.end() && found->second.lock() == held) {
            targets_.erase(found);
        }
    }
    disposeContextIfUnused(view.context());
    if (shuttingDown_ && views_.empty()) {
        std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
        // Posted, so the view that is reporting its end can return first. If
        // shutdownWithCompletion() has already finished the shutdown, the posted call stops at the
        // check of started_.
        dispatch::main().async([weak] {
            if (auto self = weak.lock()) self->finishShutdown();
        });
    }
}

void VNBrowserRuntime::finishShutdown() {
    if (!started_ || !views_.empty()) return;
    started_ = false;
    hasShutdown_ = true;
    disarmPump();
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    stopBrowser(true, [weak] {
        if (auto self = weak.lock()) self->completeShutdown();
    });
}

void VNBrowserRuntime::completeShutdown() {
    // The list is taken and shuttingDown_ cleared before anything is called. A completion that
    // asks for another shutdown is therefore answered at once instead of being added to the list
    // being walked.
    auto completions = std::move(shutdownCompletions_);
    shutdownCompletions_.clear();
    shuttingDown_ = false;
    trace("Chromium shut down");
    for (auto& completion : completions) completion();
}

void VNBrowserRuntime::showScreen(const VNScreen& screen, const std::string& sessionId, std::function<void()> done) {
    // Kept even when no browser runs, so the next start launches with this screen. done is called
    // on each path, also when the update fails.
    screen_ = screen;
    if (!browserRunning() || chromiumScreen_ == screen) return done();
    // Views that ask meanwhile find it asked for.
    chromiumScreen_ = screen;
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    const std::uint64_t generation = browser_->generation;
    // Forgetting the screen lets the next request try again. The generation check keeps a late
    // failure of an earlier browser from clearing what is known of the present one.
    auto failed = [weak, generation] {
        auto self = weak.lock();
        if (self && self->browser_ && self->browser_->generation == generation) self->chromiumScreen_.reset();
    };
    call("Emulation.getScreenInfos", Json::object(), sessionId,
         [weak, screen, sessionId, done, failed](VNDevToolsClient::Reply reply) {
             auto self = weak.lock();
             const Json* screens = reply.ok() ? json::array(reply.result, "screenInfos") : nullptr;
             std::string screenId;
             for (const Json& info : screens ? *screens : Json::array()) {
                 if (info.is_object() && json::boolean(info, "isPrimary") == true) {
                     screenId = json::string(info, "id").value_or("");
                 }
             }
             if (!self || screenId.empty()) {
                 failed();
                 return done();
             }
             self->call("Emulation.updateScreen", screen.update(screenId), sessionId,
                        [done, failed](VNDevToolsClient::Reply updated) {
                            if (!updated.ok()) failed();
                            done();
                        }, kSetUpStep);
         }, kSetUpStep);
}

// Clears what belongs to one browser process. The screen, the user agent, the version and the
// client hints stay, for use by a later start.
void VNBrowserRuntime::forgetBrowserState() {
    // A pump shot asked for the browser that goes ends with it: left pending,
    // its deadline would keep the next browser's pump from ever running.
    disarmPump();
    brandsTarget_.clear();
    sessions_.clear();
    targets_.clear();
    parkedTargets_.clear();
    targetsRequested_ = 0;
    workerSessions_.clear();
    unattachedWorkers_.clear();
    rescuedWorkers_.clear();
    holds_.clear();
    ending_.clear();
    popups_.clear();
    contexts_.clear();
}

// The quick half of stopping: it detaches everything from the runtime and hands it over, so
// endBrowser() can wait without touching the runtime. Before the launch has finished there is no
// browser, and only the lock and the folder are passed on.
VNBrowserRuntime::BrowserRemains VNBrowserRuntime::letGoOfBrowser(bool graceful) {
    BrowserRemains remains;
    forgetBrowserState();
    if (browser_) {
        // browser_ is empty before the pending calls are failed, so a completion that makes a new
        // call gets a Closed reply from call() and does not reach the client being taken down.
        std::unique_ptr<Browser> browser = std::move(browser_);
        if (graceful && browser->client && browser->pipe && !browser->pipe->isClosed()) {
            browser->client->call("Browser.close", Json::object(), {});
            remains.closeAsked = true;
        }
        if (browser->client) browser->client->failAll(VNDevToolsClient::Reply::Status::Closed);
        // The client refers to the pipe: it goes first, here.
        browser->client.reset();
        remains.process = std::move(browser->process);
        remains.pipe = std::move(browser->pipe);
    }
    remains.lock = std::move(sessionLock_);
    remains.session = std::move(sessionFolder_);
    sessionFolder_.clear();
    return remains;
}

void VNBrowserRuntime::endBrowser(BrowserRemains& remains) {
    if (remains.process) {
        // Only a browser that was asked to close gets time to do so. In the worst case this wait
        // and the one after the kill both run to kCloseTimeoutSeconds.
        if (remains.closeAsked) remains.process->waitUntilExit(kCloseTimeoutSeconds);
        // Whatever is left of the browser's helpers goes with its group.
        remains.process->killGroup();
        remains.process->waitUntilExit(kCloseTimeoutSeconds);
    }
    // The pipe stays open until here because a Browser.close may still have to go through it. The
    // folder goes only after the process, and the lock last, so it is held for as long as the
    // folder exists.
    if (remains.pipe) remains.pipe->close();
    remains.pipe.reset();
    removeSessionFolder(remains.session);
    remains.lock = files::UniqueFd();
}

// The runtime is free of the browser when this returns, although the process may still be ending
// in the background. The posted work holds no reference to the runtime.
void VNBrowserRuntime::stopBrowser(bool graceful, std::function<void()> done) {
    auto remains = std::make_shared<BrowserRemains>(letGoOfBrowser(graceful));
    dispatch::global().async([remains, done = std::move(done)]() mutable {
        endBrowser(*remains);
        if (done) dispatch::main().async(std::move(done));
    });
}

void VNBrowserRuntime::stopBrowserNow() {
    auto remains = letGoOfBrowser(false);
    endBrowser(remains);
}

void VNBrowserRuntime::pipeClosed(std::uint64_t generation) {
    // A browser that was let go on purpose is no longer in browser_, so the closing of its pipe is
    // not mistaken for a loss.
    if (!browser_ || browser_->generation != generation) return;
    browserLost();
}

// Chromium went away by itself (killed, crashed) or while it started.
void VNBrowserRuntime::browserLost() {
    if (starting_) return startFailed();
    trace("Chromium went away");
    const bool wasShuttingDown = shuttingDown_;
    started_ = false;
    shuttingDown_ = false;
    disarmPump();
    // The views first: their agents hear of the loss before the pending
    // calls fail.
    auto snapshot = views_;
    views_.clear();
    for (const auto& view : snapshot) view->loseEngine("Chromium ended");
    if (!wasShuttingDown) {
        stopBrowser(false, nullptr);
        return;
    }
    hasShutdown_ = true;
    // Set again until the process is cleaned up, so that shutdown calls arriving meanwhile wait in
    // the list and are answered together by completeShutdown().
    shuttingDown_ = true;
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    stopBrowser(false, [weak] {
        if (auto self = weak.lock()) self->completeShutdown();
    });
}

// A script is read again only when its file has changed. Callers share the cached object, and one
// already handed out stays valid when a newer one replaces it.
std::shared_ptr<const VNBrowserRuntime::PageScript> VNBrowserRuntime::resourceScript(const std::string& name) {
    // The scripts are small; anything larger is not one of ours.
    constexpr std::size_t kMaxScriptBytes = 8u << 20;
    const auto path = environment_.resourceFolder / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        scripts_.erase(name);
        return nullptr;
    }
    // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005. Two writes within the
    // same second can thus still be told apart.
    const std::int64_t modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // This makes an empty entry for a new name, which is why a failed read below has to erase it.
    auto& cached = scripts_[name];
    if (!cached.script || cached.device != info.st_dev || cached.inode != info.st_ino ||
        cached.size != static_cast<std::uint64_t>(info.st_size) || cached.modifiedNanos != modified) {
        auto read = files::readBounded(path, kMaxScriptBytes);
        // The script becomes the beginning of a call, already escaped for JSON: the text
        // function(a){} gives (function(a){})( and what follows has to supply the arguments and
        // the closing parenthesis.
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
            // Answered through the main queue, so the completion does not run before this call has
            // returned, even with no browser. The id 0 tells the caller that nothing was sent.
            dispatch::main().async([completion = std::move(completion)] {
                completion(VNDevToolsClient::Reply{VNDevToolsClient::Reply::Status::Closed, {}, {}});
            });
        }
        return 0;
    }
    return browser_->client->callWritten(method, paramsJSON, sessionId, std::move(completion), options);
}

// The same contract as callWritten(), for parameters that are not yet JSON text: without a browser
// the completion gets a Closed reply later on the main queue, and the result is 0.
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
