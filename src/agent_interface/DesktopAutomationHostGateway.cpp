// The gateway process: its launch, configuration line, ready signal and end.
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "agent_interface/DesktopAutomationHost.h"
#include "base/ChildPipe.h"
#include "base/Dispatch.h"
#include "base/Unicode.h"

namespace velmora {

namespace fs = std::filesystem;

// Launches the Node gateway as a child process, hands it its settings as one JSON line on standard
// input and listens on its standard output for word that it is up. startGateway takes the port
// from loopbackPort, and keeps the process and the write end of its input in members, which
// endGateway later empties. The exit callback and the output reader run apart from the host, so
// they carry a weak reference and the session id; on the main queue they act only if that session
// is still current.
std::optional<int> DesktopAutomationHost::loopbackPort() const {
    // Zero is a valid result here, while nullopt means a malformed port setting; the caller must
    // keep the two apart.
    if (variable("VELMORA_AGENT_ENABLE_LOOPBACK_HTTP") != "1") return 0;
    const std::string text = variable("VELMORA_AGENT_HTTP_PORT").value_or(std::string(kDefaultLoopbackPort));
    // An optional sign, then digits only.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long port = 0;
    // from_chars takes a minus but no plus, so "+8080" is read from its second character. "-5"
    // parses and then falls to the range check, as "70000" does. The digit check above has ruled
    // out empty text, so front() is valid.
    const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

DesktopAutomationHost::Outcome DesktopAutomationHost::startGateway(const fs::path& nativeSocket,
                                                                   const fs::path& directory, const std::string& token,
                                                                   const std::shared_ptr<Session>& current) {
    if (!env_.resourceFolder) return posixError(ENOENT);
    const auto port = loopbackPort();
    if (!port) return posixError(EINVAL);

    // The session token travels in this line over the pipe; the arguments and environment set
    // below do not contain it.
    Json configuration = {{"directory", supportURL_.string()},
                          {"nativeSocket", nativeSocket.string()},
                          {"socketPath", (directory / "api.sock").string()},
                          {"mcpSocketPath", (directory / "agent.sock").string()},
                          {"sessionToken", token},
                          {"appVersion", env_.info.string("CFBundleShortVersionString").value_or("0")},
                          {"pid", static_cast<std::int64_t>(::getpid())},
                          {"port", *port}};

    int error = 0;
    auto input = child_pipe::make(&error);
    if (!input) return posixError(error);
    auto output = child_pipe::make(&error);
    if (!output) return posixError(error);

    ChildProcess::Options options;
    options.executable = *env_.resourceFolder / "runtime" / "node";
    options.arguments = {(*env_.resourceFolder / "agent-interface" / "http-gateway.cjs").string()};
    options.environment = {{"HOME", env_.homeFolder.string()},
                           {"PATH", "/usr/bin:/bin"},
                           {"TMPDIR", temporaryFolder().string()}};
    options.descriptors = {{0, input->readEnd.get()}, {1, output->writeEnd.get()}};
    // Its own helpers end with it.
    options.newProcessGroup = true;
    options.endGroupWithChild = true;

    const std::string sessionId = current->id;
    std::weak_ptr<DesktopAutomationHost> weakHost = weak_from_this();
    auto launched = ChildProcess::launch(options, [weakHost, sessionId](const std::shared_ptr<ChildProcess>&) {
        dispatch::main().async([weakHost, sessionId] {
            auto host = weakHost.lock();
            // A late exit of an earlier session's gateway finds another id, or no session, and
            // must not stop the current one.
            if (host && host->session_ && host->session_->id == sessionId) host->stop();
        });
    });
    // The child has its own copies by now. Were the parent to keep the output's write end, the
    // reader below would never see end of file.
    input->readEnd.reset();
    output->writeEnd.reset();
    if (!launched) return posixError(launched.error().value());

    // The ready signal; the reader ends when the gateway's output does.
    dispatch::global(dispatch::QoS::Utility)
        .async([reader = std::make_shared<files::UniqueFd>(std::move(output->readEnd)), weakHost, sessionId] {
            for (;;) {
                char chunk[4096];
                const ssize_t got = ::read(reader->get(), chunk, sizeof chunk);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return;
                const std::string_view text(chunk, static_cast<std::size_t>(got));
                // Reading goes on after the signal, so later output cannot fill the pipe and block
                // the gateway. Each chunk with the word reports again.
                if (unicode::isValidUtf8(text) && text.find("ready") != std::string_view::npos) {
                    dispatch::main().async([weakHost, sessionId] {
                        auto host = weakHost.lock();
                        if (host && host->session_ && host->session_->id == sessionId) host->stateChanged();
                    });
                }
            }
        });

    // Stored before the write below, so that after a failed write endGateway still finds the
    // process to end.
    gatewayProcess_ = std::move(launched.value());
    gatewayInput_ = std::move(input->writeEnd);

    auto line = json::write(configuration);
    if (!line) return Failure<InterfaceError>{{std::string(kSerializationDomain), EINVAL}};
    line->push_back('\n');
    if (const int failed = child_pipe::writeAll(gatewayInput_.get(), *line, env_.timing.writeSeconds); failed != 0) {
        return posixError(failed);
    }
    return {};
}

void DesktopAutomationHost::endGateway() {
    // Members are emptied first, so a second call finds nothing to do.
    auto process = std::move(gatewayProcess_);
    gatewayProcess_.reset();
    // Closing the pipe gives the gateway end of input even before the signal.
    gatewayInput_.reset();
    if (!process || !process->isRunning()) return;
    process->terminate();
    // One that ignores SIGTERM is killed after the grace period, and reaped.
    dispatch::global(dispatch::QoS::Utility).async([process, grace = env_.timing.killGraceSeconds] {
        if (!process->waitUntilExit(grace)) process->kill();
    });
}

}  // namespace velmora
