// The native socket: the accept loop, one request and one reply per
// connection, the page dispatch and the reply latch.
//
// Off the main thread nothing here holds the host strongly: the last
// reference to it must be dropped on the main thread, so background work only
// asks whether it still exists.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "agent_interface/DesktopAutomationHost.h"
#include "base/Dispatch.h"

namespace velmora {

namespace {

constexpr char kDispatchScript[] =
    "return await window.Velmora?.AgentOperations?.dispatch(request, {nativeSession:sessionId}) ?? "
    "{ok:false,apiVersion:version,requestId:request.requestId,error:{code:window.Velmora?.AuthController?.user?.id?"
    "'APP_NOT_READY':'AUTH_REQUIRED'}};";

// How long the accept loop waits before it tries again when the system has
// no descriptor or memory to give a connection.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

constexpr std::string_view kRequestKeys[] = {"apiVersion", "requestId", "operation", "input", "token"};

// The host's own refusal. Without a request id (ACCESS_DENIED) the key is
// left out.
Json errorReply(const std::string& apiVersion, const std::optional<std::string>& requestId, const char* code,
                const char* cause = nullptr) {
    Json reply = {{"ok", false}, {"apiVersion", apiVersion}};
    if (requestId) reply["requestId"] = *requestId;
    Json error = {{"code", code}};
    if (cause) error["cause"] = cause;
    reply["error"] = std::move(error);
    return reply;
}

// Writes until done, the peer is gone or the send time-out ends it.
void writeAll(int socket, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void setTimeouts(int socket, double seconds) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(timeout.tv_sec)) * 1e6);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

struct DesktopAutomationHost::Connection {
    Connection(int fd, std::shared_ptr<Session> owner, std::weak_ptr<DesktopAutomationHost> weakHost,
               std::string version, Timing limits)
        : socket(fd), session(std::move(owner)), host(std::move(weakHost)), apiVersion(std::move(version)),
          timing(limits) {}
    const int socket;
    const std::shared_ptr<Session> session;
    const std::weak_ptr<DesktopAutomationHost> host;
    const std::string apiVersion;
    const Timing timing;
    std::string requestId;  // set before the dispatch, read after it
    std::mutex mutex;
    bool completed = false;  // guarded by mutex
};

bool DesktopAutomationHost::constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    }
    return difference == 0;
}

// The accept loop. A connection whose request is already whole when it is
// accepted is handled on this thread, without waiting, and the loop goes on
// here. Otherwise the thread hands the loop on to a fresh work item and
// serves the connection itself, so that a slow client never holds up the
// next accept; handing on for every connection would wake another thread
// per request.
void DesktopAutomationHost::acceptLoop(std::shared_ptr<Session> session, std::weak_ptr<DesktopAutomationHost> host,
                                       std::string apiVersion, Timing timing) {
    while (session->isActive()) {
        const int socket = ::accept4(session->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            // Short of descriptors or memory for a moment: the connection
            // waits in the backlog and the session stays open. Leaving the
            // loop would close the listener of a session still reported on,
            // and the later stop() would shut down whatever descriptor has
            // taken its number meanwhile.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                std::this_thread::sleep_for(kAcceptRetryPause);
                continue;
            }
            break;  // the listener was shut down by stop(), or failed for good
        }
        bool admitted = false;
        {
            std::lock_guard<std::mutex> guard(session->lock);
            if (session->active && session->clients < kMaximumConnections) {
                ++session->clients;
                admitted = true;
            }
        }
        if (!admitted) {
            ::close(socket);  // a stopped session, or a ninth connection: no reply
            continue;
        }
        auto connection = std::make_shared<Connection>(socket, session, host, apiVersion, timing);
        if (connection->host.expired()) {
            ::close(connection->socket);
            std::lock_guard<std::mutex> guard(connection->session->lock);
            --connection->session->clients;
            continue;
        }
        setTimeouts(connection->socket, connection->timing.socketSeconds);
        std::string buffer;
        if (readWaiting(*connection, buffer)) {
            handle(std::move(connection), std::move(buffer));
            continue;
        }
        dispatch::global(dispatch::QoS::Utility).async([session, host, apiVersion, timing] {
            acceptLoop(session, host, apiVersion, timing);
        });
        serve(std::move(connection), std::move(buffer));
        return;
    }
    // The session ends here whoever ended it. Marked inactive before its
    // listener closes, so that stop() never shuts down that descriptor
    // number once it may belong to another file.
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(session->lock);
        failed = session->active;
        session->active = false;
    }
    ::close(session->listener);
    files::removeTree(session->directory);
    if (!failed) return;
    // The listener failed while the session was still on: the interface is
    // off now, and says so (its gateway ends with it).
    dispatch::main().async([session, host] {
        auto alive = host.lock();  // main thread: may hold it
        if (alive && alive->session_ == session) alive->stop();
    });
}

bool DesktopAutomationHost::readWaiting(const Connection& connection, std::string& buffer) {
    char chunk[kReadChunk];
    while (buffer.size() <= kMaximumRequest) {
        const ssize_t got = ::recv(connection.socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        // Nothing more yet, the end of input or an error: `serve` sees it.
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(got))) return true;
    }
    return true;
}

void DesktopAutomationHost::serve(std::shared_ptr<Connection> connection, std::string buffer) {
    // `buffer` holds no line feed yet.
    char chunk[kReadChunk];
    while (buffer.size() <= kMaximumRequest) {
        const ssize_t got = ::recv(connection->socket, chunk, sizeof chunk, 0);
        if (got <= 0) {
            // End of input, silence past the time-out, or an error: no reply.
            complete(connection, std::nullopt);
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(got))) break;
    }
    handle(std::move(connection), std::move(buffer));
}

void DesktopAutomationHost::handle(std::shared_ptr<Connection> connection, std::string buffer) {
    const std::string& version = connection->apiVersion;
    const Json denied = errorReply(version, std::nullopt, "ACCESS_DENIED");
    if (buffer.size() > kMaximumRequest || buffer.back() != '\n') return complete(connection, denied);
    auto parsed = json::parse(buffer);
    if (!parsed || !parsed->is_object()) return complete(connection, denied);
    Json& request = *parsed;
    for (const auto& [key, value] : request.items()) {
        if (std::find(std::begin(kRequestKeys), std::end(kRequestKeys), key) == std::end(kRequestKeys)) {
            return complete(connection, denied);
        }
    }
    auto token = json::string(request, "token");
    if (!token || !constantTimeEqual(*token, connection->session->token)) return complete(connection, denied);
    if (!connection->session->isActive()) return complete(connection, denied);
    connection->requestId = json::string(request, "requestId").value_or("");
    if (json::string(request, "apiVersion") != version) {
        return complete(connection, errorReply(version, connection->requestId, "API_VERSION_UNSUPPORTED"));
    }
    request.erase("token");

    dispatch::global(dispatch::QoS::Utility).asyncAfter(connection->timing.pageSeconds, [connection] {
        complete(connection, errorReply(connection->apiVersion, connection->requestId, "OUTCOME_UNCONFIRMED"));
    });
    dispatch::main().async([connection, request = std::move(request)]() mutable {
        auto host = connection->host.lock();  // main thread: may hold it
        if (!host) {
            complete(connection, errorReply(connection->apiVersion, connection->requestId, "APP_NOT_READY"));
            return;
        }
        host->dispatchToPage(connection, std::move(request));
    });
}

void DesktopAutomationHost::dispatchToPage(const std::shared_ptr<Connection>& connection, Json request) {
    if (webView_.expired() || !connection->session->isActive() || !isBundledPage()) {
        complete(connection, errorReply(connection->apiVersion, connection->requestId, "APP_NOT_READY"));
        return;
    }
    Json arguments = {{"request", std::move(request)},
                      {"version", connection->apiVersion},
                      {"sessionId", connection->session->id}};
    callPage(kDispatchScript, std::move(arguments), [connection](Result<std::string> answer) {
        if (!connection->session->isActive()) {
            complete(connection, errorReply(connection->apiVersion, connection->requestId, "OUTCOME_UNCONFIRMED",
                                            "ACCESS_REVOKED"));
            return;
        }
        if (answer) {
            if (auto value = json::parse(*answer); value && value->is_object()) {
                complete(connection, std::move(*value));
                return;
            }
        }
        // A failed call, or a value that is not an object (an array too).
        complete(connection, errorReply(connection->apiVersion, connection->requestId, "OUTCOME_UNCONFIRMED"));
    });
}

void DesktopAutomationHost::complete(const std::shared_ptr<Connection>& connection, std::optional<Json> reply) {
    {
        std::lock_guard<std::mutex> guard(connection->mutex);
        if (connection->completed) return;  // the other of answer and time-out came first
        connection->completed = true;
    }
    auto finish = [connection] {
        ::close(connection->socket);
        std::lock_guard<std::mutex> guard(connection->session->lock);
        --connection->session->clients;
    };
    std::optional<std::string> line;
    if (reply && !connection->host.expired()) {
        line = replyLine(*reply, connection->apiVersion);
        if (line) line->push_back('\n');
    }
    // A reply that fits the socket's buffer goes at once, without blocking
    // this thread (which may be the main thread); the rest, and any wait for
    // a slow reader, is left to a utility queue.
    std::size_t sent = 0;
    if (line) {
        while (sent < line->size()) {
            const ssize_t written =
                ::send(connection->socket, line->data() + sent, line->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written > 0) {
                sent += static_cast<std::size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                sent = line->size();  // the reader is gone: nothing more to write
            }
        }
    }
    if (!line || sent == line->size()) {
        finish();
        return;
    }
    dispatch::global(dispatch::QoS::Utility).async([connection, rest = line->substr(sent), finish] {
        writeAll(connection->socket, rest);
        finish();
    });
}

std::optional<std::string> DesktopAutomationHost::replyLine(const Json& reply, const std::string& apiVersion) {
    json::WriteOptions sorted;
    sorted.sortKeys = true;
    sorted.ecmascriptNumbers = true;
    auto line = json::write(reply, sorted);
    if (!line) return std::nullopt;
    if (line->size() <= kMaximumResponse) return line;
    Json requestId = nullptr;
    if (reply.is_object()) {
        if (auto found = reply.find("requestId"); found != reply.end()) requestId = *found;
    }
    Json substitute = {{"ok", false},
                       {"apiVersion", apiVersion},
                       {"requestId", std::move(requestId)},
                       {"error", {{"code", "RESPONSE_TOO_LARGE"}}}};
    json::WriteOptions plain;
    plain.ecmascriptNumbers = true;
    return json::write(substitute, plain).value_or("");
}

}  // namespace velmora
