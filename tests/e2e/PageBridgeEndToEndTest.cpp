// The page bridge of the real application: the packaged page reaches the agent
// host through window.velmoraDesktopAgent and gets its answers; calls from
// frames other than the main frame get none.
#include <string>

#include "E2EFixture.h"

namespace velmora::e2e {
namespace {

using PageBridgeEndToEnd = AppTest;

// A frame page that posts straight to the native handler (frames get no
// bridge script) and tells the main page it did. The frames are a file in the
// web folder and a srcdoc document: both may load in the application (outside
// origins may not), so only the frame check can keep them out.
std::string framePage(const std::string& id) {
    // The id goes unescaped into single-quoted script strings, so it must hold no quote or
    // backslash. It names both the request and the frame's report, which lets the test match the
    // two. `posted` turns false when the handler is missing or the call throws; it tells that the
    // message was sent, not that it was answered.
    return "<!doctype html><meta charset=utf-8><script>"
           "let posted = true;"
           "try { window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage("
           "{ id: '" + id + "', method: 'runtimeStatus', args: [] }); } catch (e) { posted = false; }"
           "parent.postMessage({ frame: '" + id + "', posted, agent: typeof window.velmoraDesktopAgent }, '*');"
           "</script>";
}

TEST_F(PageBridgeEndToEnd, ThePackagedPageIsAnsweredAndFramesAreNot) {
    // The order inside the page matters. Map.prototype.get is wrapped before the first direct
    // post, so that reply cannot go unrecorded, and is put back only after the last call is
    // answered. The message listener is added before the frames exist, so neither post can be
    // missed. Posts are keyed by frame name, so the wait ends at two different frames, not at one
    // that posts twice. The frame text contains a closing script tag, which would end the main
    // page's own script if it stood there raw.
    const Json report = runPage({
        {"index.html", page("const FRAME_SRCDOC = " + scriptString(framePage("srcdoc-frame")) + ";" + R"JS(
const api = window.velmoraDesktopAgent;
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
run(async () => {
  const out = {};
  out.status = await pollStatus((status) => status.agentStatus === 'ready');
  out.capabilities = await api.capabilities();

  // The bridge script hands the id of every reply it receives to its pending
  // map; the page sees those ids there without touching the bridge's globals.
  const received = [];
  const mapGet = Map.prototype.get;
  Map.prototype.get = function (key) {
    if (typeof key === 'string') received.push(key);
    return mapGet.call(this, key);
  };

  // The same message as the frames send, from the main frame: answered.
  bridge().postMessage({ id: 'main-direct', method: 'runtimeStatus', args: [] });

  const frames = new Map();
  const allPosted = new Promise((resolve) => window.addEventListener('message', (event) => {
    if (event.data && typeof event.data.frame === 'string') frames.set(event.data.frame, event.data);
    if (frames.size === 2) resolve();
  }));
  frame({ src: 'frame.html' });
  frame({ srcdoc: FRAME_SRCDOC });
  progress({ waitingFor: 'both frames to post' });
  await allPosted;
  out.frames = Object.fromEntries(frames);

  // Nothing to wait for but time: a reply to a frame would come before the
  // reply to this later call, as replies come in order.
  await delay(300);
  out.after = await api.runtimeStatus();
  Map.prototype.get = mapGet;
  out.received = received;
  await report(out);
});
)JS")},
        {"frame.html", framePage("file-frame")},
    });

    const Json status = report.value("status", Json::object());
    const auto agentStatus = json::string(status, "agentStatus");
    // The optional is dereferenced on the next line, so an absent status has to stop the test
    // here.
    ASSERT_TRUE(agentStatus) << report.dump();
    EXPECT_EQ(*agentStatus, "ready") << report.dump() << "\n" << app_->log();
    EXPECT_EQ(status.value("runtimeKind", ""), "desktop-private-sidecar");
    EXPECT_EQ(status.value("transportKind", ""), "unix-domain-socket");
    EXPECT_GT(status.value("generation", std::int64_t{0}), 0);

    const Json capabilities = report.value("capabilities", Json::object());
    EXPECT_EQ(capabilities.value("surface", ""), "desktop") << report.dump();
    EXPECT_EQ(capabilities.value("mode", ""), "chat");
    EXPECT_TRUE(capabilities.value("tools", Json()).is_array());
    // The defaults differ (-1 and 0), so a generation missing from both sides does not compare
    // equal.
    EXPECT_EQ(capabilities.value("generation", std::int64_t{-1}), status.value("generation", std::int64_t{0}));

    const Json frames = report.value("frames", Json::object());
    for (const char* id : {"file-frame", "srcdoc-frame"}) {
        SCOPED_TRACE(id);
        const Json sent = frames.value(id, Json::object());
        // Without this, a frame that sent nothing would pass the unanswered check further down; a
        // frame missing from the report reads as false and fails.
        EXPECT_EQ(sent.value("posted", false), true) << "the frame could not post: " << report.dump();
        // typeof gives the text "undefined" for a missing global, while the default here is empty,
        // so a missing report fails too.
        EXPECT_EQ(sent.value("agent", ""), "undefined") << "the bridge script is for the main frame only";
    }

    const Json received = report.value("received", Json::array());
    // The wrapper records string keys whichever Map is looked up, so the list can hold other keys
    // too; only an exact match counts.
    const auto answered = [&](const std::string& id) {
        for (const Json& each : received) {
            if (each == id) return true;
        }
        return false;
    };
    // The control: it shows that the recorder sees replies to direct posts. If it failed, the
    // absence of the frame ids below would prove nothing.
    EXPECT_TRUE(answered("main-direct")) << "the main frame's direct call got no reply: " << received.dump();
    for (const char* id : {"file-frame", "srcdoc-frame"}) {
        EXPECT_FALSE(answered(id)) << id << " was answered";
    }
    EXPECT_TRUE(json::string(report.value("after", Json::object()), "agentStatus")) << report.dump();
    quitApp();
}

// The page's theme reaches the window, and through it the colour scheme the
// page sees.
TEST_F(PageBridgeEndToEnd, ThePresentationThemeSetsTheColourScheme) {
    // Dark comes first because the page is expected to start light, so both waits need a real
    // change.
    const Json report = runPage({{"index.html", page(R"JS(
const api = window.velmoraDesktopAgent;
const dark = window.matchMedia('(prefers-color-scheme: dark)');
const settled = (want) => new Promise((resolve) => {
  if (dark.matches === want) return resolve(true);
  // No deadline of its own: the test's bound on the report is the hang guard.
  progress({ waitingFor: 'prefers-color-scheme: dark to be ' + want });
  dark.addEventListener('change', () => { if (dark.matches === want) resolve(true); });
});
run(async () => {
  const out = { before: dark.matches };
  out.darkReply = await api.setPresentationTheme('dark');
  out.dark = await settled(true);
  out.lightReply = await api.setPresentationTheme('light');
  out.light = await settled(false);
  await report(out);
});
)JS")}});
    EXPECT_EQ(report.value("before", true), false) << report.dump();
    EXPECT_EQ(report.value("darkReply", Json()), (Json{{"theme", "dark"}})) << report.dump();
    EXPECT_EQ(report.value("dark", false), true) << report.dump();
    EXPECT_EQ(report.value("lightReply", Json()), (Json{{"theme", "light"}})) << report.dump();
    // True means that the wait for light ended, not that the dark query matches.
    EXPECT_EQ(report.value("light", false), true) << report.dump();
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
