// The update controller's network layer on the application's HTTP client
// (platform/HttpClient.h): no cookies, no cache, https only.
//
// - Time-outs: a request's own interval (else the session's `timeout`)
//   bounds each silence while its reply arrives, the connection's set-up
//   included. A fetch (the manifest) is also bounded as a whole by four
//   times `timeout` (120 s with the default 30 s); a download is not: an
//   archive that keeps arriving, however slowly, is never cut off, and its
//   size is bounded by its byte limit.
// - Redirects are decided hop by hop: one is followed only while it stays
//   on the HTTPS origin of the request's first URL
//   (DesktopUpdateController::isSameHTTPSOrigin), at most 16 hops; a refused
//   one ends the exchange with the redirect reply itself, which the
//   response check then refuses.
// - Byte limits are checked as the body streams in, and against a
//   Content-Length announced beforehand.
// Thread-safe; each operation blocks its caller (see DesktopUpdateNetworking).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/HttpClient.h"
#include "updates/DesktopUpdateNetworking.h"

namespace velmora::updates {

class URLSessionUpdateNetworking final : public DesktopUpdateNetworking {
public:
    static constexpr int kMaxRedirects = 16;

    // `client`: the session every request goes through (null: every request
    // fails as if nothing could be reached).
    explicit URLSessionUpdateNetworking(std::shared_ptr<platform::HttpClient> client, double timeout = 30);
    // The session is made by `makeClient` when the first request goes out.
    explicit URLSessionUpdateNetworking(std::function<std::shared_ptr<platform::HttpClient>()> makeClient,
                                        double timeout = 30);

    UpdateResult<std::pair<UpdateResponse, std::string>> fetch(const UpdateRequest& request, std::int64_t maxBytes,
                                                               UpdateCancellation* cancellation = nullptr) override;
    UpdateResult<UpdateResponse> download(const UpdateRequest& request, const std::filesystem::path& destination,
                                          std::int64_t maxBytes, UpdateCancellation* cancellation = nullptr,
                                          UpdateProgress progress = nullptr) override;

    // The English text of a transport failure of the client.
    static std::string describe(const platform::HttpError& error);

private:
    // Whether the whole exchange has a time limit, or only its stalls.
    enum class Bound { whole, stallsOnly };
    platform::HttpRequest prepare(const UpdateRequest& request, std::int64_t maxBytes, Bound bound) const;
    platform::HttpResult exchange(platform::HttpRequest request, UpdateCancellation* cancellation);

    std::shared_ptr<platform::HttpClient> client();

    std::mutex clientLock_;
    std::shared_ptr<platform::HttpClient> client_;
    std::function<std::shared_ptr<platform::HttpClient>()> makeClient_;
    double timeout_;
};

}  // namespace velmora::updates
