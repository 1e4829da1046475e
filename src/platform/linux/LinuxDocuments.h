// The document and image text ports on Linux libraries: PDF text with
// Poppler, PDF making with cairo and Pango, image reading with Leptonica and
// libheif, text recognition with Tesseract. The libraries sit in the bundle's
// document module (documents/DocumentsModule.h), opened at the first call of
// any of these ports; when it cannot be opened, every call fails as its port
// reports failures and the system log says why. This header includes none of
// their headers.
//
// The reader, typesetter and codec are stateless and may be shared between
// threads; a recogniser keeps its engine loaded and serves one call at a time.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/ImageText.h"
#include "platform/PdfText.h"
#include "platform/PdfTypesetter.h"

namespace velmora::platform {

// The library's own error output goes to the system log.
std::shared_ptr<const PdfReader> makeLinuxPdfReader();
std::shared_ptr<const PdfTypesetter> makeLinuxPdfTypesetter();
std::shared_ptr<const ImageCodec> makeLinuxImageCodec();
// Reads the trained models in `dataFolder` (none: the system's tessdata
// folder). The engine is loaded at the first recognition.
std::unique_ptr<TextRecognizer> makeLinuxTextRecognizer(std::filesystem::path dataFolder = {});

}  // namespace velmora::platform
