// The floor of benchmarks against the stand-in sidecar: a bare client that
// sends a prepared request line over a new connection and reads to the line
// feed, as cheaply as the socket allows.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora::bench {

// The sidecar's token, read back from its environment (same user). Only the
// benchmarks do this, so that the floor sends requests the sidecar accepts.
inline std::string sidecarToken(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// One connection, the prepared line out, read to the line feed.
inline bool bareRequest(const std::string& socketPath, const std::string& line) {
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
    if (ok) {
        char buf[16384];
        ok = false;
        while (true) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) {
                ok = true;
                break;
            }
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace velmora::bench
