// The account client: the one road to the service's account routes (an
// allow-listed request proxy that sends like the web interface's own fetch),
// the account session every other subsystem asks before it acts for the
// account, sign-in with an outside identity provider in the user's browser,
// and, in public builds, this device's registration and validation.
//
// Threading contract
// - Main thread only, every member, except `isCurrentResourceSessionOnAnyThread`;
//   the static functions are pure and may be called from any thread.
// - `request`: refusals found before anything is sent are delivered inside
//   the call, before it returns; every other outcome later, on the main
//   thread, exactly once. When the bridge is released before the web view's
//   cookie snapshot arrives, nothing is delivered; released later, the call
//   fails with a bad-server-response transport error.
// - Reply bytes are checked on the HTTP client's thread (size, cookies
//   parsed); everything that reads or writes the session happens on the main
//   thread. Requests are not serialised against each other: a sign-in reply
//   that a later sign-out overtook, or a reply for a session that ended
//   meanwhile, is refused by the order below and the resource-session checks
//   before and after its cookies are stored.
// - Sign-outs (a logout, a password reset's completion) and sign-ins change
//   the session in the order their requests were made, not the order their
//   replies come: each request takes the next number of that order when it
//   is made, and a reply of a sign-out or of a sign-in that makes a session
//   of its own (it names the account and sets a valid session cookie) takes
//   effect only while no sign-in made after it has. A logout takes effect
//   as it is made (the revision is raised before it is sent); so a sign-in
//   made before a sign-out is refused ("authentication_required") once that
//   sign-out has taken effect, and one made after it is not, even when the
//   sign-out's reply comes later than the sign-in was made. Two sign-outs
//   never undo each other: a successful one signs out also while a later
//   one is under way or failed. A late reply of a sign-out that a later
//   sign-in overtook changes nothing; when it succeeded and that sign-in's
//   session holds, it is answered "SIGN_IN_SUPERSEDED" (status 0), so a
//   page that keeps the last answer does not show nobody signed in.
// - A sign-in is answered with what became of it, read from the session in
//   effect once its reply is used: its own answer when its session took
//   effect (or when the service refused it: that is its own outcome);
//   "SIGN_IN_SUPERSEDED" (status 0) when the session in effect is one a
//   sign-in made after it set up, whether its own never took effect or was
//   replaced before it was answered (a public build's device registration
//   still under way); "authentication_required" (status 401) when a
//   sign-out made after it has taken effect and no later sign-in holds the
//   session. A session check is not a sign-in here (next item).
// - A read of the account's own state (a session check, a GET below
//   "/api/v1/me/" that is bound to no session, the public build's device
//   check aside) is answered for the session in effect when its reply is
//   used. While the session it was sent with is still in effect, and no
//   sign-out made after it has taken effect, its own reply answers (and
//   does its bookkeeping). Otherwise: when a sign-out made after it has
//   taken effect and no sign-in made since holds the session,
//   "authentication_required" (status 401); when no session is in effect,
//   its own reply if that says nobody is signed in (a failure, a check
//   that is not authenticated; it changes nothing), else
//   "authentication_required"; when a session is in effect (one that
//   replaced the one it was sent with), it is sent again, with that
//   session's cookies, and answered by that read; after three such rounds,
//   "ACCOUNT_SESSION_CHANGED" (status 0).
//   So a page that keeps the last answer never shows an account the
//   application no longer holds.
// - Any other call below "/api/v1/me/" (not a read sent again, not the
//   metered runtime's or the device's) acts for the account signed in when
//   it was made. When its reply (or its turn to be sent) finds another
//   session signed in, it is answered "ACCOUNT_SESSION_CHANGED" (status 0)
//   whatever the service said: what it did stays done for that account, and
//   nothing of its reply is handed on as the account now signed in.
// - Every other reply speaks of the session it was sent with: each request
//   notes the session in effect when it is made (revision and identity,
//   whether or not the gate is open). Its reply stores its cookies and does
//   its bookkeeping (a 401's sign-out, a sign-in reply without an
//   authenticated user, a session check, a device check saying the session
//   ended) only while that session is still the one in effect. A late
//   answer for a session that a sign-out or a new sign-in has since
//   replaced is handed to its caller and changes nothing: its cookies (a
//   refreshed old one, say) are not stored over the new session's. A 401 of
//   an old session refuses no sign-in: it ends only the session it speaks
//   of.
// - Replies are used one at a time on the main thread, in the order they
//   came: one whose cookies are being stored holds the next ones back, so
//   none finds in effect a session that another is replacing.
// - Timers, the activity observer and every callback handed out hold the
//   bridge weakly.
//
// Files: `DesktopAccountBridge.cpp` (construction, the session and its error
// objects), `...Proxy.cpp` (requests), `...SignIn.cpp` (OAuth and legal
// documents), `...Device.cpp` (public-build device validation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "account/AccountBridgeError.h"
#include "account/DesktopAccountRoutes.h"
#include "account/DesktopDevicePollPolicy.h"
#include "base/Bundle.h"
#include "base/SystemLog.h"
#include "base/UserDefaults.h"
#include "account/AccountUrl.h"
#include "base/CloudOrigin.h"
#include "base/Cookies.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "platform/HttpClient.h"
#include "platform/WebAuthentication.h"
#include "platform/WebView.h"
#include "platform/Window.h"

namespace velmora {

class DesktopAccountBridge : public std::enable_shared_from_this<DesktopAccountBridge> {
public:
    using Completion = std::function<void(AccountResult)>;

    // The signed-in account session that work is bound to: the host's own
    // type, so that sessions pass between the two unchanged.
    using ResourceSession = DesktopAccountBridgeSeam::ResourceSession;

    // What the bridge is built with.
    struct Environment {
        std::weak_ptr<platform::WebView> webView;
        std::weak_ptr<platform::Window> window;
        // The account service's validated https origin.
        std::optional<CloudOrigin> origin;
        // CA file, connect-to map and time-outs of the account requests;
        // none: the system's trust and 60 s / 30 s.
        std::optional<platform::HttpSessionConfiguration> networkConfiguration;
        // Where the public build's device id is kept; the standard defaults
        // when absent.
        UserDefaults* accountDefaults = nullptr;
        // Info.plist "VelmoraPublicV1".
        bool publicV1 = false;
        // The OAuth callback scheme (`oauthCallbackScheme()` in the
        // application).
        std::string oauthCallbackScheme = "velmora";
        // Makes the HTTP client, on first use.
        std::function<std::shared_ptr<platform::HttpClient>(const platform::HttpSessionConfiguration&)> makeHttpClient;
        std::shared_ptr<platform::WebAuthentication> webAuthentication;
        // Activates the application and brings the main window to the front.
        std::function<void()> presentMainWindow;
        DesktopAccountContentRoutes contentRoutes;
        // The request-size contract of the metered runtime: the body limit
        // of a path below "/api/v1/me/local-runtime/" (none: 131,072 bytes),
        // or the contract's load error, which ends the request as it is.
        // Absent: no contract.
        std::function<Result<std::optional<std::size_t>>(const std::string& path)> meteredBodyLimit;
    };

    static constexpr std::size_t kDefaultBodyLimit = 131'072;
    static constexpr std::size_t kFeedbackBodyLimit = 2'200'000;
    static constexpr std::size_t kMaxImageBytes = 8'388'608;
    static constexpr std::size_t kMaxFilenameCharacters = 96;
    static constexpr std::uint64_t kMaxReplyBytes = 33'554'432;
    // Reply bodies up to this size are read on the HTTP client's thread,
    // larger ones on a worker.
    static constexpr std::size_t kReadOnClientThreadBytes = 65'536;
    static constexpr std::uint64_t kMaxExtractionReplyBytes = 2'097'152;
    static constexpr double kRequestSeconds = 60;
    static constexpr double kStallSeconds = 30;
    static constexpr double kSignInTimeoutSeconds = 180;
    static constexpr double kDevicePollSeconds = 30;
    static constexpr std::string_view kSessionCookieName = "__Host-velmora_session";
    static constexpr std::string_view kDeviceIdKey = "velmora.publicDeviceId";
    static constexpr std::string_view kSessionExpiredScript =
        "document.dispatchEvent(new CustomEvent('velmora-account-session-expired'));";

    // Builds the bridge; in a public build also its device timer and the
    // activity observer on the window.
    static std::shared_ptr<DesktopAccountBridge> create(Environment environment);
    ~DesktopAccountBridge();
    DesktopAccountBridge(const DesktopAccountBridge&) = delete;
    DesktopAccountBridge& operator=(const DesktopAccountBridge&) = delete;

    // --- Requests ----------------------------------------------------------

    // Sends one allow-listed request: {"path", "method"?, "body"?,
    // "expectedAccountId"?, "base64"?, "mimeType"?, "filename"?}. Success is
    // the reply's JSON object, or {"ok", "base64", "mimeType", "filename"}
    // for any other 2xx body.
    void request(Json input, Completion completion);

    // --- Session -----------------------------------------------------------

    bool hasAuthenticatedSession() const;
    std::optional<std::string> authenticatedUserId() const;
    std::optional<ResourceSession> authenticatedResourceSession() const;
    bool isCurrentResourceSession(const ResourceSession& session) const;
    // The same answer from any thread: read from a copy of the session that
    // the main thread replaces, under its own lock, in the same turn as it
    // changes the session, so a worker sees what the main thread would
    // answer at that moment without waiting for it.
    bool isCurrentResourceSessionOnAnyThread(const ResourceSession& session) const;
    // Public builds: called when the account's public access ends, and after
    // a successful logout. Every build: `onSignedOut` after a successful
    // logout.
    void setOnPublicRevoked(std::function<void()> callback) { onPublicRevoked_ = std::move(callback); }
    void setOnSignedOut(std::function<void()> callback) { onSignedOut_ = std::move(callback); }

    // The page's error object of a failure: {"code", "message", "status",
    // "systemCode"?, "resourceTrendInvalidation"?} for the client's own
    // errors, {"code": "ACCOUNT_NETWORK_FAILED", "message", "networkCode"}
    // for transport errors, {"code": "SERVICE_UNAVAILABLE", "message"} for
    // anything else.
    static Json errorPayload(const AccountFailure& failure);
    // The error of a reply outside 2xx: the payload's "error" object's code
    // and message (defaults "SERVICE_UNAVAILABLE", "服务暂不可用。"), the
    // status, and the rankings invalidation record when there is one.
    static AccountBridgeError httpFailure(int status, const std::optional<Json>& payload,
                                          const std::optional<std::string>& path,
                                          const DesktopAccountContentRoutes& contentRoutes);
    static std::optional<Json> rankingInvalidation(int status, const std::optional<Json>& payload,
                                                   const std::optional<std::string>& path,
                                                   const DesktopAccountContentRoutes& contentRoutes);

    // --- Sign-in -----------------------------------------------------------

    // Signs in with "google", "apple", "github" or "discord" in the user's
    // browser (PKCE), then exchanges the callback's code; the completion
    // gets the exchange's result. Called off the main thread, it moves there.
    void signIn(const std::string& provider, Completion completion);
    // URLs opened with the application never complete a sign-in here (the
    // browser session receives its callback itself): always false.
    bool handleOAuthCallback(const std::string& url);
    // The OAuth callback scheme of the main bundle, read once:
    // `callbackScheme(Info.plist "VelmoraOAuthCallbackScheme")`.
    static const std::string& oauthCallbackScheme();
    // "velmora", or "velmora-" and 1 to 32 of [a-z0-9.-] starting with a
    // letter or digit, after lower-casing; anything else gives "velmora".
    static std::string callbackScheme(const std::optional<std::string>& configured);
    static AccountBridgeError oauthFailure(const platform::WebAuthenticationFailure& failure);
    // "<origin>/legal/<kind>[?locale=<locale>]" for kind "terms" or
    // "privacy" and locale "zh-CN" or "en-US" (or none), on an https origin
    // without user or password; its own path, query and fragment dropped.
    static std::optional<std::string> legalDocumentURL(std::string_view kind, const std::optional<std::string>& locale,
                                                       std::string_view origin);

    // --- Public device ------------------------------------------------------

    // Records the user's activity now and checks the device if due.
    void notePublicDeviceActivity();
    // Checks the device now (public builds; others succeed at once).
    void validatePublicDevice(std::function<void(Result<void, AccountFailure>)> completion);
    // The device id, made (upper case) and stored when missing or malformed;
    // the storage error when a new one cannot be stored (a device registered
    // under an id this Mac forgets would be a stranger at the next start).
    Result<std::string> publicDeviceId();
    bool publicDeviceReady() const { return publicDeviceReady_; }
    bool publicDeviceCheckInFlight() const { return publicDeviceCheckInFlight_; }
    const DesktopDevicePollPolicy& publicDevicePolling() const { return publicDevicePolling_; }

    // Info.plist "VelmoraPublicV1" of the main bundle, a boolean (false when
    // absent or of another type).
    static bool publicV1();

private:
    struct ProxyCall;
    struct ConstructionKey {};
    // An answer for the bridge's own callers that act on the session: with
    // whether the session the request was sent with was still in effect
    // when its reply came (false when no reply came).
    using SessionCompletion = std::function<void(AccountResult, bool sentSessionInEffect)>;

public:
    DesktopAccountBridge(ConstructionKey, Environment environment);

private:
    void installDeviceMachinery();

    // Session bookkeeping (main thread).
    void signOut();
    void applyUnauthorised(const ProxyCall& call);
    void applySuccess(const ProxyCall& call, const std::optional<Json>& object);
    bool sessionOpen() const;
    // The revision and identity now, whether or not the gate is open: the
    // session a request made now is sent with.
    ResourceSession sessionInEffect() const { return ResourceSession{sessionRevision_, resourceSessionIdentity_}; }

    // The proxy's stages.
    // `rereads`: how many times this account read was sent before (see
    // `answerReplacedRead`).
    void send(Json input, SessionCompletion completion, int rereads = 0);
    void sendWithCookies(const std::shared_ptr<ProxyCall>& call, std::vector<cookies::Cookie> cookies);
    static void onReply(const std::weak_ptr<DesktopAccountBridge>& weak, const std::shared_ptr<ProxyCall>& call,
                        platform::HttpResult result);
    void useReply(const std::shared_ptr<ProxyCall>& call);
    void useWaitingReplies();
    void storeReplyCookies(const std::shared_ptr<ProxyCall>& call);
    void finishReply(const std::shared_ptr<ProxyCall>& call);
    bool callStillCurrent(const ProxyCall& call) const;
    // A sign-in reply that makes a session of its own, whatever session its
    // request was sent with.
    bool makesItsOwnSession(const ProxyCall& call) const;
    // Whether the reply may store its cookies and change the session (see
    // the threading contract); decided once per reply.
    bool mayChangeSession(const ProxyCall& call) const;
    // A sign-out or sign-in of request `sequence` took effect.
    void noteSessionChange(std::uint64_t sequence, bool signOut);
    // Whether the session in effect is one that a sign-in made after `call`
    // (a sign-in or a sign-out) set up: then `call`'s own outcome does not
    // hold.
    bool supersededBySignIn(const ProxyCall& call) const;
    // Whether `call`, an account call that is not sent again, finds another
    // session signed in than the one it was sent with.
    bool sessionChangedUnder(const ProxyCall& call) const;
    // The answer of a request refused, or of a sign-in whose session did
    // not take effect, read from the session in effect.
    AccountBridgeError refusalOf(const ProxyCall& call) const;
    // Whether an account read's reply speaks of a session no longer in
    // effect; and its answer then: the signed-out refusal, or the same read
    // sent again with the session now in effect.
    bool readReplaced(const ProxyCall& call) const;
    // What became of `call` when a session change since it was made decides
    // its answer (an account read of a replaced session, a sign-in refused
    // or superseded, a bound or registration request of an ended session):
    // answers it and returns true. The one place that decides it, before a
    // reply's cookies are stored and again once they are.
    bool answeredAsOvertaken(const std::shared_ptr<ProxyCall>& call);
    void answerReplacedRead(const std::shared_ptr<ProxyCall>& call);
    void registerAfterSignIn(Json signInObject, Completion completion);
    platform::HttpClient* network();
    // Where `path` leads on the origin (none when it leaves it), remembered.
    std::shared_ptr<const account_url::Target> targetOf(const std::string& path);

    // Sign-in.
    void clearOAuthPending();
    void exchangeOAuthCode(const std::string& code, const std::string& verifier, const std::string& attempt,
                           Completion completion);
    void onWebAuthenticationCompleted(const std::string& attempt, const std::string& verifier, Completion completion,
                                      Result<std::string, platform::WebAuthenticationFailure> outcome);
    void presentMainWindow();

    // Device.
    void pollPublicDeviceIfNeeded();
    void checkDevice(std::function<void(Result<void, AccountFailure>)> completion);
    void answerDeviceCheck(AccountResult result, bool sentSessionInEffect,
                           const std::function<void(Result<void, AccountFailure>)>& completion);
    UserDefaults& accountDefaults();

    Environment environment_;
    std::string originText_;    // account_url::originText of the origin
    std::string originHeader_;  // the Origin header of every request
    // The origin is fixed for the bridge's life, so where a path leads is
    // worked out once; the web interface asks for few distinct paths, and
    // the memo is emptied when it fills.
    std::unordered_map<std::string, std::shared_ptr<const account_url::Target>> targets_;

    // Session: open until `sessionValidUntil_` (milliseconds since 1970);
    // closed when that is the distant past.
    static constexpr double kDistantPast = -std::numeric_limits<double>::infinity();
    double sessionValidUntil_ = kDistantPast;
    std::int64_t sessionRevision_ = 0;
    std::string resourceSessionIdentity_;
    std::optional<std::string> resourceSessionUserId_;
    std::function<void()> onPublicRevoked_;
    std::function<void()> onSignedOut_;
    // The order requests are made in: the number the last one took; the
    // latest made of the sign-ins that took effect, and of the sign-outs
    // (a logout from when it is made) (0: none).
    std::uint64_t requestsMade_ = 0;
    std::uint64_t lastSignIn_ = 0;
    std::uint64_t lastSignOut_ = 0;

    // What `isCurrentResourceSessionOnAnyThread` reads: the session's
    // fields as of the last change. Every change of `sessionValidUntil_`,
    // `sessionRevision_`, `resourceSessionIdentity_` or `publicDeviceReady_`
    // is followed by `publishSession()` before anything else can run.
    struct SessionCopy {
        double validUntil = kDistantPast;  // the distant past while the gate is shut
        std::int64_t revision = 0;
        std::string identity;
    };
    void publishSession();
    mutable std::mutex sessionCopyLock_;
    SessionCopy sessionCopy_;

    // Device.
    bool publicDeviceReady_ = false;
    std::shared_ptr<dispatch::Timer> publicDeviceTimer_;
    bool publicDeviceCheckInFlight_ = false;
    DesktopDevicePollPolicy publicDevicePolling_;
    std::unique_ptr<platform::Observation> publicActivityMonitor_;

    // Sign-in.
    std::shared_ptr<platform::WebAuthenticationSession> authentication_;
    std::optional<std::string> oauthVerifier_;
    Completion oauthCompletion_;
    std::shared_ptr<bool> oauthTimeoutCancelled_;
    std::optional<std::string> oauthAttempt_;

    std::shared_ptr<platform::HttpClient> network_;
    // Replies whose use waits while another reply's cookies are stored, and
    // whether one is.
    std::deque<std::shared_ptr<ProxyCall>> repliesWaiting_;
    bool replyInUse_ = false;
};

}  // namespace velmora
