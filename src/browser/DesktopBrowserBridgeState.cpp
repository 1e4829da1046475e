// The browser state the shell page shows, written fresh from the bridge, the
// tab registry and the views' own state; and its publication.
//
// Agent calls publish the state often, so it is written straight to
// its text, members in ascending order of their names (the order the
// bridge's sorted writer gives them), with no JSON value built for it.
#include <charconv>
#include <limits>
#include <utility>

#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

namespace {

// Turns the browser's live data into one JSON object and hands it to the shell page. writeState
// builds the text from the bridge's fields, the tab registry and the shown view, calling
// writeTabEntry for the tabs of the selected session. That text serves three uses: stateReply
// parses it back into a value, publish wraps it in a script that raises a page event, and the end
// of a PublicationHold compares it with the text last sent. The comparison works because equal
// state gives equal text, so member order must stay fixed. While a hold is open, requests to
// publish only set flags, which the outermost hold settles when it ends.
constexpr std::string_view kFaviconPrefix = "data:image/png;base64,";
constexpr std::string_view kStateEventHead = "window.dispatchEvent(new CustomEvent('velmora:browser-state',{detail:";
constexpr std::string_view kStateEventTail = "}));";

// The returned pointer refers into the view's own state, so use it before anything can change that
// view.
const Json* viewState(const chromium::VNBrowserEngineView& view) {
    const Json& state = view.state();
    return state.is_object() ? &state : nullptr;
}

bool isBlank(const Json& url) { return url.is_string() && url.get_ref<const std::string&>() == "about:blank"; }

// Values written whole, such as the session list, get their keys sorted too; otherwise two texts
// of the same state could differ in key order alone.
const json::WriteOptions& sortedKeys() {
    static const json::WriteOptions options = [] {
        json::WriteOptions sorted;
        sorted.sortKeys = true;
        return sorted;
    }();
    return options;
}

// One object's members written as compact JSON, in the order they are added.
// The names are plain ASCII and must come in ascending order: a name out of
// order fails the object, as a value with no JSON text does.
class ObjectText {
public:
    // The brace goes out at once and nothing is taken back on a failure, so a caller whose close()
    // returns false must discard the string.
    explicit ObjectText(std::string& out) : out_(out) { out_.push_back('{'); }
    ObjectText(const ObjectText&) = delete;
    ObjectText& operator=(const ObjectText&) = delete;

    void add(std::string_view name, const Json& value) {
        if (key(name)) ok_ = json::appendTo(out_, value, sortedKeys());
    }
    void add(std::string_view name, std::string_view value) {
        if (key(name)) ok_ = json::appendString(out_, value);
    }
    void add(std::string_view name, const std::string& value) { add(name, std::string_view(value)); }
    // Without this overload a string literal would pick the bool one, since pointer to bool is a
    // built-in conversion and is preferred to building a string_view; "live" would be written as
    // true.
    void add(std::string_view name, const char* value) { add(name, std::string_view(value)); }
    void add(std::string_view name, bool value) {
        if (key(name)) out_.append(value ? "true" : "false");
    }
    void add(std::string_view name, std::int64_t value) {
        if (!key(name)) return;
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion always
        // fits and its error code need not be looked at.
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, value);
        out_.append(digits, written.ptr);
    }
    // A member whose value the caller writes to `text()` next.
    bool open(std::string_view name) { return key(name); }
    std::string& text() { return out_; }
    // A nested object or array element keeps its own success flag, so the caller passes its
    // failure on to the enclosing object through this.
    void fail() { ok_ = false; }
    // Closes the object; false when a member failed.
    bool close() {
        out_.push_back('}');
        return ok_;
    }

private:
    bool key(std::string_view name) {
        // The comparison is strict, so a repeated name fails as well: after "title", both "title"
        // and "runId" are refused. The first failure sticks, and later members add nothing to the
        // text.
        if (!ok_ || (!last_.empty() && !(last_ < name))) return ok_ = false;
        if (!last_.empty()) out_.push_back(',');
        // Only a view of the name is kept, so the name must outlive the object; string literals
        // do.
        last_ = name;
        out_.push_back('"');
        out_.append(name);
        out_.append("\":");
        return true;
    }

    std::string& out_;
    std::string_view last_;
    bool ok_ = true;
};

}  // namespace

const DesktopBrowserRecoveryEntry* DesktopBrowserBridge::restoredEntry(const std::string& tab) const {
    const auto found = recoveryEntries_.find(tab);
    // A "blank" entry stays in the recovery map but is shown as an ordinary live tab. The pointer
    // returned for other entries is valid only until that entry is erased.
    if (found == recoveryEntries_.end() || found->second.status == "blank") return nullptr;
    return &found->second;
}

// A tab the agent created counts as agentOwned with or without a lease. A lease on a tab it did
// not create gives borrowed and controlled; a lease on one it created gives controlled but not
// borrowed.
bool DesktopBrowserBridge::writeTabEntry(std::string& out, const DesktopBrowserTabs::Tab& tab) const {
    const auto lease = agentLeases_.find(tab.id);
    const auto owner = agentTabOwners_.find(tab.id);
    const bool created = agentCreatedTabs_.count(tab.id) > 0;
    // A member missing from the view's state is left out of the entry; the
    // view's values are written from where they are, not copied.
    static const Json empty = "";
    // A tab with no view, or whose view has no state object, gets an empty address and title,
    // unlike a state that merely lacks the member.
    const Json* url = &empty;
    const Json* title = &empty;
    bool loading = false;
    const std::string* favicon = nullptr;
    if (const auto view = views_.find(tab.id); view != views_.end()) {
        if (const auto state = viewState(*view->second)) {
            url = json::member(*state, "url");
            title = json::member(*state, "title");
            if (url && isBlank(*url)) url = &empty;
            loading = json::boolean(*state, "isLoading").value_or(false);
            if (const Json* icon = json::member(*state, "favicon"); icon && icon->is_string()) {
                favicon = &icon->get_ref<const std::string&>();
                // An icon of another format or over the size limit is dropped whole, since a cut
                // data URL would not decode. The limit counts the prefix too.
                if (!favicon->starts_with(kFaviconPrefix) || favicon->size() > kMaxFaviconBytes) favicon = nullptr;
            }
        }
    }
    const auto* restored = restoredEntry(tab.id);

    ObjectText entry(out);
    entry.add("agentOwned", created);
    entry.add("borrowed", lease != agentLeases_.end() && !created);
    entry.add("controlled", lease != agentLeases_.end());
    entry.add("conversationId", owner != agentTabOwners_.end() ? std::string_view(owner->second) : std::string_view());
    if (favicon) entry.add("favicon", *favicon);
    entry.add("generation", agentGeneration_);
    entry.add("id", tab.id);
    entry.add("loading", loading);
    // A tab waiting to be restored reports its recorded title and origin and an empty address,
    // whatever a view may hold for it.
    if (restored) {
        entry.add("restorationStatus", restored->status);
        entry.add("restoreOrigin", restored->origin);
        entry.add("restoreReason", restored->reason);
    } else {
        entry.add("restorationStatus", "live");
    }
    entry.add("runId", lease != agentLeases_.end() ? std::string_view(lease->second) : std::string_view());
    if (restored) {
        entry.add("title", restored->title);
        entry.add("url", "");
    } else {
        if (title) entry.add("title", *title);
        if (url) entry.add("url", *url);
    }
    return entry.close();
}

bool DesktopBrowserBridge::writeState(std::string& out) {
    // The shown view's values are written from its state, not copied; the
    // defaults stand for members it does not have.
    static const Json blank = "";
    static const Json no = false;
    static const Json none = 0;
    static const Json fullSize = 100;
    const Json* url = &blank;
    const Json* title = &blank;
    bool loading = false;
    const Json* canGoBack = &no;
    const Json* canGoForward = &no;
    std::string_view error;
    const Json* zoom = &fullSize;
    const Json* findCount = &none;
    const Json* findActive = &none;
    if (browser_) {
        if (const auto view = viewState(*browser_)) {
            for (auto [key, target] : {std::pair<const char*, const Json**>{"url", &url}, {"title", &title},
                                       {"canGoBack", &canGoBack}, {"canGoForward", &canGoForward},
                                       {"findCount", &findCount}, {"findActive", &findActive}, {"zoom", &zoom}}) {
                // A target is replaced only when the member exists, so these pointers are never
                // null and can be dereferenced below without a check.
                if (const Json* value = json::member(*view, key)) *target = value;
            }
            loading = json::boolean(*view, "isLoading").value_or(false);
            // An empty error object counts as no error; a filled one is reduced to a single code.
            if (const Json* failure = json::object(*view, "error"); failure && !failure->empty()) {
                error = "browser_navigation_failed";
            }
        }
    }
    if (isBlank(*url)) url = &blank;

    const auto current = tabs_.current(selectedSession_);
    // This replaces a navigation failure found above: without a current tab, that is the error
    // reported.
    if (!current) error = "browser_tab_limit";

    const DesktopBrowserRecoveryEntry* restored = current ? restoredEntry(*current) : nullptr;
    // Holds the recorded title as a JSON value for `title` to point at, so it has to live until
    // the last member is written.
    std::optional<Json> restoredTitle;
    if (restored) {
        url = &blank;
        restoredTitle.emplace(restored->title);
        title = &*restoredTitle;
        loading = false;
    }

    std::string_view target;
    if (agentConversation_) {
        if (const auto tab = agentTabs_.find(*agentConversation_); tab != agentTabs_.end()) target = tab->second;
    }

    // A new member must be added at its alphabetical place. Put elsewhere it fails the whole
    // state: stateReply then refuses and publish sends nothing.
    ObjectText s(out);
    s.add("accountId", owner_ ? std::string_view(*owner_) : std::string_view());
    s.add("agentConfirm", agentConfirm_);
    s.add("agentConversation", agentConversation_ ? std::string_view(*agentConversation_) : std::string_view());
    s.add("agentRun", agentRun_ ? std::string_view(*agentRun_) : std::string_view());
    s.add("agentTargetTab", target);
    s.add("backend", "cef");
    s.add("canGoBack", *canGoBack);
    s.add("canGoForward", *canGoForward);
    s.add("contextToken", contextToken_);
    if (displayRequest_) s.add("displayRequest", *displayRequest_);
    s.add("error", error);
    s.add("findActive", *findActive);
    s.add("findCount", *findCount);
    s.add("home", home_);
    s.add("library", library_);
    s.add("libraryRevision", libraryRevision_);
    s.add("loading", loading);
    s.add("ready", true);
    s.add("recoveryError", recoveryError_);
    if (s.open("restoration")) {
        // Writes into the same string as the outer object, so it must be closed before the outer
        // one adds its next member.
        ObjectText restoration(s.text());
        if (restored) {
            // Matches resumeRecovery, which refuses an entry whose status is not "pending".
            restoration.add("canReopen", restored->status == "pending");
            restoration.add("origin", restored->origin);
            restoration.add("reason", restored->reason);
            restoration.add("status", restored->status);
        } else {
            restoration.add("canReopen", false);
            restoration.add("origin", "");
            restoration.add("reason", "");
            restoration.add("status", "live");
        }
        if (!restoration.close()) s.fail();
    }
    s.add("revision", stateRevision_);
    s.add("selectedSession", selectedSession_);
    s.add("selectedTab", current ? std::string_view(*current) : std::string_view());
    s.add("sessions", sessions_);
    if (s.open("tabs")) {
        std::string& text = s.text();
        text.push_back('[');
        bool first = true;
        for (const auto& tab : tabs_.list(selectedSession_)) {
            // ObjectText only separates members of an object, so the commas between array elements
            // are placed here.
            if (!first) text.push_back(',');
            first = false;
            if (!writeTabEntry(text, tab)) s.fail();
        }
        text.push_back(']');
    }
    s.add("title", *title);
    s.add("url", *url);
    s.add("zoom", *zoom);
    return s.close();
}

BrowserResult<Json> DesktopBrowserBridge::stateReply() {
    std::string text;
    json::ParseOptions nesting;
    // The text comes from values already held in memory, so the parser's nesting limit is lifted;
    // a deeply nested value would otherwise turn the reply into a failure.
    nesting.maxDepth = std::numeric_limits<int>::max();
    auto state = writeState(text) ? json::parse(text, nesting) : std::nullopt;
    // A state with no JSON text settles the page's request as a failure.
    if (!state) return refusal("browser_failed");
    return json::objectOf("state", std::move(*state));
}

void DesktopBrowserBridge::publish() {
    if (publicationHolds_ > 0) {
        publicationDue_ = true;
        return;
    }
    // Raised before writing, so that the text carries the new number. It also rises when nothing
    // can be sent; publishedState_ then holds an older revision, and the next comparison at the
    // end of a hold finds a difference and publishes.
    ++stateRevision_;
    if (webView_.expired()) return;
    std::string script;
    script.reserve(publicationBytes_);
    script.append(kStateEventHead);
    if (!writeState(script)) return;
    // Copied before the tail is appended, so that it holds the bare JSON object, which is what
    // writeState produces for the comparison.
    publishedState_.assign(script, kStateEventHead.size());
    script.append(kStateEventTail);
    publicationBytes_ = script.size();
    evaluate(script);
}

// A weaker request than publish: inside a hold it leads to a message only if the state's text has
// changed by the time the hold ends.
void DesktopBrowserBridge::publishAgentSteps() {
    if (publicationHolds_ > 0) {
        agentStepsDue_ = true;
        return;
    }
    publish();
}

// Holds may nest, and the bridge must outlive them, as only a reference is kept.
DesktopBrowserBridge::PublicationHold::PublicationHold(DesktopBrowserBridge& bridge) : bridge_(bridge) {
    ++bridge_.publicationHolds_;
}

DesktopBrowserBridge::PublicationHold::~PublicationHold() {
    // With two nested holds the count goes from 2 to 1 and nothing happens; the step from 1 to 0
    // publishes, at most once however many requests came in.
    if (--bridge_.publicationHolds_ != 0) return;
    // Both flags are cleared before anything is sent, so the next hold starts with none. A full
    // request covers pending agent steps as well.
    const bool due = std::exchange(bridge_.publicationDue_, false);
    const bool steps = std::exchange(bridge_.agentStepsDue_, false);
    if (due) {
        bridge_.publish();
    } else if (steps) {
        // The state as it would be sent now, at the revision last sent: the
        // same text means the page already shows all of it.
        std::string now;
        now.reserve(bridge_.publishedState_.size());
        // If revision 7 was sent last, `now` also says 7: an equal text sends nothing and the
        // number stays, while a different one goes out as revision 8.
        if (!bridge_.writeState(now) || now != bridge_.publishedState_) bridge_.publish();
    }
}

}  // namespace velmora::browser
