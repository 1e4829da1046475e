// The floor of benchmarks against the stand-in sidecar: a bare client that
// sends a prepared request line over a new connection and reads to the line
// feed, as cheaply as the socket allows; the built bundle whose stand-in they
// start (BuiltBundle.h); and a bare supervisor that runs it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "BuiltBundle.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/Uuid.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"

namespace velmora::bench {

// A supervisor of the stand-in sidecar made in `support`, started and ready
// within `readySeconds`; `beforeStart` (an event receiver, say) runs on it
// before it starts. nullptr, said on stderr, when it cannot be made or does
// not become ready.
inline std::shared_ptr<DesktopAgentSidecarSupervisor> startedSupervisor(
    const std::filesystem::path& support, double readySeconds = 5,
    const std::function<void(DesktopAgentSidecarSupervisor&)>& beforeStart = {}) {
    auto made = DesktopAgentSidecarSupervisor::create(support);
    if (!made) {
        std::fprintf(stderr, "supervisor: %s\n", made.error().message.c_str());
        return nullptr;
    }
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor = *made;
    if (beforeStart) beforeStart(*supervisor);
    if (!supervisor->start() || !supervisor->waitUntilReady(readySeconds)) {
        std::fprintf(stderr, "the sidecar did not start\n");
        return nullptr;
    }
    return supervisor;
}

// The sidecar's token, read back from its environment (same user). Only the
// benchmarks do this, so that the floor sends requests the sidecar accepts.
// Empty when the process has gone, even while it is being read (where a
// stream would throw).
inline std::string sidecarToken(int pid) {
    auto read = files::readBounded("/proc/" + std::to_string(pid) + "/environ", std::size_t{1} << 20);
    if (!read) return {};
    const std::string& all = *read;
    const std::string key = "VELMORA_DESKTOP_IPC_TOKEN=";
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        if (all.compare(at, key.size(), key) == 0) return all.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

// One connection, the prepared line out, read to the line feed; the reply
// line (without its line feed) goes to `reply` when given.
inline bool bareRequest(const std::string& socketPath, const std::string& line, std::string* reply = nullptr) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    if (reply) reply->clear();
    if (ok) {
        char buf[16384];
        ok = false;
        while (true) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            const char* end = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
            if (reply) reply->append(buf, end ? static_cast<std::size_t>(end - buf) : static_cast<std::size_t>(n));
            if (end) {
                ok = true;
                break;
            }
        }
    }
    ::close(fd);
    return ok;
}

// A bare client of the sidecar a supervisor runs: its socket, token and
// generation read once, request lines prepared before they are timed.
class BareSidecar {
public:
    explicit BareSidecar(const DesktopAgentSidecarSupervisor& supervisor)
        : socketPath_(supervisor.socketURL().string()),
          token_(sidecarToken(supervisor.processIdentifier().value_or(-1))),
          generation_(supervisor.generation()) {}

    // The line of one request, as the supervisor would send it.
    std::string line(const std::string& action, Json payload, const std::string& id = uuid::make()) const {
        return Json{{"id", id}, {"token", token_}, {"generation", generation_}, {"action", action},
                    {"payload", std::move(payload)}}
                   .dump() +
               "\n";
    }

    // One connection, `line` out, read to the line feed; the reply line goes
    // to `reply` when given.
    bool request(const std::string& line, std::string* reply = nullptr) const {
        return bareRequest(socketPath_, line, reply);
    }

private:
    std::string socketPath_;
    std::string token_;
    std::int64_t generation_;
};

}  // namespace velmora::bench
