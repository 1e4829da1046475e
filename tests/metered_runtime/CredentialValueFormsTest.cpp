// Values after a secret's name in forms that look like others: a shell's
// here-string beside real here-documents. Each case goes
// through every way a text leaves: `redactCredentials`, `redactCredentialsIn`
// and the shell summary.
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

}  // namespace
}  // namespace velmora::testing
