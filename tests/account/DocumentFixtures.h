// Documents and images made at test time: PDFs drawn with cairo, pictures of
// text rendered with Pango, re-encoded and re-wrapped with Leptonica, and the
// command-line PDF tools that look at what the application made.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>
#include <leptonica/allheaders.h>
#include <pango/pangocairo.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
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

// `jpeg` with an EXIF block saying how to turn it upright.
inline std::string withExifOrientation(const std::string& jpeg, int orientation) {
    std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\0\0\0\0\0\0\0", 26);
    tiff[19] = static_cast<char>(orientation);  // the SHORT's low byte (big-endian)
    tiff[18] = 0;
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
