// A host with the real tool permissions and confirmation queue, fake run
// records and workspace bindings, a presenter whose sheets the test answers
// and a window whose visibility the test sets.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/HostTestSupport.h"
#include "permissions/DesktopConfirmationQueue.h"
#include "permissions/DesktopToolPermissions.h"
#include "support/PromptFakes.h"

namespace velmora::testing {

// Runs the host started, by id. A run is valid while it is bound, at its
// generation, and neither stopped nor closed; stopping closes its approvals
// the way the run records do (closed first, then the approvals' own part).
class FakeRunRecords final : public DesktopRunRecordsSeam {
public:
    struct Run {
        std::int64_t generation = 0;
        std::optional<std::string> root;
        bool bound = true;  // has a host-tool binding for the signed-in owner
        bool stopped = false;
        bool closed = false;
    };
    struct Stop {
        std::string runId;
        std::int64_t generation;
        StopReason reason;
    };

    explicit FakeRunRecords(std::weak_ptr<DesktopAgentHost> host) : host_(std::move(host)) {}

    bool validToolRun(const std::string& runId, std::int64_t generation) const override {
        auto it = runs.find(runId);
        return it != runs.end() && it->second.bound && it->second.generation == generation && !it->second.stopped &&
               !it->second.closed;
    }
    bool stillBound(const std::string& runId, const std::string&, std::int64_t generation) const override {
        return validToolRun(runId, generation);
    }
    bool approvalsClosed(const std::string& runId, std::int64_t) const override {
        auto it = runs.find(runId);
        return it != runs.end() && (it->second.stopped || it->second.closed);
    }
    std::optional<std::string> workspaceRoot(const std::string& runId) const override {
        auto it = runs.find(runId);
        return it == runs.end() ? std::nullopt : it->second.root;
    }
    std::vector<std::pair<std::string, std::int64_t>> boundRuns() const override {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& [id, run] : runs) {
            if (!run.closed) out.emplace_back(id, run.generation);
        }
        return out;
    }
    void stopRun(const std::string& runId, std::int64_t generation, StopReason reason) override {
        stops.push_back({runId, generation, reason});
        runs[runId].stopped = true;
        closeRunApprovals(runId, generation);
        if (onStop) onStop(runId, generation);
    }
    // As the run records do it: closed first, then the approvals' own part.
    void closeRunApprovals(const std::string& runId, std::int64_t generation) override {
        runs[runId].closed = true;
        if (auto host = host_.lock()) host->toolPermissions().closeRunApprovals(runId, generation);
    }

    std::map<std::string, Run> runs;
    std::vector<Stop> stops;
    std::function<void(const std::string&, std::int64_t)> onStop;

private:
    std::weak_ptr<DesktopAgentHost> host_;
};

class FakeWorkspaceBindings final : public DesktopWorkspaceBindingsSeam {
public:
    HostResult<std::optional<Binding>> permissionWorkspaceBinding(const std::string& conversationId,
                                                                  const std::optional<std::string>& requestedRootId,
                                                                  bool requireWorkspace) override {
        auto it = bound.find(conversationId);
        if (it == bound.end()) {
            if (requireWorkspace) return fail("PERMISSION_WORKSPACE_REQUIRED", "Choose a workspace before changing tool access.");
            return std::optional<Binding>();
        }
        if (requestedRootId && !requestedRootId->empty() && *requestedRootId != it->second) {
            return fail("PERMISSION_SCOPE_MISMATCH", "The permission scope no longer matches this conversation's workspace.");
        }
        if (folderGone) return fail("WORKSPACE_DENIED", "The selected workspace is unavailable. Select it again.");
        return std::optional<Binding>(Binding{it->second, "/projects/" + it->second});
    }
    HostResult<void> ensureDefaultWorkspaceBinding(const std::string& conversationId) override {
        ensured.push_back(conversationId);
        if (defaultUnavailable) return fail("WORKSPACE_DENIED", "The app workspace is unavailable. Select another workspace.");
        bound.emplace(conversationId, "default-root");
        return {};
    }

    std::map<std::string, std::string> bound;  // conversation -> root id
    std::vector<std::string> ensured;
    bool folderGone = false;
    bool defaultUnavailable = false;
};

// A host whose tool permissions are the real ones.
template <class Base>
class PermissionsFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        prepare();
        buildHost(hostComponents());
    }
    // Before the host is built (the bundle's contents).
    virtual void prepare() {}
    // The components besides the tool permissions, the queue, the run records
    // and the bindings.
    virtual DesktopAgentHost::Components hostComponents() { return this->fakes.components(); }

    void buildHost(DesktopAgentHost::Components c) {
        c.confirmationQueue = [] { return DesktopConfirmationQueue::make(); };
        c.toolPermissions = [this](std::weak_ptr<DesktopAgentHost> weak) {
            return DesktopToolPermissions::make(std::move(weak), *defaults);
        };
        c.runRecords = [this](std::weak_ptr<DesktopAgentHost> weak) {
            records = std::make_shared<FakeRunRecords>(std::move(weak));
            return records;
        };
        auto bindingsRef = bindings;
        c.workspaceBindings = [bindingsRef](std::weak_ptr<DesktopAgentHost>) { return bindingsRef; };
        this->makeHost(std::move(c), false);
        this->host->attach(this->webView, visibleWindow);
        DesktopHostShellServices services;
        services.prompts = &presenter;
        services.filePanels = &panels;
        this->host->setShellServices(std::move(services));
    }

    DesktopToolPermissions& permissions() { return static_cast<DesktopToolPermissions&>(this->host->toolPermissions()); }
    DesktopToolPermissionPolicy& policy() { return permissions().policy(); }

    // A live run with a workspace root.
    void addRun(const std::string& runId, std::int64_t generation = 3,
                std::optional<std::string> root = std::string("root-1")) {
        records->runs[runId] = FakeRunRecords::Run{generation, std::move(root)};
    }

    // Asks from a background thread, as host tools and metered runs do.
    std::future<bool> askInBackground(const std::string& runId, const std::string& tool, Json input = Json::object(),
                                      std::int64_t generation = 3,
                                      std::function<void(std::int64_t)> capture = nullptr) {
        DesktopToolPermissions* target = &permissions();
        return std::async(std::launch::async, [=] {
            return target->requestRunToolAuthorization(runId, generation, tool, input, capture);
        });
    }
    // Runs the main queue until the future is ready; its value.
    bool settle(std::future<bool>& answer) {
        this->runUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return answer.get();
    }
    DesktopConfirmationQueue& queue() { return dynamic_cast<DesktopConfirmationQueue&>(this->host->confirmationQueue()); }
    // Runs the main queue until `count` requests wait behind the sheet.
    void awaitWaiting(std::size_t count) {
        this->runUntil([&] { return queue().waitingCount() >= count; });
    }
    // Runs the main queue until a sheet is up.
    void awaitSheet(std::size_t count = 1) {
        this->runUntil([&] { return presenter.sheets.size() >= count; });
    }


    TempDir defaultsFolder;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(defaultsFolder.path() / "defaults.json");
    std::shared_ptr<FakeRunRecords> records;
    std::shared_ptr<FakeWorkspaceBindings> bindings = std::make_shared<FakeWorkspaceBindings>();
    SheetPresenter presenter;
    PanelState panels;
    std::shared_ptr<VisibilityWindow> visibleWindow = std::make_shared<VisibilityWindow>();
};

}  // namespace velmora::testing
