/*
 * Decides whether a path and method may be sent, by trying fixed tables, the bridges' functions
 * and a few patterns in order. Some groups are final for the paths they know and answer no at
 * once, while others only say yes and let a miss fall through, so moving a group can change the
 * result. A query is part of the compared text throughout. The tables are function-local statics,
 * built on first use and not changed afterwards, which lets several threads read them.
 */
#include "account/DesktopAccountRoutes.h"

#include <algorithm>
#include <array>
#include <regex>
#include <set>
#include <utility>
#include <vector>

namespace velmora::account_routes {
namespace {

bool oneOf(std::string_view value, std::initializer_list<std::string_view> choices) {
    for (std::string_view choice : choices) {
        if (value == choice) return true;
    }
    return false;
}

bool asks(const std::function<bool(const std::string&, const std::string&)>& allows, const std::string& path,
          const std::string& method) {
    // An empty std::function would throw when called, so it is tested first and counts as a no.
    return allows && allows(path, method);
}

// Group 1, all builds: decided here.
const std::map<std::string_view, std::set<std::string_view>>& groupOne() {
    // These rows are final: once the path is found, allowed() returns the row's answer even when
    // it is no. PUT on "/api/v1/me/api-keys" is therefore refused without the bridges being asked.
    static const std::map<std::string_view, std::set<std::string_view>> rows = {
        {"/api/v1/me/api-keys", {"GET", "POST"}},
        {"/api/v1/me/api-keys/revoke", {"POST"}},
        {"/api/v1/me/whoami", {"GET"}},
    };
    return rows;
}

// Group 4, public builds: exact pairs, and the metered runtime's routes.
const std::set<std::pair<std::string_view, std::string_view>>& groupFourPairs() {
    // The query belongs to the key, which is why the capabilities route has a second row:
    // "?historyMigration=1" matches, "?historyMigration=2" does not. The views point at string
    // literals, so they stay valid for the life of the set.
    static const std::set<std::pair<std::string_view, std::string_view>> pairs = {
        {"/api/v1/public-product", "GET"},
        {"/api/v1/me/subscription", "GET"},
        {"/api/v1/me/credits/history", "POST"},
        {"/api/v1/me/subscription/orders", "POST"},
        {"/api/v1/me/subscription/orders/resume", "POST"},
        {"/api/v1/me/subscription/renewal", "POST"},
        {"/api/v1/me/legal/accept", "POST"},
        {"/api/v1/me/devices/register", "POST"},
        {"/api/v1/me/devices/current", "GET"},
        {"/api/v1/me/local-runtime/capabilities", "GET"},
        {"/api/v1/me/local-runtime/capabilities?historyMigration=1", "GET"},
        {"/api/v1/me/local-runtime/lease-capabilities", "GET"},
        {"/api/v1/me/local-runtime/start", "POST"},
        {"/api/v1/me/local-runtime/poll", "POST"},
        {"/api/v1/me/local-runtime/tool-result", "POST"},
        {"/api/v1/me/local-runtime/abort", "POST"},
        {"/api/v1/me/local-runtime/heartbeat", "POST"},
        {"/api/v1/me/local-runtime/context-receipt", "POST"},
    };
    return pairs;
}

// Group 4's image-studio rule: every path below the prefix is decided here.
bool publicImageStudioAllows(const std::string& path, const std::string& method) {
    static const std::set<std::pair<std::string_view, std::string_view>> exact = {
        {"/api/v1/image-studio/config", "GET"},
        {"/api/v1/image-studio/access", "GET"},
        {"/api/v1/image-studio/assets", "POST"},
        {"/api/v1/image-studio/jobs", "POST"},
    };
    if (exact.contains({path, method})) return true;
    // Compiled once, on the first path that misses the exact pairs, because building a std::regex
    // costs far more than matching with it. The id pattern checks length and alphabet, 36
    // hexadecimal digits or hyphens, and not where the hyphens stand.
    static const std::vector<std::pair<std::regex, std::string_view>> patterns = [] {
        const std::string id = "[a-fA-F0-9-]{36}";
        return std::vector<std::pair<std::regex, std::string_view>>{
            {std::regex("/api/v1/image-studio/jobs/" + id), "GET"},
            {std::regex("/api/v1/image-studio/jobs/" + id + "/cancel"), "POST"},
            {std::regex("/api/v1/image-studio/jobs/" + id + "/download-all"), "GET"},
            {std::regex("/api/v1/image-studio/results/" + id + "/download"), "GET"},
            {std::regex("/api/v1/image-studio/results/" + id + "/use-as-reference"), "POST"},
            {std::regex("/api/v1/image-studio/(jobs|assets|results)/" + id), "DELETE"},
        };
    }();
    for (const auto& [pattern, allowedMethod] : patterns) {
        // The cheap method comparison spares most regex runs. regex_match must cover the whole
        // path, so a further segment or a query after the id makes it fail.
        if (method == allowedMethod && std::regex_match(path, pattern)) return true;
    }
    return false;
}

// Group 5, all builds: path -> allowed methods.
const std::map<std::string_view, std::set<std::string_view>>& routeTable() {
    // Unlike group 1, a row here only grants: for a method it lacks, allowed() goes on to group 6,
    // which knows image-studio paths alone, and so ends at no. The legal configuration is listed
    // without a query; its two localized forms are matched in group 3.
    static const std::map<std::string_view, std::set<std::string_view>> rows = {
        {"/api/v1/me/preferences", {"GET", "PUT"}},
        {"/api/v1/session", {"GET"}},
        {"/api/v1/auth/oauth/providers", {"GET"}},
        {"/api/v1/auth/legal/config", {"GET"}},
        {"/api/v1/auth/email/request-code", {"POST"}},
        {"/api/v1/auth/email/verify-code", {"POST"}},
        {"/api/v1/auth/password/login", {"POST"}},
        {"/api/v1/auth/registration/request-code", {"POST"}},
        {"/api/v1/auth/registration/verify-code", {"POST"}},
        {"/api/v1/auth/registration/complete", {"POST"}},
        {"/api/v1/auth/password/reset/request", {"POST"}},
        {"/api/v1/auth/password/reset/complete", {"POST"}},
        {"/api/v1/me/password/challenge", {"POST"}},
        {"/api/v1/me/password/set-or-change", {"POST"}},
        {"/api/v1/auth/logout", {"POST"}},
        {"/api/v1/auth/oauth/desktop-exchange", {"POST"}},
        {"/api/v1/auth/oauth/link/request-code", {"POST"}},
        {"/api/v1/auth/oauth/link/confirm", {"POST"}},
        {"/api/v1/auth/oauth/link/cancel", {"POST"}},
    };
    return rows;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& productRoutes() {
    static const std::map<std::string, std::string, std::less<>> routes = {
        {"/api/v1/me/resource-library/list", "POST"},
        {"/api/v1/me/resource-library/save", "POST"},
        {"/api/v1/me/feedback", "POST"},
        {"/api/v1/admin/feedback/list", "POST"},
        {"/api/v1/admin/feedback/read", "POST"},
    };
    return routes;
}

bool allowed(const std::string& path, const std::string& method, bool publicBuild,
             const DesktopAccountContentRoutes& contentRoutes) {
    // 1. All builds, decided here.
    if (auto row = groupOne().find(path); row != groupOne().end()) return row->second.contains(method);

    // 2. Public builds: product routes, then the content, transcription and
    // rankings bridges.
    if (publicBuild) {
        // A product path with another method is not refused here but falls through to the bridges
        // and the later groups. Returning false instead would take that decision away from them.
        if (auto route = productRoutes().find(path); route != productRoutes().end() && route->second == method) {
            return true;
        }
        if (asks(contentRoutes.contentAllows, path, method) || asks(contentRoutes.extractionAllows, path, method) ||
            asks(contentRoutes.rankingsAllows, path, method)) {
            return true;
        }
    }

    // 3. All builds: the legal configuration in the two supported locales.
    if (method == "GET" && oneOf(path, {"/api/v1/auth/legal/config?locale=zh-CN",
                                        "/api/v1/auth/legal/config?locale=en-US"})) {
        return true;
    }

    // 4. Public builds.
    if (publicBuild) {
        // The braces make a pair of views over the two strings, so the lookup copies no text.
        if (groupFourPairs().contains({path, method})) return true;
        // Returns the answer either way, so in a public build group 6 never sees these paths. For
        // example, GET on "/api/v1/image-studio/jobs/abc" is refused here because the id is not 36
        // characters long, while other builds accept it in group 6.
        if (path.starts_with("/api/v1/image-studio/")) return publicImageStudioAllows(path, method);
    }

    // 5. All builds.
    if (path == "/api/v1/auth/oauth/link/context") return method == "POST";
    // Final for this path, like the line before it: any other method is refused at once.
    if (path == "/api/v1/me/account-profile") return method == "GET" || method == "PUT";
    if (auto row = routeTable().find(path); row != routeTable().end() && row->second.contains(method)) return true;

    // 6. All builds (public builds decided every image-studio path in group 4).
    if (method == "GET" || method == "POST") {
        // Looser than the public rule: an id is one or more letters, digits, underscores or
        // hyphens, and GET and POST are both accepted for each listed path. DELETE does not get
        // this far, so only public builds can send it to the image studio.
        static const std::regex imageStudio(
            "/api/v1/image-studio/(config|access|access/logout|assets|jobs|jobs/[A-Za-z0-9_-]+|"
            "jobs/[A-Za-z0-9_-]+/cancel|results/[A-Za-z0-9_-]+/download|jobs/[A-Za-z0-9_-]+/download-all)");
        if (std::regex_match(path, imageStudio)) return true;
    }

    // 7. Everything else.
    return false;
}

std::span<const std::string_view> signInPaths() {
    // The array has static storage, so the returned span stays valid after the call. Each path
    // here also needs its row in group 5's table, since this list grants nothing by itself; a new
    // sign-in route belongs in both.
    static constexpr std::array<std::string_view, 6> paths = {kSessionPath,
                                                              "/api/v1/auth/password/login",
                                                              "/api/v1/auth/email/verify-code",
                                                              "/api/v1/auth/registration/complete",
                                                              kOAuthExchangePath,
                                                              "/api/v1/auth/oauth/link/confirm"};
    return paths;
}

// The comparison is exact, so a path with a query does not count as a sign-in. Both calls view the
// same static array, which makes the found iterator and end() comparable.
bool isSignInPath(std::string_view path) { return std::ranges::find(signInPaths(), path) != signInPaths().end(); }

}  // namespace velmora::account_routes
