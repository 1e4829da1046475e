/*
 * Answers HTTPS requests inside the test process. A worker thread copies each request it handles
 * into a Request, records it, waits while its method and path are held, and then takes the answer
 * from the test's replacement or from the default routes. Password login and the code exchange add
 * a session token, which later cookies are checked against until logout removes it. One
 * non-recursive mutex guards the state that the workers share with the test, so it must be free
 * whenever a handler or another locking method is called.
 */
#include "support/StandInAccountService.h"

#include "base/Crypto.h"
#include "support/WaitBound.h"

namespace velmora::testing {

namespace {

// A body that cannot be written as JSON becomes "{}", while the status stays as given.
StandInAccountService::Reply jsonReply(int status, const Json& body) {
    return {status, json::write(body).value_or("{}"), "application/json", {}};
}

StandInAccountService::Reply failure(int status, const std::string& code, const std::string& message) {
    return jsonReply(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

// The value of one cookie in a Cookie header.
std::optional<std::string> cookieValue(const std::string& header, const std::string& name) {
    // For "a=1; b=2" the first pair is "a=1" and the scan goes on at index 4; the second pair is "
    // b=2", whose leading space is dropped before comparing. Comparing with "=" included keeps a
    // name from matching a longer one that starts with it.
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
        if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

// The value is returned as it stands in the URL, without percent-decoding. An absent parameter and
// an empty one both give an empty string, so callers can't tell them apart.
std::string queryValue(const std::string& path, const std::string& name) {
    const std::size_t question = path.find('?');
    if (question == std::string::npos) return {};
    const std::string query = path.substr(question + 1);
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(at, end - at);
        if (item.starts_with(name + "=")) return item.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

}  // namespace

StandInAccountService::StandInAccountService() : StandInAccountService(Account{}) {}

StandInAccountService::StandInAccountService(Account account)
    : account_(std::move(account)), https_({kTestHost}) {
    // Runs on the server's worker threads, several at a time, so members it touches need the mutex
    // or must be atomic.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        Request seen;
        seen.method = request.method;
        seen.path = request.target.empty() ? request.path : request.target;
        for (const auto& [name, value] : request.headers) {
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // httplib puts these connection details among the headers itself; they are left out so
            // that the record holds what the client sent.
            if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port") {
                continue;
            }
            // When a header is repeated, the last value replaces the earlier ones.
            seen.headers[lower] = value;
        }
        seen.body = request.body;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Recorded before any hold, so a test can already read a request that is still waiting
            // for its answer.
            requests_.push_back(seen);
            const std::pair<std::string, std::string> key{seen.method, seen.path.substr(0, seen.path.find('?'))};
            if (holds_.contains(key)) {
                ++held_;
                // The wait gives up the mutex, so the test can go on using the service. The
                // condition is checked again on each wake-up, because releasing one route also
                // wakes the requests held on others.
                releasedOrStopping_.wait(lock, [&] { return stopping_ || !holds_.contains(key); });
                --held_;
            }
        }
        // Called after the lock's scope has ended, since routing takes the same mutex again.
        const Reply reply = route(seen);
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        response.set_content(reply.body, reply.contentType);
    };
    auto& server = https_.server();
    // Close every connection after its reply, so stopping never waits for an
    // idle kept-alive one.
    server.set_keep_alive_max_count(1);
    // Room for held requests beside the ones that go on.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // One handler takes every path, and route() tells the paths apart. A method needs its own line
    // here to reach it.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    // Started last, when the handler and the server's settings are in place.
    https_.start();
}

StandInAccountService::~StandInAccountService() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Held requests wait without a time limit, so they must be let go before the server is
        // stopped.
        stopping_ = true;
    }
    releasedOrStopping_.notify_all();
    // Stopped here and not left to the member's own destructor: https_ is declared before the
    // mutex and the maps, so these would be destroyed first while handlers could still use them.
    https_.stop();
}

void StandInAccountService::holdAnswers(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key must match exactly, and requests are looked up without their query, so a `path` with
    // a "?" holds nothing.
    holds_.insert({method, path});
}

std::size_t StandInAccountService::heldCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Falls only as the waiting threads wake up, so it may still be above zero just after
    // releaseHeld() returns.
    return held_;
}

void StandInAccountService::releaseHeld() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holds_.clear();
    }
    releasedOrStopping_.notify_all();
}

void StandInAccountService::releaseHeld(const std::string& method, const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holds_.erase({method, path});
    }
    // Every held request waits on the same condition variable. Waking just one could pick a
    // request of a route that is still held and leave the released one asleep.
    releasedOrStopping_.notify_all();
}

void StandInAccountService::answer(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier handler for the same key. Holds still apply, and a request held now gets
    // the new answer once released; an empty handler brings the default route back.
    overrides_[{method, path}] = std::move(handler);
}

std::vector<StandInAccountService::Request> StandInAccountService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<StandInAccountService::Request> StandInAccountService::requestsTo(const std::string& path) const {
    std::vector<Request> matching;
    for (auto& request : requests()) {
        // "/api/v1/session?x=1" counts as "/api/v1/session", whatever its method. Without a "?",
        // find gives npos and substr keeps the whole path.
        if (request.path.substr(0, request.path.find('?')) == path) matching.push_back(request);
    }
    return matching;
}

Json StandInAccountService::user() const { return Json{{"id", account_.id}, {"email", account_.email}}; }

std::string StandInAccountService::newSessionCookie() {
    const std::string token = crypto::randomHex(16);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.insert(token);
    }
    // Browsers and other clients that know the "__Host-" prefix accept such a cookie only with
    // Secure, Path=/ and no Domain. Max-Age binds the client alone: here the token stays valid
    // until logout.
    return std::string(kSessionCookie) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=86400";
}

bool StandInAccountService::signedIn(const Request& request) const {
    const auto cookie = request.header("cookie");
    if (!cookie) return false;
    const auto token = cookieValue(*cookie, kSessionCookie);
    std::lock_guard<std::mutex> lock(mutex_);
    return token && sessions_.contains(*token);
}

StandInAccountService::Reply StandInAccountService::route(const Request& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = overrides_.find({request.method, request.path.substr(0, request.path.find('?'))});
        // Copied so that it runs without the lock. A replacement may then call signedIn() or
        // requests(), or block for long, without stopping other requests.
        if (it != overrides_.end()) handler = it->second;
    }
    if (handler) return handler(request);
    return defaultRoute(request);
}

StandInAccountService::Reply StandInAccountService::defaultRoute(const Request& request) {
    const std::string path = request.path.substr(0, request.path.find('?'));
    const std::string& method = request.method;
    // Each sign-in gets a token of its own; earlier sessions stay valid beside it.
    auto signedInReply = [&](int status, Json body) {
        Reply reply = jsonReply(status, body);
        reply.headers.push_back({"Set-Cookie", newSessionCookie()});
        return reply;
    };

    if (method == "GET" && path == "/api/v1/session") {
        // Being signed out is a normal answer here, with status 200, unlike the 401 of the routes
        // below that need a session.
        if (!signedIn(request)) return jsonReply(200, Json{{"authenticated", false}});
        return jsonReply(200, Json{{"authenticated", true}, {"user", user()}});
    }
    if (method == "POST" && path == "/api/v1/auth/password/login") {
        const auto body = json::parse(request.body);
        // A missing field compares unequal to the account's value, so it is refused just like a
        // wrong one.
        if (!body || json::string(*body, "email") != account_.email ||
            json::string(*body, "password") != account_.password) {
            return failure(401, "invalid_credentials", "邮箱或密码不正确。");
        }
        return signedInReply(200, Json{{"authenticated", true}, {"user", user()}});
    }
    if (method == "POST" && path == "/api/v1/auth/logout") {
        // Logout succeeds without a cookie too. Erasing the token ends the session on this side,
        // even for a client that keeps sending the old cookie.
        if (auto cookie = request.header("cookie")) {
            if (auto token = cookieValue(*cookie, kSessionCookie)) {
                std::lock_guard<std::mutex> lock(mutex_);
                sessions_.erase(*token);
            }
        }
        Reply reply = jsonReply(200, Json{{"ok", true}});
        reply.headers.push_back({"Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Secure; HttpOnly; Max-Age=0"});
        return reply;
    }
    if (method == "GET" && path == "/api/v1/me/whoami") {
        if (!signedIn(request)) return failure(401, "authentication_required", "Sign in first.");
        return jsonReply(200, Json{{"user", user()}});
    }
    if ((method == "POST" && path == "/api/v1/me/devices/register") ||
        (method == "GET" && path == "/api/v1/me/devices/current")) {
        if (!signedIn(request)) return failure(401, "authentication_required", "Sign in first.");
        return jsonReply(200, Json{{"active", deviceActive.load()}});
    }
    if (method == "GET" && path.starts_with("/api/v1/auth/oauth/") && path.ends_with("/start")) {
        // Read from request.path, because `path` has already lost its query.
        const std::string scheme = queryValue(request.path, "callbackScheme");
        const std::string challenge = queryValue(request.path, "challenge");
        if (scheme.empty() || challenge.empty() || queryValue(request.path, "surface") != "desktop") {
            return failure(400, "invalid_request", "Missing sign-in parameters.");
        }
        const std::string code = crypto::randomHex(12);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Ties the code to its challenge, so the exchange can check that the caller holds the
            // matching verifier.
            challenges_[code] = challenge;
        }
        Reply reply = jsonReply(302, Json::object());
        reply.headers.push_back({"Location", scheme + "://oauth?code=" + code + "&state=stand-in"});
        return reply;
    }
    if (method == "POST" && path == "/api/v1/auth/oauth/desktop-exchange") {
        const auto body = json::parse(request.body);
        const auto code = body ? json::string(*body, "code") : std::nullopt;
        const auto verifier = body ? json::string(*body, "verifier") : std::nullopt;
        std::optional<std::string> challenge;
        if (code) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto it = challenges_.find(*code); it != challenges_.end()) {
                challenge = it->second;
                // Erased before the verifier is checked, so a wrong verifier uses the code up as
                // well, and a second try with the right one gets 400.
                challenges_.erase(it);  // a code is good once
            }
        }
        if (!challenge || !verifier || crypto::base64UrlEncode(crypto::sha256(*verifier)) != *challenge) {
            return failure(400, "invalid_grant", "The sign-in code is not valid.");
        }
        return signedInReply(200, Json{{"authenticated", true}, {"user", user()}});
    }
    if (method == "GET" && path == "/api/v1/auth/legal/config") {
        // The flags are atomic and read at each request, so a test can flip them between requests
        // without a lock.
        return jsonReply(200, Json{{"enabled", legalEnabled.load()}, {"approved", legalApproved.load()}});
    }
    // A known path with the wrong method ends here too, for example GET on the login route.
    return failure(404, "not_found", "Not found.");
}

}  // namespace velmora::testing
