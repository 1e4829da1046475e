// The update controller's network layer: fetch a body into memory and
// download a body into a new file, each never taking more than a given number
// of bytes.
//
// Both operations block the calling thread (never the main thread) until the
// exchange has ended, and stop early when their cancellation is cancelled.
// A transport failure is `downloadFailed` with the transport's description
// and its network code as the cause; a cancellation is `downloadFailed`
// too. The HTTP status is never looked at here: callers check the response
// with DesktopUpdateController::validate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/HttpClient.h"
#include "updates/UpdateError.h"

namespace velmora::updates {

// Cancellation of one operation, shared between the operation and whoever may
// cancel it. Thread-safe.
class UpdateCancellation {
public:
    void cancel();
    bool isCancelled() const;
    // Runs `action` on cancel (at once when already cancelled); the previous
    // action is dropped. Clear it with nullptr once it no longer applies.
    void setOnCancel(std::function<void()> action);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> onCancel_;
};

struct UpdateRequest {
    std::string url;
    std::string method = "GET";
    std::vector<platform::HttpHeader> headers;
    // The longest silence while the reply arrives.
    double timeoutSeconds = 60;
};

struct UpdateResponse {
    int status = 0;
    std::string url;  // the final URL, after followed redirects
    std::vector<platform::HttpHeader> headers;
};

// Bytes received so far and the length the reply announced, if any; called
// on a network thread, often: hand it on quickly.
using UpdateProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> expected)>;

class DesktopUpdateNetworking {
public:
    virtual ~DesktopUpdateNetworking() = default;
    // The response and the whole body. A limit below 1, a Content-Length
    // above it or a longer body: responseTooLarge.
    virtual UpdateResult<std::pair<UpdateResponse, std::string>> fetch(const UpdateRequest& request,
                                                                       std::int64_t maxBytes,
                                                                       UpdateCancellation* cancellation = nullptr) = 0;
    // The response once the body is in `destination`, a file this call
    // creates exclusively (DesktopUpdateController::makeExclusiveDownloadHandle;
    // its errors pass through). A Content-Length above the limit or a longer
    // body: artifactTooLarge. On any failure after the file was made, the
    // file is removed.
    virtual UpdateResult<UpdateResponse> download(const UpdateRequest& request, const std::filesystem::path& destination,
                                                  std::int64_t maxBytes, UpdateCancellation* cancellation = nullptr,
                                                  UpdateProgress progress = nullptr) = 0;
};

}  // namespace velmora::updates
