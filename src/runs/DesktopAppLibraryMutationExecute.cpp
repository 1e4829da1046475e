// One app-library write from start to end: checks, begin, approval, the
// page's write and its outcome, or the page's receipt for an operation seen
// before.
#include <limits>

#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "base/Uuid.h"
#include "runs/DesktopAppLibraryMutation.h"

namespace velmora {

namespace {

// Page codes that mean the page wrote nothing.
constexpr std::string_view kNotAppliedCodes[] = {
    "APP_MUTATION_EXPIRED",   "APP_MUTATION_CANCELLED",      "APP_MUTATION_INVALID", "APP_OWNER_CHANGED",
    "APP_RECORD_NOT_FOUND",   "APP_RECORD_HAS_UNSAVED_EDIT", "APP_RECORD_CONFLICT",  "APP_OPERATION_CONFLICT",
};

Json errorResult(std::string_view code) { return Json{{"isError", true}, {"code", code}}; }

Json errorResult(std::string_view code, const std::string& operationId) {
    return Json{{"isError", true}, {"code", code}, {"operationId", operationId}};
}

bool committed(const Json& result) { return json::string(result, "status") == "committed"; }

// True only for a code that matches the list exactly. A missing or unlisted code gives false, so
// `execute` treats the outcome as unknown rather than assuming nothing was written.
bool notApplied(const Json& result) {
    const auto code = json::string(result, "code");
    if (!code) return false;
    for (auto c : kNotAppliedCodes) {
        if (c == *code) return true;
    }
    return false;
}

// One journal per account and conversation.
std::string scopeOf(const std::string& owner, const std::string& conversation) {
    // The NUL between the two parts keeps pairs apart: without it "ab" + "c" and "a" + "bc" would
    // share one journal. The hex digest also serves as a file name, so no character of an owner or
    // conversation reaches the path.
    return crypto::sha256Hex(owner + std::string(1, '\0') + conversation);
}


}  // namespace

// Each object draws a new mark. `begin` cancels "prepared" records that bear another mark, and
// `transition` refuses to move them.
DesktopAppLibraryMutation::DesktopAppLibraryMutation(std::filesystem::path root, Clock now)
    : root_(std::move(root)), now_(now ? std::move(now) : Clock([] { return dispatch::nowMillis(); })), instance_(uuid::make()) {}

std::filesystem::path DesktopAppLibraryMutation::journalPath(const std::string& owner,
                                                             const std::string& conversation) const {
    return root_ / (scopeOf(owner, conversation) + ".json");
}

Json DesktopAppLibraryMutation::verifiedReceipt(Json receipt, const Json& entry) {
    if (!receipt.is_object()) receipt = Json::object();
    // The ids come from the journal entry, because an entry copied from an earlier identical
    // create asks for that create's receipt under another operation id. An entry without an id
    // also removes whatever id the page sent.
    if (auto id = json::string(entry, "operationId")) {
        receipt["operationId"] = *id;
    } else {
        receipt.erase("operationId");
    }
    if (const Json* original = json::member(entry, "originalOperationId")) receipt["originalOperationId"] = *original;

    const bool deleted = json::boolean(receipt, "deleted") == true;
    const auto current = json::integer(receipt, "currentRevision");
    const auto revision = json::integer(receipt, "revision");
    // Two optionals are compared: both absent count as equal, one absent as a change. A receipt
    // with revision 3 and currentRevision 5 goes on to be reported as changed.
    if (!deleted && current == revision) return receipt;
    // `status` is about to be overwritten, so the fact that the write itself was committed is kept
    // here.
    receipt["operationStatus"] = "committed";
    receipt["status"] = "record_changed";
    receipt["isError"] = true;
    receipt["code"] = deleted ? "APP_RECORD_DELETED" : "APP_RECORD_CHANGED";
    return receipt;
}

Json DesktopAppLibraryMutation::execute(const std::string& owner, const std::string& conversation, const Json& input,
                                        const Current& current, const Authorize& authorize,
                                        const Dispatch& dispatch) {
    if (!valid(input) || owner.empty() || conversation.empty() || !current()) {
        return errorResult("APP_MUTATION_INVALID");
    }
    const std::string scope = scopeOf(owner, conversation);
    Begun begun;
    // From here the journal decides: a fresh entry is already on disk as "prepared", anything else
    // is an operation seen before or a status answer.
    if (auto failed = begin(scope, input, begun)) return errorResult(*failed);
    const Json& entry = begun.entry;
    const auto key = json::string(entry, "operationKey");
    const auto digest = json::string(entry, "digest");
    if (!key || !digest) return entry;  // the not-found status answer
    const std::string operationId = json::string(entry, "operationId").value_or("");
    // An entry copied from an earlier create carries that create's key as `receiptKey`; other
    // entries use their own key.
    Json envelope{{"operationKey", json::string(entry, "receiptKey").value_or(*key)},
                  {"digest", *digest},
                  {"owner", owner}};
    // A page result is an object; anything else is an outcome nobody knows.
    const auto send = [&](const Json& message) {
        Json result = dispatch(message);
        return result.is_object() ? result : Json::object();
    };

    if (begun.fresh) {
        // No journal lock is held while approval is awaited, so a second call for the same
        // operation can read the "prepared" record and answer that approval is pending.
        if (!authorize()) {
            Json result = errorResult("APP_MUTATION_DENIED", operationId);
            if (auto failed = transition(scope, *key, "prepared", "denied", &result, std::nullopt)) {
                return errorResult(*failed);
            }
            return result;
        }
        // Checked again because the caller's context may have changed during approval; nothing has
        // been sent yet, so the operation can still be cancelled.
        if (!current()) {
            Json result = errorResult("APP_MUTATION_CANCELLED");
            if (auto failed = transition(scope, *key, "prepared", "cancelled", &result, std::nullopt)) {
                return errorResult(*failed);
            }
            return result;
        }
        // The deadline and "dispatching" are on disk before the page sees the write. If the
        // process dies after this, a retry finds the record and asks for a receipt instead of
        // writing twice. With the clock at 1000, the deadline is 10000.
        const double deadline = now_() + kDispatchWindowMillis;
        if (auto failed = transition(scope, *key, "prepared", "dispatching", nullptr, deadline)) {
            return errorResult(*failed);
        }
        envelope["deadline"] = deadline;
        Json result = send(envelope);
        if (committed(result) || notApplied(result)) {
            const char* to = committed(result) ? "committed" : "not_applied";
            if (auto failed = transition(scope, *key, "dispatching", to, &result, std::nullopt)) {
                return errorResult(*failed);
            }
            return result;
        }
        // The record stays "dispatching" and blocks new operations of this scope until a later
        // call settles it through a receipt.
        return errorResult("APP_MUTATION_UNKNOWN", operationId);
    }

    const std::string status = json::string(entry, "status").value_or("");
    // The stored result is not replayed for a commit: the page is asked again, since the record
    // may have been edited or deleted since then.
    if (status == "committed") {
        if (!current()) return errorResult("APP_OWNER_CHANGED");
        envelope["receiptOnly"] = true;
        Json receipt = send(envelope);
        if (committed(receipt)) return verifiedReceipt(std::move(receipt), entry);
        return errorResult("APP_MUTATION_UNKNOWN", operationId);
    }
    // Denied, cancelled and not-applied operations end here with their recorded answer, without
    // contacting the page.
    if (const Json* stored = json::object(entry, "result")) return *stored;
    // `begin` has already cancelled preparations of other instances, so this one belongs to the
    // present object and is still between its preparation and its next transition.
    if (status == "prepared") return errorResult("APP_APPROVAL_PENDING", operationId);

    if (!current()) return errorResult("APP_OWNER_CHANGED");
    envelope["receiptOnly"] = true;
    Json receipt = send(envelope);
    // What remains is "dispatching". If another call settled the record in the meantime, the
    // transition fails with APP_OPERATION_CHANGED.
    if (committed(receipt)) {
        if (auto failed = transition(scope, *key, "dispatching", "committed", &receipt, std::nullopt)) {
            return errorResult(*failed);
        }
        return verifiedReceipt(std::move(receipt), entry);
    }
    // An entry without a deadline gets the largest double, so it never counts as expired. With a
    // deadline of 10000, "not_found" at 10000 is still unknown; at 10001 it is recorded as not
    // applied.
    const double deadline = json::number(entry, "deadline").value_or(std::numeric_limits<double>::max());
    if (json::string(receipt, "status") == "not_found" && now_() > deadline) {
        Json result = errorResult("APP_MUTATION_NOT_APPLIED", operationId);
        if (auto failed = transition(scope, *key, "dispatching", "not_applied", &result, std::nullopt)) {
            return errorResult(*failed);
        }
        return result;
    }
    return errorResult("APP_MUTATION_UNKNOWN", operationId);
}

}  // namespace velmora
