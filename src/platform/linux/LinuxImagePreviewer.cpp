// Image previews with gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "platform/linux/LinuxShell.h"

namespace velmora::platform {
namespace {

// Images are decoded in full before they are scaled; larger ones get no
// preview rather than a decoder allocating gigabytes.
constexpr double kMaxSourcePixels = 100e6;

class PixbufThumbnail final : public Thumbnail {
public:
    explicit PixbufThumbnail(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
    ~PixbufThumbnail() override { g_object_unref(pixbuf_); }
    int width() const override { return gdk_pixbuf_get_width(pixbuf_); }
    int height() const override { return gdk_pixbuf_get_height(pixbuf_); }

    std::optional<std::string> jpeg(double quality) const override {
        const std::string level = std::to_string(std::clamp(int(quality * 100 + 0.5), 0, 100));
        GdkPixbuf* opaque = pixbuf_;
        if (gdk_pixbuf_get_has_alpha(pixbuf_)) {
            // JPEG has no alpha: flatten onto white.
            opaque = gdk_pixbuf_composite_color_simple(pixbuf_, width(), height(), GDK_INTERP_NEAREST, 255, 8,
                                                       0xffffffff, 0xffffffff);
            if (!opaque) return std::nullopt;
        }
        gchar* buffer = nullptr;
        gsize size = 0;
        const gboolean saved = gdk_pixbuf_save_to_buffer(opaque, &buffer, &size, "jpeg", nullptr, "quality",
                                                         level.c_str(), nullptr);
        if (opaque != pixbuf_) g_object_unref(opaque);
        if (!saved) return std::nullopt;
        std::string bytes(buffer, size);
        g_free(buffer);
        return bytes;
    }

private:
    GdkPixbuf* pixbuf_;
};

class LinuxImagePreviewer final : public ImagePreviewer {
public:
    std::unique_ptr<Thumbnail> thumbnail(const std::filesystem::path& file, int maxSide) override {
        int width = 0, height = 0;
        if (!gdk_pixbuf_get_file_info(file.c_str(), &width, &height)) return nullptr;
        if (width <= 0 || height <= 0 || double(width) * double(height) > kMaxSourcePixels) return nullptr;
        GdkPixbuf* loaded = nullptr;
        if (std::max(width, height) > maxSide) {
            loaded = gdk_pixbuf_new_from_file_at_scale(file.c_str(), maxSide, maxSide, TRUE, nullptr);
        } else {
            loaded = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        }
        if (!loaded) return nullptr;
        GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(loaded);
        g_object_unref(loaded);
        if (!oriented) return nullptr;
        return std::make_unique<PixbufThumbnail>(oriented);
    }
};

}  // namespace

std::unique_ptr<ImagePreviewer> makeLinuxImagePreviewer() { return std::make_unique<LinuxImagePreviewer>(); }

}  // namespace velmora::platform
