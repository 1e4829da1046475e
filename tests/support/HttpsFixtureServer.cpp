#include "support/HttpsFixtureServer.h"
#include "support/WaitBound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velmora::testing {

HttpsFixtureServer::HttpsFixtureServer(const std::vector<std::string>& hostNames)
    : certificates_(TestCertificates::make(folder_.path(), hostNames)),
      server_(std::make_unique<httplib::SSLServer>(certificates_.certFile.c_str(), certificates_.keyFile.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("the HTTPS fixture server could not load its certificate");
    // Replies go out at once (headers and body are separate writes).
    server_->set_tcp_nodelay(true);
}

HttpsFixtureServer::~HttpsFixtureServer() { stop(); }

void HttpsFixtureServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the HTTPS fixture server could not bind");
    // The socket listens from here on; connections wait for the accept loop.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Until the accept loop runs, httplib's stop() does not reach it: a server
    // stopped that early would never end its thread.
    const auto until = std::chrono::steady_clock::now() + kWaitBound;
    while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_->is_running()) throw std::runtime_error("the HTTPS fixture server did not start");
}

void HttpsFixtureServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stoppingChanged_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

bool HttpsFixtureServer::waitUntilStopping(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return stoppingChanged_.wait_for(lock, limit, [this] { return stopping_.load(); });
}

int closedLocalPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace velmora::testing
