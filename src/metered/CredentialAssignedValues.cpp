// The credential redactor's recogniser of a value after a name: finds every
// name that names a secret (CredentialNames.cpp judges it) in every syntax
// that writes a value after one, and has `valueAt` (CredentialValues.cpp)
// read the value. A new operator goes into `kOperators`; a new syntax around
// a name (a subscript, a call, markup, a pair) into `AssignedValues`.
//
// Contract
// - Reads: the text (the original or one decoded level of it).
// - Returns: appends the span of every secret value found: after the
//   operators of `kOperators` behind a name (quoted, escaped-quoted, a
//   symbol, a subscript, with a type annotation, two words), a call's second
//   argument after a quoted first, a markup element's text (also CDATA), and
//   name/value pairs ({"name": "DB_PASSWORD", "value": ...},
//   <add key="Password" value="..."/>, either member first, within
//   `kPairReach` bytes). An ARN's fields are read past whole, never names,
//   whatever word precedes it.
// - Bounds, each a fixed number of bytes ahead of where reading stands:
//     a value after a name       `kMaxValue` (CredentialRedactor.h, 64 KiB),
//                                through `valueAt`, in every form;
//     a pair's name member       `kMaxPairName` (128), through `valueAt`;
//     a markup element's text    `kMaxValue`, to its closing tag or the end
//                                of its CDATA section;
//     a start tag's name         `kMaxTagName` (256);
//     a type annotation          `kMaxAnnotation` (64).
//   A value or an element's text that runs on past its bound is cut there
//   and what was read is redacted whole (a pair's name member that runs on is
//   no name).
// - Cost: one pass; only the bytes that may begin an operator, a tag or a
//   call's second argument start work. A name is read backwards over its
//   word(s) and quotes (the bytes since the operator or tag before it). A
//   value that is kept or judged readable is read past (`resume_`); so is a
//   pair's name member (judged, never kept) unless it holds a byte that may
//   begin work (then those bytes are read as text, as any text is, and it
//   cost at most `kMaxPairName` to read). So no byte is read as a value more
//   than a bounded number of times, and the whole costs a bounded number of
//   reads per byte of the text.
#include "metered/CredentialRedactor.h"

#include <array>

namespace velmora::credential_redaction::detail {

namespace {

// The ways a value follows a name, longest first. A comparison takes only a
// quoted literal ("password == field" is prose); so does "=>" after a bare
// name (an arrow function's parameter), not after a quoted one or a symbol
// (PHP arrays, Ruby and Perl hashes). Also make's "::=" and ":::=", PHP's
// ".=", Perl's "//=" and R's "<<-". "->" maps a name to its value in prose
// and logs ("refresh token -> X"), but after a bare name of one word it is
// a lambda's ("token -> token.trim()") or a member access
// ("session->token"): there it takes only a quoted literal.
constexpr Operator kOperatorList[] = {
    {":::=", Takes::any},    {"===", Takes::literal}, {"!==", Takes::literal}, {"||=", Takes::any},
    {"&&=", Takes::any},     {"//=", Takes::any},     {"?\?=", Takes::any},    {"::=", Takes::any},
    {"<<-", Takes::any},
    {"==", Takes::literal},  {"!=", Takes::literal},  {"=>", Takes::literalAfterBareName},
    {"->", Takes::literalAfterBareWord},
    {":=", Takes::any},      {"?=", Takes::any},      {"+=", Takes::any},      {".=", Takes::any},
    {"<-", Takes::any},      {"=", Takes::any},       {":", Takes::any},
};
// The first characters of the operators: only these start any work.
constexpr std::string_view kOperatorStarts = "=!|&?:+<.-/";

// Names of a member whose value names the member beside it that holds the
// value ({"name": "DB_PASSWORD", "value": ...} of an environment list, a
// header object's {"name": "Authorization", "value": ...},
// <add key="Password" value="..."/>), and the names of that other member.
constexpr std::string_view kPairNamesList[] = {"name", "key", "header", "field", "variable"};
constexpr std::string_view kPairValuesList[] = {"value", "val", "content"};
// How far (bytes) after the end of one member of a pair the other may begin.
constexpr std::size_t kPairReach = 512;
// A start tag's name is read at most this far (bytes): a longer one is no
// element of ours. Why this much: a namespaced element's name is a few dozen
// bytes; this bounds what a "<" costs.
constexpr std::size_t kMaxTagName = 256;
// A type annotation ("password: str = ...") is at most this long (bytes).
constexpr std::size_t kMaxAnnotation = 64;

}  // namespace

constinit const std::span<const Operator> kOperators = kOperatorList;
constinit const Words kPairNames = kPairNamesList;
constinit const Words kPairValues = kPairValuesList;

namespace {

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
        for (std::size_t at = 0; at < n_; ++at) {
            if (at < resume_) {
                at = resume_ - 1;
                continue;
            }
            const char c = text_[at];
            if (!startsWork(c)) continue;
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

    // Whether `c` may begin an operator, a tag or a call's second argument:
    // only these start work.
    static bool startsWork(char c) {
        static const std::array<bool, 256> kStarts = [] {
            std::array<bool, 256> starts{};
            for (char start : kOperatorStarts) starts[static_cast<unsigned char>(start)] = true;
            for (char start : {'<', '>', ','}) starts[static_cast<unsigned char>(start)] = true;
            return starts;
        }();
        return kStarts[static_cast<unsigned char>(c)];
    }

    bool holdsStart(std::size_t start, std::size_t end) const {
        return std::any_of(text_.begin() + static_cast<std::ptrdiff_t>(start),
                           text_.begin() + static_cast<std::ptrdiff_t>(end), startsWork);
    }

    const Operator* operatorAt(std::size_t at) const {
        if (kOperatorStarts.find(text_[at]) == std::string_view::npos) return nullptr;
        for (const Operator& op : kOperators) {
            if (op.text.front() == text_[at] && text_.substr(at, op.text.size()) == op.text) return &op;
        }
        return nullptr;
    }

    void keep(const std::optional<FoundValue>& value) {
        if (!value) return;
        if (!value->parts.empty()) {
            spans_.insert(spans_.end(), value->parts.begin(), value->parts.end());
        } else if (!value->readable) {
            spans_.push_back({value->start, value->end});
        }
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
        if (!name->quoted && name->start > 0 && isQuote(text_[name->start - 1])) {
            form.enclosingQuote = text_[name->start - 1];
        }
        form.literalOnly = op.takes == Takes::literal || (op.takes == Takes::literalAfterBareName && !name->quoted) ||
                           (op.takes == Takes::literalAfterBareWord && !name->quoted &&
                            named.find(' ') == std::string_view::npos);
        if (op.text == ":") {
            // An ARN's fields ("arn:aws:secretsmanager:...:secret:name") are
            // no names: it is read past whole, whatever precedes it ("see
            // arn:...", whose name is read as two words: its last is "arn").
            const std::size_t arn = name->end - std::min<std::size_t>(named.size(), 3);
            if (lowerAscii(text_.substr(arn, name->end - arn)) == "arn" &&
                (arn == 0 || !isKeyCharacter(text_[arn - 1]))) {
                std::size_t end = valueStart;
                while (end < n_ && !isAsciiSpace(text_[end]) && !isQuote(text_[end]) &&
                       std::string_view(",;<>()[]{}\\").find(text_[end]) == std::string_view::npos) {
                    ++end;
                }
                resume_ = std::max(resume_, end);
                return;
            }
            if (beginsItsLine(text_, name->start)) {
                form.nameStart = name->start;
            } else if (form.enclosingQuote) {
                // YAML in a string: the name begins the string's first line.
                form.nameStart = name->start;
                form.nameBeginsString = true;
            }
            valueStart = afterAnnotation(valueStart);
            form.mapping = valueStart == at + op.text.size();
            if (!form.mapping) form.nameStart.reset();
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
        while (i < n_ && i - type <= kMaxAnnotation &&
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
            auto value = valueAt(text_, valueStart, "", SecretKey::word, short_);
            // Read past, whether it names a secret or not, unless it holds
            // what may begin a value of its own (a phrase in quotes,
            // `field="login failed password=..."`, is no name, and what it
            // holds is read as text). One that ran on is no name.
            if (value && !holdsStart(value->start, value->end)) resume_ = std::max(resume_, value->end);
            std::optional<SecretSpan> named;
            if (value && !value->cut) named = SecretSpan{value->start, value->end};
            const std::string_view pairName =
                named ? text_.substr(named->start, named->end - named->start) : std::string_view();
            // A pair's name written inside the value member before it
            // ({"value": "a%key:b", "name": "DB_PASSWORD"}) is that value's
            // text, not the name of its pair: the pair's name comes later.
            if (earlier_ && earlier_->until >= nameStart && withinEarlierValue(nameStart)) return;
            const SecretKey kind = named ? secretKey(pairName) : SecretKey::none;
            pending_.reset();
            if (earlier_ && earlier_->until >= nameStart) {
                // The value member of this pair came first.
                if (kind != SecretKey::none) keep(valueAt(text_, earlier_->valueStart, pairName, kind, earlier_->form));
                earlier_.reset();
                return;
            }
            // Also a name that names no secret waits: its value member is
            // its own, not that of a pair after it.
            pending_ = Pending{std::string(pairName), kind, nameStart, (named ? named->end : valueStart) + kPairReach};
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

    // Whether `at` lies inside the value of the value member that waits for
    // its pair's name. Reads that value no further than `at` (within
    // `kPairReach` of where it begins, as the member still waits).
    bool withinEarlierValue(std::size_t at) const {
        ValueForm form = earlier_->form;
        form.limit = at - earlier_->valueStart + 1;
        const auto value = valueAt(text_, earlier_->valueStart, "", SecretKey::word, form);
        return value && (value->cut || value->end > at);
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
        const std::size_t stop = std::min(n_, at + 1 + kMaxTagName);
        while (i < stop && (isKeyCharacter(text_[i]) || text_[i] == ':')) ++i;
        if (i == stop && stop < n_) return;  // too long for a name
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
        const bool cdata = text_.substr(begin).starts_with("<![CDATA[");
        if (cdata) begin += 9;
        // The element's text is read at most `kMaxValue` bytes: one that runs
        // on past it is cut there.
        const std::size_t stop = std::min(n_, begin + kMaxValue);
        const std::string_view within = text_.substr(0, stop);
        if (cdata) {
            end = std::min(within.find("]]>", begin), stop);
        } else {
            // The element's own closing tag must follow: text after an empty
            // element (<input name="password"> Remember me</label>) is not its.
            end = std::min(within.find('<', begin), stop);
            if (end == stop) {
                if (stop == n_) return;  // no closing tag at all
            } else if (end + 1 >= n_ || text_[end + 1] != '/' || text_.substr(end + 2, tag.name.size()) != tag.name) {
                return;
            }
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

}  // namespace

void findAssignedValues(std::string_view text, std::vector<SecretSpan>& spans) {
    AssignedValues(text, spans).run();
}

}  // namespace velmora::credential_redaction::detail
