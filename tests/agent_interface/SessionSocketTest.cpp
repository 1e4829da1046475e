// The interface session on real sockets: what a request line must be, what
// the page's answer becomes, the reply latch's races and the limits.
#include <sys/syscall.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "AutomationTestSupport.h"
#include "support/DescriptorLimit.h"

namespace velmora::testing {
namespace {

// A test of this fixture finds the interface already on. One that needs other timings has to drop
// host_, change timing_, and make and enable a host again, because SetUp() has already built one
// with the usual values.
class SessionSocketTest : public AutomationTest {
protected:
    void SetUp() override {
        AutomationTest::SetUp();
        makeHost();
        enableHost();
    }

    // Sends `bytes` on a thread while the main queue runs; the reply text.
    std::string roundTrip(const std::string& bytes, bool halfClose = false) {
        // The exchange blocks until the session replies or closes, so it gets a thread of its own
        // and leaves this one free to run the main queue.
        auto reply = std::async(std::launch::async, [this, bytes, halfClose] {
            // A failed connection becomes a text that no case expects, so it cannot pass for the
            // empty reply of a connection that was taken and closed without an answer.
            return socketExchange(nativeSocket(), bytes, halfClose).value_or("<no connection>");
        });
        // The ASSERT macros need a function that returns void, so a late reply only records a
        // failure here, and get() then waits for the thread to end.
        EXPECT_TRUE(eventually([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
        return reply.get();
    }

    static Json parsedLine(const std::string& text) {
        if (text.empty() || text.back() != '\n') return Json("<not a line: " + text.substr(0, 200) + ">");
        return json::parse(text.substr(0, text.size() - 1)).value_or(Json("<not JSON>"));
    }

    // ACCESS_DENIED as written: keys sorted, no request id.
    Json denied() const {
        return Json::parse(R"({"apiVersion":")" + host_->apiVersion() + R"(","error":{"code":"ACCESS_DENIED"},"ok":false})");
    }
};

// The page gives the same answer to every request, so the reply alone shows how far a line came:
// the sorted object means the page was asked, an error code means the host answered by itself.
TEST_F(SessionSocketTest, RequestLinesAreCheckedBeforeThePageSeesThem) {
    // The page answers with its own object, keys out of order at two depths.
    answerPage([](const FakeWebView::FunctionCall&) -> Result<std::string> {
        return std::string(R"({"z":1,"ok":true,"nested":{"b":2,"a":1}})");
    });
    // The page's object with its keys sorted at both depths and one line feed added. Comparing
    // bytes proves that the answer is parsed and written anew, not passed through.
    const std::string sorted = "{\"nested\":{\"a\":1,\"b\":2},\"ok\":true,\"z\":1}\n";
    const std::string version = host_->apiVersion();
    const std::string token = host_->session()->token;
    std::string wrongSameLength = token;
    // Picking 'b' when the token starts with 'a', and 'a' otherwise, makes the two differ whatever
    // the first character is.
    wrongSameLength[0] = wrongSameLength[0] == 'a' ? 'b' : 'a';
    // Exactly the limit, line feed included, by padding the input.
    std::string atLimit = requestLine(Json{{"input", ""}});
    // The position three from the end lies before the closing quote, the brace and the line feed,
    // so the padding lands inside a string and the line stays one JSON object. A line of 200 bytes
    // gets the limit less 200 letters.
    atLimit.insert(atLimit.size() - 3, std::string(DesktopAutomationHost::kMaximumRequest - atLimit.size(), 'x'));
    ASSERT_EQ(atLimit.size(), DesktopAutomationHost::kMaximumRequest);
    std::string overLimit = atLimit;
    // The extra byte goes to the same place, so the line is still well formed and its length is
    // the one reason left to refuse it.
    overLimit.insert(overLimit.size() - 3, "x");

    // `expected` is the whole reply with its line feed. An empty one means that the connection is
    // closed without a word.
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"valid", requestLine(Json{{"requestId", "r1"}, {"operation", "x"}}), sorted},
        {"at the limit", atLimit, sorted},
        {"one byte over", overLimit, denied().dump() + "\n"},
        {"an empty line after it", requestLine() + "\n", sorted},
        {"two objects", requestLine() + requestLine(), denied().dump() + "\n"},
        {"bytes after the line feed", requestLine() + "{", denied().dump() + "\n"},
        {"extra key", requestLine(Json{{"extra", 1}}), denied().dump() + "\n"},
        {"empty object", "{}\n", denied().dump() + "\n"},
        {"not an object", "[1]\n", denied().dump() + "\n"},
        {"token a number", R"({"token":5,"apiVersion":")" + version + "\"}\n", denied().dump() + "\n"},
        {"wrong token, same length", R"({"token":")" + wrongSameLength + R"(","apiVersion":")" + version + "\"}\n",
         denied().dump() + "\n"},
        {"wrong token, other length", R"({"token":"abc","apiVersion":")" + version + "\"}\n", denied().dump() + "\n"},
        {"no API version", R"({"token":")" + token + "\"}\n",
         R"({"apiVersion":")" + version + R"(","error":{"code":"API_VERSION_UNSUPPORTED"},"ok":false,"requestId":""})" "\n"},
        {"another API version", R"({"token":")" + token + R"(","apiVersion":"0","requestId":"r9"})" "\n",
         R"({"apiVersion":")" + version + R"(","error":{"code":"API_VERSION_UNSUPPORTED"},"ok":false,"requestId":"r9"})" "\n"},
        {"a request id that is not a string", R"({"token":")" + token + R"(","requestId":4})" "\n",
         R"({"apiVersion":")" + version + R"(","error":{"code":"API_VERSION_UNSUPPORTED"},"ok":false,"requestId":""})" "\n"},
        {"no line feed before the end", requestLine().substr(0, 20), ""},
    };
    for (const auto& c : cases) {
        // The one case without a line feed also ends its sending side. Otherwise the session would
        // go on waiting for the rest of the line until its socket time limit.
        const bool halfClose = c.bytes.find('\n') == std::string::npos;
        EXPECT_EQ(roundTrip(c.bytes, halfClose), c.expected) << c.name;
    }
    // The page got the request without its token, with the session's id.
    const FakeWebView::FunctionCall* dispatched = nullptr;
    // The first dispatch belongs to the first case of the table, the one with the request id r1
    // that is checked below. Other calls the host makes into the page are passed over.
    for (const auto& call : view_.functionCalls()) {
        if (!dispatched && call.body.find("AgentOperations?.dispatch(") != std::string::npos) dispatched = &call;
    }
    ASSERT_NE(dispatched, nullptr);
    const Json& arguments = dispatched->arguments;
    EXPECT_FALSE(arguments["request"].contains("token"));
    EXPECT_EQ(arguments["request"]["requestId"], "r1");
    EXPECT_EQ(arguments["version"], version);
    EXPECT_EQ(arguments["sessionId"], host_->session()->id);
}

// An object goes out with sorted keys; any other answer tried here, a script error included, turns
// into OUTCOME_UNCONFIRMED under the caller's id r1. An oversized answer is named by the page's
// own id instead, p7 or null, and that reply has its keys in a fixed, unsorted order, which the
// comparison of text holds it to.
TEST_F(SessionSocketTest, WhatThePageAnswersBecomesTheReply) {
    const std::string unconfirmedR1 =
        R"({"apiVersion":")" + host_->apiVersion() + R"(","error":{"code":"OUTCOME_UNCONFIRMED"},"ok":false,"requestId":"r1"})";
    // The blob alone fills the limit, so the key, quotes and braces around it put the answer over.
    const std::string big(DesktopAutomationHost::kMaximumResponse, 'x');
    const struct {
        const char* name;
        Result<std::string> answer;
        std::string expected;
    } cases[] = {
        {"an object", std::string(R"({"ok":true,"n":1.5})"), R"({"n":1.5,"ok":true})"},
        {"a string", std::string(R"("done")"), unconfirmedR1},
        {"a number", std::string("5"), unconfirmedR1},
        {"an array", std::string("[{}]"), unconfirmedR1},
        {"null", std::string("null"), unconfirmedR1},
        {"a thrown error", fail("SCRIPT_FAILED", "boom"), unconfirmedR1},
        {"too large, with a request id", std::string(R"({"requestId":"p7","blob":")" + big + "\"}"),
         R"({"ok":false,"apiVersion":")" + host_->apiVersion() + R"(","requestId":"p7","error":{"code":"RESPONSE_TOO_LARGE"}})"},
        {"too large, without one", std::string(R"({"blob":")" + big + "\"}"),
         R"({"ok":false,"apiVersion":")" + host_->apiVersion() + R"(","requestId":null,"error":{"code":"RESPONSE_TOO_LARGE"}})"},
    };
    for (const auto& c : cases) {
        // The responder refers to the table's element, not to a copy, and is replaced on each
        // pass, so the table has to outlive the loop.
        answerPage([&c](const FakeWebView::FunctionCall&) { return c.answer; });
        EXPECT_EQ(roundTrip(requestLine(Json{{"requestId", "r1"}})), c.expected + "\n") << c.name;
    }
}

// The page would answer a dispatch with an empty object, so APP_NOT_READY shows that the host
// decided before asking it.
TEST_F(SessionSocketTest, OnlyTheBundledPageIsAsked) {
    answerPage([](const FakeWebView::FunctionCall&) -> Result<std::string> { return std::string("{}"); });
    const std::string notReady =
        R"({"apiVersion":")" + host_->apiVersion() + R"(","error":{"code":"APP_NOT_READY"},"ok":false,"requestId":"q"})" "\n";
    showPage("https://velmora.example/");
    EXPECT_EQ(roundTrip(requestLine(Json{{"requestId", "q"}})), notReady);
    // A local file is not enough to be asked: it has to be the interface's own page.
    showPage("file:///etc/hostname");
    EXPECT_EQ(roundTrip(requestLine(Json{{"requestId", "q"}})), notReady);
    // The right page is put back first, so that the missing web view is the only reason left for
    // the last refusal.
    showPage();
    viewHandle_.reset();  // the web view is gone
    EXPECT_EQ(roundTrip(requestLine(Json{{"requestId", "q"}})), notReady);
    // The fake outlives the dropped handle, so its record can still be searched for all three
    // requests. Calls other than a dispatch are allowed.
    for (const auto& call : view_.functionCalls()) EXPECT_EQ(call.body.find("dispatch("), std::string::npos);
}

// No responder is set, so each call stays open until the test completes it. That lets the test
// choose who comes first in each of the three rounds.
TEST_F(SessionSocketTest, TheFirstOfAnswerTimeOutAndStopIsSent) {
    const std::string version = host_->apiVersion();
    auto pending = [this] {
        return std::async(std::launch::async, [this] { return socketExchange(nativeSocket(), requestLine(Json{{"requestId", "t"}})); });
    };
    auto waitForCalls = [this](std::size_t count) {
        ASSERT_TRUE(eventually([&] { return view_.pendingFunctionCalls() == count; }));
    };

    // The page is too slow: the time-out answers, the late answer is dropped.
    auto slow = pending();
    waitForCalls(1);
    // The clock is moved by the default page limit, so the test does not wait for real seconds. It
    // may move only once the page has the call, or there would be no late answer to drop.
    advanceAndDrain(DesktopAutomationHost::Timing{}.pageSeconds);
    EXPECT_EQ(slow.get(),
              R"({"apiVersion":")" + version + R"(","error":{"code":"OUTCOME_UNCONFIRMED"},"ok":false,"requestId":"t"})" "\n");
    // The call is still open after the time-out, so completing it works, but the client has had
    // its one reply.
    EXPECT_TRUE(view_.completeNextFunctionCall(std::string(R"({"late":true})")));

    // The page answers first: the time-out finds the latch closed.
    auto quick = pending();
    waitForCalls(1);
    view_.completeNextFunctionCall(std::string(R"({"ok":true})"));
    EXPECT_EQ(quick.get(), "{\"ok\":true}\n");
    advanceAndDrain(DesktopAutomationHost::Timing{}.pageSeconds);

    // Stopped while the page works: its answer is replaced.
    auto revoked = pending();
    waitForCalls(1);
    host_->stop();
    // The page reports success after the stop. The client must not see that as a plain ok, so it
    // gets the unconfirmed outcome with ACCESS_REVOKED as its cause.
    view_.completeNextFunctionCall(std::string(R"({"ok":true})"));
    std::string reply;
    ASSERT_TRUE(eventually([&] { return revoked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    reply = revoked.get().value_or("");
    EXPECT_EQ(reply, R"({"apiVersion":")" + version +
                         R"(","error":{"cause":"ACCESS_REVOKED","code":"OUTCOME_UNCONFIRMED"},"ok":false,"requestId":"t"})" "\n");
}

// Nothing is answered until all eight requests are with the page, so eight connections really are
// open together when the ninth comes.
TEST_F(SessionSocketTest, EightConnectionsAreServedAndANinthIsClosed) {
    std::vector<std::future<std::optional<std::string>>> clients;
    for (int i = 0; i < DesktopAutomationHost::kMaximumConnections; ++i) {
        clients.push_back(std::async(std::launch::async, [this] { return socketExchange(nativeSocket(), requestLine()); }));
    }
    // The plain 8 pins the limit itself: a change of kMaximumConnections has to be made here as
    // well.
    ASSERT_TRUE(eventually([&] { return view_.pendingFunctionCalls() == 8; }));
    // This exchange blocks the main thread, so the close must not depend on the main queue. The
    // empty string, unlike no value, says that the connection was made.
    EXPECT_EQ(socketExchange(nativeSocket(), requestLine()), std::string());  // closed at once, no reply
    // Each turn completes one open call, until none is left. The clients are read only afterwards,
    // because their get() would block this thread with calls still unanswered.
    while (view_.completeNextFunctionCall(std::string(R"({"ok":true})"))) {
    }
    for (auto& client : clients) EXPECT_EQ(client.get(), "{\"ok\":true}\n");
}

// A client that sends its line in parts, pausing in between, holds up no
// other client, and its parts make one request.
TEST_F(SessionSocketTest, AClientPausingInItsLineHoldsUpNoOther) {
    // The paused client is not timed out while the other is served.
    host_.reset();
    // The new limit has to be in place before the host is made. Ten minutes is longer than both
    // waits of the client below, 60 s and 30 s.
    timing_.socketSeconds = 600;
    makeHost();
    enableHost();
    answerPage([](const FakeWebView::FunctionCall&) -> Result<std::string> { return std::string(R"({"ok":true})"); });
    const std::string line = requestLine(Json{{"requestId", "slow"}});
    // Rounded down, so a line of 101 bytes goes as 50 and 51. The line feed is in the second part,
    // and the first can never count as a request.
    const std::size_t half = line.size() / 2;
    std::promise<void> firstPartSent, restMaySend;
    // The thread uses the line and the first promise by reference. The future from std::async is
    // declared after them and waits for its thread when destroyed, so they live long enough even
    // if the test leaves early.
    auto slow = std::async(std::launch::async, [&, rest = restMaySend.get_future()]() mutable -> std::string {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, nativeSocket().c_str(), sizeof address.sun_path - 1);
        // The first half has to go out in one send; a short count is treated like a failed
        // connect.
        const bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          ::send(fd, line.data(), half, MSG_NOSIGNAL) == static_cast<ssize_t>(half);
        // Set after a failure too, since the main thread waits for this without a limit.
        firstPartSent.set_value();
        if (!sent) return "<first part not sent>";
        // The limit lets the thread end by itself if the test leaves before set_value(); the
        // future's destructor would otherwise wait for good.
        if (rest.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "<not told to go on>";
        if (::send(fd, line.data() + half, line.size() - half, MSG_NOSIGNAL) != static_cast<ssize_t>(line.size() - half)) {
            return "<rest not sent>";
        }
        timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string reply;
        char chunk[4096];
        // The reply may come in pieces. It ends when recv() returns 0 at the session's close, or
        // fails after the 30 s set above.
        for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(got));
        ::close(fd);
        return reply;
    });
    firstPartSent.get_future().wait();
    // The whole exchange runs while half a line is still waiting on the other connection; a
    // session that read its clients one after another would get stuck here.
    EXPECT_EQ(roundTrip(requestLine(Json{{"requestId", "quick"}})), "{\"ok\":true}\n");
    restMaySend.set_value();
    ASSERT_TRUE(eventually([&] { return slow.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
    EXPECT_EQ(slow.get(), "{\"ok\":true}\n");
}

TEST_F(SessionSocketTest, SilenceBeforeTheLineFeedClosesWithoutAReply) {
    host_.reset();
    // Real time, as the steady clock below shows. The bound of ten seconds is loose on purpose, so
    // that a busy machine does not fail the test.
    timing_.socketSeconds = 0.3;
    makeHost();
    enableHost();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(socketExchange(nativeSocket(), "{\"token\":"), std::string());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Whether a thread of this process is blocked in accept4() on `listener`.
bool acceptingOn(int listener) {
    char prefix[64];
    // A blocked thread's syscall file starts with the call's number and then its arguments in hex,
    // the socket first. On x86-64 with listener 7 the prefix is "288 0x7 "; the space at its end
    // keeps 0x7 from matching 0x70.
    std::snprintf(prefix, sizeof prefix, "%ld 0x%x ", static_cast<long>(SYS_accept4), static_cast<unsigned>(listener));
    // With an error code given, a task folder that cannot be read leaves nothing to go through and
    // the answer is false, not an exception.
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream file(task.path() / "syscall");
        std::string line;
        // A thread that has ended since the listing, or is not blocked in a call, has no matching
        // line and is passed over.
        if (std::getline(file, line) && line.starts_with(prefix)) return true;
    }
    return false;
}

TEST_F(SessionSocketTest, RunningOutOfDescriptorsDoesNotEndTheSession) {
    answerPage([](const FakeWebView::FunctionCall&) -> Result<std::string> { return std::string(R"({"ok":true})"); });
    // The waiting accept holds its descriptor number already, so the first
    // client is taken; the next accept finds none left.
    ASSERT_TRUE(eventually([&] { return acceptingOn(host_->session()->listener); }));
    // Both client sockets are opened now, because none could be made once the limit is down.
    const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int second = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const fs::path socketPath = nativeSocket();
    const std::string line = requestLine();
    std::future<std::optional<std::string>> firstReply;
    std::future<std::optional<std::string>> secondReply;
    {
        // Until the end of this block no new descriptor can be had in the process, so the host's
        // accept fails as well. Descriptors already open keep working.
        DescriptorLimit none(0);
        firstReply = std::async(std::launch::async, [&] { return socketExchangeOn(first, socketPath, line); });
        ASSERT_TRUE(eventually([&] { return firstReply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
        EXPECT_EQ(firstReply.get(), "{\"ok\":true}\n");
        // Connecting to a listening Unix socket does not wait for accept(), so this client can sit
        // in the listener's queue until the limit is lifted.
        secondReply = std::async(std::launch::async, [&] { return socketExchangeOn(second, socketPath, line); });
    }
    // With descriptors to be had again, the client that waited meanwhile is
    // served.
    ASSERT_TRUE(eventually([&] { return secondReply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
    EXPECT_EQ(secondReply.get(), "{\"ok\":true}\n");
    EXPECT_TRUE(host_->enabled());
}

// accept() failing for good while the session is on (here its listener is
// shut down behind the interface's back) ends the session: the interface
// reports itself off, and a later stop() leaves alone the file that has
// taken the listener's descriptor number meanwhile.
TEST_F(SessionSocketTest, AFailingListenerTurnsTheInterfaceOff) {
    // The test keeps the session itself, because the host lets go of it when it ends and its
    // folder and descriptor number are still needed below.
    const auto session = host_->session();
    const int listener = session->listener;
    // The gateway is up (its exit would end the session by itself).
    ASSERT_TRUE(eventually([&] {
        auto text = files::readBounded(host_->supportFolder() / "connection.json", 1 << 20);
        return text && text->find("sessionToken") != std::string::npos;
    }));
    ASSERT_TRUE(eventually([&] { return acceptingOn(listener); }));
    // shutdown() makes the blocked accept fail but keeps the number taken, so the host is still
    // the one to close it.
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    EXPECT_TRUE(eventually([&] { return host_->session() == nullptr; }));
    EXPECT_FALSE(host_->enabled());
    EXPECT_EQ(host_->publicStatus()["enabled"], false);
    EXPECT_FALSE(fs::exists(session->directory));

    // A new file takes the listener's number (the lowest free one, most
    // likely, as anything opened now would).
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (pair[0] != listener) {
        // Should the pair get other numbers, one end is moved: with listener 9 and a pair 11 and
        // 12, 11 becomes 9 and the old 11 is closed.
        ASSERT_EQ(::dup2(pair[0], listener), listener);
        ::close(pair[0]);
    }
    // The session is over, yet the host is asked to stop once more. A number it had kept would now
    // be the socket pair's.
    host_->stop();

    // The other file still carries data both ways.
    EXPECT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
    char byte = 0;
    // MSG_DONTWAIT makes a broken pair fail at once. On an intact one the byte sent above is
    // already there.
    EXPECT_EQ(::recv(listener, &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(::send(listener, "y", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(byte, 'y');
    ::close(listener);
    ::close(pair[1]);
}

// No host is made up front, because these tests first set callbacks, folders, variables or version
// files.
class SessionLifecycleTest : public AutomationTest {};

TEST_F(SessionLifecycleTest, StopEndsTheSessionAndItsFolder) {
    makeHost();
    int changes = 0;
    host_->setOnStateChanged([&] { ++changes; });
    enableHost();
    EXPECT_EQ(defaults_->boolean("VelmoraAgentOperationsEnabled"), true);
    const auto session = host_->session();
    EXPECT_EQ(session->id.size(), 36u);
    EXPECT_EQ(session->token.size(), 64u);
    EXPECT_EQ(session->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(session->directory.filename().string().starts_with("ve-"));
    struct stat info {};
    ASSERT_EQ(::stat(session->directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((session->directory / "native.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second enable changes nothing.
    EXPECT_TRUE(host_->enable().ok());
    // The same session object, so its id and token stay valid for clients that already hold them.
    EXPECT_EQ(host_->session(), session);

    const long epoch = host_->controlEpoch();
    // Counted from here, as enabling has already reported changes of its own.
    const int before = changes;
    host_->stop();
    EXPECT_FALSE(host_->enabled());
    EXPECT_EQ(host_->controlEpoch(), epoch + 1);
    EXPECT_EQ(changes, before + 1);
    // The folder may go a little after stop() has returned, so the test polls for it.
    EXPECT_TRUE(eventually([&] { return !fs::exists(session->directory); }));
    EXPECT_EQ(defaults_->boolean("VelmoraAgentOperationsEnabled"), true);  // stop keeps the switch
    // The page was told to revoke the session.
    bool revoked = false;
    for (const auto& call : view_.functionCalls()) {
        // Any call may be the right one, so all are looked at, and the id ties the revocation to
        // this session.
        revoked |= call.body.find("revokeNativeSession") != std::string::npos && call.arguments["id"] == session->id;
    }
    EXPECT_TRUE(revoked);

    // Stopping with nothing to stop still counts and republishes.
    host_->stop();
    EXPECT_EQ(host_->controlEpoch(), epoch + 2);
    EXPECT_EQ(changes, before + 2);
}

TEST_F(SessionLifecycleTest, SocketPathsLongerThan103BytesAreRefused) {
    // "<tmp>/ve-XXXXXXXX-XXX/native.sock" is the temporary folder plus 28.
    TempDir shortBase("/tmp");
    // Fills up with one folder name: a base of 15 bytes and a length of 76 give the slash and 60
    // letters.
    auto folderOfLength = [&](std::size_t length) {
        fs::path folder = shortBase.path() / std::string(length - shortBase.path().string().size() - 1, 'd');
        fs::create_directories(folder);
        return folder;
    };
    makeHost();
    // 76 and 28 make 104, one too many, while 75 below makes the 103 that pass. Linux itself takes
    // up to 108 bytes, so this refusal is the host's own. The variable is read again by each
    // enable().
    variables_["TMPDIR"] = folderOfLength(104 - 28).string();
    auto refused = host_->enable();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (DesktopAutomationHost::InterfaceError{"POSIX", ENAMETOOLONG}));
    EXPECT_FALSE(host_->enabled());
    EXPECT_TRUE(fs::is_empty(variables_["TMPDIR"]));

    variables_["TMPDIR"] = folderOfLength(103 - 28).string();
    enableHost();
    EXPECT_EQ(nativeSocket().string().size(), 103u);
    host_->stop();
}

TEST_F(SessionLifecycleTest, AnUnfitSupportFolderIsRefused) {
    makeHost();
    const fs::path support = supportFolder();
    const fs::path elsewhere = temp_ / "elsewhere";
    fs::create_directories(elsewhere);
    // Each case clears the support folder before it sets its own. After the first one that is a
    // link, and remove_all() takes the link, not the folder behind it. The last case needs the
    // right to give files away, which usually means root.
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"a link", [&] { fs::remove_all(support); fs::create_directory_symlink(elsewhere, support); }},
        {"mode 0750", [&] { fs::remove_all(support); fs::create_directory(support); fs::permissions(support, fs::perms(0750)); }},
        {"another user's", [&] { fs::remove_all(support); fs::create_directory(support); fs::permissions(support, fs::perms(0700)); ASSERT_EQ(::chown(support.c_str(), 4242, 4242), 0); }},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto refused = host_->enable();
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error(), (DesktopAutomationHost::InterfaceError{"POSIX", EACCES})) << c.name;
        EXPECT_FALSE(host_->enabled()) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(SessionLifecycleTest, NoApiVersionOrARemoteInterfaceKeepsItOff) {
    // The bundle's version file: missing or unusable leaves the version empty.
    const fs::path ownFolder = bundleRoot() / "Resources" / "agent-interface";
    // The bundle's entry is replaced by a real folder with copies in it, so that the version file
    // can be rewritten for each text without touching the sources.
    fs::remove(ownFolder);
    fs::create_directory(ownFolder);
    for (const char* name : {"external-agent-clients.cjs", "token-store.cjs", "mcp-launcher.cjs", "http-gateway.cjs", "scenario.cjs"}) {
        fs::copy_file(fs::path(VELMORA_TEST_AGENT_INTERFACE_DIR) / name, ownFolder / name);
    }
    for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("{"),
                                                  std::optional<std::string>("[\"2025\"]"),
                                                  std::optional<std::string>(R"({"apiVersion":7})")}) {
        fs::remove(ownFolder / "interface-version.json");
        if (text) temp_.write("Velmora.app/Resources/agent-interface/interface-version.json", *text);
        makeHost();
        EXPECT_EQ(host_->apiVersion(), "");
        auto refused = host_->enable();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), (DesktopAutomationHost::InterfaceError{"VelmoraAgentInterface", 3}));
    }
    // The version is made valid first, so that the remote interface is the only reason left to
    // refuse. The code tells the two apart, 1 here and 3 above.
    temp_.write("Velmora.app/Resources/agent-interface/interface-version.json", R"({"apiVersion":"v1"})");
    info_ = InfoPlist::parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VelmoraUseRemoteUI</key><true/></dict></plist>").value();
    makeHost();
    EXPECT_EQ(host_->apiVersion(), "v1");
    auto refused = host_->enable();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (DesktopAutomationHost::InterfaceError{"VelmoraAgentInterface", 1}));
}

TEST_F(SessionLifecycleTest, LoopbackPortComesFromTheEnvironment) {
    makeHost();
    // Zero means off and no value means an unusable port. "true" and "yes" do not switch it on,
    // and 80 is then ignored; "+8080" is read as 8080, and 65536 is one past the highest port.
    const struct {
        std::optional<std::string> enabled;
        std::optional<std::string> port;
        std::optional<int> expected;
    } cases[] = {
        {std::nullopt, std::nullopt, 0},
        {"1", std::nullopt, 19450},
        {"true", "80", 0},
        {"yes", std::nullopt, 0},
        {"1", "65535", 65535},
        {"1", "+8080", 8080},
        {"1", "65536", std::nullopt},
        {"1", "-1", std::nullopt},
        {"1", "abc", std::nullopt},
        {"1", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // A variable from the case before must not linger: unset gives the default port, while set
        // but empty is an error.
        variables_.erase("VELMORA_AGENT_ENABLE_LOOPBACK_HTTP");
        variables_.erase("VELMORA_AGENT_HTTP_PORT");
        if (c.enabled) variables_["VELMORA_AGENT_ENABLE_LOOPBACK_HTTP"] = *c.enabled;
        if (c.port) variables_["VELMORA_AGENT_HTTP_PORT"] = *c.port;
        EXPECT_EQ(host_->loopbackPort(), c.expected) << c.enabled.value_or("-") << " " << c.port.value_or("-");
    }
    // An invalid port stops the start: nothing is left on.
    auto refused = host_->enable();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (DesktopAutomationHost::InterfaceError{"POSIX", EINVAL}));
    EXPECT_FALSE(host_->enabled());
    EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp()); }));
}

// The shorter strings matter: a comparison that stopped at the end of one of them would take "ab"
// for "abc" and the empty string for anything.
TEST(ConstantTimeEqualTest, ComparesWholeStrings) {
    EXPECT_TRUE(DesktopAutomationHost::constantTimeEqual("", ""));
    EXPECT_TRUE(DesktopAutomationHost::constantTimeEqual("abc", "abc"));
    EXPECT_FALSE(DesktopAutomationHost::constantTimeEqual("abc", "abd"));
    EXPECT_FALSE(DesktopAutomationHost::constantTimeEqual("abc", "ab"));
    EXPECT_FALSE(DesktopAutomationHost::constantTimeEqual("", "a"));
}

}  // namespace
}  // namespace velmora::testing
