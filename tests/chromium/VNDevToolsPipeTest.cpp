// The DevTools pipe on a real pipe pair, with the test playing the browser.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "base/ChildPipe.h"
#include "chromium/VNDevToolsPipe.h"
#include "platform/GtkTestSupport.h"
#include "platform/linux/LinuxReadableWatch.h"
#include "support/MainQueueFixture.h"

namespace velmora::chromium {
namespace {

using Status = VNDevToolsPipe::Message::Status;

// The bound on waiting for what the pipe's threads do: only a fault reaches
// it (moving tens of megabytes through a pipe takes a while on a busy machine).
constexpr auto kPipeWait = std::chrono::seconds(60);

// One message as the pipe carries it: the text and a NUL.
std::string frame(const std::string& text) { return text + '\0'; }

// Who watches the reply descriptor: the dispatch layer by itself (as in
// tests and benchmarks), or the GLib main loop (as in the application).
enum class Loop { Dispatch, Glib };

// Both pipes between the test (as the browser) and a VNDevToolsPipe, whose
// replies the test's main thread reads while it drives its loop.
class PipePairTest : public velmora::testing::MainQueueTest, public ::testing::WithParamInterface<Loop> {
protected:
    void SetUp() override {
        MainQueueTest::SetUp();
        if (GetParam() == Loop::Glib) dispatch::setReadableWatcher(platform::watchOnMainLoop);
        startPipe();
    }

    void TearDown() override {
        pipe_.reset();
        // Lets a watch dropped off the main thread go before the next test.
        waitFor([] { return true; });
        dispatch::setReadableWatcher(nullptr);
        MainQueueTest::TearDown();
    }

    void startPipe() {
        int commands[2];
        int replies[2];
        ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(replies, O_CLOEXEC), 0);
        browserReads_.reset(commands[0]);
        browserWrites_.reset(replies[1]);
        VNDevToolsPipe::Callbacks callbacks;
        callbacks.messagesWaiting = [this] { ++wakeups_; };
        callbacks.closed = [this] { ++closings_; };
        pipe_ = VNDevToolsPipe::start(files::UniqueFd(commands[1]), files::UniqueFd(replies[0]), callbacks);
        ASSERT_TRUE(pipe_);
    }

    void browserSends(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(browserWrites_.get(), bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

    // Takes messages until `count` arrived (real time, bounded).
    std::vector<VNDevToolsPipe::Message> receive(std::size_t count) {
        std::vector<VNDevToolsPipe::Message> all;
        waitFor([&] {
            for (auto& m : pipe_->take()) all.push_back(std::move(m));
            return all.size() >= count;
        });
        return all;
    }

    bool waitFor(const std::function<bool()>& done) {
        if (GetParam() == Loop::Dispatch) {
            return dispatch::runMainUntil(done, std::chrono::duration<double>(kPipeWait).count());
        }
        return platform::spinMainContextUntil(
            [&] {
                dispatch::drainMain();
                return done();
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kPipeWait));
    }

    files::UniqueFd browserReads_;
    files::UniqueFd browserWrites_;
    std::unique_ptr<VNDevToolsPipe> pipe_;
    std::atomic<int> wakeups_{0};
    std::atomic<int> closings_{0};
};

TEST_P(PipePairTest, SplitsAtNulAcrossAndWithinWrites) {
    browserSends(frame("{\"id\":1,\"result\":{}}") + std::string("{\"method\":\"Page.frameNav"));
    browserSends(frame("igated\",\"params\":{},\"sessionId\":\"S\"}"));
    browserSends(frame("{\"id\":2,\"error\":{\"code\":-32000,\"message\":\"no\"}}"));
    auto messages = receive(3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].id, 1);
    EXPECT_EQ(messages[1].method, "Page.frameNavigated");
    EXPECT_EQ(messages[1].sessionId, "S");
    EXPECT_FALSE(messages[1].id);
    EXPECT_EQ(messages[2].id, 2);
    EXPECT_GE(wakeups_.load(), 1);
}

TEST_P(PipePairTest, ManySmallMessagesAroundALargeOneKeepTheirOrder) {
    // Larger than a pipe holds and than one turn of the main loop reads.
    const std::string large = "{\"id\":100,\"result\":{\"data\":\"" + std::string(3 << 20, 'd') + "\"}}";
    std::thread browser([&] {
        std::string before, after;
        for (int id = 0; id < 100; ++id) before += frame("{\"id\":" + std::to_string(id) + ",\"result\":{}}");
        for (int id = 101; id < 200; ++id) after += frame("{\"id\":" + std::to_string(id) + ",\"result\":{}}");
        browserSends(before + large + '\0' + after);
    });
    auto messages = receive(200);
    browser.join();
    ASSERT_EQ(messages.size(), 200u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].id, static_cast<std::int64_t>(i));
        ASSERT_EQ(messages[i].status, Status::Parsed);
    }
    EXPECT_EQ(messages[100].bytes, large.size());
    EXPECT_EQ(json::string(*json::object(messages[100].body, "result"), "data")->size(), std::size_t(3 << 20));
}

TEST_P(PipePairTest, EndOfStreamBehindLargeMessagesComesAfterThem) {
    // Large ones parsed off the main thread, an oversized one and small ones
    // around them, and the end of the stream right behind the last.
    const std::string large = "{\"id\":2,\"result\":{\"data\":\"" + std::string(2 << 20, 'd') + "\"}}";
    std::thread browser([&] {
        browserSends(frame("{\"id\":1,\"result\":{}}") + large + '\0');
        browserSends("{\"id\":3,\"result\":\"");
        const std::string block(1 << 20, 'o');
        for (std::size_t sent = 0; sent <= VNDevToolsPipe::kMaxMessageBytes; sent += block.size()) browserSends(block);
        browserSends(frame("\"}") + large + '\0' + frame("{\"id\":4,\"result\":{}}"));
        browserWrites_.reset();
    });
    ASSERT_TRUE(waitFor([this] { return closings_.load() == 1; }));
    browser.join();
    auto messages = pipe_->take();
    ASSERT_EQ(messages.size(), 5u);
    const std::vector<std::int64_t> ids = {1, 2, 3, 2, 4};
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].id, ids[i]);
    EXPECT_EQ(messages[1].status, Status::Parsed);
    EXPECT_EQ(messages[2].status, Status::Oversized);
    EXPECT_EQ(messages[3].bytes, large.size());
}

// The reply pipe's read end is closed: the browser's end reports an error.
bool readEndClosed(int writeEnd) {
    pollfd fd{writeEnd, POLLOUT, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLERR) != 0;
}

TEST_P(PipePairTest, DestroyedWithRepliesWaitingItReadsNoMoreAndLetsGoOfTheReplyPipe) {
    const std::string large = "{\"id\":2,\"result\":{\"data\":\"" + std::string(2 << 20, 'd') + "\"}}";
    for (const bool onMain : {true, false}) {
        SCOPED_TRACE(onMain ? "destroyed on the main thread" : "destroyed on another thread");
        if (!onMain) startPipe();
        // A large message read and perhaps still being parsed off the main
        // thread, and a small one behind it not read yet.
        std::atomic<bool> sent{false};
        std::thread browser([&] {
            browserSends(large + '\0');
            sent = true;
        });
        ASSERT_TRUE(waitFor([&] { return sent.load(); }));
        browser.join();
        browserSends(frame("{\"id\":1,\"result\":{}}"));
        pipe_->take();  // an empty inbox: any later delivery would call back
        const int wakeups = wakeups_.load();
        if (onMain) {
            pipe_.reset();
            EXPECT_TRUE(readEndClosed(browserWrites_.get()));
        } else {
            std::thread([pipe = std::move(pipe_)]() mutable { pipe.reset(); }).join();
            // The watch, and the descriptor with it, go on the main thread.
            EXPECT_TRUE(waitFor([this] { return readEndClosed(browserWrites_.get()); }));
        }
        // A parse still running finds the pipe gone.
        dispatch::runMainUntil([] { return false; }, 0.2);
        EXPECT_EQ(wakeups_.load(), wakeups);
        EXPECT_EQ(closings_.load(), 0);
    }
}

TEST_P(PipePairTest, DestroyedOnAnotherThreadWhileTheMainThreadReads) {
    std::atomic<bool> stop{false};
    std::thread browser([&] {
        const std::string burst = frame("{\"method\":\"Page.screencastFrame\",\"params\":{\"data\":\"" +
                                        std::string(40000, 'f') + "\"}}");
        while (!stop && !readEndClosed(browserWrites_.get())) {
            pollfd fd{browserWrites_.get(), POLLOUT, 0};
            if (::poll(&fd, 1, 10) == 1 && (fd.revents & POLLOUT)) {
                // A write cut short by the read end's closing raises SIGPIPE
                // too, so it is taken off whatever the write returned.
                child_pipe::SigpipeBlock block;
                block.raised();
                if (::write(browserWrites_.get(), burst.data(), burst.size()) < 0) break;
            }
        }
    });
    ASSERT_TRUE(waitFor([this] { return wakeups_.load() > 0; }));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        pipe_.reset();
        destroyed = true;
    });
    EXPECT_TRUE(waitFor([&] { return destroyed && readEndClosed(browserWrites_.get()); }));
    destroyer.join();
    stop = true;
    browser.join();
}

TEST_P(PipePairTest, BadMessagesFailTheirCallOrAreDropped) {
    browserSends(frame("{\"id\":7,\"result\":{\"x\":\"\\ud800\"}}"));  // lone surrogate
    browserSends(frame("not json at all"));
    browserSends(frame("{\"neither\":true}"));
    browserSends(frame("[1,2]"));
    browserSends(frame("{\"id\":8,\"result\":{}}"));
    auto messages = receive(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].status, Status::Malformed);
    EXPECT_EQ(messages[0].id, 7);
    EXPECT_EQ(messages[1].status, Status::Parsed);
    EXPECT_EQ(messages[1].id, 8);
}

TEST_P(PipePairTest, LimitedRepliesArriveUnparsed) {
    pipe_->limitReply(3, 64);
    pipe_->limitReply(4, 64);
    const std::string big = "{\"id\":3,\"result\":{\"value\":\"" + std::string(100, 'x') + "\"}}";
    browserSends(big + '\0');
    browserSends(frame("{\"id\":4,\"result\":{}}"));
    auto messages = receive(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].status, Status::TooLarge);
    EXPECT_EQ(messages[0].id, 3);
    EXPECT_TRUE(messages[0].body.is_null());
    EXPECT_EQ(messages[1].status, Status::Parsed);
}

TEST_P(PipePairTest, OversizedMessageIsSkippedToTheNextNul) {
    std::thread writer([this] {
        std::string head = "{\"id\":5,\"result\":{\"data\":\"";
        browserSends(head);
        const std::string block(1 << 20, 'a');
        for (std::size_t sent = 0; sent <= VNDevToolsPipe::kMaxMessageBytes; sent += block.size()) browserSends(block);
        browserSends(frame("\"}}") + frame("{\"id\":6,\"result\":{}}"));
    });
    auto messages = receive(2);
    writer.join();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].status, Status::Oversized);
    EXPECT_EQ(messages[0].id, 5);
    EXPECT_GT(messages[0].bytes, VNDevToolsPipe::kMaxMessageBytes);
    EXPECT_EQ(messages[1].id, 6);
}

TEST_P(PipePairTest, WaitForReplyTakesItOutOfTheInbox) {
    ASSERT_TRUE(pipe_->send("{\"id\":1,\"method\":\"Browser.getVersion\"}"));
    char buffer[128];
    const ssize_t n = ::read(browserReads_.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              frame("{\"id\":1,\"method\":\"Browser.getVersion\"}"));
    std::thread answer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        browserSends(frame("{\"method\":\"Target.targetCreated\",\"params\":{}}"));
        browserSends(frame("{\"id\":1,\"result\":{\"product\":\"Chrome/1\"}}"));
    });
    // Waited for off the main thread, which reads the reply.
    auto waited = std::async(std::launch::async, [this] {
        return pipe_->waitForReply(1, std::chrono::duration<double>(kPipeWait).count());
    });
    ASSERT_TRUE(waitFor([&] { return waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto reply = waited.get();
    answer.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::string(*json::object(reply->body, "result"), "product"), "Chrome/1");
    auto rest = receive(1);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].method, "Target.targetCreated");
}

TEST_P(PipePairTest, ABrowserThatWentAwayIsAFailedSendNotADeadProcess) {
    // The test keeps the default SIGPIPE disposition: a write raising it on
    // any thread would end the test process.
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    ASSERT_EQ(current.sa_handler, SIG_DFL);
    browserReads_.reset();
    EXPECT_TRUE(waitFor([this] {
        pipe_->send("{\"id\":1,\"method\":\"Browser.getVersion\"}");
        return pipe_->isClosed();
    }));
    EXPECT_FALSE(pipe_->send("{\"id\":2,\"method\":\"Browser.getVersion\"}"));
    EXPECT_FALSE(pipe_->waitForReply(2, 5.0));
    EXPECT_TRUE(waitFor([this] { return closings_.load() == 1; }));
}

TEST(DevToolsPipeInAProcessIgnoringSigpipe, AReaderThatWentAwayIsAFailedWriteNotADeadProcess) {
    // In a child process of its own: the disposition is the whole process's.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            if (!child_pipe::ignoreSigpipeInProcess()) std::_Exit(2);
            int commands[2];
            int replies[2];
            if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) std::_Exit(3);
            std::atomic<int> closings{0};
            VNDevToolsPipe::Callbacks callbacks;
            callbacks.closed = [&] { ++closings; };
            auto pipe = VNDevToolsPipe::start(files::UniqueFd(commands[1]), files::UniqueFd(replies[0]), callbacks);
            ::close(commands[0]);
            // The DevTools pipe's send, from this thread.
            const bool sendFailed = pipe && !pipe->send("{\"id\":1,\"method\":\"Browser.getVersion\"}");
            const bool closed = pipe && pipe->isClosed() && closings.load() == 1;
            // The child pipe's writer.
            auto other = child_pipe::make();
            if (!other) std::_Exit(3);
            other->readEnd.reset();
            const bool writeFailed = child_pipe::writeAll(other->writeEnd.get(), "line\n", 5.0) == EPIPE;
            pipe.reset();
            ::close(replies[1]);
            std::_Exit(sendFailed && closed && writeFailed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_P(PipePairTest, EndOfRepliesClosesOnce) {
    browserWrites_.reset();
    EXPECT_TRUE(waitFor([this] { return closings_.load() == 1; }));
    EXPECT_TRUE(pipe_->isClosed());
    pipe_->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(closings_.load(), 1);
}

TEST_P(PipePairTest, LargeSendsQueueBehindAFullPipe) {
    // More than a pipe holds: the rest goes out through the writer thread,
    // in order, while the browser reads slowly.
    const std::string first = "{\"id\":1,\"params\":\"" + std::string(300000, 'p') + "\"}";
    ASSERT_TRUE(pipe_->send(first));
    ASSERT_TRUE(pipe_->send("{\"id\":2}"));
    std::string received;
    char buffer[8192];
    while (received.size() < first.size() + 1 + 8 + 1) {
        const ssize_t n = ::read(browserReads_.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received, first + '\0' + "{\"id\":2}" + '\0');
}

INSTANTIATE_TEST_SUITE_P(Loops, PipePairTest, ::testing::Values(Loop::Dispatch, Loop::Glib),
                         [](const ::testing::TestParamInfo<Loop>& info) {
                             return info.param == Loop::Dispatch ? "DispatchWatch" : "GlibLoop";
                         });

}  // namespace
}  // namespace velmora::chromium
