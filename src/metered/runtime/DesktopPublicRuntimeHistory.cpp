// How a metered run's conversation history travels, negotiated at admission.
//
// Version 2 sends the visible history as messages and source references and
// proves the part the service already holds with the service's own receipt,
// so only what follows that prefix is sent. The service's capabilities decide
// whether version 2 is used; otherwise the sidecar prepares the run again for
// version 1, which carries no history member. A history that ends in a
// stopped or failed turn can stand for several histories: the candidates are
// tried in order when the service answers with a history conflict.
#include <algorithm>

#include "base/Unicode.h"
#include "metered/DesktopHistoryTransport.h"
#include "metered/runtime/DesktopPublicRuntime.h"

namespace velmora {

namespace {

using Candidate = DesktopHistoryTransport::Candidate;
using HistoryPlan = DesktopPublicRuntime::HistoryPlan;

constexpr std::size_t kSidecarReplyBytes = 2'097'152;
constexpr int kCandidateResults = 4;

Failure<MeteredError> failure(const char* code, const char* message) {
    return Failure<MeteredError>{MeteredError(code, message)};
}
template <class T>
Failure<MeteredError> failure(const Result<T>& result) {
    return Failure<MeteredError>{MeteredError(result.error())};
}

// Counts UTF-16 code units because the limits it is compared with are given in them, not in UTF-8
// bytes: "é" is two bytes but one unit, an emoji such as U+1F600 four bytes but two units. A
// missing or non-string member counts 0.
std::int64_t codeUnits(const Json& object, const char* key) {
    auto text = json::string(object, key);
    return text ? static_cast<std::int64_t>(unicode::utf16Length(*text)) : 0;
}

// A reply of a version 1 preparation: a string prompt (possibly empty) and
// an array of tool definitions.
bool legacyReply(const Json& reply) {
    const Json* tools = json::array(reply, "tools");
    if (!json::string(reply, "prompt") || !tools) return false;
    return std::all_of(tools->begin(), tools->end(), [](const Json& tool) { return tool.is_object(); });
}

// The integer members of `value` when it is an array of integers only.
std::vector<std::int64_t> integers(const Json* value) {
    std::vector<std::int64_t> out;
    if (!value || !value->is_array()) return out;
    for (const Json& element : *value) {
        auto number = json::asInteger(element);
        // One element that is no integer empties the whole list: [1, "2"] gives {}, so the version
        // search in negotiateHistory finds nothing and the run falls back to version 1.
        if (!number) return {};
        out.push_back(*number);
    }
    return out;
}

// The service's "limits" when every member is an integer and both limits
// this side reads are at least 1.
std::optional<std::pair<std::int64_t, std::int64_t>> serviceLimits(const Json& capabilities) {
    const Json* limits = json::object(capabilities, "limits");
    if (!limits) return std::nullopt;
    for (const auto& [key, value] : limits->items()) {
        if (!json::asInteger(value)) return std::nullopt;
    }
    auto startBody = json::integer(*limits, "startBodyBytes");
    auto context = json::integer(*limits, "currentContextCodeUnits");
    if (!startBody || !context || *startBody < 1 || *context < 1) return std::nullopt;
    return std::make_pair(*startBody, *context);
}

// How many leading messages the candidate's receipt confirms.
std::int64_t prefixCount(const Candidate& candidate) {
    if (!candidate.receipt) return 0;
    return json::integer(*candidate.receipt, "prefixMessageCount").value_or(0);
}

// The start body's "history": what follows the confirmed prefix.
Json historyMember(const Candidate& candidate, std::int64_t prefix) {
    const Json* receipt = candidate.receipt ? &*candidate.receipt : nullptr;
    Json messages = Json::array();
    // Clamped before the cast, because -1 as an unsigned size would skip the whole history. With 5
    // messages and a prefix of 3, the messages at 3 and 4 are sent; a prefix of 5 or more sends
    // none.
    const auto skip = static_cast<std::size_t>(std::max<std::int64_t>(prefix, 0));
    for (std::size_t i = skip; i < candidate.history.size(); ++i) messages.push_back(candidate.history[i]);
    return Json{{"receiptId", receipt && receipt->contains("receiptId") ? (*receipt)["receiptId"] : Json(nullptr)},
                {"prefixMessageCount", prefix},
                {"prefixSHA256", receipt && receipt->contains("prefixSHA256") ? (*receipt)["prefixSHA256"] : Json(nullptr)},
                {"messages", std::move(messages)},
                {"references", DesktopHistoryTransport::referencesFrom(candidate.references, prefix)}};
}

// The receipt the service is to acknowledge after the run: the candidate's
// history followed by this turn's prompt, and all its references.
Json expectedReceipt(const Candidate& candidate, const std::string& accountId, const std::string& lineage,
                     const std::string& runId, const Json& body) {
    // The copy starts from the whole history, not from the part after the prefix, so the digest
    // covers what the service should hold after this turn. A history of 4 messages plus the prompt
    // gives a prefixMessageCount of 5.
    Json whole = candidate.history;
    whole.push_back(Json{{"role", "user"}, {"text", json::string(body, "prompt").value_or("")}});
    return Json{{"accountId", accountId},
                {"conversationId", lineage},
                {"runId", runId},
                {"prefixMessageCount", static_cast<std::int64_t>(whole.size())},
                {"prefixSHA256", DesktopHistoryTransport::digest(whole)},
                {"digestAlgorithm", std::string(DesktopHistoryTransport::kAlgorithm)},
                {"referenceDigestAlgorithm", std::string(DesktopHistoryTransport::kReferenceAlgorithm)},
                {"prefixReferenceCount", static_cast<std::int64_t>(candidate.references.size())},
                {"prefixReferenceSHA256", DesktopHistoryTransport::referenceDigest(candidate.references)}};
}

}  // namespace

// Keeps one receipt per account and conversation, the latest stored at the back. The negotiation
// stores the receipts the service presented, a poll those it acknowledged. A receipt without
// either identity is dropped silently, since it could not be found again.
void DesktopPublicRuntime::rememberReceipt(const Json& receipt) {
    if (!receipt.is_object() || receipt.empty()) return;
    auto account = json::string(receipt, "accountId");
    auto conversation = json::string(receipt, "conversationId");
    if (!account || !conversation) return;
    const std::string key = *account + "\n" + *conversation;
    std::lock_guard<std::mutex> guard(lock_);
    auto same = std::find_if(historyReceipts_.begin(), historyReceipts_.end(),
                             [&](const auto& entry) { return entry.first == key; });
    // Replacing erases first and appends below, so a renewed conversation becomes the youngest
    // entry and pushes none out. A new key at kMaxRuns entries drops the front one, the one stored
    // longest ago.
    if (same != historyReceipts_.end()) {
        historyReceipts_.erase(same);
    } else if (historyReceipts_.size() >= kMaxRuns) {
        historyReceipts_.erase(historyReceipts_.begin());
    }
    historyReceipts_.emplace_back(key, receipt);
}

std::optional<Json> DesktopPublicRuntime::historyReceipt(const std::string& accountId,
                                                         const std::string& conversationId) const {
    const std::string key = accountId + "\n" + conversationId;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(historyReceipts_.begin(), historyReceipts_.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it == historyReceipts_.end()) return std::nullopt;
    return it->second;
}

// Decides the transport of one start and rewrites `prepared` and `body` to suit. On version 1 both
// become the sidecar's new reply; on version 2 `body` gains "history" and the plan carries the
// steps for trying other candidates. On an error `prepared` is left as it was.
MeteredResult<DesktopPublicRuntime::HistoryPlan> DesktopPublicRuntime::negotiateHistory(
    const Json& args, const std::string& accountId, const std::string& lineageArgument, Json& prepared, Json& body) {
    // Identities.
    const auto conversation = json::string(args, "conversationId");
    const auto preparedContext = json::string(prepared, "contextText");
    if (accountId.empty() || !conversation || conversation->empty() || !preparedContext) {
        return failure("PUBLIC_CONTEXT_INVALID", "Local history identity is unavailable.");
    }

    // The page's history, identifiers, references and prompt.
    if (auto checked = DesktopHistoryTransport::messages(json::member(args, "history")); !checked) return failure(checked);
    if (auto checked = DesktopHistoryTransport::identifier(json::member(args, "conversationId")); !checked) {
        return failure(checked);
    }
    const Json lineageValue(lineageArgument);
    auto lineage = DesktopHistoryTransport::identifier(&lineageValue);
    if (!lineage) return failure(lineage);
    if (auto checked = DesktopHistoryTransport::references(args); !checked) return failure(checked);
    auto prompt = DesktopHistoryTransport::text(json::member(args, "prompt"));
    if (!prompt) return failure(prompt);
    // Compared as bytes: a prompt the sidecar normalised is another prompt.
    if (json::string(prepared, "prompt") != *prompt) {
        return failure("PUBLIC_CONTEXT_INVALID", "The current request must remain byte-identical.");
    }
    auto contract = options_.transport();
    if (!contract) return failure(contract);
    // Prompt and context share one limit, and reaching it exactly is allowed: with a limit of
    // 1000, 400 and 600 units pass, 400 and 601 do not.
    if (codeUnits(prepared, "prompt") + codeUnits(prepared, "contextText") > contract->promptCodeUnits) {
        return failure("PUBLIC_PROMPT_LIMIT", "Current context exceeds its limit.");
    }

    // Takes the payload by value because the lineage and the version are written into it.
    // `prepared` and `body` are replaced after the reply has been checked, so a failed preparation
    // leaves both as they were.
    const auto prepareAgain = [&](Json payload, const char* invalidMessage) -> MeteredResult<void> {
        if (!collaborators_.supervisor) return failure("IPC_UNAVAILABLE", "The local agent is not running.");
        payload["conversationId"] = *lineage;
        payload["transportVersion"] = 1;
        auto reply = collaborators_.supervisor->request("public.prepare", payload, 30.0, std::nullopt, kSidecarReplyBytes);
        if (!reply) return Failure<MeteredError>{MeteredError(reply.error())};
        if (!legacyReply(*reply)) return failure("PUBLIC_CONTEXT_INVALID", invalidMessage);
        prepared = std::move(*reply);
        body = prepared;
        if (!json::string(body, "contextText")) body["contextText"] = "";
        return {};
    };

    // The service's capabilities; only a refused session stops here, every
    // other failure falls back to version 1.
    HistoryPlan plan;
    auto capabilities = call("capabilities?historyMigration=1", Json::object(), "GET", accountId);
    bool version2 = false;
    if (!capabilities) {
        const auto status = json::integer(capabilities.error().payload(), "status");
        if (status == 401 || status == 403) return Failure<MeteredError>{capabilities.error()};
    } else {
        auto serviceAccount = json::string(*capabilities, "accountId");
        // A reply that names no account is let through here, since version 1 can go on without it;
        // the version 2 check below requires the name.
        if (serviceAccount && *serviceAccount != accountId) {
            return failure("PUBLIC_HISTORY_ACCOUNT_CHANGED", "The authenticated account changed.");
        }
        const auto versions = integers(json::member(*capabilities, "startTransportVersions"));
        // Version 2 must be both listed and preferred: [1, 2] with a preference of 1 stays on
        // version 1.
        version2 = std::find(versions.begin(), versions.end(), 2) != versions.end() &&
                   json::integer(*capabilities, "preferredStartTransportVersion") == 2;
        if (version2) {
            // The empty digests are compared exactly: the service sends
            // lower-case hexadecimal.
            const auto limits = serviceLimits(*capabilities);
            // Equal algorithm names do not prove equal input framing, so the digests of an empty
            // history and of an empty reference list are compared as well. A mismatch ends the
            // admission with an error; it does not fall back to version 1.
            const bool valid =
                serviceAccount &&
                json::string(*capabilities, "historyDigestAlgorithm") == std::string(DesktopHistoryTransport::kAlgorithm) &&
                json::string(*capabilities, "historyReferenceDigestAlgorithm") ==
                    std::string(DesktopHistoryTransport::kReferenceAlgorithm) &&
                json::string(*capabilities, "historyEmptyPrefixSHA256") ==
                    DesktopHistoryTransport::digest(Json::array()) &&
                json::string(*capabilities, "historyEmptyReferenceSHA256") ==
                    DesktopHistoryTransport::referenceDigest(Json::array()) &&
                limits;
            if (!valid) return failure("PUBLIC_HISTORY_CAPABILITIES_INVALID", "History negotiation is invalid.");
            plan.startBodyLimit = std::min(contract->startBodyBytes, limits->first);
            plan.contextLimit = std::min(contract->promptCodeUnits, limits->second);
        }
    }
    if (!version2) {
        if (auto again = prepareAgain(args, "Legacy context is unavailable."); !again) {
            return Failure<MeteredError>{again.error()};
        }
        return HistoryPlan{};
    }

    // What one admission keeps between the plan's steps.
    struct State {
        std::vector<Candidate> candidates;
        // The context text without a note. Each candidate's note is added to this, so trying a
        // second candidate does not stack its note on the first one's.
        std::string base;
    };
    // Shared by note, apply and refresh, which leave with the plan and run after this call has
    // returned. A refresh that replaces the candidates is thus seen by the next apply.
    auto state = std::make_shared<State>();
    state->base = *preparedContext;
    const std::string runId = json::string(args, "runId").value_or("");
    // Copies the arguments because refresh calls it again later. It holds `this` as a plain
    // pointer, so the runtime must outlive the plan's use.
    const auto candidateList = [this, args, accountId, lineage = *lineage]() -> MeteredResult<std::vector<Candidate>> {
        auto answer = call("context-receipt", Json{{"conversationId", lineage}}, "POST", accountId);
        if (!answer) return Failure<MeteredError>{answer.error()};
        // The answer must name the account it was asked for; a receipt of another account would
        // confirm a prefix that is not this history's.
        if (json::boolean(*answer, "ok") != true || json::string(*answer, "accountId") != accountId) {
            return failure("PUBLIC_HISTORY_RECEIPT_INVALID", "History receipt is unavailable.");
        }
        const Json* receipt = json::member(*answer, "receipt");
        // An absent or null receipt means that the service has confirmed nothing yet and is no
        // error; a value of another kind is.
        if (receipt && receipt->is_null()) receipt = nullptr;
        if (receipt && !receipt->is_object()) {
            return failure("PUBLIC_HISTORY_RECEIPT_INVALID", "History receipt is invalid.");
        }
        auto list = DesktopHistoryTransport::reconcileIncompleteHistoryCandidates(
            json::member(args, "history"), receipt, accountId, lineage, args, kCandidateResults);
        if (!list) return failure(list);
        return std::move(*list);
    };
    auto list = candidateList();
    if (!list) return Failure<MeteredError>{list.error()};
    state->candidates = std::move(*list);

    // A conversation this service never confirmed migrates its history
    // through a version 1 preparation, under the negotiated limits.
    const Candidate& first = state->candidates.front();
    if (!first.receipt && !first.history.empty() &&
        json::string(*capabilities, "historyMigration") == std::string("new-or-attested")) {
        Json payload = args;
        payload["history"] = first.rawRows;
        if (auto again = prepareAgain(std::move(payload), "Legacy history is unavailable."); !again) {
            return Failure<MeteredError>{again.error()};
        }
        // Unlike the version 1 return above, this plan keeps the negotiated limits, while version2
        // is not set.
        return plan;
    }

    // Rebuilds "contextText" from the base each time, then adds the candidate's note if the result
    // fits. The index is the caller's duty: at() throws on one past the end.
    const auto note = [this, state, contextLimit = *plan.contextLimit, startBodyLimit = *plan.startBodyLimit](
                          std::size_t index, Json& body) {
        const auto& candidate = state->candidates.at(index);
        body["contextText"] = state->base;
        if (!candidate.stoppedTurnNote || candidate.stoppedTurnNote->empty()) return;
        // The note goes whole or not at all.
        body["contextText"] = state->base + *candidate.stoppedTurnNote;
        // The encoded size is that of the whole start body, so "history" must be in place before
        // this runs. An unavailable contract or a failed encoding counts as not fitting. With a
        // limit of 1000 units, a prompt of 300 and a base of 650, a note of 50 stays and one of 51
        // is dropped.
        const auto fits = [&] {
            if (codeUnits(body, "prompt") + codeUnits(body, "contextText") > contextLimit) return false;
            auto contract = options_.transport();
            if (!contract) return false;
            auto encoded = contract->encoded("start", body);
            return encoded && static_cast<std::int64_t>(encoded->size()) <= startBodyLimit;
        };
        if (!fits()) body["contextText"] = state->base;
    };
    // Switches the body to another candidate and returns the receipt to expect for it. The history
    // is set before the note, because the note's size check encodes it.
    const auto apply = [this, state, note, accountId, lineage = *lineage, runId](std::size_t index,
                                                                                 Json& body) -> MeteredResult<Json> {
        if (index >= state->candidates.size()) return failure("PUBLIC_HISTORY_RECEIPT_INVALID", "History receipt is unavailable.");
        const Candidate& candidate = state->candidates[index];
        body["history"] = historyMember(candidate, prefixCount(candidate));
        Json expected = expectedReceipt(candidate, accountId, lineage, runId, body);
        if (candidate.receipt) rememberReceipt(*candidate.receipt);
        note(index, body);
        return expected;
    };

    // The first candidate is put in place here without its note; plan.note adds that separately
    // and measures the body as it stands then.
    body["history"] = historyMember(first, prefixCount(first));
    if (const Json* current = json::member(args, "currentMessageId")) {
        auto id = DesktopHistoryTransport::identifier(current);
        if (!id) return failure(id);
        body["currentMessageId"] = std::move(*id);
    }
    plan.expected = expectedReceipt(first, accountId, *lineage, runId, body);
    if (first.receipt) rememberReceipt(*first.receipt);
    plan.version2 = true;
    plan.candidates = state->candidates.size();
    plan.note = note;
    plan.apply = apply;
    // Asks the service for its current receipt and rebuilds the candidates from it. A failed
    // request keeps the old list. The new count is returned, not written to plan.candidates, so
    // the caller must go by the returned one.
    plan.refresh = [state, candidateList]() -> MeteredResult<std::size_t> {
        auto fresh = candidateList();
        if (!fresh) return Failure<MeteredError>{fresh.error()};
        state->candidates = std::move(*fresh);
        return state->candidates.size();
    };
    return plan;
}

}  // namespace velmora
