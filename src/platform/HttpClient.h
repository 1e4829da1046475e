// The HTTP client port: the application's one HTTP client.
//
// Every component that talks to the service over HTTPS (the account client,
// the cloud bridge, the metered runtime, content, MCP, updates) sends through
// an `HttpClient`. src/platform/linux implements it on libcurl (OpenSSL);
// tests use the real client against local HTTPS fixtures.
//
// Contract
// - https only. A URL of any other scheme fails before anything is sent, and
//   a followed redirect may only lead to https.
// - No cookie engine: the client never adds a Cookie header nor keeps a
//   reply's cookies. Callers send their own `Cookie` header and read every
//   `Set-Cookie` of the reply from `HttpReply::headers`.
// - Only the caller's headers are sent, plus what HTTP itself needs (Host,
//   Content-Length). No Accept, User-Agent, Content-Type or
//   "Expect: 100-continue" of the client's own.
// - Proxies follow the desktop's settings (its proxy configuration,
//   `https_proxy`, `no_proxy`), asked for each URL.
// - Each request carries its own time-outs (or the client's), reply cap,
//   redirect rule and body sink.
//   - `totalSeconds` bounds the whole exchange; `stallSeconds` ends a
//     transfer that moved less than one byte a second for that long. Both
//     fail with `HttpError::kTimedOut`. An infinite `totalSeconds`
//     (`HttpTimeouts::kUnbounded`) leaves the whole exchange unbounded: a
//     long transfer that keeps moving runs to its end, and `stallSeconds`
//     then also bounds the connection (name lookup, connect, TLS handshake).
//   - `maxReplyBytes` is checked while the body streams in (and against a
//     Content-Length announced beforehand): one byte over aborts the transfer
//     with `HttpError::Kind::tooLarge`. Headers are bounded separately
//     (`kMaxHeaderBytes`).
//   - `maxRedirects` 0 (the default) follows nothing: a 3xx reply is the
//     reply. A custom Cookie or Authorization header is not carried to
//     another host.
//   - Without a file sink the body is kept in `HttpReply::body`; with one it
//     is written to the sink's descriptor as it arrives (the caller keeps the
//     descriptor open until the completion), `progress` after each write.
//
// Threads
// - `send` may be called from any thread and never blocks on the network.
// - The completion runs exactly once, on a background thread of the client
//   (never inside `send`, never on the main thread); a file sink's
//   `progress` runs on the client's transfer thread. Both must return
//   quickly: hand results to a queue. Transfers of one client share that
//   thread and its connections (kept alive and reused).
// - `HttpTask::cancel` may be called from any thread; the completion then
//   runs with `Kind::cancelled`, unless it already ran.
// - Dropping the last reference to the client cancels what is in flight:
//   each completion runs with `Kind::cancelled`, before the drop returns
//   unless the drop happens in one of the client's own completions.
// - `sendAndWait` blocks the calling thread until the completion; never call
//   it from a completion or a sink of the same client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace velmora::platform {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpTimeouts {
    static constexpr double kUnbounded = std::numeric_limits<double>::infinity();
    double totalSeconds = 60;
    double stallSeconds = 30;
};

// What every request of one client shares.
struct HttpSessionConfiguration {
    // PEM file of the certificate authorities to trust instead of the
    // system's (tests and test bundles).
    std::optional<std::filesystem::path> caFile;
    // Connections to "HOST:PORT" go to another address instead, written
    // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (TLS still checks HOST).
    std::vector<std::string> connectTo;
    // For requests that bring none of their own.
    HttpTimeouts timeouts;
};

// Writes the body to a descriptor the caller owns instead of memory.
struct HttpFileSink {
    int fd = -1;
    // Bytes written so far, and the length the reply announced (if any).
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> expected)> progress;
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";  // sent as given
    std::vector<HttpHeader> headers;  // sent in this order
    std::optional<std::string> body;
    std::optional<HttpTimeouts> timeouts;  // none: the client's
    std::uint64_t maxReplyBytes = 33'554'432;
    int maxRedirects = 0;
    // Called on the client's transfer thread; see the contract above.
    std::function<bool(const std::string& firstUrl, const std::string& nextUrl)> redirectRule;
    std::optional<HttpFileSink> fileSink;
};

struct HttpReply {
    int status = 0;
    // The final reply's headers in the order received; repeated names (every
    // Set-Cookie) are kept.
    std::vector<HttpHeader> headers;
    std::string body;  // empty with a file sink
    std::uint64_t bodyBytes = 0;
    std::string url;  // the URL that answered (after followed redirects)

    // The first value of a header, its name compared ignoring case.
    std::optional<std::string> header(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string> headerValues(std::string_view name) const;
    // Content-Type's "type/subtype" in lower case; empty without one.
    std::string mimeType() const;
    // The file name of a Content-Disposition header (`filename*` in UTF-8
    // first, then `filename`), without any folder part; none when absent or
    // empty.
    std::optional<std::string> suggestedFilename() const;
};

struct HttpError {
    enum class Kind {
        transport,   // the exchange failed; `networkCode` says how
        tooLarge,    // the reply passed `maxReplyBytes`
        sinkFailed,  // the file sink's descriptor refused a write
        cancelled,
    };

    // URL-loading codes, the numbers the service's clients know.
    static constexpr int kCancelled = -999;
    static constexpr int kTimedOut = -1001;
    static constexpr int kCannotFindHost = -1003;
    static constexpr int kCannotConnectToHost = -1004;
    static constexpr int kNetworkConnectionLost = -1005;
    static constexpr int kBadServerResponse = -1011;
    static constexpr int kSecureConnectionFailed = -1200;
    static constexpr int kUnknown = -1;

    Kind kind = Kind::transport;
    int networkCode = kUnknown;
    std::string detail;  // for logs: the library's own text
    int systemError = 0;  // sinkFailed: the errno of the refused write
};

using HttpResult = Result<HttpReply, HttpError>;

class HttpTask {
public:
    virtual ~HttpTask() = default;
    virtual void cancel() = 0;
};

class HttpClient {
public:
    using Completion = std::function<void(HttpResult)>;

    // A reply's headers together may hold at most this many bytes.
    static constexpr std::size_t kMaxHeaderBytes = 262'144;

    virtual ~HttpClient() = default;
    virtual std::shared_ptr<HttpTask> send(HttpRequest request, Completion completion) = 0;
    // Sends and waits for the completion (see the contract above).
    HttpResult sendAndWait(HttpRequest request);
};

}  // namespace velmora::platform
