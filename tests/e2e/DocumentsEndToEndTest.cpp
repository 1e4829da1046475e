// Documents in the real application under Xvfb, signed in against the
// stand-in account service: a copy exported as a PDF is saved through GTK's
// own save panel, a window of its own (no transient parent), under the name
// the title proposes; pictures for text recognition are chosen in
// GTK's open panel, modal for the main window, and read by the real
// recogniser. Each panel is answered as a user would, through the X server
// (confirmed with Return, cancelled with Escape, or a path typed in); the
// test takes the keyboard focus, so it runs alone. A save whose flush hangs
// holds up no save of another folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Two documents saved side by side: the first to a folder whose flush hangs
// (a preloaded test tool holds it until the test releases it, as a network
// share that stops answering would), the second to another folder. The
// second is saved and answered while the first is still held; released, the
// first is saved too.
TEST_F(DocumentsEndToEnd, ASaveHeldAtItsFlushHoldsUpNoSaveElsewhere) {
    const fs::path held = temp_ / "held-share";
    const fs::path elsewhere = temp_ / "elsewhere";
    fs::create_directories(held);
    fs::create_directories(elsewhere);
    const fs::path release = temp_ / "release-flush";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    environment_["LD_PRELOAD"] = VELMORA_SLOW_FLUSH_PRELOAD;
    environment_["VELMORA_TEST_SLOW_FLUSH_NAME"] = held.string() + "/";
    environment_["VELMORA_TEST_SLOW_FLUSH_HOLD"] = release.string();

    start({{"index.html", page(signInScript() + kAttempt + R"JS(
run(async () => {
  const out = {};
  out.signIn = await signIn();
  const first = attempt(() => api.exportCopyPDF({ title: 'Held', body: 'Saved where the flush hangs' }));
  // The test serves /second once the first save is held at its flush.
  await waitForTest('/second');
  out.second = await attempt(() => api.exportCopyPDF({ title: 'Elsewhere', body: 'Saved beside it' }));
  await report(out);
  await report({ first: await first });
});
)JS")}},
          accountBundleFiles());
    const std::string main = awaitVisibleWindow("Velmora");
    ASSERT_FALSE(main.empty()) << app_->log();

    std::string panel = awaitPanel(main);
    ASSERT_FALSE(panel.empty()) << "no save panel for the first save\n" << appReport();
    ASSERT_TRUE(answerWindow(panel, {"ctrl+a"}, (held / "held.pdf").string()));
    ASSERT_TRUE(eventually([&] { return app_->log().find("held flush: " + held.string()) != std::string::npos; },
                           left()))
        << "the first save never reached its flush\n" << appReport();
    server_.addPage("/second", "second");
    panel = awaitPanel(main);
    ASSERT_FALSE(panel.empty()) << "no save panel for the second save\n" << appReport();
    ASSERT_TRUE(answerWindow(panel, {"ctrl+a"}, (elsewhere / "elsewhere.pdf").string()));

    // Answered while the first is still held: nothing has released it yet.
    const Json second = awaitReport();
    ASSERT_EQ(second["signIn"]["authenticated"], true) << second.dump();
    EXPECT_EQ(second["second"], (Json{{"ok", Json{{"saved", true}}}})) << second.dump() << "\n" << app_->log();
    EXPECT_EQ(readFile(elsewhere / "elsewhere.pdf").substr(0, 5), "%PDF-");
    EXPECT_FALSE(fs::exists(held / "held.pdf")) << "the first save is still held at its flush";

    const int writer = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << "the held flush does not wait on the release";
    EXPECT_EQ(::write(writer, "r", 1), 1);
    ::close(writer);
    const Json first = awaitReport();
    EXPECT_EQ(first["first"], (Json{{"ok", Json{{"saved", true}}}})) << first.dump() << "\n" << app_->log();
    EXPECT_EQ(readFile(held / "held.pdf").substr(0, 5), "%PDF-");
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
