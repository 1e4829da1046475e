// Every target the runtime holds at its start (a page, and each frame and
// worker it starts, nested or outside any page) ends running or ended with an
// error its page sees, whatever Chromium answers to each set-up step, in
// whatever order and however late, or when it answers never and the target or
// the browser goes away. On a fake clock, with a fake browser on the far side
// of a real pipe pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "ChromiumTestSupport.h"
#include "FakeChromium.h"
#include "base/SystemLog.h"
#include "chromium/VNBrowserRuntime.h"
#include "support/MainQueueFixture.h"
#include "support/TempDir.h"

namespace velmora::chromium {
namespace {

using velmora::testing::FakeChromium;

// A context the fake's page starts: announced on `trigger`'s session (or at
// the browser's level) once `trigger`'s Target.setAutoAttach is answered,
// with the set-up steps the runtime must ask of it. A context the policy
// needs `held` waits for their answers; `closable` is one Chromium can close
// alone (frames close their tab, dedicated workers cannot be closed).
struct HeldContext {
    const char* label;
    const char* session;
    const char* target;
    const char* type;
    // The session whose Target.setAutoAttach brings this context up. It is empty for the page,
    // which the script in run() therefore does not announce.
    const char* trigger;
    // Decides whether the attach and detach events carry the trigger's session id. Events at the
    // browser's level carry none.
    bool browserLevel;
    // Method names, each at most once in a context, because run() finds the step under test by its
    // name. Their number is also how many commands run() waits for before it answers any.
    std::vector<std::string> steps;
    bool held;
    bool closable;
};

// The entries form a tree through `trigger`: the page brings up the frame, the dedicated worker,
// the shared worker and the service worker, and three of these bring up a worker of their own. A
// nested context appears only when its parent's steps are answered, which the fake does at once
// for all but the context under test.
const std::vector<HeldContext>& heldContexts() {
    static const std::vector<HeldContext> all = {
        {"page",
         "SESSION-TARGET1",
         "TARGET1",
         "page",
         "",
         true,
         {"Network.enable", "Fetch.enable", "Target.setAutoAttach"},
         true,
         true},
        {"frame of another site",
         "S-FRAME",
         "T-FRAME",
         "iframe",
         "SESSION-TARGET1",
         false,
         {"Fetch.enable", "Target.setAutoAttach"},
         true,
         false},
        {"dedicated worker",
         "S-WORKER",
         "T-WORKER",
         "worker",
         "SESSION-TARGET1",
         false,
         {"Target.setAutoAttach"},
         false,
         false},
        {"worker of a frame",
         "S-FRAME-WORKER",
         "T-FRAME-WORKER",
         "worker",
         "S-FRAME",
         false,
         {"Target.setAutoAttach"},
         false,
         false},
        {"worker of a worker",
         "S-WORKER-WORKER",
         "T-WORKER-WORKER",
         "worker",
         "S-WORKER",
         false,
         {"Target.setAutoAttach"},
         false,
         false},
        {"shared worker",
         "S-SHARED",
         "T-SHARED",
         "shared_worker",
         "SESSION-TARGET1",
         true,
         {"Fetch.enable", "Target.setAutoAttach", "Runtime.evaluate"},
         true,
         true},
        {"service worker",
         "S-SERVICE",
         "T-SERVICE",
         "service_worker",
         "SESSION-TARGET1",
         true,
         {"Fetch.enable", "Runtime.evaluate"},
         true,
         true},
        {"worker of a shared worker",
         "S-SHARED-WORKER",
         "T-SHARED-WORKER",
         "worker",
         "S-SHARED",
         false,
         {"Target.setAutoAttach", "Runtime.evaluate"},
         true,
         false},
    };
    return all;
}

// What becomes of the one step under test; the others answer ok.
enum class HoldOutcome {
    Ok,
    // Differs from Ok only by the minute that passes on the fake clock before the answers are
    // sent.
    Late,
    Refused,
    // The step gets an error, and the later Target.closeTarget for the same target is answered
    // with success false, so the runtime has to end the page instead.
    RefusedAndUnclosable,
    // In the three outcomes from here on, the other steps are still answered. Only the step under
    // test stays open when the event comes.
    NeverThenDetached,
    NeverThenDestroyed,
    NeverThenExit
};
// Every outcome, as the failures name it.
const std::pair<HoldOutcome, const char*> kOutcomes[] = {
    {HoldOutcome::Ok, "answered ok"},
    {HoldOutcome::Late, "answered a minute late"},
    {HoldOutcome::Refused, "refused"},
    {HoldOutcome::RefusedAndUnclosable, "refused, and the target cannot be closed"},
    {HoldOutcome::NeverThenDetached, "never answered, then the target detached"},
    {HoldOutcome::NeverThenDestroyed, "never answered, then the target was destroyed"},
    {HoldOutcome::NeverThenExit, "never answered, then the browser exited"},
};

// Shared between the test and the callbacks given to the fake, so each access to the lists takes
// the lock.
struct Recorded {
    std::mutex lock;
    std::vector<Json> commands;  // as sent
    std::vector<Json> withheld;  // the set-up steps of the context under test, unanswered
};

// Holds one runtime and one fake browser at a time. A test that runs several cases must reset both
// between them, the runtime first, so that no case sees the state of another.
class TargetHoldTest : public velmora::testing::FakeClockTest {
protected:
    // The runtime goes first, while the log sink and the base fixture's clock are still in place
    // for whatever it does as it ends.
    void TearDown() override {
        runtime.reset();
        setSystemLogSink(nullptr);
        FakeClockTest::TearDown();
    }

    // A runtime on a fake browser that behaves so.
    void startOn(FakeChromium::Behaviour behaviour) {
        fake = FakeChromium::make(std::move(behaviour));
        runtime = VNBrowserRuntime::create(velmora::testing::fakeEnvironment(scratch.path(), fake->launcher()));
    }

    // Every command sent before it has reached the fake once its answer is back.
    bool roundTrip() {
        bool answered = false;
        // The checks that a command was not sent rest on this: without a round trip, a command
        // still on its way in the pipe would look like one that was not sent.
        runtime->call("Browser.getVersion", Json::object(), {}, [&](VNDevToolsClient::Reply) { answered = true; });
        return dispatch::runMainUntil([&] { return answered; }, testing::kWaitBoundSeconds);
    }

    // Runs one case; failures name it.
    void run(const HeldContext& context, std::size_t stepIndex, HoldOutcome outcome,
             const std::vector<std::size_t>& order);

    velmora::testing::TempDir scratch;
    velmora::testing::FakeSurfaceHost host;
    std::shared_ptr<FakeChromium> fake;
    std::shared_ptr<VNBrowserRuntime> runtime;
};

// The answer must repeat the command's id and session, since they tell the runtime which call it
// belongs to. To make a refusal, callers erase "result" from it and add "error".
Json replyTo(const Json& command, Json result) {
    return Json{{"id", json::integer(command, "id").value_or(0)},
                {"sessionId", json::string(command, "sessionId").value_or("")},
                {"result", std::move(result)}};
}

// Withholds all set-up steps of one context, checks that it waits if it must, answers the steps in
// the given order with one of them treated as `outcome` says, and then checks how the context and
// its page ended. `stepIndex` counts in context.steps, while `order` holds positions in the list
// of withheld commands.
void TargetHoldTest::run(const HeldContext& context, std::size_t stepIndex, HoldOutcome outcome,
                         const std::vector<std::size_t>& order) {
    // The callbacks stay with the fake after this method returns, so what they use is shared or
    // copied, not borrowed from this frame.
    auto recorded = std::make_shared<Recorded>();
    const std::string underTest = context.session;
    const std::string targetUnderTest = context.target;
    const bool unclosable = outcome == HoldOutcome::RefusedAndUnclosable;
    FakeChromium::Behaviour behaviour;
    // Shapes the fake's answers: `result` is what the command gets, and the events put in `after`
    // follow that answer. Commands are recorded here for the checks made later with `sent`.
    behaviour.script = [recorded, unclosable, targetUnderTest](const Json& command, Json& result, std::vector<Json>&,
                                                               std::vector<Json>& after) {
        const std::string method = json::string(command, "method").value_or("");
        const std::string session = json::string(command, "sessionId").value_or("");
        {
            std::lock_guard lock(recorded->lock);
            recorded->commands.push_back(command);
        }
        // The runtime reads this value to learn whether the script in a worker did its work, so
        // contexts that are not under test need it to come through their set-up.
        if (method == "Runtime.evaluate" && session != "SESSION-LAUNCHED") {
            result = Json{{"result", Json{{"type", "string"}, {"value", kWorkerSocketsRemoved}}}};
        } else if (method == "Target.closeTarget" && unclosable &&
                   json::string(command["params"], "targetId") == targetUnderTest) {
            // A refused close is not an error but an answer with success false. Clearing `after`
            // makes sure that no event follows that would report the target gone all the same.
            result = Json{{"success", false}};
            after.clear();
        } else if (method == "Target.setAutoAttach") {
            for (const auto& child : heldContexts()) {
                // Browser-level commands have an empty session, and so does the page's trigger.
                // Without the first check the page would be announced here as its own child.
                if (session.empty() || child.trigger != session) continue;
                Json event{
                    {"method", "Target.attachedToTarget"},
                    {"params",
                     Json{{"sessionId", child.session},
                          {"targetInfo",
                           Json{{"targetId", child.target}, {"type", child.type}, {"browserContextId", "CONTEXT1"}}},
                          {"waitingForDebugger", true}}}};
                // The event is sent on the parent's session, as for a worker of a frame, which is
                // announced on S-FRAME. A shared or service worker belongs to no single page's
                // session and is announced without one.
                if (!child.browserLevel) event["sessionId"] = session;
                after.push_back(std::move(event));
            }
        }
    };
    // Returning true leaves a command unanswered. Only commands of the session under test can be
    // held back, so its parents and children are set up normally.
    behaviour.withheld = [recorded, underTest](const Json& command) {
        const std::string method = json::string(command, "method").value_or("");
        const std::string session = json::string(command, "sessionId").value_or("");
        if (session != underTest) return false;
        // The user agent is never waited for: left unanswered throughout.
        if (method == "Emulation.setUserAgentOverride" || method == "Network.setUserAgentOverride") return true;
        // Sessions are unique in the table, so this finds the one context under test. A command
        // that is not among its steps, such as Runtime.runIfWaitingForDebugger, is answered as
        // usual and does not count as withheld.
        for (const auto& context : heldContexts()) {
            if (context.session != session) continue;
            if (std::find(context.steps.begin(), context.steps.end(), method) == context.steps.end()) return false;
        }
        std::lock_guard lock(recorded->lock);
        recorded->withheld.push_back(command);
        return true;
    };
    startOn(behaviour);
    // The sink stays installed after this method returns, until the next run replaces it or
    // TearDown removes it, so the lines it writes to are shared with it.
    auto logged = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    setSystemLogSink([logged](LogLevel, std::string_view line) {
        std::lock_guard lock(logged->first);
        logged->second.emplace_back(line);
    });

    ASSERT_TRUE(runtime->startWithProfilePath((scratch.path() / "root").string()).ok());
    ASSERT_TRUE(dispatch::runMainUntil([&] { return runtime->isStarted(); }, testing::kWaitBoundSeconds));
    velmora::testing::StateLog state;
    auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100}, (scratch.path() / "root/a").string(),
                                          state.handler());
    ASSERT_TRUE(created.ok());
    auto view = created.value();

    // Gives back a copy made under the lock, so the caller can go through it while the fake
    // records more.
    const auto withheld = [&] {
        std::lock_guard lock(recorded->lock);
        return recorded->withheld;
    };
    // An empty `target` matches a command for any target. A command without a session counts as
    // having an empty one, which is how browser-level commands are found.
    const auto sent = [&](const std::string& method, const std::string& session, const std::string& target = "") {
        std::lock_guard lock(recorded->lock);
        return std::any_of(recorded->commands.begin(), recorded->commands.end(), [&](const Json& command) {
            return json::string(command, "method") == method &&
                   json::string(command, "sessionId").value_or("") == session &&
                   (target.empty() || json::string(command["params"], "targetId") == target);
        });
    };

    // Since none of these steps has been answered, reaching the full number also shows that the
    // runtime asks for all of them at once and does not wait for one answer before the next
    // question.
    ASSERT_TRUE(
        dispatch::runMainUntil([&] { return withheld().size() == context.steps.size(); }, testing::kWaitBoundSeconds))
        << withheld().size() << " of its steps asked";
    // Long past any clock of the runtime's: nothing ends before Chromium's word.
    if (outcome != HoldOutcome::Ok) advanceAndDrain(60);
    // Brings in every command sent so far, so that the two checks below can rely on what is
    // missing from the record.
    ASSERT_TRUE(roundTrip());
    // One the policy needs held waits; any other runs at once.
    EXPECT_EQ(sent("Runtime.runIfWaitingForDebugger", underTest), !context.held);
    EXPECT_FALSE(sent("Target.closeTarget", "", targetUnderTest)) << "ended before its steps were answered";

    auto steps = withheld();
    // With the order 2, 0, 1 the third command withheld is answered first. Going by position keeps
    // each reply tied to its own command id whatever order the runtime asked in.
    for (std::size_t position : order) {
        const Json& command = steps[position];
        // Compared by name, since the runtime may ask for the steps in another order than the
        // table lists them.
        const bool tested = json::string(command, "method") == context.steps[stepIndex];
        // The steps not under test get a good answer in every outcome. For the three outcomes that
        // begin with "Never", the step under test matches neither branch and gets no reply at all.
        if (!tested || outcome == HoldOutcome::Ok || outcome == HoldOutcome::Late) {
            const bool evaluate = json::string(command, "method") == "Runtime.evaluate";
            fake->send(
                replyTo(command, evaluate ? Json{{"result", Json{{"type", "string"}, {"value", kWorkerSocketsRemoved}}}}
                                          : Json::object()));
        } else if (outcome == HoldOutcome::Refused || outcome == HoldOutcome::RefusedAndUnclosable) {
            // An answer holds either a result or an error, so the result has to go before the
            // error is added.
            Json refusal = replyTo(command, Json::object());
            refusal.erase("result");
            refusal["error"] = Json{{"code", -32000}, {"message", "refused by the test"}};
            fake->send(refusal);
        }
    }
    // A nested target's end is told on the session of its parent, as its start was: for
    // S-FRAME-WORKER the event carries S-FRAME. For the page and the shared and service workers it
    // carries no session.
    if (outcome == HoldOutcome::NeverThenDetached) {
        Json event{{"method", "Target.detachedFromTarget"},
                   {"params", Json{{"sessionId", underTest}, {"targetId", targetUnderTest}}}};
        for (const auto& other : heldContexts()) {
            if (other.session == underTest && !other.browserLevel) event["sessionId"] = other.trigger;
        }
        fake->send(event);
    } else if (outcome == HoldOutcome::NeverThenDestroyed) {
        // Names only the target and no session, so the runtime must find the held context by its
        // target id.
        fake->send(Json{{"method", "Target.targetDestroyed"}, {"params", Json{{"targetId", targetUnderTest}}}});
    } else if (outcome == HoldOutcome::NeverThenExit) {
        fake->exit();
    }

    // The type is a plain character pointer. Making it a string compares the text and not the
    // address.
    const bool page = std::string(context.type) == "page";
    // A context the policy does not need held runs whatever its steps answer, even if one is
    // refused or the browser exits, because it was let go before any answer came.
    const bool runs = !context.held || outcome == HoldOutcome::Ok || outcome == HoldOutcome::Late;
    const bool refused =
        context.held && (outcome == HoldOutcome::Refused || outcome == HoldOutcome::RefusedAndUnclosable);
    // Chromium closes it alone, or the page it belongs to ends (saying why).
    const bool closeAsked = refused && !page && context.closable;
    // For a refused frame only this is true, since a frame cannot be closed alone. For a shared
    // worker that is refused, this is false if its own close succeeds. If that close fails, both
    // this and closeAsked are true: its own close is tried, and the page is ended as well.
    const bool pageEnds = refused && !page && (!context.closable || unclosable);
    // Each branch waits for the sign that belongs to the expected end, so that the checks below do
    // not run too early.
    if (outcome == HoldOutcome::NeverThenExit) {
        ASSERT_TRUE(dispatch::runMainUntil([&] { return fake->exited() && !runtime->isStarted(); },
                                           testing::kWaitBoundSeconds));
    } else if (runs) {
        ASSERT_TRUE(dispatch::runMainUntil([&] { return sent("Runtime.runIfWaitingForDebugger", underTest); },
                                           testing::kWaitBoundSeconds));
    } else if (pageEnds) {
        // Tested before closeAsked because both can be true. The page's close is then the sign to
        // wait for, and the target's own close is checked further down.
        ASSERT_TRUE(dispatch::runMainUntil([&] { return sent("Target.closeTarget", "", "TARGET1"); },
                                           testing::kWaitBoundSeconds));
    } else if (closeAsked) {
        ASSERT_TRUE(dispatch::runMainUntil([&] { return sent("Target.closeTarget", "", targetUnderTest); },
                                           testing::kWaitBoundSeconds));
    } else {
        // Reached by held contexts that were detached or destroyed, and by a refused page. No
        // command marks these ends, so the number of held targets has to fall to zero, and a page
        // must also have an error in its state.
        ASSERT_TRUE(dispatch::runMainUntil([&] { return runtime->heldTargets() == 0 && (!page || state.errorCode()); },
                                           testing::kWaitBoundSeconds));
    }
    // A browser that has exited can answer no round trip, so this outcome goes straight to the
    // checks.
    if (outcome != HoldOutcome::NeverThenExit) {
        ASSERT_TRUE(roundTrip());
    }
    EXPECT_EQ(runtime->heldTargets(), 0u) << "left held";
    // Tested in both directions: a context that should run must have been let go, and one that was
    // refused or went away must not have been.
    EXPECT_EQ(sent("Runtime.runIfWaitingForDebugger", underTest), runs);
    if (!runs && page) {
        EXPECT_TRUE(state.errorCode()) << "the page's failure is not told: " << state.state();
    }
    // Left out for the page, whose target is TARGET1 itself, so the two checks would look at the
    // same command. For the others they also show that a page is not closed when ending the one
    // context was enough.
    if (!page) {
        EXPECT_EQ(sent("Target.closeTarget", "", targetUnderTest), closeAsked);
        EXPECT_EQ(sent("Target.closeTarget", "", "TARGET1"), pageEnds);
    }
    // When the page ends because of something it started, its state must say so. A state without
    // an error, or an error without a message, counts as empty text and fails here too.
    if (pageEnds) {
        const Json* error = json::object(state.state(), "error");
        EXPECT_NE((error ? json::string(*error, "message") : std::nullopt).value_or("").find("before it ran"),
                  std::string::npos)
            << state.state();
    }
    // The page's message need not name the step, so the log must: some line has to contain the
    // refused method, for example "Fetch.enable".
    if (refused) {
        std::lock_guard lock(logged->first);
        EXPECT_TRUE(std::any_of(
            logged->second.begin(), logged->second.end(),
            [&](const std::string& line) { return line.find(context.steps[stepIndex]) != std::string::npos; }))
            << "the log does not name " << context.steps[stepIndex];
    }
    view->close();
}

// Runs each context with each step, outcome and order of answers. The page has three steps, six
// outcomes that apply to it and six orders, which makes 108 runs; a shared worker has all seven
// outcomes and 126 runs. Each run gets its own runtime and fake.
TEST_F(TargetHoldTest, EveryHeldContextEndsRunningOrEndedWhateverItsStepsAnswer) {
    for (const auto& context : heldContexts()) {
        for (std::size_t step = 0; step < context.steps.size(); ++step) {
            for (const auto& [outcome, outcomeName] : kOutcomes) {
                // Only a context Chromium closes alone can be refused that.
                if (outcome == HoldOutcome::RefusedAndUnclosable &&
                    (std::string(context.type) == "page" || !context.closable)) {
                    continue;
                }
                // Every order in which the steps' answers can come.
                std::vector<std::size_t> order(context.steps.size());
                // The order must start sorted: std::next_permutation goes on from where it is and
                // returns false after the last one, so 0, 1, 2 leads through all six orders up to
                // 2, 1, 0.
                for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
                do {
                    std::string orderText;
                    for (auto i : order) orderText += std::to_string(i);
                    SCOPED_TRACE(std::string(context.label) + ": " + context.steps[step] + " " + outcomeName +
                                 ", answers in the order " + orderText);
                    run(context, step, outcome, order);
                    // The runtime is released before the fake it talks to, and both before the
                    // next run builds new ones.
                    runtime.reset();
                    fake.reset();
                    // A failed ASSERT inside run() only leaves run(). Without this check the loop
                    // would go on through the remaining cases after a broken one.
                    if (HasFatalFailure()) return;
                } while (std::next_permutation(order.begin(), order.end()));
            }
        }
    }
}

// A page runs once Chromium placed its window, however late it answers, and
// whatever it answers: its window is no protection, and a refusal of it keeps
// nothing from running. A page whose target goes before the answer ends.
TEST_F(TargetHoldTest, APagesWindowIsWaitedForHoweverLateAndNeverHoldsItForEver) {
    // Ok and Refused must both end with the page running, while NeverThenDestroyed must end with
    // an error and a page that did not run.
    enum class Answer { Ok, Refused, NeverThenDestroyed };
    const struct {
        const char* label;
        const char* method;
        Answer answer;
    } cases[] = {
        {"the window found a minute late", "Browser.getWindowForTarget", Answer::Ok},
        {"the window placed a minute late", "Browser.setWindowBounds", Answer::Ok},
        {"the window not found", "Browser.getWindowForTarget", Answer::Refused},
        {"the window not placed", "Browser.setWindowBounds", Answer::Refused},
        {"no answer, and the page goes", "Browser.getWindowForTarget", Answer::NeverThenDestroyed},
    };
    // In each case one window command is held back for a minute of fake time, the page is checked
    // to be still waiting, and then the answer or the target's end is sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto recorded = std::make_shared<Recorded>();
        const std::string method = c.method;
        FakeChromium::Behaviour behaviour;
        behaviour.script = [recorded](const Json& command, Json& result, std::vector<Json>&, std::vector<Json>&) {
            std::lock_guard lock(recorded->lock);
            recorded->commands.push_back(command);
            // The window id lets the runtime go on from finding the window to placing it. Without
            // it, the cases that hold back Browser.setWindowBounds might not see that command.
            if (json::string(command, "method") == "Browser.getWindowForTarget") result = Json{{"windowId", 7}};
        };
        behaviour.withheld = [recorded, method](const Json& command) {
            // Only the one method is held back, so all the other set-up steps are answered and the
            // window alone can be what keeps the page waiting.
            if (json::string(command, "method") != method) return false;
            std::lock_guard lock(recorded->lock);
            recorded->commands.push_back(command);
            recorded->withheld.push_back(command);
            return true;
        };
        startOn(behaviour);
        ASSERT_TRUE(runtime->startWithProfilePath((scratch.path() / "root").string()).ok());
        ASSERT_TRUE(dispatch::runMainUntil([&] { return runtime->isStarted(); }, testing::kWaitBoundSeconds));
        velmora::testing::StateLog state;
        auto created = runtime->createBrowser(host, platform::Rect{0, 0, 100, 100},
                                              (scratch.path() / "root/a").string(), state.handler());
        ASSERT_TRUE(created.ok());
        auto view = created.value();
        const auto withheld = [&] {
            std::lock_guard lock(recorded->lock);
            return recorded->withheld;
        };
        // Looks for the command that lets the page run, on the page's own session, so that another
        // target being let go is not taken for it.
        const auto ran = [&] {
            std::lock_guard lock(recorded->lock);
            return std::any_of(recorded->commands.begin(), recorded->commands.end(), [](const Json& command) {
                return json::string(command, "method") == "Runtime.runIfWaitingForDebugger" &&
                       json::string(command, "sessionId") == "SESSION-TARGET1";
            });
        };
        ASSERT_TRUE(dispatch::runMainUntil([&] { return !withheld().empty(); }, testing::kWaitBoundSeconds));
        // Long past any clock of the runtime's: the page still waits.
        advanceAndDrain(60);
        ASSERT_TRUE(roundTrip());
        EXPECT_FALSE(ran()) << "ran before its window was placed";
        // There is at least one entry here, because the wait above ended only once the list was no
        // longer empty.
        const Json command = withheld().front();
        if (c.answer == Answer::NeverThenDestroyed) {
            fake->send(Json{{"method", "Target.targetDestroyed"}, {"params", Json{{"targetId", "TARGET1"}}}});
            // The page's end is told.
            ASSERT_TRUE(dispatch::runMainUntil([&] { return state.errorCode().has_value(); }, testing::kWaitBoundSeconds))
                << state.state();
            // The page's end must not be reached by letting it run first.
            EXPECT_FALSE(ran());
        } else {
            // The good answer depends on the question: finding the window gives its id, the same 7
            // the script uses, and placing it gives an empty object. The method is compared as
            // text and not as a pointer.
            Json reply = replyTo(command, c.method == std::string("Browser.getWindowForTarget") ? Json{{"windowId", 7}}
                                                                                                : Json::object());
            if (c.answer == Answer::Refused) {
                reply.erase("result");
                reply["error"] = Json{{"code", -32000}, {"message", "refused by the test"}};
            }
            fake->send(reply);
            // The same wait serves a late good answer and a refusal, since either one must let the
            // page run.
            ASSERT_TRUE(dispatch::runMainUntil(ran, testing::kWaitBoundSeconds));
        }
        view->close();
        // The next case starts with a new runtime and fake, so nothing recorded or still waiting
        // here carries over.
        runtime.reset();
        fake.reset();
    }
}

}  // namespace
}  // namespace velmora::chromium
