// The credential redactor's values: where the value written after a name
// begins and ends (`valueAt`), and which values cannot be secrets and stay
// readable whatever the name says (`cannotBeSecret`). A new way of writing a
// value (a new quoting, a new multi-line form) goes here; a new syntax that
// puts a value after a name goes to the recogniser
// (CredentialAssignedValues.cpp), which asks `valueAt` for the value.
//
// Contract
// - Reads: the text, where the value may begin (just past the operator), the
//   name and how it names a secret, and how the value may be written
//   (`ValueForm`: after an option, a quoted literal only, possibly below the
//   name, at most `limit` bytes, a name rather than a value).
// - Returns: the value's bytes [start, end), quotes not included, and whether
//   it cannot be a secret (`readable`: kept, but still read past); nothing
//   when no value is there. Forms, in the order tried, after node properties
//   (YAML's tag and anchor after ":", when a value follows them: they are
//   part of it, never readable; an alias alone after a name that begins its
//   line is kept): the lines below (when the line ends at once and the form
//   allows them), a block scalar, a here-document (also PHP's, when a line
//   closes it), a shell's here-string ("<<<word": the value after it), a
//   command substitution's here-document, a map or a list (its values, its
//   names and brackets kept), a quote-like operator's literal, triple
//   quotes (with or without a string prefix), a quoted value (quotes also
//   escaped once or more, closed by the same escaping), a bare word (to the
//   end of its line after a scheme's name or for a `line` name; a bare value
//   ends at the quote the name stands in, if any).
// - Bounds: `kMaxValue` (CredentialRedactor.h, 64 KiB): no value reads
//   further than `form.limit` bytes past `at` (`kMaxValue` unless the caller
//   asks for less, as a pair's name does), whatever its form: every form reads
//   the text up to that bound and no further. A value that reaches the bound
//   (a quote, triple quotes, a bracket's quote-like literal, a map or a
//   list or a here-document never closed, a block scalar or lines below
//   running on, a bare word with no end) is cut there and returned as it stands, marked
//   `cut`: the caller redacts what was read, never nothing because a secret
//   was long, and reads on past it.
// - Cost: reads forward from `at` only, at most `form.limit` bytes, each
//   byte a bounded number of times (a here-document's and the lines-below
//   reading look at each line once; node properties with no value after
//   them are read once more as a bare word; PHP's here-document's search
//   for its closing line stops at a line that opens another, so each line is
//   searched by one opening at most; a map or a list is read to its closing
//   bracket and then once more for its values, a quote in it that does not
//   close on its line is read as a byte to that line's end; a command
//   substitution's search for its here-document stops at its close or the
//   next opening, so the openings of a line never search the same bytes). A value that is
//   returned, kept or not, is one the caller reads past (`FoundValue::end`),
//   so no byte is read as a value again and again.
#include <array>

#include "metered/CredentialRedactor.h"

namespace velmora::credential_redaction::detail {

namespace {

// Values kept whatever their key: Booleans and absent values. (After a name
// that names a secret only sometimes, `isSetting` keeps more.)
constexpr std::string_view kPlainValuesList[] = {"true", "false", "null", "none", "nil", "undefined"};
// Values kept after a key with these last words: the credentials mode of a
// fetch request.
constexpr std::string_view kEnumeratedKeysList[] = {"credentials", "credential"};
constexpr std::string_view kEnumeratedValuesList[] = {"include", "same-origin", "omit"};
// Keys whose value is a working folder: an absolute path stays.
constexpr std::string_view kFolderKeysList[] = {"pwd", "oldpwd"};

}  // namespace

constinit const Words kPlainValues = kPlainValuesList;
constinit const Words kEnumeratedKeys = kEnumeratedKeysList;
constinit const Words kEnumeratedValues = kEnumeratedValuesList;
constinit const Words kFolderKeys = kFolderKeysList;

namespace {

// String prefixes (lower case, matched in any case), longest first, beside
// any one or two of `kStringPrefixLetters`:
// Python's (r, b, u, f, t and their pairs), C and C++'s (L, u, U, u8 and
// their raw R), C#'s verbatim and interpolated (@, $, $@, @$, $$, $$$), Rust's
// (b, c, r, br, cr, and a raw string's first "#").
constexpr std::string_view kStringPrefixesList[] = {
    "u8r", "br#", "cr#", "$$$", "u8", "lr", "ur", "br", "rb", "fr", "rf", "tr", "rt", "cr", "r#", "$@",
    "@$",  "$$",  "r",   "b",   "u",  "f",  "t",  "c",  "l",  "@",  "$",
};
// Perl's quote-like operators and Ruby's percent literals.
constexpr std::string_view kQuoteLikeOperatorsList[] = {"qq", "q", "%q", "%Q"};
// A command substitution's opening: "$(" and the backtick.
constexpr std::string_view kCommandSubstitutionsList[] = {"$(", "`"};

}  // namespace

constinit const Words kStringPrefixes = kStringPrefixesList;
constinit const Words kQuoteLikeOperators = kQuoteLikeOperatorsList;
constinit const Words kCommandSubstitutions = kCommandSubstitutionsList;

namespace {

// An authentication scheme whose credential follows after a space.
bool isScheme(std::string_view word) {
    const std::string lower = lowerAscii(word);
    for (std::string_view scheme : {"basic", "bearer", "digest", "negotiate", "ntlm", "token"}) {
        if (lower == scheme) return true;
    }
    return false;
}

// The longest value a weak name keeps (bytes), its longest word, the most
// digits at the end of a word and the longest word that ends in digits.
constexpr std::size_t kMaxSetting = 32;
constexpr std::size_t kMaxSettingWord = 16;
constexpr std::size_t kMaxSettingDigits = 4;
constexpr std::size_t kMaxSettingWordWithDigits = 6;

// Whether `value` is a setting rather than a random secret or a password: a
// small number ("3"), or words of small letters apart by "-", "_" or ".",
// each perhaps ending in a few digits when it is short ("amd64", "x86_64"),
// that read as words: none longer than `kMaxSettingWord`, no five
// consonants in a row ("required", "this-is-deprecated", "todos-vuejs").
// The first letter may be a capital in a value without digits ("Required";
// "Summer24" is a password's shape). Never a scheme's name, which a
// credential follows.
bool isSetting(std::string_view value) {
    if (value.size() > kMaxSetting) return false;
    if (std::all_of(value.begin(), value.end(), isAsciiDigit)) return value.size() <= 6;
    if (!isAsciiLetter(value.front()) || isScheme(value)) return false;
    const bool capital = isAsciiUpper(value.front());
    std::size_t word = 0;
    std::size_t digits = 0;
    std::size_t consonants = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        const char c = i < value.size() ? value[i] : '.';
        if (c == '-' || c == '_' || c == '.') {
            if (word == 0 || (digits > 0 && word > kMaxSettingWordWithDigits)) return false;
            word = digits = consonants = 0;
            continue;
        }
        ++word;
        if (isAsciiDigit(c)) {
            if (capital || ++digits > kMaxSettingDigits) return false;
            continue;
        }
        // A letter: never after the word's digits.
        if (digits > 0 || (!isAsciiLower(c) && !(i == 0 && capital))) return false;
        consonants = std::string_view("aeiouy").find(lowerAscii(c)) == std::string_view::npos ? consonants + 1 : 0;
        if (word > kMaxSettingWord || consonants >= 5) return false;
    }
    return true;
}

}  // namespace

bool cannotBeSecret(std::string_view key, std::string_view value) {
    if (value.empty()) return true;
    const std::vector<std::string> words = keyWords(key);
    if (words.size() == 1 && among(words.front(), kFolderKeys) && value.front() == '/') return true;
    if (isSetting(value) && weakSecretName(words)) return true;
    // Every plain and enumerated value is short: a long one is not lowered.
    if (value.size() > 16) return false;
    const std::string lower = lowerAscii(value);
    if (among(lower, kPlainValues)) return true;
    return !words.empty() && among(words.back(), kEnumeratedKeys) && among(lower, kEnumeratedValues);
}

namespace {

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

std::size_t indentAt(std::string_view text, std::size_t lineStart) {
    std::size_t i = lineStart;
    while (i < text.size() && isBlank(text[i])) ++i;
    return i - lineStart;
}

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

// Whether the line `line` (blanks trimmed at its end) ends with what
// `hereDocument` reads as PHP's opening ("$a = <<<EOT", "<<< 'EOT'").
bool endsWithPhpOpening(std::string_view line) {
    std::size_t i = line.size();
    const char quote = i > 0 && kHereDocumentQuotes.find(line[i - 1]) != std::string_view::npos ? line[i - 1] : 0;
    if (quote) --i;
    const std::size_t wordEnd = i;
    while (i > 0 && (isAsciiAlnum(line[i - 1]) || line[i - 1] == '_')) --i;
    if (i == wordEnd || isAsciiDigit(line[i])) return false;
    if (quote && (i == 0 || line[--i] != quote)) return false;
    if (!quote && i > 0 && line[i - 1] == kHereDocumentEscape) --i;
    while (i > 0 && isBlank(line[i - 1])) --i;
    if (i > 0 && kHereDocumentIndents.find(line[i - 1]) != std::string_view::npos &&
        line.substr(0, i - 1).ends_with(kPhpHereDocumentOpener)) {
        return true;
    }
    return line.substr(0, i).ends_with(kPhpHereDocumentOpener);
}

// A here-document whose "<<" is at `at` ("<<EOF", "<<-EOF", "<<~EOS",
// "<<'EOF'", "<< EOF", "<<\EOF", PHP's "<<<EOT" and "<<<'EOT'"): the lines
// up to the one that holds only its delimiter (PHP's: its delimiter and
// then perhaps what is no word character, "EOT;"), or to the end of the
// text. PHP's opens a document only when a line closes it before another
// line opens one: "<<<word" is otherwise a shell's here-string, one word
// (`hereString`), and nothing here. (So each line is searched for PHP's
// closing line by the one opening above it at most.)
std::optional<FoundValue> hereDocument(std::string_view text, std::size_t at) {
    const std::size_t n = text.size();
    const bool php = text.substr(at).starts_with(kPhpHereDocumentOpener);
    std::size_t i = at + (php ? kPhpHereDocumentOpener : kHereDocumentOpener).size();
    if (i < n && kHereDocumentIndents.find(text[i]) != std::string_view::npos) ++i;
    while (i < n && isBlank(text[i])) ++i;
    const char quote = i < n && kHereDocumentQuotes.find(text[i]) != std::string_view::npos ? text[i] : 0;
    if (quote || (i < n && text[i] == kHereDocumentEscape)) ++i;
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
    bool closed = false;
    while (line < n) {
        const std::size_t content = line + indentAt(text, line);
        const std::size_t lineEnd = lineEndFrom(text, content);
        std::size_t trimmed = lineEnd;
        while (trimmed > content && isBlank(text[trimmed - 1])) --trimmed;
        const std::string_view closing = text.substr(content, trimmed - content);
        if (closing == delimiter) {
            closed = true;
            break;
        }
        if (php && closing.starts_with(delimiter)) {
            // (Longer than the word: `closing == delimiter` was not.)
            const char next = closing[delimiter.size()];
            if (!isAsciiAlnum(next) && next != '_' && static_cast<unsigned char>(next) < 0x80) {
                closed = true;
                break;
            }
        }
        if (php && endsWithPhpOpening(closing)) return std::nullopt;
        end = lineEnd;
        line = afterLineEnd(text, lineEnd);
        if (lineEnd >= n) break;
    }
    if (php && !closed) return std::nullopt;
    if (line >= n) end = n;
    if (end <= start) return std::nullopt;
    return FoundValue{start, end};
}

// A command substitution whose opening (`kCommandSubstitutions`) is at
// `at`, perhaps inside a double quote ("\"$(cat <<EOF"), and whose command
// feeds a here-document on the same line ("$(cat <<EOF",
// "`base64 -d <<'EOF'"): that here-document; nothing otherwise. The "<<"
// is looked for up to the line's end, the substitution's own close (")" or
// the backtick) or the next opening, whichever comes first: so the
// openings of a line never read the same bytes twice, however many there
// are.
std::optional<FoundValue> substitutedHereDocument(std::string_view text, std::size_t at) {
    const std::size_t n = text.size();
    if (at + 1 < n && text[at] == '"' && text[at + 1] != '"') ++at;
    for (std::string_view opening : kCommandSubstitutions) {
        if (!text.substr(at).starts_with(opening)) continue;
        const char close = opening == "`" ? '`' : ')';
        for (std::size_t i = at + opening.size(); i + 1 < n && !isLineEnd(text[i]); ++i) {
            if (text[i] == close || text[i] == '`' || (text[i] == '$' && text[i + 1] == '(')) return std::nullopt;
            if (text.substr(i).starts_with(kHereDocumentOpener)) return hereDocument(text, i);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// A quote-like operator's literal at `at` (Perl's q{...}, qq(...), q/.../,
// Ruby's %q[...]): what stands between its delimiters. A bracket's literal
// goes over lines, to its pair (a pair nested inside it is its text), or
// to the end of the text when it never closes; one whose delimiter closes
// itself to its close on its line, or when none comes, the rest of the line
// from `at` on, the operator with it (as a quote never closed runs to its
// line's end; a password "q!w2e3" leaves none of it). Nothing when no such
// literal is at `at`, or it is empty.
std::optional<FoundValue> quoteLike(std::string_view text, std::size_t at) {
    const std::size_t n = text.size();
    for (std::string_view op : kQuoteLikeOperators) {
        if (!text.substr(at).starts_with(op) || at + op.size() >= n) continue;
        const char open = text[at + op.size()];
        if (kQuoteLikeDelimiters.find(open) == std::string_view::npos) continue;
        const std::size_t pair = kQuoteLikeBrackets.find(open);
        const bool bracket = pair != std::string_view::npos;
        const char close = bracket ? kQuoteLikeBrackets[pair + 1] : open;
        const std::size_t begin = at + op.size() + 1;
        std::size_t depth = 0;
        std::size_t i = begin;
        for (; i < n && (bracket || !isLineEnd(text[i])); ++i) {
            if (text[i] == '\\' && i + 1 < n) {
                ++i;
            } else if (text[i] == close) {
                if (depth == 0) break;
                --depth;
            } else if (bracket && text[i] == open) {
                ++depth;
            }
        }
        i = std::min(i, n);
        if (!bracket && (i >= n || text[i] != close)) return FoundValue{at, i};
        if (i == begin) return std::nullopt;
        return FoundValue{begin, i};
    }
    return std::nullopt;
}

// The values of the map or list whose inside is [start, end) of `text`
// that may be secrets after the name `key` (not `cannotBeSecret`): each
// quoted string's inside (its quotes perhaps escaped, closed as they were
// opened, or running to its line's end) and each bare word, but those that
// name a member (before ":"). Each byte is read once.
std::vector<SecretSpan> valuesWithin(std::string_view text, std::size_t start, std::size_t end, std::string_view key) {
    constexpr std::string_view kApart = ",{}[]";
    std::vector<SecretSpan> values;
    std::size_t i = start;
    while (i < end) {
        const char c = text[i];
        if (isAsciiSpace(c) || c == ':' || kApart.find(c) != std::string_view::npos) {
            ++i;
            continue;
        }
        std::size_t quoteAt = i;
        while (quoteAt < end && text[quoteAt] == '\\') ++quoteAt;
        std::size_t valueStart = i;
        std::size_t valueEnd = i;
        std::size_t next = i;
        if (quoteAt < end && isQuote(text[quoteAt])) {
            const char quote = text[quoteAt];
            const std::size_t slashes = quoteAt - i;
            valueStart = quoteAt + 1;
            std::size_t j = valueStart;
            bool closed = false;
            while (j < end && !isLineEnd(text[j])) {
                if (text[j] == '\\') {
                    std::size_t run = j;
                    while (run < end && text[run] == '\\') ++run;
                    if (slashes > 0 && run < end && text[run] == quote && run - j == slashes) {
                        closed = true;
                        break;
                    }
                    j = run + 1;
                } else if (text[j] == quote && slashes == 0) {
                    closed = true;
                    break;
                } else {
                    ++j;
                }
            }
            j = std::min(j, end);
            valueEnd = j;
            next = closed ? j + slashes + 1 : j;
        } else {
            // A bare word: to white space, a bracket, a comma, a quote, or a
            // ":" that parts a name from its value.
            std::size_t j = i;
            while (j < end && !isAsciiSpace(text[j]) && !isQuote(text[j]) && kApart.find(text[j]) == std::string_view::npos &&
                   !(text[j] == ':' && (j + 1 >= end || isAsciiSpace(text[j + 1]) || isQuote(text[j + 1])))) {
                ++j;
            }
            valueEnd = next = std::max(j, i + 1);
        }
        std::size_t after = next;
        while (after < end && isBlank(text[after])) ++after;
        const bool name = after < end && text[after] == ':';
        if (!name && valueEnd > valueStart && !cannotBeSecret(key, text.substr(valueStart, valueEnd - valueStart))) {
            values.push_back({valueStart, valueEnd});
        }
        i = name ? after + 1 : next;
    }
    return values;
}

// A map or a list at `at` ({"repo": "x"}, [a, b], YAML's flow forms): what
// stands between its bracket and the one that closes it (brackets nested in
// it, quoted strings and what a backslash escapes read over), or, when none
// closes it, the rest of the text (cut at the bound, as any value is); an
// empty one ("{}", "[ ]") is readable. Only
// when something that ends a bare value stands inside (a blank, ",", a
// quote, ...): a word in brackets ("[abc]") is read as a bare word. Its
// secrets are its values that may be secrets (`valuesWithin`): the names of
// its members, its brackets and separators stay. Each byte is read three times
// at most: a quote that does not close on its line is read as a byte from
// then on to that line's end.
std::optional<FoundValue> mapOrList(std::string_view text, std::size_t at, std::string_view key) {
    const std::size_t n = text.size();
    if (at >= n || (text[at] != '{' && text[at] != '[')) return std::nullopt;
    std::size_t depth = 0;
    bool endsValue = false;
    // Where the line ends before which the quote of that kind does not close.
    std::array<std::size_t, 2> unclosed = {0, 0};
    std::size_t i = at;
    for (; i < n; ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) break;
        } else if (c == '\\') {
            ++i;
            continue;
        } else if (c == '"' || c == '\'') {
            endsValue = true;
            std::size_t& noClose = unclosed[c == '"' ? 0 : 1];
            if (i < noClose) continue;
            std::size_t close = i + 1;
            while (close < n && text[close] != c && !isLineEnd(text[close])) close += text[close] == '\\' ? 2 : 1;
            if (close < n && text[close] == c) {
                i = close;
            } else {
                noClose = lineEndFrom(text, std::min(close, n));
            }
            continue;
        }
        if (kValueEnds.find(c) != std::string_view::npos) endsValue = true;
    }
    const std::size_t begin = at + 1;
    std::size_t end = std::min(i, n);
    while (end > begin && isAsciiSpace(text[end - 1])) --end;
    std::size_t start = begin;
    while (start < end && isAsciiSpace(text[start])) ++start;
    // An empty one holds nothing, and is read past.
    if (start == end && i < n) return FoundValue{at, i + 1, true};
    if (!endsValue || start == end) return std::nullopt;
    FoundValue found{start, end};
    found.parts = valuesWithin(text, start, end, key);
    found.readable = found.parts.empty();
    return found;
}

// The value after node properties (YAML's tag "!!str", "!secret" or "!",
// anchor "&a", either or both, each then blanks) at `at`: where it begins,
// or `at` when there are none, or nothing follows them on their line but a
// value below a name that begins its line (`belowName`: then the line's
// end).
std::size_t pastNodeProperties(std::string_view text, std::size_t at, bool belowName) {
    const std::size_t n = text.size();
    std::size_t i = at;
    for (int property = 0; property < 2 && i < n && kNodeProperties.find(text[i]) != std::string_view::npos;
         ++property) {
        // An anchor has a name.
        if (text[i] != '!' && (i + 1 >= n || isAsciiSpace(text[i + 1]))) break;
        std::size_t end = i + 1;
        while (end < n && !isAsciiSpace(text[end])) ++end;
        if (end >= n || !isBlank(text[end])) {
            // Nothing after it on its line: a value below it, or none.
            if (belowName && (end >= n || isLineEnd(text[end]))) return end;
            return at;
        }
        i = end;
        while (i < n && isBlank(text[i])) ++i;
    }
    if (i == at || i >= n) return at;
    if (isLineEnd(text[i])) return belowName ? i : at;
    return i;
}

// The column of the name that begins at `form.nameStart`: 0 when it begins
// the string it stands in (`ValueForm::nameBeginsString`).
std::size_t nameColumn(std::string_view text, const ValueForm& form) {
    return form.nameBeginsString ? 0 : columnOf(text, *form.nameStart);
}

// `value` (the lines below a name, or its block scalar) without the quote
// that closes the string the name begins, and what closes the structure
// around it ("  X\"}" of {"log":"password: |\n  X"}, decoded), when the
// name begins one.
std::optional<FoundValue> withinString(std::string_view text, std::optional<FoundValue> value, const ValueForm& form) {
    if (!value || !form.nameBeginsString) return value;
    std::size_t end = value->end;
    while (end > value->start && std::string_view("}]),; \t").find(text[end - 1]) != std::string_view::npos) --end;
    if (end > value->start && text[end - 1] == form.enclosingQuote) {
        --end;
        while (end > value->start && isBlank(text[end - 1])) --end;
        if (end > value->start) value->end = end;
    }
    return value;
}

// Whether `word` is made of operator characters only: never a value (the
// rest of an operator this did not know).
bool onlyOperators(std::string_view word) {
    return std::all_of(word.begin(), word.end(),
                       [](char c) { return std::string_view("=:<>!?+|&~-").find(c) != std::string_view::npos; });
}

}  // namespace

namespace {
// `valueAt` on the text up to its bound.
std::optional<FoundValue> boundedValueAt(std::string_view text, std::size_t at, std::string_view key, SecretKey kind,
                                         const ValueForm& form, bool properties = true);
}  // namespace

FoundValue judged(std::string_view text, std::size_t start, std::size_t end, std::string_view key) {
    return FoundValue{start, end, cannotBeSecret(key, text.substr(start, end - start))};
}

// The value after a name, from `at` (blanks skipped): inside its quotes when
// quoted (also in escaped quotes, JSON text inside a JSON string; also in
// triple quotes, over lines; also after a string prefix: r"...", b'...',
// @"..."), a here-document, a block scalar or a value on the lines below
// (`form`), else up to white space, ",", "&", ";" or a quote (to the end of
// the line for a header, or after an authentication scheme). Nothing when
// there is no value.
std::optional<FoundValue> valueAt(std::string_view whole, std::size_t at, std::string_view key, SecretKey kind,
                                  const ValueForm& form) {
    if (at >= whole.size()) return std::nullopt;
    // Every form below reads `text`: the text up to the bound, and no further.
    const std::string_view text = whole.substr(0, at + std::min(form.limit, whole.size() - at));
    auto value = boundedValueAt(text, at, key, kind, form);
    if (value && value->end >= text.size() && text.size() < whole.size()) value->cut = true;
    return value;
}

namespace {

std::optional<FoundValue> boundedValueAt(std::string_view text, std::size_t at, std::string_view key, SecretKey kind,
                                         const ValueForm& form, bool properties) {
    const std::size_t n = text.size();
    while (at < n && isBlank(text[at])) ++at;
    if (form.mapping && !form.literalOnly && !form.name && at < n) {
        // A YAML alias names another node: no value of its own.
        if (form.nameStart && text[at] == kAlias && at + 1 < n && isKeyCharacter(text[at + 1])) {
            std::size_t end = at + 1;
            while (end < n && isKeyCharacter(text[end])) ++end;
            if (end >= n || isAsciiSpace(text[end])) return FoundValue{at, end, true};
        }
        // After node properties, the value that follows them, and they
        // with it; when none does, the words themselves are read as a
        // value is ("!x;").
        if (properties) {
            if (const std::size_t past = pastNodeProperties(text, at, form.nameStart.has_value()); past != at) {
                if (auto value = boundedValueAt(text, past, key, kind, form, false)) {
                    value->start = at;
                    value->readable = false;
                    return value;
                }
            }
        }
    }
    if (at >= n || isLineEnd(text[at])) {
        if (!form.nameStart || form.literalOnly) return std::nullopt;
        return withinString(text, deeperLines(text, at, nameColumn(text, form), false, true), form);
    }
    if (!form.literalOnly) {
        if (form.nameStart && kBlockScalars.find(text[at]) != std::string_view::npos) {
            if (auto block = blockScalar(text, at, nameColumn(text, form))) return withinString(text, block, form);
        }
        // A name is a word on its line: never a here-document.
        if (!form.name && text.substr(at).starts_with(kHereDocumentOpener)) {
            if (auto document = hereDocument(text, at)) return document;
            // A shell's here-string ("<<<word", "<<< \"a b\"", "<<<$VAR"):
            // the word after it, read as any value is.
            if (text.substr(at).starts_with(kPhpHereDocumentOpener)) {
                std::size_t word = at + kPhpHereDocumentOpener.size();
                while (word < n && isBlank(text[word])) ++word;
                if (word >= n || isLineEnd(text[word]) || text[word] == '<') return std::nullopt;
                return boundedValueAt(text, word, key, kind, form, false);
            }
        }
        if (!form.name) {
            if (auto document = substitutedHereDocument(text, at)) return document;
        }
    }
    // A map or a list: its inside.
    if (!form.literalOnly && !form.name) {
        if (auto inside = mapOrList(text, at, key)) return inside;
    }
    // A quote-like operator's literal: a quoted literal as any is.
    if (auto literal = quoteLike(text, at)) return judged(text, literal->start, literal->end, key);
    // A string prefix right before a quote.
    std::size_t quoteAt = at;
    for (std::string_view prefix : kStringPrefixes) {
        if (at + prefix.size() < n && isQuote(text[at + prefix.size()]) &&
            lowerAscii(text.substr(at, prefix.size())) == prefix) {
            quoteAt = at + prefix.size();
            break;
        }
    }
    for (std::size_t p = at; quoteAt == at && p < n && p - at < 2 &&
                             kStringPrefixLetters.find(lowerAscii(text[p])) != std::string_view::npos;
         ++p) {
        if (p + 1 < n && isQuote(text[p + 1])) quoteAt = p + 1;
    }
    // Triple quotes, over lines.
    if (quoteAt + 2 < n && kTripleQuotes.find(text[quoteAt]) != std::string_view::npos &&
        text[quoteAt + 1] == text[quoteAt] &&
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
    // So does the quote the name stands in ('X-Api-Key: abc').
    const auto ends = [&](std::size_t k) {
        const char c = text[k];
        return kValueEnds.find(c) != std::string_view::npos || (c == '\\' && k + 1 < n && text[k + 1] == '"') ||
               (form.enclosingQuote && c == form.enclosingQuote);
    };
    std::size_t i = at;
    while (i < n && !ends(i)) ++i;
    if (i == at) return std::nullopt;
    const std::string_view word = text.substr(at, i - at);
    if (onlyOperators(word)) return std::nullopt;
    if (cannotBeSecret(key, word)) return FoundValue{at, i, true};
    if (!form.name && (kind == SecretKey::line || isScheme(word))) {
        // To the end of the line, or of the quoted argument the name
        // stands in (-H "Authorization: Bearer x" https://...).
        // (Read once: the value ends where reading stopped.)
        while (i < n && !isLineEnd(text[i]) && !(form.enclosingQuote && text[i] == form.enclosingQuote)) ++i;
        // A quote's escape (JSON text) stays with it.
        if (i < n && form.enclosingQuote && text[i] == form.enclosingQuote) {
            while (i > at && text[i - 1] == '\\') --i;
        }
    }
    return FoundValue{at, i};
}

}  // namespace

}  // namespace velmora::credential_redaction::detail
