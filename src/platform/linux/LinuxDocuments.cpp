// The document ports as stand-ins that open the bundle's document module on
// their first call and hand every call on to its implementations. Until then
// none of the module's libraries is loaded; when it cannot be loaded, each
// call fails the way its port reports failures, and the reason goes to the
// system log once.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/Bundle.h"
#include "base/SystemLog.h"
#include "platform/linux/LibarchiveZipArchives.h"
#include "platform/linux/LinuxDocuments.h"
#include "platform/linux/documents/DocumentsModule.h"

namespace velmora::platform {
namespace {

namespace documents = platform::documents;

struct LoadedModule {
    const documents::Factories* factories = nullptr;
    std::string error;  // why it did not load
};

// Where the module is: the bundle's lib folder beside the executable; when
// the executable has none (a test or benchmark outside the bundle), the
// dynamic loader's search along the executable's run path.
std::string modulePath() {
    std::error_code error;
    const auto executable = runningExecutable();
    if (!executable.empty()) {
        const auto inBundle = executable.parent_path() / "lib" / documents::kModuleFile;
        if (std::filesystem::exists(inBundle, error)) return inBundle.string();
    }
    return documents::kModuleFile;
}

LoadedModule load() {
    LoadedModule loaded;
    // Never closed: the objects it makes live as long as their users.
    void* handle = ::dlopen(modulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        loaded.error = reason ? reason : "unknown error";
    } else if (auto entry = reinterpret_cast<documents::EntryPoint>(::dlsym(handle, documents::kEntryPoint)); !entry) {
        loaded.error = std::string("no entry point ") + documents::kEntryPoint;
    } else if (const auto* factories = entry(); !factories || factories->version != documents::kVersion) {
        loaded.error = "a module of another version";
    } else {
        loaded.factories = factories;
    }
    if (!loaded.factories) {
        systemLog(LogLevel::Error, "The document module " + std::string(documents::kModuleFile) +
                                       " cannot be loaded (" + loaded.error +
                                       "): PDF, image text and zip archive features fail.");
    }
    return loaded;
}

const LoadedModule& module() {
    static const LoadedModule loaded = load();
    return loaded;
}

// One implementation made from the module on first use, shared by every call.
template <typename Port>
class Lazy {
public:
    explicit Lazy(std::shared_ptr<Port> (*documents::Factories::*factory)()) : factory_(factory) {}

    // Nothing when the module did not load.
    Port* get() const {
        std::call_once(once_, [this] {
            if (const auto* factories = module().factories) made_ = (factories->*factory_)();
        });
        return made_.get();
    }

private:
    std::shared_ptr<Port> (*documents::Factories::*factory_)();
    mutable std::once_flag once_;
    mutable std::shared_ptr<Port> made_;
};

class PdfReaderStandIn final : public PdfReader {
public:
    std::unique_ptr<PdfDocument> open(std::string bytes) const override {
        const auto* reader = real_.get();
        return reader ? reader->open(std::move(bytes)) : nullptr;
    }

private:
    Lazy<const PdfReader> real_{&documents::Factories::pdfReader};
};

class PdfTypesetterStandIn final : public PdfTypesetter {
public:
    std::unique_ptr<PdfWriter> begin(const PdfText& text, double pageWidth, double pageHeight) const override {
        const auto* typesetter = real_.get();
        return typesetter ? typesetter->begin(text, pageWidth, pageHeight) : nullptr;
    }

private:
    Lazy<const PdfTypesetter> real_{&documents::Factories::pdfTypesetter};
};

class ImageCodecStandIn final : public ImageCodec {
public:
    std::optional<ImageFacts> inspect(std::string_view bytes) const override {
        const auto* codec = real_.get();
        return codec ? codec->inspect(bytes) : std::nullopt;
    }
    std::unique_ptr<Image> decode(std::string_view bytes, const ImageFacts& facts) const override {
        const auto* codec = real_.get();
        return codec ? codec->decode(bytes, facts) : nullptr;
    }
    std::unique_ptr<Image> scaledToFit(const Image& image, int maxSide) const override {
        const auto* codec = real_.get();
        return codec ? codec->scaledToFit(image, maxSide) : nullptr;
    }
    std::optional<std::string> jpeg(const Image& image, double quality) const override {
        const auto* codec = real_.get();
        return codec ? codec->jpeg(image, quality) : std::nullopt;
    }

private:
    Lazy<const ImageCodec> real_{&documents::Factories::imageCodec};
};

// What a recogniser is when the module did not load: it reads nothing.
class UnavailableRecognizer final : public TextRecognizer {
public:
    std::optional<std::vector<std::string>> supportedLanguages() override { return std::nullopt; }
    std::optional<std::vector<RecognizedLine>> recognize(const Image&, const std::vector<std::string>&) override {
        return std::nullopt;
    }
};

// The recogniser of the module, made at the first call: making it loads the
// module, which start-up does not wait for.
class TextRecognizerStandIn final : public TextRecognizer {
public:
    explicit TextRecognizerStandIn(std::filesystem::path dataFolder) : dataFolder_(std::move(dataFolder)) {}

    std::optional<std::vector<std::string>> supportedLanguages() override { return real().supportedLanguages(); }
    std::optional<std::vector<RecognizedLine>> recognize(const Image& image,
                                                         const std::vector<std::string>& languages) override {
        return real().recognize(image, languages);
    }

private:
    TextRecognizer& real() {
        std::call_once(once_, [this] {
            if (const auto* factories = module().factories) made_ = factories->textRecognizer(dataFolder_);
            if (!made_) made_ = std::make_unique<UnavailableRecognizer>();
        });
        return *made_;
    }

    const std::filesystem::path dataFolder_;
    std::once_flag once_;
    std::unique_ptr<TextRecognizer> made_;
};

class ZipArchivesStandIn final : public ZipArchives {
public:
    Result<std::unique_ptr<ZipArchive>, ZipError> open(const std::filesystem::path& path) override {
        if (auto* archives = real_.get()) return archives->open(path);
        return Failure<ZipError>{
            ZipError{ZipError::Kind::unopenable, "the zip archive library cannot be loaded: " + module().error, 0}};
    }

private:
    Lazy<ZipArchives> real_{&documents::Factories::zipArchives};
};

}  // namespace

std::shared_ptr<const PdfReader> makeLinuxPdfReader() { return std::make_shared<PdfReaderStandIn>(); }
std::shared_ptr<const PdfTypesetter> makeLinuxPdfTypesetter() { return std::make_shared<PdfTypesetterStandIn>(); }
std::shared_ptr<const ImageCodec> makeLinuxImageCodec() { return std::make_shared<ImageCodecStandIn>(); }

std::unique_ptr<TextRecognizer> makeLinuxTextRecognizer(std::filesystem::path dataFolder) {
    return std::make_unique<TextRecognizerStandIn>(std::move(dataFolder));
}

std::shared_ptr<ZipArchives> makeLibarchiveZipArchives() { return std::make_shared<ZipArchivesStandIn>(); }

}  // namespace velmora::platform
