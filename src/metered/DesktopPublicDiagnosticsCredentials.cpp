// The one credential redactor. Everything that can carry a secret out of the
// application in the clear (the detail of a failed run shown to the page and
// kept in the diagnostics files, the shell output summary the page is shown,
// the diagnostics text the user copies) passes through here.
//
// How it works: each rule marks the secret bytes of the text as a span (a
// whole token, the value after a key that names a secret, the password of an
// address, ...); spans that overlap or touch join, and each joined span
// becomes "[redacted]" (a bearer credential alone "Bearer [redacted]"). What
// is around a span stays as it was: key names, separators, quotes, the scheme
// and host of an address.
//
// The rules are of three kinds:
//  - the table `kRules`: regular expressions, each with the keywords one of
//    which must occur in the text for the rule to run at all, and what of a
//    match is the secret (the match, its first group, or the value after it);
//    forms that are regular languages live here (vendors' tokens, tools'
//    password options, SQL, protocol commands, connection strings,
//    Dockerfile's ENV, cookie files);
//  - the recogniser of a value after a name (`findAssignedValues`): the
//    value after every name that names a secret, after any operator of
//    `kOperators`, in JSON, YAML, TOML and markup, in subscripts, calls and
//    name/value pairs, quoted in any way or on the lines below; the names are
//    judged by the word lists below, the value read by `valueAt`;
//  - the ".netrc" scanner.
// Values that cannot be secrets (Booleans, a few enumerations, the absolute
// path of a working-directory variable) and names of identifiers
// (`kReadableNames`) stay readable.
//
// Escapes: the rules read the text itself and then, level by level, the text
// with one more level of JSON backslash escapes and URL percent escapes undone
// (at most `kMaxDecodedLevels`; a percent escape encoded again and again is
// undone whole in one level), so that a secret in JSON that was escaped
// twice or in a URL-encoded form body is found; the spans found in a decoded
// text are mapped back onto the text itself.
//
// Cost: the regular expressions run on RE2, whose matching time is linear in
// the text's length for every pattern and every text; the scanners read each
// byte a bounded number of times. So the cost grows with the text's length and
// no faster, whatever the text (bench/credential_redaction).
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Unicode.h"
#include "metered/CredentialRuleData.h"
#include "metered/CredentialTokenShape.h"
#include "metered/DesktopPublicDiagnostics.h"

namespace velmora {

namespace {

// How far past a cut the rules read, so that a secret that begins before the
// cut is recognised as a whole and removed as a whole. Far more than any
// rule needs to recognise what it looks for.
constexpr std::size_t kLookaheadGraphemes = 1024;

// Nesting past which a JSON value is redacted whole rather than walked.
constexpr int kMaxJsonDepth = 512;

// Levels of escaping undone beyond the text as it is.
constexpr int kMaxDecodedLevels = 4;

struct SecretSpan {
    std::size_t start;
    std::size_t end;
    // A bearer credential with its word, written "Bearer [redacted]".
    bool bearer = false;
};

// --- The texts the rules read ---------------------------------------------------

// A text with escapes undone.
struct View {
    std::string text;
    // Where each byte of `text` comes from in the original; one more entry,
    // the original's length, at the end.
    std::vector<std::uint32_t> origin;
};

// Where byte `at` of a text comes from in the original (`origin` of its
// view, or none for the original itself).
std::size_t originOf(const std::vector<std::uint32_t>* origin, std::size_t at) {
    return origin ? (*origin)[at] : at;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What a backslash escape's letter stands for; 0 when it is no escape this
// reads ("\u" is read apart).
char escaped(char letter) {
    switch (letter) {
        case '"':
        case '\'':
        case '\\':
        case '/':
            return letter;
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

void appendUtf8(char32_t scalar, std::string& out) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// `in` (whose bytes come from `inOrigin`, see `originOf`) with one level of
// escapes undone, into `out` (whose buffers are reused): the backslash
// escapes of JSON (and of quoted shell and script text: "\'"), "\uXXXX" of a
// character outside the surrogates, and "%XX" of URL encoding. False when
// `in` has none. A "+" of a form body stays: undone, it would split a value
// that holds one.
bool undoOneLevel(std::string_view in, const std::vector<std::uint32_t>* inOrigin, View& out) {
    if (in.find_first_of("\\%") == std::string_view::npos) return false;
    const std::size_t n = in.size();
    out.text.clear();
    out.origin.clear();
    out.text.reserve(n);
    out.origin.reserve(n + 1);
    bool changed = false;
    std::size_t i = 0;
    while (i < n) {
        std::size_t width = 1;
        if (in[i] == '\\' && i + 1 < n) {
            if (const char plain = escaped(in[i + 1])) {
                out.text.push_back(plain);
                width = 2;
            } else if (in[i + 1] == 'u' && i + 6 <= n) {
                char32_t value = 0;
                bool hex = true;
                for (std::size_t k = i + 2; k < i + 6 && hex; ++k) {
                    const int digit = hexDigit(in[k]);
                    hex = digit >= 0;
                    value = value * 16 + static_cast<char32_t>(digit);
                }
                if (hex && (value < 0xD800 || value > 0xDFFF)) {
                    appendUtf8(value, out.text);
                    width = 6;
                }
            }
        } else if (in[i] == '%' && i + 2 < n && hexDigit(in[i + 1]) >= 0 && hexDigit(in[i + 2]) >= 0) {
            // A percent sign that was itself encoded ("%2541" for "A") is
            // undone through all its levels at once: a URL encoded many
            // times over costs one level, not one per encoding.
            char decoded = static_cast<char>(hexDigit(in[i + 1]) * 16 + hexDigit(in[i + 2]));
            width = 3;
            while (decoded == '%' && i + width + 1 < n && hexDigit(in[i + width]) >= 0 &&
                   hexDigit(in[i + width + 1]) >= 0) {
                decoded = static_cast<char>(hexDigit(in[i + width]) * 16 + hexDigit(in[i + width + 1]));
                width += 2;
            }
            out.text.push_back(decoded);
        }
        if (width == 1) out.text.push_back(in[i]);
        changed = changed || width > 1;
        const auto source = static_cast<std::uint32_t>(originOf(inOrigin, i));
        while (out.origin.size() < out.text.size()) out.origin.push_back(source);
        i += width;
    }
    if (!changed) return false;
    out.origin.push_back(static_cast<std::uint32_t>(originOf(inOrigin, n)));
    return true;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// --- Names that say a value is a secret ----------------------------------------

// A name's last word (lower case) that names a secret. The cookie names of
// common session stores ("sessionid", "connect.sid", "_gh_sess", "PHPSESSID",
// "ASP.NET_SessionId", "laravel_session") end in one of these or in one of
// the endings below.
constexpr std::array<std::string_view, 20> kSecretWords = {
    "token", "secret",    "password", "passwd", "pwd",        "passphrase", "credential",
    "credentials", "auth", "session", "sess",   "sessid",     "sid",        "apikey",
    "accesskey",   "privatekey", "accountkey", "secretkey", "sig", "signature"};
// The same, accepted only after another word ("DB_PASS", "smtp.pw"): alone,
// "pass: 3" counts tests.
constexpr std::array<std::string_view, 2> kSecretWordsAfterAnother = {"pass", "pw"};
// Last words whose value runs to the end of the line (headers whose values
// hold several words).
constexpr std::array<std::string_view, 3> kLineWords = {"authorization", "cookie", "cookies"};
// Endings of a last word that name a secret ("pgpassword", "clientsecret",
// "jsessionid", "storepass").
constexpr std::array<std::string_view, 14> kSecretEndings = {
    "token",      "secret",     "password",  "passwd",    "apikey", "accesskey", "privatekey",
    "accountkey", "secretkey",  "sessionid", "sessid",    "passphrase", "storepass", "keypass"};
// Two last words that together name a secret ("api key", "client key",
// "Ocp-Apim-Subscription-Key", "passWord", "pass_phrase").
constexpr std::array<std::string_view, 12> kSecretPairs = {
    "apikey",     "accesskey",  "privatekey",    "accountkey", "secretkey",       "clientkey",
    "signingkey", "encryptionkey", "masterkey",  "subscriptionkey", "password", "passphrase"};
// Last words read past: "session_id", "secret_key", "token_value",
// kubeconfig's "client-key-data".
constexpr std::array<std::string_view, 4> kTrailingWords = {"id", "key", "value", "data"};
// Names (their words joined by "_") whose values are identifiers though
// their last words name a secret: a database's system id, a desktop
// session's number and name, a terminal session's id.
constexpr std::array<std::string_view, 4> kReadableNames = {"oracle_sid", "xdg_session_id", "desktop_session",
                                                            "term_session_id"};

// What a key's value is redacted up to: its first word, or the rest of the
// line.
enum class SecretKey { none, word, line };

template <std::size_t N>
bool among(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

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
            const bool afterSmall = (previous >= 'a' && previous <= 'z') || isAsciiDigit(previous);
            if (capital && afterSmall && !current.empty()) {
                words.push_back(std::move(current));
                current.clear();
            }
            current.push_back(lowerAscii(c));
        }
        previous = c;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Whether a name's last word (or last two) names a secret. "tokens",
// "author", "authority" or "tokenCount" name none.
SecretKey namedSecret(const std::vector<std::string>& words) {
    if (words.empty()) return SecretKey::none;
    const std::string& last = words.back();
    if (among(last, kLineWords)) return SecretKey::line;
    if (among(last, kSecretWords)) return SecretKey::word;
    if (words.size() >= 2 && among(last, kSecretWordsAfterAnother)) return SecretKey::word;
    for (std::string_view ending : kSecretEndings) {
        if (last.ends_with(ending)) return SecretKey::word;
    }
    if (words.size() >= 2 && among(words[words.size() - 2] + last, kSecretPairs)) return SecretKey::word;
    return SecretKey::none;
}

// Whether a name may name a secret at all: every name the lists above accept
// holds one of these (a cheap test before the name is split into words).
bool mayNameSecret(std::string_view key) {
    static constexpr std::array<std::string_view, 11> kParts = {"tok", "sec", "pas", "pw",  "cred", "auth",
                                                                "ses", "sid", "key", "sig", "cook"};
    const std::string lower = lowerAscii(key);
    return std::any_of(kParts.begin(), kParts.end(),
                       [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

bool readableName(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) joined += (joined.empty() ? "" : "_") + word;
    return among(joined, kReadableNames);
}

SecretKey secretKey(std::string_view key) {
    if (!mayNameSecret(key)) return SecretKey::none;
    std::vector<std::string> words = keyWords(key);
    if (readableName(words)) return SecretKey::none;
    if (SecretKey kind = namedSecret(words); kind != SecretKey::none) return kind;
    // "session_id", "AWS_ACCESS_KEY_ID", "client-key-data".
    while (words.size() >= 2 && among(words.back(), kTrailingWords)) {
        words.pop_back();
        if (SecretKey kind = namedSecret(words); kind != SecretKey::none) return kind;
    }
    return SecretKey::none;
}

// --- Values that cannot be secrets ----------------------------------------------

// Values kept whatever their key: Booleans and absent values.
constexpr std::array<std::string_view, 6> kPlainValues = {"true", "false", "null", "none", "nil", "undefined"};
// Values kept after a key with these last words: the credentials mode of a
// fetch request.
constexpr std::array<std::string_view, 2> kEnumeratedKeys = {"credentials", "credential"};
constexpr std::array<std::string_view, 3> kEnumeratedValues = {"include", "same-origin", "omit"};
// Keys whose value is a working folder: an absolute path stays.
constexpr std::array<std::string_view, 2> kFolderKeys = {"pwd", "oldpwd"};

bool cannotBeSecret(std::string_view key, std::string_view value) {
    if (value.empty()) return true;
    const std::vector<std::string> words = keyWords(key);
    if (words.size() == 1 && among(words.front(), kFolderKeys) && value.front() == '/') return true;
    // Every plain and enumerated value is short: a long one is not lowered.
    if (value.size() > 16) return false;
    const std::string lower = lowerAscii(value);
    if (among(lower, kPlainValues)) return true;
    return !words.empty() && among(words.back(), kEnumeratedKeys) && among(lower, kEnumeratedValues);
}

// --- Values after a name -------------------------------------------------------------

// An authentication scheme whose credential follows after a space.
bool isScheme(std::string_view word) {
    const std::string lower = lowerAscii(word);
    for (std::string_view scheme : {"basic", "bearer", "digest", "negotiate", "ntlm", "token"}) {
        if (lower == scheme) return true;
    }
    return false;
}

// The quotes a value or a name may stand in.
constexpr std::string_view kQuotes = "\"'`";
// What ends a value that is not quoted (and a quote escaped as in JSON text,
// "\\\"": the end of the JSON string the value sits in).
constexpr std::string_view kValueEnds = " \t\n\r\f\v,&;\"";

bool isQuote(char c) { return kQuotes.find(c) != std::string_view::npos; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Where the line that holds `at` ends (its line feed or carriage return, or
// the end of the text).
std::size_t lineEndFrom(std::string_view text, std::size_t at) {
    while (at < text.size() && !isLineEnd(text[at])) ++at;
    return at;
}

// The start of the line after the line end at `at`.
std::size_t afterLineEnd(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
    return at;
}

// The column of `at` in its line.
std::size_t columnOf(std::string_view text, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && !isLineEnd(text[start - 1])) --start;
    return at - start;
}

// Whether the name at `at` begins its line's content (after the indentation,
// a list item's "- " and a quote): only then is it a YAML key whose value may
// be written below it ("if not password:" in code is none).
bool beginsItsLine(std::string_view text, std::size_t at) {
    if (at > 0 && isQuote(text[at - 1])) --at;
    while (at > 0 && isBlank(text[at - 1])) --at;
    if (at >= 2 && text[at - 1] == ' ' && text[at - 2] == '-') at -= 2;
    while (at > 0 && isBlank(text[at - 1])) --at;
    return at == 0 || isLineEnd(text[at - 1]);
}

std::size_t indentAt(std::string_view text, std::size_t lineStart) {
    std::size_t i = lineStart;
    while (i < text.size() && isBlank(text[i])) ++i;
    return i - lineStart;
}

bool isKeyCharacter(char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '.' || c == '-'; }

// Whether the line content at `at` begins a member of its own ("name:",
// "name =", "- item") or a comment, rather than continuing a value.
bool beginsMember(std::string_view text, std::size_t at) {
    const std::size_t n = text.size();
    if (text[at] == '#') return true;
    if (text[at] == '-' && (at + 1 == n || isAsciiSpace(text[at + 1]))) return true;
    std::size_t i = at;
    if (isQuote(text[i])) ++i;
    const std::size_t name = i;
    while (i < n && isKeyCharacter(text[i])) ++i;
    if (i == name) return false;
    if (i < n && isQuote(text[i])) ++i;
    while (i < n && isBlank(text[i])) ++i;
    return i < n && (text[i] == ':' || text[i] == '=');
}

// A value found after a name: where it is, and whether it is one that cannot
// be a secret (then it is kept, but read past all the same, so that what it
// holds starts no further reading).
struct FoundValue {
    std::size_t start;
    std::size_t end;
    bool readable = false;
};

// Where and how a value may be written.
struct ValueForm {
    // After a command-line option: a value never begins with "-".
    bool flag = false;
    // Only a quoted literal counts: after a comparison, after SQL's bare
    // PASSWORD, after "=>" with a bare name (an arrow function's parameter).
    bool literalOnly = false;
    // Where the name begins when the value may also be written below it, on
    // lines indented deeper than the name (YAML: a plain value on the next
    // lines, a block scalar after "|" or ">"). None: a value ends with its
    // line.
    std::optional<std::size_t> nameStart;
    // No value longer than this (bytes).
    std::size_t limit = std::string_view::npos;
    // A name is read, not a value: one word, even after an authentication
    // scheme's name ({"name": "token", ...}).
    bool name = false;
};

FoundValue judged(std::string_view text, std::size_t start, std::size_t end, std::string_view key) {
    return FoundValue{start, end, cannotBeSecret(key, text.substr(start, end - start))};
}

// The lines below the one that ends at `at` that are indented deeper than
// `column`, from the first; the first must not be blank. `member`: a line
// that begins a member (or a list item, or a comment) ends them.
std::optional<FoundValue> deeperLines(std::string_view text, std::size_t at, std::size_t column, bool blankLines,
                                      bool members) {
    const std::size_t n = text.size();
    std::optional<std::size_t> start;
    std::size_t end = 0;
    std::size_t line = afterLineEnd(text, at);
    while (line < n) {
        const std::size_t content = line + indentAt(text, line);
        const bool blank = content >= n || isLineEnd(text[content]);
        if (blank) {
            if (!start || !blankLines) break;
        } else {
            if (content - line <= column || (members && beginsMember(text, content))) break;
            if (!start) start = content;
            end = lineEndFrom(text, content);
            while (end > content && isBlank(text[end - 1])) --end;
        }
        const std::size_t next = afterLineEnd(text, lineEndFrom(text, content));
        if (next == line) break;
        line = next;
    }
    if (!start || end <= *start) return std::nullopt;
    return FoundValue{*start, end};
}

// A block scalar whose indicator ("|", ">-", "|2+", ...) is at `at`: the
// lines after it indented deeper than the name.
std::optional<FoundValue> blockScalar(std::string_view text, std::size_t at, std::size_t column) {
    std::size_t i = at + 1;
    while (i < text.size() && (text[i] == '-' || text[i] == '+' || isAsciiDigit(text[i]))) ++i;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && text[i] == '#') i = lineEndFrom(text, i);
    if (i < text.size() && !isLineEnd(text[i])) return std::nullopt;
    return deeperLines(text, i, column, true, false);
}

// A here-document whose "<<" is at `at` ("<<EOF", "<<-EOF", "<<~EOS",
// "<<'EOF'"): the lines up to the one that holds only its delimiter (or to
// the end of the text).
std::optional<FoundValue> hereDocument(std::string_view text, std::size_t at) {
    const std::size_t n = text.size();
    std::size_t i = at + 2;
    if (i < n && (text[i] == '-' || text[i] == '~')) ++i;
    const char quote = i < n && (text[i] == '"' || text[i] == '\'') ? text[i] : 0;
    if (quote) ++i;
    const std::size_t word = i;
    if (i >= n || !(isAsciiLetter(text[i]) || text[i] == '_')) return std::nullopt;
    while (i < n && (isAsciiLetter(text[i]) || isAsciiDigit(text[i]) || text[i] == '_')) ++i;
    const std::string_view delimiter = text.substr(word, i - word);
    if (quote && (i >= n || text[i++] != quote)) return std::nullopt;
    while (i < n && isBlank(text[i])) ++i;
    if (i < n && !isLineEnd(text[i])) return std::nullopt;
    const std::size_t start = afterLineEnd(text, i);
    std::size_t end = start;
    std::size_t line = start;
    while (line < n) {
        const std::size_t content = line + indentAt(text, line);
        const std::size_t lineEnd = lineEndFrom(text, content);
        std::size_t trimmed = lineEnd;
        while (trimmed > content && isBlank(text[trimmed - 1])) --trimmed;
        if (text.substr(content, trimmed - content) == delimiter) break;
        end = lineEnd;
        line = afterLineEnd(text, lineEnd);
        if (lineEnd >= n) break;
    }
    if (line >= n) end = n;
    if (end <= start) return std::nullopt;
    return FoundValue{start, end};
}

// Whether `word` is made of operator characters only: never a value (the
// rest of an operator this did not know).
bool onlyOperators(std::string_view word) {
    return std::all_of(word.begin(), word.end(),
                       [](char c) { return std::string_view("=:<>!?+|&~-").find(c) != std::string_view::npos; });
}

// The value after a name, from `at` (blanks skipped): inside its quotes when
// quoted (also in escaped quotes, JSON text inside a JSON string; also in
// triple quotes, over lines; also after a string prefix: r"...", b'...',
// @"..."), a here-document, a block scalar or a value on the lines below
// (`form`), else up to white space, ",", "&", ";" or a quote (to the end of
// the line for a header, or after an authentication scheme). Nothing when
// there is no value.
std::optional<FoundValue> valueAt(std::string_view text, std::size_t at, std::string_view key, SecretKey kind,
                                  const ValueForm& form) {
    const std::size_t n = text.size();
    while (at < n && isBlank(text[at])) ++at;
    if (at >= n || isLineEnd(text[at])) {
        if (!form.nameStart || form.literalOnly) return std::nullopt;
        return deeperLines(text, at, columnOf(text, *form.nameStart), false, true);
    }
    if (!form.literalOnly) {
        if (form.nameStart && (text[at] == '|' || text[at] == '>')) {
            if (auto block = blockScalar(text, at, columnOf(text, *form.nameStart))) return block;
        }
        if (text.substr(at).starts_with("<<")) {
            if (auto document = hereDocument(text, at)) return document;
        }
    }
    // A string prefix before a quote.
    std::size_t quoteAt = at;
    for (std::size_t p = at; p < n && p - at < 2 && std::string_view("rRbBuUfF@$").find(text[p]) != std::string_view::npos;
         ++p) {
        if (p + 1 < n && isQuote(text[p + 1])) quoteAt = p + 1;
    }
    // Triple quotes, over lines.
    if (quoteAt + 2 < n && (text[quoteAt] == '"' || text[quoteAt] == '\'') && text[quoteAt + 1] == text[quoteAt] &&
        text[quoteAt + 2] == text[quoteAt]) {
        const std::size_t begin = quoteAt + 3;
        const std::size_t close = text.find(text.substr(quoteAt, 3), begin);
        const std::size_t end = close == std::string_view::npos ? n : close;
        if (end == begin) return std::nullopt;
        return judged(text, begin, end, key);
    }
    // A quote after any number of backslashes (JSON text escaped once or more).
    while (quoteAt < n && text[quoteAt] == '\\') ++quoteAt;
    if (quoteAt < n && isQuote(text[quoteAt])) {
        const char quote = text[quoteAt];
        const std::size_t slashes = quoteAt - at;
        const std::size_t begin = quoteAt + 1;
        std::size_t i = begin;
        while (i < n && !isLineEnd(text[i]) && text[i] != quote) {
            if (i - begin > form.limit) return std::nullopt;
            if (text[i] == '\\' && i + 1 < n) {
                // The closing quote, escaped as the opening one was.
                std::size_t run = i;
                while (run < n && text[run] == '\\') ++run;
                if (slashes > 0 && run < n && text[run] == quote && run - i == slashes) break;
                i = run < n && text[run] != quote ? run : run + 1;
            } else {
                ++i;
            }
        }
        i = std::min(i, n);
        if (i == begin) return std::nullopt;
        return judged(text, begin, i, key);
    }
    if (form.literalOnly) return std::nullopt;
    const char first = text[at];
    if (form.flag && first == '-') return std::nullopt;  // the next option, not a value
    // A quote (also an escaped one) ends the JSON string the value sits in.
    const auto ends = [&](std::size_t k) {
        const char c = text[k];
        return kValueEnds.find(c) != std::string_view::npos || (c == '\\' && k + 1 < n && text[k + 1] == '"');
    };
    std::size_t i = at;
    while (i < n && !ends(i)) {
        if (i - at > form.limit) return std::nullopt;
        ++i;
    }
    if (i == at) return std::nullopt;
    const std::string_view word = text.substr(at, i - at);
    if (onlyOperators(word)) return std::nullopt;
    if (cannotBeSecret(key, word)) return FoundValue{at, i, true};
    if (!form.name && (kind == SecretKey::line || isScheme(word))) i = lineEndFrom(text, i);
    return FoundValue{at, i};
}

// The word of a key that ends at `end`: the whole run of key characters
// before it, which must begin with a letter, or with underscores and a
// letter (".npmrc"'s "_authToken").
std::optional<SecretSpan> keyWordEndingAt(std::string_view text, std::size_t end) {
    std::size_t start = end;
    while (start > 0 && isKeyCharacter(text[start - 1])) --start;
    std::size_t letter = start;
    while (letter < end && text[letter] == '_') ++letter;
    if (letter == end || !isAsciiLetter(text[letter])) return std::nullopt;
    return SecretSpan{start, end};
}

// The ways a value follows a name, longest first. A comparison takes only a
// quoted literal ("password == field" is prose); so does "=>" after a bare
// name (an arrow function's parameter), not after a quoted one or a symbol
// (PHP arrays, Ruby and Perl hashes). Also make's "::=" and ":::=", PHP's
// ".=" and R's "<<-".
enum class Takes { any, literal, literalAfterBareName };
struct Operator {
    std::string_view text;
    Takes takes = Takes::any;
};
constexpr Operator kOperators[] = {
    {":::=", Takes::any},    {"===", Takes::literal}, {"!==", Takes::literal}, {"||=", Takes::any},
    {"&&=", Takes::any},     {"?\?=", Takes::any},    {"::=", Takes::any},     {"<<-", Takes::any},
    {"==", Takes::literal},  {"!=", Takes::literal},  {"=>", Takes::literalAfterBareName},
    {":=", Takes::any},      {"?=", Takes::any},      {"+=", Takes::any},      {".=", Takes::any},
    {"<-", Takes::any},      {"=", Takes::any},       {":", Takes::any},
};
// The first characters of the operators: only these start any work.
constexpr std::string_view kOperatorStarts = "=!|&?:+<.";

// Names of a member whose value names the member beside it that holds the
// value ({"name": "DB_PASSWORD", "value": ...} of an environment list, a
// header object's {"name": "Authorization", "value": ...},
// <add key="Password" value="..."/>), and the names of that other member.
constexpr std::array<std::string_view, 5> kPairNames = {"name", "key", "header", "field", "variable"};
constexpr std::array<std::string_view, 3> kPairValues = {"value", "val", "content"};
// How far (bytes) after the end of one member of a pair the other may begin.
constexpr std::size_t kPairReach = 512;
// A pair's name is a short name (bytes): a longer value is no name.
constexpr std::size_t kMaxPairName = 128;

template <std::size_t N>
bool amongIgnoringCase(std::string_view word, const std::array<std::string_view, N>& words) {
    return word.size() <= 16 && among(lowerAscii(word), words);
}

// The value after every name that names a secret, in every syntax that
// writes one: the operators of `kOperators` after a name that may be quoted
// (also with escaped quotes inside JSON text), a subscript
// (`os.environ["API_KEY"]`, `headers['X-Api-Key']`, `config[:password]`)
// or a type annotation ("password: str = ..."); a call's first two
// arguments (`setenv("API_KEY", "...")`); markup elements
// (<password>...</password>); name/value pairs (`kPairNames`) in any of
// these. What a value is (quoted, on the lines below, a block scalar, a
// here-document, ...) is `valueAt`'s. Only the characters that may begin an
// operator, a tag or a call's second argument start work; a value read
// (whether kept or not) is read past; so each byte is read a bounded number
// of times.
class AssignedValues {
public:
    AssignedValues(std::string_view text, std::vector<SecretSpan>& spans)
        : text_(text), n_(text.size()), spans_(spans) {}

    void run() {
        static const std::array<bool, 256> kStarts = [] {
            std::array<bool, 256> starts{};
            for (char c : kOperatorStarts) starts[static_cast<unsigned char>(c)] = true;
            for (char c : {'<', '>', ','}) starts[static_cast<unsigned char>(c)] = true;
            return starts;
        }();
        for (std::size_t at = 0; at < n_; ++at) {
            if (at < resume_) {
                at = resume_ - 1;
                continue;
            }
            const char c = text_[at];
            if (!kStarts[static_cast<unsigned char>(c)]) continue;
            if (const Operator* op = operatorAt(at)) {
                resume_ = std::max(resume_, at + op->text.size());
                afterOperator(at, *op);
            } else if (c == '<') {
                openTag(at);
            } else if (c == '>') {
                closeTag(at);
            } else if (c == ',') {
                callArgument(at);
            }
        }
    }

private:
    struct Name {
        std::size_t start;
        std::size_t end;
        bool quoted;  // or a symbol (":password")
    };

    const Operator* operatorAt(std::size_t at) const {
        if (kOperatorStarts.find(text_[at]) == std::string_view::npos) return nullptr;
        for (const Operator& op : kOperators) {
            if (text_.substr(at, op.text.size()) == op.text) return &op;
        }
        return nullptr;
    }

    void keep(const std::optional<FoundValue>& value) {
        if (!value) return;
        if (!value->readable) spans_.push_back({value->start, value->end});
        resume_ = std::max(resume_, value->end);
    }

    // The name that ends just before `end` (white space, a closing quote or
    // a subscript's closing bracket between them).
    std::optional<Name> nameBefore(std::size_t end) const {
        std::size_t keyEnd = end;
        while (keyEnd > 0 && isAsciiSpace(text_[keyEnd - 1])) --keyEnd;
        const bool subscript = keyEnd > 0 && text_[keyEnd - 1] == ']';
        if (subscript) --keyEnd;
        bool quoted = false;
        if (keyEnd > 0 && isQuote(text_[keyEnd - 1])) {
            quoted = true;
            --keyEnd;
            while (keyEnd > 0 && text_[keyEnd - 1] == '\\') --keyEnd;
        }
        auto key = keyWordEndingAt(text_, keyEnd);
        if (!key) return std::nullopt;
        std::size_t before = key->start;
        if (before > 0 && text_[before - 1] == ':') quoted = true;  // a symbol
        if (subscript) {
            // `[` then the name, quoted or a symbol or bare.
            if (before > 0 && (isQuote(text_[before - 1]) || text_[before - 1] == ':')) --before;
            while (before > 0 && text_[before - 1] == '\\') --before;
            if (before == 0 || text_[before - 1] != '[') return std::nullopt;
            return Name{key->start, key->end, true};
        }
        if (key->start >= 2 && text_[key->start - 1] == ' ') {
            if (auto first = keyWordEndingAt(text_, key->start - 1)) key->start = first->start;
        }
        return Name{key->start, key->end, quoted};
    }

    void afterOperator(std::size_t at, const Operator& op) {
        auto name = nameBefore(at);
        if (!name) return;
        const std::string_view named = text_.substr(name->start, name->end - name->start);
        std::size_t valueStart = at + op.text.size();
        ValueForm form;
        form.literalOnly = op.takes == Takes::literal || (op.takes == Takes::literalAfterBareName && !name->quoted);
        if (op.text == ":") {
            // An ARN's fields ("arn:aws:secretsmanager:...:secret:name") are
            // no names: it is read past whole.
            if (named.size() == 3 && lowerAscii(named) == "arn" &&
                (name->start == 0 || !isKeyCharacter(text_[name->start - 1]))) {
                std::size_t end = valueStart;
                while (end < n_ && !isAsciiSpace(text_[end]) && !isQuote(text_[end]) &&
                       std::string_view(",;<>()[]{}\\").find(text_[end]) == std::string_view::npos) {
                    ++end;
                }
                resume_ = std::max(resume_, end);
                return;
            }
            if (beginsItsLine(text_, name->start)) form.nameStart = name->start;
            valueStart = afterAnnotation(valueStart);
            if (valueStart != at + op.text.size()) form.nameStart.reset();
        }
        member(named, name->start, valueStart, form);
    }

    // After "name:", a type and "=" ("password: str = ...", TypeScript's
    // "apiKey: string = ..."): where the value begins after the "=";
    // `valueStart` otherwise.
    std::size_t afterAnnotation(std::size_t valueStart) const {
        std::size_t i = valueStart;
        while (i < n_ && isBlank(text_[i])) ++i;
        const std::size_t type = i;
        while (i < n_ && i - type <= 64 &&
               (isKeyCharacter(text_[i]) || std::string_view("[]|?").find(text_[i]) != std::string_view::npos)) {
            ++i;
        }
        if (i == type || !isAsciiLetter(text_[type]) || i >= n_ || !isBlank(text_[i])) return valueStart;
        while (i < n_ && isBlank(text_[i])) ++i;
        if (i < n_ && text_[i] == '=' && !(i + 1 < n_ && (text_[i + 1] == '=' || text_[i + 1] == '>'))) return i + 1;
        return valueStart;
    }

    // A member found in any syntax: the name `named` (from `nameStart`),
    // its value from `valueStart`.
    void member(std::string_view named, std::size_t nameStart, std::size_t valueStart, ValueForm form) {
        if (const SecretKey kind = secretKey(named); kind != SecretKey::none) {
            keep(valueAt(text_, valueStart, named, kind, form));
            return;
        }
        // Of a name of two words ("add key" of <add key="..."), the last.
        const std::string_view last = named.substr(named.rfind(' ') + 1);
        if (amongIgnoringCase(last, kPairNames)) {
            // Its value, when that is a name that names a secret.
            ValueForm short_ = form;
            short_.nameStart.reset();
            short_.limit = kMaxPairName;
            short_.name = true;
            const auto value = valueAt(text_, valueStart, "", SecretKey::word, short_);
            const std::string_view pairName =
                value ? text_.substr(value->start, value->end - value->start) : std::string_view();
            const SecretKey kind = value ? secretKey(pairName) : SecretKey::none;
            pending_.reset();
            if (earlier_ && earlier_->until >= nameStart) {
                // The value member of this pair came first.
                if (kind != SecretKey::none) keep(valueAt(text_, earlier_->valueStart, pairName, kind, earlier_->form));
                earlier_.reset();
                return;
            }
            // Also a name that names no secret waits: its value member is
            // its own, not that of a pair after it.
            pending_ = Pending{std::string(pairName), kind, nameStart, (value ? value->end : valueStart) + kPairReach};
            return;
        }
        if (amongIgnoringCase(last, kPairValues)) {
            if (pending_ && pending_->until >= nameStart) {
                if (pending_->kind != SecretKey::none) {
                    keep(valueAt(text_, valueStart, pending_->name, pending_->kind, form));
                }
                pending_.reset();
                earlier_.reset();
            } else {
                earlier_ = Earlier{valueStart, form, valueStart + kPairReach};
            }
        }
    }

    // A call's second argument after a quoted first one that names a secret:
    // `setenv("API_KEY", "...")`, `headers.set('Authorization', ...)`.
    void callArgument(std::size_t at) {
        std::size_t end = at;
        while (end > 0 && isBlank(text_[end - 1])) --end;
        if (end == 0 || !isQuote(text_[end - 1])) return;
        const char quote = text_[end - 1];
        auto key = keyWordEndingAt(text_, end - 1);
        if (!key || key->start < 2 || text_[key->start - 1] != quote) return;
        std::size_t open = key->start - 1;
        while (open > 0 && isBlank(text_[open - 1])) --open;
        if (open == 0 || text_[open - 1] != '(') return;
        const std::string_view named = text_.substr(key->start, key->end - key->start);
        if (const SecretKey kind = secretKey(named); kind != SecretKey::none) {
            keep(valueAt(text_, at + 1, named, kind, ValueForm{}));
        }
    }

    void openTag(std::size_t at) {
        tag_.reset();
        std::size_t i = at + 1;
        if (i >= n_ || !(isAsciiLetter(text_[i]) || text_[i] == '_')) return;
        while (i < n_ && (isKeyCharacter(text_[i]) || text_[i] == ':')) ++i;
        tag_ = Tag{at, text_.substr(at + 1, i - at - 1)};
    }

    // The end of a start tag: the element's text is a value when the element
    // names a secret, or when it is the value of a pair (an attribute of its
    // own start tag, or an element named as a pair's value, names the
    // secret).
    void closeTag(std::size_t at) {
        if (!tag_) return;
        const Tag tag = *tag_;
        tag_.reset();
        if (text_[at - 1] == '/') return;  // an empty element
        std::string_view local = tag.name;
        if (const std::size_t colon = local.rfind(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
        std::string_view key = local;
        SecretKey kind = secretKey(local);
        bool paired = false;
        if (kind == SecretKey::none) {
            if (!pending_ || pending_->kind == SecretKey::none || pending_->until < at ||
                !(pending_->at > tag.at || amongIgnoringCase(local, kPairValues))) {
                return;
            }
            key = pending_->name;
            kind = pending_->kind;
            paired = true;
        }
        std::size_t begin = at + 1;
        std::size_t end = 0;
        if (text_.substr(begin).starts_with("<![CDATA[")) {
            begin += 9;
            end = std::min(text_.find("]]>", begin), n_);
        } else {
            // The element's own closing tag must follow: text after an empty
            // element (<input name="password"> Remember me</label>) is not its.
            end = std::min(text_.find('<', begin), n_);
            if (end + 1 >= n_ || text_[end + 1] != '/' || text_.substr(end + 2, tag.name.size()) != tag.name) return;
        }
        while (begin < end && isAsciiSpace(text_[begin])) ++begin;
        std::size_t last = end;
        while (last > begin && isAsciiSpace(text_[last - 1])) --last;
        if (last == begin) return;  // an element of elements
        if (paired) pending_.reset();
        keep(judged(text_, begin, last, key));
    }

    struct Pending {
        std::string name;
        SecretKey kind;
        std::size_t at;     // where its member began
        std::size_t until;  // the latest start of its value member
    };
    struct Earlier {
        std::size_t valueStart;
        ValueForm form;
        std::size_t until;  // the latest start of its name member
    };
    struct Tag {
        std::size_t at;
        std::string_view name;
    };

    std::string_view text_;
    std::size_t n_;
    std::vector<SecretSpan>& spans_;
    // Where reading goes on: past the last operator and the last value read.
    std::size_t resume_ = 0;
    // The name member of a pair that named a secret, waiting for its value.
    std::optional<Pending> pending_;
    // A pair's value member that came before any name member.
    std::optional<Earlier> earlier_;
    // The start tag being read.
    std::optional<Tag> tag_;
};

void findAssignedValues(std::string_view text, std::vector<SecretSpan>& spans) {
    AssignedValues(text, spans).run();
}

// --- .netrc entries ---------------------------------------------------------------

// The password (and account) values of ".netrc" entries: "machine <host>" or
// "default", then keyword and value pairs ("login", "password", "account",
// "port"). An entry counts only when it names a login, so prose about a
// machine and its password is left alone.
void findNetrcPasswords(std::string_view text, std::vector<SecretSpan>& spans) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    const auto nextToken = [&]() -> std::optional<SecretSpan> {
        while (i < n && isAsciiSpace(text[i])) ++i;
        if (i >= n) return std::nullopt;
        const std::size_t start = i;
        while (i < n && !isAsciiSpace(text[i])) ++i;
        return SecretSpan{start, i};
    };
    const auto is = [&](const SecretSpan& token, std::string_view word) {
        return text.substr(token.start, token.end - token.start) == word;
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
        if (is(*token, "machine") || is(*token, "default")) {
            closeEntry();
            inEntry = true;
            if (is(*token, "machine") && !nextToken()) break;  // its host
            continue;
        }
        const bool password = is(*token, "password") || is(*token, "account");
        if (inEntry && (password || is(*token, "login") || is(*token, "port"))) {
            auto value = nextToken();
            if (!value) break;
            if (is(*token, "login")) hasLogin = true;
            if (password) pending.push_back(*value);
            continue;
        }
        closeEntry();
    }
    closeEntry();
}

// --- The table of rules --------------------------------------------------------------

// What of a match is the secret.
enum class Take {
    match,        // the whole match
    group,        // its first group
    bearer,       // the whole match, written "Bearer [redacted]"
    value,        // the value that follows the match (`valueAt`)
    namedValue,   // the value that follows the match, when its first group names a secret
    literal,      // the value that follows the match, when it is a quoted literal
    namedLine,    // the rest of the line after the match, when its first group names a secret
};

struct Rule {
    // Lower case, separated by spaces: the rule runs only on a text (lower
    // cased) that holds one of them. Empty: it always runs.
    std::string_view keywords;
    // RE2 syntax, matched against bytes (Latin-1 mode: a byte is a character).
    std::string_view pattern;
    Take take = Take::match;
};

// Vendors' token shapes are those of their published prefixes (as the widely
// used secret-scanning rule sets list them), each from a word boundary; the
// others read structure.
constexpr Rule kRules[] = {
    // --- Structure
    // A private key block, also one cut off before its end line; and a PuTTY key file.
    {"private key",
     R"(-----BEGIN (?:[A-Z0-9]+ ){0,3}PRIVATE KEY(?: BLOCK)?-----(?s:.)*?(?:-----END (?:[A-Z0-9]+ ){0,3}PRIVATE KEY(?: BLOCK)?-----|\z))"},
    {"putty-user-key-file", R"(PuTTY-User-Key-File-[0-9]+:(?s:.)*?(?:Private-MAC: *[0-9a-fA-F]+|\z))"},
    // The user information of an address that carries a password.
    {"://", R"(://([^\s/?#@:"<>\\]*:[^\s/?#@"<>\\]*)@)", Take::group},
    // A bearer credential, with its word in any case.
    {"bearer", R"((?i)\bBearer\s+[A-Za-z0-9._~+/-]+=*)", Take::bearer},
    // Command-line options whose name says they hold a secret: "--password x",
    // "--api-key=x", "-storepass x".
    {"-", R"((?:^|[\s"'(=])--?([A-Za-z][A-Za-z0-9_.-]*)(?:=|[ \t]+))", Take::namedValue},
    // The password of "user:password" after curl's "-u"/"--user"/"--proxy-user",
    // and of "user%password" after the SMB tools' "-U".
    {"-u", R"((?:^|[\s"'(])(?:-u|-U|--user|--proxy-user)(?:[ \t]+|=)["']?[^\s:"']*:([^\s"']+))", Take::group},
    {"smbclient rpcclient smbcacls smbget",
     R"(\b(?:smbclient|rpcclient|smbcacls|smbget)\b[^\n;|&]*?[ \t](?:-U|--user)(?:[ \t]+|=)["']?[^\s%"']*%([^\s"']+))",
     Take::group},
    // Short password options of common tools, later on the command's line:
    // joined only where the tool reads "-p x" as something else (MySQL's
    // database), joined or apart elsewhere.
    {"mysql mariadb",
     R"((?:^|[^A-Za-z0-9_.-])(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mysqlshow|mysqlpump|mysqlsh|mariadb|mariadb-dump|mariadb-admin)(?:[ \t][^\n;|&]*?)?[ \t]-p)",
     Take::value},
    {"7z", R"((?:^|[^A-Za-z0-9_.-])7z[az]?(?:[ \t][^\n;|&]*?)?[ \t]-p)", Take::value},
    {"login sshpass twine mongo rdesktop",
     R"((?:^|[^A-Za-z0-9_.-])(?:(?:docker|podman|nerdctl|buildah|skopeo|oras|helm(?:[ \t]+registry)?|az|cf|oc)[ \t]+login|sshpass|twine|mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport|rdesktop)(?:[ \t][^\n;|&]*?)?[ \t]-p(?:[ \t]+|=)?)",
     Take::value},
    {"zip sqlcmd bcp mosquitto",
     R"((?:^|[^A-Za-z0-9_.-])(?:zip|unzip|sqlcmd|bcp|mosquitto_pub|mosquitto_sub)(?:[ \t][^\n;|&]*?)?[ \t]-P(?:[ \t]+|=)?)",
     Take::value},
    {"ldap", R"((?:^|[^A-Za-z0-9_.-])ldap[a-z]+(?:[ \t][^\n;|&]*?)?[ \t]-w(?:[ \t]+|=)?)", Take::value},
    {"-cli", R"((?:^|[^A-Za-z0-9_.-])(?:redis|valkey|keydb)-cli(?:[ \t][^\n;|&]*?)?[ \t]-a(?:[ \t]+|=)?)", Take::value},
    {"plink pscp psftp", R"((?:^|[^A-Za-z0-9_.-])(?:plink|pscp|psftp)(?:[ \t][^\n;|&]*?)?[ \t]-pw(?:[ \t]+|=)?)",
     Take::value},
    // Password options of tools that write the password after a word of
    // their own: OpenSSL's "-passin pass:x", curl's "--cert file:x", lftp's
    // "-u user,x", FreeRDP's "/p:x".
    {"pass:", R"((?:^|[\s"'])-(?:passin|passout|pass|password|kpass)(?:[ \t]+|=)pass:)", Take::value},
    // OpenSSL's "-k password" and "-K hexkey" (enc), and the password that
    // htpasswd's "-b" takes as its last argument.
    {"openssl", R"(\bopenssl\b[^\n;|&]*?[ \t]-[kK](?:[ \t]+|=))", Take::value},
    {"htpasswd",
     R"((?m)\bhtpasswd(?:[ \t]+-[A-Za-z]+)*?[ \t]+-[A-Za-z]*b[A-Za-z]*(?:[ \t]+[^\s;|&]+)*?[ \t]+([^\s;|&]+)[ \t]*(?:$|[;|&]))",
     Take::group},
    {"curl", R"(\bcurl\b[^\n;|&]*?[ \t](?:--cert|-E)(?:[ \t]+|=)["']?[^\s:"']+:([^\s"']+))", Take::group},
    {"lftp", R"(\blftp\b[^\n;|&]*?[ \t](?:-u|--user)(?:[ \t]+|=)["']?[^\s,"']*,([^\s"']+))", Take::group},
    {"freerdp", R"((?:^|[\s"'/])[a-z-]*freerdp3?\b[^\n;|&]*?[ \t]/(?:p|gp|pth):)", Take::value},
    // "NAME value" of a Dockerfile's ENV, of csh's and Apache's setenv and of
    // fish's "set -x": the rest of the line is the value.
    {"env setenv set",
     R"((?m)^[ \t]*(?:ENV|setenv|SetEnv|set(?:[ \t]+-[A-Za-z]+)+)[ \t]+([A-Za-z_][A-Za-z0-9_.-]*)[ \t]+)",
     Take::namedLine},
    // SQL: "IDENTIFIED BY x" (also "IDENTIFIED WITH plugin BY x"), and a
    // quoted literal after PASSWORD ("WITH PASSWORD 'x'", "PASSWORD('x')").
    {"identified", R"((?i)\bIDENTIFIED(?:[ \t]+WITH[ \t]+[A-Za-z0-9_]+)?[ \t]+BY(?:[ \t]+PASSWORD)?[ \t]+)", Take::value},
    {"password", R"((?i)\bPASSWORD(?:[ \t]+|[ \t]*\([ \t]*))", Take::literal},
    // MySQL's "SET PASSWORD FOR user = 'x'".
    {"password", R"((?i)\bSET[ \t]+PASSWORD[ \t]+FOR[ \t]+[^\s=]+[ \t]*=[ \t]*)", Take::literal},
    // Protocol commands as transcripts show them: "PASS x" (FTP, POP3),
    // "AUTH x", "AUTH user x" (Redis), "AUTH PLAIN x" (SMTP), "a1 LOGIN user x"
    // (IMAP); in capitals, alone on their line, after a transcript's marker
    // or a command tag. A word of capitals alone is a mechanism ("AUTH
    // LOGIN"), not a password.
    {"pass auth login",
     R"((?m)^(?:[A-Za-z]:[ \t]*|[<>]+[ \t]*)?(?:[A-Za-z0-9.*]+ )?(?:PASS|AUTH(?: (?:PLAIN|LOGIN|XOAUTH2|OAUTHBEARER))?(?: [A-Za-z0-9_.@+-]+)?|LOGIN [A-Za-z0-9_.@+-]+) ([^\s]*[^A-Z\s][^\s]*)[ \t]*\r?$)",
     Take::group},
    // Connection strings that are no addresses: a Go driver's
    // "user:password@tcp(host)" (or "@/dbname"), Oracle's "user/password@db" after its tools
    // or CONNECT and in JDBC's thin form, a ".pgpass" line
    // (host:port:database:user:password).
    {"@tcp( @tcp6( @udp( @unix( @/",
     R"((?:^|[\s"'=(,;])[^\s:@/"'()=,;]+:([^\s"']+)@(?:(?:tcp6?|udp|unix)\(|/[A-Za-z0-9_]))", Take::group},
    // Oracle's Easy Connect: "user/password@//host:port/service".
    {"@//", R"((?:^|[\s"'=(,;])[A-Za-z0-9_$#.]+/([^\s/@"']+)@//[A-Za-z0-9])", Take::group},
    {"sqlplus sqlldr expdp impdp rman dgmgrl sqlcl",
     R"((?i)\b(?:sqlplus|sqlldr|expdp|impdp|rman|dgmgrl|sqlcl)\b[^\n;|&]*?[ \t=]["']?[A-Za-z0-9_$#.]+/([^\s/@"']+))",
     Take::group},
    {"conn", R"((?i)\bconn(?:ect)?[ \t]+["']?[A-Za-z0-9_$#.]+/([^\s/@"']+)@)", Take::group},
    {"jdbc:oracle:", R"((?i)\bjdbc:oracle:[a-z0-9]+:[^\s/@"':]+/([^\s@"']+)@)", Take::group},
    {":", R"((?m)^[A-Za-z0-9_.*-]+:(?:[0-9]{1,5}|\*):[^:\s]+:[^:\s]+:([^\r\n]+)$)", Take::group},
    // A cookie of a "cookies.txt" file: seven fields apart by tabs, the
    // last the value.
    {"\ttrue\t \tfalse\t",
     R"((?m)^(?:#HttpOnly_)?[^\s#][^\t\r\n]*\t(?:TRUE|FALSE)\t[^\t\r\n]*\t(?:TRUE|FALSE)\t-?[0-9]+\t[^\t\r\n]*\t([^\t\r\n]+))",
     Take::group},
    // Webhook addresses: the path after the host is the credential.
    {"hooks.slack.com", R"(\bhooks\.slack\.com/(?:services|workflows|triggers)/([A-Za-z0-9_+/-]+))", Take::group},
    {"discord", R"(\bdiscord(?:app)?\.com/api/webhooks/[0-9]+/([A-Za-z0-9_-]+))", Take::group},
    {"webhook.office.com", R"(\bwebhook\.office\.com/webhookb2/([A-Za-z0-9@/_-]+))", Take::group},
    // An account id and its token, as a messaging service's examples pair them.
    {"ac", R"(\bAC[0-9a-fA-F]{32}:([0-9a-fA-F]{32})\b)", Take::group},
    // A bot's id and its token (the id before the colon stays).
    {":aa", R"([0-9]{8,10}:(AA[A-Za-z0-9_-]{30,}))", Take::group},
    // Tokens of services whose tokens have no prefix of their own: in a text
    // that names the service, or assigned to a name that holds it.
    {"okta", R"(\b00[A-Za-z0-9_-]{40}\b)"},
    {"heroku",
     R"((?i)heroku[A-Za-z0-9_. -]*["']?[ \t]*[:=][ \t]*["']?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)",
     Take::group},
    // Identity-platform client secrets: three characters, a digit, "Q~".
    {"q~", R"((?:^|[^A-Za-z0-9_~.-])([A-Za-z0-9_~.]{3}[0-9]Q~[A-Za-z0-9_~.-]{31,34})(?:[^A-Za-z0-9_~.-]|$))",
     Take::group},
    {".", R"(\b[MNO][A-Za-z0-9]{23,27}\.[A-Za-z0-9_-]{6,7}\.[A-Za-z0-9_-]{27,40}\b)"},  // Discord bot tokens
    {"-us", R"(\b([0-9a-f]{32})-us[0-9]{1,2}\b)", Take::group},                            // Mailchimp
    {"-", R"(\b[0-9a-f]{32}-[0-9a-f]{8}-[0-9a-f]{8}\b)"},                                    // Mailgun

    // --- Prefixes
    // JSON web tokens: the base64url of a JSON object opening with a quoted key.
    {"eyj", R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9._-]+)"},
    {"ghp_ gho_ ghu_ ghs_ ghr_", R"(\bgh[pousr]_[A-Za-z0-9]{20,})"},  // GitHub (ghs_: Actions)
    {"github_pat_", R"(\bgithub_pat_[A-Za-z0-9_]{20,})"},
    {"gl", R"(\bgl(?:pat|dt|rt|rtr|ptt|soat|ft|imt|agent|cbt|oas|wt|ffct)-[A-Za-z0-9_-]{20,})"},  // GitLab
    {"gr1348941", R"(\bGR1348941[A-Za-z0-9_-]{20,})"},
    {"xox", R"(\bxox[abcdposre]-[A-Za-z0-9-]{10,})"},  // Slack (xoxc, xoxd: a signed-in browser's)
    {"xapp-", R"(\bxapp-[0-9]+-[A-Za-z0-9-]{10,})"},
    {"sk_ rk_", R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{10,})"},  // Stripe
    {"whsec_", R"(\bwhsec_[A-Za-z0-9+/=]{20,})"},
    {"akia asia abia acca a3t", R"(\b(?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}\b)"},  // AWS
    {"iqojb3jpz2lu fwogzxivyxdz", R"(\b(?:IQoJb3JpZ2lu|FwoGZXIvYXdz)[A-Za-z0-9/+=]{40,})"},
    {"aiza", R"(\bAIza[A-Za-z0-9_-]{35})"},  // Google
    {"gocspx-", R"(\bGOCSPX-[A-Za-z0-9_-]{20,})"},
    {"ya29.", R"(\bya29\.[A-Za-z0-9_-]{20,})"},
    {"1//0", R"(\b1//0[A-Za-z0-9_-]{30,})"},
    {"sk- rk-", R"(\b[sr]k-[A-Za-z0-9_-]{8,})"},  // model providers (sk-proj-, sk-ant-, ...)
    {"xai-", R"(\bxai-[A-Za-z0-9]{40,})"},
    {"gsk_", R"(\bgsk_[A-Za-z0-9]{40,})"},
    {"pplx-", R"(\bpplx-[A-Za-z0-9]{40,})"},
    {"r8_", R"(\br8_[A-Za-z0-9]{30,})"},
    {"pcsk_", R"(\bpcsk_[A-Za-z0-9_]{40,})"},
    {"lsv2_", R"(\blsv2_(?:pt|sk)_[a-f0-9]{32}_[a-f0-9]{10})"},
    {"hf_", R"(\bhf_[A-Za-z0-9]{30,})"},  // Hugging Face
    {"api_org_", R"(\bapi_org_[A-Za-z0-9]{30,})"},
    {"npm_", R"(\bnpm_[A-Za-z0-9]{30,})"},
    {"pypi-", R"(\bpypi-AgE[A-Za-z0-9_-]{20,})"},
    {"rubygems_", R"(\brubygems_[a-f0-9]{48})"},
    {"oy2", R"(\boy2[a-z0-9]{43})"},  // NuGet
    {"clojars_", R"(\bCLOJARS_[a-z0-9]{60})"},
    {"dckr_", R"(\bdckr_(?:pat|oat)_[A-Za-z0-9_-]{20,})"},
    // JFrog: API keys, and reference tokens ("reftkn:01:..." in base64).
    {"akcp cmvmdgtu", R"(\b(?:AKCp[A-Za-z0-9]{69}|cmVmdGtu(?:OjAxOj[A-Za-z0-9]{40,}|[A-Za-z0-9]{56,})))"},
    {"_v1_", R"(\bdo[por]_v1_[a-f0-9]{64})"},                                           // DigitalOcean
    {"dp.", R"(\bdp\.(?:pt|st|sa|ct|scim|audit)\.(?:[a-z0-9_-]{1,20}\.)?[A-Za-z0-9]{40,})"},                   // Doppler
    {"hvs. hvb. hvr.", R"(\bhv[sbr]\.[A-Za-z0-9_-]{20,})"},                            // Vault
    {"atlasv1", R"(\b[A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_=-]{60,})"},                 // Terraform Cloud
    {"pul-", R"(\bpul-[a-f0-9]{40}\b)"},                                                // Pulumi
    {"shp", R"(\bshp(?:at|ca|pa|ss)_[a-fA-F0-9]{32})"},                                 // Shopify
    {"sq0", R"(\bsq0(?:atp|csp)-[A-Za-z0-9_-]{22,})"},                                 // Square
    {"eaa", R"(\bEAA[A-Za-z0-9_+=-]{30,})"},                                            // Square, Facebook
    {"sk", R"(\bSK[0-9a-fA-F]{32}\b)"},                                                 // Twilio
    {"sg.", R"(\bSG\.[A-Za-z0-9_-]{16,32}\.[A-Za-z0-9_-]{16,64})"},                    // SendGrid
    {"xkeysib-", R"(\bxkeysib-[a-f0-9]{64}-[A-Za-z0-9]{16})"},                         // Brevo
    {"key-", R"(\bkey-[0-9a-f]{32}\b)"},                                                // Mailgun
    {"atatt atctt atoat atbb", R"(\b(?:AT(?:ATT|CTT|OAT)[A-Za-z0-9_=-]{30,}|ATBB[A-Za-z0-9]{32}))"},  // Atlassian
    {"lin_", R"(\blin_(?:api|oauth)_[A-Za-z0-9]{40})"},                                 // Linear
    {"hrku-", R"(\bHRKU-[A-Za-z0-9_-]{40,})"},                                          // Heroku
    {"nfp_", R"(\bnfp_[A-Za-z0-9]{36,})"},                                              // Netlify
    {"vcp_ vci_ vca_ vcr_ vck_", R"(\bvc[pciark]_[A-Za-z0-9]{24,})"},                   // Vercel
    {"ccipat_ cciprj_", R"(\bCCI(?:PAT|PRJ)_[A-Za-z0-9]{20,}_[a-f0-9]{40})"},           // CircleCI
    {"bkua_ bkct_", R"(\bbk(?:ua|ct)_[a-f0-9]{40})"},                                   // Buildkite
    {"glc_ glsa_", R"(\b(?:glc_[A-Za-z0-9+/]{32,}|glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}))"},  // Grafana
    // Sentry: user and organization tokens ("sntryu_", "sntrys_"), and the
    // shorter prefixes of its other tokens.
    {"sntr", R"(\bsntr(?:y[us]_[A-Za-z0-9+/=_-]{40,}|[ysua]_[A-Za-z0-9+/=_-]{30,}))"},
    {"nrak-", R"(\bNRAK-[A-Z0-9]{27}\b)"},                                              // New Relic
    {"dapi", R"(\bdapi[a-f0-9]{32}(?:-[0-9]+)?\b)"},                                    // Databricks
    {"pmak-", R"(\bPMAK-[a-f0-9]{24}-[a-f0-9]{34})"},                                   // Postman
    {"age-secret-key-1", R"(\bAGE-SECRET-KEY-1[0-9A-Z]{58})"},                          // age
    {"dt0c01.", R"(\bdt0c01\.[A-Z0-9]{24}\.[A-Z0-9]{64})"},                             // Dynatrace
    {"tfp_", R"(\btfp_[A-Za-z0-9_.=-]{40,})"},                                          // Typeform
    {"pscale_", R"(\bpscale_(?:tkn|pw|oauth)_[A-Za-z0-9_.=-]{32,})"},                  // PlanetScale
    {"pnu_", R"(\bpnu_[A-Za-z0-9]{36})"},                                               // Prefect
    {"rdme_", R"(\brdme_[a-z0-9]{70})"},                                                // ReadMe
    {"sbp_ sb_secret_", R"(\b(?:sbp_[a-f0-9]{40}|sb_secret_[A-Za-z0-9_-]{20,}))"},     // Supabase
    {"ntn_ secret_", R"(\b(?:ntn_[A-Za-z0-9]{40,}|secret_[A-Za-z0-9]{43}\b))"},        // Notion
    {"pat", R"(\bpat[A-Za-z0-9]{14}\.[a-f0-9]{64}\b)"},                                 // Airtable
    {"figd_", R"(\bfigd_[A-Za-z0-9_-]{40,})"},                                          // Figma
    {"fo1_ fm1 fm2_", R"(\b(?:fo1_|fm1[ar]_|fm2_)[A-Za-z0-9+/=_-]{40,})"},              // Fly.io
    {"ops_eyj", R"(\bops_eyJ[A-Za-z0-9+/=_-]{40,})"},                                   // 1Password
    {"sgp_", R"(\bsgp_(?:[a-fA-F0-9]{16}_)?[a-fA-F0-9]{40})"},                          // Sourcegraph
    {"tskey-", R"(\btskey-[a-z]+-[A-Za-z0-9]+-[A-Za-z0-9]+)"},                          // Tailscale
    {"rnd_", R"(\brnd_[A-Za-z0-9]{32})"},                                               // Render
    {"cfpat-", R"(\bCFPAT-[A-Za-z0-9_-]{43})"},                                         // Contentful
    {"sqp_ squ_ sqa_", R"(\bsq[pua]_[a-f0-9]{40})"},                                    // SonarQube
    {"flwseck", R"(\bFLWSECK(?:_TEST)?-[a-h0-9]{32}-X)"},                               // Flutterwave
    {"ltai", R"(\bLTAI[A-Za-z0-9]{20}\b)"},                                             // Alibaba Cloud
    {"access_token$", R"(access_token\$(?:production|sandbox)\$[a-z0-9]{16}\$[a-f0-9]{32})"},  // Braintree
    {"v1.0-", R"(\bv1\.0-[a-f0-9]{24}-[a-f0-9]{146})"},                                 // Cloudflare origin CA
    {"api-", R"(\bAPI-[A-Z0-9]{26}\b)"},                                                // Octopus Deploy
    {"duffel_", R"(\bduffel_(?:test|live)_[A-Za-z0-9_=-]{43})"},
    {"ezak eztk", R"(\bEZ[AT]K[A-Za-z0-9]{54})"},                                        // EasyPost
    {"p8e-", R"(\bp8e-[A-Za-z0-9]{32})"},                                               // Adobe

    // --- Formats found missing when the table was held against a public
    // scanner's rules (tests/metered/CredentialFormatsTest.cpp)
    {"eyjrijoi", R"(\beyJrIjoi[A-Za-z0-9+/]{40,}={0,3})"},                               // Grafana API keys
    {"absk", R"(\bABSK[A-Za-z0-9+/]{100,}={0,2})"},                                      // AWS Bedrock
    {"bedrock-api-key-", R"(\bbedrock-api-key-YmVkcm9jay5hbWF6b25hd3MuY29t[A-Za-z0-9+/]*={0,2})"},
    {"nvapi-", R"(\bnvapi-[A-Za-z0-9_-]{64})"},                                          // NVIDIA
    {"shippo_", R"(\bshippo_(?:live|test)_[a-fA-F0-9]{40})"},
    {"sk_prod_ rk_prod_", R"(\b[sr]k_prod_[A-Za-z0-9]{10,})"},                          // Stripe
    {"pat. sat.", R"(\b(?:pat|sat)\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9]{24}\.[A-Za-z0-9]{20})"},  // Harness
    {"gl",
     R"(\bgl(?:pat|dt|rt|rtr|ptt|soat|ft|imt|agent|cbt|oas|wt|ffct)-[A-Za-z0-9_-]{20,}\.[0-9a-z]{2}\.?[0-9a-z]{7}\b)"},  // GitLab, routable
    {"a3-", R"(\bA3-[A-Z0-9]{6}-(?:[A-Z0-9]{11}|[A-Z0-9]{6}-[A-Z0-9]{5})-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5})"},  // 1Password
    {".acc_ .acc-",
     R"(\b(?:sc|ext|scauth|authress)_[a-z0-9]{5,30}\.[a-z0-9]{4,6}\.acc[_-][a-z0-9-]{10,32}\.[A-Za-z0-9+/_=-]{30,120})"},  // Authress
    {"s-s4t2", R"(\bs-s4t2(?:ud|af)-[a-f0-9]{64})"},                                     // 42
    {"4b1d", R"(\b4b1d[A-Za-z0-9]{38}\b)"},                                              // ClickHouse Cloud
    {"dnkey-", R"(\bdnkey-[A-Za-z0-9=_-]{26}-[A-Za-z0-9=_-]{52})"},                     // Defined Networking
    {"sl.", R"(\bsl\.(?:[A-Za-z]\.)?[A-Za-z0-9_=-]{130,})"},                             // Dropbox
    {"flwseck_test flwpubk", R"(\bFLW(?:SECK_TEST[a-hA-H0-9]{12}\b|PUBK(?:_TEST)?-[a-hA-H0-9]{32}-X))"},  // Flutterwave
    {"fio-u-", R"(\bfio-u-[A-Za-z0-9_=-]{64})"},                                         // Frame.io
    {"ico-", R"(\bico-[A-Za-z0-9]{32}\b)"},                                              // Infracost
    {"pubkey-", R"(\bpubkey-[a-f0-9]{32}\b)"},                                           // Mailgun
    {"_mmk", R"(\b[A-Za-z0-9]{6}_[A-Za-z0-9]{29}_mmk\b)"},                               // MaxMind
    {"nrjs- nrii-", R"(\b(?:NRJS-[a-f0-9]{19}\b|NRII-[A-Za-z0-9_-]{32}))"},              // New Relic
    {"sha256~", R"(\bsha256~[A-Za-z0-9_-]{43})"},                                        // OpenShift
    {"access-",
     R"(\baccess-(?:sandbox|development|production)-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)"},  // Plaid
    {"tk-us-", R"(\btk-us-[A-Za-z0-9_-]{48})"},                                          // Scalingo
    {"sm_pat_ sm_aat_ sm_sat_", R"(\bsm_(?:pat|aat|sat)_[A-Za-z0-9]{16}\b)"},            // SettleMint
    {"sgp_local_", R"(\bsgp_local_[a-fA-F0-9]{40})"},                                    // Sourcegraph
    {"aqvn", R"(\bAQVN[A-Za-z0-9_-]{35,38})"},                                           // Yandex Cloud
    {"t1.", R"(\bt1\.[A-Za-z0-9_-]+={0,2}\.[A-Za-z0-9_-]{86}={0,2})"},
    {"zxlk", R"(\bZXlK[A-Za-z0-9+/]{40,}={0,2})"},                                       // a web token, base64-encoded
    // X (Twitter) bearer tokens: 22 "A"s and 30 or more, or 21 and 40 or more.
    {"aaaaaaaaaaaaaaaaaaaaa", R"(\bA{21}(?:A[A-Za-z0-9%]{30,}|[A-Za-z0-9%]{40,}))"},
};

struct CompiledRule {
    std::unique_ptr<RE2> pattern;
    std::vector<std::string> keywords;
    Take take;
};

// Compiled once; RE2 objects may be used from any thread at once.
struct CredentialRules {
    std::vector<CompiledRule> rules;
    bool ready = true;

    CredentialRules() {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        options.set_max_mem(32 << 20);
        for (const Rule& rule : kRules) {
            CompiledRule compiled{std::make_unique<RE2>(rule.pattern, options), {}, rule.take};
            ready = ready && compiled.pattern->ok();
            std::string_view rest = rule.keywords;
            while (!rest.empty()) {
                const std::size_t space = rest.find(' ');
                if (space != 0) compiled.keywords.emplace_back(rest.substr(0, space));
                rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            }
            rules.push_back(std::move(compiled));
        }
    }
};

const CredentialRules& credentialRules() {
    static const CredentialRules compiled;
    return compiled;
}

// Which keywords a text holds. Most keywords are absent from most texts: a
// table of the bytes the text holds (lower case), and for a long text one of
// the byte pairs it holds, rule most of them out without a search.
class KeywordFinder {
public:
    explicit KeywordFinder(const std::string& lower) : lower_(lower) {
        for (char c : lower_) bytes_[static_cast<unsigned char>(c)] = true;
        if (lower_.size() >= kPairsFrom) {
            pairs_.resize(1 << 16);
            for (std::size_t i = 0; i + 1 < lower_.size(); ++i) pairs_[pairOf(lower_[i], lower_[i + 1])] = true;
        }
    }

    // Whether the text holds one of `keywords` (all when there are none).
    bool holdsOneOf(const std::vector<std::string>& keywords) const {
        if (keywords.empty()) return true;
        return std::any_of(keywords.begin(), keywords.end(), [&](const std::string& keyword) { return holds(keyword); });
    }

private:
    // Below this length the pair table costs more than it saves.
    static constexpr std::size_t kPairsFrom = 4096;

    static std::size_t pairOf(char a, char b) {
        return static_cast<std::size_t>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
    }

    bool holds(const std::string& keyword) const {
        if (keyword.size() > lower_.size()) return false;
        for (char c : keyword) {
            if (!bytes_[static_cast<unsigned char>(c)]) return false;
        }
        if (!pairs_.empty()) {
            for (std::size_t i = 0; i + 1 < keyword.size(); ++i) {
                if (!pairs_[pairOf(keyword[i], keyword[i + 1])]) return false;
            }
        }
        return memmem(lower_.data(), lower_.size(), keyword.data(), keyword.size()) != nullptr;
    }

    const std::string& lower_;
    std::array<bool, 256> bytes_{};
    std::vector<bool> pairs_;
};

// The secret of every match of `rule` in `text`.
void findMatches(const CompiledRule& rule, std::string_view text, std::vector<SecretSpan>& spans) {
    std::array<re2::StringPiece, 2> groups;
    const int wanted =
        rule.take == Take::group || rule.take == Take::namedValue || rule.take == Take::namedLine ? 2 : 1;
    // A value read (kept or not) is read past.
    const auto keep = [&](const std::optional<FoundValue>& value, std::size_t& next) {
        if (!value) return;
        if (!value->readable) spans.push_back({value->start, value->end});
        next = std::max(next, value->end);
    };
    std::size_t from = 0;
    while (from < text.size() &&
           rule.pattern->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                               groups.data(), wanted)) {
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        std::size_t next = std::max(end, start + 1);
        switch (rule.take) {
            case Take::match:
            case Take::bearer:
                if (end > start) spans.push_back({start, end, rule.take == Take::bearer});
                break;
            case Take::group:
                if (groups[1].data() != nullptr && !groups[1].empty()) {
                    const std::size_t at = static_cast<std::size_t>(groups[1].data() - text.data());
                    spans.push_back({at, at + groups[1].size()});
                }
                break;
            case Take::value:
            case Take::literal:
                keep(valueAt(text, end, "", SecretKey::word,
                             ValueForm{.flag = true, .literalOnly = rule.take == Take::literal}),
                     next);
                break;
            case Take::namedValue:
            case Take::namedLine: {
                const std::string_view name(groups[1].data(), groups[1].size());
                SecretKey kind = secretKey(name);
                const std::size_t nameEnd = static_cast<std::size_t>(groups[1].data() - text.data()) + name.size();
                // The white space after a name may begin the next option.
                next = std::max(nameEnd, start + 1);
                if (kind == SecretKey::none) break;
                if (rule.take == Take::namedLine) kind = SecretKey::line;
                keep(valueAt(text, end, name, kind, ValueForm{.flag = true}), next);
                break;
            }
        }
        from = next;
    }
}

// The spans of `text` (whose bytes come from `origin`, see `originOf`), in
// the original's positions. `lower` is a buffer to reuse.
void findInView(const CredentialRules& rules, std::string_view text, const std::vector<std::uint32_t>* origin,
                std::string& lower, std::vector<SecretSpan>& spans) {
    lower.assign(text);
    for (char& c : lower) c = lowerAscii(c);
    const KeywordFinder keywords(lower);
    const std::size_t first = spans.size();
    for (const CompiledRule& rule : rules.rules) {
        if (keywords.holdsOneOf(rule.keywords)) findMatches(rule, text, spans);
    }
    findAssignedValues(text, spans);
    findNetrcPasswords(text, spans);
    for (const auto& found : credential_shape::tokenShapeSpans(text)) spans.push_back({found.start, found.end});
    for (std::size_t i = first; i < spans.size(); ++i) {
        spans[i].start = originOf(origin, spans[i].start);
        spans[i].end = originOf(origin, spans[i].end);
    }
}

// The secret spans of `text`, sorted and joined.
std::optional<std::vector<SecretSpan>> secretSpans(const std::string& text) {
    const CredentialRules& rules = credentialRules();
    // Positions in a decoded text are kept in 32 bits.
    if (!rules.ready || text.size() >= UINT32_MAX) return std::nullopt;
    std::vector<SecretSpan> spans;
    std::string lower;
    findInView(rules, text, nullptr, lower, spans);
    // Two views in turn, each decoded from the other: their buffers serve
    // every level.
    std::array<View, 2> views;
    std::string_view current = text;
    const std::vector<std::uint32_t>* origin = nullptr;
    for (int level = 0; level < kMaxDecodedLevels; ++level) {
        View& next = views[static_cast<std::size_t>(level % 2)];
        if (!undoOneLevel(current, origin, next)) break;
        current = next.text;
        origin = &next.origin;
        findInView(rules, current, origin, lower, spans);
    }
    // By start, the longer first (of two alike, the plain one): a span inside
    // another joins it unseen.
    std::sort(spans.begin(), spans.end(), [](const SecretSpan& a, const SecretSpan& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.end != b.end ? a.end > b.end : a.bearer < b.bearer;
    });
    std::vector<SecretSpan> joined;
    for (const SecretSpan& span : spans) {
        if (span.end <= span.start) continue;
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

// `text` up to `cut` (bytes) with every span that begins before the cut
// replaced whole.
std::string withSpansRedacted(const std::string& text, const std::vector<SecretSpan>& spans, std::size_t cut) {
    std::string out;
    out.reserve(cut);
    std::size_t copied = 0;
    for (const SecretSpan& span : spans) {
        if (span.start >= cut) break;
        out.append(text, copied, span.start - copied);
        out.append(span.bearer ? "Bearer [redacted]" : "[redacted]");
        copied = span.end;
        if (copied >= cut) break;
    }
    if (copied < cut) out.append(text, copied, cut - copied);
    return out;
}

std::optional<std::string> redactedPrefix(std::string_view raw, std::optional<std::size_t> keepGraphemes) {
    std::string text;
    std::size_t cut = 0;
    if (keepGraphemes) {
        // The rules read on past the cut.
        text = unicode::truncateGraphemes(raw, *keepGraphemes + kLookaheadGraphemes);
        cut = unicode::truncateGraphemes(text, *keepGraphemes).size();
    } else {
        text = unicode::isValidUtf8(raw) ? std::string(raw) : unicode::replacingInvalidUtf8(raw);
        cut = text.size();
    }
    const auto spans = secretSpans(text);
    if (!spans) return std::nullopt;
    return withSpansRedacted(text, *spans, cut);
}

// The names of one object: those it has, and those given to its members so
// far; and for each redacted name, the number to try next after it.
struct ObjectNames {
    std::set<std::string, std::less<>> taken;
    std::map<std::string, std::size_t, std::less<>> next;
};

// A member name redacted, made different from the names of its object
// (`names`, which it joins): two secrets as names would otherwise become the
// same name. The first free of "[redacted]", "[redacted] 2", "[redacted] 3",
// ...; each try is made once per object (a name taken stays taken), so many
// names that redact alike cost no more than as many plain ones.
std::optional<std::string> redactedName(const std::string& name, ObjectNames& names) {
    auto redacted = redactedPrefix(name, std::nullopt);
    if (!redacted) return std::nullopt;
    if (*redacted == name || !names.taken.count(*redacted)) {
        names.taken.insert(*redacted);
        return redacted;
    }
    std::size_t& number = names.next.try_emplace(*redacted, 2).first->second;
    std::string unique;
    do {
        unique = *redacted + " " + std::to_string(number++);
    } while (names.taken.count(unique));
    names.taken.insert(unique);
    return unique;
}

// The name that a name/value object ({"name": "DB_PASSWORD", "value": ...})
// gives its value members, when it names a secret.
std::optional<std::string_view> pairedSecretName(const Json::object_t& members) {
    for (const auto& [key, member] : members) {
        if (!member.is_string() || !amongIgnoringCase(key, kPairNames)) continue;
        const std::string& named = member.get_ref<const std::string&>();
        if (named.size() <= kMaxPairName && secretKey(named) != SecretKey::none) return named;
    }
    return std::nullopt;
}

std::optional<Json> redactedValue(const Json& value, std::optional<std::string_view> secretName, int depth) {
    static const Json kRedacted = "[redacted]";
    if (depth > kMaxJsonDepth) return kRedacted;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (secretName) return cannotBeSecret(*secretName, text) ? value : kRedacted;
        auto redacted = redactedPrefix(text, std::nullopt);
        if (!redacted) return std::nullopt;
        return Json(std::move(*redacted));
    }
    if (value.is_number()) return secretName ? kRedacted : value;
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) {
            auto redacted = redactedValue(element, secretName, depth + 1);
            if (!redacted) return std::nullopt;
            out.push_back(std::move(*redacted));
        }
        return out;
    }
    if (value.is_object()) {
        const auto& members = value.get_ref<const Json::object_t&>();
        Json out = json::objectWithRoom(members.size());
        auto& kept = out.get_ref<Json::object_t&>();
        ObjectNames names;
        for (const auto& [key, member] : members) names.taken.insert(key);
        const auto paired = pairedSecretName(members);
        for (const auto& [key, member] : members) {
            std::optional<std::string_view> inner = secretName;
            if (secretKey(key) != SecretKey::none ||
                (member.is_string() && credential_shape::vendorValue(key, member.get_ref<const std::string&>()))) {
                inner = key;
            } else if (paired && amongIgnoringCase(key, kPairValues)) {
                inner = *paired;
            }
            auto redacted = redactedValue(member, inner, depth + 1);
            auto name = redactedName(key, names);
            if (!redacted || !name) return std::nullopt;
            kept.emplace_back(std::move(*name), std::move(*redacted));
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
    return redactedValue(value, std::nullopt, 0);
}

// --- The rules as data (metered/CredentialRuleData.h) ------------------------------

namespace credential_rules {

const RuleData& ruleData() {
    static const RuleData data = [] {
        RuleData out;
        for (const CompiledRule& rule : credentialRules().rules) out.keywords.push_back(rule.keywords);
        const auto addWords = [&](const auto& words) {
            for (std::string_view word : words) {
                if (std::find(out.nameWords.begin(), out.nameWords.end(), word) == out.nameWords.end()) {
                    out.nameWords.emplace_back(word);
                }
            }
        };
        addWords(kSecretWords);
        addWords(kSecretWordsAfterAnother);
        addWords(kLineWords);
        addWords(kSecretEndings);
        addWords(kSecretPairs);
        addWords(kTrailingWords);
        addWords(kFolderKeys);
        addWords(kEnumeratedKeys);
        addWords(kReadableNames);
        addWords(kPairNames);
        addWords(kPairValues);
        out.lastWords.assign(kSecretWords.begin(), kSecretWords.end());
        out.lastWords.insert(out.lastWords.end(), kLineWords.begin(), kLineWords.end());
        out.lastWords.insert(out.lastWords.end(), kSecretEndings.begin(), kSecretEndings.end());
        out.lastWordsAfterAnother.assign(kSecretWordsAfterAnother.begin(), kSecretWordsAfterAnother.end());
        // The key scanner's separators with the white space it allows around
        // them, and the space after a command-line option.
        for (const Operator& op : kOperators) {
            out.operators.push_back({std::string(op.text), op.takes != Takes::any});
            out.separators.emplace_back(op.text);
            out.separators.push_back(" " + std::string(op.text) + " ");
        }
        out.separators.emplace_back(" ");
        for (char c : kValueEnds) out.valueEnds.emplace_back(1, c);
        out.valueEnds.emplace_back("\\\"");
        for (char c : kQuotes) out.quotes.emplace_back(1, c);
        out.pairNames.assign(kPairNames.begin(), kPairNames.end());
        out.pairValues.assign(kPairValues.begin(), kPairValues.end());
        for (int c = 1; c < 256; ++c) {
            if (escaped(static_cast<char>(c))) out.escapes.push_back(std::string("\\") + static_cast<char>(c));
        }
        out.escapes.insert(out.escapes.end(), {"\\u0041", "\\u005c", "%41", "%25", "%2541", "%252541"});
        for (std::string_view value : kPlainValues) out.keptValues.push_back({"", std::string(value)});
        for (std::string_view name : kEnumeratedKeys) {
            for (std::string_view value : kEnumeratedValues) out.keptValues.push_back({std::string(name), std::string(value)});
        }
        for (std::string_view name : kFolderKeys) out.keptValues.push_back({std::string(name), "/"});
        return out;
    }();
    return data;
}

bool namesSecret(std::string_view name) { return secretKey(name) != SecretKey::none; }

}  // namespace credential_rules

}  // namespace velmora
