// The confirmation queue with a fake presenter, fake windows and a manual
// clock: order, staleness, withdrawal by prefix, duplicates and the timer.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "permissions/DesktopConfirmationQueue.h"
#include "support/MainQueueFixture.h"
#include "support/PromptFakes.h"

namespace velmora::testing {
namespace {

// Answers are compared as whole vectors, so expecting `{kAbort}` also fails if a request is
// answered twice or not at all.
constexpr int kAbort = DesktopConfirmationQueueSeam::kAbortResponse;

// Drives the queue by hand: a request goes in through `add`, the presenter fake lists the sheets
// now up in `sheets`, and `click` or a clock tick moves things on. Nothing happens between those
// steps, so a test can check the state before and after each of them.
class ConfirmationQueueTest : public FakeClockTest {
protected:
    void SetUp() override {
        FakeClockTest::SetUp();
        // The queue gets plain pointers to fixture members, and one test takes the presenter away
        // again by passing null.
        queue->setPresentation(&presenter, &panels);
    }

    // One request: its answers are collected in `answers[key]`.
    bool add(const std::string& key, std::shared_ptr<platform::Window> on = nullptr,
             std::function<bool()> current = [] { return true; }) {
        ConfirmationPrompt prompt;
        // The key doubles as the title, so `presenter.title()` tells which request is up.
        prompt.messageText = key;
        prompt.buttons = {"拒绝", "仅允许本次"};
        // Without a window of its own a request uses the fixture's, so a null `on` can't stand for
        // a closed window. The completion copies `key` because it runs after `add` has returned.
        return queue->enqueue(key, on ? on : window, std::move(prompt), std::move(current),
                              [this, key](platform::PromptAnswer a) { answers[key].push_back(a.response); });
    }
    // Moves the clock one tick.
    void tick() { advanceAndDrain(DesktopConfirmationQueue::kPumpIntervalSeconds); }
    // Looking up a key that was never answered creates an empty list, so "no answer yet" reads as
    // empty and isn't an error.
    std::vector<int> answersOf(const std::string& key) { return answers[key]; }

    // Members are destroyed in reverse order, so the presenter and the panels, declared before the
    // queue, outlive the fixture's reference to it.
    SheetPresenter presenter;
    PanelState panels;
    std::shared_ptr<VisibilityWindow> window = std::make_shared<VisibilityWindow>();
    std::shared_ptr<DesktopConfirmationQueue> queue = DesktopConfirmationQueue::make();
    std::map<std::string, std::vector<int>> answers;
};

TEST_F(ConfirmationQueueTest, OneSheetAtATimeFirstComeFirstServedEvenForAnotherWindow) {
    auto other = std::make_shared<VisibilityWindow>();
    ASSERT_TRUE(add("first"));
    ASSERT_TRUE(add("second", other));
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_EQ(presenter.title(), "first");
    tick();
    EXPECT_EQ(presenter.sheets.size(), 1u) << "the second waits although its window is free";

    presenter.click(1);
    // Responses count from 1000 in button order: `click(1)` is the second button and gives 1001,
    // `click(0)` the first and gives 1000.
    EXPECT_EQ(answersOf("first"), std::vector<int>{1001});
    ASSERT_EQ(presenter.sheets.size(), 1u) << "shown as soon as the first is answered";
    EXPECT_EQ(presenter.title(), "second");
    presenter.click(0);
    EXPECT_EQ(answersOf("second"), std::vector<int>{1000});
}

TEST_F(ConfirmationQueueTest, ASheetOrPanelOfAnotherOriginMakesTheRequestWaitForTheNextTick) {
    // Both rounds share one queue, so the first must leave it empty for the second to start from
    // the same state.
    for (bool panel : {false, true}) {
        SCOPED_TRACE(panel ? "folder panel" : "foreign sheet");
        (panel ? panels.open : presenter.foreignSheet) = true;
        // Answers pile up per key, so a key used in both rounds would carry the first round's 1001
        // into the second.
        const std::string key = panel ? "after-panel" : "after-sheet";
        ASSERT_TRUE(add(key));
        EXPECT_TRUE(presenter.sheets.empty());
        tick();
        EXPECT_TRUE(presenter.sheets.empty()) << "still waiting";
        EXPECT_TRUE(answersOf(key).empty());

        (panel ? panels.open : presenter.foreignSheet) = false;
        // Clearing the flag notifies nobody; the queue only sees it when it looks again at a tick.
        EXPECT_TRUE(presenter.sheets.empty()) << "nothing moves between ticks";
        tick();
        ASSERT_EQ(presenter.sheets.size(), 1u);
        presenter.click(1);
        EXPECT_EQ(answersOf(key), std::vector<int>{1001});
    }
}

// The request's `current` callback is asked again when the answer arrives. The click alone would
// give 1001, the allowing button, but a request that is no longer current must not be allowed, so
// its completion gets the abort response.
TEST_F(ConfirmationQueueTest, AnAnswerGivenAfterTheRequestWentStaleIsTheAbortResponse) {
    bool current = true;
    ASSERT_TRUE(add("stale", nullptr, [&] { return current; }));
    ASSERT_EQ(presenter.sheets.size(), 1u);
    current = false;
    presenter.click(1);  // before the next tick could end it
    EXPECT_EQ(answersOf("stale"), std::vector<int>{kAbort});
}

// One tick does the whole chain: it ends the stale sheet, answers the stale request behind it
// without showing it, and presents the first one that is still current.
TEST_F(ConfirmationQueueTest, StaleRequestsAreDroppedAtTheHeadOfTheLineAndShownSheetsEndedAtTheNextTick) {
    bool shownCurrent = true;
    bool waitingCurrent = true;
    ASSERT_TRUE(add("shown", nullptr, [&] { return shownCurrent; }));
    ASSERT_TRUE(add("waiting", nullptr, [&] { return waitingCurrent; }));
    ASSERT_TRUE(add("last"));

    waitingCurrent = false;
    shownCurrent = false;
    tick();
    EXPECT_EQ(answersOf("shown"), std::vector<int>{kAbort});
    // Exactly one entry: "waiting" never had a sheet, so its abort doesn't go through the
    // presenter.
    EXPECT_EQ(presenter.ended, std::vector<int>{kAbort}) << "the shown sheet is ended by the queue";
    EXPECT_EQ(answersOf("waiting"), std::vector<int>{kAbort});
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_EQ(presenter.title(), "last");
}

TEST_F(ConfirmationQueueTest, AMinimisedWindowEndsItsSheetAtTheNextTick) {
    ASSERT_TRUE(add("sheet"));
    window->visible = false;
    EXPECT_TRUE(answersOf("sheet").empty());
    tick();
    EXPECT_EQ(answersOf("sheet"), std::vector<int>{kAbort});
    EXPECT_TRUE(presenter.sheets.empty());
}

// This works only while the queue doesn't keep the window alive: `closing.reset()` has to drop the
// last strong reference. A queue that owned the window would never notice it had closed.
TEST_F(ConfirmationQueueTest, ASheetWhoseWindowWentAwayIsEndedRatherThanLeftUp) {
    auto closing = std::make_shared<VisibilityWindow>();
    ASSERT_TRUE(add("orphaned", closing));
    ASSERT_TRUE(add("next"));
    closing.reset();  // the window is closed while its sheet is up
    tick();
    EXPECT_EQ(answersOf("orphaned"), std::vector<int>{kAbort}) << "whoever waits for it is answered";
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_EQ(presenter.title(), "next");

    auto other = std::make_shared<VisibilityWindow>();
    // Answers "next" so that the line is free and the following request is shown at once.
    presenter.click(0);
    ASSERT_TRUE(add("7:run:call", other));
    other.reset();
    // No tick comes between closing the window and this call, so `cancel` itself has to answer a
    // sheet whose window is already gone.
    queue->cancel("7:run:");
    EXPECT_EQ(answersOf("7:run:call"), std::vector<int>{kAbort}) << "withdrawn as well";
    EXPECT_TRUE(presenter.sheets.empty());
}

// `enqueue` still returns true here, since the request was accepted and answered; false is kept
// for a duplicate key. A caller must therefore be ready for its completion to run before `enqueue`
// returns.
TEST_F(ConfirmationQueueTest, RequestsThatCannotBeShownAreAnsweredInsideEnqueue) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<bool()> current;
    };
    std::shared_ptr<VisibilityWindow> gone;
    const std::vector<Case> cases = {
        {"hidden window", [&] { window->visible = false; }, [] { return true; }},
        {"not current", [] {}, [] { return false; }},
        {"no presenter", [&] { queue->setPresentation(nullptr, &panels); }, [] { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case arranged, a hidden window or a missing presenter, so that
        // each case has a single reason to fail.
        window->visible = true;
        queue->setPresentation(&presenter, &panels);
        c.arrange();
        EXPECT_TRUE(add(c.name, nullptr, c.current));
        EXPECT_EQ(answersOf(c.name), std::vector<int>{kAbort}) << "answered before enqueue returned";
        EXPECT_TRUE(presenter.sheets.empty());
    }
    {
        SCOPED_TRACE("closed window");
        window->visible = true;
        queue->setPresentation(&presenter, &panels);
        auto closed = std::make_shared<VisibilityWindow>();
        // Goes to `enqueue` directly with an expired pointer, because `add` would replace an empty
        // window with the fixture's visible one.
        std::weak_ptr<VisibilityWindow> weak = closed;
        closed.reset();
        ConfirmationPrompt prompt;
        std::optional<int> answer;
        EXPECT_TRUE(queue->enqueue("closed", weak, prompt, [] { return true; },
                                   [&](platform::PromptAnswer a) { answer = a.response; }));
        EXPECT_EQ(answer, kAbort);
    }
    tick();
    EXPECT_FALSE(queue->isTicking()) << "nothing left to do";
}

TEST_F(ConfirmationQueueTest, ADuplicateKeyIsRefusedAndItsCompletionNeverRuns) {
    presenter.foreignSheet = true;  // the first request waits
    ASSERT_TRUE(add("permissions:settings"));
    int secondAnswers = 0;
    // Has its own counter instead of `answers`, where a wrongly run completion would be mixed up
    // with the first request's answer under the same key.
    EXPECT_FALSE(queue->enqueue("permissions:settings", window, ConfirmationPrompt{}, [] { return true; },
                                [&](platform::PromptAnswer) { ++secondAnswers; }));
    presenter.foreignSheet = false;
    tick();
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_FALSE(add("permissions:settings")) << "also refused while shown";
    presenter.click(1);
    tick();
    EXPECT_EQ(answersOf("permissions:settings"), std::vector<int>{1001});
    EXPECT_EQ(secondAnswers, 0);
    // Has to come before the last `add`, which queues the same key again and may show a second
    // sheet.
    EXPECT_EQ(presenter.shown.size(), 1u);
    EXPECT_TRUE(add("permissions:settings")) << "the key is free again once answered";
}

// The prefix ends in a colon, and that is what keeps runs apart: "7:run-a:" matches
// "7:run-a:bash:…" but not "7:run-ab:call-2". The leading number separates generations, so
// "8:run-a:call-3" is spared too.
TEST_F(ConfirmationQueueTest, CancelByRunPrefixSparesOtherRunsAndGenerations) {
    ASSERT_TRUE(add("7:run-a:call-1"));  // shown
    for (const char* key : {"7:run-ab:call-2", "7:run-a:bash:3F2504E0-4F89-41D3-9A0C-0305E82C3301", "8:run-a:call-3",
                            "7:run-a:call-4"}) {
        ASSERT_TRUE(add(key));
    }
    std::vector<std::string> order;
    for (auto& [key, list] : answers) list.clear();
    queue->cancel("7:run-a:");
    EXPECT_EQ(answersOf("7:run-a:call-1"), std::vector<int>{kAbort}) << "the shown sheet is ended";
    EXPECT_EQ(answersOf("7:run-a:bash:3F2504E0-4F89-41D3-9A0C-0305E82C3301"), std::vector<int>{kAbort});
    EXPECT_EQ(answersOf("7:run-a:call-4"), std::vector<int>{kAbort});
    EXPECT_TRUE(answersOf("7:run-ab:call-2").empty());
    EXPECT_TRUE(answersOf("8:run-a:call-3").empty());

    // Ending the shown sheet moves the line on; the spared requests stay in
    // their order.
    ASSERT_EQ(presenter.sheets.size(), 1u);
    // Of five requests three are withdrawn, and the next sheet comes up without a tick.
    EXPECT_EQ(presenter.title(), "7:run-ab:call-2");
    presenter.click(0);
    EXPECT_EQ(presenter.title(), "8:run-a:call-3");
}

TEST_F(ConfirmationQueueTest, CancelOfWaitingRequestsAnswersInTheirOrderWithoutPumping) {
    presenter.foreignSheet = true;
    // One list shared by the three completions, since `answers` is kept per key and can't show the
    // order between keys.
    std::vector<std::string> order;
    for (const char* key : {"3:r:a", "3:r:b", "4:r:c"}) {
        queue->enqueue(key, window, ConfirmationPrompt{}, [] { return true; },
                       [&order, key](platform::PromptAnswer) { order.push_back(key); });
    }
    queue->cancel("3:r:");
    // The foreign sheet is still up, so these answers can't come from a request being shown and
    // clicked.
    EXPECT_EQ(order, (std::vector<std::string>{"3:r:a", "3:r:b"}));
    EXPECT_EQ(queue->waitingCount(), 1u);
}

// Closing a shown sheet pumps the queue and can stop the timer at once. Withdrawing a request that
// only waits doesn't pump, so the timer runs until the next tick finds nothing to do.
TEST_F(ConfirmationQueueTest, TheTimerRunsOnlyWhileTheQueueHasWork) {
    EXPECT_FALSE(queue->isTicking());
    ASSERT_TRUE(add("a"));
    EXPECT_TRUE(queue->isTicking());
    presenter.click(0);  // answered; the pump after closing stops the timer
    EXPECT_FALSE(queue->isTicking());

    presenter.foreignSheet = true;
    ASSERT_TRUE(add("b"));
    queue->cancel("b");
    EXPECT_TRUE(queue->isTicking()) << "cancel does not pump";
    tick();
    EXPECT_FALSE(queue->isTicking()) << "the next tick finds the queue empty";
}

// The completion calls `enqueue` while the queue is still handling the answer, so the queue must
// be in a consistent state before it runs completions.
TEST_F(ConfirmationQueueTest, CompletionsMayQueueAgainAndEachRunsExactlyOnce) {
    int firstAnswers = 0;
    queue->enqueue("again", window, ConfirmationPrompt{}, [] { return true; }, [&](platform::PromptAnswer a) {
        ++firstAnswers;
        if (a.response == 1000) add("follow-up");
    });
    presenter.click(0);
    EXPECT_EQ(firstAnswers, 1);
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_EQ(presenter.title(), "follow-up");
    queue->cancel("follow-up");
    // Extra ticks give a second, wrong answer the chance to show up before the counts are checked.
    tick();
    tick();
    EXPECT_EQ(answersOf("follow-up"), std::vector<int>{kAbort});
    EXPECT_EQ(firstAnswers, 1);
}

TEST_F(ConfirmationQueueTest, TheDescriptionBecomesAWarningPromptWithItsButtonsAndAccessories) {
    ConfirmationPrompt prompt;
    prompt.messageText = "完成 Pi 登录";
    prompt.informativeText = "info";
    prompt.detailText = "detail";
    prompt.buttons = {"继续", "取消"};
    // The height of 24 is below the smallest one allowed and comes out as 28 further down; the
    // final `true` makes the field secure.
    prompt.textField = platform::PromptTextField{"", "", 24, true};
    std::optional<platform::PromptAnswer> answer;
    // Passed without a move, because the same prompt is changed and queued again below.
    queue->enqueue("pi-login-code:1", window, prompt, [] { return true; },
                   [&](platform::PromptAnswer a) { answer = std::move(a); });
    ASSERT_EQ(presenter.sheets.size(), 1u);
    // A reference into `sheets`, which loses this sheet when it is clicked, so all checks on
    // `shown` come before the click.
    const platform::PromptContent& shown = presenter.sheets.front().content;
    EXPECT_EQ(shown.style, platform::PromptStyle::Warning);
    EXPECT_EQ(shown.informativeText, "info");
    EXPECT_EQ(shown.detailText, "detail");
    ASSERT_EQ(shown.buttons.size(), 2u);
    EXPECT_EQ(shown.buttons[0].title, "继续");
    EXPECT_EQ(shown.buttons[1].title, "取消");
    ASSERT_TRUE(shown.textField);
    EXPECT_TRUE(shown.textField->secure);
    EXPECT_EQ(shown.textField->height, 28) << "clamped like every accessory";
    EXPECT_FALSE(shown.textAccessory);
    presenter.click(0, "one-time-code");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->response, 1000);
    EXPECT_EQ(answer->fieldText, "one-time-code");

    // Swaps the text field for a text accessory, so each kind is checked without the other.
    prompt.textField.reset();
    prompt.textAccessory = "标题：\n周报";
    queue->enqueue("accessory", window, prompt, [] { return true; }, [](platform::PromptAnswer) {});
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_EQ(presenter.sheets.front().content.textAccessory, std::optional<std::string>("标题：\n周报"));
}

// The presenter still holds the sheet and its closing callback after the queue is destroyed. The
// click must then do nothing: the completion isn't run, not even with the abort response.
TEST_F(ConfirmationQueueTest, AQueueThatIsGoneIgnoresTheSheetClosing) {
    ASSERT_TRUE(add("orphan"));
    queue.reset();
    presenter.click(1);
    EXPECT_TRUE(answersOf("orphan").empty());
}

// A plain test without the fixture: in the "threadsafe" style the child process runs the binary
// again from the start, so the block marks its own main thread and builds its own queue.
TEST(ConfirmationQueueDeathTest, UseOffTheMainThreadStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs only in the child, so marking the main thread there doesn't affect the other
    // tests. The text is matched against what the child writes to stderr, so dying for another
    // reason fails the test.
    EXPECT_DEATH(
        {
            dispatch::markMainThread();
            auto queue = DesktopConfirmationQueue::make();
            std::thread([&] { queue->cancel("x"); }).join();
        },
        "main-thread only");
}

}  // namespace
}  // namespace velmora::testing
