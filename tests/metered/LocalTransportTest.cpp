/*
 * Checks the limits on requests to the local runtime: how their configuration is loaded, how a
 * body becomes the text to send, and what describes a tool result that is withheld. The contract
 * tests change one member of a valid object, or the file on disk, and load it again. The encoding
 * tests share a contract with a prompt limit of 10 units, so that short strings reach it, and try
 * bodies on both sides of each limit. Some bodies break two rules at once, because the order of
 * the checks decides which error the caller gets.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/Bundle.h"
#include "base/CanonicalJson.h"
#include "metered/DesktopLocalTransport.h"
#include "support/PackagedBundle.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

// The three byte limits sit at the lowest values the loader accepts. toolResultJsonBytes has no
// room above either, since the table below refuses 262,145 as well as 262,143.
Json contractJson() {
    return Json{{"version", 1},
                {"promptCodeUnits", 10},
                {"startBodyBytes", 131072},
                {"toolResultBodyBytes", 131072},
                {"toolResultJsonBytes", 262144}};
}

// Goes through the same parsing and validation as text from a file, so a contract that the loader
// refuses shows up at value() and not in a later comparison.
DesktopLocalTransport contract() { return DesktopLocalTransport::fromData(contractJson().dump()).value(); }

// The return type is void because the ASSERT macros require it. A failed ASSERT leaves only this
// helper; the calling test goes on.
void expectError(const Result<std::string>& result, const char* code, const char* message) {
    ASSERT_FALSE(result) << "expected " << code;
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
}

TEST(LocalTransportContract, BoundsAreInclusiveAndOnePastIsRefused) {
    struct Case {
        const char* key;
        Json value;
        bool accepted;
    };
    // Each row puts one value into an otherwise valid contract. 1.0 counts as an integer, while
    // true and 262144.5 do not. Unknown members are tolerated only with integer values, so adding
    // a text member to the file makes the whole contract unusable.
    const std::vector<Case> cases = {
        {"version", 1, true},
        {"version", 2, false},
        {"version", 1.0, true},
        {"version", true, false},
        {"promptCodeUnits", 0, false},
        {"promptCodeUnits", 1, true},
        {"promptCodeUnits", 100000, true},
        {"promptCodeUnits", 100001, false},
        {"startBodyBytes", 131071, false},
        {"startBodyBytes", 131072, true},
        {"startBodyBytes", 1048576, true},
        {"startBodyBytes", 1048577, false},
        {"toolResultBodyBytes", 131071, false},
        {"toolResultBodyBytes", 1048576, true},
        {"toolResultBodyBytes", 1048577, false},
        {"toolResultJsonBytes", 262143, false},
        {"toolResultJsonBytes", 262144, true},
        {"toolResultJsonBytes", 262145, false},
        {"toolResultJsonBytes", 262144.5, false},
        {"extra", 7, true},
        {"extra", "seven", false},  // every member must be an integer
        {"extra", nullptr, false},
    };
    for (const Case& c : cases) {
        Json file = contractJson();
        file[c.key] = c.value;
        auto loaded = DesktopLocalTransport::fromData(file.dump());
        EXPECT_EQ(loaded.ok(), c.accepted) << c.key << " = " << c.value.dump();
        if (!loaded) {
            EXPECT_EQ(loaded.error().code, "PUBLIC_TRANSPORT_INVALID");
            EXPECT_EQ(loaded.error().message, "Local runtime transport configuration is unavailable.");
        }
    }
    // Parsing as JSON is not enough: an array, a bare number and an object without the limits are
    // refused like broken text. A single missing member, tested next, has no default either.
    for (const char* bad : {"", "[]", "{", "{\"version\":1}", "1"}) {
        EXPECT_FALSE(DesktopLocalTransport::fromData(bad)) << bad;
    }
    Json missing = contractJson();
    missing.erase("toolResultBodyBytes");
    EXPECT_FALSE(DesktopLocalTransport::fromData(missing.dump()));
}

TEST(LocalTransportContract, IsReadFromTheBundleAtEveryUse) {
    testing::TempDir temp;
    testing::installPackagedBundle(temp);
    const auto file = temp.path() / "Velmora.app/Resources/desktop-agent/local-runtime-transport.json";
    // Runs before the contract is written into the bundle, so the load has to fail rather than
    // fall back on built-in limits.
    auto missing = DesktopLocalTransport::load();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "PUBLIC_TRANSPORT_INVALID");

    temp.write("Velmora.app/Resources/desktop-agent/local-runtime-transport.json", contractJson().dump());
    ASSERT_TRUE(DesktopLocalTransport::load());
    EXPECT_EQ(DesktopLocalTransport::load()->promptCodeUnits, 10);
    Json changed = contractJson();
    changed["promptCodeUnits"] = 20;
    temp.write("Velmora.app/Resources/desktop-agent/local-runtime-transport.json", changed.dump());
    EXPECT_EQ(DesktopLocalTransport::load()->promptCodeUnits, 20) << "nothing is cached";
    temp.write("Velmora.app/Resources/desktop-agent/local-runtime-transport.json", "{not json");
    EXPECT_EQ(DesktopLocalTransport::load().error().code, "PUBLIC_TRANSPORT_INVALID");
    // Clears the override of the main bundle, so that later tests do not look for resources in
    // this test's temporary directory.
    Bundle::overrideMain(std::nullopt);
}

// A contract file untouched for a while is the case a reader may keep: every
// way it can change afterwards must still be seen at the next use.
TEST(LocalTransportContract, ASettledFileIsReadAgainOnceItChanges) {
    const Json changed = [] {
        Json c = contractJson();
        c["promptCodeUnits"] = 20;  // same length as 10
        return c;
    }();
    const std::string original = contractJson().dump();
    // Equal length is what hides the change from a reader that compares only sizes. If the two
    // texts ever differed in length, the cases named "same size" would prove less.
    ASSERT_EQ(changed.dump().size(), original.size());
    // Moves access and modification time back by one hour, which makes the file look settled.
    // AT_SYMLINK_NOFOLLOW applies the times to a link itself, not to its target. The inode's
    // change time cannot be set this way; the system updates it on its own.
    const auto backdate = [](const std::filesystem::path& file) {
        struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        return ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    struct Change {
        const char* name;
        std::function<void(const std::filesystem::path& file)> apply;
        int promptCodeUnits;  // 0: the load fails
        const char* code;
    };
    const std::vector<Change> changes = {
        {"rewritten in place, same size",
         [&](const std::filesystem::path& file) { std::ofstream(file, std::ios::binary | std::ios::trunc) << changed.dump(); },
         20, ""},
        {"replaced by a file of the same size and time",
         [&](const std::filesystem::path& file) {
             // Written beside the original so that the rename stays on one file system and
             // replaces the old file in a single step. Size and backdated modification time then
             // look like those of the old file, which leaves the inode or its change time to give
             // the replacement away.
             const auto next = file.parent_path() / "next.json";
             std::ofstream(next, std::ios::binary) << changed.dump();
             ASSERT_TRUE(backdate(next));
             std::filesystem::rename(next, file);
         },
         20, ""},
        {"broken in place, same size",
         [&](const std::filesystem::path& file) {
             // As many opening braces as the original has bytes: the same size, but no JSON.
             std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(original.size(), '{');
         },
         0, "PUBLIC_TRANSPORT_INVALID"},
        {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }, 0,
         "PUBLIC_TRANSPORT_INVALID"},
        {"replaced by a symbolic link",
         [&](const std::filesystem::path& file) {
             // The target holds the valid original text, so only the link itself can make the load
             // fail. The old file is removed first because a link cannot be created over an
             // existing path. The code differs from that of a missing or broken file:
             // FILE_IO_FAILED.
             const auto target = file.parent_path() / "target.json";
             std::ofstream(target, std::ios::binary) << original;
             std::filesystem::remove(file);
             std::filesystem::create_symlink(target, file);
         },
         0, "FILE_IO_FAILED"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps next.json, target.json and the changed contract away
        // from the cases that follow.
        testing::TempDir resources;
        const auto file = resources.write("desktop-agent/local-runtime-transport.json", original);
        ASSERT_TRUE(backdate(file));
        // The second load is the one that a kept copy could answer. The change is applied only
        // after that, when such a copy would already be in use.
        for (int use = 0; use < 2; ++use) {
            auto loaded = DesktopLocalTransport::load(resources.path());
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->promptCodeUnits, 10);
        }
        c.apply(file);
        auto loaded = DesktopLocalTransport::load(resources.path());
        if (c.promptCodeUnits != 0) {
            ASSERT_TRUE(loaded) << loaded.error().message;
            EXPECT_EQ(loaded->promptCodeUnits, c.promptCodeUnits);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().code, c.code);
        }
    }
}

TEST(LocalTransportContract, TheShippedContractIsValid) {
    // Passes a resource directory to load() instead of relying on the main bundle. Only the
    // version is compared, so the shipped limits may change as long as the loader accepts them.
    auto shipped = DesktopLocalTransport::load(VELMORA_TEST_RESOURCES);
    ASSERT_TRUE(shipped) << shipped.error().message;
    EXPECT_EQ(shipped->version, 1);
}

TEST(LocalTransportContract, MaximumBytesByWholePath) {
    const auto c = contract();
    // The limits for start and tool-result equal the contract's values, while the 2,048 for
    // context-receipt has no member in it. The path must match as a whole, so a query or one more
    // letter gives no limit. poll gives none here either, although encoded() holds it to 256
    // bytes.
    EXPECT_EQ(c.maximumBytes("/api/v1/me/local-runtime/start"), 131072);
    EXPECT_EQ(c.maximumBytes("/api/v1/me/local-runtime/tool-result"), 131072);
    EXPECT_EQ(c.maximumBytes("/api/v1/me/local-runtime/context-receipt"), 2048);
    EXPECT_EQ(c.maximumBytes("/api/v1/me/local-runtime/poll"), std::nullopt);
    EXPECT_EQ(c.maximumBytes("/api/v1/me/local-runtime/start?x=1"), std::nullopt);
    EXPECT_EQ(c.maximumBytes("/api/v1/me/local-runtime/starts"), std::nullopt);
}

TEST(LocalTransportEncoding, PromptLimitCountsUtf16UnitsWithTheContext) {
    const auto c = contract();  // 10 units
    // A single code point, four bytes in UTF-8 and a surrogate pair in UTF-16. Eight digits and
    // this make 10 units and pass; nine digits and this make 11 and are refused, though they are
    // only 10 code points.
    const std::string astral = "\xF0\x9F\x98\x80";  // two units
    struct Case {
        Json body;
        const char* code;  // nullptr: sent
    };
    // contextText counts only in transport version 2 and only if it is a string: 5 + 5 units pass,
    // 5 + 6 do not. Under version 1 the same 5 + 6 pass. In the last row the unsupported version
    // is reported, not the prompt of 50 units, so the version is checked first.
    const std::vector<Case> cases = {
        {Json{{"prompt", "0123456789"}}, nullptr},
        {Json{{"prompt", "0123456789a"}}, "PUBLIC_PROMPT_LIMIT"},
        {Json{{"prompt", "01234567" + astral}}, nullptr},
        {Json{{"prompt", "012345678" + astral}}, "PUBLIC_PROMPT_LIMIT"},
        {Json{{"transportVersion", 2}, {"prompt", "01234"}, {"contextText", "56789"}}, nullptr},
        {Json{{"transportVersion", 2}, {"prompt", "01234"}, {"contextText", "56789a"}}, "PUBLIC_PROMPT_LIMIT"},
        {Json{{"transportVersion", 2}, {"prompt", "0123456789"}}, nullptr},
        {Json{{"transportVersion", 2}, {"prompt", "0123456789"}, {"contextText", 5}}, nullptr},
        {Json{{"transportVersion", 1}, {"prompt", "01234"}, {"contextText", "56789a"}}, nullptr},
        {Json{{"prompt", 12345678901}}, nullptr},  // no string prompt: no check
        {Json{{"transportVersion", 3}, {"prompt", std::string(50, 'x')}}, "PUBLIC_TRANSPORT_INVALID"},
    };
    for (const Case& cs : cases) {
        auto encoded = c.encoded("start", cs.body);
        if (!cs.code) {
            EXPECT_TRUE(encoded) << cs.body.dump();
        } else {
            ASSERT_FALSE(encoded) << cs.body.dump();
            EXPECT_EQ(encoded.error().code, cs.code) << cs.body.dump();
        }
    }
    expectError(c.encoded("start", Json{{"transportVersion", 3}}), "PUBLIC_TRANSPORT_INVALID",
                "Unsupported start transport version.");
    expectError(c.encoded("start", Json{{"prompt", "0123456789ab"}}), "PUBLIC_PROMPT_LIMIT",
                "The prepared prompt exceeds the character limit; no model request was sent.");
}

// Canonical text sorts the members, writes 1.0 as 1 and escapes the slash, so expected strings
// have to match byte for byte. start receives version 1 only if the body names none and otherwise
// keeps 2, whereas tool-result is set to 1 even when the body says 2.
TEST(LocalTransportEncoding, StampsTheVersionAndSendsCanonicalText) {
    const auto c = contract();
    EXPECT_EQ(c.encoded("start", Json{{"prompt", "a/b"}, {"b", 1.0}}).value(),
              R"({"b":1,"prompt":"a\/b","transportVersion":1})");
    EXPECT_EQ(c.encoded("start", Json{{"transportVersion", 2}}).value(), R"({"transportVersion":2})");
    EXPECT_EQ(c.encoded("tool-result", Json{{"transportVersion", 2}, {"result", "x"}}).value(),
              R"({"result":"x","transportVersion":1})");
    EXPECT_EQ(c.encoded("poll", Json{{"transportVersion", 5}, {"runId", "r"}}).value(),
              R"({"runId":"r","transportVersion":5})")
        << "other endpoints are not stamped";
    // Infinity has no JSON form, so the body is refused instead of being sent with a substitute
    // value.
    expectError(c.encoded("poll", Json{{"n", std::numeric_limits<double>::infinity()}}), "INVALID_JSON",
                "Tool input is invalid.");
}

TEST(LocalTransportEncoding, ByteLimitsPerEndpoint) {
    const auto c = contract();
    // {"p":"…"} is 8 bytes around the text.
    auto sized = [](std::size_t bytes) { return Json{{"p", std::string(bytes - 8, 'x')}}; };
    // An endpoint name without a rule of its own, such as "unknown", falls under the same 256
    // bytes as poll, heartbeat and abort.
    for (const char* endpoint : {"poll", "heartbeat", "abort", "unknown"}) {
        EXPECT_TRUE(c.encoded(endpoint, sized(256))) << endpoint;
        expectError(c.encoded(endpoint, sized(257)), "PUBLIC_TRANSPORT_LIMIT",
                    "The encoded request exceeds the transport limit.");
    }
    EXPECT_TRUE(c.encoded("context-receipt", sized(2048)));
    EXPECT_FALSE(c.encoded("context-receipt", sized(2049)));

    // The result alone may hold 262,144 bytes; the body is then over its own
    // limit of 131,072.
    const Json result = std::string(262144 - 2, 'r');
    auto whole = c.encoded("tool-result", Json{{"result", result}});
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().code, "PUBLIC_TRANSPORT_LIMIT");
    expectError(c.encoded("tool-result", Json{{"result", std::string(262144 - 1, 'r')}}), "PUBLIC_RESULT_LIMIT",
                "The executed tool result needs a bounded delivery receipt.");
    // "transportVersion":1 and the result fit exactly at the body limit.
    const std::size_t frame = std::string(R"({"result":"","transportVersion":1})").size();
    EXPECT_TRUE(c.encoded("tool-result", Json{{"result", std::string(131072 - frame, 'r')}}));
    EXPECT_FALSE(c.encoded("tool-result", Json{{"result", std::string(131072 - frame + 1, 'r')}}));
}

TEST(LocalTransportEncoding, AToolResultIsJudgedBeforeTheRestOfItsBody) {
    const auto c = contract();
    const double infinite = std::numeric_limits<double>::infinity();
    const std::string overLimit(262144 - 1, 'r');  // 262,145 bytes with its quotes
    struct Case {
        const char* name;
        Json body;
        const char* code;
    };
    // The code shows which check ran first. An oversized result is reported before the infinite
    // runId beside it is met, while a result within its limit lets the check go on to that member.
    // The nested row shows that the size is measured over the whole written result and not just
    // over a plain string.
    const std::vector<Case> cases = {
        {"a result that cannot be written", Json{{"result", {{"n", infinite}}}}, "INVALID_JSON"},
        {"a result over its limit beside a member that cannot be written",
         Json{{"result", overLimit}, {"runId", infinite}}, "PUBLIC_RESULT_LIMIT"},
        {"a result within its limit beside a member that cannot be written",
         Json{{"result", "x"}, {"runId", infinite}}, "INVALID_JSON"},
        {"a result over its limit nested in a small object", Json{{"result", {{"text", overLimit}}}},
         "PUBLIC_RESULT_LIMIT"},
    };
    for (const auto& k : cases) {
        auto encoded = c.encoded("tool-result", k.body);
        ASSERT_FALSE(encoded) << k.name;
        EXPECT_EQ(encoded.error().code, k.code) << k.name;
    }
}

TEST(LocalTransportLimitedResult, NamesTheWithheldResult) {
    // The size is that of the canonical text: two quotes, x, an escaped slash of two bytes and y
    // make 6. A plain string has no members to identify it by, so identity is an empty object.
    auto limited = DesktopLocalTransport::limitedResult(Json("x/y"), "read", 300000, 131072, 262144);
    EXPECT_EQ(limited["resultSHA256"], "94039e98d2ba4b606a2fcce923097ee356764223b88805066a4433d288eed154");
    EXPECT_EQ(limited["identity"], Json::object());
    EXPECT_EQ(limited["resultJsonBytes"], 6);
    EXPECT_EQ(limited.size(), 14u);
    EXPECT_EQ(limited["code"], "TOOL_RESULT_TRANSPORT_LIMIT");
    EXPECT_EQ(limited["toolName"], "read");
    EXPECT_EQ(limited["requestBytes"], 300000);

    // The 600 characters take 1,200 bytes. Cutting after 512 characters leaves 1,024 bytes, where
    // a cut at 512 bytes would leave only 256 characters.
    std::string longPath;
    for (int i = 0; i < 600; ++i) longPath += "\xC3\xA9";  // é, two bytes each
    // Three of the five members are kept. tabId goes because its value is a number, but one of the
    // four strings goes too, so identity selects members by name and not by type alone.
    const Json object = {{"path", longPath}, {"tabId", 3},       {"status", "ok"},
                         {"other", "dropped"}, {"code", "E1"}};
    auto identity = DesktopLocalTransport::limitedResult(object, "read", 1, 2, 3)["identity"];
    EXPECT_EQ(identity.size(), 3u);
    EXPECT_EQ(identity["path"].get<std::string>().size(), 1024u) << "512 characters";
    EXPECT_EQ(identity["status"], "ok");
    EXPECT_FALSE(identity.contains("tabId")) << "not a string";

    // NaN cannot be written as JSON. The description is still produced, with a size of 0 and the
    // hash of empty text, so a caller has something to deliver even for such a result.
    auto unwritable = DesktopLocalTransport::limitedResult(Json(std::nan("")), "t", 1, 2, 3);
    EXPECT_EQ(unwritable["resultJsonBytes"], 0);
    EXPECT_EQ(unwritable["resultSHA256"], canonical::sha256Hex(""));
}

}  // namespace
}  // namespace velmora
