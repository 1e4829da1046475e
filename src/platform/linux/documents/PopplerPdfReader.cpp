// PDF text with poppler-cpp.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <mutex>

#include "base/SystemLog.h"
#include "platform/linux/documents/DocumentsModule.h"

namespace velmora::platform::documents {
namespace {

// Runs on whichever thread the library reports from; the second parameter is the null pointer
// given at registration.
void logPopplerError(const std::string& message, void*) {
    systemLog(LogLevel::Warning, "PDF library: " + message);
}

class PopplerDocument final : public PdfDocument {
public:
    // The library reads from `bytes` for the document's whole life, so the
    // document owns them.
    PopplerDocument(std::unique_ptr<std::string> bytes, std::unique_ptr<poppler::document> document)
        : bytes_(std::move(bytes)), document_(std::move(document)) {}
    ~PopplerDocument() override {
        document_.reset();  // before the bytes it reads
    }

    bool isLocked() const override { return document_->is_locked(); }
    int pageCount() const override { return document_->pages(); }

    // Pages count from 0. An index out of range or a page that cannot be made gives nullopt, while
    // a page without text gives an empty string.
    std::optional<std::string> pageText(int index) override {
        if (index < 0 || index >= document_->pages()) return std::nullopt;
        std::unique_ptr<poppler::page> page(document_->create_page(index));
        if (!page) return std::nullopt;
        // The plain layout (not the physical one, which pads lines with
        // spaces to their place on the page).
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        // Built from the range because the byte array has no terminating zero.
        return std::string(utf8.begin(), utf8.end());
    }

private:
    std::unique_ptr<std::string> bytes_;
    std::unique_ptr<poppler::document> document_;
};

class PopplerReader final : public PdfReader {
public:
    PopplerReader() {
        // The error function is one setting for the whole process, so it is installed once,
        // however many readers are made.
        static std::once_flag routed;
        std::call_once(routed, [] { poppler::set_debug_error_function(logPopplerError, nullptr); });
    }

    std::unique_ptr<PdfDocument> open(std::string bytes) const override {
        // The library takes the length as an int; a larger size would not survive the cast below.
        if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
        // The string goes on the heap before loading, so its data keeps its address when ownership
        // passes to the document. Moving a short string itself could move its characters.
        auto owned = std::make_unique<std::string>(std::move(bytes));
        std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(owned->data(), static_cast<int>(owned->size())));
        if (!document) return nullptr;
        return std::make_unique<PopplerDocument>(std::move(owned), std::move(document));
    }
};

}  // namespace

std::shared_ptr<const PdfReader> makePopplerPdfReader() { return std::make_shared<PopplerReader>(); }

}  // namespace velmora::platform::documents
