// Documents and images made at test time: PDFs drawn with cairo, pictures of
// text rendered with Pango, re-encoded and re-wrapped with Leptonica, and the
// command-line PDF tools that look at what the application made.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>
#include <leptonica/allheaders.h>
#include <libheif/heif.h>
#include <pango/pangocairo.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::testing::documents {

inline cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A PDF of one A4 page per text (an empty text leaves its page blank; each
// line of a text is drawn on a row of its own).
inline std::string pdfOfPages(const std::vector<std::string>& pages) {
    std::string bytes;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(appendTo, &bytes, 595.28, 841.89);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    for (const std::string& text : pages) {
        std::size_t start = 0;
        double y = 70;
        while (start < text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string line = text.substr(start, end - start);
            cairo_move_to(cr, 40, y);
            cairo_show_text(cr, line.c_str());
            y += 14;
            start = end + 1;
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return bytes;
}

// Lines of text (Pango markup-free) drawn black on white, as PNG bytes.
inline std::string pictureOfText(const std::vector<std::string>& lines, int width = 900, double points = 36) {
    const int lineHeight = static_cast<int>(points * 2.2);
    const int height = lineHeight * static_cast<int>(lines.size()) + 80;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("sans-serif");
    pango_font_description_set_absolute_size(font, points * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        pango_layout_set_text(layout, lines[i].c_str(), -1);
        cairo_move_to(cr, 40, 40 + lineHeight * static_cast<double>(i));
        pango_cairo_show_layout(cr, layout);
    }
    g_object_unref(layout);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(surface, appendTo, &png);
    cairo_surface_destroy(surface);
    return png;
}

inline PIX* decodePix(const std::string& bytes) {
    return pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size());
}

inline std::string takeLeptonicaBytes(l_uint8* data, size_t size) {
    std::string out(reinterpret_cast<const char*>(data), size);
    lept_free(data);
    return out;
}

inline std::string jpegOf(PIX* pix, int quality = 90) {
    l_uint8* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(pixWriteMemJpeg(&data, &size, pix, quality, 0), 0);
    return takeLeptonicaBytes(data, size);
}

inline std::string pngOf(PIX* pix) {
    l_uint8* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(pixWriteMemPng(&data, &size, pix, 0), 0);
    return takeLeptonicaBytes(data, size);
}

// A blank 1-bit image of the given size, as PNG (small whatever its size).
inline std::string blankPng(int width, int height) {
    PIX* pix = pixCreate(width, height, 1);
    std::string png = pngOf(pix);
    pixDestroy(&pix);
    return png;
}

// An EXIF block (a big-endian TIFF structure) whose one tag says how to turn
// the picture upright.
inline std::string exifOrientationBlock(int orientation) {
    std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\0\0\0\0\0\0\0", 26);
    tiff[19] = static_cast<char>(orientation);  // the SHORT's low byte (big-endian)
    tiff[18] = 0;
    return tiff;
}

// `jpeg` with an EXIF block saying how to turn it upright.
inline std::string withExifOrientation(const std::string& jpeg, int orientation) {
    const std::string tiff = exifOrientationBlock(orientation);
    std::string segment = "\xFF\xE1";
    const std::size_t length = 2 + 6 + tiff.size();
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += std::string("Exif\0\0", 6) + tiff;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

inline void appendChunk(std::string& png, const std::string& type, const std::string& data) {
    auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xFF);
    };
    be32(static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    png += body;
    be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// `png` declared an animation of `frames` frames (an acTL chunk after IHDR).
inline std::string asAnimatedPng(const std::string& png, std::uint32_t frames) {
    const std::size_t afterHeader = 8 + 8 + 13 + 4;
    std::string out = png.substr(0, afterHeader);
    std::string control;
    for (std::uint32_t v : {frames, 0u}) {
        for (int shift = 24; shift >= 0; shift -= 8) control += static_cast<char>((v >> shift) & 0xFF);
    }
    appendChunk(out, "acTL", control);
    return out + png.substr(afterHeader);
}

// `png` with an eXIf chunk (after its header) saying how to turn it upright.
inline std::string pngWithExifOrientation(const std::string& png, int orientation) {
    const std::size_t afterHeader = 8 + 8 + 13 + 4;
    std::string out = png.substr(0, afterHeader);
    appendChunk(out, "eXIf", exifOrientationBlock(orientation));
    return out + png.substr(afterHeader);
}

// `pix` as a lossless WebP in the extended format, with an EXIF chunk after
// the image saying how to turn it upright.
inline std::string webpWithExifOrientation(PIX* pix, int orientation) {
    l_uint8* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(pixWriteMemWebP(&data, &size, pix, 100, 1), 0);
    const std::string simple = takeLeptonicaBytes(data, size);
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto chunk = [&](const std::string& type, const std::string& body) {
        std::string out = type;
        le(out, static_cast<std::uint32_t>(body.size()), 4);
        out += body;
        if (body.size() % 2) out += '\0';
        return out;
    };
    std::string header;
    header += static_cast<char>(0x08 | 0x10);  // EXIF and alpha (a lossless image carries its alpha)
    header += std::string(3, '\0');
    le(header, static_cast<std::uint32_t>(pixGetWidth(pix) - 1), 3);
    le(header, static_cast<std::uint32_t>(pixGetHeight(pix) - 1), 3);
    const std::string body = "WEBP" + chunk("VP8X", header) + simple.substr(12) + chunk("EXIF", exifOrientationBlock(orientation));
    std::string out = "RIFF";
    le(out, static_cast<std::uint32_t>(body.size()), 4);
    return out + body;
}

// `pages` as one TIFF of several pages (Leptonica adds pages only to a file,
// so it is made at `scratch`).
inline std::string multipageTiff(const std::vector<PIX*>& pages, const std::string& scratch) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pixWriteTiff(scratch.c_str(), pages[i], IFF_TIFF_ZIP, i == 0 ? "w" : "a"), 0);
    }
    size_t size = 0;
    l_uint8* data = l_binaryRead(scratch.c_str(), &size);
    return data ? takeLeptonicaBytes(data, size) : std::string();
}

// `pix` as a HEIC file of `images` top-level pictures (the first one primary),
// each marked with the rotation and mirroring that turns it upright (given as
// an EXIF orientation; libheif writes it as the file's own transform).
// Empty when this libheif has no HEVC encoder.
inline std::string heicOf(PIX* pix, int images = 1, int orientation = 1) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        return "";
    }
    heif_encoder_set_lossy_quality(encoder, 95);
    PIX* rgb = pixConvertTo32(pix);
    const int width = pixGetWidth(rgb);
    const int height = pixGetHeight(rgb);
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            l_int32 r = 0, g = 0, b = 0;
            pixGetRGBPixel(rgb, x, y, &r, &g, &b);
            std::uint8_t* at = plane + static_cast<std::ptrdiff_t>(y) * stride + 3 * x;
            at[0] = static_cast<std::uint8_t>(r);
            at[1] = static_cast<std::uint8_t>(g);
            at[2] = static_cast<std::uint8_t>(b);
        }
    }
    pixDestroy(&rgb);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = static_cast<heif_orientation>(orientation);
    for (int i = 0; i < images; ++i) {
        EXPECT_EQ(heif_context_encode_image(context, image, encoder, options, nullptr).code, heif_error_Ok);
    }
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    heif_image_release(image);
    std::string bytes;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
        static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    EXPECT_EQ(heif_context_write(context, &writer, &bytes).code, heif_error_Ok);
    heif_context_free(context);
    return bytes;
}

// Standard output of a command (empty when it failed to start).
inline std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

}  // namespace velmora::testing::documents
