// The image preview port: decodes an image (a file, or bytes) into a scaled
// thumbnail and encodes it as JPEG or PNG.
//
// Thread-safe: previews are made on background queues.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

class Thumbnail {
public:
    virtual ~Thumbnail() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // JPEG bytes at `quality` (0...1), or nothing when encoding fails.
    virtual std::optional<std::string> jpeg(double quality) const = 0;
    // PNG bytes with transparency, or nothing when encoding fails (or the
    // implementation has no PNG encoder).
    virtual std::optional<std::string> png() const { return std::nullopt; }
};

class ImagePreviewer {
public:
    virtual ~ImagePreviewer() = default;
    // The first image of the file, always decoded from the full image, with
    // its orientation applied and scaled so that its longer side is at most
    // `maxSide` pixels. Nothing when the file cannot be decoded.
    virtual std::unique_ptr<Thumbnail> thumbnail(const std::filesystem::path& file, int maxSide) = 0;
    // The same from image bytes held in memory (PNG, JPEG, GIF, ICO, ...),
    // scaled down to fit `maxSide` (never up). Nothing when they do not
    // decode (or the implementation reads files only).
    virtual std::unique_ptr<Thumbnail> thumbnailFromBytes(std::string_view bytes, int maxSide) {
        (void)bytes;
        (void)maxSide;
        return nullptr;
    }
};

}  // namespace velmora::platform
