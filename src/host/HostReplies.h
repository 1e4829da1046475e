// What the host's page-method classes are given to answer the page: the
// bridge's replies and events.
//
// Contract
// - The host implements this interface and hands each page-method class it
//   builds a reference to it and a weak pointer to it. The class is owned by
//   the host, so the reference holds for the class's life; work the class
//   runs later (on the main queue or off the main thread) holds the weak
//   pointer, and does nothing once it no longer locks: the host, and with it
//   the class, is gone.
// - Every member may be called from any thread: the reply is written on the
//   calling thread and delivered on the main queue, in the order of the
//   calls; a delivery does nothing once the host or its web view is gone
//   (see DesktopAgentHost.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "interfaces/HostError.h"

namespace velmora {

class HostReplies {
public:
    virtual ~HostReplies() = default;

    virtual void resolve(const std::string& id, Json value) = 0;
    // Nothing at all when `id` is absent.
    virtual void reject(const std::optional<std::string>& id, const HostError& error) = 0;
    // Resolves the value or rejects the error.
    virtual void answer(const std::string& id, HostResult<Json> result) = 0;
    // A whole reply object (see DesktopAgentHost::sendToJavaScript).
    virtual void sendToJavaScript(const Json& object) = 0;
    virtual void emit(const Json& event) = 0;
};

// The code and message a rejection shows the page: a bridge error and the
// errors of the scheduled tasks, the MCP configuration store, the skill store,
// the host skill catalog and the provider credential store keep their own;
// every other error is "DESKTOP_AGENT_FAILED".
inline std::pair<std::string, std::string> pageErrorPayload(const HostError& error) {
    switch (error.source) {
    case ErrorSource::DesktopBridge:
    case ErrorSource::ScheduledTasks:
    case ErrorSource::MCPConfiguration:
    case ErrorSource::SkillStore:
    case ErrorSource::HostSkillCatalog:
    case ErrorSource::ProviderCredential:
        return {error.code, error.message};
    default:
        return {"DESKTOP_AGENT_FAILED", "The desktop agent failed closed."};
    }
}

// The argument object of a call: the first element of "args" when it is an
// object, else "args" when it is an object, else {}.
inline Json pageArgumentObject(const Json* args) {
    if (!args) return Json::object();
    if (args->is_array() && !args->empty() && args->front().is_object()) return args->front();
    if (args->is_object()) return *args;
    return Json::object();
}

// Runs `work` with the object on the main queue, if it is still there.
template <class T>
void onMainWith(const std::weak_ptr<T>& weak, std::function<void(T&)> work) {
    dispatch::main().async([weak, work = std::move(work)] {
        if (auto strong = weak.lock()) work(*strong);
    });
}

// The object for work off the main thread, or null once it is gone. The
// reference is let go on the main queue, so that when it is the last one the
// object (the host, whose state belongs to the main thread) is destroyed
// there.
template <class T>
std::shared_ptr<T> lockOffMain(const std::weak_ptr<T>& weak) {
    auto strong = weak.lock();
    if (!strong) return nullptr;
    T* object = strong.get();
    // The returned pointer shares nothing with `strong` but keeps it: when the
    // last copy goes, `strong` is let go on the main thread: at once when that
    // is where it goes, else handed to the main queue.
    return std::shared_ptr<T>(object, [strong = std::move(strong)](T*) mutable {
        if (dispatch::isMainThread()) {
            strong.reset();
            return;
        }
        dispatch::main().async([last = std::move(strong)] {});
    });
}

// Answers a background result on the main queue, if the host is still there.
inline void answerOnMain(const std::weak_ptr<HostReplies>& weak, const std::string& id, HostResult<Json> result) {
    onMainWith<HostReplies>(weak, [id, result = std::move(result)](HostReplies& replies) mutable {
        replies.answer(id, std::move(result));
    });
}

}  // namespace velmora
