// A host whose workspaces are the real component: recording file panels the
// test answers, a recording external opener, the hidden project paths in a
// defaults file of the test's own, and helpers to bind folders and to call
// the page methods from the packaged page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/PrivateFiles.h"
#include "host/HostTestSupport.h"
#include "permissions/DesktopWorkspaces.h"
#include "support/FakeExternalOpener.h"
#include "support/PromptFakes.h"

namespace velmora::testing {

// Open panels that stay up until the test answers them.
class ScriptedFolderPanels final : public platform::FilePanels {
public:
    void runOpenPanel(const platform::OpenPanelOptions& options, platform::PathsResponse completion) override {
        shown.push_back(options);
        pending.push_back(std::move(completion));
    }
    void runSavePanel(const platform::SavePanelOptions&, platform::PathResponse completion) override {
        completion(std::nullopt);
    }
    bool hasAttachedPanel() const override { return !pending.empty(); }
    // The user closes the oldest panel: with these folders, or cancelled.
    void answer(std::optional<std::vector<std::filesystem::path>> chosen) {
        auto completion = std::move(pending.front());
        pending.erase(pending.begin());
        completion(std::move(chosen));
    }
    void choose(const std::filesystem::path& folder) { answer(std::vector<std::filesystem::path>{folder}); }

    std::vector<platform::OpenPanelOptions> shown;
    std::vector<platform::PathsResponse> pending;
};

template <class Base = HostTest>
class WorkspacesFixture : public Base {
protected:
    using Binding = std::map<std::string, std::string>;

    void SetUp() override {
        Base::SetUp();
        buildHost(this->fakes.components());
    }

    void buildHost(DesktopAgentHost::Components c) {
        c.workspaces = [this](std::weak_ptr<DesktopAgentHost> host) {
            workspaces = DesktopWorkspaces::make(std::move(host), *defaults);
            return workspaces;
        };
        this->makeHost(std::move(c));
        DesktopHostShellServices services;
        services.filePanels = &panels;
        services.opener = &opener;
        services.prompts = &presenter;
        this->host->setShellServices(std::move(services));
    }

    // A new folder in the test's scratch space (links resolved).
    std::filesystem::path folder(const std::string& name) {
        const auto path = projects.path() / name;
        std::filesystem::create_directories(path);
        return path;
    }
    // Binds `conversation` to `path` directly in the map (the file is not
    // written), as a file from an earlier run would have.
    void bind(const std::string& conversation, const std::filesystem::path& path, const std::string& rootId,
              std::optional<std::string> projectName = std::nullopt) {
        Binding binding{{"path", path.string()}, {"rootId", rootId}, {"mode", "workspace-agent"}};
        if (projectName) binding["projectName"] = *projectName;
        workspaces->state().conversationWorkspaces[conversation] = binding;
    }
    const std::map<std::string, Binding>& bindings() const { return workspaces->state().conversationWorkspaces; }
    std::filesystem::path bindingsFile() const { return this->host->workspaceBindingsURL(); }

    // Calls `method` from the packaged page with the argument object itself
    // (as the page's bridge sends these methods) and waits for its reply.
    Json ask(const std::string& method, const Json& arguments = Json::object(),
             const std::optional<platform::FrameInfo>& frame = std::nullopt) {
        const std::size_t before = this->replies().size();
        this->call(method, arguments, frame);
        this->waitForReplies(before + 1);
        return this->replies().back();
    }

    TempDir projects;
    TempDir defaultsFolder;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(defaultsFolder.path() / "defaults.json");
    std::shared_ptr<DesktopWorkspaces> workspaces;
    ScriptedFolderPanels panels;
    FakeExternalOpener opener;
    SheetPresenter presenter;
};

}  // namespace velmora::testing
