// Names that say a value is a secret though no word of theirs alone does
// ("DD_APP_KEY", "AZURE_DEVOPS_PAT", an HCL variable's default, ...), and the
// exact spans the redactor writes: a span covers a whole token and nothing
// around it (a scheme's word, an option, an ARN), and a weak name ("auth",
// "session") keeps a value that cannot be a random secret. Every case goes
// through the three ways text leaves: `redactCredentials`,
// `redactCredentialsIn` (the text as a JSON string) and the shell summary.
#include "metered/DesktopPublicDiagnostics.h"
#include "metered_runtime/ComparedRedactions.h"
#include "metered_runtime/RedactionPaths.h"
#include "metered_runtime/RuntimeTestSupport.h"

namespace velmora::testing {
namespace {

using Diagnostics = DesktopPublicDiagnostics;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The table of the test below (its inputs are also held against the stored outputs).
struct NameRow {
    std::string name;
    std::string value;
    std::string redacted = "[redacted]";
};
const std::vector<NameRow> kNameRows = {
    {"DD_APP_KEY", "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"},
    {"DATADOG_APP_KEY", "f00dfacecafe1234f00dfacecafe1234f00dface"},
    {"ALGOLIA_ADMIN_KEY", "0123456789abcdef0123456789abcdef"},
    {"AZURE_STORAGE_KEY", "Zm9vYmFyYmF6cXV4cXV1eA0KZm9vYmFyYmF6cXV4cXV1eA0KZm9vYmFy=="},
    {"AZURE_DEVOPS_PAT", "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst"},
    {"STRIPE_KEY", "pk_live_51Hx9KpQ2eZvKYlo2C8pR4tN"},
    {"GOOGLE_APPLICATION_CREDENTIALS_JSON", "eyJ0eXBlIjoic2VydmljZV9hY2NvdW50In0K"},
    {"APP_KEY", "base64:Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7Az6="},
    {"ALERTS_WEBHOOK_URL", "https://alerts.example.org/api/hooks/Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1",
     "https://alerts.example.org/api/hooks/[redacted]"},
    {"CHAT_WEBHOOK_URL", "https://mm.example.com/hooks/xn8k3p9q2m5w7r4t6y1u0i3o5a",
     "https://mm.example.com/hooks/[redacted]"},
    {"ZAPIER_WEBHOOK_URL", "https://hooks.zapier.com/hooks/catch/1234567/abc1def/",
     "https://hooks.zapier.com/hooks/catch/[redacted]/"},
};
const ComparedInputs kNameRowsCompared{"nameRows", [] {
    std::vector<std::string> inputs;
    for (const auto& row : kNameRows) {
        const std::string l = lower(row.name);
        for (const std::string& text : {row.name + "=" + row.value, "export " + row.name + "=\"" + row.value + "\"",
                                        "{\"" + l + "\": \"" + row.value + "\"}", l + ": " + row.value + "\n"}) {
            inputs.push_back(text);
        }
    }
    return inputs;
}};

// Each name, in the syntaxes that put a value after one: only the value
// goes ("[redacted]" in its place), or for a webhook's address only the
// token of its path.
TEST(CredentialNames, EachNameHidesItsValueInEverySyntax) {
    for (const NameRow& row : kNameRows) {
        const std::string n = row.name;
        const std::string l = lower(n);
        expectEverywhere(n + "=" + row.value, n + "=" + row.redacted);
        expectEverywhere("export " + n + "=\"" + row.value + "\"", "export " + n + "=\"" + row.redacted + "\"");
        expectEverywhere("{\"" + l + "\": \"" + row.value + "\"}", "{\"" + l + "\": \"" + row.redacted + "\"}");
        expectEverywhere(l + ": " + row.value + "\n", l + ": " + row.redacted + "\n");
        // A JSON value whose member is named so.
        EXPECT_EQ(Diagnostics::redactCredentialsIn(Json{{n, row.value}, {"LANG", "C.UTF-8"}}),
                  std::optional<Json>(Json{{n, row.redacted}, {"LANG", "C.UTF-8"}}))
            << n;
    }
}

// The table of the test below (its inputs are also held against the stored outputs).
struct OwnSyntaxCase {
    std::string text;
    std::string redacted;
};
const std::vector<OwnSyntaxCase> kOwnSyntaxCases = {
    // An HCL variable's default is its value; another variable's stays.
    {"variable \"db_password\" {\n  type      = string\n  sensitive = true\n  default   = \"Hcl-Def4ult-S3cret\"\n}\n"
     "variable \"region\" {\n  default = \"eu-west-1\"\n}\n",
     "variable \"db_password\" {\n  type      = string\n  sensitive = true\n  default   = \"[redacted]\"\n}\n"
     "variable \"region\" {\n  default = \"eu-west-1\"\n}\n"},
    {"variable \"api_token\" { default = \"Hcl-1nline-S3cret\" }", "variable \"api_token\" { default = \"[redacted]\" }"},
    // A name mapped to its value in prose and logs.
    {"refresh token -> Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1", "refresh token -> [redacted]"},
    {"'access_token' -> 'Zq9Yw8Xv7Ut6'", "'access_token' -> '[redacted]'"},
    {"Map(token -> \"Zq9Yw8Xv7Ut6\")", "Map(token -> \"[redacted]\")"},
};
const ComparedInputs kOwnSyntaxCasesCompared{"ownSyntaxCases", kOwnSyntaxCases, &OwnSyntaxCase::text};

// Names written in a syntax of their own.
TEST(CredentialNames, NamesInTheirOwnSyntax) {
    for (const OwnSyntaxCase& c : kOwnSyntaxCases) expectEverywhere(c.text, c.redacted);
}

// The table of the test below (its inputs are also held against the stored outputs).
struct SpanCase {
    std::string text;
    std::string redacted;
};
const std::vector<SpanCase> kSpanCases = {
    {"curl --oauth2-bearer Zq9Y*pFR3JVCK8Xv7Ut6Sr5 https://api.example.com",
     "curl --oauth2-bearer [redacted] https://api.example.com"},
    {"curl --oauth2-bearer=pFR3JVCK!Xv7Ut6Sr5 -s", "curl --oauth2-bearer=[redacted] -s"},
    {"retry with bearer abc.def-123, later", "retry with bearer [redacted], later"},
    {"sent BEARER Zq9Y*pFR3JVCK== to the proxy", "sent BEARER [redacted] to the proxy"},
    {"- name: bearer\n  value: ImVWA0Q0VKAENRDY\n- name: X\n  value: y",
     "- name: bearer\n  value: [redacted]\n- name: X\n  value: y"},
    {"curl -H 'x: Bearer abc%2Bdef*ghi' https://api.example.com",
     "curl -H 'x: Bearer [redacted]' https://api.example.com"},
    {"{\"auth\":\"Bearer Zq9Y*pFR3JVCK\"}", "{\"auth\":\"[redacted]\"}"},
    // A header's value ends with the quoted argument it stands in, not
    // with its line; so does an option's.
    {"curl -H \"Authorization: Bearer abc*123\" https://api.example.com -o out.json",
     "curl -H \"Authorization: [redacted]\" https://api.example.com -o out.json"},
    {"curl -H 'X-Api-Key: 0f9e8d7c6b5a4938' -H 'Accept: text/html' https://x",
     "curl -H 'X-Api-Key: [redacted]' -H 'Accept: text/html' https://x"},
    {"{\"cmd\":\"curl -H \\\"Authorization: Basic YWxhZGRpbjpvcGVu\\\" https://x\"}",
     "{\"cmd\":\"curl -H \\\"Authorization: [redacted]\\\" https://x\"}"},
    {"sh -c '--token=6b1f0c2e9d8a'", "sh -c '--token=[redacted]'"},
    // An ARN is read past, whatever precedes it; a secret's value after
    // it still goes.
    {"see arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db-AbCdEf",
     "see arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db-AbCdEf"},
    {"denied (arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db-AbCdEf) for role",
     "denied (arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db-AbCdEf) for role"},
    {"see arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db-AbCdEf password: Hunt3r-2",
     "see arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db-AbCdEf password: [redacted]"},
    // After a weak name, a random value still goes.
    {"session: 8f3a9c2e1b8d7f6a5c4b3a2918273645", "session: [redacted]"},
    {"auth: Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1", "auth: [redacted]"},
    {"auth: basic YWxhZGRpbjpvcGVuc2VzYW1l", "auth: [redacted]"},
    {"session: xkcdqwrtzp", "session: [redacted]"},
    {"auth: correcthorsebatterystaples", "auth: [redacted]"},
    {"session: 12345678", "session: [redacted]"},
    {"session: a8f3c2e1", "session: [redacted]"},
    {"auth: abc12345", "auth: [redacted]"},
    {"auth: hunter22", "auth: [redacted]"},
    {"session: Summer24", "session: [redacted]"},
    {"x_pat: Hehenue55.atb8", "x_pat: [redacted]"},
    {"const STORAGE_KEY = 'Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1'", "const STORAGE_KEY = '[redacted]'"},
};
const ComparedInputs kSpanCasesCompared{"spanCases", kSpanCases, &SpanCase::text};
// A name is read by its words, whatever their order and however they are
// written: a secret word anywhere in it ("SECRET_KEY_BASE", "HMAC_KEY",
// "PresharedKey") names a secret when the value has a secret's shape. The
// names are generated: each secret word beside other words, in every order,
// with every separator and case.
TEST(CredentialNames, ASecretWordAnywhereInANameHidesARandomValue) {
    const std::vector<std::string> secretWords = {"key",  "secret", "token", "pass", "password",
                                                  "pwd",  "psk",    "seal",  "credential", "auth"};
    const std::vector<std::vector<std::string>> others = {{"hmac"}, {"preshared"}, {"base"}, {"redis", "master"},
                                                          {"signing", "v2"}, {"app", "encryption"}};
    // How a name's words are written: joined by a separator in a case, or in
    // camel or Pascal case.
    const auto written = [](const std::vector<std::string>& words, int style) {
        std::string name;
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::string word = words[i];
            // 0: WORD_WORD, 1: word_word, 2: word-word, 3: word.word,
            // 4: wordWord, 5: WordWord.
            static constexpr std::string_view kSeparators[] = {"_", "_", "-", ".", "", ""};
            if (style == 0) {
                for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            } else if (style >= 4 && (i > 0 || style == 5)) {
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            }
            if (i > 0) name += kSeparators[style];
            name += word;
        }
        return name;
    };
    const std::string secret = "Xq7Rm2Vt9Lp4Kw8Zs3";  // too short for the shape rule alone
    for (const std::string& word : secretWords) {
        for (const std::vector<std::string>& other : others) {
            // The secret word first, last, and between the others.
            std::vector<std::vector<std::string>> orders = {{word}, {}, {}};
            orders[0].insert(orders[0].end(), other.begin(), other.end());
            orders[1] = other;
            orders[1].push_back(word);
            orders[2] = {other.front(), word};
            orders[2].insert(orders[2].end(), other.begin() + 1, other.end());
            for (const std::vector<std::string>& words : orders) {
                for (int style = 0; style < 6; ++style) {
                    const std::string name = written(words, style);
                    expectEverywhere(name + "=" + secret, name + "=[redacted]");
                    expectEverywhere(name + ": \"" + secret + "\"", name + ": \"[redacted]\"");
                    EXPECT_EQ(Diagnostics::redactCredentialsIn(Json{{name, secret}}),
                              std::optional<Json>(Json{{name, "[redacted]"}}))
                        << name;
                    // A secret word that is not the name's last one makes a
                    // weak name: a small number or a plain word stays.
                    if (words.back() != word) {
                        expectEverywhere(name + "=3", name + "=3");
                        expectEverywhere(name + ": required", name + ": required");
                    }
                }
            }
        }
    }
}

// The table of the test below (its inputs are also held against the stored outputs).
struct ConfigurationNameCase {
    std::string text;
    std::string redacted;
};
const std::vector<ConfigurationNameCase> kConfigurationNameCases = {
    {"requirepass=F0obared-9x", "requirepass=[redacted]"},
    {"port 6379\nrequirepass F0obared-9x\nmasterauth \"Zq9Yw8Xv7Ut6\"\n",
     "port 6379\nrequirepass [redacted]\nmasterauth \"[redacted]\"\n"},
    {"redis-cli CONFIG SET requirepass F0obared-9x", "redis-cli CONFIG SET requirepass [redacted]"},
    {"rootpw   S3cret!pw\nbindpw Hunt3r-22", "rootpw   [redacted]\nbindpw [redacted]"},
    {"# requirepass foobared", "# requirepass foobared"},
    {"masterauth: Zq9Yw8Xv7Ut6", "masterauth: [redacted]"},
    {"olcRootPW: S3cret!pw", "olcRootPW: [redacted]"},
    {"bindpw = Hunt3r-22", "bindpw = [redacted]"},
    {"PresharedKey = 9k3Ld8Qw2Zx7Mn4Vb6", "PresharedKey = [redacted]"},
    {"presharedkey: 9k3Ld8Qw2Zx7Mn4Vb6", "presharedkey: [redacted]"},
    {"HMAC_KEY=c29tZS1obWFjLWtleQ", "HMAC_KEY=[redacted]"},
    {"SECRET_KEY_BASE=9f8e7d6c5b4a39281706f5e4d3c2b1a0", "SECRET_KEY_BASE=[redacted]"},
    {"psk=\"correct horse battery\"", "psk=\"[redacted]\""},
    {"UNSEAL_KEY_1=qW8eR7tY6uI5oP4", "UNSEAL_KEY_1=[redacted]"},
};
const ComparedInputs kConfigurationNameCasesCompared{"configurationNameCases", kConfigurationNameCases,
                                                     &ConfigurationNameCase::text};

// Names of configuration files, some of them glued into one word.
TEST(CredentialNames, NamesOfConfigurationFiles) {
    for (const ConfigurationNameCase& c : kConfigurationNameCases) expectEverywhere(c.text, c.redacted);
}

// Names that hold a secret word but say what their value is about (its
// name, where it is kept, its kind), keys of tables and public keys stay,
// whatever their value; so do settings after a secret word elsewhere.
const std::vector<std::string> kNamesAboutASecretKept = {
    "API_KEY_NAME=Xq7Rm2Vt9Lp4Kw8Zs3",
    "STORAGE_KEY_PREFIX=Xq7Rm2Vt9Lp4Kw8Zs3",
    "primary_key: Xq7Rm2Vt9Lp4Kw8Zs3",
    "foreign_key=Xq7Rm2Vt9Lp4Kw8Zs3",
    "KEY=Xq7Rm2Vt9Lp4Kw8Zs3",
    "public_key: Xq7Rm2Vt9Lp4Kw8Zs3",
    "sortKey: Xq7Rm2Vt9Lp4Kw8Zs3",
    "PASSWORD_FILE=/run/secrets/db_password",
    "SSH_AUTH_SOCK=/run/user/1000/keyring/ssh",
    "TOKEN_URL=https://sso.example.org/realms/acme/protocol/openid-connect/token",
    "secretKeyRef:\n  name: db-credentials\n  key: password",
    "HostKey /etc/ssh/ssh_host_ed25519_key",
    "PasswordAuthentication no",
    "PASS_MAX_DAYS\t99999",
    "AUTH_TYPE=oidc",
    "key-algorithm: RS256",
    "GITHUB_SHA=0123456789abcdef0123456789abcdef01234567",
};
const ComparedInputs kNamesAboutASecretKeptCompared{"namesAboutASecretKept", kNamesAboutASecretKept};

TEST(CredentialNames, NamesAboutASecretStay) {
    for (const std::string& text : kNamesAboutASecretKept) expectEverywhere(text, text);
}

// A span covers the whole token and nothing else: the scheme's word and the
// option stay as written, no part of the token is left.
TEST(CredentialSpans, ASpanIsTheWholeTokenAndNothingAroundIt) {
    for (const SpanCase& c : kSpanCases) expectEverywhere(c.text, c.redacted);

    // The shell summary's cut through the token: the token goes whole.
    const std::string before = std::string(2022, 'x') + " curl --oauth2-bearer ";
    EXPECT_EQ(shellSummaryOf(before + "Zq9Y*pFR3JVCK8Xv7Ut6Sr5 https://api.example.com"), before + "[redacted]");
}

// The table of the test below (its inputs are also held against the stored outputs).
const std::vector<std::string> kNearNamesKept = {
    "KEY=value",
    "primary_key: id",
    "foreign_key=user_id",
    "keyboard=us monkey=3",
    "API_KEY_NAME=default",
    "STORAGE_KEY_PREFIX=uploads/",
    "const STORAGE_KEY = 'todos-vuejs'",
    "DOCS_URL=https://docs.example.org/guide/install",
    "WEBHOOK_URL=http://localhost:8080/github-webhook/",
    "JENKINS_WEBHOOK_URL=https://ci.example.com/job/build-2024/",
    "\"json\": true, format=json, json: false",
    "GNOME_DESKTOP_SESSION_ID=this-is-deprecated",
    "auth: required",
    "session: 3",
    "Upgrade: dbus-user-session:amd64 (1.14.10-1~deb12u1, 1.14.10-1~deb12u2), libc6:i386 (2.36-9)",
    "auth=x86_64 session=gnome-shell3",
    "\"session\": \"default\", \"auth\": \"Optional\"",
    "Thanks pat: it works",
    "on resource: arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db-AbCdEf",
    "WWW-Authenticate: Bearer realm=\"example\", error=\"invalid_token\"",
    "\"token_type\": \"Bearer\", \"expires_in\": 3600",
    "tokens.map(token -> token.trim())",
    "if (session->token == NULL) return; <!-- session -->",
    "echo \"Bearer ${TOKEN}\" and bearer $TOKEN",
    "- name: auth_scheme\n  value: bearer\n- name: mode\n  value: live",
};
const ComparedInputs kNearNamesKeptCompared{"nearNamesKept", kNearNamesKept};

// Ordinary text close to the names above comes through unchanged.
TEST(CredentialSpans, OrdinaryTextNearTheNamesStays) {
    for (const std::string& text : kNearNamesKept) expectEverywhere(text, text);
    // Numbers and words after weak names as JSON values.
    const Json settings = {{"session", 3}, {"auth", "required"}, {"sid", 42}};
    EXPECT_EQ(Diagnostics::redactCredentialsIn(settings), std::optional<Json>(settings));
    EXPECT_EQ(Diagnostics::redactCredentialsIn(Json{{"session", 1234567}}),
              std::optional<Json>(Json{{"session", "[redacted]"}}));
}

}  // namespace
}  // namespace velmora::testing
