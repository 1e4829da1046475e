#include "chromium/VNDevToolsPipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/ChildPipe.h"
#include "base/Dispatch.h"

namespace velmora::chromium {

// What the reply watch holds: the descriptor, and the pipe while it lives.
// A read holds the lock throughout, so that a pipe going away waits for it.
struct VNDevToolsPipe::ReadGate {
    std::mutex mutex;
    VNDevToolsPipe* pipe = nullptr;
    files::UniqueFd fd;
};

struct VNDevToolsPipe::Waiter {
    dispatch::Semaphore ready;
    std::optional<Message> message;
    bool done = false;
};

namespace {

// Replies nest as deep as the values a page hands back; deeper ones fail
// their call rather than the parser's stack.
constexpr int kMaxDepth = 512;

// What one turn of the reply watch reads at most: a pipe hands over up to its
// capacity (64 KiB by default) per read.
constexpr std::size_t kReadBytes = 1 << 16;
constexpr int kReadsPerTurn = 16;
// Messages from this size on are parsed off the main thread (a 1 MiB reply
// takes about 2 ms to parse, a 4 MiB one about 50 ms).
constexpr std::size_t kParseOnMainBytes = 1u << 20;

// Chromium writes a reply's id first: {"id":12,...}. Enough to fail the call
// of a reply that is not parsed.
std::optional<std::int64_t> leadingId(std::string_view text) {
    constexpr std::string_view kPrefix = "{\"id\":";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    std::size_t i = kPrefix.size();
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 15) {
        value = value * 10 + (text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || i >= text.size() || (text[i] != ',' && text[i] != '}')) return std::nullopt;
    return value;
}

}  // namespace

VNDevToolsPipe::Message VNDevToolsPipe::decode(std::string text) {
    Message message;
    message.bytes = text.size();
    auto parsed = json::parse(text, kMaxDepth);
    if (!parsed || !parsed->is_object()) {
        message.status = Message::Status::Malformed;
        message.id = leadingId(text);
        return message;
    }
    message.id = json::integer(*parsed, "id");
    if (auto method = json::string(*parsed, "method")) message.method = std::move(*method);
    if (auto session = json::string(*parsed, "sessionId")) message.sessionId = std::move(*session);
    message.body = std::move(*parsed);
    return message;
}

std::unique_ptr<VNDevToolsPipe> VNDevToolsPipe::start(files::UniqueFd commandFd, files::UniqueFd replyFd,
                                                      Callbacks callbacks) {
    std::unique_ptr<VNDevToolsPipe> pipe(
        new VNDevToolsPipe(std::move(commandFd), std::move(replyFd), std::move(callbacks)));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return nullptr;
    pipe->wakeRead_.reset(wake[0]);
    pipe->wakeWrite_.reset(wake[1]);
    for (const int fd : {pipe->commandFd_.get(), pipe->gate_->fd.get()}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
    }
    pipe->chunk_.resize(kReadBytes);
    try {
        pipe->writer_ = std::thread([p = pipe.get()] { p->writeLoop(); });
    } catch (const std::system_error&) {
        pipe->close();
        return nullptr;
    }
    pipe->gate_->pipe = pipe.get();
    pipe->watch_ = dispatch::watchReadable(pipe->gate_->fd.get(), [gate = pipe->gate_] {
        std::lock_guard lock(gate->mutex);
        return gate->pipe && gate->pipe->readSome();
    });
    if (!pipe->watch_) return nullptr;
    return pipe;
}

VNDevToolsPipe::VNDevToolsPipe(files::UniqueFd commandFd, files::UniqueFd replyFd, Callbacks callbacks)
    : commandFd_(std::move(commandFd)), gate_(std::make_shared<ReadGate>()), callbacks_(std::move(callbacks)) {
    gate_->fd = std::move(replyFd);
}

VNDevToolsPipe::~VNDevToolsPipe() {
    close();
    {
        // Waits for a read in progress; none comes after.
        std::lock_guard lock(gate_->mutex);
        gate_->pipe = nullptr;
    }
    if (watch_) {
        if (dispatch::isMainThread()) {
            watch_.reset();
        } else {
            // Watches go on the main thread; the descriptor closes with it.
            dispatch::main().async([watch = std::shared_ptr<dispatch::ReadableWatch>(std::move(watch_))] {});
        }
    }
    if (writer_.joinable()) writer_.join();
}

bool VNDevToolsPipe::send(std::string message) {
    message.push_back('\0');
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (outgoing_.empty() && !writing_) {
            if (!writeSome(message)) {
                failed = true;
            } else if (!message.empty()) {
                outgoing_.push_back(std::move(message));
                writerWake_.notify_one();
            }
        } else {
            outgoing_.push_back(std::move(message));
            writerWake_.notify_one();
        }
    }
    if (!failed) return true;
    markClosed();
    return false;
}

// Writes what the pipe takes now. False on an error other than a full pipe
// (the pipe is then closed); `pending` keeps what is left. Called with
// `mutex_` held or from the writer thread.
bool VNDevToolsPipe::writeSome(std::string& pending) {
    child_pipe::SigpipeBlock block;
    std::size_t done = 0;
    while (done < pending.size()) {
        const ssize_t n = ::write(commandFd_.get(), pending.data() + done, pending.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EPIPE) block.raised();
        pending.erase(0, done);
        closed_ = true;
        return false;
    }
    pending.erase(0, done);
    return true;
}

void VNDevToolsPipe::writeLoop() {
    for (;;) {
        std::string item;
        {
            std::unique_lock lock(mutex_);
            writerWake_.wait(lock, [this] { return stopping_ || closed_ || !outgoing_.empty(); });
            if (stopping_ || closed_) return;
            item = std::move(outgoing_.front());
            outgoing_.pop_front();
            writing_ = true;
        }
        for (;;) {
            bool ok;
            {
                // The lock orders this write against direct writes of `send`;
                // `writing_` already keeps them out, the lock makes it plain.
                std::lock_guard lock(mutex_);
                ok = writeSome(item);
            }
            if (!ok) {
                markClosed();
                return;
            }
            if (item.empty()) break;
            pollfd fds[2] = {{commandFd_.get(), POLLOUT, 0}, {wakeRead_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                markClosed();
                return;
            }
            if (fds[1].revents != 0) return;
        }
        std::lock_guard lock(mutex_);
        writing_ = false;
    }
}

// One turn of the main loop's watch: a few reads, then back to the loop, so
// that a large message does not hold it. False once the pipe is closed (the
// watch then ends).
bool VNDevToolsPipe::readSome() {
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
        }
        const ssize_t n = ::read(gate_->fd.get(), chunk_.data(), chunk_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            // Messages still being parsed come first.
            if (parsing_) {
                endHeld_ = true;
            } else {
                markClosed();
            }
            return false;
        }
        split(std::string_view(chunk_.data(), static_cast<std::size_t>(n)));
        // A short read emptied the pipe: the watch calls again when more comes.
        if (static_cast<std::size_t>(n) < chunk_.size()) return true;
    }
    return true;
}

void VNDevToolsPipe::split(std::string_view data) {
    while (!data.empty()) {
        const void* nul = std::memchr(data.data(), '\0', data.size());
        const std::size_t piece = nul ? static_cast<const char*>(nul) - data.data() : data.size();
        if (skipping_) {
            skippedBytes_ += piece;
        } else {
            buffer_.append(data.data(), piece);
        }
        data.remove_prefix(nul ? piece + 1 : piece);
        if (!skipping_ && buffer_.size() > kMaxMessageBytes) {
            skipping_ = true;
            skippedHead_ = buffer_.substr(0, 64);
            skippedBytes_ = buffer_.size();
            buffer_.clear();
            buffer_.shrink_to_fit();
        }
        if (!nul) break;
        finishMessage();
    }
}

// The text up to a NUL is complete: it is handled now, or held behind a large
// message being parsed off the main thread.
void VNDevToolsPipe::finishMessage() {
    if (skipping_) {
        Message message;
        message.status = Message::Status::Oversized;
        message.id = leadingId(skippedHead_);
        message.bytes = skippedBytes_;
        skipping_ = false;
        skippedHead_.clear();
        skippedBytes_ = 0;
        if (parsing_) {
            held_.push_back({{}, std::move(message)});
        } else {
            deliver(std::move(message));
        }
        return;
    }
    std::string text;
    text.swap(buffer_);
    if (parsing_) {
        held_.push_back({std::move(text), std::nullopt});
        return;
    }
    handle(std::move(text));
}

void VNDevToolsPipe::handle(std::string text) {
    std::optional<std::size_t> limit;
    {
        std::lock_guard lock(mutex_);
        if (!replyLimits_.empty()) {
            if (auto id = leadingId(text)) {
                if (auto found = replyLimits_.find(*id); found != replyLimits_.end()) {
                    limit = found->second;
                    replyLimits_.erase(found);
                }
            }
        }
    }
    if (limit && text.size() > *limit) {
        Message message;
        message.status = Message::Status::TooLarge;
        message.id = leadingId(text);
        message.bytes = text.size();
        deliver(std::move(message));
        return;
    }
    if (text.size() < kParseOnMainBytes) return deliverDecoded(decode(std::move(text)));
    // Parsing a large message (a screenshot, a PDF) would hold the main loop
    // for tens of milliseconds: it is parsed on a global queue, and what
    // comes after it waits for it.
    parsing_ = true;
    // Without holding the gate, whose reply descriptor goes with the pipe.
    dispatch::global().async([weak = std::weak_ptr<ReadGate>(gate_), text = std::move(text)]() mutable {
        auto message = std::make_shared<Message>(decode(std::move(text)));
        dispatch::main().async([weak, message] {
            const auto gate = weak.lock();
            if (!gate) return;
            std::lock_guard lock(gate->mutex);
            if (gate->pipe) gate->pipe->parsedOffMain(std::move(*message));
        });
    });
}

void VNDevToolsPipe::deliverDecoded(Message message) {
    if (message.status == Message::Status::Parsed && !message.id && message.method.empty()) return;
    if (message.status == Message::Status::Malformed && !message.id) return;
    deliver(std::move(message));
}

// Main thread, with the read gate held: the large message is ready, then
// what was held behind it, in order, until the next large one.
void VNDevToolsPipe::parsedOffMain(Message message) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
    }
    parsing_ = false;
    deliverDecoded(std::move(message));
    while (!parsing_ && !held_.empty()) {
        Held next = std::move(held_.front());
        held_.pop_front();
        if (next.ready) {
            deliver(std::move(*next.ready));
        } else {
            handle(std::move(next.text));
        }
    }
    if (!parsing_ && endHeld_) {
        endHeld_ = false;
        markClosed();
    }
}

void VNDevToolsPipe::deliver(Message message) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(mutex_);
        if (message.id) {
            replyLimits_.erase(*message.id);
            if (auto found = waiters_.find(*message.id); found != waiters_.end()) {
                auto waiter = found->second;
                waiters_.erase(found);
                waiter->message = std::move(message);
                waiter->done = true;
                waiter->ready.signal();
                return;
            }
        }
        wasEmpty = inbox_.empty();
        inbox_.push_back(std::move(message));
    }
    if (wasEmpty && callbacks_.messagesWaiting) callbacks_.messagesWaiting();
}

std::deque<VNDevToolsPipe::Message> VNDevToolsPipe::take() {
    std::lock_guard lock(mutex_);
    std::deque<Message> taken;
    taken.swap(inbox_);
    return taken;
}

void VNDevToolsPipe::limitReply(std::int64_t id, std::size_t maxBytes) {
    std::lock_guard lock(mutex_);
    replyLimits_[id] = maxBytes;
}

std::optional<VNDevToolsPipe::Message> VNDevToolsPipe::waitForReply(std::int64_t id, double timeoutSeconds) {
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(mutex_);
        for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
            if (it->id == id) {
                Message found = std::move(*it);
                inbox_.erase(it);
                return found;
            }
        }
        if (closed_) return std::nullopt;
        waiters_[id] = waiter;
    }
    waiter->ready.wait(timeoutSeconds);
    std::lock_guard lock(mutex_);
    waiters_.erase(id);
    if (!waiter->done) return std::nullopt;
    return std::move(waiter->message);
}

bool VNDevToolsPipe::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void VNDevToolsPipe::markClosed() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        writerWake_.notify_all();
        for (auto& [id, waiter] : waiters_) waiter->ready.signal();
        if (closedReported_) return;
        closedReported_ = true;
    }
    if (callbacks_.closed) callbacks_.closed();
}

void VNDevToolsPipe::close() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        closed_ = true;
        closedReported_ = true;
        writerWake_.notify_all();
        for (auto& [id, waiter] : waiters_) waiter->ready.signal();
    }
    if (wakeWrite_.valid()) {
        const char byte = 1;
        while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace velmora::chromium
