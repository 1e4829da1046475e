// Importing an exported site sign-in: the file's strict format, and the
// panel → prompt → import path that answers the page exactly once.
#include <functional>

#include "BrowserBridgeFixture.h"

namespace velmora::testing {
namespace {

using Bridge = browser::DesktopBrowserBridge;

// Seconds since the Unix epoch, passed to validateCookieExport as its clock, so that the expiry
// verdicts of the format tests do not depend on the day they run.
constexpr double kCookieNow = 1800000000.0;  // 2027-01-15

// A row that passes every rule; the tables below change it one step at a time. Several cases lean
// on its defaults: "no_restriction and secure" needs secure to be true here, and "session cookie
// with expiry" needs the expirationDate one hour after kCookieNow.
Json cookieRow() {
    return Json{{"domain", ".Example.com"}, {"name", "sid"},        {"value", "abc"},
                {"path", "/"},              {"hostOnly", false},    {"secure", true},
                {"httpOnly", true},         {"session", false},     {"sameSite", "lax"},
                {"expirationDate", kCookieNow + 3600}};
}

Json cookieFile() {
    return Json{{"format", "velmora.chrome-site-cookies"},
                {"version", 1},
                {"origin", "https://www.example.com/"},
                {"cookies", Json::array({cookieRow()})}};
}

// Goes through text because the validator takes the file's bytes, not a parsed object. Only the
// verdict survives, so a refused case does not show which rule refused it.
bool accepted(const Json& file) { return static_cast<bool>(Bridge::validateCookieExport(file.dump(), kCookieNow)); }

TEST(CookieExportTest, AValidFileGivesOriginHostCountAndSortedRows) {
    Json file = cookieFile();
    // Unknown keys do not fail the file. The one inside the row is also kept in the output, with
    // its own keys in order: b, a goes in and a, b comes out.
    file["cookies"][0]["extra"] = Json{{"b", 1}, {"a", 2}};
    file["unknownTopLevel"] = true;
    const auto checked = Bridge::validateCookieExport(file.dump(), kCookieNow);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked.value().origin, "https://www.example.com/");
    EXPECT_EQ(checked.value().host, "www.example.com");
    EXPECT_EQ(checked.value().count, 1u);
    // Forty characters end inside "expirationDate". That is enough to show it follows "domain",
    // where cookieRow has "name" next, and that the domain keeps its dot and upper case.
    EXPECT_EQ(checked.value().cookiesJSON.substr(0, 40), R"([{"domain":".Example.com","expirationDat)");
    EXPECT_NE(checked.value().cookiesJSON.find(R"("extra":{"a":2,"b":1})"), std::string::npos);
}

// Each case makes its edit to a valid file. Cases often come in pairs around a limit: 200 rows
// pass and 201 fail, expiry 253402300799 passes and 253402300800 fails. The 200 rows are copies of
// one cookie, so repeated rows are accepted.
TEST(CookieExportTest, FormatAndRowRules) {
    using Edit = std::function<void(Json&)>;
    // Turns an edit of the first row into an edit of the whole file. The inner lambda captures
    // edit by value because it runs long after row has returned; a reference would dangle.
    auto row = [](std::function<void(Json&)> edit) { return Edit([edit](Json& f) { edit(f["cookies"][0]); }); };
    const struct {
        const char* name;
        Edit edit;
        bool ok;
    } cases[] = {
        {"version 2", [](Json& f) { f["version"] = 2; }, false},
        {"version 1.0", [](Json& f) { f["version"] = 1.0; }, true},
        {"version as text", [](Json& f) { f["version"] = "1"; }, false},
        {"format in other case", [](Json& f) { f["format"] = "Velmora.Chrome-Site-Cookies"; }, false},
        {"origin without path", [](Json& f) { f["origin"] = "https://www.example.com"; }, true},
        {"origin with a path", [](Json& f) { f["origin"] = "https://www.example.com/login"; }, false},
        {"origin with a query", [](Json& f) { f["origin"] = "https://www.example.com/?a=1"; }, false},
        {"origin with a fragment", [](Json& f) { f["origin"] = "https://www.example.com/#top"; }, false},
        {"plain http origin", [](Json& f) { f["origin"] = "http://www.example.com/"; }, false},
        {"no cookies", [](Json& f) { f["cookies"] = Json::array(); }, false},
        {"cookies not a list", [](Json& f) { f["cookies"] = cookieRow(); }, false},
        {"a row that is not an object", [](Json& f) { f["cookies"].push_back(5); }, false},
        {"200 rows", [](Json& f) { f["cookies"] = Json::array(); for (int i = 0; i < 200; ++i) f["cookies"].push_back(cookieRow()); }, true},
        {"201 rows", [](Json& f) { f["cookies"] = Json::array(); for (int i = 0; i < 201; ++i) f["cookies"].push_back(cookieRow()); }, false},
        {"parent domain, leading dot, upper case", row([](Json& r) { r["domain"] = ".EXAMPLE.com"; }), true},
        {"bare top-level domain", row([](Json& r) { r["domain"] = ".com"; }), false},
        {"unrelated domain", row([](Json& r) { r["domain"] = "example.org"; }), false},
        {"suffix that is not a parent", row([](Json& r) { r["domain"] = "ample.com"; }), false},
        {"host-only naming the host", row([](Json& r) { r["domain"] = "www.example.com"; r["hostOnly"] = true; }), true},
        {"host-only naming a parent", row([](Json& r) { r["domain"] = "example.com"; r["hostOnly"] = true; }), false},
        {"partitionKey null", row([](Json& r) { r["partitionKey"] = nullptr; }), false},
        {"partitioned key", row([](Json& r) { r["partitioned"] = false; }), false},
        {"empty name", row([](Json& r) { r["name"] = ""; }), false},
        {"empty value", row([](Json& r) { r["value"] = ""; }), true},
        {"control character in name", row([](Json& r) { r["name"] = "s\x01id"; }), false},
        {"format character in value", row([](Json& r) { r["value"] = "a\u200Bb"; }), false},
        {"value of 16385 bytes", row([](Json& r) { r["value"] = std::string(16385, 'v'); }), false},
        {"path not from the root", row([](Json& r) { r["path"] = "account"; }), false},
        {"boolean given as 1", row([](Json& r) { r["secure"] = 1; }), false},
        {"missing httpOnly", row([](Json& r) { r.erase("httpOnly"); }), false},
        {"unknown sameSite", row([](Json& r) { r["sameSite"] = "none"; }), false},
        {"no_restriction and secure", row([](Json& r) { r["sameSite"] = "no_restriction"; }), true},
        {"no_restriction without secure", row([](Json& r) { r["sameSite"] = "no_restriction"; r["secure"] = false; }), false},
        {"session cookie with expiry", row([](Json& r) { r["session"] = true; }), false},
        {"session cookie without expiry", row([](Json& r) { r["session"] = true; r.erase("expirationDate"); }), true},
        {"persistent cookie without expiry", row([](Json& r) { r.erase("expirationDate"); }), false},
        {"expired cookie", row([](Json& r) { r["expirationDate"] = kCookieNow - 1; }), false},
        {"expiry as text", row([](Json& r) { r["expirationDate"] = "2030"; }), false},
        {"expiry at the last storable second", row([](Json& r) { r["expirationDate"] = 253402300799.0; }), true},
        {"expiry beyond the last storable second", row([](Json& r) { r["expirationDate"] = 253402300800.0; }), false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one edit cannot decide the verdict of the next.
        Json file = cookieFile();
        c.edit(file);
        EXPECT_EQ(accepted(file), c.ok) << c.name;
    }
}

TEST(CookieExportTest, SizeAndSyntax) {
    // Valid JSON whose top level is not an object; the next line is JSON that breaks off early.
    EXPECT_FALSE(Bridge::validateCookieExport("[]", kCookieNow));
    EXPECT_FALSE(Bridge::validateCookieExport("{\"format\":", kCookieNow));
    std::string padded = cookieFile().dump();
    // Fills the file up to exactly the limit. The spaces go before the closing brace, where JSON
    // allows them, so the content stays valid and only the size changes. Both size() calls are
    // evaluated before the insert, so they see the unpadded length.
    padded.insert(padded.size() - 1, std::string(Bridge::kMaxCookieExportBytes - padded.size(), ' '));
    EXPECT_TRUE(Bridge::validateCookieExport(padded, kCookieNow));
    // One byte over the limit, with nothing else changed: the size alone now refuses the file.
    padded.insert(padded.size() - 1, " ");
    EXPECT_FALSE(Bridge::validateCookieExport(padded, kCookieNow));
}

// Drives an import by hand: start() posts the command and leaves the panel open, choose() answers
// the panel, and prompts.click() answers the sheet that a valid file brings up. A test can change
// the account or the engine between these steps.
class CookieImportTest : public BrowserBridgeTest {
protected:
    void SetUp() override {
        BrowserBridgeTest::SetUp();
        bind();
        Json file = cookieFile();
        // The wall clock of the test run decides what has expired.
        file["cookies"][0]["expirationDate"] = dispatch::nowMillis() / 1000.0 + 86400 * 365;
        // Written after the expiry is moved a year ahead. With the fixed kCookieNow date the
        // import tests would begin to fail once that day had passed.
        temp_.write("export.json", file.dump());
    }

    // Sends "importCookies"; the reply comes later.
    std::string start() {
        const std::string id = uuid::make();
        // Needs the token of the current account, so bind() must come before it, and again after a
        // change of account.
        post(Json{{"id", id}, {"command", "importCookies"}, {"payload", {{"contextToken", bridge->contextToken()}}}}
                 .dump(),
             shellFrame());
        // The id is the only link to the later answer; tests look for it with replyTo.
        return id;
    }

    // Answers the open panel as the user would; an empty optional means cancel. The assertion
    // leaves only this function when no panel is open, and the calling test goes on.
    void choose(std::optional<std::filesystem::path> file) {
        ASSERT_TRUE(panels.openCompletion);
        auto completion = std::move(panels.openCompletion);
        // A moved-from std::function has no specified state, so it is cleared by hand. This comes
        // before the call, so that a panel opened from inside the completion would not be wiped.
        panels.openCompletion = nullptr;
        if (file) {
            completion(std::vector<std::filesystem::path>{*file});
        } else {
            completion(std::nullopt);
        }
    }
};

TEST_F(CookieImportTest, ConfirmedImportGoesIntoTheSelectedSessionsView) {
    // Gives the selected session a view before the import, so that shown() has something to
    // receive the cookies.
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://www.example.com/"}})), "ok");
    ASSERT_TRUE(shown());
    // Set before the import starts, because the fake view's answer supplies the counts checked in
    // the reply.
    shown()->cookieImportResult = R"({"imported":1,"requested":1})";
    const auto id = start();
    // Nothing is answered while the panel is open, but the import already counts as running.
    EXPECT_FALSE(replyTo(id));
    EXPECT_TRUE(bridge->importing());
    ASSERT_TRUE(panels.openOptions);
    EXPECT_FALSE(panels.openOptions->allowsMultipleSelection);
    EXPECT_FALSE(panels.openOptions->canChooseDirectories);
    EXPECT_EQ(panels.openOptions->message,
              "选择由 Velmora Chrome 扩展导出的站点登录文件。 / Choose a site sign-in export from the Velmora Chrome "
              "extension.");
    choose(temp_ / "export.json");
    ASSERT_EQ(prompts.sheets.size(), 1u);
    const auto& sheet = prompts.sheets.front().content;
    EXPECT_EQ(sheet.messageText, "导入站点登录 / Import site sign-in");
    // The host has 15 characters, the line break is one, and "1 " makes 18: the host and the
    // cookie count are checked, and the wording after them is left free.
    EXPECT_EQ(sheet.informativeText.substr(0, 18), "www.example.com\n1 ");
    ASSERT_EQ(sheet.buttons.size(), 2u);
    EXPECT_EQ(sheet.buttons[0].title, "导入 / Import");
    EXPECT_EQ(sheet.buttons[1].title, "取消 / Cancel");
    EXPECT_EQ(sheet.cancelButton, 1u);
    // Button 0 is the import button. The view must not be asked before this click, and the checks
    // below find exactly one request.
    prompts.click(0);
    ASSERT_TRUE(shown());
    ASSERT_EQ(shown()->cookieImports.size(), 1u);
    EXPECT_EQ(shown()->cookieImports[0].second, "https://www.example.com/");
    EXPECT_NE(shown()->cookieImports[0].first.find(R"("name":"sid")"), std::string::npos);
    const auto reply = replyTo(id);
    ASSERT_EQ(outcome(reply), "ok");
    EXPECT_EQ((*reply)["result"], (Json{{"imported", true}, {"importedCount", 1}, {"requestedCount", 1}}));
    EXPECT_FALSE(bridge->importing());
}

// All cases share one fixture and run in order, so whatever a case changes has to be put back at
// the end of the loop.
TEST_F(CookieImportTest, EveryOtherPathAnswersOnceAndClearsImporting) {
    temp_.write("bad.json", R"({"format":"velmora.chrome-site-cookies","version":2})");
    // The link points to the valid export, so the content cannot be the reason for the refusal.
    std::filesystem::create_symlink(temp_ / "export.json", temp_ / "link.json");
    const struct {
        const char* name;
        // Runs after start(), with the panel already open.
        std::function<void()> steps;
        Json result;
        std::string outcome;
    } cases[] = {
        {"panel cancelled", [this] { choose(std::nullopt); }, Json{{"cancelled", true}}, "ok"},
        {"prompt cancelled",
         [this] {
             choose(temp_ / "export.json");
             prompts.click(1);
         },
         Json{{"cancelled", true}}, "ok"},
        {"invalid file", [this] { choose(temp_ / "bad.json"); }, Json::object(),
         "browser_import_invalid"},
        {"missing file", [this] { choose(temp_ / "none.json"); }, Json::object(),
         "browser_import_invalid"},
        {"linked file", [this] { choose(temp_ / "link.json"); }, Json::object(),
         "browser_import_invalid"},
        {"a folder", [this] { choose(temp_.path()); }, Json::object(), "browser_import_invalid"},
        {"account changed during the panel",
         [this] {
             // The account changes without a bind(), so the bridge has to notice it by itself when
             // the file arrives, before any prompt is shown.
             signedIn = "user-2";
             choose(temp_ / "export.json");
         },
         Json::object(), "authentication_required"},
        {"account changed during the prompt",
         [this] {
             choose(temp_ / "export.json");
             // Here the sheet is already up. Confirming it is still refused, so the account is
             // checked again after the prompt.
             signedIn = "user-2";
             prompts.click(0);
         },
         Json::object(), "authentication_required"},
        {"the tab cannot get a view",
         [this] {
             choose(temp_ / "export.json");
             // Set only after the file is chosen. No earlier case has navigated, so the confirmed
             // import is the first to need a view, and it fails there.
             engine->failStartWith = 1;
             prompts.click(0);
         },
         Json::object(), "browser_import_failed"},
        {"import failed without counts",
         [this] {
             // Navigates while the panel is open, to get a view whose answer can be set. A failed
             // assertion leaves only this lambda, not the test.
             ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://www.example.com/"}})), "ok");
             shown()->cookieImportOk = false;
             // "x" is no number and "requested" is absent. The reply then has 0 imported and 1
             // requested, which is the row count of the export. The outcome is still "ok"; the
             // failure shows in the "imported" field.
             shown()->cookieImportResult = R"({"imported":"x"})";
             choose(temp_ / "export.json");
             prompts.click(0);
         },
         Json{{"imported", false}, {"importedCount", 0}, {"requestedCount", 1}}, "ok"},
    };
    for (const auto& c : cases) {
        // Marks where this case's scripts begin. Only those that contain its fresh id are counted,
        // so state publications in between do not disturb the count.
        const auto before = webView->evaluatedScripts().size();
        const auto id = start();
        c.steps();
        std::size_t answers = 0;
        for (auto i = before; i < webView->evaluatedScripts().size(); ++i) {
            if (webView->evaluatedScripts()[i].find(id) != std::string::npos) ++answers;
        }
        EXPECT_EQ(answers, 1u) << c.name;
        const auto reply = replyTo(id);
        EXPECT_EQ(outcome(reply), c.outcome) << c.name;
        // A missing reply has already failed above; reading it anyway would dereference an empty
        // optional.
        if (reply) {
            EXPECT_EQ((*reply)["result"], c.result) << c.name;
        }
        EXPECT_FALSE(bridge->importing()) << c.name;
        EXPECT_TRUE(prompts.sheets.empty()) << c.name;
        // The account must be restored before bind(), so that the next case starts with a token
        // for user-1.
        signedIn = "user-1";
        engine->failStartWith.reset();
        bind();
    }
}

TEST_F(CookieImportTest, ASecondImportOrNoAccountIsUnavailable) {
    const auto first = start();
    // Refused at once, while the first import keeps its panel. The cancel below therefore still
    // answers the first id.
    const auto second = start();
    EXPECT_EQ(outcome(replyTo(second)), "browser_import_unavailable");
    EXPECT_TRUE(bridge->importing());
    choose(std::nullopt);
    EXPECT_EQ(outcome(replyTo(first)), "ok");

    // A sheet that is not the bridge's own also blocks an import, and the answer comes without a
    // panel being used.
    prompts.foreignSheet = true;
    EXPECT_EQ(outcome(replyTo(start())), "browser_import_unavailable");
    prompts.foreignSheet = false;

    signedIn.reset();
    bind();
    EXPECT_EQ(outcome(replyTo(start())), "browser_import_unavailable");
    EXPECT_FALSE(bridge->importing());
}

TEST_F(CookieImportTest, ABridgeGoneWhileThePanelIsOpenAnswersNothing) {
    start();
    // Taken out first so that it can be called after the bridge is destroyed, as a panel would
    // that outlives it.
    auto completion = std::move(panels.openCompletion);
    bridge.reset();
    // A valid file is passed on purpose: with a live bridge it would bring up the prompt, so the
    // empty list shows that the late completion did nothing.
    completion(std::vector<std::filesystem::path>{temp_ / "export.json"});
    EXPECT_TRUE(prompts.sheets.empty());
}

}  // namespace
}  // namespace velmora::testing
