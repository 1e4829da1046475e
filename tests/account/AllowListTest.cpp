// The account routes the client may send, in both kinds of build.
#include <gtest/gtest.h>

#include "account/DesktopAccountRoutes.h"

namespace velmora {
namespace {

// Stands for an id in the image-studio rows. The table also has ids that are not UUIDs, because
// the form of the id can change the answer: GET on a job is expected in both builds with this
// value, but only outside public builds with "short_word-1".
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs one table through the route check twice per row, once for a public build and once for the
// others, so a row pins two answers. The flags are independent: the rows include routes open in
// both builds, in one of them and in neither.
TEST(AccountAllowList, DecidesEachPairAsTheGroupsSay) {
    // Rows are filled by position, and the two flags have the same type, so swapping them still
    // compiles and reverses what a row expects. The public build comes first.
    struct Case {
        std::string path;
        std::string method;
        bool inPublicBuild;
        bool inOtherBuilds;
    };
    // A std::string, so that the rows can join it to literals with "+", which two plain character
    // pointers would not allow.
    const std::string id = kUuid;
    // Many accepted pairs sit next to a near miss that differs in one respect, such as the method,
    // its letter case or the query. For whoami, "GET" is accepted while "get", a trailing slash
    // and "?x=1" are refused. When adding a route, add its near misses as well, since an accepted
    // row alone would also pass with a rule that is too wide.
    const std::vector<Case> cases = {
        // Group 1, decided there.
        {"/api/v1/me/whoami", "GET", true, true},
        {"/api/v1/me/whoami", "get", false, false},
        {"/api/v1/me/whoami", "POST", false, false},
        {"/api/v1/me/api-keys", "POST", true, true},
        {"/api/v1/me/api-keys", "DELETE", false, false},
        {"/api/v1/me/api-keys/revoke", "POST", true, true},
        // Product routes (public builds).
        {"/api/v1/me/feedback", "POST", true, false},
        {"/api/v1/admin/feedback/read", "POST", true, false},
        {"/api/v1/me/feedback", "GET", false, false},
        // Group 3: the two locales only, in every build.
        {"/api/v1/auth/legal/config?locale=en-US", "GET", true, true},
        {"/api/v1/auth/legal/config?locale=zh-CN", "GET", true, true},
        {"/api/v1/auth/legal/config?locale=fr-FR", "GET", false, false},
        {"/api/v1/auth/legal/config?locale=en-US", "POST", false, false},
        {"/api/v1/auth/legal/config", "GET", true, true},
        // Group 4.
        {"/api/v1/public-product", "GET", true, false},
        {"/api/v1/me/devices/register", "POST", true, false},
        {"/api/v1/me/devices/register", "GET", false, false},
        {"/api/v1/me/devices/current", "GET", true, false},
        {"/api/v1/me/local-runtime/capabilities?historyMigration=1", "GET", true, false},
        {"/api/v1/me/local-runtime/capabilities?historyMigration=2", "GET", false, false},
        {"/api/v1/me/local-runtime/context-receipt", "POST", true, false},
        {"/api/v1/me/local-runtime/start", "GET", false, false},
        {"/api/v1/image-studio/config", "GET", true, true},
        {"/api/v1/image-studio/jobs", "POST", true, true},
        {"/api/v1/image-studio/jobs/" + id, "GET", true, true},
        {"/api/v1/image-studio/jobs/" + id + "/cancel", "POST", true, true},
        {"/api/v1/image-studio/jobs/" + id + "/download-all", "GET", true, true},
        {"/api/v1/image-studio/results/" + id + "/download", "GET", true, true},
        {"/api/v1/image-studio/results/" + id + "/use-as-reference", "POST", true, false},
        {"/api/v1/image-studio/jobs/short_word-1", "GET", false, true},
        {"/api/v1/image-studio/access/logout", "POST", false, true},
        {"/api/v1/image-studio/assets/" + id, "DELETE", true, false},
        {"/api/v1/image-studio/results/" + id, "DELETE", true, false},
        {"/api/v1/image-studio/jobs/short", "DELETE", false, false},
        {"/api/v1/image-studio/config", "DELETE", false, false},
        {"/api/v1/image-studio/jobs/" + id + "/../config", "GET", false, false},
        // Group 5.
        {"/api/v1/auth/oauth/link/context", "POST", true, true},
        {"/api/v1/auth/oauth/link/context", "GET", false, false},
        {"/api/v1/me/account-profile", "PUT", true, true},
        {"/api/v1/me/account-profile", "DELETE", false, false},
        {"/api/v1/me/preferences", "PUT", true, true},
        {"/api/v1/session", "GET", true, true},
        {"/api/v1/auth/logout", "POST", true, true},
        {"/api/v1/auth/oauth/desktop-exchange", "POST", true, true},
        // Nothing else, however it is written.
        {"", "GET", false, false},
        {"/api/v1/me/whoami/", "GET", false, false},
        {"/api/v1/me/whoami?x=1", "GET", false, false},
        {"//evil.example/api/v1/me/whoami", "GET", false, false},
        {"/api/v1/%73ession", "GET", false, false},
        {"/api/v1/session\n", "GET", false, false},
        {"/api/v1/admin/feedback/delete", "POST", false, false},
    };
    // Neither predicate is assigned, so the table's answers do not depend on rows supplied by a
    // content bridge.
    const DesktopAccountContentRoutes none;
    for (const Case& c : cases) {
        // The method and path are printed because the rows share this line, and a non-fatal
        // expectation lets the remaining rows run after a mismatch.
        EXPECT_EQ(account_routes::allowed(c.path, c.method, true, none), c.inPublicBuild) << c.method << " " << c.path;
        EXPECT_EQ(account_routes::allowed(c.path, c.method, false, none), c.inOtherBuilds) << c.method << " " << c.path;
    }
}

// Gives each predicate exactly one accepted pair, then changes one input at a time to see which of
// them decides.
TEST(AccountAllowList, TheContentBridgesRowsCountInPublicBuildsOnly) {
    DesktopAccountContentRoutes routes;
    // Compares the method as well as the path, which the GET expectation below relies on.
    routes.contentAllows = [](const std::string& path, const std::string& method) {
        return path == "/api/v1/public/content" && method == "POST";
    };
    routes.rankingsAllows = [](const std::string& path, const std::string& method) {
        return path == "/api/v1/public/resource-trends/status" && method == "GET";
    };
    EXPECT_TRUE(account_routes::allowed("/api/v1/public/content", "POST", true, routes));
    // contentAllows returns false for this path, so a refusal by one predicate must not settle the
    // answer while the other accepts.
    EXPECT_TRUE(account_routes::allowed("/api/v1/public/resource-trends/status", "GET", true, routes));
    // The path matches but the method does not, so neither predicate accepts.
    EXPECT_FALSE(account_routes::allowed("/api/v1/public/content", "GET", true, routes));
    // The same pair as the first expectation with only the build flag changed, so the refusal
    // comes from the build and not from the predicate.
    EXPECT_FALSE(account_routes::allowed("/api/v1/public/content", "POST", false, routes));
}

}  // namespace
}  // namespace velmora
