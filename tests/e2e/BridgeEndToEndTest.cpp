// The bridge transport under the echo shell: a page's calls reach the native
// side with the frame that made them, and the answers reach the page. The
// echo shell answers every call with the sender it saw, so these tests see
// the platform layer's frame reporting without the agent host's own checks
// (those are in PageBridgeEndToEndTest.cpp).
#include "E2EFixture.h"

namespace velmora::e2e {
namespace {

class BridgeEndToEnd : public AppTest {
protected:
    BridgeEndToEnd() { executable_ = kEchoShell; }
};

std::string str(const Json& value, const char* key) { return json::string(value, key).value_or("<missing>"); }

// The "result" of a reply the page kept; an empty object when it has none.
Json result(const Json& report, const char* key) {
    const auto* reply = json::object(report, key);
    const auto* member = reply ? json::object(*reply, "result") : nullptr;
    return member ? *member : Json::object();
}

TEST_F(BridgeEndToEnd, AnswersCallsFromEveryFrameWithTheirSender) {
    server_.addPage("/frame", postingPage("http-frame"));
    const Json report = runPage({
        {"index.html", page(R"JS(
run(async () => {
  const out = {};
  post('main', 'hello');
  out.main = await reply('main');

  // What the page does to its own globals does not change what is reported.
  JSON.stringify = () => '{"id":"forged","method":"forged"}';
  Object.defineProperty(window, 'origin', { value: 'https://forged.example' });
  history.pushState(null, '', '?pushed');
  post('after-overrides');
  out.afterOverrides = await reply('after-overrides');

  const descriptor = Object.getOwnPropertyDescriptor(window, 'webkit');
  try { window.webkit = null; } catch (e) {}
  try { bridge().postMessage = null; } catch (e) {}
  out.shape = {
    configurable: descriptor.configurable,
    writable: descriptor.writable,
    postIsFunction: typeof bridge().postMessage === 'function',
    handlersFrozen: Object.isFrozen(window.webkit.messageHandlers),
  };
  const cyclic = {};
  cyclic.self = cyclic;
  try { bridge().postMessage(cyclic); out.cyclicThrew = false; } catch (e) { out.cyclicThrew = true; }

  frame({ src: 'frame.html' });
  frame({ srcdoc: '<script>window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage({id:"srcdoc-frame",method:"frame",args:[]})<\/script>' });
  frame({ src: ORIGIN + '/frame' });
  out.fileFrame = await reply('file-frame');
  out.srcdocFrame = await reply('srcdoc-frame');
  out.httpFrame = await reply('http-frame');
  await report(out);
});
)JS")},
        {"frame.html", postingPage("file-frame")},
    });
    const std::string web = "file://" + (bundle() / "Resources/web/").string();

    const Json main = result(report, "main");
    EXPECT_EQ(str(main, "echo"), "hello");
    EXPECT_EQ(main.value("mainFrame", false), true);
    EXPECT_EQ(str(main, "url"), web + "index.html");
    EXPECT_EQ(main.value("origin", Json::object()).value("protocol", ""), "file");

    const Json overridden = result(report, "afterOverrides");
    EXPECT_EQ(str(overridden, "echo"), "echo");
    EXPECT_EQ(str(overridden, "url"), web + "index.html?pushed");
    EXPECT_EQ(overridden.value("origin", Json::object()).value("protocol", ""), "file");

    const Json shape = report.value("shape", Json::object());
    EXPECT_EQ(shape.value("configurable", true), false);
    EXPECT_EQ(shape.value("writable", true), false);
    EXPECT_EQ(shape.value("postIsFunction", false), true);
    EXPECT_EQ(shape.value("handlersFrozen", false), true);
    EXPECT_EQ(report.value("cyclicThrew", false), true);

    const Json fileFrame = result(report, "fileFrame");
    EXPECT_EQ(fileFrame.value("mainFrame", true), false);
    EXPECT_EQ(str(fileFrame, "url"), web + "frame.html");

    const Json srcdocFrame = result(report, "srcdocFrame");
    EXPECT_EQ(srcdocFrame.value("mainFrame", true), false);
    EXPECT_EQ(str(srcdocFrame, "url"), "about:srcdoc");

    const Json httpFrame = result(report, "httpFrame");
    EXPECT_EQ(httpFrame.value("mainFrame", true), false);
    EXPECT_EQ(str(httpFrame, "url"), server_.origin() + "/frame");
    const Json origin = httpFrame.value("origin", Json::object());
    EXPECT_EQ(origin.value("protocol", ""), "http");
    EXPECT_EQ(origin.value("host", ""), "127.0.0.1");
    EXPECT_EQ(origin.value("port", 0), server_.port());

    quitApp();
}

TEST_F(BridgeEndToEnd, DropsCallsThroughFunctionsOfDocumentsThatAreGone) {
    server_.addPage("/elsewhere", "<!doctype html><p>elsewhere</p>");
    const Json report = runPage({{"index.html", page(R"JS(
run(async () => {
  const out = {};
  const navigated = frame({ srcdoc: '<p>first</p>' });
  await loaded(navigated);
  const kept = navigated.contentWindow.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage;
  kept({ id: 'while-current', method: 'echo', args: [] });
  out.whileCurrent = await reply('while-current');
  navigated.contentWindow.location.href = ORIGIN + '/elsewhere';
  await loaded(navigated);
  kept({ id: 'after-navigation', method: 'echo', args: [] });

  const removed = frame({ srcdoc: '<p>second</p>' });
  await loaded(removed);
  const orphan = removed.contentWindow.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage;
  removed.remove();
  try { orphan({ id: 'after-removal', method: 'echo', args: [] }); } catch (e) {}

  // Replies come in order: once this one is here, the others would be too.
  post('last');
  out.last = await reply('last');
  out.afterNavigation = replies.get('after-navigation') || null;
  out.afterRemoval = replies.get('after-removal') || null;
  await report(out);
});
)JS")}});

    const Json whileCurrent = result(report, "whileCurrent");
    EXPECT_EQ(whileCurrent.value("mainFrame", true), false) << "attributed to the frame that owns the function";
    EXPECT_EQ(str(whileCurrent, "url"), "about:srcdoc");
    EXPECT_FALSE(report.value("last", Json()).is_null());
    EXPECT_TRUE(report.value("afterNavigation", Json::object()).is_null()) << report.dump();
    EXPECT_TRUE(report.value("afterRemoval", Json::object()).is_null()) << report.dump();
    quitApp();
}

TEST_F(BridgeEndToEnd, KeepsFileLoadsInsideTheGrantedFolder) {
    const auto posting = [](const std::string& id) {
        return "window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage({id:'" + id +
               "',method:'echo',args:[]});";
    };
    const Json report = runPage(
        {
            {"index.html", page(R"JS(
run(async () => {
  const out = {};
  for (const src of ['sub/inside.html', '../outside.html', '../web2/sibling.html']) frame({ src });
  for (const src of ['inside.js', '../outside.js']) {
    const script = document.createElement('script');
    script.src = src;
    document.body.append(script);
  }
  out.insideFrame = await reply('inside-frame');
  out.insideScript = await reply('inside-script');
  await new Promise((resolve) => setTimeout(resolve, 300));
  post('last');
  out.last = await reply('last');
  out.refused = ['outside-frame', 'sibling-frame', 'outside-script'].filter((id) => replies.has(id));
  await report(out);
});
)JS")},
            {"sub/inside.html", postingPage("inside-frame")},
            {"inside.js", posting("inside-script")},
        },
        {
            {"Resources/outside.html", postingPage("outside-frame")},
            {"Resources/web2/sibling.html", postingPage("sibling-frame")},
            {"Resources/outside.js", posting("outside-script")},
        });

    EXPECT_FALSE(report.value("insideFrame", Json()).is_null());
    EXPECT_FALSE(report.value("insideScript", Json()).is_null());
    EXPECT_FALSE(report.value("last", Json()).is_null());
    EXPECT_EQ(report.value("refused", Json::array()), Json::array()) << "loaded from outside the web folder";
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
