// Construction, the account session (its gate, revision and identity, the
// bookkeeping of replies) and the error objects of the account client.
#include "account/DesktopAccountBridge.h"

#include <regex>

#include "account/AccountUrl.h"
#include "account/DesktopAccountProxyCall.h"
#include "base/Uuid.h"

namespace velmora {

// The device machinery is installed here and not in the constructor, because
// `enable_shared_from_this` can give out a weak reference only once a `shared_ptr` owns the
// object.
std::shared_ptr<DesktopAccountBridge> DesktopAccountBridge::create(Environment environment) {
    auto bridge = std::make_shared<DesktopAccountBridge>(ConstructionKey{}, std::move(environment));
    if (bridge->environment_.publicV1) bridge->installDeviceMachinery();
    return bridge;
}

DesktopAccountBridge::DesktopAccountBridge(ConstructionKey, Environment environment)
    : environment_(std::move(environment)), resourceSessionIdentity_(uuid::make()) {
    if (environment_.origin) {
        // The origin's text with every "/" trimmed from both ends.
        originText_ = account_url::originText(*environment_.origin);
        const auto first = originText_.find_first_not_of('/');
        const auto last = originText_.find_last_not_of('/');
        if (first != std::string::npos) originHeader_ = originText_.substr(first, last - first + 1);
    }
}

DesktopAccountBridge::~DesktopAccountBridge() {
    if (publicDeviceTimer_) publicDeviceTimer_->cancel();
    publicActivityMonitor_.reset();
    // The flag is shared, so a holder that outlives the bridge can still read it.
    if (oauthTimeoutCancelled_) *oauthTimeoutCancelled_ = true;
    if (authentication_) authentication_->cancel();
}

bool DesktopAccountBridge::publicV1() {
    const std::optional<Bundle> bundle = Bundle::main();
    return bundle && bundle->info().boolean("VelmoraPublicV1").value_or(false);
}

UserDefaults& DesktopAccountBridge::accountDefaults() {
    return environment_.accountDefaults ? *environment_.accountDefaults : UserDefaults::standard();
}

// --- The gate ------------------------------------------------------------------

bool DesktopAccountBridge::sessionOpen() const {
    // In a public build an unexpired session is not enough: the device must be ready too. The
    // distant past is minus infinity, below any clock reading, so a signed-out session fails the
    // comparison without a flag of its own.
    if (environment_.publicV1 && !publicDeviceReady_) return false;
    return sessionValidUntil_ > dispatch::nowMillis();
}

bool DesktopAccountBridge::hasAuthenticatedSession() const { return sessionOpen(); }

// `signOut` leaves `resourceSessionUserId_` in place, so the gate has to be asked first; without
// it the id of an ended session would still be returned.
std::optional<std::string> DesktopAccountBridge::authenticatedUserId() const {
    if (!sessionOpen()) return std::nullopt;
    return resourceSessionUserId_;
}

std::optional<DesktopAccountBridge::ResourceSession> DesktopAccountBridge::authenticatedResourceSession() const {
    if (!sessionOpen()) return std::nullopt;
    return ResourceSession{sessionRevision_, resourceSessionIdentity_};
}

bool DesktopAccountBridge::isCurrentResourceSession(const ResourceSession& session) const {
    const auto current = authenticatedResourceSession();
    return current && *current == session;
}

// Touches `sessionCopy_` alone, never the main thread's fields. The expiry is compared with the
// clock on each call, so a session that simply runs out needs no new `publishSession()`.
bool DesktopAccountBridge::isCurrentResourceSessionOnAnyThread(const ResourceSession& session) const {
    std::lock_guard<std::mutex> guard(sessionCopyLock_);
    return sessionCopy_.validUntil > dispatch::nowMillis() && sessionCopy_.revision == session.revision &&
           sessionCopy_.identity == session.identity;
}

void DesktopAccountBridge::publishSession() {
    // A shut gate is folded into the copy's expiry, which spares other threads from reading
    // `publicDeviceReady_`. The copy is built before the lock is taken, so the lock covers only
    // the move.
    const bool gateShut = environment_.publicV1 && !publicDeviceReady_;
    SessionCopy copy{gateShut ? kDistantPast : sessionValidUntil_, sessionRevision_, resourceSessionIdentity_};
    std::lock_guard<std::mutex> guard(sessionCopyLock_);
    sessionCopy_ = std::move(copy);
}

// --- Bookkeeping ---------------------------------------------------------------

void DesktopAccountBridge::signOut() {
    sessionValidUntil_ = kDistantPast;
    // Raising the revision makes every `ResourceSession` handed out earlier stop matching, though
    // the identity stays the same: one taken at revision 4 no longer equals the session at 5, even
    // if the expiry is later set again.
    ++sessionRevision_;
    publishSession();
}

// Ends the session on a 401, but only for the session path or a path under the account prefix; a
// 401 from another route leaves the session alone.
void DesktopAccountBridge::applyUnauthorised(const ProxyCall& call) {
    if (call.reply.status != 401) return;
    const std::string& path = call.path;
    if (path != account_routes::kSessionPath && !path.starts_with(account_routes::kAccountPrefix)) return;
    // A late 401 for a session since replaced says nothing of the current one.
    if (!call.sentSessionInEffect) return;
    signOut();
    if (!environment_.publicV1) return;
    publicDeviceReady_ = false;
    // `signOut` published before the device flag changed, so the copy is published again. The
    // callback comes last and therefore finds the session closed, the device not ready and the
    // copy up to date.
    publishSession();
    if (onPublicRevoked_) onPublicRevoked_();
}

// --- Error objects -------------------------------------------------------------

Json DesktopAccountBridge::errorPayload(const AccountFailure& failure) {
    if (const auto* own = std::get_if<AccountBridgeError>(&failure)) {
        Json payload = {{"code", own->code}, {"message", own->message}, {"status", own->status}};
        if (own->systemCode) payload["systemCode"] = *own->systemCode;
        if (own->resourceTrendInvalidation) payload["resourceTrendInvalidation"] = *own->resourceTrendInvalidation;
        return payload;
    }
    // Of a transport error only `networkCode` reaches the page; its own message is left out in
    // favour of the fixed text.
    if (const auto* transport = std::get_if<platform::HttpError>(&failure)) {
        return Json{{"code", "ACCOUNT_NETWORK_FAILED"},
                    {"message", "登录请求未能完成网络连接。"},
                    {"networkCode", transport->networkCode}};
    }
    // What remains is a `DesktopBridgeError`, whose details are not passed on to the page.
    return Json{{"code", "SERVICE_UNAVAILABLE"}, {"message", "服务暂不可用，请稍后重试。"}};
}

AccountBridgeError DesktopAccountBridge::httpFailure(int status, const std::optional<Json>& payload,
                                                     const std::optional<std::string>& path,
                                                     const DesktopAccountContentRoutes& contentRoutes) {
    // The defaults are replaced one by one: a payload of {"error": {"code": "X"}} gives code "X"
    // with the default message.
    AccountBridgeError error{"SERVICE_UNAVAILABLE", "服务暂不可用。", status, std::nullopt, std::nullopt};
    if (payload) {
        if (const Json* reported = json::object(*payload, "error")) {
            if (auto code = json::string(*reported, "code")) error.code = std::move(*code);
            if (auto message = json::string(*reported, "message")) error.message = std::move(*message);
        }
    }
    error.resourceTrendInvalidation = rankingInvalidation(status, payload, path, contentRoutes);
    return error;
}

// Returns a record only when a 503 reply to a rankings query says that its data was invalidated
// and repeats the query's own values. Each check that fails gives none, and `httpFailure` then
// reports the error without a record.
std::optional<Json> DesktopAccountBridge::rankingInvalidation(int status, const std::optional<Json>& payload,
                                                              const std::optional<std::string>& path,
                                                              const DesktopAccountContentRoutes& contentRoutes) {
    // `rankingsAllows` may be unset, so it is tested here before the call below.
    if (status != 503 || !path || !payload || !contentRoutes.rankingsAllows) return std::nullopt;
    if (!contentRoutes.rankingsAllows(*path, "GET")) return std::nullopt;

    const std::size_t question = path->find('?');
    if (question == std::string::npos || path->substr(0, question) != "/api/v1/public/resource-trends") {
        return std::nullopt;
    }
    const auto items = account_url::queryItems(std::string_view(*path).substr(question + 1));
    if (!items || items->empty()) return std::nullopt;

    if (json::boolean(*payload, "invalidated") != true) return std::nullopt;
    const auto reviewVersion = json::string(*payload, "reviewVersion");
    // `regex_match` must cover the whole text, so 80 characters pass and 81, or one upper-case
    // letter, do not. Being static, the pattern is compiled once.
    static const std::regex versionPattern("[a-z0-9-]{1,80}");
    if (!reviewVersion || !std::regex_match(*reviewVersion, versionPattern)) return std::nullopt;

    // Query items that have a value; the first of a repeated name counts.
    std::map<std::string, std::string> query;
    // `emplace` leaves an existing name alone, so "kind=works&kind=x" reads as "works". Items
    // without a value are skipped first, so "kind&kind=works" reads as "works" too.
    for (const auto& [name, value] : *items) {
        if (value) query.emplace(name, *value);
    }
    auto queried = [&](const std::string& name) -> std::optional<std::string> {
        auto it = query.find(name);
        return it == query.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    if (queried("platform") != "xiaohongshu" || queried("kind") != "works") return std::nullopt;
    const auto category = queried("category");
    // The category must be a specific one: both a missing category and "all" end here without a
    // record.
    if (!category || *category == "all") return std::nullopt;

    Json record = {{"invalidated", true}, {"reviewVersion", *reviewVersion}};
    for (const char* key : {"platform", "kind", "date", "category"}) {
        // Optionals are compared, so a key absent from both sides agrees, while one present on a
        // single side does not. A query without "date" thus needs a reply without it.
        if (json::string(*payload, key) != queried(key)) return std::nullopt;
    }
    for (const char* key : {"platform", "kind", "date", "category"}) {
        // Only "date" can still be missing here, since the checks above require the other three;
        // it is then left out of the record.
        if (auto value = queried(key)) record[key] = *value;
    }
    return record;
}

}  // namespace velmora
