// Agent page actions on the real Chromium, with the bundle's scripts (and
// broken stand-ins of them) in a scratch resource folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ChromiumTestSupport.h"
#include "support/FakeClock.h"

namespace velmora::testing {
namespace {

// Drives one browser view through its JSON action interface against a local test server and checks
// the answer to each request. The fixture gives the environment its own copy of the two scripts,
// so a test can break, remove and restore them on disk while a view is running. The first test is
// one long sequence on a single view: later steps rely on the page, refs, scripts and history left
// by earlier ones, so reordering them changes what they prove. The second holds a navigation open
// and steps a fake clock to pin down two separate time limits.
constexpr char kNotReadyHint[] = "Wait for loading to finish, then request a fresh snapshot.";
// Both hints are compared whole, so any change to the wording an action returns must be repeated
// here.
constexpr char kFreshSnapshotHint[] = "Request a fresh snapshot or navigate directly to the destination URL.";

class VNAgentActionTest : public ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        std::filesystem::create_directories(resources_);
        for (const char* name : {"browser-agent.js", "browser-annotation.js"}) {
            // Copies rather than links, because the first test overwrites and deletes these files.
            // copy_file throws if the target already exists, so the scratch folder must start
            // without them.
            std::filesystem::copy_file(std::filesystem::path(VELMORA_TEST_RESOURCES) / name, resources_ / name);
        }
        environment().resourceFolder = resources_;
    }

    // A missing field and an empty one both read as "", so an empty result here stands for an
    // answer without an error.
    std::string error(const Json& result) const { return json::string(result, "error").value_or(""); }
    std::string hint(const Json& result) const { return json::string(result, "hint").value_or(""); }
    // The ref of the first element of a snapshot whose name is `name`.
    std::string refNamed(const Json& snapshot, const std::string& name) {
        // The empty string covers both no match and a match without a ref. Callers must check for
        // it before using the ref in an action.
        if (const Json* elements = json::array(snapshot, "elements")) {
            for (const auto& element : *elements) {
                if (json::string(element, "name") == name) return json::string(element, "ref").value_or("");
            }
        }
        return {};
    }

    // Initialised from the base class's root_, which is constructed first. The folder itself does
    // not exist until SetUp creates it.
    std::filesystem::path resources_ = root_.path() / "resources";
};

TEST_F(VNAgentActionTest, ActionsAndTheirResults) {
    // The this-> is needed: the new reference is already in scope in its own initialiser and hides
    // the method of the same name.
    RecordingServer& server = this->server();
    server.page("/start", "<title>Start</title><p>hello agent</p><a href=/next>Next page</a>"
                          "<input aria-label=Query><select aria-label=Size><option>S</option><option>L</option></select>");
    server.page("/next", "<title>Next</title><p>arrived</p>");
    server.page("/alerting", "<title>Alerting</title><script>alert('hi'); confirm('sure?');</script><p>after the alert</p>");

    StateLog log;
    auto view = makeView("agent/default", log);
    ASSERT_TRUE(view);

    // Admission.
    // {"action":"read","pad":"..."} is 26 bytes around the padding.
    const Json largest{{"action", "read"}, {"pad", std::string(32768 - 26, 'x')}};
    // One byte over the limit: 26 + 32743 = 32769, while the largest admitted text is 26 + 32742 =
    // 32768. The size check below guards the count of 26 against a change in how the JSON is
    // written.
    const Json tooLarge{{"action", "read"}, {"pad", std::string(32769 - 26, 'x')}};
    ASSERT_EQ(json::write(tooLarge)->size(), 32769u);
    EXPECT_EQ(error(agent(*view, tooLarge)), "browser_busy_or_invalid");
    EXPECT_EQ(error(agent(*view, largest)), "browser_not_ready") << "admitted, and the tab is blank";
    EXPECT_EQ(error(agent(*view, Json::array({"read"}))), "browser_busy_or_invalid");
    // An object passes admission even when empty, unlike the array above. The tab is still blank,
    // so this answer also shows that the action name is checked before the page's readiness.
    EXPECT_EQ(error(agent(*view, Json::object())), "browser_action_invalid");
    EXPECT_EQ(error(agent(*view, Json{{"action", "fly"}})), "browser_action_invalid");
    EXPECT_EQ(error(agent(*view, Json{{"action", "navigate"}, {"url", "ftp://127.0.0.1/"}})), "browser_invalid_url");
    EXPECT_EQ(error(agent(*view, Json{{"action", "navigate"}})), "browser_invalid_url");
    Json blank = agent(*view, Json{{"action", "snapshot"}});
    EXPECT_EQ(error(blank), "browser_not_ready");
    EXPECT_EQ(hint(blank), kNotReadyHint);

    // navigate answers with the snapshot of the page it led to.
    Json snapshot = agent(*view, Json{{"action", "navigate"}, {"url", server.url("/start")}});
    EXPECT_EQ(json::string(snapshot, "action"), "snapshot") << json::write(snapshot).value_or("");
    EXPECT_EQ(json::string(snapshot, "url"), server.url("/start"));
    // Kept for the click much later in this test, which expects the ref to work even after the
    // isolated world has been dropped and remade.
    const std::string next = refNamed(snapshot, "Next page");
    const std::string query = refNamed(snapshot, "Query");
    ASSERT_FALSE(next.empty());
    ASSERT_FALSE(query.empty());

    Json read = agent(*view, Json{{"action", "read"}});
    EXPECT_NE(json::string(read, "text").value_or("").find("hello agent"), std::string::npos);
    Json fill = agent(*view, Json{{"action", "fill"}, {"ref", query}, {"value", "typed"}});
    EXPECT_EQ(json::string(fill, "status"), "performed");
    EXPECT_EQ(evaluate(*view, "document.querySelector('input').value"), Json("typed"));

    // One script action at a time: the second is refused at once.
    std::vector<std::string> answers;
    view->performAgentActionJSON(R"({"action":"read"})", [&](const std::string& t) { answers.push_back(t); });
    view->performAgentActionJSON(json::write(Json{{"action", "navigate"}, {"url", server.url("/next")}}).value_or(""),
                                 [&](const std::string& t) { answers.push_back(t); });
    // The refusal arrives inside the second call, before the main loop turns, so answers[0]
    // belongs to the navigate although the read was sent first. The refused navigate leaves the
    // view on /start, where the later click needs it.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(error(*json::parse(answers[0])), "browser_busy_or_invalid");
    // Waits for the read to finish, so that it no longer occupies the single script slot when the
    // next action is sent.
    ASSERT_TRUE(eventually([&] { return answers.size() == 2; }));

    // Cancelled while its script runs: taken over, and the next action makes
    // a new isolated world.
    const int world = view->agentContextId();
    EXPECT_NE(world, 0);
    std::optional<std::string> cancelled;
    view->performAgentActionJSON(R"({"action":"read"})", [&](const std::string& t) { cancelled = t; });
    // Called with no turn of the main loop after the read was sent, so the read cannot have
    // answered yet.
    view->cancelAgentActions();
    ASSERT_TRUE(eventually([&] { return cancelled.has_value(); }));
    EXPECT_EQ(error(*json::parse(*cancelled)), "browser_taken_over");
    // Zero means that no isolated world is held. The later check asks only for a non-zero id, not
    // for one that differs from the old.
    EXPECT_EQ(view->agentContextId(), 0);
    EXPECT_FALSE(error(agent(*view, Json{{"action", "read"}})).size());
    EXPECT_NE(view->agentContextId(), 0);

    // A script that throws: the fresh-snapshot hint, and a new world next time.
    const auto agentScript = resources_ / "browser-agent.js";
    std::filesystem::rename(agentScript, resources_ / "kept.js");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the action runs. A world is live at this point, yet the very next action must already
    // use the new script.
    std::ofstream(agentScript) << "(function (action) { throw new Error('broken'); })";
    Json thrown = agent(*view, Json{{"action", "read"}});
    EXPECT_EQ(error(thrown), "browser_operation_failed");
    EXPECT_EQ(hint(thrown), kFreshSnapshotHint);
    EXPECT_EQ(view->agentContextId(), 0);
    std::ofstream(agentScript, std::ios::trunc) << "(function (action) { return 42; })";
    EXPECT_EQ(hint(agent(*view, Json{{"action", "read"}})), kFreshSnapshotHint) << "not an object";
    std::filesystem::remove(agentScript);
    std::filesystem::rename(resources_ / "kept.js", agentScript);

    // Annotation, then without its script.
    Json started = agent(*view, Json{{"action", "annotationStart"}, {"locale", "en-US"}});
    EXPECT_EQ(json::string(started, "status"), "started") << json::write(started).value_or("");
    EXPECT_EQ(json::string(agent(*view, Json{{"action", "annotationStop"}}), "status"), "stopped");
    // Never restored, so no annotation action can succeed after this point in the test.
    std::filesystem::remove(resources_ / "browser-annotation.js");
    EXPECT_EQ(error(agent(*view, Json{{"action", "annotationPoll"}})), "browser_agent_missing");
    EXPECT_EQ(json::string(agent(*view, Json{{"action", "read"}}), "action"), "read") << "agent actions still work";

    // A click that navigates: the next page's snapshot, marked performed.
    Json clicked = agent(*view, Json{{"action", "click"}, {"ref", next}});
    EXPECT_EQ(json::string(clicked, "performed"), "click") << json::write(clicked).value_or("");
    EXPECT_EQ(json::string(clicked, "action"), "snapshot");
    EXPECT_EQ(json::string(clicked, "url"), server.url("/next"));
    // A null member means the key is absent: a preview must not be reported as a performed click.
    Json preview = agent(*view, Json{{"action", "click"}, {"ref", "e99999"}, {"preview", true}});
    EXPECT_EQ(json::member(preview, "performed"), nullptr);

    // A page that opens dialogs does not hold the agent.
    Json alerted = agent(*view, Json{{"action", "navigate"}, {"url", server.url("/alerting")}});
    EXPECT_EQ(json::string(alerted, "url"), server.url("/alerting")) << json::write(alerted).value_or("");
    EXPECT_NE(json::string(alerted, "text").value_or("").find("after the alert"), std::string::npos);

    // back answers with the page it went back to.
    Json back = agent(*view, Json{{"action", "back"}});
    EXPECT_EQ(json::string(back, "url"), server.url("/next")) << json::write(back).value_or("");

    // Closing the view takes everything over, exactly once each.
    std::optional<std::string> closing;
    view->performAgentActionJSON(R"({"action":"read"})", [&](const std::string& t) { closing = t; });
    view->close();
    ASSERT_TRUE(eventually([&] { return closing.has_value(); }));
    EXPECT_EQ(error(*json::parse(*closing)), "browser_taken_over");
    EXPECT_EQ(error(agent(*view, Json{{"action", "read"}})), "browser_busy_or_invalid");
}

// A page that never answers: "loading" once the wait's 12 s have passed on
// the clock.
TEST_F(VNAgentActionTest, APageThatNeverAnswers) {
    RecordingServer& server = this->server();
    server.on("/never", [](const RecordingServer::Request&) {
        return RecordingServer::Reply{200, "text/html", "late", {}, 60.0};
    });
    // Declared before the view, so it is destroyed after it and the view never sees the clock
    // change back.
    ScopedFakeClock clock;
    StateLog log;
    auto view = makeView("agent/slow", log);
    ASSERT_TRUE(view);
    std::optional<std::string> result;
    view->performAgentActionJSON(json::write(Json{{"action", "navigate"}, {"url", server.url("/never")}}).value_or(""),
                                 [&](const std::string& t) { result = t; });
    // Makes sure the request is really pending before the clock moves.
    ASSERT_TRUE(eventually([&] { return server.received("/never"); }));
    // Admitted while the navigation waits (no script runs), though the page
    // is not ready for a script.
    Json read = agent(*view, Json{{"action", "read"}});
    EXPECT_EQ(json::string(read, "error"), "browser_not_ready");
    // A snapshot waits for the load, 8 s at the most.
    std::optional<std::string> snapshot;
    view->performAgentActionJSON(R"({"action":"snapshot"})", [&](const std::string& t) { snapshot = t; });
    // 31 steps of 0.25 s make 7.75 s, just short of the 8 s limit. The condition never holds, so
    // each step lets the main loop run for its full bound and handle what has come due.
    for (int step = 0; step < 31; ++step) {
        clock.advance(0.25);
        dispatch::runMainUntil([] { return false; }, 0.005);
    }
    EXPECT_FALSE(snapshot) << "before 8 s";
    for (int step = 0; step < 3 && !snapshot; ++step) {
        clock.advance(0.25);
        dispatch::runMainUntil([] { return false; }, 0.005);
    }
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(json::string(*json::parse(*snapshot), "status"), "loading");
    // Both waits began before the clock was first advanced. If the snapshot answered at 8.0 s, 14
    // more steps reach 11.5 s, and the four after them pass 12 s.
    for (int step = 0; step < 14 && !result; ++step) {
        clock.advance(0.25);
        dispatch::runMainUntil([] { return false; }, 0.005);
    }
    EXPECT_FALSE(result) << "still waiting before 12 s";
    for (int step = 0; step < 4 && !result; ++step) {
        clock.advance(0.25);
        dispatch::runMainUntil([] { return false; }, 0.005);
    }
    ASSERT_TRUE(result);
    auto parsed = json::parse(*result);
    // Compares the whole object, so an additional key such as an error would fail too.
    EXPECT_EQ(*parsed, (Json{{"status", "loading"},
                             {"url", server.url("/never")},
                             {"hint", "The page is still loading. Request one snapshot shortly."}}));
    server.stop();
}

}  // namespace
}  // namespace velmora::testing
