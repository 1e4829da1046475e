// Text recognised on this computer in images: up to ten images the user
// chooses, or one page image of a content job as the account service sent
// it; and small JPEG previews of such page images. Nothing is uploaded.
//
// Threads
// - `choose`, `recognizeContentImage` and `previewContentImage` are called on
//   the main thread and complete on it (a preview whose image object fails
//   its checks completes at once, on the calling thread).
// - Decoding, recognition and preview encoding run on the bridge's one
//   serial queue, so no two requests recognise at the same time and the
//   recogniser keeps its engine loaded between them. `busy` (main thread)
//   keeps a second choice or content image out while one runs; previews
//   never touch it.
// - The static functions block and may run on any thread, given an engine
//   no other thread uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/Result.h"
#include "interfaces/DesktopImageTextBridgeSeam.h"
#include "platform/ImageText.h"

namespace velmora {

// Every failure is `imageTextError` of its code.
class DesktopImageTextBridge : public DesktopImageTextBridgeSeam,
                               public std::enable_shared_from_this<DesktopImageTextBridge> {
public:
    // Shows a picker on the window and answers with the chosen files, or
    // nothing when the user cancelled (main thread).
    using Picker = std::function<void(const std::shared_ptr<platform::Window>& window,
                                      std::function<void(std::optional<std::vector<std::filesystem::path>>)>)>;

    // The image reader and the recogniser every request uses.
    struct Engine {
        std::shared_ptr<const platform::ImageCodec> codec;
        std::shared_ptr<platform::TextRecognizer> recognizer;
    };

    static constexpr std::size_t maximumImages = 10;
    static constexpr std::size_t maximumBytes = 8'388'608;
    static constexpr long long maximumPixels = 40'000'000;
    static constexpr long long maximumDimension = 20'000;
    static constexpr std::size_t maximumPageCharacters = 100'000;
    static constexpr std::size_t maximumTotalCharacters = 1'000'000;
    static constexpr std::size_t maximumDataUrlBytes = 12'582'912;
    static constexpr int previewSide = 960;
    static constexpr std::size_t maximumPreviewBytes = 180'000;
    // The recogniser of this build.
    static constexpr std::string_view engineName = "tesseract";

    // Without a picker, the open panel of `presentPanel`.
    static std::shared_ptr<DesktopImageTextBridge> make(Engine engine, Picker picker = {});

    // The main window's sheets: the default picker's panel is one of the
    // shell's panels, and no choice starts while a prompt or panel is up.
    void setPresentation(platform::PromptPresenter* prompts, platform::FilePanels* panels) override;

    void choose(const std::shared_ptr<platform::Window>& window, Completion completion) override;
    void recognizeContentImage(const Json& image, const std::string& jobId, std::int64_t pageIndex,
                               Completion completion) override;
    void previewContentImage(const Json& image, const std::string& jobId, std::int64_t pageIndex,
                             Completion completion) override;
    bool busy() const { return busy_; }

    // The page's arguments: none, or an empty list.
    static bool acceptsArguments(const Json* args);

    // The payload of a choice: one page record per file, in order, within
    // the text budget.
    static Json recognizeSelectedImages(const std::vector<std::filesystem::path>& files, Engine& engine);
    static Json recognizeImage(const std::filesystem::path& file, std::int64_t pageIndex, std::size_t characterLimit,
                               Engine& engine);
    static Json recognizeData(std::string_view bytes, std::int64_t pageIndex, const std::string& filename,
                              std::size_t characterLimit, Engine& engine);
    // A recognised line's text and confidence, in reading order.
    using Line = std::pair<std::string, float>;
    static Json recognizedFields(const std::vector<Line>& lines, std::size_t characterLimit);
    // Lines sorted top to bottom (by their box's middle), left to right only
    // where two middles are exactly equal.
    static void sortInReadingOrder(std::vector<platform::RecognizedLine>& lines);
    static bool validDimensions(long long width, long long height);
    static std::string displayFilename(const std::filesystem::path& file);
    static Json payload(const std::string& status, Json pages, const std::optional<std::string>& errorCode);
    // The default picker: the shell's open panel, modal on the main window.
    static void presentPanel(platform::FilePanels* panels,
                             std::function<void(std::optional<std::vector<std::filesystem::path>>)> completion);

private:
    DesktopImageTextBridge(Engine engine, Picker picker);
    // The page image of a content image object, when the object passes
    // every check for this job and page.
    static std::optional<std::string> contentImageBytes(const Json& image, const std::string& jobId,
                                                        std::int64_t pageIndex);
    static Outcome preview(std::string_view bytes, const std::string& jobId, std::int64_t pageIndex,
                           const platform::ImageCodec& codec);

    // Shared with the work on the queue, which never holds the bridge.
    std::shared_ptr<Engine> engine_;
    Picker picker_;
    std::shared_ptr<dispatch::Queue> queue_;
    bool busy_ = false;
    platform::PromptPresenter* prompts_ = nullptr;
    platform::FilePanels* panels_ = nullptr;
};

}  // namespace velmora
