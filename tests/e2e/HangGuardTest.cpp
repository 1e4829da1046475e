// The hang guard of an end-to-end test: derived from the test's ctest
// TIMEOUT so that it ends before ctest kills the test, with room left for
// the stacks, the quit and the clean-up; and the bound of the harness's waits
// that are given none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "AppHarness.h"

namespace velmora::e2e {
namespace {

using std::chrono::seconds;

// Sets VELMORA_TEST_TIMEOUT_SECONDS (or unsets it) for its lifetime.
class TimeoutVariable {
public:
    explicit TimeoutVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv(kName)) old_ = old;
        if (value) ::setenv(kName, value->c_str(), 1);
        else ::unsetenv(kName);
    }
    ~TimeoutVariable() {
        if (old_) ::setenv(kName, old_->c_str(), 1);
        else ::unsetenv(kName);
    }
    TimeoutVariable(const TimeoutVariable&) = delete;
    TimeoutVariable& operator=(const TimeoutVariable&) = delete;

private:
    static constexpr char kName[] = "VELMORA_TEST_TIMEOUT_SECONDS";
    std::optional<std::string> old_;
};

TEST(HangGuard, ComesFromTheTimeoutOrFallsBackWhenThereIsNone) {
    struct Case {
        const char* label;
        std::optional<std::string> timeout;
        seconds guard;
    };
    const Case cases[] = {
        {"run by hand", std::nullopt, seconds(200)},
        {"empty", "", seconds(200)},
        {"not a number", "soon", seconds(200)},
        {"zero", "0", seconds(200)},
        {"negative", "-240", seconds(200)},
        {"the default TIMEOUT", "120", seconds(80)},
        {"the usual e2e TIMEOUT", "240", seconds(200)},
        {"a long one: a sixth is kept", "600", seconds(500)},
        {"a short one: half is kept", "30", seconds(15)},
    };
    for (const Case& c : cases) {
        TimeoutVariable variable(c.timeout);
        EXPECT_EQ(testHangGuard(), c.guard) << c.label;
    }
}

TEST(HangGuard, EndsBeforeEveryTimeoutWithRoomForTheStacksAndTheQuit) {
    for (long timeout = 2; timeout <= 1200; ++timeout) {
        TimeoutVariable variable(std::to_string(timeout));
        const seconds guard = testHangGuard();
        EXPECT_GT(guard.count(), 0) << "TIMEOUT " << timeout;
        EXPECT_GE(timeout - guard.count(), std::min(40L, timeout / 2)) << "TIMEOUT " << timeout;
    }
}

TEST(HangGuard, BoundsTheHarnessWaitsOnlyWhileInEffect) {
    EXPECT_EQ(hangGuardLeft(), kWaitBound) << "no test's guard: the harness's own bound";
    {
        const testing::HangGuard guard(seconds(5));
        HangGuardInEffect inEffect(guard);
        EXPECT_LE(hangGuardLeft(), seconds(5));
        EXPECT_GT(hangGuardLeft(), seconds(4));
    }
    EXPECT_EQ(hangGuardLeft(), kWaitBound) << "the guard's test is over";
    {
        const testing::HangGuard spent(seconds(0));
        HangGuardInEffect inEffect(spent);
        EXPECT_EQ(hangGuardLeft().count(), 0);
    }
}

}  // namespace
}  // namespace velmora::e2e
