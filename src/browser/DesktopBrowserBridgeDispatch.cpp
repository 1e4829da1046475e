// The page's browser commands: the envelope, the gates every command shares,
// the routing, and the commands that have no other home.
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/Unicode.h"
#include "base/Uuid.h"
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

namespace {

// Commands served without a context token, during quit preparation, and not
// counted as the user's.
bool ungated(const std::string& command) { return command == "state" || command == "reset" || command == "layout"; }

// Commands aimed at the selected session or tab. For these, userContentController also runs
// validateUserTarget, so a click made on an outdated picture of the panel does not act on another
// tab.
const std::unordered_set<std::string>& userTargetCommands() {
    static const std::unordered_set<std::string> commands{
        "navigate",       "resumeTab",     "back",   "forward",  "reload",    "stop",
        "find",           "stopFind",      "zoom",   "print",    "annotationStart", "annotationPoll",
        "annotationStop", "createTab",     "selectTab", "closeTab", "clearSession", "removeSession"};
    return commands;
}

// Commands on the page shown: they work on a live view.
bool shownPageCommand(const std::string& command) {
    static const std::unordered_set<std::string> commands{
        "back", "forward", "reload", "stop", "find", "stopFind", "zoom", "print",
        "annotationStart", "annotationPoll", "annotationStop"};
    return commands.count(command) > 0;
}

}  // namespace

void DesktopBrowserBridge::userContentController(const platform::ScriptMessage& message) {
    // Messages failing this or the next few shape checks are dropped without a reply. From the
    // token check on, a refusal is sent back under the request's id.
    if (!trusted(message)) return;
    const auto body = json::parse(message.body);
    if (!body || !body->is_object()) return;
    const auto id = json::string(*body, "id");
    if (!id || !uuid::isValid(*id)) return;
    const auto command = json::string(*body, "command");
    if (!command || unicode::graphemeCount(*command) > kMaxCommandCharacters) return;

    // Holds the bridge until this method returns, since a command may run callbacks that let go of
    // the last other reference to it.
    auto keep = shared_from_this();
    // Done before the token is compared, so the gates below judge the command against the present
    // account's state.
    syncIdentity();
    const Json* given = json::member(*body, "payload");
    // A missing payload, or one that is not an object, is treated as empty. A gated command then
    // fails the token check, because it carries no token.
    const Json payload = given && given->is_object() ? *given : Json::object();

    if (!ungated(*command)) {
        if (json::string(payload, "contextToken") != contextToken_) {
            reply(*id, Json::object(), "browser_context_changed");
            return;
        }
        if (recoveryFrozen_) {
            reply(*id, Json::object(), "browser_stopping");
            return;
        }
    }
    // The two sets differ: every command on the shown page is in this one, but so are the tab and
    // session commands, which do not need a live view.
    if (userTargetCommands().count(*command)) {
        if (auto checked = validateUserTarget(payload); !checked) {
            reply(*id, Json::object(), checked.error().domain);
            return;
        }
    }
    // Counts gated commands that passed the checks, before they run, so one that is later refused
    // by its handler still counts. getLibrary is left out because it reads the library without
    // changing what the user sees. At the maximum the number stays put, as overflowing a signed
    // integer is undefined.
    if (!ungated(*command) && *command != "getLibrary" &&
        recoveryUserRevision_ < std::numeric_limits<std::int64_t>::max()) {
        ++recoveryUserRevision_;
    }
    dispatch(*id, *command, payload);
}

void DesktopBrowserBridge::dispatch(const std::string& id, const std::string& command, const Json& payload) {
    // Built once, on first use. Handlers here return their result and leave the reply to the end
    // of this method; "state" and "reset" share one handler. Commands that answer later are not in
    // the table and must be routed before the lookup, or they would be rejected as unknown.
    static const std::unordered_map<std::string, Handler> handlers{
        {"state", &DesktopBrowserBridge::commandState},
        {"reset", &DesktopBrowserBridge::commandState},
        {"layout", &DesktopBrowserBridge::commandLayout},
        {"getLibrary", &DesktopBrowserBridge::commandGetLibrary},
        {"mutateLibrary", &DesktopBrowserBridge::commandMutateLibrary},
        {"setLibrary", &DesktopBrowserBridge::commandSetLibrary},
        {"viewTab", &DesktopBrowserBridge::commandViewTab},
        {"ackDisplay", &DesktopBrowserBridge::commandAckDisplay},
        {"takeover", &DesktopBrowserBridge::commandTakeover},
        {"handoffTab", &DesktopBrowserBridge::commandHandoffTab},
        {"retainTab", &DesktopBrowserBridge::commandRetainTab},
        {"resumeTab", &DesktopBrowserBridge::commandResumeTab},
        {"navigate", &DesktopBrowserBridge::commandNavigate},
        {"back", &DesktopBrowserBridge::commandBack},
        {"forward", &DesktopBrowserBridge::commandForward},
        {"reload", &DesktopBrowserBridge::commandReload},
        {"stop", &DesktopBrowserBridge::commandStop},
        {"find", &DesktopBrowserBridge::commandFind},
        {"stopFind", &DesktopBrowserBridge::commandStopFind},
        {"zoom", &DesktopBrowserBridge::commandZoom},
        {"print", &DesktopBrowserBridge::commandPrint},
        {"setHome", &DesktopBrowserBridge::commandSetHome},
        {"setAgentConfirm", &DesktopBrowserBridge::commandSetAgentConfirm},
        {"createSession", &DesktopBrowserBridge::commandCreateSession},
        {"selectSession", &DesktopBrowserBridge::commandSelectSession},
        {"renameSession", &DesktopBrowserBridge::commandRenameSession},
        {"clearSession", &DesktopBrowserBridge::commandClearSession},
        {"removeSession", &DesktopBrowserBridge::commandRemoveSession},
        {"createTab", &DesktopBrowserBridge::commandCreateTab},
        {"selectTab", &DesktopBrowserBridge::commandSelectTab},
        {"closeTab", &DesktopBrowserBridge::commandCloseTab},
        {"extensionFolder", &DesktopBrowserBridge::commandExtensionFolder},
    };
    // The page on screen whose engine went away is opened again first.
    if (shownPageCommand(command)) reviveShownView();
    // These answer later, from a completion.
    if (command == "annotationStart" || command == "annotationPoll" || command == "annotationStop") {
        annotation(id, command, payload);
        return;
    }
    if (command == "importCookies") {
        chooseCookieExport(id);
        return;
    }
    const auto handler = handlers.find(command);
    if (handler == handlers.end()) {
        reply(id, Json::object(), "browser_command_invalid");
        return;
    }
    // The one place where a table command is answered: its value goes out with no error, or an
    // empty object goes out with the error's code. A handler that also replied itself would answer
    // the request twice.
    auto result = (this->*(handler->second))(payload);
    if (result) {
        reply(id, result.value(), std::nullopt);
    } else {
        reply(id, Json::object(), result.error().domain);
    }
}

BrowserResult<Json> DesktopBrowserBridge::commandState(const Json&) { return stateReply(); }

BrowserResult<Json> DesktopBrowserBridge::commandLayout(const Json& payload) {
    // Read before applyLayout, which brings lastLayout_ up to date. Only the step from hidden to
    // visible revives the view, so the frequent layout messages of a visible panel do not try it
    // again each time.
    const bool wasVisible = json::boolean(lastLayout_, "visible") == true;
    applyLayout(payload);
    // The panel comes into view: a tab whose engine went away is shown again.
    if (!wasVisible && json::boolean(lastLayout_, "visible") == true) {
        reviveShownView();
    }
    return Json::object();
}

// Kept in the table so the page gets this specific code instead of browser_command_invalid.
// Changes to the library go through commandMutateLibrary.
BrowserResult<Json> DesktopBrowserBridge::commandSetLibrary(const Json&) {
    return refusal("browser_library_snapshot_unsupported");
}

BrowserResult<Json> DesktopBrowserBridge::commandTakeover(const Json& payload) {
    std::optional<std::string> tab = json::string(payload, "tabId");
    // Without a tabId the current tab is meant. If the session has none, the empty value is passed
    // on, the same argument the commands for the whole browser use.
    if (!tab) tab = tabs_.current(selectedSession_);
    takeOver(tab, false);
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandResumeTab(const Json& payload) {
    // Missing values become empty strings, and resumeRecovery decides whether the tab and token
    // are acceptable. The panel is published only after a successful resume.
    auto resumed = resumeRecovery(json::string(payload, "id").value_or(""),
                                  json::string(payload, "contextToken").value_or(""));
    if (!resumed) return Failure<DesktopBrowserError>{resumed.error()};
    publish();
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandGetLibrary(const Json&) {
    if (!owner_ || !libraryStore_) return refusal("authentication_required");
    // Read from the store each time, so the reply reflects what is saved and not an earlier copy
    // in memory. Nothing is published, as the asking page receives the state in its reply.
    auto snapshot = libraryStore_->read();
    if (!snapshot) return Failure<DesktopBrowserError>{snapshot.error()};
    acceptLibrary(snapshot.value());
    return stateReply();
}

BrowserResult<Json> DesktopBrowserBridge::commandMutateLibrary(const Json& payload) {
    if (!owner_ || !libraryStore_) return refusal("authentication_required");
    // The store applies the change and returns the resulting snapshot. On failure the copies in
    // memory stay as they were and nothing is published.
    auto snapshot = libraryStore_->mutate(payload);
    if (!snapshot) return Failure<DesktopBrowserError>{snapshot.error()};
    acceptLibrary(snapshot.value());
    publish();
    return stateReply();
}

// The library, its revision and the sessions are replaced together, so the revision always belongs
// to the contents held beside it. Reading, mutating and saving sessions all pass through here;
// setting one of the three elsewhere would break that match.
void DesktopBrowserBridge::acceptLibrary(const DesktopBrowserLibraryStore::Snapshot& snapshot) {
    library_ = snapshot.library;
    libraryRevision_ = snapshot.revision;
    sessions_ = snapshot.sessions;
}

// Both expectations are optional: a member that is absent is not checked, but one that is present
// with the wrong type is refused like a mismatch.
BrowserResult<void> DesktopBrowserBridge::validateUserTarget(const Json& payload) {
    if (const Json* session = json::member(payload, "expectedSessionId")) {
        if (!session->is_string() || session->get<std::string>() != selectedSession_) {
            return refusal("browser_context_changed");
        }
    }
    if (const Json* tab = json::member(payload, "expectedTabId")) {
        // If the page expects tab A while the registry has since selected tab B, or no tab is
        // selected, the command is refused instead of acting on the wrong page.
        const auto selected = tabs_.selected(selectedSession_);
        if (!tab->is_string() || !selected || tab->get<std::string>() != *selected) {
            return refusal("browser_context_changed");
        }
    }
    return {};
}

}  // namespace velmora::browser
