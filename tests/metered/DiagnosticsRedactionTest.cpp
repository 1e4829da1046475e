/*
 * Checks the two filters that error data passes before it is recorded. errorDetail first replaces
 * secrets, addresses and personal paths in free text and then cuts the result to 480 characters,
 * while providerFailure rebuilds an object from an allow-list. Both take a pointer, so an absent
 * value is tested with null. Expected results stand in tables, with near misses beside the matches
 * to hold the rules to their limits.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Unicode.h"
#include "metered/DesktopPublicDiagnostics.h"

namespace velmora {
namespace {

using Diagnostics = DesktopPublicDiagnostics;

std::optional<std::string> detail(const Json& value) { return Diagnostics::errorDetail(&value); }

TEST(DiagnosticsRedaction, EachPatternRemovesWhatItNames) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    const std::vector<Case> cases = {
        {"Upstream failed: Authorization: Bearer abc.def", "Upstream failed: [redacted]"},
        {"bad request body={\"secret\":1} trailing", "bad [redacted]"},
        {"The PROMPT: hello", "The [redacted]"},
        {"the prompt was fine", "the prompt was fine"},
        {"api_key = x", "[redacted]"},
        {"refresh-token:'x'", "[redacted]"},
        {"password\"='hunter2'", "[redacted]"},
        {"retry with Bearer abc.def-123, later", "retry with [redacted], later"},
        {"bearer    tok;rest", "[redacted];rest"},
        {"key sk-abcdefgh1234 leaked", "key [redacted] leaked"},
        {"rk-ABCDEFGH_x and eyJhbGciOiJIUzI1NiJ9.payload.sig", "[redacted] and [redacted]"},
        {"SK-abcdefgh1234 is not a provider key", "SK-abcdefgh1234 is not a provider key"},
        {"sk-short stays", "sk-short stays"},
        {"xsk-abcdefgh1234 has no boundary", "xsk-abcdefgh1234 has no boundary"},
        {"see HTTPS://example.com/a?b=c for more", "see [redacted] for more"},
        {"mail Bob.Smith+x@Example.org now", "mail [redacted] now"},
        {"a@b.cc-x@d.ee and q@r.st", "[redacted][redacted] and [redacted]"},
        {"no.address@here nor@x.y", "no.address@here nor@x.y"},
        {"file /home/alice/secret.txt missing", "file [redacted] missing"},
        {"at /Users/bob/x and /private/var/y", "at [redacted] and [redacted]"},
        {"C:\\Users\\bob\\x.txt gone", "[redacted] gone"},
        {"/tmp/other stays", "/tmp/other stays"},
        {"two\n\tlines\x7f\x01" "joined", "two lines joined"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail(c.text), std::optional<std::string>(c.redacted)) << c.text;
}

TEST(DiagnosticsRedaction, BoundsAndNonText) {
    EXPECT_EQ(Diagnostics::errorDetail(nullptr), std::nullopt);
    EXPECT_EQ(detail(42), std::nullopt);
    // Empty text gives no value, the same as null or a non-string.
    EXPECT_EQ(detail(""), std::nullopt);
    EXPECT_EQ(detail(Json::array({"x"})), std::nullopt);

    auto cut = detail(std::string(5000, 'a'));
    ASSERT_TRUE(cut);
    EXPECT_EQ(unicode::graphemeCount(*cut), 480u);

    // A secret across the 480th character is removed before the cut.
    const std::string straddling = std::string(475, 'x') + " sk-" + std::string(20, 'k') + " tail";
    // The mark replaces the key first, and 475 letters plus " [red" make 480. Cutting first would
    // leave " sk-k", which is too short for the key pattern to catch.
    auto kept = detail(straddling);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, std::string(475, 'x') + " [red");
    EXPECT_EQ(kept->find("sk-"), std::string::npos);

    // Characters, not bytes.
    std::string wide;
    // Each character takes three bytes, so a limit of 480 bytes would keep only 160 of them.
    for (int i = 0; i < 600; ++i) wide += "\xE4\xB8\xAD";
    EXPECT_EQ(unicode::graphemeCount(*detail(wide)), 480u);
}

TEST(DiagnosticsRedaction, ProviderFailureKeepsOnlyTheAllowList) {
    const std::string digest(64, 'a');
    const Json expectedSummary = {
        {"version", 1},
        {"source", "http-response"},
        {"upstreamStatus", 429},
        {"upstreamCode", "rate_limit_exceeded"},
        {"upstreamBodySHA256", digest},
        {"upstreamRequestIdSHA256", digest},
        {"providerMessageSHA256", digest},
        {"reportedReason", "context-limit"},
        {"transportKind", "tls"},
        {"providerStopReason", "toolUse"},
        {"usagePresence",
         {{"input", true}, {"output", false}, {"model", true}, {"modelMatches", false}, {"modelChanged", true}}}};
    // Free text and unknown members never pass.
    Json everyMember = expectedSummary;
    // The extra flag sits inside usagePresence, so the nested object has to be filtered as well.
    everyMember["usagePresence"]["extra"] = true;
    everyMember["message"] = "free text never passes";
    struct Case {
        const char* name;
        Json input;
        Json summary;
    };
    // A wrong version or source empties the whole summary, while other members that break their
    // rules are dropped one by one. Version 1.0 passes as 1, but a Boolean or text does not.
    // usagePresence is kept only with all five Boolean flags: if modelChanged is missing, the four
    // valid ones go too. A digest needs 64 lower-case digits, so the upper-case one and the one of
    // 65 are dropped.
    const std::vector<Case> cases = {
        {"version 2", {{"version", 2}, {"source", "transport"}}, Json::object()},
        {"version true", {{"version", true}, {"source", "transport"}}, Json::object()},
        {"version 1.5", {{"version", 1.5}, {"source", "transport"}}, Json::object()},
        {"version as text", {{"version", "1"}, {"source", "transport"}}, Json::object()},
        {"missing source", {{"version", 1}}, Json::object()},
        {"unknown source", {{"version", 1}, {"source", "dns"}}, Json::object()},
        {"not an object", Json::array({1}), Json::object()},
        {"status 503.0, unknown transport kind",
         {{"version", 1.0}, {"source", "transport"}, {"upstreamStatus", 503.0}, {"transportKind", "dns"}},
         {{"version", 1}, {"source", "transport"}, {"upstreamStatus", 503}}},
        {"every member", everyMember, expectedSummary},
        {"members that break their rules",
         {{"version", 1},
          {"source", "unclassified"},
          {"upstreamStatus", 99},
          {"upstreamCode", "Other"},
          {"upstreamBodySHA256", std::string(64, 'A')},
          {"providerMessageSHA256", digest + "0"},
          {"providerStopReason", "stopped"},
          {"usagePresence", {{"input", true}, {"output", false}, {"model", true}, {"modelMatches", 1}}}},
         {{"version", 1}, {"source", "unclassified"}}},
        {"four usage flags",
         {{"version", 1},
          {"source", "pi-error-message"},
          {"upstreamStatus", true},
          {"usagePresence", {{"input", true}, {"output", false}, {"model", true}, {"modelMatches", false}}}},
         {{"version", 1}, {"source", "pi-error-message"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Diagnostics::providerFailure(&c.input), c.summary) << c.name;
    // Null gives an empty object here, where errorDetail gives no value.
    EXPECT_EQ(Diagnostics::providerFailure(nullptr), Json::object());
}

}  // namespace
}  // namespace velmora
