// The bridge's one HTTP client: requests below "/api/v1/desktop/" on the
// cloud origin, sent as a same-origin request of the signed-in page (its
// Origin, its cookies), bounded in size and time, never leaving the origin.
#include <mutex>

#include "base/CanonicalJson.h"
#include "base/Cookies.h"
#include "base/Url.h"
#include "base/UrlReference.h"
#include "base/Unicode.h"
#include "cloud/DesktopCloudBridge.h"
#include "platform/WebView.h"

namespace velmora {
namespace {

constexpr std::string_view kPrefix = "/api/v1/desktop/";

Failure<DesktopCloudError> urlInvalid() {
    return cloudFailure("DESKTOP_CLOUD_URL_INVALID", "Desktop Cloud URL is invalid.");
}
Failure<DesktopCloudError> responseInvalid() {
    return cloudFailure("DESKTOP_CLOUD_RESPONSE_INVALID", "Desktop Cloud response is invalid.");
}
Failure<DesktopCloudError> webSessionUnavailable() {
    return cloudFailure("DESKTOP_WEB_SESSION_UNAVAILABLE", "Desktop Web session is unavailable.");
}
// Transport and parse failures: reported as "the cloud is unavailable".
Failure<DesktopCloudError> otherFailure(std::string code, std::string message) {
    return Failure<DesktopCloudError>{DesktopCloudError{std::move(code), std::move(message), DesktopCloudError::Origin::other}};
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

std::string DesktopCloudBridge::originString(std::string_view url) { return Url::canonicalOrigin(url); }

std::pair<std::string, std::string> DesktopCloudBridge::errorPayload(const DesktopCloudError& error) {
    if (error.origin == DesktopCloudError::Origin::other) {
        return {cloud_errors::kUnavailableCode, cloud_errors::kUnavailableMessage};
    }
    return {error.code, error.message};
}

CloudResult<std::optional<std::string>> DesktopCloudBridge::matchingCookieHeader(const std::string& url) {
    if (originString(url) != origin_) return urlInvalid();
    const auto parsed = Url::parse(url);
    if (!parsed) return urlInvalid();

    // The cookie store answers on the main queue; this thread waits for it.
    struct Read {
        std::mutex lock;
        bool started = false;
        std::vector<cookies::Cookie> cookies;
        dispatch::Semaphore done;
    };
    auto read = std::make_shared<Read>();
    std::weak_ptr<DesktopCloudBridge> weak = weak_from_this();
    dispatch::main().async([weak, read] {
        auto self = weak.lock();
        std::shared_ptr<platform::WebView> view;
        if (self) {
            std::lock_guard<std::mutex> guard(self->stateLock_);
            view = self->webView_.lock();
        }
        platform::CookieStore* store = view ? view->cookieStore() : nullptr;
        if (!store) {
            read->done.signal();
            return;
        }
        {
            std::lock_guard<std::mutex> guard(read->lock);
            read->started = true;
        }
        store->allCookies([read](std::vector<cookies::Cookie> all) {
            {
                std::lock_guard<std::mutex> guard(read->lock);
                read->cookies = std::move(all);
            }
            read->done.signal();
        });
    });
    if (!read->done.wait(environment_.timing.cookieTimeout)) return webSessionUnavailable();
    std::vector<cookies::Cookie> all;
    {
        std::lock_guard<std::mutex> guard(read->lock);
        if (!read->started) return webSessionUnavailable();
        all = std::move(read->cookies);
    }

    const double now = dispatch::nowMillis();
    const std::string host = unicode::toLowerAscii(parsed->host);
    const std::string path = parsed->path.empty() ? "/" : parsed->path;
    const bool https = unicode::toLowerAscii(parsed->scheme) == "https";
    std::vector<cookies::Cookie> kept;
    for (auto& cookie : all) {
        if (cookie.secure && !https) continue;
        // A host-only cookie (no leading dot) matches its exact host only.
        if (cookies::isSentWith(cookie, host, path, now)) kept.push_back(std::move(cookie));
    }
    if (kept.empty()) return std::optional<std::string>();
    return std::optional<std::string>(cookies::requestHeader(kept));
}

CloudResult<Json> DesktopCloudBridge::request(const std::string& method, const std::string& path,
                                              const std::optional<Json>& body, const std::optional<std::string>& token,
                                              const std::optional<std::string>& deviceProof,
                                              const std::optional<std::string>& idempotencyKey) {
    // Below the prefix on the origin, judged on the resolved URL with its
    // dot segments removed (so "/api/v1/desktop/../x" cannot pass).
    if (!path.starts_with(kPrefix)) return urlInvalid();
    const auto resolved = url_reference::resolve(arguments_.origin.canonical(), path);
    if (!resolved) return urlInvalid();
    const auto target = Url::parse(*resolved);
    if (!target || !target->path.starts_with(kPrefix) || target->canonicalOrigin() != origin_) return urlInvalid();

    platform::HttpRequest request;
    request.url = *resolved;
    request.method = method;
    request.timeouts = platform::HttpTimeouts{kTransferSeconds, kStallSeconds};
    request.maxReplyBytes = kMaxReplyBytes;
    request.maxRedirects = 0;  // followed by hand, on this origin only
    request.headers = {{"Accept", "application/json"}, {"Origin", origin_}, {"Sec-Fetch-Site", "same-origin"}};

    // The body first: an oversized body fails before anything is read or sent.
    std::optional<std::string> text;
    if (body) {
        auto written = canonical::canonicalJson(*body);
        if (!written) return otherFailure(written.error().code, written.error().message);
        if (written->size() > static_cast<std::size_t>(kMaxBodyBytes)) {
            return cloudFailure("DESKTOP_TOOL_LIMIT_EXCEEDED", "Desktop Cloud payload is too large.");
        }
        text = std::move(*written);
    }

    // The page's cookies.
    auto cookie = matchingCookieHeader(request.url);
    if (!cookie) return Failure<DesktopCloudError>{cookie.error()};
    if (*cookie) request.headers.push_back({"Cookie", **cookie});

    // The connection token, the device proof and the idempotency key.
    if (token) request.headers.push_back({"Authorization", "DesktopConnection " + *token});
    if (deviceProof) request.headers.push_back({"X-Velmora-Desktop-Device-Proof", *deviceProof});
    if (idempotencyKey) request.headers.push_back({"Idempotency-Key", *idempotencyKey});
    if (text) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = std::move(text);
    }

    // One exchange per hop; a redirect is followed by hand while it
    // stays on the origin. The outer bound covers every hop.
    if (!environment_.http) return otherFailure("DESKTOP_CLOUD_TRANSPORT", "No HTTP client.");
    const double deadline = dispatch::monotonicNow() + environment_.timing.requestTimeout;
    for (int hop = 0;; ++hop) {
        struct Exchange {
            std::mutex lock;
            std::optional<platform::HttpResult> result;
            dispatch::Semaphore done;
        };
        auto exchange = std::make_shared<Exchange>();
        auto task = environment_.http->send(request, [exchange](platform::HttpResult result) {
            {
                std::lock_guard<std::mutex> guard(exchange->lock);
                exchange->result = std::move(result);
            }
            exchange->done.signal();
        });
        if (!exchange->done.wait(deadline - dispatch::monotonicNow())) {
            if (task) task->cancel();  // its late completion is ignored
            return cloudFailure("DESKTOP_CLOUD_TIMEOUT", "Desktop Cloud request timed out.");
        }
        platform::HttpResult result = [&] {
            std::lock_guard<std::mutex> guard(exchange->lock);
            return std::move(*exchange->result);
        }();
        if (!result) {
            if (result.error().kind == platform::HttpError::Kind::tooLarge) return responseInvalid();
            return otherFailure("DESKTOP_CLOUD_TRANSPORT", "The Desktop Cloud request failed in transport.");
        }
        platform::HttpReply& reply = result.value();
        if (originString(reply.url.empty() ? request.url : reply.url) != origin_) return responseInvalid();

        if (isRedirect(reply.status)) {
            const auto location = reply.header("Location");
            if (!location) return responseInvalid();
            const auto next = url_reference::resolve(request.url, *location);
            // Another scheme, host or port ends the exchange with the redirect
            // reply itself, which no caller accepts.
            if (!next || originString(*next) != origin_ || !Url::parse(*next) || hop >= kMaxRedirects) {
                return responseInvalid();
            }
            request.url = *next;
            // What browsers do: 303, and 301/302 after a POST, continue as GET.
            if (reply.status == 303 || ((reply.status == 301 || reply.status == 302) && request.method == "POST")) {
                if (request.method != "HEAD") request.method = "GET";
                request.body.reset();
                std::erase_if(request.headers, [](const platform::HttpHeader& h) { return h.name == "Content-Type"; });
            }
            continue;
        }

        // JSON, and an object.
        auto parsed = json::parse(reply.body);
        if (!parsed) return otherFailure("DESKTOP_CLOUD_PARSE", "The Desktop Cloud reply is not JSON.");
        if (!parsed->is_object()) return responseInvalid();
        // Success: a 2xx status and "ok": true.
        if (reply.status >= 200 && reply.status <= 299 && !parsed->empty() && json::boolean(*parsed, "ok") == true) {
            return std::move(*parsed);
        }
        // A failure: the service's own code passes unchanged.
        std::string code = "DESKTOP_CLOUD_REQUEST_FAILED";
        std::string message = "Desktop Cloud request failed.";
        if (const Json* error = json::object(*parsed, "error")) {
            if (auto c = json::string(*error, "code")) code = *c;
            if (auto m = json::string(*error, "message")) message = *m;
        }
        return cloudFailure(std::move(code), std::move(message));
    }
}

}  // namespace velmora
