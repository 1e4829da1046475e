// Text of local documents, two figures in one run:
//
// 1. Ten pictures of English and Chinese text recognised through
//    DesktopImageTextBridge::recognizeSelectedImages by a new engine (its
//    models' load counted, as the first request after start-up pays it)
//    beside one `tesseract LIST - -l chi_sim+eng` process given the ten
//    pictures in a list file (it too loads the models once). The product
//    recognises on one thread; the command line's OpenMP teams spin on every
//    processor unless told otherwise, so the floor it is judged against is
//    the command line limited to one thread (OMP_THREAD_LIMIT=1). The
//    command line with its threads is printed beside it. Target: at most
//    1.2 x the one-thread command line.
// 2. The text of a 300-page PDF through DesktopPDFText::extract beside the
//    same library in this process (poppler-cpp: open the bytes, each page's
//    text in the same layout), so that neither side pays for starting a
//    process. Target: at most 1.3 x.
//
// Both figures are judged by the median of several rounds' ratios (`run
// [rounds]`, at least 3, default 7): each round runs the product's side and
// its floor once, which of them goes first alternating by round, so that the
// machine's state (other work, a clock slowed after a busy stretch) falls on
// both alike. The command line with its
// OpenMP threads, which keeps both CPUs busy for seconds, runs after the
// judged rounds, never just before one side of them.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-page.h>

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

// One round of `path` and `floor`, the first of them alternating with `round`;
// their times go to `paths` and `floors`, their ratio to `ratios`.
void timedRound(int round, const std::function<void()>& path, const std::function<void()>& floor,
                std::vector<double>& paths, std::vector<double>& floors, bench::RoundRatios& ratios) {
    double p = 0, f = 0;
    if (round % 2 == 0) {
        p = secondsOf(path);
        f = secondsOf(floor);
    } else {
        f = secondsOf(floor);
        p = secondsOf(path);
    }
    paths.push_back(p);
    floors.push_back(f);
    ratios.add(p, f);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(3, argc > 1 ? std::atoi(argv[1]) : 7);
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
    // The command line's list of pictures, one path a line.
    const auto list = dir.path() / "pictures.txt";
    {
        std::ofstream out(list);
        for (const auto& image : images) out << image.string() << "\n";
    }

    std::vector<double> bridgeRuns, cliRuns, oneThreadRuns;
    bench::RoundRatios imageRatios;
    std::string sample;
    const std::string command = "tesseract '" + list.string() + "' - -l chi_sim+eng 2>/dev/null";
    const auto bridge = [&] {
        // A new engine each run: the models load when its first request comes.
        DesktopImageTextBridge::Engine engine{
            platform::makeLinuxImageCodec(),
            std::shared_ptr<platform::TextRecognizer>(platform::makeLinuxTextRecognizer())};
        Json payload = DesktopImageTextBridge::recognizeSelectedImages(images, engine);
        sample = payload["pages"][0]["text"].get<std::string>();
    };
    const auto oneThread = [&] { velmora::testing::documents::commandOutput("OMP_THREAD_LIMIT=1 " + command); };
    for (int round = 0; round < rounds; ++round) timedRound(round, bridge, oneThread, bridgeRuns, oneThreadRuns, imageRatios);
    for (int run = 0; run < 2; ++run) {
        cliRuns.push_back(secondsOf([&] { velmora::testing::documents::commandOutput(command); }));
    }
    bench::Targets targets("local_documents");
    std::printf("image text, 10 pictures, models loaded once on each side, %d rounds: bridge median %.3f s (best "
                "%.3f s), tesseract command line on one thread median %.3f s (best %.3f s); with its OpenMP "
                "threads best of 2 %.3f s\n",
                rounds, bench::median(bridgeRuns), best(bridgeRuns), bench::median(oneThreadRuns), best(oneThreadRuns),
                best(cliRuns));
    std::printf("  bridge / tesseract with its OpenMP threads, best of each: %.3fx (figure only)\n",
                best(bridgeRuns) / best(cliRuns));
    imageRatios.print("image text: bridge / one tesseract process on one thread");
    targets.ratio("image text: bridge / one tesseract process on one thread, median of the rounds",
                  imageRatios.median(), 1.2);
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
    bench::RoundRatios pdfRatios;
    std::size_t characters = 0, floorCharacters = 0;
    const auto extract = [&] {
        auto result = DesktopPDFText::extract(std::string(pdf), *reader);
        characters = result ? (*result)["text"].get<std::string>().size() : 0;
    };
    const auto library = [&] {
        // The bare library: the document from a copy of the bytes (as
        // extract takes its own), every page's text in the plain layout.
        const std::string bytes = pdf;
        std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
        floorCharacters = 0;
        for (int index = 0; document && index < document->pages(); ++index) {
            std::unique_ptr<poppler::page> page(document->create_page(index));
            if (!page) continue;
            const poppler::byte_array text =
                page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
            floorCharacters += text.size();
        }
    };
    for (int round = 0; round < rounds; ++round) timedRound(round, extract, library, extractRuns, popplerRuns, pdfRatios);
    std::printf("pdf text, 300 pages (%zu bytes of text; the library alone %zu), %d rounds: extract median %.3f s, "
                "poppler-cpp in this process median %.3f s\n",
                characters, floorCharacters, rounds, bench::median(extractRuns), bench::median(popplerRuns));
    pdfRatios.print("pdf text: extract / poppler-cpp in process");
    targets.ratio("pdf text: extract / poppler-cpp in process, median of the rounds", pdfRatios.median(), 1.3);
    if (characters == 0 || floorCharacters == 0) targets.failed("a side read no text from the PDF");
    if (sample.empty()) targets.failed("the first picture's text came back empty");
    return targets.finish();
}
