// Replies of the sidecar, which is a separate process and so untrusted: the
// fuzz input is what a fake sidecar writes back on the real unix socket to a
// supervisor request. Every "@ID@" in the input becomes the id of the request
// being answered, so that replies get past the id check.
//
// Input: byte 0 picks the request (and the reply bound), byte 1 the size of
// the chunks the reply is written in; the rest is the reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

struct Harness {
    testing::TempDir root{"/tmp"};
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor;
    int listener = -1;
};

Harness& harness() {
    static Harness* h = [] {
        auto* made = new Harness;
        auto created = DesktopAgentSidecarSupervisor::create(made->root.path());
        if (!created) std::abort();
        made->supervisor = *created;
        // Events go through the JSON writer, as the host's receiver does.
        made->supervisor->setOnEvent([](const Json& e) { (void)json::write(e); });
        const auto socketPath = made->supervisor->socketURL();
        if (!files::ensurePrivateDirectory(socketPath.parent_path())) std::abort();
        made->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        if (::bind(made->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        if (::listen(made->listener, 4) != 0) std::abort();
        return made;
    }();
    return *h;
}

// The value of "id" in a request line; empty when it has none.
std::string requestIdOf(std::string_view line) {
    auto request = json::parse(line.substr(0, line.find('\n')));
    return request ? json::string(*request, "id").value_or("") : "";
}

void serve(int listener, std::string reply, std::size_t chunk) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string id = requestIdOf(line);
    for (std::size_t at = reply.find("@ID@"); at != std::string::npos; at = reply.find("@ID@", at + id.size())) {
        reply.replace(at, 4, id);
    }
    for (std::size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(fd, reply.data() + sent, std::min(chunk, reply.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Harness& h = harness();
    const uint8_t pick = data[0];
    const std::size_t chunk = 1 + data[1] * 64;
    std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t bound = (pick & 0x80) ? 256 : DesktopSidecarIpc::defaultMaxResponseBytes;

    std::thread server(serve, h.listener, std::move(reply), chunk);
    switch (pick % 4) {
    case 0: {
        auto r = h.supervisor->request("health", Json::object(), 2.0, std::nullopt, bound);
        if (r) (void)json::write(*r);
        break;
    }
    case 1: {
        auto r = h.supervisor->request("runtime.descriptor", Json::object(), 2.0, std::nullopt, bound);
        if (r) (void)json::write(*r);
        break;
    }
    case 2: {
        auto r = h.supervisor->reconcileIdleRuns();
        if (r) (void)json::write(*r);
        break;
    }
    default: {
        auto r = h.supervisor->request("run.start", Json{{"runId", "r"}}, 2.0, std::nullopt, bound);
        if (!r) (void)json::write(Json{{"code", r.error().code}, {"message", r.error().message}});
        break;
    }
    }
    server.join();
    return 0;
}
