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
#include <string_view>
#include <type_traits>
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

// A component's result as a host result: the error keeps its code and
// message, under `source`.
template <class T, class E>
HostResult<T> lift(Result<T, E> result, ErrorSource source = ErrorSource::DesktopBridge) {
    if (!result) return Failure<HostError>{HostError::from(source, result.error())};
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(result).value();
    }
}

// "<method> is not available yet.": the method's component is not part of
// this build yet.
inline DesktopBridgeError notAvailableError(std::string_view method) {
    return DesktopBridgeError{"DESKTOP_AGENT_FAILED", std::string(method) + " is not available yet."};
}

// A call that needs a signed-in account (or this device's validation) when
// there is no account client or session.
inline DesktopBridgeError signInFirstError() {
    return DesktopBridgeError{"authentication_required", "Sign in to Velmora first."};
}

}  // namespace velmora
