// History anchoring as a table of receipts and page histories: what the
// sidecar's session holds decides what a conversation run sends.
#include <gtest/gtest.h>

#include "metered/DesktopHistoryTransport.h"
#include "runs/DesktopHistoryAnchor.h"

namespace velmora::testing {
namespace {

using Anchor = DesktopHistoryAnchor;

Json user(const std::string& text) { return Json{{"role", "user"}, {"text", text}}; }
Json answer(const std::string& text) { return Json{{"role", "assistant"}, {"text", text}}; }
// Works on its own copy of the element, so a message used elsewhere in a table keeps its old form.
Json with(Json element, const std::string& key, Json value) {
    element[key] = std::move(value);
    return element;
}

// The digest of user messages with these texts.
std::string users(std::initializer_list<std::string> texts) {
    // With no texts this is the digest of an empty list, a well-formed prefix for a session that
    // holds nothing.
    Json list = Json::array();
    for (const auto& text : texts) list.push_back(user(text));
    return DesktopHistoryTransport::digest(list);
}

// A receipt reply for a session holding these user messages.
Json receiptOf(std::vector<std::string> held) {
    // For {"one", "two"} the count is 2, the prefix digest covers both messages, the previous
    // prefix covers "one" and the last digest covers a list holding just "two". The previous
    // prefix lets a regenerated turn be compared without its own last message.
    Json list = Json::array();
    for (const auto& text : held) list.push_back(user(text));
    Json receipt = {{"userCount", held.size()}, {"prefixSHA256", DesktopHistoryTransport::digest(list)}};
    // An empty session has no last message, and held.size() - 1 would wrap around for it, so both
    // fields are left out.
    if (!held.empty()) {
        receipt["previousPrefixSHA256"] = DesktopHistoryTransport::digest(list, held.size() - 1);
        receipt["lastUserSHA256"] = DesktopHistoryTransport::digest(Json::array({list.back()}));
    }
    return Json{{"receipt", receipt}};
}

// Matching goes by user messages alone. The receipt's count says how many of them the session
// holds, and its digests say whether they are the same ones as on the page.
TEST(HistoryAnchorTest, WhatTheSessionHoldsDecidesWhatIsSent) {
    // `expected` has two forms: an object lists the members the payload must have gained, and a
    // string is the error code of a refusal.
    struct Case {
        const char* name;
        Json history;       // the admitted page history
        Json reply;         // the receipt reply
        Json context;       // the payload's context
        Json expected;      // the payload's members afterwards (history and the anchor fields), or an error code
    };
    // Two user messages, with a greeting before the first. The greeting belongs to no turn, so it
    // is left out whenever the receipt is usable.
    const Json page = Json::array({answer("welcome"), user("one"), answer("A1"), user("two"), answer("A2")});
    // Against this page, a count of 1 sends everything from "two" on, and a count of 2 sends an
    // empty history. A count of 3 is accepted when the third message is this prompt, as 3 = 2 + 1,
    // and is then a regeneration. A count of 4 is a conflict, as is an edited "one". Attachments
    // with text are part of the compared turn: a.txt adds its name and text, a nameless one is
    // called "attachment", and img, having no text, adds nothing.
    const std::vector<Case> cases = {
        {"empty session: from the first user message on", page, receiptOf({}), Json::object(),
         Json{{"history", Json::array({user("one"), answer("A1"), user("two"), answer("A2")})}}},
        {"session holds the first turn", page, receiptOf({"one"}), Json::object(),
         Json{{"history", Json::array({user("two"), answer("A2")})}}},
        {"session holds every user message", page, receiptOf({"one", "two"}), Json::object(),
         Json{{"history", Json::array()}}},
        {"an earlier user message was edited", page, receiptOf({"one (edited)"}), Json::object(),
         Json("PI_SESSION_HISTORY_CONFLICT")},
        {"the session holds more than the page", page, receiptOf({"one", "two", "three", "four"}), Json::object(),
         Json("PI_SESSION_HISTORY_CONFLICT")},
        {"the session holds this turn: regeneration", page, receiptOf({"one", "two", "hello"}), Json::object(),
         Json{{"history", Json::array()}, {"nativeRegeneration", true}}},
        {"regeneration needs the attachments in the turn text",
         page,
         receiptOf({"one", "two", "hello\nAttached file (a.txt):\nalpha\nAttached file (attachment):\nbeta"}),
         Json{{"attachment",
               {{"kind", "collection"},
                {"items", Json::array({{{"name", "a.txt"}, {"text", "alpha"}}, {{"text", "beta"}}, {{"name", "img"}}})}}}},
         Json{{"history", Json::array()}, {"nativeRegeneration", true}}},
        {"a single attachment object", page, receiptOf({"one", "two", "hello\nAttached file (n):\nx"}),
         Json{{"attachment", {{"name", "n"}, {"text", "x"}}}},
         Json{{"history", Json::array()}, {"nativeRegeneration", true}}},
        {"a stopped last answer is carried as text",
         Json::array({user("one"), with(answer("half an ans"), "status", "stopped")}), receiptOf({"one"}),
         Json::object(), Json{{"history", Json::array()}, {"lastIncompleteAssistantText", "half an ans"}}},
        {"a blank stopped answer is not",
         Json::array({user("one"), with(answer(" \n "), "incomplete", true)}), receiptOf({"one"}), Json::object(),
         Json{{"history", Json::array()}}},
        {"incomplete messages in the tail are marked",
         Json::array({user("one"), with(answer("cut"), "status", "failed"), user("two")}), receiptOf({}),
         Json::object(),
         Json{{"history", Json::array({user("one"), with(answer("cut"), "incomplete", true), user("two")})}}},
        {"an unusable receipt sends every message",
         Json::array({answer("welcome"), user("one"), with(answer("A1"), "status", "stopped")}),
         Json{{"receipt", {{"userCount", "1"}, {"prefixSHA256", "x"}}}}, Json::object(),
         Json{{"history",
               Json::array({answer("welcome"), user("one"), with(answer("A1"), "incomplete", true)})}}},
        {"a negative count is unusable", Json::array({user("one")}),
         Json{{"receipt", {{"userCount", -1}, {"prefixSHA256", users({})}}}}, Json::object(),
         Json{{"history", Json::array({user("one")})}}},
        {"no receipt object", Json::array({user("one")}), Json::array(), Json::object(),
         Json{{"history", Json::array({user("one")})}}},
        {"an unusable receipt and no history change nothing", Json::array(), Json::object(), Json::object(),
         Json::object()},
        {"a row that is not a message", Json::array({Json{{"role", "system"}, {"text", "x"}}}), receiptOf({}),
         Json::object(), Json("PUBLIC_HISTORY_INVALID")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "hello" is the text a regeneration case has to hold as its last user message, with
        // attachment text added where the context has some.
        Json payload = {{"prompt", "hello"}, {"context", c.context}};
        // Works on the payload in place. The result reports success or an error and carries none
        // of the history itself.
        auto anchored = Anchor::anchor(payload, c.history, c.reply);
        if (c.expected.is_string()) {
            ASSERT_FALSE(anchored.ok());
            EXPECT_EQ(anchored.error().code, c.expected.get<std::string>());
            // A refused history has no payload to compare, so the remaining checks are skipped.
            continue;
        }
        ASSERT_TRUE(anchored.ok()) << anchored.error().code << " " << anchored.error().message;
        // Collects just the members that are present. An empty history and a missing one therefore
        // differ: the first says there is nothing to add, the second that nothing was set.
        Json got = Json::object();
        for (const char* key : {"history", "nativeRegeneration", "lastIncompleteAssistantText"}) {
            if (payload.contains(key)) got[key] = payload[key];
        }
        EXPECT_EQ(got, c.expected);
        // The receipt goes along as the anchor whenever it was usable.
        const Json* receipt = json::object(c.reply, "receipt");
        // A count given as text, such as "1", does not read as an integer and falls back to -1,
        // the same as a negative count. A digest that is missing or not text also makes the
        // receipt unusable, even beside a good count.
        const bool usable = receipt && json::integer(*receipt, "userCount").value_or(-1) >= 0 &&
                            json::string(*receipt, "prefixSHA256");
        // Without a usable receipt the history is sent whole and no anchor goes along, so a
        // receiver cannot take it for a matched tail.
        EXPECT_EQ(payload.contains("historyAnchor"), usable);
        if (usable) {
            // The receipt is passed on as received, with its optional digests, not rebuilt from
            // the page.
            EXPECT_EQ(payload["historyAnchor"], *receipt);
        }
        // The prompt itself is never changed.
        EXPECT_EQ(payload["prompt"], "hello");
    }
}

TEST(HistoryAnchorTest, NeverAdmittedTurnsAreDropped) {
    // The mark sits on the answer, but it speaks for the turn, so the user message before it has
    // to go as well.
    const Json notAdmitted = with(answer("refused"), "notAdmitted", true);
    const Json history = Json::array(
        {user("one"), answer("A1"), user("two"), notAdmitted, notAdmitted, user("three"), answer("A3"), notAdmitted});
    // "two" is dropped together with both refused answers behind it. The last refused answer
    // follows A3 and not a user message, so it goes alone and the turn of "three" stays complete.
    EXPECT_EQ(Anchor::admittedHistory(history),
              Json::array({user("one"), answer("A1"), user("three"), answer("A3")}));
    // A page history that is not an array counts as empty, so callers get an array in either case.
    EXPECT_EQ(Anchor::admittedHistory(Json::object()), Json::array());
}

}  // namespace
}  // namespace velmora::testing
