/*
 * Turns a PDF into one text with page counts, giving up at the first limit exceeded. The base64
 * overload only decodes and passes the bytes to the other, which opens the document, refuses a
 * locked one, then collects the trimmed page texts in order and joins them with blank lines. A
 * failure returns its code at once and discards what was read; rawValue() and failure() translate
 * these codes to and from strings.
 */
#include "account/DesktopPDFText.h"

#include <vector>

#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "base/Unicode.h"

namespace velmora {

namespace {

using Outcome = Result<Json, DesktopPDFText::Failure>;

Failure<DesktopPDFText::Failure> failed(DesktopPDFText::Failure failure) { return {failure}; }

}  // namespace

std::string_view DesktopPDFText::rawValue(Failure failure) {
    switch (failure) {
    case Failure::invalid: return "pdf_invalid";
    case Failure::locked: return "pdf_locked";
    case Failure::noText: return "pdf_no_text";
    case Failure::tooLarge: return "pdf_too_large";
    case Failure::textTooLarge: return "document_text_too_large";
    case Failure::tooManyPages: return "pdf_too_many_pages";
    case Failure::timedOut: return "pdf_timed_out";
    }
    return "pdf_invalid";
}

std::optional<DesktopPDFText::Failure> DesktopPDFText::failure(std::string_view raw) {
    // Searching through rawValue() keeps each string in one place, but a new Failure must be added
    // to this list as well or its string will not be recognised.
    for (Failure f : {Failure::invalid, Failure::locked, Failure::noText, Failure::tooLarge, Failure::textTooLarge,
                      Failure::tooManyPages, Failure::timedOut}) {
        if (rawValue(f) == raw) return f;
    }
    return std::nullopt;
}

Outcome DesktopPDFText::extract(std::string_view base64, const platform::PdfReader& reader) {
    // Checked on the encoded text so that an oversized one is not decoded: 18,874,368 bytes / 3 *
    // 4 = 25,165,824 characters.
    if (base64.size() > maxBase64Bytes) return failed(Failure::tooLarge);
    auto data = crypto::base64Decode(base64);
    if (!data || data->empty()) return failed(Failure::invalid);
    return extract(std::move(*data), reader);
}

Outcome DesktopPDFText::extract(std::string data, const platform::PdfReader& reader) {
    if (data.size() > maxBytes) return failed(Failure::tooLarge);
    auto document = reader.open(std::move(data));
    if (!document) return failed(Failure::invalid);
    if (document->isLocked()) return failed(Failure::locked);
    const int pages = document->pageCount();
    if (pages < 1) return failed(Failure::invalid);
    if (pages > maxPages) return failed(Failure::tooManyPages);

    // Monotonic: a clock set back or forward while reading changes nothing.
    const double start = dispatch::monotonicNow();
    std::vector<std::string> kept;
    std::size_t total = 0;
    int emptyPages = 0;
    for (int index = 0; index < pages; ++index) {
        if (dispatch::monotonicNow() - start >= maxSeconds) return failed(Failure::timedOut);
        std::string text = document->pageText(index).value_or("");
        // NUL characters go before trimming, so a page holding only them and white space counts as
        // empty.
        std::erase(text, '\0');
        text = unicode::trim(text);
        if (text.empty()) {
            ++emptyPages;
            continue;
        }
        // Each page after the first kept one pays two units for the blank line joined before it:
        // texts of 10 and 20 units come to 10 + 22 = 32.
        const std::size_t units = unicode::utf16Length(text) + (kept.empty() ? 0 : 2);
        if (total + units > maxCharacters) return failed(Failure::textTooLarge);
        total += units;
        kept.push_back(std::move(text));
    }
    if (kept.empty()) return failed(Failure::noText);

    std::string joined;
    joined.reserve(total * 2);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) joined += "\n\n";
        joined += kept[i];
    }
    return Json{{"text", std::move(joined)}, {"pageCount", pages}, {"emptyPages", emptyPages}};
}

}  // namespace velmora
