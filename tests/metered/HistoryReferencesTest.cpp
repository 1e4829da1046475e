/*
 * Tests how attachments in a chat history become reference records, and how receipts and
 * acknowledgements over a history prefix are accepted or refused. A payload goes through
 * references, which gives sorted records; referenceDigest hashes those, and together with the
 * message digest they make up the receipt that verified recomputes and compares. Receipts sent
 * back in an event are instead compared field by field with an expected one by ack. The last test
 * covers the helpers that read row statuses and event sequences. Most tests start from a good
 * value and change one thing per table row, so a failure names the rule that moved.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "metered/DesktopHistoryTransport.h"

namespace velmora {
namespace {

using History = DesktopHistoryTransport;

// Digest of an empty reference list. It equals the SHA-256 of the domain string alone, so the
// chain starts from that hash before a record is added.
constexpr const char* kEmptyReferenceDigest = "45575c3ca47f9e79b871f3372a65b8cc8db19ff3af8f949e81c39de3a6034fa9";
constexpr const char* kOwner = "acct-1";
constexpr const char* kConversation = "conv-1";
// Both ids need the UUID form, because verified refuses a receipt whose receiptId or runId lacks
// it.
constexpr const char* kReceiptId = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
constexpr const char* kRunId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Folds a result into one string, "ok" or "CODE: message", so a table row can pin both the code
// and the message with a single comparison.
std::string referencesError(const Json& payload) {
    auto result = History::references(payload);
    return result ? std::string("ok") : result.error().code + ": " + result.error().message;
}

Json userRow(const char* id, Json attachment) {
    return Json{{"role", "user"}, {"text", "t"}, {"id", id}, {"attachment", std::move(attachment)}};
}

TEST(HistoryReferences, AgreedVectors) {
    // These digests are fixed values shared with whatever else computes them. If one changes,
    // receipts made before the change no longer match, so a new value here means a new format, not
    // a test to update.
    EXPECT_EQ(History::referenceDigest(Json::array()), kEmptyReferenceDigest);
    EXPECT_EQ(History::referenceDomain().size(), 30u);
    EXPECT_EQ(crypto::sha256Hex(History::referenceDomain()), kEmptyReferenceDigest);
    EXPECT_EQ(History::references(Json::object()).value(), Json::array());

    const Json payload = {{"history", Json::array({userRow("m1", Json{{"text", "abc"}})})}};
    auto records = History::references(payload).value();
    ASSERT_EQ(records.size(), 1u);
    // With neither an id nor a name on the attachment, the id is built as message id,
    // ":attachment:" and index, here "m1:attachment:0", and the heading in the text falls back to
    // "attachment".
    EXPECT_EQ(records[0], (Json{{"messageOrdinal", 0},
                                {"messageId", "m1"},
                                {"attachmentId", "m1:attachment:0"},
                                {"text", "Attached file (attachment):\nabc"},
                                {"sha256", "4d51fefaf4852c922fb503b9825b8c08c04ec97c1cfaf8af8a07f355b200de0c"}}));
    EXPECT_EQ(History::referenceDigest(records), "ef7bc4925e31f6ce98b0331f3ff2458ada1d0e2f7cfdac9c8ed4f18a4e9ae2a0");
}

TEST(HistoryReferences, AttachmentShapes) {
    const std::string invalid = "PUBLIC_HISTORY_REFERENCE_INVALID: ";
    // Has text but no message id, so no reference id can be derived and the payload is refused.
    const Json noId = Json{{"role", "user"}, {"text", "t"}, {"attachment", Json{{"text", "x"}}}};
    // Has no text either, so it yields no reference and the missing message id does no harm.
    const Json noIdNoText = Json{{"role", "user"}, {"text", "t"}, {"attachment", Json{{"name", "n"}}}};
    struct Case {
        const char* name;
        Json payload;
        std::string result;
    };
    // Attachments that are not objects are tolerated, but a malformed collection refuses the
    // payload. In the last row the 150-unit message id is within the limit by itself; the derived
    // id adds the 13 units of ":attachment:0" and reaches 163, past 160. The text with a NUL is
    // built with an explicit length, since a plain literal would end at that byte.
    const std::vector<Case> cases = {
        {"array attachment", {{"history", Json::array({userRow("m1", Json::array({1}))})}}, "ok"},
        {"string attachment", {{"history", Json::array({userRow("m1", "x")})}}, "ok"},
        {"null attachment", {{"history", Json::array({userRow("m1", nullptr)})}}, "ok"},
        {"no message id", {{"history", Json::array({noId})}}, invalid + "Historical source identity is unavailable."},
        {"item without text on a row without id", {{"history", Json::array({noIdNoText})}}, "ok"},
        {"collection without items",
         {{"history", Json::array({userRow("m1", Json{{"kind", "collection"}})})}},
         invalid + "Source references are invalid."},
        {"collection with a non-object item",
         {{"history", Json::array({userRow("m1", Json{{"kind", "collection"}, {"items", Json::array({1})}})})}},
         invalid + "Source references are invalid."},
        {"empty collection",
         {{"history", Json::array({userRow("m1", Json{{"kind", "collection"}, {"items", Json::array()}})})}},
         "ok"},
        {"duplicate ids in one collection",
         {{"history", Json::array({userRow("m1", Json{{"kind", "collection"},
                                                      {"items", Json::array({Json{{"id", "a"}, {"text", "1"}},
                                                                             Json{{"id", "a"}, {"text", "2"}}})}})})}},
         invalid + "Duplicate historical source identity."},
        {"513-unit name",
         {{"history", Json::array({userRow("m1", Json{{"text", "x"}, {"name", std::string(513, 'n')}})})}},
         invalid + "Historical source identity is invalid."},
        {"NUL in the text",
         {{"history", Json::array({userRow("m1", Json{{"text", std::string("a\0", 2)}})})}},
         "PUBLIC_HISTORY_INVALID: History contains unsupported NUL."},
        {"default id grown too long",
         {{"history", Json::array({userRow(std::string(150, 'm').c_str(), Json{{"text", "x"}})})}},
         invalid + "History identifiers must contain 1 through 160 UTF-16 units."},
    };
    for (const Case& c : cases) EXPECT_EQ(referencesError(c.payload), c.result) << c.name;

    // The same id on two messages is two references.
    const Json twoMessages = {{"history", Json::array({userRow("m1", Json{{"id", "a"}, {"text", "1"}}),
                                                       userRow("m2", Json{{"id", "a"}, {"text", "2"}})})}};
    // Ids need to be unique within one message only, because a record is identified by its ordinal
    // together with its attachment id.
    EXPECT_EQ(History::references(twoMessages)->size(), 2u);
}

TEST(HistoryReferences, SortedByOrdinalThenAttachmentIdBytes) {
    auto item = [](const char* id) { return Json{{"id", id}, {"text", id}}; };
    // The ids are listed out of order on purpose. The second row carries its id under messageId,
    // and the attachment in context belongs to the message being sent, named by currentMessageId.
    const Json payload = {
        {"history", Json::array({userRow("m0", Json{{"kind", "collection"},
                                                    {"items", Json::array({item("b"), item("x2"), item("x10"),
                                                                           item("B")})}}),
                                 Json{{"role", "assistant"}, {"text", "r"}, {"messageId", "m1"},
                                      {"attachment", Json{{"text", "plain"}, {"name", "n.txt"}}}}})},
        {"context", Json{{"attachment", Json{{"text", "current"}}}}},
        {"currentMessageId", "cur"}};
    auto records = History::references(payload).value();
    std::vector<std::string> order;
    for (const Json& r : records) order.push_back(std::to_string(r["messageOrdinal"].get<int>()) + "/" +
                                                  r["attachmentId"].get<std::string>());
    // Ids compare as bytes, not as words or numbers: "B" (0x42) comes before "b" (0x62), and "x10"
    // before "x2" because '1' is less than '2'. The current message takes the ordinal after the
    // two history rows, which is 2. The order matters because the digest is a chain, so sorting
    // differently would give another hash.
    EXPECT_EQ(order, (std::vector<std::string>{"0/B", "0/b", "0/x10", "0/x2", "1/m1:attachment:0",
                                               "2/cur:attachment:0"}));
    EXPECT_EQ(records[4]["text"], "Attached file (n.txt):\nplain");
    // The start ordinal is included: from 1 the records with ordinals 1 and 2 remain, and from 3,
    // past the current message, nothing does.
    EXPECT_EQ(History::referencesFrom(records, 1).size(), 2u);
    EXPECT_EQ(History::referencesFrom(records, 3).size(), 0u);
}

// A receipt for the first `prefix` messages of `history` and its references.
Json receiptFor(const Json& history, const Json& references, std::int64_t prefix) {
    Json covered = Json::array();
    for (const Json& r : references) {
        // Ordinals count from zero, so a prefix of 2 covers ordinals 0 and 1.
        if (r["messageOrdinal"].get<std::int64_t>() < prefix) covered.push_back(r);
    }
    return Json{{"accountId", kOwner},
                {"conversationId", kConversation},
                {"receiptId", kReceiptId},
                {"runId", kRunId},
                {"prefixMessageCount", prefix},
                {"prefixSHA256", History::digest(history, static_cast<std::size_t>(prefix))},
                {"digestAlgorithm", "sha256-chain-utf8-v1"},
                {"referenceDigestAlgorithm", "sha256-reference-chain-utf8-v1"},
                {"prefixReferenceCount", covered.size()},
                {"prefixReferenceSHA256", History::referenceDigest(covered)},
                {"extra", "not carried"}};
}

std::string upper(std::string text) {
    // The cast to unsigned char is required, since toupper is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(HistoryReceipts, VerifiedOnlyWhenBothDigestsMatch) {
    // The attachments sit on rows 0 and 2, so a prefix of two messages covers exactly one of the
    // two references. That lets the test tell the covered count from the total.
    const Json payload = {{"history", Json::array({userRow("m1", Json{{"text", "a"}}),
                                                   Json{{"role", "assistant"}, {"text", "r"}},
                                                   userRow("m3", Json{{"text", "b"}})})}};
    const Json history = History::messages(&payload["history"]).value();
    const Json references = History::references(payload).value();
    const Json good = receiptFor(history, references, 2);

    auto confirmed = History::verified(good, kOwner, kConversation, history, references);
    ASSERT_TRUE(confirmed);
    // The ten known fields come back and unknown ones are dropped, so a caller can store the
    // result without carrying along what the sender added.
    EXPECT_EQ(confirmed->size(), 10u);
    EXPECT_FALSE(confirmed->contains("extra"));
    EXPECT_EQ((*confirmed)["prefixReferenceCount"], 1);

    struct Case {
        const char* name;
        const char* key;
        Json value;
        bool verified;
    };
    // Each row replaces one field of the good receipt. Counts must be whole numbers: 2.0 passes as
    // 2, but true is not read as 1, and 4 exceeds the three messages. Digests and UUIDs are
    // accepted in either case, while account, conversation and algorithm names must match exactly.
    const std::vector<Case> cases = {
        {"count true", "prefixMessageCount", true, false},
        {"count 2.5", "prefixMessageCount", 2.5, false},
        {"count -1", "prefixMessageCount", -1, false},
        {"count past the history", "prefixMessageCount", 4, false},
        {"count 2.0", "prefixMessageCount", 2.0, true},
        {"upper-case digest", "prefixSHA256", upper(good["prefixSHA256"]), true},
        {"short digest", "prefixSHA256", "abc", false},
        {"upper-case reference digest", "prefixReferenceSHA256", upper(good["prefixReferenceSHA256"]), true},
        {"reference count off by one", "prefixReferenceCount", 2, false},
        {"receipt id not a UUID", "receiptId", "receipt-1", false},
        {"upper-case receipt id", "receiptId", upper(kReceiptId), true},
        {"run id not a UUID", "runId", 7, false},
        {"other account", "accountId", "acct-2", false},
        {"conversation in another case", "conversationId", "CONV-1", false},
        {"other algorithm", "digestAlgorithm", "sha256", false},
    };
    for (const Case& c : cases) {
        Json receipt = good;
        receipt[c.key] = c.value;
        auto result = History::verified(receipt, kOwner, kConversation, history, references);
        EXPECT_EQ(result.has_value(), c.verified) << c.name;
        if (result) {
            // A digest received in upper case is returned in lower case, so later exact
            // comparisons, such as the one in ack, still hold.
            EXPECT_EQ((*result)["prefixSHA256"], good["prefixSHA256"]) << "returned lower-case";
            // The JSON library compares 2 and 2.0 as equal, so this checks the value and not the
            // stored number type.
            EXPECT_EQ((*result)["prefixMessageCount"], 2);
        }
    }
}

TEST(HistoryReceipts, AcknowledgementsMatchTheExpectedReceiptExactly) {
    // Has no receiptId, because that id is first learned from the event. The event must supply one
    // in UUID form, and it is added to the confirmed receipt.
    Json expected = {{"accountId", kOwner},
                     {"conversationId", kConversation},
                     {"runId", kRunId},
                     {"prefixMessageCount", 3},
                     {"prefixSHA256", std::string(64, 'a')},
                     {"digestAlgorithm", "sha256-chain-utf8-v1"},
                     {"referenceDigestAlgorithm", "sha256-reference-chain-utf8-v1"},
                     {"prefixReferenceCount", 0},
                     {"prefixReferenceSHA256", std::string(64, 'b')}};
    Json event = expected;
    event["type"] = "context_history_ack";
    event["receiptId"] = kReceiptId;

    auto confirmed = History::ack(event, expected);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ((*confirmed)["receiptId"], kReceiptId);
    EXPECT_FALSE(confirmed->contains("type"));

    struct Case {
        const char* name;
        const char* key;
        std::optional<Json> value;  // nullopt: removed from the event
        bool matches;
    };
    // Unlike verified, ack does not fold case, so an upper-case digest is refused. Numbers still
    // compare by value, so 3.0 matches 3, but false does not match an expected count of 0.
    const std::vector<Case> cases = {
        {"upper-case digest", "prefixSHA256", Json(std::string(64, 'A')), false},
        {"count 3.0", "prefixMessageCount", Json(3.0), true},
        {"count true", "prefixReferenceCount", Json(false), false},
        {"no receipt id", "receiptId", std::nullopt, false},
        {"receipt id not a UUID", "receiptId", Json("r"), false},
        {"no account", "accountId", std::nullopt, false},
        {"other run", "runId", Json("x"), false},
    };
    for (const Case& c : cases) {
        Json changed = event;
        // An absent key and a key holding null are different inputs; nullopt erases the key so
        // that absence itself is tested.
        if (c.value) {
            changed[c.key] = *c.value;
        } else {
            changed.erase(c.key);
        }
        EXPECT_EQ(History::ack(changed, expected).has_value(), c.matches) << c.name;
    }
    // Fields are compared as found on both sides, so an account missing from both counts as equal,
    // whereas the table row with it missing from the event alone is refused.
    Json noAccount = event;
    noAccount.erase("accountId");
    Json expectedNoAccount = expected;
    expectedNoAccount.erase("accountId");
    EXPECT_TRUE(History::ack(noAccount, expectedNoAccount)) << "both missing";
}

TEST(HistoryEvents, SharedTests) {
    const Json rows = Json::array({Json{{"status", "done"}}, Json{{"status", "failed"}}});
    EXPECT_TRUE(History::hasIncompleteTurn(&rows));
    // A status that is not a string, or is written with another case, does not mark the turn as
    // incomplete. A null row list counts as having no incomplete turn.
    const Json complete = Json::array({Json{{"status", 1}}, Json{{"status", "Stopped"}}});
    EXPECT_FALSE(History::hasIncompleteTurn(&complete));
    EXPECT_FALSE(History::hasIncompleteTurn(nullptr));

    // Mixes whole, floating, textual and missing sequences, out of order, so each helper shows how
    // it treats them.
    const Json events = Json::array({Json{{"sequence", 3}, {"type", "x"}},
                                     Json{{"type", "run_failed"}, {"code", "credits_insufficient"}},
                                     Json{{"sequence", 2.0}},
                                     Json{{"sequence", "9"}},
                                     Json{{"sequence", 7}}});
    EXPECT_TRUE(History::creditsExhausted(events));
    EXPECT_FALSE(History::creditsExhausted(Json::array({Json{{"type", "run_failed"}, {"code", "other"}}})));
    // Sequences keep the order of the events and are not sorted. 2.0 is read as 2, while the
    // missing one and the string "9" are skipped.
    EXPECT_EQ(History::eventSequences(events), (std::vector<std::int64_t>{3, 2, 7}));
    // The bound is exclusive: sequence 2 is dropped while 3 and 7 stay. The two events without a
    // numeric sequence count as 0 and fall out as well; with a bound of -1 they are kept.
    EXPECT_EQ(History::eventsAfter(events, 2), Json::array({events[0], events[4]}));
    EXPECT_EQ(History::eventsAfter(events, -1).size(), 5u) << "no sequence counts as 0";
}

}  // namespace
}  // namespace velmora
