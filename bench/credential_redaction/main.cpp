// The one credential redactor (DesktopPublicDiagnostics::redactCredentials and,
// for JSON, redactCredentialsIn) on long inputs: friendly text (shell output
// and logs with a few secrets in them) against hostile inputs built from the
// redactor's own rules (metered/CredentialRuleData.h), so that a rule added
// later is tried without anyone listing it here:
//  - the grammar's cross product, from the recogniser's own tables: every
//    kind of name (secret, pair, pair value, kept, none, quoted, subscript)
//    after every operator, then every value opener (each quote, also after
//    backslashes, each string prefix, triple quotes, each here-document
//    form, a here-string, a map and a list, each block scalar, the next
//    line, a bare word), closed and never
//    closed, as it is and escaped as JSON text; every name as a markup
//    element, its text plain or CDATA, closed and never closed; repeated;
//  - every keyword of every row of the rule table, repeated;
//  - every separator, value end and escape the scanners read, repeated;
//  - every value kept readable, in the forms a name carries it ("PWD=/",
//    "--pwd=/="), repeated;
//  - every word that names a secret, in every form a name takes (assignment,
//    JSON member, escaped JSON member, option, URL-encoded), and in every
//    opening of a value the value reader knows (quotes, here-documents,
//    block scalars, deeper lines, markup, subscripts, calls), none closed,
//    repeated;
//  - every quote, alone, around a name and opening a value never closed;
//  - every member name of a name/value pair, alone and paired in text, JSON
//    and markup, in either order;
//  - JSON objects of many member names that redact alike ("password=1",
//    "password=2", ... all become "password=[redacted]"), and of many short
//    strings;
//  - a few shapes: every keyword together, random mixes of the characters the
//    rules look for and of all the pieces above, long runs of one separator,
//    deep escapes;
//  - the token-shape scanner's (metered/CredentialTokenShape.h) pieces: each
//    kind word and vendor word as a prefix and as a name before a random
//    value, prefixed tokens, webhook paths, encoded key openings, runs alone
//    beside base64 lines, digest marks.
// Each input is measured at 256 KiB and at 2 MiB. Targets, for every input:
//  - cost per byte at 2 MiB at most 1.5x that at 256 KiB (linear: a
//    quadratic redactor shows 8x), so that the machine's speed cancels out;
//  - at most 10x the cost of friendly text of the same size.
// Also: the shell summary and the error detail of a 2 MiB output, each at most
// half a redaction of friendly text of 2 MiB (both redact a bounded prefix);
// and escape-dense members ("key=\\\"", "key=\\"" repeated) measured both in
// rounds and as single redactions beside friendly text, each at most 10x.
//
// How it measures, so that the verdict does not depend on the run:
//  0. The cross product (tens of thousands of inputs) is screened: each
//     redacted once at 16 KiB, where a path that reads to the end of the
//     text again and again already costs tens of times friendly text; its
//     `kScreenWorst` worst, and all over `kScreenNear` times friendly text,
//     go on with the other inputs.
//  1. Every input is first tried once at 16 KiB, 64 KiB, 256 KiB, (1 MiB when
//     its cost per byte grew from 64 KiB to 256 KiB,) and 2 MiB, smallest
//     first. An input that takes more than 5x its budget (10x the least time
//     of friendly text of the size) at one size, in the least of three tries,
//     is a miss and is not tried at the larger ones: a quadratic input would
//     take minutes at 2 MiB.
//  2. The inputs whose try came near a target (within 80% of the growth
//     target or 60% of the friendly one), and the five worst by each figure
//     whatever they showed, are measured in rounds. Each round times the
//     input at both sizes (8 times at 256 KiB, as many bytes as once at
//     2 MiB) and, for those near the friendly target, friendly text of each
//     size right beside it, in turns, so that other work on the machine
//     weighs on both alike; each figure is the median of its rounds' figures.
//     The verdict is taken from these medians. A quadratic input shows 8x
//     per byte and a miss of the friendly target shows in the first try, so
//     an input left out of the rounds is one that first tried well clear of
//     both targets.
// The allocator is told to keep the memory it is given back: otherwise the
// buffers of a 2 MiB text go back to the system after each call and are
// faulted in afresh on the next while those of a 256 KiB text are reused.
//
//   bench_credential_redaction [rounds [word]]
// rounds: default 7; word: only the hostile inputs whose name holds it.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Stats.h"
#include "metered/CredentialRuleData.h"
#include "metered/CredentialTokenShape.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "metered/runtime/DesktopPublicRuntime.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGrowthTarget = 1.5;
constexpr double kFriendlyTarget = 10.0;
constexpr double kPrefixTarget = 0.5;
constexpr std::size_t kSmall = 256 * 1024;
constexpr std::size_t kLarge = 2 * 1024 * 1024;
constexpr int kSmallRepeats = static_cast<int>(kLarge / kSmall);
// The sizes of the first try, smallest first.
constexpr std::array<std::size_t, 5> kLadder = {16 * 1024, 64 * 1024, kSmall, 1024 * 1024, kLarge};
// An input over this many times its budget at one size is not tried larger.
constexpr double kGiveUpFactor = 5.0;
// Inputs measured in rounds: those whose first try came this near a target,
// and this many worst by each figure.
constexpr double kNearGrowth = 0.8 * kGrowthTarget;
constexpr double kNearFriendly = 0.6 * kFriendlyTarget;
constexpr std::size_t kWorstMeasured = 5;
// The grammar's cross product is screened once at the smallest size; these
// many worst of it, and all over this many times friendly text there, go on
// to the first try.
constexpr std::size_t kScreenWorst = 24;
constexpr double kScreenNear = 3.0;

const char* const kFriendly = credential_rules::kFriendlyText;

std::string repeated(const std::string& piece, std::size_t length) {
    std::string text;
    text.reserve(length + piece.size());
    while (text.size() < length) text += piece;
    text.resize(length);
    return text;
}

// A hostile input: a text (`piece` repeated to the size) or a JSON value of
// about the size's bytes.
struct Input {
    std::string name;
    std::string piece;
    std::function<Json(std::size_t bytes)> json;
    // One of the grammar's cross product: screened at a small size first.
    bool crossProduct = false;
};

// One input made at one size, ready to be redacted again and again.
class Work {
public:
    Work(const Input& input, std::size_t bytes) {
        if (input.json) {
            value_ = input.json(bytes);
            isJson_ = true;
        } else {
            text_ = repeated(input.piece, bytes);
        }
    }

    // Milliseconds of one redaction.
    double millis() const {
        bool ok = false;
        double millis = 0;
        if (isJson_) {
            const auto t0 = Clock::now();
            const auto redacted = DesktopPublicDiagnostics::redactCredentialsIn(value_);
            millis = bench::microsSince(t0) / 1000.0;
            ok = redacted.has_value();
        } else {
            const auto t0 = Clock::now();
            const auto redacted = DesktopPublicDiagnostics::redactCredentials(text_);
            millis = bench::microsSince(t0) / 1000.0;
            ok = redacted.has_value();
        }
        if (!ok) {
            std::fprintf(stderr, "the redactor refused an input\n");
            std::exit(1);
        }
        return millis;
    }

    // Milliseconds of one redaction at 256 KiB, as the mean of eight (as
    // many bytes as one at 2 MiB, so that both sizes are timed over about as
    // long).
    double smallMillis() const {
        double sum = 0;
        for (int k = 0; k < kSmallRepeats; ++k) sum += millis();
        return sum / kSmallRepeats;
    }

private:
    bool isJson_ = false;
    std::string text_;
    Json value_;
};

// An object of members named `nameOf(0)`, `nameOf(1)`, ... up to about `bytes`
// bytes of JSON text.
Json objectOfNames(const std::function<std::string(std::size_t)>& nameOf, std::size_t bytes) {
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    std::size_t used = 2;
    for (std::size_t i = 0; used < bytes; ++i) {
        std::string name = nameOf(i);
        used += name.size() + 8;
        members.emplace_back(std::move(name), "v");
    }
    return object;
}

// A name the redactor takes to name a secret, made of `word`: the word
// itself, the word after another ("DB_PASS"), or a word written as one split
// in two ("apikey" as "api_key").
std::string secretNameOf(const std::string& word) {
    if (credential_rules::namesSecret(word)) return word;
    if (credential_rules::namesSecret("db_" + word)) return "db_" + word;
    for (std::size_t at = 1; at < word.size(); ++at) {
        const std::string split = word.substr(0, at) + "_" + word.substr(at);
        if (credential_rules::namesSecret(split)) return split;
    }
    return "db_" + word;  // read past after a secret word ("key", "id"): as a plain name
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// 64 KiB of bytes drawn at random (seeded) from `alphabet`.
std::string randomOf(const std::string& alphabet) {
    std::mt19937 draw(7);
    std::string text(64 * 1024, ' ');
    for (char& c : text) c = alphabet[draw() % alphabet.size()];
    return text;
}

// `text` as the inside of a JSON string: each quote and backslash escaped,
// line ends written "\n".
std::string jsonEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<Input> hostileInputs() {
    const credential_rules::RuleData& rules = credential_rules::ruleData();
    std::vector<Input> inputs;
    std::set<std::string> pieces;  // each text once
    const auto add = [&](const std::string& name, const std::string& piece) {
        if (!piece.empty() && pieces.insert(piece).second) inputs.push_back({name, piece, nullptr});
    };
    // Every keyword of every row.
    std::string everyKeyword;
    for (const auto& keywords : rules.keywords) {
        for (const std::string& keyword : keywords) {
            add("keyword " + keyword, keyword);
            everyKeyword += keyword + " ";
        }
    }
    add("every keyword", everyKeyword);
    // Separators, value ends, escapes.
    for (const std::string& separator : rules.separators) add("separator \"" + separator + "\"", separator);
    for (const std::string& end : rules.valueEnds) add("value end \"" + end + "\"", end);
    for (const std::string& escape : rules.escapes) {
        add("escape " + escape, escape);
        add("escape " + escape + " after a name", "password" + escape);
    }
    // Values kept readable, in the forms a name carries them.
    for (const credential_rules::KeptValue& kept : rules.keptValues) {
        const std::string name = kept.name.empty() ? "token" : kept.name;
        for (const std::string& form : {name, upper(name)}) {
            add("kept " + form + "=" + kept.value, form + "=" + kept.value);
            add("kept --" + form + "=" + kept.value + "=", "--" + form + "=" + kept.value + "=");
            add("kept " + form + ": " + kept.value, form + ": " + kept.value + " ");
            add("kept \"" + form + "\":\"" + kept.value + "\"", "\"" + form + "\":\"" + kept.value + "\",");
        }
    }
    // Every word that names a secret, as the key scanner and the option rule
    // meet it; every form of a name, with a few of the words.
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"", "="},     {"", ": "},        {"\"", "\":\""}, {"\\\"", "\\\":\\\""}, {"--", "="},
        {"--", " "},   {"-", " "},        {"", "%3D"},     {"", "=x;"},           {"", " "},
        // The value recogniser's other syntaxes: markup, subscripts, name/value
        // pairs, hash arrows, values on the lines below and here-documents.
        {"<", ">"},    {"</", ">"},       {"[\"", "\"] = "}, {"{\"name\":\"", "\",\"value\":"},
        {"'", "' => '"}, {"", ":\n  "},  {"", ": |\n  "},  {"", " = <<EOF\n"},    {"", " = \"\"\""},
        // Every way a value may open that the value reader knows, none of
        // them closed: here-documents, block scalars, string prefixes, CDATA,
        // a value on the lines below at every depth, a type annotation.
        {"", " = <<-EOF\n"}, {"", " = <<~'EOF'\n"}, {"", ": >-\n  "}, {"", ": |2+\n"}, {"", " = r\""},
        {"", " = @'"},       {"<", "><![CDATA["}, {"<", ">x<"},     {"- ", ":\n"},   {"  ", ":\n   "},
        {"", ":\n  - "},     {"", ": str = "},   {"", "<-"},       {"", " ?= '"},     {"(\"", "\", "},
    };
    for (const std::string& word : rules.nameWords) {
        const std::string name = secretNameOf(word);
        add("name " + name + "=", name + "=");
        add("name --" + name + "=", "--" + name + "=");
    }
    for (const auto& [before, after] : forms) {
        for (const std::string& word : {rules.nameWords.front(), rules.nameWords[rules.nameWords.size() / 2],
                                        rules.nameWords.back()}) {
            const std::string name = secretNameOf(word);
            add("name " + before + name + after, before + name + after);
        }
    }
    // Every quote: alone, around a name, opening a value (also escaped, also
    // three of it) that is never closed.
    for (const std::string& quote : rules.quotes) {
        add("quote " + quote, quote);
        add("quoted name " + quote, quote + "password" + quote + ": ");
        add("unclosed value " + quote, "password=" + quote + "a b,");
        add("escaped quote value " + quote, "password=\\\\" + quote + "a ");
        add("triple quote value " + quote, "password=" + quote + quote + quote);
    }
    // Name/value pairs: each name member and each value member alone, and
    // paired in text, JSON and markup, in either order.
    for (const std::string& pairName : rules.pairNames) {
        add("pair name " + pairName + "=", pairName + "=");
        add("pair name " + pairName + "=\"", pairName + "=\"");
        // Its value's quote after backslashes, the operator right before it.
        add("pair name " + pairName + "=\\\\\"", pairName + "=\\\\\"");
        add("pair name " + pairName + "=\\\\\\\"", pairName + "=\\\\\\\"");
        for (const std::string& pairValue : rules.pairValues) {
            add("pair " + pairName + " " + pairValue, pairName + "=password " + pairValue + "=");
            add("pair, value first, " + pairName + " " + pairValue, pairValue + "=a " + pairName + "=password ");
            add("pair object " + pairName + " " + pairValue,
                "{\"" + pairName + "\":\"password\",\"" + pairValue + "\":");
            add("pair attributes " + pairName + " " + pairValue,
                "<add " + pairName + "=\"password\" " + pairValue + "=\"");
            add("pair element " + pairName + " " + pairValue,
                "<" + pairName + ">password</" + pairName + "><" + pairValue + ">");
        }
    }
    // The grammar's cross product, from the recogniser's own tables: every
    // kind of name (secret, pair, pair value, kept, none, quoted, subscript),
    // every operator, every value opener (each quote, also escaped, each
    // string prefix, each quote-like operator and delimiter, node
    // properties, triple quotes, each here-document form, a shell's
    // here-string, a command substitution feeding a here-document, a map and
    // a list, each block scalar, the next line, a bare word), closed and
    // never closed, as it is
    // and escaped once as JSON text; and markup: every name as an element
    // whose text opens plainly or as CDATA, closed and never closed.
    const auto cross = [&](const std::string& name, const std::string& piece) {
        for (const bool escaped : {false, true}) {
            const std::string text = escaped ? jsonEscaped(piece) : piece;
            if (pieces.insert(text).second) {
                inputs.push_back({(escaped ? "escaped " : "") + name, text, nullptr, true});
            }
        }
    };
    for (const credential_rules::NameKind& name : rules.nameKinds) {
        for (const credential_rules::ValueOperator& op : rules.operators) {
            for (const credential_rules::ValueOpener& opener : rules.valueOpeners) {
                if (opener.belowName && op.text != ":") continue;
                const std::string head = name.name + op.text + (opener.belowName ? "" : " ") + opener.open;
                const std::string label = name.kind + " " + name.name + op.text + " " + opener.name;
                cross(label + " never closed", head);
                cross(label + " closed", head + "v4lue" + opener.close + "\n");
            }
        }
        for (const credential_rules::ValueOpener& opener : rules.elementOpeners) {
            std::string close = opener.close;
            if (const std::size_t at = close.find("NAME"); at != std::string::npos) close.replace(at, 4, name.name);
            const std::string head = "<" + name.name + ">" + opener.open;
            cross(name.kind + " <" + name.name + "> " + opener.name + " never closed", head);
            cross(name.kind + " <" + name.name + "> " + opener.name + " closed", head + "v4lue" + close + "\n");
        }
    }

    // Shapes.
    add("random token characters", randomOf("MNOa-._AIzQ~09"));
    add("random escapes", randomOf("ab\\\"%25u"));
    add("random keys and separators", randomOf("password=:\" \n-"));
    {
        // The pieces above drawn at random and joined: names, pairs' members,
        // separators, quotes, value ends, escapes and the openings of tags,
        // here-documents, block scalars and deeper lines, nested in any order.
        std::vector<std::string> parts = {"<", ">", "</", "/>", "<<EOF\n", "EOF\n", "|\n", "\n  ", "\n    - ",
                                          "[", "]", "(", "<![CDATA[", "]]>", "arn:"};
        for (const auto* list : {&rules.separators, &rules.valueEnds, &rules.quotes, &rules.escapes,
                                 &rules.pairNames, &rules.pairValues}) {
            parts.insert(parts.end(), list->begin(), list->end());
        }
        for (const std::string& word : rules.lastWords) parts.push_back(secretNameOf(word));
        std::mt19937 draw(11);
        std::string mix;
        while (mix.size() < 64 * 1024) mix += parts[draw() % parts.size()];
        add("random mix of the rules' pieces", mix);
    }
    add("run of -", "-");
    add("run of _", "_");
    add("run of .", ".");
    add("run of /", "/");
    add("hex run", "0123456789abcdef");
    add("escaped quotes", "\\\\\\\"password\\\\\\\":\\\\\\\"");
    add("key block openings", "-----BEGIN A ");
    add("tool options", "mysql -u a -p");
    add("scheme-like runs", "a://a:");
    add("netrc words", "machine login ");
    add("command substitutions along one line", "TOKEN=$(cat a ");

    // The token-shape scanner: its kind and vendor words as prefixes and as
    // names before random values, and its other openings, each repeated.
    const std::string base62 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string body = randomOf(base62).substr(0, 40);
    const std::string uuid = "7c9e6679-7425-40de-944b-e07cc2b3e2d1";
    for (const std::string& kind : credential_shape::markerWords()) {
        add("shape kind " + kind + "_", kind + "_");
        add("shape kind " + kind + "-na1-<uuid>", kind + "-na1-" + uuid + " ");
        add("shape kind " + kind + "_<body>", kind + "_" + body + " ");
    }
    std::string vendorNames;
    for (const std::string& vendor : credential_shape::vendorWords()) {
        vendorNames += upper(vendor) + "_X=" + uuid + "\n";
    }
    add("shape vendor names before UUIDs", vendorNames);
    add("shape vendor name before a body", "HEROKU_X: \"" + body + "\", ");
    add("shape vendor name, blanks and quotes", "HEROKU_X   :=   \\\"");
    add("shape prefixed token", "pk_12345678_" + body + " ");
    add("shape prefixes without a body", "ab_cd_ef_gh_");
    add("shape run alone", "AKID" + body.substr(0, 32) + " ");
    add("shape run alone beside base64 lines",
        "AKID" + body.substr(0, 32) + "\n" + randomOf(base62 + "+/").substr(0, 64) + "\n");
    add("shape hooks path", "/hooks/");
    add("shape hooks segments", "/hooks/a1b2c3d4e5f6 ");
    add("shape webhook path", "/webhook");
    add("shape services path", "/services/T12345678/B12345678/");
    add("shape encoded key opening", "LS0tLS1CRUdJTi ");
    add("shape encoded key header", "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0t");
    add("shape digest marks", "SHA256:" + body.substr(0, 32) + " ");
    add("shape random run characters", randomOf("aZ09_-.+/=:\n"));

    // JSON: many member names that redact alike, and many short strings.
    const auto names = [&](const std::string& name, std::function<std::string(std::size_t)> nameOf) {
        inputs.push_back({name, "", [nameOf](std::size_t bytes) { return objectOfNames(nameOf, bytes); }});
    };
    names("names password=1, =2, ...", [](std::size_t i) { return "password=" + std::to_string(i); });
    names("names of every secret word, =1, =2, ...", [words = rules.nameWords](std::size_t i) {
        return secretNameOf(words[i % words.size()]) + "=" + std::to_string(i);
    });
    names("names Bearer 1, 2, ...", [](std::size_t i) { return "Bearer t" + std::to_string(i); });
    names("names https://u:1@h, ...", [](std::size_t i) { return "https://u:p" + std::to_string(i) + "@h"; });
    names("names [redacted] n among tokens", [](std::size_t i) {
        return i % 2 ? "[redacted] " + std::to_string(i / 2 + 2) : "ghp_" + std::string(28, 'a') + std::to_string(100000000 + i);
    });
    inputs.push_back({"descriptor of short strings", "", [](std::size_t bytes) {
                          Json descriptor = Json::array();
                          Json members = Json::object();
                          auto& kept = members.get_ref<Json::object_t&>();
                          for (std::size_t at = 0; at < bytes; at += 24) {
                              descriptor.push_back("a");
                              kept.emplace_back("k" + std::to_string(at), "x=1");
                          }
                          descriptor.push_back(std::move(members));
                          return descriptor;
                      }});
    return inputs;
}

// What the first try of an input showed.
struct Try {
    bool gaveUp = false;
    std::size_t gaveUpAt = 0;   // bytes
    double overFriendly = 0;    // at the size it gave up at, or the worse of 256 KiB and 2 MiB
    double growth = 0;          // per byte 2 MiB / 256 KiB
};

// The least of a few timings of friendly text at each size of the ladder: the
// budget of the first try (the least makes the budgets strict, never lax).
std::vector<double> friendlyLadder() {
    const Input friendly{"friendly", kFriendly, nullptr};
    // The rules compile on the first redaction, and the allocator grows to
    // the largest size once: neither belongs to a figure.
    (void)Work(friendly, kLarge).millis();
    std::vector<double> least;
    for (std::size_t bytes : kLadder) {
        const Work work(friendly, bytes);
        double best = 1e18;
        for (int k = 0; k < 5; ++k) best = std::min(best, work.millis());
        least.push_back(best);
    }
    return least;
}

// One redaction at each size of the ladder, smallest first. 1 MiB is tried
// only when the cost per byte grew from 64 KiB to 256 KiB (by 4x in a
// quadratic input): otherwise 2 MiB follows 256 KiB.
Try firstTry(const Input& input, const std::vector<double>& friendly) {
    Try result;
    std::array<double, kLadder.size()> perByte{};
    for (std::size_t k = 0; k < kLadder.size(); ++k) {
        const std::size_t bytes = kLadder[k];
        if (bytes == 1024 * 1024 && perByte[2] < 2 * perByte[1]) continue;
        const Work work(input, bytes);
        double millis = work.millis();
        // Over budget: the least of three, so that a pause of the process
        // alone never gives an input up.
        if (millis / friendly[k] > kGiveUpFactor * kFriendlyTarget) {
            millis = std::min({millis, work.millis(), work.millis()});
        }
        perByte[k] = millis / static_cast<double>(bytes);
        const double over = millis / friendly[k];
        if (over > kGiveUpFactor * kFriendlyTarget) {
            result.gaveUp = true;
            result.gaveUpAt = bytes;
            result.overFriendly = over;
            return result;
        }
        if (bytes == kSmall || bytes == kLarge) result.overFriendly = std::max(result.overFriendly, over);
    }
    result.growth = perByte.back() / perByte[2];
    return result;
}

// The medians of the rounds' figures.
struct Measured {
    double growth = 0;
    double overFriendly = 0;
    double small = 0;  // ms at 256 KiB
    double large = 0;  // ms at 2 MiB
};

// `rounds` rounds, each timing the input at both sizes, the two sizes in
// turns; with `withFriendly`, friendly text of each size right beside it, in
// turns too (otherwise the figure beside friendly text is that of the first
// try).
Measured inRounds(const Input& input, bool withFriendly, const Work& friendlySmall, const Work& friendlyLarge,
                  int rounds) {
    const Work small(input, kSmall);
    const Work large(input, kLarge);
    std::vector<double> growth, over, smalls, larges;
    for (int round = 0; round < rounds; ++round) {
        const bool hostileFirst = round % 2 == 1;
        double fs = 0, hs = 0, fl = 0, hl = 0;
        if (withFriendly && !hostileFirst) fs = friendlySmall.smallMillis();
        hs = small.smallMillis();
        if (withFriendly && hostileFirst) fs = friendlySmall.smallMillis();
        if (withFriendly && hostileFirst) fl = friendlyLarge.millis();
        hl = large.millis();
        if (withFriendly && !hostileFirst) fl = friendlyLarge.millis();
        growth.push_back((hl / kLarge) / (hs / kSmall));
        if (withFriendly) over.push_back(std::max(hs / fs, hl / fl));
        smalls.push_back(hs);
        larges.push_back(hl);
    }
    return {bench::median(growth), withFriendly ? bench::median(over) : 0, bench::median(smalls),
            bench::median(larges)};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    bench::Targets targets("credential_redaction");
    const auto started = Clock::now();

    std::vector<Input> inputs = hostileInputs();
    if (argc > 2) {
        const std::string word = argv[2];
        std::erase_if(inputs, [&](const Input& input) { return input.name.find(word) == std::string::npos; });
    }
    const std::vector<double> friendly = friendlyLadder();
    std::printf("friendly text: %.2f ms at 256 KiB, %.2f ms at 2 MiB (least of 5)\n", friendly[2], friendly[4]);

    // 0. The grammar's cross product, screened once at the smallest size:
    //    only the worst of it, and what came near the target, go on.
    {
        std::vector<std::pair<double, std::size_t>> screened;
        std::size_t crossed = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (!inputs[i].crossProduct) continue;
            ++crossed;
            const Work work(inputs[i], kLadder.front());
            double millis = work.millis();
            if (millis / friendly.front() > kScreenNear) millis = std::min({millis, work.millis(), work.millis()});
            screened.push_back({millis / friendly.front(), i});
        }
        std::sort(screened.begin(), screened.end(), std::greater<>());
        std::set<std::size_t> dropped;
        for (std::size_t k = 0; k < screened.size(); ++k) {
            if (k >= kScreenWorst && screened[k].first <= kScreenNear) dropped.insert(screened[k].second);
        }
        std::printf("grammar cross product: %zu inputs screened once at %zu KiB in %.1f s; worst %.2fx friendly text "
                    "(%s); %zu go on\n",
                    crossed, kLadder.front() / 1024, bench::microsSince(started) / 1e6,
                    screened.empty() ? 0.0 : screened.front().first,
                    screened.empty() ? "" : bench::printable(inputs[screened.front().second].name).c_str(),
                    crossed - dropped.size());
        std::vector<Input> kept;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (!dropped.count(i)) kept.push_back(std::move(inputs[i]));
        }
        inputs = std::move(kept);
    }

    // 1. The first try of every input.
    std::vector<Try> tries;
    for (const Input& input : inputs) tries.push_back(firstTry(input, friendly));
    std::printf("first try of %zu hostile inputs: %.1f s\n", inputs.size(), bench::microsSince(started) / 1e6);
    std::vector<std::string> gaveUp;
    double worstGaveUp = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!tries[i].gaveUp) continue;
        std::printf("  MISSED %-40s over %.0fx friendly text at %zu KiB, not tried larger\n",
                    bench::printable(inputs[i].name).c_str(),
                    tries[i].overFriendly, tries[i].gaveUpAt / 1024);
        gaveUp.push_back(inputs[i].name);
        worstGaveUp = std::max(worstGaveUp, tries[i].overFriendly);
    }

    // 2. Rounds for the inputs near a target and the worst few.
    std::set<std::size_t> chosen;
    std::set<std::size_t> nearFriendly;  // measured beside friendly text
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (tries[i].gaveUp) continue;
        order.push_back(i);
        if (tries[i].growth > kNearGrowth) chosen.insert(i);
        if (tries[i].overFriendly > kNearFriendly) nearFriendly.insert(i);
    }
    for (auto by : {&Try::growth, &Try::overFriendly}) {
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tries[a].*by > tries[b].*by; });
        for (std::size_t k = 0; k < std::min(kWorstMeasured, order.size()); ++k) {
            (by == &Try::growth ? chosen : nearFriendly).insert(order[k]);
        }
    }
    chosen.insert(nearFriendly.begin(), nearFriendly.end());
    const Input friendlyInput{"friendly", kFriendly, nullptr};
    const Work friendlySmall(friendlyInput, kSmall);
    const Work friendlyLarge(friendlyInput, kLarge);
    std::printf("%zu inputs in %d rounds, medians: ms at 256 KiB and 2 MiB, cost per byte 2 MiB / 256 KiB, and / "
                "friendly text of the size (first try in brackets; the %zu nearest that target timed beside friendly "
                "text)\n",
                chosen.size(), rounds, nearFriendly.size());
    double worstGrowth = 0, worstFriendly = 0;
    std::string worstGrowthName, worstFriendlyName;
    for (std::size_t i : chosen) {
        const bool beside = nearFriendly.count(i) > 0;
        Measured m = inRounds(inputs[i], beside, friendlySmall, friendlyLarge, rounds);
        if (!beside) m.overFriendly = tries[i].overFriendly;
        std::printf("  %-44s %8.2f ms %9.2f ms  %.2fx (%.2fx)  %.2fx (%.2fx)\n",
                    bench::printable(inputs[i].name).c_str(), m.small, m.large, m.growth, tries[i].growth,
                    m.overFriendly, tries[i].overFriendly);
        if (m.growth > worstGrowth) {
            worstGrowth = m.growth;
            worstGrowthName = inputs[i].name;
        }
        if (m.overFriendly > worstFriendly) {
            worstFriendly = m.overFriendly;
            worstFriendlyName = inputs[i].name;
        }
    }
    // Escape-dense members ("key=\\\"" and "key=\\"" repeated), measured
    // two ways side by side: in rounds as above (both sizes in turns, each
    // beside friendly text, 8 redactions at 256 KiB), and as single
    // redactions, one of friendly text and one of the input in turns, five
    // pairs, the median of the pairs' ratios. Both are held to the friendly
    // target.
    std::printf("escape-dense members, two ways (x friendly text): rounds at 256 KiB / 2 MiB | single calls at 256 KiB "
                "/ 2 MiB\n");
    for (const std::string& piece : {std::string("key=\\\\\\\""), std::string("key=\\\\\"")}) {
        const Input input{"escape-dense " + piece, piece, nullptr};
        const Work small(input, kSmall);
        const Work large(input, kLarge);
        std::vector<double> roundSmall, roundLarge;
        for (int round = 0; round < rounds; ++round) {
            roundSmall.push_back(small.smallMillis() / friendlySmall.smallMillis());
            roundLarge.push_back(large.millis() / friendlyLarge.millis());
        }
        std::vector<double> singleSmall, singleLarge;
        for (int pair = 0; pair < 5; ++pair) {
            const double fs = friendlySmall.millis();
            singleSmall.push_back(small.millis() / fs);
            const double fl = friendlyLarge.millis();
            singleLarge.push_back(large.millis() / fl);
        }
        const double worst = std::max({bench::median(roundSmall), bench::median(roundLarge), bench::median(singleSmall),
                                       bench::median(singleLarge)});
        std::printf("  %-14s %.2fx / %.2fx | %.2fx / %.2fx\n", piece.c_str(), bench::median(roundSmall),
                    bench::median(roundLarge), bench::median(singleSmall), bench::median(singleLarge));
        targets.ratio("escape-dense " + piece + ", the worse of both ways and sizes / friendly text", worst,
                      kFriendlyTarget);
    }
    targets.ratio("worst per byte 2 MiB / 256 KiB (" + worstGrowthName + ")", worstGrowth, kGrowthTarget);
    targets.ratio("worst / friendly text (" + worstFriendlyName + ")", worstFriendly, kFriendlyTarget);
    if (!gaveUp.empty()) {
        std::string names;
        for (const std::string& name : gaveUp) names += (names.empty() ? "" : ", ") + name;
        targets.ratio(std::to_string(gaveUp.size()) + " inputs over 5x their budget before 2 MiB (" + names + ")",
                      worstGaveUp, kFriendlyTarget);
    }

    // Bounded prefixes of a long output: the shell summary and the error
    // detail of a 2 MiB output redact only its first few thousand
    // characters, so each costs well under a redaction of the whole. Each
    // round times both and a redaction of friendly text of 2 MiB, in turns.
    {
        const Json warm("warm up");  // the error detail's own patterns compile on the first call
        (void)DesktopPublicDiagnostics::errorDetail(&warm);
    }
    const std::string output = repeated(kFriendly, kLarge);
    const Json result{{"output", output}};
    const Json text(output);
    std::vector<double> summaryOver, detailOver, summaryMs, detailMs;
    for (int round = 0; round < rounds; ++round) {
        const double before = round % 2 == 0 ? friendlyLarge.millis() : 0;
        auto t0 = Clock::now();
        const Json event =
            DesktopPublicRuntime::projectToolResult(Json::object(), "bash", std::nullopt, result, std::nullopt);
        const double summary = bench::microsSince(t0) / 1000.0;
        t0 = Clock::now();
        const bool redacted = DesktopPublicDiagnostics::errorDetail(&text).has_value();
        const double detail = bench::microsSince(t0) / 1000.0;
        const double whole = round % 2 == 0 ? before : friendlyLarge.millis();
        if (!event.contains("tool") || !redacted) {
            targets.failed("the shell summary or the error detail did not come");
            break;
        }
        summaryOver.push_back(summary / whole);
        detailOver.push_back(detail / whole);
        summaryMs.push_back(summary);
        detailMs.push_back(detail);
    }
    std::printf("shell summary of a 2 MiB output %.2f ms, error detail of it %.2f ms (medians of %d rounds)\n",
                bench::median(summaryMs), bench::median(detailMs), rounds);
    targets.ratio("shell summary of 2 MiB / redaction of friendly text of 2 MiB", bench::median(summaryOver),
                  kPrefixTarget);
    targets.ratio("error detail of 2 MiB / redaction of friendly text of 2 MiB", bench::median(detailOver),
                  kPrefixTarget);
    std::printf("whole run %.1f s\n", bench::microsSince(started) / 1e6);
    return targets.finish();
}
