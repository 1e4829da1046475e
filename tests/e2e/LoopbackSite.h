// A website on 127.0.0.1 (a free port) for the agent browser's pages: add
// routes to `server`, then `start()` serves them on a thread of its own until
// `stop()` or the destructor.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace velmora::e2e {

class LoopbackSite {
public:
    LoopbackSite() = default;
    ~LoopbackSite() { stop(); }
    LoopbackSite(const LoopbackSite&) = delete;
    LoopbackSite& operator=(const LoopbackSite&) = delete;

    // False when no port could be bound.
    bool start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
        serving_ = std::thread([this] { server.listen_after_bind(); });
        return true;
    }
    void stop() {
        if (!serving_.joinable()) return;
        server.stop();
        serving_.join();
    }

    int port() const { return port_; }
    // `path` on the site, named by its address or by another name of
    // loopback ("localhost": another site to the browser).
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }

    httplib::Server server;

private:
    std::thread serving_;
    int port_ = 0;
};

}  // namespace velmora::e2e
