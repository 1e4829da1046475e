// The small native page methods as the page calls them: window chrome and
// drag region, presentation theme, clipboard, login item, dropped files,
// restarting and reconciling the local agent, notifications and the user's
// provider keys.
#include <thread>

#include "base/SystemLog.h"
#include "host/HostTestSupport.h"
#include "notifications/FakeNotifications.h"

namespace velmora::testing {
namespace {

// One application of the drag region as the shell received it, after the host has parsed the
// page's arguments.
struct DragCall {
    double height;
    std::vector<platform::Rect> exclusions;
    std::optional<double> contentStartX;
};

// A credential store that records what the host asks of it.
class RecordingCredentials : public DesktopProviderCredentialStoreSeam {
public:
    std::string persistentCredentialStorage() const override { return "keychain"; }
    // Records the call and its thread before looking at failWith, so a refused call is still in
    // calls. On success it echoes the provider, or an empty string when the argument is missing or
    // not a string.
    HostResult<Json> handleProviderCredential(std::string_view method, const Json& arguments) override {
        // The host calls in from another thread while a test reads calls from its own, so both
        // sides take this mutex.
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({std::string(method), arguments, dispatch::isMainThread()});
        if (failWith) return Failure<HostError>{*failWith};
        return Json{{"provider", json::string(arguments, "provider").value_or("")}, {"configured", true}};
    }
    // Recorded as "reveal", not under the page method's name, so tests that compare names must map
    // it. failWith is not consulted here: a reveal still succeeds after a test has made the other
    // calls fail.
    HostResult<Json> revealUserApiKey(const Json& arguments, const std::filesystem::path& folder) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({"reveal", arguments, dispatch::isMainThread()});
        revealFolder = folder;
        return Json{{"apiKey", "sk-test-not-a-key"}, {"credentialRef", "session-config-x"}, {"credentialStorage", "session"}};
    }
    void clearSessionUserApiKeys() override {}

    struct Call {
        std::string method;
        Json arguments;
        // Taken inside the call itself, because the thread can no longer be told once the test
        // looks at the record.
        bool onMain;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::filesystem::path revealFolder;
    // Stays in force until a test resets it, and fails each handleProviderCredential call made
    // meanwhile.
    std::optional<HostError> failWith;
};

class NativeMethodsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        build();
    }
    // Makes a new host around the fixture's present state, so a test can change a field and build
    // again. With withServices false the host is never given shell services, which is how the
    // tests reach the answers without a shell. The recorded lists and counters are not reset here.
    void build(bool withServices = true) {
        auto components = fakes.components();
        // The factory captures its own shared pointer, so the host and the test work on the same
        // store.
        auto credentialsRef = credentials;
        components.credentialStore = [credentialsRef] { return credentialsRef; };
        components.notifications = notifications;
        // Leaves build() when makeHost failed fatally, so the lines below do not touch a host that
        // was not made.
        ASSERT_NO_FATAL_FAILURE(makeHost(components));
        if (withServices) host->setShellServices(services());
        clearEvaluations();
    }
    // The lambdas read the fixture's fields when they are called, not when the host is built, so a
    // test can flip clipboardWorks or loginItemFails afterwards without a new host. They capture
    // this, so the fixture must still exist whenever one runs.
    DesktopHostShellServices services() {
        DesktopHostShellServices s;
        s.applyPresentationTheme = [this](const std::string& theme) { themes.push_back(theme); };
        // The text is kept even when the answer is false, so clipboard shows what was asked for
        // and not whether the write counted as done.
        s.writeClipboardText = [this](const std::string& text) {
            clipboard = text;
            return clipboardWorks;
        };
        s.loginItemSnapshot = [] { return Json{{"status", "disabled"}}; };
        // The return type is spelled out because the two returns have different types, the failure
        // and the Json, and a lambda cannot deduce one type from both.
        s.setLaunchAtLogin = [this](bool enabled) -> Result<Json> {
            if (loginItemFails) return fail("LOGIN_ITEM_FAILED", "The login item could not be updated.");
            return Json{{"status", enabled ? "enabled" : "disabled"}};
        };
        s.openLoginItemsSettings = [this] { ++settingsOpened; };
        // Hands back droppedPath whatever names were asked for, so the number of items in a reply
        // does not follow the number of names.
        s.takeDroppedFiles = [this](const std::vector<std::string>& names) {
            askedNames.push_back(names);
            return std::vector<fs::path>{droppedPath};
        };
        // Describing is a service of its own beside taking the files, and it notes its thread so
        // that a test can tell where the host ran it.
        s.droppedFileDescriptors = [this](const std::vector<fs::path>& files) {
            describedOnMain = dispatch::isMainThread();
            Json items = Json::array();
            for (const auto& f : files) items.push_back(Json{{"name", f.filename().string()}, {"path", f.string()}});
            return items;
        };
        s.applyDragRegion = [this](double height, const std::vector<platform::Rect>& rects, std::optional<double> x) {
            drags.push_back({height, rects, x});
        };
        return s;
    }
    // Counts the replies, sends the call, runs until the count has grown and returns the newest
    // reply. This holds for one outstanding call at a time: with two, the newest reply could
    // belong to the other one.
    Json callAndWait(const std::string& method, const Json& args = Json::array()) {
        std::size_t before = replies().size();
        call(method, args);
        runUntil([&] { return replies().size() > before; });
        return replies().back();
    }

    std::shared_ptr<RecordingCredentials> credentials = std::make_shared<RecordingCredentials>();
    std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
    std::vector<std::string> themes;
    std::string clipboard;
    bool clipboardWorks = true;
    bool loginItemFails = false;
    int settingsOpened = 0;
    std::vector<std::vector<std::string>> askedNames;
    fs::path droppedPath = "/tmp/drop/a.txt";
    // Written on the describing thread and read by the test, hence atomic. It starts as true, so a
    // check for false passes only if the descriptors were really asked for, and off the main
    // thread.
    std::atomic<bool> describedOnMain{true};
    std::vector<DragCall> drags;
};

TEST_F(NativeMethodsTest, WindowChromeModes) {
    std::vector<std::string> applied;
    // The number of replies at the moment the handler ran. One less than the count after the reply
    // proves that the handler came first.
    std::vector<std::size_t> repliesWhenApplied;
    host->setOnWindowChromeChange([&](const std::string& mode) {
        applied.push_back(mode);
        repliesWhenApplied.push_back(replies().size());
    });
    // The mode counts only as the exact string "collapsed" in an object, passed bare or as the
    // first array element. Another case, a leading space, a number or a plain string gives
    // "expanded" and no error.
    const std::pair<Json, const char*> cases[] = {
        {Json::array(), "expanded"},
        {Json::array({Json{{"mode", "collapsed"}}}), "collapsed"},
        {Json{{"mode", "collapsed"}}, "collapsed"},
        {Json::array({Json{{"mode", "Collapsed"}}}), "expanded"},
        {Json::array({Json{{"mode", " collapsed"}}}), "expanded"},
        {Json::array({Json{{"mode", 1}}}), "expanded"},
        {Json::array({"collapsed"}), "expanded"},
    };
    for (const auto& [args, mode] : cases) {
        Json reply = callAndWait("setWindowChrome", args);
        EXPECT_EQ(reply["result"], (Json{{"mode", mode}})) << args.dump();
        EXPECT_EQ(applied.back(), mode);
        // The chrome changes before the page hears back.
        EXPECT_EQ(repliesWhenApplied.back(), replies().size() - 1);
    }
}

TEST_F(NativeMethodsTest, DragRegionsAreValidatedAndAnsweredAtOnce) {
    using R = platform::Rect;
    struct Case {
        Json args;
        double height;
        std::vector<R> exclusions;
        std::optional<double> contentStartX;
    };
    // The negative x is deliberate: a rectangle may begin left of the window's edge and is still
    // passed on.
    const Json good = Json{{"x", -10}, {"y", 0}, {"w", 30}, {"h", 30}};
    // A missing or non-numeric height becomes 56, while true counts as 1. In the long list three
    // of eight rectangles survive: a width of 4000 or 0, a height of -4, a missing y and a string
    // x each drop their own rectangle, and a height of 3999.5 still passes. When the list is not
    // an array, or one entry is not an object, as with the 5, no exclusion is kept at all.
    const Case cases[] = {
        {Json::array({Json{{"height", 40}}}), 40, {}, std::nullopt},
        {Json{{"height", 40}}, 40, {}, std::nullopt},
        {Json{{"height", "40"}}, 56, {}, std::nullopt},
        {Json::array(), 56, {}, std::nullopt},
        {Json{{"height", 9000.5}}, 9000.5, {}, std::nullopt},  // the web view clamps it
        {Json{{"height", true}}, 1, {}, std::nullopt},
        {Json{{"contentStartX", 72.5}}, 56, {}, 72.5},
        {Json{{"contentStartX", "72"}}, 56, {}, std::nullopt},
        {Json{{"exclusions",
               Json::array({good,
                            Json{{"x", 0}, {"y", 0}, {"w", 4000}, {"h", 30}},
                            Json{{"x", 0}, {"y", 0}, {"w", 0}, {"h", 30}},
                            Json{{"x", 0}, {"w", 10}, {"h", 10}},
                            Json{{"x", "1"}, {"y", 0}, {"w", 10}, {"h", 10}},
                            Json{{"x", 0}, {"y", 0}, {"w", 10}, {"h", 3999.5}},
                            Json{{"x", 1}, {"y", 2}, {"w", 3}, {"h", -4}},
                            Json{{"x", 1.5}, {"y", 2}, {"w", 3}, {"h", 4}}})}},
         56,
         {R{-10, 0, 30, 30}, R{0, 0, 10, 3999.5}, R{1.5, 2, 3, 4}},
         std::nullopt},
        {Json{{"exclusions", good}}, 56, {}, std::nullopt},
        {Json{{"exclusions", Json::array({good, 5})}}, 56, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Emptied for each case, so the size of one below means exactly one application for this
        // call.
        drags.clear();
        Json reply = callAndWait("setWindowDragRegion", c.args);
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["result"], Json::object());
        // The reply can arrive before the region has been applied, so the work queued on the main
        // thread is run before drags is read.
        dispatch::drainMain();
        ASSERT_EQ(drags.size(), 1u);
        EXPECT_EQ(drags[0].height, c.height);
        EXPECT_EQ(drags[0].exclusions, c.exclusions);
        EXPECT_EQ(drags[0].contentStartX, c.contentStartX);
    }

    // Without a shell to apply it the page still gets its answer.
    build(/*withServices=*/false);
    Json reply = callAndWait("setWindowDragRegion", Json{{"height", 40}});
    EXPECT_EQ(reply["ok"], true);
}

TEST_F(NativeMethodsTest, PresentationTheme) {
    EXPECT_EQ(callAndWait("setPresentationTheme", Json{{"theme", "dark"}})["result"], (Json{{"theme", "dark"}}));
    EXPECT_EQ(callAndWait("setPresentationTheme", Json::array({Json{{"theme", "light"}}}))["result"],
              (Json{{"theme", "light"}}));
    // The theme must match exactly: a capital letter, a boolean and a missing key are refused
    // alike, with no fallback as the window chrome has.
    for (const Json& bad : {Json{{"theme", "Dark"}}, Json{{"theme", true}}, Json::object()}) {
        EXPECT_EQ(callAndWait("setPresentationTheme", bad)["error"],
                  error("INVALID_REQUEST", "Invalid presentation theme."));
    }
    // Two entries after five calls: the refused themes never reached the shell.
    EXPECT_EQ(themes, (std::vector<std::string>{"dark", "light"}));
}

TEST_F(NativeMethodsTest, ClipboardTextUpToFourMebibytes) {
    // Two-byte characters: the limit is in UTF-8 bytes.
    std::string exact;
    // 2,097,152 rounds of two bytes give 4,194,304 bytes, exactly the limit. Counted in characters
    // the text would be only half as long.
    for (int i = 0; i < 4194304 / 2; ++i) exact += "\xC3\xA9";
    Json reply = callAndWait("writeClipboardText", Json{{"text", exact}});
    EXPECT_EQ(reply["result"], (Json{{"copied", true}}));
    EXPECT_EQ(clipboard.size(), 4194304u);
    // Control characters travel escaped, six bytes each: still not too large.
    const std::string escaped(4194304, '\x01');
    // The escaped form takes 4,194,304 times six, or 25,165,824 bytes, yet the text is accepted:
    // the limit applies to the decoded text, and a cap on the raw message must leave room for
    // this.
    EXPECT_EQ(callAndWait("writeClipboardText", Json{{"text", escaped}})["result"], (Json{{"copied", true}}));
    EXPECT_EQ(clipboard, escaped);

    const Json refusal = error("INVALID_INPUT", "Expected local clipboard text up to 4 MB.");
    // The first text is 4,194,305 bytes, one over the limit. An empty string, a number and a
    // missing key get the same refusal as the text that is too long.
    for (const Json& bad : {Json{{"text", exact + "a"}}, Json{{"text", ""}}, Json{{"text", 5}}, Json::object()}) {
        EXPECT_EQ(callAndWait("writeClipboardText", bad)["error"], refusal);
    }
    // A write that did not work is an ordinary reply with copied false, not an error. The page
    // gets the same answer when there is no shell.
    clipboardWorks = false;
    EXPECT_EQ(callAndWait("writeClipboardText", Json{{"text", "x"}})["result"], (Json{{"copied", false}}));
    build(/*withServices=*/false);
    EXPECT_EQ(callAndWait("writeClipboardText", Json{{"text", "x"}})["result"], (Json{{"copied", false}}));
}

TEST_F(NativeMethodsTest, LaunchAtLogin) {
    EXPECT_EQ(callAndWait("getLaunchAtLogin")["result"], (Json{{"status", "disabled"}}));
    EXPECT_EQ(callAndWait("setLaunchAtLogin", Json{{"enabled", true}})["result"], (Json{{"status", "enabled"}}));
    const Json expected = error("INVALID_INPUT", "Expected enabled.");
    // Only a JSON boolean is taken. Neither "true" nor 1 is converted, unlike the drag height,
    // which accepts true as a number.
    for (const Json& bad : {Json{{"enabled", "true"}}, Json{{"enabled", 1}}, Json::object()}) {
        EXPECT_EQ(callAndWait("setLaunchAtLogin", bad)["error"], expected);
    }
    // The shell's own code and message reach the page unchanged.
    loginItemFails = true;
    EXPECT_EQ(callAndWait("setLaunchAtLogin", Json{{"enabled", false}})["error"],
              error("LOGIN_ITEM_FAILED", "The login item could not be updated."));
    EXPECT_EQ(callAndWait("openLoginItemsSettings")["result"], (Json{{"ok", true}}));
    EXPECT_EQ(settingsOpened, 1);

    build(/*withServices=*/false);
    // There is no neutral answer for these two without a shell, so they fail, where the clipboard
    // reports copied false. Only the code is compared here.
    for (const char* method : {"getLaunchAtLogin", "openLoginItemsSettings"}) {
        EXPECT_EQ(callAndWait(method)["error"]["code"], "DESKTOP_AGENT_FAILED") << method;
    }
}

TEST_F(NativeMethodsTest, DroppedFilesAreDescribedOffTheMainThread) {
    Json reply = callAndWait("takeDroppedFiles", Json{{"names", Json::array({"a.txt", "b.png"})}});
    EXPECT_EQ(reply["result"],
              (Json{{"items", Json::array({Json{{"name", "a.txt"}, {"path", "/tmp/drop/a.txt"}}})}}));
    EXPECT_FALSE(describedOnMain.load());
    // Names that are not all strings count as none.
    callAndWait("takeDroppedFiles", Json{{"names", Json::array({"a.txt", 5})}});
    callAndWait("takeDroppedFiles", Json{{"names", "a.txt"}});
    // The shell was asked all three times, the last two with an empty list. A valid name beside
    // the 5 is not saved: one bad entry empties the whole list.
    EXPECT_EQ(askedNames, (std::vector<std::vector<std::string>>{{"a.txt", "b.png"}, {}, {}}));

    build(/*withServices=*/false);
    // Without a shell the page gets an empty list rather than an error, so a drop simply yields
    // nothing.
    EXPECT_EQ(callAndWait("takeDroppedFiles", Json{{"names", Json::array({"a.txt"})}})["result"],
              (Json{{"items", Json::array()}}));
}

// The dispatcher answers every call, even when its result cannot be written
// as JSON (a descriptor that is not UTF-8).
TEST_F(NativeMethodsTest, AReplyThatCannotBeWrittenFailsClosed) {
    // Log lines written during the failing call go to a sink that drops them. It is taken out
    // again before the expectations, so that it does not stay in place for later tests.
    setSystemLogSink([](LogLevel, std::string_view) {});
    // The byte E9 opens a three-byte UTF-8 sequence, and the dot after it cannot continue one, so
    // the path is not valid UTF-8. The dot also ends the hex escape, which would swallow a
    // following hex digit.
    droppedPath = "/tmp/drop/caf\xe9.txt";
    Json reply = callAndWait("takeDroppedFiles", Json{{"names", Json::array({"caf.txt"})}});
    setSystemLogSink(nullptr);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], (Json{{"code", "DESKTOP_AGENT_FAILED"}, {"message", "The desktop agent failed closed."}}));
}

TEST_F(NativeMethodsTest, RestartingTheLocalAgentAnswersAtOnce) {
    Json reply = callAndWait("restartLocalAgent");
    EXPECT_EQ(reply["result"], (Json{{"ok", true}}));
    // The reply says nothing about the restart having happened, so the supervisor's step is
    // awaited separately.
    runUntil([&] { return fakes.supervisor->journal->count("supervisor.restart") == 1; });
}

TEST_F(NativeMethodsTest, ReconcilingIdleRuns) {
    // A run start still unanswered: not quiescent, the sidecar is not asked.
    fakes.runs->pendingStartRequests.insert("native-1-0");
    EXPECT_EQ(callAndWait("reconcileIdleRuns")["result"], (Json{{"quiescent", false}}));
    EXPECT_EQ(fakes.supervisor->journal->count("supervisor.reconcileIdleRuns"), 0u);

    fakes.runs->pendingStartRequests.clear();
    // activeRuns is part of the answer only when the supervisor was asked. The early "not
    // quiescent" reply above does not carry it.
    EXPECT_EQ(callAndWait("reconcileIdleRuns")["result"], (Json{{"quiescent", true}, {"activeRuns", 0}}));
    fakes.supervisor->set(fakes.supervisor->onReconcile, std::function<HostResult<Json>()>([] {
                              return HostResult<Json>(fail("IPC_TIMEOUT", "The local agent did not answer in time."));
                          }));
    // A failed reconcile is reported as an error and not as quiescent false, so the page can tell
    // an unanswered question from a busy agent.
    EXPECT_EQ(callAndWait("reconcileIdleRuns")["error"]["code"], "IPC_TIMEOUT");
}

TEST_F(NativeMethodsTest, NotificationsGoThroughTheNotificationService) {
    EXPECT_EQ(callAndWait("requestNotificationPermission")["result"], (Json{{"granted", true}}));
    // While the service counts as active the notification is held back, and the reply is still a
    // success that gives the reason.
    notifications->active = true;
    EXPECT_EQ(callAndWait("notifyTaskComplete", Json{{"title", "Done"}})["result"],
              (Json{{"shown", false}, {"reason", "active"}}));
    notifications->active = false;
    EXPECT_EQ(callAndWait("notifyTaskComplete", Json{{"title", "Done"}})["result"], (Json{{"shown", true}}));
    // One entry after two calls: the one held back was not added and then hidden, it was never
    // added.
    ASSERT_EQ(notifications->added.size(), 1u);
    EXPECT_EQ(notifications->added[0].title, "Done");

    // build() copies this pointer into the components, so the new host has no notification
    // service. The method then fails with an error that names it.
    notifications = nullptr;
    build();
    EXPECT_EQ(callAndWait("notifyTaskComplete")["error"],
              error("DESKTOP_AGENT_FAILED", "notifyTaskComplete is not available yet."));
}

TEST_F(NativeMethodsTest, ProviderKeysReachTheCredentialStore) {
    // Keyring calls block: never on the main thread.
    for (const char* method : {"providerCredentialStatus", "storeUserApiKey", "deleteUserApiKey"}) {
        // The page wraps the object in an array here, and the store still gets the bare object, as
        // the lookup of "secret" below shows.
        Json reply = callAndWait(method, Json::array({Json{{"provider", "openai"}, {"secret", "sk-test"}}}));
        EXPECT_EQ(reply["result"], (Json{{"provider", "openai"}, {"configured", true}})) << method;
        // Held only to the end of this round. Kept over the next callAndWait it would block the
        // store on the same mutex, and the reply would never come.
        std::lock_guard<std::mutex> lock(credentials->mutex);
        EXPECT_EQ(credentials->calls.back().method, method);
        EXPECT_EQ(credentials->calls.back().arguments["secret"], "sk-test");
        EXPECT_FALSE(credentials->calls.back().onMain) << method;
    }
    credentials->failWith = HostError(ErrorSource::ProviderCredential, "INVALID_PROVIDER", "Unknown provider.");
    // The store's code and message pass through to the page.
    EXPECT_EQ(callAndWait("storeUserApiKey", Json{{"provider", "x"}})["error"],
              error("INVALID_PROVIDER", "Unknown provider."));

    // A reveal may wait for the keyring: never on the main thread.
    Json reply = callAndWait("revealUserApiKey", Json{{"connectionId", "owner"}});
    EXPECT_EQ(reply["result"]["credentialStorage"], "session");
    std::lock_guard<std::mutex> lock(credentials->mutex);
    EXPECT_EQ(credentials->calls.back().method, "reveal");
    EXPECT_FALSE(credentials->calls.back().onMain);
    EXPECT_EQ(credentials->calls.back().arguments, (Json{{"connectionId", "owner"}}));
    // The folder comes from the host and not from the page, whose arguments are handed on as they
    // are.
    EXPECT_EQ(credentials->revealFolder, host->authorityDirectoryURL());
}

TEST_F(NativeMethodsTest, KeyCallsAreAnsweredInCallOrder) {
    // A save, a reveal and a status sent at once: the store sees them in that
    // order (the reveal after the save) and the page gets the replies so.
    const std::size_t before = replies().size();
    const char* methods[] = {"storeUserApiKey", "revealUserApiKey", "providerCredentialStatus", "deleteUserApiKey"};
    // All four go out without waiting in between, so that they are outstanding together.
    // callAndWait would hide a wrong order.
    for (const char* method : methods) call(method, Json{{"provider", "openai"}});
    waitForReplies(before + 4);
    const auto all = replies();
    std::lock_guard<std::mutex> lock(credentials->mutex);
    // An ASSERT, because the loop below indexes the first four entries.
    ASSERT_EQ(credentials->calls.size(), 4u);
    // The ids need only rise from reply to reply, since other calls of this host may have used up
    // earlier numbers.
    int previous = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string method = methods[i];
        EXPECT_EQ(credentials->calls[i].method, method == "revealUserApiKey" ? "reveal" : method);
        // Ids are "native-1-<n>" with n counting the calls.
        const std::string id = all[before + i].value("id", "");
        // Takes the digits after the last dash: "native-1-12" gives 12. Compared as numbers,
        // because as text "10" would sort before "9". A reply without an id gives 0, which fails
        // the check below.
        const int n = std::atoi(id.substr(id.rfind('-') + 1).c_str());
        EXPECT_GT(n, previous) << all[before + i].dump();
        previous = n;
    }
}

}  // namespace
}  // namespace velmora::testing
