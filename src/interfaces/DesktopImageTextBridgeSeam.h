// The image text bridge (account/DesktopImageTextBridge implements it): text recognised on
// this computer in images the user chooses or in a content job's page image,
// and small previews of page images.
//
// Thread safety: main thread, completions included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

namespace platform {
class FilePanels;
class PromptPresenter;
class Window;
}  // namespace platform

class DesktopImageTextBridgeSeam {
public:
    // The result object, or the request's error with its own code and
    // message.
    using Outcome = Result<Json, DesktopBridgeError>;
    using Completion = std::function<void(Outcome)>;

    // A request's failure: its code, with the one message the page shows for
    // every image text failure.
    static Failure<DesktopBridgeError> imageTextError(std::string code) {
        return Failure<DesktopBridgeError>{
            {std::move(code), "Image text extraction is unavailable. Check the selected images and try again."}};
    }

    virtual ~DesktopImageTextBridgeSeam() = default;
    // The main window's sheets: the open panel the picker shows is one of the
    // shell's panels, and no choice starts while a prompt or panel is up.
    virtual void setPresentation(platform::PromptPresenter* prompts, platform::FilePanels* panels) = 0;
    // Lets the user choose images on `window` (none: refused) and recognises
    // their text.
    virtual void choose(const std::shared_ptr<platform::Window>& window, Completion completion) = 0;
    // The text of a content job's page image as the service sent it.
    virtual void recognizeContentImage(const Json& image, const std::string& jobId, std::int64_t pageIndex,
                                       Completion completion) = 0;
    // A small JPEG preview of such an image.
    virtual void previewContentImage(const Json& image, const std::string& jobId, std::int64_t pageIndex,
                                     Completion completion) = 0;
};

// Stands in where no recogniser is given (tests): every request is answered
// that recognition is unavailable.
class UnavailableImageTextBridge final : public DesktopImageTextBridgeSeam {
public:
    void setPresentation(platform::PromptPresenter*, platform::FilePanels*) override {}
    void choose(const std::shared_ptr<platform::Window>&, Completion completion) override {
        completion(imageTextError("ocr_unavailable"));
    }
    void recognizeContentImage(const Json&, const std::string&, std::int64_t, Completion completion) override {
        completion(imageTextError("ocr_unavailable"));
    }
    void previewContentImage(const Json&, const std::string&, std::int64_t, Completion completion) override {
        completion(imageTextError("ocr_unavailable"));
    }
};

}  // namespace velmora
