// Source references of attached files, their digest chain, and the checks of
// the service's history receipts and acknowledgements.
#include "metered/DesktopHistoryTransport.h"

#include <algorithm>
#include <set>

#include "base/Crypto.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "metered/HistoryDigestChain.h"

namespace velmora {

namespace {

// Marks the rejections raised directly in this file. Failures that come back from identifier() or
// text() keep their own error and are passed on unchanged.
constexpr std::string_view kReferenceInvalid = "PUBLIC_HISTORY_REFERENCE_INVALID";

Failure<DesktopBridgeError> referenceInvalid(std::string message) {
    return fail(std::string(kReferenceInvalid), std::move(message));
}

// One call of `references`: the records so far and the identity keys taken.
struct ReferenceList {
    // Starts as an array, not null, so a payload without attachments yields an empty list and the
    // sort in references() can still take the value as an array.
    Json records = Json::array();
    // Shared by every add() of one references() call, so a repeat is found within a collection and
    // across separate calls for the same ordinal.
    std::set<std::string> identities;

    // The records of one attachment value (absent or not an object: none).
    Status add(const Json* attachment, std::int64_t ordinal, const Json* messageId) {
        if (!attachment || !attachment->is_object()) return {};
        std::vector<const Json*> items;
        if (json::string(*attachment, "kind") == std::string("collection")) {
            const Json* list = json::member(*attachment, "items");
            if (!list || !list->is_array()) return referenceInvalid("Source references are invalid.");
            for (const Json& item : *list) {
                if (!item.is_object()) return referenceInvalid("Source references are invalid.");
                items.push_back(&item);
            }
        } else {
            // Any object whose kind is not "collection", or that has no kind, counts as a single
            // item at position 0.
            items.push_back(attachment);
        }
        // The position counts all items of the collection, also those without text. In a list
        // whose first item has no text, the second still gets position 1.
        for (std::size_t j = 0; j < items.size(); ++j) {
            if (Status added = addItem(*items[j], j, ordinal, messageId); !added) return added;
        }
        return {};
    }

    Status addItem(const Json& item, std::size_t position, std::int64_t ordinal, const Json* messageId) {
        const Json* itemText = json::member(item, "text");
        // An item without text yields no record, and this comes before the identity checks: a
        // message without an id fails only when it carries an item with text.
        if (!itemText) return {};
        if (!messageId) return referenceInvalid("Historical source identity is unavailable.");
        auto owner = DesktopHistoryTransport::identifier(messageId);
        if (!owner) return Failure<DesktopBridgeError>{owner.error()};

        Result<std::string> attachmentId = std::string();
        if (const Json* id = json::member(item, "id")) {
            attachmentId = DesktopHistoryTransport::identifier(id);
        } else {
            // For owner "m1" and position 2 this gives "m1:attachment:2". It passes through
            // identifier() like a supplied id, so both obey the same rules. An id that is present
            // but rejected fails instead of falling back to this form.
            const Json fallback = *owner + ":attachment:" + std::to_string(position);
            attachmentId = DesktopHistoryTransport::identifier(&fallback);
        }
        if (!attachmentId) return Failure<DesktopBridgeError>{attachmentId.error()};

        const Json defaultName = "attachment";
        const Json* nameValue = json::member(item, "name");
        auto name = DesktopHistoryTransport::text(nameValue ? nameValue : &defaultName);
        if (!name) return Failure<DesktopBridgeError>{name.error()};
        // The limit counts UTF-16 code units, not UTF-8 bytes: "é" takes two bytes but one unit,
        // while a character beyond U+FFFF takes two units.
        if (unicode::utf16Length(*name) > DesktopHistoryTransport::kNameCodeUnits) {
            return referenceInvalid("Historical source identity is invalid.");
        }

        // The zero byte keeps the two parts apart. Without it, ordinal 1 with id "23" and ordinal
        // 12 with id "3" would both give "123". Because the ordinal is part of the key, the same
        // attachment id may occur in different messages.
        std::string identity = std::to_string(ordinal);
        identity.push_back('\0');
        identity += *attachmentId;
        if (!identities.insert(std::move(identity)).second) {
            return referenceInvalid("Duplicate historical source identity.");
        }

        auto content = DesktopHistoryTransport::text(itemText);
        if (!content) return Failure<DesktopBridgeError>{content.error()};
        // The hash covers this whole labelled text, not the bare content, so a changed name
        // changes the digest too. Name "a.txt" with content "hi" gives "Attached file (a.txt):", a
        // line break and "hi".
        std::string recordText = "Attached file (" + *name + "):\n" + *content;
        std::string sha = crypto::sha256Hex(recordText);
        records.push_back(Json{{"messageOrdinal", ordinal},
                               {"messageId", std::move(*owner)},
                               {"attachmentId", std::move(*attachmentId)},
                               {"text", std::move(recordText)},
                               {"sha256", std::move(sha)}});
        return {};
    }
};

// Accepts both letter cases, so a caller must lower the text before comparing it with a computed
// digest.
bool isHex64(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

Result<Json> DesktopHistoryTransport::references(const Json& payload) {
    ReferenceList list;
    const Json* rows = json::array(payload, "history");
    // A single row that is not an object discards the whole history, not just that row. The
    // current message's attachment then gets ordinal 0.
    if (rows && !std::all_of(rows->begin(), rows->end(), [](const Json& row) { return row.is_object(); })) {
        rows = nullptr;
    }
    // Advances for rows without attachments too, so an ordinal is the row's index in the history.
    // verified() relies on this when it compares ordinals with a message count.
    std::int64_t rowCount = 0;
    if (rows) {
        for (const Json& row : *rows) {
            const Json* messageId = json::member(row, "id");
            // "messageId" is consulted only when the row has no "id" member.
            if (!messageId) messageId = json::member(row, "messageId");
            if (Status added = list.add(json::member(row, "attachment"), rowCount, messageId); !added) {
                return Failure<DesktopBridgeError>{added.error()};
            }
            ++rowCount;
        }
    }
    const Json* context = json::object(payload, "context");
    const Json* attachment = context ? json::member(*context, "attachment") : nullptr;
    // The current message takes the ordinal after the last row: with three rows, numbered 0 to 2,
    // it gets 3.
    if (Status added = list.add(attachment, rowCount, json::member(payload, "currentMessageId")); !added) {
        return Failure<DesktopBridgeError>{added.error()};
    }
    auto& records = list.records.get_ref<Json::array_t&>();
    // referenceDigest() depends on the order, so it is fixed here. Records already arrive by
    // ascending ordinal, so only those within one message can move. Ids compare as text:
    // "m1:attachment:10" comes before "m1:attachment:2".
    std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        const auto ordinalA = a["messageOrdinal"].get<std::int64_t>();
        const auto ordinalB = b["messageOrdinal"].get<std::int64_t>();
        if (ordinalA != ordinalB) return ordinalA < ordinalB;
        // std::string compares its bytes as unsigned char: UTF-8 byte order.
        return a["attachmentId"].get_ref<const std::string&>() < b["attachmentId"].get_ref<const std::string&>();
    });
    // A member of a local object is not moved implicitly on return; without the move all record
    // texts would be copied.
    return std::move(list.records);
}

// Feeds one link per record into the chain, in the order given. An empty list, or a value that is
// not an array, gives the digest of the chain as it stands with only its domain.
std::string DesktopHistoryTransport::referenceDigest(const Json& records) {
    digest_chain::Chain chain(referenceDomain());
    if (!records.is_array()) return chain.hex();
    for (const Json& record : records) {
        const auto ordinal = json::integer(record, "messageOrdinal").value_or(0);
        const std::string messageId = json::string(record, "messageId").value_or("");
        const std::string attachmentId = json::string(record, "attachmentId").value_or("");
        // The link takes the decoded bytes of the record's stored hash and does not hash the text
        // again. A missing or undecodable hash adds nothing to the link.
        const std::string textDigest = crypto::hexDecode(json::string(record, "sha256").value_or("")).value_or("");
        chain.link([&](std::string& input) {
            digest_chain::appendUnsigned(input, static_cast<std::uint64_t>(ordinal));
            // The byte length before each id marks where it ends. Otherwise the ids "ab" and "c"
            // would give the same input as "a" and "bc".
            digest_chain::appendUnsigned(input, messageId.size());
            input += messageId;
            digest_chain::appendUnsigned(input, attachmentId.size());
            input += attachmentId;
            input += textDigest;
        });
    }
    return chain.hex();
}

// Accepts a receipt only when its claims match what is recomputed from the local history and
// references; the first mismatch gives no value. The references must be in the order references()
// gave them, or the digest differs.
std::optional<Json> DesktopHistoryTransport::verified(const Json& receipt, const std::string& owner,
                                                      const std::string& conversation, const Json& history,
                                                      const Json& references) {
    if (json::string(receipt, "accountId") != owner) return std::nullopt;
    if (json::string(receipt, "conversationId") != conversation) return std::nullopt;
    auto receiptId = json::string(receipt, "receiptId");
    auto runId = json::string(receipt, "runId");
    if (!receiptId || !uuid::isValid(*receiptId) || !runId || !uuid::isValid(*runId)) return std::nullopt;
    if (json::string(receipt, "digestAlgorithm") != std::string(kAlgorithm) ||
        json::string(receipt, "referenceDigestAlgorithm") != std::string(kReferenceAlgorithm)) {
        return std::nullopt;
    }
    const std::size_t historyLength = history.is_array() ? history.size() : 0;
    auto prefixCount = json::integer(receipt, "prefixMessageCount");
    // A count equal to the history length is allowed and means the whole history is covered. For a
    // history that is not an array, only 0 passes.
    if (!prefixCount || *prefixCount < 0 || static_cast<std::uint64_t>(*prefixCount) > historyLength) {
        return std::nullopt;
    }
    const auto p = static_cast<std::size_t>(*prefixCount);
    auto prefixSha = json::string(receipt, "prefixSHA256");
    if (!prefixSha || !isHex64(*prefixSha)) return std::nullopt;
    const std::string prefixLower = unicode::toLowerAscii(*prefixSha);
    if (prefixLower != digest(history, p)) return std::nullopt;

    auto referenceCount = json::integer(receipt, "prefixReferenceCount");
    if (!referenceCount) return std::nullopt;
    Json covered = Json::array();
    if (references.is_array()) {
        // A prefix of 2 messages covers ordinals 0 and 1; a record with ordinal 2 is left out, as
        // is one without an integer ordinal.
        for (const Json& record : references) {
            auto ordinal = json::integer(record, "messageOrdinal");
            if (ordinal && *ordinal < *prefixCount) covered.push_back(record);
        }
    }
    if (*referenceCount != static_cast<std::int64_t>(covered.size())) return std::nullopt;
    auto referenceSha = json::string(receipt, "prefixReferenceSHA256");
    if (!referenceSha) return std::nullopt;
    const std::string referenceLower = unicode::toLowerAscii(*referenceSha);
    if (referenceLower != referenceDigest(covered)) return std::nullopt;

    // Built anew from the checked values, so other members of the receipt are dropped and both
    // digests are in lower case.
    return Json{{"accountId", owner},
                {"conversationId", conversation},
                {"receiptId", *receiptId},
                {"runId", *runId},
                {"prefixMessageCount", *prefixCount},
                {"prefixSHA256", prefixLower},
                {"digestAlgorithm", std::string(kAlgorithm)},
                {"referenceDigestAlgorithm", std::string(kReferenceAlgorithm)},
                {"prefixReferenceCount", *referenceCount},
                {"prefixReferenceSHA256", referenceLower}};
}

std::optional<Json> DesktopHistoryTransport::ack(const Json& event, const Json& expected) {
    auto receiptId = json::string(event, "receiptId");
    // The receipt id is the one value taken from the event itself, so its form is checked here;
    // the other values must agree with `expected`.
    if (!receiptId || !uuid::isValid(*receiptId)) return std::nullopt;
    for (const Json* side : {&event, &expected}) {
        if (json::string(*side, "digestAlgorithm") != std::string(kAlgorithm) ||
            json::string(*side, "referenceDigestAlgorithm") != std::string(kReferenceAlgorithm)) {
            return std::nullopt;
        }
    }
    for (const char* count : {"prefixMessageCount", "prefixReferenceCount"}) {
        auto got = json::integer(event, count);
        auto want = json::integer(expected, count);
        // Two absent counts would compare as equal, so each side must hold an integer.
        if (!got || !want || *got != *want) return std::nullopt;
    }
    // These compare as exact text: a digest in upper-case hex does not match the lower-case one
    // verified() returns.
    for (const char* key : {"accountId", "conversationId", "runId", "prefixSHA256", "prefixReferenceSHA256",
                            "digestAlgorithm", "referenceDigestAlgorithm"}) {
        if (json::string(event, key) != json::string(expected, key)) return std::nullopt;
    }
    // Starting from `expected` keeps any other members of the event out of the result.
    Json confirmed = expected;
    confirmed["receiptId"] = *receiptId;
    return confirmed;
}

// The counterpart of the prefix filter in verified(): given a prefix count of 2, it keeps ordinals
// 2 and up, the records that prefix does not cover.
Json DesktopHistoryTransport::referencesFrom(const Json& records, std::int64_t ordinal) {
    Json kept = Json::array();
    if (!records.is_array()) return kept;
    for (const Json& record : records) {
        auto own = json::integer(record, "messageOrdinal");
        if (own && *own >= ordinal) kept.push_back(record);
    }
    return kept;
}

// Type and code must match in the same event; two events holding one each do not count.
bool DesktopHistoryTransport::creditsExhausted(const Json& events) {
    if (!events.is_array()) return false;
    return std::any_of(events.begin(), events.end(), [](const Json& event) {
        return json::string(event, "type") == std::string("run_failed") &&
               json::string(event, "code") == std::string("credits_insufficient");
    });
}

// Keeps the order and any duplicates. Events without an integer sequence are skipped, so the
// result can be shorter than the input.
std::vector<std::int64_t> DesktopHistoryTransport::eventSequences(const Json& events) {
    std::vector<std::int64_t> sequences;
    if (!events.is_array()) return sequences;
    for (const Json& event : events) {
        if (auto sequence = json::integer(event, "sequence")) sequences.push_back(*sequence);
    }
    return sequences;
}

Json DesktopHistoryTransport::eventsAfter(const Json& events, std::int64_t sequence) {
    Json kept = Json::array();
    if (!events.is_array()) return kept;
    for (const Json& event : events) {
        // Strictly greater: after sequence 5, event 5 is dropped and 6 is kept. An event without a
        // sequence counts as 0, so it is kept only when the given sequence is negative.
        if (json::integer(event, "sequence").value_or(0) > sequence) kept.push_back(event);
    }
    return kept;
}

}  // namespace velmora
