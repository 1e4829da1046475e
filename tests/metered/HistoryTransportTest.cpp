/*
 * Tests how a visible chat history is validated, normalized and hashed. The text and identifier
 * checks work on single values, messages applies them to whole rows and returns reduced rows, and
 * digest hashes the role and text of a chosen number of leading rows. The digest does no
 * validation of its own and gives odd input a fixed reading, so refusing bad rows is left to
 * messages. Inputs are passed by pointer, where null means the value is absent, which is not the
 * same as a JSON null.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "metered/DesktopHistoryTransport.h"

namespace velmora {
namespace {

using History = DesktopHistoryTransport;

// Equals the SHA-256 of the history domain string alone, the value from which the chain starts
// when there are no rows.
constexpr const char* kEmptyHistoryDigest = "461abbc2a91a1b854d6e502e39c106c8000d27a9d67b7d0df6e766bad62df689";

// Takes the text as JSON rather than a string, so that tests can also build rows whose text has
// the wrong type.
Json row(const char* role, Json text) { return Json{{"role", role}, {"text", std::move(text)}}; }

std::string messagesError(const Json* history) {
    auto result = History::messages(history);
    return result ? std::string("ok") : result.error().code + ": " + result.error().message;
}

TEST(HistoryDigest, AgreedVectors) {
    EXPECT_EQ(History::digest(Json::array()), kEmptyHistoryDigest);
    EXPECT_EQ(crypto::sha256Hex(History::historyDomain()), kEmptyHistoryDigest);
    EXPECT_EQ(History::historyDomain().size(), 19u);
    // Fixed vectors for one and two rows. The second holds a two-byte and a four-byte character,
    // so a change in how text is encoded before hashing shows up here.
    EXPECT_EQ(History::digest(Json::array({row("user", "hi")})),
              "c87cd5fb01a398f4449d920c022035765723577bdfcfe40717de03b0123c2a89");
    EXPECT_EQ(History::digest(Json::array({row("user", "hi"), row("assistant", "h\xC3\xA9llo \xF0\x9F\x98\x80")})),
              "9c00b2755b9acd6b8533a9098f932851419df30cc5451a6357de24755dd6def6");
}

TEST(HistoryDigest, ReadsOnlyRoleAndTextOfTheCountedPrefix) {
    const Json two = Json::array({row("user", "hi"), row("assistant", "h\xC3\xA9llo \xF0\x9F\x98\x80")});
    EXPECT_EQ(History::digest(two, 0), kEmptyHistoryDigest);
    EXPECT_EQ(History::digest(two, 1), History::digest(Json::array({row("user", "hi")})));
    // A count beyond the end is cut to the number of rows, so 99 over two rows hashes both. The
    // digest alone therefore does not reveal a count that is too large.
    EXPECT_EQ(History::digest(two, 99), History::digest(two));

    // Ids and attachments leave this digest unchanged; attachments are covered by the separate
    // reference digest.
    Json withIds = two;
    withIds[0]["messageId"] = "m1";
    withIds[1]["attachment"] = Json{{"text", "x"}};
    EXPECT_EQ(History::digest(withIds), History::digest(two));

    Json swapped = two;
    swapped[0]["role"] = "assistant";
    EXPECT_NE(History::digest(swapped), History::digest(two));
    Json noRole = swapped;
    noRole[0].erase("role");
    EXPECT_EQ(History::digest(noRole), History::digest(swapped)) << "anything but \"user\" is the assistant byte";
    // The role is compared with its case, so "User" is hashed as the assistant.
    Json upper = two;
    upper[0]["role"] = "User";
    EXPECT_EQ(History::digest(upper), History::digest(swapped));
    // Text that is not a string hashes like empty text. The digest cannot tell the two apart, but
    // messages refuses such a row.
    Json nonString = two;
    nonString[1]["text"] = 5;
    Json emptyText = two;
    emptyText[1]["text"] = "";
    EXPECT_EQ(History::digest(nonString), History::digest(emptyText));
}

TEST(HistoryTexts, NulAndBrokenSurrogatesAreRefused) {
    struct Case {
        std::optional<Json> value;
        const char* result;  // "ok" or the message
    };
    // The byte sequences starting with ED are surrogates written as three bytes, which UTF-8 does
    // not allow: ED A0 BD is the high half U+D83D and ED B8 80 the low half U+DE00. A real pair is
    // one four-byte character and passes. Strings with a NUL give their length, and the last two
    // rows hold both faults in opposite order, so the scan must report whichever comes first.
    const std::vector<Case> cases = {
        {std::nullopt, "History text is invalid."},
        {Json(nullptr), "History text is invalid."},
        {Json(5), "History text is invalid."},
        {Json(""), "ok"},
        {Json("pair \xF0\x9F\x98\x80 kept"), "ok"},
        {Json(std::string("a\0b", 3)), "History contains unsupported NUL."},
        {Json("lone high at the end \xED\xA0\xBD"), "History contains invalid Unicode."},
        {Json("lone low \xED\xB8\x80 here"), "History contains invalid Unicode."},
        {Json(std::string("\xED\xA0\xBD then \0", 10)), "History contains invalid Unicode."},  // first fault decides
        {Json(std::string("\0 then \xED\xA0\xBD", 10)), "History contains unsupported NUL."},
    };
    for (const Case& c : cases) {
        auto checked = History::text(c.value ? &*c.value : nullptr);
        const std::string got = checked ? "ok" : checked.error().message;
        // The replace handler is needed because dump throws by default on invalid UTF-8, which the
        // surrogate rows contain. A failed check would then end in an exception instead of naming
        // its input.
        EXPECT_EQ(got, c.result) << (c.value ? c.value->dump(-1, ' ', false, Json::error_handler_t::replace) : "absent");
        if (!checked) {
            EXPECT_EQ(checked.error().code, "PUBLIC_HISTORY_INVALID");
        }
    }
}

TEST(HistoryTexts, IdentifiersHoldOneTo160Utf16Units) {
    std::string pairs;
    // Each emoji takes four UTF-8 bytes but two UTF-16 units, so 80 of them make exactly 160 units
    // in 320 bytes. This passes, while 81 of them, 162 units, are refused, which shows that
    // neither bytes nor characters are counted.
    for (int i = 0; i < 80; ++i) pairs += "\xF0\x9F\x98\x80";
    const Json ok160 = pairs;
    const Json over = pairs + "\xF0\x9F\x98\x80";
    const Json ascii161 = std::string(161, 'a');
    EXPECT_TRUE(History::identifier(&ok160));
    for (const Json* bad : {&over, &ascii161}) {
        auto refused = History::identifier(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "PUBLIC_HISTORY_REFERENCE_INVALID");
        EXPECT_EQ(refused.error().message, "History identifiers must contain 1 through 160 UTF-16 units.");
    }
    const Json empty = "";
    EXPECT_EQ(History::identifier(&empty).error().code, "PUBLIC_HISTORY_REFERENCE_INVALID");
    // Null fails the text check before length is looked at, so the message differs from the one
    // for an empty string.
    const Json null = nullptr;
    EXPECT_EQ(History::identifier(&null).error().message, "History text is invalid.");
}

TEST(HistoryMessages, ValidatesRowsBeforeTexts) {
    const std::string invalid = "PUBLIC_HISTORY_INVALID: Visible history is invalid; no model request was sent.";
    const Json nulText = row("user", std::string("a\0", 2));
    struct Case {
        const char* name;
        std::optional<Json> history;
        std::string result;
    };
    // The row with a system role after a NUL text fixes the order: the shape of the rows is
    // checked across the whole list first, so the role error wins although the NUL comes earlier.
    // An id that is present but null is an error, not treated as absent.
    const std::vector<Case> cases = {
        {"null", Json(nullptr), invalid},
        {"object", Json::object(), invalid},
        {"string", Json("x"), invalid},
        {"non-object row", Json::array({row("user", "a"), 5}), invalid},
        {"system role after a NUL text", Json::array({nulText, row("system", "a")}), invalid},
        {"text not a string", Json::array({row("user", 1)}), invalid},
        {"missing text", Json::array({Json{{"role", "user"}}}), invalid},
        {"NUL text", Json::array({nulText}), "PUBLIC_HISTORY_INVALID: History contains unsupported NUL."},
        {"null id", Json::array({Json{{"role", "user"}, {"text", "a"}, {"id", nullptr}}}),
         "PUBLIC_HISTORY_INVALID: History text is invalid."},
        {"empty id", Json::array({Json{{"role", "user"}, {"text", "a"}, {"id", ""}}}),
         "PUBLIC_HISTORY_REFERENCE_INVALID: History identifiers must contain 1 through 160 UTF-16 units."},
        {"161-unit id", Json::array({Json{{"role", "user"}, {"text", "a"}, {"id", std::string(161, 'i')}}}),
         "PUBLIC_HISTORY_REFERENCE_INVALID: History identifiers must contain 1 through 160 UTF-16 units."},
    };
    for (const Case& c : cases) EXPECT_EQ(messagesError(c.history ? &*c.history : nullptr), c.result) << c.name;

    // An absent history is an empty one, whereas a JSON null in its place is refused above.
    EXPECT_EQ(History::messages(nullptr).value(), Json::array());
    const Json rows = Json::array({Json{{"role", "user"}, {"text", ""}, {"id", "a"}, {"messageId", "b"}, {"x", 1}},
                                   Json{{"role", "assistant"}, {"text", "t"}, {"messageId", "m"}},
                                   row("user", "u")});
    // The id is returned under messageId, and "id" wins when a row has both, so "a" is kept over
    // "b". Unknown keys are dropped, empty text is allowed, and a row without an id gets no
    // messageId.
    EXPECT_EQ(History::messages(&rows).value(),
              Json::array({Json{{"role", "user"}, {"text", ""}, {"messageId", "a"}},
                           Json{{"role", "assistant"}, {"text", "t"}, {"messageId", "m"}}, row("user", "u")}));
}

}  // namespace
}  // namespace velmora
