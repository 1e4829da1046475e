/*
 * Hands out the module's one static table of factory functions, listed in the member order of
 * Factories because they are initialised by position, with kVersion first.
 */
#include "platform/linux/documents/DocumentsModule.h"

namespace documents = velmora::platform::documents;

extern "C" __attribute__((visibility("default"))) const documents::Factories* velmora_documents_module() {
    static const documents::Factories factories{
        documents::kVersion,
        documents::makePopplerPdfReader,
        documents::makeCairoPdfTypesetter,
        documents::makeLeptonicaImageCodec,
        documents::makeTesseractTextRecognizer,
        documents::makeLibarchiveZipArchives,
    };
    return &factories;
}
