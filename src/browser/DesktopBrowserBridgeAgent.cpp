// Agent runs drive the browser one tool call at a time: admission, the
// binding of the browser to one run, the choice of the run's tab, the tab
// actions the bridge carries out itself, the display handshake with the page,
// and the page actions forwarded to the tab's view.
//
// Every call completes exactly once: an action that the user's take-over, an
// account change or the end of the run made void still completes, with the
// taken-over answer or "browser_control_revoked".
#include <unordered_set>

#include "base/Uuid.h"
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

namespace {

// Admission turns away an action name that is not in this set. The set is built once, on first
// use.
const std::unordered_set<std::string>& actions() {
    static const std::unordered_set<std::string> names{
        "show_tab", "navigate", "snapshot", "read",     "click",      "fill",      "select",     "scroll",  "back",
        "forward",  "reload",   "new_tab",  "list_tabs", "select_tab", "close_tab", "keep_tab", "release_tab"};
    return names;
}

// A single key outside this set makes performAgent refuse the whole call, so a new action argument
// has to be added here as well.
const std::unordered_set<std::string>& inputKeys() {
    static const std::unordered_set<std::string> keys{"action", "url", "ref", "value", "delta", "offset", "tabId"};
    return keys;
}

// These actions must name their tab. Other page actions may leave "tabId" out, and prepareAgentTab
// then picks the tab.
bool needsTab(const std::string& action) {
    return action == "show_tab" || action == "select_tab" || action == "close_tab" || action == "keep_tab" ||
           action == "release_tab";
}

Json errorResult(const char* code) { return Json{{"error", code}}; }

}  // namespace

// The one answer for a run in rejectedRuns_, used both at admission and when finish overrides the
// result of an action already under way.
const Json& DesktopBrowserBridge::takenOver() {
    static const Json answer = Json{
        {"error", "browser_user_took_over"},
        {"hint",
         "The user took over the browser or declined access, so this task can no longer use it. Do not retry. Tell "
         "the user you stopped browsing because they took over, then answer with what you already found."}};
    return answer;
}

// The error's domain string doubles as the code the agent sees.
Json DesktopBrowserBridge::failureResult(const DesktopBrowserError& error) { return Json{{"error", error.domain}}; }

// Checks run from the bridge's state to the input, and a refusal leaves the run binding and the
// busy flag as they were. Only an admitted call binds the run, becomes an AgentAction and goes to
// execute.
void DesktopBrowserBridge::performAgent(const std::string& runId, const std::string& conversationId,
                                        std::int64_t generation, const Json& input, std::function<bool()> current,
                                        AgentCompletion completion) {
    auto call = std::make_shared<AgentCall>();
    call->completion = std::move(completion);
    // The list holds weak pointers, so it never keeps a call alive; the closures of the running
    // action do that. Expired and completed entries are dropped here, on each new call, which
    // keeps the list from growing.
    std::erase_if(agentCalls_, [](const std::weak_ptr<AgentCall>& weakCall) {
        auto pending = weakCall.lock();
        return !pending || pending->done;
    });
    agentCalls_.push_back(call);
    // Holds the bridge until this function returns, even if a callback run on the way drops the
    // last outside reference.
    auto keep = shared_from_this();

    syncIdentity();
    // Tested before the general availability check, so a rejected run gets the taken-over answer
    // even while the bridge is busy or frozen.
    if (rejectedRuns_.count(runId)) return call->complete(takenOver());
    // One action runs at a time. A call that arrives while agentBusy_ is set is refused, not
    // queued.
    if (recoveryFrozen_ || !owner_ || !current || !current() || agentBusy_) {
        return call->complete(errorResult("browser_control_unavailable"));
    }
    // An unbound browser accepts any run. Once bound to run A and conversation X, a call from run
    // B, or from A under conversation Y, is refused.
    if ((agentRun_ && *agentRun_ != runId) || (agentConversation_ && *agentConversation_ != conversationId)) {
        return call->complete(errorResult("browser_control_unavailable"));
    }
    const auto action = json::string(input, "action");
    // Input that is not an object skips the key loop and the serialisation below, and is then
    // refused as invalid.
    bool knownKeys = input.is_object();
    if (knownKeys) {
        for (const auto& [key, value] : input.items()) knownKeys = knownKeys && inputKeys().count(key) > 0;
    }
    // The size limit applies to the serialised text, not to single fields. Input that cannot be
    // serialised gives no text and is refused too.
    const auto text = knownKeys ? json(input) : std::nullopt;
    if (!action || !actions().count(*action) || !knownKeys || !text || text->size() > kMaxAgentInputBytes) {
        return call->complete(errorResult("browser_action_invalid"));
    }
    // A "new_tab" without a URL is legal and just opens a tab, so the URL is checked only when one
    // is given. For "navigate" the check always runs.
    if (*action == "navigate" || (*action == "new_tab" && input.contains("url"))) {
        if (!DesktopBrowserLibraryStore::safeURL(json::string(input, "url"))) {
            return call->complete(errorResult("browser_invalid_url"));
        }
    }
    // A "tabId" that is present must be a UUID string, even for actions that ignore it, such as
    // "list_tabs".
    if (const Json* tab = json::member(input, "tabId"); tab && (!tab->is_string() || !uuid::isValid(tab->get<std::string>()))) {
        return call->complete(errorResult("browser_tab_invalid"));
    }
    // closeAgentTab and keepOrReleaseTab rely on this check and the one above when they read
    // "tabId" without handling a missing one.
    if (needsTab(*action) && !input.contains("tabId")) return call->complete(errorResult("browser_action_invalid"));

    // The binding and the tab the action works on reach the page together,
    // when they changed.
    PublicationHold hold(*this);
    // The session is taken from the user's selection only when the run binds. Later calls of a
    // bound run keep it, even if the user has selected another session since.
    if (!agentRun_) agentSession_ = selectedSession_;
    agentRun_ = runId;
    agentConversation_ = conversationId;
    agentGeneration_ = generation;
    // Must be set before execute, which can reach finish before it returns; set afterwards, the
    // flag would stay on and block the next call.
    agentBusy_ = true;
    // Snapshot of the state the action was admitted under. valid() later compares it with the live
    // members to notice a change.
    const AgentAction admitted{call, browserEpoch_, owner_, runId, conversationId, agentSession_,
                               std::move(current), input, *action};
    publishAgentSteps();
    execute(admitted);
}

// True while the epoch, owner, run and session are still those of admission. The identity is asked
// for again rather than trusting owner_ alone, and the caller's current() runs last, only when the
// rest matches.
bool DesktopBrowserBridge::valid(const AgentAction& action) const {
    return browserEpoch_ == action.epoch && owner_ == action.owner && identity_() == action.owner && agentRun_ &&
           *agentRun_ == action.runId && agentSession_ == action.session && action.current && action.current();
}

// Ends an admitted action: frees the browser, then swaps the result for a revocation answer if the
// action is no longer valid. The flag is cleared before the completion runs, so the completion may
// start the next call.
void DesktopBrowserBridge::finish(const AgentAction& action, Json result) {
    // A late answer from an older epoch must not touch these members. If an action of epoch 4
    // answers while one of epoch 5 runs, the busy flag and popup continuation belong to the newer
    // one.
    if (browserEpoch_ == action.epoch) {
        agentBusy_ = false;
        agentPopupContinuation_.reset();
    }
    if (!valid(action)) {
        result = rejectedRuns_.count(action.runId) ? takenOver() : errorResult("browser_control_revoked");
    }
    action.call->complete(std::move(result));
}

void DesktopBrowserBridge::execute(const AgentAction& action) {
    // The empty object is a filler: finish repeats the check and puts the revocation answer in its
    // place.
    if (!valid(action)) return finish(action, Json::object());
    const std::string& conversation = action.conversationId;
    // Looks the tab up on each call, so after prepareAgentTab it gives the new choice. It is empty
    // when the conversation holds no tab.
    auto agentTab = [&]() -> std::string {
        const auto found = agentTabs_.find(conversation);
        return found == agentTabs_.end() ? std::string() : found->second;
    };
    // Handled before prepareAgentTab, because that may open a tab and a listing should not.
    if (action.action == "list_tabs") {
        return finish(action, Json{{"tabs", agentTabList(conversation)}, {"tabId", agentTab()}});
    }
    if (action.action == "new_tab") {
        auto created = tabs_.create(*agentSession_, false, DesktopBrowserTabs::Origin::Agent);
        if (!created) return finish(action, errorResult("browser_tab_limit"));
        const std::string tab = created.value();
        // Owner and lease are recorded first, because prepareAgentTab refuses a requested tab that
        // is not leased to the run.
        agentTabOwners_[tab] = conversation;
        agentCreatedTabs_.insert(tab);
        agentLeases_[tab] = action.runId;
        if (auto chosen = prepareAgentTab(conversation, tab); !chosen) {
            return finish(action, failureResult(chosen.error()));
        }
        if (action.input.contains("url")) return forwardPageAction(action);
        return finish(action, Json{{"tabId", agentTab()}, {"tabs", agentTabList(conversation)}});
    }
    // Without a "tabId" this passes no request, and prepareAgentTab chooses. From here on
    // agentTabs_ names the tab the action works on.
    if (auto chosen = prepareAgentTab(conversation, json::string(action.input, "tabId")); !chosen) {
        return finish(action, failureResult(chosen.error()));
    }
    // Nothing is left to do: prepareAgentTab has already made the requested tab the conversation's
    // current one.
    if (action.action == "select_tab") {
        return finish(action, Json{{"tabId", agentTab()}, {"tabs", agentTabList(conversation)}});
    }
    if (action.action == "show_tab") return showTab(action);
    if (action.action == "close_tab") return closeAgentTab(action);
    if (action.action == "keep_tab" || action.action == "release_tab") return keepOrReleaseTab(action);
    forwardPageAction(action);
}

// The tab the conversation's action works on: the one it holds, else a tab
// the user handed to it, else a new agent tab; a requested tab must be held
// by the run or just handed to the conversation.
BrowserResult<std::string> DesktopBrowserBridge::prepareAgentTab(const std::string& conversation,
                                                                 const std::optional<std::string>& requested) {
    if (recoveryFrozen_ || !agentSession_ || !agentRun_) return refusal("browser_control_revoked");
    const std::string session = *agentSession_;
    const std::string run = *agentRun_;
    // Reads the lease map at each call, so it also sees a lease granted further down from an
    // offer.
    auto leasedToRun = [&](const std::string& tab) {
        const auto lease = agentLeases_.find(tab);
        return lease != agentLeases_.end() && lease->second == run;
    };
    std::string chosen;
    if (!requested) {
        const auto held = agentTabs_.find(conversation);
        // A held tab is reused only if its lease belongs to this run and it still exists in the
        // session. One left over from an earlier run fails the lease test.
        if (held != agentTabs_.end() && leasedToRun(held->second) && tabs_.contains(held->second, session)) {
            chosen = held->second;
        } else {
            std::optional<Offer> offer;
            if (const auto offered = offeredTabs_.find(conversation); offered != offeredTabs_.end()) {
                // The offer is copied and erased before it is tested, so it is used up even when
                // its session or tab no longer fits.
                offer = offered->second;
                offeredTabs_.erase(offered);
            }
            if (offer && offer->session == session && tabs_.contains(offer->id, session)) {
                chosen = offer->id;
            } else {
                auto created = tabs_.create(session, false, DesktopBrowserTabs::Origin::Agent);
                if (!created) return refusal("browser_tab_limit");
                chosen = created.value();
                agentCreatedTabs_.insert(chosen);
            }
        }
    } else {
        const auto offered = offeredTabs_.find(conversation);
        // Naming an offered tab turns the offer into a lease, provided nobody holds a lease on it.
        // An offer for another tab stays: with tab T offered and tab U requested, U must already
        // be leased to the run.
        if (offered != offeredTabs_.end() && offered->second.id == *requested && offered->second.session == session &&
            tabs_.contains(*requested, session) && !agentLeases_.count(*requested)) {
            offeredTabs_.erase(offered);
            agentLeases_[*requested] = run;
        }
        if (!leasedToRun(*requested) || !tabs_.contains(*requested, session)) return refusal("browser_tab_not_owned");
        chosen = *requested;
    }
    // The three maps change together: conversation to tab, tab to conversation, and tab to run.
    // Later lookups expect them to agree.
    agentTabs_[conversation] = chosen;
    agentTabOwners_[chosen] = conversation;
    agentLeases_[chosen] = run;
    tabs_.recordAgentResource(chosen, session, run, contextToken_, agentCreatedTabs_.count(chosen) > 0);
    if (auto view = ensureBrowserTab(chosen, session); !view) return Failure<DesktopBrowserError>{view.error()};
    publishAgentSteps();
    return chosen;
}

// Lists the tabs that belong to the conversation and are leased to the bound run. A tab of the
// same conversation whose lease names another run is left out.
Json DesktopBrowserBridge::agentTabList(const std::string& conversation) const {
    Json list = Json::array();
    if (!agentSession_ || !agentRun_) return list;
    for (const auto& tab : tabs_.list(*agentSession_)) {
        const auto owner = agentTabOwners_.find(tab.id);
        const auto lease = agentLeases_.find(tab.id);
        if (owner == agentTabOwners_.end() || owner->second != conversation || lease == agentLeases_.end() ||
            lease->second != *agentRun_) {
            continue;
        }
        Json entry = Json{{"id", tab.id},
                          {"tabId", tab.id},
                          {"origin", agentCreatedTabs_.count(tab.id) ? "agent" : "user"},
                          {"sessionId", *agentSession_}};
        // Tabs without a live view, or whose state is not an object, are still listed, only
        // without "url" and "title".
        if (const View view = existingView(tab.id)) {
            if (const Json& state = view->state(); state.is_object()) {
                for (const char* key : {"url", "title"}) {
                    if (const Json* value = json::member(state, key)) entry[key] = *value;
                }
            }
        }
        list.push_back(std::move(entry));
    }
    return list;
}

// The run wants the user to see its tab: the page is asked (through the
// state's "displayRequest") and acknowledges with "ackDisplay"; without an
// answer within 5 s the tab counts as not displayed.
void DesktopBrowserBridge::showTab(const AgentAction& action) {
    const auto held = agentTabs_.find(action.conversationId);
    const View view = held == agentTabs_.end() ? nullptr : existingView(held->second);
    std::optional<std::string> url;
    if (view) {
        if (const Json& state = view->state(); state.is_object()) url = json::string(state, "url");
    }
    // A tab with no view, no address or just the blank page has nothing to show, so the page is
    // not asked at all.
    if (!agentSession_ || !view || !url || url->empty() || *url == "about:blank") {
        return finish(action, Json{{"error", "browser_page_not_ready"}, {"displayed", false}});
    }
    const std::string tab = held->second;
    const std::string session = *agentSession_;
    // A fresh id for each request lets the timer below tell its own request from a later one.
    const std::string requestId = uuid::makeUpperCase();
    retainedTabs_.insert(tab);
    displayRequest_ = Json{{"id", requestId},         {"tabId", tab},           {"sessionId", session},
                           {"conversationId", action.conversationId}, {"runId", action.runId},
                           {"generation", agentGeneration_}};
    // Captures the bridge weakly. If the bridge is gone, finish cannot run, so the call is
    // completed directly.
    displayCompletion_ = [weak = weak(), action, tab, session](bool displayed) {
        auto self = weak.lock();
        if (!self) return action.call->complete(errorResult("browser_control_revoked"));
        self->finish(action, Json{{"tabId", tab},
                                  {"sessionId", session},
                                  {"backend", "cef"},
                                  {"created", self->agentCreatedTabs_.count(tab) > 0},
                                  {"retained", true},
                                  {"displayRequested", true},
                                  {"displayed", displayed}});
    };
    // Published after both the request and its completion are stored, so an acknowledgement finds
    // them in place.
    publish();
    dispatch::main().asyncAfter(kDisplayWaitSeconds, [weak = weak(), requestId] {
        auto self = weak.lock();
        // If request 1 was answered and request 2 is now open, the timer of request 1 sees a
        // different id and leaves request 2 alone.
        if (!self || !self->displayRequest_ || json::string(*self->displayRequest_, "id") != requestId) return;
        // Moved out and cleared before it is called, because the completion ends the action and
        // may let a new "show_tab" store its own request in these members.
        auto completion = std::move(self->displayCompletion_);
        self->displayCompletion_ = nullptr;
        self->displayRequest_.reset();
        if (completion) completion(false);
        self->publish();
    });
}

void DesktopBrowserBridge::closeAgentTab(const AgentAction& action) {
    const std::string tab = json::string(action.input, "tabId").value_or("");
    // Only a tab the agent created may be closed; a tab handed over by the user is refused even
    // though the run holds its lease.
    if (!agentCreatedTabs_.count(tab)) return finish(action, errorResult("browser_borrowed_tab_close_denied"));
    const std::string session = *agentSession_;
    if (auto closed = tabs_.close(tab, session); !closed) {
        return finish(action, errorResult(closed.error() == DesktopBrowserTabs::Failure::Capacity ? "browser_tab_limit"
                                                                                                   : "browser_tab_invalid"));
    }
    // The tab's records go before the list is built below, so the answer does not mention the
    // closed tab.
    retireView(tab);
    agentTabOwners_.erase(tab);
    agentLeases_.erase(tab);
    agentCreatedTabs_.erase(tab);
    agentTabs_.erase(action.conversationId);
    // The conversation moves on to the first remaining tab leased to the run. With A and C leased
    // and B not, closing A selects C. If none is left, the next action without a "tabId" goes
    // through prepareAgentTab's choice again.
    for (const auto& remaining : tabs_.list(session)) {
        const auto lease = agentLeases_.find(remaining.id);
        if (lease != agentLeases_.end() && lease->second == action.runId) {
            agentTabs_[action.conversationId] = remaining.id;
            break;
        }
    }
    showCurrentView();
    publish();
    finish(action, Json{{"closedTabId", tab}, {"tabs", agentTabList(action.conversationId)}});
}

void DesktopBrowserBridge::keepOrReleaseTab(const AgentAction& action) {
    const std::string tab = json::string(action.input, "tabId").value_or("");
    // Both actions mark the tab as retained. Keeping leaves the run's lease in place, while
    // releasing ends the run's hold on the tab.
    const bool release = action.action == "release_tab";
    retainedTabs_.insert(tab);
    if (release) {
        agentLeases_.erase(tab);
        agentTabOwners_.erase(tab);
        // After this the tab counts as the user's: if it is handed back later, it is listed with
        // origin "user" and "close_tab" refuses it.
        agentCreatedTabs_.erase(tab);
        agentTabs_.erase(action.conversationId);
    } else {
        tabs_.adoptByUser(tab, *agentSession_);
    }
    publish();
    finish(action, Json{{"tabId", tab}, {"released", release}});
}

// Sends the action to the view of the conversation's tab and finishes when the view answers. The
// bridge stays busy until then.
void DesktopBrowserBridge::forwardPageAction(const AgentAction& action) {
    const auto held = agentTabs_.find(action.conversationId);
    if (held == agentTabs_.end() || !agentSession_) return finish(action, errorResult("browser_control_revoked"));
    const std::string tab = held->second;
    const std::string session = *agentSession_;
    auto view = ensureBrowserTab(tab, session);
    // Looked up after ensureBrowserTab, so the test sees the lease as it stands once the view has
    // been obtained.
    const auto lease = agentLeases_.find(tab);
    if (!view || lease == agentLeases_.end() || lease->second != action.runId) {
        return finish(action, errorResult("browser_control_revoked"));
    }
    const bool click = action.action == "click";
    if (click) {
        // Links a tab opened by this click to the action: it names the source tab and a test of
        // whether the action is still valid. The view's answer or finish clears it.
        agentPopupContinuation_ = PopupContinuation{tab, [weak = weak(), action] {
                                                        auto self = weak.lock();
                                                        return self && self->valid(action);
                                                    }};
    }
    Json forwarded = action.input;
    // The view already stands for the tab, so the id is dropped. For a new tab,
    // {"action":"new_tab","url":u} goes out as {"action":"navigate","url":u}.
    forwarded.erase("tabId");
    if (action.action == "new_tab") forwarded["action"] = "navigate";
    const auto text = json(forwarded);
    if (!text) return finish(action, errorResult("browser_action_invalid"));
    view.value()->performAgentActionJSON(*text, [weak = weak(), action, tab, session, click](const std::string& answer) {
        auto self = weak.lock();
        if (!self) return action.call->complete(errorResult("browser_control_revoked"));
        if (click) self->agentPopupContinuation_.reset();
        auto parsed = json::parse(answer);
        // An answer that does not parse to an object becomes an error, so the fields added below
        // always have an object to go into.
        Json result = parsed && parsed->is_object() ? std::move(*parsed) : errorResult("browser_invalid_result");
        if (click && self->valid(action)) {
            // A click that opened a tab answers with the new tab's page.
            const auto opened = self->agentTabs_.find(action.conversationId);
            const std::string other = opened == self->agentTabs_.end() ? std::string() : opened->second;
            const auto lease = self->agentLeases_.find(other);
            const View otherView = self->existingView(other);
            const auto error = json::string(result, "error");
            // The conversation's tab differs from the clicked one only if it changed during the
            // click. "browser_operation_failed" is accepted here because the tab switch shows the
            // click took effect; any other error is returned as it is.
            if (!other.empty() && other != tab && lease != self->agentLeases_.end() && lease->second == action.runId &&
                otherView && (!json::member(result, "error") || error == "browser_operation_failed")) {
                otherView->performAgentActionJSON(
                    R"({"action":"snapshot"})", [weak, action, other, session](const std::string& snapshot) {
                        auto self = weak.lock();
                        if (!self) return action.call->complete(errorResult("browser_control_revoked"));
                        auto page = json::parse(snapshot);
                        // An unreadable snapshot is reported as a page still loading, not as an
                        // error, since the click itself has been carried out.
                        Json result = page && page->is_object() ? std::move(*page) : Json{{"status", "loading"}};
                        result["tabId"] = other;
                        result["openedNewTab"] = true;
                        result["performed"] = "click";
                        result["backend"] = "cef";
                        result["sessionId"] = self->agentSession_.value_or(session);
                        self->finish(action, std::move(result));
                    });
                // The snapshot callback finishes the action, so the code below must not finish it
                // too.
                return;
            }
        }
        result["tabId"] = tab;
        result["backend"] = "cef";
        result["sessionId"] = self->agentSession_.value_or(session);
        self->finish(action, std::move(result));
    });
}

}  // namespace velmora::browser
