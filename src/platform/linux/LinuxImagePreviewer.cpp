// Image previews with gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "platform/linux/LinuxShell.h"

namespace velmora::platform {
namespace {

// Images are decoded in full before they are scaled; larger ones get no
// preview rather than a decoder allocating gigabytes.
constexpr double kMaxSourcePixels = 100e6;

// Owns one GdkPixbuf: the constructor takes over the caller's reference without adding one, and
// the destructor drops it. Pass a non-null pixbuf whose reference is yours to give away.
class PixbufThumbnail final : public Thumbnail {
public:
    explicit PixbufThumbnail(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
    ~PixbufThumbnail() override { g_object_unref(pixbuf_); }
    int width() const override { return gdk_pixbuf_get_width(pixbuf_); }
    int height() const override { return gdk_pixbuf_get_height(pixbuf_); }

    std::optional<std::string> jpeg(double quality) const override {
        // The JPEG saver takes its quality as text from "0" to "100". 0.5 gives "50", and 1.2 is
        // clamped from 120 to "100".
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
        // Only the flattened copy is released here; otherwise opaque is pixbuf_ itself, which the
        // destructor still needs. Doing it before the check of saved covers the failure path too.
        if (opaque != pixbuf_) g_object_unref(opaque);
        if (!saved) return std::nullopt;
        // The length is passed because image data can contain zero bytes.
        std::string bytes(buffer, size);
        g_free(buffer);
        return bytes;
    }

    std::optional<std::string> png() const override {
        gchar* buffer = nullptr;
        gsize size = 0;
        if (!gdk_pixbuf_save_to_buffer(pixbuf_, &buffer, &size, "png", nullptr, nullptr)) return std::nullopt;
        std::string bytes(buffer, size);
        g_free(buffer);
        return bytes;
    }

private:
    GdkPixbuf* pixbuf_;
};

// What the loader is asked to decode to, and whether the image was refused.
struct LoaderRequest {
    int maxSide = 0;
    bool refused = false;
};

// Keeps the decoded size within the same bound as files: the loader scales
// while it decodes, and an image that is too large is refused.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* request = static_cast<LoaderRequest*>(data);
    // Multiplied as doubles, since 50000 x 50000 would overflow an int. 10000 x 10000 is exactly
    // the limit and passes; 12000 x 9000 (108 million) is refused.
    if (width <= 0 || height <= 0 || double(width) * double(height) > kMaxSourcePixels) {
        request->refused = true;
        // This handler has no return value with which to stop the loader, so it asks for a tiny
        // result and leaves the refusal in the flag, which thumbnailFromBytes reads after closing.
        gdk_pixbuf_loader_set_size(loader, 1, 1);
        return;
    }
    if (std::max(width, height) <= request->maxSide) return;
    const double scale = double(request->maxSide) / std::max(width, height);
    // For 4000 x 3000 and maxSide 512 the scale is 0.128, giving 512 x 384. The lower bound
    // matters for thin images: 3000 x 2 would round to a height of 0.
    gdk_pixbuf_loader_set_size(loader, std::max(1, int(width * scale + 0.5)), std::max(1, int(height * scale + 0.5)));
}

class LinuxImagePreviewer final : public ImagePreviewer {
public:
    std::unique_ptr<Thumbnail> thumbnail(const std::filesystem::path& file, int maxSide) override {
        int width = 0, height = 0;
        // This reads just enough of the file to learn its size, so the pixel limit applies before
        // the full decode.
        if (!gdk_pixbuf_get_file_info(file.c_str(), &width, &height)) return nullptr;
        if (width <= 0 || height <= 0 || double(width) * double(height) > kMaxSourcePixels) return nullptr;
        GdkPixbuf* loaded = nullptr;
        // The at_scale loader would also enlarge a small image, so one that already fits is loaded
        // as it is.
        if (std::max(width, height) > maxSide) {
            loaded = gdk_pixbuf_new_from_file_at_scale(file.c_str(), maxSide, maxSide, TRUE, nullptr);
        } else {
            loaded = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        }
        if (!loaded) return nullptr;
        // Rotating after scaling is fine because the bounding box is square: 512 x 384 turned to
        // 384 x 512 still fits. The result carries its own reference, so loaded is released in
        // either case.
        GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(loaded);
        g_object_unref(loaded);
        if (!oriented) return nullptr;
        return std::make_unique<PixbufThumbnail>(oriented);
    }

    std::unique_ptr<Thumbnail> thumbnailFromBytes(std::string_view bytes, int maxSide) override {
        if (bytes.empty() || maxSide <= 0) return nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        LoaderRequest request{maxSide, false};
        g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &request);
        // The two results are kept apart so that the loader is closed even when the write failed;
        // a loader must be closed before its last reference goes.
        const bool written =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
        const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
        // The loader owns this pixbuf, so it must be scaled or referenced before the loader is
        // released below.
        GdkPixbuf* decoded = written && closed && !request.refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        std::unique_ptr<Thumbnail> thumbnail;
        if (decoded && gdk_pixbuf_get_width(decoded) > 0 && gdk_pixbuf_get_height(decoded) > 0) {
            GdkPixbuf* fitted = decoded;
            // Some loaders (ICO) ignore the requested size.
            const int width = gdk_pixbuf_get_width(decoded);
            const int height = gdk_pixbuf_get_height(decoded);
            if (std::max(width, height) > maxSide) {
                const double scale = double(maxSide) / std::max(width, height);
                fitted = gdk_pixbuf_scale_simple(decoded, std::max(1, int(width * scale + 0.5)),
                                                 std::max(1, int(height * scale + 0.5)), GDK_INTERP_BILINEAR);
            } else {
                // Gives the thumbnail a reference of its own, matching the new pixbuf that scaling
                // returns in the other branch.
                g_object_ref(fitted);
            }
            if (fitted) thumbnail = std::make_unique<PixbufThumbnail>(fitted);
        }
        g_object_unref(loader);
        return thumbnail;
    }
};

}  // namespace

std::unique_ptr<ImagePreviewer> makeLinuxImagePreviewer() { return std::make_unique<LinuxImagePreviewer>(); }

}  // namespace velmora::platform
