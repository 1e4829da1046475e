// The credential redactor's tables as data (metered/CredentialRuleData.h):
// read from the tables of the redactor's own files, so that a row or a word
// added there reaches the tests and benchmarks that build their inputs from
// them without anyone listing it again.
//
// Contract
// - Reads: the rule table (CredentialRules.cpp), the word tables
//   (CredentialNames.cpp), the kept values, quotes and value ends
//   (CredentialValues.cpp), the operators and pair names
//   (CredentialAssignedValues.cpp) and the escapes (CredentialEscapes.cpp).
// - Returns: `ruleData()`, built once on first use and constant after; its
//   lists keep the tables' order. `namesSecret` is the redactor's own
//   judgement of a name.
// - Cost: building it compiles the rule table if nothing did yet; after
//   that, a reference.
#include "metered/CredentialRuleData.h"

#include <algorithm>

#include "metered/CredentialRedactor.h"

namespace velmora::credential_rules {

using namespace credential_redaction::detail;

const RuleData& ruleData() {
    static const RuleData data = [] {
        RuleData out;
        out.keywords = ruleKeywords();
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
        addWords(kWeakSecretWords);
        addWords(kSecretWordsAnywhere);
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
        // The value reader's forms, from its tables.
        out.valueOpeners.push_back({"bare word", "", " "});
        for (char q : kQuotes) {
            const std::string quote(1, q);
            out.valueOpeners.push_back({"quote " + quote, quote, quote});
            out.valueOpeners.push_back({"escaped quote \\" + quote, "\\" + quote, "\\" + quote});
            out.valueOpeners.push_back({"quote after two backslashes \\\\" + quote, "\\\\" + quote, "\\\\" + quote});
            out.valueOpeners.push_back({"twice escaped quote \\\\\\" + quote, "\\\\\\" + quote, "\\\\\\" + quote});
        }
        for (std::string_view prefix : kStringPrefixes) {
            // A raw string's "#" closes it after its quote too.
            const std::string hashes(static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '#')), '#');
            out.valueOpeners.push_back(
                {"string prefix " + std::string(prefix), std::string(prefix) + "\"", "\"" + hashes});
            // Any case, before any quote.
            std::string capital(prefix);
            for (char& c : capital) c = isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
            if (capital != prefix) {
                out.valueOpeners.push_back({"string prefix " + capital, capital + "'", "'" + hashes});
            }
        }
        for (std::string_view op : kQuoteLikeOperators) {
            for (char open : kQuoteLikeDelimiters) {
                const std::size_t pair = kQuoteLikeBrackets.find(open);
                const char close = pair == std::string_view::npos ? open : kQuoteLikeBrackets[pair + 1];
                out.valueOpeners.push_back({"quote-like " + std::string(op) + open, std::string(op) + open,
                                            std::string(1, close)});
            }
        }
        // YAML's node properties after ":": a tag (also "!" alone), an
        // anchor, both.
        {
            const std::string tag(1, kNodeProperties[0]);
            const std::string anchor = std::string(1, kNodeProperties[1]) + "x";
            const std::string tagged = tag + tag + "x";
            for (const std::string& properties : {tag, tag + "x", tagged, anchor, anchor + " " + tagged}) {
                out.valueOpeners.push_back({"node properties " + properties, properties + " ", " ", false, true});
            }
        }
        for (char q : kTripleQuotes) {
            const std::string triple(3, q);
            out.valueOpeners.push_back({"triple quotes " + triple, triple, triple});
        }
        std::vector<std::string> indents = {""};
        for (char c : kHereDocumentIndents) indents.emplace_back(1, c);
        std::vector<std::string> wordQuotes = {""};
        for (char c : kHereDocumentQuotes) wordQuotes.emplace_back(1, c);
        for (const std::string& indent : indents) {
            for (const char* blank : {"", " "}) {
                for (const std::string& quote : wordQuotes) {
                    const std::string open = "<<" + indent + blank + quote + "EOF" + quote;
                    out.valueOpeners.push_back({"here-document " + open, open + "\n", "\nEOF\n"});
                }
                const std::string open = "<<" + indent + blank + kHereDocumentEscape + "EOF";
                out.valueOpeners.push_back({"here-document " + open, open + "\n", "\nEOF\n"});
            }
        }
        // PHP's here-documents and now-documents, closed by their word and
        // what is no word character.
        for (const char* blank : {"", " "}) {
            for (const std::string& quote : wordQuotes) {
                const std::string open = std::string(kPhpHereDocumentOpener) + blank + quote + "EOT" + quote;
                out.valueOpeners.push_back({"here-document " + open, open + "\n", "\nEOT;\n", false, false, true});
            }
        }
        // A shell's here-string: its word, bare or quoted.
        for (const char* blank : {"", " "}) {
            for (const std::string& quote : wordQuotes) {
                const std::string open = std::string(kPhpHereDocumentOpener) + blank + quote;
                out.valueOpeners.push_back({"here-string " + open, open, quote + " "});
            }
        }
        // A map and a list (JSON's, YAML's flow forms), their values quoted
        // and bare.
        out.valueOpeners.push_back({"map {\"k\": \"", "{\"k\": \"", "\"}"});
        out.valueOpeners.push_back({"map {k: ", "{k: ", ", n: 1}"});
        out.valueOpeners.push_back({"list [\"", "[\"", "\", \"x\"]"});
        out.valueOpeners.push_back({"list [", "[", ", x]"});
        // A command substitution whose command reads a here-document, also
        // inside a double quote.
        for (std::string_view opening : kCommandSubstitutions) {
            const std::string close = opening == "`" ? "`" : ")";
            for (const char* quote : {"", "\""}) {
                const std::string open = quote + std::string(opening) + "cat <<EOF";
                out.valueOpeners.push_back(
                    {"command substitution " + open, open + "\n", "\nEOF\n" + close + quote + "\n"});
            }
        }
        for (char c : kBlockScalars) {
            out.valueOpeners.push_back({std::string("block scalar ") + c, std::string(1, c) + "\n  ", "\n", true});
        }
        out.valueOpeners.push_back({"next line", "\n  ", "\n", true});
        out.elementOpeners.push_back({"CDATA", "<![CDATA[", "]]>"});
        out.elementOpeners.push_back({"element text", "", "</NAME>"});
        // Every kind of name.
        const std::string secret(kSecretWords.front());
        out.nameKinds.push_back({"secret", secret});
        out.nameKinds.push_back({"secret", std::string(kLineWords.front())});
        for (std::string_view name : kPairNames) out.nameKinds.push_back({"pair", std::string(name)});
        for (std::string_view name : kPairValues) out.nameKinds.push_back({"pair value", std::string(name)});
        for (std::string_view name : kFolderKeys) out.nameKinds.push_back({"kept", std::string(name)});
        for (std::string_view name : kReadableNames) out.nameKinds.push_back({"kept", std::string(name)});
        for (std::string_view name : kTrailingWords) out.nameKinds.push_back({"none", std::string(name)});
        for (char q : kQuotes) out.nameKinds.push_back({"quoted", q + secret + q});
        out.nameKinds.push_back({"subscript", "env[\"" + secret + "\"]"});
        out.nameKinds.push_back({"subscript", "config[:" + secret + "]"});
        out.maxValue = kMaxValue;
        out.maxPairName = kMaxPairName;
        // A weak name ("session", "x_pat") keeps a small number and a plain word.
        for (std::string_view word : kWeakSecretWords) {
            for (std::string name : {std::string(word), "x_" + std::string(word)}) {
                if (!weakSecretName(keyWords(name))) continue;
                out.keptValues.push_back({name, "3"});
                out.keptValues.push_back({name, "this-is-deprecated"});
                break;
            }
        }
        return out;
    }();
    return data;
}

bool namesSecret(std::string_view name) { return secretKey(name) != SecretKey::none; }

}  // namespace velmora::credential_rules
