// The web view port: what components expect of an embedded web view.
//
// Components never see GTK or WebKit; they talk to these interfaces, which
// src/platform/linux implements on WebKitGTK 6.0 and tests/support fakes.
//
// Threading: every method and every handler here is main-thread only. Handlers
// are called on the main thread.
//
// Pages post with `window.webkit.messageHandlers.<name>.postMessage(body)`
// from any frame; every message carries the frame that posted it, and a call
// through a function kept from a document that the frame has since left is
// dropped. Loads of "file:" URLs (navigations and sub-resources) are limited
// to the folders that `loadFile` granted.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"
#include "platform/CookieStore.h"

namespace velmora::platform {

// The frame that posted a script message, as the web process reports it.
struct FrameInfo {
    bool isMainFrame = false;
    // URL of the frame's current request (document URL); empty when unknown.
    std::string requestUrl;
    // The frame's security origin. Protocol is lower-case ("file", "https");
    // port is 0 when the origin has no explicit port.
    std::string originProtocol;
    std::string originHost;
    int originPort = 0;
};

class WebView;

struct ScriptMessage {
    std::string name;  // handler name the page posted to
    std::string body;  // the posted value serialised as JSON text
    FrameInfo frame;
    // The web view whose page posted it; for comparing with a known view
    // only (never null when a web view delivers the message).
    const WebView* webView = nullptr;
};

// Answers a message posted to a handler with reply: `json` is the JSON text of
// the value the page's promise resolves with. Main thread only. The first call
// counts and later ones are ignored; a reply function dropped without being
// called rejects the page's promise, so the page never waits for ever.
using ScriptReply = std::function<void(const std::string& json)>;

enum class NavigationType { LinkActivated, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

struct NavigationAction {
    std::string url;
    std::string sourceUrl;  // URL of the document that started it, may be empty
    // Whether the main frame or a subframe navigates; empty when the platform
    // does not say (WebKitGTK never does) and for new windows.
    std::optional<bool> targetIsMainFrame;
    bool opensNewWindow = false;  // target="_blank", window.open
    bool userGesture = false;
    NavigationType type = NavigationType::Other;
};

enum class NavigationDecision { Allow, Cancel, Download };

struct UserScript {
    std::string source;
    bool atDocumentStart = true;
    bool mainFrameOnly = true;
};

// Collected before the web view exists: the scripts and message handlers that
// components install (agent host, browser bridge, external agent interface).
class WebViewConfiguration {
public:
    using MessageHandler = std::function<void(const ScriptMessage&)>;
    virtual ~WebViewConfiguration() = default;
    virtual void addUserScript(UserScript script) = 0;
    // A second handler under the same name replaces the first.
    virtual void addScriptMessageHandler(const std::string& name, MessageHandler handler) = 0;
};

// How a URL is loaded.
struct UrlLoadOptions {
    // Asks for a fresh copy: no cache on the way may answer ("Cache-Control:
    // no-cache" and "Pragma: no-cache" on the request).
    bool ignoreCaches = false;
    // When the load has not ended this long after it was asked for (seconds
    // on the main queue's clock), it is stopped and ends as a failed load.
    std::optional<double> timeoutSeconds;
};

class WebView {
public:
    virtual ~WebView() = default;

    virtual void loadUrl(const std::string& url, const UrlLoadOptions& options) = 0;
    // Loads a file, granting the page read access to `readAccessFolder` (the
    // file must lie inside it). File URLs load through here only: `loadUrl`
    // grants no folder.
    virtual void loadFile(const std::filesystem::path& file, const std::filesystem::path& readAccessFolder) = 0;
    virtual void reload() = 0;
    virtual std::string currentUrl() const = 0;

    // Evaluates a script in the main frame's page world. The completion, when
    // given, receives the result as JSON text or an error.
    virtual void evaluateScript(const std::string& script,
                                std::function<void(Result<std::string>)> completion = nullptr) = 0;

    // Calls `body` as the body of an async function in the main frame's page
    // world. `arguments` is a JSON object: each member becomes a parameter of
    // that name holding the member's value (the port hands each over as JSON
    // text and parses it at the top of the function, so the body sees plain
    // values; names must be JavaScript identifiers). The completion receives
    // the value the function settles with as JSON text ("null" for
    // undefined), or an error when the function throws or its promise
    // rejects (code "SCRIPT_FAILED"), when the value has no JSON form
    // ("SCRIPT_RESULT_UNSUPPORTED"), or when the document goes away before
    // it settles: a navigation commits, the page reloads, the web process is
    // lost or the view is destroyed ("SCRIPT_CANCELLED"). It is called
    // exactly once, never inside this call; it may be empty when the caller
    // does not wait for the result.
    virtual void callAsyncFunction(const std::string& body, const Json& arguments,
                                   std::function<void(Result<std::string>)> completion) = 0;

    // Added after creation, for components created once the view exists.
    // A user script applies from the next document on. A handler with reply
    // under `name` gives every frame's `window.webkit.messageHandlers.<name>`
    // a `postMessage(body)` that returns a promise of the handler's reply
    // (see ScriptReply); a frame's existing document sees the handler only
    // after its next navigation.
    virtual void addUserScript(UserScript script) = 0;
    using ReplyMessageHandler = std::function<void(const ScriptMessage& message, ScriptReply reply)>;
    virtual void addScriptMessageHandlerWithReply(const std::string& name, ReplyMessageHandler handler) = 0;

    virtual void setUserAgent(const std::string& userAgent) = 0;
    virtual void setZoom(double zoom) = 0;
    virtual double zoom() const = 0;
    // Colour drawn under the page before it paints (0xRRGGBB).
    virtual void setUnderPageBackground(unsigned rgb) = 0;

    // Decides every navigation of the main frame and subframes, and every
    // request for a new window. Without a handler everything is allowed. No
    // second web view is ever made: a new-window request only ever becomes a
    // download (Download) or nothing (Allow, Cancel).
    virtual void setNavigationHandler(std::function<NavigationDecision(const NavigationAction&)> handler) = 0;
    // The content (web) process ended; the view shows nothing until reloaded.
    virtual void setContentProcessTerminatedHandler(std::function<void()> handler) = 0;
    // Called after each main-frame load finishes (not after a failed one).
    virtual void setLoadFinishedHandler(std::function<void()> handler) = 0;

    // Gives pending cookie changes to the store; the completion runs when the
    // store answered (or never, if it never does: callers bound the wait).
    virtual void flushCookies(std::function<void()> completion) = 0;
    // The cookie store of the view's network session (what the page's own
    // requests send and keep); nullptr when it has none. It lives as long as
    // the view.
    virtual CookieStore* cookieStore() = 0;
};

// Creates the configuration and the web view. The Linux implementation lives
// in src/platform/linux.
class WebViewFactory {
public:
    virtual ~WebViewFactory() = default;
    virtual std::unique_ptr<WebViewConfiguration> makeConfiguration() = 0;
    // Takes the configuration's scripts and handlers.
    virtual std::unique_ptr<WebView> makeWebView(WebViewConfiguration& configuration) = 0;
};

}  // namespace velmora::platform
