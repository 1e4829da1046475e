// The error value that host handlers pass to `DesktopAgentHost::reject`.
//
// Every component error has a code and an English message. What reaches the
// page depends on where the error came from: bridge errors and the errors of
// the scheduled tasks, the MCP configuration store, the skill store, the host
// skill catalog and the provider credential store keep their own code and
// message; every other error is shown as "DESKTOP_AGENT_FAILED" (see
// `DesktopAgentHost::errorPayload`). Adapters of component errors set the
// source when they convert.
#pragma once

#include <string>
#include <utility>

#include "base/Result.h"

namespace velmora {

enum class ErrorSource {
    DesktopBridge,
    ScheduledTasks,
    MCPConfiguration,
    SkillStore,
    HostSkillCatalog,
    ProviderCredential,
    Ferrow,
    ImageText,
    InspirationTranscription,
    AppLibraryMutation,
    Other,  // file system, process, JSON and anything unnamed
};

struct HostError {
    ErrorSource source = ErrorSource::Other;
    std::string code;
    std::string message;

    HostError() = default;
    HostError(ErrorSource s, std::string c, std::string m)
        : source(s), code(std::move(c)), message(std::move(m)) {}
    // A bridge error converts implicitly: most handlers reject with one.
    HostError(DesktopBridgeError e)  // NOLINT(google-explicit-constructor)
        : source(ErrorSource::DesktopBridge), code(std::move(e.code)), message(std::move(e.message)) {}

    // Any component error with `code` and `message` fields.
    template <class E>
    static HostError from(ErrorSource s, const E& e) {
        return HostError(s, e.code, e.message);
    }

    bool operator==(const HostError&) const = default;
};

template <class T>
using HostResult = Result<T, HostError>;

}  // namespace velmora
