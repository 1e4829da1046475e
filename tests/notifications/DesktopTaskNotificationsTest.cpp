/*
 * Drives DesktopTaskNotifications through handle() with a fake notification port and checks what
 * reaches the port and what is replied. A task notification goes through two answers of the port:
 * first the authorization, then, if it is granted and the application isn't active, the result of
 * the add; a permission request needs just the first. Replies are collected on the main queue, so
 * a test must run or drain that queue before looking at them. With holdAnswers set, the fake keeps
 * its answers until answerNext(), which lets a test stop between the steps.
 */
#include "host/DesktopTaskNotifications.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "notifications/FakeNotifications.h"
#include "notifications/TextSamples.h"
#include "support/MainQueueFixture.h"

namespace velmora {
namespace {

using platform::NotificationStatus;
using testing::FakeNotifications;
using testing::kEAcute;
using testing::kFamily;
using testing::repeat;

// Two code points of four bytes each that make one visible character. A limit counted in bytes or
// code points would cut a row of flags too early.
const std::string kFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // 🇫🇷

// One reply as it arrived. onMain is noted inside the callback, the only place where the thread
// can still be told.
struct Reply {
    std::string id;
    Json result;
    bool onMain = false;
};

class DesktopTaskNotificationsTest : public testing::MainQueueTest {
protected:
    std::shared_ptr<FakeNotifications> port = std::make_shared<FakeNotifications>();
    DesktopTaskNotifications notifications{port};
    // Stands for whoever made the call; its value doesn't matter, only how long it lives.
    // Resetting it plays an owner that goes away.
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::vector<Reply> replies;

    // Stores replies without a lock, which relies on them coming on the main thread; onMain
    // records whether they did.
    void call(const std::string& id, const std::string& method, const Json& input) {
        notifications.handle(id, method, input, owner, [this](const std::string& replyId, Json result) {
            replies.push_back({replyId, std::move(result), dispatch::isMainThread()});
        });
    }

    // Calls and waits for the reply (answers come from other threads).
    Json callAndWait(const std::string& method, const Json& input) {
        // The number of replies so far makes the id, as in "req-0" then "req-1", so each answer
        // can be matched to its call.
        const std::size_t before = replies.size();
        call("req-" + std::to_string(before), method, input);
        runUntil([&] { return replies.size() > before; });
        // Exactly one more: a second reply to the same call would be caught here.
        EXPECT_EQ(replies.size(), before + 1);
        EXPECT_EQ(replies.back().id, "req-" + std::to_string(before));
        EXPECT_TRUE(replies.back().onMain);
        return replies.back().result;
    }
};

// An input from the page and the notification expected from it. A title or body of the wrong type
// falls back to its default, and sound needs a real true.
struct ContentCase {
    const char* name;
    Json input;
    std::string title;
    std::string body;
    bool sound;
};

TEST_F(DesktopTaskNotificationsTest, BuildsTheNotificationFromTheInput) {
    // Titles are cut at 80 characters and bodies at 160, counted as a reader sees them. 79 letters
    // and a family emoji make 80 and stay whole; after 80 letters the emoji is dropped entirely,
    // not split. Of 170 flags 160 remain, where a count by code points would keep 80.
    const std::vector<ContentCase> cases = {
        {"no input", Json::object(), "Velmora", "", false},
        {"plain", Json{{"title", "Done"}, {"body", "Your task finished."}, {"sound", true}}, "Done",
         "Your task finished.", true},
        {"long title and body cut", Json{{"title", repeat("t", 100)}, {"body", repeat("b", 300)}},
         repeat("t", 80), repeat("b", 160), false},
        {"exact limits kept", Json{{"title", repeat("t", 80)}, {"body", repeat("b", 160)}}, repeat("t", 80),
         repeat("b", 160), false},
        {"ZWJ emoji is one character", Json{{"title", repeat("a", 79) + kFamily + "z"}},
         repeat("a", 79) + kFamily, "", false},
        {"ZWJ emoji not split at the limit", Json{{"title", repeat("a", 80) + kFamily}}, repeat("a", 80), "", false},
        {"flags count one each", Json{{"body", repeat(kFlag, 170)}}, "Velmora", repeat(kFlag, 160), false},
        {"combining mark stays with its letter", Json{{"body", repeat("x", 159) + kEAcute + "y"}}, "Velmora",
         repeat("x", 159) + kEAcute, false},
        {"wrong types fall back", Json{{"title", 42}, {"body", Json::array({"a"})}, {"sound", "true"}}, "Velmora",
         "", false},
        {"null values fall back", Json{{"title", nullptr}, {"body", nullptr}, {"sound", nullptr}}, "Velmora", "",
         false},
        {"sound as number", Json{{"sound", 1}}, "Velmora", "", false},
        {"sound false", Json{{"sound", false}}, "Velmora", "", false},
        {"empty title is a title", Json{{"title", ""}}, "", "", false},
        {"other keys ignored", Json{{"title", "T"}, {"identifier", "x"}, {"extra", 1}}, "T", "", false},
        {"input not an object", Json::array({Json{{"title", "T"}}}), "Velmora", "", false},
    };
    // Gathers the identifiers of all cases to show at the end that none was used twice.
    std::set<std::string> identifiers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The port keeps what was added in earlier cases, so each case is measured against the
        // count before it.
        const std::size_t before = port->added.size();
        EXPECT_EQ(callAndWait("notifyTaskComplete", c.input), (Json{{"shown", true}}));
        ASSERT_EQ(port->added.size(), before + 1);
        const auto& request = port->added.back();
        EXPECT_EQ(request.title, c.title);
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.playSound, c.sound);
        EXPECT_TRUE(uuid::isValid(request.identifier)) << request.identifier;
        EXPECT_EQ(request.identifier, uuid::parse(request.identifier).value_or("")) << "lower case";
        identifiers.insert(request.identifier);
    }
    EXPECT_EQ(identifiers.size(), cases.size());
}

// The state of the port and the reply it must lead to. "shows" tells whether a request reaches the
// port, not whether it succeeds: in "service refused" it is true while the reply says shown false.
struct ReplyCase {
    const char* name;
    std::string method;
    bool granted;
    bool active;
    NotificationStatus addStatus;
    Json result;
    bool shows;
};

TEST_F(DesktopTaskNotificationsTest, AnswersEachOutcome) {
    const auto ok = NotificationStatus::Ok;
    // The order of the checks shows in the rows: "denied while active" answers "denied", so
    // authorization is looked at before the active state, and a permission request ignores the
    // active state.
    const std::vector<ReplyCase> cases = {
        {"permission granted", "requestNotificationPermission", true, false, ok, Json{{"granted", true}}, false},
        {"permission denied", "requestNotificationPermission", false, false, ok, Json{{"granted", false}}, false},
        {"permission while active", "requestNotificationPermission", true, true, ok, Json{{"granted", true}}, false},
        {"denied", "notifyTaskComplete", false, false, ok, Json{{"shown", false}, {"reason", "denied"}}, false},
        {"denied while active", "notifyTaskComplete", false, true, ok, Json{{"shown", false}, {"reason", "denied"}},
         false},
        {"active", "notifyTaskComplete", true, true, ok, Json{{"shown", false}, {"reason", "active"}}, false},
        {"shown", "notifyTaskComplete", true, false, ok, Json{{"shown", true}}, true},
        {"service refused", "notifyTaskComplete", true, false, NotificationStatus::Failed, Json{{"shown", false}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One port serves all rows, so each row sets all three answers and leaves nothing over
        // from the row before.
        port->granted = c.granted;
        port->active = c.active;
        port->addStatus = c.addStatus;
        const std::size_t addedBefore = port->added.size();
        const int authBefore = port->authorizationRequests;
        // Exact comparison: a refusal carries no "reason".
        EXPECT_EQ(callAndWait(c.method, Json{{"title", "T"}}), c.result);
        EXPECT_EQ(port->authorizationRequests, authBefore + 1) << "authorization is asked on every call";
        EXPECT_EQ(port->added.size(), addedBefore + (c.shows ? 1 : 0));
    }
    // Checked once at the end, for the whole table: the active state may be asked for on the main
    // thread only.
    EXPECT_FALSE(port->activeCheckedOffMain);
}

// Walks one notification through its steps: ask, answer, hop to the main queue, check the active
// state, add, answer, hop, reply.
TEST_F(DesktopTaskNotificationsTest, DecidesNothingBeforeTheAuthorizationAnswer) {
    port->holdAnswers = true;
    // Active at the call but not at the answer. Had the state been read at the call, the reply
    // would be "active" and nothing would be added.
    port->active = true;
    call("a", "notifyTaskComplete", Json::object());
    dispatch::drainMain();
    EXPECT_EQ(port->authorizationRequests, 1);
    // While the authorization is open, even the question whether the application is active has not
    // been asked.
    EXPECT_EQ(port->activeChecks, 0);
    EXPECT_TRUE(replies.empty());

    // The active state that counts is the one when the answer is handled.
    port->active = false;
    port->answerNext();
    EXPECT_TRUE(replies.empty()) << "the answer hops to the main queue first";
    dispatch::drainMain();
    ASSERT_EQ(port->pendingCount(), 1u);  // the add
    EXPECT_TRUE(replies.empty());
    // Answers the add; its result too goes through the main queue before the reply.
    port->answerNext();
    dispatch::drainMain();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].result, (Json{{"shown", true}}));
    EXPECT_TRUE(replies[0].onMain);
}

// Until the authorization answer is handled the call doesn't keep its owner alive. If the owner is
// gone by then, the call ends silently for both methods.
TEST_F(DesktopTaskNotificationsTest, OwnerGoneBeforeTheAnswerGetsNoReply) {
    port->holdAnswers = true;
    for (const char* method : {"notifyTaskComplete", "requestNotificationPermission"}) {
        call(method, method, Json::object());
    }
    // Drops the last reference while both answers are still held back.
    owner.reset();
    while (port->pendingCount() > 0) port->answerNext();
    dispatch::drainMain();
    EXPECT_TRUE(replies.empty());
    // Nothing was added and the active state was not checked, so the missing owner is noticed
    // before any further step.
    EXPECT_TRUE(port->added.empty());
    EXPECT_EQ(port->activeChecks, 0);
}

// The counterpart of the test above: once the authorization answer has found the owner, the call
// holds on to it until the reply.
TEST_F(DesktopTaskNotificationsTest, OwnerIsKeptAliveUntilTheNotificationIsAnswered) {
    port->holdAnswers = true;
    std::weak_ptr<int> weakOwner = owner;
    call("a", "notifyTaskComplete", Json::object());
    // Answers the authorization; draining the queue then starts the add, whose answer is held back
    // in turn.
    port->answerNext();
    dispatch::drainMain();
    // The test gives up its own reference, so whatever keeps the owner alive from here on is the
    // pending add.
    owner.reset();
    EXPECT_FALSE(weakOwner.expired()) << "held while the notification is being added";

    port->answerNext();
    dispatch::drainMain();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].result, (Json{{"shown", true}}));
    EXPECT_TRUE(weakOwner.expired()) << "released after the reply";
}

// Sends 20 calls without waiting, even numbers as notifications and odd ones as permission
// requests, so mixed-up replies would show.
TEST_F(DesktopTaskNotificationsTest, ConcurrentCallsEachGetTheirOwnReply) {
    for (int i = 0; i < 20; ++i) {
        call("n" + std::to_string(i), i % 2 ? "requestNotificationPermission" : "notifyTaskComplete",
             Json{{"title", std::to_string(i)}});
    }
    runUntil([&] { return replies.size() == 20; });
    std::set<std::string> ids;
    for (const auto& r : replies) {
        ids.insert(r.id);
        // Replies may come in any order, so the kind is worked out from the id: "n7" without its
        // first letter is 7, which is odd, so it was a permission request.
        const bool isPermission = std::stoi(r.id.substr(1)) % 2 == 1;
        const Json expected = isPermission ? Json{{"granted", true}} : Json{{"shown", true}};
        EXPECT_EQ(r.result, expected) << r.id;
    }
    // 20 replies with 20 different ids: none was answered twice in place of another.
    EXPECT_EQ(ids.size(), 20u);
    // The ten even calls; a permission request adds nothing.
    EXPECT_EQ(port->added.size(), 10u);
}

}  // namespace
}  // namespace velmora
