// What the credential redactor's rules are made of, as data: the keywords of
// each row of its rule table, the words that say a name holds a secret, the
// separators and escapes its scanners read, and the values it keeps readable.
// For the tests and benchmarks that build their inputs from the rules
// themselves, so that a rule added later is exercised without anyone listing
// it again (bench/credential_redaction builds its hostile texts from this).
// The redactor itself does not read it. Safe from any thread.
#pragma once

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
};

const RuleData& ruleData();

// Whether the redactor takes `name` to name a secret (its value is redacted
// after it).
bool namesSecret(std::string_view name);

}  // namespace velmora::credential_rules
