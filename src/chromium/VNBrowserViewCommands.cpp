// The page commands of a view: zoom, find and print, and the view's own page
// scripts (an isolated world of the page).
#include <algorithm>

#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "base/StoreFile.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"

namespace velmora::chromium {
namespace {

// Carries out page commands through DevTools and reports zoom and find results in state_. Scripts
// go through evaluateInHelperWorld(), which keeps one isolated world for the current document in
// helperWorld_ and compares documentSerial_, so a script meant for an earlier document is not run
// in a later one. Printing goes from the page through a save panel to a write in the background.
// Zoom, find and print do nothing before the view is resumed or once it is closing.
constexpr std::size_t kMaxFindUnits = 512;
constexpr double kPrintTimeoutSeconds = 60.0;

// The first `maxUnits` UTF-16 code units of UTF-8 text, never splitting a
// character.
std::string firstUtf16Units(const std::string& text, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length in bytes, and a four-byte character costs two units, the
        // surrogate pair of UTF-16. For "a" followed by an emoji and a limit of 2, "a" uses 1, the
        // emoji would make 3, and only "a" is kept.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t needed = length == 4 ? 2 : 1;
        if (units + needed > maxUnits) break;
        units += needed;
        i += length;
    }
    return text.substr(0, std::min(i, text.size()));
}

// Runs in an isolated world of the page: counts the matches of the text and
// selects the next one. The world keeps the search between calls.
constexpr char kFindScript[] = R"js((function (text, forward, next) {
  const state = window.__velmoraFind || (window.__velmoraFind = { text: '', active: 0 });
  const body = document.body ? String(document.body.innerText || '') : '';
  const hay = body.toLowerCase();
  const needle = String(text).toLowerCase();
  let count = 0;
  if (needle) {
    for (let i = hay.indexOf(needle); i !== -1 && count < 100000; i = hay.indexOf(needle, i + needle.length)) count++;
  }
  if (!next || state.text !== text) {
    state.text = text;
    state.active = 0;
    try { window.getSelection().removeAllRanges(); } catch (e) {}
  }
  if (count === 0) { state.active = 0; return { count: 0, active: 0 }; }
  let found = false;
  try { found = window.find(text, false, !forward, true, false, true, false); } catch (e) {}
  if (!found) { state.active = 0; return { count: count, active: 0 }; }
  if (forward) state.active = state.active >= count ? 1 : state.active + 1;
  else state.active = state.active <= 1 ? count : state.active - 1;
  return { count: count, active: state.active };
}))js";

// Returns an empty object because evaluateInHelperWorld() takes a missing value for a failure and
// would then drop the world.
constexpr char kStopFindScript[] =
    "(function () { try { window.getSelection().removeAllRanges(); } catch (e) {} delete window.__velmoraFind; "
    "return {}; })()";

// Tells the user that the page's PDF could not be made or saved.
void printFailed(platform::PromptPresenter* prompts) {
    if (!prompts) return;
    platform::PromptContent content;
    content.messageText = "无法保存 PDF / The PDF could not be saved";
    content.informativeText = "页面未能保存为 PDF，请重试或选择其他位置。 / The page could not be saved as a PDF. "
                              "Try again or choose another place.";
    content.buttons = {platform::PromptButton{"好 / OK", true, false}};
    prompts->beginSheet(content, nullptr);
}

// Separators are replaced so that the title stays a single file name: "News: a/b" gives "News-
// a-b.pdf", and an empty title gives "page.pdf".
std::string pdfName(const std::string& title) {
    std::string name = firstUtf16Units(title, 80);
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == ':') c = '-';
    }
    if (name.empty()) name = "page";
    return name + ".pdf";
}

}  // namespace

void VNBrowserView::setZoomPercent(long percent) {
    if (closing_ || !resumed_) return;
    // A request for 500 becomes 200 and one for 10 becomes 50; the state reports the clamped
    // value.
    zoomPercent_ = std::clamp<long>(percent, 50, 200);
    applyMetrics();
    state_["zoom"] = zoomPercent_;
    reportState();
}

// Hands done the script's value, or nothing on failure. It reuses helperWorld_ when that is set
// and makes a world first when it is 0. If the view is not ready, done runs before this method
// returns.
void VNBrowserView::evaluateInHelperWorld(const std::string& expression, std::function<void(std::optional<Json>)> done) {
    auto runtime = runtime_.lock();
    if (!runtime || !resumed_ || closing_) {
        done(std::nullopt);
        return;
    }
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    const std::uint64_t document = documentSerial_;
    auto evaluate = [weak, expression, done, document](int contextId) {
        auto self = weak.lock();
        auto runtime = self ? self->runtime_.lock() : nullptr;
        // The serial is compared again because making the world takes a round trip, during which
        // the document may change. Testing runtime first also guards self, since runtime is null
        // whenever self is.
        if (!runtime || document != self->documentSerial_ || contextId == 0) {
            done(std::nullopt);
            return;
        }
        runtime->call("Runtime.evaluate",
                      Json{{"expression", expression}, {"contextId", contextId}, {"returnByValue", true},
                           {"awaitPromise", false}},
                      self->sessionId_,
                      [weak, done, contextId](VNDevToolsClient::Reply reply) {
                          auto self = weak.lock();
                          const Json* result = reply.ok() ? json::object(reply.result, "result") : nullptr;
                          const Json* value = result ? json::member(*result, "value") : nullptr;
                          if (!value || json::member(reply.result, "exceptionDetails")) {
                              // The failure may mean that the world is gone, so its id is
                              // forgotten and the next call makes another, unless a different id
                              // has been stored meanwhile.
                              if (self && self->helperWorld_ == contextId) self->helperWorld_ = 0;
                              done(std::nullopt);
                              return;
                          }
                          done(*value);
                      },
                      VNDevToolsClient::Options{15.0, kMaxAgentReplyBytes});
    };
    if (helperWorld_ != 0) {
        evaluate(helperWorld_);
        return;
    }
    runtime->call("Page.createIsolatedWorld",
                  Json{{"frameId", targetId_}, {"worldName", VNBrowserView::kHelperWorld}, {"grantUniveralAccess", false}},
                  sessionId_, [weak, evaluate, document](VNDevToolsClient::Reply reply) {
                      auto self = weak.lock();
                      const int contextId =
                          reply.ok() ? static_cast<int>(json::integer(reply.result, "executionContextId").value_or(0))
                                     : 0;
                      // An id made for an earlier document is not stored for the new one. evaluate
                      // still runs, even with 0, so that done gets its answer.
                      if (self && document == self->documentSerial_ && contextId != 0) self->helperWorld_ = contextId;
                      evaluate(contextId);
                  });
}

// The script keeps the position in the helper world and wraps it: with three matches, going
// forward from 3 gives 1 and going back from 1 gives 3. If that world is lost, the position starts
// over.
void VNBrowserView::findText(const std::string& text, bool forward, bool next) {
    if (closing_ || !resumed_) return;
    const std::string needle = firstUtf16Units(text, kMaxFindUnits);
    // Writing the arguments as JSON escapes quotes and line breaks, so the search text stays a
    // string literal: a first search for cat gives ["cat",true,false].
    auto arguments = json::write(Json::array({needle, forward, next}));
    if (!arguments) return;
    // The arguments array is spread into the call.
    const std::string expression =
        std::string("(") + kFindScript + ").apply(null, " + *arguments + ")";
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    evaluateInHelperWorld(expression, [weak](std::optional<Json> result) {
        auto self = weak.lock();
        if (!self || self->closing_ || !result) return;
        const auto count = json::integer(*result, "count").value_or(0);
        const auto active = json::integer(*result, "active").value_or(0);
        self->state_["findCount"] = std::max<std::int64_t>(count, 0);
        self->state_["findActive"] = std::max<std::int64_t>(active, 0);
        self->reportState();
    });
}

// The counts go to 0 at once without waiting for the script, whose answer is ignored.
void VNBrowserView::stopFinding() {
    if (closing_) return;
    if (resumed_) evaluateInHelperWorld(kStopFindScript, [](std::optional<Json>) {});
    state_["findCount"] = 0;
    state_["findActive"] = 0;
    reportState();
}

void VNBrowserView::printPage() {
    auto runtime = runtime_.lock();
    // Without file panels there is nowhere to save, so the page is not printed at all.
    if (!runtime || closing_ || !resumed_ || !runtime->environment().filePanels) return;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    runtime->call("Page.printToPDF", Json{{"printBackground", true}}, sessionId_,
                  [weak](VNDevToolsClient::Reply reply) {
                      auto self = weak.lock();
                      // Printing may take up to 60 seconds, so the view, the runtime and the
                      // panels are looked up again.
                      auto runtime = self ? self->runtime_.lock() : nullptr;
                      if (!runtime || self->closing_) return;
                      auto pdf = reply.ok() ? crypto::base64Decode(json::string(reply.result, "data").value_or(""))
                                            : std::nullopt;
                      auto* panels = runtime->environment().filePanels;
                      if (!panels) return;
                      if (!pdf || pdf->empty()) return printFailed(runtime->environment().prompts);
                      platform::SavePanelOptions options;
                      options.proposedName = pdfName(json::string(self->state_, "title").value_or(""));
                      options.filters = {{"PDF", {"*.pdf", "*.PDF"}}};
                      // From here on only the runtime matters, so a save can finish after the view
                      // is gone and still report a failure.
                      std::weak_ptr<VNBrowserRuntime> weakRuntime = runtime;
                      // Shared so that the callbacks pass the PDF along without copying its bytes.
                      auto bytes = std::make_shared<std::string>(std::move(*pdf));
                      panels->runSavePanel(options, [weakRuntime, bytes](std::optional<std::filesystem::path> path) {
                          if (!path) return;
                          // Written off the main thread, like every document the
                          // user saves.
                          dispatch::global(dispatch::QoS::UserInitiated).async([weakRuntime, bytes, path = *path] {
                              if (files::writeUserDocument(path, *bytes)) return;
                              dispatch::main().async([weakRuntime] {
                                  if (auto runtime = weakRuntime.lock()) printFailed(runtime->environment().prompts);
                              });
                          });
                      });
                  },
                  VNDevToolsClient::Options{kPrintTimeoutSeconds, 0});
}

}  // namespace velmora::chromium
