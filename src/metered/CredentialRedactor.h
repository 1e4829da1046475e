// The credential redactor's parts, as its files share them. Internal: only
// the redactor's own files (metered/Credential*.cpp and
// DesktopPublicDiagnosticsCredentials.cpp) include this; callers use
// `DesktopPublicDiagnostics::redactCredentials` and `redactCredentialsIn`,
// and tests and benchmarks the rules as data (metered/CredentialRuleData.h).
//
// Contract
// - Where each role lives (each file states its own contract at its top):
//     DesktopPublicDiagnosticsCredentials.cpp  the driver: every finder on the
//         text and on each decoded level of it, spans joined and written, the
//         walk of a JSON value;
//     CredentialEscapes.cpp        one level of JSON/URL escapes undone, with
//         where each byte came from;
//     CredentialNames.cpp          the word tables and whether a name names a
//         secret;
//     CredentialValues.cpp         the value after a name (`valueAt`) and
//         the values that cannot be secrets;
//     CredentialAssignedValues.cpp the recogniser of a value after a name
//         (operators, subscripts, calls, markup, name/value pairs);
//     CredentialNetrc.cpp          the ".netrc" scanner;
//     CredentialRules.cpp          the table of regular expressions, its
//         compilation and its matching;
//     CredentialRuleData.cpp       the tables above as data
//         (metered/CredentialRuleData.h);
//     CredentialTokenShape.cpp     tokens no rule names, by their shape (a
//         short prefix and a long random body, a vendor's name beside a
//         random value; metered/CredentialTokenShape.h).
// - Positions are byte offsets into the text a finder was given; a span is
//   [start, end). Finders append to the spans they are given and never remove
//   or reorder any; the driver maps, sorts and joins them.
// - Every scanner's reads have a fixed bound ahead of where it stands, and
//   reading moves past what it read: a value `kMaxValue`, a pair's name
//   `kMaxPairName` (below), the recogniser's tags and annotations and the
//   escapes their own (each file's contract lists its bounds).
// - Everything here is safe from any thread: the tables are constant, the
//   compiled rules are built once and only read.
// - Text is read as bytes: the character classes below are ASCII's, and a byte
//   of a multi-byte character is none of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::credential_redaction::detail {

// Secret bytes of a text.
struct SecretSpan {
    std::size_t start;
    std::size_t end;
};

// --- Bytes ----------------------------------------------------------------------------

inline bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
inline bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool isAsciiLetter(char c) { return isAsciiLower(c) || isAsciiUpper(c); }
inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiAlnum(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline char lowerAscii(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

inline bool isKeyCharacter(char c) {
    return isAsciiAlnum(c) || c == '_' || c == '.' || c == '-';
}

// A table of words (lower case).
using Words = std::span<const std::string_view>;

inline bool among(std::string_view word, Words words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// `among` for a word in any case; no table word is longer than 16 bytes.
inline bool amongIgnoringCase(std::string_view word, Words words) {
    return word.size() <= 16 && among(lowerAscii(word), words);
}

// --- Escapes (CredentialEscapes.cpp) ---------------------------------------------------

// A text with escapes undone.
struct View {
    std::string text;
    // Where each byte of `text` comes from in the original; one more entry,
    // the original's length, at the end.
    std::vector<std::uint32_t> origin;
};

// Where byte `at` of a text comes from in the original (`origin` of its
// view, or none for the original itself).
inline std::size_t originOf(const std::vector<std::uint32_t>* origin, std::size_t at) {
    return origin ? (*origin)[at] : at;
}

// What a backslash escape's letter stands for; 0 when it is no escape the
// redactor reads ("\u" is read apart).
char escaped(char letter);

// `in` (whose bytes come from `inOrigin`, see `originOf`) with one level of
// escapes undone, into `out`; false when `in` has none.
bool undoOneLevel(std::string_view in, const std::vector<std::uint32_t>* inOrigin, View& out);

// --- Names (CredentialNames.cpp) -------------------------------------------------------

// What a key's value is redacted up to: its first word, or the rest of the
// line.
enum class SecretKey { none, word, line };

extern const Words kSecretWords;
extern const Words kSecretWordsAfterAnother;
extern const Words kLineWords;
extern const Words kSecretEndings;
extern const Words kSecretPairs;
extern const Words kTrailingWords;
extern const Words kReadableNames;
extern const Words kWeakSecretWords;
extern const Words kSecretWordsAnywhere;
extern const Words kDescriptorWords;
extern const Words kKeptKeyQualifiers;

// A key's words, lower case.
std::vector<std::string> keyWords(std::string_view key);

// Whether (and how far) the value after the name `key` is a secret.
SecretKey secretKey(std::string_view key);

// Whether a key of these words (`keyWords`) names a secret only sometimes
// ("auth", "session", "APP_KEY", and a name that a secret word elsewhere
// than at its end names, "SECRET_KEY_BASE"): after it a value that cannot be
// a random one stays readable.
bool weakSecretName(const std::vector<std::string>& words);

// --- Values (CredentialValues.cpp) -----------------------------------------------------

extern const Words kPlainValues;
extern const Words kEnumeratedKeys;
extern const Words kEnumeratedValues;
extern const Words kFolderKeys;

// The quotes a value or a name may stand in.
inline constexpr std::string_view kQuotes = "\"'`";
// What ends a value that is not quoted (and a quote escaped as in JSON text,
// "\\\"": the end of the JSON string the value sits in).
inline constexpr std::string_view kValueEnds = " \t\n\r\f\v,&;\"";

inline bool isQuote(char c) { return kQuotes.find(c) != std::string_view::npos; }

// How the value reader's forms open (CredentialValues.cpp): a here-document is
// "<<" (or PHP's "<<<", when a line closes it before another line opens one;
// its closing line may go on after its word with what is no word character:
// "EOT;"; otherwise "<<<" is a shell's here-string, whose value is what
// follows it), one of `kHereDocumentIndents` or none, blanks
// or none, its word, bare, in one of `kHereDocumentQuotes` or after
// `kHereDocumentEscape` (a shell's "<<\EOF"), then its line's end; a command
// substitution (one of `kCommandSubstitutions`) whose command feeds a
// here-document on its line ("$(cat <<EOF"): the here-document; a block scalar
// one of `kBlockScalars` (then "-", "+" or digits), below a name that begins
// its line; a string prefix one of `kStringPrefixes`, or one or two of
// `kStringPrefixLetters`, in any case, right before a quote; triple quotes
// three of one of `kTripleQuotes`; a quote-like operator one of
// `kQuoteLikeOperators` right before one of `kQuoteLikeDelimiters` (a bracket
// closes with its pair, nested; any other with itself on its line, or the line
// from the operator on is the value). Before any of them, after YAML's ":"
// (`ValueForm::mapping`), node properties: a word that begins with one of
// `kNodeProperties` and blanks (a tag "!!str", "!secret" or "!"; an anchor
// "&a", never "&" alone); the value is what follows them, and they go with it
// (outside YAML such a word may be the secret itself: "password: !Secr3t and
// more"). A word that begins with `kAlias` ("*anchor"), alone after a name that
// begins its line, names another node: it stays readable.
inline constexpr std::string_view kHereDocumentOpener = "<<";
inline constexpr std::string_view kPhpHereDocumentOpener = "<<<";
inline constexpr std::string_view kHereDocumentIndents = "-~";
inline constexpr std::string_view kHereDocumentQuotes = "\"'";
inline constexpr char kHereDocumentEscape = '\\';
extern const Words kCommandSubstitutions;
inline constexpr std::string_view kBlockScalars = "|>";
extern const Words kStringPrefixes;
inline constexpr std::string_view kStringPrefixLetters = "rbuf@$";
inline constexpr std::string_view kTripleQuotes = "\"'";
extern const Words kQuoteLikeOperators;
// Pairs of an opening and its closing delimiter, then the delimiters that
// close themselves.
inline constexpr std::string_view kQuoteLikeBrackets = "{}()[]<>";
inline constexpr std::string_view kQuoteLikeDelimiters = "{([</|!";
inline constexpr std::string_view kNodeProperties = "!&";
inline constexpr char kAlias = '*';

// Whether `value` after the name `key` stays readable whatever the name says.
bool cannotBeSecret(std::string_view key, std::string_view value);

// How far past where a value may begin (just past its operator) any value
// is read, in bytes, whatever its form (quoted, triple quotes, a
// here-document, a block scalar, the lines below, a markup element's text).
// Why this much: it is far longer than any credential a text carries (a
// private key block of the largest common size is under 4 KiB, a web token
// rarely over 8 KiB, a kubeconfig's certificate data a few KiB), and it
// bounds what one value costs to read, so that a form opened again and
// again and never closed costs each opening at most this much and is read
// past. A value that runs on past it is cut there, and what was read is
// redacted whole.
inline constexpr std::size_t kMaxValue = 64 * 1024;

// A value found after a name: where it is, and whether it is one that cannot
// be a secret (then it is kept, but read past all the same, so that what it
// holds starts no further reading).
struct FoundValue {
    std::size_t start;
    std::size_t end;
    bool readable = false;
    // It ran on to the bound of its reading (`ValueForm::limit`) and was cut
    // there: what was read is the value, and reading goes on at its end.
    bool cut = false;
    // A map or a list: its secrets are these spans within [start, end) (its
    // values), not the whole; none when it holds none (then `readable`).
    std::vector<SecretSpan> parts = {};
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
    // How far past where it may begin a value is read (bytes): a value that
    // runs on past it is cut there (`FoundValue::cut`).
    std::size_t limit = kMaxValue;
    // A name is read, not a value: one word on its line (never a
    // here-document), even after an authentication scheme's name
    // ({"name": "token", ...}).
    bool name = false;
    // The quote the name stands in, when a quote opens just before it and
    // none closes it ('X-Api-Key: abc', "--token=abc"): it ends a value that
    // is not quoted, also one that would run to the end of its line.
    char enclosingQuote = 0;
    // The name is the first thing of the string it stands in (the quote it
    // stands in, `enclosingQuote`, opens right before it: a configuration
    // pasted into a JSON string, {"log":"password: |\n  X"}, once decoded):
    // lines below it are measured from that string's first line, where the
    // name stands at column 0, and a value on them ends before the quote
    // that closes the string.
    bool nameBeginsString = false;
    // After ":" (no type annotation between): a YAML mapping's value, which
    // node properties (a tag, an anchor) may stand before. After any other
    // operator "!x" and "&x" are the value ("password = !valid;", and a
    // query's empty "token=&next=1" holds nothing).
    bool mapping = false;
};

// The value [start, end) of `text` after the name `key`, judged.
FoundValue judged(std::string_view text, std::size_t start, std::size_t end, std::string_view key);

// The value after a name, from `at` (CredentialValues.cpp says how it is
// read): never read further than `form.limit` bytes past `at`.
std::optional<FoundValue> valueAt(std::string_view text, std::size_t at, std::string_view key, SecretKey kind,
                                  const ValueForm& form);

// --- The value after a name (CredentialAssignedValues.cpp) ------------------------------

// What an operator takes after it: anything, only a quoted literal, a
// quoted literal only after a bare name, or a quoted literal only after a
// bare name of one word (anything after two: "refresh token -> X").
enum class Takes { any, literal, literalAfterBareName, literalAfterBareWord };
struct Operator {
    std::string_view text;
    Takes takes = Takes::any;
};
// The ways a value follows a name, longest first.
extern const std::span<const Operator> kOperators;

// Names of a member whose value names the member beside it that holds the
// value, and the names of that other member.
extern const Words kPairNames;
extern const Words kPairValues;
// A pair's name is a short name: its value member is read at most this far
// (bytes, from just past its operator); one that runs on past it is no name,
// and is read past all the same. Why this much: a variable's or a header's
// name is a few dozen bytes; this is the bound of what a pair's name member,
// which is judged but never kept, costs to read.
inline constexpr std::size_t kMaxPairName = 128;

// The value after every name that names a secret.
void findAssignedValues(std::string_view text, std::vector<SecretSpan>& spans);

// --- .netrc entries (CredentialNetrc.cpp) ------------------------------------------------

void findNetrcPasswords(std::string_view text, std::vector<SecretSpan>& spans);

// --- The table of rules (CredentialRules.cpp) --------------------------------------------

// Whether every rule compiled (the redactor refuses to run otherwise).
bool rulesReady();

// The secrets every rule of the table finds in `text`; `lower` is `text` in
// lower case (bytes A-Z lowered).
void findRuleMatches(std::string_view text, const std::string& lower, std::vector<SecretSpan>& spans);

// Per row of the table, in order: its keywords.
std::vector<std::vector<std::string>> ruleKeywords();

}  // namespace velmora::credential_redaction::detail
