// Values after a secret's name in forms that look like others: a shell's
// here-string beside real here-documents, a map or a list (only its values
// go, its names and brackets stay), and YAML written inside a JSON string
// (its lines measured from the string's own first line). Each case goes
// through every way a text leaves: `redactCredentials`, `redactCredentialsIn`
// and the shell summary.
#include "metered/CredentialRuleData.h"
#include "metered_runtime/ComparedRedactions.h"
#include "metered_runtime/RedactionPaths.h"

namespace velmora::testing {
namespace {

struct FormCase {
    std::string text;
    std::string redacted;
};

// A shell's here-string ("<<<word") is one word: it goes, and the lines after
// it stay. PHP's "<<<EOT" is a here-document only when a line closes it.
const std::vector<FormCase> kHereStrings = {
    {"PASSWORD=<<<Xq7Rm2Vt9Lp4Kw8Zs3\nuser=ada\nport=8080\n", "PASSWORD=<<<[redacted]\nuser=ada\nport=8080\n"},
    {"PASSWORD=<<<Xq7Rm2Vt9Lp4Kw8Zs3", "PASSWORD=<<<[redacted]"},
    {"TOKEN=<<< \"Xq7Rm2 Vt9Lp4\"\nnext line", "TOKEN=<<< \"[redacted]\"\nnext line"},
    {"password=<<<'Xq7Rm2Vt9Lp4'\nnext line", "password=<<<'[redacted]'\nnext line"},
    {"token: <<<$DEPLOY_TOKEN\nnext: 1", "token: <<<[redacted]\nnext: 1"},
    {"api_key = <<<Xq7Rm2Vt9Lp4 | docker login --password-stdin\nok",
     "api_key = <<<[redacted] | docker login --password-stdin\nok"},
    {"PASSWORD=<<<Ab1Cd2Ef3Gh4\nTOKEN=<<<Ij5Kl6Mn7Op8\nuser=ada", "PASSWORD=<<<[redacted]\nTOKEN=<<<[redacted]\nuser=ada"},
    // A document's word that no line closes before another opening is a
    // here-string's word.
    {"PASSWORD=<<<EOT\nuser=ada\n$page = <<<EOT\n<p>x</p>\nEOT;\n",
     "PASSWORD=<<<[redacted]\nuser=ada\n$page = <<<EOT\n<p>x</p>\nEOT;\n"},
    // Real here-documents, closed.
    {"$password = <<<EOT\nXq7Rm2Vt9Lp4Kw8Zs3\nEOT;\necho 1;", "$password = <<<EOT\n[redacted]\nEOT;\necho 1;"},
    {"$password = <<<'EOT'\nXq7Rm2Vt9Lp4Kw8Zs3\nEOT;\necho 1;", "$password = <<<'EOT'\n[redacted]\nEOT;\necho 1;"},
    {"$token = <<< \"EOT\"\n  Xq7Rm2Vt9Lp4Kw8Zs3\n  EOT, 'next');\necho 1;",
     "$token = <<< \"EOT\"\n[redacted]\n  EOT, 'next');\necho 1;"},
    {"password=<<EOF\nXq7Rm2Vt9Lp4Kw8Zs3\nEOF\nuser=ada", "password=<<EOF\n[redacted]\nEOF\nuser=ada"},
    {"TOKEN=$(cat <<EOF\nXq7Rm2Vt9Lp4Kw8Zs3\nEOF\n)\necho ok", "TOKEN=$(cat <<EOF\n[redacted]\nEOF\n)\necho ok"},
};
const ComparedInputs kHereStringsCompared{"hereStrings", kHereStrings, &FormCase::text};

TEST(CredentialValueForms, AHereStringIsItsWordBesideRealHereDocuments) {
    for (const FormCase& c : kHereStrings) expectEverywhere(c.text, c.redacted);
}

// A map or a list after a secret's name, as JSON and as YAML's flow forms,
// nested, over lines: its values go, its names, brackets and separators stay;
// one that holds no value that can be a secret stays whole.
const std::vector<FormCase> kMapsAndLists = {
    {R"({"bearer": {"repo.internal": "bgZOpNu^5vMhBNED"}})", R"({"bearer": {"repo.internal": "[redacted]"}})"},
    {"{\"token\": {\n  \"value\": \"Xq7Rm2Vt9Lp4\",\n  \"scope\": \"Q1w2E3r4T5\"\n}}\nnext",
     "{\"token\": {\n  \"value\": \"[redacted]\",\n  \"scope\": \"[redacted]\"\n}}\nnext"},
    {"password: {primary: Xq7Rm2Vt9Lp4, spare: [Ab1Cd2Ef3, Gh4Ij5Kl6]}\nuser: ada",
     "password: {primary: [redacted], spare: [[redacted], [redacted]]}\nuser: ada"},
    {R"(token = ["Xq7Rm2Vt9Lp4", "Ab1Cd2Ef3Gh4"]; n = 1)", R"(token = ["[redacted]", "[redacted]"]; n = 1)"},
    {R"({\"api_key\": {\"a\": \"Xq7Rm2Vt9Lp4\"}})", R"({\"api_key\": {\"a\": \"[redacted]\"}})"},
    // Nothing in it can be a secret, or nothing is in it.
    {R"({"auth": {"enabled": true, "mode": null}, "token": {}, "credentials": []})",
     R"({"auth": {"enabled": true, "mode": null}, "token": {}, "credentials": []})"},
    // A word in brackets is a bare word, as before.
    {"token=[redacted] next=1", "token=[redacted] next=1"},
};
const ComparedInputs kMapsAndListsCompared{"mapsAndLists", kMapsAndLists, &FormCase::text};

TEST(CredentialValueForms, MapsAndListsLoseTheirValuesAndKeepTheirShape) {
    for (const FormCase& c : kMapsAndLists) expectEverywhere(c.text, c.redacted);
}

// Under every name that names a secret, each form of a map and a list: no
// value of it is left, and its first member's name stays.
TEST(CredentialValueForms, MapsAndListsUnderEverySecretName) {
    const std::string first = "Xq7Rm2Vt9Lp4Kw8";
    const std::string second = "Ab1Cd2Ef3Gh4Ij5";
    for (const std::string& word : credential_rules::ruleData().lastWords) {
        if (!credential_rules::namesSecret(word)) continue;
        for (const std::string& text : {
                 "{\"" + word + "\": {\"host.internal\": \"" + first + "\", \"spare\": \"" + second + "\"}}",
                 "{\"" + word + "\": [\"" + first + "\", {\"host.internal\": [\"" + second + "\"]}]}",
                 word + ": {host.internal: " + first + ", spare: [" + second + "]}\nnext: 1",
                 word + " = [" + first + ", " + second + "]\nnext = 1",
                 "{\\\"" + word + "\\\": {\\\"host.internal\\\": \\\"" + first + "\\\", \\\"spare\\\": \\\"" + second +
                     "\\\"}}",
             }) {
            SCOPED_TRACE(text);
            for (const std::string& out : {DesktopPublicDiagnostics::redactCredentials(text).value_or(first),
                                           DesktopPublicDiagnostics::redactCredentialsIn(Json(text))
                                               .value_or(Json(first))
                                               .get<std::string>(),
                                           shellSummaryOf(text)}) {
                EXPECT_EQ(out.find(first), std::string::npos) << out;
                EXPECT_EQ(out.find(second), std::string::npos) << out;
                EXPECT_NE(out.find(word), std::string::npos) << out;
                EXPECT_EQ(out.find("host.internal") == std::string::npos, text.find("host.internal") == std::string::npos)
                    << out;
            }
        }
    }
}

// YAML inside a JSON string (a container's log line holding a pasted
// configuration): a block scalar's lines, and a value on the lines below,
// are measured from the string's own first line.
const std::vector<FormCase> kYamlInJson = {
    {R"({"log":"password: |\n  Xq7Rm2Vt9Lp4\n"})", R"({"log":"password: [redacted]  [redacted]\n"})"},
    {R"({"log":"password: |\n  Xq7Rm2Vt9Lp4"})", R"({"log":"password: [redacted]  [redacted]"})"},
    {R"({"log":"token: >\n  Xq7Rm2\n  Vt9Lp4\nuser: ada\n"})", R"({"log":"token: [redacted]  [redacted]\nuser: ada\n"})"},
    {R"({"log":"private_key: |-\n    Xq7Rm2Vt9Lp4\n    Ab1Cd2Ef3Gh4\n","stream":"stdout"})",
     R"({"log":"private_key: [redacted]    [redacted]\n","stream":"stdout"})"},
    {R"({"log":"password:\n  Xq7Rm2Vt9Lp4\nuser: ada"})", R"({"log":"password:[redacted]  [redacted]\nuser: ada"})"},
    {R"({"log":"db:\n  password: |\n    Xq7Rm2Vt9Lp4\n  user: ada\n"})",
     R"({"log":"db:\n  password: [redacted]    [redacted]\n  user: ada\n"})"},
    // Escaped twice: a JSON string inside a JSON string.
    {R"({"event":"{\"log\":\"password: |\\n  Xq7Rm2Vt9Lp4\\n\"}"})",
     R"({"event":"{\"log\":\"password: [redacted]  [redacted]\\n\"}"})"},
};
const ComparedInputs kYamlInJsonCompared{"yamlInJson", kYamlInJson, &FormCase::text};

TEST(CredentialValueForms, YamlInAJsonStringIsReadFromTheStringsFirstLine) {
    for (const FormCase& c : kYamlInJson) expectEverywhere(c.text, c.redacted);
}

}  // namespace
}  // namespace velmora::testing
