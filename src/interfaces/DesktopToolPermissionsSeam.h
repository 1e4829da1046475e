// The tool permissions, as the agent host holds them: the permission policy
// of the signed-in account, the decisions on agents' tool calls (three roads
// into one procedure) and the permission-mode page methods.
//
// Threads: main thread unless an operation says otherwise. The two blocking
// operations are for background threads; called on the main thread they
// answer false at once. Waits for a user's decision have no time-out: the
// prompt's staleness test and the withdrawal of a run's prompts end them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Json.h"
#include "interfaces/HostError.h"

namespace velmora {

class DesktopToolPermissionsSeam {
public:
    virtual ~DesktopToolPermissionsSeam() = default;

    // Page methods "toolPermissionModes", "getToolPermissionMode" (also
    // "getToolPermission") and "setToolPermissionMode" (also
    // "setToolPermission"), with the call's argument object. Each answers
    // request `id` itself, possibly after a prompt.
    virtual void toolPermissionModes(const std::string& id) = 0;
    virtual void getToolPermissionMode(const std::string& id, const Json& arguments) = 0;
    virtual void setToolPermissionMode(const std::string& id, const Json& arguments) = 0;
    // After a sign-out: the mode becomes "ask" with no account, and every run
    // bound to the host ends.
    virtual void applyDefaultToolPermissionMode() = 0;

    // A "tool_approval_required" event of a sidecar run (run polling): decided
    // once per tool call id; the sidecar gets "run.approve" or "run.deny".
    virtual void presentRunApproval(const std::string& tool, const std::string& toolCallId, const Json& event,
                                    const std::string& runId, std::int64_t generation) = 0;
    // A host tool's or a metered run's tool call. Any thread but the main one:
    // blocks until decided and answers whether the call may run.
    // `captureRevision`, when given, runs on the main thread with the policy
    // revision just before a positive answer.
    virtual bool requestRunToolAuthorization(const std::string& runId, std::int64_t generation,
                                             const std::string& tool, const Json& input,
                                             std::function<void(std::int64_t)> captureRevision) = 0;
    // The cloud bridge's remote tool call, identified by `scope` ("cloud:...")
    // and wanted while `current()` holds (asked on the main thread). Any thread
    // but the main one: blocks until decided.
    virtual bool requestCloudApproval(const std::string& tool, const Json& input, const std::string& scope,
                                      std::function<bool()> current) = 0;
    // The approvals' part of closing a run's approvals, after the run records
    // marked them closed: forgets the run's declined tools, decided calls and
    // app-library write grant, and withdraws its prompts.
    virtual void closeRunApprovals(const std::string& runId, std::int64_t generation) = 0;

    // The policy's change counter (any thread).
    virtual std::int64_t revision() const = 0;
};

// Stands in where no tool permissions are wired: the page methods answer that
// they are not available and every tool call is refused.
class UnavailableToolPermissions final : public DesktopToolPermissionsSeam {
public:
    using Reject = std::function<void(const std::string& id, const HostError& error)>;
    explicit UnavailableToolPermissions(Reject reject) : reject_(std::move(reject)) {}

    void toolPermissionModes(const std::string& id) override { refuse(id, "toolPermissionModes"); }
    void getToolPermissionMode(const std::string& id, const Json&) override { refuse(id, "getToolPermissionMode"); }
    void setToolPermissionMode(const std::string& id, const Json&) override { refuse(id, "setToolPermissionMode"); }
    void applyDefaultToolPermissionMode() override {}
    void presentRunApproval(const std::string&, const std::string&, const Json&, const std::string&,
                            std::int64_t) override {}
    bool requestRunToolAuthorization(const std::string&, std::int64_t, const std::string&, const Json&,
                                     std::function<void(std::int64_t)>) override {
        return false;
    }
    bool requestCloudApproval(const std::string&, const Json&, const std::string&, std::function<bool()>) override {
        return false;
    }
    void closeRunApprovals(const std::string&, std::int64_t) override {}
    std::int64_t revision() const override { return 0; }

private:
    void refuse(const std::string& id, std::string_view method) {
        if (reject_) reject_(id, notAvailableError(method));
    }
    Reject reject_;
};

}  // namespace velmora
