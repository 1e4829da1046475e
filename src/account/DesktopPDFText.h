// The plain text of a PDF that the page hands over, read on this computer
// within limits of size, pages, text and time; nothing partial is ever
// returned.
//
// Stateless; both functions block and may run on any thread (the host runs
// them on a global queue). The PDF library is reached through the reader
// port given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"
#include "platform/PdfText.h"

namespace velmora {

class DesktopPDFText {
public:
    enum class Failure { invalid, locked, noText, tooLarge, textTooLarge, tooManyPages, timedOut };

    static constexpr std::size_t maxBytes = 18'874'368;
    static constexpr std::size_t maxCharacters = 750'000;
    // The base64 text of the largest PDF.
    static constexpr std::size_t maxBase64Bytes = 25'165'824;
    static constexpr int maxPages = 1000;
    // No page is begun once this long has passed since the first.
    static constexpr double maxSeconds = 15;

    // "pdf_invalid", "pdf_locked", ... .
    static std::string_view rawValue(Failure failure);
    static std::optional<Failure> failure(std::string_view rawValue);

    // {"text", "pageCount", "emptyPages"} of a PDF given as strict standard
    // base64.
    static Result<Json, Failure> extract(std::string_view base64, const platform::PdfReader& reader);
    static Result<Json, Failure> extract(std::string data, const platform::PdfReader& reader);
};

}  // namespace velmora
