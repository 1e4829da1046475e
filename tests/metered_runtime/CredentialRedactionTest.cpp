// Credentials never leave through the texts the user can see: the redacted
// detail of a run's failure (shown to the page and written to the diagnostics
// files on disk), the summary of a shell command's output in the page's
// "tool_end" event, and the diagnostics text the user copies. One
// real-looking value per row goes through the three text paths and through
// the diagnostics file; text that only looks close to a credential comes
// through unchanged.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/UserDefaults.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "metered_runtime/RuntimeTestSupport.h"
#include "support/TempDir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Diagnostics = DesktopPublicDiagnostics;

// The places a text ends up.
struct Seen {
    std::string detail;      // errorDetail
    std::string summary;     // the shell summary of a "bash" result
    std::string diskLine;    // the diagnostics line of a terminal with that detail, as written
    std::string diskDetail;  // its "detail", read back
};

class CredentialRedaction : public ::testing::Test {
protected:
    static std::string shellSummary(const std::string& output) {
        return DesktopPublicRuntime::projectToolResult(Json::object(), "bash", std::nullopt, Json{{"output", output}},
                                                       std::nullopt)["tool"]
            .value("safeOutputSummary", "(no summary)");
    }

    Seen through(const std::string& text) {
        Seen seen;
        const Json value(text);
        seen.detail = Diagnostics::errorDetail(&value).value_or("(no detail)");
        seen.summary = shellSummary(text);
        // A fresh folder per text, so the file holds this one line.
        TempDir folder;
        UserDefaults defaults(folder.path() / "defaults.json");
        Diagnostics store(folder.path(), defaults);
        store.record(Json{{"kind", "runtime_terminal"},
                          {"runId", "7c9e6679-7425-40de-944b-e07cc2b3e2d1"},
                          {"code", "RUNTIME_ERROR"},
                          {"detail", text}},
                     kNow);
        for (const auto& entry : fs::directory_iterator(store.folderURL())) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            seen.diskLine += bytes.str();
        }
        seen.diskDetail = json::parse(seen.diskLine).value_or(Json::object()).value("detail", "(no detail on disk)");
        return seen;
    }

    static constexpr double kNow = 482000.0 * 3600;
};

TEST_F(CredentialRedaction, NoRowLeavesItsSecretInAnyPath) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> secrets;  // none of these may remain anywhere
    };
    const std::vector<Row> rows = {
        // Keys that name a secret.
        {"environment token after an underscore", "export GITHUB_TOKEN=ghp_R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u",
         {"R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u"}},
        {"cloud secret key", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
         {"wJalrXUtnFEMI", "bPxRfiCYEXAMPLEKEY"}},
        {"lower case with spaces", "aws_secret_access_key = Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0Fe",
         {"Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0Fe"}},
        {"oauth client secret", "oauth failed: client_secret=9f8e7d6c5b4a3f2e1d0c", {"9f8e7d6c5b4a3f2e1d0c"}},
        {"hex token after a colon", "token: 3f786850e387550fdab836ed7e6dc881de23001b",
         {"3f786850e387550fdab836ed7e6dc881de23001b"}},
        {"database password", "DB_PASSWORD=Tr0ub4dor_3x", {"Tr0ub4dor_3x"}},
        {"password inside a name", "PGPASSWORD=hunter2hunter2 psql", {"hunter2hunter2"}},
        {"camel case member", "config clientSecret: Qm9vbGVhbiBzZWNyZXQ", {"Qm9vbGVhbiBzZWNyZXQ"}},
        {"quoted JSON member with spaces", R"(body {"user":"ada","password": "correct horse battery staple"})",
         {"correct horse", "battery staple"}},
        {"quoted JSON member with an escaped quote", R"({"password":"left\"right-half"})", {"left", "right-half"}},
        {"escaped JSON member", R"(reply "{\"api_key\":\"f00dfacecafe1234\"}")", {"f00dfacecafe1234"}},
        {"command-line flag", "tool --api-key 6b1f0c2e9d8a7f3e5c4b --verbose", {"6b1f0c2e9d8a7f3e5c4b"}},
        {"session id", "resume session_id=7f3a9c2e1b8d", {"7f3a9c2e1b8d"}},
        {"cookie header", "Cookie: sessionid=8d7c6b5a4f3e; csrftoken=1a2b3c4d5e6f",
         {"8d7c6b5a4f3e", "1a2b3c4d5e6f"}},
        {"basic credentials header", "Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l", {"YWxhZGRpbjpvcGVuc2VzYW1l"}},
        {"api key header", "X-Api-Key: 0f9e8d7c6b5a4938", {"0f9e8d7c6b5a4938"}},
        {"bearer credential", "curl -H 'x: Bearer abcDEF123.456-ghi'", {"abcDEF123.456-ghi"}},
        // Connection strings.
        {"storage account key",
         "DefaultEndpointsProtocol=https;AccountName=velmorastore;AccountKey=Zm9vYmFyYmF6cXV4cXV1eA0KZm9vYmFyYmF6=="
         ";EndpointSuffix=core.windows.net",
         {"Zm9vYmFyYmF6cXV4cXV1eA0KZm9vYmFyYmF6"}},
        {"shared access key",
         "Endpoint=sb://velmora.servicebus.windows.net/;SharedAccessKeyName=RootManageSharedAccessKey;"
         "SharedAccessKey=k3YXz9Qw8vB7nM6lK5jH4gF3dS2aP1oI0uY=",
         {"k3YXz9Qw8vB7nM6lK5jH4gF3dS2aP1oI0uY"}},
        {"shared access signature",
         "BlobEndpoint=https://velmora.blob.core.windows.net/;SharedAccessSignature=sv=2022-11-02&ss=b&sig=S4sS1gn4tur3Val",
         {"S4sS1gn4tur3Val"}},
        {"database connection string", "Server=tcp:db.example.net,1433;User ID=velmora;Password=Sq1-Pa55w0rd;Encrypt=true",
         {"Sq1-Pa55w0rd"}},
        {"driver connection string", "Driver={PostgreSQL};Uid=app;Pwd=0dbc-Secret-9;Database=runs", {"0dbc-Secret-9"}},
        {"netrc line", "machine api.github.com login octocat password n3trcS3cretValue", {"n3trcS3cretValue"}},
        {"netrc lines, password first", "machine a.example.com\n  password Netrc-First-77\n  login deploy",
         {"Netrc-First-77"}},
        // Vendors' token shapes.
        {"payment secret key", "charge failed for sk_live_51Hx9KpQ2eZvKYlo2C8pR4tN", {"51Hx9KpQ2eZvKYlo2C8pR4tN"}},
        {"payment restricted key", "using rk_live_4eC39HqLyjWDarjtT1zdp7dc", {"4eC39HqLyjWDarjtT1zdp7dc"}},
        {"payment webhook secret", "verify with whsec_C2FVsBQIhrscChlQIMV2bGFjZWhvbGRlcg", {"C2FVsBQIhrscChlQIMV2bGFjZWhvbGRlcg"}},
        {"chat bot token", "slack said no to xoxb-2048-1357-AbCdEfGhIjKlMnOpQrSt", {"AbCdEfGhIjKlMnOpQrSt"}},
        {"chat webhook address",
         "posting to https://hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/aBcDeFgHiJkLmNoPqRsTuVwX failed",
         {"aBcDeFgHiJkLmNoPqRsTuVwX"}},
        {"chat webhook address without its scheme", "hook: hooks.slack.com/services/T01/B02/zYxWvUtSrQpOnMlKjIhGfEdC",
         {"zYxWvUtSrQpOnMlKjIhGfEdC"}},
        {"community webhook address",
         "POST discord.com/api/webhooks/112233445566778899/Wh-S3cr3t_aBcDeFgHiJkLmNoPqRsTuVwXyZ",
         {"Wh-S3cr3t_aBcDeFgHiJkLmNoPqRsTuVwXyZ"}},
        {"community bot token", "bot login MTIzNDU2Nzg5MDEyMzQ1Njc4OQ.GhJkLm.aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678 rejected",
         {"MTIzNDU2Nzg5MDEyMzQ1Njc4OQ", "aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678"}},
        {"mail delivery key", "mailer: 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 refused",
         {"ngeVfQFYQlKU0ufo8x5d1A", "TwL2iGABf9DHoTf-09kqeF8tAmbihYzrnopKc-1s5cr"}},
        {"messaging account and token",
         "curl -X POST https://api.twilio.com/2010-04-01/Messages.json -u "
         "ACa1b2c3d4e5f60718293a4b5c6d7e8f90:9f8e7d6c5b4a39281706f5e4d3c2b1a0",
         {"9f8e7d6c5b4a39281706f5e4d3c2b1a0"}},
        {"messaging api key", "key SKa1b2c3d4e5f60718293a4b5c6d7e8f90 created", {"a1b2c3d4e5f60718293a4b5c6d7e8f90"}},
        {"curl user and password", "curl --user admin:Curl-Pa55word -X GET", {"Curl-Pa55word"}},
        {"cloud access key id", "key id AKIAIOSFODNN7EXAMPLE in use", {"AKIAIOSFODNN7EXAMPLE"}},
        {"maps key", "maps AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW denied", {"SyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW"}},
        {"oauth client secret shape", "client GOCSPX-1a2B3c4D5e6F7g8H9i0JkLmNoPq set", {"1a2B3c4D5e6F7g8H9i0JkLmNoPq"}},
        {"oauth access token shape", "using ya29.a0AfH6SMBx7Yq2Vd9Lk3Jh5Gf8Dd1Ss0Aa", {"a0AfH6SMBx7Yq2Vd9Lk3Jh5Gf8Dd1Ss0Aa"}},
        {"forge token", "push with glpat-xYz123AbC456dEf789Gh", {"xYz123AbC456dEf789Gh"}},
        {"fine-grained forge token", "auth github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz ok",
         {"11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz"}},
        {"model hub token", "push failed: hf_aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgH denied", {"aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgH"}},
        {"package registry token", "npm ERR! token npm_4Fq8mZ2xK9pL3vN7bR1tY6wE0sA5dC8hJ2gU invalid",
         {"4Fq8mZ2xK9pL3vN7bR1tY6wE0sA5dC8hJ2gU"}},
        {"package index token",
         "twine upload -p pypi-AgEIcHlwaS5vcmcCJGI2ZjQ1YzM4LTk5ZjktNDNiNi1hYzA0LTY1ZmE1ODM0MDNhYwACKlsz dist/*",
         {"AgEIcHlwaS5vcmcCJGI2ZjQ1YzM4LTk5ZjktNDNiNi1hYzA0LTY1ZmE1ODM0MDNhYwACKlsz"}},
        {"shop token", "shpat_0123456789abcdef0123456789abcdef rejected", {"0123456789abcdef0123456789abcdef"}},
        {"droplet token", "doctl with dop_v1_" + std::string(64, 'c'), {std::string(64, 'c')}},
        {"bot token", "telegram 123456789:AAHk3v9QzX2mL5nB8cV1xZ4aS7dF0gH3jK6 blocked", {"AAHk3v9QzX2mL5nB8cV1xZ4aS7dF0gH3jK6"}},
        {"mail list key", "mailchimp 0123456789abcdef0123456789abcdef-us21 denied", {"0123456789abcdef0123456789abcdef"}},
        {"file encryption key", "AGE-SECRET-KEY-1" + std::string(58, 'Q'), {std::string(58, 'Q')}},
        {"model provider key", "Incorrect key provided sk-proj-AbC123dEf456GhI789jKl0", {"AbC123dEf456GhI789jKl0"}},
        {"web token", "jwt eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJl", {"eyJzdWIiOiJhZG1pbiJ9", "c2lnbmF0dXJl"}},
        {"private key block",
         "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7xQ9\nb3BlbnNzaC1rZXk\n-----END RSA PRIVATE KEY-----\nnext",
         {"MIIEowIBAAKCAQEA7xQ9", "b3BlbnNzaC1rZXk"}},
        {"private key block cut short", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA",
         {"b3BlbnNzaC1rZXktdjEAAAAA"}},
        // Addresses with a password, also as JSON escapes them.
        {"password in a URL", "git clone https://deploy:s3cr3tPa55@git.example.com/repo.git", {"s3cr3tPa55"}},
        {"password in a database URL", "connect postgres://admin:Pg-Secret-77@db.internal:5432/app failed",
         {"Pg-Secret-77"}},
        {"password in a URL with escaped solidus", R"({"remote":"https:\/\/deploy:Esc4ped-Secret@git.example.com\/r"})",
         {"Esc4ped-Secret"}},
        {"query token after an escaped ampersand", R"({"url":"api.example.com/v1?x=1\u0026access_token=u3sc4pedT0ken"})",
         {"u3sc4pedT0ken"}},
        {"escaped equals sign", R"(env: "password\u003dUn1c0deEq")", {"Un1c0deEq"}},
    };
    for (const Row& row : rows) {
        const Seen seen = through(row.text);
        EXPECT_FALSE(seen.diskLine.empty()) << row.name << ": nothing was written";
        for (const std::string& secret : row.secrets) {
            EXPECT_EQ(seen.detail.find(secret), std::string::npos) << row.name << " in the detail: " << seen.detail;
            EXPECT_EQ(seen.summary.find(secret), std::string::npos) << row.name << " in the summary: " << seen.summary;
            EXPECT_EQ(seen.diskLine.find(secret), std::string::npos) << row.name << " on disk: " << seen.diskLine;
        }
        EXPECT_NE(seen.summary.find("[redacted]"), std::string::npos) << row.name << ": " << seen.summary;
    }
}

TEST_F(CredentialRedaction, OrdinaryTextComesThroughWhole) {
    const std::vector<std::string> kept = {
        "tokens: 1234",
        "usage input_tokens=812 output_tokens=96 max_tokens: 4096 tokenCount: 17",
        "author: Ada Lovelace",
        "authority=local",
        "code=session_expired, PI_SESSION_INVALID: the session ended",
        "passwords reset: 3",
        "cli --session-timeout 30 --token-count 5",
        "risk-assessment-report and task-12345678 are ready",
        "run 7c9e6679-7425-40de-944b-e07cc2b3e2d1 finished at 12:30",
        "the key: value pairs were fine",
        "merged commit 3f786850e387550fdab836ed7e6dc881de23001b into main",
        "wrote /srv/velmora/api_tokens/readme.md and /opt/build/token/fixtures/a.txt",
        "the password reset link expires in 24 hours",
        "the machine learning password classifier is ready",
        "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
        "AccountName=velmorastore;EndpointSuffix=core.windows.net",
        "escaped \\/ solidus, \\u0041 letter and \\\\ backslash",
    };
    for (const std::string& text : kept) {
        const Seen seen = through(text);
        EXPECT_EQ(seen.detail, text);
        EXPECT_EQ(seen.summary, text);
        EXPECT_EQ(seen.diskDetail, text) << seen.diskLine;
        EXPECT_EQ(Diagnostics::redactCredentials(text), text);
    }
}

TEST_F(CredentialRedaction, NamesAndSeparatorsStayAroundTheValue) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    const std::vector<Case> cases = {
        {"password=hunter2&next=1", "password=[redacted]&next=1"},
        {"DB_PASSWORD = abc def", "DB_PASSWORD = [redacted] def"},
        {R"({"token": "a b", "n": 2})", R"({"token": "[redacted]", "n": 2})"},
        {"--password hunter2 --user ada", "--password [redacted] --user ada"},
        {"--token=abc --next", "--token=[redacted] --next"},
        {"Authorization: Bearer abc\nnext line", "Authorization: [redacted]\nnext line"},
        {"https://ada:pw@example.com/x", "https://[redacted]@example.com/x"},
        {R"(https:\/\/ada:pw@example.com\/x)", R"(https:\/\/[redacted]@example.com\/x)"},
        {"AccountName=a;AccountKey=k==;EndpointSuffix=s", "AccountName=a;AccountKey=[redacted];EndpointSuffix=s"},
        {R"({\"api_key\":\"f00d\",\"n\":1})", R"({\"api_key\":\"[redacted]\",\"n\":1})"},
        {"machine h login u password p", "machine h login u password [redacted]"},
        {"-u ACa1b2c3d4e5f60718293a4b5c6d7e8f90:secret", "-u ACa1b2c3d4e5f60718293a4b5c6d7e8f90:[redacted]"},
        {"password=", "password="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Diagnostics::redactCredentials(c.text), std::optional<std::string>(c.redacted)) << c.text;
    }
}

// A cut (the shell summary's 2,048 characters, the error detail's 4,096)
// never leaves the beginning of a secret that it would have cut in two.
TEST_F(CredentialRedaction, NoCutLeavesAPartOfASecret) {
    const std::string token = "ghp_R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u";
    for (std::size_t visible : {1u, 4u, 8u, 12u, 30u}) {
        SCOPED_TRACE(visible);
        const std::string before = std::string(2048 - visible - 1, 'x') + " ";
        EXPECT_EQ(shellSummary(before + token + " and more"), before + "[redacted]");
        const std::string shortBefore = std::string(100 - visible - 1, 'y') + " ";
        EXPECT_EQ(Diagnostics::redactCredentials(shortBefore + token + " and more", 100), shortBefore + "[redacted]");
    }
    // A key block that begins before the cut goes whole, whatever follows it.
    const std::string block = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----";
    EXPECT_EQ(shellSummary(std::string(2040, 'z') + " " + block), std::string(2040, 'z') + " [redacted]");
    // The error detail: a secret across its 4,096th character, after an
    // address the detail replaces (so that what follows moves forward into
    // the 480 characters it keeps).
    const std::string address = "https://example.com/" + std::string(4000, 'p');
    const std::string nearCut = address + " " + std::string(4096 - address.size() - 1 - 6, 'q') + " " + token;
    const Json value(nearCut);
    const std::string detail = Diagnostics::errorDetail(&value).value();
    EXPECT_EQ(detail.find("ghp_"), std::string::npos) << detail;
    EXPECT_NE(detail.find("[redacted]"), std::string::npos) << detail;
}

TEST_F(CredentialRedaction, JsonValuesAreRedactedMemberByMember) {
    const Json descriptor = {
        {"runtime", "node"},
        {"version", "20.11.1"},
        {"proxy", "http://velmora:Pr0xy-Pass@proxy.internal:3128"},
        {"environment", {{"GITHUB_TOKEN", "ghp_R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u"}, {"LANG", "C.UTF-8"}}},
        {"lastError", "upstream said: Authorization: Bearer abc.def-123"},
        {"notes", Json::array({"model hf_aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgH loaded", 3, true, nullptr})},
        {"credentials", {{"pin", 4711}, {"keys", Json::array({"k-one", "k-two"})}, {"present", true}}},
        {"tokens", {{"input", 812}}},
    };
    const Json expected = {
        {"runtime", "node"},
        {"version", "20.11.1"},
        {"proxy", "http://[redacted]@proxy.internal:3128"},
        {"environment", {{"GITHUB_TOKEN", "[redacted]"}, {"LANG", "C.UTF-8"}}},
        {"lastError", "upstream said: Authorization: [redacted]"},
        {"notes", Json::array({"model [redacted] loaded", 3, true, nullptr})},
        {"credentials", {{"pin", "[redacted]"}, {"keys", Json::array({"[redacted]", "[redacted]"})}, {"present", true}}},
        {"tokens", {{"input", 812}}},
    };
    EXPECT_EQ(Diagnostics::redactCredentialsIn(descriptor), std::optional<Json>(expected));
    EXPECT_EQ(Diagnostics::redactCredentialsIn(Json("plain")), std::optional<Json>(Json("plain")));
    EXPECT_EQ(Diagnostics::redactCredentialsIn(Json(7)), std::optional<Json>(Json(7)));
}

// Long texts built to make a backtracking matcher work hard: each must come
// back (the test's time limit is the bound), its secret-free filler intact.
TEST_F(CredentialRedaction, LongAdversarialTextsComeBack) {
    constexpr std::size_t kLength = 128 * 1024;
    const auto repeated = [](const std::string& piece) {
        std::string text;
        while (text.size() < kLength) text += piece;
        return text;
    };
    const std::vector<std::string> texts = {
        std::string(kLength, 'a'),
        repeated("0123456789abcdef"),
        repeated("password"),
        repeated("password "),
        repeated("a:"),
        repeated("a://a:"),
        repeated("a.b@"),
        repeated("-----BEGIN PRIVATE KEY"),
        repeated("-----BEGIN A "),
        repeated("machine "),
        repeated("\\u0026"),
        repeated("\\\\"),
        repeated("eyJ"),
        repeated("Bearer "),
        repeated("--user "),
        repeated("M0000000000000000000000000."),
        repeated("hooks.slack.com/services/"),
        repeated("\"password\":\""),
        // One token shape or key line running on and on.
        "eyJ" + std::string(kLength, 'e'),
        "hf_" + std::string(kLength, 'h'),
        "-----BEGIN " + repeated("A "),
        "password=" + std::string(kLength, 'p'),
        "https://" + std::string(kLength, 'u') + ":" + std::string(kLength, 'p'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 24));
        const auto redacted = Diagnostics::redactCredentials(text);
        ASSERT_TRUE(redacted.has_value());
        EXPECT_FALSE(redacted->empty());
        const Json value(text);
        EXPECT_TRUE(Diagnostics::errorDetail(&value).has_value());
        EXPECT_FALSE(shellSummary(text).empty());
    }
}

}  // namespace
}  // namespace velmora::testing
