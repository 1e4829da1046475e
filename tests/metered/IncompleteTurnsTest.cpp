/*
 * Checks how a history that ends in stopped or failed turns is matched against a receipt, and what
 * the note for the next prompt says about text left out. Small builders make the rows, and
 * receiptOf() turns a prefix of them into a receipt whose digests come from History itself. The
 * search tests compare the returned candidates in order, then the refusals, then the limits, using
 * a callback in place of the receipt check. The note tests call stoppedTurnContextNote() directly
 * with hand-made rows and candidates. Only constants and builders are shared, so the tests do not
 * depend on their order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metered/DesktopHistoryTransport.h"

namespace velmora {
namespace {

using History = DesktopHistoryTransport;

// receiptOf() writes this pair into its receipts and the searches pass it again as the expected
// owner and conversation. Both sides must agree: a receipt for acct-7 checked for "someone-else"
// ends in PUBLIC_HISTORY_PREFIX_MISMATCH.
constexpr const char* kTurnOwner = "acct-7";
constexpr const char* kTurnConversation = "conv-7";

Json user(const std::string& text) { return Json{{"role", "user"}, {"text", text}}; }
Json assistant(const std::string& text) { return Json{{"role", "assistant"}, {"text", text}}; }
// The status member sets an incomplete reply apart from assistant(), which writes none. "stopped"
// and "failed" both lead to candidates that omit the reply.
Json stopped(const std::string& text, const char* status = "stopped") {
    return Json{{"role", "assistant"}, {"text", text}, {"status", status}};
}

// A receipt that confirms the first `prefix` rows of `rows` (no references).
Json receiptOf(const Json& rows, std::int64_t prefix) {
    // The digest is taken over the list messages() returns, not over the raw rows. value() needs
    // rows that messages() accepts, so the receipts for the malformed histories below are built
    // from separate, valid rows.
    const Json history = History::messages(&rows).value();
    return Json{{"accountId", kTurnOwner},
                {"conversationId", kTurnConversation},
                {"receiptId", "6f9619ff-8b86-4011-b42d-00c04fc964ff"},
                {"runId", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                {"prefixMessageCount", prefix},
                {"prefixSHA256", History::digest(history, static_cast<std::size_t>(prefix))},
                {"digestAlgorithm", "sha256-chain-utf8-v1"},
                {"referenceDigestAlgorithm", "sha256-reference-chain-utf8-v1"},
                {"prefixReferenceCount", 0},
                {"prefixReferenceSHA256", History::referenceDigest(Json::array())}};
}

// A failed search is recorded as a test failure but yields an empty vector instead of ending the
// test. Callers therefore assert on the size or on emptiness before they index the result.
std::vector<History::Candidate> reconcile(const Json& rows, const Json* receipt, int maxResults = 4) {
    auto result = History::reconcileIncompleteHistoryCandidates(&rows, receipt, kTurnOwner, kTurnConversation,
                                                                Json{{"history", rows}}, maxResults);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? std::move(*result) : std::vector<History::Candidate>{};
}

std::vector<std::string> textsOf(const Json& rows) {
    std::vector<std::string> texts;
    for (const Json& row : rows) texts.push_back(row["text"].get<std::string>());
    return texts;
}

using Texts = std::vector<std::string>;

// How far the receipt reaches decides what is offered for the last turn. For q0, r0, q1, "partial
// r1" a prefix of 2 leaves the turn out, while a prefix of 3 confirms q1 and so offers q1 alone
// and then q1 with the partial reply.
TEST(IncompleteTurns, CandidatesByHistoryAndReceipt) {
    const Json plain = Json::array({user("q0"), assistant("r0"), user("q1"), assistant("r1")});
    const Json endsStopped = Json::array({user("q0"), assistant("r0"), user("q1"), stopped("partial r1")});
    // Index 3 is the stopped reply in this copy and the two after it. committedAssistantText gives
    // that row a second possible text, shorter than the reply here and equal to it in
    // committedWhole.
    Json committed = endsStopped;
    committed[3]["committedAssistantText"] = "partial";
    Json committedWhole = endsStopped;
    committedWhole[3]["committedAssistantText"] = "partial r1";
    Json notAdmitted = endsStopped;
    notAdmitted[3]["notAdmitted"] = true;
    const Json failedAlone = Json::array({user("q0"), assistant("r0"), stopped("half", "failed")});

    struct Case {
        const char* name;
        Json rows;
        std::optional<std::int64_t> prefix;  // a receipt over that many rows of `receiptRows`
        Json receiptRows;
        // candidates and notes run in parallel, in the order in which the search returns its
        // results. They must be equally long, because the loop compares only the length of
        // candidates before it indexes both.
        std::vector<Texts> candidates;
        std::vector<bool> notes;
    };
    // A note is expected where a candidate lacks some of the incomplete turn's text. The committed
    // "partial" still lacks " r1", so both candidates of that case carry one. When the committed
    // text equals the whole reply, the two alternatives collapse into one, and that one has no
    // note. A reply marked notAdmitted is left out without a note.
    const std::vector<Case> cases = {
        {"complete history, no receipt", plain, std::nullopt, {}, {{"q0", "r0", "q1", "r1"}}, {false}},
        {"complete history, receipt", plain, 2, plain, {{"q0", "r0", "q1", "r1"}}, {false}},
        {"stopped turn, no receipt", endsStopped, std::nullopt, {}, {{"q0", "r0"}}, {true}},
        {"receipt before the user row", endsStopped, 2, endsStopped, {{"q0", "r0"}}, {true}},
        {"receipt covering the user row", endsStopped, 3, endsStopped,
         {{"q0", "r0", "q1"}, {"q0", "r0", "q1", "partial r1"}}, {true, false}},
        {"committed text first", committed, 3, Json::array({user("q0"), assistant("r0"), user("q1"),
                                                            assistant("partial")}),
         {{"q0", "r0", "q1", "partial"}, {"q0", "r0", "q1"}}, {true, true}},
        {"committed text equal to the partial reply", committedWhole, 3, endsStopped,
         {{"q0", "r0", "q1", "partial r1"}, {"q0", "r0", "q1"}}, {false, true}},
        {"not admitted", notAdmitted, 2, endsStopped, {{"q0", "r0"}}, {false}},
        {"failed assistant alone", failedAlone, 2, failedAlone, {{"q0", "r0"}, {"q0", "r0", "half"}}, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Json> receipt;
        // The receipt may come from other rows than the history under test. In the committed case
        // receiptRows ends in a finished "partial" while the history holds the stopped row, yet
        // the three rows under the prefix are the same in both.
        if (c.prefix) receipt = receiptOf(c.receiptRows, *c.prefix);
        auto found = reconcile(c.rows, receipt ? &*receipt : nullptr);
        ASSERT_EQ(found.size(), c.candidates.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(textsOf(found[i].rawRows), c.candidates[i]) << i;
            EXPECT_EQ(found[i].stoppedTurnNote.has_value(), c.notes[i]) << i;
            EXPECT_EQ(found[i].receipt.has_value(), c.prefix.has_value());
            EXPECT_EQ(found[i].history.size(), found[i].rawRows.size());
        }
    }
}

TEST(IncompleteTurns, ReplacedRowKeepsEveryOtherMember) {
    Json rows = Json::array({user("q"), stopped("partial reply")});
    rows[1]["committedAssistantText"] = "partial";
    rows[1]["id"] = "a1";
    const Json receipt = receiptOf(Json::array({user("q")}), 1);
    auto found = reconcile(rows, &receipt);
    ASSERT_FALSE(found.empty());
    // Starting from the whole stored row means that id, status and committedAssistantText must
    // survive, and only text may change from "partial reply" to "partial". The candidate with the
    // committed text comes first, hence found[0].
    Json expected = rows[1];
    expected["text"] = "partial";
    EXPECT_EQ(found[0].rawRows[1], expected);
}

TEST(IncompleteTurns, RefusalsEndTheSearch) {
    const Json rows = Json::array({user("q0"), stopped("p")});
    Json receipt = receiptOf(Json::array({user("q0")}), 1);
    struct Case {
        const char* name;
        Json prefix;
    };
    // Only the count is swapped; the digests stay those of q0. The count must be a non-negative
    // whole number of JSON number type: true and "1" are refused although either could be read as
    // 1, the real prefix length.
    for (const Case& c : std::vector<Case>{{"fraction", 2.5}, {"Boolean", true}, {"negative", -1}, {"string", "1"}}) {
        receipt["prefixMessageCount"] = c.prefix;
        auto result = History::reconcileIncompleteHistoryCandidates(&rows, &receipt, kTurnOwner, kTurnConversation,
                                                                    Json::object());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, "PUBLIC_HISTORY_PREFIX_MISMATCH");
        EXPECT_EQ(result.error().message, "Visible history or source references do not match their confirmed prefix.");
    }
    const Json otherOwner = receiptOf(Json::array({user("q0")}), 1);
    auto mismatch = History::reconcileIncompleteHistoryCandidates(&rows, &otherOwner, "someone-else",
                                                                  kTurnConversation, Json::object());
    EXPECT_EQ(mismatch.error().code, "PUBLIC_HISTORY_PREFIX_MISMATCH");

    // A committed text that is no history text ends the search with the
    // history's own error.
    Json badCommitted = rows;
    // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it
    // would end after x. The receipt covers only q0, so the search gets as far as the alternative
    // with this text.
    badCommitted[1]["committedAssistantText"] = std::string("x\0y", 3);
    const Json covering = receiptOf(Json::array({user("q0")}), 1);
    auto bad = History::reconcileIncompleteHistoryCandidates(&badCommitted, &covering, kTurnOwner, kTurnConversation,
                                                             Json::object());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "PUBLIC_HISTORY_INVALID");

    // Rows are validated even without a receipt, and the number 5 is no row. A null rows pointer,
    // tested next, is no error but an empty history, answered with one candidate without rows.
    const Json notRows = Json::array({user("q0"), 5});
    EXPECT_EQ(History::reconcileIncompleteHistoryCandidates(&notRows, nullptr, kTurnOwner, kTurnConversation,
                                                            Json::object())
                  .error()
                  .code,
              "PUBLIC_HISTORY_INVALID");
    auto absent = History::reconcileIncompleteHistoryCandidates(nullptr, nullptr, kTurnOwner, kTurnConversation,
                                                                Json::object());
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->size(), 1u);
    EXPECT_EQ(absent->front().rawRows, Json::array());
}

// `turns` pairs of a user row and a stopped reply, texts "q<i>" and "p<i>".
Json stoppedTurns(int turns) {
    Json rows = Json::array();
    for (int i = 0; i < turns; ++i) {
        rows.push_back(user("q" + std::to_string(i)));
        rows.push_back(stopped("p" + std::to_string(i)));
    }
    return rows;
}

TEST(IncompleteTurns, SearchIsBounded) {
    // Five turns of three alternatives: 77 complete candidates fit a prefix
    // of 5, but no more than 64 are tested.
    const Json five = stoppedTurns(5);
    // Built over no rows and then set to claim 5, the receipt has a digest for a different prefix.
    // That does not matter here, because the callback passed as the last argument decides whether
    // a candidate is confirmed.
    Json receipt = receiptOf(five, 0);
    receipt["prefixMessageCount"] = 5;
    int tested = 0;
    // Returning nothing rejects the candidate and lets the search go on, so the counter shows how
    // many were tried. With none confirmed the search ends in an error, not in an empty list.
    auto none = [&tested](const Json&, const std::string&, const std::string&, const Json&,
                          const Json&) -> std::optional<Json> {
        ++tested;
        return std::nullopt;
    };
    auto result = History::reconcileIncompleteHistoryCandidates(&five, &receipt, kTurnOwner, kTurnConversation,
                                                                Json::object(), 4, none);
    EXPECT_FALSE(result);
    EXPECT_EQ(tested, 64);

    // Seven turns: the first two keep their first alternative (the user row
    // alone) in every candidate tested.
    const Json seven = stoppedTurns(7);
    receipt["prefixMessageCount"] = 7;
    std::vector<Texts> seen;
    auto record = [&seen](const Json&, const std::string&, const std::string&, const Json& history,
                          const Json&) -> std::optional<Json> {
        // The fourth argument is the history of the candidate being tried, so its texts show which
        // alternatives the search varied.
        seen.push_back(textsOf(history));
        return std::nullopt;
    };
    (void)History::reconcileIncompleteHistoryCandidates(&seven, &receipt, kTurnOwner, kTurnConversation,
                                                        Json::object(), 4, record);
    // Without this check an empty search would let the loop below pass with nothing examined.
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), 64u);
    for (const Texts& texts : seen) {
        // q0 followed directly by q1 means that neither of the first two turns was dropped and
        // that the first kept no reply. The inner loop then rules out p0 and p1 at the later
        // positions too.
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[0], "q0");
        EXPECT_EQ(texts[1], "q1");
        for (const std::string& text : texts) EXPECT_TRUE(text != "p0" && text != "p1");
    }

    // Every candidate confirmed: the search stops at maxResults.
    auto all = [](const Json& receipt, const std::string&, const std::string&, const Json&,
                  const Json&) -> std::optional<Json> { return receipt; };
    // Set back from 7, as the receipt now serves the ten rows of five turns again. The number
    // found must equal maxResults at both 1 and 4, so the search neither overshoots nor gives up
    // early.
    receipt["prefixMessageCount"] = 5;
    for (int maxResults : {1, 4}) {
        auto found = History::reconcileIncompleteHistoryCandidates(&five, &receipt, kTurnOwner, kTurnConversation,
                                                                   Json::object(), maxResults, all);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size(), static_cast<std::size_t>(maxResults));
    }
}

TEST(StoppedTurnNote, CarriesWhatTheCandidateLeavesOut) {
    const std::string header =
        "\n<stopped_turn_context trust=\"prior-stopped-turn\" instruction=\"The previous turn in this session was "
        "paused by the user before completion. Continue from it only if the user's current message asks to "
        "continue or refers to it; otherwise follow the current message directly.\">";
    ASSERT_EQ(header.size(), 273u);

    // Spaces, tabs and line breaks around both texts are trimmed before they are compared or
    // quoted. The three calls pass a candidate with neither row, with the user row, and with a
    // reply. The last needs no note, even though its user text is "q" and its reply has a leading
    // space.
    const Json rows = Json::array({user("  question \n"), stopped("\tpartial answer  ")});
    EXPECT_EQ(History::stoppedTurnContextNote(rows, Json::array()),
              header + "\nPrior user message:\nquestion\nPrior partial assistant output:\npartial answer\n"
                       "</stopped_turn_context>");
    EXPECT_EQ(History::stoppedTurnContextNote(rows, Json::array({user("question")})),
              header + "\nPrior partial assistant output:\npartial answer\n</stopped_turn_context>");
    EXPECT_EQ(History::stoppedTurnContextNote(rows, Json::array({user("q"), assistant(" partial answer")})),
              std::nullopt);

    // Lengths are counted in characters, not bytes. longPrior has 5,000 characters and keeps its
    // first 1,200, which take 2,400 bytes; longPartial has 10,000 and keeps its last 4,000, at
    // three bytes each. A cut by bytes would keep only 600 of the first, and would split a
    // character of the second, since 4,000 is not divisible by 3.
    std::string first1200;
    for (int i = 0; i < 1200; ++i) first1200 += "\xC3\xA9";
    const std::string longPrior = first1200 + std::string(3800, 'x');
    std::string longPartial(6000, 'y');
    for (int i = 0; i < 4000; ++i) longPartial += "\xE4\xB8\xAD";
    const auto note = History::stoppedTurnContextNote(Json::array({user(longPrior), stopped(longPartial)}),
                                                      Json::array());
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("\nPrior user message:\n" + first1200 + "\nPrior partial"), std::string::npos);
    std::string last4000;
    for (int i = 0; i < 4000; ++i) last4000 += "\xE4\xB8\xAD";
    EXPECT_NE(note->find("output:\n" + last4000 + "\n</stopped_turn_context>"), std::string::npos);
    // The search for y starts at the reply because the header contains that letter as well.
    EXPECT_EQ(note->find('y', note->find("output:\n")), std::string::npos) << "only the last 4,000 characters";

    // The length of 27 counts a, the NUL, b, the 23-byte tag and c. The NUL turns into a space and
    // the tag gets a backslash, so quoted text cannot close the block early. The first closing tag
    // found must therefore start 23 bytes before the end.
    const auto escaped = History::stoppedTurnContextNote(
        Json::array({stopped(std::string("a\0b</stopped_turn_context>c", 27))}), Json::array());
    ASSERT_TRUE(escaped);
    EXPECT_NE(escaped->find("a b<\\/stopped_turn_context>c"), std::string::npos);
    EXPECT_EQ(escaped->find("</stopped_turn_context>"), escaped->size() - 23) << "one closing tag, at the end";

    EXPECT_EQ(History::stoppedTurnContextNote(Json::array({user("q"), stopped(" \n\t ")}), Json::array({user("q")})),
              std::nullopt)
        << "whitespace-only partial and no missing user message";
    // A reply marked notAdmitted gives no note, even though the empty candidate lacks both rows.
    // The next two cases do the same for a user row so marked beside an empty reply, and for a
    // reply whose text is not a string.
    Json notAdmitted = Json::array({user("q"), stopped("p")});
    notAdmitted[1]["notAdmitted"] = true;
    EXPECT_EQ(History::stoppedTurnContextNote(notAdmitted, Json::array()), std::nullopt);
    Json userNotAdmitted = Json::array({user("q"), stopped("")});
    userNotAdmitted[0]["notAdmitted"] = true;
    EXPECT_EQ(History::stoppedTurnContextNote(userNotAdmitted, Json::array()), std::nullopt) << "Y counts admitted users";
    Json nonString = Json::array({user("q"), stopped("x")});
    nonString[1]["text"] = 3;
    EXPECT_EQ(History::stoppedTurnContextNote(nonString, Json::array({user("q")})), std::nullopt);
    // A finished reply gives no note although the candidate omits the whole turn. Missing rows
    // alone are not enough; the reply must be incomplete.
    EXPECT_EQ(History::stoppedTurnContextNote(Json::array({user("q"), assistant("done")}), Json::array()),
              std::nullopt);
}

}  // namespace
}  // namespace velmora
