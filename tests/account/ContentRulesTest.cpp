// The request rules of content jobs, source extraction and public rankings:
// which inputs become which requests, which routes the proxy lets through.
#include <gtest/gtest.h>

#include "account/DesktopAccountRoutes.h"
#include "account/DesktopFerrowBridge.h"
#include "account/DesktopInspirationContentBridge.h"
#include "account/DesktopInspirationTranscriptionBridge.h"

namespace velmora {
namespace {

using Content = DesktopInspirationContentBridge;
using Extraction = DesktopInspirationTranscriptionBridge;

// Upper case on purpose: paths built from this id must carry it as written, not lower-cased.
const std::string kUpperJob = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kJob = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kQuote = "16fd2706-8baf-433b-82eb-8c7fada847da";
// The item id is 24 hex digits, the length the explore path needs; a row below drops one digit and
// is refused.
const std::string kNote = "https://www.xiaohongshu.com/explore/64a1b2c3d4e5f6a7b8c9d0e1";
const std::string kVideo = "https://www.douyin.com/video/7301234567890123456";
// As bodies carry them: sorted keys, "/" escaped.
const std::string kNoteInBody = R"(https:\/\/www.xiaohongshu.com\/explore\/64a1b2c3d4e5f6a7b8c9d0e1)";
// In a raw string the backslash is an ordinary character, so each "\/" here is two characters,
// just as in the JSON text it is compared with.
const std::string kVideoInBody = R"(https:\/\/www.douyin.com\/video\/7301234567890123456)";

// sourcePlatform() gives the platform's name for an accepted URL and nullopt for a refused one, so
// a single optional per row states both outcomes.
TEST(SourceUrlRule, EachHostRoleAcceptsItsOwnPathsOnly) {
    // One row per host role of the table, plus the refusals of every step.
    struct Case {
        std::string url;
        std::optional<std::string> platform;
    };
    // Builds q0=1&q1=1 and so on up to q16=1: 17 items with distinct names behind a path of an
    // accepted shape. The repeated-name rule cannot be what refuses it, only the number of items.
    std::string manyItems = "https://v.douyin.com/abcDEF/?";
    for (int i = 0; i < 17; ++i) manyItems += (i ? "&q" : "q") + std::to_string(i) + "=1";
    // Several rows sit in pairs on either side of a limit: an id of 5 digits passes and one of 4
    // does not, and a query value of 2,048 characters passes where 2,049 does not. An explicit
    // port 443 is accepted and 8443 refused; a bare "#" is accepted and "#top" refused. A change
    // to one rule should move only its own pair.
    const std::vector<Case> cases = {
        {kVideo, "douyin"},
        {"https://www.douyin.com/note/12345/", "douyin"},
        {"https://www.douyin.com/video/1234", std::nullopt},
        {"https://www.iesdouyin.com/share/video/7301234567890123456/", "douyin"},
        {"https://www.iesdouyin.com/video/7301234567890123456", std::nullopt},
        {"https://v.douyin.com/iRNBho6u/", "douyin"},
        {"https://v.douyin.com/ab/", std::nullopt},
        {kNote, "xiaohongshu"},
        {"https://xiaohongshu.com/discovery/item/64A1B2C3D4E5F6A7B8C9D0E1", "xiaohongshu"},
        {"https://www.xiaohongshu.com/explore/64a1b2c3d4e5f6a7b8c9d0e", std::nullopt},
        {"https://www.xhslink.com/o/8Kq2Ztg1", "xiaohongshu"},
        {"https://www.xhslink.com/8Kq2Ztg1", std::nullopt},
        {"https://xhslink.com/a/8Kq2Ztg1", "xiaohongshu"},
        {"https://xhslink.com/8Kq2Ztg1", "xiaohongshu"},
        {"https://xhslink.com/b/8Kq2Ztg1", std::nullopt},
        {"https://example.com/video/7301234567890123456", std::nullopt},
        // Scheme and host are compared lower-cased.
        {"HTTPS://WWW.DOUYIN.COM/video/7301234567890123456", "douyin"},
        {"http://www.douyin.com/video/7301234567890123456", std::nullopt},
        {"https://www.douyin.com:443/video/7301234567890123456", "douyin"},
        {"https://www.douyin.com:8443/video/7301234567890123456", std::nullopt},
        {"https://user:pw@www.douyin.com/video/7301234567890123456", std::nullopt},
        {"https://www.douyin.com/video/7301234567890123456#", "douyin"},
        {"https://www.douyin.com/video/7301234567890123456#top", std::nullopt},
        {"https://www.douyin.com/video/7301234567890123456?share=1&from=app", "douyin"},
        {"https://www.douyin.com/video/7301234567890123456?a=1&a=2", std::nullopt},
        {"https://www.douyin.com/video/7301234567890123456?1a=1", std::nullopt},
        {"https://www.douyin.com/video/7301234567890123456?a=" + std::string(2049, 'x'), std::nullopt},
        {"https://www.douyin.com/video/7301234567890123456?a=" + std::string(2048, 'x'), "douyin"},
        {manyItems, std::nullopt},
        {"https://www.douyin.com/video/7301234567890123456 ", std::nullopt},
        {"https://www.douyin.com/video\\7301234567890123456", std::nullopt},
        {"", std::nullopt},
        {"https://v.douyin.com/" + std::string(4090, 'a'), std::nullopt},
    };
    // The message is cut to 120 characters because some rows are thousands of characters long.
    for (const Case& c : cases) EXPECT_EQ(Extraction::sourcePlatform(c.url), c.platform) << c.url.substr(0, 120);
    // The table names every role of both platforms.
    std::set<std::string> roles;
    // A set counts a role once however many hosts carry it, so the 6 below is the number of
    // distinct roles, not of hosts.
    for (const auto& host : Extraction::sourceHosts()) roles.insert(std::string(host.role));
    EXPECT_EQ(roles.size(), 6u);
}

TEST(ExtractionRequests, InputsBecomeNormalisedRequestsOrOneRefusal) {
    // A row without a request expects a refusal. The refusal itself is not listed, since the loop
    // expects the same error for all of them.
    struct Case {
        std::string method;
        Json input;
        std::optional<Json> request;
    };
    // Written out by hand rather than produced by the bridge's own serialiser, so that it pins the
    // key order (jobId, platform, sourceUrl) and the escaped slashes.
    const std::string quoteBody =
        R"({"jobId":")" + kJob + R"(","platform":"xiaohongshu","sourceUrl":")" + kNoteInBody + R"("})";
    // The key set must match exactly: a missing platform, an extra "x" or an "operation" on a
    // create is refused. The platform must also agree with the one the URL belongs to, so kNote
    // declared as "douyin" fails although both values are valid alone. The last row is a method of
    // the content bridge, which this one does not take over.
    const std::vector<Case> cases = {
        {"quoteInspirationTranscript", {{"sourceUrl", kNote}, {"platform", "xiaohongshu"}, {"jobId", kJob}},
         Json{{"path", Extraction::quotePath}, {"method", "POST"}, {"body", quoteBody}}},
        {"quoteInspirationTranscript", {{"sourceUrl", kNote}, {"platform", "douyin"}, {"jobId", kJob}}, std::nullopt},
        {"quoteInspirationTranscript", {{"sourceUrl", kNote}, {"platform", "xiaohongshu"}}, std::nullopt},
        {"createInspirationTranscript", {{"jobId", kJob}, {"quoteId", kQuote}, {"sourceUrl", kVideo}},
         Json{{"path", Extraction::jobsPath},
              {"method", "POST"},
              {"body", R"({"jobId":")" + kJob + R"(","quoteId":")" + kQuote + R"(","sourceUrl":")" + kVideoInBody + "\"}"}}},
        {"createInspirationTranscript", {{"jobId", kJob}, {"quoteId", "q"}, {"sourceUrl", kVideo}}, std::nullopt},
        {"createInspirationTranscript",
         {{"jobId", kJob}, {"quoteId", kQuote}, {"sourceUrl", kVideo}, {"operation", "parse"}},
         std::nullopt},
        {"getInspirationTranscript", {{"jobId", kUpperJob}},
         Json{{"path", std::string(Extraction::jobsPath) + "/" + kUpperJob}, {"method", "GET"}}},
        {"getInspirationTranscript", {{"jobId", kJob}, {"x", 1}}, std::nullopt},
        {"pollInspirationTranscript", {{"jobId", kJob}},
         Json{{"path", std::string(Extraction::jobsPath) + "/" + kJob + "/poll"}, {"method", "POST"}, {"body", "{}"}}},
        {"pollInspirationTranscript", Json::object(), std::nullopt},
        {"pollInspirationTranscript", {{"jobId", 7}}, std::nullopt},
        {"getInspirationContent", {{"jobId", kJob}}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto built = Extraction::request(c.method, c.input);
        if (c.request) {
            // ASSERT rather than EXPECT, because the next line dereferences the result, which
            // holds no request after a refusal. The same goes for error() in the other branch.
            ASSERT_TRUE(built.ok()) << c.method << " " << c.input.dump();
            EXPECT_EQ(*built, *c.request) << c.method;
        } else {
            ASSERT_FALSE(built.ok()) << c.method << " " << c.input.dump();
            // A default-constructed error is the one refusal this bridge gives; the caller learns
            // neither which field was wrong nor that the method was unknown.
            EXPECT_EQ(built.error(), DesktopInspirationTranscriptionError{});
            EXPECT_EQ(built.error().message, "Select a supported source and extraction job.");
        }
    }
}

TEST(ExtractionRequests, TheProxysCheckNormalisesWhatThePageSent) {
    const std::string job = std::string(Extraction::jobsPath) + "/" + kJob;
    // No method is a GET; a GET has no body.
    EXPECT_EQ(*Extraction::validatedRequest(Json{{"path", job}}), (Json{{"path", job}, {"method", "GET"}}));
    // Even an empty object counts as a body, so a request whose method defaults to GET is refused
    // as soon as it carries one.
    EXPECT_FALSE(Extraction::validatedRequest(Json{{"path", job}, {"body", "{}"}}).ok());
    EXPECT_FALSE(Extraction::validatedRequest(Json{{"path", job}, {"method", "DELETE"}}).ok());
    EXPECT_FALSE(Extraction::validatedRequest(Json{{"path", job}, {"method", "GET"}, {"x", 1}}).ok());
    // Bodies: re-written with sorted keys, within 131,072 bytes.
    const Json spaced = {{"path", Extraction::quotePath},
                         {"method", "POST"},
                         {"body", R"({ "sourceUrl": ")" + kVideo + R"(", "platform": "douyin", "jobId": ")" + kJob + "\" }"}};
    // The page sent sourceUrl first, with spaces and plain slashes. The result has the keys
    // sorted, no spaces and "\/" for each slash, so the body that goes on is the rewritten one,
    // not the page's text.
    EXPECT_EQ((*Extraction::validatedRequest(spaced))["body"],
              R"({"jobId":")" + kJob + R"(","platform":"douyin","sourceUrl":")" + kVideoInBody + "\"}");
    // A poll takes an empty object and nothing else: an empty array or an object with a key is
    // refused.
    const std::string poll = job + "/poll";
    EXPECT_TRUE(Extraction::validatedRequest(Json{{"path", poll}, {"method", "POST"}, {"body", "{}"}}).ok());
    EXPECT_FALSE(Extraction::validatedRequest(Json{{"path", poll}, {"method", "POST"}, {"body", "[]"}}).ok());
    EXPECT_FALSE(Extraction::validatedRequest(Json{{"path", poll}, {"method", "POST"}, {"body", R"({"a":1})"}}).ok());
    // One brace, 131,070 spaces and one brace make exactly 131,072 bytes. The size is that of the
    // text as sent, not of the "{}" it comes down to. One more space is still valid JSON, so the
    // refusal of 131,073 bytes can only come from the size.
    const std::string padded = "{" + std::string(131'070, ' ') + "}";
    EXPECT_TRUE(Extraction::validatedRequest(Json{{"path", poll}, {"method", "POST"}, {"body", padded}}).ok());
    EXPECT_FALSE(Extraction::validatedRequest(Json{{"path", poll}, {"method", "POST"}, {"body", padded + " "}}).ok());
}

TEST(ContentRequests, InputsBecomeRequestsAsTheyWereBuilt) {
    struct Case {
        std::string method;
        Json input;
        std::optional<Json> request;
    };
    // Built on the upper-case id, so the rows that use it also check that the id reaches the path
    // unchanged.
    const std::string jobs = std::string(Content::jobsPath) + "/" + kUpperJob;
    // The expected bodies of quote and job come from sortedJson() itself. These rows therefore
    // check which keys are carried, while the exact text is pinned by the literal bodies of the
    // extraction tests.
    const Json quote = {{"jobId", kJob}, {"operation", "parse"}, {"platform", "douyin"}, {"sourceUrl", kVideo}};
    const Json job = {{"jobId", kJob}, {"quoteId", kQuote}, {"sourceUrl", kNote}};
    // Takes the index as Json so that one helper can supply an integer, a fraction, a boolean or a
    // string.
    const auto page = [&](Json index) {
        return Json{{"jobId", kUpperJob}, {"pageIndex", std::move(index)}};
    };
    // Page numbers run from 1 to 100 and are judged by value: 100.0 is accepted and written as
    // "100", while 1.5, true and "3" are refused. Page 0 has a meaning for the preview alone,
    // where it selects /cover; recognising page 0 is refused. Unlike the extraction quote, this
    // one needs an operation: leaving it out fails, and so does "render".
    const std::vector<Case> cases = {
        // A quote keeps its operation in the body.
        {"quoteInspirationContent", quote,
         Json{{"path", Content::quotePath}, {"method", "POST"}, {"body", *Extraction::sortedJson(quote)}}},
        {"quoteInspirationContent", Json{{"jobId", kJob}, {"platform", "douyin"}, {"sourceUrl", kVideo}}, std::nullopt},
        {"quoteInspirationContent",
         Json{{"jobId", kJob}, {"operation", "render"}, {"platform", "douyin"}, {"sourceUrl", kVideo}}, std::nullopt},
        {"createInspirationContent", job,
         Json{{"path", Content::jobsPath}, {"method", "POST"}, {"body", *Extraction::sortedJson(job)}}},
        {"createInspirationContent", Json{{"jobId", kJob}, {"operation", "parse"}, {"quoteId", kQuote}, {"sourceUrl", kNote}},
         std::nullopt},
        {"getInspirationContent", Json{{"jobId", kUpperJob}}, Json{{"path", jobs}, {"method", "GET"}}},
        {"getInspirationContent", Json{{"jobId", kUpperJob}, {"extra", true}}, std::nullopt},
        {"reconcileInspirationContent", Json{{"jobId", kUpperJob}},
         Json{{"path", jobs + "/reconcile"}, {"method", "POST"}, {"body", "{}"}}},
        {"recognizeInspirationContentImage", page(1), Json{{"path", jobs + "/images/1"}, {"method", "GET"}}},
        {"recognizeInspirationContentImage", page(100.0), Json{{"path", jobs + "/images/100"}, {"method", "GET"}}},
        {"recognizeInspirationContentImage", page(0), std::nullopt},
        {"recognizeInspirationContentImage", page(101), std::nullopt},
        {"recognizeInspirationContentImage", page(1.5), std::nullopt},
        {"recognizeInspirationContentImage", page(true), std::nullopt},
        {"recognizeInspirationContentImage", page("3"), std::nullopt},
        {"getInspirationContentPreview", page(0), Json{{"path", jobs + "/cover"}, {"method", "GET"}}},
        {"getInspirationContentPreview", page(7), Json{{"path", jobs + "/images/7"}, {"method", "GET"}}},
        {"getInspirationContentPreview", page(-1), std::nullopt},
        {"getInspirationContent", Json{{"jobId", "not-a-job"}}, std::nullopt},
        {"getInspirationContent", Json::object(), std::nullopt},
        {"pollInspirationTranscript", Json{{"jobId", kJob}}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto built = Content::request(c.method, c.input);
        if (c.request) {
            ASSERT_TRUE(built.ok()) << c.method << " " << c.input.dump();
            EXPECT_EQ(*built, *c.request) << c.method;
        } else {
            // Only the refusal is checked here, not which error it carries.
            EXPECT_FALSE(built.ok()) << c.method << " " << c.input.dump();
        }
    }
}

// allows() looks at path and method alone, while validatedRequest() also judges the body and the
// shape of the request. Both are checked because a route that is allowed can still carry a request
// that is not.
TEST(ContentRequests, RoutesAreExactAndTheCheckRefusesWhatTheBuilderWouldNot) {
    const std::string jobs = std::string(Content::jobsPath) + "/" + kJob;
    struct Case {
        std::string path;
        std::string method;
        bool allowed;
    };
    // The image number must be in its shortest form: "100" passes, but "01" does not, although it
    // reads as 1, which is in range. A trailing slash makes a different path, and cover and
    // reconcile each take one method only.
    const std::vector<Case> cases = {
        {jobs, "GET", true},          {jobs + "/images/100", "GET", true}, {jobs + "/images/01", "GET", false},
        {jobs + "/images/0", "GET", false}, {jobs + "/images/101", "GET", false}, {jobs + "/cover", "GET", true},
        {jobs + "/cover", "POST", false}, {jobs + "/reconcile", "POST", true}, {jobs + "/reconcile", "GET", false},
        {std::string(Content::quotePath), "POST", true}, {std::string(Content::quotePath), "GET", false},
        {std::string(Content::jobsPath), "POST", true}, {jobs + "/images/1/", "GET", false},
        {jobs, "PUT", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Content::allows(c.path, c.method), c.allowed) << c.method << " " << c.path;

    // The content check refuses a request without a method (the extraction
    // check would take it as a GET).
    EXPECT_FALSE(Content::validatedRequest(Json{{"path", jobs}}).ok());
    // The route and method are right here, so the refusal comes from the body: like a poll, a
    // reconcile accepts just an empty object.
    EXPECT_FALSE(Content::validatedRequest(Json{{"path", jobs + "/reconcile"}, {"method", "POST"}, {"body", R"({"a":1})"}}).ok());
    // Images and the cover may take 12 MiB (12 x 1,048,576 = 12,582,912 bytes), and the job's own
    // JSON 2 MiB (2,097,152). The limit is chosen by path, so a new binary route needs its own
    // entry to get more than the smaller one.
    EXPECT_EQ(Content::maximumResponseBytes(jobs + "/images/3"), 12'582'912u);
    EXPECT_EQ(Content::maximumResponseBytes(jobs + "/cover"), 12'582'912u);
    EXPECT_EQ(Content::maximumResponseBytes(jobs), 2'097'152u);
    EXPECT_TRUE(Content::isContentPath(Content::basePath));
    EXPECT_FALSE(Content::isContentPath("/api/v1/me/resource-contents"));
}

TEST(RankingQueries, TheCanonicalPathOrTheFirstBrokenRule) {
    // Either path is set, or code and message name the rule that failed; the loop reads the two
    // strings only when path is empty.
    struct Case {
        Json input;
        std::optional<std::string> path;
        std::string code;
        std::string message;
    };
    const std::string base = "/api/v1/public/resource-trends?";
    const std::string unsupported = "Select a supported ranking and date.";
    const std::string badDay = "Select a valid ranking date.";
    const std::string badCategory = "Select a supported ranking category.";
    // Takes strings only, so the row with a numeric date builds its input by hand.
    const auto q = [](std::string platform, std::string kind, std::string date) {
        return Json{{"platform", platform}, {"kind", kind}, {"date", date}};
    };
    // Works on its own copy of the input, so a row can add a key without changing what another row
    // uses.
    auto with = [](Json input, const char* key, Json value) {
        input[key] = std::move(value);
        return input;
    };
    // The code "invalid_date" comes with two messages. "2026-2-3" lacks the expected shape and
    // gets the general one; "2026-02-30" has the shape but names no real day and gets the date
    // one. Leap years count: 29 February passes for 2024 and fails for 2025. Full-width digits are
    // not digits here. Topics accept the category "all" but not "food", which works do accept.
    const std::vector<Case> cases = {
        {q("xiaohongshu", "works", "2026-01-31"), base + "platform=xiaohongshu&kind=works&date=2026-01-31", "", ""},
        {with(q("xiaohongshu", "works", "2026-01-31"), "category", "food"),
         base + "platform=xiaohongshu&kind=works&date=2026-01-31&category=food", "", ""},
        {with(q("douyin", "topics", "2024-02-29"), "category", "all"),
         base + "platform=douyin&kind=topics&date=2024-02-29&category=all", "", ""},
        {with(q("douyin", "topics", "2026-01-31"), "category", "food"), std::nullopt, "invalid_category", badCategory},
        {with(q("douyin", "works", "2026-01-31"), "category", "music"), std::nullopt, "invalid_category", badCategory},
        {with(q("douyin", "works", "2026-01-31"), "category", 3), std::nullopt, "invalid_category", badCategory},
        {q("douyin", "works", "2026-02-30"), std::nullopt, "invalid_date", badDay},
        {q("douyin", "works", "2026-13-01"), std::nullopt, "invalid_date", badDay},
        {q("douyin", "works", "2025-02-29"), std::nullopt, "invalid_date", badDay},
        {q("douyin", "works", "2026-2-3"), std::nullopt, "invalid_date", unsupported},
        {q("douyin", "works", "20260131"), std::nullopt, "invalid_date", unsupported},
        {q("douyin", "works", "２０２６-01-31"), std::nullopt, "invalid_date", unsupported},
        {q("weibo", "works", "2026-01-31"), std::nullopt, "invalid_date", unsupported},
        {q("douyin", "videos", "2026-01-31"), std::nullopt, "invalid_date", unsupported},
        {with(q("douyin", "works", "2026-01-31"), "page", 2), std::nullopt, "invalid_date", unsupported},
        {Json{{"platform", "douyin"}, {"kind", "works"}, {"date", 20260131}}, std::nullopt, "invalid_date", unsupported},
        // The key set is checked before the category.
        {Json{{"platform", "douyin"}, {"kind", "topics"}, {"category", "food"}}, std::nullopt, "invalid_date", unsupported},
    };
    for (const Case& c : cases) {
        // The path comes out in the fixed order platform, kind, date, category, whatever the order
        // of the input's keys; the allow list below accepts that order and no other.
        auto path = DesktopFerrowBridge::queryPath(c.input);
        if (c.path) {
            ASSERT_TRUE(path.ok()) << c.input.dump();
            EXPECT_EQ(*path, *c.path);
        } else {
            ASSERT_FALSE(path.ok()) << c.input.dump();
            // Compares code and message together, since the code alone would not tell a malformed
            // date from an impossible one.
            EXPECT_EQ(path.error(), (DesktopFerrowError{c.code, c.message})) << c.input.dump();
        }
    }
}

TEST(RankingQueries, OnlyCanonicalRankingAndAvatarPathsAreAllowed) {
    struct Case {
        std::string path;
        bool allowed;
    };
    const std::string base = "/api/v1/public/resource-trends?";
    const std::string avatar = "/api/v1/public/resource-media/avatar?";
    // Matching is on the exact text, with no decoding or reordering: "%2D" stands for "-" and is
    // still refused, and so are swapped, repeated or additional parameters. The avatar's workId
    // must be lower-case hex for xiaohongshu, which is stricter than the source URL rule, where
    // the same id in upper case is accepted.
    const std::vector<Case> cases = {
        {"/api/v1/public/resource-trends/status", true},
        {"/api/v1/public/resource-trends/status?x=1", false},
        {base + "platform=douyin&kind=works&date=2026-01-31", true},
        {base + "platform=douyin&kind=works&date=2026-01-31&category=food", true},
        {base + "kind=works&platform=douyin&date=2026-01-31", false},
        {base + "platform=douyin&kind=works&date=2026-01-31&page=2", false},
        {base + "platform=douyin&platform=douyin&kind=works&date=2026-01-31", false},
        {base + "platform=douyin&kind=works&date=2026%2D01-31", false},
        {base + "platform=douyin&kind=works&date=2026-01-31#x", false},
        {base + "platform=douyin&kind=works&date", false},
        {"/api/v1/public/resource-trends", false},
        {avatar + "platform=douyin&workId=12345", true},
        {avatar + "platform=douyin&workId=1234", false},
        {avatar + "platform=xiaohongshu&workId=64a1b2c3d4e5f6a7b8c9d0e1", true},
        {avatar + "platform=xiaohongshu&workId=64A1B2C3D4E5F6A7B8C9D0E1", false},
        {avatar + "workId=12345&platform=douyin", false},
        {avatar + "platform=douyin&workId=12345&size=2", false},
        {"https://cloud.example" + avatar + "platform=douyin&workId=12345", false},
    };
    for (const Case& c : cases) EXPECT_EQ(DesktopFerrowBridge::allows(c.path, "GET"), c.allowed) << c.path;
    // The same path passes as a GET in the first row, so it is the method that is refused.
    EXPECT_FALSE(DesktopFerrowBridge::allows("/api/v1/public/resource-trends/status", "POST"));
}

TEST(ContentRoutesForTheProxy, ThePublicAllowListTakesEachBridgesRoutes) {
    // The proxy reaches the bridges through this set of functions, so the test goes through it
    // too: a bridge whose rules are right but which is not wired in would fail here and nowhere
    // above.
    const DesktopAccountContentRoutes routes = account_routes::contentBridgeRoutes();
    const std::string job = std::string(Content::jobsPath) + "/" + kJob;
    EXPECT_TRUE(account_routes::allowed(job + "/cover", "GET", true, routes));
    EXPECT_TRUE(account_routes::allowed(std::string(Extraction::jobsPath) + "/" + kJob + "/poll", "POST", true, routes));
    EXPECT_TRUE(account_routes::allowed("/api/v1/public/resource-trends/status", "GET", true, routes));
    // The same path and method as the first check with only the flag changed, so these routes are
    // open solely when it is true.
    EXPECT_FALSE(account_routes::allowed(job + "/cover", "GET", false, routes));
    EXPECT_EQ(routes.contentResponseLimit(job + "/images/2"), 12'582'912u);
    // The extraction check's normalised request replaces the caller's.
    EXPECT_EQ(routes.validatedExtractionRequest(Json{{"path", std::string(Extraction::jobsPath) + "/" + kJob}}),
              (Json{{"path", std::string(Extraction::jobsPath) + "/" + kJob}, {"method", "GET"}}));
    // The content check does not fill in a missing method, so the kind of request that the
    // extraction check has just completed with GET comes back empty here.
    EXPECT_FALSE(routes.validatedContentRequest(Json{{"path", job}}).has_value());
}

}  // namespace
}  // namespace velmora
