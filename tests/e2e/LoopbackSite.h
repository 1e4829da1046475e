// A website on 127.0.0.1 (a free port) for the agent browser's pages: add
// routes (and handlers, options) to `server`, then `start()` serves them on a
// thread of its own until `stop()` or the destructor. Routes that need the
// site's address are added between `bind()` and `start()`.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "AppHarness.h"

namespace velmora::e2e {

class LoopbackSite {
public:
    LoopbackSite() = default;
    ~LoopbackSite() { stop(); }
    LoopbackSite(const LoopbackSite&) = delete;
    LoopbackSite& operator=(const LoopbackSite&) = delete;

    // Takes a free port (once); false when none could be bound.
    bool bind() {
        if (port_ <= 0) port_ = server.bind_to_any_port("127.0.0.1");
        return port_ > 0;
    }
    // Binds unless bound, and serves; false when no port could be bound or
    // the server did not start serving.
    bool start() {
        if (!bind()) return false;
        // The socket listens from here on; connections wait for the accept loop.
        serving_ = std::thread([this] { server.listen_after_bind(); });
        // Until the accept loop runs, httplib's stop() does not reach it: a
        // site stopped that early would never end its thread.
        const auto until = std::chrono::steady_clock::now() + hangGuardLeft();
        while (!server.is_running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return server.is_running();
    }
    void stop() {
        if (!serving_.joinable()) return;
        server.stop();
        serving_.join();
    }

    int port() const { return port_; }
    // `path` on the site, named by its address or by another name of
    // loopback ("localhost": another site to the browser) or by a name the
    // browser reaches through a proxy.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }

    httplib::Server server;

private:
    std::thread serving_;
    int port_ = 0;
};

}  // namespace velmora::e2e
