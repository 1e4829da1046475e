// What the agent host asks of the metered public runtime (public build only),
// and the callbacks it hands the runtime when it builds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "interfaces/HostError.h"
#include "interfaces/RunPage.h"

namespace velmora {

class DesktopAccountBridgeSeam;
class DesktopAgentSidecarSupervisorSeam;

class DesktopPublicRuntimeSeam {
public:
    // What the host gives the runtime. The callbacks may be called on the
    // runtime's own threads and hold the host weakly.
    struct Arguments {
        std::shared_ptr<DesktopAccountBridgeSeam> account;  // its request operation, held strongly
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        std::function<void(const Json& event)> observe;
        std::function<void(const std::string& runId, std::int64_t generation)> onLeaseLost;
        // The host's app-library and browser tools for a run's tool calls:
        // (run id, conversation id, generation, input) -> the tool's result.
        // They block the calling thread until answered.
        using HostTool = std::function<Json(const std::string& runId, const std::string& conversationId,
                                            std::int64_t generation, const Json& input)>;
        HostTool library;
        HostTool browser;
        // Asked before a tool call of a metered run runs (tool name and
        // input); blocks until the user decided. Never from the main thread,
        // where it answers false.
        std::function<bool(const std::string& runId, std::int64_t generation, const std::string& tool,
                           const Json& input)>
            approval;
        // The host's executor of its skill tools (kept by the runtime, which
        // runs them through the sidecar).
        std::function<HostResult<Json>(const std::string& tool, const Json& input)> skill;
        // The agent browser's tool definition, offered to runs whose
        // authority allows the browser; none until the browser exists.
        std::optional<Json> browserTool;
    };

    virtual ~DesktopPublicRuntimeSeam() = default;
    // Revokes every held run (sign-out, revoked public access).
    virtual void revoke() = 0;

    // The run records (any thread, under the runtime's lock).
    // Whether the runtime holds a record for the run.
    virtual bool contains(const std::string& runId) const = 0;
    // The run's record is bound to this generation and owner user id and the
    // run was not revoked.
    virtual bool matchesBinding(const std::string& runId, std::int64_t generation, const std::string& owner) const = 0;
    // The run's record exists, is bound to this generation and still allows
    // tool execution.
    virtual bool allowsExecution(const std::string& runId, std::int64_t generation) const = 0;

    // Service exchanges: they block their caller, never on the main thread.
    // Starts a metered run from a start payload: the accepted result (with its
    // "selection") or a not-accepted outcome.
    virtual HostResult<Json> start(const Json& payload, std::int64_t generation) = 0;
    // The run's events after a sequence number: {"events", "terminal", ...}.
    virtual HostResult<Json> poll(const std::string& runId, std::int64_t afterSequence) = 0;
    virtual HostResult<Json> inspect(const std::string& runId, std::int64_t afterSequence) = 0;
    // The same pages with their events shared rather than copied: what the
    // host hands on to the page. A runtime that keeps no events of its own
    // has them made from the pages above.
    virtual HostResult<RunPage> pollPage(const std::string& runId, std::int64_t afterSequence) {
        return asPage(poll(runId, afterSequence));
    }
    virtual HostResult<RunPage> inspectPage(const std::string& runId, std::int64_t afterSequence) {
        return asPage(inspect(runId, afterSequence));
    }
    // Asks the service to abort the run.
    virtual HostResult<Json> abort(const std::string& runId) = 0;
    // Marks the run cancelled here and stops its local work; sends nothing.
    virtual void cancelLocally(const std::string& runId) = 0;

private:
    static HostResult<RunPage> asPage(HostResult<Json> page) {
        if (!page) return Failure<HostError>{page.error()};
        return RunPage(std::move(*page));
    }
};

// Stands in where no metered runtime is wired: holds no runs and starts
// none.
class UnavailablePublicRuntime final : public DesktopPublicRuntimeSeam {
public:
    void revoke() override {}
    bool contains(const std::string&) const override { return false; }
    bool matchesBinding(const std::string&, std::int64_t, const std::string&) const override { return false; }
    bool allowsExecution(const std::string&, std::int64_t) const override { return false; }
    HostResult<Json> start(const Json&, std::int64_t) override { return unavailable(); }
    HostResult<Json> poll(const std::string&, std::int64_t) override { return unavailable(); }
    HostResult<Json> inspect(const std::string&, std::int64_t) override { return unavailable(); }
    HostResult<Json> abort(const std::string&) override { return unavailable(); }
    void cancelLocally(const std::string&) override {}

private:
    static Failure<DesktopBridgeError> unavailable() {
        return fail("DESKTOP_AGENT_FAILED", "The metered runtime is not available yet.");
    }
};

}  // namespace velmora
