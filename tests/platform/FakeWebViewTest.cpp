// The recording web view fake behaves like the platform where tests rely on
// it: handlers come from the configuration, answers never arrive inside the
// call that asked.
#include "support/FakeWebView.h"

#include <gtest/gtest.h>

#include "support/MainQueueFixture.h"

namespace velmora::testing {
namespace {

using FakeWebViewTest = MainQueueTest;

TEST_F(FakeWebViewTest, DeliversMessagesToTheConfiguredHandlersOnly) {
    FakeWebViewFactory factory;
    auto configuration = factory.makeConfiguration();
    std::vector<platform::ScriptMessage> received;
    configuration->addScriptMessageHandler("bridge", [&](const platform::ScriptMessage& m) { received.push_back(m); });
    configuration->addUserScript({"1;", true, true});
    auto view = factory.makeWebView(*configuration);
    ASSERT_EQ(factory.lastWebView(), view.get());

    EXPECT_TRUE(factory.lastWebView()->deliverScriptMessage(
        FakeWebView::messageFromMainFrame("bridge", "{}", "https://App.Example:8443/x")));
    EXPECT_FALSE(factory.lastWebView()->deliverScriptMessage(
        FakeWebView::messageFromMainFrame("other", "{}", "https://app.example/")));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].frame.originProtocol, "https");
    EXPECT_EQ(received[0].frame.originHost, "app.example");
    EXPECT_EQ(received[0].frame.originPort, 8443);
    EXPECT_EQ(factory.lastWebView()->userScripts().size(), 1u);
}

TEST_F(FakeWebViewTest, AnswersEvaluationsLaterThroughTheMainQueue) {
    FakeWebView view;
    std::vector<std::string> answers;
    view.evaluateScript("a", [&](Result<std::string> r) { answers.push_back(r.ok() ? *r : r.error().code); });
    EXPECT_EQ(view.pendingEvaluations(), 1u);
    view.setScriptResponder([](const std::string& script) -> Result<std::string> { return "\"" + script + "\""; });
    view.evaluateScript("b", [&](Result<std::string> r) { answers.push_back(r.ok() ? *r : r.error().code); });
    view.evaluateScript("c");  // no completion
    EXPECT_TRUE(answers.empty());
    dispatch::drainMain();
    EXPECT_EQ(answers, (std::vector<std::string>{"\"a\"", "\"b\""}));
    EXPECT_EQ(view.evaluatedScripts(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace velmora::testing
