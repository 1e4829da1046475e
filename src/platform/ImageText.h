// The image text ports: reading image files in memory (what they are, their
// pixels upright, a smaller copy, JPEG bytes) and recognising lines of text
// in a decoded image.
//
// Components never see the image or recognition libraries; src/platform/linux
// implements these on Leptonica, libheif and Tesseract, and tests fake them.
//
// Contract
// - `ImageCodec` is stateless: any thread, concurrently. An `Image` belongs
//   to one thread at a time.
// - A `TextRecognizer` keeps its engine loaded between calls: one call at a
//   time (its user runs every recognition on one serial queue).
// - Nothing throws; failures are empty results.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

enum class ImageType { png, jpeg, webp, heif, tiff, bmp, other };

// What an image file is, read from its headers without decoding any pixel.
struct ImageFacts {
    ImageType type = ImageType::other;
    // Images (frames, pages, top-level items) the file holds.
    std::size_t imageCount = 0;
    // The first image's size in pixels, when its header gives one.
    std::optional<long long> width;
    std::optional<long long> height;
    // The first image's EXIF orientation (1-8; 1 is upright, also when the
    // file has none).
    int orientation = 1;
};

// Decoded pixels.
class Image {
public:
    virtual ~Image() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
};

class ImageCodec {
public:
    virtual ~ImageCodec() = default;
    // The facts of `bytes`; nothing when they are no image of a type the
    // codec knows.
    virtual std::optional<ImageFacts> inspect(std::string_view bytes) const = 0;
    // The first image, decoded and turned upright by its orientation;
    // nothing when it does not decode.
    virtual std::unique_ptr<Image> decode(std::string_view bytes, const ImageFacts& facts) const = 0;
    // A copy whose longer side is at most `maxSide` pixels (never larger
    // than the original); nothing when it cannot be made.
    virtual std::unique_ptr<Image> scaledToFit(const Image& image, int maxSide) const = 0;
    // JPEG bytes at `quality` (0...1); nothing when encoding fails.
    virtual std::optional<std::string> jpeg(const Image& image, double quality) const = 0;
};

// One line of recognised text. Its box is in coordinates normalised to the
// image (0...1) with the origin at the bottom left: `midY` is the middle of
// the line's height, `minX` its left edge.
struct RecognizedLine {
    std::string text;  // UTF-8
    float confidence = 0;  // 0...1
    double midY = 0;
    double minX = 0;
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // The languages it reads, as language tags ("zh-Hans", "en-US");
    // nothing when they cannot be asked for.
    virtual std::optional<std::vector<std::string>> supportedLanguages() = 0;
    // The lines found in `image`, reading the languages given (a subset of
    // the supported ones, in order of preference); nothing when recognition
    // fails.
    virtual std::optional<std::vector<RecognizedLine>> recognize(const Image& image,
                                                                 const std::vector<std::string>& languages) = 0;
};

}  // namespace velmora::platform
