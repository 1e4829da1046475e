// The PDF typesetting port: one text laid out in lines of a fixed width with
// the system's sans-serif fonts, and drawn, some lines per page, into a PDF
// document built in memory.
//
// The caller decides which lines go on which page from the lines' extents;
// the port breaks lines (at word boundaries, between characters inside a word
// wider than the line, never beyond the width) and draws them.
//
// Contract
// - `PdfTypesetter::begin` may be called from any thread, concurrently; each
//   writer it returns belongs to one thread at a time.
// - Nothing throws; failures are empty results.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

struct PdfFont {
    double pointSize = 12;
    bool bold = false;
};

// What to lay out. Lengths and sizes are in PDF points (1/72 inch).
struct PdfText {
    std::string text;  // UTF-8
    // The first `emphasisBytes` bytes of `text` are set in `emphasis`, the
    // rest in `body`.
    std::size_t emphasisBytes = 0;
    PdfFont body;
    PdfFont emphasis;
    double lineSpacing = 0;  // extra space between two lines
    double width = 0;        // of every line
};

// A laid-out line, from the top of the whole text (the first line's top is
// 0); `bottom` is below `top`.
struct PdfLine {
    double top = 0;
    double bottom = 0;
};

class PdfWriter {
public:
    virtual ~PdfWriter() = default;
    virtual std::size_t lineCount() const = 0;
    virtual PdfLine line(std::size_t index) const = 0;
    // Adds a page and draws the lines [first, end) on it with the top of
    // line `first` at (left, top) from the page's top left corner. False
    // when the page could not be drawn.
    virtual bool addPage(std::size_t first, std::size_t end, double left, double top) = 0;
    // Ends the document: its bytes, or nothing when it could not be written.
    virtual std::optional<std::string> finish() = 0;
};

class PdfTypesetter {
public:
    virtual ~PdfTypesetter() = default;
    // Lays the text out for pages of the given size; nothing when the PDF
    // document cannot be made.
    virtual std::unique_ptr<PdfWriter> begin(const PdfText& text, double pageWidth, double pageHeight) const = 0;
};

}  // namespace velmora::platform
