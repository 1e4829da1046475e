// The bridge transport under the echo shell: a page's calls reach the native
// side with the frame that made them, and the answers reach the page. The
// echo shell answers every call with the sender it saw, so these tests see
// the platform layer's frame reporting without the agent host's own checks
// (those are in PageBridgeEndToEndTest.cpp).
#include "E2EFixture.h"

namespace velmora::e2e {
namespace {

// Runs the echo shell in place of the application, so that what a page sends can be compared with
// the sender the native side saw. Each test gives its page files to runPage and gets back the JSON
// the page passes to report() as the last step of its script. The page therefore has to await or
// look up every reply before that, since the C++ side only inspects the finished report. Expected
// URLs are built from bundle() and server_.origin(), as both differ from run to run.
class BridgeEndToEnd : public AppTest {
protected:
    // executable_ belongs to the base class, so it is assigned in the body. This runs before the
    // test body, and so before runPage is called.
    BridgeEndToEnd() { executable_ = kEchoShell; }
};

// The placeholder turns an absent string into an ordinary mismatch that shows up in the failure
// text, instead of an access to an empty optional.
std::string str(const Json& value, const char* key) { return json::string(value, key).value_or("<missing>"); }

// The "result" of a reply the page kept; an empty object when it has none.
Json result(const Json& report, const char* key) {
    // Both steps may find nothing: the page may have stored no reply under `key`, or the reply may
    // have no "result" object. Either way the pointer is null and the next step is skipped.
    const auto* reply = json::object(report, key);
    const auto* member = reply ? json::object(*reply, "result") : nullptr;
    // Returns a copy. The empty object lets callers go on to value() with a default; they pass a
    // default that differs from the expected value, so a missing reply fails the check rather than
    // passing by accident.
    return member ? *member : Json::object();
}

TEST_F(BridgeEndToEnd, AnswersCallsFromEveryFrameWithTheirSender) {
    // The page is registered before runPage, because the test page loads it in a frame as soon as
    // its script gets there.
    server_.addPage("/frame", postingPage("http-frame"));
    // The script sends once untouched, then replaces JSON.stringify and window.origin and sends
    // again, then tries to overwrite the bridge objects, and only then adds three frames (file,
    // srcdoc, http). The frames come last, so they are created with those attempts already made.
    // In the srcdoc text the closing tag is written with a backslash: the raw string keeps it,
    // JavaScript drops it, and the HTML parser does not end the outer script early.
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
    // The path ends in a slash, so file names can be appended to it directly.
    const std::string web = "file://" + (bundle() / "Resources/web/").string();

    const Json main = result(report, "main");
    EXPECT_EQ(str(main, "echo"), "hello");
    EXPECT_EQ(main.value("mainFrame", false), true);
    EXPECT_EQ(str(main, "url"), web + "index.html");
    EXPECT_EQ(main.value("origin", Json::object()).value("protocol", ""), "file");

    const Json overridden = result(report, "afterOverrides");
    // This post named no method and is answered with "echo". Had the page's own JSON.stringify
    // built the message, id and method would both be "forged".
    EXPECT_EQ(str(overridden, "echo"), "echo");
    // pushState really changes the document's URL, so the query must appear here, while the
    // redefined window.origin must leave the protocol below at "file".
    EXPECT_EQ(str(overridden, "url"), web + "index.html?pushed");
    EXPECT_EQ(overridden.value("origin", Json::object()).value("protocol", ""), "file");

    const Json shape = report.value("shape", Json::object());
    // The defaults are the opposite of what is expected, so a field the page did not report counts
    // as a failure.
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
    // The server takes a free port, so the number is compared with the one it got and not with a
    // constant.
    EXPECT_EQ(origin.value("port", 0), server_.port());

    quitApp();
}

// Keeps a postMessage function from a frame's document, then makes that document go away in two
// ways: by navigating the frame and by removing it. The call made while the document is still
// current shows that the kept function works at all. The two later calls must have no reply once
// "last" has been answered.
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
    // The main page's script makes the call, yet the sender must be the frame whose window the
    // function was taken from.
    EXPECT_EQ(whileCurrent.value("mainFrame", true), false) << "attributed to the frame that owns the function";
    EXPECT_EQ(str(whileCurrent, "url"), "about:srcdoc");
    // Without an answer to "last", the missing replies below would prove nothing, as they might
    // only be late.
    EXPECT_FALSE(report.value("last", Json()).is_null());
    // The page writes null for a reply that never came. The default is an object, so a report
    // without the key fails too.
    EXPECT_TRUE(report.value("afterNavigation", Json::object()).is_null()) << report.dump();
    EXPECT_TRUE(report.value("afterRemoval", Json::object()).is_null()) << report.dump();
    quitApp();
}

// A frame page that reports itself again and again while its URL changes
// without a new document (a fragment, pushState, replaceState): before each
// message it tells the main page what it sees itself (its own location and
// origin), which is what the sender must be reported as. Named by its
// window's name.
constexpr char kSelfReportingSteps[] = R"JS(
const step = (name) => {
  const id = window.name + ':' + name;
  parent.postMessage({ id, expected: { url: location.href, origin: self.origin } }, '*');
  window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage({ id, method: 'echo', args: [] });
};
step('first');
step('again');
location.hash = 'fragment';
step('fragment');
try { history.pushState(null, '', '?pushed'); } catch (e) {}
step('pushed');
try { history.replaceState(null, '', '?replaced#r'); } catch (e) {}
step('replaced');
)JS";

// The origin a sender is reported with, from the serialised origin its page
// sees ("null" for opaque ones, which are "file" only for file documents).
Json reportedOrigin(const std::string& serialised, const std::string& url) {
    // For an opaque origin only the URL can tell the cases apart: a file: URL gives protocol
    // "file", while "about:srcdoc" gives an empty protocol. Host and port are empty and 0 in both.
    if (serialised == "null") {
        return {{"protocol", url.rfind("file:", 0) == 0 ? "file" : ""}, {"host", ""}, {"port", 0}};
    }
    const auto scheme = serialised.find("://");
    const std::string rest = scheme == std::string::npos ? "" : serialised.substr(scheme + 3);
    const auto colon = rest.rfind(':');
    // A colon inside the brackets of an IPv6 host is not a port separator. In "[::1]" a bracket
    // follows the last colon, so there is no port; in "[::1]:80" none follows it, so the port is
    // 80.
    const bool hasPort = colon != std::string::npos && rest.find(']', colon) == std::string::npos;
    return {{"protocol", serialised.substr(0, scheme)},
            {"host", hasPort ? rest.substr(0, colon) : rest},
            {"port", hasPort ? std::stoi(rest.substr(colon + 1)) : 0}};
}

// Every message is reported with its frame's URL and origin as they are when
// it is sent, however often the same frame has sent before: after
// same-document navigations, in sandboxed frames (opaque origins), in
// about:blank and srcdoc documents, after document.open() and after a
// navigation that keeps the frame's window; and a frame that was removed
// after it had sent is not reported at all.
TEST_F(BridgeEndToEnd, ReportsEachMessagesSenderAsItIsWhenSent) {
    // One text serves two uses: as the page at /steps for the http frames, and as the STEPS
    // constant for the srcdoc frames. All four kinds of frame thus go through the same steps.
    const std::string stepsPage = "<!doctype html><meta charset=utf-8><script>" + std::string(kSelfReportingSteps) +
                                  "</script>";
    server_.addPage("/steps", stepsPage);
    // What a frame sees of itself reaches `expected` in two ways. The four named frames post it to
    // the main page, which cannot read into a frame of another origin; for the main window and the
    // frames it can read, send() takes it directly just before the call. The ids of the named
    // frames are the frame's name plus the step, such as "http:pushed".
    const Json report = runPage({{"index.html", page("const STEPS = " + scriptString(stepsPage) + ";" + R"JS(
const expected = new Map();
window.addEventListener('message', (event) => {
  if (event.data && event.data.id) expected.set(event.data.id, event.data.expected);
});
// A message from `w` (a frame of this page's origin) as `id`, with what the
// page itself sees of it.
const send = (id, w, through) => {
  expected.set(id, { url: w.location.href, origin: w.origin });
  (through || w.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage)({ id, method: 'echo', args: [] });
};
run(async () => {
  for (const [name, attributes] of [
    ['http', { src: ORIGIN + '/steps' }],
    ['sandboxed-http', { src: ORIGIN + '/steps', sandbox: 'allow-scripts' }],
    ['srcdoc', { srcdoc: STEPS }],
    ['sandboxed-srcdoc', { srcdoc: STEPS, sandbox: 'allow-scripts' }],
  ]) frame({ name, ...attributes });

  send('main:first', window);
  location.hash = 'main';
  send('main:fragment', window);
  history.pushState(null, '', '?main');
  send('main:pushed', window);

  const blank = frame({});
  send('blank:first', blank.contentWindow);
  send('blank:again', blank.contentWindow);
  const written = blank.contentDocument;
  written.open();
  written.write('<p>written</p>');
  written.close();
  send('blank:opened', blank.contentWindow);

  const moving = frame({});
  const kept = moving.contentWindow.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage;
  send('moving:blank', moving.contentWindow);
  moving.srcdoc = '<p>next</p>';
  await loaded(moving);
  send('moving:kept', moving.contentWindow, kept);
  send('moving:loaded', moving.contentWindow);

  const removed = frame({ srcdoc: '<p>removed</p>' });
  await loaded(removed);
  const orphan = removed.contentWindow.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage;
  send('removed:first', removed.contentWindow);
  removed.remove();
  try { orphan({ id: 'removed:after', method: 'echo', args: [] }); } catch (e) {}

  const out = { expected: {}, replies: {} };
  for (const name of ['http', 'sandboxed-http', 'srcdoc', 'sandboxed-srcdoc']) {
    for (const step of ['first', 'again', 'fragment', 'pushed', 'replaced']) {
      const id = name + ':' + step;
      out.replies[id] = await reply(id);
    }
  }
  // Replies come in order: once this one is here, the others would be too.
  post('last');
  await reply('last');
  for (const [id, seen] of expected) out.expected[id] = seen;
  for (const [id, answer] of replies) out.replies[id] = answer;
  out.expected['removed:after'] = null;
  await report(out);
});
)JS")}});

    const Json expected = report.value("expected", Json::object());
    const Json replies = report.value("replies", Json::object());
    struct Case {
        // The key under which the page filed both what was seen and what was answered.
        std::string id;
        bool mainFrame;
        // A call through a function whose document may be gone is either
        // dropped or reported as the frame is now.
        bool mayBeDropped = false;
        // Set when a reply would be an error, as for a call made after its frame was removed.
        bool dropped = false;
    };
    // Eleven cases are listed by hand and the loop below adds four times five, so 31 are checked.
    std::vector<Case> cases = {
        {"main:first", true},      {"main:fragment", true},      {"main:pushed", true},
        {"blank:first", false},    {"blank:again", false},       {"blank:opened", false},
        {"moving:blank", false},   {"moving:kept", false, true}, {"moving:loaded", false},
        {"removed:first", false},  {"removed:after", false, false, true},
    };
    // These names must stay equal to the frame names and step names in the page's script and in
    // kSelfReportingSteps. A step added there is checked only once it is listed here and in the
    // loop that awaits the replies.
    for (const char* name : {"http", "sandboxed-http", "srcdoc", "sandboxed-srcdoc"}) {
        for (const char* step : {"first", "again", "fragment", "pushed", "replaced"}) {
            cases.push_back({std::string(name) + ":" + step, false});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Json* answer = json::object(replies, c.id);
        const Json* result = answer ? json::object(*answer, "result") : nullptr;
        // A "moving:kept" call that did get a result falls through and is checked like the others,
        // against what the page saw when it sent it.
        if (c.dropped || (c.mayBeDropped && !result)) {
            EXPECT_EQ(result, nullptr) << "reported: " << (answer ? answer->dump() : "");
            continue;
        }
        const Json* seen = json::object(expected, c.id);
        // These two end the test on failure, because the lines after them dereference both
        // pointers.
        ASSERT_NE(seen, nullptr) << "the page saw nothing of it: " << report.dump();
        ASSERT_NE(result, nullptr) << "no reply";
        // The default is the negated expectation, so a missing field fails for main frame and
        // subframe alike.
        EXPECT_EQ(result->value("mainFrame", !c.mainFrame), c.mainFrame);
        EXPECT_EQ(str(*result, "url"), str(*seen, "url"));
        // Whole objects are compared, so protocol, host and port must all match.
        EXPECT_EQ(result->value("origin", Json::object()), reportedOrigin(str(*seen, "origin"), str(*seen, "url")))
            << "seen as " << str(*seen, "origin");
    }
    // What the frames saw themselves: the steps did change the URL.
    EXPECT_EQ(str(expected.value("http:pushed", Json::object()), "url"), server_.origin() + "/steps?pushed");
    // Shows that the sandbox really made the origin opaque; otherwise the sandboxed cases would
    // only repeat the plain ones.
    EXPECT_EQ(str(expected.value("sandboxed-http:first", Json::object()), "origin"), "null");
    quitApp();
}

// Loads two files from inside the web folder and three from outside it, each of which posts its
// own id when it runs. A refused load can only be seen by its silence, so the page first awaits
// the inside ones, then waits 300 ms more, then sends "last" and looks at which outside ids were
// answered.
TEST_F(BridgeEndToEnd, KeepsFileLoadsInsideTheGrantedFolder) {
    // Gives the bare script, for the .js files; the HTML files get theirs from postingPage.
    const auto posting = [](const std::string& id) {
        return "window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage({id:'" + id +
               "',method:'echo',args:[]});";
    };
    // The first map is relative to the web folder, the second to the bundle, so the outside files
    // really exist where "../" leads: "../outside.html" is Resources/outside.html. The folder web2
    // begins with the same letters as web, so comparing paths by plain text prefix would wrongly
    // let it in.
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

    // The inside files must have answered, which shows that frames and scripts load at all and
    // that silence from the others means something.
    EXPECT_FALSE(report.value("insideFrame", Json()).is_null());
    EXPECT_FALSE(report.value("insideScript", Json()).is_null());
    EXPECT_FALSE(report.value("last", Json()).is_null());
    // The list holds the outside ids that did get a reply, so it has to be empty; on failure it
    // names the files that were loaded.
    EXPECT_EQ(report.value("refused", Json::array()), Json::array()) << "loaded from outside the web folder";
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
