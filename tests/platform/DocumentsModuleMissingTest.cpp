// The document ports when the bundle's document module cannot be loaded (this
// executable has no lib folder beside it and no run path to one): every call
// fails the way its port reports failures, the zip port says why, and nothing
// crashes.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/LibarchiveZipArchives.h"
#include "platform/linux/LinuxDocuments.h"
#include "support/TempDir.h"
#include "support/ZipWriter.h"

namespace velmora {
namespace {

using namespace testing;

TEST(DocumentsModuleMissing, ZipArchivesFailAsUnopenableWithTheLoadersReason) {
    TempDir folder;
    const auto file = folder.path() / "a.zip";
    {
        std::ofstream out(file, std::ios::binary);
        writeZip(out, {zipFile("App.app/a", "abc")});
    }
    auto archives = platform::makeLibarchiveZipArchives();
    // Twice: the failed load is remembered, not retried into another state.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto archive = archives->open(file);
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error().kind, platform::ZipError::Kind::unopenable);
        EXPECT_NE(archive.error().detail.find("cannot be loaded"), std::string::npos) << archive.error().detail;
        EXPECT_NE(archive.error().detail.find("libvelmora-documents.so"), std::string::npos)
            << archive.error().detail;
    }
}

TEST(DocumentsModuleMissing, DocumentAndImagePortsReportNothing) {
    EXPECT_EQ(platform::makeLinuxPdfReader()->open("%PDF-1.4\n%%EOF\n"), nullptr);

    platform::PdfText text;
    text.text = "A line";
    text.width = 400;
    EXPECT_EQ(platform::makeLinuxPdfTypesetter()->begin(text, 595, 842), nullptr);

    const auto codec = platform::makeLinuxImageCodec();
    EXPECT_EQ(codec->inspect("\x89PNG\r\n\x1a\n"), std::nullopt);
    EXPECT_EQ(codec->decode("\x89PNG\r\n\x1a\n", {}), nullptr);

    const auto recognizer = platform::makeLinuxTextRecognizer();
    ASSERT_NE(recognizer, nullptr);
    EXPECT_EQ(recognizer->supportedLanguages(), std::nullopt);
}

}  // namespace
}  // namespace velmora
