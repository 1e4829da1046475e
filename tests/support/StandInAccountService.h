// A stand-in of the Velmora account service: HTTPS on 127.0.0.1 (a free
// port) with a certificate authority made at test time, serving the routes
// the account client's session, sign-in and device validation use, with one
// account. Every later subsystem's tests sign in against it (the page
// bridge's session gate refuses almost every method until then).
//
// Routes (replies are JSON; the session is the secure, host-only cookie
// "__Host-velmora_session", Path=/, Max-Age one day):
//   GET  /api/v1/session                    {"authenticated", "user"?}
//   POST /api/v1/auth/password/login        {"email", "password"} -> cookie + {"authenticated": true, "user"}
//   POST /api/v1/auth/logout                expires the cookie
//   GET  /api/v1/me/whoami                  {"user"} or 401
//   POST /api/v1/me/devices/register        {"active": deviceActive} (401 signed out)
//   GET  /api/v1/me/devices/current         {"active": deviceActive} (401 signed out)
//   GET  /api/v1/auth/oauth/<p>/start       302 to "<callbackScheme>://oauth?code=…&state=…"
//   POST /api/v1/auth/oauth/desktop-exchange {"code", "verifier"}: the verifier must hash to the start's
//                                           challenge (SHA-256, base64url) -> cookie + {"authenticated": true, "user"}
//   GET  /api/v1/auth/legal/config          {"enabled", "approved"}
// Anything else answers 404 {"error": {"code": "not_found"}}. A test may
// replace any route (`answer`), hold a route's requests and let them go
// later, all at once or route by route (`holdAnswers`, `releaseHeld`), and
// reads every request
// (`requests`). Up to 64 requests are served at once, held ones included.
// The metered runtime's endpoints come from a FakeMeteredService through
// `serveMetered` (support/StandInMeteredRoutes.h).
//
// In a unit test: hand `caFile()` to the HTTP client's configuration and use
// `origin()` as the account origin. For the real application see
// tests/e2e/SignedInApp.h, which puts the reserved name `kTestHost` in the
// test bundle's Info.plist and maps it here with `connectTo()`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Json.h"
#include "support/HttpsFixtureServer.h"

namespace velmora::testing {

class StandInAccountService {
public:
    // A reserved name (RFC 2606) the certificate also names.
    static constexpr const char* kTestHost = "account.velmora.test";
    static constexpr const char* kSessionCookie = "__Host-velmora_session";

    struct Account {
        std::string id = "5b0e3a52-7c1f-4d1e-9a59-4f2d3c1b8e01";
        std::string email = "tester@velmora.test";
        std::string password = "correct horse";
    };

    struct Request {
        std::string method;
        std::string path;  // with its query
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        std::optional<std::string> header(const std::string& lowerName) const {
            auto it = headers.find(lowerName);
            return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
        }
    };

    struct Reply {
        Reply(int status = 200, std::string body = "{}", std::string contentType = "application/json",
              std::vector<std::pair<std::string, std::string>> headers = {})
            : status(status), body(std::move(body)), contentType(std::move(contentType)), headers(std::move(headers)) {}
        int status;
        std::string body;
        std::string contentType;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    using Handler = std::function<Reply(const Request&)>;

    StandInAccountService();
    explicit StandInAccountService(Account account);
    ~StandInAccountService();
    StandInAccountService(const StandInAccountService&) = delete;
    StandInAccountService& operator=(const StandInAccountService&) = delete;

    const Account& account() const { return account_; }
    int port() const { return https_.port(); }
    std::string origin() const { return https_.origin(); }
    const std::filesystem::path& caFile() const { return https_.caFile(); }
    // "https://account.velmora.test" and the connect-to entry that maps it
    // onto this server.
    static std::string testOrigin() { return std::string("https://") + kTestHost; }
    std::string connectTo() const { return std::string(kTestHost) + ":443:127.0.0.1:" + std::to_string(port()); }

    // Replaces the answer of `method` and `path` (without its query).
    void answer(const std::string& method, const std::string& path, Handler handler);
    // Holds every request to `method` and `path` (without its query) once
    // it has been read, until `releaseHeld()` or the service stops, however
    // long the test takes to get there (a release that came on its own after
    // a while would reorder the answers a test holds on a slow machine); it
    // is then answered as its route says at that moment (a session that
    // ended meanwhile is no longer signed in).
    void holdAnswers(const std::string& method, const std::string& path);
    // How many requests are held now.
    std::size_t heldCount() const;
    // Lets every held request go; later ones are no longer held.
    void releaseHeld();
    // The same for the requests to `method` and `path` only.
    void releaseHeld(const std::string& method, const std::string& path);

    // Every request so far, in order.
    std::vector<Request> requests() const;
    std::vector<Request> requestsTo(const std::string& path) const;

    // What the default routes say.
    std::atomic<bool> deviceActive{true};
    std::atomic<bool> legalEnabled{true};
    std::atomic<bool> legalApproved{true};

    // A session token the service accepts, as a Set-Cookie value.
    std::string newSessionCookie();
    // The account object of replies: {"id", "email"}.
    Json user() const;
    // The stand-in's own reading of a request's session cookie.
    bool signedIn(const Request& request) const;

private:
    Reply route(const Request& request);
    Reply defaultRoute(const Request& request);

    Account account_;
    HttpsFixtureServer https_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::map<std::pair<std::string, std::string>, Handler> overrides_;
    std::set<std::pair<std::string, std::string>> holds_;
    std::size_t held_ = 0;
    std::condition_variable releasedOrStopping_;
    bool stopping_ = false;
    std::set<std::string> sessions_;
    std::map<std::string, std::string> challenges_;  // code -> challenge
};

}  // namespace velmora::testing
