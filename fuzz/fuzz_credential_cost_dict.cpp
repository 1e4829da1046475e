// Writes fuzz_credential_cost's dictionary from the credential redactor's own
// tables (metered/CredentialRuleData.h), so that a rule, a word, an operator
// or a way of opening a value added there reaches the fuzzer:
//   fuzz_credential_cost_dict > fuzz/fuzz_credential_cost.dict
// Entries: every rule keyword, name word, kind of name, operator, separator,
// value end, quote, escape, value opener and closer, element opener, and the
// pair names and values.
#include <cstdio>
#include <set>
#include <string>

#include "metered/CredentialRuleData.h"

namespace {

// `text` as a dictionary entry: in double quotes, with quotes, backslashes
// and bytes outside printable ASCII written "\xNN".
std::string entry(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main() {
    const velmora::credential_rules::RuleData& rules = velmora::credential_rules::ruleData();
    std::set<std::string> seen;
    const auto add = [&](const std::string& text) {
        if (!text.empty() && seen.insert(text).second) std::printf("%s\n", entry(text).c_str());
    };
    std::printf("# Made by fuzz_credential_cost_dict from the credential redactor's tables; do not edit.\n");
    for (const auto& keywords : rules.keywords) {
        for (const std::string& keyword : keywords) add(keyword);
    }
    for (const std::string& word : rules.nameWords) add(word);
    for (const auto& name : rules.nameKinds) add(name.name);
    for (const auto& op : rules.operators) add(op.text);
    for (const std::string& separator : rules.separators) add(separator);
    for (const std::string& end : rules.valueEnds) add(end);
    for (const std::string& quote : rules.quotes) add(quote);
    for (const std::string& escape : rules.escapes) add(escape);
    for (const auto& opener : rules.valueOpeners) {
        add(opener.open);
        add(opener.close);
    }
    for (const auto& opener : rules.elementOpeners) {
        add(opener.open);
        add(opener.close);
    }
    for (const std::string& name : rules.pairNames) add(name);
    for (const std::string& value : rules.pairValues) add(value);
    return 0;
}
