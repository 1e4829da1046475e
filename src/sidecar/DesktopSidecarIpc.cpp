#include "sidecar/DesktopSidecarIpc.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "sidecar/DesktopAgentFailure.h"

namespace velmora {

namespace {

// Longest time-out a socket is given; far beyond any caller's need, but keeps
// the timeval arithmetic finite.
constexpr double kLongestTimeout = 1e6;
// Shortest time-out: one microsecond. A zero timeval means "wait forever".
constexpr double kShortestTimeout = 1e-6;

DesktopBridgeError readError(int err) {
    std::string code = (err == EAGAIN || err == EWOULDBLOCK) ? "IPC_TIMEOUT" : "IPC_READ_FAILED";
    return {std::move(code), "The desktop sidecar read failed (errno " + std::to_string(err) + ")."};
}

Failure<DesktopBridgeError> failWith(std::string_view code) { return {DesktopSidecarIpc::error(code)}; }

// Waits up to `limit` for the socket to be ready for `events`: 0, or the
// errno that ends the exchange (EAGAIN once the time is up). An interrupted
// wait starts again with the whole time-out, as a blocking call with a socket
// time-out would. A peer that went away counts as ready: the call that
// follows reports it.
//
// A receive that blocks would also be woken each time the sidecar takes in
// what was sent (the socket wakes its sender's waiters as room frees up) and
// go back to sleep: a needless switch per request. poll wakes for the events
// asked for only.
int awaitReady(int fd, short events, const struct timespec& limit) {
    for (;;) {
        struct pollfd p {
            fd, events, 0
        };
        int ready = ::ppoll(&p, 1, &limit, nullptr);
        if (ready > 0) return 0;
        if (ready == 0) return EAGAIN;
        if (errno != EINTR) return errno;
    }
}

// Connects the non-blocking socket `fd`. A listener whose queue of
// connections is full refuses a non-blocking connect at once (EAGAIN) where a
// blocking one waits for room, and the wait for room cannot be polled for: the
// socket then blocks for the rest of the exchange, with `sendLimit` bounding
// this connect and each send as the socket's send time-out.
bool connectTo(int fd, const struct sockaddr_un& addr, socklen_t addrLen, const struct timeval& sendLimit,
               bool& blocking) {
    const auto* address = reinterpret_cast<const struct sockaddr*>(&addr);
    if (::connect(fd, address, addrLen) == 0) return true;
    if (errno != EAGAIN) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) != 0) {
        return false;
    }
    blocking = true;
    return ::connect(fd, address, addrLen) == 0;
}

}  // namespace

DesktopBridgeError DesktopSidecarIpc::error(std::string_view code) {
    if (code == "IPC_UNAVAILABLE") return {"IPC_UNAVAILABLE", "The desktop sidecar is unavailable."};
    if (code == "IPC_PATH_LIMIT") return {"IPC_PATH_LIMIT", "The desktop IPC path is too long."};
    if (code == "IPC_REQUEST_LIMIT") return {"IPC_REQUEST_LIMIT", "The desktop request is too large."};
    if (code == "IPC_WRITE_FAILED") return {"IPC_WRITE_FAILED", "The desktop request could not be sent."};
    if (code == "IPC_RESPONSE_LIMIT") return {"IPC_RESPONSE_LIMIT", "The desktop sidecar response is invalid."};
    if (code == "IPC_RESPONSE_INVALID") {
        return {"IPC_RESPONSE_INVALID", "The desktop sidecar returned an invalid response."};
    }
    return {"SIDECAR_FAILED", "The desktop sidecar failed closed."};
}

double DesktopSidecarIpc::sanitizeTimeout(double timeoutSeconds) {
    if (std::isnan(timeoutSeconds) || timeoutSeconds < kShortestTimeout) return kShortestTimeout;
    if (timeoutSeconds > kLongestTimeout) return kLongestTimeout;
    return timeoutSeconds;
}

DesktopSidecarIpc::SocketTimeout DesktopSidecarIpc::socketTimeout(double timeoutSeconds) {
    double t = sanitizeTimeout(timeoutSeconds);
    double whole = std::trunc(t);
    auto micros = static_cast<std::int64_t>((t - std::floor(t)) * 1000000.0);
    if (micros < 0) micros = 0;
    if (micros > 999999) micros = 999999;
    auto seconds = static_cast<std::int64_t>(whole);
    if (seconds == 0 && micros == 0) micros = 1;
    return {seconds, micros};
}

std::string_view DesktopSidecarIpc::stageName(std::string_view action) {
    if (action == "health") return "ipc_health";
    if (action == "runtime.descriptor") return "runtime_descriptor";
    if (action == "user-model.hydrate") return "credential_ipc_hydrate";
    if (action == "sandbox.health") return "sandbox_health";
    if (action == "models.registry") return "model_catalog";
    if (action == "run.start") return "run_acceptance";
    return {};
}

bool DesktopSidecarIpc::carriesAdmissionToken(std::string_view action) {
    return action == "run.start" || action == "run.retry" || action == "prompt";
}

Result<std::string> DesktopSidecarIpc::exchange(const std::string& socketPath, std::string_view line,
                                                double timeoutSeconds, std::size_t maxResponseBytes) {
    // Non-blocking: a connect or send that would wait is waited for below,
    // bounded by the time-out, and the common exchange needs no socket option.
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return failWith("IPC_UNAVAILABLE");

    // Linux has no per-socket switch for the broken-pipe signal; every send
    // below passes MSG_NOSIGNAL instead. Each send and each receive waits at
    // most the time-out.
    SocketTimeout st = socketTimeout(timeoutSeconds);
    struct timeval sendLimit {};
    sendLimit.tv_sec = static_cast<time_t>(st.seconds);
    sendLimit.tv_usec = static_cast<suseconds_t>(st.microseconds);
    struct timespec limit {};
    limit.tv_sec = static_cast<time_t>(st.seconds);
    limit.tv_nsec = static_cast<long>(st.microseconds * 1000);

    struct sockaddr_un addr {};
    if (socketPath.size() + 1 > maxSocketAddressBytes || socketPath.size() + 1 > sizeof addr.sun_path ||
        socketPath.find('\0') != std::string::npos) {
        return failWith("IPC_PATH_LIMIT");
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    auto addrLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socketPath.size() + 1);
    bool blocking = false;
    if (!connectTo(fd.get(), addr, addrLen, sendLimit, blocking)) return failWith("IPC_UNAVAILABLE");

    std::size_t sent = 0;
    while (sent < line.size()) {
        ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !blocking && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (awaitReady(fd.get(), POLLOUT, limit) != 0) return failWith("IPC_WRITE_FAILED");
            continue;
        }
        if (n <= 0) return failWith("IPC_WRITE_FAILED");
        sent += static_cast<std::size_t>(n);
    }

    std::string buffer;
    char chunk[readChunkBytes];
    bool sawLineFeed = false;
    while (buffer.size() <= maxResponseBytes) {
        if (int err = awaitReady(fd.get(), POLLIN, limit); err != 0) {
            return Failure<DesktopBridgeError>{readError(err)};
        }
        // Never blocks: readiness was just reported. Should it be gone
        // again, the next wait covers it.
        ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) {
            int err = errno;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            return Failure<DesktopBridgeError>{readError(err)};
        }
        if (n == 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr) {
            sawLineFeed = true;
            break;
        }
    }
    if (buffer.size() > maxResponseBytes || !sawLineFeed) return failWith("IPC_RESPONSE_LIMIT");
    buffer.resize(buffer.find('\n'));
    return buffer;
}

std::string DesktopSidecarIpc::requestId() {
    constexpr std::size_t kIdsPerBatch = 64;
    thread_local std::string pool;
    thread_local std::size_t used = 0;
    if (used == pool.size()) {
        crypto::wipe(pool);
        pool = crypto::randomBytes(16 * kIdsPerBatch);
        used = 0;
    }
    unsigned char b[16];
    std::memcpy(b, pool.data() + used, 16);
    std::memset(pool.data() + used, 0, 16);
    used += 16;
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(kHex[b[i] >> 4]);
        id.push_back(kHex[b[i] & 0x0f]);
    }
    return id;
}

Result<std::string> DesktopSidecarIpc::encodeRequest(std::string_view id, std::string_view token,
                                                     std::int64_t generation, std::string_view action,
                                                     const Json& payload) {
    // The id is a UUID and the token is hexadecimal: neither needs escaping.
    // The action and the payload go through the JSON writer. The token takes
    // its place only once the line has stopped growing, so no buffer the line
    // left behind while it grew ever held it: the finished line is its one
    // copy.
    std::string line;
    line.reserve(96 + id.size() + token.size() + action.size());
    line.append("{\"id\":\"").append(id);
    line.append("\",\"token\":\"");
    const std::size_t tokenAt = line.size();
    line.append(token.size(), '0');
    line.append("\",\"generation\":").append(std::to_string(generation));
    line.append(",\"action\":");
    if (!json::appendString(line, action)) return Failure<DesktopBridgeError>{desktopAgentFailure()};
    line.append(",\"payload\":");
    if (!json::appendTo(line, payload)) return Failure<DesktopBridgeError>{desktopAgentFailure()};
    line.append("}\n");
    token.copy(line.data() + tokenAt, token.size());
    return line;
}

Result<DesktopSidecarIpc::Reply> DesktopSidecarIpc::decodeReply(std::string_view line, std::string_view requestId) {
    auto parsed = json::parse(line);
    if (!parsed) return Failure<DesktopBridgeError>{desktopAgentFailure()};
    // The id compared where it stands, not copied out.
    const Json* id = json::member(*parsed, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != requestId) {
        return failWith("IPC_RESPONSE_INVALID");
    }

    Reply reply;
    if (json::boolean(*parsed, "ok") == true) {
        reply.ok = true;
        // Moved, not copied: a result may be up to the reply limit.
        if (auto result = parsed->find("result"); result != parsed->end()) reply.result = std::move(*result);
        return reply;
    }
    reply.error = error("SIDECAR_FAILED");
    if (const Json* err = json::object(*parsed, "error")) {
        if (auto code = json::string(*err, "code")) reply.error.code = *code;
        if (auto message = json::string(*err, "message")) reply.error.message = *message;
    }
    return reply;
}

}  // namespace velmora
