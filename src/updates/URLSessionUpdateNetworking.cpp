/*
 * Runs the update controller's manifest fetches and archive downloads as blocking calls over an
 * asynchronous HTTP client. Both fetch and download build a request with prepare, pass it to
 * exchange, which sleeps until the client's completion delivers a result, and turn a transport
 * failure into an UpdateError. The reply's status is handed back without being looked at, so
 * judging it is the caller's task. An UpdateCancellation connects another thread to the running
 * task; its flag and its action share one mutex, and the action is run outside it.
 */
#include "updates/URLSessionUpdateNetworking.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "updates/DesktopUpdateController.h"

namespace velmora::updates {

namespace {

using platform::HttpError;

constexpr const char* kCancelledText = "The operation was cancelled.";

// Keeps the network code beside the text, because describe gives all codes it does not list the
// same sentence. No system call failed here, so the errno half is 0.
UpdateError transportFailure(const HttpError& error) {
    return UpdateError::downloadFailed(URLSessionUpdateNetworking::describe(error),
                                       UpdateError::Cause{0, error.networkCode});
}

}  // namespace

// --- Cancellation ---------------------------------------------------------

void UpdateCancellation::cancel() {
    // The action is copied under the lock and run after its release: the mutex is not recursive,
    // so an action that called back into this object would otherwise deadlock.
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A second cancel stops here, so it does not run the action again.
        if (cancelled_) return;
        cancelled_ = true;
        action = onCancel_;
    }
    if (action) action();
}

bool UpdateCancellation::isCancelled() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return cancelled_;
}

// Replaces the previous action, and null clears it. There is room for one action, so two exchanges
// running at once with the same object would displace each other's.
void UpdateCancellation::setOnCancel(std::function<void()> action) {
    bool runNow = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        onCancel_ = action;
        // A cancel that came before the registration would otherwise be lost: exchange tests the
        // flag, sends, and only then registers. In that case the action runs at once on the
        // registering thread.
        runNow = cancelled_ && action;
    }
    if (runNow) action();
}

// --- The network layer ------------------------------------------------------

URLSessionUpdateNetworking::URLSessionUpdateNetworking(std::shared_ptr<platform::HttpClient> client, double timeout)
    : client_(std::move(client)), timeout_(timeout > 0 ? timeout : 30) {}

URLSessionUpdateNetworking::URLSessionUpdateNetworking(std::function<std::shared_ptr<platform::HttpClient>()> makeClient,
                                                       double timeout)
    : makeClient_(std::move(makeClient)), timeout_(timeout > 0 ? timeout : 30) {}

// The factory runs under the lock, so threads racing for the first request wait and then share one
// client. It is taken out of makeClient_ before the call and therefore runs at most once; if it
// returns null, later requests find no client either.
std::shared_ptr<platform::HttpClient> URLSessionUpdateNetworking::client() {
    std::lock_guard<std::mutex> guard(clientLock_);
    if (!client_ && makeClient_) client_ = std::exchange(makeClient_, nullptr)();
    return client_;
}

std::string URLSessionUpdateNetworking::describe(const HttpError& error) {
    // The kind decides before the code, so a cancelled request gets this text whatever network
    // code comes with it.
    if (error.kind == HttpError::Kind::cancelled) return kCancelledText;
    switch (error.networkCode) {
    case HttpError::kTimedOut: return "The request timed out.";
    case HttpError::kCannotFindHost: return "A server with the specified hostname could not be found.";
    case HttpError::kCannotConnectToHost: return "Could not connect to the server.";
    case HttpError::kNetworkConnectionLost: return "The network connection was lost.";
    case HttpError::kBadServerResponse: return "The server returned a bad response.";
    case HttpError::kSecureConnectionFailed: return "A TLS error caused the secure connection to fail.";
    default: return "An unknown network error occurred.";
    }
}

platform::HttpRequest URLSessionUpdateNetworking::prepare(const UpdateRequest& request, std::int64_t maxBytes,
                                                          Bound bound) const {
    platform::HttpRequest prepared;
    prepared.url = request.url;
    prepared.method = request.method;
    prepared.headers = request.headers;
    // With timeout_ at 30 and a request interval of 10, a fetch may take 120 s in total and be
    // silent for 10 s; the request's interval does not alter the total. An interval of 0 or less
    // falls back to timeout_.
    prepared.timeouts = platform::HttpTimeouts{
        bound == Bound::whole ? 4 * timeout_ : platform::HttpTimeouts::kUnbounded,
        request.timeoutSeconds > 0 ? request.timeoutSeconds : timeout_};
    // Clamped before the cast, since -1 would otherwise become 2^64 - 1 and lift the limit. fetch
    // refuses such values itself, but download passes its limit straight on.
    prepared.maxReplyBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes, 0));
    prepared.maxRedirects = kMaxRedirects;
    // The rule captures nothing, so it does not depend on this object's lifetime while the client
    // holds it.
    prepared.redirectRule = [](const std::string& first, const std::string& next) {
        return DesktopUpdateController::isSameHTTPSOrigin(first, next);
    };
    return prepared;
}

// Makes the asynchronous send synchronous. It has no time limit of its own: it returns once the
// client calls the completion, and a cancel also only asks the task to stop and then waits for
// that call.
platform::HttpResult URLSessionUpdateNetworking::exchange(platform::HttpRequest request,
                                                          UpdateCancellation* cancellation) {
    const std::shared_ptr<platform::HttpClient> session = client();
    if (!session) {
        return Failure<HttpError>{HttpError{HttpError::Kind::transport, HttpError::kCannotConnectToHost, "no client"}};
    }
    // A request cancelled beforehand is not sent at all.
    if (cancellation && cancellation->isCancelled()) {
        return Failure<HttpError>{HttpError{HttpError::Kind::cancelled, HttpError::kCancelled, "cancelled"}};
    }
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<platform::HttpResult> result;
    };
    // Shared with the completion, which may still be releasing the mutex when the waiting thread
    // wakes and returns; its own reference keeps the mutex alive until it is done.
    auto wait = std::make_shared<Wait>();
    auto task = session->send(std::move(request), [wait](platform::HttpResult result) {
        std::lock_guard<std::mutex> guard(wait->mutex);
        wait->result = std::move(result);
        wait->done.notify_all();
    });
    if (cancellation) {
        // Weak, so that the cancellation does not keep a finished task alive; once the task is
        // gone the action does nothing.
        std::weak_ptr<platform::HttpTask> weakTask = task;
        cancellation->setOnCancel([weakTask] {
            if (auto running = weakTask.lock()) running->cancel();
        });
    }
    // Locked only after the action is registered: registering may cancel the task on this very
    // thread, and a completion called from within that cancel needs this mutex.
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The predicate covers a completion that ran before the wait began, even inside send, as well
    // as spurious wake-ups.
    wait->done.wait(lock, [&] { return wait->result.has_value(); });
    platform::HttpResult result = std::move(*wait->result);
    lock.unlock();
    if (cancellation) cancellation->setOnCancel(nullptr);
    return result;
}

UpdateResult<std::pair<UpdateResponse, std::string>> URLSessionUpdateNetworking::fetch(const UpdateRequest& request,
                                                                                       std::int64_t maxBytes,
                                                                                       UpdateCancellation* cancellation) {
    // A limit of 0 or less could admit no body, so it is reported as too large without a request.
    if (maxBytes < 1) return failure(UpdateError::Case::responseTooLarge);
    auto result = exchange(prepare(request, maxBytes, Bound::whole), cancellation);
    if (!result) {
        if (result.error().kind == HttpError::Kind::tooLarge) return failure(UpdateError::Case::responseTooLarge);
        return failure(transportFailure(result.error()));
    }
    platform::HttpReply& reply = result.value();
    return std::pair<UpdateResponse, std::string>{UpdateResponse{reply.status, reply.url, std::move(reply.headers)},
                                                  std::move(reply.body)};
}

UpdateResult<UpdateResponse> URLSessionUpdateNetworking::download(const UpdateRequest& request,
                                                                  const std::filesystem::path& destination,
                                                                  std::int64_t maxBytes,
                                                                  UpdateCancellation* cancellation,
                                                                  UpdateProgress progress) {
    // Made before anything is sent. If this fails, the function returns without the unlink below,
    // so whatever already stands at the destination is left alone.
    auto handle = DesktopUpdateController::makeExclusiveDownloadHandle(destination);
    if (!handle) return failure(handle.error());
    files::UniqueFd file = std::move(*handle);

    platform::HttpRequest prepared = prepare(request, maxBytes, Bound::stallsOnly);
    // The sink gets the bare descriptor while `file` keeps ownership, so `file` must stay open
    // until exchange has returned.
    prepared.fileSink = platform::HttpFileSink{file.get(), std::move(progress)};
    auto result = exchange(std::move(prepared), cancellation);
    file.reset();  // a close error changes nothing: the checks read the file again
    if (!result) {
        // Nothing more may reach the file: the transfer has ended.
        ::unlink(destination.c_str());
        const HttpError& error = result.error();
        if (error.kind == HttpError::Kind::tooLarge) return failure(UpdateError::Case::artifactTooLarge);
        // A local write failure, not a network one: the errno goes into the cause and the network
        // code stays 0.
        if (error.kind == HttpError::Kind::sinkFailed) {
            return failure(UpdateError::downloadFailed("The downloaded file could not be written.",
                                                       UpdateError::Cause{error.systemError, 0}));
        }
        return failure(transportFailure(error));
    }
    // Any reply counts as success here, an error status or a refused redirect included, and the
    // file then stays at the destination for the caller to deal with.
    platform::HttpReply& reply = result.value();
    return UpdateResponse{reply.status, reply.url, std::move(reply.headers)};
}

}  // namespace velmora::updates
