// Fakes for the confirmation queue's ports: a presenter whose sheets stay up
// until the test answers them, file panels the test opens and closes, and a
// window whose visibility the test sets.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/FilePanel.h"
#include "platform/Prompt.h"
#include "support/NullPlatform.h"

namespace velmora::testing {

class SheetPresenter final : public platform::PromptPresenter {
public:
    struct Sheet {
        int id;
        platform::PromptContent content;
        std::function<void(platform::PromptAnswer)> completion;
    };

    platform::PromptAnswer runModal(const platform::PromptContent&) override { return {1000, ""}; }
    int beginSheet(const platform::PromptContent& content, std::function<void(platform::PromptAnswer)> c) override {
        shown.push_back(content);
        sheets.push_back({++lastId, content, std::move(c)});
        return lastId;
    }
    void endSheet(int id, int response) override {
        ended.push_back(response);
        finish(id, {response, ""});
    }
    bool hasAttachedSheet() const override { return !sheets.empty() || foreignSheet; }

    // The user clicks the button at `index` of the sheet on screen (typing
    // `fieldText` first).
    void click(int index, std::string fieldText = "") { finish(sheets.front().id, {1000 + index, std::move(fieldText)}); }
    const std::string& title() const { return sheets.front().content.messageText; }

    std::vector<platform::PromptContent> shown;
    std::deque<Sheet> sheets;
    std::vector<int> ended;  // responses the owner ended sheets with
    bool foreignSheet = false;  // a sheet that someone else shows
    int lastId = 0;

private:
    void finish(int id, platform::PromptAnswer answer) {
        for (auto it = sheets.begin(); it != sheets.end(); ++it) {
            if (it->id != id) continue;
            auto completion = std::move(it->completion);
            sheets.erase(it);
            if (completion) completion(std::move(answer));
            return;
        }
    }
};

class PanelState final : public platform::FilePanels {
public:
    // The open panel stays up until the test answers it through `openCompletion`.
    void runOpenPanel(const platform::OpenPanelOptions& options, platform::PathsResponse completion) override {
        openOptions = options;
        openCompletion = std::move(completion);
    }
    void runSavePanel(const platform::SavePanelOptions&, platform::PathResponse) override {}
    bool hasAttachedPanel() const override { return open; }
    bool open = false;
    std::optional<platform::OpenPanelOptions> openOptions;
    platform::PathsResponse openCompletion;
};

class VisibilityWindow final : public NullWindow {
public:
    bool isVisible() const override { return visible; }
    bool visible = true;
};

}  // namespace velmora::testing
