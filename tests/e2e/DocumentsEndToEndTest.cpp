// Documents in the real application under Xvfb, signed in against the
// stand-in account service: a copy exported as a PDF is saved through GTK's
// own save panel, a window of its own (no transient parent), under the name
// the title proposes; pictures for text recognition are chosen in
// GTK's open panel, modal for the main window, and read by the real
// recogniser. Each panel is answered as a user would, through the X server
// (confirmed with Return, cancelled with Escape, or a path typed in); the
// test takes the keyboard focus, so it runs alone.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "SignedInApp.h"
#include "account/DocumentFixtures.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using DocumentsEndToEnd = SignedInAppTest;

TEST_F(DocumentsEndToEnd, ExportsAreSavedAndPicturesChosenInTheDesktopsOwnPanels) {
    namespace docs = testing::documents;
    const fs::path folder = temp_ / "documents";
    fs::create_directories(folder);
    const fs::path picture = folder / "chosen.png";
    std::ofstream(picture, std::ios::binary) << docs::pictureOfText({"Chosen in the panel"});

    // GTK's save panel opens in the working folder: the application is
    // started there.
    const fs::path workingFolder = fs::current_path();
    fs::current_path(folder);
    start({{"index.html", page(signInScript() + kAttempt + R"JS(
run(async () => {
  const out = {};
  out.signIn = await signIn();
  const copy = { title: 'Notes: a/b', body: 'Saved through the desktop panel' };
  out.saved = await attempt(() => api.exportCopyPDF(copy));
  out.notSaved = await attempt(() => api.exportCopyPDF(copy));
  out.notChosen = await attempt(() => api.chooseImagesForText());
  out.chosen = await attempt(() => api.chooseImagesForText());
  await report(out);
});
)JS")}},
          accountBundleFiles());
    fs::current_path(workingFolder);
    const std::string main = awaitVisibleWindow("Velmora");
    ASSERT_FALSE(main.empty()) << app_->log();

    // The save panel: its own window, the title's name proposed; the user
    // confirms it.
    std::string panel = awaitPanel(main);
    ASSERT_FALSE(panel.empty()) << "no save panel. Output:\n" << app_->log();
    EXPECT_EQ(transientFor(panel), "") << "a free-standing panel has no parent window";
    ASSERT_TRUE(answerWindow(panel, {"Return"}));
    // Again, cancelled.
    panel = awaitPanel(main);
    ASSERT_FALSE(panel.empty()) << "no second save panel. Output:\n" << app_->log();
    ASSERT_TRUE(answerWindow(panel, {"Escape"}));

    // The open panel for pictures belongs to the main window; first
    // cancelled, then a picture's path typed into its location entry.
    panel = awaitPanel(main);
    ASSERT_FALSE(panel.empty()) << "no open panel. Output:\n" << app_->log();
    EXPECT_EQ(transientFor(panel), main) << "the picture panel is modal for the main window";
    ASSERT_TRUE(answerWindow(panel, {"Escape"}));
    panel = awaitPanel(main);
    ASSERT_FALSE(panel.empty()) << "no second open panel. Output:\n" << app_->log();
    ASSERT_TRUE(answerWindow(panel, {"ctrl+l", "ctrl+a"}, picture.string()));

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["signIn"]["authenticated"], true) << report.dump();

    EXPECT_EQ(report["saved"], (Json{{"ok", Json{{"saved", true}}}})) << report.dump();
    const fs::path saved = folder / "Notes- a-b.pdf";
    ASSERT_TRUE(fs::exists(saved)) << "saved under the proposed name";
    EXPECT_EQ(readFile(saved).substr(0, 5), "%PDF-");
    struct stat info {};
    ASSERT_EQ(::stat(saved.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u & ~files::processUmask()) << "an ordinary document of the user's";
    EXPECT_NE(runCommand({"pdftotext", saved.string(), "-"}).find("Saved through the desktop panel"), std::string::npos);
    EXPECT_EQ(report["notSaved"], (Json{{"ok", Json{{"cancelled", true}}}})) << report.dump();

    EXPECT_EQ(report["notChosen"]["ok"]["status"], "cancelled") << report.dump();
    const Json& chosen = report["chosen"]["ok"];
    EXPECT_EQ(chosen["status"], "success") << report.dump() << "\n" << app_->log();
    ASSERT_EQ(chosen["pages"].size(), 1u) << report.dump();
    EXPECT_EQ(chosen["pages"][0]["filename"], "chosen.png");
    EXPECT_EQ(chosen["pages"][0]["text"], "Chosen in the panel") << report.dump();
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
