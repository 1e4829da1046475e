// The two document page methods through the dispatcher: PDF text and PDF
// export with recording PDF ports and file panels, the save panel's answers,
// and an account change while the work runs.
#include <sys/stat.h>

#include <fstream>

#include "HostTestSupport.h"
#include "base/Crypto.h"
#include "base/Unicode.h"
#include "platform/FilePanel.h"
#include "platform/PdfText.h"
#include "platform/PdfTypesetter.h"

namespace velmora::testing {
namespace {

// Opens any bytes as a document of the pages given.
class PagesReader final : public platform::PdfReader {
public:
    // Read again at each open, so a test can assign a new list between two calls and the next PDF
    // has those pages.
    std::vector<std::string> pages = {"page one"};
    // Runs while the document is opened (off the main thread).
    std::function<void()> whileReading;
    std::unique_ptr<platform::PdfDocument> open(std::string bytes) const override {
        // The hook runs before the bytes are looked at, so what it changes has happened before the
        // host gets any document or refusal.
        if (whileReading) whileReading();
        // Null is how this reader reports bytes it cannot open; the text test expects
        // "pdf_invalid" from it.
        if (bytes == "garbage") return nullptr;
        class Document final : public platform::PdfDocument {
        public:
            explicit Document(std::vector<std::string> pages) : pages_(std::move(pages)) {}
            bool isLocked() const override { return false; }
            int pageCount() const override { return static_cast<int>(pages_.size()); }
            // An index outside 0 to pageCount() - 1 makes at() throw instead of returning an empty
            // page.
            std::optional<std::string> pageText(int i) override { return pages_.at(static_cast<std::size_t>(i)); }

        private:
            std::vector<std::string> pages_;
        };
        // The document gets its own copy of the pages, so assigning to the reader's list later
        // does not change a document already open.
        return std::make_unique<Document>(pages);
    }
};

// Lays out one line per call and makes "%PDF" plus the text.
class OneLineTypesetter final : public platform::PdfTypesetter {
public:
    // Runs while the document is laid out (off the main thread).
    std::function<void()> whileMaking;
    std::unique_ptr<platform::PdfWriter> begin(const platform::PdfText& text, double, double) const override {
        if (whileMaking) whileMaking();
        class Writer final : public platform::PdfWriter {
        public:
            explicit Writer(std::string text) : text_(std::move(text)) {}
            std::size_t lineCount() const override { return 1; }
            platform::PdfLine line(std::size_t) const override { return {0, 14}; }
            bool addPage(std::size_t, std::size_t, double, double) override { return true; }
            // The whole text goes into the output whatever pages were added, so a test can compare
            // the saved bytes exactly.
            std::optional<std::string> finish() override { return "%PDF " + text_; }

        private:
            std::string text_;
        };
        return std::make_unique<Writer>(text.text);
    }
};

// Never answers a save panel itself. Entry i of saves and entry i of answers belong to the same
// panel, and the export goes on when the test calls that answer.
class RecordingPanels final : public platform::FilePanels {
public:
    // The completion is dropped, so an open panel would stay unanswered; the tests here use save
    // panels.
    void runOpenPanel(const platform::OpenPanelOptions&, platform::PathsResponse) override {}
    void runSavePanel(const platform::SavePanelOptions& options, platform::PathResponse completion) override {
        saves.push_back(options);
        answers.push_back(std::move(completion));
    }
    bool hasAttachedPanel() const override { return false; }
    std::vector<platform::SavePanelOptions> saves;
    std::vector<platform::PathResponse> answers;
};

class DocumentMethodsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        auto components = fakes.components();
        // The ports are replaced before makeHost, because the components are moved into the host
        // there.
        components.pdfReader = reader;
        components.pdfTypesetter = typesetter;
        makeHost(std::move(components));
        DesktopHostShellServices services;
        // The host gets a plain pointer to a member of this fixture. TearDown releases the
        // fixture's host before the members are destroyed.
        services.filePanels = &panels;
        host->setShellServices(std::move(services));
    }
    // Both the number and the user differ from the fake's starting session {1, "user-1"}, so a
    // comparison with the session at the call's start fails.
    void switchAccount() { fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{2, "user-2"}; }
    // Runs the main queue until the panel shows or a reply comes.
    void awaitPanelOrReply(std::size_t panelsBefore, std::size_t repliesBefore) {
        // A reply ends the wait as well, so an export refused before its panel does not use up the
        // 10 seconds.
        runUntil([&] { return panels.saves.size() > panelsBefore || replies().size() > repliesBefore; }, 10);
    }

    // Shared with the host, so that the test can still change the pages and hooks after the host
    // was built.
    std::shared_ptr<PagesReader> reader = std::make_shared<PagesReader>();
    std::shared_ptr<OneLineTypesetter> typesetter = std::make_shared<OneLineTypesetter>();
    RecordingPanels panels;
    TempDir folder;
};

TEST_F(DocumentMethodsTest, PdfTextIsReadOffTheMainThreadAndAnsweredWithItsFailureCode) {
    call("extractKnowledgePDF", Json::array({{{"base64", crypto::base64Encode("%PDF-1.4")}}}));
    waitForReplies(1);
    EXPECT_EQ(lastReply()["result"], (Json{{"text", "page one"}, {"pageCount", 1}, {"emptyPages", 0}}));

    struct Case {
        Json args;
        Json error;
    };
    const Json badInput = error("invalid_request", "Select a PDF in the local app.");
    // The first two have the right shape and fail at decoding or opening. The other four are
    // refused for their shape: an extra "name" key, a number instead of text, two arguments, and
    // an object where the argument array belongs.
    const std::vector<Case> cases = {
        {Json::array({{{"base64", crypto::base64Encode("garbage")}}}),
         error("pdf_invalid", "The PDF text could not be extracted.")},
        {Json::array({{{"base64", "not base64!"}}}), error("pdf_invalid", "The PDF text could not be extracted.")},
        {Json::array({{{"base64", "JVBE"}, {"name", "a.pdf"}}}), badInput},
        {Json::array({{{"base64", 5}}}), badInput},
        {Json::array({{{"base64", "JVBE"}}, {{"base64", "JVBE"}}}), badInput},
        {Json::object({{"base64", "JVBE"}}), badInput},
    };
    for (const Case& c : cases) {
        // Without this the reply of the case before would already satisfy waitForReplies(1).
        clearEvaluations();
        call("extractKnowledgePDF", c.args);
        waitForReplies(1);
        EXPECT_EQ(lastReply()["error"], c.error) << c.args.dump();
    }
    // A page of blanks alone counts as having no text, which gets its own code.
    reader->pages = {"  "};
    clearEvaluations();
    call("extractKnowledgePDF", Json::array({{{"base64", "JVBE"}}}));
    waitForReplies(1);
    EXPECT_EQ(lastReply()["error"], error("pdf_no_text", "The PDF text could not be extracted."));

    // The account changed while the PDF was read.
    reader->pages = {"text"};
    // The call starts as user-1 and the session is user-2 before the text is ready, so the text
    // must not be delivered.
    reader->whileReading = [this] { switchAccount(); };
    clearEvaluations();
    call("extractKnowledgePDF", Json::array({{{"base64", "JVBE"}}}));
    waitForReplies(1);
    EXPECT_EQ(lastReply()["error"], error("authentication_required", "The account changed."));
}

TEST_F(DocumentMethodsTest, AnExportIsSavedWhereTheUserSaysOrCancelled) {
    call("exportCopyPDF", Json::array({{{"title", "Plan: a/b\\c"}, {"body", "Body text"}}}));
    awaitPanelOrReply(0, 0);
    ASSERT_EQ(panels.saves.size(), 1u);
    // The colon, the slash and the backslash each become a dash, the space stays, and ".pdf" is
    // added.
    EXPECT_EQ(panels.saves[0].proposedName, "Plan- a-b-c.pdf");
    EXPECT_TRUE(panels.saves[0].freeStanding);
    ASSERT_EQ(panels.saves[0].filters.size(), 1u);
    EXPECT_EQ(panels.saves[0].filters[0].patterns.front(), "*.pdf");

    // Saved: the bytes, readable as the umask allows.
    const auto target = folder.path() / "Plan.pdf";
    panels.answers[0](target);
    waitForReplies(1);
    EXPECT_EQ(lastReply()["result"], (Json{{"saved", true}}));
    std::ifstream in(target, std::ios::binary);
    // The replaced characters concern the file name alone: the document keeps the title as typed,
    // then a blank line and the body.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "%PDF Plan: a/b\\c\n\nBody text");
    // The umask can be read only by setting it, so a value is put in for a moment and the old one
    // restored at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // A umask of 022 leaves 0644, and one of 077 leaves 0600.
    EXPECT_EQ(info.st_mode & 0777, 0644u & ~mask);

    // Cancelled; a folder that cannot be written; another account meanwhile.
    struct Case {
        std::optional<std::filesystem::path> answer;
        bool switchFirst;
        Json reply;  // "result" or "error"
        bool isError;
    };
    // Cancelling is a result, not an error. The second path lies in a folder that does not exist,
    // so writing fails.
    const std::vector<Case> cases = {
        {std::nullopt, false, Json{{"cancelled", true}}, false},
        {folder.path() / "missing" / "x.pdf", false, error("document_export_failed", "The PDF could not be saved."), true},
        {folder.path() / "other.pdf", true, error("authentication_required", "The account changed."), true},
    };
    for (const Case& c : cases) {
        // Puts the first account back, so no case depends on a switch made by an earlier one.
        fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{1, "user-1"};
        clearEvaluations();
        // clearEvaluations does not empty the recorded panels, so the new one is found by counting
        // from here.
        const std::size_t before = panels.saves.size();
        call("exportCopyPDF", Json::array({{{"title", "T"}, {"body", "B"}}}));
        awaitPanelOrReply(before, 0);
        ASSERT_EQ(panels.saves.size(), before + 1);
        // The switch falls between the panel and its answer, so a check made only before the panel
        // would miss it.
        if (c.switchFirst) switchAccount();
        panels.answers.back()(c.answer);
        waitForReplies(1);
        EXPECT_EQ(lastReply()[c.isError ? "error" : "result"], c.reply);
    }
    // The refusal must come before the write: an error reply with the file left behind would still
    // fail here.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "other.pdf"));
}

TEST_F(DocumentMethodsTest, ExportInputIsCheckedFirstAndNamesKeepEightyCharacters) {
    const Json refused = error("invalid_request", "Export a document from the local app.");
    // In turn: no body, a title that is a number, a title of 10,001 characters and a body of
    // 750,001.
    for (const Json& document : {Json{{"title", "t"}}, Json{{"title", 1}, {"body", "b"}},
                                 Json{{"title", std::string(10'001, 't')}, {"body", ""}},
                                 Json{{"title", ""}, {"body", std::string(750'001, 'b')}}}) {
        clearEvaluations();
        call("exportCopyPDF", Json::array({document}));
        waitForReplies(1);
        EXPECT_EQ(lastReply()["error"], refused);
    }
    // Bad input is refused before the user is asked for a place to save.
    EXPECT_TRUE(panels.saves.empty());
    // The cut applies to the title alone; the extension comes on top, which makes 84 characters.
    EXPECT_EQ(HostContent::exportedDocumentName(std::string(100, 'n')), std::string(80, 'n') + ".pdf");
    EXPECT_EQ(HostContent::exportedDocumentName(""), ".pdf");
    // Characters, not bytes: a flag and a family emoji are one each.
    const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";
    std::string flags;
    for (int i = 0; i < 81; ++i) flags += flag;
    // Each flag is two code points in 8 bytes. Of the 81 flags 80 remain, and the 4 characters of
    // ".pdf" make 84.
    EXPECT_EQ(unicode::graphemeCount(HostContent::exportedDocumentName(flags)), 84u);
}

TEST_F(DocumentMethodsTest, AnAccountChangeBeforeTheSavePanelIsRefused) {
    // Switches during the layout, after the input was accepted and before a panel could be shown.
    typesetter->whileMaking = [this] { switchAccount(); };
    call("exportCopyPDF", Json::array({{{"title", "T"}, {"body", "B"}}}));
    awaitPanelOrReply(0, 0);
    EXPECT_TRUE(panels.saves.empty());
    EXPECT_EQ(lastReply()["error"], error("authentication_required", "The account changed."));
}

}  // namespace
}  // namespace velmora::testing
