// The runs as the agent host reaches them: the run page methods and the run
// records (see DesktopRunRecordsSeam).
//
// Main thread only, but for the host tools. Each page method answers its
// request id exactly once, possibly later and from another thread, unless the
// host is gone by then.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "interfaces/HostError.h"
#include "interfaces/DesktopRunRecordsSeam.h"

namespace velmora {

class DesktopRunsSeam : public DesktopRunRecordsSeam {
public:
    // The page methods, given the request id and the call's raw "args" (null
    // when absent).
    virtual void startRun(const std::string& id, const Json* args) = 0;
    // "retryLastFailed" and "retryInterruptedRun".
    virtual void retryRun(const std::string& id, const Json* args) = 0;
    virtual void generateConversationTitle(const std::string& id, const Json* args) = 0;
    // "pollEvents" (inspect false) and "inspectRun" (inspect true).
    virtual void pollEvents(const std::string& id, const Json* args, bool inspect) = 0;
    virtual void abortRun(const std::string& id, const Json* args) = 0;
    // "claimAppLibraryWrite": spends the write permit the argument's nonce
    // names and answers {"allowed": true, "deadline": ms} or {"allowed":
    // false}; never an error.
    virtual Json claimAppLibraryWrite(const Json& argument) = 0;

    // The host tools a run's tool calls reach (the deliveries of sidecar
    // runs, the metered runtime's callbacks): the tool's result object for
    // one call. Called on a worker thread, which they block until answered
    // (on the main thread they refuse what would need a wait).
    virtual Json performAppLibrary(const std::string& runId, const std::string& conversationId,
                                   std::int64_t generation, const Json& input) = 0;
    virtual Json performBrowser(const std::string& runId, const std::string& conversationId,
                                std::int64_t generation, const Json& input) = 0;

    // What the host tells the run records (main thread): whether a start or
    // retry request is still unanswered; that request `id` was answered (or
    // refused before it was handled); that the start request `id` (its raw
    // "args") waits for the device check before it is handled; that a run
    // the page may still poll is bound to `generation` (a binding already
    // there is kept); that a run was stopped (its metered client lease was
    // lost).
    virtual bool startsPending() const = 0;
    virtual void startAnswered(const std::string& id) = 0;
    virtual void startAwaitingDevice(const std::string& id, const Json* args) = 0;
    virtual void bindGeneration(const std::string& runId, std::int64_t generation) = 0;
    virtual void markStopped(const std::string& runId) = 0;
};

// Stands in where no runs are wired: the page methods are not available and
// the host holds no runs.
class UnavailableRuns : public DesktopRunsSeam {
public:
    using Reject = std::function<void(const std::string& id, const HostError& error)>;
    explicit UnavailableRuns(Reject reject) : reject_(std::move(reject)) {}

    void startRun(const std::string& id, const Json*) override { refuse(id, "startRun"); }
    void retryRun(const std::string& id, const Json*) override { refuse(id, "retryInterruptedRun"); }
    void generateConversationTitle(const std::string& id, const Json*) override {
        refuse(id, "generateConversationTitle");
    }
    void pollEvents(const std::string& id, const Json*, bool inspect) override {
        refuse(id, inspect ? "inspectRun" : "pollEvents");
    }
    void abortRun(const std::string& id, const Json*) override { refuse(id, "abortRun"); }
    Json claimAppLibraryWrite(const Json&) override { return Json{{"allowed", false}}; }
    Json performAppLibrary(const std::string&, const std::string&, std::int64_t, const Json&) override {
        return Json{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}};
    }
    Json performBrowser(const std::string&, const std::string&, std::int64_t, const Json&) override {
        return Json{{"error", "browser_unavailable"}};
    }

    bool validToolRun(const std::string&, std::int64_t) const override { return false; }
    bool stillBound(const std::string&, const std::string&, std::int64_t) const override { return false; }
    bool approvalsClosed(const std::string&, std::int64_t) const override { return false; }
    std::optional<std::string> workspaceRoot(const std::string&) const override { return std::nullopt; }
    std::vector<std::pair<std::string, std::int64_t>> boundRuns() const override { return {}; }
    void stopRun(const std::string&, std::int64_t, StopReason) override {}
    void closeRunApprovals(const std::string&, std::int64_t) override {}
    bool startsPending() const override { return false; }
    void startAnswered(const std::string&) override {}
    void startAwaitingDevice(const std::string&, const Json*) override {}
    void bindGeneration(const std::string&, std::int64_t) override {}
    void markStopped(const std::string&) override {}

private:
    void refuse(const std::string& id, std::string_view method) {
        if (reject_) reject_(id, notAvailableError(method));
    }
    Reject reject_;
};

}  // namespace velmora
