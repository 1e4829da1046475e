// PDF text extraction and PDF export on the real PDF libraries, with
// documents drawn at test time and the command-line PDF tools as judges.
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "DocumentFixtures.h"
#include "account/DesktopDocumentExport.h"
#include "account/DesktopPDFText.h"
#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "platform/linux/LinuxDocuments.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

namespace velmora::testing {
namespace {

using documents::commandOutput;
using documents::pdfOfPages;
using Failure = DesktopPDFText::Failure;

// Made on the first call and shared by every test that needs real parsing.
std::shared_ptr<const platform::PdfReader> popplerReader() {
    static const auto reader = platform::makeLinuxPdfReader();
    return reader;
}

// A reader of made-up pages, for limits that real text cannot hit exactly.
class ScriptedPdf final : public platform::PdfReader {
public:
    // A page of nullopt stands for one whose text cannot be had, unlike an empty string, which is
    // a page read without text.
    std::vector<std::optional<std::string>> pages;
    bool locked = false;
    // Seconds the clock moves while each page is read.
    double secondsPerPage = 0;
    // May stay null; then reading a page takes no time.
    std::shared_ptr<FakeClock> clock;
    // Mutable because open() is const and its documents see this reader through a const reference,
    // yet must still count.
    mutable int pagesRead = 0;

    // The bytes are ignored, so tests pass any short string. The document keeps a reference to
    // this reader instead of a copy, which lets counts flow back but means the reader must outlive
    // it.
    std::unique_ptr<platform::PdfDocument> open(std::string) const override {
        class Document final : public platform::PdfDocument {
        public:
            explicit Document(const ScriptedPdf& owner) : owner_(owner) {}
            bool isLocked() const override { return owner_.locked; }
            int pageCount() const override { return static_cast<int>(owner_.pages.size()); }
            std::optional<std::string> pageText(int index) override {
                ++owner_.pagesRead;
                // Time passes during the read, after the caller has decided to begin the page.
                // That is why a page begun in time may finish late.
                if (owner_.clock) owner_.clock->advance(owner_.secondsPerPage);
                return owner_.pages.at(static_cast<std::size_t>(index));
            }

        private:
            const ScriptedPdf& owner_;
        };
        return std::make_unique<Document>(*this);
    }
};

// The argument type picks the overload: a string_view is taken as base64, a std::string as the raw
// PDF bytes. Tests that pass std::string skip the decoding.
Result<Json, Failure> extractBytes(const std::string& pdf) {
    return DesktopPDFText::extract(std::string_view(crypto::base64Encode(pdf)), *popplerReader());
}

// The blank middle page counts in pageCount and emptyPages but adds no separator, so one blank
// line, not two, stands between the others.
TEST(PdfText, ReadsThePagesThatHaveTextJoinedByBlankLines) {
    auto result = extractBytes(pdfOfPages({"First page text", "", "Third page text"}));
    ASSERT_TRUE(result.ok()) << DesktopPDFText::rawValue(result.error());
    EXPECT_EQ(*result, (Json{{"text", "First page text\n\nThird page text"}, {"pageCount", 3}, {"emptyPages", 1}}));
}

TEST(PdfText, RefusesWhatIsNoReadablePdfWithTheRightFailure) {
    TempDir dir;
    const std::string plain = pdfOfPages({"secret"});
    {
        // The temporary stream closes at the end of the statement, so the whole file is on disk
        // before qpdf reads it.
        std::ofstream(dir.path() / "plain.pdf", std::ios::binary) << plain;
    }
    // With a user password set, the file cannot be opened without one, which is what makes it
    // locked.
    const std::string command = "qpdf --encrypt user-pw owner-pw 256 -- '" + (dir.path() / "plain.pdf").string() + "' '" +
                                (dir.path() / "locked.pdf").string() + "' 2>&1";
    commandOutput(command);
    std::ifstream in(dir.path() / "locked.pdf", std::ios::binary);
    const std::string locked((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Stops here if qpdf is absent, since an empty file would otherwise show up as a puzzling
    // wrong failure code below.
    ASSERT_FALSE(locked.empty()) << "qpdf made no file";

    const std::string encoded = crypto::base64Encode(plain);
    struct Case {
        std::string base64;
        Failure failure;
    };
    // Base64 is taken strictly: a line break inside or a space after an otherwise valid text makes
    // it invalid. Pages holding only whitespace parse well but end as noText. The last row uses
    // legal base64 letters, so its length alone decides.
    const std::vector<Case> cases = {
        {crypto::base64Encode(locked), Failure::locked},
        {crypto::base64Encode("%PDF-1.7\nnot really a pdf at all"), Failure::invalid},
        {crypto::base64Encode(std::string(4096, '\x07')), Failure::invalid},
        {"", Failure::invalid},
        {encoded.substr(0, 40) + "\n" + encoded.substr(40), Failure::invalid},
        {encoded + " ", Failure::invalid},
        {crypto::base64Encode(pdfOfPages({"", " ", "\t"})), Failure::noText},
        {std::string(DesktopPDFText::maxBase64Bytes + 4, 'A'), Failure::tooLarge},
    };
    for (const Case& c : cases) {
        auto result = DesktopPDFText::extract(std::string_view(c.base64), *popplerReader());
        ASSERT_FALSE(result.ok()) << c.base64.substr(0, 60);
        EXPECT_EQ(result.error(), c.failure) << DesktopPDFText::rawValue(result.error());
    }
    // Bytes over 18 MiB are refused before they are parsed.
    EXPECT_EQ(DesktopPDFText::extract(std::string(DesktopPDFText::maxBytes + 1, '%'), *popplerReader()).error(),
              Failure::tooLarge);
    // Each failure's code and back.
    for (Failure f : {Failure::invalid, Failure::locked, Failure::noText, Failure::tooLarge, Failure::textTooLarge,
                      Failure::tooManyPages, Failure::timedOut}) {
        EXPECT_EQ(DesktopPDFText::failure(DesktopPDFText::rawValue(f)), f);
    }
    EXPECT_EQ(DesktopPDFText::rawValue(Failure::textTooLarge), "document_text_too_large");
    EXPECT_FALSE(DesktopPDFText::failure("pdf_unknown").has_value());
}

TEST(PdfText, AThousandPagesAreReadAndOneMoreIsRefusedBeforeAnyPage) {
    std::vector<std::string> pages(1000, "page");
    auto thousand = extractBytes(pdfOfPages(pages));
    ASSERT_TRUE(thousand.ok());
    EXPECT_EQ((*thousand)["pageCount"], 1000);

    pages.push_back("one too many");
    EXPECT_EQ(extractBytes(pdfOfPages(pages)).error(), Failure::tooManyPages);
    // The real reader cannot tell how many pages were touched, so the scripted one repeats the
    // refusal and shows that the page count is checked first.
    ScriptedPdf scripted;
    scripted.pages.assign(1001, std::string("x"));
    EXPECT_EQ(DesktopPDFText::extract(std::string("pdf"), scripted).error(), Failure::tooManyPages);
    EXPECT_EQ(scripted.pagesRead, 0);
}

TEST(PdfText, TheTextBudgetCountsUtf16UnitsAndSeparators) {
    // Two pages: 500,000 units, then 249,998 more after the 2-unit separator.
    const std::string first(500'000, 'a');
    struct Case {
        std::string second;
        bool fits;
    };
    // The limit is 750,000 units: 500,000 + 2 + 249,998 just fits. The emoji rows tell the units
    // apart: 249,996 + 2 fits although it is 250,000 bytes, and 249,997 + 2 is refused although it
    // is only 249,998 characters.
    const std::vector<Case> cases = {
        {std::string(249'998, 'b'), true},
        {std::string(249'999, 'b'), false},
        // Characters outside the BMP count two units each.
        {std::string(249'996, 'b') + "\xF0\x9F\x98\x80", true},
        {std::string(249'997, 'b') + "\xF0\x9F\x98\x80", false},
    };
    for (const Case& c : cases) {
        ScriptedPdf scripted;
        scripted.pages = {first, c.second};
        auto result = DesktopPDFText::extract(std::string("pdf"), scripted);
        EXPECT_EQ(result.ok(), c.fits) << c.second.size();
        if (!c.fits) {
            EXPECT_EQ(result.error(), Failure::textTooLarge);
        }
    }
    // A real text bomb: many pages full of text.
    std::string page;
    // Each page holds 20 × 50 = 1,000 letters, so 800 pages pass the 750,000 units while staying
    // under the 1,000-page limit, which would otherwise answer first.
    for (int line = 0; line < 20; ++line) page += std::string(50, 'w') + "\n";
    std::vector<std::string> pages(800, page);
    EXPECT_EQ(extractBytes(pdfOfPages(pages)).error(), Failure::textTooLarge);
}

TEST(PdfText, PageTextIsTrimmedAndFreeOfNulsAndMissingPagesAreEmpty) {
    ScriptedPdf scripted;
    // The explicit length 14 keeps the text after the NUL, where a plain literal would end.
    // Removing the NUL leaves the space behind it, giving "one two". The missing page and the
    // whitespace page make the two empty ones.
    scripted.pages = {std::string("\n\n  one\0 two \n", 14), std::nullopt, std::string(" \n\t "), "three"};
    auto result = DesktopPDFText::extract(std::string("pdf"), scripted);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, (Json{{"text", "one two\n\nthree"}, {"pageCount", 4}, {"emptyPages", 2}}));
    // The pages are still there, so the lock alone causes the refusal.
    scripted.locked = true;
    EXPECT_EQ(DesktopPDFText::extract(std::string("pdf"), scripted).error(), Failure::locked);
    scripted.locked = false;
    // A document without pages is invalid, not merely without text.
    scripted.pages.clear();
    EXPECT_EQ(DesktopPDFText::extract(std::string("pdf"), scripted).error(), Failure::invalid);
}

TEST(PdfText, NoPageIsBegunFifteenSecondsAfterTheFirst) {
    ScopedFakeClock clock;
    ScriptedPdf scripted;
    // The scoped clock owns the object, so the deleter does nothing; an ordinary shared_ptr would
    // delete it a second time.
    scripted.clock = std::shared_ptr<FakeClock>(&clock.clock(), [](FakeClock*) {});
    scripted.pages.assign(3, std::string("text"));
    // Reading the third page ends at 22.2 s and still succeeds, because only the start of a page
    // is checked.
    scripted.secondsPerPage = 7.4;  // the third page would start at 14.8 s
    EXPECT_TRUE(DesktopPDFText::extract(std::string("pdf"), scripted).ok());
    scripted.pagesRead = 0;
    // The fake clock is not set back, so the limit must be measured from this run's own start. Two
    // pages take exactly 15 s, which already counts as too late.
    scripted.secondsPerPage = 7.5;  // ... at 15 s
    EXPECT_EQ(DesktopPDFText::extract(std::string("pdf"), scripted).error(), Failure::timedOut);
    EXPECT_EQ(scripted.pagesRead, 2);
}

// --- Export ----------------------------------------------------------------

class PdfExport : public ::testing::Test {
protected:
    // Writes the PDF and returns its path.
    std::string save(const std::string& pdf, const std::string& name = "out.pdf") {
        const auto path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << pdf;
        return path.string();
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
    // caller goes on with an empty string.
    std::string made(const std::string& title, const std::string& body) {
        auto pdf = DesktopDocumentExport::pdfData(title, body, *typesetter_);
        EXPECT_TRUE(pdf.ok());
        return pdf.ok() ? *pdf : std::string();
    }
    // Gives -1 when pdfinfo reports no page count, so the callers' lower bounds fail instead of
    // std::stoi throwing.
    static int pageCount(const std::string& path) {
        std::smatch match;
        // Kept in a variable because the match points into this string.
        const std::string info = commandOutput("pdfinfo '" + path + "'");
        static const std::regex pages("Pages:\\s+(\\d+)");
        return std::regex_search(info, match, pages) ? std::stoi(match[1]) : -1;
    }

    TempDir dir_;
    std::shared_ptr<const platform::PdfTypesetter> typesetter_ = platform::makeLinuxPdfTypesetter();
};

TEST_F(PdfExport, AnEmptyDocumentIsOneA4Page) {
    const std::string path = save(made("", ""));
    const std::string info = commandOutput("pdfinfo '" + path + "'");
    EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
    // A4 is 210 × 297 mm; 210 / 25.4 × 72 gives 595.28 points.
    EXPECT_NE(info.find("595.28 x 841.89 pts (A4)"), std::string::npos) << info;
}

TEST_F(PdfExport, LongTextFillsAsManyPagesAsItNeedsWithinTheMargins) {
    std::string body;
    for (int i = 0; i < 400; ++i) body += "Paragraph " + std::to_string(i) + " says something worth keeping.\n";
    const std::string path = save(made("Quarterly notes", body));
    const int pages = pageCount(path);
    EXPECT_GE(pages, 8);
    // Every word lies inside the 56-point margins of its page.
    const std::string boxes = commandOutput("pdftotext -bbox '" + path + "' -");
    // Captures left, top, right and bottom in points, measured from the top left corner of the
    // page.
    static const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">)re");
    int words = 0;
    for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end; ++it, ++words) {
        // Half a point of slack is allowed on each side, so the right edge may reach 595.28 − 55.5
        // = 539.78.
        EXPECT_GE(std::stod((*it)[1]), 55.5);
        EXPECT_GE(std::stod((*it)[2]), 55.5);
        EXPECT_LE(std::stod((*it)[3]), 595.28 - 55.5);
        EXPECT_LE(std::stod((*it)[4]), 841.89 - 55.5);
    }
    // Guards against a pattern that matches nothing, which would let the loop pass unseen. The 400
    // paragraphs have six words each, about 2,400 in all.
    EXPECT_GT(words, 2000);
    // Nothing lost or doubled between pages, in order.
    const std::string text = commandOutput("pdftotext '" + path + "' -");
    EXPECT_NE(text.find("Quarterly notes"), std::string::npos);
    std::size_t at = 0;
    for (int i = 0; i < 400; ++i) {
        // Searching on from the last hit enforces the order, and " says" keeps "Paragraph 1" from
        // matching "Paragraph 10".
        const std::size_t found = text.find("Paragraph " + std::to_string(i) + " says", at);
        ASSERT_NE(found, std::string::npos) << i;
        at = found;
    }
    // The bold title is on the first page only.
    const std::string firstFonts = commandOutput("pdffonts -f 1 -l 1 '" + path + "'");
    const std::string secondFonts = commandOutput("pdffonts -f 2 -l 2 '" + path + "'");
    EXPECT_NE(firstFonts.find("Bold"), std::string::npos) << firstFonts;
    EXPECT_EQ(secondFonts.find("Bold"), std::string::npos) << secondFonts;
}

TEST_F(PdfExport, LimitsCountUtf16UnitsAndHugeTextStillLaysOut) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string title;
        std::string body;
        bool accepted;
    };
    std::string emojiTitle;
    // Only 5,001 characters, so a count by character would wrongly accept this title.
    for (int i = 0; i < 5'001; ++i) emojiTitle += emoji;  // 10,002 units
    const std::vector<Case> cases = {
        {std::string(10'001, 't'), "", false},
        {emojiTitle, "", false},
        {"", std::string(750'001, 'b'), false},
    };
    for (const Case& c : cases) {
        auto pdf = DesktopDocumentExport::pdfData(c.title, c.body, *typesetter_);
        ASSERT_FALSE(pdf.ok());
        EXPECT_EQ(pdf.error(), DesktopDocumentExport::Failure::invalidText);
    }
    // At the limits: one unbreakable word, and CJK text, each 750,000 units
    // (a word wider than the line costs the layout most: seconds, no hang).
    std::string cjk;
    for (int i = 0; i < 250'000; ++i) cjk += "\xE6\x96\x87";  // 文 (one unit)
    // The CJK body is 2,250,000 bytes long, so a limit counted in bytes would refuse it.
    for (const std::string& body : {std::string(750'000, 'w'), cjk + cjk + cjk}) {
        // The title is full as well: the two limits apply separately, not to the sum.
        auto pdf = DesktopDocumentExport::pdfData(std::string(10'000, 't'), body, *typesetter_);
        ASSERT_TRUE(pdf.ok());
        EXPECT_GT(pageCount(save(*pdf, "big.pdf")), 100);
    }
}

// A typesetter whose lines or document the test decides.
class ScriptedTypesetter final : public platform::PdfTypesetter {
public:
    // Start and end of each line down the layout, handed to the writer as they stand.
    std::vector<platform::PdfLine> lines;
    bool makesNothing = false;
    // Text and sizes are ignored. The writer gets its own copy of the lines, accepts every page
    // and always finishes, so only the line positions or a null writer can make the export fail.
    std::unique_ptr<platform::PdfWriter> begin(const platform::PdfText&, double, double) const override {
        if (makesNothing) return nullptr;
        class Writer final : public platform::PdfWriter {
        public:
            explicit Writer(std::vector<platform::PdfLine> lines) : lines_(std::move(lines)) {}
            std::size_t lineCount() const override { return lines_.size(); }
            platform::PdfLine line(std::size_t i) const override { return lines_[i]; }
            bool addPage(std::size_t, std::size_t, double, double) override { return true; }
            std::optional<std::string> finish() override { return std::string("%PDF"); }

        private:
            std::vector<platform::PdfLine> lines_;
        };
        return std::make_unique<Writer>(lines);
    }
};

TEST_F(PdfExport, ALineThatFitsNoPageOrNoDocumentIsALayoutFailure) {
    ScriptedTypesetter scripted;
    scripted.lines = {{0, 20}, {25, 25 + 800}};
    EXPECT_EQ(DesktopDocumentExport::pdfData("t", "b", scripted).error(), DesktopDocumentExport::Failure::layoutFailed);
    scripted.lines = {{0, 20}, {25, 25 + 729.89}};
    EXPECT_TRUE(DesktopDocumentExport::pdfData("t", "b", scripted).ok());
    // The lines are still the accepted ones, so the failure comes from the null writer alone.
    scripted.makesNothing = true;
    EXPECT_EQ(DesktopDocumentExport::pdfData("t", "b", scripted).error(), DesktopDocumentExport::Failure::layoutFailed);
}

}  // namespace
}  // namespace velmora::testing
