/*
 * Starts a child server process, finds out which port it listens on and ends it again. The
 * constructor passes the child paths inside `folder_`, then polls the ready file there until it
 * holds a port; the address, the scenario and the journal reader all build on that port and
 * folder. Nothing but files passes between the two processes, so the journal can be read while the
 * server runs.
 */
#include "support/McpFixtureServer.h"
#include "support/WaitBound.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

namespace fs = std::filesystem;

// `folder_` is declared before `certificates_`, so the folder exists when the certificate files
// are made in it.
McpFixtureServer::McpFixtureServer() : certificates_(TestCertificates::make(folder_.path(), {kHostName})) {
    const fs::path ready = folder_.path() / "ready.json";
    ChildProcess::Options options;
    options.executable = VELMORA_TEST_SUPPORT_NODE;
    options.arguments = {VELMORA_TEST_SUPPORT_MCP_SERVER,
                         "--cert",  certificates_.certFile.string(),
                         "--key",   certificates_.keyFile.string(),
                         "--ready", ready.string(),
                         "--journal", (folder_.path() / "journal.jsonl").string()};
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    auto launched = ChildProcess::launch(options, nullptr);
    if (!launched) throw std::runtime_error("the MCP fixture server could not start: " + launched.error().message());
    process_ = std::move(*launched);
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    // The child's exit ends the wait early instead of using up the whole bound.
    while (std::chrono::steady_clock::now() < deadline && process_->isRunning()) {
        std::ifstream in(ready);
        std::stringstream text;
        text << in.rdbuf();
        // A file that is missing or half written yields no port, so the next round opens and reads
        // it afresh.
        if (auto value = json::parse(text.str())) {
            port_ = static_cast<int>(json::integer(*value, "port").value_or(0));
            if (port_ > 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A constructor that throws gets no destructor call, so the child is killed here.
    process_->kill();
    throw std::runtime_error("the MCP fixture server did not start listening");
}

McpFixtureServer::~McpFixtureServer() {
    if (!process_) return;
    process_->terminate();
    if (!process_->waitUntilExit(5)) {
        process_->kill();
        process_->waitUntilExit(5);
    }
}

std::string McpFixtureServer::url() const { return "https://" + std::string(kHostName) + ":" + std::to_string(port_) + "/mcp"; }

Json McpFixtureServer::scenario() const {
    return Json{{"hosts", Json{{kHostName, "127.0.0.1"}}}, {"caFile", caFile().string()}};
}

std::vector<Json> McpFixtureServer::journal() const {
    std::vector<Json> entries;
    std::ifstream in(folder_.path() / "journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // A line that does not parse, such as one still being written, is skipped.
        if (auto value = json::parse(line)) entries.push_back(std::move(*value));
    }
    return entries;
}

int McpFixtureServer::processIdentifier() const { return process_ ? process_->processIdentifier() : 0; }

}  // namespace velmora::testing
