// The MCP server of the tests (tests/support/mcp-fixture-server.cjs) run by
// the system node over HTTPS on 127.0.0.1, with a certificate authority made
// at test time. Its certificate names "mcp.example.com"; the stand-in
// sidecar reaches it under that name through the scenario member `scenario()`
// (the name mapped onto 127.0.0.1, the authority trusted).
//
// The constructor waits (10 s at most) until the server listens; the
// destructor ends it. The server also ends with this process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/ChildProcess.h"
#include "base/Json.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace velmora::testing {

class McpFixtureServer {
public:
    static constexpr const char* kHostName = "mcp.example.com";

    // Throws std::runtime_error when the server does not start.
    McpFixtureServer();
    ~McpFixtureServer();
    McpFixtureServer(const McpFixtureServer&) = delete;
    McpFixtureServer& operator=(const McpFixtureServer&) = delete;

    int port() const { return port_; }
    // "https://mcp.example.com:<port>/mcp": an address the store accepts.
    std::string url() const;
    const std::filesystem::path& caFile() const { return certificates_.caFile; }
    // The stand-in's "mcp" scenario member for this server.
    Json scenario() const;
    // The messages the server received, oldest first (see the script).
    std::vector<Json> journal() const;
    // The child's process id (no process may be left after a test).
    int processIdentifier() const;

private:
    TempDir folder_;
    TestCertificates certificates_;
    std::shared_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace velmora::testing
