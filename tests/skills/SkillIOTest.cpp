// The skill I/O executor on the fake clock: one request at a time, the time
// limit, late results dropped, errors passed on.
#include <future>
#include <thread>

#include "skills/DesktopSkillIO.h"
#include "support/MainQueueFixture.h"

namespace velmora::testing {
namespace {

// Everything a completion received, in order.
struct Completions {
    // A count of one proves a single delivery, and an empty vector proves that nothing has arrived
    // yet.
    std::vector<DesktopSkillIO::Outcome> received;
    DesktopSkillIO::Completion callback() {
        // The callback holds a pointer to this object, so the object must stay in place until the
        // last completion has run.
        return [this](DesktopSkillIO::Outcome outcome) { received.push_back(std::move(outcome)); };
    }
    // An index past the end gives "none", so a missing completion shows up as a failed comparison
    // instead of an out-of-range read.
    std::string codeAt(std::size_t i) const {
        if (i >= received.size()) return "none";
        return received[i].ok() ? "ok" : DesktopSkillIO::code(received[i].error());
    }
};

// Work that waits until the test lets it answer.
struct HeldWork {
    std::promise<void> release;
    // Must stay declared after release, because its initializer takes the future from that
    // promise.
    std::shared_future<void> released = release.get_future().share();
    DesktopSkillIO::Work work(Json value) {
        // The closure gets its own copy of the shared future, so it doesn't refer back to this
        // struct while it waits.
        auto gate = released;
        return [gate, value]() -> DesktopSkillIO::Outcome {
            gate.wait();
            return value;
        };
    }
};

class SkillIOTest : public FakeClockTest {};

TEST_F(SkillIOTest, ASecondRequestWhileBusyIsRefusedAtOnce) {
    DesktopSkillIO io;
    Completions first;
    Completions second;
    io.perform([] { return DesktopSkillIO::Outcome(Json{{"n", 1}}); }, first.callback());
    // The main queue isn't run between the two calls, so the first request still counts as busy
    // however quickly its lambda finishes.
    io.perform([] { return DesktopSkillIO::Outcome(Json{{"n", 2}}); }, second.callback());
    ASSERT_EQ(second.received.size(), 1u);  // before perform returned
    EXPECT_EQ(DesktopSkillIO::message(second.received[0].error()), "本机 Skill 读取尚未结束，请稍后再试。");
    EXPECT_EQ(second.codeAt(0), "SKILL_IO_BUSY");
    runUntil([&] { return !first.received.empty(); });
    EXPECT_EQ(*first.received[0], (Json{{"n", 1}}));
    EXPECT_FALSE(io.busy());
    // The time-out that was armed for the delivered call does nothing later.
    advanceAndDrain(10);
    EXPECT_EQ(first.received.size(), 1u);
}

TEST_F(SkillIOTest, SlowWorkTimesOutStaysBusyAndItsResultIsDropped) {
    DesktopSkillIO io;
    Completions slow;
    HeldWork held;
    io.perform(held.work(Json{{"late", true}}), slow.callback());
    // 7.9 seconds and then 0.1 bracket the limit: nothing is delivered at 7.9, and the time-out
    // arrives once the total reaches 8.
    advanceAndDrain(7.9);
    EXPECT_TRUE(slow.received.empty());
    advanceAndDrain(0.1);
    ASSERT_EQ(slow.received.size(), 1u);
    EXPECT_EQ(slow.codeAt(0), "SKILL_IO_TIMEOUT");
    EXPECT_EQ(DesktopSkillIO::message(slow.received[0].error()), "本机 Skill 文件读取超时，尚未发送模型请求。");

    advanceAndDrain(1);
    Completions refused;
    // The time-out answered the caller but didn't free the executor: the held work is still
    // blocked in its wait, so a new request is refused.
    io.perform([] { return DesktopSkillIO::Outcome(Json::object()); }, refused.callback());
    EXPECT_EQ(refused.codeAt(0), "SKILL_IO_BUSY");

    held.release.set_value();
    // Waits on busy() because no further completion will come to signal that the held work has
    // ended.
    runUntil([&] { return !io.busy(); });
    EXPECT_EQ(slow.received.size(), 1u);  // the late result never arrives

    Completions after;
    io.perform([] { return DesktopSkillIO::Outcome(Json{{"fresh", true}}); }, after.callback());
    runUntil([&] { return !after.received.empty(); });
    // Receiving "fresh" also shows that the dropped "late" value didn't leak into the next
    // request.
    EXPECT_EQ(*after.received[0], (Json{{"fresh", true}}));
}

TEST_F(SkillIOTest, WorkErrorsPassUnchangedAndExecutorsAreIndependent) {
    DesktopSkillIO catalogIO;
    DesktopSkillIO storeIO;
    HeldWork held;
    Completions blocked;
    // Keeps catalogIO occupied while storeIO runs a whole request, which would be refused if they
    // shared a busy state.
    catalogIO.perform(held.work(Json()), blocked.callback());

    Completions failed;
    storeIO.perform(
        [] {
            return DesktopSkillIO::Outcome(
                Failure<DesktopSkillIO::Error>{DesktopSkillStoreError{"SKILL_STORE_CORRUPT", "Skill 索引无效。"}});
        },
        failed.callback());
    runUntil([&] { return !failed.received.empty(); });
    ASSERT_FALSE(failed.received[0].ok());
    // The error keeps its concrete type inside the variant, not just its text.
    EXPECT_TRUE(std::holds_alternative<DesktopSkillStoreError>(failed.received[0].error()));
    EXPECT_EQ(DesktopSkillIO::message(failed.received[0].error()), "Skill 索引无效。");
    EXPECT_FALSE(storeIO.busy());
    EXPECT_TRUE(catalogIO.busy());
    // Lets the held work finish and deliver while blocked still exists to receive it.
    held.release.set_value();
    runUntil([&] { return !blocked.received.empty(); });
}

TEST_F(SkillIOTest, PerformOffTheMainThreadStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The statement runs in a child process, so the abort doesn't end the test run; the child's
    // error output must contain "main thread".
    EXPECT_DEATH(
        {
            DesktopSkillIO io;
            std::thread([&] { io.perform([] { return DesktopSkillIO::Outcome(Json()); }, [](auto) {}); }).join();
        },
        "main thread");
}

}  // namespace
}  // namespace velmora::testing
