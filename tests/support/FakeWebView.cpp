/*
 * Records what is asked of the view and lets a test supply the results. Script evaluations and
 * async function calls follow the same path: with a responder set, the answer is computed at once
 * and delivered through the main queue; without one, the request waits in a queue until the test
 * completes it or sets a responder. Navigation, load and process events run the installed handlers
 * directly, inside the test's call. Completions the test triggers by hand also run directly.
 */
#include "support/FakeWebView.h"

#include <memory>
#include <utility>

#include "base/Dispatch.h"

namespace velmora::testing {

FakeWebView::FakeWebView(FakeWebViewConfiguration& configuration)
    : handlers_(std::move(configuration.handlers)) {
    // The handlers now belong to this view, so a second view built from the same configuration
    // starts with none unless they are added again.
    configuration.handlers.clear();
    configuration.userScripts.clear();
}

bool FakeWebView::post(const std::string& name, const std::string& body, const platform::FrameInfo& frame) {
    const auto handler = handlers_.find(name);
    if (handler == handlers_.end()) return false;
    // Calls a copy, so the handler stays alive even if the view's own entry goes away while it
    // runs.
    auto call = handler->second;
    call(platform::ScriptMessage{name, body, frame, this});
    return true;
}

void FakeWebView::loadUrl(const std::string& url, const platform::UrlLoadOptions& options) {
    loads_.push_back({Load::Kind::Url, url, {}, {}, options});
}

void FakeWebView::loadFile(const std::filesystem::path& file, const std::filesystem::path& readAccessFolder) {
    loads_.push_back({Load::Kind::File, "file://" + file.string(), file, readAccessFolder, {}});
}

void FakeWebView::reload() { loads_.push_back({Load::Kind::Reload, currentUrl_, {}, {}, {}}); }

void FakeWebView::evaluateScript(const std::string& script, Completion completion) {
    evaluatedScripts_.push_back(script);
    // A script without a completion is recorded but never reaches the responder or the pending
    // queue.
    if (!completion) return;
    Evaluation evaluation{script, std::move(completion)};
    if (responder_) {
        respond(std::move(evaluation));
    } else {
        pending_.push_back(std::move(evaluation));
    }
}

// The responder runs here, during the caller's call; only the delivery of its result is queued. It
// must be set, since calling an empty std::function throws.
void FakeWebView::respond(Evaluation evaluation) {
    // Like the platform, the answer never arrives inside the call.
    dispatch::main().async([completion = std::move(evaluation.completion),
                            result = std::make_shared<Result<std::string>>(responder_(evaluation.script))] {
        completion(*result);
    });
}

void FakeWebView::flushCookies(std::function<void()> completion) {
    // Counts requests without a completion too, so this can exceed the number of completions
    // waiting.
    ++cookieFlushRequests_;
    if (completion) cookieFlushes_.push_back(std::move(completion));
}

platform::NavigationDecision FakeWebView::decideNavigation(const platform::NavigationAction& action) {
    if (!navigationHandler_) return platform::NavigationDecision::Allow;
    auto handler = navigationHandler_;
    return handler(action);
}

void FakeWebView::terminateContentProcess() {
    if (!terminatedHandler_) return;
    auto handler = terminatedHandler_;
    handler();
}

void FakeWebView::finishLoad() {
    // A reload keeps the current URL. The URL is updated before the handler runs, so the handler
    // already sees the new one.
    if (!loads_.empty() && loads_.back().kind != Load::Kind::Reload) currentUrl_ = loads_.back().url;
    if (!loadFinishedHandler_) return;
    auto handler = loadFinishedHandler_;
    handler();
}

bool FakeWebView::completeNextEvaluation(Result<std::string> result) {
    if (pending_.empty()) return false;
    auto evaluation = std::move(pending_.front());
    // Removed before the completion runs, so a completion that evaluates another script finds a
    // consistent queue.
    pending_.pop_front();
    evaluation.completion(std::move(result));
    return true;
}

void FakeWebView::setScriptResponder(std::function<Result<std::string>(const std::string&)> responder) {
    responder_ = std::move(responder);
    // Clearing the responder leaves pending evaluations waiting, and later ones join them.
    if (!responder_) return;
    while (!pending_.empty()) {
        auto evaluation = std::move(pending_.front());
        pending_.pop_front();
        respond(std::move(evaluation));
    }
}

bool FakeWebView::answerCookieFlushes() {
    if (cookieFlushes_.empty()) return false;
    // Taken out first, so a flush requested by one of these completions waits for the next call
    // instead of changing the list during the loop.
    auto flushes = std::move(cookieFlushes_);
    cookieFlushes_.clear();
    for (auto& completion : flushes) completion();
    return true;
}

void FakeWebView::callAsyncFunction(const std::string& body, const Json& arguments, Completion completion) {
    const bool waits = static_cast<bool>(completion);
    functionCalls_.push_back({body, arguments, std::move(completion)});
    if (!waits) return;  // nobody waits for its answer
    if (functionResponder_) {
        respondToCall(functionCalls_.size() - 1);
    } else {
        // Stores an index, not a pointer, because functionCalls_ grows and may move its elements.
        // Records are never erased, so indexes stay valid.
        pendingCalls_.push_back(functionCalls_.size() - 1);
    }
}

// The completion is moved out before the responder runs, so the responder should rely only on the
// call's body and arguments.
void FakeWebView::respondToCall(std::size_t index) {
    auto& call = functionCalls_[index];
    // Like the platform, the answer never arrives inside the call.
    dispatch::main().async([completion = std::move(call.completion),
                            result = std::make_shared<Result<std::string>>(functionResponder_(call))] {
        if (completion) completion(*result);
    });
}

bool FakeWebView::completeNextFunctionCall(Result<std::string> result) {
    if (pendingCalls_.empty()) return false;
    // Only the completion leaves the record; the body and arguments stay for the test to inspect.
    auto completion = std::move(functionCalls_[pendingCalls_.front()].completion);
    pendingCalls_.pop_front();
    if (completion) completion(std::move(result));
    return true;
}

void FakeWebView::setFunctionResponder(std::function<Result<std::string>(const FunctionCall&)> responder) {
    functionResponder_ = std::move(responder);
    if (!functionResponder_) return;
    while (!pendingCalls_.empty()) {
        const std::size_t index = pendingCalls_.front();
        pendingCalls_.pop_front();
        respondToCall(index);
    }
}

bool FakeWebView::postWithReply(const std::string& name, const std::string& body, const platform::FrameInfo& frame,
                                std::function<void(const std::string&)> onReply) {
    auto found = replyHandlers_.find(name);
    if (found == replyHandlers_.end()) return false;
    // Answered once; a reply dropped unanswered reports "".
    struct Once {
        std::function<void(const std::string&)> deliver;
        bool sent = false;
        ~Once() {
            if (!sent && deliver) deliver("");
        }
    };
    // Shared by every copy of the reply function. When the last copy is destroyed without having
    // been called, the destructor delivers the empty reply.
    auto once = std::make_shared<Once>();
    once->deliver = std::move(onReply);
    auto handler = found->second;
    handler(platform::ScriptMessage{name, body, frame, this}, [once](const std::string& json) {
        // The first reply wins. If a handler replies "1" and then "2", only "1" is delivered.
        if (once->sent) return;
        once->sent = true;
        if (once->deliver) once->deliver(json);
    });
    return true;
}

}  // namespace velmora::testing
