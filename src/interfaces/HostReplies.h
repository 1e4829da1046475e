// What the page-method classes and the subsystems are given to answer the
// page: the bridge's replies and events.
//
// Owns nothing. Given the bridge: the host implements it.
//
// Contract
// - The host hands each page-method class it builds a reference to it and a
//   weak pointer to it. The class is owned by the host, so the reference
//   holds for the class's life; work the class runs later (on the main queue
//   or off the main thread) holds the weak pointer, and does nothing once it
//   no longer locks: the host, and with it the class, is gone. A subsystem
//   holds it weakly (see DesktopRunsHost.h and its siblings) and does the
//   same.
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

#include "base/Json.h"
#include "interfaces/HostError.h"
#include "interfaces/MainQueue.h"
#include "interfaces/RunPage.h"

namespace velmora {

class HostReplies {
public:
    virtual ~HostReplies() = default;

    virtual void resolve(const std::string& id, Json value) = 0;
    // The same, from work off the main thread that holds the host through
    // `lockOffMain` (MainQueue.h): that reference goes with the reply and is
    // let go on the main queue once the reply is handled, so that the main
    // thread is woken once for both.
    virtual void resolve(const std::string& id, Json value, std::shared_ptr<const void> held) = 0;
    // A run's page, written with its shared events spliced in: the page sees
    // the same reply as for `page.json()`.
    virtual void resolve(const std::string& id, RunPage page, std::shared_ptr<const void> held) = 0;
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

// Answers a background result on the main queue, if the host is still there.
inline void answerOnMain(const std::weak_ptr<HostReplies>& weak, const std::string& id, HostResult<Json> result) {
    onMainWith<HostReplies>(weak, [id, result = std::move(result)](HostReplies& replies) mutable {
        replies.answer(id, std::move(result));
    });
}

}  // namespace velmora
