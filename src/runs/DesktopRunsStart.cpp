// Run start on the main thread: the checks in their order, the generation
// binding, the skill read, the workspace authority, the run records and the
// scheduled-run bookkeeping; then the hand-off to the start worker. Also the
// not-accepted outcome every refusal after the binding goes through.
#include <array>

#include "base/Unicode.h"
#include "base/Uuid.h"
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopBrowserBridgeSeam.h"
#include "interfaces/DesktopPublicRuntimeSeam.h"
#include "interfaces/DesktopScheduledTasksSeam.h"
#include "interfaces/DesktopWorkspaceBindingsSeam.h"
#include "interfaces/DesktopWorkspacesSeam.h"
#include "metered/DesktopHistoryTransport.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "runs/DesktopRunsStartJob.h"
#include "runs/DesktopStartDecision.h"
#include "skills/DesktopHostSkillCatalog.h"
#include "skills/DesktopSkillIO.h"
#include "skills/DesktopSkillStore.h"

namespace velmora {

namespace {

using Host = DesktopRunsHost;

constexpr std::string_view kConversation = "conversation";
constexpr std::string_view kWorkshopText = "workshop-text";
// Root id used when the conversation's binding names none.
constexpr std::string_view kDefaultRootId = "default-workspace";

// A start whose metered text cannot travel to the service unchanged.
constexpr std::string_view kUntransportableText = "历史文本包含无法无损传输的字符，尚未发送模型请求。";
constexpr std::string_view kSkillNotFound = "所选 Skill 不存在，请重新选择或重新导入。";

// prompt, and the text of every history element that has one, on the metered
// road.
bool meteredTextTransportable(const Json& request) {
    // The first text that cannot travel refuses the whole start. History elements without text are
    // passed over, and so is a history that is not an array.
    if (!DesktopHistoryTransport::text(json::member(request, "prompt"))) return false;
    if (const Json* history = json::array(request, "history")) {
        for (const Json& element : *history) {
            const Json* text = json::member(element, "text");
            if (text && !DesktopHistoryTransport::text(text)) return false;
        }
    }
    return true;
}

// The skill selection of a start: none, one id, or the refusal's code and
// message.
struct SkillChoice {
    // At most one of the two fields is set. Both empty means the run has no skill.
    std::optional<std::string> id;
    std::optional<DesktopBridgeError> refusal;
};

// A missing, null or empty list means no skill. Two ids give SKILL_LIMIT, and so does a bare
// string, since it is not an array; a single malformed id gives SKILL_INVALID.
SkillChoice skillChoice(const Json& request) {
    const Json* ids = json::member(request, "skillIds");
    if (!ids || ids->is_null() || (ids->is_array() && ids->empty())) return {};
    if (!ids->is_array() || ids->size() > 1) {
        return {std::nullopt, DesktopBridgeError{"SKILL_LIMIT", "At most one Skill may be attached to a run."}};
    }
    // Exactly one element is left at this point, so front() has something to read.
    auto id = json::asString(ids->front());
    if (!id || !DesktopSkillStore::isValidSkillID(*id)) {
        return {std::nullopt, DesktopBridgeError{"SKILL_INVALID", "The selected Skill ID is invalid."}};
    }
    return {id, std::nullopt};
}

}  // namespace

bool DesktopRuns::StartJob::ownerRoad(const Json& object) {
    static constexpr std::array<std::string_view, 4> kOwnerSources = {"user", "user_api", "subscription",
                                                                      "provider_subscription"};
    if (json::boolean(object, "useUserModel") == true) return true;
    auto source = json::string(object, "sourceKind");
    // "source" counts only when "sourceKind" is not a string. With sourceKind "other" and source
    // "user" the run is metered, because the first field decides.
    if (!source) source = json::string(object, "source");
    return source && std::find(kOwnerSources.begin(), kOwnerSources.end(), *source) != kOwnerSources.end();
}

// A start with a skill passes through here twice: the first pass stops at the skill read, and its
// completion calls again with the payload and skillReadComplete set. Everything above the read
// must therefore bear repeating. Most refusals after the generation binding go through
// finishUnacceptedStart; a bad conversation id and an already sent scheduled run are rejected
// directly.
void DesktopRuns::handleStartRun(const std::string& id, const Json* args, std::optional<Json> skillSnapshot,
                                 bool skillReadComplete) {
    auto host = host_.lock();
    if (!host) return;
    auto& state = records_;
    state.startsAwaitingDevice.erase(id);
    state.pendingStartRequests.insert(id);
    const Json request = pageArgumentObject(args);
    const std::string runId = json::string(request, "runId").value_or("");
    // The run id keys the records below, so nothing is bound until it is a valid UUID.
    if (!uuid::isValid(runId)) {
        host->reject(id, DesktopBridgeError{"INVALID_REQUEST", "Run identity required."});
        return;
    }
    // An aborted run is answered by the abort, whatever the start holds.
    if (state.cancelledStarts.count(runId)) {
        abortRun(id, args);
        return;
    }
    // Bound before any refusal, so that an abort can always find the run.
    auto bound = state.runGenerations.find(runId);
    // An existing binding is kept, so both passes of a start with a skill agree. If the run was
    // bound at 3 and the supervisor reaches 4 during the read, the second pass still uses 3, which
    // finishUnacceptedStart compares with the record.
    const std::int64_t generation = bound != state.runGenerations.end() ? bound->second : host->supervisor()->generation();
    state.runGenerations[runId] = generation;

    std::string conversationId = json::string(request, "conversationId").value_or("");
    // Captures conversationId by reference, and the first use comes before that id is checked, so
    // the outcome may carry an empty one.
    auto notAccepted = [&](const std::string& code, const std::string& message, bool cancelled = false) {
        finishUnacceptedStart(id, runId, conversationId, generation, cancelled, code, message);
    };
    auto cancelled = [&] { return records_.cancelledStarts.count(runId) > 0; };

    const bool ownerRoad = StartJob::ownerRoad(request);
    // Only a run that the metered runtime will take is marked here. A metered run without that
    // runtime stays unmarked, though its text is still checked below.
    if (!ownerRoad && host->publicRuntime()) state.meteredRuns.insert(runId);
    // Without a metered runtime a metered run goes to the sidecar too.
    const bool sidecarRoad = ownerRoad || !host->publicRuntime();
    if (!ownerRoad && !meteredTextTransportable(request)) {
        notAccepted("PUBLIC_HISTORY_INVALID", std::string(kUntransportableText));
        return;
    }
    const std::string prompt = json::string(request, "prompt").value_or("");
    // This is a plain rejection: no unaccepted run is recorded, and the generation binding made
    // above stays.
    if (conversationId.empty() || unicode::graphemeCount(conversationId) > kMaxConversationIdCharacters) {
        host->reject(id, DesktopBridgeError{"INVALID_REQUEST", "A conversation identity is required."});
        return;
    }

    std::string purpose(kConversation);
    // A missing purpose means an ordinary conversation. One that is present must be a known
    // string, so a number is refused rather than replaced by the default.
    if (const Json* given = json::member(request, "taskPurpose")) {
        auto text = json::asString(*given);
        const bool known = text && (*text == kConversation || *text == kWorkshopText);
        if (!known || (*text == kWorkshopText && json::string(request, "productMode") == std::string("work"))) {
            notAccepted("INVALID_REQUEST", "The task purpose is invalid.");
            return;
        }
        purpose = *text;
    }

    const bool workshop = purpose == kWorkshopText;
    const bool backgroundWorkshop = json::boolean(request, "backgroundMetadata") == true && workshop;
    const Json* context = json::object(request, "context");
    const bool editorialOnly = context && json::boolean(*context, "editorialOnly") == true;
    const Json* workshopTask = context ? json::object(*context, "workshopTask") : nullptr;
    // editorialOnly switches tools off for either purpose. Otherwise a conversation has them, and
    // a workshop run has them only when context.workshopTask.version is 1; a version of 2 or no
    // workshopTask leaves them off.
    const bool toolsAllowed =
        !editorialOnly && (!workshop || (workshopTask && json::integer(*workshopTask, "version") == 1));
    // Connection tests and background workshop runs leave the focused conversation as it is.
    if (json::boolean(request, "connectionTest") != true && !backgroundWorkshop) {
        host->workspaces().focusConversation(conversationId);
    }

    const SkillChoice skill = skillChoice(request);
    if (skill.refusal) {
        notAccepted(skill.refusal->code, skill.refusal->message, cancelled());
        return;
    }
    // The first pass ends here, before any authority, browser binding or dispatch mark exists. On
    // the sidecar road the run is handed on before the read, so it counts as in flight while the
    // read is pending; the read's completion settles that.
    if (skill.id && !skillReadComplete) {
        if (sidecarRoad) startHandedOn(runId);
        readSkillThenStart(id, args, runId, conversationId, generation, *skill.id, sidecarRoad);
        return;
    }

    // The authority the run acts under.
    Json authority;
    // Stays empty for a workshop run, which later clears any root recorded under this run id.
    std::optional<std::string> rootId;
    if (!workshop) {
        // Has to come before the lookup below, which reads the conversation's binding. A failure
        // refuses the start instead of going on with the defaults.
        if (auto ensured = host->workspaceBindings().ensureDefaultWorkspaceBinding(conversationId); !ensured) {
            notAccepted(ensured.error().code, ensured.error().message);
            return;
        }
        // These defaults are replaced field by field, so a binding that holds just a path keeps
        // the default root id and the read-only mode.
        std::filesystem::path folder = host->defaultWorkspaceURL();
        std::string root(kDefaultRootId);
        DesktopMode mode = DesktopMode::workspaceReadonly;
        const auto& workspaces = host->workspaces().conversationBindings();
        if (auto binding = workspaces.find(conversationId); binding != workspaces.end()) {
            const auto& fields = binding->second;
            if (auto path = fields.find("path"); path != fields.end()) folder = path->second;
            if (auto given = fields.find("rootId"); given != fields.end()) root = given->second;
            if (auto given = fields.find("mode"); given != fields.end()) {
                // A mode that cannot be parsed falls back to read-only, the same as a missing one.
                mode = desktopMode(given->second).value_or(DesktopMode::workspaceReadonly);
            }
        }
        authority = host->session().authority(mode, folder, root);
        rootId = std::move(root);
    } else {
        // A workshop run works without a workspace: its mode is "chat", and no folder or root is
        // looked up.
        authority = Json{{"sessionId", host->supervisor()->sessionId()}, {"mode", "chat"}, {"workspace", nullptr}};
    }
    const std::optional<std::string> userId = host->session().authenticatedUserId();
    // An empty account id stands for nobody signed in.
    authority["accountId"] = userId.value_or("");
    authority["browserAllowed"] = toolsAllowed && DesktopBrowserBridgeSeam::available;

    // The owner is stored with the binding because a retry compares it with the account signed in
    // at that time before carrying the binding over.
    if (userId && toolsAllowed) state.browserRuns[runId] = BrowserRun{conversationId, *userId, generation};
    // The erase matters when the run id already has a root from earlier, which a run without a
    // workspace must not keep.
    if (rootId) {
        state.runWorkspaceRoots[runId] = *rootId;
    } else {
        state.runWorkspaceRoots.erase(runId);
    }

    const auto& tasks = host->scheduledTasks();
    // The mere presence of either field is enough, whatever its value. A run id the task service
    // knows also counts, so a request without these fields cannot pass as an ordinary start.
    const bool scheduled = json::member(request, "scheduledTaskRunId") || json::member(request, "scheduledTaskId") ||
                           (tasks && tasks->containsRun(runId));
    if (scheduled) {
        if (!userId || !tasks) {
            notAccepted("SCHEDULE_DISPATCH_DENIED", "This scheduled run is unavailable.");
            return;
        }
        // On disk as dispatching before anything is sent.
        if (auto marked = tasks->markDispatch(request, *userId, generation); !marked) {
            // When marking fails, an earlier dispatch decides the answer. If the run may already
            // have gone out, calling it not accepted could be false, so the page is told to
            // inspect it; otherwise it is closed as unaccepted.
            if (tasks->wasDispatched(runId)) {
                host->reject(id, DesktopBridgeError{"RUN_START_UNCONFIRMED",
                                                    "This scheduled run may already have been sent. Inspect its "
                                                    "original identity."});
            } else {
                notAccepted(marked.error().code, marked.error().message);
            }
            return;
        }
    }

    // From here on finishUnacceptedStart answers RUN_START_UNCONFIRMED for this run. Set any
    // earlier, it would turn the refusals above into unconfirmed ones.
    state.dispatchedStarts.insert(runId);
    auto job = std::make_shared<StartJob>();
    job->host = host_;
    job->runs = weak_from_this();
    job->authority = std::move(authority);
    job->conversationId = conversationId;
    job->prompt = prompt;
    job->taskPurpose = purpose;
    job->request = request;
    job->toolsAllowed = toolsAllowed;
    job->editorialOnly = editorialOnly;
    // Holds the payload on the second pass and stays empty for a start without a skill.
    job->skill = std::move(skillSnapshot);
    job->runId = runId;
    job->generation = generation;
    job->id = id;
    // Copied because the worker runs after this call returns, when the caller's pointer may no
    // longer be valid.
    if (args) job->args = *args;
    job->supervisor = host->supervisor();
    job->runtime = host->publicRuntime();
    job->inFlight = sidecarRoad;
    // With a skill this is the second hand-on. It happens before the read's completion settles the
    // first, so the run is not left without a hand-on in between; the worker settles this one.
    if (sidecarRoad) startHandedOn(runId);
    dispatch::global(dispatch::QoS::UserInitiated).async([job] { runStartWorker(job); });
}

// Queues the read on the executor that belongs to the skill's source. Its completion either closes
// the start as unaccepted or calls handleStartRun again, then settles the hand-on made before the
// read.
void DesktopRuns::readSkillThenStart(const std::string& id, const Json* args, const std::string& runId,
                                     const std::string& conversationId, std::int64_t generation,
                                     const std::string& skillId, bool inFlight) {
    auto host = host_.lock();
    if (!host) return;
    // The id's prefix selects both the source and the executor: "host-" ids go to the host
    // catalog, all others to the imported skill store.
    const bool hostSkill = skillId.starts_with("host-");
    DesktopSkillIO& executor = hostSkill ? *host->skillIO() : *host->importedSkillIO();
    DesktopSkillIO::Work read;
    if (hostSkill) {
        read = [catalog = host->hostSkillCatalog(), skillId]() -> DesktopSkillIO::Outcome {
            auto payload = catalog->payload(skillId);
            if (!payload) return Failure<DesktopSkillIO::Error>{payload.error()};
            return std::move(*payload);
        };
    } else {
        // The store or its error is fetched now and carried into the work, so a store that could
        // not be opened is reported through the same outcome as a failed read.
        read = [store = host->skillStoreOrError(), skillId]() -> DesktopSkillIO::Outcome {
            if (!store) return Failure<DesktopSkillIO::Error>{store.error()};
            auto payload = (*store)->payload(skillId);
            if (!payload) return Failure<DesktopSkillIO::Error>{payload.error()};
            return std::move(*payload);
        };
    }
    std::weak_ptr<DesktopRuns> weak = weak_from_this();
    // The arguments are copied because the completion may run after the caller's pointer has
    // expired. A null pointer is passed on as null.
    std::optional<Json> heldArgs = args ? std::optional<Json>(*args) : std::nullopt;
    executor.perform(std::move(read), [weak, id, heldArgs = std::move(heldArgs), runId, conversationId,
                                       generation, inFlight](DesktopSkillIO::Outcome outcome) {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        if (!host) return;
        // Looked up after the read, since an abort may have arrived meanwhile. It makes a failed
        // read end as "stopped" instead of "failed"; a successful one meets the abort check in
        // handleStartRun.
        const bool cancelled = self->records_.cancelledStarts.count(runId) > 0;
        if (!outcome) {
            self->finishUnacceptedStart(id, runId, conversationId, generation, cancelled,
                                        DesktopSkillIO::code(outcome.error()), DesktopSkillIO::message(outcome.error()));
        } else if (outcome->is_null() || (outcome->is_object() && outcome->empty())) {
            self->finishUnacceptedStart(id, runId, conversationId, generation, cancelled, "SKILL_NOT_FOUND",
                                        std::string(kSkillNotFound));
        } else {
            // Every check runs again, now with the skill: a stopped run's start
            // joins the stops that wait, a start that goes on is handed on again.
            self->handleStartRun(id, heldArgs ? &*heldArgs : nullptr, std::move(*outcome), true);
        }
        // Nothing of the run went out during the read.
        if (inFlight) self->startSettled(runId, generation, std::nullopt);
    });
}

// Gives the not-accepted answer, but only while that is certain: the run must not be marked as
// dispatched and must still be bound to the caller's generation. If a caller holds generation 3
// and the record now says 5, the page gets RUN_START_UNCONFIRMED and nothing is recorded.
void DesktopRuns::finishUnacceptedStart(const std::string& id, const std::string& runId,
                                        const std::string& conversationId, std::int64_t generation, bool cancelled,
                                        const std::optional<std::string>& code,
                                        const std::optional<std::string>& message) {
    auto host = host_.lock();
    if (!host) return;
    const auto& state = records_;
    auto bound = state.runGenerations.find(runId);
    // Once the run may have been sent, or was bound again by another start or
    // a retry, only the page can find out what became of it.
    if (state.dispatchedStarts.count(runId) || bound == state.runGenerations.end() || bound->second != generation) {
        host->reject(id, DesktopBridgeError{"RUN_START_UNCONFIRMED", "Run acceptance must be reconciled."});
        return;
    }
    const std::string status = cancelled ? "stopped" : "failed";
    // Called for any run of a signed-in user, scheduled or not. A missing or empty code is passed
    // to the task service as TOOL_ABORTED, while the page's outcome is built from the original
    // code.
    if (const auto userId = host->session().authenticatedUserId(); userId && host->scheduledTasks()) {
        // A failure to close a scheduled run is not the start's answer.
        (void)host->scheduledTasks()->failBeforeDispatch(runId, *userId, code && !code->empty() ? *code : "TOOL_ABORTED",
                                                         status);
    }
    // The message goes through the public diagnostics before it reaches the page or the report;
    // without a message the detail stays empty.
    std::optional<std::string> detail;
    if (message) {
        const Json text(*message);
        detail = DesktopPublicDiagnostics::errorDetail(&text);
    }
    Json outcome = DesktopStartDecision::notAccepted(runId, conversationId, generation, cancelled, code, detail);
    // Recorded before the outcome is moved into the answer, because it would be left without its
    // contents afterwards.
    recordUnacceptedRun(outcome);
    host->resolve(id, std::move(outcome));
}

// Turns a not-accepted outcome into a single error event for the run reports. Results that are not
// terminal, lack a run id or have another startOutcome are ignored; a missing field counts as a
// mismatch.
void DesktopRuns::recordUnacceptedRun(const Json& result) {
    auto host = host_.lock();
    if (!host) return;
    auto runId = json::string(result, "runId");
    if (json::string(result, "startOutcome") != std::string("not-accepted") ||
        json::boolean(result, "terminal") != true || !runId) {
        return;
    }
    // A result without a code is reported as RUN_START_REJECTED, and one without a detail gets an
    // empty string, so the event has all three fields.
    const Json events = Json::array({{{"type", "error"},
                                      {"code", json::string(result, "code").value_or("RUN_START_REJECTED")},
                                      {"detail", json::string(result, "detail").value_or("")}}});
    host->runReports().recordAcceptanceRuntimeEvents(events, result, *runId);
}

}  // namespace velmora
