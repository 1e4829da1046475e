// The external agent interface in the real application: an outside agent's
// request through the gateway stand-in reaches the page's dispatcher and
// comes back; the settings page reaches the management channel, a frame
// posting to it directly is turned away; quitting leaves no gateway behind.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstring>
#include <string>

#include "E2EFixture.h"

namespace velmora::e2e {
namespace {

using AgentInterfaceEndToEnd = AppTest;

// Sends `line` and reads the answer until the peer closes; each read waits
// at most `bound` (what is left of the test's hang guard).
std::optional<std::string> socketRoundTrip(const std::filesystem::path& path, const std::string& line,
                                           std::chrono::milliseconds bound) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // At least 1 ms: a zero time-out would make the reads wait for ever.
    const long ms = std::max<long>(1, static_cast<long>(bound.count()));
    timeval timeout{ms / 1000, static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string reply;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    return reply;
}

// The gateway's connection file, wherever the application keeps its support
// folder under the test's home.
std::optional<std::filesystem::path> findConnectionFile(const std::filesystem::path& home) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(home / "data", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename() == "connection.json" && it->path().parent_path().filename() == "agent-interface") {
            return it->path();
        }
    }
    return std::nullopt;
}

TEST_F(AgentInterfaceEndToEnd, RequestsReachThePageAndTheChannelAnswersOnlyTheMainFrame) {
    // Switched on, as after an earlier consent.
    testing::TempDir shortTemporary("/tmp");
    environment_["TMPDIR"] = shortTemporary.path().string();
    const std::filesystem::path defaults = home() / "config" / "app.velmora.desktop" / "defaults.json";
    std::filesystem::create_directories(defaults.parent_path());
    std::ofstream(defaults) << R"({"VelmoraAgentOperationsEnabled":true,"VelmoraLanguage":"en"})";
    std::filesystem::permissions(defaults, std::filesystem::perms(0600));  // the store reads owner-only files

    start({
        {"index.html", page(R"JS(
window.Velmora = {
  AgentOperations: {
    dispatch: async (request, options) => ({ ok: true, operation: request.operation, session: options.nativeSession,
                                             sawToken: 'token' in request }),
    revokeNativeSession: () => {},
  },
};
run(async () => {
  const out = {};
  const agent = window.velmoraExternalAgent;
  out.frozen = Object.isFrozen(agent);
  out.replaced = (() => { try { window.velmoraExternalAgent = null; } catch (e) {} return window.velmoraExternalAgent === agent; })();
  out.status = await agent.status();
  out.invalid = await agent.setEnabled(1);
  out.validity = await window.velmoraAgentAuthority('not-a-session', undefined);
  out.frameReply = await new Promise((resolve) => {
    window.addEventListener('message', (event) => { if (event.data && event.data.frame) resolve(event.data.reply); });
    progress({ waitingFor: "the frame's authority reply" });
    frame({ src: 'frame.html' });
  });
  await report(out);
});
)JS")},
        {"frame.html", R"(<!doctype html><meta charset=utf-8><script>
window.webkit.messageHandlers.velmoraAgentAuthorityNative.postMessage({ action: 'status' })
  .then((reply) => parent.postMessage({ frame: true, reply }, '*'),
        (error) => parent.postMessage({ frame: true, reply: 'rejected: ' + error }, '*'));
</script>)"},
    });
    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["frozen"], true);
    EXPECT_EQ(report["replaced"], true);
    EXPECT_EQ(report["status"]["ok"], true) << report.dump();
    EXPECT_EQ(report["status"]["enabled"], true) << report.dump();
    EXPECT_EQ(report["status"]["clients"].size(), 9u);
    EXPECT_EQ(report["invalid"], (Json{{"ok", false}, {"error", {{"code", "INVALID_INPUT"}}}}));
    EXPECT_EQ(report["validity"], (Json{{"valid", false}}));
    EXPECT_EQ(report["frameReply"], (Json{{"valid", false}}));

    // An outside agent, through the gateway.
    std::optional<std::filesystem::path> connectionFile;
    ASSERT_TRUE(eventually([&] { return (connectionFile = findConnectionFile(home())).has_value(); },
                           left()));
    const Json connection = json::parse(readFile(*connectionFile)).value_or(Json());
    const std::string socketPath = connection.value("socketPath", "");
    const int gatewayPid = connection.value("pid", 0);
    const std::string version =
        json::parse(readFile(bundle() / "Resources" / "agent-interface" / "interface-version.json")).value()["apiVersion"];
    const auto reply =
        socketRoundTrip(socketPath, Json{{"apiVersion", version}, {"operation", "notes.list"}}.dump() + "\n", left());
    ASSERT_TRUE(reply);
    const Json answer = json::parse(reply->substr(0, reply->find('\n'))).value_or(Json());
    EXPECT_EQ(answer["ok"], true) << *reply;
    EXPECT_EQ(answer["operation"], "notes.list");
    EXPECT_EQ(answer["sawToken"], false);
    EXPECT_EQ(answer["session"].get<std::string>().size(), 36u);

    // The command-line tool was linked into the test's home.
    EXPECT_EQ(std::filesystem::read_symlink(home() / ".local" / "bin" / "velmora"),
              bundle() / "Resources" / "app" / "bin" / "velmora");

    EXPECT_TRUE(quitApp());
    EXPECT_TRUE(eventually([&] { return ::kill(gatewayPid, 0) != 0; }, left()))
        << "the gateway outlived the application";
    EXPECT_FALSE(std::filesystem::exists(*connectionFile));
}

}  // namespace
}  // namespace velmora::e2e
