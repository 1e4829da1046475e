// The image preview port: decodes an image file into a scaled thumbnail and
// encodes it as JPEG.
//
// Thread-safe: previews are made on background queues.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

class Thumbnail {
public:
    virtual ~Thumbnail() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // JPEG bytes at `quality` (0...1), or nothing when encoding fails.
    virtual std::optional<std::string> jpeg(double quality) const = 0;
};

class ImagePreviewer {
public:
    virtual ~ImagePreviewer() = default;
    // The first image of the file, always decoded from the full image, with
    // its orientation applied and scaled so that its longer side is at most
    // `maxSide` pixels. Nothing when the file cannot be decoded.
    virtual std::unique_ptr<Thumbnail> thumbnail(const std::filesystem::path& file, int maxSide) = 0;
};

}  // namespace velmora::platform
