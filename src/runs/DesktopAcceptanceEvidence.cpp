// The acceptance evidence log: the marker, the records and their appends.
#include "runs/DesktopAcceptanceEvidence.h"

#include <cerrno>
#include <cmath>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "interfaces/DesktopMode.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "runs/AcceptanceSafeIdentifier.h"
#include "skills/DesktopSkillStore.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using Names = std::span<const std::string_view>;

// Kinds that addRuntime completes. They need a valid run id, and a false result from addRuntime
// discards the whole record.
constexpr std::string_view kRuntimeKinds[] = {"runtime_usage", "runtime_tool_started", "runtime_tool_finished", "runtime_terminal",
                                 "runtime_search_summary"};
// Kinds that get only the common keys, apart from conversation_title, which addTitle extends. A
// kind in neither list is not recorded.
constexpr std::string_view kHostKinds[] = {
    "desktop_app_started", "desktop_app_stopping", "sidecar_started", "sidecar_stopped", "sidecar_ready",
    "desktop_cloud_connected", "desktop_cloud_disconnected", "workspace_selected", "mode_changed",
    "tool_permission_changed", "approval_granted", "approval_denied", "tool_started", "tool_finished", "tool_failed",
    "tool_abort_requested", "sidecar_restarted", "sidecar_failed", "renderer_process_terminated",
    "conversation_title"};
// Names accepted in an event's "tool" string by addCommon. The runtime tool kinds use the longer
// list below, which adds the web tools and the skill reader.
constexpr std::string_view kLocalTools[] = {"read", "grep", "find", "ls", "write", "edit", "bash"};
constexpr std::string_view kRuntimeTools[] = {"read",  "grep", "find",       "ls",        "write",
                                 "edit",  "bash", "web_search", "web_fetch", "read_host_skill_resource"};
constexpr std::string_view kTerminalStatuses[] = {"completed", "failed", "aborted", "interrupted", "stopped", "denied"};
constexpr std::string_view kTitleStatuses[] = {"completed", "failed", "cancelled", "busy", "unavailable"};
constexpr std::string_view kStopReasons[] = {"stop", "length", "toolUse", "tool_calls", "error", "aborted", "content_filter",
                                "network_error"};
constexpr std::string_view kPermissionModes[] = {"ask", "workspace", "full"};

// The metered model provider's public API host, the one host name transport
// diagnostics may name.
constexpr std::string_view kProviderApiHost = "api.deepseek.com";

// Shared cap for the "responses" list and the usage reports of one runtime_usage record.
constexpr std::size_t kMaxListEntries = 24;

bool among(std::string_view value, Names names) {
    for (auto n : names) {
        if (n == value) return true;
    }
    return false;
}

// The match is exact and case-sensitive. Text outside the list yields nothing, so the caller
// leaves the key out and unexpected text does not reach the log.
std::optional<std::string> stringAmong(const Json& object, std::string_view key, Names names) {
    auto value = json::string(object, key);
    if (value && among(*value, names)) return value;
    return std::nullopt;
}

// Like acceptanceIdPattern but without "/". It also vets the event ids that become part of a
// deduplication key.
const AcceptancePattern& eventPattern() {
    static const AcceptancePattern p("^[A-Za-z0-9._:-]{1,160}$");
    return p;
}
// Narrower than the identifier patterns: neither "." nor "/" is allowed, so a path or a file name
// with an extension does not pass as a code.
const AcceptancePattern& codePattern() {
    static const AcceptancePattern p("^[A-Za-z0-9_:-]{1,100}$");
    return p;
}
// Exactly three numeric parts: "1.20.3" passes, while "1.20" and "1.20.3-beta" do not.
const AcceptancePattern& versionPattern() {
    static const AcceptancePattern p("^\\d+\\.\\d+\\.\\d+$");
    return p;
}
// Checks shape only: eight digits, "T", six digits, "Z-", then eight lower-case hex digits. The
// digits are not checked to be a real date or time.
const AcceptancePattern& markerPattern() {
    static const AcceptancePattern p("^[0-9]{8}T[0-9]{6}Z-[a-f0-9]{8}$");
    return p;
}

// Applies the non-empty and 160-byte rules on top of the given pattern. A member that fails any of
// them comes back as nullopt, which putSafe turns into a missing key.
std::optional<std::string> safeId(const Json& object, std::string_view key, const AcceptancePattern& pattern) {
    return acceptanceSafeIdentifier(json::member(object, key), pattern);
}

// An unusable number is left out, not clamped: with a maximum of 24, the value 24 is copied and 25
// leaves no key at all.
void putBounded(Json& out, const Json& from, std::string_view key, std::int64_t maximum) {
    if (auto v = DesktopAcceptanceEvidence::boundedInteger(json::member(from, key), maximum)) out[std::string(key)] = *v;
}

void putBoolean(Json& out, const Json& from, std::string_view key) {
    if (auto v = json::boolean(from, key)) out[std::string(key)] = *v;
}

void putSafe(Json& out, std::string_view outKey, std::optional<std::string> value) {
    if (value) out[std::string(outKey)] = std::move(*value);
}

// The keys every kind may carry.
void addCommon(Json& record, const Json& event, bool runtimeTool) {
    // For the runtime tool kinds "tool" may be an object with a display name. addRuntime resolves
    // it against its own list and sets the key, so it is skipped here.
    if (!runtimeTool) {
        if (auto tool = stringAmong(event, "tool", kLocalTools)) record["tool"] = *tool;
    }
    if (auto mode = json::string(event, "mode"); mode && desktopMode(*mode)) record["mode"] = *mode;
    if (auto mode = stringAmong(event, "permissionMode", kPermissionModes)) record["permissionMode"] = *mode;
    putBoolean(record, event, "automatic");
    putSafe(record, "conversationId", safeId(event, "conversationId", acceptanceIdPattern()));
    putSafe(record, "rootId", safeId(event, "rootId", acceptanceIdPattern()));
    putBoolean(record, event, "bashSandboxReady");
    // The upper limit keeps the cast defined: int64 ends near 9.223e18, and converting a larger
    // double is undefined behaviour. A fraction is cut off, so 2.7 is recorded as 2.
    if (auto generation = json::number(event, "generation");
        generation && std::isfinite(*generation) && *generation >= 1 && *generation < 9.2e18) {
        record["generation"] = static_cast<std::int64_t>(*generation);
    }
    if (auto code = json::string(event, "code"); code && codePattern().search(*code)) record["code"] = *code;
}

void addTitle(Json& record, const Json& event) {
    putSafe(record, "modelId", safeId(event, "modelId", acceptanceIdPattern()));
    if (json::string(event, "runner") == "owner-compatible-metadata") record["runner"] = "owner-compatible-metadata";
    if (auto status = stringAmong(event, "status", kTitleStatuses)) record["status"] = *status;
    // Unlike the optional counts, this key is written for each title record. The maximum is 1, so
    // the value is 0 or 1, and a missing or refused number becomes 0.
    record["requestAttempts"] =
        DesktopAcceptanceEvidence::boundedInteger(json::member(event, "requestAttempts"), 1).value_or(0);
    const Json* usage = json::array(event, "usage");
    if (!usage) return;
    // The list is taken whole or not at all: one entry that is not an object drops "usage".
    // Checking first means no partial list is ever built.
    for (const auto& entry : *usage) {
        if (!entry.is_object()) return;
    }
    Json reduced = Json::array();
    for (const auto& entry : *usage) {
        Json counts = Json::object();
        for (auto key : {"input_tokens", "output_tokens", "total_tokens", "prompt_tokens", "completion_tokens"}) {
            putBounded(counts, entry, key, 1'000'000);
        }
        // An entry without a usable count is still pushed, as an empty object, so positions match
        // the source list.
        reduced.push_back(std::move(counts));
    }
    record["usage"] = std::move(reduced);
}

// The model's provider or id, from the event or its model descriptor.
std::optional<std::string> modelField(const Json& event, std::string_view key, std::string_view descriptorKey) {
    // A member found on the event itself decides alone. If its text is refused the result is
    // empty, and the descriptor is not tried as a second source.
    if (json::member(event, key)) return safeId(event, key, acceptanceIdPattern());
    const Json* descriptor = json::object(event, "modelDescriptor");
    return descriptor ? safeId(*descriptor, descriptorKey, acceptanceIdPattern()) : std::nullopt;
}

// Expects every element to be an object; addRuntime checks that before calling. Responses with
// nothing usable stay in as empty objects, keeping the order and position of the rest.
Json reducedResponses(const Json& responses) {
    Json reduced = Json::array();
    for (const auto& response : responses) {
        // Tested before the push, so 24 responses are kept and the 25th ends the loop.
        if (reduced.size() == kMaxListEntries) break;
        Json out = Json::object();
        if (auto reason = stringAmong(response, "stopReason", kStopReasons)) out["stopReason"] = *reason;
        if (auto reason = stringAmong(response, "rawStopReason", kStopReasons)) out["rawStopReason"] = *reason;
        for (auto key : {"textChars", "thinkingChars", "toolCalls"}) putBounded(out, response, key, 8'388'608);
        reduced.push_back(std::move(out));
    }
    return reduced;
}

// False when the runtime event is not recorded.
bool addRuntime(Json& record, const std::string& kind, const Json& event) {
    // The run id ties a runtime record to its run, so without a valid one the record is refused
    // outright. Its pattern stops at 128 characters, below the general 160.
    auto runId = safeId(event, "runId", acceptanceRunIdPattern());
    if (!runId) return false;
    record["runId"] = *runId;
    // recordRuntimeResult merges already reduced failure members into the terminal event. They are
    // reduced again here, so what is recorded does not depend on who built the event.
    if (kind == "runtime_terminal") {
        Json diagnostics = DesktopAcceptanceEvidence::transportDiagnostics(json::member(event, "diagnostics"));
        if (!diagnostics.empty()) record["diagnostics"] = std::move(diagnostics);
        Json failure = DesktopPublicDiagnostics::providerFailure(json::member(event, "providerFailure"));
        if (failure.is_object() && !failure.empty()) record["providerFailure"] = std::move(failure);
        putBounded(record, event, "providerStep", 10'000);
    }
    putSafe(record, "eventId", safeId(event, "eventId", eventPattern()));
    // Zero is left out as well as invalid numbers: a recorded sequence runs from 1 to
    // 1,000,000,000.
    if (auto sequence = DesktopAcceptanceEvidence::boundedInteger(json::member(event, "sequence"), 1'000'000'000);
        sequence && *sequence > 0) {
        record["sequence"] = *sequence;
    }
    // The runner name is compulsory for runtime_usage, which is refused without it. Other kinds
    // merely go without the key.
    if (json::string(event, "runner") == "pi-coding-agent") {
        record["runner"] = "pi-coding-agent";
    } else if (kind == "runtime_usage") {
        return false;
    }
    if (auto version = json::string(event, "piVersion"); version && versionPattern().search(*version)) {
        record["piVersion"] = *version;
    }
    putSafe(record, "provider", modelField(event, "provider", "providerId"));
    putSafe(record, "modelId", modelField(event, "modelId", "modelId"));
    putBounded(record, event, "requestCount", 24);

    // From here each kind adds its own keys. A missing optional part leaves its key out, while an
    // unknown tool or terminal status refuses the record.
    if (kind == "runtime_search_summary") {
        if (const Json* search = json::object(event, "searchDiagnostics")) {
            for (auto key : {"searchItems", "searchItemsWithoutId", "completedSearches", "messageItems"}) {
                putBounded(record, *search, key, 1'000);
            }
        }
    } else if (kind == "runtime_usage") {
        if (const Json* responses = json::array(event, "responses")) {
            // One response that is not an object drops the whole "responses" list, but the usage
            // below is still reduced and recorded.
            bool objects = true;
            for (const auto& r : *responses) objects = objects && r.is_object();
            if (objects) record["responses"] = reducedResponses(*responses);
        }
        Json usage = DesktopAcceptanceEvidence::runtimeUsage(json::member(event, "reports"));
        if (!usage.empty()) record["usage"] = std::move(usage);
    } else if (kind == "runtime_tool_started" || kind == "runtime_tool_finished") {
        std::optional<std::string> tool = json::string(event, "toolName");
        // The descriptor's display name is a fallback for an absent toolName only. A toolName that
        // is present but unlisted refuses the record, even if the display name would match.
        if (!tool) {
            if (const Json* described = json::object(event, "tool")) tool = json::string(*described, "displayName");
        }
        if (!tool || !among(*tool, kRuntimeTools)) return false;
        record["tool"] = *tool;
        // Only an explicit true in "isError" gives "failed". A finished event without that member
        // counts as "success".
        record["status"] = kind == "runtime_tool_started" ? "running"
                           : json::boolean(event, "isError") == true ? "failed"
                                                                     : "success";
    } else if (kind == "runtime_terminal") {
        // A terminal record needs a listed status. The empty string that recordRuntimeResult
        // writes for a missing status is refused here.
        auto status = stringAmong(event, "status", kTerminalStatuses);
        if (!status) return false;
        record["status"] = *status;
    }
    return true;
}

}  // namespace

// Without a file, recordEvent does nothing. Runtime events do not go to the file directly: they
// are handed to recordThroughHost, and if that is empty they are dropped after being claimed.
DesktopAcceptanceEvidence::DesktopAcceptanceEvidence(std::optional<fs::path> file,
                                                     std::shared_ptr<dispatch::Queue> queue,
                                                     RecordThroughHost recordThroughHost)
    : file_(std::move(file)), queue_(std::move(queue)), recordThroughHost_(std::move(recordThroughHost)) {}

// Derives the log's path from a marker file that must already exist. A missing, oversized,
// malformed or wrongly owned marker gives nullopt, and with no path nothing is logged.
std::optional<fs::path> DesktopAcceptanceEvidence::evidenceURL(const fs::path& applicationSupport) {
    const fs::path folder = applicationSupport / "desktop-agent";
    // Owner-only: a regular file of this user, reached without a link, that
    // group and others can neither read nor write.
    auto text = files::readBounded(folder / "acceptance-run-id", 4096, true);
    if (!text || !unicode::isValidUtf8(*text)) return std::nullopt;
    // Trimming lets the marker file end in a line break, which the pattern would otherwise refuse.
    const std::string id = unicode::trim(*text);
    // The id becomes part of a file name. The pattern admits neither "/" nor ".", so the result
    // stays directly inside the folder.
    if (!markerPattern().search(id)) return std::nullopt;
    return folder / ("acceptance-events-" + id + ".jsonl");
}

// Accepts whole numbers from 0 to maximum in any JSON number form: 3 and 3.0 both give 3, while
// -1, 3.5, true and "3" give nothing. The maximum must not be negative, because the unsigned
// branch casts it to uint64.
std::optional<std::int64_t> DesktopAcceptanceEvidence::boundedInteger(const Json* value, std::int64_t maximum) {
    if (!value || value->is_boolean()) return std::nullopt;
    // is_number_integer is also true for unsigned values, so those are excluded here and handled
    // below at their full range.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        const auto v = value->get<std::int64_t>();
        if (v >= 0 && v <= maximum) return v;
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        // Read as uint64 because a value above the int64 range would turn negative if read as
        // signed. Once it is known to be at most maximum, the cast back fits.
        const auto v = value->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(maximum)) return static_cast<std::int64_t>(v);
        return std::nullopt;
    }
    if (!value->is_number_float()) return std::nullopt;
    const double d = value->get<double>();
    // The finite and range tests come before the cast, which is undefined for NaN or values int64
    // cannot hold. Comparing with trunc refuses fractions instead of rounding them.
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(maximum) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// Builds a new object from listed keys, so an unknown member is never copied. Text must come from
// a fixed list or match a pattern. Anything but an object gives an empty result, which callers
// leave out.
Json DesktopAcceptanceEvidence::transportDiagnostics(const Json* value) {
    Json out = Json::object();
    if (!value || !value->is_object()) return out;
    const Json& d = *value;
    static constexpr std::string_view stages[] = {"dns", "tcp", "proxy_connect", "tls", "request_write",
                                                  "http_headers", "response_body", "decode_response"};
    static constexpr std::string_view layers[] = {"transport", "sse", "protocol"};
    static constexpr std::string_view connectionModes[] = {"pinned-https", "system-http-connect"};
    static constexpr std::string_view timers[] = {"connect", "first_byte", "total"};
    static constexpr std::string_view cancellations[] = {"user", "timeout"};
    static constexpr std::string_view terminations[] = {"truncated", "cancelled", "resource_limit", "protocol_error"};
    static constexpr std::string_view systemCodes[] = {
        "ECONNREFUSED", "ECONNRESET", "EPIPE", "ENOTFOUND", "EAI_AGAIN", "ENETUNREACH", "EHOSTUNREACH", "ETIMEDOUT",
        "ERR_TLS_CERT_ALTNAME_INVALID", "CERT_HAS_EXPIRED", "DEPTH_ZERO_SELF_SIGNED_CERT",
        "UNABLE_TO_VERIFY_LEAF_SIGNATURE", "ERR_SSL_SSLV3_ALERT_HANDSHAKE_FAILURE"};
    // A host outside the list is dropped, not rewritten to "other"; that word is recorded only
    // when the event already carries it. The same holds for paths.
    static constexpr std::string_view hosts[] = {kProviderApiHost, "other"};
    static constexpr std::string_view paths[] = {"/", "/responses", "/chat/completions", "/models", "other"};
    static constexpr std::string_view methods[] = {"GET", "POST", "HEAD"};
    // Pairs each key with its allowed words. The spans point into the static arrays above, so
    // building this table copies no strings.
    const std::pair<std::string_view, Names> enums[] = {
        {"stage", stages},         {"layer", layers},  {"connectionMode", connectionModes},
        {"timeoutTimer", timers},  {"cancellation", cancellations}, {"terminationReason", terminations},
        {"systemCode", systemCodes}, {"host", hosts},  {"path", paths}, {"method", methods},
    };
    for (const auto& [key, values] : enums) {
        if (auto v = stringAmong(d, key, values)) out[std::string(key)] = *v;
    }
    for (const char* key : {"dnsVerified", "tcpConnected", "tlsVerified", "requestWriteFinished", "httpHeadersReceived",
                     "responseBodyStarted", "responseBodyComplete", "transportStream", "sniOriginalHost",
                     "connectionReused", "proxyTcpConnected", "proxyRequestWriteFinished"}) {
        const Json* v = json::member(d, key);
        // Null is kept as null, so a step whose outcome is unknown stays distinct from a false one
        // and from a missing key.
        if (v && (v->is_null() || v->is_boolean())) out[key] = *v;
    }
    for (auto key : {"elapsedMs", "requestBytes", "connectTimeoutMs", "firstByteTimeoutMs", "totalTimeoutMs"}) {
        putBounded(out, d, key, 1'000'000'000);
    }
    for (auto key : {"httpStatus", "proxyConnectStatus"}) {
        // Status codes from 100 to 599 are kept; 99 and 600 leave the key out.
        if (auto v = boundedInteger(json::member(d, key), 599); v && *v >= 100) out[key] = *v;
    }
    // Exactly 64 lower-case hex digits; the same digest in upper case is refused. Both patterns
    // are compiled on first use and then shared by later calls.
    static const AcceptancePattern sha("^[a-f0-9]{64}$");
    static const AcceptancePattern response("^[A-Za-z0-9_.:-]{1,128}$");
    putSafe(out, "requestSha256", safeId(d, "requestSha256", sha));
    putSafe(out, "responseId", safeId(d, "responseId", response));
    return out;
}

// Maps the differing key names of usage reports onto one set of names. Only those names and
// bounded counts come out, and a value that is not an array gives an empty array.
Json DesktopAcceptanceEvidence::runtimeUsage(const Json* value) {
    Json out = Json::array();
    if (!value || !value->is_array()) return out;
    static constexpr std::string_view input[] = {"input", "input_tokens", "prompt_tokens"};
    static constexpr std::string_view output[] = {"output", "output_tokens", "completion_tokens"};
    static constexpr std::string_view cacheRead[] = {"cacheRead", "cache_read_tokens"};
    static constexpr std::string_view cacheWrite[] = {"cacheWrite", "cache_write_tokens"};
    static constexpr std::string_view totalTokens[] = {"totalTokens", "total_tokens"};
    static constexpr std::string_view reasoning[] = {"reasoning", "reasoning_tokens"};
    // The order of aliases is their priority, as the loop below stops at the first usable one.
    static const std::pair<const char*, Names> canonicalKeys[] = {
        {"input", input},           {"output", output},           {"cacheRead", cacheRead},
        {"cacheWrite", cacheWrite}, {"totalTokens", totalTokens}, {"reasoning", reasoning},
    };
    std::size_t taken = 0;
    for (const auto& report : *value) {
        if (!report.is_object()) continue;
        // Counts objects, including those that reduce to nothing, but not skipped entries. The old
        // value is compared, so objects 1 to 24 pass (0 to 23) and the 25th stops the loop.
        if (taken++ == kMaxListEntries) break;
        Json reduced = Json::object();
        for (const auto& [key, aliases] : canonicalKeys) {
            for (auto alias : aliases) {
                // An alias with a bad value does not end the search: {"input": -1,
                // "prompt_tokens": 12} fails on the first name and gives input 12 from the third.
                if (auto v = boundedInteger(json::member(report, alias), 1'000'000'000)) {
                    reduced[key] = *v;
                    break;
                }
            }
        }
        // Empty reports are dropped, unlike empty responses, so the output may be shorter than the
        // input and positions need not line up.
        if (!reduced.empty()) out.push_back(std::move(reduced));
    }
    return out;
}

// Builds the record without touching the file or the object's state. The output starts from an
// empty object that gains only checked members, so the event itself is never copied through.
std::optional<Json> DesktopAcceptanceEvidence::record(const Json& event, double nowMillis) {
    const auto kind = json::string(event, "kind");
    if (!kind) return std::nullopt;
    const bool runtime = among(*kind, kRuntimeKinds);
    if (!runtime && !among(*kind, kHostKinds)) return std::nullopt;
    // The time is cut to whole seconds: 1,999 ms gives second 1. floor also rounds negative times
    // downwards, where a plain cast would round towards zero.
    Json record{{"kind", *kind},
                {"at", DesktopSkillStore::formatDate(static_cast<std::int64_t>(std::floor(nowMillis / 1000)))}};
    addCommon(record, event, *kind == "runtime_tool_started" || *kind == "runtime_tool_finished");
    if (*kind == "conversation_title") addTitle(record, event);
    if (runtime && !addRuntime(record, *kind, event)) return std::nullopt;
    return record;
}

// Building and serializing happen on the calling thread; only the append goes through the queue.
// Each refusal is silent, so callers get no sign that an event was not logged.
void DesktopAcceptanceEvidence::recordEvent(const Json& event) {
    if (!file_) return;
    auto built = record(event, dispatch::nowMillis());
    if (!built) return;
    // The system serializer's compact form: "/" written as "\/".
    json::WriteOptions options;
    options.escapeSolidus = true;
    auto line = json::write(*built, options);
    // An overlong line is dropped whole, since a cut one would no longer parse as JSON. The limit
    // does not count the line break that append adds.
    if (!line || line->size() > kMaxLineBytes) return;
    // sync returns after the append has run, which is why the lambda may hold the local line by
    // reference.
    queue_->sync([this, &line] { append(*line); });
}

// Created owner-only when missing; otherwise appended to only when it is a
// regular file of this user reached without a link. A line that cannot be
// written is lost alone; a failing flush is ignored. O_NONBLOCK: a FIFO in
// place of the file must not hold the open (and every caller) until a reader
// comes; it is refused below.
void DesktopAcceptanceEvidence::append(const std::string& line) {
    const char* path = file_->c_str();
    bool created = true;
    // O_EXCL makes the first open succeed only if this call created the file, which decides
    // whether its mode is set below. O_NOFOLLOW refuses a symbolic link as the last path
    // component.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        // No O_CREAT here: if the file vanishes between the two opens, this one fails and the line
        // is lost.
        fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) return;
    // Takes ownership at once, so each return below closes the descriptor.
    files::UniqueFd owned(fd);
    struct stat st {};
    // Checks the open descriptor rather than the path, so the file examined is the one written to,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    // The umask can clear bits from the mode given to open, so a new file is set to exactly 0600.
    // An existing file keeps its mode.
    if (created && ::fchmod(fd, 0600) != 0) return;
    // O_APPEND puts every write at the end.
    if (!files::writeAll(fd, line + "\n")) return;
    (void)::fsync(fd);
}

// Returns true the first time a key is seen and false while it is remembered. With terminalRun
// set, the run id is what is remembered, in a separate set, so a flood of event keys cannot push
// out finished runs.
bool DesktopAcceptanceEvidence::claimRuntimeEvent(const std::string& key, const std::optional<std::string>& terminalRun) {
    // An empty key opts out of deduplication: it is granted each time and not stored.
    if (key.empty()) return true;
    std::lock_guard guard(dedupLock_);
    auto& set = terminalRun ? terminalRuns_ : eventKeys_;
    auto& order = terminalRun ? terminalRunOrder_ : eventKeyOrder_;
    const std::string& member = terminalRun ? *terminalRun : key;
    const std::size_t bound = terminalRun ? kMaxTerminalRuns : kMaxEventKeys;
    // The claim is made before anything is recorded, so an event whose recording then fails is not
    // tried again while its key is remembered.
    if (!set.insert(member).second) return false;
    // Not `set.begin()`: a hash set's first element is as often the claim
    // just made, which a repeated poll would then record again.
    order.push_back(member);
    // Set and queue hold the same members, so both must change together. Once over the bound the
    // oldest claim is forgotten, and that key could be claimed afresh.
    while (order.size() > bound) {
        set.erase(order.front());
        order.pop_front();
    }
    return true;
}

// Events go before the result, because an error event stores the failure that the terminal record
// then picks up. In the reverse order that record would lack its cause.
void DesktopAcceptanceEvidence::recordRuntimeEvents(const Json& events, const Json& result, const std::string& runId) {
    if (events.is_array()) {
        for (const auto& event : events) recordRuntimeEvent(event, runId);
    }
    recordRuntimeResult(result, runId);
}

// Same order as recordRuntimeEvents, for a page whose entries are pointer-like and may be empty;
// empty ones are skipped.
void DesktopAcceptanceEvidence::recordRuntimePage(const RunPage& page, const std::string& runId) {
    for (const auto& event : page.events) {
        if (event) recordRuntimeEvent(*event, runId);
    }
    recordRuntimeResult(page.members, runId);
}

void DesktopAcceptanceEvidence::recordRuntimeEvent(const Json& event, const std::string& runId) {
    // Claims first, so a repeated event costs no copy. The kind is set on the copy, replacing any
    // kind the event carried.
    const auto recordCopy = [&](const Json& event, const char* kind, const std::string& key) {
        if (!claimRuntimeEvent(key, std::nullopt)) return;
        Json copy = event;
        copy["kind"] = kind;
        if (recordThroughHost_) recordThroughHost_(copy);
    };
    const auto decimalSequence = [](const Json& event) {
        // A missing or invalid sequence counts as 0 in the key.
        return std::to_string(boundedInteger(json::member(event, "sequence"), 1'000'000'000).value_or(0));
    };
    const auto type = json::string(event, "type");
    if (!type) return;
    // An error is not recorded by itself. Its reduced details wait in failures_ until
    // recordRuntimeResult merges them into the run's terminal record.
    if (*type == "error") {
        Json failure = Json::object();
        putSafe(failure, "code", safeId(event, "code", acceptanceIdPattern()));
        if (auto detail = DesktopPublicDiagnostics::errorDetail(json::member(event, "detail"))) {
            failure["detail"] = *detail;
        }
        Json provider = DesktopPublicDiagnostics::providerFailure(json::member(event, "providerFailure"));
        if (provider.is_object() && !provider.empty()) failure["providerFailure"] = std::move(provider);
        putBounded(failure, event, "providerStep", 10'000);
        Json diagnostics = transportDiagnostics(json::member(event, "diagnostics"));
        if (!diagnostics.empty()) failure["diagnostics"] = std::move(diagnostics);
        // Taken only after the reductions, so the lock covers just the map update. A second error
        // in the same run replaces the first.
        std::lock_guard guard(dedupLock_);
        failures_[runId] = std::move(failure);
        // Bounds the failures of runs whose terminal result never arrives. It evicts the
        // container's first entry but spares the one just stored.
        if (failures_.size() > kMaxFailures && failures_.begin()->first != runId) {
            failures_.erase(failures_.begin());
        }
    } else if (*type == "tool_update") {
        // Of all tool updates, only web searches that carry diagnostics are of interest; the rest
        // return without taking a claim.
        if (json::string(event, "toolName") != "web_search" || !json::object(event, "searchDiagnostics")) {
            return;
        }
        Json copy = event;
        // addRuntime refuses a record without a run id, so the caller's id is written into the
        // copy.
        copy["runId"] = runId;
        recordCopy(copy, "runtime_search_summary",
                   "runtime_search_summary:" + runId + ":" + decimalSequence(event));
    } else if (*type == "runtime_usage" || *type == "tool_start" || *type == "tool_end") {
        const char* kind = *type == "runtime_usage" ? "runtime_usage"
                           : *type == "tool_start"  ? "runtime_tool_started"
                                                    : "runtime_tool_finished";
        // The event id is preferred for the key: kind "runtime_usage" with id "ev-7" gives
        // "runtime_usage:ev-7". Without a valid id, run "r1" and sequence 42 give
        // "runtime_usage:r1:42". The kind prefix keeps a tool's start and end apart.
        const auto eventId = safeId(event, "eventId", eventPattern());
        const std::string key = std::string(kind) + ":" +
                                (eventId ? *eventId : runId + ":" + decimalSequence(event));
        recordCopy(event, kind, key);
    }
}

void DesktopAcceptanceEvidence::recordRuntimeResult(const Json& result, const std::string& runId) {
    // A result without "terminal", or with false, is a run still going and takes no claim, so a
    // later poll can still record its end.
    if (json::boolean(result, "terminal") != true) return;
    // Passing the run id twice selects the set of terminal runs, so repeated polls of a finished
    // run yield one terminal event while the run is remembered.
    if (!claimRuntimeEvent("runtime_terminal:" + runId, runId)) return;
    Json terminal{{"kind", "runtime_terminal"},
                  {"runId", runId},
                  {"status", json::string(result, "status").value_or("")}};
    std::optional<Json> failure;
    {
        // The failure is moved out and erased under the lock, whose scope ends before the host
        // callback is called below.
        std::lock_guard guard(dedupLock_);
        if (auto found = failures_.find(runId); found != failures_.end()) {
            failure = std::move(found->second);
            failures_.erase(found);
        }
    }
    if (failure) {
        // The stored failure has only the keys code, detail, providerFailure, providerStep and
        // diagnostics, so the merge cannot overwrite kind, runId or status.
        for (const auto& [key, value] : failure->items()) terminal[key] = value;
    }
    if (recordThroughHost_) recordThroughHost_(terminal);
}

}  // namespace velmora
