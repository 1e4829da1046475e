// The bridge's core: construction, the page script and its trust check,
// replies, attachment (timer, menus, the user's input on the views), taking
// the browser back from an agent, the layout over the shell page, the account
// binding and its folder.
#include "browser/DesktopBrowserBridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "base/Uuid.h"

namespace velmora::browser {

namespace browser_script {
// Declared without a size, so pageScript() finds its length by the terminating zero.
extern const char kSource[];  // browser-script.js, embedded at build time
}

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSettingBytes = 65536;
constexpr std::size_t kMaxToolDefinitionBytes = 1u << 20;

// A number the layout may use: finite, of magnitude below 100000.
std::optional<double> layoutNumber(const Json& layout, const char* key) {
    const auto value = json::number(layout, key);
    if (!value || !std::isfinite(*value) || std::fabs(*value) >= 100000) return std::nullopt;
    return value;
}

platform::Rect intersection(const platform::Rect& a, const platform::Rect& b) {
    const double left = std::max(a.x, b.x);
    const double top = std::max(a.y, b.y);
    const double right = std::min(a.x + a.width, b.x + b.width);
    const double bottom = std::min(a.y + a.height, b.y + b.height);
    // Rectangles that are apart or only share an edge give the default Rect instead of one with a
    // negative size.
    if (right <= left || bottom <= top) return platform::Rect{};
    return platform::Rect{left, top, right - left, bottom - top};
}

// A small settings file of the account folder as a JSON object, or nothing.
std::optional<Json> readSetting(const fs::path& file) {
    auto bytes = files::readBounded(file, kMaxSettingBytes);
    if (!bytes) return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

}  // namespace

void DesktopBrowserBridge::AgentCall::complete(Json result) {
    if (done) return;
    // The flag is set and the callback moved out before it runs, so a callback that leads back
    // here returns at the first check and cannot answer twice.
    done = true;
    auto answer = std::move(completion);
    completion = nullptr;
    if (answer) answer(std::move(result));
}

std::shared_ptr<DesktopBrowserBridge> DesktopBrowserBridge::make(Environment environment) {
    // The constructor is private, which rules out make_shared. Shared ownership is required, since
    // the handlers use weak_from_this() and shared_from_this().
    return std::shared_ptr<DesktopBrowserBridge>(new DesktopBrowserBridge(std::move(environment)));
}

// Without an identity source the bridge behaves as signed out. No handler is registered here,
// because weak_from_this() yields nothing until make() has wrapped the object.
DesktopBrowserBridge::DesktopBrowserBridge(Environment environment)
    : env_(std::move(environment)),
      root_(env_.applicationSupport / "BrowserSessionSettings"),
      identity_(env_.identity ? env_.identity
                              : std::function<std::optional<std::string>()>([] { return std::nullopt; })),
      contextToken_(uuid::makeUpperCase()),
      recoveryBinding_(std::make_shared<DesktopBrowserRecoveryActivity>()),
      recoveryQueue_(dispatch::makeSerial("velmora.browser-recovery")) {
    // These defaults also serve the signed-out state: owner_ starts empty, so syncIdentity()
    // returns early until an account appears.
    const auto defaults = DesktopBrowserLibraryStore::defaultSnapshot();
    sessions_ = defaults.sessions;
    library_ = defaults.library;
    if (env_.resourceFolder) {
        const fs::path page = (*env_.resourceFolder / "web" / "index.html").lexically_normal();
        trustedPages_.push_back(page);
        if (auto resolved = files::resolvedPath(page); resolved && *resolved != page) trustedPages_.push_back(*resolved);
    }
}

DesktopBrowserBridge::~DesktopBrowserBridge() {
    // Whoever waits for an agent call (an action in a view, a display
    // request) gets its one answer.
    std::vector<std::shared_ptr<AgentCall>> pending;
    // Strong references are taken before anything is closed, so each collected call lives until it
    // is answered at the end. A call that completes meanwhile ignores the second answer.
    for (const auto& weakCall : agentCalls_) {
        if (auto call = weakCall.lock()) pending.push_back(std::move(call));
    }
    if (identityTimer_) identityTimer_->cancel();
    if (env_.menuBar && attached_) env_.menuBar->setTrackingHandler(nullptr);
    displayCompletion_ = nullptr;
    for (const auto& [tab, view] : views_) closeView(view);
    for (const auto& call : pending) call->complete(Json{{"error", "browser_control_revoked"}});
}

std::string_view DesktopBrowserBridge::pageScript() { return browser_script::kSource; }

void DesktopBrowserBridge::install(platform::WebViewConfiguration& configuration) {
    // The handler holds the bridge weakly, so the web view's configuration does not keep it alive.
    configuration.addScriptMessageHandler(kMessageHandler, [weak = weak()](const platform::ScriptMessage& message) {
        if (auto self = weak.lock()) self->userContentController(message);
    });
    configuration.addUserScript(platform::UserScript{std::string(pageScript()), true, true});
}

std::optional<Json> DesktopBrowserBridge::toolDefinition(const std::optional<fs::path>& resourceFolder) {
    if (!resourceFolder) return std::nullopt;
    auto bytes = files::readBounded(*resourceFolder / "desktop-agent" / "browser-tool.json", kMaxToolDefinitionBytes);
    if (!bytes) return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// Only the shell's own page may command the browser: the main frame of the
// attached web view (that very view, not another holding the same handler)
// showing the bundle's "web/index.html" itself (query and
// fragment aside), not any other file of the web folder. The frame's path is
// compared as the browser opened it (dot segments removed, links not
// followed), so a link to the page from elsewhere does not pass for it; the
// bundle's own path may be given with or without its links resolved.
bool DesktopBrowserBridge::trusted(const platform::ScriptMessage& message) const {
    const auto attached = webView_.lock();
    if (!message.frame.isMainFrame || !attached || message.webView != attached.get()) return false;
    const std::string& url = message.frame.requestUrl;
    if (url.empty() || !Url::isFileUrl(url)) return false;
    const auto path = Url::filePath(url);
    if (!path) return false;
    const fs::path opened = path->lexically_normal();
    return std::find(trustedPages_.begin(), trustedPages_.end(), opened) != trustedPages_.end();
}

std::optional<std::string> DesktopBrowserBridge::json(const Json& value) {
    json::WriteOptions options;
    options.sortKeys = true;
    return json::write(value, options);
}

// The shell view is held weakly; once it is gone, replies and shortcuts are dropped silently.
void DesktopBrowserBridge::evaluate(const std::string& script) {
    if (auto view = webView_.lock()) view->evaluateScript(script);
}

void DesktopBrowserBridge::reply(const std::string& id, const Json& result, const std::optional<std::string>& error) {
    auto text = json(Json{{"id", id}, {"ok", !error}, {"result", result}, {"error", error.value_or("")}});
    // A result with no JSON text (text that is not UTF-8) still settles the
    // page's request, as a failure.
    if (!text) text = json(Json{{"id", id}, {"ok", false}, {"result", Json::object()}, {"error", "browser_failed"}});
    // The id itself may be what has no JSON text; then no reply can be addressed and nothing is
    // sent.
    if (!text) return;
    // The JSON text is placed in the script as a literal argument. The optional call does nothing
    // when the page has not defined its receiver.
    evaluate("window.__velmoraBrowserReceive?.(" + *text + ");");
}

bool DesktopBrowserBridge::sheetShown() const {
    return (env_.prompts && env_.prompts->hasAttachedSheet()) ||
           (env_.filePanels && env_.filePanels->hasAttachedPanel());
}

void DesktopBrowserBridge::attach(const std::shared_ptr<platform::WebView>& webView,
                                  platform::BrowserSurfaceHost* parent) {
    // The old timer and menu handler go before the new ones are set, so attaching again does not
    // leave two timers running.
    if (identityTimer_) identityTimer_->cancel();
    identityTimer_.reset();
    if (env_.menuBar) env_.menuBar->setTrackingHandler(nullptr);

    webView_ = webView;
    parent_ = parent;
    attached_ = true;

    if (env_.menuBar) {
        env_.menuBar->setTrackingHandler([weak = weak()](bool opened) {
            if (auto self = weak.lock()) self->menuTracking(opened);
        });
    }
    identityTimer_ = dispatch::Timer::repeating(dispatch::main(), kIdentityIntervalSeconds, [weak = weak()] {
        if (auto self = weak.lock()) self->timerTick();
    });
    // The user's input on the views is watched per view (ensureBrowserTab).
}

void DesktopBrowserBridge::menuTracking(bool opened) {
    // Menus can nest, so opens are counted. The floor at zero matters because applyLayout() shows
    // the view only at depth 0: a stray close counted as -1 would keep it hidden after the next
    // balanced open and close.
    nativeMenuDepth_ = opened ? nativeMenuDepth_ + 1 : std::max(0, nativeMenuDepth_ - 1);
    reapplyLayout();
}

void DesktopBrowserBridge::timerTick() {
    // Identity comes first, so the layout is applied to the account bound now and not to the one
    // just left.
    syncIdentity();
    reapplyLayout();
}

// The argument is taken by value, so applyLayout() can assign lastLayout_ while it works.
// Replaying the same sequence number passes, as only lower ones are refused.
void DesktopBrowserBridge::reapplyLayout() { applyLayout(lastLayout_); }

// The user's input on a view, before the page gets it: a press, key or wheel
// turn on the view on screen takes the current tab back from the agent run;
// Ctrl+T and Ctrl+F (Ctrl alone) go to the shell page as shortcuts.
bool DesktopBrowserBridge::userInput(const View& view, const chromium::VNUserInput& input) {
    if (!browser_ || browser_ != view || !browser_->isVisible()) return false;
    // takeOver() runs a display callback, which could release the last other owner of the bridge;
    // this reference keeps it alive to the end.
    auto keep = shared_from_this();
    takeOver(tabs_.current(selectedSession_), false);
    if (input.kind != chromium::VNUserInput::Kind::KeyDown) return false;
    const unsigned modifierMask = platform::kBrowserModifierAlt | platform::kBrowserModifierControl |
                                  platform::kBrowserModifierMeta | platform::kBrowserModifierShift;
    // The masked modifiers must equal Control exactly, so Ctrl+Shift+T is not taken as Ctrl+T,
    // while modifier bits outside the mask are ignored.
    if ((input.modifiers & modifierMask) != platform::kBrowserModifierControl) return false;
    // Checked again because the callbacks run by takeOver() may have switched or hidden the view.
    if (!browser_ || browser_ != view || !browser_->isVisible()) return false;
    const std::string key = unicode::toLowerAscii(input.key);
    const char* shortcut = key == "t" ? "new-tab" : key == "f" ? "find" : nullptr;
    if (!shortcut) return false;
    if (parent_) parent_->focusPage();
    // The shortcut is one of two fixed words, so it needs no escaping inside the script.
    evaluate(std::string("window.dispatchEvent(new CustomEvent('velmora:browser-shortcut',{detail:\"") + shortcut +
             "\"}));");
    return true;
}

// With `all` false, nothing happens unless the current run holds the lease on the tab; with `all`
// true those checks are skipped. Past them, the whole run loses the browser, not just the one tab.
void DesktopBrowserBridge::takeOver(const std::optional<std::string>& tabId, bool all) {
    if (!all) {
        std::optional<std::string> target = tabId;
        if (!target) target = tabs_.current(selectedSession_);
        if (!target) return;
        if (!agentRun_) return;
        const auto lease = agentLeases_.find(*target);
        if (lease == agentLeases_.end() || lease->second != *agentRun_) return;
        // The tab passes to the user: it no longer counts as created or owned by the agent and is
        // marked as retained.
        agentCreatedTabs_.erase(*target);
        agentTabOwners_.erase(*target);
        retainedTabs_.insert(*target);
        if (tabId) {
            tabs_.adoptByUser(*target, selectedSession_);
        } else {
            tabs_.adoptByUser(tabs_.selected(selectedSession_).value_or(*target), selectedSession_);
        }
    }
    if (agentRun_) rejectedRuns_.insert(*agentRun_);
    // The run's tabs are listed now, because agentRun_ is cleared next and the leases are erased
    // by this list.
    std::vector<std::string> leased;
    if (agentRun_) {
        for (const auto& [tab, run] : agentLeases_) {
            if (run == *agentRun_) leased.push_back(tab);
        }
    }
    ++browserEpoch_;
    agentRun_.reset();
    agentConversation_.reset();
    agentSession_.reset();
    agentBusy_ = false;
    // The callback is moved out and called only after the run's fields are cleared, so code it
    // triggers finds no active run and cannot call it a second time.
    auto display = std::move(displayCompletion_);
    displayCompletion_ = nullptr;
    displayRequest_.reset();
    if (display) display(false);
    for (const std::string& tab : leased) {
        agentLeases_.erase(tab);
        // Tabs the agent created keep their owner entry; for tabs it merely borrowed, the entry
        // ends with the lease.
        if (!agentCreatedTabs_.count(tab)) agentTabOwners_.erase(tab);
    }
    agentPopupContinuation_.reset();
    // Actions are cancelled after the leases are gone, so whatever their cancellation triggers
    // meets the revoked state.
    for (const std::string& tab : leased) {
        if (auto view = views_.find(tab); view != views_.end()) view->second->cancelAgentActions();
    }
    publish();
}

void DesktopBrowserBridge::applyLayout(Json layout) {
    if (!layout.is_object()) layout = Json::object();
    const auto token = json::string(layout, "contextToken");
    // A layout carrying the token of an earlier account binding is dropped; one with no token or
    // an empty one is accepted.
    if (token && !token->empty() && *token != contextToken_) return;
    if (const auto sequence = json::integer(layout, "layoutSequence")) {
        if (*sequence < lastLayoutSequence_) return;
        lastLayoutSequence_ = *sequence;
    }
    // Only a layout that asks for a visible view must match the current tab and session. A request
    // to hide applies whichever tab is current.
    const bool visible = json::boolean(layout, "visible") == true;
    if (visible) {
        if (const auto tab = json::string(layout, "tabId")) {
            const auto current = tabs_.current(selectedSession_);
            if (!current || *current != *tab) return;
        }
        if (const auto session = json::string(layout, "sessionId"); session && *session != selectedSession_) return;
    }
    if (const auto conversation = json::string(layout, "conversationId");
        conversation && *conversation != selectedConversation_) {
        selectedConversation_ = unicode::truncateGraphemes(*conversation, kMaxConversationCharacters);
    }
    // Stored before the view check, so a layout that arrives before a view exists is applied by a
    // later timer tick.
    lastLayout_ = layout;

    auto webView = webView_.lock();
    if (!parent_ || !webView || !browser_) return;
    const View view = browser_;

    const auto x = layoutNumber(layout, "x");
    const auto y = layoutNumber(layout, "y");
    const auto width = layoutNumber(layout, "width");
    const auto height = layoutNumber(layout, "height");
    const auto viewportHeight = layoutNumber(layout, "viewportHeight");
    const bool numbers = x && y && width && height && viewportHeight;

    // The identity is asked for afresh, so a sign-out hides the view even before syncIdentity()
    // has noticed it. A missing "occluded" counts as not occluded.
    const bool mayShow = visible && owner_ && identity_() == owner_ && !sheetShown() &&
                         json::boolean(layout, "occluded") != true && nativeMenuDepth_ == 0;
    const platform::Size bounds = parent_->size();
    // One point of slack allows for rounding: with a host 1000 wide, x 900 and width 101 pass, and
    // the intersection then trims the width to 100.
    if (numbers && mayShow && *width >= 80 && *height >= 80 && *viewportHeight > 0 && *x >= 0 && *y >= 40 &&
        *x + *width <= bounds.width + 1 && *y + *height <= *viewportHeight + 1) {
        // The page's points are the host's (both top-left origin).
        const platform::Rect frame =
            intersection(platform::Rect{*x, *y, *width, *height},
                         platform::Rect{0, 0, static_cast<double>(bounds.width), static_cast<double>(bounds.height)});
        // The timer comes through here four times a second, so the view is touched only when its
        // frame or visibility really changes.
        if (view->frame() != frame) view->setFrame(frame);
        const bool show = frame.width > 0 && frame.height > 0;
        if (view->isVisible() != show) view->setVisible(show);
        return;
    }
    const platform::Rect frame = view->frame();
    // A hidden view keeps its last frame unless a side is under 320, so the page does not stay
    // laid out in a tiny area: 300 by 600 becomes 1024 by 768.
    if (frame.width < 320 || frame.height < 320) view->setFrame(kHiddenFrame);
    if (view->isVisible()) view->setVisible(false);
}

const std::optional<fs::path>& DesktopBrowserBridge::profileDirectory() const { return accountFolder_; }

BrowserResult<void> DesktopBrowserBridge::prepareDirectory(const fs::path& folder) const {
    // A true result from makeMissingFolders means failure here. The root is made before the
    // account's folder, and trouble with either gives the same write error.
    if (files::makeMissingFolders(root_) || files::makeMissingFolders(folder)) return systemFailure(kFileWriteFailed);
    return {};
}

void DesktopBrowserBridge::loadAccountSettings() {
    // Defaults are set first, so nothing of the previous account remains when there is no folder
    // or a file cannot be used.
    home_ = kDefaultHome;
    agentConfirm_ = false;
    const auto folder = profileDirectory();
    if (!folder) return;
    // Every member a string, "url" a safe address; anything else keeps the
    // default.
    if (auto home = readSetting(*folder / "home.json")) {
        // One member of the wrong type rejects the whole file, even when "url" itself is good. An
        // empty object passes this test but has no address, so the default stays.
        const bool strings = std::all_of(home->begin(), home->end(), [](const Json& v) { return v.is_string(); });
        if (auto url = DesktopBrowserLibraryStore::safeURL(json::string(*home, "url")); strings && url) home_ = *url;
    }
    if (auto agent = readSetting(*folder / "agent.json")) {
        // {"confirm": true, "x": 0} leaves the setting false, because every member must be a
        // boolean.
        const bool booleans = std::all_of(agent->begin(), agent->end(), [](const Json& v) { return v.is_boolean(); });
        if (booleans) agentConfirm_ = json::boolean(*agent, "confirm").value_or(false);
    }
}

// Does nothing while the account is unchanged, which is the usual timer tick. On a change it ends
// the old account's work, clears its state, binds the new account and loads its files, in that
// order.
void DesktopBrowserBridge::syncIdentity() {
    const auto identity = identity_();
    if (identity == owner_) return;
    auto keep = shared_from_this();

    recoveryBinding_->invalidate();
    // Those waiting for a running save are told it failed before the binding they depend on is
    // replaced.
    if (recoverySave_) finishRecoverySave(recoverySave_, false);
    recoveryFrozen_ = false;

    // This must come before the views and leases are cleared, since it uses both to find and
    // cancel the run's actions.
    takeOver(std::nullopt, true);

    for (const auto& [tab, view] : views_) closeView(view);
    views_.clear();
    browser_.reset();
    tabs_.reset();

    // These records refer to tabs that were just dropped. rejectedRuns_ is left alone, so a run
    // that lost control stays listed across the account change.
    agentTabs_.clear();
    agentTabOwners_.clear();
    agentLeases_.clear();
    agentCreatedTabs_.clear();
    retainedTabs_.clear();
    offeredTabs_.clear();

    owner_ = identity;
    accountFolder_.reset();
    // Hashing gives a fixed-length hexadecimal folder name, whatever characters the id contains. A
    // missing or empty id leaves no folder, and then no file is read.
    if (owner_ && !owner_->empty()) accountFolder_ = root_ / crypto::sha256Hex(*owner_);
    // The new token makes applyLayout() refuse layouts still under way for the old account, which
    // allows the sequence to restart at 0.
    contextToken_ = uuid::makeUpperCase();
    lastLayout_ = Json::object();
    lastLayoutSequence_ = 0;

    recoveryBinding_ = std::make_shared<DesktopBrowserRecoveryActivity>();
    recoveryStore_.reset();
    quitRefusedFor_.reset();
    recoveryEntries_.clear();
    recoveryError_.clear();
    recoveryUserRevision_ = 0;

    loadAccountSettings();

    const auto defaults = DesktopBrowserLibraryStore::defaultSnapshot();
    sessions_ = defaults.sessions;
    selectedSession_ = "default";
    library_ = defaults.library;
    libraryRevision_ = 0;
    libraryStore_.reset();

    if (const auto folder = profileDirectory()) {
        libraryStore_ = std::make_shared<DesktopBrowserLibraryStore>(*folder / "library.json");
        auto snapshot = libraryStore_->read();
        if (snapshot) {
            acceptLibrary(snapshot.value());
            selectedSession_ = json::string(sessions_[0], "id").value_or("default");
            // Recovery is loaded only after the library was read. Otherwise the default sessions
            // stay, recoveryStore_ remains empty and the error text tells why.
            loadRecovery(*folder);
        } else {
            recoveryError_ = "browser_recovery_library_unavailable";
        }
    }
    publish();
}

std::optional<std::string> DesktopBrowserBridge::localHTMLURL(const std::optional<std::string>& input) {
    if (!input || input->size() > kMaxLocalURLBytes) return std::nullopt;
    const auto url = Url::parse(*input);
    if (!url || unicode::toLowerAscii(url->scheme) != "file") return std::nullopt;
    // Only an empty host or "localhost" names this machine, so a file URL with another host is
    // refused.
    if (!url->host.empty() && unicode::toLowerAscii(url->host) != "localhost") return std::nullopt;
    const auto path = url->filePath();
    if (!path) return std::nullopt;
    const std::string extension = unicode::toLowerAscii(path->extension().string());
    if (extension != ".html" && extension != ".htm") return std::nullopt;
    const auto resolved = files::resolvedPath(*path);
    struct stat info{};
    // The stat call looks at the link-free path, and the regular-file test refuses a folder named
    // like a page.
    if (!resolved || ::stat(resolved->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string rebuilt = Url::fileUrl(*resolved);
    if (url->hasQuery) rebuilt += "?" + url->query;
    if (url->hasFragment) rebuilt += "#" + url->fragment;
    return rebuilt;
}

}  // namespace velmora::browser
