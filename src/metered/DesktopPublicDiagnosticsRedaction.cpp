// What free text and provider failures may keep before they are stored or
// shown: credentials redacted (for error text and shell output alike), error
// text cut to one short line, provider failures reduced to an allow-listed
// summary.
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <vector>

#include "base/Unicode.h"
#include "metered/DesktopPublicDiagnostics.h"

namespace velmora {

namespace {

constexpr std::size_t kScannedGraphemes = 4096;
constexpr std::size_t kKeptGraphemes = 480;

// Applied in this order, each match replaced by "[redacted]". The first
// swallows everything after a sensitive label, so a request dump keeps only
// what came before it.
constexpr std::array<const char*, 6> kPatterns = {
    R"((?i)(?:request\s*body|response\s*body|prompt|messages|input|authorization|api[_-]?key|access[_-]?token|refresh[_-]?token|password|cookie)["']?\s*[=:][\s\S]*)",
    R"((?i)\bBearer\s+[^\s,;]+)",
    // Provider secret and restricted keys, and JSON web tokens (the base64url
    // of a JSON object that opens with a quoted key starts "eyJ").
    R"(\b(?:sk-|rk-|eyJ)[A-Za-z0-9_.-]{8,})",
    R"((?i)https?://[^\s<>"']+)",
    // Mail addresses: [A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}, case-insensitive.
    // Every start inside one run of local-part characters reaches the same
    // run end and so matches or fails alike: a match is only tried where such
    // a run begins or where the previous match ended. Same matches, but
    // linear instead of quadratic on a long run without "@" (a token, say).
    R"((?i)(?:\G|(?<![A-Z0-9._%+-]))[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})",
    R"((?:/Users/|/home/|/private/|[A-Za-z]:\\)[^\s"'<>]+)",
};
constexpr const char* kControlRuns = R"([\x00-\x1f\x7f]+)";

// --- Credentials ------------------------------------------------------------

// Token shapes and blocks, each whole match replaced, in this order.
struct Shape {
    const char* pattern;
    const char* replacement;
};
constexpr std::array<Shape, 12> kShapes = {{
    // A private key block, also one cut off before its end line.
    {R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----[\s\S]*?(?:-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----|\z))",
     "[redacted]"},
    // The user information of a URL that carries a password.
    {R"((?<![A-Za-z0-9+.\-])([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#@:]*:[^\s/?#@]*@)", "$1[redacted]@"},
    {R"((?i)\bBearer\s+[A-Za-z0-9._~+/\-]+=*)", "Bearer [redacted]"},
    // JSON web tokens: the base64url of a JSON object opening with a quoted key.
    {R"(\beyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9._\-]+)", "[redacted]"},
    {R"(\b(?:ghp|gho|ghs|ghu|ghr)_[A-Za-z0-9]{20,})", "[redacted]"},  // GitHub
    {R"(\bgithub_pat_[A-Za-z0-9_]{20,})", "[redacted]"},
    {R"(\bglpat-[A-Za-z0-9_\-]{20,})", "[redacted]"},         // GitLab
    {R"(\bxox[abposr]-[A-Za-z0-9\-]{10,})", "[redacted]"},    // Slack
    {R"(\b[rs]k_(?:live|test)_[A-Za-z0-9]{10,})", "[redacted]"},  // Stripe
    {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "[redacted]"},       // AWS key ids
    {R"(\bAIza[A-Za-z0-9_\-]{35})", "[redacted]"},            // Google
    // Model providers' secret and restricted keys.
    {R"(\b(?:sk|rk)-[A-Za-z0-9_\-]{8,})", "[redacted]"},
}};

// A key of one or two words ("api key", "client secret"), possibly quoted
// (also as an escaped quote inside JSON text), then ":" or "=" with white
// space around it: assignments, JSON members, HTTP headers, query strings.
constexpr const char* kAssignment =
    R"((?<![A-Za-z0-9_.\-])([A-Za-z][A-Za-z0-9_.\-]*(?: [A-Za-z][A-Za-z0-9_.\-]*)?)(?:\\?["'])?\s*[:=]\s*)";
// A command-line flag: "--key value" or "--key=value".
constexpr const char* kFlag = R"((?<![^\s"'(])--([A-Za-z][A-Za-z0-9_.\-]*)(?:=|[ \t]+))";

// What a key's value is redacted up to: its first word, or the rest of the
// line (headers whose values hold several words).
enum class SecretKey { none, word, line };

// A key's words, lower case: split at "_", "-", ".", a space, and where a
// capital follows a small letter or digit ("clientSecret").
std::vector<std::string> keyWords(std::string_view key) {
    std::vector<std::string> words;
    std::string current;
    char previous = 0;
    for (char c : key) {
        if (c == '_' || c == '-' || c == '.' || c == ' ') {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            const bool capital = c >= 'A' && c <= 'Z';
            const bool afterSmall = (previous >= 'a' && previous <= 'z') || (previous >= '0' && previous <= '9');
            if (capital && afterSmall && !current.empty()) {
                words.push_back(std::move(current));
                current.clear();
            }
            current.push_back(capital ? static_cast<char>(c - 'A' + 'a') : c);
        }
        previous = c;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Whether a key's last word (or last two) names a secret. "tokens",
// "author" or "authority" name none; "GITHUB_TOKEN", "pgpassword",
// "aws_secret_access_key" and "sessionId" do.
SecretKey namedSecret(const std::vector<std::string>& words) {
    static const std::set<std::string, std::less<>> kWords = {
        "token",   "secret",  "password",   "passwd",     "pwd",       "credential", "credentials",
        "auth",    "session", "apikey",     "accesskey",  "privatekey"};
    static constexpr std::array<std::string_view, 7> kEndings = {"token",  "secret",    "password", "passwd",
                                                                 "apikey", "accesskey", "privatekey"};
    if (words.empty()) return SecretKey::none;
    const std::string& last = words.back();
    if (last == "authorization" || last == "cookie") return SecretKey::line;
    if (kWords.count(last)) return SecretKey::word;
    for (std::string_view ending : kEndings) {
        if (last.size() > ending.size() && last.ends_with(ending)) return SecretKey::word;
    }
    if (words.size() >= 2) {
        const std::string pair = words[words.size() - 2] + last;
        if (pair == "apikey" || pair == "accesskey" || pair == "privatekey") return SecretKey::word;
    }
    return SecretKey::none;
}

SecretKey secretKey(std::string_view key) {
    std::vector<std::string> words = keyWords(key);
    if (SecretKey kind = namedSecret(words); kind != SecretKey::none) return kind;
    // "session_id", "secret_key", "AWS_ACCESS_KEY_ID", "token_value".
    if (words.size() >= 2 && (words.back() == "id" || words.back() == "key" || words.back() == "value")) {
        words.pop_back();
        return namedSecret(words);
    }
    return SecretKey::none;
}

bool isLineEnd(UChar c) { return c == u'\n' || c == u'\r'; }

// An authentication scheme whose credential follows after a space.
bool isScheme(const icu::UnicodeString& word) {
    for (const char* scheme : {"basic", "bearer", "digest", "negotiate", "ntlm"}) {
        if (word.caseCompare(icu::UnicodeString::fromUTF8(scheme), U_FOLD_CASE_DEFAULT) == 0) return true;
    }
    return false;
}

struct Span {
    std::int32_t start;
    std::int32_t end;
};

// The value that begins at `at`: inside its quotes when quoted, else up to
// white space, "," or "&" (to the end of the line for a header, or after an
// authentication scheme). Nothing when there is no value.
std::optional<Span> valueAt(const icu::UnicodeString& text, std::int32_t at, SecretKey kind, bool flag) {
    const std::int32_t n = text.length();
    if (at >= n || isLineEnd(text[at])) return std::nullopt;
    const UChar first = text[at];
    if (first == u'"' || first == u'\'') {
        std::int32_t i = at + 1;
        while (i < n && text[i] != first && !isLineEnd(text[i])) i += (text[i] == u'\\' && i + 1 < n) ? 2 : 1;
        i = std::min(i, n);
        if (i == at + 1) return std::nullopt;
        return Span{at + 1, i};
    }
    if (flag && first == u'-') return std::nullopt;  // the next flag, not a value
    std::int32_t i = at;
    while (i < n && !u_isUWhiteSpace(text[i]) && text[i] != u',' && text[i] != u'&') ++i;
    if (i == at) return std::nullopt;
    if (kind == SecretKey::line || isScheme(text.tempSubStringBetween(at, i))) {
        while (i < n && !isLineEnd(text[i])) ++i;
    }
    return Span{at, i};
}

// Replaces the value after every key that names a secret.
bool redactValues(const icu::RegexPattern& pattern, icu::UnicodeString& text, bool flag) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return false;
    icu::UnicodeString out;
    std::int32_t copied = 0;
    std::int32_t from = 0;
    while (from < text.length() && matcher->find(from, status)) {
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        const std::int32_t keyStart = matcher->start(1, status);
        const std::int32_t keyEnd = matcher->end(1, status);
        if (U_FAILURE(status)) return false;
        std::string key;
        text.tempSubStringBetween(keyStart, keyEnd).toUTF8String(key);
        const SecretKey kind = secretKey(key);
        const std::optional<Span> value = kind == SecretKey::none ? std::nullopt : valueAt(text, end, kind, flag);
        if (!value) {
            from = start + 1;
            continue;
        }
        out.append(text, copied, value->start - copied);
        out.append(icu::UnicodeString::fromUTF8("[redacted]"));
        copied = value->end;
        from = std::max(value->end, start + 1);
    }
    if (U_FAILURE(status)) return false;
    out.append(text, copied, text.length() - copied);
    matcher.reset();
    text = out;
    return true;
}

std::unique_ptr<icu::RegexPattern> compile(const char* pattern, bool& ready) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parse, status));
    if (U_FAILURE(status)) {
        compiled.reset();
        ready = false;
    }
    return compiled;
}

// Compiled once; a compiled pattern may be shared between threads (each
// call makes its own matcher).
struct CredentialPatterns {
    std::array<std::unique_ptr<icu::RegexPattern>, kShapes.size()> shapes;
    std::array<icu::UnicodeString, kShapes.size()> replacements;
    std::unique_ptr<icu::RegexPattern> assignment;
    std::unique_ptr<icu::RegexPattern> flag;
    bool ready = true;

    CredentialPatterns() {
        for (std::size_t i = 0; i < kShapes.size(); ++i) {
            shapes[i] = compile(kShapes[i].pattern, ready);
            replacements[i] = icu::UnicodeString::fromUTF8(kShapes[i].replacement);
        }
        assignment = compile(kAssignment, ready);
        flag = compile(kFlag, ready);
    }
};

const CredentialPatterns& credentialPatterns() {
    static const CredentialPatterns compiled;
    return compiled;
}

// --- Error text ----------------------------------------------------------------

struct Patterns {
    std::array<std::unique_ptr<icu::RegexPattern>, 6> redactions;
    std::unique_ptr<icu::RegexPattern> controls;
    bool ready = true;

    Patterns() {
        for (std::size_t i = 0; i < kPatterns.size(); ++i) redactions[i] = compile(kPatterns[i], ready);
        controls = compile(kControlRuns, ready);
    }
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

bool replaceAll(const icu::RegexPattern& pattern, icu::UnicodeString& text, const icu::UnicodeString& with) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return false;
    icu::UnicodeString replaced = matcher->replaceAll(with, status);
    if (U_FAILURE(status)) return false;
    text = replaced;
    return true;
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

    // Credentials first, then what the six patterns name.
    const auto scanned = redactCredentials(unicode::truncateGraphemes(raw, kScannedGraphemes));
    if (!scanned) return std::nullopt;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(*scanned);
    const icu::UnicodeString redacted = icu::UnicodeString::fromUTF8("[redacted]");
    for (const auto& pattern : compiled.redactions) {
        if (!replaceAll(*pattern, text, redacted)) return std::nullopt;
    }
    if (!replaceAll(*compiled.controls, text, icu::UnicodeString::fromUTF8(" "))) return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return unicode::truncateGraphemes(out, kKeptGraphemes);
}

std::optional<std::string> DesktopPublicDiagnostics::redactCredentials(std::string_view raw) {
    const CredentialPatterns& compiled = credentialPatterns();
    if (!compiled.ready) return std::nullopt;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<std::int32_t>(raw.size())));
    for (std::size_t i = 0; i < compiled.shapes.size(); ++i) {
        if (!replaceAll(*compiled.shapes[i], text, compiled.replacements[i])) return std::nullopt;
    }
    if (!redactValues(*compiled.assignment, text, false) || !redactValues(*compiled.flag, text, true)) {
        return std::nullopt;
    }
    std::string out;
    text.toUTF8String(out);
    return out;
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
