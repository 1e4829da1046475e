// The Linux side of sign-in: the browser session that waits for a link of
// its scheme, and the desktop entry that makes the application that link's
// handler. No display needed.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "platform/linux/LinuxHttpClient.h"
#include "platform/linux/LinuxUrlSchemeHandler.h"
#include "platform/linux/LinuxWebAuthentication.h"
#include "support/MainQueueFixture.h"
#include "support/StandInAccountService.h"
#include "support/TempDir.h"
#include "support/WaitBound.h"

namespace velmora::platform {
namespace {

using Outcome = Result<std::string, WebAuthenticationFailure>;

class LinuxWebAuthenticationTest : public testing::MainQueueTest {
protected:
    // The user's browser: follows the start page to the service and, as the
    // desktop would, hands the application the link it was sent to.
    bool browser(const std::string& url) {
        // Noted before the refusal check, so a launch that is turned down is recorded too.
        opened.push_back(url);
        if (!launchAccepted) return false;
        HttpSessionConfiguration configuration;
        configuration.caFile = service.caFile();
        // The join holds `browser` until the reply is in and its link is posted. `handedBack` is
        // filled only when the main queue runs, which is why the test waits with runUntil after
        // start().
        std::thread([this, url, configuration] {
            HttpRequest request;
            request.url = url;
            auto reply = makeLinuxHttpClient(configuration)->sendAndWait(request);
            // A failed request or a reply without the header gives an empty string. It is posted
            // all the same, so the wait for one entry ends and the check of the link's beginning
            // reports it.
            const std::string location = reply.ok() ? reply->header("Location").value_or("") : "";
            dispatch::main().async([this, location] { handedBack.push_back(location); });
        }).join();
        return true;
    }

    testing::StandInAccountService service;
    bool launchAccepted = true;
    std::vector<std::string> opened;
    std::vector<std::string> handedBack;
    // Declared last because its launcher uses the fields above: they are built before it and
    // destroyed after it.
    LinuxWebAuthentication authentication{[this](const std::string& url) { return browser(url); }};
};

TEST_F(LinuxWebAuthenticationTest, TheFirstLinkOfTheSchemeCompletesTheSessionAsGiven) {
    std::vector<Outcome> outcomes;
    const std::string start = service.origin() + "/api/v1/auth/oauth/github/start?surface=desktop&challenge=c&callbackScheme=velmora-qa";
    auto session = authentication.makeSession(start, "velmora-qa", [&](Outcome o) { outcomes.push_back(std::move(o)); });
    ASSERT_TRUE(session->start());
    EXPECT_EQ(opened, std::vector<std::string>{start});
    runUntil([&] { return handedBack.size() == 1; });
    ASSERT_TRUE(handedBack[0].starts_with("velmora-qa://oauth?code=")) << handedBack[0];

    // "velmora" is the beginning of "velmora-qa", so the scheme has to match as a whole. A link
    // that is turned away leaves the session waiting, as the empty outcomes show.
    EXPECT_FALSE(authentication.offerOpenedUrl("velmora://oauth?code=other"));  // another scheme
    EXPECT_FALSE(authentication.offerOpenedUrl("file:///tmp/x"));
    EXPECT_TRUE(outcomes.empty());
    // The upper-case scheme must still match "velmora-qa", while the escape %41, the state and the
    // fragment must come back untouched: the outcome is compared with this exact string.
    const std::string handed = "VELMORA-QA://oauth?code=%41b&state=stand-in#x";
    EXPECT_TRUE(authentication.offerOpenedUrl(handed));
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].ok());
    EXPECT_EQ(outcomes[0].value(), handed);
    // The link is of the right scheme, but the session ended with the one before it.
    EXPECT_FALSE(authentication.offerOpenedUrl(handedBack[0]));  // once
}

TEST_F(LinuxWebAuthenticationTest, ARefusedLaunchOrACancelledSessionNeverCompletes) {
    int completions = 0;
    launchAccepted = false;
    // With the launch refused, start() returns false and the session must not stay behind as the
    // one waiting: a link of its own scheme is turned away next.
    auto refused = authentication.makeSession("https://x.test/start", "velmora", [&](Outcome) { ++completions; });
    EXPECT_FALSE(refused->start());
    EXPECT_FALSE(authentication.offerOpenedUrl("velmora://oauth?code=a"));

    launchAccepted = true;
    auto cancelled = authentication.makeSession(service.origin() + "/api/v1/auth/oauth/x/start?surface=desktop&challenge=c&callbackScheme=velmora",
                                                "velmora", [&](Outcome) { ++completions; });
    ASSERT_TRUE(cancelled->start());
    cancelled->cancel();
    EXPECT_FALSE(authentication.offerOpenedUrl("velmora://oauth?code=a"));
    auto dropped = authentication.makeSession(service.origin() + "/api/v1/auth/oauth/x/start?surface=desktop&challenge=c&callbackScheme=velmora",
                                              "velmora", [&](Outcome) { ++completions; });
    ASSERT_TRUE(dropped->start());
    // Letting go of the handle has to end the session just as cancel() does.
    dropped.reset();
    EXPECT_FALSE(authentication.offerOpenedUrl("velmora://oauth?code=a"));
    // One counter serves all three sessions, so a late completion of an earlier one would show
    // here too.
    EXPECT_EQ(completions, 0);
}

// The handler's desktop entry, in temporary XDG folders set before GIO reads
// them (each test runs in its own process).
class UrlSchemeHandlerTest : public ::testing::Test {
protected:
    // The system-wide folders point at a path that is not created, so no installed application or
    // default is seen. The check that "https" has no handler rests on this.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (temp / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (temp / "none").c_str(), 1);
    }
    testing::TempDir temp;
};

TEST_F(UrlSchemeHandlerTest, TheDesktopStartsTheExecutableWithTheLinkAsOneArgument) {
    // A path the Exec line must quote and escape.
    const auto folder = temp / "bundle with space $HOME `q` \"d\" back\\slash";
    std::filesystem::create_directories(folder);
    const auto executable = folder / "velmora-desktop";
    const auto record = temp / "arguments";
    {
        // The inner block closes the stream before the launch. That flushes the script, and Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream script(executable);
        // Written whole before it is there to be read.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << ".part' && mv '"
               << record.string() << ".part' '" << record.string() << "'\n";
    }
    ::chmod(executable.c_str(), 0700);

    // The line break in the name is there for the last check on the entry, where it must appear as
    // a backslash and an n; written raw it would start a new line of the entry.
    const UrlSchemeHandler handler{"app.velmora.test.desktop", "Velmora\nTest", executable, "velmora-qa"};
    const Status first = registerUrlSchemeHandler(handler);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(registerUrlSchemeHandler(handler).ok());  // again: nothing changes

    // GIO hands over a reference here, released after the launch.
    GAppInfo* chosen = g_app_info_get_default_for_uri_scheme("velmora-qa");
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(g_app_info_get_id(chosen), "app.velmora.test.desktop");
    EXPECT_EQ(g_app_info_get_default_for_uri_scheme("https"), nullptr);  // only its own scheme

    // The space, `$`, `;` and backticks would split or change the link if a shell or the Exec line
    // took them literally. The script prints each argument on its own line, so one whole argument
    // gives the link and one line break; a split at the space would give two lines.
    const std::string link = "velmora-qa://oauth?code=a b&state=$x;`y`";
    // The list only borrows the string, and g_list_free frees the nodes alone, so `link` has to
    // live until the launch has returned.
    GList* uris = g_list_append(nullptr, const_cast<char*>(link.c_str()));
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch_uris(chosen, uris, nullptr, &error)) << (error ? error->message : "");
    g_list_free(uris);
    g_object_unref(chosen);
    // The launch does not wait for the script, so the test polls for the record. Running out of
    // time is not checked here; the read that follows then fails instead.
    const auto until = std::chrono::steady_clock::now() + testing::kWaitBound;
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto arguments = files::readBounded(record, 4096);
    ASSERT_TRUE(arguments.ok());
    EXPECT_EQ(*arguments, link + "\n");

    // Entries of the user live in `applications` under XDG_DATA_HOME, which SetUp moved into the
    // temporary folder.
    const auto entry = files::readBounded(temp / "data/applications/app.velmora.test.desktop", 4096);
    ASSERT_TRUE(entry.ok());
    EXPECT_NE(entry->find("NoDisplay=true\n"), std::string::npos);
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/velmora-qa;\n"), std::string::npos);
    EXPECT_NE(entry->find("Name=Velmora\\nTest\n"), std::string::npos);
}

TEST_F(UrlSchemeHandlerTest, AnExecutableThatCannotBeWrittenIsRefused) {
    // The line break is in the path this time, where registering must fail, and the last check
    // wants no entry left behind by the failure.
    const UrlSchemeHandler handler{"app.velmora.test.desktop", "Velmora", temp / "line\nbreak", "velmora"};
    const Status status = registerUrlSchemeHandler(handler);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, "URL_SCHEME_UNREGISTERED");
    EXPECT_FALSE(std::filesystem::exists(temp / "data/applications/app.velmora.test.desktop"));
}

}  // namespace
}  // namespace velmora::platform
