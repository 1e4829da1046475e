// The content job, source extraction, rankings and image text page methods
// through the dispatcher, against a recording account client and image text
// bridge: what is sent, and how answers reach the page when the account stays
// or changes.
#include "HostTestSupport.h"

namespace velmora::testing {
namespace {

// An upper case UUID. The expected paths and the bridge's job id below repeat it letter for
// letter, so these tests also fail if the host changes its case. A plain name such as "job-1" is
// refused as a job id.
const char* const kJob = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Records every request; the test answers them.
class RecordingImageTextBridge : public DesktopImageTextBridgeSeam {
public:
    // One recorded call, with its completion kept so that a test can answer it at the moment it
    // chooses. Fields that a call does not carry hold empty values: choose has no image, job or
    // page, and the two image calls leave hadWindow false.
    struct Request {
        std::string kind;  // "choose", "recognize", "preview"
        Json image;
        std::string jobId;
        std::int64_t pageIndex = 0;
        bool hadWindow = false;
        Completion completion;
    };
    // Ignored, because no test here looks at the presenter or the panels.
    void setPresentation(platform::PromptPresenter*, platform::FilePanels*) override {}
    // Keeps only whether a window was given, so the record does not hold the window alive.
    void choose(const std::shared_ptr<platform::Window>& window, Completion completion) override {
        requests.push_back({"choose", Json(), "", 0, window != nullptr, std::move(completion)});
    }
    void recognizeContentImage(const Json& image, const std::string& jobId, std::int64_t pageIndex,
                               Completion completion) override {
        requests.push_back({"recognize", image, jobId, pageIndex, false, std::move(completion)});
    }
    void previewContentImage(const Json& image, const std::string& jobId, std::int64_t pageIndex,
                             Completion completion) override {
        requests.push_back({"preview", image, jobId, pageIndex, false, std::move(completion)});
    }
    // In the order of the calls. Nothing here removes an entry, so indexes go on counting through
    // a whole test.
    std::vector<Request> requests;
};

// Runs the host as a public build with a cloud origin. Account answers are held, which gives each
// test a gap between a call and its answer in which the signed-in account can change.
class ContentMethodsTest : public HostTest {
protected:
    Info info() override {
        return {{"VelmoraCloudOrigin", std::string("https://cloud.example")}, {"VelmoraPublicV1", true}};
    }
    void SetUp() override {
        HostTest::SetUp();
        // Without this the fake would not wait for answerLastRequest, and there would be no moment
        // at which to switch accounts.
        fakes.account->holdAnswers = true;
        auto components = fakes.components();
        // The factory captures its own shared pointer to the same recorder, so what the host sends
        // to the bridge can be read through imageText.
        components.imageTextBridge = [bridge = imageText] { return bridge; };
        makeHost(std::move(components));
    }
    // Another account signs in.
    void switchAccount() { fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{2, "user-2"}; }
    // Answers the newest held request, then drains the main queue so that the work its callback
    // posted there is done before the test reads the replies. At least one request must be
    // recorded, since back() on an empty vector is undefined. The request stays in the list
    // afterwards.
    void answerLastRequest(DesktopAccountBridgeSeam::Answer answer) {
        fakes.account->requests.back().second(std::move(answer));
        dispatch::drainMain();
    }

    std::shared_ptr<RecordingImageTextBridge> imageText = std::make_shared<RecordingImageTextBridge>();
};

// Each case ends in one of two ways: exactly one request and no reply yet, or no request and an
// immediate refusal.
TEST_F(ContentMethodsTest, ContentAndExtractionCallsSendTheBuiltRequestOrAreRefusedUnsent) {
    struct Case {
        std::string method;
        Json args;
        std::optional<Json> sent;  // none: refused with `refusal`
        std::string refusal;
    };
    // The content and the extraction methods refuse with texts of their own, so a case also shows
    // which family handled the call.
    const std::string content = "Select a supported source and content job.";
    const std::string extraction = "Select a supported source and extraction job.";
    const std::string jobs = "/api/v1/me/resource-content/jobs/" + std::string(kJob);
    // Page 0 is the dividing line: the preview takes it and asks for "/cover", while recognition
    // refuses it and takes page 3 in a later test. The POST bodies are the text "{}", not a JSON
    // object. An unknown key such as "page" refuses the whole call instead of being ignored.
    const std::vector<Case> cases = {
        {"getInspirationContent", Json::array({{{"jobId", kJob}}}), Json{{"path", jobs}, {"method", "GET"}}, ""},
        {"getInspirationContentPreview", Json::array({{{"jobId", kJob}, {"pageIndex", 0}}}),
         Json{{"path", jobs + "/cover"}, {"method", "GET"}}, ""},
        {"reconcileInspirationContent", Json::array({{{"jobId", kJob}}}),
         Json{{"path", jobs + "/reconcile"}, {"method", "POST"}, {"body", "{}"}}, ""},
        {"pollInspirationTranscript", Json::array({{{"jobId", kJob}}}),
         Json{{"path", "/api/v1/me/resource-extractions/jobs/" + std::string(kJob) + "/poll"},
              {"method", "POST"},
              {"body", "{}"}},
         ""},
        // Not exactly one object.
        {"getInspirationContent", Json::array({{{"jobId", kJob}}, {{"jobId", kJob}}}), std::nullopt, content},
        {"getInspirationContent", Json::array({Json::array()}), std::nullopt, content},
        {"getInspirationContent", Json::object({{"jobId", kJob}}), std::nullopt, content},
        {"getInspirationTranscript", Json::array(), std::nullopt, extraction},
        // Inputs the rules refuse.
        {"getInspirationContent", Json::array({{{"jobId", kJob}, {"page", 1}}}), std::nullopt, content},
        {"recognizeInspirationContentImage", Json::array({{{"jobId", kJob}, {"pageIndex", 0}}}), std::nullopt, content},
        {"getInspirationTranscript", Json::array({{{"jobId", "job-1"}}}), std::nullopt, extraction},
    };
    for (const Case& c : cases) {
        // Both records are emptied so that the counts and the last reply belong to this case
        // alone. The callback held from the case before goes with them, unanswered.
        fakes.account->requests.clear();
        clearEvaluations();
        call(c.method, c.args);
        if (c.sent) {
            // An assertion, not an expectation, because the next line indexes the first request.
            ASSERT_EQ(fakes.account->requests.size(), 1u) << c.method << " " << c.args.dump();
            EXPECT_EQ(fakes.account->requests[0].first, *c.sent) << c.method;
            // The answer is still held, so the page must not have heard anything.
            EXPECT_TRUE(replies().empty());
        } else {
            EXPECT_TRUE(fakes.account->requests.empty()) << c.method << " " << c.args.dump();
            EXPECT_EQ(lastReply()["error"], error("invalid_request", c.refusal)) << c.method << " " << c.args.dump();
        }
    }
}

// The account is compared when the answer arrives, not only when the call starts. Content and
// extraction answers are dropped after a change, while ranking answers are not.
TEST_F(ContentMethodsTest, AnswersCountOnlyForTheAccountTheCallStartedWith) {
    // Same account: the service's object, or its error object as it is.
    call("getInspirationContent", Json::array({{{"jobId", kJob}}}));
    answerLastRequest(Json{{"status", "queued"}});
    // The outer parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(lastReply(), (Json{{"id", lastCallId()}, {"ok", true}, {"result", {{"status", "queued"}}}}));
    call("getInspirationTranscript", Json::array({{{"jobId", kJob}}}));
    const Json failure = {{"code", "quota_exceeded"}, {"message", "No quota."}, {"status", 402}};
    answerLastRequest(Failure<Json>{failure});
    EXPECT_EQ(lastReply(), (Json{{"id", lastCallId()}, {"ok", false}, {"error", failure}}));

    // Another account by the time the answer comes: refused, success or not.
    for (bool succeeds : {true, false}) {
        // The round before left user-2 signed in. Without this reset the second round would start
        // and end with the same account, and no change would be seen.
        fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{1, "user-1"};
        call("pollInspirationTranscript", Json::array({{{"jobId", kJob}}}));
        switchAccount();
        // Both branches are converted to Answer by hand, because a conditional expression needs
        // one common type.
        answerLastRequest(succeeds ? DesktopAccountBridgeSeam::Answer(Json::object())
                                   : DesktopAccountBridgeSeam::Answer(Failure<Json>{failure}));
        EXPECT_EQ(lastReply()["error"], error("authentication_required", "Sign in to Velmora again."));
    }

    // Rankings are public: answered whoever is signed in by then.
    fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{1, "user-1"};
    call("resourceTrendsStatus");
    switchAccount();
    answerLastRequest(Json{{"ready", true}});
    EXPECT_EQ(lastReply()["result"], (Json{{"ready", true}}));
}

TEST_F(ContentMethodsTest, RankingQueriesAreSentInTheirCanonicalFormAndEveryBadOneIsABadDate) {
    struct Case {
        Json args;
        std::optional<std::string> path;
    };
    // The first case gives its keys in another order than the path, which runs platform, kind,
    // date and then category if there is one. The category "food" passes with works but not with
    // topics, and February 30 is refused because no such day exists.
    const std::vector<Case> cases = {
        {Json::array({{{"date", "2026-01-31"}, {"kind", "works"}, {"platform", "xiaohongshu"}}}),
         "/api/v1/public/resource-trends?platform=xiaohongshu&kind=works&date=2026-01-31"},
        {Json::array({{{"platform", "douyin"}, {"kind", "works"}, {"date", "2026-01-31"}, {"category", "food"}}}),
         "/api/v1/public/resource-trends?platform=douyin&kind=works&date=2026-01-31&category=food"},
        {Json::array({Json::object()}), std::nullopt},
        {Json::array({{{"platform", "douyin"}, {"kind", "topics"}, {"date", "2026-01-31"}, {"category", "food"}}}),
         std::nullopt},  // the bridge says "invalid_category"
        {Json::array({{{"platform", "douyin"}, {"kind", "works"}, {"date", "2026-02-30"}}}), std::nullopt},
    };
    for (const Case& c : cases) {
        fakes.account->requests.clear();
        clearEvaluations();
        call("queryResourceTrends", c.args);
        if (c.path) {
            ASSERT_EQ(fakes.account->requests.size(), 1u) << c.args.dump();
            EXPECT_EQ(fakes.account->requests[0].first, (Json{{"path", *c.path}, {"method", "GET"}}));
        } else {
            EXPECT_TRUE(fakes.account->requests.empty()) << c.args.dump();
            // All three kinds of bad query get this one answer, even where the date itself is
            // fine.
            EXPECT_EQ(lastReply()["error"], error("invalid_date", "Select a supported ranking and date."));
        }
    }
    // The service's invalidation record reaches the page inside the error.
    call("queryResourceTrends", cases[0].args);
    const Json invalidated = {{"code", "resource_trends_invalidated"},
                              {"message", "x"},
                              {"status", 503},
                              {"resourceTrendInvalidation", {{"platform", "xiaohongshu"}}}};
    // The last round of the loop sent nothing, so the newest request is the one made by the call
    // just above.
    answerLastRequest(Failure<Json>{invalidated});
    EXPECT_EQ(lastReply()["error"], invalidated);
}

// The fixture is already a public build, so here the remote frame alone causes both refusals,
// before any request is made.
TEST_F(ContentMethodsTest, RankingsNeedThePackagedInterfaceOfAPublicBuild) {
    call("resourceTrendsStatus", Json::array(), remoteFrame());
    EXPECT_EQ(lastReply()["error"], error("unavailable", "Public rankings require the Velmora account service."));
    call("getInspirationTranscript", Json::array({{{"jobId", kJob}}}), remoteFrame());
    EXPECT_EQ(lastReply()["error"], error("METHOD_DENIED", "Source extraction requires the packaged local UI."));
    EXPECT_TRUE(fakes.account->requests.empty());
}

// These calls have two stages: the account's answer goes on to the image text bridge, and only the
// bridge's completion becomes the page's reply.
TEST_F(ContentMethodsTest, PageImagesGoToTheImageTextBridgeWithTheCallsJobAndPage) {
    // The image says page 3 and also answers the preview of page 0. The bridge must then be given
    // 0, which shows that the page number comes from the call and not from the image.
    const Json image = {{"jobId", kJob}, {"pageIndex", 3}, {"contentType", "image/png"}, {"dataUrl", "data:..."}};
    call("recognizeInspirationContentImage", Json::array({{{"jobId", kJob}, {"pageIndex", 3}}}));
    answerLastRequest(image);
    call("getInspirationContentPreview", Json::array({{{"jobId", kJob}, {"pageIndex", 0}}}));
    answerLastRequest(image);
    ASSERT_EQ(imageText->requests.size(), 2u);
    EXPECT_EQ(imageText->requests[0].kind, "recognize");
    EXPECT_EQ(imageText->requests[0].image, image);
    EXPECT_EQ(imageText->requests[0].jobId, kJob);
    EXPECT_EQ(imageText->requests[0].pageIndex, 3);
    EXPECT_EQ(imageText->requests[1].kind, "preview");
    EXPECT_EQ(imageText->requests[1].pageIndex, 0);
    // Both account answers are in, but the page waits for the bridge.
    EXPECT_TRUE(replies().empty());

    clearEvaluations();
    imageText->requests[0].completion(Json{{"status", "success"}});
    dispatch::drainMain();
    EXPECT_EQ(lastReply()["result"], (Json{{"status", "success"}}));
    // The bridge's own error, code and message; an account change wins.
    switchAccount();
    // The account is compared again at this second stage, so the bridge's error never reaches the
    // page.
    imageText->requests[1].completion(Failure<DesktopBridgeError>{{"ocr_invalid_image", "x"}});
    dispatch::drainMain();
    EXPECT_EQ(lastReply()["error"], error("authentication_required", "Sign in to Velmora again."));
}

TEST_F(ContentMethodsTest, ChoosingImagesUsesTheMainWindowAndTheBridgesAnswer) {
    call("chooseImagesForText");
    ASSERT_EQ(imageText->requests.size(), 1u);
    EXPECT_TRUE(imageText->requests[0].hadWindow);
    imageText->requests[0].completion(Failure<DesktopBridgeError>{{"ocr_busy", "Busy."}});
    dispatch::drainMain();
    EXPECT_EQ(lastReply()["error"], error("ocr_busy", "Busy."));

    // This method takes no arguments, and even an empty object refuses it.
    call("chooseImagesForText", Json::array({Json::object()}));
    EXPECT_EQ(lastReply()["error"], error("ocr_invalid_request", "Choose images from the packaged local UI."));
    call("chooseImagesForText");
    switchAccount();
    // A cancelled choice is a success for the bridge, yet it too is withheld once the account has
    // changed.
    imageText->requests.back().completion(Json{{"status", "cancelled"}});
    dispatch::drainMain();
    EXPECT_EQ(lastReply()["error"], error("authentication_required", "Sign in to Velmora again."));
}

}  // namespace
}  // namespace velmora::testing
