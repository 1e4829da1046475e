// A host with the real run handlers and recording fakes around them: the
// sidecar (fake supervisor), the two deliveries, the agent browser, the tool
// permissions, the workspace bindings, the scheduled tasks and the evidence
// log.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Uuid.h"
#include "host/HostTestSupport.h"
#include "metered/DesktopHistoryTransport.h"
#include "runs/DesktopRuns.h"

namespace velmora::testing {

// Records its polls and closes in a shared journal ("<name>.poll <run> <gen>",
// "<name>.close <run> <gen>"). With `pendingAction` set, a poll asks the
// sidecar for the run's pending request, as a real delivery does; with
// `pendingInput` set, it runs that request through the host's tool.
class RecordingDelivery final : public DesktopBrowserDeliverySeam {
public:
    RecordingDelivery(std::string name, std::shared_ptr<StepJournal> journal)
        : name_(std::move(name)), journal_(std::move(journal)) {}

    void poll(const std::string& runId, std::int64_t generation, Rpc rpc, Perform perform) override {
        journal_->add(name_ + ".poll " + runId + " " + std::to_string(generation));
        if (!pendingAction.empty()) (void)rpc(pendingAction, Json{{"runId", runId}, {"generation", generation}});
        if (pendingInput) performed = perform(runId, "conv-1", generation, *pendingInput);
    }
    void close(const std::string& runId, std::int64_t generation) override {
        journal_->add(name_ + ".close " + runId + " " + std::to_string(generation));
    }

    std::string pendingAction;
    // A request of conv-1 that a poll runs (set before polling), and what
    // the tool answered.
    std::optional<Json> pendingInput;
    Json performed;

private:
    std::string name_;
    std::shared_ptr<StepJournal> journal_;
};

// An agent browser that records its calls and answers `agentResult`
// (browser_unavailable by default) at once. Main thread.
class RecordingBrowserBridge final : public DesktopBrowserBridgeSeam {
public:
    void performAgent(const std::string&, const std::string&, std::int64_t, const Json& input,
                      std::function<bool()> current, std::function<void(Json)> completion) override {
        agentCalls.push_back(input);
        currents.push_back(std::move(current));
        completion(agentResult);
    }
    Json endAgentRun(const std::string& runId) override {
        ended.push_back(runId);
        return Json{{"runId", runId}, {"closedTabs", 1}};
    }
    // The answer of the last call's `current`.
    bool lastCurrent() const { return !currents.empty() && currents.back()(); }

    Json agentResult{{"error", "browser_unavailable"}};
    std::vector<Json> agentCalls;
    std::vector<std::function<bool()>> currents;
    std::vector<std::string> ended;
};

class RecordingEvidence final : public DesktopAcceptanceEvidenceSeam {
public:
    struct Entry {
        Json events;
        Json result;
        std::string runId;
    };
    void recordRuntimeEvents(const Json& events, const Json& result, const std::string& runId) override {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({events, result, runId});
    }
    std::vector<Entry> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

    std::mutex mutex;
    std::vector<Entry> entries;
};

// Records the approvals' part of the run handlers' work.
class RecordingToolPermissions final : public DesktopToolPermissionsSeam {
public:
    struct Presented {
        std::string tool;
        std::string toolCallId;
        Json event;
        std::string runId;
        std::int64_t generation;
    };
    void toolPermissionModes(const std::string&) override {}
    void getToolPermissionMode(const std::string&, const Json&) override {}
    void setToolPermissionMode(const std::string&, const Json&) override {}
    void applyDefaultToolPermissionMode() override {}
    void presentRunApproval(const std::string& tool, const std::string& toolCallId, const Json& event,
                            const std::string& runId, std::int64_t generation) override {
        presented.push_back({tool, toolCallId, event, runId, generation});
    }
    // A host tool's approval (worker thread): recorded, then decided by
    // `decide` (refused without one); an approval reports the revision to
    // `captureRevision` on the main thread, after which the revision becomes
    // `revisionAfterCapture` when set.
    bool requestRunToolAuthorization(const std::string& runId, std::int64_t generation, const std::string& tool,
                                     const Json& input, std::function<void(std::int64_t)> captureRevision) override {
        std::function<bool(const std::string&, const Json&)> decision;
        {
            std::lock_guard<std::mutex> lock(askedLock);
            asked.push_back({tool, input, runId, generation, captureRevision != nullptr});
            decision = decide;
        }
        const bool allowed = decision && decision(tool, input);
        if (allowed && captureRevision) {
            dispatch::main().sync([&] { captureRevision(revisionValue.load()); });
            if (revisionAfterCapture) revisionValue = *revisionAfterCapture;
        }
        return allowed;
    }
    bool requestCloudApproval(const std::string&, const Json&, const std::string&, std::function<bool()>) override {
        return false;
    }
    void closeRunApprovals(const std::string& runId, std::int64_t generation) override {
        closed.push_back(runKey(generation, runId));
    }
    std::int64_t revision() const override { return revisionValue; }

    struct Asked {
        std::string tool;
        Json input;
        std::string runId;
        std::int64_t generation;
        bool captures;
    };
    std::vector<Asked> askedSoFar() {
        std::lock_guard<std::mutex> lock(askedLock);
        return asked;
    }

    std::atomic<std::int64_t> revisionValue{1};
    std::optional<std::int64_t> revisionAfterCapture;
    // Set before the tools run.
    std::function<bool(const std::string& tool, const Json& input)> decide;
    std::vector<Presented> presented;
    std::vector<std::string> closed;  // run keys

private:
    std::mutex askedLock;
    std::vector<Asked> asked;
};

// Bindings kept in the stand-in workspaces' state, as the workspace component
// keeps them: a conversation without one gets the default workspace.
class StateWorkspaceBindings final : public DesktopWorkspaceBindingsSeam {
public:
    StateWorkspaceBindings(std::weak_ptr<DesktopAgentHost> host, std::shared_ptr<FakeWorkspaces> workspaces)
        : host_(std::move(host)), workspaces_(std::move(workspaces)) {}
    HostResult<std::optional<Binding>> permissionWorkspaceBinding(const std::string&, const std::optional<std::string>&,
                                                                  bool) override {
        return std::optional<Binding>();
    }
    HostResult<void> ensureDefaultWorkspaceBinding(const std::string& conversationId) override {
        ensured.push_back(conversationId);
        if (failure) return Failure<HostError>{*failure};
        auto host = host_.lock();
        if (host && !workspaces_->conversationWorkspaces.count(conversationId)) {
            workspaces_->conversationWorkspaces[conversationId] = {
                {"path", host->defaultWorkspaceURL().string()}, {"rootId", "default-root"}, {"mode", "workspace-agent"}};
        }
        return {};
    }
    std::vector<std::string> ensured;
    std::optional<DesktopBridgeError> failure;

private:
    std::weak_ptr<DesktopAgentHost> host_;
    std::shared_ptr<FakeWorkspaces> workspaces_;
};

// Scheduled runs the test names: which runs the store holds, which were sent
// once, and how it answers a dispatch.
class ScriptedScheduledTasks final : public FakeScheduledTasks {
public:
    HostResult<void> failBeforeDispatch(const std::string& runId, const std::string& ownerId, const std::string& code,
                                        const std::string& status) override {
        failed.push_back(runId + " " + ownerId + " " + code + " " + status);
        if (failureRefused) return fail("SCHEDULE_STORE_FAILED", "The store could not be written.");
        return {};
    }
    HostResult<void> markDispatch(const Json& request, const std::string& ownerId, std::int64_t generation) override {
        marked.push_back(json::string(request, "runId").value_or("") + " " + ownerId + " " + std::to_string(generation));
        if (dispatchRefusal) return Failure<HostError>{HostError(ErrorSource::ScheduledTasks, dispatchRefusal->code,
                                                                 dispatchRefusal->message)};
        return {};
    }
    bool containsRun(const std::string& runId) const override { return held.count(runId) > 0; }
    bool wasDispatched(const std::string& runId) const override { return sent.count(runId) > 0; }

    std::set<std::string> held;
    std::set<std::string> sent;
    std::optional<DesktopBridgeError> dispatchRefusal;
    bool failureRefused = false;
    std::vector<std::string> failed;
    std::vector<std::string> marked;
};

// The Info.plist of a public build: the metered runtime (a fake in these
// tests) and the diagnostics store exist.
inline Info publicBuild() {
    return {{"VelmoraCloudOrigin", std::string("https://cloud.example")}, {"VelmoraPublicV1", true}};
}

// Runs `work` on a worker thread, as a delivery or the metered runtime runs a
// host tool, while `spin(done)` drives the main thread until `done()` holds;
// the work's result.
inline Json onWorkerThread(const std::function<Json()>& work,
                           const std::function<void(const std::function<bool()>& done)>& spin) {
    std::atomic<bool> finished{false};
    Json result;
    std::thread worker([&] {
        result = work();
        finished = true;
    });
    spin([&] { return finished.load(); });
    worker.join();
    return result;
}

class RunsTest : public HostTest {
protected:
    static constexpr const char* kRun = "0b5f6a1e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";

    void SetUp() override {
        HostTest::SetUp();
        fakes.scheduledTasks = scheduled;
        respondWith([this](const std::string& action, const Json& payload) { return sidecar(action, payload); });
        makeRunsHost();
    }
    // Changes the host's components before it is built.
    virtual void prepare(DesktopAgentHost::Components&) {}

    // The host with the real run handlers; `change` may change the
    // components after `prepare`.
    void makeRunsHost(const std::function<void(DesktopAgentHost::Components&)>& change = nullptr) {
        auto c = fakes.components();
        c.runs = [](std::weak_ptr<DesktopAgentHost> weak) { return DesktopRuns::make(std::move(weak)); };
        auto journal = deliveries;
        auto browser = browserDelivery;
        auto library = libraryDelivery;
        auto made = std::make_shared<int>(0);
        c.browserDelivery = [made, browser, library]() -> std::shared_ptr<DesktopBrowserDeliverySeam> {
            return (*made)++ == 0 ? browser : library;
        };
        auto permissionsRef = permissions;
        c.toolPermissions = [permissionsRef](std::weak_ptr<DesktopAgentHost>) { return permissionsRef; };
        auto bindingsSlot = &bindings;
        auto workspacesRef = fakes.workspaces;
        c.workspaceBindings = [bindingsSlot, workspacesRef](std::weak_ptr<DesktopAgentHost> weak) {
            *bindingsSlot = std::make_shared<StateWorkspaceBindings>(std::move(weak), workspacesRef);
            return *bindingsSlot;
        };
        auto evidenceRef = evidence;
        c.acceptanceEvidence = [evidenceRef](std::weak_ptr<DesktopAgentHost>) { return evidenceRef; };
        prepare(c);
        if (change) change(c);
        makeHost(std::move(c));
        host->setBrowserBridge(browserBridge);
    }
    DesktopRuns& runs() const { return static_cast<DesktopRuns&>(host->runs()); }

    // What the fake sidecar answers: `answers[action]` when set, else a
    // receipt of an empty session and a started run.
    HostResult<Json> sidecar(const std::string& action, const Json& payload) {
        std::function<HostResult<Json>(const Json&)> answer;
        {
            std::lock_guard<std::mutex> lock(answersLock);
            auto it = answers.find(action);
            if (it != answers.end()) answer = it->second;
        }
        if (answer) return answer(payload);
        if (action == "local-context.receipt") {
            return Json{{"receipt", {{"userCount", 0}, {"prefixSHA256", DesktopHistoryTransport::digest(Json::array())}}}};
        }
        if (action == "run.start") {
            return Json{{"runId", payload["runId"]}, {"generation", 3}, {"accepted", true}, {"status", "running"}};
        }
        return Json{{"action", action}};
    }
    void answerWith(const std::string& action, std::function<HostResult<Json>(const Json&)> answer) {
        std::lock_guard<std::mutex> lock(answersLock);
        answers[action] = std::move(answer);
    }

    // Calls a handler directly (as the dispatcher does once its gates
    // passed) and waits for the reply to `id`.
    template <class Handler>
    Json ask(const std::string& id, Handler handler) {
        handler();
        return replyTo(id);
    }
    Json start(const Json& request, const std::string& id = "start-1") {
        const Json args = Json::array({request});
        return ask(id, [&] { runs().startRun(id, &args); });
    }
    Json poll(const Json& request, bool inspect = false, const std::string& id = "poll-1") {
        const Json args = Json::array({request});
        return ask(id, [&] { runs().pollEvents(id, &args, inspect); });
    }
    Json abort(const Json& request, const std::string& id = "abort-1") {
        const Json args = Json::array({request});
        return ask(id, [&] { runs().abortRun(id, &args); });
    }

    // A conversation start request on the owner road.
    static Json ownerStart(const std::string& runId = kRun, const std::string& conversationId = "conv-1") {
        return Json{{"runId", runId}, {"conversationId", conversationId}, {"prompt", "hello"}, {"useUserModel", true}};
    }
    // `work` on a worker while the main queue runs.
    Json onWorker(const std::function<Json()>& work) {
        return onWorkerThread(work, [](const std::function<bool()>& done) { runUntil(done, 20); });
    }
    // Run kRun of user-1 (signed in) in conv-1, bound to the host tools at
    // generation 3, the sidecar's.
    void bindToolRun() {
        fakes.account->signedIn = true;
        fakes.account->userId = "user-1";
        fakes.supervisor->generationValue = 3;
        auto& state = runs().records();
        state.runGenerations[kRun] = 3;
        state.browserRuns[kRun] = DesktopRuns::BrowserRun{"conv-1", "user-1", 3};
    }
    // Runs the main queue until the sidecar saw `count` requests of `action`.
    void awaitRequests(const std::string& action, std::size_t count = 1) {
        runUntil([&] { return fakes.supervisor->requestCount(action) >= count; });
    }

    std::shared_ptr<ScriptedScheduledTasks> scheduled = std::make_shared<ScriptedScheduledTasks>();
    std::shared_ptr<StepJournal> deliveries = std::make_shared<StepJournal>();
    std::shared_ptr<RecordingDelivery> browserDelivery = std::make_shared<RecordingDelivery>("browser", deliveries);
    std::shared_ptr<RecordingDelivery> libraryDelivery = std::make_shared<RecordingDelivery>("library", deliveries);
    std::shared_ptr<RecordingBrowserBridge> browserBridge = std::make_shared<RecordingBrowserBridge>();
    std::shared_ptr<RecordingToolPermissions> permissions = std::make_shared<RecordingToolPermissions>();
    std::shared_ptr<StateWorkspaceBindings> bindings;
    std::shared_ptr<RecordingEvidence> evidence = std::make_shared<RecordingEvidence>();
    std::mutex answersLock;
    std::map<std::string, std::function<HostResult<Json>(const Json&)>> answers;
};

}  // namespace velmora::testing
