// The recording web view fake behaves like the platform where tests rely on
// it: answers never arrive inside the call that asked.
#include "support/FakeWebView.h"

#include <gtest/gtest.h>

#include "support/MainQueueFixture.h"

namespace velmora::testing {
namespace {

using FakeWebViewTest = MainQueueTest;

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
