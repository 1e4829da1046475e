#include "account/DesktopDocumentExport.h"

#include "base/Unicode.h"

namespace velmora {

Result<std::string, DesktopDocumentExport::Failure> DesktopDocumentExport::pdfData(
    std::string_view title, std::string_view body, const platform::PdfTypesetter& typesetter) {
    using Refusal = velmora::Failure<Failure>;
    if (unicode::utf16Length(title) > maxTitleUnits || unicode::utf16Length(body) > maxBodyUnits) {
        return Refusal{Failure::invalidText};
    }

    // The title, an empty paragraph, the body: never empty.
    platform::PdfText text;
    text.text.reserve(title.size() + 2 + body.size());
    text.text.append(title).append("\n\n").append(body);
    text.emphasisBytes = title.size();
    text.body = {12, false};
    text.emphasis = {20, true};
    text.lineSpacing = 5;
    text.width = textWidth;

    auto writer = typesetter.begin(text, pageWidth, pageHeight);
    if (!writer) return Refusal{Failure::layoutFailed};

    // Each page takes the lines that fit wholly in the text area, from the
    // first line the previous page did not show.
    const std::size_t lines = writer->lineCount();
    std::size_t first = 0;
    while (first < lines) {
        const double top = writer->line(first).top;
        std::size_t end = first;
        while (end < lines && writer->line(end).bottom - top <= textHeight) ++end;
        // A line taller than the whole area can never be placed.
        if (end == first) return Refusal{Failure::layoutFailed};
        if (!writer->addPage(first, end, margin, margin)) return Refusal{Failure::layoutFailed};
        first = end;
    }
    auto bytes = writer->finish();
    if (!bytes) return Refusal{Failure::layoutFailed};
    return std::move(*bytes);
}

}  // namespace velmora
