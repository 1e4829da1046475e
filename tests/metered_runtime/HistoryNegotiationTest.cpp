// How a metered run's history travels, decided at admission: the runtime as
// the host builds it (its default history negotiation), the stand-in sidecar
// preparing the run over its socket, and the in-process fake service behind
// the account channel.
#include <cctype>

#include "MeteredSidecarTest.h"
#include "host/wiring/HostWiring.h"
#include "metered/DesktopHistoryTransport.h"
#include "metered/runtime/DesktopPublicRuntime.h"
#include "support/FakeMeteredService.h"
#include "support/SignedInAccount.h"

namespace velmora::testing {
namespace {

using NegotiationAnswer = FakeMeteredService::Answer;
using NegotiationSeen = FakeMeteredService::Seen;
// The migration row's expected context text spells this value out as a literal, so changing it
// here means changing that string too.
constexpr const char* kLineage = "conversation-1";
// Also the last message of the receipt each admitted version 2 run expects, and part of the size
// from which the stopped-turn test works out its limit.
constexpr const char* kPrompt = "Hello there";
// The run the receipt says it came from. It differs from the ids the tests give their own runs,
// which begin with zeros.
constexpr const char* kReceiptRun = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
constexpr const char* kReceiptId = "7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";

// Five messages; the first and the last carry an attachment.
Json fiveRows() {
    // The attachments sit on both sides of a receipt over three messages: it covers the first
    // one's reference and leaves the last one's to be sent. Moving either changes the expected
    // "references" of that row.
    return Json::array({
        {{"role", "user"}, {"text", "First question"}, {"id", "m-0"},
         {"attachment", {{"id", "att-0"}, {"name", "zero.txt"}, {"text", "zero"}}}},
        {{"role", "assistant"}, {"text", "First answer"}, {"id", "m-1"}},
        {{"role", "user"}, {"text", "Second question"}, {"id", "m-2"}},
        {{"role", "assistant"}, {"text", "Second answer"}, {"id", "m-3"}},
        {{"role", "user"}, {"text", "Third question"}, {"id", "m-4"},
         {"attachment", {{"id", "att-4"}, {"name", "four.txt"}, {"text", "four"}}}},
    });
}

// A question whose answer the user stopped after some text, of which the
// service kept "Partial" as committed.
Json stoppedRows() {
    // The committed text is a shorter beginning of the text shown, so a candidate that keeps the
    // committed part can be told from one that drops the answer altogether.
    return Json::array({
        {{"role", "user"}, {"text", "Question"}, {"id", "s-0"}},
        {{"role", "assistant"}, {"text", "Partial answer"}, {"id", "s-1"}, {"status", "stopped"},
         {"committedAssistantText", "Partial"}},
    });
}

// The service's receipt over the first `count` messages of `args`' history.
Json receiptOver(const Json& args, std::size_t count) {
    // The results are dereferenced unchecked: `args` must carry a history that the transport
    // accepts. The run id in it plays no part, which is why callers pass an empty one.
    const Json messages = *DesktopHistoryTransport::messages(json::member(args, "history"));
    Json covered = Json::array();
    const Json references = *DesktopHistoryTransport::references(args);
    // Counts and digests must describe the same prefix, so references are cut at the same message
    // as the text. For `fiveRows()` and a count of 3, the first attachment's record stays and the
    // last one's goes, giving a "prefixReferenceCount" of 1.
    for (const Json& record : references) {
        if (record["messageOrdinal"].get<std::int64_t>() < static_cast<std::int64_t>(count)) covered.push_back(record);
    }
    // The message digest is given the whole list and the count, while the reference digest is
    // given the records already cut down to the prefix.
    return Json{{"accountId", FakeMeteredService::kAccount},
                {"conversationId", kLineage},
                {"receiptId", kReceiptId},
                {"runId", kReceiptRun},
                {"prefixMessageCount", count},
                {"prefixSHA256", DesktopHistoryTransport::digest(messages, count)},
                {"digestAlgorithm", DesktopHistoryTransport::kAlgorithm},
                {"referenceDigestAlgorithm", DesktopHistoryTransport::kReferenceAlgorithm},
                {"prefixReferenceCount", covered.size()},
                {"prefixReferenceSHA256", DesktopHistoryTransport::referenceDigest(covered)}};
}

// Bodies arrive in canonical form, their members sorted.
std::string sortedText(const Json& value) {
    // Both sides of a comparison go through here, so the order in which an expected literal names
    // its members does not matter. The order of messages and references within their arrays still
    // does.
    json::WriteOptions options;
    options.sortKeys = true;
    return json::write(value, options).value_or("");
}

// The answer is captured by value, so the route can be called long after the argument is gone. It
// gives the same answer to each request, whatever the request holds.
FakeMeteredService::Route answering(NegotiationAnswer answer) {
    return [answer](const NegotiationSeen&) { return std::optional<NegotiationAnswer>(answer); };
}

// Replaces one top-level member whole and keeps the rest of the fake's default offer. A row that
// changes "limits" must therefore give both limits, so that only the one under test is at fault.
Json capabilitiesWith(const char* key, Json value) {
    Json capabilities = FakeMeteredService::capabilities();
    capabilities[key] = std::move(value);
    return capabilities;
}

class HistoryNegotiationTest : public MeteredSidecarTest {
protected:
    void SetUp() override {
        // Must come first: the supervisor used below belongs to the base fixture. If the base
        // set-up fails, this returns before a runtime is built on it.
        ASSERT_NO_FATAL_FAILURE(MeteredSidecarTest::SetUp());
        DesktopPublicRuntimeSeam::Arguments arguments;
        arguments.account = std::make_shared<FakeMeteredAccount>(service);
        arguments.supervisor = hostSupervisor(supervisor_);
        // Approval is granted and a skill yields an empty object, so neither decides the outcome
        // of a run here.
        arguments.approval = [](const std::string&, std::int64_t, const std::string&, const Json&) { return true; };
        arguments.skill = [](const std::string&, const Json&) -> HostResult<Json> { return Json::object(); };
        // As the host builds it: nothing chosen here but the collaborators.
        runtime = DesktopPublicRuntime::make(std::move(arguments));
        // Read once, after the supervisor is up, and passed with each `start()`. A test that
        // restarted the sidecar would have to read it again.
        generation = supervisor_->generation();
    }

    // The stand-in's "public.prepare" scenario entry; requests stay logged.
    void scenario(Json prepare) {
        // A scenario is written even for an empty `prepare`, without any actions, so that one
        // row's entry does not carry over into the next.
        Json s = Json::object();
        if (!prepare.empty()) s["actions"] = {{"public.prepare", std::move(prepare)}};
        writeScenario(std::move(s));
    }
    // The defaults describe a first message in an empty conversation.
    Json args(const std::string& runId, Json history = Json::array(), Json extra = Json::object()) const {
        Json a{{"runId", runId},
               {"authority", {{"accountId", FakeMeteredService::kAccount}, {"browserAllowed", false}}},
               {"conversationId", kLineage},
               {"prompt", kPrompt},
               {"history", std::move(history)}};
        // Merged last, so an extra member replaces a default of the same name: a row's own
        // "prompt" takes the place of `kPrompt`.
        for (const auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }
    // A refused run is not a failure here: it comes back as an outcome with a "code", which the
    // tests compare. Only an error from the call itself fails the expectation.
    Json start(const Json& a) {
        auto outcome = offMain([&] { return runtime->start(a, generation); });
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().code + ": " + outcome.error().message);
        return outcome ? *outcome : Json();
    }
    // The payloads of the stand-in's "public.prepare" requests for a run.
    std::vector<Json> prepares(const std::string& runId) const {
        // The entries keep the order of the log, so for a run prepared twice index 0 is the first
        // attempt and index 1 the fallback. Entries without a payload are passed over.
        std::vector<Json> out;
        for (const Json& entry : sidecarRequests("public.prepare")) {
            const Json* payload = json::member(entry, "payload");
            if (payload && json::string(*payload, "runId") == runId) out.push_back(*payload);
        }
        return out;
    }
    // The bodies of the start requests the service received for a run, in order. An empty list
    // shows that the run was stopped before any start was sent.
    std::vector<Json> starts(const std::string& runId) const {
        std::vector<Json> out;
        for (const auto& seen : service.requests("start")) {
            if (json::string(seen.body, "runId") == runId) out.push_back(seen.body);
        }
        return out;
    }

};

// The "history" of a version 2 start with nothing to send and nothing confirmed. The member is
// still there, with nulls and empty lists; a version 1 start has no such member at all.
Json noHistory() {
    return Json{{"receiptId", nullptr},
                {"prefixMessageCount", 0},
                {"prefixSHA256", nullptr},
                {"messages", Json::array()},
                {"references", Json::array()}};
}

// Each row sets the service's answers and the sidecar's scenario, starts one run, then checks
// three stages in turn: what was prepared, whether the service was asked for its capabilities, and
// what was sent or refused. The rows share one runtime and one service, so counts are taken as
// differences and requests are picked out by run id.
TEST_F(HistoryNegotiationTest, CapabilitiesReceiptsAndMigrationDecideHowTheHistoryTravels) {
    const Json five = fiveRows();
    const Json fiveArgs = args("", five);
    // `messages()` takes the rows themselves, `references()` the whole arguments. Both results are
    // what the transport would send for all five rows; expected values below pick elements from
    // them.
    const Json fiveMessages = *DesktopHistoryTransport::messages(&five);
    const Json fiveReferences = *DesktopHistoryTransport::references(fiveArgs);
    // The two spell the same word with different bytes, five against six. The row that uses them
    // expects a refusal, so a prompt that comes back merely equivalent does not count as the one
    // sent.
    const std::string nfcPrompt = "caf\xC3\xA9";   // é as one code point
    const std::string nfdPrompt = "cafe\xCC\x81";  // e and a combining acute accent

    // The last two fields name three outcomes: a `code` means refused, a `historyMember` means
    // admitted with version 2, and neither means admitted with version 1. A `{}` in place of an
    // answer selects the default; in place of `extra` or `prepare` it makes a null Json, which
    // iterates as nothing and counts as empty.
    struct Row {
        const char* name;
        std::optional<NegotiationAnswer> capabilities;  // the default offers version 2
        std::optional<NegotiationAnswer> receipt;       // the default has none
        Json history = Json::array();
        Json extra = Json::object();
        Json prepare = Json::object();  // the stand-in's scenario entry
        // Expected: the transport versions prepared, then the refusal code
        // (shape B) or, for an admitted run, the start body's "history".
        std::vector<int> versions;
        const char* code = nullptr;
        std::optional<Json> historyMember = std::nullopt;
    };
    const Json olderService = capabilitiesWith("startTransportVersions", Json::array({1}));
    // Wrong in two ways at once, to fix which check wins: the account mismatch must refuse the
    // run, not the missing version 2 send it back to version 1.
    Json otherAccountV1 = olderService;
    otherAccountV1["accountId"] = "9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";
    Json upperDigest = FakeMeteredService::capabilities();
    // The digest of an empty history with its letters in upper case: the same number, yet the row
    // expects the capabilities to be refused, so the comparison is by exact text.
    std::string upper = DesktopHistoryTransport::digest(Json::array());
    // `std::toupper` is defined only for values of an unsigned char, hence the inner cast. Digits
    // pass through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upperDigest["historyEmptyPrefixSHA256"] = upper;
    // Built once and used both as the service's answer and as the source of the expected prefix
    // digest, so the two cannot drift apart.
    const Json receiptOfThree = receiptOver(fiveArgs, 3);
    // Preparation starts with version 2 in each row, so {2, 1} means that the run then fell back
    // to version 1. A plain 500, an older service, a preference for version 1 and a migration of
    // unconfirmed history lead there; a refused session, another account or malformed capabilities
    // end the run instead.
    const std::vector<Row> rows = {
        {"version 2, no receipt yet", {}, {}, Json::array(), Json{{"currentMessageId", "current-1"}}, {}, {2}, nullptr,
         noHistory()},
        {"capabilities fail with 500", FakeMeteredService::error(500, "internal"), {}, Json::array(), {},
         Json{{"legacyPrompt", ""}}, {2, 1}},
        {"versions without 2", FakeMeteredService::ok(olderService), {}, Json::array(), {}, Json{{"legacyPrompt", ""}},
         {2, 1}},
        {"preferred version 1", FakeMeteredService::ok(capabilitiesWith("preferredStartTransportVersion", 1)), {},
         Json::array(), {}, {}, {2, 1}},
        {"capabilities refuse the session", FakeMeteredService::error(401, "authentication_required"), {},
         Json::array(), {}, {}, {2}, "authentication_required"},
        {"another account offering version 1 only", FakeMeteredService::ok(otherAccountV1), {}, Json::array(), {}, {},
         {2}, "PUBLIC_HISTORY_ACCOUNT_CHANGED"},
        {"upper-case empty digest", FakeMeteredService::ok(upperDigest), {}, Json::array(), {}, {}, {2},
         "PUBLIC_HISTORY_CAPABILITIES_INVALID"},
        {"Boolean limit",
         FakeMeteredService::ok(capabilitiesWith("limits", {{"startBodyBytes", true}, {"currentContextCodeUnits", 10}})),
         {}, Json::array(), {}, {}, {2}, "PUBLIC_HISTORY_CAPABILITIES_INVALID"},
        {"fractional limit",
         FakeMeteredService::ok(capabilitiesWith("limits", {{"startBodyBytes", 2.5}, {"currentContextCodeUnits", 10}})),
         {}, Json::array(), {}, {}, {2}, "PUBLIC_HISTORY_CAPABILITIES_INVALID"},
        {"zero limit",
         FakeMeteredService::ok(capabilitiesWith("limits", {{"startBodyBytes", 0}, {"currentContextCodeUnits", 10}})),
         {}, Json::array(), {}, {}, {2}, "PUBLIC_HISTORY_CAPABILITIES_INVALID"},
        {"another digest algorithm", FakeMeteredService::ok(capabilitiesWith("historyDigestAlgorithm", "sha1")), {},
         Json::array(), {}, {}, {2}, "PUBLIC_HISTORY_CAPABILITIES_INVALID"},
        {"unconfirmed history migrates", FakeMeteredService::ok(FakeMeteredService::capabilities(
                                             {{"startBodyBytes", 1048576}, {"currentContextCodeUnits", 100000}},
                                             "new-or-attested")),
         {}, five, {}, {}, {2, 1}},
        {"unconfirmed history without migration", {}, {}, five, {}, {}, {2}, nullptr,
         Json{{"receiptId", nullptr},
              {"prefixMessageCount", 0},
              {"prefixSHA256", nullptr},
              {"messages", fiveMessages},
              {"references", fiveReferences}}},
        {"receipt over 3 of 5 messages", {}, FakeMeteredService::ok(FakeMeteredService::contextReceipt(receiptOfThree)),
         five, {}, {}, {2}, nullptr,
         Json{{"receiptId", kReceiptId},
              {"prefixMessageCount", 3},
              {"prefixSHA256", receiptOfThree["prefixSHA256"]},
              {"messages", Json::array({fiveMessages[3], fiveMessages[4]})},
              {"references", Json::array({fiveReferences[1]})}}},
        {"receipt the history does not reproduce", {},
         FakeMeteredService::ok(FakeMeteredService::contextReceipt(receiptOver(fiveArgs, 2))), Json::array(), {}, {},
         {2}, "PUBLIC_HISTORY_PREFIX_MISMATCH"},
        {"receipt as a string", {}, FakeMeteredService::ok(FakeMeteredService::contextReceipt("receipt")), five, {}, {},
         {2}, "PUBLIC_HISTORY_RECEIPT_INVALID"},
        {"receipt not ok", {}, FakeMeteredService::ok(Json{{"ok", false}, {"accountId", FakeMeteredService::kAccount}}),
         five, {}, {}, {2}, "PUBLIC_HISTORY_RECEIPT_INVALID"},
        {"receipt service fails", {}, FakeMeteredService::error(503, "maintenance_mode"), five, {}, {}, {2},
         "maintenance_mode"},
        {"prompt normalised by the sidecar", {}, {}, Json::array(), Json{{"prompt", nfcPrompt}},
         Json{{"result", {{"prompt", nfdPrompt}, {"tools", Json::array()}, {"transportVersion", 2}, {"contextText", ""}}}},
         {2}, "PUBLIC_CONTEXT_INVALID"},
        {"prompt and context over the contract", {}, {}, Json::array(), Json{{"prompt", std::string(99'990, 'p')}}, {},
         {2}, "PUBLIC_PROMPT_LIMIT"},
        {"current message id too long", {}, {}, Json::array(), Json{{"currentMessageId", std::string(161, 'c')}}, {},
         {2}, "PUBLIC_HISTORY_REFERENCE_INVALID"},
    };

    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting at 10 keeps the number at two digits, so the last group has its twelve: the
        // first row's id ends in 000000000010.
        const std::string runId = "00000000-0000-4000-8000-" + std::string(10, '0') + std::to_string(10 + n++);
        // Both routes are set again for each row, defaults included, so that an answer from the
        // row before is not left in place.
        service.on("capabilities", row.capabilities ? answering(*row.capabilities)
                                                     : answering(FakeMeteredService::ok(FakeMeteredService::capabilities())));
        service.on("context-receipt", row.receipt ? answering(*row.receipt)
                                                  : answering(FakeMeteredService::ok(FakeMeteredService::contextReceipt())));
        scenario(row.prepare);
        // The service counts over the whole test; the difference from this value is what the row's
        // own run asked.
        const auto capabilitiesBefore = service.count("capabilities?historyMigration=1");
        const Json a = args(runId, row.history, row.extra);
        const Json outcome = start(a);

        std::vector<int> versions;
        const auto prepared = prepares(runId);
        // A request that names no version shows up as 0 and so fails the comparison below.
        for (const Json& payload : prepared) versions.push_back(payload.value("transportVersion", 0));
        EXPECT_EQ(versions, row.versions);
        if (prepared.size() == 2) {
            // A version 1 preparation names the lineage, and the raw rows
            // only when it migrates them.
            EXPECT_EQ(prepared[1]["conversationId"], kLineage);
            EXPECT_EQ(prepared[1]["history"], row.history);
        }
        // The prompt's own faults are found before the service is asked.
        const bool promptFault = row.code && (std::string(row.code) == "PUBLIC_CONTEXT_INVALID" ||
                                              std::string(row.code) == "PUBLIC_PROMPT_LIMIT");
        // One request per run, even when the run falls back and is prepared a second time. An
        // over-long message id is no prompt fault in this sense: it is refused only after the
        // service was asked.
        EXPECT_EQ(service.count("capabilities?historyMigration=1") - capabilitiesBefore, promptFault ? 0u : 1u);
        if (!promptFault) {
            const auto capabilitiesSeen = service.requests("capabilities?historyMigration=1").back();
            // The request names the account the run was started for, so the service can tell whose
            // capabilities are wanted. The last entry belongs to this row, since the log grows in
            // order.
            EXPECT_EQ(capabilitiesSeen.expectedAccountId, std::optional<std::string>(FakeMeteredService::kAccount));
        }

        const auto sent = starts(runId);
        if (row.code) {
            EXPECT_EQ(outcome.value("code", ""), row.code) << outcome.dump();
            // The same text for every code. It tells the user that this turn's context was not
            // admitted and that no model request has been sent, which the empty list of starts
            // below bears out.
            EXPECT_EQ(outcome.value("message", ""), "本轮上下文未准入，尚未发送模型请求。");
            EXPECT_TRUE(sent.empty());
            EXPECT_FALSE(runtime->contains(runId));
            continue;
        }
        ASSERT_EQ(outcome.value("status", ""), "running") << outcome.dump();
        // Exactly one start, also after a fallback: version 2 was only prepared, never sent. These
        // checks end the test when they fail, because the lines below index the list and read the
        // record.
        ASSERT_EQ(sent.size(), 1u);
        const Json& body = sent[0];
        const auto record = runtime->run(runId);
        ASSERT_TRUE(record);
        if (!row.historyMember) {
            // Version 1: no history, no receipt expected, the sidecar's own
            // (possibly empty) prompt.
            EXPECT_FALSE(body.contains("history")) << body.dump();
            EXPECT_FALSE(body.contains("currentMessageId"));
            EXPECT_EQ(body["transportVersion"], 1);
            EXPECT_FALSE(record->historyExpected);
            // Only an absent "legacyPrompt" falls back to `kPrompt`; an empty one is expected to
            // arrive as an empty string.
            EXPECT_EQ(body["prompt"], json::string(row.prepare, "legacyPrompt").value_or(kPrompt));
            if (!row.history.empty()) {
                // The count in the text is that of the raw rows from `fiveRows()`, which shows
                // that the sidecar was given the history to migrate.
                EXPECT_EQ(body["contextText"], "Stand-in local context. Conversation conversation-1. Earlier messages: 5.");
            }
            continue;
        }
        EXPECT_EQ(body["transportVersion"], 2);
        EXPECT_EQ(sortedText(body["history"]), sortedText(*row.historyMember));
        if (row.extra.contains("currentMessageId")) {
            EXPECT_EQ(body["currentMessageId"], row.extra["currentMessageId"]);
        }
        // The receipt the service must acknowledge: the whole history and
        // this prompt, every reference.
        const Json candidateMessages = *DesktopHistoryTransport::messages(&row.history);
        // What is expected is the whole conversation, not just the part sent. With a receipt over
        // 3 of 5 messages only two travel, but the service must acknowledge 5 + 1 = 6. Using
        // `kPrompt` here is right only while the rows that bring a prompt of their own are refused
        // above.
        Json whole = candidateMessages;
        whole.push_back(Json{{"role", "user"}, {"text", kPrompt}});
        const Json references = *DesktopHistoryTransport::references(a);
        ASSERT_TRUE(record->historyExpected);
        EXPECT_EQ(*record->historyExpected,
                  (Json{{"accountId", FakeMeteredService::kAccount},
                        {"conversationId", kLineage},
                        {"runId", runId},
                        {"prefixMessageCount", whole.size()},
                        {"prefixSHA256", DesktopHistoryTransport::digest(whole)},
                        {"digestAlgorithm", DesktopHistoryTransport::kAlgorithm},
                        {"referenceDigestAlgorithm", DesktopHistoryTransport::kReferenceAlgorithm},
                        {"prefixReferenceCount", references.size()},
                        {"prefixReferenceSHA256", DesktopHistoryTransport::referenceDigest(references)}}));
        const auto remembered = runtime->historyReceipt(FakeMeteredService::kAccount, kLineage);
        // A row that started from a receipt must leave it remembered for this account and
        // conversation. For a null "receiptId" nothing is checked.
        if (row.historyMember->value("receiptId", Json()).is_string()) {
            ASSERT_TRUE(remembered);
            EXPECT_EQ((*remembered)["receiptId"], kReceiptId);
        }
    }
}

// The service's answers are scripted by counters: `conflicts` says how many starts are turned down
// before one is accepted, `receiptsAsked` how often a receipt was fetched. The routes hold them by
// reference, so each row only sets the values anew.
TEST_F(HistoryNegotiationTest, ConflictsWalkTheCandidatesThenOneFreshReceipt) {
    const Json rows = stoppedRows();
    // Confirms the question alone, so the stopped answer remains open and can be sent with its
    // committed part or left out.
    const Json receipt = receiptOver(args("", rows), 1);
    std::size_t receiptsAsked = 0;
    bool secondReceiptFails = false;
    service.on("context-receipt", [&](const NegotiationSeen&) {
        ++receiptsAsked;
        // The first receipt succeeds in each row; only the refresh after a conflict can fail.
        if (receiptsAsked == 2 && secondReceiptFails) {
            return std::optional<NegotiationAnswer>(FakeMeteredService::error(500, "internal"));
        }
        return std::optional<NegotiationAnswer>(FakeMeteredService::ok(FakeMeteredService::contextReceipt(receipt)));
    });
    std::size_t conflicts = 0;
    service.on("start", [&](const NegotiationSeen& seen) {
        // Each conflict is used up by one start. With 2, the first and second starts get a 409 and
        // the third is accepted.
        if (conflicts > 0) {
            --conflicts;
            return std::optional<NegotiationAnswer>(FakeMeteredService::error(409, "context_history_conflict"));
        }
        return std::optional<NegotiationAnswer>(FakeMeteredService::ok(FakeMeteredService::startReply(seen.body)));
    });

    struct Row {
        const char* name;
        std::size_t conflicts;
        bool secondReceiptFails;
        // Expected: context receipts asked, starts sent, the outcome's code
        // (none: admitted).
        std::size_t receipts;
        std::size_t starts;
        const char* code;
    };
    // The receipt confirms two candidates: the question with the committed
    // part of the answer, and the question alone.
    const std::vector<Row> table = {
        {"second candidate admitted", 1, false, 1, 2, nullptr},
        {"refreshed list admitted", 2, false, 2, 3, nullptr},
        {"conflicts through the refreshed list are final", 4, false, 2, 4, "context_history_conflict"},
        {"failing refresh makes the conflict final", 2, true, 2, 2, "context_history_conflict"},
    };
    // With two conflicts both candidates are turned down, a second receipt is fetched and the
    // third start succeeds: 2 receipts, 3 starts. With four, the refreshed list is used up as well
    // and no third receipt is asked for. When the refresh itself fails, the run ends with the
    // conflict's code, not with the refresh's "internal".
    int n = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        const std::string runId = "00000000-0000-4000-8000-" + std::string(10, '0') + std::to_string(50 + n++);
        conflicts = row.conflicts;
        secondReceiptFails = row.secondReceiptFails;
        receiptsAsked = 0;
        const Json outcome = start(args(runId, rows));
        EXPECT_EQ(receiptsAsked, row.receipts);
        const auto sent = starts(runId);
        // Ends the test on a mismatch, as the loop below reads one entry of the four candidate
        // sizes for each start.
        ASSERT_EQ(sent.size(), row.starts);
        // Candidates in order: committed answer kept, then the question
        // alone; a refreshed list starts from the first again.
        const std::vector<std::size_t> candidateSizes = {2, 1, 2, 1};
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // The receipt confirms the first message: the rest is sent.
            EXPECT_EQ(sent[i]["history"]["messages"].size() + 1, candidateSizes[i]) << sent[i]["history"].dump();
            // The refreshed receipt has the same id, because the route hands out the same receipt
            // each time.
            EXPECT_EQ(sent[i]["history"]["receiptId"], kReceiptId);
        }
        if (row.code) {
            EXPECT_EQ(outcome.value("code", ""), row.code) << outcome.dump();
            // The conflict is marked as final, and the runtime no longer holds the run.
            EXPECT_EQ(outcome.value("terminal", false), true);
            EXPECT_FALSE(runtime->contains(runId));
            continue;
        }
        ASSERT_EQ(outcome.value("status", ""), "running") << outcome.dump();
        // The admitted attempt's own candidate is the receipt expected.
        const std::size_t count = candidateSizes[sent.size() - 1] + 1;
        // The prompt adds one to the candidate's size. After one conflict the second candidate was
        // admitted: 1 + 1 = 2. After two, the first of the refreshed list: 2 + 1 = 3.
        EXPECT_EQ(runtime->run(runId)->historyExpected->value("prefixMessageCount", 0), count);
    }
}

TEST_F(HistoryNegotiationTest, AStoppedTurnNoteGoesWholeOrNotAtAll) {
    // Without a receipt the stopped turn is left out of the history, and the
    // note tells the model about it.
    const std::string base = "Stand-in local context.";
    struct Row {
        const char* name;
        std::int64_t contextRoom;  // code units beyond the prompt and the base context
        bool noted;
    };
    // Both runs are admitted; the limit decides only whether the note is added.
    const std::vector<Row> table = {{"room for the note", 100'000, true}, {"note over the limit", 10, false}};
    int n = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        const std::string runId = "00000000-0000-4000-8000-" + std::string(10, '0') + std::to_string(70 + n++);
        // Prompt and base context take 11 + 23 = 34 units, so the second row's limit is 44. The
        // first row's comes to 100,034 and is cut to 100,000 when offered, which still leaves
        // ample room. Counting bytes works because both texts are plain ASCII.
        const std::int64_t limit = static_cast<std::int64_t>(std::string(kPrompt).size() + base.size()) + row.contextRoom;
        service.on("capabilities",
                   answering(FakeMeteredService::ok(FakeMeteredService::capabilities(
                       {{"startBodyBytes", 1048576}, {"currentContextCodeUnits", std::min<std::int64_t>(limit, 100'000)}}))));
        const Json outcome = start(args(runId, stoppedRows()));
        ASSERT_EQ(outcome.value("status", ""), "running") << outcome.dump();
        const auto sent = starts(runId);
        ASSERT_EQ(sent.size(), 1u);
        // Holds in both rows: the stopped turn stays out of the history even when there is no room
        // to mention it in a note.
        EXPECT_TRUE(sent[0]["history"]["messages"].empty());
        const std::string context = sent[0].value("contextText", "");
        if (row.noted) {
            // The note is added after the sidecar's own context, which must remain unchanged at
            // the front.
            EXPECT_EQ(context.rfind(base, 0), 0u);
            EXPECT_NE(context.find("Prior user message:\nQuestion"), std::string::npos) << context;
            const std::string closing = "\n</stopped_turn_context>";
            // A note cut short to fit would lose this closing line, so finding it at the very end
            // shows that the note is whole.
            EXPECT_EQ(context.substr(context.size() - closing.size()), closing);
        } else {
            // Ten spare units are not filled with a piece of the note: the context is exactly the
            // sidecar's.
            EXPECT_EQ(context, base);
        }
    }
}

}  // namespace
}  // namespace velmora::testing
