// The freedesktop notifications port, end to end through the page handler,
// against a fake notification service on a private session bus.
#include "platform/linux/LinuxNotifications.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "host/DesktopTaskNotifications.h"
#include "notifications/FakeNotificationServer.h"
#include "support/PrivateBus.h"
#include "notifications/TextSamples.h"
#include "support/MainQueueFixture.h"

namespace velmora {
namespace {

using testing::FakeNotificationServer;
using testing::PrivateBus;
using testing::kEAcute;
using testing::kFamily;
using testing::repeat;

constexpr char kAppName[] = "Velmora Test";

// One bus and one service for the whole process: libnotify keeps its bus
// connection for the life of the process.
PrivateBus* gBus = nullptr;
// Stays null when the private bus fails to start. The reason is then in gSetupError, which the
// fixture checks before each test.
FakeNotificationServer* gServer = nullptr;
std::string gSetupError;

// Starts the bus and then the service once, before the first test. Failures are stored as text
// instead of asserted here, so each test reports the cause itself.
class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        gBus = new PrivateBus();
        if (!gBus->start()) {
            gSetupError = "private bus: " + gBus->error();
            return;
        }
        // Must happen before anything opens the session bus, or libnotify would connect to the
        // user's real one and keep that connection. The 1 overwrites a value already set.
        setenv("DBUS_SESSION_BUS_ADDRESS", gBus->address().c_str(), 1);
        gServer = new FakeNotificationServer(gBus->address());
        if (!gServer->start()) gSetupError = "fake notification service did not start";
    }
    void TearDown() override {
        // The service goes first, so it can close its connection while the daemon is still
        // running.
        delete gServer;
        gServer = nullptr;
        delete gBus;  // stops the daemon
        gBus = nullptr;
    }
};

// The variable exists so that registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

class LinuxNotificationsTest : public testing::MainQueueTest {
protected:
    void SetUp() override {
        MainQueueTest::SetUp();
        ASSERT_TRUE(gSetupError.empty()) << gSetupError;
        ASSERT_NE(gServer, nullptr);
        gServer->setCapabilities({"body", "sound"});
        gServer->setRefuseNotify(false);
        // Succeeds only if the name is free, so it relies on the previous test's TearDown having
        // released it.
        ASSERT_TRUE(gServer->setPresent(true));
        // The service is shared and its list only grows, so the current length marks where this
        // test's calls begin.
        seen_ = gServer->notifications().size();
    }
    void TearDown() override {
        // The result is ignored because a test may already have given up the name, in which case
        // the release reports false.
        if (gServer) gServer->setPresent(false);
        MainQueueTest::TearDown();
    }

    // Turns the asynchronous handler into a plain call by running the main queue until the answer
    // arrives. Without an answer the result stays null and the caller's comparison fails.
    Json call(const std::string& method, const Json& input) {
        bool done = false;
        Json result;
        notifications.handle("id", method, input, owner, [&](const std::string&, Json value) {
            result = std::move(value);
            done = true;
        });
        runUntil([&] { return done; }, 10.0);
        return result;
    }

    // Notify calls the service received since the test began.
    std::vector<FakeNotificationServer::Notification> received() const {
        auto all = gServer->notifications();
        return {all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end()};
    }

    bool active = false;
    // The lambda reads the flag at the time of the call, so a test can change it after
    // construction. The port must be declared before the handler that is built from it.
    std::shared_ptr<platform::LinuxNotifications> port =
        std::make_shared<platform::LinuxNotifications>(kAppName, [this] { return active; });
    DesktopTaskNotifications notifications{port};
    std::shared_ptr<int> owner = std::make_shared<int>(0);

private:
    std::size_t seen_ = 0;
};

TEST_F(LinuxNotificationsTest, WithoutAServiceNothingIsAuthorized) {
    ASSERT_TRUE(gServer->setPresent(false));
    EXPECT_EQ(call("requestNotificationPermission", Json::object()), (Json{{"granted", false}}));
    EXPECT_EQ(call("notifyTaskComplete", Json{{"title", "T"}}), (Json{{"shown", false}, {"reason", "denied"}}));
    EXPECT_TRUE(received().empty());
}

// A string hint is stored with its quotes, so the bare word absent cannot be confused with a
// hint's text.
std::string hint(const FakeNotificationServer::Notification& n, const std::string& key) {
    const auto it = n.hints.find(key);
    return it == n.hints.end() ? "absent" : it->second;
}

struct Delivery {
    const char* name;
    Json input;
    std::string summary;
    std::string body;
    bool sound;
};

TEST_F(LinuxNotificationsTest, TheServiceReceivesTheCutTextAndTheSoundHint) {
    EXPECT_EQ(call("requestNotificationPermission", Json::object()), (Json{{"granted", true}}));

    // The title limit shows as 79 letters plus one family emoji, 80 characters in all, with "tail"
    // dropped. The body keeps 160 of 200 accented letters. A sound value of "true" as a string
    // does not turn the sound on.
    const std::vector<Delivery> cases = {
        {"defaults", Json::object(), "Velmora", "", false},
        {"cut at clusters",
         Json{{"title", repeat("a", 79) + kFamily + "tail"}, {"body", repeat(kEAcute, 200)}, {"sound", true}},
         repeat("a", 79) + kFamily, repeat(kEAcute, 160), true},
        {"sound as a string", Json{{"title", "Done"}, {"body", "ok"}, {"sound", "true"}}, "Done", "ok", false},
        {"plain text body on a plain service", Json{{"body", "a < b & c"}}, "Velmora", "a < b & c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = received().size();
        EXPECT_EQ(call("notifyTaskComplete", c.input), (Json{{"shown", true}}));
        const auto got = received();
        ASSERT_EQ(got.size(), before + 1);
        const auto& n = got.back();
        EXPECT_EQ(n.appName, kAppName);
        EXPECT_EQ(n.summary, c.summary);
        EXPECT_EQ(n.body, c.body);
        // Exactly one of the two hints is expected: a named sound when it was requested, otherwise
        // an explicit request for silence.
        EXPECT_EQ(hint(n, "sound-name"), c.sound ? "'message-new-instant'" : "absent");
        EXPECT_EQ(hint(n, "suppress-sound"), c.sound ? "absent" : "true");
    }
}

TEST_F(LinuxNotificationsTest, AMarkupServiceGetsTheBodyEscaped) {
    // The body-markup capability is what makes escaping necessary. SetUp restores the plain list
    // for the next test.
    gServer->setCapabilities({"body", "body-markup", "body-hyperlinks"});
    EXPECT_EQ(call("notifyTaskComplete", Json{{"title", "<b>T</b>"}, {"body", "<a href=\"x\">a</a> & b"}}),
              (Json{{"shown", true}}));
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "<b>T</b>") << "the summary is never markup";
    EXPECT_EQ(got[0].body, "&lt;a href=&quot;x&quot;&gt;a&lt;/a&gt; &amp; b");
}

TEST_F(LinuxNotificationsTest, ARefusedNotificationIsNotShown) {
    gServer->setRefuseNotify(true);
    // The whole object is compared, so a refusal by the service must come back without a reason,
    // unlike the denied and active cases.
    EXPECT_EQ(call("notifyTaskComplete", Json{{"title", "T"}}), (Json{{"shown", false}}));
}

TEST_F(LinuxNotificationsTest, NothingIsShownWhileTheWindowIsActive) {
    active = true;
    EXPECT_EQ(call("notifyTaskComplete", Json{{"title", "T"}}), (Json{{"shown", false}, {"reason", "active"}}));
    EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace velmora
