// A recording external opener whose answers the test decides. Reveals are
// held until the test completes them (`completeReveals`), as the real one
// answers later on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ExternalOpener.h"

namespace velmora::testing {

class FakeExternalOpener final : public platform::ExternalOpener {
public:
    void open(const std::string& url) override { opened.push_back(url); }
    void openWith(const std::string& url, const std::string& app) override { openedWith.push_back({url, app}); }
    std::vector<platform::ExternalApplication> applicationsForWebLinks() override { return applications; }
    bool openPath(const std::filesystem::path& path) override {
        openedPaths.push_back(path);
        return launchAccepted;
    }
    bool openUri(const std::string& uri) override {
        openedUris.push_back(uri);
        return launchAccepted;
    }
    bool openInWebBrowser(const std::filesystem::path& path) override {
        openedInBrowser.push_back(path);
        return launchAccepted;
    }
    void reveal(const std::filesystem::path& path, std::function<void(bool)> completion) override {
        revealed.push_back(path);
        pendingReveals.push_back(std::move(completion));
    }
    // Answers every reveal made so far with `launchAccepted`.
    void completeReveals() {
        auto pending = std::move(pendingReveals);
        pendingReveals.clear();
        for (auto& completion : pending) {
            if (completion) completion(launchAccepted);
        }
    }

    bool launchAccepted = true;
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, std::string>> openedWith;
    std::vector<platform::ExternalApplication> applications;
    std::vector<std::filesystem::path> openedPaths;
    std::vector<std::string> openedUris;
    std::vector<std::filesystem::path> openedInBrowser;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::function<void(bool)>> pendingReveals;
};

}  // namespace velmora::testing
