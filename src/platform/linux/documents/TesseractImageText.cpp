// Image reading with Leptonica (PNG, JPEG, WebP, TIFF, BMP) and libheif
// (HEIC, HEIF), and text recognition with Tesseract. What a file is (its type, how many images it holds, the
// first one's size and orientation) is read from its headers by our own
// small parsers and Leptonica's header reader, before any pixel is decoded.
#include <leptonica/allheaders.h>
#include <libheif/heif.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/documents/DocumentsModule.h"

namespace velmora::platform::documents {
namespace {

// Leptonica reports every decoder complaint on stderr: bad input is answered
// by our own results instead.
void quietLeptonica() {
    static std::once_flag once;
    std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

// Tesseract recognises with OpenMP teams whose threads spin while they wait
// for each other: on a busy machine four small pictures took minutes with
// every core burnt, where one thread reads them in seconds, and as fast on an
// idle machine. Allowing no active parallel level on the recognising
// thread runs its teams on that thread alone. The setting belongs to the
// calling thread, so it is made before each recognition; nothing is put in
// the environment, which the programs this process starts would inherit. A
// thread limit the user gave OpenMP is left to OpenMP.
void recogniseOnThisThreadAlone() {
    static const bool userLimit = std::getenv("OMP_THREAD_LIMIT") != nullptr;
    if (!userLimit) omp_set_max_active_levels(0);
}

// --- Byte reading ---------------------------------------------------------

struct Bytes {
    std::string_view data;
    bool has(std::size_t offset, std::size_t length) const {
        return offset <= data.size() && length <= data.size() - offset;
    }
    std::uint8_t u8(std::size_t at) const { return static_cast<std::uint8_t>(data[at]); }
    std::uint32_t be16(std::size_t at) const { return (u8(at) << 8) | u8(at + 1); }
    std::uint32_t le16(std::size_t at) const { return u8(at) | (u8(at + 1) << 8); }
    std::uint32_t be32(std::size_t at) const { return (be16(at) << 16) | be16(at + 2); }
    std::uint32_t le32(std::size_t at) const { return le16(at) | (le16(at + 2) << 16); }
    std::uint32_t le24(std::size_t at) const { return u8(at) | (u8(at + 1) << 8) | (u8(at + 2) << 16); }
    bool startsWith(std::size_t at, std::string_view magic) const {
        return has(at, magic.size()) && data.substr(at, magic.size()) == magic;
    }
};

// A TIFF structure (a TIFF file, or the EXIF block of another format).
struct TiffReader {
    Bytes bytes;
    bool little = true;
    bool valid = false;

    explicit TiffReader(std::string_view data) : bytes{data} {
        if (bytes.startsWith(0, "II*\0")) {
            little = true;
            valid = true;
        } else if (bytes.startsWith(0, std::string_view("MM\0*", 4))) {
            little = false;
            valid = true;
        }
    }
    std::uint32_t u16(std::size_t at) const { return little ? bytes.le16(at) : bytes.be16(at); }
    std::uint32_t u32(std::size_t at) const { return little ? bytes.le32(at) : bytes.be32(at); }
    std::optional<std::size_t> firstIfd() const {
        if (!valid || !bytes.has(4, 4)) return std::nullopt;
        return u32(4);
    }
    // The value of a SHORT or LONG tag of the directory at `ifd`.
    std::optional<std::uint32_t> tag(std::size_t ifd, std::uint32_t wanted) const {
        if (!bytes.has(ifd, 2)) return std::nullopt;
        const std::uint32_t entries = u16(ifd);
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::size_t entry = ifd + 2 + i * 12;
            if (!bytes.has(entry, 12)) return std::nullopt;
            if (u16(entry) != wanted) continue;
            const std::uint32_t type = u16(entry + 2);
            if (type == 3) return u16(entry + 8);  // SHORT
            if (type == 4) return u32(entry + 8);  // LONG
            return std::nullopt;
        }
        return std::nullopt;
    }
    // Directories in the chain, counting no further than `limit` (a loop
    // in the chain stops there too).
    std::size_t directoryCount(std::size_t limit) const {
        auto ifd = firstIfd();
        std::size_t count = 0;
        while (ifd && *ifd != 0 && count < limit) {
            if (!bytes.has(*ifd, 2)) break;
            ++count;
            const std::size_t next = *ifd + 2 + u16(*ifd) * 12;
            if (!bytes.has(next, 4)) break;
            ifd = u32(next);
        }
        return count;
    }
};

int orientationOf(std::string_view tiff) {
    if (tiff.starts_with(std::string_view("Exif\0\0", 6))) tiff.remove_prefix(6);
    TiffReader reader(tiff);
    const auto ifd = reader.firstIfd();
    if (!ifd) return 1;
    const auto value = reader.tag(*ifd, 274);
    return value && *value >= 1 && *value <= 8 ? static_cast<int>(*value) : 1;
}

// --- Per format: count and orientation --------------------------------------

void readPng(Bytes b, ImageFacts& facts) {
    facts.imageCount = 1;
    std::size_t at = 8;
    while (b.has(at, 8)) {
        const std::uint32_t length = b.be32(at);
        const std::string_view type = b.data.substr(at + 4, 4);
        if (!b.has(at + 8, length)) break;
        if (type == "acTL" && length >= 4) facts.imageCount = std::max<std::uint32_t>(b.be32(at + 8), 2);
        if (type == "eXIf") facts.orientation = orientationOf(b.data.substr(at + 8, length));
        if (type == "IEND") break;
        at += 12 + static_cast<std::size_t>(length);
    }
}

void readJpeg(Bytes b, ImageFacts& facts) {
    facts.imageCount = 1;
    std::size_t at = 2;
    while (b.has(at, 4) && b.u8(at) == 0xFF) {
        const std::uint8_t marker = b.u8(at + 1);
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 || marker == 0xFF) {
            at += marker == 0xFF ? 1 : 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;  // the image data
        const std::uint32_t length = b.be16(at + 2);
        if (length < 2 || !b.has(at + 2, length)) break;
        if (marker == 0xE1 && b.startsWith(at + 4, std::string_view("Exif\0\0", 6))) {
            facts.orientation = orientationOf(b.data.substr(at + 10, length - 8));
        }
        at += 2 + length;
    }
}

void readWebp(Bytes b, ImageFacts& facts) {
    facts.imageCount = 1;
    std::size_t frames = 0;
    bool animated = false;
    std::size_t at = 12;
    while (b.has(at, 8)) {
        const std::string_view type = b.data.substr(at, 4);
        const std::uint32_t length = b.le32(at + 4);
        if (!b.has(at + 8, length)) break;
        if (type == "VP8X" && length >= 10) {
            animated = animated || (b.u8(at + 8) & 0x02) != 0;
            facts.width = b.le24(at + 12) + 1LL;
            facts.height = b.le24(at + 15) + 1LL;
        } else if (type == "ANIM") {
            animated = true;
        } else if (type == "ANMF") {
            ++frames;
        } else if (type == "EXIF") {
            facts.orientation = orientationOf(b.data.substr(at + 8, length));
        } else if (type == "VP8 " && length >= 10 && !facts.width) {
            facts.width = b.le16(at + 14) & 0x3FFF;
            facts.height = b.le16(at + 16) & 0x3FFF;
        } else if (type == "VP8L" && length >= 5 && !facts.width) {
            const std::uint32_t bits = b.le32(at + 9);
            facts.width = (bits & 0x3FFF) + 1LL;
            facts.height = ((bits >> 14) & 0x3FFF) + 1LL;
        }
        at += 8 + length + (length & 1);
    }
    if (animated) facts.imageCount = std::max<std::size_t>(frames, 2);
}

// The size of a TIFF (and of a BMP) is Leptonica's header reader's alone.
void readTiff(std::string_view data, ImageFacts& facts) {
    TiffReader reader(data);
    facts.imageCount = reader.directoryCount(2);
    facts.orientation = orientationOf(data);
}

bool isHeif(Bytes b) {
    if (!b.startsWith(4, "ftyp") || !b.has(0, 16)) return false;
    const std::size_t size = std::min<std::size_t>(b.be32(0), b.data.size());
    for (std::size_t at = 8; at + 4 <= size; at += 4) {
        if (at == 12) continue;  // the minor version
        const std::string_view brand = b.data.substr(at, 4);
        for (std::string_view known : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}) {
            if (brand == known) return true;
        }
    }
    return false;
}

// --- libheif ------------------------------------------------------------------

struct HeifContext {
    heif_context* context = heif_context_alloc();
    ~HeifContext() { heif_context_free(context); }
    bool read(std::string_view data) {
        return context &&
               heif_context_read_from_memory_without_copy(context, data.data(), data.size(), nullptr).code ==
                   heif_error_Ok;
    }
};

void readHeif(std::string_view data, ImageFacts& facts) {
    HeifContext heif;
    if (!heif.read(data)) return;
    facts.imageCount = static_cast<std::size_t>(std::max(0, heif_context_get_number_of_top_level_images(heif.context)));
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(heif.context, &handle).code != heif_error_Ok) return;
    // The size as shown: libheif applies the file's rotation and mirroring
    // when it decodes, so the orientation left to apply is always upright.
    facts.width = heif_image_handle_get_width(handle);
    facts.height = heif_image_handle_get_height(handle);
    heif_image_handle_release(handle);
}

PIX* decodeHeif(std::string_view data) {
    HeifContext heif;
    if (!heif.read(data)) return nullptr;
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(heif.context, &handle).code != heif_error_Ok) return nullptr;
    heif_image* image = nullptr;
    const heif_error decoded =
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    heif_image_handle_release(handle);
    if (decoded.code != heif_error_Ok || !image) return nullptr;
    const int width = heif_image_get_width(image, heif_channel_interleaved);
    const int height = heif_image_get_height(image, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    PIX* pix = width > 0 && height > 0 && plane ? pixCreate(width, height, 32) : nullptr;
    if (pix) {
        l_uint32* out = pixGetData(pix);
        const int wpl = pixGetWpl(pix);
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* row = plane + static_cast<std::size_t>(y) * stride;
            for (int x = 0; x < width; ++x) {
                composeRGBPixel(row[3 * x], row[3 * x + 1], row[3 * x + 2], out + static_cast<std::size_t>(y) * wpl + x);
            }
        }
    }
    heif_image_release(image);
    return pix;
}

// --- Pixels ---------------------------------------------------------------------

class LeptImage final : public Image {
public:
    explicit LeptImage(PIX* pix) : pix_(pix) {}
    ~LeptImage() override { pixDestroy(&pix_); }
    int width() const override { return pixGetWidth(pix_); }
    int height() const override { return pixGetHeight(pix_); }
    PIX* pix() const { return pix_; }

private:
    PIX* pix_;
};

// Replaces `pix` with `next` (a new image, or nothing on failure).
PIX* replaced(PIX* pix, PIX* next) {
    pixDestroy(&pix);
    return next;
}

// Opaque pixels of 8 (grey) or 32 (colour) bits, no colour map: what the
// recogniser and the JPEG encoder read best.
PIX* plain(PIX* pix) {
    if (!pix) return nullptr;
    if (pixGetColormap(pix)) pix = replaced(pix, pixRemoveColormap(pix, REMOVE_CMAP_BASED_ON_SRC));
    if (pix && pixGetDepth(pix) != 8 && pixGetDepth(pix) != 32) pix = replaced(pix, pixConvertTo32(pix));
    if (pix && pixGetDepth(pix) == 32 && pixGetSpp(pix) == 4) {
        // Transparent parts become white paper, not the black behind them.
        pix = replaced(pix, pixAlphaBlendUniform(pix, 0xffffff00));
        if (pix) pixSetSpp(pix, 3);
    }
    return pix;
}

// Turns the decoded pixels upright from their EXIF orientation.
PIX* upright(PIX* pix, int orientation) {
    if (!pix) return nullptr;
    switch (orientation) {
    case 2: return replaced(pix, pixFlipLR(nullptr, pix));
    case 3: return replaced(pix, pixRotate180(nullptr, pix));
    case 4: return replaced(pix, pixFlipTB(nullptr, pix));
    case 5: {  // transpose
        pix = replaced(pix, pixFlipLR(nullptr, pix));
        return pix ? replaced(pix, pixRotate90(pix, -1)) : nullptr;
    }
    case 6: return replaced(pix, pixRotate90(pix, 1));
    case 7: {  // transverse
        pix = replaced(pix, pixFlipLR(nullptr, pix));
        return pix ? replaced(pix, pixRotate90(pix, 1)) : nullptr;
    }
    case 8: return replaced(pix, pixRotate90(pix, -1));
    default: return pix;
    }
}

class LeptonicaCodec final : public ImageCodec {
public:
    LeptonicaCodec() { quietLeptonica(); }

    std::optional<ImageFacts> inspect(std::string_view data) const override {
        const Bytes b{data};
        ImageFacts facts;
        if (b.startsWith(0, "\x89PNG\r\n\x1a\n")) {
            facts.type = ImageType::png;
            readPng(b, facts);
        } else if (b.startsWith(0, "\xFF\xD8\xFF")) {
            facts.type = ImageType::jpeg;
            readJpeg(b, facts);
        } else if (b.startsWith(0, "RIFF") && b.startsWith(8, "WEBP")) {
            facts.type = ImageType::webp;
            readWebp(b, facts);
        } else if (b.startsWith(0, "II*\0") || b.startsWith(0, std::string_view("MM\0*", 4))) {
            facts.type = ImageType::tiff;
            readTiff(data, facts);
        } else if (b.startsWith(0, "BM")) {
            facts.type = ImageType::bmp;
            facts.imageCount = 1;
        } else if (isHeif(b)) {
            facts.type = ImageType::heif;
            readHeif(data, facts);
            return facts;
        } else {
            return std::nullopt;
        }
        // The size the decoder itself will see, where it can tell.
        l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
        if (pixReadHeaderMem(reinterpret_cast<const l_uint8*>(data.data()), data.size(), &format, &width, &height,
                             &bps, &spp, &colormap) == 0) {
            facts.width = width;
            facts.height = height;
        } else if (facts.type != ImageType::webp) {
            // A header Leptonica cannot read is an image it cannot decode.
            facts.width.reset();
            facts.height.reset();
        }
        return facts;
    }

    std::unique_ptr<Image> decode(std::string_view data, const ImageFacts& facts) const override {
        PIX* pix = facts.type == ImageType::heif
                       ? decodeHeif(data)
                       : pixReadMem(reinterpret_cast<const l_uint8*>(data.data()), data.size());
        // Leptonica's TIFF reader and libheif turn their pictures upright
        // themselves; turning them again would undo it.
        const bool turnedByDecoder = facts.type == ImageType::heif || facts.type == ImageType::tiff;
        pix = upright(plain(pix), turnedByDecoder ? 1 : facts.orientation);
        if (!pix) return nullptr;
        return std::make_unique<LeptImage>(pix);
    }

    std::unique_ptr<Image> scaledToFit(const Image& image, int maxSide) const override {
        PIX* source = static_cast<const LeptImage&>(image).pix();
        const int width = pixGetWidth(source);
        const int height = pixGetHeight(source);
        const int longer = std::max(width, height);
        PIX* scaled = nullptr;
        if (longer <= maxSide) {
            scaled = pixCopy(nullptr, source);
        } else {
            const double factor = static_cast<double>(maxSide) / longer;
            const int w = std::clamp(static_cast<int>(std::lround(width * factor)), 1, maxSide);
            const int h = std::clamp(static_cast<int>(std::lround(height * factor)), 1, maxSide);
            scaled = pixScaleToSize(source, w, h);
        }
        scaled = plain(scaled);
        if (!scaled) return nullptr;
        return std::make_unique<LeptImage>(scaled);
    }

    std::optional<std::string> jpeg(const Image& image, double quality) const override {
        PIX* pix = static_cast<const LeptImage&>(image).pix();
        l_uint8* data = nullptr;
        size_t size = 0;
        const int level = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
        if (pixWriteMemJpeg(&data, &size, pix, level, 0) != 0 || !data) return std::nullopt;
        std::string bytes(reinterpret_cast<const char*>(data), size);
        lept_free(data);
        return bytes;
    }
};

// --- Recognition ----------------------------------------------------------------

// Tesseract's models by the language tags the recogniser answers to. The
// engine loads Chinese first: with English first it puts spaces between
// Chinese characters.
struct Model {
    const char* tag;
    const char* model;
};
constexpr Model kModels[] = {{"zh-Hans", "chi_sim"}, {"en-US", "eng"}};

class TesseractRecognizer final : public TextRecognizer {
public:
    explicit TesseractRecognizer(std::filesystem::path dataFolder) : dataFolder_(std::move(dataFolder)) {}
    ~TesseractRecognizer() override {
        if (api_) api_->End();
    }

    std::optional<std::vector<std::string>> supportedLanguages() override {
        if (!load()) return std::vector<std::string>{};
        std::vector<std::string> loaded;
        api_->GetLoadedLanguagesAsVector(&loaded);
        std::vector<std::string> tags;
        for (const Model& model : kModels) {
            if (std::find(loaded.begin(), loaded.end(), model.model) != loaded.end()) tags.emplace_back(model.tag);
        }
        return tags;
    }

    std::optional<std::vector<RecognizedLine>> recognize(const Image& image,
                                                         const std::vector<std::string>& languages) override {
        const auto* pixels = dynamic_cast<const LeptImage*>(&image);
        if (!pixels || languages.empty() || !load()) return std::nullopt;
        PIX* pix = pixels->pix();
        recogniseOnThisThreadAlone();
        const double width = pixGetWidth(pix);
        const double height = pixGetHeight(pix);
        api_->SetImage(pix);
        if (api_->Recognize(nullptr) != 0) {
            api_->Clear();
            return std::nullopt;
        }
        std::vector<RecognizedLine> lines;
        std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
        if (it) {
            do {
                if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!text || !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
                std::string line(text.get());
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                RecognizedLine out;
                out.text = std::move(line);
                out.confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
                // Pixel rows count down from the top; the box is reported
                // from the bottom left, in parts of the image.
                out.midY = 1.0 - ((top + bottom) / 2.0) / height;
                out.minX = left / width;
                lines.push_back(std::move(out));
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        api_->Clear();
        return lines;
    }

private:
    // Loads the engine once; false when it cannot be.
    bool load() {
        if (api_) return true;
        if (failed_) return false;
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        api->SetVariable("debug_file", "/dev/null");
        std::string languages;
        for (const Model& model : kModels) {
            if (!languages.empty()) languages += '+';
            languages += model.model;
        }
        const std::string folder = dataFolder_.string();
        if (api->Init(folder.empty() ? nullptr : folder.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
            failed_ = true;
            return false;
        }
        // Whole pages: find the blocks and lines first.
        api->SetPageSegMode(tesseract::PSM_AUTO);
        api_ = std::move(api);
        return true;
    }

    std::filesystem::path dataFolder_;
    std::unique_ptr<tesseract::TessBaseAPI> api_;
    bool failed_ = false;
};

}  // namespace

std::shared_ptr<const ImageCodec> makeLeptonicaImageCodec() { return std::make_shared<LeptonicaCodec>(); }

std::unique_ptr<TextRecognizer> makeTesseractTextRecognizer(std::filesystem::path dataFolder) {
    quietLeptonica();
    return std::make_unique<TesseractRecognizer>(std::move(dataFolder));
}

}  // namespace velmora::platform::documents
