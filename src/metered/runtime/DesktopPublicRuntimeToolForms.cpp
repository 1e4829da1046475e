// The two forms of a metered tool result: what the service receives (large
// texts cut head-and-tail, known failures turned into recoverable ones with a
// hint for the model) and the page's "tool_end" event (activity, app-library
// status, a line count, and a shell summary that never carries credentials).
#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "base/Unicode.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "metered/runtime/DesktopPublicRuntime.h"

namespace velmora {

namespace {

const std::set<std::string>& hostSkillTools() {
    static const std::set<std::string> names = {"find_host_skill", "read_host_skill", "read_host_skill_resource",
                                                "search_host_skills"};
    return names;
}

const std::set<std::string>& fileTools() {
    static const std::set<std::string> names = {"read", "grep", "find", "ls"};
    return names;
}

// Builds a new object, so nothing else from the failed result reaches the service.
Json recoverable(const std::string& status, const std::string& hint) {
    return Json{{"ok", false}, {"recoverable", true}, {"status", status}, {"hint", hint}};
}

Json stoppedResult() { return Json{{"isError", true}, {"code", "TOOL_ABORTED"}, {"status", "cancelled"}}; }
Json deniedResult() { return Json{{"isError", true}, {"code", "APPROVAL_DENIED"}, {"status", "denied"}}; }
// For an action that may have taken effect although its outcome is not known. replayForbidden sets
// it apart from the recoverable results, which invite another attempt.
Json unconfirmedResult() {
    return Json{{"isError", true}, {"code", "TOOL_RESULT_UNCONFIRMED"}, {"status", "unknown"}, {"replayForbidden", true}};
}

// Presence alone counts: an "error" member holding null is still an error here.
bool hasError(const Json& object) { return object.is_object() && object.contains("error"); }
bool isErrorTrue(const Json& object) { return json::boolean(object, "isError") == true; }

// Replaces a string member by its bounded text; true when it was cut.
bool boundMember(Json& object, const char* key, std::int64_t head, std::int64_t tail, std::int64_t max) {
    auto text = json::string(object, key);
    if (!text) return false;
    // The limits count bytes, not characters. The member is written back only if it was cut.
    auto [bounded, cut] = DesktopPublicRuntime::boundedUTF8Text(*text, head, tail, max);
    if (cut) object[key] = bounded;
    return cut;
}

// Whether a string member has more bytes than `max`: the one case where
// `boundMember` cuts it.
bool longerThan(const Json& object, const char* key, std::int64_t max) {
    const Json* value = json::member(object, key);
    return value && value->is_string() && static_cast<std::int64_t>(value->get_ref<const std::string&>().size()) > max;
}

// The byte offsets of the grapheme cluster boundaries of UTF-8 text.
std::vector<std::int64_t> graphemeBoundaries(const std::string& text) {
    // The callers rely on the list starting at 0 and ending at the text's size, in ascending
    // order. ICU walks the UTF-8 text directly, so its positions are already byte offsets.
    std::vector<std::int64_t> bounds;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The iterator may be null if its creation failed, so it is used only after the status check.
    // Every failure leads to the code point fallback below.
    if (U_SUCCESS(status)) {
        it->setText(ut, status);
        if (U_SUCCESS(status)) {
            for (std::int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) bounds.push_back(b);
        }
    }
    utext_close(ut);
    if (bounds.empty() || U_FAILURE(status)) {
        // Code points as a last resort: never split a UTF-8 sequence.
        bounds.clear();
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Bytes of the form 10xxxxxx continue a sequence and are skipped. The three bytes of
            // "éa" (C3 A9 61) give the boundaries 0 and 2, and the end adds 3.
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bounds.push_back(static_cast<std::int64_t>(i));
        }
        bounds.push_back(static_cast<std::int64_t>(text.size()));
    }
    return bounds;
}

// Builds the shell part of the page's event. A string "output" is used alone; otherwise stdout and
// stderr are joined with a line break, leaving out an empty one.
Json shellSummary(const Json& result, const std::optional<Json>& activity) {
    std::string output;
    if (auto text = json::string(result, "output")) {
        output = *text;
    } else {
        for (const char* key : {"stdout", "stderr"}) {
            auto part = json::string(result, key);
            if (!part || part->empty()) continue;
            if (!output.empty()) output += "\n";
            output += *part;
        }
    }
    constexpr std::size_t kSummaryCharacters = 2048;
    // Set when the tool itself cut its output or when the summary will be shorter than the output.
    // It is measured before NUL characters are removed.
    const bool truncated = json::boolean(result, "truncated") == true ||
                           unicode::hasMoreGraphemesThan(output, kSummaryCharacters);
    output.erase(std::remove(output.begin(), output.end(), '\0'), output.end());
    // Redacted before the cut, so that the cut never leaves a part of a
    // secret; nothing at all when the redaction cannot run (never the text as
    // it was).
    Json tool{{"safeOutputSummary",
               DesktopPublicDiagnostics::redactCredentials(output, kSummaryCharacters).value_or("")},
              {"truncated", truncated}};
    if (auto exit = json::integer(result, "exitCode")) tool["exitCode"] = *exit;
    // Three outcomes: host execution gives true, a sandbox with network "none" gives false, and in
    // any other case the member is left out because the result does not settle it.
    if (json::string(result, "execution") == std::string("host")) {
        tool["network"] = true;
    } else if (const Json* sandbox = json::object(result, "sandbox");
               sandbox && json::string(*sandbox, "network") == std::string("none")) {
        tool["network"] = false;
    }
    if (activity) {
        // Fractions are dropped: 12.9 becomes 12.
        if (auto elapsed = json::number(*activity, "elapsedMs")) tool["elapsedMs"] = static_cast<std::int64_t>(*elapsed);
        if (auto cwd = json::string(*activity, "cwd"); cwd && !cwd->empty()) tool["relativeCwd"] = *cwd;
    }
    return tool;
}

// The JSON object inside a host-skill result's first text content.
std::optional<Json> embeddedSkillObject(const Json& result) {
    const Json* content = json::array(result, "content");
    if (!content) return std::nullopt;
    // One element that is not an object rejects the whole list, even if a usable text comes before
    // it.
    for (const Json& element : *content) {
        if (!element.is_object()) return std::nullopt;
    }
    for (const Json& element : *content) {
        // The first text element decides. If its text is missing or is not a JSON object, the
        // result is nullopt and later elements are not tried.
        if (json::string(element, "type") != std::string("text")) continue;
        auto text = json::string(element, "text");
        if (!text) return std::nullopt;
        auto parsed = json::parse(*text);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        return parsed;
    }
    return std::nullopt;
}

}  // namespace

// Shortens long text to a head and a tail made of whole grapheme clusters, with a note between
// them. maxBytes only decides whether to cut; the result's length is the head, the note and the
// tail. For 10000 ASCII bytes with limits 4800, 1800 and 7200, bytes 0 to 4799 and 8200 to 9999
// remain. A text of exactly 7200 bytes is returned whole.
std::pair<std::string, bool> DesktopPublicRuntime::boundedUTF8Text(const std::string& text, std::int64_t headBytes,
                                                                   std::int64_t tailBytes, std::int64_t maxBytes) {
    const auto total = static_cast<std::int64_t>(text.size());
    if (total <= maxBytes) return {text, false};
    const auto bounds = graphemeBoundaries(text);
    std::int64_t headEnd = 0;
    // Takes the last boundary within headBytes: for boundaries 0, 3, 6 and a limit of 5 the head
    // ends at 3. If the first cluster is already too long, the head is empty.
    for (std::size_t i = 1; i < bounds.size() && bounds[i] <= headBytes; ++i) headEnd = bounds[i];
    std::int64_t tailStart = total;
    // Walks back from the last boundary before the end while the tail still fits. With boundaries
    // 0, 3, 6, 9 and a limit of 5, the tail starts at 6, since starting at 3 would take 6 bytes.
    for (std::size_t i = bounds.size() - 1; i-- > 0;) {
        if (total - bounds[i] > tailBytes) break;
        tailStart = bounds[i];
    }
    // Head and tail can overlap when their limits together exceed the text. For 10 ASCII bytes
    // with head 8, tail 6 and maximum 9, the tail would start at 4; moving it to 8 keeps bytes 4
    // to 7 from appearing twice.
    if (tailStart < headEnd) tailStart = headEnd;
    std::string out = text.substr(0, static_cast<std::size_t>(headEnd));
    out += "\n...[middle omitted (" + std::to_string(total) +
           " UTF-8 bytes total) to fit context window; narrow command or read a specific range; do not repeat "
           "side-effecting commands]...\n";
    out += text.substr(static_cast<std::size_t>(tailStart));
    return {out, true};
}

// Maps an error code to advice for the model. Codes without their own text get the general advice
// at the end, so the hint is never empty.
std::string DesktopPublicRuntime::browserRecoveryHint(const std::string& code) {
    if (code == "browser_stale_ref") {
        return "Request a fresh snapshot before clicking or filling. Do not reuse or guess a ref.";
    }
    if (code == "browser_not_ready" || code == "browser_page_not_ready" || code == "browser_busy_or_invalid") {
        return "Wait briefly or request one fresh snapshot once loading settles.";
    }
    // Unlike the other hints, this one tells the model to stop, because the user now controls the
    // tab.
    if (code == "browser_user_took_over" || code == "browser_taken_over" || code == "browser_control_revoked") {
        return "The user took over this browser tab. Do not retry browser actions unless the user asks.";
    }
    if (code == "browser_invalid_url") return "Use a valid http/https URL.";
    if (code == "browser_tab_limit") return "Close an agent-created tab or reuse an existing tab.";
    return "This browser step did not complete. Request a fresh snapshot, navigate directly to a known URL, or "
           "continue with available context.";
}

Json DesktopPublicRuntime::browserUploadResult(const Json& result) {
    if (!result.is_object()) return result;
    const auto code = json::string(result, "code");
    if (isErrorTrue(result) && code && !code->empty() && !hasError(result)) return result;
    // Without an "error" member the result goes up unchanged. Below, an error takes one of two
    // forms: an object with a code, or a plain string.
    if (!hasError(result)) return result;
    const Json& error = result["error"];
    // Keeps the other members and replaces the error. For example, {"error": "browser_stale_ref",
    // "tab": 3} keeps "tab" and gets ok false, recoverable true, status "browser_stale_ref" and
    // the hint about a fresh snapshot.
    const auto recovered = [&](const std::string& status, const std::string& hint) {
        Json out = result;
        out.erase("error");
        out.erase("isError");
        out["ok"] = false;
        out["recoverable"] = true;
        out["status"] = status;
        out["hint"] = hint;
        return out;
    };
    if (error.is_object()) {
        const std::string errorCode = json::string(error, "code").value_or("browser_operation_failed");
        // Tested before the outcome, so a stopped run is reported as cancelled even if the action
        // had been dispatched.
        if (errorCode == "browser_run_stopped" || errorCode == "TOOL_ABORTED") return stoppedResult();
        // The action may already have happened, so it must not be presented as recoverable: the
        // model could then submit or upload something a second time.
        if (json::string(error, "outcome") == std::string("unknown") || json::boolean(error, "dispatched") == true) {
            return unconfirmedResult();
        }
        // The error's own message is preferred; the general hint fills in only when there is none.
        return recovered(errorCode, json::string(error, "message").value_or(browserRecoveryHint(errorCode)));
    }
    if (error.is_string() && !error.get_ref<const std::string&>().empty()) {
        const std::string s = error.get<std::string>();
        if (s == "browser_approval_denied" || s == "browser_request_denied" || s == "APPROVAL_DENIED") {
            return deniedResult();
        }
        if (s == "browser_run_stopped" || s == "TOOL_ABORTED") return stoppedResult();
        if (s == "TOOL_RESULT_UNCONFIRMED") return unconfirmedResult();
        // A string error has no message of its own, so a hint beside it in the result is used
        // first.
        return recovered(s, json::string(result, "hint").value_or(browserRecoveryHint(s)));
    }
    // Reached for an empty string or an error of another type such as a number; the result stays
    // as it was.
    return result;
}

Json DesktopPublicRuntime::toolUploadResult(const std::string& tool, const Json& result) {
    auto replaced = uploadReplacement(tool, result);
    return replaced ? std::move(*replaced) : result;
}

// Returns what to upload in place of the result, or nullopt if the result can go up as it is. That
// spares copying a large result that needs no change. The browser branch does not use nullopt and
// returns a value even when nothing changed.
std::optional<Json> DesktopPublicRuntime::uploadReplacement(const std::string& tool, const Json& result) {
    if (tool == "browser") return browserUploadResult(result);
    if (hostSkillTools().count(tool)) {
        if (!result.is_object()) return std::nullopt;
        if (isErrorTrue(result)) {
            static const std::set<std::string> recoverableCodes = {
                "SKILL_NOT_FOUND",   "SKILL_RESOURCE_INVALID", "SKILL_LOOKUP_INVALID",    "SKILL_FILE_INVALID",
                "SKILL_READ_FAILED", "SKILL_NAME_CONFLICT",    "SKILL_GLOBAL_UNAVAILABLE"};
            auto code = json::string(result, "code");
            // Only these lookup and read failures become recoverable. Other skill errors go up
            // unchanged.
            if (code && recoverableCodes.count(*code)) {
                return recoverable(*code, "Requested Skill or Skill resource was not readable. Verify id and "
                                          "relativePath instead of scanning directories.");
            }
            return std::nullopt;
        }
        auto embedded = embeddedSkillObject(result);
        if (!embedded) return std::nullopt;
        const bool read = tool == "read_host_skill";
        // Reading one skill gets more room than the other skill tools. A read content of 20000
        // ASCII bytes keeps its first 14000 and last 3500; one of 18500 bytes is not cut.
        if (boundMember(*embedded, "content", read ? 14000 : 8000, read ? 3500 : 2500, read ? 18500 : 11500)) {
            (*embedded)["truncated"] = true;
        }
        // The embedded object replaces its wrapper even when nothing was cut.
        return std::move(*embedded);
    }
    if (tool == "bash") {
        // Only error markers exempt a result. A command that merely ended with a non-zero exit
        // code still has its output bounded.
        if (!result.is_object() || isErrorTrue(result) || hasError(result)) return std::nullopt;
        // Copied only when a member is cut.
        if (!longerThan(result, "output", 7200) && !longerThan(result, "stdout", 7200) &&
            !longerThan(result, "stderr", 2400)) {
            return std::nullopt;
        }
        // The limits tested above must match those below; a higher one there would let an
        // oversized member through uncut.
        Json out = result;
        bool cut = boundMember(out, "output", 4800, 1800, 7200);
        // The call stands to the left of ||, so it runs even if an earlier member was already cut.
        // The other way round, a long stdout would be skipped after a long output.
        cut = boundMember(out, "stdout", 4800, 1800, 7200) || cut;
        cut = boundMember(out, "stderr", 1600, 600, 2400) || cut;
        if (cut) out["truncated"] = true;
        return out;
    }
    if (fileTools().count(tool)) {
        if (result.is_string()) {
            // 9600 bytes pass unchanged, 9601 are cut. A plain string has no room for a
            // "truncated" member, so the note inside the text is the only sign of the cut.
            if (result.get_ref<const std::string&>().size() <= 9600) return std::nullopt;
            return Json(boundedUTF8Text(result.get<std::string>(), 6500, 2200, 9600).first);
        }
        if (!result.is_object()) return std::nullopt;
        if (isErrorTrue(result)) {
            auto code = json::string(result, "code");
            // A path outside the project becomes a recoverable result that names the tools to use
            // instead. Other file errors go up unchanged.
            if (code && (*code == "PATH_DENIED" || *code == "WORKSPACE_DENIED" || *code == "FILE_ACCESS_DENIED")) {
                return recoverable(*code,
                                   "read, ls, find and grep only reach the selected project folder. For Skill files "
                                   "or folders use read_host_skill_resource with the Skill id and relativePath (a "
                                   "folder returns its listing); use bash with skillDir only when host commands are "
                                   "authorized.");
            }
            return std::nullopt;
        }
        if (hasError(result)) return std::nullopt;
        if (!longerThan(result, "output", 9600) && !longerThan(result, "content", 9600)) return std::nullopt;
        Json out = result;
        bool cut = boundMember(out, "output", 6500, 2200, 9600);
        cut = boundMember(out, "content", 6500, 2200, 9600) || cut;
        if (cut) out["truncated"] = true;
        return out;
    }
    return std::nullopt;
}

std::optional<Json> DesktopPublicRuntime::hostSkillActivity(const std::string& tool, const Json& result,
                                                            const std::optional<Json>& base) {
    // Starts from the activity passed in, so a skill name is added to its members rather than
    // replacing them.
    Json activity = base && base->is_object() ? *base : Json::object();
    if ((tool == "read_host_skill" || tool == "find_host_skill") && result.is_object() && !isErrorTrue(result)) {
        const Json* content = json::array(result, "content");
        if (content) {
            for (const Json& element : *content) {
                if (json::string(element, "type") != std::string("text")) continue;
                auto text = json::string(element, "text");
                auto parsed = text ? json::parse(*text) : std::nullopt;
                if (parsed && parsed->is_object()) {
                    auto name = json::string(*parsed, "name");
                    // The name may stand at the top level or inside a "skill" object; the top
                    // level wins.
                    if (!name) {
                        if (const Json* skill = json::object(*parsed, "skill")) name = json::string(*skill, "name");
                    }
                    if (name) {
                        const std::string trimmed = unicode::trim(*name);
                        // A name of nothing but white space is ignored, leaving any skillName from
                        // the base activity in place.
                        if (!trimmed.empty()) activity["skillName"] = trimmed;
                    }
                }
                // Only the first text element is looked at, whether or not it held a name.
                break;
            }
        }
    }
    if (activity.empty()) return std::nullopt;
    return activity;
}

// Builds the page's event from the original tool result, not from the shortened form made for the
// service. Members of the incoming event are kept unless one set below has the same name.
Json DesktopPublicRuntime::projectToolResult(const Json& event, const std::string& tool,
                                             const std::optional<Json>& input, const Json& result,
                                             const std::optional<Json>& activity) {
    // The event's members go into an object with room for the members
    // below, so that none of them copies the others.
    Json p(Json::value_t::object);
    auto& members = p.get_ref<Json::object_t&>();
    if (event.is_object()) {
        const auto& from = event.get_ref<const Json::object_t&>();
        // Eight is enough: the fullest case, mutate_app_library, adds seven members, namely type,
        // activity, appLibraryAction, appLibraryResultStatus, operationStatus, isError and
        // operationSummary.
        members.reserve(from.size() + 8);
        for (const auto& member : from) members.emplace_back(member.first, member.second);
    } else {
        members.reserve(8);
    }
    p["type"] = "tool_end";
    auto skillActivity = hostSkillActivity(tool, result, activity);
    if (skillActivity && !skillActivity->empty()) {
        p["activity"] = *skillActivity;
    } else if (activity && activity->is_object() && !activity->empty()) {
        p["activity"] = *activity;
    }
    if (tool == "bash" && result.is_object()) {
        p["tool"] = shellSummary(result, activity);
        // A command that ran but exited with a non-zero code is shown as an error, although the
        // result itself carries no error marker.
        if (auto exit = json::integer(p["tool"], "exitCode"); exit && *exit != 0) p["isError"] = true;
    }
    if (tool == "query_app_library" && result.is_object() && json::string(result, "text")) p["librarySource"] = result;
    if (tool == "mutate_app_library" && result.is_object()) {
        if (input) {
            auto action = json::string(*input, "action");
            // Other actions are left out of the event rather than passed on.
            if (action && (*action == "create" || *action == "update" || *action == "operation_status")) {
                p["appLibraryAction"] = *action;
            }
        }
        const std::string code = json::string(result, "code").value_or("");
        // The last test matches a prefix, so longer codes that begin with APP_OPERATION_UNRESOLVED
        // count too.
        const bool unresolved = code == "APP_MUTATION_UNKNOWN" || code == "APP_APPROVAL_PENDING" ||
                                code.rfind("APP_OPERATION_UNRESOLVED", 0) == 0;
        std::optional<std::string> status;
        // An unresolved code outranks the status in the result: APP_MUTATION_UNKNOWN with status
        // "committed" is shown as "unknown". Otherwise the result's own status comes first, and
        // the code is consulted only when there is none.
        if (unresolved) {
            status = "unknown";
        } else if (auto s = json::string(result, "status")) {
            status = s;
        } else if (code == "APP_MUTATION_DENIED") {
            status = "denied";
        } else if (code == "APP_MUTATION_CANCELLED") {
            status = "cancelled";
        } else if (code == "APP_MUTATION_NOT_APPLIED") {
            status = "not_applied";
        }
        static const std::set<std::string> known = {"committed", "not_found",   "record_changed", "denied",
                                                    "cancelled", "not_applied", "unknown"};
        // A status outside the known set is dropped, so the page does not receive a value from
        // outside this list.
        if (status && known.count(*status)) p["appLibraryResultStatus"] = *status;
        if (unresolved) p["operationStatus"] = "unknown";
    }
    if (result.is_object() && (isErrorTrue(result) || hasError(result))) p["isError"] = true;
    if (tool == "read" && result.is_string()) {
        const std::string& text = result.get_ref<const std::string&>();
        // Counts line breaks plus one: "a\nb" gives 2, "a\nb\n" gives 3, and an empty file gives
        // 1.
        const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
        p["operationSummary"] = std::to_string(lines) + " 行";
    }
    if (result.is_object()) {
        // A negative count or one above ten million adds no summary. This cannot collide with the
        // line count above, which needs a string result.
        if (auto rows = json::integer(result, "rowCount"); rows && *rows >= 0 && *rows <= 10'000'000) {
            p["operationSummary"] = std::to_string(*rows) + " 行";
        }
    }
    return p;
}

}  // namespace velmora
