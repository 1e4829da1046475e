// The DevTools pipe to one Chromium process: commands go out on one
// descriptor, replies and events come back on another, each message a JSON
// text ended by a NUL byte.
//
// Contract
// - `send` may be called from any thread and never blocks: it writes at once
//   when the pipe takes the bytes, and otherwise leaves them to the writer
//   thread, which keeps the order of sends. A browser that went away makes
//   the write fail with EPIPE (SIGPIPE is ignored by the process or held back
//   on the thread that writes, see SigpipeBlock in ChildPipe.h), which closes
//   the pipe.
// - The main thread reads the replies itself, through a readable watch on
//   the main loop (dispatch::watchReadable), so that a reply wakes one thread
//   only. It reads in bounded slices, returning to the loop between them,
//   splits the replies at NUL bytes, parses each message (one of 1 MiB or
//   more on a global queue, the messages behind it waiting for it), keeps
//   parsed messages in an inbox and calls `messagesWaiting` whenever the
//   inbox goes from empty to non-empty; `take` empties it (any thread, in
//   arrival order).
// - A message over 64 MiB is skipped up to the next NUL and delivered as
//   `Oversized` with only its id; a reply whose id has a limit (`limitReply`)
//   and which is larger is delivered as `TooLarge`, unparsed; a message that
//   does not parse is delivered as `Malformed` with its id when one can be
//   read, so that its call can fail at once; messages with neither an id nor
//   a method are dropped.
// - The end of the reply stream, a read or write error or `close` closes the
//   pipe: `closed` is called once (on the thread that saw it; at the end of
//   the stream, after every message before it was delivered), `send` then
//   returns false and `waitForReply` returns at once.
// - The callbacks run on the main thread or the writer thread with no lock of
//   the pipe held; they must not call `close` or destroy the pipe. Start the
//   pipe on the main thread. Destroying it (on any thread) closes it, waits
//   for a read in progress on the main thread, and joins the writer thread;
//   the watch goes, and the reply descriptor closes with it, on the main
//   thread (at once when destroyed there), never while a read uses them.
// - `waitForReply` waits for what the main thread reads: call it off the
//   main thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"

namespace velmora::chromium {

class VNDevToolsPipe {
public:
    static constexpr std::size_t kMaxMessageBytes = 64u << 20;

    struct Message {
        enum class Status { Parsed, TooLarge, Oversized, Malformed };
        Status status = Status::Parsed;
        std::optional<std::int64_t> id;
        std::string method;     // events only
        std::string sessionId;  // empty for the browser's own messages
        Json body;              // the whole message when parsed
        std::size_t bytes = 0;  // length of the text without its NUL
    };

    struct Callbacks {
        std::function<void()> messagesWaiting;
        std::function<void()> closed;
    };

    // Takes ownership of both descriptors (ours: the write end of the
    // command pipe and the read end of the reply pipe).
    static std::unique_ptr<VNDevToolsPipe> start(files::UniqueFd commandFd, files::UniqueFd replyFd,
                                                 Callbacks callbacks);
    ~VNDevToolsPipe();
    VNDevToolsPipe(const VNDevToolsPipe&) = delete;
    VNDevToolsPipe& operator=(const VNDevToolsPipe&) = delete;

    // Queues one message (the NUL is added here). False when closed.
    bool send(std::string message);
    std::deque<Message> take();
    void limitReply(std::int64_t id, std::size_t maxBytes);
    // Waits, on the installed clock, for the reply `id`, which then does not
    // go to the inbox. Nothing after the time-out or when the pipe closed.
    std::optional<Message> waitForReply(std::int64_t id, double timeoutSeconds);

    bool isClosed() const;
    void close();

    // Reads the envelope of one message text (exposed for tests).
    static Message decode(std::string text);

private:
    VNDevToolsPipe(files::UniqueFd commandFd, files::UniqueFd replyFd, Callbacks callbacks);
    bool readSome();
    void split(std::string_view data);
    void finishMessage();
    void handle(std::string text);
    void deliverDecoded(Message message);
    void parsedOffMain(Message message);
    void writeLoop();
    void deliver(Message message);
    void markClosed();
    bool writeSome(std::string& pending);

    files::UniqueFd commandFd_;
    // The reply descriptor, shared with the watch, which may outlive the pipe.
    struct ReadGate;
    std::shared_ptr<ReadGate> gate_;
    files::UniqueFd wakeRead_;
    files::UniqueFd wakeWrite_;
    Callbacks callbacks_;

    mutable std::mutex mutex_;
    std::condition_variable writerWake_;
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    std::deque<Message> inbox_;
    std::unordered_map<std::int64_t, std::size_t> replyLimits_;
    struct Waiter;
    std::unordered_map<std::int64_t, std::shared_ptr<Waiter>> waiters_;
    bool closed_ = false;
    bool closedReported_ = false;
    bool stopping_ = false;

    // The reading side, main thread only.
    std::unique_ptr<dispatch::ReadableWatch> watch_;
    std::string chunk_;
    std::string buffer_;
    bool skipping_ = false;
    std::string skippedHead_;
    std::size_t skippedBytes_ = 0;
    // While a large message is parsed off the main thread, what follows it
    // waits here (texts, or what stands for a skipped one), and so does the
    // end of the stream.
    struct Held {
        std::string text;
        std::optional<Message> ready;
    };
    std::deque<Held> held_;
    bool parsing_ = false;
    bool endHeld_ = false;

    std::thread writer_;
};

}  // namespace velmora::chromium
