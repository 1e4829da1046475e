// Image text recognition: the rules of the bridge against a stub recogniser,
// and the real decoder and recogniser on pictures rendered at test time.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "DocumentFixtures.h"
#include "account/DesktopImageTextBridge.h"
#include "base/Crypto.h"
#include "base/Unicode.h"
#include "platform/linux/LinuxDocuments.h"
#include "support/MainQueueFixture.h"
#include "support/NullPlatform.h"
#include "support/TempDir.h"

namespace velmora::testing {
namespace {

using Bridge = DesktopImageTextBridge;
namespace docs = documents;

// The codec is built on the first call and then shared by all the tests here, since a
// function-local static is initialised only once.
std::shared_ptr<const platform::ImageCodec> codec() {
    static const auto made = platform::makeLinuxImageCodec();
    return made;
}

// Answers every image with the lines it is given.
class StubRecognizer final : public platform::TextRecognizer {
public:
    std::vector<platform::RecognizedLine> lines;
    // The bridge wants both of these from a recogniser. With "en-US" alone, recognizeData answers
    // "ocr_unavailable".
    std::vector<std::string> languages = {"zh-Hans", "en-US"};
    bool fails = false;
    // Counted before the failure check, so a call that fails counts too. Zero therefore proves
    // that a refused choice never reached the recogniser.
    int calls = 0;
    std::optional<std::vector<std::string>> supportedLanguages() override { return languages; }
    std::optional<std::vector<platform::RecognizedLine>> recognize(const platform::Image&,
                                                                   const std::vector<std::string>&) override {
        ++calls;
        if (fails) return std::nullopt;
        return lines;
    }
};

Bridge::Engine stubEngine(const std::shared_ptr<StubRecognizer>& recognizer) { return {codec(), recognizer}; }

// Built on the first call and kept until the process ends. The thread-count test relies on this by
// making the first call before it starts counting.
Bridge::Engine& realEngine() {
    static Bridge::Engine engine{codec(), std::shared_ptr<platform::TextRecognizer>(platform::makeLinuxTextRecognizer())};
    return engine;
}

std::string writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is complete before its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

TEST(ImageTextFields, KeptLinesTheirTextConfidenceAndWarnings) {
    using Line = Bridge::Line;
    // One line to keep, one of white space only that is dropped, and one with a NUL inside that is
    // removed. The explicit length of 7 is needed because a plain literal would end at the NUL.
    auto fields = Bridge::recognizedFields({Line{" first ", 0.9f}, Line{"\n \t", 0.1f}, Line{std::string("se\0cond", 7), 0.6f}},
                                           100'000);
    EXPECT_EQ(fields["status"], "recognized");
    EXPECT_EQ(fields["text"], " first \nsecond");
    EXPECT_EQ(fields["lineCount"], 2);
    EXPECT_EQ(fields["lowConfidence"], true);
    EXPECT_EQ(fields["warnings"], Json::array({"low_confidence"}));
    // The mean covers the two kept lines, (0.9 + 0.6) / 2 = 0.75; with the dropped line it would
    // be about 0.53. It is worked out in float and then widened, because the comparison tolerates
    // only a few units in the last place of a double.
    EXPECT_DOUBLE_EQ(fields["confidence"].get<double>(), static_cast<double>((0.9f + 0.6f) / 2.0f));

    EXPECT_EQ(Bridge::recognizedFields({Line{"  ", 0.9f}}, 100)["status"], "empty");
    // Without lines there is nothing to average, so the confidence is null rather than 0.
    EXPECT_EQ(Bridge::recognizedFields({}, 100)["confidence"], nullptr);
    // Cut to the limit in UTF-16 units; a pair cut in half is repaired.
    auto cut = Bridge::recognizedFields({Line{"ab\xF0\x9F\x98\x80" "c", 0.99f}}, 3);
    // "a" and "b" take two of the three units and the emoji needs two more, so the cut leaves only
    // its first surrogate. That half comes out as U+FFFD, and the "c" is lost.
    EXPECT_EQ(cut["text"], "ab\xEF\xBF\xBD");
    EXPECT_EQ(cut["warnings"], Json::array({"text_truncated"}));
    // A limit of 0 leaves no text, so the result counts as empty with no lines. The warning still
    // tells it apart from a picture that had no words.
    auto nothingLeft = Bridge::recognizedFields({Line{"abc", 0.99f}}, 0);
    EXPECT_EQ(nothingLeft["status"], "empty");
    EXPECT_EQ(nothingLeft["lineCount"], 0);
    EXPECT_EQ(nothingLeft["warnings"], Json::array({"text_truncated"}));
}

TEST(ImageTextFields, ReadingOrderIsTopToBottomThenLeftToRightOnExactTies) {
    // The third value is the height on the page and grows upwards ("top" has 0.9, "bottom" 0.1);
    // the fourth is the distance from the left. 0.5000001 beats 0.5 even from the far right, so
    // heights are compared without tolerance. A tolerance would put that line after "right",
    // because 0.9 > 0.6.
    std::vector<platform::RecognizedLine> lines = {
        {"right", 1, 0.5, 0.6}, {"left", 1, 0.5, 0.1}, {"higher by a hair, far right", 1, 0.5000001, 0.9},
        {"bottom", 1, 0.1, 0.0}, {"top", 1, 0.9, 0.5},
    };
    Bridge::sortInReadingOrder(lines);
    std::vector<std::string> order;
    for (const auto& line : lines) order.push_back(line.text);
    EXPECT_EQ(order, (std::vector<std::string>{"top", "higher by a hair, far right", "left", "right", "bottom"}));
}

TEST(ImageTextFields, DisplayNamesAndDimensionLimits) {
    // The directory goes, then the control character, and the spaces at both ends are trimmed
    // while the inner one stays.
    EXPECT_EQ(Bridge::displayFilename("/tmp/ scan\x01 1.png "), "scan 1.png");
    // A backslash is legal in a Linux file name, but it is dropped from the name shown.
    EXPECT_EQ(Bridge::displayFilename("/tmp/a\\b.png"), "ab.png");
    EXPECT_EQ(Bridge::displayFilename("/tmp/\xE2\x80\x8B"), "image");  // a format character only
    EXPECT_EQ(unicode::utf16Length(Bridge::displayFilename("/tmp/" + std::string(600, 'n'))), 512u);
    struct Case {
        long long width, height;
        bool valid;
    };
    // Two limits hold at once: 20,000 for a side and 40,000,000 for the area. 20,000 x 2,000 and
    // 8,000 x 5,000 both sit exactly on the area limit, and 8,000 x 5,001 is 8,000 pixels over.
    // 20,001 x 100 has only about two million pixels and fails on its side alone.
    for (const Case& c : std::vector<Case>{{20'000, 2'000, true}, {20'001, 100, false}, {100, 20'001, false},
                                           {8'000, 5'000, true}, {8'000, 5'001, false}, {0, 10, false}, {1, 1, true}}) {
        EXPECT_EQ(Bridge::validDimensions(c.width, c.height), c.valid) << c.width << "x" << c.height;
    }
}

TEST(ImageTextDecoding, SizeAndCountAreReadBeforeAnyPixelIsDecoded) {
    auto recognizer = std::make_shared<StubRecognizer>();
    recognizer->lines = {{"found", 0.9f, 0.5, 0.1}};
    auto engine = stubEngine(recognizer);
    PIX* small = pixCreate(40, 30, 32);
    pixSetAll(small);
    // Left as pixCreate makes it, all zero and so black, while the first frame is white. The
    // animation thus has two frames that really differ.
    PIX* second = pixCreate(40, 30, 32);
    PIXA* frames = pixaCreate(2);
    // L_COPY leaves `small` ours for the fixtures below, while L_INSERT hands `second` over to
    // `frames`. pixaDestroy then frees `second`, so it must not be destroyed here as well.
    pixaAddPix(frames, small, L_COPY);
    pixaAddPix(frames, second, L_INSERT);
    l_uint8* animData = nullptr;
    size_t animSize = 0;
    ASSERT_EQ(pixaWriteMemWebPAnim(&animData, &animSize, frames, 0, 100, 80, 0), 0);
    const std::string animatedWebp = docs::takeLeptonicaBytes(animData, animSize);
    pixaDestroy(&frames);
    const std::string png = docs::pngOf(small);
    // The "heic" row needs a libheif with an HEVC encoder. Without one, heicOf returns an empty
    // string, which the codec refuses like the "empty" row.
    const std::string heic = docs::heicOf(small);
    const std::string twoPictureHeic = docs::heicOf(small, 2);

    struct Case {
        std::string name;
        std::string bytes;
        std::string outcome;  // "recognized" or the error code
    };
    const std::string jpeg = docs::jpegOf(small);
    TempDir scratch;
    const std::string twoPageTiff = docs::multipageTiff({small, small}, (scratch.path() / "two.tif").string());
    const std::string onePageTiff = docs::multipageTiff({small}, (scratch.path() / "one.tif").string());
    // Only now, because the PNG, JPEG, HEIC and TIFF fixtures above all read from `small`. The
    // cases below hold finished bytes and need neither the picture nor the scratch files.
    pixDestroy(&small);
    // The sizes sit right on and just past the limits. The last row is all zeros, so it is no
    // image either; expecting "ocr_image_too_large" shows that the byte count is judged before the
    // content.
    const std::vector<Case> cases = {
        {"png", png, "recognized"},
        {"jpeg", jpeg, "recognized"},
        {"20000 x 2000", docs::blankPng(20'000, 2'000), "recognized"},
        {"20001 wide", docs::blankPng(20'001, 10), "ocr_pixel_limit"},
        {"8000 x 5001", docs::blankPng(8'000, 5'001), "ocr_pixel_limit"},
        {"one-page tiff", onePageTiff, "recognized"},
        {"heic", heic, "recognized"},
        {"animated png", docs::asAnimatedPng(png, 2), "ocr_invalid_image"},
        {"two-page tiff", twoPageTiff, "ocr_invalid_image"},
        {"heic of two pictures", twoPictureHeic, "ocr_invalid_image"},
        {"animated webp", animatedWebp, "ocr_invalid_image"},
        {"truncated", png.substr(0, png.size() / 2), "ocr_invalid_image"},
        {"truncated header", png.substr(0, 20), "ocr_invalid_image"},
        {"empty", "", "ocr_invalid_image"},
        {"text", "hello, this is not an image", "ocr_invalid_image"},
        {"over 8 MiB", std::string(Bridge::maximumBytes + 1, '\0'), "ocr_image_too_large"},
    };
    for (const Case& c : cases) {
        // The page index 4 is passed in only to be found again in the answer, where it must stand
        // on errors as well.
        Json page = Bridge::recognizeData(c.bytes, 4, "name", 100'000, engine);
        EXPECT_EQ(page["pageIndex"], 4) << c.name;
        if (c.outcome == "recognized") {
            EXPECT_EQ(page["status"], "recognized") << c.name << " " << page.dump();
            EXPECT_EQ(page["text"], "found") << c.name;
        } else {
            EXPECT_EQ(page["status"], "error") << c.name;
            EXPECT_EQ(page["errorCode"], c.outcome) << c.name << " " << page.dump();
        }
    }

    // A recogniser that lacks a language, or fails.
    recognizer->languages = {"en-US"};
    // The same PNG was recognised above, so this error can only come from the missing language.
    EXPECT_EQ(Bridge::recognizeData(png, 1, "x", 10, engine)["errorCode"], "ocr_unavailable");
    recognizer->languages = {"zh-Hans", "en-US"};
    // Set after both languages are back. Otherwise the language check would answer first and
    // recognize() would not be reached.
    recognizer->fails = true;
    EXPECT_EQ(Bridge::recognizeData(png, 1, "x", 10, engine)["errorCode"], "ocr_recognition_failed");
}

// 60 wide, 20 high, white with a black 10 x 10 block in its top left corner:
// any turn or mirror moves the block or changes the shape.
PIX* markedPicture() {
    PIX* pix = pixCreate(60, 20, 32);
    pixSetAll(pix);
    BOX* block = boxCreate(0, 0, 10, 10);
    // Clearing sets the bits to zero, which is black at 32 bits per pixel. The caller owns the
    // returned picture.
    pixClearInRect(pix, block);
    boxDestroy(&block);
    return pix;
}

// How `upright` is stored for each EXIF orientation: turning the stored
// pixels by the orientation gives `upright` back.
PIX* storedFor(PIX* upright, int orientation) {
    // Each case returns a new picture, even the plain copy for 1, so the caller can destroy the
    // result without touching `upright`.
    switch (orientation) {
    case 2: return pixFlipLR(nullptr, upright);
    case 3: return pixRotate180(nullptr, upright);
    case 4: return pixFlipTB(nullptr, upright);
    case 5: {  // transposed
        // A clockwise quarter turn moves (x, y) to (h-1-y, x), and the left-right flip makes that
        // (y, x). Swapping the axes is its own inverse, so the stored form and the correction are
        // the same operation.
        PIX* turned = pixRotate90(upright, 1);
        PIX* stored = pixFlipLR(nullptr, turned);
        pixDestroy(&turned);
        return stored;
    }
    // Orientation 6 asks the reader for a clockwise quarter turn, so the stored pixels are turned
    // the other way. The 60 x 20 picture becomes 20 x 60 with its block at the bottom left.
    case 6: return pixRotate90(upright, -1);
    case 7: {  // transversed
        // The opposite turn moves (x, y) to (y, w-1-x), and the flip gives (h-1-y, w-1-x). This
        // mirror across the other diagonal also undoes itself.
        PIX* turned = pixRotate90(upright, -1);
        PIX* stored = pixFlipLR(nullptr, turned);
        pixDestroy(&turned);
        return stored;
    }
    case 8: return pixRotate90(upright, 1);
    default: return pixCopy(nullptr, upright);
    }
}

// Whether decoded pixels are the marked picture, upright.
std::string uprightOrWhy(const platform::Image& image) {
    // Checked first because a quarter turn that was missed or done twice shows up as 20 x 60, and
    // the sample points below assume the upright shape.
    if (image.width() != 60 || image.height() != 20) {
        return "size " + std::to_string(image.width()) + "x" + std::to_string(image.height());
    }
    // The pixels are reached by encoding the image as JPEG and decoding it again with Leptonica. A
    // failed encoding becomes an empty string, which decodes to null and is reported as "no
    // pixels".
    PIX* pix = docs::decodePix(codec()->jpeg(image, 0.95).value_or(""));
    if (!pix) return "no pixels";
    PIX* rgb = pixConvertTo32(pix);
    pixDestroy(&pix);
    auto grey = [&](int x, int y) {
        l_int32 r = 0, g = 0, b = 0;
        pixGetRGBPixel(rgb, x, y, &r, &g, &b);
        return (r + g + b) / 3;
    };
    std::string why;
    // JPEG is lossy, so black and white are tested with wide margins, 80 and 170. (4, 4) lies in
    // the middle of the 10 x 10 block, away from its blurred edges.
    if (grey(4, 4) > 80) why += " top left is light;";
    // These are the places the block would move to: (55, 4) after a left-right flip, (4, 15) after
    // a top-bottom flip, (55, 15) after a half turn. Together with the size check, this tells all
    // eight orientations apart.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{55, 4}, {4, 15}, {55, 15}}) {
        if (grey(x, y) < 170) why += " (" + std::to_string(x) + "," + std::to_string(y) + ") is dark;";
    }
    pixDestroy(&rgb);
    return why;
}

TEST(ImageTextDecoding, EveryExifOrientationTurnsThePixelsUpright) {
    PIX* upright = markedPicture();
    for (int orientation = 1; orientation <= 8; ++orientation) {
        PIX* stored = storedFor(upright, orientation);
        const std::string png = docs::pngWithExifOrientation(docs::pngOf(stored), orientation);
        pixDestroy(&stored);
        auto facts = codec()->inspect(png);
        ASSERT_TRUE(facts.has_value()) << orientation;
        EXPECT_EQ(facts->orientation, orientation);
        // decode() is given the facts from inspect(), so the orientation read there belongs to the
        // same bytes that are turned here.
        auto image = codec()->decode(png, *facts);
        ASSERT_TRUE(image) << orientation;
        EXPECT_EQ(uprightOrWhy(*image), "") << "orientation " << orientation;
    }
    pixDestroy(&upright);
}

// A TIFF written with its orientation tag.
std::string tiffWithOrientation(PIX* pix, int orientation) {
    // Leptonica takes custom tags as parallel arrays: the tag number, its value as text and its
    // type. Entries at the same index belong together, so each array gets exactly one.
    NUMA* tags = numaCreate(1);
    numaAddNumber(tags, 274);
    SARRAY* values = sarrayCreate(1);
    // L_COPY is needed here because the string from to_string is gone at the end of this
    // statement.
    sarrayAddString(values, std::to_string(orientation).c_str(), L_COPY);
    SARRAY* types = sarrayCreate(1);
    sarrayAddString(types, "l_uint16", L_COPY);
    l_uint8* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(pixWriteMemTiffCustom(&data, &size, pix, IFF_TIFF_ZIP, tags, values, types, nullptr), 0);
    numaDestroy(&tags);
    sarrayDestroy(&values);
    sarrayDestroy(&types);
    return docs::takeLeptonicaBytes(data, size);
}

TEST(ImageTextDecoding, EachFormatsOrientationIsReadWhereTheFormatKeepsIt) {
    // The picture stored turned a quarter to the left, 20 x 60, marked
    // "turn right" (6) the way each format says it.
    PIX* upright = markedPicture();
    PIX* stored = storedFor(upright, 6);
    pixDestroy(&upright);
    struct Case {
        std::string format;
        std::string bytes;
        // This is what inspect() must report, not what was written: HEIC is written with 6 but
        // reported as 1, because its rotation is already applied when it is read.
        int orientation;  // as inspected
    };
    std::vector<Case> cases = {
        {"jpeg (APP1)", docs::withExifOrientation(docs::jpegOf(stored, 95), 6), 6},
        {"png (eXIf)", docs::pngWithExifOrientation(docs::pngOf(stored), 6), 6},
        {"webp (EXIF chunk)", docs::webpWithExifOrientation(stored, 6), 6},
        // Leptonica's TIFF reader turns the picture itself: turned once, not twice.
        {"tiff (tag 274)", tiffWithOrientation(stored, 6), 6},
        // libheif applies the file's own rotation; the size is the one shown.
        {"heic (irot)", docs::heicOf(stored, 1, 6), 1},
    };
    pixDestroy(&stored);
    for (const Case& c : cases) {
        // Stops with the format's name when a fixture could not be made, as with heicOf when there
        // is no HEVC encoder, before the codec gets the blame.
        ASSERT_FALSE(c.bytes.empty()) << c.format;
        auto facts = codec()->inspect(c.bytes);
        ASSERT_TRUE(facts.has_value()) << c.format;
        EXPECT_EQ(facts->orientation, c.orientation) << c.format;
        EXPECT_EQ(facts->imageCount, 1u) << c.format;
        // The pixels were stored as 20 x 60, so 60 x 20 here means that inspect() already counts
        // the rotation in.
        if (facts->type == platform::ImageType::heif) {
            EXPECT_EQ(facts->width, 60) << c.format;
            EXPECT_EQ(facts->height, 20) << c.format;
        }
        auto image = codec()->decode(c.bytes, *facts);
        ASSERT_TRUE(image) << c.format;
        EXPECT_EQ(uprightOrWhy(*image), "") << c.format;
    }
}

TEST(ImageTextRecognition, ReadsEnglishAndChineseLinesInOrder) {
    TempDir dir;
    const std::string english = writeFile(dir.path() / "english.png", docs::pictureOfText({"Velmora reads text", "Second line here"}));
    const std::string chinese = writeFile(dir.path() / "chinese.png", docs::pictureOfText({"你好世界", "中文识别"}, 900, 48));
    // The English picture stored turned and marked with its orientation.
    PIX* upright = docs::decodePix(docs::pictureOfText({"Turned page of text"}));
    // -1 turns the picture to the left, which matches the orientation 6 written into the JPEG
    // below. With another value the text would reach the recogniser sideways or upside down.
    PIX* turned = pixRotate90(upright, -1);
    const std::string rotated =
        writeFile(dir.path() / "turned.jpg", docs::withExifOrientation(docs::jpegOf(turned, 95), 6));
    pixDestroy(&upright);
    pixDestroy(&turned);
    // A phone's photo: HEIC.
    PIX* photo = docs::decodePix(docs::pictureOfText({"Photo kept as HEIC"}));
    const std::string heic = writeFile(dir.path() / "photo.heic", docs::heicOf(photo));
    pixDestroy(&photo);

    // One choice mixes three formats and both languages. The pages must come back in the order of
    // the paths, because the checks below go by index.
    Json payload = Bridge::recognizeSelectedImages({english, chinese, rotated, heic}, realEngine());
    ASSERT_EQ(payload["pages"].size(), 4u) << payload.dump();
    EXPECT_EQ(payload["engine"], "tesseract");
    EXPECT_EQ(payload["status"], "success") << payload.dump();
    const Json& pages = payload["pages"];
    EXPECT_EQ(pages[0]["text"], "Velmora reads text\nSecond line here") << pages[0].dump();
    EXPECT_EQ(pages[0]["lineCount"], 2);
    EXPECT_EQ(pages[0]["filename"], "english.png");
    EXPECT_EQ(pages[1]["text"], "你好世界\n中文识别") << pages[1].dump();
    EXPECT_EQ(pages[2]["text"], "Turned page of text") << pages[2].dump();
    EXPECT_EQ(pages[3]["text"], "Photo kept as HEIC") << pages[3].dump();
    EXPECT_GT(pages[0]["confidence"].get<double>(), 0.65);
    // Pages are joined by a blank line, while lines within a page are joined by a single newline.
    // These two characters are the separator that the shared text budget counts.
    EXPECT_EQ(payload["text"], pages[0]["text"].get<std::string>() + "\n\n" + pages[1]["text"].get<std::string>() +
                                   "\n\n" + pages[2]["text"].get<std::string>() + "\n\n" +
                                   pages[3]["text"].get<std::string>());
}

std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    // Linux keeps one directory here for each live thread, so the number of entries is the number
    // of threads, the caller included.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Recognition's OpenMP teams spin while they wait for each other, which made
// a few pictures take minutes on a busy machine: it runs on the calling
// thread alone and leaves no team of threads behind, on any thread.
TEST(ImageTextRecognition, RecognitionStartsNoThreadsOfItsOwn) {
    if (std::getenv("OMP_THREAD_LIMIT")) GTEST_SKIP() << "OMP_THREAD_LIMIT is set; the user's limit holds.";
    TempDir dir;
    const std::string english = writeFile(dir.path() / "english.png", docs::pictureOfText({"Velmora reads text"}));
    // Builds the engine on the main thread before the first count, so that nothing its
    // construction starts can be mistaken for threads started by recognition.
    realEngine();
    // Each round uses a fresh thread, not the one the engine was built on. A limit set only for
    // the building thread would not be enough.
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = threadsOfThisProcess();
        Json payload;
        std::size_t during = 0;
        std::thread worker([&] {
            payload = Bridge::recognizeSelectedImages({english}, realEngine());
            // Counted on the worker after recognition but before it ends, while a team left
            // waiting for more work would still be alive.
            during = threadsOfThisProcess();
        });
        worker.join();
        EXPECT_EQ(payload["pages"][0]["text"], "Velmora reads text") << payload.dump();
        // The worker itself is the one thread more.
        EXPECT_EQ(during, before + 1) << "round " << round;
    }
}

TEST(ImageTextRecognition, TheChoiceSharesOneTextBudgetAndSaysHowItWent) {
    TempDir dir;
    const std::string png = writeFile(dir.path() / "page.png", docs::blankPng(20, 20));
    auto recognizer = std::make_shared<StubRecognizer>();
    recognizer->lines = {{std::string(120'000, 'x'), 0.9f, 0.5, 0.1}};
    auto engine = stubEngine(recognizer);
    // The same path ten times gives ten pages: repeated files are not merged.
    Json full = Bridge::recognizeSelectedImages(std::vector<std::filesystem::path>(10, png), engine);
    ASSERT_EQ(full["pages"].size(), 10u);
    // The recogniser gives 120,000 characters, and each page is cut to its own limit of 100,000.
    // Nine pages and the eight separators between them use 900,000 + 16 of the shared budget.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(full["pages"][i]["text"].get<std::string>().size(), 100'000u) << i;
    // 1,000,000 - 900,016 given out - its 2-unit separator.
    EXPECT_EQ(full["pages"][9]["text"].get<std::string>().size(), 99'982u);
    EXPECT_EQ(full["pages"][9]["warnings"], Json::array({"text_truncated"}));
    // Cut text still counts as recognised, so truncation appears only as a warning on the page.
    EXPECT_EQ(full["status"], "success");

    const std::string broken = writeFile(dir.path() / "broken.png", "not an image");
    recognizer->lines = {{"words", 0.9f, 0.5, 0.1}};
    // "partial" needs at least one page with text beside a failed one.
    EXPECT_EQ(Bridge::recognizeSelectedImages({png, broken, png}, engine)["status"], "partial");
    EXPECT_EQ(Bridge::recognizeSelectedImages({broken, broken}, engine)["status"], "error");
    recognizer->lines.clear();
    EXPECT_EQ(Bridge::recognizeSelectedImages({png, png}, engine)["status"], "empty");
    // A blank page beside a failed one is "error", not "partial", because no page gave any text.
    EXPECT_EQ(Bridge::recognizeSelectedImages({png, broken}, engine)["status"], "error");
    // Eleven files: nothing is read.
    recognizer->calls = 0;
    Json tooMany = Bridge::recognizeSelectedImages(std::vector<std::filesystem::path>(11, png), engine);
    EXPECT_EQ(tooMany, (Json{{"engine", "tesseract"}, {"status", "error"}, {"pages", Json::array()}, {"text", ""},
                             {"errorCode", "ocr_too_many_images"}}));
    EXPECT_EQ(recognizer->calls, 0);
}

TEST(ImageTextRecognition, FilesThatAreNoImagesNeverHangTheQueue) {
    TempDir dir;
    const auto fifo = dir.path() / "pipe.png";
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // here ever does. A plain open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = dir.path() / "big.png";
    writeFile(big, std::string(Bridge::maximumBytes + 1, 'x'));
    auto engine = stubEngine(std::make_shared<StubRecognizer>());
    EXPECT_EQ(Bridge::recognizeImage(fifo, 1, 10, engine)["errorCode"], "ocr_invalid_image");
    EXPECT_EQ(Bridge::recognizeImage(dir.path(), 1, 10, engine)["errorCode"], "ocr_invalid_image");
    EXPECT_EQ(Bridge::recognizeImage(big, 1, 10, engine)["errorCode"], "ocr_image_too_large");
    EXPECT_EQ(Bridge::recognizeImage(dir.path() / "missing.png", 1, 10, engine)["errorCode"], "ocr_read_failed");
    // A relative path gets the same answer as a missing file.
    EXPECT_EQ(Bridge::recognizeImage("relative.png", 1, 10, engine)["errorCode"], "ocr_read_failed");
}

// --- The bridge on the main queue --------------------------------------------

class ImageTextBridgeTest : public MainQueueTest {
protected:
    void SetUp() override {
        // The base fixture goes first, since it sets up the main queue that await() runs.
        MainQueueTest::SetUp();
        recognizer->lines = {{"page words", 0.9f, 0.5, 0.1}};
        bridge = Bridge::make(stubEngine(recognizer), [this](const std::shared_ptr<platform::Window>&, auto answer) {
            pickerAnswers.push_back(std::move(answer));
        });
    }
    // Runs a request to its completion.
    Bridge::Outcome await(const std::function<void(Bridge::Completion)>& start) {
        std::optional<Bridge::Outcome> outcome;
        // The completion may come during start() or later from the queue, and both end up here. It
        // writes to a local, so await() must keep the queue running until it has come.
        start([&](Bridge::Outcome o) { outcome = std::move(o); });
        runUntil([&] { return outcome.has_value(); }, 30);
        return std::move(*outcome);
    }
    // The job "job" and page 2 match what the tests pass beside this object. `type` goes into both
    // contentType and the data URL, so the two agree unless a test changes one.
    Json image(const std::string& bytes, const std::string& type = "image/png") const {
        return Json{{"jobId", "job"}, {"pageIndex", 2}, {"contentType", type},
                    {"dataUrl", "data:" + type + ";base64," + crypto::base64Encode(bytes)}};
    }

    std::shared_ptr<StubRecognizer> recognizer = std::make_shared<StubRecognizer>();
    std::shared_ptr<Bridge> bridge;
    // Used answers are not removed, so the latest picker is at back(). A choice refused as busy or
    // for lack of a window adds nothing.
    std::vector<std::function<void(std::optional<std::vector<std::filesystem::path>>)>> pickerAnswers;
    std::shared_ptr<NullWindow> window = std::make_shared<NullWindow>();
};

TEST_F(ImageTextBridgeTest, AChoiceIsOneAtATimeAndCancellingFreesIt) {
    EXPECT_EQ(await([&](auto done) { bridge->choose(nullptr, done); }).error().code, "ocr_window_unavailable");
    std::optional<Bridge::Outcome> first;
    bridge->choose(window, [&](Bridge::Outcome o) { first = std::move(o); });
    ASSERT_EQ(pickerAnswers.size(), 1u);
    EXPECT_TRUE(bridge->busy());
    EXPECT_EQ(await([&](auto done) { bridge->choose(window, done); }).error().code, "ocr_busy");
    EXPECT_EQ(await([&](auto done) { bridge->recognizeContentImage(image(docs::blankPng(4, 4)), "job", 2, done); })
                  .error()
                  .code,
              "ocr_busy");
    // Cancelling completes the choice inside this call, so `first` is checked without running the
    // queue. It is a normal result with the status "cancelled", not an error.
    pickerAnswers[0](std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, (Json{{"engine", "tesseract"}, {"status", "cancelled"}, {"pages", Json::array()}, {"text", ""}}));
    EXPECT_FALSE(bridge->busy());

    // Eleven files are refused unread; ten are recognised.
    TempDir dir;
    const std::string png = writeFile(dir.path() / "p.png", docs::blankPng(8, 8));
    std::optional<Bridge::Outcome> eleven;
    bridge->choose(window, [&](Bridge::Outcome o) { eleven = std::move(o); });
    pickerAnswers.back()(std::vector<std::filesystem::path>(11, png));
    // Through the bridge, too many files is an error outcome, whereas recognizeSelectedImages puts
    // the same code into its payload.
    EXPECT_EQ(eleven->error().code, "ocr_too_many_images");
    EXPECT_EQ(recognizer->calls, 0);
    auto ten = await([&](auto done) {
        bridge->choose(window, done);
        // Answered inside the start function, after choose() has stored the callback, since
        // await() does not return until the choice is complete.
        pickerAnswers.back()(std::vector<std::filesystem::path>(10, png));
    });
    ASSERT_TRUE(ten.ok());
    EXPECT_EQ((*ten)["pages"].size(), 10u);
    EXPECT_FALSE(bridge->busy());
}

TEST_F(ImageTextBridgeTest, ContentImagesAreCheckedBeforeTheyAreDecoded) {
    const std::string png = docs::blankPng(30, 30);
    auto good = await([&](auto done) { bridge->recognizeContentImage(image(png), "job", 2, done); });
    ASSERT_TRUE(good.ok());
    EXPECT_EQ((*good)["status"], "success");
    // The request carries no file name, so the page is named after its index.
    EXPECT_EQ((*good)["pages"][0]["filename"], "Image 2");

    // Changes one field of a good request, so each refusal below has a single cause.
    auto with = [&](const char* key, Json value) {
        Json object = image(png);
        object[key] = std::move(value);
        return object;
    };
    const std::string encoded = crypto::base64Encode(png);
    // The index "2" as a string is refused although its digits match, and so is a line break
    // inside otherwise good base64. The two long rows test separate limits: one on the length of
    // the URL, the other on the decoded bytes.
    const std::vector<Json> refused = {
        with("jobId", "other"),
        with("pageIndex", 3),
        with("pageIndex", "2"),
        with("contentType", "image/gif"),
        with("dataUrl", "data:image/jpeg;base64," + encoded),  // says another type than contentType
        with("dataUrl", "data:image/png;base64," + encoded.substr(0, 8) + "\n" + encoded.substr(8)),
        with("dataUrl", "data:image/png;base64,@@@@"),
        with("dataUrl", "data:image/png;base64," + std::string(Bridge::maximumDataUrlBytes, 'A')),
        with("dataUrl", "data:image/png;base64," + crypto::base64Encode(std::string(Bridge::maximumBytes + 1, 'x'))),
    };
    for (const Json& object : refused) {
        auto outcome = await([&](auto done) { bridge->recognizeContentImage(object, "job", 2, done); });
        ASSERT_FALSE(outcome.ok()) << object.dump().substr(0, 200);
        EXPECT_EQ(outcome.error().code, "ocr_invalid_image");
        // A preview's refusal comes at once, on the calling thread.
        std::optional<Bridge::Outcome> preview;
        bridge->previewContentImage(object, "job", 2, [&](Bridge::Outcome o) { preview = std::move(o); });
        ASSERT_TRUE(preview.has_value());
        EXPECT_EQ(preview->error().code, "ocr_invalid_image");
    }
    // Lying about the type inside an accepted one is the decoder's business:
    // JPEG bytes sent as PNG are read as what they are.
    PIX* pix = docs::decodePix(png);
    auto lying = await([&](auto done) { bridge->recognizeContentImage(image(docs::jpegOf(pix)), "job", 2, done); });
    pixDestroy(&pix);
    EXPECT_EQ((*lying)["status"], "success");
}

TEST_F(ImageTextBridgeTest, PreviewsAreSmallJpegsOfTheWholeImage) {
    // A photo-sized picture, 4000 x 3000: colour gradients with fine grain.
    PIX* photo = pixCreate(4000, 3000, 32);
    l_uint32* data = pixGetData(photo);
    // A fixed seed makes the same picture on every run. The generator relies on unsigned
    // arithmetic wrapping at 32 bits.
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < 3000; ++y) {
        for (std::uint32_t x = 0; x < 4000; ++x) {
            seed = seed * 1103515245u + 12345u;
            // Takes five of the high bits, which vary better than the low ones in this kind of
            // generator, for a grain of 0 to 31.
            const std::uint32_t grain = (seed >> 24) & 0x1F;
            // The gradients reach at most 199, so with the grain they stop at 230 and never wrap
            // round. The third channel stops at 63 + 31 = 94.
            composeRGBPixel((x * 200 / 4000 + grain) & 0xFF, (y * 200 / 3000 + grain) & 0xFF, ((x ^ y) & 0x3F) + grain,
                            data + y * 4000 + x);
        }
    }
    const std::string jpeg = docs::jpegOf(photo, 85);
    pixDestroy(&photo);
    // A larger file would be refused for its size, and the test would then say nothing about
    // scaling.
    ASSERT_LE(jpeg.size(), Bridge::maximumBytes);
    auto preview = await([&](auto done) { bridge->previewContentImage(image(jpeg, "image/jpeg"), "job", 2, done); });
    ASSERT_TRUE(preview.ok()) << preview.error().code;
    // 4000 x 3000 becomes 960 x 720: both sides are scaled by 0.24, so the whole picture is kept
    // in its proportions.
    EXPECT_EQ((*preview)["width"], 960);
    EXPECT_EQ((*preview)["height"], 720);
    EXPECT_EQ((*preview)["jobId"], "job");
    const std::string url = (*preview)["dataUrl"];
    ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
    // 23 is the length of the "data:image/jpeg;base64," prefix checked just above. The size limit
    // below is applied to the decoded JPEG, not to the longer base64 text.
    auto bytes = crypto::base64Decode(std::string_view(url).substr(23));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_LE(bytes->size(), Bridge::maximumPreviewBytes);
    EXPECT_TRUE(bytes->starts_with("\xFF\xD8\xFF"));
    // Previews never wait for, nor block, a recognition.
    EXPECT_FALSE(bridge->busy());
    // A small image is not enlarged.
    auto small = await([&](auto done) { bridge->previewContentImage(image(docs::blankPng(30, 20)), "job", 2, done); });
    EXPECT_EQ((*small)["width"], 30);
    EXPECT_EQ((*small)["height"], 20);
}

}  // namespace
}  // namespace velmora::testing
