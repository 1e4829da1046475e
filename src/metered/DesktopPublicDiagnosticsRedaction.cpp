// What free text and provider failures may keep before they are stored or
// shown: error text with its credentials (DesktopPublicDiagnosticsCredentials)
// and addresses redacted, cut to one short line; provider failures reduced to
// an allow-listed summary.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/Unicode.h"
#include "metered/DesktopPublicDiagnostics.h"

namespace velmora {

namespace {

constexpr std::size_t kScannedGraphemes = 4096;
constexpr std::size_t kKeptGraphemes = 480;

// Applied in this order, each match replaced by "[redacted]". The first
// swallows everything after a sensitive label, so a request dump keeps only
// what came before it. RE2 syntax (as the credential rules): matching time
// is linear in the text's length whatever the pattern and the text.
constexpr std::array<const char*, 6> kPatterns = {
    // (A comparison, "password == ...", assigns nothing: it is no label.)
    R"((?i)(?:request\s*body|response\s*body|prompt|messages|input|authorization|api[_-]?key|access[_-]?token|refresh[_-]?token|password|cookie)["']?\s*(?::|=(?:[^=]|$))[\s\S]*)",
    R"((?i)\bBearer\s+[^\s,;]+)",
    // Provider secret and restricted keys, and JSON web tokens (the base64url
    // of a JSON object that opens with a quoted key starts "eyJ").
    R"(\b(?:sk-|rk-|eyJ)[A-Za-z0-9_.-]{8,})",
    R"((?i)https?://[^\s<>"']+)",
    R"((?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})",
    R"((?:/Users/|/home/|/private/|[A-Za-z]:\\)[^\s"'<>]+)",
};
constexpr const char* kControlRuns = R"([\x00-\x1f\x7f]+)";

// --- Error text ----------------------------------------------------------------

// Compiled once; RE2 objects may be used from any thread at once.
struct Patterns {
    std::array<std::unique_ptr<RE2>, 6> redactions;
    std::unique_ptr<RE2> controls;
    bool ready = true;

    Patterns() {
        RE2::Options options;
        options.set_log_errors(false);
        const auto compile = [&](const char* pattern) {
            auto compiled = std::make_unique<RE2>(pattern, options);
            ready = ready && compiled->ok();
            return compiled;
        };
        for (std::size_t i = 0; i < kPatterns.size(); ++i) redactions[i] = compile(kPatterns[i]);
        controls = compile(kControlRuns);
    }
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

bool isLowerHex64(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <std::size_t N>
bool oneOf(const std::optional<std::string>& value, const std::array<std::string_view, N>& words) {
    return value && std::find(words.begin(), words.end(), *value) != words.end();
}

constexpr std::array<std::string_view, 4> kSources = {"http-response", "transport", "pi-error-message",
                                                      "unclassified"};
constexpr std::array<std::string_view, 13> kUpstreamCodes = {
    "invalid_request_error", "context_length_exceeded", "context_window_exceeded", "prompt_too_long",
    "rate_limit_exceeded", "insufficient_quota", "invalid_api_key", "authentication_error", "permission_denied",
    "model_not_found", "server_error", "internal_server_error", "other"};
constexpr std::array<std::string_view, 5> kReportedReasons = {
    "reasoning-content-required", "tool-sequence-invalid", "context-limit", "content-filtered", "stream-incomplete"};
constexpr std::array<std::string_view, 4> kTransportKinds = {"timeout", "tls", "network", "body_too_large"};
constexpr std::array<std::string_view, 7> kStopReasons = {"pending", "stop", "length", "toolUse",
                                                          "error", "aborted", "deferred"};
constexpr std::array<std::string_view, 3> kDigestMembers = {"upstreamBodySHA256", "upstreamRequestIdSHA256",
                                                            "providerMessageSHA256"};
constexpr std::array<std::string_view, 5> kUsageFlags = {"input", "output", "model", "modelMatches",
                                                         "modelChanged"};

}  // namespace

std::optional<std::string> DesktopPublicDiagnostics::errorDetail(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& raw = value->get_ref<const std::string&>();
    if (raw.empty()) return std::nullopt;
    const Patterns& compiled = patterns();
    // Without its patterns nothing could be redacted: nothing is kept.
    if (!compiled.ready) return std::nullopt;

    // Credentials first (before the cut, so that it never leaves a part of
    // one), then what the six patterns name.
    const auto scanned = redactCredentials(raw, kScannedGraphemes);
    if (!scanned) return std::nullopt;
    // The patterns read characters: invalid bytes become U+FFFD first.
    std::string text = unicode::isValidUtf8(*scanned) ? *scanned : unicode::replacingInvalidUtf8(*scanned);
    for (const auto& pattern : compiled.redactions) RE2::GlobalReplace(&text, *pattern, "[redacted]");
    RE2::GlobalReplace(&text, *compiled.controls, " ");
    return unicode::truncateGraphemes(text, kKeptGraphemes);
}

Json DesktopPublicDiagnostics::providerFailure(const Json* value) {
    Json summary = Json::object();
    if (!value || !value->is_object()) return summary;
    const Json& input = *value;
    auto version = json::number(input, "version");
    if (!version || *version != 1.0 || json::integer(input, "version") != 1) return summary;
    auto source = json::string(input, "source");
    if (!oneOf(source, kSources)) return summary;

    summary["version"] = 1;
    summary["source"] = *source;
    if (auto status = json::integer(input, "upstreamStatus"); status && *status >= 100 && *status <= 599) {
        summary["upstreamStatus"] = *status;
    }
    if (auto code = json::string(input, "upstreamCode"); oneOf(code, kUpstreamCodes)) summary["upstreamCode"] = *code;
    for (std::string_view member : kDigestMembers) {
        if (auto digest = json::string(input, member); digest && isLowerHex64(*digest)) {
            summary[std::string(member)] = *digest;
        }
    }
    if (auto reason = json::string(input, "reportedReason"); oneOf(reason, kReportedReasons)) {
        summary["reportedReason"] = *reason;
    }
    if (auto kind = json::string(input, "transportKind"); oneOf(kind, kTransportKinds)) summary["transportKind"] = *kind;
    if (auto stop = json::string(input, "providerStopReason"); oneOf(stop, kStopReasons)) {
        summary["providerStopReason"] = *stop;
    }
    if (const Json* usage = json::object(input, "usagePresence")) {
        Json flags = Json::object();
        for (std::string_view flag : kUsageFlags) {
            if (auto set = json::boolean(*usage, flag)) flags[std::string(flag)] = *set;
        }
        if (flags.size() == kUsageFlags.size()) summary["usagePresence"] = std::move(flags);
    }
    return summary;
}

}  // namespace velmora
