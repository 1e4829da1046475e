// The management channel of the settings page: validation and routing of its
// messages, consent, switching off, the status and its event.
#include <algorithm>
#include <set>

#include "agent_interface/DesktopAutomationHost.h"
#include "base/CloudOrigin.h"
#include "base/Dispatch.h"
#include "base/StoreFile.h"
#include "base/Unicode.h"
#include "base/Url.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Names that `receive` hands on to `manage`. A name needs both an entry here and a branch there:
// without the entry it is answered as invalid input before `manage` is reached, and without the
// branch it ends in the last `else` of `manage`. "revoke" is absent because `receive` deals with
// it before this lookup.
constexpr std::string_view kManagedActions[] = {"status",       "setEnabled", "connectClient", "disconnectClient",
                                                "repairClient", "installCli", "localKeys"};

// `status` is not defined inside the script. `stateChanged` passes the value under that key, so
// the two names have to agree.
constexpr char kStatusScript[] =
    "window.dispatchEvent(new CustomEvent('velmora:external-agent-status',{detail:status}));";

// Writing can fail, and the page still needs an answer it can parse, so the fallback is a fixed
// text that reads as a refusal.
std::string write(const Json& value) { return json::write(value).value_or(R"({"valid":false})"); }

// Shape of the session query's answer and of refusals made before routing. Managed actions answer
// with `ok` instead.
Json validity(bool valid) { return Json{{"valid", valid}}; }

// The body's keys are exactly `required`, plus any of `optional`.
bool keysAre(const Json& body, std::initializer_list<std::string_view> required,
             std::initializer_list<std::string_view> optional = {}) {
    // Counting suffices because an object's keys are unique. With `action` and `enabled` required,
    // a body holding only `action` stops at 1 of 2 and fails. With nothing required, an empty body
    // passes.
    std::size_t found = 0;
    for (const auto& [key, value] : body.items()) {
        const bool isRequired = std::find(required.begin(), required.end(), key) != required.end();
        const bool isOptional = std::find(optional.begin(), optional.end(), key) != optional.end();
        if (!isRequired && !isOptional) return false;
        if (isRequired) ++found;
    }
    return found == required.size();
}

// Takes the null pointer of a missing member as a plain no. True also means the value is a string,
// which `manage` relies on when it dereferences the id.
bool isClientIdentifier(const Json* id) {
    if (!id || !id->is_string()) return false;
    const auto& text = id->get_ref<const std::string&>();
    return std::find(DesktopAutomationHost::kClientIdentifiers.begin(),
                     DesktopAutomationHost::kClientIdentifiers.end(),
                     text) != DesktopAutomationHost::kClientIdentifiers.end();
}

}  // namespace

// The script text is built once and shared by reference. In the page it defines nothing when the
// native handler is absent. `localKeys` runs long after page scripts have started, hence the early
// copies of `Object.keys` and `Object.defineProperty`. It defines each key instead of assigning
// it, so a key such as `__proto__` becomes an ordinary property and does not change the message's
// prototype.
const std::string& DesktopAutomationHost::managementScript() {
    // Bound to the handler as the document starts, before any page script can
    // replace what it uses.
    static const std::string script = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.velmoraAgentAuthorityNative;
  if (!handler) return;
  const post = (message) => handler.postMessage(message);
  const define = (name, value) => Object.defineProperty(window, name,
    { value, writable: false, configurable: false, enumerable: false });
  const defineOwn = Object.defineProperty;
  const ownKeys = Object.keys;
  define('velmoraAgentAuthority', (sessionId, action) => post({ sessionId, action }));
  define('velmoraExternalAgent', Object.freeze({
    status: () => post({ action: 'status' }),
    setEnabled: (enabled) => post({ action: 'setEnabled', enabled }),
    connectClient: (id) => post({ action: 'connectClient', id }),
    disconnectClient: (id) => post({ action: 'disconnectClient', id }),
    repairClient: (id) => post({ action: 'repairClient', id }),
    installCli: () => post({ action: 'installCli' }),
    localKeys: (input) => {
      const message = { action: 'localKeys' };
      if (input !== null && typeof input === 'object') {
        for (const key of ownKeys(input)) {
          defineOwn(message, key, { value: input[key], enumerable: true, writable: true, configurable: true });
        }
      }
      return post(message);
    },
  }));
})();
)JS";
    return script;
}

// The bridge holds the host weakly, so a registered handler does not keep it alive. The lock keeps
// it alive while `receive` runs, and a message that comes after the host is gone still gets a
// reply.
void DesktopAutomationHost::AuthorityBridge::userContentController(const platform::ScriptMessage& message,
                                                                   const platform::ScriptReply& reply) {
    auto host = owner.lock();
    if (!host) {
        reply(write(validity(false)));
        return;
    }
    host->receive(message, reply);
}

// Sorts a message in a fixed order: origin, well-formed object, "revoke", managed actions, any
// other action, and last the session query, which is a body whose `action` is missing or null.
void DesktopAutomationHost::receive(const platform::ScriptMessage& message, const platform::ScriptReply& reply) {
    if (!message.frame.isMainFrame || !isBundledPage()) {
        reply(write(validity(false)));
        return;
    }
    auto body = json::parse(message.body);
    if (!body || !body->is_object()) {
        reply(write(validity(false)));
        return;
    }
    const Json* action = json::member(*body, "action");
    if (action && action->is_string()) {
        const auto& name = action->get_ref<const std::string&>();
        // Taken before any check of the keys, so a `sessionId` sent along does not stop the
        // switching off. The answer is the same whether or not the off state could be stored.
        if (name == "revoke") {
            (void)disable();
            reply(write(validity(false)));
            return;
        }
        if (std::find(std::begin(kManagedActions), std::end(kManagedActions), name) != std::end(kManagedActions)) {
            // `reply` is captured by value because a script run or a prompt can complete after
            // this method has returned, when the reference would no longer be valid.
            manage(name, *body, [reply](Json answer) { reply(write(answer)); });
            return;
        }
    }
    // Unknown names and actions that are not strings, such as a number, end here.
    if (action && !action->is_null()) {
        reply(write(managementError("INVALID_INPUT")));
        return;
    }
    // A session validity query.
    if (!keysAre(*body, {}, {"sessionId", "action"})) {
        reply(write(managementError("INVALID_INPUT")));
        return;
    }
    const auto sessionId = json::string(*body, "sessionId");
    // `enabled()` has to come first: it is false without a session, which keeps `session_->id`
    // from being read through a null pointer.
    reply(write(validity(enabled() && sessionId && *sessionId == session_->id)));
}

// Checks the exact key set for the action before doing anything, then passes `completion` to the
// operation. `invalid` refers to `completion`, so it may be used only before that is moved away.
void DesktopAutomationHost::manage(const std::string& action, const Json& body, Reply completion) {
    auto invalid = [&completion] { completion(managementError("INVALID_INPUT")); };
    if (action == "status") {
        if (!keysAre(body, {"action"})) return invalid();
        clientOperation("status", std::nullopt, std::move(completion));
    } else if (action == "setEnabled") {
        if (!keysAre(body, {"action", "enabled"})) return invalid();
        const auto wanted = json::boolean(body, "enabled");
        // Tests whether a boolean was given, not its value: `false` is a valid request to switch
        // off.
        if (!wanted) return invalid();
        requestEnabled(*wanted, std::move(completion));
    } else if (action == "connectClient" || action == "repairClient" || action == "disconnectClient") {
        if (!keysAre(body, {"action", "id"}) || !isClientIdentifier(json::member(body, "id"))) return invalid();
        // Disconnecting stays possible while the interface is off, so a client can still be
        // removed then. The id was checked first, so a bad one is reported as invalid input even
        // while off.
        if (action != "disconnectClient" && !enabled()) {
            completion(managementError("APP_INTERFACE_DISABLED"));
            return;
        }
        clientOperation(action, *json::string(body, "id"), std::move(completion));
    } else if (action == "installCli") {
        if (!keysAre(body, {"action"})) return invalid();
        completion(ensureCliInstalled(true));
    } else if (action == "localKeys") {
        // `subaction` and `userId` are listed as optional only for the key check; the lines below
        // demand both. `name` and `id` may really be missing.
        if (!keysAre(body, {"action"}, {"subaction", "userId", "name", "id"})) return invalid();
        const auto subaction = json::string(body, "subaction");
        if (!subaction || (*subaction != "list" && *subaction != "create" && *subaction != "revoke")) return invalid();
        const auto userId = json::string(body, "userId");
        // Trimming serves only the test for blank text; the id is passed on with its spaces.
        // Length is counted in graphemes, so a letter with a combining accent counts as one, and
        // an id of exactly the maximum length passes.
        if (!userId || unicode::trim(*userId).empty() || unicode::graphemeCount(*userId) > kMaximumUserIdLength) {
            return invalid();
        }
        const auto name = json::string(body, "name");
        const auto id = json::string(body, "id");
        if (*subaction != "create" || enabled()) {
            localKeyOperation(*subaction, *userId, name, id, std::move(completion));
            return;
        }
        // A key is created only with the interface on: ask first.
        std::weak_ptr<DesktopAutomationHost> weakSelf = weak_from_this();
        // The status handed to this callback is ignored, and `enabled()` decides. A declined
        // prompt, a prompt that could not be shown and a failed start therefore all reach the page
        // as CONSENT_CANCELLED. The key's details are copied since the answer may come much later.
        requestEnabled(true, [weakSelf, userId = *userId, name, id, completion = std::move(completion)](Json) mutable {
            auto self = weakSelf.lock();
            if (!self) {
                completion(managementError("ACCESS_REVOKED"));
            } else if (self->enabled()) {
                self->localKeyOperation("create", userId, name, id, std::move(completion));
            } else {
                completion(managementError("CONSENT_CANCELLED"));
            }
        });
    } else {
        invalid();
    }
}

// Switching off takes effect without a question, while switching on needs the user's answer unless
// the interface is already on.
void DesktopAutomationHost::requestEnabled(bool wanted, Reply completion) {
    if (!wanted) {
        // Off now either way; the page learns when it would not stay off.
        if (Status off = disable(); !off) {
            completion(managementError(off.error().code));
            return;
        }
        completion(publicStatus());
        return;
    }
    if (enabled()) {
        completion(publicStatus());
        return;
    }
    // A set `enablePrompt_` means a prompt is already open: a second request is refused, not
    // queued or stacked.
    if (enablePrompt_ || !isBundledPage() || webView_.expired() || env_.window.expired() || !env_.prompts) {
        completion(managementError("APP_NOT_READY"));
        return;
    }
    platform::PromptContent content;
    content.style = platform::PromptStyle::Warning;
    content.messageText = text("title");
    content.informativeText = text("detail");
    content.buttons = {platform::PromptButton{text("cancel")}, platform::PromptButton{text("allow")}};
    content.cancelButton = 0;
    // Remembered so that consent counts only for the state in which it was asked. If the epoch was
    // 4 here and is 5 at the answer, the callback reports ACCESS_REVOKED and does not enable.
    const long epoch = controlEpoch_;
    std::weak_ptr<DesktopAutomationHost> weakSelf = weak_from_this();
    // Set before the sheet can answer: a presenter may answer at once.
    enablePrompt_ = 0;
    const int sheet = env_.prompts->beginSheet(
        content, [weakSelf, epoch, completion = std::move(completion)](platform::PromptAnswer answer) {
            auto self = weakSelf.lock();
            if (!self) {
                completion(managementError("ACCESS_REVOKED"));
                return;
            }
            // Cleared before the checks below, so that an answer they reject still leaves room for
            // a new prompt.
            self->enablePrompt_.reset();
            if (self->controlEpoch_ != epoch || !self->isBundledPage()) {
                completion(managementError("ACCESS_REVOKED"));
                return;
            }
            // Any other response skips `enable()` and still yields a status with `ok` true; the
            // caller learns of the refusal from its `enabled` field.
            if (answer.response == 1001) {
                if (!self->enable()) {
                    completion(managementError("APP_NOT_READY"));
                    return;
                }
            }
            completion(self->publicStatus());
        });
    // Unless it was answered already.
    if (enablePrompt_ && controlEpoch_ == epoch) enablePrompt_ = sheet;
}

// Records the off state twice, as a preference and as a marker file, and calls `stop()` whatever
// came of either. It fails only when both writes failed, and then returns the preference's error.
Status DesktopAutomationHost::disable() {
    const Status switched = env_.defaults ? env_.defaults->set(kPreference, false) : Status{};
    const fs::path marker = supportURL_ / "off";
    // Written 0600, like every file writeAtomically makes; cut-off writes of
    // it before this one leave nothing behind.
    files::removeWriteLeftovers(marker);
    const Status marked = files::writeAtomically(marker, kOffMarkerBytes).status();
    stop();
    // Either keeps the interface off at the next start.
    return switched || marked ? Status{} : switched;
}

// Reads the live session, not the stored preference.
bool DesktopAutomationHost::enabled() const { return session_ && session_->isActive(); }

// `clients` and `genericMcpJson` are what `adoptClientResult` last stored; nothing is refreshed
// here. A missing tool gives an empty `cliPath`, so the key is present either way.
Json DesktopAutomationHost::publicStatus() const {
    const auto tool = cliToolPath();
    return Json{{"ok", true},
                {"enabled", enabled()},
                {"cloudOrigin", cloudOrigin()},
                {"launcherPath", launcherPath().string()},
                {"cliPath", tool ? tool->string() : std::string()},
                {"genericMcpJson", genericMcpJson_},
                {"clients", clientSnapshot_}};
}

void DesktopAutomationHost::stateChanged() {
    if (onStateChanged_) {
        // Called through a copy, so the callback may replace or clear `onStateChanged_` without
        // destroying the function that is running.
        auto callback = onStateChanged_;
        callback();
    }
    if (webView_.expired()) return;
    callPage(kStatusScript, Json{{"status", publicStatus()}}, nullptr);
}

// The same `error.code` nesting that `adoptClientResult` reads from a script's result.
Json DesktopAutomationHost::managementError(std::string_view code) {
    return Json{{"ok", false}, {"error", {{"code", code}}}};
}

std::string DesktopAutomationHost::cloudOrigin(const InfoPlist& info) {
    const std::string configured = info.string("VelmoraCloudOrigin").value_or("");
    if (!CloudOrigin::parse(configured, CloudOrigin::SchemeCase::exact)) return std::string(kDefaultCloudOrigin);
    // Cuts slashes from both ends: for "/ab/", `first` is 1 and `last` is 2, leaving the two
    // characters "ab". This needs at least one character that is not a slash, as both searches
    // would otherwise give `npos`.
    const auto first = configured.find_first_not_of('/');
    const auto last = configured.find_last_not_of('/');
    return configured.substr(first, last - first + 1);
}

// Worked out anew on each call, since the view may have navigated. `requestEnabled` therefore asks
// before the prompt and again at the answer. A missing view, an unset index and a URL that is not
// a file all count as no.
bool DesktopAutomationHost::isBundledPage() const {
    auto view = webView_.lock();
    if (!view || !bundledIndex_) return false;
    const std::string url = view->currentUrl();
    if (!Url::isFileUrl(url)) return false;
    auto page = Url::filePath(url);
    if (!page) return false;
    // The view loads files by their resolved path, so the usual page matches
    // as it is; any other spelling is resolved first.
    if (*page == *bundledIndex_) return true;
    // A path that cannot be resolved is refused. The comparison can match only if `bundledIndex_`
    // is itself held resolved and normalised.
    const auto resolvedPage = files::resolvedPath(*page);
    return resolvedPage && resolvedPage->lexically_normal() == *bundledIndex_;
}

}  // namespace velmora
