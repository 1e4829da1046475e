// A title and a body of plain text made into a paginated A4 PDF: the title
// bold at 20 points over the body at 12, 56-point margins, lines broken at
// word boundaries (inside a word only when it is wider than the line), each
// page as full as whole lines allow.
//
// Stateless; `pdfData` blocks and may run on any thread (the host runs it on
// a global queue). The layout and drawing are the typesetting port's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "platform/PdfTypesetter.h"

namespace velmora {

class DesktopDocumentExport {
public:
    enum class Failure { invalidText, layoutFailed };

    // In UTF-16 code units.
    static constexpr std::size_t maxTitleUnits = 10'000;
    static constexpr std::size_t maxBodyUnits = 750'000;
    // A4 in PDF points, and the text area inside its margins.
    static constexpr double pageWidth = 595.28;
    static constexpr double pageHeight = 841.89;
    static constexpr double margin = 56;
    static constexpr double textWidth = pageWidth - 2 * margin;    // 483.28
    static constexpr double textHeight = pageHeight - 2 * margin;  // 729.89

    // The PDF's bytes. Nothing partial: a failure returns no document.
    static Result<std::string, Failure> pdfData(std::string_view title, std::string_view body,
                                                const platform::PdfTypesetter& typesetter);
};

}  // namespace velmora
