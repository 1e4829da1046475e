// A tiny HTTP proxy on 127.0.0.1 that records every request it is given.
//
// A plain request ("GET http://name:port/path HTTP/1.1") goes on to
// 127.0.0.1 at the port of its URL, whatever the name, one request per
// connection; the reply comes back unchanged. A tunnel (CONNECT) is recorded
// and refused (403). Asked to (`requireSignIn`), it answers every request,
// tunnels included, 407 with a "Basic" challenge instead, as a proxy that
// wants a user name and password does, whatever credentials come.
// Connections are served on threads of their own; the destructor ends them
// all at once.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class CountingProxy {
public:
    struct Request {
        std::string method;
        std::string target;  // the request line's: a URL, or "host:port" for CONNECT
        bool upgrade = false;  // it asked for another protocol (a WebSocket)
    };

    CountingProxy();
    ~CountingProxy();
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    int port() const { return port_; }
    std::vector<Request> requests() const;
    bool forwarded(const std::string& target) const;
    void requireSignIn(bool required) { signIn_ = required; }

private:
    void acceptLoop();
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> signIn_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
    std::set<int> open_;
};

}  // namespace velmora::testing
