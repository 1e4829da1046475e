// The page policy on the real Chromium: what a page, its frames and its
// popups can reach, with the server recording what got through.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ChromiumTestSupport.h"
#include "base/Url.h"
#include "support/ContextProbeSite.h"
#include "support/HttpsFixtureServer.h"

namespace velmora::testing {
namespace {

constexpr char kRefusedMessage[] = "Only HTTP and HTTPS pages are allowed";

class VNPagePolicyBrowserTest : public ChromiumTest {
protected:
    using VNBrowserView = chromium::VNBrowserView;

    // Waits for the view to report -300 and checks the address stayed.
    void expectRefused(StateLog& log, const std::string& address, const char* label) {
        ASSERT_TRUE(eventually([&] { return log.errorCode() == -300; }))
            << label << ": " << json::write(log.state()).value_or("");
        EXPECT_EQ(json::string(*json::object(log.state(), "error"), "message"), kRefusedMessage) << label;
        EXPECT_EQ(log.url(), address) << label << ": the address stays";
    }

    std::vector<std::string> marks(VNBrowserView& view, const char* list) {
        std::vector<std::string> out;
        auto value = evaluate(view, std::string("JSON.stringify(window.") + list + " || [])");
        if (!value || !value->is_string()) return out;
        auto parsed = json::parse(value->get<std::string>());
        if (parsed && parsed->is_array()) {
            for (const auto& item : *parsed) out.push_back(item.get<std::string>());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(VNPagePolicyBrowserTest, PagesFramesRedirectsAndPopups) {
    RecordingServer& server = this->server();
    const std::string port = std::to_string(server.port());
    server.page("/frames",
                "<iframe id=s srcdoc=\"<b id=inner>from srcdoc</b>\"></iframe>"
                "<iframe id=x src=\"http://localhost:" + port + "/cross\"></iframe>"
                "<a id=blank href=\"about:blank#x\">x</a><a id=custom href=\"custom:thing\">c</a>");
    server.page("/cross", "<img src=\"http://user:pw@127.0.0.1:" + port + "/creds.png\"><img src=\"custom:thing\">"
                "<img src=\"http://127.0.0.1:" + port + "/ok.png\">");
    server.on("/ok.png", [](const RecordingServer::Request&) { return RecordingServer::Reply{200, "image/png", "x", {}, 0}; });
    server.on("/redirect", [](const RecordingServer::Request&) {
        return RecordingServer::Reply{302, "text/html", "", {{"Location", "custom:elsewhere"}}, 0};
    });
    server.page("/opener", "<a id=pop href=\"/popup-target\" target=_blank>p</a>"
                           "<button id=open onclick=\"window.open('/popup-window')\">w</button>");
    server.page("/popup-target", "<title>target</title>");
    server.page("/popup-window", "<title>window</title>");
    server.on("/file.bin", [](const RecordingServer::Request&) {
        return RecordingServer::Reply{200, "application/octet-stream", "payload",
                                      {{"Content-Disposition", "attachment; filename=\"velmora-test-file.bin\""}}, 0};
    });

    StateLog log;
    auto view = makeView("policy/default", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(server.url("/frames")).ok());
    waitLoaded(log, server.url("/frames"));

    // Permissions are at their defaults until a page asks; asking is
    // refused without a prompt, and the refusal stays; so is an ask to
    // capture the screen.
    ASSERT_TRUE(evaluate(*view, R"JS((async () => {
      const captured = navigator.mediaDevices.getDisplayMedia({ video: true }).then(() => 'captured', (e) => e.name);
      const state = async (name) => (await navigator.permissions.query({ name })).state;
      const seen = [await state('geolocation'), await state('notifications')];
      seen.push(await Notification.requestPermission());
      seen.push(await new Promise((r) => navigator.geolocation.getCurrentPosition(() => r('located'), (e) => r('refused ' + e.code))));
      seen.push(await state('geolocation'), await state('notifications'), await captured);
      document.title = 'permissions ' + seen.join(', ');
    })(), 1)JS", true));
    ASSERT_TRUE(eventually(
        [&] { return json::string(log.state(), "title").value_or("").rfind("permissions ", 0) == 0; }));
    EXPECT_EQ(json::string(log.state(), "title"), "permissions prompt, prompt, denied, refused 1, denied, denied, NotAllowedError");

    // A srcdoc frame loads.
    ASSERT_TRUE(eventually(
        [&] {
            auto text = evaluate(*view, "document.getElementById('s').contentDocument.body.innerText");
            return text && *text == "from srcdoc";
        }));
    // A frame of another site runs in a target of its own, under the same
    // policy: the address with a user name never reaches the server.
    ASSERT_TRUE(eventually([&] { return server.received("/ok.png"); }));
    settle(0.3);
    EXPECT_FALSE(server.received("/creds.png"));

    // about:blank with a fragment and a custom scheme never make a request.
    ASSERT_TRUE(evaluate(*view, "document.getElementById('blank').click(), 1", true));
    expectRefused(log, server.url("/frames"), "about:blank#x");
    waitLoaded(log, server.url("/frames"));
    settle(0.5);
    EXPECT_EQ(log.url(), server.url("/frames")) << "the refused page was undone";

    ASSERT_TRUE(view->navigate(server.url("/frames?again")).ok());
    waitLoaded(log, server.url("/frames?again"));
    ASSERT_TRUE(evaluate(*view, "document.getElementById('custom').click(), 1", true));
    expectRefused(log, server.url("/frames?again"), "custom scheme link");
    // The refused navigation ends only after it was reported; a new load
    // must not race it.
    settle(0.5);

    // A redirect to a custom scheme.
    ASSERT_TRUE(view->navigate(server.url("/redirect")).ok());
    expectRefused(log, server.url("/redirect"), "redirect");
    EXPECT_FALSE(log.loading());

    // Popups: to the handler, and never a request of their own.
    std::vector<std::string> offered;
    view->setOpenURLHandler([&](const std::string& address) { offered.push_back(address); });
    ASSERT_TRUE(view->navigate(server.url("/opener")).ok());
    waitLoaded(log, server.url("/opener"));
    ASSERT_TRUE(evaluate(*view, "document.getElementById('pop').click(), 1", true));
    ASSERT_TRUE(evaluate(*view, "document.getElementById('open').click(), 1", true));
    ASSERT_TRUE(eventually([&] { return offered.size() == 2; }));
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{server.url("/popup-target"), server.url("/popup-window")}));
    settle(0.5);
    EXPECT_FALSE(server.received("/popup-target"));
    EXPECT_FALSE(server.received("/popup-window"));
    EXPECT_EQ(log.url(), server.url("/opener"));
    // Without a handler the view itself goes there.
    view->setOpenURLHandler(nullptr);
    ASSERT_TRUE(evaluate(*view, "document.getElementById('pop').click(), 1", true));
    waitLoaded(log, server.url("/popup-target"));
    EXPECT_EQ(runtime().viewCount(), 1u);

    // A download saves nothing.
    ASSERT_TRUE(view->navigate(server.url("/file.bin")).ok());
    ASSERT_TRUE(eventually([&] { return server.received("/file.bin"); }));
    settle(1.0);
    const char* home = std::getenv("HOME");
    for (const auto& folder : {root_.path(), std::filesystem::path(home ? home : "/nonexistent") / "Downloads",
                               std::filesystem::current_path()}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            EXPECT_EQ(it->path().filename().string().find("velmora-test-file"), std::string::npos) << it->path();
        }
    }

    // Certificate errors are never overridden.
    HttpsFixtureServer https;
    https.server().Get("/secure", [](const httplib::Request&, httplib::Response& r) { r.set_content("s", "text/html"); });
    https.start();
    ASSERT_TRUE(view->navigate(https.origin() + "/secure").ok());
    ASSERT_TRUE(eventually([&] { return log.errorCode().has_value(); }));
    EXPECT_EQ(log.errorCode(), -202);
    EXPECT_EQ(log.url(), https.origin() + "/secure");
}

// A refused document never runs: not its title, not its requests, not an
// entry of the page's history. Navigations the page asks for itself are
// cancelled before they start; one that another site's frame sends the page
// on commits (Chromium tells of it no earlier) but is stopped before any of
// its content and taken back.
TEST_F(VNPagePolicyBrowserTest, RefusedDocumentsNeverRun) {
    RecordingServer& server = this->server();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    // A document that changes the title and calls home as soon as it runs.
    const std::string leaky = "<title>Refused</title><script>document.title = 'ran'; fetch('" + origin +
                              "/leak-script')</script><img src='" + origin + "/leak-image'>";
    // As a script's string literal ("</" would end the script element).
    std::string leakyText = json::write(Json(leaky)).value_or("");
    for (std::size_t at = leakyText.find("</"); at != std::string::npos; at = leakyText.find("</", at)) {
        leakyText.replace(at, 2, "<\\/");
    }
    server.page("/start",
                "<title>Start</title><a id=blank href='about:blank#x'>x</a>"
                "<iframe id=frame src='/same-frame'></iframe>"
                "<iframe id=cross style='position:absolute;left:0;top:300px;width:400px;height:200px;border:0' src='" +
                    server.otherSiteURL("/cross-frame") + "'></iframe>"
                "<script>window.leaky = " + leakyText + ";"
                "window.blobOf = (text) => URL.createObjectURL(new Blob([text], {type: 'text/html'}));"
                "addEventListener('message', (e) => { if (e.data === 'ready') window.crossReady = true; });</script>");
    server.page("/same-frame", "<p>frame</p>");
    // Another site's frame, whose button sends the whole page to a blob
    // document of that site.
    server.page("/cross-frame",
                "<button id=go style='width:100%;height:100%'>go</button><script>"
                "document.getElementById('go').onclick = () => { fetch('/clicked'); top.location.href = URL.createObjectURL("
                "new Blob([" + leakyText + "], {type: 'text/html'})); }; parent.postMessage('ready', '*');</script>");

    StateLog log;
    std::vector<std::string> titles;
    auto view = makeView("policy/refused", log);
    ASSERT_TRUE(view);
    view->setVisible(true);
    auto handler = log.handler();
    bool refusalReported = false;
    view->setStateHandler([&](const std::string& text) {
        handler(text);
        titles.push_back(json::string(log.state(), "title").value_or(""));
        if (log.errorCode() == -300) refusalReported = true;
    });

    enum class Seen {
        Refused,    // reported refused, never committed
        Nothing,    // Chromium refuses it itself, before anything is reported
        Frame,      // a sub-frame's: the frame stays, nothing is reported
        TakenBack,  // commits, is stopped before its content and taken back
    };
    const struct {
        const char* name;
        std::string script;  // run in the page with a user gesture; empty: the cross-site click
        Seen seen;
    } cases[] = {
        {"a blob document", "location.href = blobOf(leaky), 1", Seen::Refused},
        {"a data document", "location.href = 'data:text/html,' + encodeURIComponent(leaky), 1", Seen::Nothing},
        {"about:srcdoc", "location.href = 'about:srcdoc', 1", Seen::Refused},
        {"about:blank with a fragment", "document.getElementById('blank').click(), 1", Seen::Refused},
        {"a blob document in a frame of the page",
         "document.getElementById('frame').contentWindow.location.href = blobOf(leaky), 1", Seen::Frame},
        {"a blob document sent by another site's frame", "", Seen::TakenBack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string start = server.url("/start?") + std::to_string(&c - cases);
        ASSERT_TRUE(view->navigate(start).ok());
        waitLoaded(log, start);
        ASSERT_TRUE(dispatch::runMainUntil([&] { return json::string(log.state(), "title") == "Start"; }, 10.0));
        const auto historyBefore = evaluate(*view, "history.length");
        titles.clear();
        refusalReported = false;
        if (c.script.empty()) {
            ASSERT_TRUE(dispatch::runMainUntil([&] { return evaluate(*view, "window.crossReady === true") == Json(true); },
                                               10.0));
            // A frame of another site takes input once Chromium routes it
            // there, a moment after it runs: the user clicks again until
            // the button hears it.
            for (int attempt = 0; attempt < 30 && !server.received("/clicked"); ++attempt) {
                host_.last()->click(200, 400);
                dispatch::runMainUntil([&] { return server.received("/clicked"); }, 0.5);
            }
            ASSERT_TRUE(server.received("/clicked"));
        } else {
            ASSERT_TRUE(evaluate(*view, c.script, true));
        }
        switch (c.seen) {
            case Seen::Refused:
                expectRefused(log, start, c.name);
                break;
            case Seen::Nothing:
            case Seen::Frame:
                settle(1.0);
                EXPECT_EQ(log.errorCode(), std::nullopt);
                break;
            case Seen::TakenBack:
                ASSERT_TRUE(dispatch::runMainUntil([&] { return refusalReported; }, 10.0));
                ASSERT_TRUE(dispatch::runMainUntil(
                    [&] {
                        auto href = evaluate(*view, "location.href");
                        return href && *href == Json(start) && !log.loading();
                    },
                    10.0))
                    << json::write(log.state()).value_or("");
                break;
        }
        settle(0.5);
        EXPECT_EQ(log.url(), start);
        if (c.seen == Seen::Frame) {
            EXPECT_EQ(evaluate(*view, "document.getElementById('frame').contentWindow.location.pathname"),
                      Json("/same-frame"))
                << "the frame stays where it was";
        }
        if (c.seen != Seen::TakenBack) {
            EXPECT_EQ(evaluate(*view, "history.length"), historyBefore) << "nothing committed";
        }
        EXPECT_FALSE(server.received("/leak-script")) << "the refused document's script ran";
        EXPECT_FALSE(server.received("/leak-image")) << "the refused document loaded its content";
        for (const auto& title : titles) {
            EXPECT_TRUE(title == "Start") << "the state showed the title " << title;
        }
        EXPECT_EQ(json::string(log.state(), "title"), "Start");
    }
}

// No WebSocket connects, whoever opens it: the page, frames of its own site
// and of another, two deep, and every kind of worker started from any of
// them, a worker's own worker included. Plain requests still go out.
TEST_F(VNPagePolicyBrowserTest, WebSocketsNeverConnect) {
    expectNoContextConnectsASocket(ContextProbeSite(server().url(""), server().otherSiteURL("")), "policy/sockets");
}

TEST_F(VNPagePolicyBrowserTest, LocalFolderOfTheChosenFile) {
    TempDir site;
    const auto folder = site.path() / "site";
    site.write("site/index.html",
               "<script>window.loaded = []; window.failed = [];"
               "function mark(ok, name) { (ok ? loaded : failed).push(name); }</script>"
               "<link rel=stylesheet href=style.css onload=\"mark(1,'css')\" onerror=\"mark(0,'css')\">"
               "<script src=app.js onload=\"mark(1,'js')\" onerror=\"mark(0,'js')\"></script>"
               // A script element reports whether its file could be read at all,
               // whatever the file holds.
               "<script src=font.woff2 onload=\"mark(1,'font')\" onerror=\"mark(0,'font')\"></script>"
               "<img src=picture.svg onload=\"mark(1,'svg')\" onerror=\"mark(0,'svg')\">"
               "<script src=.hidden/secret.js onload=\"mark(1,'dot')\" onerror=\"mark(0,'dot')\"></script>"
               "<script src=paper.pdf onload=\"mark(1,'pdf')\" onerror=\"mark(0,'pdf')\"></script>"
               "<script src=link.js onload=\"mark(1,'link')\" onerror=\"mark(0,'link')\"></script>"
               "<a id=other href=other.html>other</a><a id=svg href=picture.svg>svg</a>");
    site.write("site/style.css", "body { background: rgb(1, 2, 3); }");
    site.write("site/app.js", "window.appRan = true;");
    site.write("site/font.woff2", "wOF2");
    site.write("site/picture.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    site.write("site/.hidden/secret.js", "window.secretRan = true;");
    site.write("site/paper.pdf", "%PDF-1.4");
    site.write("site/other.html", "<title>Other</title><a id=back href=index.html>back</a>");
    site.write("outside/stolen.js", "window.stolenRan = true;");
    std::filesystem::create_symlink(site.path() / "outside" / "stolen.js", folder / "link.js");
    const std::string entry = Url::fileUrl(std::filesystem::canonical(folder / "index.html"));

    StateLog log;
    auto view = makeView("local/default", log);
    ASSERT_TRUE(view);
    for (const char* bad : {"file:///nonexistent/page.html", "file://otherhost/tmp/x.html"}) {
        auto refused = view->openLocalHTML(bad);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, 9);
        EXPECT_EQ(refused.error().message, "Choose an existing local HTML file");
    }
    EXPECT_FALSE(view->openLocalHTML(Url::fileUrl(folder)).ok()) << "a folder";
    EXPECT_FALSE(view->openLocalHTML(Url::fileUrl(folder / "app.js")).ok()) << "not HTML";

    ASSERT_TRUE(view->openLocalHTML(entry).ok());
    waitLoaded(log, entry);
    ASSERT_TRUE(eventually([&] { return marks(*view, "loaded").size() + marks(*view, "failed").size() == 7; }));
    EXPECT_EQ(marks(*view, "loaded"), (std::vector<std::string>{"css", "font", "js", "svg"}));
    EXPECT_EQ(marks(*view, "failed"), (std::vector<std::string>{"dot", "link", "pdf"}));
    EXPECT_EQ(evaluate(*view, "window.appRan === true"), Json(true));
    EXPECT_EQ(evaluate(*view, "window.secretRan === undefined && window.stolenRan === undefined"), Json(true));

    // A local page moves to other HTML files of its folder, not to an SVG.
    ASSERT_TRUE(evaluate(*view, "document.getElementById('svg').click(), 1", true));
    expectRefused(log, entry, "svg as a page");
    ASSERT_TRUE(evaluate(*view, "document.getElementById('other').click(), 1", true));
    waitLoaded(log, Url::fileUrl(std::filesystem::canonical(folder)) + "/other.html");

    // From an HTTP page the local file cannot be entered again.
    RecordingServer& server = this->server();
    server.page("/away", "<a id=home>home</a>");
    ASSERT_TRUE(view->navigate(server.url("/away")).ok());
    waitLoaded(log, server.url("/away"));
    EXPECT_TRUE(view->localAccess().entry.empty());
    ASSERT_TRUE(evaluate(*view, "location.href = " + json::write(Json(entry)).value_or("") + ", 1", true));
    settle(1.0);
    EXPECT_EQ(log.url(), server.url("/away"));
}

}  // namespace
}  // namespace velmora::testing
