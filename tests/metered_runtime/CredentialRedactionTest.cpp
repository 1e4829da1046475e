// Credentials never leave through the two texts the user can see: the
// redacted detail of a run's failure (shown to the page and written to the
// diagnostics files on disk) and the summary of a shell command's output in
// the page's "tool_end" event. One real-looking value per row goes through
// both paths and through the diagnostics file; text that only looks close to
// a credential comes through unchanged.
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

// The three places a text ends up.
struct Seen {
    std::string detail;     // errorDetail
    std::string summary;    // the shell summary of a "bash" result
    std::string diskLine;   // the diagnostics line of a terminal with that detail, as written
};

class CredentialRedaction : public ::testing::Test {
protected:
    Seen through(const std::string& text) {
        Seen seen;
        const Json value(text);
        seen.detail = Diagnostics::errorDetail(&value).value_or("(no detail)");
        seen.summary = DesktopPublicRuntime::projectToolResult(Json::object(), "bash", std::nullopt,
                                                               Json{{"output", text}}, std::nullopt)["tool"]
                           .value("safeOutputSummary", "(no summary)");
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
        {"escaped JSON member", R"(reply "{\"api_key\":\"f00dfacecafe1234\"}")", {"f00dfacecafe1234"}},
        {"command-line flag", "tool --api-key 6b1f0c2e9d8a7f3e5c4b --verbose", {"6b1f0c2e9d8a7f3e5c4b"}},
        {"session id", "resume session_id=7f3a9c2e1b8d", {"7f3a9c2e1b8d"}},
        {"cookie header", "Cookie: sessionid=8d7c6b5a4f3e; csrftoken=1a2b3c4d5e6f",
         {"8d7c6b5a4f3e", "1a2b3c4d5e6f"}},
        {"basic credentials header", "Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l", {"YWxhZGRpbjpvcGVuc2VzYW1l"}},
        {"api key header", "X-Api-Key: 0f9e8d7c6b5a4938", {"0f9e8d7c6b5a4938"}},
        {"bearer credential", "curl -H 'x: Bearer abcDEF123.456-ghi'", {"abcDEF123.456-ghi"}},
        {"payment secret key", "charge failed for sk_live_51Hx9KpQ2eZvKYlo2C8pR4tN", {"51Hx9KpQ2eZvKYlo2C8pR4tN"}},
        {"payment restricted key", "using rk_live_4eC39HqLyjWDarjtT1zdp7dc", {"4eC39HqLyjWDarjtT1zdp7dc"}},
        {"chat bot token", "slack said no to xoxb-2048-1357-AbCdEfGhIjKlMnOpQrSt", {"AbCdEfGhIjKlMnOpQrSt"}},
        {"cloud access key id", "key id AKIAIOSFODNN7EXAMPLE in use", {"AKIAIOSFODNN7EXAMPLE"}},
        {"maps key", "maps AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW denied", {"SyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW"}},
        {"forge token", "push with glpat-xYz123AbC456dEf789Gh", {"xYz123AbC456dEf789Gh"}},
        {"fine-grained forge token", "auth github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz ok",
         {"11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz"}},
        {"model provider key", "Incorrect key provided sk-proj-AbC123dEf456GhI789jKl0", {"AbC123dEf456GhI789jKl0"}},
        {"web token", "jwt eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJl", {"eyJzdWIiOiJhZG1pbiJ9", "c2lnbmF0dXJl"}},
        {"private key block",
         "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7xQ9\nb3BlbnNzaC1rZXk\n-----END RSA PRIVATE KEY-----\nnext",
         {"MIIEowIBAAKCAQEA7xQ9", "b3BlbnNzaC1rZXk"}},
        {"private key block cut short", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA",
         {"b3BlbnNzaC1rZXktdjEAAAAA"}},
        {"password in a URL", "git clone https://deploy:s3cr3tPa55@git.example.com/repo.git", {"s3cr3tPa55"}},
        {"password in a database URL", "connect postgres://admin:Pg-Secret-77@db.internal:5432/app failed",
         {"Pg-Secret-77"}},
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

TEST_F(CredentialRedaction, TextThatOnlyLooksCloseComesThroughWhole) {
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
    };
    for (const std::string& text : kept) {
        const Seen seen = through(text);
        EXPECT_EQ(seen.detail, text);
        EXPECT_EQ(seen.summary, text);
        EXPECT_NE(seen.diskLine.find(text), std::string::npos) << seen.diskLine;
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
        {"password=", "password="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Diagnostics::redactCredentials(c.text), std::optional<std::string>(c.redacted)) << c.text;
    }
}

}  // namespace
}  // namespace velmora::testing
