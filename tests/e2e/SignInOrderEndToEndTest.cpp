// Two sign-ins and a sign-out under way at once in the real application, the
// stand-in account service holding all three: sign-in A (a password login),
// sign-in B (an e-mail code, made after A) and a sign-out (a logout, or a
// password reset's completion), made in a given order while another account
// is signed in. The test lets the service answer them in every order, each
// answer reaching the page before the next reply is let go.
//
// B is made last, so its session is the one that stays, in every order: the
// page is signed in, and the service sees B's session cookie. Each caller is
// told what became of its own request: B succeeds; the sign-out succeeds
// unless a sign-in made after it took effect before its reply came, when it
// is told "SIGN_IN_SUPERSEDED" (that sign-in's session holds); A is
// answered as signed in only when its session took effect, with
// "SIGN_IN_SUPERSEDED" when B's session has replaced it (its reply came
// after B's, or after B's and a sign-out's), and with
// "authentication_required" when a sign-out made after it took effect
// before B did. A page that keeps the last answer it got never shows A, or
// nobody, while the application holds B.
#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "SignedInApp.h"
#include "base/Json.h"
#include "base/Uuid.h"

namespace velmora::e2e {
namespace {

using Reply = testing::StandInAccountService::Reply;

constexpr char kSignInA[] = "/api/v1/auth/password/login";
constexpr char kSignInB[] = "/api/v1/auth/email/verify-code";
constexpr char kLogout[] = "/api/v1/auth/logout";
constexpr char kResetComplete[] = "/api/v1/auth/password/reset/complete";
constexpr char kSessionCheck[] = "/api/v1/session";

// What A's caller is told: signed in as A, or the error code.
constexpr char kSignedInAsA[] = "";
constexpr char kSuperseded[] = "SIGN_IN_SUPERSEDED";
constexpr char kSignInAgain[] = "authentication_required";

struct Making {
    const char* name;
    const char* signOutPath;
    // The order the requests are made in.
    const char* order;
    // A's answer for each order the service answers in ('A', 'B', 'O' the
    // sign-out); the test answers in every order there is.
    std::map<std::string, const char*> answersOfA;
};

// Every order the three replies can come in.
std::vector<std::string> replyOrders() {
    std::string order = "ABO";
    std::vector<std::string> orders;
    do {
        orders.push_back(order);
    } while (std::next_permutation(order.begin(), order.end()));
    return orders;
}

// What the sign-out's caller is told in `replied` when the requests were
// made in `made`: replaced once a sign-in made after it took effect first
// (every sign-in made after it does, here).
std::string answerOfSignOut(const std::string& made, const std::string& replied) {
    for (char later : made.substr(made.find('O') + 1)) {
        if (replied.find(later) < replied.find('O')) return kSuperseded;
    }
    return "";
}

void PrintTo(const Making& making, std::ostream* out) { *out << making.name; }

// The stand-in service's sessions, as the sign-ins of a test gave them.
class SessionsTest : public SignedInAppTest {
protected:
    // The service's sessions: token -> account id, as its sign-ins gave them.
    std::mutex mutex;
    std::map<std::string, std::string> accountOf;

    // A sign-in reply for `accountId` with a new session cookie.
    Reply signedInAs(const std::string& accountId) {
        const std::string cookie = account.newSessionCookie();
        const auto start = cookie.find('=') + 1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            accountOf[cookie.substr(start, cookie.find(';') - start)] = accountId;
        }
        Json user = account.user();
        user["id"] = accountId;
        return Reply(200, Json{{"authenticated", true}, {"user", user}}.dump(), "application/json",
                     {{"Set-Cookie", cookie}});
    }
    // The account whose session cookie `request` carries ("" none the
    // service knows).
    std::string accountSentWith(const testing::StandInAccountService::Request& request) {
        const std::string header = request.header("cookie").value_or("");
        const std::string key = std::string(testing::StandInAccountService::kSessionCookie) + "=";
        const auto at = header.find(key);
        if (at == std::string::npos) return "";
        const auto start = at + key.size();
        std::lock_guard<std::mutex> lock(mutex);
        auto found = accountOf.find(header.substr(start, header.find(';', start) - start));
        return found == accountOf.end() ? "" : found->second;
    }
    // Ends the session `request` carries.
    void endSessionOf(const testing::StandInAccountService::Request& request) {
        const std::string header = request.header("cookie").value_or("");
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = accountOf.begin(); it != accountOf.end();) {
            it = header.find(it->first) != std::string::npos ? accountOf.erase(it) : std::next(it);
        }
    }
    // The page of an order test. Each row signs in as `before`, reports
    // "ready", makes the requests that `made[row]` names (`requests`), the
    // i-th once the test serves "/row-<row>-make-<i>", reports each answer
    // as it comes, then reads the session gate and whoami ("after"). Then it
    // reports "done".
    std::string orderPage(const Json& requests, const Json& made, const std::string& before) {
        return page(signInScript() + kAttempt + "const REQUESTS = " + requests.dump() +
                    ";\nconst MADE = " + made.dump() + ";\nconst BEFORE = " + Json(before).dump() + ";\n" + R"JS(
run(async () => {
  for (let row = 0; row < MADE.length; row++) {
    const signedIn = await attempt(() => api.accountRequest(
      { path: '/api/v1/auth/password/login', method: 'POST', body: JSON.stringify({ account: BEFORE }) }));
    await report({ stage: 'ready', row, signedIn });
    const answers = [];
    for (let i = 0; i < MADE[row].length; i++) {
      await waitForTest('/row-' + row + '-make-' + i);
      const which = MADE[row][i];
      answers.push(attempt(() => api.accountRequest(REQUESTS[which])).then(async (answer) => {
        await report({ stage: 'answer', row, which, answer });
      }));
    }
    await Promise.all(answers);
    const after = { stage: 'after', row };
    after.gate = await attempt(() => api.getToolPermissionMode({}));
    after.whoami = await attempt(() => api.accountRequest({ path: '/api/v1/me/whoami', method: 'GET' }));
    await report(after);
  }
  await report({ stage: 'done' });
});
)JS");
    }

    // Plays row `row` of an order page made with `requests`: the row is
    // signed in as `signedIn`; the service holds the requests of `made`,
    // which are made one at a time (each read by the service before the next
    // is made), then answers them in the order `answered`, each answer
    // reaching the page before the next reply is let go. `answers` gets each
    // request's answer by letter.
    void playRow(std::size_t row, const std::string& made, const std::string& answered, const Json& requests,
                 const std::string& signedIn, std::map<char, Json>& answers) {
        auto route = [&](char which) {
            const Json& request = requests.at(std::string(1, which));
            return std::pair<std::string, std::string>(request.value("method", ""), request.value("path", ""));
        };
        const Json ready = awaitReport();
        ASSERT_EQ(ready.value("stage", ""), "ready") << ready.dump() << "\n" << app_->log();
        ASSERT_EQ(ready["signedIn"]["ok"]["user"].value("id", ""), signedIn) << ready.dump();
        for (char which : made) account.holdAnswers(route(which).first, route(which).second);
        for (std::size_t i = 0; i < made.size(); ++i) {
            server_.addPage("/row-" + std::to_string(row) + "-make-" + std::to_string(i), "go");
            ASSERT_TRUE(eventually([&] { return account.heldCount() == i + 1; }, left()))
                << account.heldCount() << " held\n" << appReport();
        }
        for (char which : answered) {
            account.releaseHeld(route(which).first, route(which).second);
            const Json answer = awaitReport();
            ASSERT_EQ(answer.value("stage", ""), "answer") << answer.dump() << "\n" << app_->log();
            ASSERT_EQ(answer.value("which", ""), std::string(1, which)) << answer.dump();
            answers[which] = answer["answer"];
        }
    }

    // Sign-in A (and the sign-in each row starts from) names its account in
    // the body; sign-in B is always `accountB`. The sign-outs end the
    // session they were sent with; whoami and the session check name the
    // account of the session they were sent with.
    void answerFromSessions(const std::string& accountB) {
        account.answer("POST", kSignInA, [this](const auto& request) {
            const Json body = json::parse(request.body).value_or(Json::object());
            return signedInAs(json::string(body, "account").value_or(""));
        });
        account.answer("POST", kSignInB, [this, accountB](const auto&) { return signedInAs(accountB); });
        for (const char* path : {kLogout, kResetComplete}) {
            account.answer("POST", path, [this](const auto& request) {
                endSessionOf(request);
                return Reply(200, Json{{"ok", true}}.dump(), "application/json",
                             {{"Set-Cookie", std::string(testing::StandInAccountService::kSessionCookie) +
                                                 "=; Path=/; Secure; HttpOnly; Max-Age=0"}});
            });
        }
        account.answer("GET", "/api/v1/me/whoami", [this](const auto& request) {
            const std::string id = accountSentWith(request);
            if (id.empty()) {
                return Reply(401, Json{{"error", {{"code", "authentication_required"}, {"message", "Sign in."}}}}.dump());
            }
            return Reply(200, Json{{"user", {{"id", id}}}}.dump());
        });
        account.answer("GET", kSessionCheck, [this](const auto& request) {
            const std::string id = accountSentWith(request);
            if (id.empty()) return Reply(200, Json{{"authenticated", false}}.dump(), "application/json");
            Json user = account.user();
            user["id"] = id;
            return Reply(200, Json{{"authenticated", true}, {"user", user}}.dump(), "application/json");
        });
    }
};

// Per order of making, and the build (a public one registers the device
// after each sign-in, before the sign-in is answered).
class SignInOrder : public SessionsTest, public ::testing::WithParamInterface<std::tuple<Making, bool>> {};

TEST_P(SignInOrder, EachCallerIsToldWhatBecameOfItsOwnRequestAndTheLastMadeSignInStays) {
    const Making& making = std::get<0>(GetParam());
    publicBuild = std::get<1>(GetParam());
    const std::string accountA = uuid::make();
    const std::string accountB = uuid::make();
    const std::string before = account.account().id;

    answerFromSessions(accountB);

    // The same order of making in every row, one row per order of replies.
    const std::vector<std::string> orders = replyOrders();
    Json made = Json::array();
    for (std::size_t row = 0; row < orders.size(); ++row) made.push_back(making.order);
    const Json requests = {
        {"A", {{"path", kSignInA}, {"method", "POST"}, {"body", Json{{"account", accountA}}.dump()}}},
        {"B", {{"path", kSignInB}, {"method", "POST"}, {"body", Json{{"code", "123456"}}.dump()}}},
        {"O", {{"path", making.signOutPath}, {"method", "POST"}, {"body", "{}"}}},
    };
    start({{"index.html", orderPage(requests, made, before)}}, accountBundleFiles());

    for (std::size_t row = 0; row < orders.size(); ++row) {
        const std::string& replied = orders[row];
        SCOPED_TRACE(std::string("made ") + making.order + ", answered " + replied);
        const auto expected = making.answersOfA.find(replied);
        ASSERT_NE(expected, making.answersOfA.end()) << "no answer of A in the table";
        const std::string answerOfA = expected->second;
        std::map<char, Json> answers;
        playRow(row, making.order, replied, requests, before, answers);
        if (HasFatalFailure()) return;

        // B, made last, holds the session: the gate is open and the service
        // sees B's cookie.
        const Json after = awaitReport();
        ASSERT_EQ(after.value("stage", ""), "after") << after.dump() << "\n" << app_->log();
        EXPECT_TRUE(after["gate"].contains("ok")) << "the session gate is shut\n" << after.dump();
        EXPECT_EQ(after["whoami"]["ok"]["user"].value("id", ""), accountB) << after.dump();

        EXPECT_EQ(answers['B']["ok"]["user"].value("id", ""), accountB) << answers['B'].dump();
        const std::string answerOfO = answerOfSignOut(making.order, replied);
        if (answerOfO.empty()) {
            EXPECT_TRUE(answers['O'].contains("ok")) << answers['O'].dump();
        } else {
            EXPECT_EQ(answers['O'].value("code", ""), answerOfO) << answers['O'].dump();
        }
        const Json& a = answers['A'];
        if (answerOfA.empty()) {
            EXPECT_EQ(a["ok"]["user"].value("id", ""), accountA) << a.dump();
        } else {
            EXPECT_EQ(a.value("code", ""), answerOfA) << a.dump();
            // Never answered as signed in when it is not.
            EXPECT_FALSE(a.contains("ok")) << a.dump();
        }
    }
    EXPECT_EQ(making.answersOfA.size(), orders.size()) << "the table names an order that cannot happen";
    EXPECT_EQ(awaitReport().value("stage", ""), "done");
    quitApp();
}

// Per order of making, A's answer for every order of the replies.
INSTANTIATE_TEST_SUITE_P(
    Orders, SignInOrder,
    ::testing::Combine(::testing::Values(
        // A logout takes effect as it is made: made before A, it ends only the
        // session signed in before; made between them, it refuses A.
        Making{"LogoutThenAThenB", kLogout, "OAB",
               {{"OAB", kSignedInAsA}, {"OBA", kSuperseded}, {"AOB", kSignedInAsA}, {"ABO", kSignedInAsA},
                {"BOA", kSuperseded}, {"BAO", kSuperseded}}},
        Making{"AThenLogoutThenB", kLogout, "AOB",
               {{"AOB", kSignInAgain}, {"ABO", kSignInAgain}, {"OAB", kSignInAgain}, {"OBA", kSuperseded},
                {"BAO", kSuperseded}, {"BOA", kSuperseded}}},
        // A password reset's completion signs out when it is answered, unless
        // a sign-in made after it has taken effect.
        Making{"ResetThenAThenB", kResetComplete, "OAB",
               {{"OAB", kSignedInAsA}, {"OBA", kSuperseded}, {"AOB", kSignedInAsA}, {"ABO", kSignedInAsA},
                {"BOA", kSuperseded}, {"BAO", kSuperseded}}},
        Making{"AThenResetThenB", kResetComplete, "AOB",
               {{"AOB", kSignedInAsA}, {"ABO", kSignedInAsA}, {"OAB", kSignInAgain}, {"OBA", kSuperseded},
                {"BAO", kSuperseded}, {"BOA", kSuperseded}}}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Making, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Public" : "Shipped");
    });

// A session check (GET /api/v1/session) made while account A is signed in,
// then a sign-in of B and a logout, in the real application with the service
// holding each; answered in the order of the row, each answer reaching the
// page before the next reply is let go. The check is answered for the
// session in effect when its reply comes: its own reply (A) while A's
// session holds; "authentication_required" while the logout made after it
// holds; B, read again with B's session, once B's has replaced A's. So a
// page that keeps the last answer shows the account the application and its
// stored cookie hold.
struct CheckRow {
    const char* made;      // 'R' the check, 'B' sign-in B, 'O' a logout
    const char* answered;  // the order the service answers in
    const char* check;     // the check's answer: "A", "B" or an error code
    const char* after;     // who whoami names afterwards ("" nobody)
};

class SessionCheckOrder : public SessionsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionCheckOrder, ASessionCheckIsAnsweredForTheSessionInEffectWhenItsReplyComes) {
    publicBuild = GetParam();
    const std::vector<CheckRow> rows = {
        {"RB", "RB", "A", "B"},
        {"RB", "BR", "B", "B"},
        {"ROB", "ORB", kSignInAgain, "B"},
        {"ROB", "OBR", "B", "B"},
        {"ROB", "BOR", "B", "B"},
        {"RO", "OR", kSignInAgain, ""},
    };
    const std::string accountA = uuid::make();
    const std::string accountB = uuid::make();
    answerFromSessions(accountB);

    Json made = Json::array();
    for (const CheckRow& row : rows) made.push_back(row.made);
    const Json requests = {
        {"R", {{"path", kSessionCheck}, {"method", "GET"}}},
        {"B", {{"path", kSignInB}, {"method", "POST"}, {"body", Json{{"code", "123456"}}.dump()}}},
        {"O", {{"path", kLogout}, {"method", "POST"}, {"body", "{}"}}},
    };
    start({{"index.html", orderPage(requests, made, accountA)}}, accountBundleFiles());

    auto nameOf = [&](const std::string& id) { return id == accountA ? "A" : id == accountB ? "B" : id; };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const CheckRow& row = rows[r];
        SCOPED_TRACE(std::string("made ") + row.made + ", answered " + row.answered);
        std::map<char, Json> answers;
        playRow(r, row.made, row.answered, requests, accountA, answers);
        if (HasFatalFailure()) return;

        const Json& check = answers['R'];
        if (check.contains("ok")) {
            EXPECT_EQ(check["ok"].value("authenticated", false) ? nameOf(check["ok"]["user"].value("id", "")) : "nobody",
                      std::string(row.check))
                << check.dump();
        } else {
            EXPECT_EQ(check.value("code", ""), row.check) << check.dump();
        }
        const std::string rowMade = row.made;
        if (rowMade.find('B') != std::string::npos) {
            EXPECT_TRUE(answers['B'].contains("ok")) << answers['B'].dump();
        }
        if (rowMade.find('O') != std::string::npos) {
            const std::string answerOfO = answerOfSignOut(row.made, row.answered);
            if (answerOfO.empty()) {
                EXPECT_TRUE(answers['O'].contains("ok")) << answers['O'].dump();
            } else {
                EXPECT_EQ(answers['O'].value("code", ""), answerOfO) << answers['O'].dump();
            }
        }
        const Json after = awaitReport();
        ASSERT_EQ(after.value("stage", ""), "after") << after.dump() << "\n" << app_->log();
        EXPECT_EQ(nameOf(after["whoami"].value("ok", Json::object()).value("user", Json::object()).value("id", "")),
                  std::string(row.after))
            << after.dump();
    }
    EXPECT_EQ(awaitReport().value("stage", ""), "done");
    quitApp();
}

INSTANTIATE_TEST_SUITE_P(Builds, SessionCheckOrder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Public" : "Shipped"; });

// An account call (not a read, which is sent again) made while A is signed
// in, held by the service until sign-in B, made after it, has been
// answered. What it did stays done for A, but its answer does not speak of
// A as though A were signed in: neither A's success (A's keys shown as B's)
// nor A's 401 (the page signed out while B is signed in). It is answered
// ACCOUNT_SESSION_CHANGED (status 0). Unovertaken, the same call is answered
// as the service answered it.
struct AccountCallRow {
    const char* made;      // the call's letter, 'B' sign-in B
    const char* answered;  // the order the service answers in
    // The call's answer: the account its reply names, or an error code.
    const char* answer;
};

class AccountCallOrder : public SessionsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AccountCallOrder, ACallOvertakenByASignInIsAnsweredAsMadeForTheAccountBefore) {
    publicBuild = GetParam();
    constexpr char kChanged[] = "ACCOUNT_SESSION_CHANGED";
    // K creates an API key, P saves preferences, R revokes a key (the
    // service answers it 401: the session it was sent with ended).
    const std::vector<AccountCallRow> rows = {
        {"K", "K", "A"},           {"P", "P", "A"},           {"R", "R", kSignInAgain},
        {"KB", "BK", kChanged},    {"PB", "BP", kChanged},    {"RB", "BR", kChanged},
        {"KB", "KB", "A"},
    };
    const std::string accountA = uuid::make();
    const std::string accountB = uuid::make();
    answerFromSessions(accountB);
    // The account the call was sent for, as the service saw it.
    auto ofSender = [this](const auto& request) {
        const std::string id = accountSentWith(request);
        return Reply(200, Json{{"user", {{"id", id}}}, {"keys", Json::array({"key-of-" + id})}}.dump());
    };
    account.answer("POST", "/api/v1/me/api-keys", ofSender);
    account.answer("PUT", "/api/v1/me/preferences", ofSender);
    account.answer("POST", "/api/v1/me/api-keys/revoke", [](const auto&) {
        return Reply(401, Json{{"error", {{"code", "authentication_required"}, {"message", "Sign in."}}}}.dump());
    });

    Json made = Json::array();
    for (const AccountCallRow& row : rows) made.push_back(row.made);
    const Json requests = {
        {"K", {{"path", "/api/v1/me/api-keys"}, {"method", "POST"}, {"body", Json{{"name", "laptop"}}.dump()}}},
        {"P", {{"path", "/api/v1/me/preferences"}, {"method", "PUT"}, {"body", Json{{"theme", "dark"}}.dump()}}},
        {"R", {{"path", "/api/v1/me/api-keys/revoke"}, {"method", "POST"}, {"body", Json{{"id", "k1"}}.dump()}}},
        {"B", {{"path", kSignInB}, {"method", "POST"}, {"body", Json{{"code", "123456"}}.dump()}}},
    };
    start({{"index.html", orderPage(requests, made, accountA)}}, accountBundleFiles());

    auto nameOf = [&](const std::string& id) { return id == accountA ? "A" : id == accountB ? "B" : id; };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const AccountCallRow& row = rows[r];
        SCOPED_TRACE(std::string("made ") + row.made + ", answered " + row.answered);
        std::map<char, Json> answers;
        playRow(r, row.made, row.answered, requests, accountA, answers);
        if (HasFatalFailure()) return;

        const Json& call = answers[row.made[0]];
        if (call.contains("ok")) {
            EXPECT_EQ(nameOf(call["ok"]["user"].value("id", "")), std::string(row.answer)) << call.dump();
        } else {
            EXPECT_EQ(call.value("code", ""), row.answer) << call.dump();
        }
        const Json after = awaitReport();
        ASSERT_EQ(after.value("stage", ""), "after") << after.dump() << "\n" << app_->log();
        if (std::string(row.made).find('B') != std::string::npos) {
            EXPECT_TRUE(answers['B'].contains("ok")) << answers['B'].dump();
            EXPECT_EQ(nameOf(after["whoami"].value("ok", Json::object()).value("user", Json::object()).value("id", "")),
                      std::string("B"))
                << after.dump();
        }
    }
    EXPECT_EQ(awaitReport().value("stage", ""), "done");
    quitApp();
}

INSTANTIATE_TEST_SUITE_P(Builds, AccountCallOrder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Public" : "Shipped"; });

}  // namespace
}  // namespace velmora::e2e
