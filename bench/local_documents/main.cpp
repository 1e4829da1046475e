// Text of local documents, two figures in one run:
//
// 1. Ten pictures of English and Chinese text recognised through
//    DesktopImageTextBridge::recognizeSelectedImages (one engine, loaded
//    once, as the bridge's queue keeps it) beside `tesseract IMG - -l
//    chi_sim+eng` run once per picture. Target: at most 0.8 x the command
//    line's total.
// 2. The text of a 300-page PDF through DesktopPDFText::extract beside
//    `pdftotext`. Target: at most 1.3 x.
//
// Each side runs three times in alternation; the best run of each counts.
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DocumentFixtures.h"
#include "Stats.h"
#include "account/DesktopImageTextBridge.h"
#include "account/DesktopPDFText.h"
#include "platform/linux/LinuxDocuments.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;

double secondsOf(const std::function<void()>& work) {
    const auto t0 = Clock::now();
    work();
    return bench::microsSince(t0) / 1e6;
}

double best(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

}  // namespace

int main() {
    velmora::testing::TempDir dir;

    // --- Images -------------------------------------------------------------
    std::vector<std::filesystem::path> images;
    for (int i = 0; i < 10; ++i) {
        std::vector<std::string> lines = {"Invoice number " + std::to_string(1000 + i), "Delivered to the north office",
                                          "合计金额 " + std::to_string(300 + i) + " 元", "Thank you for your order"};
        const auto path = dir.path() / ("picture-" + std::to_string(i) + ".png");
        std::ofstream(path, std::ios::binary) << velmora::testing::documents::pictureOfText(lines, 1000, 32);
        images.push_back(path);
    }
    DesktopImageTextBridge::Engine engine{platform::makeLinuxImageCodec(),
                                          std::shared_ptr<platform::TextRecognizer>(platform::makeLinuxTextRecognizer())};
    // The engine loads once, when the first request comes.
    const double load = secondsOf([&] { DesktopImageTextBridge::recognizeSelectedImages({images[0]}, engine); });

    std::vector<double> bridgeRuns, cliRuns;
    std::string sample;
    for (int run = 0; run < 3; ++run) {
        bridgeRuns.push_back(secondsOf([&] {
            Json payload = DesktopImageTextBridge::recognizeSelectedImages(images, engine);
            sample = payload["pages"][0]["text"].get<std::string>();
        }));
        cliRuns.push_back(secondsOf([&] {
            for (const auto& image : images) {
                velmora::testing::documents::commandOutput("tesseract '" + image.string() + "' - -l chi_sim+eng 2>/dev/null");
            }
        }));
    }
    std::printf("image text, 10 pictures: bridge %.3f s, tesseract command line %.3f s, ratio %.2f (target <= 0.80); "
                "engine load once %.3f s\n",
                best(bridgeRuns), best(cliRuns), best(bridgeRuns) / best(cliRuns), load);
    std::printf("  first picture read as: %s\n", sample.c_str());

    // --- PDF ----------------------------------------------------------------
    std::vector<std::string> pages;
    for (int i = 0; i < 300; ++i) {
        pages.push_back("Page " + std::to_string(i + 1) + " of the annual report, with a line of ordinary text.");
    }
    const std::string pdf = velmora::testing::documents::pdfOfPages(pages);
    const auto pdfPath = dir.path() / "report.pdf";
    std::ofstream(pdfPath, std::ios::binary) << pdf;
    auto reader = platform::makeLinuxPdfReader();
    std::vector<double> extractRuns, popplerRuns;
    std::size_t characters = 0;
    for (int run = 0; run < 3; ++run) {
        extractRuns.push_back(secondsOf([&] {
            auto result = DesktopPDFText::extract(std::string(pdf), *reader);
            characters = result ? (*result)["text"].get<std::string>().size() : 0;
        }));
        popplerRuns.push_back(secondsOf([&] { velmora::testing::documents::commandOutput("pdftotext '" + pdfPath.string() + "' -"); }));
    }
    std::printf("pdf text, 300 pages (%zu bytes of text): extract %.3f s, pdftotext %.3f s, ratio %.2f (target <= 1.30)\n",
                characters, best(extractRuns), best(popplerRuns), best(extractRuns) / best(popplerRuns));
    return 0;
}
