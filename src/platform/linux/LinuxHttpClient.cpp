#include "platform/linux/LinuxHttpClient.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Dispatch.h"
#include "base/Unicode.h"
#include "base/Url.h"

namespace velmora::platform {
namespace {

constexpr std::chrono::seconds kProxyAnswerLifetime{2};
constexpr std::size_t kSpareHandles = 8;

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- proxies -----------------------------------------------------------------

// The key of a URL whose scheme and authority are plain: "https://" or
// "http://", a host of lower-case letters, digits, dots and hyphens, and an
// optional port of digits. Either reader below gives such a URL this same
// key, so the rest of it need not be read here (a rest that curl cannot
// read still fails the transfer in curl). None for anything else.
std::optional<std::string> plainProxyKey(std::string_view url) {
    std::string_view scheme;
    if (url.starts_with("https://")) {
        scheme = "https";
    } else if (url.starts_with("http://")) {
        scheme = "http";
    } else {
        return std::nullopt;
    }
    std::string_view authority = url.substr(scheme.size() + 3);
    authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return std::nullopt;
    }
    int port = scheme == "https" ? 443 : 80;
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        port = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return std::nullopt;
    }
    std::string key;
    key.reserve(scheme.size() + 3 + host.size() + 6);
    key.append(scheme).append("://").append(host).append(":").append(std::to_string(port));
    return key;
}

// "scheme://host:port" of a URL, the unit the desktop's proxy settings decide
// by; none when curl cannot read the URL.
std::optional<std::string> proxyKey(const std::string& url) {
    if (auto key = plainProxyKey(url)) return key;
    if (const auto parsed = Url::parse(url); parsed && parsed->hasAuthority && !parsed->host.empty()) {
        const std::string scheme = unicode::toLowerAscii(parsed->scheme);
        const int port = parsed->port.value_or(scheme == "https" ? 443 : scheme == "http" ? 80 : 0);
        return scheme + "://" + unicode::toLowerAscii(parsed->host) + ":" + std::to_string(port);
    }
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> key;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            key = std::string(scheme) + "://" + host + ":" + port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return key;
}

// The first of GIO's answers that curl can use, as curl's proxy text; the
// empty string means a direct connection.
std::string lookUpProxy(const std::string& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    std::string chosen;
    if (error) g_error_free(error);
    for (gchar** p = proxies; p && *p; ++p) {
        std::string proxy = *p;
        if (proxy == "direct://") break;
        const std::size_t colon = proxy.find("://");
        if (colon == std::string::npos) continue;
        std::string scheme = unicode::toLowerAscii(proxy.substr(0, colon));
        if (scheme == "socks") scheme = "socks5";
        if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
            scheme == "socks5" || scheme == "socks5h") {
            chosen = scheme + proxy.substr(colon);
            break;
        }
    }
    g_strfreev(proxies);
    return chosen;
}

// Lookups run on a worker. The first one loads GIO's proxy modules, and
// every one runs in the proxy library's code. A process that ends meanwhile
// finalises those libraries under the worker, and glibc runs a finalised
// library's constructors again when the worker then loads a module that
// needs it: GObject aborts the exit ("cannot register existing fundamental
// type"). So the end of the process waits for the lookups in flight, up to
// a bound, and a lookup that has not begun by then does not begin.
class ProxyLookups {
public:
    static ProxyLookups& shared() {
        static ProxyLookups* lookups = new ProxyLookups;  // lives to the end of the process
        return *lookups;
    }

    // Makes the end of the process wait for lookups. Called on the thread
    // that asks for a lookup, before the worker can run it: armed from the
    // worker, it could come after that thread had already begun to end the
    // process, and the lookup would run on into the end unwaited.
    void arm() {
        static std::once_flag once;
        std::call_once(once, [] { std::atexit([] { shared().awaitAtExit(); }); });
    }

    // False once the process is ending: the lookup must not start.
    bool begin() {
        arm();
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) return false;
        ++running_;
        return true;
    }

    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
    }

private:
    static constexpr std::chrono::seconds kExitBound{3};

    void awaitAtExit() {
        std::unique_lock<std::mutex> lock(mutex_);
        ending_ = true;
        idle_.wait_for(lock, kExitBound, [this] { return running_ == 0; });
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    bool ending_ = false;
};

class ProxyAnswers {
public:
    std::optional<std::string> cached(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = answers_.find(key);
        if (it == answers_.end() || std::chrono::steady_clock::now() >= it->second.second) return std::nullopt;
        return it->second.first;
    }
    void store(const std::string& key, const std::string& proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (answers_.size() > 256) answers_.clear();
        answers_[key] = {proxy, std::chrono::steady_clock::now() + kProxyAnswerLifetime};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> answers_;
};

ProxyAnswers& proxyAnswers() {
    static ProxyAnswers* answers = new ProxyAnswers;  // lives to the end of the process
    return *answers;
}

// --- errors ------------------------------------------------------------------

int networkCodeFor(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpError::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return HttpError::kCannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return HttpError::kNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpError::kBadServerResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return HttpError::kSecureConnectionFailed;
    default:
        return HttpError::kUnknown;
    }
}

// One pass over the text: find_first_of with a set of characters searches
// the set once for every character of the text.
bool holdsLineBreakOrNul(std::string_view text) {
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return true;
    }
    return false;
}

// --- transfers ---------------------------------------------------------------

class Engine;

class Transfer final : public HttpTask {
public:
    Transfer(std::weak_ptr<Engine> engine, HttpRequest request, HttpClient::Completion completion)
        : request(std::move(request)), completion(std::move(completion)), engine_(std::move(engine)) {}

    void cancel() override;
    bool cancelRequested() const { return cancelRequested_.load(); }

    // Runs the completion, once.
    void complete(HttpResult result) {
        if (completed) return;
        completed = true;
        auto done = std::move(completion);
        completion = nullptr;
        if (done) done(std::move(result));
    }
    void completeCancelled() {
        complete(Failure<HttpError>{HttpError{HttpError::Kind::cancelled, HttpError::kCancelled, "cancelled"}});
    }

    // Owned by the engine thread once submitted.
    HttpRequest request;
    HttpClient::Completion completion;
    std::string proxy;
    CURL* easy = nullptr;
    std::shared_ptr<curl_slist> headerList;  // read by curl; may be shared
    // The lines without the caller's credentials, for redirects the rule
    // follows to another origin.
    std::shared_ptr<curl_slist> otherOriginHeaderList;
    HttpReply reply;
    std::size_t headerBytes = 0;
    bool tooLarge = false;
    bool sinkFailed = false;
    int sinkError = 0;
    bool headersTooLarge = false;
    bool completed = false;
    int redirects = 0;  // hops followed under the request's redirect rule
    char errorText[CURL_ERROR_SIZE] = {};

private:
    std::weak_ptr<Engine> engine_;
    std::atomic<bool> cancelRequested_{false};
};

// Every line of a request's header list in order, each as up to three
// pieces: the caller's headers ("Name: value", or "Name;", curl's way of
// sending an empty value), then empty headers that switch off the Accept,
// Content-Type and Expect headers curl would add of its own.
template <class Visit>
void forEachHeaderLine(const std::vector<HttpHeader>& headers, bool sendsBody, Visit visit) {
    bool hasAccept = false;
    bool hasContentType = false;
    for (const HttpHeader& header : headers) {
        hasAccept = hasAccept || unicode::equalsIgnoringAsciiCase(header.name, "Accept");
        hasContentType = hasContentType || unicode::equalsIgnoringAsciiCase(header.name, "Content-Type");
        if (header.value.empty()) {
            visit(header.name, ";", {});
        } else {
            visit(header.name, ": ", header.value);
        }
    }
    if (!hasAccept) visit("Accept:", {}, {});
    if (sendsBody && !hasContentType) visit("Content-Type:", {}, {});
    visit("Expect:", {}, {});
}

bool sendsBody(const HttpRequest& request) {
    return request.body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

// The lines of a header list, built with `scratch` for one line at a time.
std::shared_ptr<curl_slist> headerListOf(const std::vector<HttpHeader>& headers, bool sendsBody,
                                         std::string& scratch) {
    curl_slist* list = nullptr;
    forEachHeaderLine(headers, sendsBody, [&](std::string_view a, std::string_view b, std::string_view c) {
        scratch.assign(a).append(b).append(c);
        list = curl_slist_append(list, scratch.c_str());
    });
    return std::shared_ptr<curl_slist>(list, curl_slist_free_all);
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    const size_t length = size * count;
    t->headerBytes += length;
    if (t->headerBytes > HttpClient::kMaxHeaderBytes) {
        t->headersTooLarge = true;
        return 0;
    }
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new reply (after an interim one or a followed redirect), with
        // room for a usual reply's headers.
        t->reply.headers.clear();
        t->reply.headers.reserve(8);
        return length;
    }
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return length;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->reply.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return length;
}

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool isRedirectStatus(long status) { return status >= 300 && status < 400; }

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    const size_t length = size * count;
    if (t->request.redirectRule) {
        // The body of a redirect the rule judges is nobody's reply.
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (isRedirectStatus(status)) return length;
    }
    if (t->reply.bodyBytes + length > t->request.maxReplyBytes) {
        t->tooLarge = true;
        return 0;
    }
    if (t->request.fileSink) {
        if (!writeAll(t->request.fileSink->fd, data, length)) {
            t->sinkFailed = true;
            t->sinkError = errno;
            return 0;
        }
        t->reply.bodyBytes += length;
        if (t->request.fileSink->progress) {
            curl_off_t announced = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            std::optional<std::uint64_t> expected;
            if (announced >= 0) expected = static_cast<std::uint64_t>(announced);
            t->request.fileSink->progress(t->reply.bodyBytes, expected);
        }
        return length;
    }
    t->reply.body.append(data, length);
    t->reply.bodyBytes += length;
    return length;
}

class Engine final : public std::enable_shared_from_this<Engine> {
public:
    explicit Engine(HttpSessionConfiguration configuration) : configuration_(std::move(configuration)) {
        initialiseCurl();
        multi_ = curl_multi_init();
        // The engine sleeps in curl_multi_poll with this counter among its
        // descriptors, and other threads wake it (every request starts with a
        // wake-up) by one write to it: cheaper for both sides than curl's own
        // wake-up, a byte sent through a socket pair and read back in two
        // calls. Without the counter, curl's wake-up serves.
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        for (const std::string& entry : configuration_.connectTo) {
            connectTo_ = curl_slist_append(connectTo_, entry.c_str());
        }
    }

    ~Engine() {
        for (CURL* easy : spare_) curl_easy_cleanup(easy);
        if (multi_) curl_multi_cleanup(multi_);
        curl_slist_free_all(connectTo_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    void start() {
        std::shared_ptr<Engine> self = shared_from_this();
        thread_ = std::thread([self] { self->run(); });
    }

    // From the client's destructor: cancels everything and ends the thread.
    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();  // dropped from a completion: the loop ends after it
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

    void submit(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopping_) {
                incoming_.push_back(std::move(transfer));
                transfer = nullptr;
            }
        }
        if (transfer) {
            transfer->completeCancelled();
            return;
        }
        wake();
    }

    // A transfer whose proxy is still being looked up: the engine owns its
    // completion from here on, so a stop before the answer still completes
    // it (as cancelled) before the client's drop returns, and a cancel does
    // not wait for the answer.
    void awaitProxy(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopping_) {
                awaitingProxy_.push_back(std::move(transfer));
                return;
            }
        }
        transfer->completeCancelled();
    }

    // The lookup's answer: the transfer starts, unless the engine already
    // completed it.
    void proxyFound(const std::shared_ptr<Transfer>& transfer, std::string proxy) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = std::find(awaitingProxy_.begin(), awaitingProxy_.end(), transfer);
            if (it == awaitingProxy_.end()) return;
            awaitingProxy_.erase(it);
            transfer->proxy = std::move(proxy);
            incoming_.push_back(transfer);
        }
        wake();
    }

    void wake() {
        if (wakeFd_ >= 0) {
            // A full counter (never in practice) still leaves the engine woken.
            const std::uint64_t one = 1;
            ssize_t written;
            do {
                written = ::write(wakeFd_, &one, sizeof one);
            } while (written < 0 && errno == EINTR);
            return;
        }
        if (multi_) curl_multi_wakeup(multi_);
    }

    const HttpSessionConfiguration& configuration() const { return configuration_; }

private:
    void run() {
        // Taken from `incoming_` each turn; both keep their room, so a turn
        // allocates nothing for the hand-over.
        std::vector<std::shared_ptr<Transfer>> fresh;
        for (;;) {
            bool stop = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                fresh.swap(incoming_);
                stop = stopping_;
                // Cancelled while their proxy was looked up: `begin` completes them.
                for (auto it = awaitingProxy_.begin(); it != awaitingProxy_.end();) {
                    if ((*it)->cancelRequested()) {
                        fresh.push_back(std::move(*it));
                        it = awaitingProxy_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (auto& transfer : fresh) begin(std::move(transfer));
            fresh.clear();
            for (auto& transfer : active_) {
                if (stop || transfer->cancelRequested()) end(*transfer, std::nullopt);
            }
            prune();
            if (stop) break;

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                if (transfer) end(*transfer, message->data.result);
            }
            prune();
            if (wakeFd_ >= 0) {
                curl_waitfd wakeUp{wakeFd_, CURL_WAIT_POLLIN, 0};
                curl_multi_poll(multi_, &wakeUp, 1, 1000, nullptr);
                if (wakeUp.revents & CURL_WAIT_POLLIN) {
                    std::uint64_t count = 0;
                    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
                    }
                }
            } else {
                curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
            }
        }
        // Anything submitted after the loop saw the stop, and what still
        // waits for its proxy (its lookup's answer then finds nothing to do).
        std::vector<std::shared_ptr<Transfer>> late;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            late.swap(incoming_);
            late.insert(late.end(), std::make_move_iterator(awaitingProxy_.begin()),
                        std::make_move_iterator(awaitingProxy_.end()));
            awaitingProxy_.clear();
        }
        for (auto& transfer : late) transfer->completeCancelled();
    }

    void prune() {
        active_.erase(std::remove_if(active_.begin(), active_.end(), [](const auto& t) { return t->completed; }),
                      active_.end());
    }

    void fail(Transfer& transfer, std::string detail) {
        transfer.complete(Failure<HttpError>{HttpError{HttpError::Kind::transport, HttpError::kUnknown,
                                                       std::move(detail)}});
    }

    void begin(std::shared_ptr<Transfer> transfer) {
        if (transfer->cancelRequested()) {
            transfer->completeCancelled();
            return;
        }
        HttpRequest& request = transfer->request;
        for (const HttpHeader& header : request.headers) {
            if (header.name.empty() || holdsLineBreakOrNul(header.name) || holdsLineBreakOrNul(header.value) ||
                header.name.find(':') != std::string::npos) {
                return fail(*transfer, "invalid request header");
            }
        }
        if (holdsLineBreakOrNul(request.method) || request.method.empty()) return fail(*transfer, "invalid method");

        // A spare handle keeps the options every transfer of this engine
        // shares; everything a request decides is set again below.
        CURL* easy = nullptr;
        const bool configured = !spare_.empty();
        if (configured) {
            easy = spare_.back();
            spare_.pop_back();
        } else {
            easy = curl_easy_init();
        }
        if (!easy) return fail(*transfer, "cannot create a transfer");
        transfer->easy = easy;

        if (!configured) {
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
            curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
            curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
            if (configuration_.caFile) {
                curl_easy_setopt(easy, CURLOPT_CAINFO, configuration_.caFile->c_str());
                curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
            }
            if (connectTo_) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_);
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        }

        const HttpTimeouts timeouts = request.timeouts.value_or(configuration_.timeouts);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        const long stallSeconds = static_cast<long>(std::max(1.0, std::ceil(std::min(timeouts.stallSeconds, 1e6))));
        if (std::isfinite(timeouts.totalSeconds)) {
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(std::ceil(std::max(0.001, timeouts.totalSeconds) * 1000)));
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 0L);
        } else {
            // No bound on the whole exchange: only a stall ends it, the
            // connection's set-up included (which the speed check does not
            // watch).
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, stallSeconds * 1000);
        }
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallSeconds);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxReplyBytes));
        const bool follows = request.maxRedirects > 0 && !request.redirectRule;
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follows ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, follows ? static_cast<long>(request.maxRedirects) : -1L);
        curl_easy_setopt(easy, CURLOPT_PROXY, transfer->proxy.c_str());

        // The method: first back to a plain GET (no body, no custom method,
        // whatever the handle's previous transfer was), then this request's.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
        const bool withBody = sendsBody(request);
        if (withBody) {
            const std::string& body = request.body ? *request.body : emptyBody_;
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
            if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request.method != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        // Most requests of a client send the lines of the one before: curl
        // only reads a list, so they share it.
        bool same = headerList_ != nullptr;
        const curl_slist* node = headerList_.get();
        forEachHeaderLine(request.headers, withBody, [&](std::string_view a, std::string_view b, std::string_view c) {
            if (!same) return;
            const std::string_view line = node ? std::string_view(node->data) : std::string_view();
            same = node && line.size() == a.size() + b.size() + c.size() && line.starts_with(a) &&
                   line.substr(a.size(), b.size()) == b && line.ends_with(c);
            if (same) node = node->next;
        });
        if (!same || node) headerList_ = headerListOf(request.headers, withBody, headerLine_);
        transfer->headerList = headerList_;
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList_.get());

        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            release(*transfer);
            return fail(*transfer, "cannot start the transfer");
        }
        active_.push_back(std::move(transfer));
    }

    // Detaches the transfer's handle and keeps it for the next one.
    void release(Transfer& transfer) {
        if (transfer.easy) {
            curl_multi_remove_handle(multi_, transfer.easy);
            if (spare_.size() < kSpareHandles) {
                // Nothing of the transfer stays behind in the handle.
                curl_easy_setopt(transfer.easy, CURLOPT_PRIVATE, nullptr);
                curl_easy_setopt(transfer.easy, CURLOPT_ERRORBUFFER, nullptr);
                curl_easy_setopt(transfer.easy, CURLOPT_HEADERDATA, nullptr);
                curl_easy_setopt(transfer.easy, CURLOPT_WRITEDATA, nullptr);
                curl_easy_setopt(transfer.easy, CURLOPT_HTTPHEADER, nullptr);
                curl_easy_setopt(transfer.easy, CURLOPT_POSTFIELDS, nullptr);
                spare_.push_back(transfer.easy);
            } else {
                curl_easy_cleanup(transfer.easy);
            }
            transfer.easy = nullptr;
        }
        transfer.headerList = nullptr;
        transfer.otherOriginHeaderList = nullptr;
    }

    // Follows the redirect a reply names when the request's rule allows it:
    // the same handle goes out again to the next URL. True when it did, or
    // when the transfer was completed with the too-many-redirects failure.
    bool followRedirect(Transfer& transfer) {
        if (!transfer.request.redirectRule || !transfer.easy) return false;
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        char* next = nullptr;
        curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &next);
        if (!isRedirectStatus(status) || !next) return false;
        const std::string nextUrl = next;
        if (!transfer.request.redirectRule(transfer.request.url, nextUrl)) return false;
        if (transfer.redirects >= transfer.request.maxRedirects) {
            release(transfer);
            transfer.complete(Failure<HttpError>{
                HttpError{HttpError::Kind::transport, HttpError::kBadServerResponse, "too many redirects"}});
            return true;
        }
        ++transfer.redirects;
        curl_multi_remove_handle(multi_, transfer.easy);
        transfer.reply = HttpReply{};
        transfer.headerBytes = 0;
        transfer.errorText[0] = '\0';
        curl_easy_setopt(transfer.easy, CURLOPT_URL, nextUrl.c_str());
        // As curl does when it follows: the caller's Authorization and
        // Cookie headers go only where the first URL went (scheme, host and
        // port), whatever the rule lets the transfer follow.
        const std::optional<std::string> firstOrigin = proxyKey(transfer.request.url);
        const std::optional<std::string> nextOrigin = proxyKey(nextUrl);
        curl_slist* lines = transfer.headerList.get();
        if (!firstOrigin || firstOrigin != nextOrigin) {
            if (!transfer.otherOriginHeaderList) {
                std::vector<HttpHeader> kept;
                for (const HttpHeader& header : transfer.request.headers) {
                    if (unicode::equalsIgnoringAsciiCase(header.name, "Authorization") ||
                        unicode::equalsIgnoringAsciiCase(header.name, "Cookie")) {
                        continue;
                    }
                    kept.push_back(header);
                }
                transfer.otherOriginHeaderList = headerListOf(kept, sendsBody(transfer.request), headerLine_);
            }
            lines = transfer.otherOriginHeaderList.get();
        }
        curl_easy_setopt(transfer.easy, CURLOPT_HTTPHEADER, lines);
        if (curl_multi_add_handle(multi_, transfer.easy) != CURLM_OK) {
            release(transfer);
            fail(transfer, "cannot follow the redirect");
        }
        return true;
    }

    // Finishes a transfer: `code` is curl's result, none for a cancellation.
    void end(Transfer& transfer, std::optional<CURLcode> code) {
        if (transfer.completed) return;
        if (code == CURLE_OK && followRedirect(transfer)) return;
        if (transfer.easy) {
            long status = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
            transfer.reply.status = static_cast<int>(status);
            char* url = nullptr;
            curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
            if (url) transfer.reply.url = url;
        }
        release(transfer);
        if (!code) return transfer.completeCancelled();
        if (*code == CURLE_OK) return transfer.complete(std::move(transfer.reply));

        HttpError error;
        error.detail = transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(*code);
        if (transfer.tooLarge || *code == CURLE_FILESIZE_EXCEEDED) {
            error.kind = HttpError::Kind::tooLarge;
            error.detail = "the reply is larger than its limit";
        } else if (transfer.sinkFailed) {
            error.kind = HttpError::Kind::sinkFailed;
            error.detail = "the body could not be written";
            error.systemError = transfer.sinkError;
        } else if (transfer.headersTooLarge) {
            error.networkCode = HttpError::kBadServerResponse;
            error.detail = "the reply's headers are too large";
        } else {
            error.networkCode = networkCodeFor(*code);
        }
        transfer.complete(Failure<HttpError>{std::move(error)});
    }

    const HttpSessionConfiguration configuration_;
    const std::string emptyBody_;
    CURLM* multi_ = nullptr;
    int wakeFd_ = -1;
    curl_slist* connectTo_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> incoming_;
    std::vector<std::shared_ptr<Transfer>> awaitingProxy_;
    bool stopping_ = false;
    // Engine thread only.
    std::vector<std::shared_ptr<Transfer>> active_;
    std::vector<CURL*> spare_;
    std::shared_ptr<curl_slist> headerList_;  // the last request's header lines
    std::string headerLine_;  // scratch for one request header at a time
};

void Transfer::cancel() {
    cancelRequested_.store(true);
    if (auto engine = engine_.lock()) engine->wake();
}

class LinuxHttpClient final : public HttpClient {
public:
    explicit LinuxHttpClient(HttpSessionConfiguration configuration)
        : engine_(std::make_shared<Engine>(std::move(configuration))) {
        engine_->start();
    }
    ~LinuxHttpClient() override { engine_->shutdown(); }

    std::shared_ptr<HttpTask> send(HttpRequest request, Completion completion) override {
        auto transfer = std::make_shared<Transfer>(engine_, std::move(request), std::move(completion));
        const std::optional<std::string> key = proxyKey(transfer->request.url);
        if (!key) {
            engine_->submit(transfer);  // curl reports what is wrong with the URL
            return transfer;
        }
        if (auto proxy = proxyAnswers().cached(*key)) {
            transfer->proxy = std::move(*proxy);
            engine_->submit(transfer);
            return transfer;
        }
        engine_->awaitProxy(transfer);
        ProxyLookups::shared().arm();
        std::weak_ptr<Engine> weakEngine = engine_;
        dispatch::global().async([weakEngine, transfer, key = *key, url = transfer->request.url] {
            // The process is ending: the transfer is left waiting with it.
            if (!ProxyLookups::shared().begin()) return;
            std::string proxy = lookUpProxy(url);
            ProxyLookups::shared().end();
            proxyAnswers().store(key, proxy);
            // A gone engine completed the transfer before its drop returned.
            if (auto engine = weakEngine.lock()) engine->proxyFound(transfer, std::move(proxy));
        });
        return transfer;
    }

private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<HttpClient> makeLinuxHttpClient(HttpSessionConfiguration configuration) {
    return std::make_shared<LinuxHttpClient>(std::move(configuration));
}

}  // namespace velmora::platform
