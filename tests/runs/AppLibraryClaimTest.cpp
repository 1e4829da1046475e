// The app-library write permit the page claims before it writes: spent by the
// first claim, refused when the run, its owner, the permission revision, the
// operation or the deadline no longer match, and never spent by a frame that
// may not claim.
#include <gtest/gtest.h>

#include "RunsTestSupport.h"
#include "support/FakeClock.h"

namespace velmora::testing {
namespace {

// Puts a write permit directly into the runs' records under a fixed nonce and then claims it,
// either by calling claimAppLibraryWrite or as a call from a page frame. bindRun sets the run,
// account, sidecar generation and permission revision, and grant stores a permit that agrees with
// them; a test changes one side and expects a refusal. Whether the nonce is still in the records
// tells if the permit was spent.
class AppLibraryClaimTest : public RunsTest {
protected:
    static constexpr const char* kNonce = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";

    void SetUp() override {
        RunsTest::SetUp();
        bindRun();
    }
    // Run kRun of user-1 in conv-1 at generation 3, approved at revision 1.
    void bindRun() {
        permissions->revisionValue = 1;
        fakes.account->signedIn = true;
        fakes.account->userId = "user-1";
        fakes.supervisor->generationValue = 3;
        auto& state = runs().records();
        // bindRun also puts things back between table cases, so a run marked as stopped has to be
        // cleared here.
        state.cancelledStarts.clear();
        // The run's generation, its browser run and the supervisor all say 3, the same as the
        // permit.
        state.runGenerations[kRun] = 3;
        state.browserRuns[kRun] = DesktopRuns::BrowserRun{"conv-1", "user-1", 3};
    }
    double now() const { return dispatch::nowMillis(); }
    void grant(double deadline, const std::string& key = "key-1", const std::string& digest = "digest-1") {
        // Assigning under the same nonce replaces a standing permit, so a test can grant again at
        // any point.
        runs().records().appWriteClaims[kNonce] =
            DesktopRuns::AppWriteClaim{kRun, "conv-1", "user-1", 3, 1, deadline, key, digest};
    }
    Json claim(const std::string& key = "key-1", const std::string& digest = "digest-1") {
        return runs().claimAppLibraryWrite(Json{{"nonce", kNonce}, {"operationKey", key}, {"digest", digest}});
    }
    bool spent() const { return !runs().records().appWriteClaims.count(kNonce); }

    // The fake clock stands still between a grant and its claim, which lets deadlines be compared
    // exactly.
    ScopedFakeClock clock_;
    const Json refused{{"allowed", false}};
};

TEST_F(AppLibraryClaimTest, APermitServesOnceAndLastsAtMostASecond) {
    grant(now() + 9000);
    // The answer carries the earlier of the permit's deadline and one second from now: 9000 ms are
    // left, so 1000 are given.
    EXPECT_EQ(claim(), (Json{{"allowed", true}, {"deadline", now() + 1000}}));
    EXPECT_TRUE(spent());
    EXPECT_EQ(claim(), refused) << "a nonce serves once";

    // Granted 200 ms before the write's deadline: that deadline.
    grant(now() + 200);
    EXPECT_EQ(claim(), (Json{{"allowed", true}, {"deadline", now() + 200}}));
    // At the deadline still allowed; a millisecond later not.
    grant(now());
    EXPECT_EQ(json::boolean(claim(), "allowed"), true);
    grant(now() - 1);
    EXPECT_EQ(claim(), refused);
    // An expired permit is removed too, although the claim was refused.
    EXPECT_TRUE(spent());
}

TEST_F(AppLibraryClaimTest, AnyMismatchRefusesAndSpendsTheNonce) {
    struct Case {
        const char* name;
        // Runs after the standard grant, so it can alter the state around the permit or replace
        // the permit itself.
        std::function<void()> change;
        std::string key = "key-1";
        std::string digest = "digest-1";
    };
    const std::vector<Case> cases = {
        {"another digest", [] {}, "key-1", "digest-2"},
        {"another operation key", [] {}, "key-2", "digest-1"},
        {"permission revision changed", [this] { permissions->revisionValue = 2; }},
        {"signed out", [this] { fakes.account->signedIn = false; }},
        {"another account", [this] { fakes.account->userId = "user-2"; }},
        {"run stopped", [this] { runs().records().cancelledStarts.insert(kRun); }},
        {"another conversation", [this] { runs().records().browserRuns[kRun].conversation = "conv-2"; }},
        {"a newer sidecar", [this] { fakes.supervisor->generationValue = 4; }},
        {"no key in the envelope", [this] { grant(now() + 9000, "", "digest-1"); }, "", "digest-1"},
        {"no digest in the envelope", [this] { grant(now() + 9000, "key-1", ""); }, "key-1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        grant(now() + 9000);
        c.change();
        EXPECT_EQ(claim(c.key, c.digest), refused);
        EXPECT_TRUE(spent());
        // Restores the state, or the next case would be refused because of this one's change.
        bindRun();
    }
    grant(now() + 9000);
    // A nonce that is not text names no permit, so the standing one stays.
    EXPECT_EQ(runs().claimAppLibraryWrite(Json{{"nonce", 5}}), refused);
    EXPECT_FALSE(spent()) << "no nonce, nothing spent";
    EXPECT_EQ(runs().claimAppLibraryWrite(Json{{"nonce", "unknown"}}), refused);
}

TEST_F(AppLibraryClaimTest, ARemoteFrameIsRefusedWithoutSpendingTheNonce) {
    grant(now() + 9000);
    const Json args = Json::array({Json{{"nonce", kNonce}, {"operationKey", "key-1"}, {"digest", "digest-1"}}});
    call("claimAppLibraryWrite", args, remoteFrame());
    waitForReplies(1);
    EXPECT_EQ(lastReply()["result"], refused) << lastReply();
    EXPECT_FALSE(spent());
    // Drops the first reply, so the wait below is for the second call's own answer.
    clearEvaluations();
    // The same arguments now succeed from the default frame: the frame was the reason for the
    // refusal, and the nonce was still there.
    call("claimAppLibraryWrite", args);
    waitForReplies(1);
    EXPECT_EQ(json::boolean(lastReply()["result"], "allowed"), true) << lastReply();
    EXPECT_TRUE(spent());
}

}  // namespace
}  // namespace velmora::testing
