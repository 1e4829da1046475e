// The DevTools pipe on a real pipe pair, with the test playing the browser.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "base/ChildPipe.h"
#include "chromium/VNDevToolsPipe.h"

namespace velmora::chromium {
namespace {

using Status = VNDevToolsPipe::Message::Status;

// The bound on waiting for what the pipe's threads do: only a fault reaches
// it (moving tens of megabytes through a pipe takes a while on a busy machine).
constexpr auto kPipeWait = std::chrono::seconds(60);

// One message as the pipe carries it: the text and a NUL.
std::string frame(const std::string& text) { return text + '\0'; }

// Both pipes between the test (as the browser) and a VNDevToolsPipe.
class PipePairTest : public ::testing::Test {
protected:
    void SetUp() override {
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
        const auto until = std::chrono::steady_clock::now() + kPipeWait;
        while (all.size() < count && std::chrono::steady_clock::now() < until) {
            for (auto& m : pipe_->take()) all.push_back(std::move(m));
            if (all.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return all;
    }

    bool waitFor(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + kPipeWait;
        while (!done() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    files::UniqueFd browserReads_;
    files::UniqueFd browserWrites_;
    std::unique_ptr<VNDevToolsPipe> pipe_;
    std::atomic<int> wakeups_{0};
    std::atomic<int> closings_{0};
};

TEST_F(PipePairTest, SplitsAtNulAcrossAndWithinWrites) {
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

TEST_F(PipePairTest, BadMessagesFailTheirCallOrAreDropped) {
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

TEST_F(PipePairTest, LimitedRepliesArriveUnparsed) {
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

TEST_F(PipePairTest, OversizedMessageIsSkippedToTheNextNul) {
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

TEST_F(PipePairTest, WaitForReplyTakesItOutOfTheInbox) {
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
    auto reply = pipe_->waitForReply(1, std::chrono::duration<double>(kPipeWait).count());
    answer.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::string(*json::object(reply->body, "result"), "product"), "Chrome/1");
    auto rest = receive(1);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].method, "Target.targetCreated");
}

TEST_F(PipePairTest, ABrowserThatWentAwayIsAFailedSendNotADeadProcess) {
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

TEST_F(PipePairTest, EndOfRepliesClosesOnce) {
    browserWrites_.reset();
    EXPECT_TRUE(waitFor([this] { return closings_.load() == 1; }));
    EXPECT_TRUE(pipe_->isClosed());
    pipe_->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(closings_.load(), 1);
}

TEST_F(PipePairTest, LargeSendsQueueBehindAFullPipe) {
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

}  // namespace
}  // namespace velmora::chromium
