// An HTTPS server on 127.0.0.1 (a free port) for tests, with a certificate
// authority made at test time (TestCertificates). Add routes to `server()`,
// then `start()`; the destructor stops it.
//
// A route that must hang (a reply that never comes, a body that never ends)
// waits with `waitUntilStopping`, so stopping the server never waits for it.
//
//     HttpsFixtureServer https;
//     https.server().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
//     https.start();
//     auto client = platform::makeLinuxHttpClient({.caFile = https.caFile()});
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace velmora::testing {

class HttpsFixtureServer {
public:
    // The certificate names 127.0.0.1, localhost and `hostNames`.
    explicit HttpsFixtureServer(const std::vector<std::string>& hostNames = {});
    ~HttpsFixtureServer();
    HttpsFixtureServer(const HttpsFixtureServer&) = delete;
    HttpsFixtureServer& operator=(const HttpsFixtureServer&) = delete;

    httplib::SSLServer& server() { return *server_; }
    // Binds and serves; routes are added before.
    void start();
    // Stops serving (also done by the destructor).
    void stop();

    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& caFile() const { return certificates_.caFile; }
    const TestCertificates& certificates() const { return certificates_; }

    // For hanging routes: waits until the server stops or `limit` passes;
    // true when it stops.
    bool waitUntilStopping(std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool stopping() const { return stopping_.load(); }

private:
    TempDir folder_;
    TestCertificates certificates_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable stoppingChanged_;
};

// A local TCP port that nothing listens on (bound, then closed).
int closedLocalPort();

}  // namespace velmora::testing
