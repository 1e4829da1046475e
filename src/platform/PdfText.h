// The PDF text port: a PDF document opened from bytes in memory, its lock
// state, its pages and the plain text of one page in reading order.
//
// Components never see the PDF library; src/platform/linux implements this on
// Poppler and tests fake it.
//
// Contract
// - `PdfReader::open` may be called from any thread, concurrently.
// - A document belongs to the thread that uses it: one caller at a time.
// - Nothing throws; a document that cannot be read is simply not opened, and
//   a page that cannot be read has no text.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

class PdfDocument {
public:
    virtual ~PdfDocument() = default;
    // Encrypted with a password that an empty one does not open.
    virtual bool isLocked() const = 0;
    virtual int pageCount() const = 0;
    // The text of the page at `index` (from 0) as UTF-8, in reading order
    // with line breaks between lines (not padded to the page's physical
    // layout); nothing when there is no such page or it has no text layer.
    virtual std::optional<std::string> pageText(int index) = 0;
};

class PdfReader {
public:
    virtual ~PdfReader() = default;
    // The document the bytes hold (the document keeps them for its life);
    // nothing when they are not a PDF the library can open.
    virtual std::unique_ptr<PdfDocument> open(std::string bytes) const = 0;
};

}  // namespace velmora::platform
