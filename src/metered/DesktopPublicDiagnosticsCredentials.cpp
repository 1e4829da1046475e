// The one credential redactor. Everything that can carry a secret out of the
// application in the clear (the detail of a failed run shown to the page and
// kept in the diagnostics files, the shell output summary the page is shown,
// the diagnostics text the user copies) passes through here.
//
// How it works: each rule marks the secret characters of the text as a span
// (a whole token, the value after a key that names a secret, the password of
// an address, ...); spans that overlap or touch join, and each joined span
// becomes "[redacted]" (a bearer credential alone "Bearer [redacted]"). What
// is around a span stays as it was: key names, separators, quotes, the scheme
// and host of an address.
//
// The rules read a view of the text in which the escapes that writers of JSON
// and similar formats put into text ("\/" for "/", "\u003d" for "=") are
// undone, so that an escaped address or separator hides nothing; the spans
// they find are mapped back onto the text itself.
//
// Cost: every rule is a scan (a key is read back from its separator) or a
// regular expression that does not backtrack far (no nested repetition; a
// repetition is followed by something it cannot match, or may only start
// where a run of its characters begins), so the time grows with the text's
// length and no faster (bench/credential_redaction).
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Unicode.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "metered/RedactionPattern.h"

namespace velmora {

namespace {

// How far past a cut the rules read, so that a secret that begins before the
// cut is recognised as a whole and removed as a whole. Far more than any
// rule needs to recognise what it looks for.
constexpr std::size_t kLookaheadGraphemes = 1024;

// Nesting past which a JSON value is redacted whole rather than walked.
constexpr int kMaxJsonDepth = 512;

struct SecretSpan {
    std::int32_t start;
    std::int32_t end;
    // A bearer credential with its word, written "Bearer [redacted]".
    bool bearer = false;
};

// --- The view the rules read --------------------------------------------------

struct EscapeFreeView {
    icu::UnicodeString text;
    // Where each unit of `text` begins in the original; one more entry, the
    // original's length, at the end. Empty when the text had no escape:
    // then every unit is where it was.
    std::vector<std::int32_t> origin;

    std::int32_t originOf(std::int32_t at) const {
        return origin.empty() ? at : origin[static_cast<std::size_t>(at)];
    }
};

int hexDigit(UChar c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// "\/" reads as "/", and "\uXXXX" of a printable ASCII character other than
// the reverse solidus reads as that character. An escaped reverse solidus
// ("\\") and the other short escapes stay as they are: quoted values are read
// with their escapes (see `valueAt`).
EscapeFreeView escapeFreeView(const icu::UnicodeString& original) {
    EscapeFreeView view;
    if (original.indexOf(u'\\') < 0) {
        view.text = original;
        return view;
    }
    const std::int32_t n = original.length();
    view.origin.reserve(static_cast<std::size_t>(n) + 1);
    std::int32_t i = 0;
    while (i < n) {
        UChar c = original[i];
        std::int32_t width = 1;
        if (c == u'\\' && i + 1 < n) {
            const UChar next = original[i + 1];
            if (next == u'\\') {
                view.text.append(c);
                view.origin.push_back(i);
                view.text.append(next);
                view.origin.push_back(i + 1);
                i += 2;
                continue;
            }
            if (next == u'/') {
                c = u'/';
                width = 2;
            } else if (next == u'u' && i + 6 <= n) {
                int value = 0;
                bool hex = true;
                for (std::int32_t k = i + 2; k < i + 6 && hex; ++k) {
                    const int digit = hexDigit(original[k]);
                    hex = digit >= 0;
                    value = value * 16 + digit;
                }
                if (hex && value >= 0x20 && value <= 0x7E && value != u'\\') {
                    c = static_cast<UChar>(value);
                    width = 6;
                }
            }
        }
        view.text.append(c);
        view.origin.push_back(i);
        i += width;
    }
    view.origin.push_back(n);
    return view;
}

// --- Rules by pattern ---------------------------------------------------------

// A regular expression and the groups that hold the secret: it runs from
// the start of `first` to the end of `last` (0: the whole match).
struct PatternRule {
    const char* pattern;
    std::int32_t first;
    std::int32_t last;
    bool bearer = false;
};

// Each begins with literal text or a separator where it can, so that the
// matcher skips ahead to where one may begin; what must come before that
// is read behind it.
constexpr std::array<PatternRule, 10> kPatternRules = {{
    // A private key block, also one cut off before its end line.
    {R"(-----BEGIN (?:[A-Z0-9]+ ){0,3}PRIVATE KEY(?: BLOCK)?-----[\s\S]*?(?:-----END (?:[A-Z0-9]+ ){0,3}PRIVATE KEY(?: BLOCK)?-----|\z))",
     0, 0},
    // The user information of an address that carries a password.
    {R"(://([^\s/?#@:"<>\\]*:[^\s/?#@"<>\\]*)@)", 1, 1},
    // A bearer credential, with its word in any case.
    {R"((?i)\bBearer\s+[A-Za-z0-9._~+/\-]+=*)", 0, 0, true},
    // The password of "-u user:password" or "--user user:password" (curl).
    {R"((?:-u|--user)(?<![^\s"'(]-u|[^\s"'(]--user)(?:[ \t]+|=)["']?[^\s:"']*:([^\s"']+))", 1, 1},
    // An account id and its token, as a messaging service's examples pair them.
    {R"(\bAC[0-9a-fA-F]{32}:([0-9a-fA-F]{32})\b)", 1, 1},
    // Webhook addresses: the path after the host is the credential.
    {R"(\bhooks\.slack\.com/(?:services|workflows|triggers)/([A-Za-z0-9_+/\-]+))", 1, 1},
    {R"(\bdiscord(?:app)?\.com/api/webhooks/[0-9]+/([A-Za-z0-9_\-]+))", 1, 1},
    // Discord bot tokens: a user id in base64, a time stamp, an HMAC.
    {R"(\.([A-Za-z0-9_\-]{6,7}\.[A-Za-z0-9_\-]{27,40})(?<=\b([MNO][A-Za-z0-9_\-]{23,27})\.[A-Za-z0-9_\-]{6,7}\.[A-Za-z0-9_\-]{27,40}))",
     2, 1},
    // Mailchimp keys (32 hexadecimal digits; the data centre after them stays).
    {R"(-us[0-9]{1,2}\b(?<=\b([0-9a-f]{32})-us[0-9]{1,2}))", 1, 1},
    // Telegram bot tokens (the bot's id before the colon stays).
    {R"(:(AA[A-Za-z0-9_\-]{33})(?<=\b[0-9]{8,10}:AA[A-Za-z0-9_\-]{33}))", 1, 1},
}};

// Tokens known by a vendor's fixed prefix, each at a word boundary. Each is
// its own expression: one pass each over the text costs less than one pass
// of all of them joined, where the matcher can no longer skip ahead to the
// next place a prefix may begin. A repetition of at least n characters is
// written as exactly n and any more: the matcher keeps no state per
// character of those.
constexpr std::array<const char*, 32> kTokenShapes = {
    // JSON web tokens: the base64url of a JSON object opening with a quoted key.
    R"(eyJ[A-Za-z0-9_\-]{10}[A-Za-z0-9_\-]*\.[A-Za-z0-9._\-]+)",
    R"((?:ghp|gho|ghs|ghu|ghr)_[A-Za-z0-9]{20}[A-Za-z0-9]*)",  // GitHub
    R"(github_pat_[A-Za-z0-9_]{20}[A-Za-z0-9_]*)",
    R"(gl(?:pat|dt|ptt|rt|soat)-[A-Za-z0-9_\-]{20}[A-Za-z0-9_\-]*)",  // GitLab
    R"(xox[abposre]-[A-Za-z0-9\-]{10}[A-Za-z0-9\-]*)",                // Slack
    R"(xapp-[0-9]-[A-Za-z0-9\-]{10}[A-Za-z0-9\-]*)",
    R"((?:sk|rk)_(?:live|test)_[A-Za-z0-9]{10}[A-Za-z0-9]*)",  // Stripe
    R"(whsec_[A-Za-z0-9+/=]{20}[A-Za-z0-9+/=]*)",
    R"((?:AKIA|ASIA)[A-Z0-9]{16}\b)",  // AWS key ids
    R"(AIza[A-Za-z0-9_\-]{35})",       // Google
    R"(GOCSPX-[A-Za-z0-9_\-]{20}[A-Za-z0-9_\-]*)",
    R"(ya29\.[A-Za-z0-9_\-]{20}[A-Za-z0-9_\-]*)",
    // Model providers' secret and restricted keys.
    R"((?:sk|rk)-[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*)",
    R"(hf_[A-Za-z0-9]{30}[A-Za-z0-9]*)",  // Hugging Face
    R"(api_org_[A-Za-z0-9]{30}[A-Za-z0-9]*)",
    R"(npm_[A-Za-z0-9]{30}[A-Za-z0-9]*)",  // npm
    R"(pypi-AgE[A-Za-z0-9_\-]{20}[A-Za-z0-9_\-]*)",  // PyPI
    R"(SG\.[A-Za-z0-9_\-]{16,32}\.[A-Za-z0-9_\-]{16,64})",  // SendGrid
    R"(SK[0-9a-fA-F]{32}\b)",                              // Twilio API keys
    R"(shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32})",               // Shopify
    R"(do[por]_v1_[a-f0-9]{64})",                          // DigitalOcean
    R"(dapi[a-f0-9]{32}\b)",                               // Databricks
    R"(lin_api_[A-Za-z0-9]{40})",                          // Linear
    R"(PMAK-[a-f0-9]{24}-[a-f0-9]{34})",                   // Postman
    R"(ATATT3[A-Za-z0-9_\-=]{30}[A-Za-z0-9_\-=]*)",        // Atlassian
    R"(AGE-SECRET-KEY-1[0-9A-Z]{58})",                     // age
    R"(glc_[A-Za-z0-9+/]{32}[A-Za-z0-9+/]*)",              // Grafana
    R"(glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8})",
    R"(sntr[ysu]_[A-Za-z0-9+/=_\-]{30}[A-Za-z0-9+/=_\-]*)",  // Sentry
    R"(NRAK-[A-Z0-9]{27}\b)",                                // New Relic
    R"(dp\.pt\.[A-Za-z0-9]{40}[A-Za-z0-9]*)",                // Doppler
    R"(key-[0-9a-f]{32}\b)",                                 // Mailgun
};


// --- Keys that name a secret ----------------------------------------------------

// A command-line flag: "--key value" or "--key=value".
constexpr const char* kFlag = R"(--(?<![^\s"'(]--)([A-Za-z][A-Za-z0-9_.\-]*)(?:=|[ \t]+))";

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
// "aws_secret_access_key", "AccountKey", "SharedAccessKey", "sig" (of a
// shared access signature) and "sessionId" do.
SecretKey namedSecret(const std::vector<std::string>& words) {
    static const std::set<std::string, std::less<>> kWords = {
        "token",  "secret",  "password",  "passwd",    "pwd",        "credential", "credentials",
        "auth",   "session", "apikey",    "accesskey", "privatekey", "accountkey", "sig"};
    static constexpr std::array<std::string_view, 8> kEndings = {"token",  "secret",    "password",   "passwd",
                                                                 "apikey", "accesskey", "privatekey", "accountkey"};
    static constexpr std::array<std::string_view, 4> kPairs = {"apikey", "accesskey", "privatekey", "accountkey"};
    if (words.empty()) return SecretKey::none;
    const std::string& last = words.back();
    if (last == "authorization" || last == "cookie") return SecretKey::line;
    if (kWords.count(last)) return SecretKey::word;
    for (std::string_view ending : kEndings) {
        if (last.size() > ending.size() && last.ends_with(ending)) return SecretKey::word;
    }
    if (words.size() >= 2) {
        const std::string pair = words[words.size() - 2] + last;
        if (std::find(kPairs.begin(), kPairs.end(), pair) != kPairs.end()) return SecretKey::word;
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

// The value that begins at `at`: inside its quotes when quoted (also in
// escaped quotes, JSON text inside a JSON string), else up to white space,
// ",", "&", ";" or a quote (to the end of the line for a header, or after an
// authentication scheme). Nothing when there is no value.
std::optional<SecretSpan> valueAt(const icu::UnicodeString& text, std::int32_t at, SecretKey kind, bool flag) {
    const std::int32_t n = text.length();
    if (at >= n || isLineEnd(text[at])) return std::nullopt;
    const UChar first = text[at];
    const bool escapedQuote = first == u'\\' && at + 1 < n && (text[at + 1] == u'"' || text[at + 1] == u'\'');
    if (first == u'"' || first == u'\'' || escapedQuote) {
        const UChar quote = escapedQuote ? text[at + 1] : first;
        const std::int32_t begin = at + (escapedQuote ? 2 : 1);
        std::int32_t i = begin;
        while (i < n && !isLineEnd(text[i]) && text[i] != quote) {
            if (text[i] == u'\\' && i + 1 < n) {
                if (escapedQuote && text[i + 1] == quote) break;  // the closing escaped quote
                i += 2;
            } else {
                ++i;
            }
        }
        i = std::min(i, n);
        if (i == begin) return std::nullopt;
        return SecretSpan{begin, i};
    }
    if (flag && first == u'-') return std::nullopt;  // the next flag, not a value
    // A quote (also an escaped one) ends the JSON string the value sits in.
    const auto ends = [&](std::int32_t k) {
        const UChar c = text[k];
        return u_isUWhiteSpace(c) || c == u',' || c == u'&' || c == u';' || c == u'"' ||
               (c == u'\\' && k + 1 < n && text[k + 1] == u'"');
    };
    std::int32_t i = at;
    while (i < n && !ends(i)) ++i;
    if (i == at) return std::nullopt;
    if (kind == SecretKey::line || isScheme(text.tempSubStringBetween(at, i))) {
        while (i < n && !isLineEnd(text[i])) ++i;
    }
    return SecretSpan{at, i};
}

bool isAsciiLetter(UChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool isKeyCharacter(UChar c) {
    return isAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' || c == u'-';
}

// The word of a key that ends at `end`: the whole run of key characters
// before it, which must begin with a letter.
std::optional<SecretSpan> keyWordEndingAt(const icu::UnicodeString& text, std::int32_t end) {
    std::int32_t start = end;
    while (start > 0 && isKeyCharacter(text[start - 1])) --start;
    if (start == end || !isAsciiLetter(text[start])) return std::nullopt;
    return SecretSpan{start, end};
}

// The value after every key that names a secret, in assignments, JSON
// members, HTTP headers, query and connection strings: a key of one or two
// words ("api key", "client secret"), possibly quoted (also as an escaped
// quote inside JSON text), then ":" or "=" with white space around it. Read
// from each separator back to its key, so that only separators start work.
void findAssignedValues(const icu::UnicodeString& text, std::vector<SecretSpan>& spans) {
    const std::int32_t n = text.length();
    std::int32_t valueEnd = 0;  // a separator inside the last value found starts nothing
    for (std::int32_t at = 0; at < n; ++at) {
        if ((text[at] != u':' && text[at] != u'=') || at < valueEnd) continue;
        std::int32_t keyEnd = at;
        while (keyEnd > 0 && u_isUWhiteSpace(text[keyEnd - 1])) --keyEnd;
        if (keyEnd > 0 && (text[keyEnd - 1] == u'"' || text[keyEnd - 1] == u'\'')) {
            --keyEnd;
            if (keyEnd > 0 && text[keyEnd - 1] == u'\\') --keyEnd;
        }
        auto key = keyWordEndingAt(text, keyEnd);
        if (!key) continue;
        if (key->start >= 2 && text[key->start - 1] == u' ') {
            if (auto first = keyWordEndingAt(text, key->start - 1)) key->start = first->start;
        }
        std::string name;
        text.tempSubStringBetween(key->start, key->end).toUTF8String(name);
        const SecretKey kind = secretKey(name);
        if (kind == SecretKey::none) continue;
        std::int32_t valueStart = at + 1;
        while (valueStart < n && u_isUWhiteSpace(text[valueStart])) ++valueStart;
        if (auto value = valueAt(text, valueStart, kind, false)) {
            spans.push_back(*value);
            valueEnd = value->end;
        }
    }
}

// The value after every flag that names a secret.
bool findFlagValues(const icu::RegexPattern& pattern, const icu::UnicodeString& text, std::vector<SecretSpan>& spans) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return false;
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
        const std::optional<SecretSpan> value = kind == SecretKey::none ? std::nullopt : valueAt(text, end, kind, true);
        if (!value) {
            from = start + 1;
            continue;
        }
        spans.push_back(*value);
        from = std::max(value->end, start + 1);
    }
    return U_SUCCESS(status);
}

// The secret of every match of a pattern rule.
bool findMatches(const icu::RegexPattern& pattern, std::int32_t first, std::int32_t last, bool bearer,
                 const icu::UnicodeString& text, std::vector<SecretSpan>& spans) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return false;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t start = matcher->start(first, status);
        const std::int32_t end = matcher->end(last, status);
        if (U_FAILURE(status)) return false;
        if (start >= 0 && end > start) spans.push_back({start, end, bearer});
    }
    return U_SUCCESS(status);
}

// --- .netrc entries ---------------------------------------------------------------

// The password (and account) values of ".netrc" entries: "machine <host>" or
// "default", then keyword and value pairs ("login", "password", "account",
// "port"). An entry counts only when it names a login, so prose about a
// machine and its password is left alone.
void findNetrcPasswords(const icu::UnicodeString& text, std::vector<SecretSpan>& spans) {
    const std::int32_t n = text.length();
    std::int32_t i = 0;
    const auto nextToken = [&]() -> std::optional<SecretSpan> {
        while (i < n && u_isUWhiteSpace(text[i])) ++i;
        if (i >= n) return std::nullopt;
        const std::int32_t start = i;
        while (i < n && !u_isUWhiteSpace(text[i])) ++i;
        return SecretSpan{start, i};
    };
    const auto is = [&](const SecretSpan& token, std::u16string_view word) {
        if (token.end - token.start != static_cast<std::int32_t>(word.size())) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (text[token.start + static_cast<std::int32_t>(k)] != word[k]) return false;
        }
        return true;
    };
    bool inEntry = false;
    bool hasLogin = false;
    std::vector<SecretSpan> pending;
    const auto closeEntry = [&] {
        if (inEntry && hasLogin) spans.insert(spans.end(), pending.begin(), pending.end());
        inEntry = false;
        hasLogin = false;
        pending.clear();
    };
    while (auto token = nextToken()) {
        if (is(*token, u"machine") || is(*token, u"default")) {
            closeEntry();
            inEntry = true;
            if (is(*token, u"machine") && !nextToken()) break;  // its host
            continue;
        }
        const bool password = is(*token, u"password") || is(*token, u"account");
        if (inEntry && (password || is(*token, u"login") || is(*token, u"port"))) {
            auto value = nextToken();
            if (!value) break;
            if (is(*token, u"login")) hasLogin = true;
            if (password) pending.push_back(*value);
            continue;
        }
        closeEntry();
    }
    closeEntry();
}

// --- Putting it together -------------------------------------------------------

// Compiled once; a compiled pattern may be shared between threads (each
// call makes its own matcher).
struct CredentialRules {
    std::array<std::unique_ptr<icu::RegexPattern>, kPatternRules.size()> patterns;
    std::array<std::unique_ptr<icu::RegexPattern>, kTokenShapes.size()> tokenShapes;
    std::unique_ptr<icu::RegexPattern> flag;
    bool ready = true;

    CredentialRules() {
        for (std::size_t i = 0; i < kPatternRules.size(); ++i) {
            patterns[i] = redaction_pattern::compile(kPatternRules[i].pattern, ready);
        }
        for (std::size_t i = 0; i < kTokenShapes.size(); ++i) {
            tokenShapes[i] = redaction_pattern::compile(std::string(R"(\b(?:)") + kTokenShapes[i] + ")", ready);
        }
        flag = redaction_pattern::compile(kFlag, ready);
    }
};

const CredentialRules& credentialRules() {
    static const CredentialRules compiled;
    return compiled;
}

// The secret spans of `original`, in its own positions, sorted and joined.
std::optional<std::vector<SecretSpan>> secretSpans(const icu::UnicodeString& original) {
    const CredentialRules& rules = credentialRules();
    if (!rules.ready) return std::nullopt;
    const EscapeFreeView view = escapeFreeView(original);
    std::vector<SecretSpan> spans;
    for (std::size_t i = 0; i < kPatternRules.size(); ++i) {
        const PatternRule& rule = kPatternRules[i];
        if (!findMatches(*rules.patterns[i], rule.first, rule.last, rule.bearer, view.text, spans)) return std::nullopt;
    }
    for (const auto& shape : rules.tokenShapes) {
        if (!findMatches(*shape, 0, 0, false, view.text, spans)) return std::nullopt;
    }
    if (!findFlagValues(*rules.flag, view.text, spans)) return std::nullopt;
    findAssignedValues(view.text, spans);
    findNetrcPasswords(view.text, spans);

    for (SecretSpan& span : spans) {
        span.start = view.originOf(span.start);
        span.end = view.originOf(span.end);
    }
    // By start, the longer first (of two alike, the plain one): a span inside
    // another joins it unseen.
    std::sort(spans.begin(), spans.end(), [](const SecretSpan& a, const SecretSpan& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.end != b.end ? a.end > b.end : a.bearer < b.bearer;
    });
    std::vector<SecretSpan> joined;
    for (const SecretSpan& span : spans) {
        if (!joined.empty() && span.start <= joined.back().end) {
            if (span.end > joined.back().end) {
                joined.back().end = span.end;
                joined.back().bearer = false;  // two that overlap are written plainly
            }
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

// `text` up to `cut` (UTF-16 units) with every span that begins before the
// cut replaced whole.
std::string withSpansRedacted(const icu::UnicodeString& text, const std::vector<SecretSpan>& spans, std::int32_t cut) {
    static const icu::UnicodeString kRedacted = icu::UnicodeString::fromUTF8("[redacted]");
    static const icu::UnicodeString kBearerRedacted = icu::UnicodeString::fromUTF8("Bearer [redacted]");
    icu::UnicodeString out;
    std::int32_t copied = 0;
    for (const SecretSpan& span : spans) {
        if (span.start >= cut) break;
        out.append(text, copied, span.start - copied);
        out.append(span.bearer ? kBearerRedacted : kRedacted);
        copied = span.end;
        if (copied >= cut) break;
    }
    if (copied < cut) out.append(text, copied, cut - copied);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

std::optional<std::string> redactedPrefix(std::string_view raw, std::optional<std::size_t> keepGraphemes) {
    const auto utf16 = [](std::string_view utf8) {
        return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    };
    icu::UnicodeString text;
    std::int32_t cut = 0;
    if (keepGraphemes) {
        // The rules read on past the cut.
        const std::string read = unicode::truncateGraphemes(raw, *keepGraphemes + kLookaheadGraphemes);
        text = utf16(read);
        cut = utf16(unicode::truncateGraphemes(read, *keepGraphemes)).length();
    } else {
        text = utf16(raw);
        cut = text.length();
    }
    const auto spans = secretSpans(text);
    if (!spans) return std::nullopt;
    return withSpansRedacted(text, *spans, cut);
}

std::optional<Json> redactedValue(const Json& value, bool secret, int depth) {
    static const Json kRedacted = "[redacted]";
    if (depth > kMaxJsonDepth) return kRedacted;
    if (value.is_string()) {
        if (secret) return kRedacted;
        auto redacted = redactedPrefix(value.get_ref<const std::string&>(), std::nullopt);
        if (!redacted) return std::nullopt;
        return Json(std::move(*redacted));
    }
    if (value.is_number()) return secret ? kRedacted : value;
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) {
            auto redacted = redactedValue(element, secret, depth + 1);
            if (!redacted) return std::nullopt;
            out.push_back(std::move(*redacted));
        }
        return out;
    }
    if (value.is_object()) {
        const auto& members = value.get_ref<const Json::object_t&>();
        Json out = json::objectWithRoom(members.size());
        auto& kept = out.get_ref<Json::object_t&>();
        for (const auto& [key, member] : members) {
            auto redacted = redactedValue(member, secret || secretKey(key) != SecretKey::none, depth + 1);
            if (!redacted) return std::nullopt;
            kept.emplace_back(key, std::move(*redacted));
        }
        return out;
    }
    return value;
}

}  // namespace

std::optional<std::string> DesktopPublicDiagnostics::redactCredentials(std::string_view text) {
    return redactedPrefix(text, std::nullopt);
}

std::optional<std::string> DesktopPublicDiagnostics::redactCredentials(std::string_view text,
                                                                       std::size_t keepGraphemes) {
    return redactedPrefix(text, keepGraphemes);
}

std::optional<Json> DesktopPublicDiagnostics::redactCredentialsIn(const Json& value) {
    return redactedValue(value, false, 0);
}

}  // namespace velmora
