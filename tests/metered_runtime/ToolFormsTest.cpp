/*
 * Checks how tool results are reshaped along two routes. toolUploadResult and boundedUTF8Text turn
 * a result into a shortened form with error hints, and projectToolResult turns one into an event
 * with redacted, capped display fields. The last test covers the smaller mappings from errors and
 * results to codes and statuses. All calls are static with literal inputs and no fixture, so the
 * tests share no state and can run in any order. Most expectations compare whole JSON values, so
 * an added or dropped field fails as surely as a changed one.
 */
#include "base/Unicode.h"
#include "metered_runtime/RuntimeTestSupport.h"

namespace velmora::testing {
namespace {

using Runtime = DesktopPublicRuntime;

TEST(BoundedText, CutsHeadAndTailWithoutSplittingAGraphemeCluster) {
    // The last argument is the size up to which text passes untouched: 5 bytes is within 10, so
    // the head and tail budgets of 2 don't apply.
    EXPECT_EQ(Runtime::boundedUTF8Text("short", 2, 2, 10), (std::pair<std::string, bool>{"short", false}));
    // A family emoji is one cluster of 25 bytes: it is kept whole or not at all.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
    // Four emoji of 4 bytes and three joiners of 3 bytes make 16 + 9 = 25. The budgets below are
    // built on this number, so the test stops here if it is off.
    ASSERT_EQ(family.size(), 25u);
    const std::string text = "ab" + family + std::string(40, 'x') + family + "yz";
    // The text is 2 + 25 + 40 + 25 + 2 = 94 bytes, over the limit of 20. Each budget of 10 has
    // room for the two letters, but the next cluster would bring it to 27, so the cut falls back
    // to the cluster's edge and leaves 8 bytes unused.
    auto [cut, truncated] = Runtime::boundedUTF8Text(text, 10, 10, 20);
    EXPECT_TRUE(truncated);
    // The marker reports the size of the whole input, here 94, not the number of bytes removed.
    const std::string marker = "\n...[middle omitted (" + std::to_string(text.size()) +
                               " UTF-8 bytes total) to fit context window; narrow command or read a specific range; "
                               "do not repeat side-effecting commands]...\n";
    EXPECT_EQ(cut, "ab" + marker + "yz");
    // A budget of 27 is exactly 2 + 25, so the cluster now fits at both ends. The result keeps 54
    // bytes plus the marker although the limit is 20: the limit decides whether to cut, not how
    // long the outcome may be, and the marker isn't charged to either budget.
    auto [wide, wideCut] = Runtime::boundedUTF8Text(text, 27, 27, 20);
    EXPECT_TRUE(wideCut);
    EXPECT_EQ(wide, "ab" + family + marker + family + "yz");
}

TEST(UploadForms, EachToolFamilyHasItsRules) {
    struct Case {
        const char* name;
        std::string tool;
        Json result;
        Json expected;
    };
    // A skill result arrives wrapped: the inner object is serialised to a string and placed in the
    // text of the first content item. The 20000 characters push it over the size allowed for
    // upload.
    const Json skillText = Json{{"content", Json::array({{{"type", "text"}, {"text", Json{{"name", "s"}, {"content", std::string(20000, 'c')}}.dump()}}})}};
    // The pairs show where each rule ends. A recognised error code is replaced by ok, recoverable,
    // status and hint, while an unrecognised one leaves the result as it came. The browser rows
    // also depend on the shape of error: a string or an object with a code is understood, a number
    // is not. A dispatched action yields an unknown status and replayForbidden, since repeating it
    // could apply its effect twice. In the stale row url survives, but isError and error are
    // removed.
    const std::vector<Case> cases = {
        {"skill not found", "read_host_skill", Json{{"isError", true}, {"code", "SKILL_NOT_FOUND"}},
         Json{{"ok", false}, {"recoverable", true}, {"status", "SKILL_NOT_FOUND"},
              {"hint", "Requested Skill or Skill resource was not readable. Verify id and relativePath instead of scanning directories."}}},
        {"skill other error", "find_host_skill", Json{{"isError", true}, {"code", "OTHER"}}, Json{{"isError", true}, {"code", "OTHER"}}},
        {"skill text not json", "read_host_skill", Json{{"content", Json::array({{{"type", "text"}, {"text", "plain"}}})}},
         Json{{"content", Json::array({{{"type", "text"}, {"text", "plain"}}})}}},
        {"file denied", "ls", Json{{"isError", true}, {"code", "WORKSPACE_DENIED"}},
         Json{{"ok", false}, {"recoverable", true}, {"status", "WORKSPACE_DENIED"},
              {"hint", "read, ls, find and grep only reach the selected project folder. For Skill files or folders use "
                       "read_host_skill_resource with the Skill id and relativePath (a folder returns its listing); use "
                       "bash with skillDir only when host commands are authorized."}}},
        {"file small", "read", Json("hello"), Json("hello")},
        {"bash error untouched", "bash", Json{{"error", "x"}, {"output", std::string(8000, 'o')}},
         Json{{"error", "x"}, {"output", std::string(8000, 'o')}}},
        {"browser denied", "browser", Json{{"error", "browser_approval_denied"}},
         Json{{"isError", true}, {"code", "APPROVAL_DENIED"}, {"status", "denied"}}},
        {"browser stopped", "browser", Json{{"error", {{"code", "browser_run_stopped"}}}},
         Json{{"isError", true}, {"code", "TOOL_ABORTED"}, {"status", "cancelled"}}},
        {"browser dispatched", "browser", Json{{"error", {{"code", "x"}, {"dispatched", true}}}},
         Json{{"isError", true}, {"code", "TOOL_RESULT_UNCONFIRMED"}, {"status", "unknown"}, {"replayForbidden", true}}},
        {"browser stale", "browser", Json{{"url", "u"}, {"isError", true}, {"error", "browser_stale_ref"}},
         Json{{"url", "u"}, {"ok", false}, {"recoverable", true}, {"status", "browser_stale_ref"},
              {"hint", "Request a fresh snapshot before clicking or filling. Do not reuse or guess a ref."}}},
        {"browser error message", "browser", Json{{"error", {{"code", "browser_tab_limit"}, {"message", "Too many."}}}},
         Json{{"ok", false}, {"recoverable", true}, {"status", "browser_tab_limit"}, {"hint", "Too many."}}},
        {"browser numeric error", "browser", Json{{"error", 3}}, Json{{"error", 3}}},
        {"other tool", "query_app_library", Json{{"text", std::string(30000, 't')}}, Json{{"text", std::string(30000, 't')}}},
    };
    // EXPECT_EQ doesn't end the test, so one run reports each failing row by its name.
    for (const auto& c : cases) {
        EXPECT_EQ(Runtime::toolUploadResult(c.tool, c.result), c.expected) << c.name;
    }
    // The wrapper is gone from the outcome: name and the shortened content sit at the top level,
    // beside the truncated flag. The 18500 bound covers the kept text together with the omission
    // marker.
    const Json skill = Runtime::toolUploadResult("read_host_skill", skillText);
    EXPECT_EQ(skill["name"], "s");
    EXPECT_EQ(skill["truncated"], true);
    EXPECT_LE(skill["content"].get<std::string>().size(), 18500u);
    // The same 8000 characters that stay whole in the table's bash row with an error are cut here,
    // where there is none. Only the long stream shrinks; stderr is kept as it was.
    const Json bash = Runtime::toolUploadResult("bash", Json{{"stdout", std::string(8000, 'o')}, {"stderr", "e"}, {"exitCode", 0}});
    EXPECT_EQ(bash["truncated"], true);
    EXPECT_EQ(bash["stderr"], "e");
    EXPECT_LT(bash["stdout"].get<std::string>().size(), 7200u);
    const Json file = Runtime::toolUploadResult("grep", Json{{"output", std::string(10000, 'g')}});
    EXPECT_EQ(file["truncated"], true);
    // A bare string has nowhere to hold a truncated flag, so an oversized one must still come back
    // as a string and not be wrapped in an object.
    EXPECT_TRUE(Runtime::toolUploadResult("read", Json(std::string(10000, 'r'))).is_string());
}

TEST(PageProjection, ShellSummariesNeverCarryCredentials) {
    const std::string output =
        "key sk-abcdefghijklmnop\nAuthorization: Bearer abc.def-ghi\n"
        "jwt eyJhbGciOiJIUzI1NiJ9.payload.sig\npassword = hunter2, api_key:XYZ&next\nplain\0text";
    const Json result{{"output", std::string(output.data(), output.size() + 0)},
                      {"exitCode", 2},
                      {"sandbox", {{"network", "none"}}}};
    // The first argument is the base of the event, so its sequence is carried through. The result
    // has no isError field; the failure has to be derived from exit code 2.
    const Json event = Runtime::projectToolResult(Json{{"sequence", 6}, {"toolCallId", "c"}}, "bash", Json::object(),
                                                  result, Json{{"elapsedMs", 12.7}, {"cwd", "src"}});
    EXPECT_EQ(event["type"], "tool_end");
    EXPECT_EQ(event["sequence"], 6);
    EXPECT_EQ(event["isError"], true);
    const Json& tool = event["tool"];
    const std::string summary = tool["safeOutputSummary"];
    // The needles are the credential values without their labels, because words such as password
    // may stay in the summary.
    for (const char* secret : {"abcdefghijklmnop", "abc.def-ghi", "payload.sig", "hunter2", "XYZ"}) {
        EXPECT_EQ(summary.find(secret), std::string::npos) << secret << " in " << summary;
    }
    // A credentials header loses its whole value to the end of the line.
    EXPECT_NE(summary.find("Authorization: [redacted]\n"), std::string::npos);
    // A bearer credential goes; its scheme's word stays as it was written.
    EXPECT_EQ(Runtime::projectToolResult(Json::object(), "bash", std::nullopt, Json{{"output", "curl -H 'bearer abc123'"}},
                                         std::nullopt)["tool"]["safeOutputSummary"],
              "curl -H 'bearer [redacted]'");
    EXPECT_NE(summary.find("password = [redacted]"), std::string::npos);
    // Redaction of the api_key value ends at the ampersand, so the text that follows it remains
    // readable.
    EXPECT_NE(summary.find("&next"), std::string::npos);
    EXPECT_EQ(tool["exitCode"], 2);
    // The network flag is derived from the sandbox entry, where "none" becomes false.
    EXPECT_EQ(tool["network"], false);
    // Fractions are dropped, not rounded: 12.7 gives 12.
    EXPECT_EQ(tool["elapsedMs"], 12);
    EXPECT_EQ(tool["relativeCwd"], "src");
    EXPECT_EQ(tool["truncated"], false);
    // Characters are grapheme clusters: 2049 of them are cut to 2048.
    std::string long_;
    // Each round adds an e and a combining accent: 3 bytes and two code points, but one cluster.
    // Counting bytes (6147) or code points (4098) would cut at a different place, so only a count
    // by cluster gives 2048 below.
    for (int i = 0; i < 2049; ++i) long_ += "e\xCC\x81";
    const Json longEvent = Runtime::projectToolResult(Json::object(), "bash", std::nullopt, Json{{"output", long_}}, std::nullopt);
    EXPECT_EQ(longEvent["tool"]["truncated"], true);
    EXPECT_EQ(unicode::graphemeCount(longEvent["tool"]["safeOutputSummary"].get<std::string>()), 2048u);
}

TEST(PageProjection, LibraryReadAndRowCountFields) {
    // An unresolved timeout doesn't tell whether the change took effect, so both status fields say
    // unknown instead of reporting success or failure.
    const Json mutate = Runtime::projectToolResult(Json::object(), "mutate_app_library", Json{{"action", "update"}},
                                                   Json{{"code", "APP_OPERATION_UNRESOLVED_TIMEOUT"}}, std::nullopt);
    EXPECT_EQ(mutate["appLibraryAction"], "update");
    EXPECT_EQ(mutate["appLibraryResultStatus"], "unknown");
    EXPECT_EQ(mutate["operationStatus"], "unknown");
    // A denied mutation carries no appLibraryAction, so the event doesn't name an action that was
    // refused.
    const Json denied = Runtime::projectToolResult(Json::object(), "mutate_app_library", Json{{"action", "delete"}},
                                                   Json{{"code", "APP_MUTATION_DENIED"}, {"isError", true}}, std::nullopt);
    EXPECT_FALSE(denied.contains("appLibraryAction"));
    EXPECT_EQ(denied["appLibraryResultStatus"], "denied");
    EXPECT_EQ(denied["isError"], true);
    // The count is of pieces between line breaks: "a\nb\n" splits into a, b and an empty last
    // piece, hence 3.
    EXPECT_EQ(Runtime::projectToolResult(Json::object(), "read", std::nullopt, Json("a\nb\n"), std::nullopt)["operationSummary"], "3 行");
    // The text has a single line, so the 4 can only come from rowCount.
    EXPECT_EQ(Runtime::projectToolResult(Json::object(), "query_app_library", std::nullopt, Json{{"text", "t"}, {"rowCount", 4}},
                                         std::nullopt)["operationSummary"], "4 行");
    // The name is reached by parsing the text item as JSON and reading skill.name. In the raw
    // literal the \n is a JSON escape that becomes a real line break on parsing, and the spaces
    // and the break are trimmed to leave pdf.
    const Json skill = Runtime::projectToolResult(
        Json::object(), "find_host_skill", std::nullopt,
        Json{{"content", Json::array({{{"type", "text"}, {"text", R"({"skill": {"name": "  pdf \n"}})"}}})}}, std::nullopt);
    EXPECT_EQ(skill["activity"], (Json{{"skillName", "pdf"}}));
}

TEST(ResultCodes, ToolErrorCodesReconciliationFactsAndStopCodes) {
    EXPECT_EQ(Runtime::toolErrorCode(MeteredError("ENOENT", "")), "FILE_NOT_FOUND");
    EXPECT_EQ(Runtime::toolErrorCode(MeteredError("EPERM", "")), "FILE_ACCESS_DENIED");
    // A code with lowercase letters and a hyphen falls back to the generic one, and so does the
    // next, which has only capitals but is 81 characters long. Account errors are exempt:
    // maintenance_mode passes through in lowercase.
    EXPECT_EQ(Runtime::toolErrorCode(MeteredError("bad-code", "")), "TOOL_FAILED");
    EXPECT_EQ(Runtime::toolErrorCode(MeteredError(std::string(81, 'A'), "")), "TOOL_FAILED");
    EXPECT_EQ(Runtime::toolErrorCode(MeteredError::account(Json{{"code", "maintenance_mode"}, {"status", 503}})), "maintenance_mode");
    EXPECT_EQ(Runtime::serviceStopCode(Json{{"code", "task_time_limit_reached"}}), "task_time_limit_reached");
    // An unrecognised stop code is replaced by a general one, so the service's own wording isn't
    // passed on.
    EXPECT_EQ(Runtime::serviceStopCode(Json{{"code", "other"}}), "task_stopped_by_service");
    EXPECT_EQ(Runtime::reconciliationFact(Json{{"isError", true}, {"code", "IPC_TIMEOUT"}}, "read"),
              (Json{{"isError", true}, {"code", "IPC_TIMEOUT"}, {"status", "unknown"}}));
    // A null result counts as no error, yet its status is unknown, because nothing in it confirms
    // an outcome.
    EXPECT_EQ(Runtime::reconciliationFact(Json(nullptr), "bash"), (Json{{"isError", false}, {"status", "unknown"}}));
    // A status already in the result is kept, while the lowercase code is left out of the fact.
    EXPECT_EQ(Runtime::reconciliationFact(Json{{"status", "committed"}, {"code", "lower"}}, "x"),
              (Json{{"isError", false}, {"status", "committed"}}));
}

}  // namespace
}  // namespace velmora::testing
