/*
 * Runs a small recording HTTP relay on threads: one accepts clients, and each client gets its own
 * thread, which reads one request head, notes it, and then refuses it or passes it on and copies
 * the reply back. The request list, the connection threads and the set of open sockets are shared
 * under one mutex, while the stop and sign-in flags are atomic. Ending it relies on an order: stop
 * accepting, shut down the open sockets, then join their threads.
 */
#include "support/CountingProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/Unicode.h"

namespace velmora::testing {
namespace {

// Checked before each read, so a head can pass this by up to one buffer; one that reaches it with
// no blank line gets no answer, just a close.
constexpr std::size_t kMaxHead = 64 * 1024;

// A receive or send that waits longer than this fails, which ends the loop that made it.
void setTimeout(int fd, int seconds) {
    timeval bound{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed
        // peer an error here, not a SIGPIPE that would end the test process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Returns a descriptor the caller must close, or -1.
int connectLocal(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connecting, because on Linux the send timeout bounds the connect too.
    setTimeout(fd, 10);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CountingProxy::CountingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left 0, so bind picks a free one and getsockname reads it back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "The counting proxy cannot listen on 127.0.0.1: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

CountingProxy::~CountingProxy() {
    stopping_ = true;
    // Once the acceptor has ended, no connection can be added behind the swap below.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // Wakes threads blocked on these sockets, so the joins need not wait for a timeout.
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
        connections.swap(connections_);
    }
    // Joined without the mutex: each thread takes it once more before it ends.
    for (std::thread& connection : connections) connection.join();
    if (listener_ >= 0) ::close(listener_);
}

std::vector<CountingProxy::Request> CountingProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Compares the whole recorded target, so a plain request is looked up by its full URL, not its
// path.
bool CountingProxy::forwarded(const std::string& target) const {
    std::lock_guard lock(mutex_);
    for (const Request& request : requests_) {
        if (request.method != "CONNECT" && request.target == target) return true;
    }
    return false;
}

void CountingProxy::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // Waits at most 100 ms at a time, so a stop is noticed soon even when no client comes.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        setTimeout(client, 10);
        std::lock_guard lock(mutex_);
        // Registered before its thread starts, so the destructor can always find the socket.
        open_.insert(client);
        connections_.emplace_back([this, client] { serve(client); });
    }
}

void CountingProxy::serve(int client) {
    std::string head;
    char buffer[16 * 1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    const auto lineEnd = head.find("\r\n");
    const auto headEnd = head.find("\r\n\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto secondSpace = line.find(' ', firstSpace == std::string::npos ? 0 : firstSpace + 1);
    int upstream = -1;
    if (headEnd != std::string::npos && firstSpace != std::string::npos && secondSpace != std::string::npos) {
        Request request;
        request.method = line.substr(0, firstSpace);
        request.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        // Header names ignore case, and the leading line break matches only at the start of a
        // header line.
        request.upgrade = unicode::toLowerAscii(head.substr(0, headEnd)).find("\r\nupgrade:") != std::string::npos;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // "http://name:port/path": on to 127.0.0.1:port, as "/path".
        const auto authority = request.target.rfind("http://", 0) == 0 ? 7 : std::string::npos;
        const auto slash = authority == std::string::npos ? authority : request.target.find('/', authority);
        const auto colon = slash == std::string::npos ? slash : request.target.rfind(':', slash);
        if (signIn_) {
            // Content-Length must match the body: 7 + 13 + 8 + 2 = 30.
            sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Proxy-Authenticate: Basic realm=\"counting proxy\"\r\n"
                            "Content-Type: text/html\r\nContent-Length: 30\r\nConnection: close\r\n\r\n"
                            "<title>Proxy sign-in</title>no");
        } else if (request.method == "CONNECT" || colon == std::string::npos || colon < authority) {
            sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if ((upstream = connectLocal(std::atoi(request.target.substr(colon + 1, slash - colon - 1).c_str()))) >=
                   0) {
            std::string forward = request.method + " " + request.target.substr(slash) + line.substr(secondSpace) +
                                  head.substr(lineEnd);
            // Adding the socket and testing the stop flag under one lock leaves no gap: either the
            // destructor finds the socket, or this thread sees the flag.
            std::lock_guard lock(mutex_);
            open_.insert(upstream);
            // After a shutdown the receive below ends at once, and the common end closes the
            // socket.
            if (stopping_ || !sendAll(upstream, forward)) ::shutdown(upstream, SHUT_RDWR);
        } else {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }
    // The reply, until the server ends it (it answers one request per
    // connection).
    while (upstream >= 0 && !stopping_) {
        const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
        if (got <= 0 || !sendAll(client, std::string_view(buffer, static_cast<std::size_t>(got)))) break;
    }
    // Removal and close share one lock, so the destructor never shuts down a number that was
    // closed and reused.
    std::lock_guard lock(mutex_);
    for (const int fd : {client, upstream}) {
        if (fd < 0) continue;
        open_.erase(fd);
        ::close(fd);
    }
}

}  // namespace velmora::testing
