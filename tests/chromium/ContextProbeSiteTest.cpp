// What the probe site counts as a context that ran: both rounds reported, and
// every retry of a worker one of Chromium's own losses (a script fetched that
// then failed to load, or a worker never created), never a worker that was
// fetched and held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ContextProbeSite.h"

namespace velmora::testing {
namespace {

// Every context asked for its file and reported both rounds at attempt 1,
// except `except`, whose requests the case gives.
std::vector<std::string> everyContextRanBut(const std::string& except, const std::vector<std::string>& its) {
    std::vector<std::string> targets;
    for (const auto& context : ContextProbeSite::contexts()) {
        if (context.tag == except) continue;
        targets.push_back("/probe/" + context.tag + ".html");
        for (const char* round : {"1", "2"}) {
            targets.push_back("/probe-report?tag=" + context.tag + "&round=" + round + "&socket=error&attempt=1");
        }
    }
    targets.insert(targets.end(), its.begin(), its.end());
    return targets;
}

std::string ran(const std::string& attempt) {
    return "/probe-report?tag=frame-worker&round=1&socket=error&attempt=" + attempt +
           "\n/probe-report?tag=frame-worker&round=2&socket=error&attempt=" + attempt;
}

TEST(ContextProbeSiteTest, ARetryCountsOnlyWhereChromiumLostTheWorker) {
    struct Case {
        const char* label;
        std::vector<std::string> requests;  // of frame-worker; a "\n" separates two
        bool missing;
    };
    const std::string fetched1 = "/probe/frame-worker.js?attempt=1";
    const std::string fetched2 = "/probe/frame-worker.js?attempt=2";
    const Case cases[] = {
        {"ran at once", {fetched1, ran("1")}, false},
        {"fetched, failed to load, ran again", {fetched1, "/probe-report?tag=frame-worker&retried=1&why=error",
                                                fetched2, ran("2")}, false},
        {"never created, ran again", {"/probe-report?tag=frame-worker&retried=1&why=silent", fetched2, ran("2")},
         false},
        {"slow: ran after its retry", {fetched1, "/probe-report?tag=frame-worker&retried=1&why=silent", fetched2,
                                       ran("2"), ran("1")}, false},
        {"fetched and held", {fetched1, "/probe-report?tag=frame-worker&retried=1&why=silent", fetched2, ran("2")},
         true},
        {"failed to load without asking", {"/probe-report?tag=frame-worker&retried=1&why=error", fetched2, ran("2")},
         true},
        {"one round only", {fetched1, "/probe-report?tag=frame-worker&round=1&socket=error&attempt=1"}, true},
        {"nothing", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> its;
        for (const std::string& request : c.requests) {
            for (std::size_t at = 0; at <= request.size();) {
                const auto end = std::min(request.find('\n', at), request.size());
                its.push_back(request.substr(at, end - at));
                at = end + 1;
            }
        }
        const auto seen = ContextProbeSite::seen(everyContextRanBut("frame-worker", its));
        EXPECT_EQ(seen.missing.count("frame-worker"), c.missing ? 1u : 0u) << seen.missingDescribed;
        EXPECT_EQ(seen.missing.size(), c.missing ? 1u : 0u) << seen.missingDescribed;
    }
}

}  // namespace
}  // namespace velmora::testing
