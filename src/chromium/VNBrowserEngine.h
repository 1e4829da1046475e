// The browser engine as the agent browser sees it: one engine per process
// (`VNBrowserEngine`, implemented by `VNBrowserRuntime`) that hands out one
// view per tab (`VNBrowserEngineView`, implemented by `VNBrowserView`).
// Callers hold these interfaces only, so tests can put a fake engine behind
// them (tests/support/FakeBrowserEngine.h).
//
// Threading: main thread only, except `shutdownWithCompletion`, which may be
// called from any thread. Every handler and completion runs on the main
// thread.
//
// Engine
// - `startWithProfilePath` starts the engine once for a profile root (an
//   absolute folder, made 0700). It checks the root at once and returns;
//   the engine itself comes up in the background (nothing waits for it on
//   the main thread), and `isStarted` is true once it has. Starting again
//   with the same root (after resolving links and dot segments) while it
//   starts or runs succeeds without effect; with another root it fails
//   (code 3). Roots of other browsers' own profiles, relative roots and any
//   start after `shutdownWithCompletion` fail (code 2). A missing engine
//   fails with code 5. An engine that does not come up within a minute, or
//   ends while it starts, ends the views made meanwhile as lost (their
//   "error" says "Chromium initialization failed"). An engine that went away
//   by itself, or never came up, leaves the runtime not started: the next
//   start launches a new one.
// - `createBrowser` makes a view for a profile path strictly inside the root
//   (code 7 otherwise, or when neither starting nor started, or shutting
//   down); the folder is made 0700. Views of one profile path share cookies
//   and storage while one of them is open; nothing of a website is kept on
//   disk. The page itself arrives later (once the engine is up); navigation
//   asked for before then is queued.
// - `shutdownWithCompletion` closes every view, stops the engine for good
//   and calls each completion once, in call order (at once when the engine
//   never started). The engine's process is waited for off the main thread.
//
// - `notice` names what the engine met that it cannot follow the way a
//   person's browser on this desktop does: null, or
//   {"code": "BROWSER_PROXY_SIGN_IN_UNSUPPORTED", "proxy": "host:port"} once
//   a proxy asked for a user name and password while a document (of a page
//   or a frame) loaded through it (there is no one to ask: the document
//   fails as it would without the notice). It names the first such proxy of
//   the run, its host and port only, and stays.
//
// View
// - State: `state` is a JSON object with "engine" ("chromium"),
//   "engineVersion", "url", "title", "isLoading", "canGoBack",
//   "canGoForward", "error" (null or {"code", "message"}), "closed", and
//   once known "favicon", "findCount", "findActive", "zoom". The state
//   handler receives it written (`stateJSON`) after every change, until
//   `close`.
// - `navigate` takes HTTP(S) addresses only and `openLocalHTML` an existing
//   local .html/.htm file URL (code 9 otherwise). Load errors, refused
//   navigations (-300) and the end of the page's process appear only in the
//   state's "error".
// - A navigation the policy refuses never runs its document (its title
//   never reaches the state), and no WebSocket of a page, its frames or its
//   workers ever connects.
// - Popups never open windows: an HTTP(S) popup address goes to the open-URL
//   handler (or loads in the same view when none is set).
// - `performAgentActionJSON` and `importCookiesJSON` complete exactly once
//   with a JSON object text, also when the view closes or the engine goes
//   away meanwhile. An action whose engine went away answers
//   {"error": "browser_not_ready", "hint": <the engine stopped>}.
// - A view whose engine went away (`engineLost`) stays as it was left (its
//   "error" tells why) but shows and does nothing more: its tab needs a new
//   view, which the caller opens at `committedURL`, the last address the
//   page committed ("about:blank" before any).
// - `close` ends the view for good; the view leaves its host.
// - Input: the input handler sees each mouse press, key press and wheel turn
//   of the user on the view before the page does; when it answers true the
//   page never gets that input.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Json.h"
#include "base/Result.h"
#include "chromium/VNChromiumError.h"
#include "platform/BrowserSurface.h"

namespace velmora::chromium {

// The user's input on a view, as its input handler sees it.
struct VNUserInput {
    enum class Kind { LeftMouseDown, RightMouseDown, KeyDown, ScrollWheel };
    Kind kind = Kind::LeftMouseDown;
    std::string key;         // KeyDown: the DOM key value ("t", "Enter")
    unsigned modifiers = 0;  // platform::BrowserModifier bits
};

class VNBrowserEngineView {
public:
    using StateHandler = std::function<void(const std::string& stateJSON)>;
    using OpenURLHandler = std::function<void(const std::string& address)>;
    using InputHandler = std::function<bool(const VNUserInput& input)>;

    virtual ~VNBrowserEngineView() = default;

    virtual const std::string& profilePath() const = 0;
    virtual const Json& state() const = 0;
    // `state` written as JSON text.
    std::string stateJSON() const { return json::write(state()).value_or("{}"); }
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setOpenURLHandler(OpenURLHandler handler) = 0;
    virtual void setInputHandler(InputHandler handler) = 0;

    virtual Result<void, VNChromiumError> navigate(const std::string& address) = 0;
    virtual Result<void, VNChromiumError> openLocalHTML(const std::string& fileURL) = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;
    virtual void reload() = 0;
    virtual void stopLoading() = 0;
    virtual void findText(const std::string& text, bool forward, bool next) = 0;
    virtual void stopFinding() = 0;
    virtual void setZoomPercent(long percent) = 0;
    // Saves the page as PDF through the save panel.
    virtual void printPage() = 0;

    virtual void setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
    virtual void setFrame(platform::Rect frame) = 0;
    virtual platform::Rect frame() const = 0;
    virtual void close() = 0;

    virtual void performAgentActionJSON(const std::string& actionJSON,
                                        std::function<void(const std::string& resultJSON)> completion) = 0;
    virtual void cancelAgentActions() = 0;
    virtual bool engineLost() const = 0;
    virtual std::string committedURL() const = 0;
    virtual void importCookiesJSON(const std::string& cookiesJSON, const std::string& siteAddress,
                                   std::function<void(bool ok, const std::string& resultJSON)> completion) = 0;
};

class VNBrowserEngine {
public:
    virtual ~VNBrowserEngine() = default;

    virtual bool isStarted() const = 0;
    virtual const std::string& engineVersion() const = 0;
    virtual Json notice() const = 0;
    virtual Result<void, VNChromiumError> startWithProfilePath(const std::string& profileRoot) = 0;
    virtual Result<std::shared_ptr<VNBrowserEngineView>, VNChromiumError> createBrowser(
        platform::BrowserSurfaceHost& parent, platform::Rect frame, const std::string& profilePath,
        VNBrowserEngineView::StateHandler stateHandler) = 0;
    virtual void shutdownWithCompletion(std::function<void()> completion) = 0;
};

}  // namespace velmora::chromium
