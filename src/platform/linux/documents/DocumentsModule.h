// The document module: the Linux side of the PDF, image text and zip archive
// ports, built as a shared module of the bundle (lib/libvelmora-documents.so)
// so that Poppler, cairo's PDF surface, Tesseract, Leptonica, libheif and
// libarchive are loaded when one of these ports is first used, not when the
// application starts. LinuxDocuments.cpp opens it; nothing else includes
// this header.
//
// The module exports one C symbol, `kEntryPoint`, that returns its factories.
// Both sides are built from one tree by one compiler, so the factories pass
// the ports' C++ types across; `kVersion` guards against a stray module of
// another layout.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/ImageText.h"
#include "platform/PdfText.h"
#include "platform/PdfTypesetter.h"
#include "platform/ZipArchive.h"

namespace velmora::platform::documents {

inline constexpr char kModuleFile[] = "libvelmora-documents.so";
inline constexpr char kEntryPoint[] = "velmora_documents_module";
inline constexpr int kVersion = 1;

struct Factories {
    int version = kVersion;
    std::shared_ptr<const PdfReader> (*pdfReader)() = nullptr;
    std::shared_ptr<const PdfTypesetter> (*pdfTypesetter)() = nullptr;
    std::shared_ptr<const ImageCodec> (*imageCodec)() = nullptr;
    std::unique_ptr<TextRecognizer> (*textRecognizer)(std::filesystem::path dataFolder) = nullptr;
    std::shared_ptr<ZipArchives> (*zipArchives)() = nullptr;
};

using EntryPoint = const Factories* (*)();

// The module's own implementations (defined in this folder's sources).
std::shared_ptr<const PdfReader> makePopplerPdfReader();
std::shared_ptr<const PdfTypesetter> makeCairoPdfTypesetter();
std::shared_ptr<const ImageCodec> makeLeptonicaImageCodec();
std::unique_ptr<TextRecognizer> makeTesseractTextRecognizer(std::filesystem::path dataFolder);
std::shared_ptr<ZipArchives> makeLibarchiveZipArchives();

}  // namespace velmora::platform::documents
