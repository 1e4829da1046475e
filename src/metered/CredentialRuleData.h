// What the credential redactor's rules are made of, as data: the keywords of
// each row of its rule table, the words that say a name holds a secret, the
// separators and escapes its scanners read, and the values it keeps readable.
// For the tests and benchmarks that build their inputs from the rules
// themselves, so that a rule added later is exercised without anyone listing
// it again (bench/credential_redaction builds its hostile texts from this).
// Of the redactor, only the token-shape scanner reads it: the vendors' words
// of the keywords (CredentialTokenShape.cpp). Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::credential_rules {

// A value that stays readable after a name: `name` is empty for a value kept
// after any name.
struct KeptValue {
    std::string name;
    std::string value;
};

// An operator that puts a value after a name.
struct ValueOperator {
    std::string text;
    // Only a quoted literal after it is a value ("==", and "=>" after a
    // bare name, "->" after a bare name of one word).
    bool literal = false;
};

// A way a value opens after an operator, as the value reader knows it.
struct ValueOpener {
    std::string name;
    // Written right after the operator (and its space).
    std::string open;
    // What closes it; empty for the forms that end with their line or their
    // indentation (a bare word, a block scalar, the lines below).
    std::string close;
    // Read only after ":" behind a name that begins its line (a block
    // scalar, the lines below).
    bool belowName = false;
    // Read only after ":" (YAML's node properties before a value): after
    // any other operator what it opens with is the value itself.
    bool mapping = false;
    // Read as this form only when it closes (PHP's here-document): never
    // closed, it is a shell's here-string, whose value is its word alone.
    bool closedOnly = false;
};

// A name as the recogniser meets it, written in full ("token",
// "\"token\"", "env[\"token\"]", "PWD"), and its kind: "secret", "pair"
// (its value names the member that holds a value), "pair value", "kept"
// (its value stays readable), "none" (it names nothing), "quoted",
// "subscript".
struct NameKind {
    std::string kind;
    std::string name;
};

struct RuleData {
    // Per row of the rule table, in order: the keywords (lower case) one of
    // which a text must hold for the row to run.
    std::vector<std::vector<std::string>> keywords;
    // Every word of the lists that judge a name (last words, endings, the
    // words read past, the two-word names written as one), each once.
    std::vector<std::string> nameWords;
    // The last words by which a name says it holds a secret: those that do
    // alone ("token", "password", "authorization", the endings such as
    // "apikey") and those that do only after another word ("pass", "pw").
    std::vector<std::string> lastWords;
    std::vector<std::string> lastWordsAfterAnother;
    // What stands between a name and its value: the operators, and the same
    // with white space around them and a space after an option's name.
    std::vector<ValueOperator> operators;
    std::vector<std::string> separators;
    // What ends a value that is not quoted.
    std::vector<std::string> valueEnds;
    // The quotes a name or a value may stand in.
    std::vector<std::string> quotes;
    // The names of the members of a name/value pair: those whose value is the
    // name ({"name": "DB_PASSWORD"}), and those that hold its value.
    std::vector<std::string> pairNames;
    std::vector<std::string> pairValues;
    // One escape of each kind the rules undo ("\n", "\u0041", "%41", a percent
    // escape of a percent escape, ...).
    std::vector<std::string> escapes;
    std::vector<KeptValue> keptValues;
    // Every way a value may open (each quote, also after one, two and three
    // backslashes, each string prefix in lower and upper case, each
    // quote-like operator with each delimiter, node properties, triple
    // quotes, each here-document form, a shell's here-string, a command
    // substitution feeding a here-document, a map and a list, each block
    // scalar, the next line, a bare word), and every kind of name.
    std::vector<ValueOpener> valueOpeners;
    std::vector<NameKind> nameKinds;
    // How a markup element's text opens after its start tag (CDATA, plain
    // text); `close` holds "NAME" where the element's name goes.
    std::vector<ValueOpener> elementOpeners;
    // The bounds of reading (bytes): how far past its operator a value is
    // read (one longer is cut there and redacted whole), and a pair's name.
    std::size_t maxValue = 0;
    std::size_t maxPairName = 0;
};

const RuleData& ruleData();

// Friendly text: shell output and logs with a few secrets in them, the
// yardstick that the benchmark and the cost fuzzer hold hostile inputs to.
inline constexpr char kFriendlyText[] =
    "2026-12-16 10:00:01 INFO GET /api/v1/items?id=42&page=3 200 12ms user=ada region=eu-west-1\n"
    "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.\n"
    "export GITHUB_TOKEN=ghp_R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u\n"
    "    at Object.<anonymous> (/srv/app/node_modules/express/lib/router/index.js:284:15)\n"
    "curl -H 'Authorization: Bearer abc.def' https://deploy:pw@example.com/x -o out.json\n"
    "{\"url\":\"https:\\/\\/api.example.com\\/v1?x=1\\u0026access_token=abc\",\"n\":1,\"ok\":true}\n"
    "running 12 tests: test result: ok. 12 passed; 0 failed; finished in 0.42s\n"
    "PWD=/srv/app HOME=/home/ada LANG=C.UTF-8 TERM=xterm-256color SHLVL=1\n";

// Whether the redactor takes `name` to name a secret (its value is redacted
// after it).
bool namesSecret(std::string_view name);

}  // namespace velmora::credential_rules
