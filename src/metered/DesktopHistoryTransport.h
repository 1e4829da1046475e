// The conversation history of a metered run as it travels to the service:
// validation of the page's history rows, texts and identifiers, the chained
// SHA-256 digest by which client and service prove they hold the same
// history prefix, the source references of attached files with their own
// digest chain, the checks of the service's history receipts and
// acknowledgements, and the reconciliation of histories that end in a turn
// the user stopped or that failed.
//
// Values are JSON as the page or the service sent them: an absent member is
// a null pointer, a JSON null is a present value. A history ("messages") and
// a reference list are JSON arrays of objects.
//
// Nothing here keeps state; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

class DesktopHistoryTransport {
public:
    // Wire names of the two digests, as receipts carry them.
    static constexpr std::string_view kAlgorithm = "sha256-chain-utf8-v1";
    static constexpr std::string_view kReferenceAlgorithm = "sha256-reference-chain-utf8-v1";
    // Longest identifier, and longest attachment name, in UTF-16 code units.
    static constexpr std::size_t kIdentifierCodeUnits = 160;
    static constexpr std::size_t kNameCodeUnits = 512;

    // The seeds of the two digest chains (build settings, shared with the
    // service).
    static std::string_view historyDomain();
    static std::string_view referenceDomain();

    // --- Texts, identifiers, messages and their digest -------------------

    // A history text: a string without NUL and without broken surrogates
    // (which arrive here as invalid UTF-8), returned unchanged.
    static Result<std::string> text(const Json* value);
    // A text of 1 to 160 UTF-16 code units.
    static Result<std::string> identifier(const Json* value);
    // The page's visible history as messages {"role", "text", "messageId"?}.
    // Roles and text types of every row are checked before any text content.
    static Result<Json> messages(const Json* history);
    // 64 lower-case hex digits: the chain over the first `count` elements
    // (all without a count) of a list of messages or rows; only "role" and
    // "text" are read.
    static std::string digest(const Json& list, std::optional<std::size_t> count = std::nullopt);

    // --- Source references and receipts -----------------------------------

    // The reference records {"messageOrdinal", "messageId", "attachmentId",
    // "text", "sha256"} of the attachments of a start payload's "history"
    // rows and its current message ("context"."attachment",
    // "currentMessageId"), sorted by ordinal, then attachment id bytes.
    static Result<Json> references(const Json& payload);
    // 64 lower-case hex digits: the chain over a list of reference records.
    static std::string referenceDigest(const Json& records);
    // The confirmed receipt (a new object, digests lower-cased) when
    // `receipt` is one of `owner`'s for `conversation` that this history and
    // these references reproduce; nothing otherwise.
    static std::optional<Json> verified(const Json& receipt, const std::string& owner, const std::string& conversation,
                                        const Json& history, const Json& references);
    // The expected receipt with the event's "receiptId" when a
    // "context_history_ack" event matches it exactly; nothing otherwise.
    static std::optional<Json> ack(const Json& event, const Json& expected);

    // Any row of the raw history has "status" "stopped" or "failed".
    static bool hasIncompleteTurn(const Json* rawHistory);
    // The records whose "messageOrdinal" is at least `ordinal`, in order.
    static Json referencesFrom(const Json& records, std::int64_t ordinal);
    // Any event is a "run_failed" with code "credits_insufficient".
    static bool creditsExhausted(const Json& events);
    // The integer "sequence" of each event that has one, in order.
    static std::vector<std::int64_t> eventSequences(const Json& events);
    // The events whose integer "sequence" (0 when it has none) is greater
    // than `sequence`, in order.
    static Json eventsAfter(const Json& events, std::int64_t sequence);

    // --- Incomplete turns ---------------------------------------------------

    struct Candidate {
        Json rawRows = Json::array();     // the rows chosen (a committed text replaced)
        Json history = Json::array();     // messages of those rows
        Json references = Json::array();  // references of the payload with those rows
        std::optional<Json> receipt;      // confirmed, when there was a receipt
        std::optional<std::string> stoppedTurnNote;
    };
    static constexpr int kDefaultMaxResults = 4;
    // At most this many complete candidates are tested against a receipt.
    static constexpr int kMaxTestedCandidates = 64;
    // Groups with several alternatives searched freely (earlier ones keep
    // their first alternative).
    static constexpr std::size_t kFreeChoiceGroups = 5;
    // The receipt check the search uses (normally `verified`).
    using ReceiptCheck = std::function<std::optional<Json>(const Json& receipt, const std::string& owner,
                                                           const std::string& conversation, const Json& history,
                                                           const Json& references)>;

    // The histories the page's rows can stand for, each with its stopped-turn
    // note: without a receipt exactly one (every incomplete turn left out);
    // with one, those the receipt confirms, in the order found. Fails with
    // the history's own errors, or "PUBLIC_HISTORY_PREFIX_MISMATCH" when a
    // receipt confirms none.
    static Result<std::vector<Candidate>> reconcileIncompleteHistoryCandidates(
        const Json* rawHistory, const Json* receipt, const std::string& owner, const std::string& conversation,
        const Json& payload, int maxResults = kDefaultMaxResults);
    static Result<std::vector<Candidate>> reconcileIncompleteHistoryCandidates(
        const Json* rawHistory, const Json* receipt, const std::string& owner, const std::string& conversation,
        const Json& payload, int maxResults, const ReceiptCheck& check);

    // The note that tells the model what `built` leaves out of the last
    // stopped or failed assistant turn of `rawRows`, or nothing.
    static std::optional<std::string> stoppedTurnContextNote(const Json& rawRows, const Json& built);
};

}  // namespace velmora
