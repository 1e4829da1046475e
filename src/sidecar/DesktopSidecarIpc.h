// The wire side of a sidecar request: one unix-socket connection, one JSON
// line out, one JSON line back.
//
// Contract
// - Every function here is stateless and safe to call from any number of
//   threads at once; each exchange opens, uses and closes its own socket.
// - `exchange` blocks the calling thread. The time-out bounds each single send
//   and each single receive, not the exchange as a whole.
// - Nothing here throws; failures come back as DesktopBridgeError values with
//   the IPC codes below and their fixed English messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

class DesktopSidecarIpc {
public:
    // A request line (without its line feed) may hold at most this many bytes.
    static constexpr std::size_t maxRequestBytes = 1048576;
    // Default bound on the bytes received for one reply.
    static constexpr std::size_t defaultMaxResponseBytes = 2097152;
    // A socket address holds at most this many bytes of path, NUL included.
    static constexpr std::size_t maxSocketAddressBytes = 104;
    static constexpr std::size_t readChunkBytes = 16384;

    // Connects to `socketPath`, writes `line` (which already ends with its
    // line feed) and returns the bytes of the reply before its first line
    // feed. Errors: IPC_UNAVAILABLE, IPC_PATH_LIMIT, IPC_WRITE_FAILED,
    // IPC_TIMEOUT, IPC_READ_FAILED, IPC_RESPONSE_LIMIT.
    static Result<std::string> exchange(const std::string& socketPath, std::string_view line, double timeoutSeconds,
                                        std::size_t maxResponseBytes);

    // The stage name reported for an action ("health" -> "ipc_health", ...);
    // empty for actions that are not stage actions.
    static std::string_view stageName(std::string_view action);
    // Whether the supervisor's admission token goes into the payload.
    static bool carriesAdmissionToken(std::string_view action);

    // Socket time-out for a request time-out: whole seconds and microseconds.
    // Values that are not finite and positive are clamped so that a socket
    // operation can never wait forever (a zero timeval would mean "no limit").
    struct SocketTimeout {
        std::int64_t seconds;
        std::int64_t microseconds;
    };
    static SocketTimeout socketTimeout(double timeoutSeconds);
    // The request time-out after the same clamping, in seconds.
    static double sanitizeTimeout(double timeoutSeconds);

    // What a reply line says: the caller's value (null when the reply has no
    // "result") or the sidecar's refusal.
    struct Reply {
        bool ok = false;
        Json result;
        DesktopBridgeError error;
    };
    // A fresh random (version 4) UUID in lower case for a request "id". The
    // random bytes come from the secure generator in batches per thread, so a
    // request does not pay for a generator call of its own.
    static std::string requestId();

    // The compact request line with its line feed:
    // {"id":…,"token":…,"generation":…,"action":…,"payload":…}\n. It is the
    // only copy of the token this makes: wipe it once sent. Fails with
    // desktopAgentFailure() when the payload cannot be written (invalid UTF-8,
    // a number that is not finite): such failures are not sidecar-protocol
    // errors.
    static Result<std::string> encodeRequest(std::string_view id, std::string_view token, std::int64_t generation,
                                             std::string_view action, const Json& payload);

    // Checks the reply against the request id. Fails with
    // IPC_RESPONSE_INVALID when the line is not an object with the same "id",
    // and with desktopAgentFailure() when the line is not JSON.
    static Result<Reply> decodeReply(std::string_view line, std::string_view requestId);

    static DesktopBridgeError error(std::string_view code);
};

}  // namespace velmora
