// The redactor's outputs, held against a stored table of them: every change
// of an output is either meant (and the table is written anew on purpose,
// with the change named in the commit) or a fault. The inputs are
//  - the ordinary-text corpus (tests/metered/ordinary-text/), each file whole
//    and each of its lines alone;
//  - hostile inputs made from the recogniser's own tables
//    (`credential_rules::ruleData()`): a sample (by hash) of the cross product of
//    every kind of name, every operator and every value opener, closed and
//    never closed, as written and escaped as JSON text, with a value and a
//    line after it that must stay;
//  - the inputs of the redaction tests' tables (ComparedRedactions.h);
// each through `redactCredentials`, and those that are a JSON object or
// array also through `redactCredentialsIn`.
//
// The table is credential-outputs.txt beside this file: one line per input,
// the input and its output apart by a tab, each escaped (`\n`, `\t`, `\\`,
// `\xHH`), "=" for an output that is its input; an input longer than
// `kLongInput` is named by where it comes from and a hash of it instead.
//
// When the redactor changes on purpose, write the table anew and read what
// changed (each changed output is printed, the stored one beside the new):
//
//   VELMORA_REWRITE_CREDENTIAL_OUTPUTS=1 scripts/test -R metered_runtime_tests --gtest_filter='CredentialOutputs.*'
//
// or, with the tests built, run
// `VELMORA_REWRITE_CREDENTIAL_OUTPUTS=1 build/tests/metered_runtime/metered_runtime_tests --gtest_filter='CredentialOutputs.*'`;
// then commit the table with the list of changes and why each was meant.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/Json.h"
#include "bench/Stats.h"
#include "metered/CredentialRuleData.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "metered_runtime/ComparedRedactions.h"

namespace velmora::credential_outputs_tests {
namespace {

namespace fs = std::filesystem;
using testing::comparedTables;

// Inputs longer than this are named rather than written into the table.
constexpr std::size_t kLongInput = 400;
// About one in this many of the grammar's cross product is compared: those
// whose hash this divides, so the sample is the same every run and stays so
// when the rules grow.
constexpr std::size_t kGrammarShare = 31;
// The value the generated inputs carry, and the line after it.
constexpr std::string_view kValue = "Xq7Rm2Vt9Lp4Kw8Zs3";
constexpr std::string_view kNextLine = "\nnext: line stays\n";

// A text as one line of the table (the benchmarks' labels are escaped alike).
std::string escapedForTable(std::string_view text) { return bench::printable(text); }

std::string fnv64(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// An input and where it comes from (its name in the table when long).
struct Input {
    std::string source;
    std::string text;
};

std::string jsonEscaped(const std::string& text) {
    const std::string quoted = json::write(Json(text)).value();
    return quoted.substr(1, quoted.size() - 2);
}

void addOrdinaryText(std::vector<Input>& inputs) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(VELMORA_ORDINARY_TEXT)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no ordinary text at " << VELMORA_ORDINARY_TEXT;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string whole = bytes.str();
        const std::string name = "ordinary " + file.filename().string();
        inputs.push_back({name, whole});
        std::istringstream lines(whole);
        std::size_t number = 0;
        for (std::string line; std::getline(lines, line);) inputs.push_back({name + ":" + std::to_string(++number), line});
    }
}

// A fixed sample of the grammar's cross product, as the benchmark builds it
// (bench/credential_redaction), with a value that a secret's name hides and
// a line after it that stays.
void addGrammar(std::vector<Input>& inputs) {
    const credential_rules::RuleData& rules = credential_rules::ruleData();
    std::vector<std::string> all;
    for (const credential_rules::NameKind& name : rules.nameKinds) {
        for (const credential_rules::ValueOperator& op : rules.operators) {
            for (const credential_rules::ValueOpener& opener : rules.valueOpeners) {
                if (opener.belowName && op.text != ":") continue;
                const std::string head = name.name + op.text + (opener.belowName ? "" : " ") + opener.open;
                all.push_back(head + std::string(kValue) + std::string(kNextLine));
                all.push_back(head + std::string(kValue) + opener.close + std::string(kNextLine));
            }
        }
        for (const credential_rules::ValueOpener& opener : rules.elementOpeners) {
            std::string close = opener.close;
            if (const std::size_t at = close.find("NAME"); at != std::string::npos) close.replace(at, 4, name.name);
            const std::string head = "<" + name.name + ">" + opener.open;
            all.push_back(head + std::string(kValue) + std::string(kNextLine));
            all.push_back(head + std::string(kValue) + close + std::string(kNextLine));
        }
    }
    for (const std::string& text : all) {
        if (std::stoull(fnv64(text), nullptr, 16) % kGrammarShare != 0) continue;
        inputs.push_back({"grammar", text});
        inputs.push_back({"grammar escaped", jsonEscaped(text)});
    }
}

// The table's key of an input.
std::string keyOf(const Input& input, bool asJson) {
    std::string key = input.text.size() <= kLongInput ? escapedForTable(input.text)
                                                      : "<" + input.source + ", " + std::to_string(input.text.size()) +
                                                            " bytes, " + fnv64(input.text) + ">";
    return asJson ? "json " + key : key;
}

struct Compared {
    std::string input;   // as it is
    std::string output;  // as it is
    std::string written; // as the table holds it
};

std::map<std::string, Compared> outputsNow() {
    std::vector<Input> inputs;
    addOrdinaryText(inputs);
    addGrammar(inputs);
    for (const auto& table : comparedTables()) {
        for (std::string& text : table.inputs()) inputs.push_back({"table " + table.name, std::move(text)});
    }
    std::map<std::string, Compared> outputs;
    for (const Input& input : inputs) {
        const std::string key = keyOf(input, false);
        if (outputs.count(key)) continue;
        const std::string output = DesktopPublicDiagnostics::redactCredentials(input.text).value_or("(refused)");
        outputs[key] = {input.text, output, output == input.text ? "=" : escapedForTable(output)};
        const auto value = json::parse(input.text);
        if (value && (value->is_object() || value->is_array())) {
            const auto redacted = DesktopPublicDiagnostics::redactCredentialsIn(*value);
            const std::string written = redacted ? json::write(*redacted).value_or("(unwritable)") : "(refused)";
            outputs[keyOf(input, true)] = {input.text, written, escapedForTable(written)};
        }
    }
    return outputs;
}

std::map<std::string, std::string> storedOutputs(const fs::path& file) {
    std::map<std::string, std::string> stored;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.rfind('\t');
        if (tab == std::string::npos) continue;  // the heading
        stored[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return stored;
}

// Around the first byte where `a` and `b` differ, for long texts.
std::string around(const std::string& text, std::size_t at) {
    const std::size_t from = at > 120 ? at - 120 : 0;
    return (from > 0 ? "..." : "") + escapedForTable(text.substr(from, 240)) + (from + 240 < text.size() ? "..." : "");
}

std::string describe(const std::string& key, const Compared& now, const std::string* stored) {
    std::ostringstream out;
    const std::string storedText = stored ? *stored : "(not in the table)";
    if (now.input.size() <= kLongInput) {
        out << "input:  " << key << "\nstored: " << storedText << "\nnow:    " << now.written << "\n";
        return out.str();
    }
    // A long input: the stretch where the outputs part.
    const std::string& written = now.written == "=" ? escapedForTable(now.input) : now.written;
    const std::string old = stored && *stored == "=" ? escapedForTable(now.input) : storedText;
    std::size_t at = 0;
    while (at < written.size() && at < old.size() && written[at] == old[at]) ++at;
    out << "input:  " << key << "\nstored: " << around(old, at) << "\nnow:    " << around(written, at) << "\n";
    return out.str();
}

TEST(CredentialOutputs, EveryOutputIsTheStoredOne) {
    const fs::path file = VELMORA_CREDENTIAL_OUTPUTS;
    const std::map<std::string, Compared> now = outputsNow();
    const std::map<std::string, std::string> stored = storedOutputs(file);
    std::vector<std::string> changes;
    for (const auto& [key, compared] : now) {
        const auto found = stored.find(key);
        if (found == stored.end() || found->second != compared.written) {
            changes.push_back(describe(key, compared, found == stored.end() ? nullptr : &found->second));
        }
    }
    std::vector<std::string> gone;
    for (const auto& [key, output] : stored) {
        if (!now.count(key)) gone.push_back(key);
    }
    if (std::getenv("VELMORA_REWRITE_CREDENTIAL_OUTPUTS")) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "# The credential redactor's outputs: written by CredentialOutputsTest.cpp (see its header), never by hand.\n";
        for (const auto& [key, compared] : now) out << key << '\t' << compared.written << '\n';
        ASSERT_TRUE(out.good()) << "could not write " << file;
        for (const std::string& change : changes) std::printf("changed:\n%s", change.c_str());
        for (const std::string& key : gone) std::printf("no longer an input: %s\n", key.c_str());
        std::printf("%s written anew: %zu outputs changed, %zu inputs gone\n", file.c_str(), changes.size(), gone.size());
        return;
    }
    ASSERT_FALSE(stored.empty()) << "no stored outputs at " << file << "; write them (see the test's header comment)";
    for (const std::string& change : changes) ADD_FAILURE() << "an output changed:\n" << change;
    for (const std::string& key : gone) ADD_FAILURE() << "a stored input is no longer compared: " << key;
    EXPECT_TRUE(changes.empty() && gone.empty())
        << "if each change is meant, write the table anew (see the test's header comment) and name the changes in "
           "the commit";
}

}  // namespace
}  // namespace velmora::credential_outputs_tests
