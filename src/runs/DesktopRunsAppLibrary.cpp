// The app-library host tool: an agent run reads the page's library through
// `window.Velmora.AppLibrary.query` and writes it through
// `window.Velmora.AppLibrary.mutate`, each write journaled, approved and handed
// over with a one-shot write permit the page claims before it writes.
//
// Everything here runs on the calling worker thread and blocks it: the run
// records, the web view and the permits are reached by hops to the main
// queue, and each page call is waited for at most ten seconds (approvals
// without limit, as the approvals themselves end stale prompts).
#include <limits>

#include "base/CivilDate.h"
#include "base/Dispatch.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopAppLibraryMutationSeam.h"
#include "interfaces/DesktopToolPermissionsSeam.h"
#include "platform/WebView.h"
#include "runs/DesktopAppLibraryMutation.h"
#include "runs/DesktopRuns.h"
#include "runs/DesktopRunsMainAnswer.h"

namespace velmora {

namespace {

using Host = DesktopRunsHost;

Json libraryError(const char* code) { return Json{{"isError", true}, {"code", code}}; }

Json declined() {
    return Json{{"isError", true},
                {"code", "APP_LIBRARY_DECLINED"},
                {"message",
                 "The user declined reading application data after this task opened a web page. Continue without it "
                 "and do not retry."}};
}

// The body of the function callAsyncFunction runs. Its free names `input` and `envelope` are the
// keys of the argument object built in writeToPage, so both places must change together.
constexpr char kWriteFunction[] = "return await window.Velmora.AppLibrary.mutate(input, envelope)";
constexpr char kDefaultTargetTitle[] = "文案库内容";

// The page's answer as an object no larger than `maxBytes` in compact JSON.
std::optional<Json> pageObject(const Result<std::string>& text, std::size_t maxBytes) {
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto compact = json::write(*value);
    if (!compact || compact->size() > maxBytes) return std::nullopt;
    return value;
}

}  // namespace

Json DesktopRuns::performAppLibrary(const std::string& runId, const std::string& conversationId,
                                    std::int64_t generation, const Json& input) {
    if (const Json* mutation = json::object(input, "mutation")) {
        // A mutation must be the sole member: `{"mutation": {...}, "limit": 5}` is refused rather
        // than half obeyed. The main thread is refused because the write road blocks on the
        // approval and on work the main queue has to do.
        if (input.size() != 1 || dispatch::isMainThread() || !DesktopAppLibraryMutation::valid(*mutation)) {
            return libraryError("APP_MUTATION_INVALID");
        }
        return performAppLibraryMutation(runId, conversationId, generation, *mutation);
    }
    return queryAppLibrary(runId, conversationId, generation, input);
}

bool DesktopRuns::confirmLibraryAfterWebRead(const std::string& runId) {
    if (dispatch::isMainThread()) return false;
    std::optional<std::int64_t> generation;
    bool webRead = false;
    auto host = lockOffMain(host_);
    if (!host) return false;
    dispatch::main().sync([&] {
        const auto& state = records_;
        auto bound = state.runGenerations.find(runId);
        if (bound == state.runGenerations.end() || !validToolRun(runId, bound->second)) return;
        generation = bound->second;
        webRead = state.webReadLibraryRuns.count(runId) > 0;
    });
    if (!generation) return false;
    if (!webRead) return true;
    // Asked every time: whatever is remembered, the approvals remember.
    return host->toolPermissions().requestRunToolAuthorization(runId, *generation, "app_library", Json::object(),
                                                               nullptr);
}

Json DesktopRuns::queryAppLibrary(const std::string& runId, const std::string& conversationId,
                                  std::int64_t generation, const Json& input) {
    // The query's JSON text becomes the argument literal of the script below. Its size is checked
    // first, so an oversized query fails before the user is asked anything.
    auto text = json::write(input);
    if (!text || text->size() > kMaxLibraryQueryBytes) return libraryError("APP_LIBRARY_UNAVAILABLE");
    if (!confirmLibraryAfterWebRead(runId)) return declined();

    auto answer = std::make_shared<DesktopRunsMainAnswer>(libraryError("APP_LIBRARY_UNAVAILABLE"));
    std::weak_ptr<DesktopRuns> weak = weak_from_this();
    dispatch::main().async([weak, answer, runId, conversationId, generation,
                            script = "window.Velmora.AppLibrary.query(" + *text + ")"] {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        auto webView = host ? host->webView() : nullptr;
        // Checked on the main queue right at the hand-over, since the run may have stopped or the
        // account changed while a prompt was open. The signal frees the worker at once with the
        // fallback error.
        if (!webView || !self->stillBound(runId, conversationId, generation)) {
            answer->done.signal();
            return;
        }
        webView->evaluateScript(script, [weak, answer, runId, conversationId,
                                         generation](Result<std::string> result) {
            auto self = weak.lock();
            // Checked again because the page answers later: data for a run that ended meanwhile is
            // dropped. The signal stands outside this condition, so a dropped answer ends the wait
            // too.
            if (self && self->stillBound(runId, conversationId, generation)) {
                if (auto value = pageObject(result, kMaxLibraryAnswerBytes)) answer->set(std::move(*value));
            }
            answer->done.signal();
        });
    });
    if (!answer->done.wait(kLibraryPageWaitSeconds)) return libraryError("APP_LIBRARY_UNAVAILABLE");
    return answer->get();
}

Json DesktopRuns::performAppLibraryMutation(const std::string& runId, const std::string& conversationId,
                                            std::int64_t generation, const Json& mutation) {
    std::optional<std::string> owner;
    std::shared_ptr<DesktopAppLibraryMutationSeam> journal;
    dispatch::main().sync([&] {
        auto host = host_.lock();
        if (!host) return;
        auto run = records_.browserRuns.find(runId);
        if (run == records_.browserRuns.end()) return;
        // The owner is fixed here from the run's record, and writeStillHolds later compares the
        // signed-in user with it, so an account switch during the approval stops the write.
        owner = run->second.owner;
        journal = host->libraryMutations();
    });
    if (!owner || !journal) return libraryError("APP_MUTATION_INVALID");
    if (!confirmLibraryAfterWebRead(runId)) return libraryError("APP_MUTATION_INVALID");

    // The permission revision the approval was given under; empty until then.
    auto revision = std::make_shared<std::optional<std::int64_t>>();
    // Copies of the binding share the one revision pointer. What `authorize` stores after the
    // approval is therefore seen by `current` and `dispatchWrite`, though both took their copy
    // earlier.
    const WriteBinding binding{runId, conversationId, *owner, generation, revision};

    auto current = [this, binding] {
        bool holds = false;
        dispatch::main().sync([&] { holds = writeStillHolds(binding); });
        return holds;
    };
    // This callable and `dispatchWrite` hold `mutation` by reference and `this` as a plain
    // pointer, so they must not be kept past the execute call below.
    auto authorize = [this, runId, conversationId, generation, &mutation, revision] {
        if (dispatch::isMainThread()) return false;
        // The target details go into this copy alone; the page is later handed the mutation as it
        // came in.
        Json approval = mutation;
        const Json* id = json::member(mutation, "id");
        if (json::string(mutation, "action") == std::string("update") && id) {
            // The present entry is read so that the prompt can show what an update is about to
            // change. This is an ordinary query, with the same confirmation after a web read. If
            // it fails, the error object has no title or text, and the prompt gets the default
            // title and no preview.
            const Json target = queryAppLibrary(
                runId, conversationId, generation,
                Json{{"collection", "copies"}, {"action", "read"}, {"id", *id}, {"limit", 160}});
            approval["targetTitle"] = json::string(target, "title").value_or(kDefaultTargetTitle);
            if (auto preview = json::string(target, "text")) approval["targetPreview"] = *preview;
            if (auto updated = json::string(target, "updatedAt")) {
                if (auto millis = civil_date::parseInternetDateTime(*updated, civil_date::Fraction::required)) {
                    approval["targetUpdatedAt"] = unicode::formatMediumDateShortTime(*millis);
                }
            }
        }
        auto host = lockOffMain(host_);
        return host && host->toolPermissions().requestRunToolAuthorization(
                           runId, generation, "app_library_write", approval,
                           [revision](std::int64_t reported) { *revision = reported; });
    };
    auto dispatchWrite = [this, binding, &mutation, current](const Json& envelope) -> Json {
        auto text = json::write(mutation);
        if (!text || text->size() > kMaxLibraryAnswerBytes) return libraryError("APP_MUTATION_INVALID");
        if (!current()) return libraryError("APP_OWNER_CHANGED");
        return writeToPage(binding, mutation, envelope);
    };
    return journal->execute(*owner, conversationId, mutation, current, authorize, dispatchWrite);
}

bool DesktopRuns::writeStillHolds(const WriteBinding& binding) const {
    auto host = host_.lock();
    if (!host || !validToolRun(binding.runId, binding.generation)) return false;
    auto run = records_.browserRuns.find(binding.runId);
    if (run == records_.browserRuns.end() || run->second.conversation != binding.conversationId) return false;
    const auto owner = host->session().authenticatedUserId();
    if (!owner || *owner != binding.owner) return false;
    // Before the approval there is no revision to compare, and the binding holds without one.
    // Afterwards it must match exactly: approved under 7 with the permissions now at 8, the write
    // no longer holds.
    return !binding.revision->has_value() || **binding.revision == host->toolPermissions().revision();
}

Json DesktopRuns::writeToPage(const WriteBinding& binding, const Json& mutation, const Json& envelope) {
    // The fallback is UNKNOWN because a missing or unreadable answer does not show whether the
    // page wrote. Refusals made before the hand-over set APP_OWNER_CHANGED instead, as then
    // nothing reached the page.
    auto answer = std::make_shared<DesktopRunsMainAnswer>(libraryError("APP_MUTATION_UNKNOWN"));
    std::weak_ptr<DesktopRuns> weak = weak_from_this();
    // The mutation and envelope are copied, since the worker may stop waiting and return before
    // this runs. The lambda is mutable so that the envelope can gain the permit's fields and both
    // can be moved out.
    dispatch::main().async([weak, answer, binding, mutation = Json(mutation), envelope = Json(envelope)]() mutable {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        auto webView = host ? host->webView() : nullptr;
        if (!webView || !self->writeStillHolds(binding)) {
            answer->set(libraryError("APP_OWNER_CHANGED"));
            answer->done.signal();
            return;
        }
        std::optional<std::string> nonce;
        // A receipt-only call gets no nonce and so has no permit to claim; an envelope without the
        // flag counts as a write.
        if (json::boolean(envelope, "receiptOnly") != true) {
            // A write needs the revision its approval was given under.
            if (!binding.revision->has_value()) {
                answer->set(libraryError("APP_OWNER_CHANGED"));
                answer->done.signal();
                return;
            }
            nonce = uuid::make();
            // The defaults end in a refusal in claimAppLibraryWrite: a deadline of 0 counts as
            // past, and an empty key or digest is turned down. The nonce the page presents there
            // is the key that finds this entry.
            self->records_.appWriteClaims[*nonce] = AppWriteClaim{
                binding.runId, binding.conversationId, binding.owner, binding.generation, **binding.revision,
                json::number(envelope, "deadline").value_or(0), json::string(envelope, "operationKey").value_or(""),
                json::string(envelope, "digest").value_or("")};
            envelope["nonce"] = *nonce;
            envelope["runId"] = binding.runId;
            envelope["conversationId"] = binding.conversationId;
            envelope["generation"] = binding.generation;
        }
        webView->callAsyncFunction(
            kWriteFunction, Json{{"input", std::move(mutation)}, {"envelope", std::move(envelope)}},
            [weak, answer, nonce](Result<std::string> result) {
                if (auto self = weak.lock(); self && nonce) {
                    // Drops a permit the page did not claim. If it was claimed, the entry is
                    // already gone and the erase does nothing.
                    if (self->host_.lock()) self->records_.appWriteClaims.erase(*nonce);
                }
                // No size limit applies here, so a large answer to a write that went through is
                // not turned into an unknown outcome.
                if (auto value = pageObject(result, std::numeric_limits<std::size_t>::max())) {
                    answer->set(std::move(*value));
                }
                answer->done.signal();
            });
    });
    if (answer->done.wait(kLibraryPageWaitSeconds)) return answer->get();
    // The page may still claim its permit: every permit of the run goes.
    dispatch::main().async([weak, runId = binding.runId] {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        if (!host) return;
        auto& claims = self->records_.appWriteClaims;
        for (auto claim = claims.begin(); claim != claims.end();) {
            claim = claim->second.run == runId ? claims.erase(claim) : std::next(claim);
        }
    });
    return libraryError("APP_MUTATION_UNKNOWN");
}

}  // namespace velmora
