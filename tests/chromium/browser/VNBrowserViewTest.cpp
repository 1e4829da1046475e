// Browser views on the real Chromium: state, navigation, history, errors,
// profiles, and the end of a page's process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ChromiumTestSupport.h"
#include "support/PromptFakes.h"
#include "base/PrivateFiles.h"
#include "platform/FilePanel.h"
#include "support/FakeClock.h"

namespace velmora::testing {
namespace {

using chromium::VNBrowserView;

class VNBrowserViewTest : public ChromiumTest {};

TEST_F(VNBrowserViewTest, StateNavigationAndHistory) {
    RecordingServer& server = this->server();
    server.page("/one", "<title>One</title><a id=next href=/two>two</a>");
    server.page("/two", "<title>Two</title>second");
    server.page("/first", "<title>First</title>");

    StateLog log;
    auto view = makeView("alice/default", log);
    ASSERT_TRUE(view);
    // A new view, before its page exists.
    auto state = json::parse(view->stateJSON());
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (Json{{"engine", "chromium"},
                            {"engineVersion", runtime().engineVersion()},
                            {"url", "about:blank"},
                            {"title", ""},
                            {"isLoading", false},
                            {"canGoBack", false},
                            {"canGoForward", false},
                            {"error", nullptr},
                            {"closed", false}}));
    EXPECT_FALSE(runtime().engineVersion().empty());
    EXPECT_NE(runtime().engineVersion().find('.'), std::string::npos);

    for (const char* refused : {"ftp://127.0.0.1/", "https://user:pw@example.com/", "https:///nohost",
                                "javascript:alert(1)", "about:blank"}) {
        auto result = view->navigate(refused);
        ASSERT_FALSE(result.ok()) << refused;
        EXPECT_EQ(result.error().code, 9);
        EXPECT_EQ(result.error().message, "Only HTTP and HTTPS pages can be opened in this browser");
    }
    // Two navigations before the page exists: only the second loads.
    ASSERT_TRUE(view->navigate(server.url("/first")).ok());
    ASSERT_TRUE(view->navigate(server.url("/one")).ok());
    EXPECT_EQ(log.url(), server.url("/one"));
    EXPECT_TRUE(log.loading());
    waitLoaded(log, server.url("/one"));
    EXPECT_FALSE(server.received("/first"));
    ASSERT_TRUE(eventually([&] { return json::string(log.state(), "title") == "One"; }));

    ASSERT_TRUE(evaluate(*view, "document.getElementById('next').click(), 1", true));
    waitLoaded(log, server.url("/two"));
    ASSERT_TRUE(eventually([&] { return json::boolean(log.state(), "canGoBack") == true; }));
    view->goBack();
    waitLoaded(log, server.url("/one"));
    ASSERT_TRUE(eventually([&] { return json::boolean(log.state(), "canGoForward") == true; }));
    view->goForward();
    waitLoaded(log, server.url("/two"));

    // Capitals in the scheme are accepted; the address is reported as given.
    const std::string shouting = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/one";
    ASSERT_TRUE(view->navigate(shouting).ok());
    EXPECT_EQ(log.url(), shouting);
    waitLoaded(log, server.url("/one"));

    // A refused connection: the failed address and Chromium's number.
    RecordingServer closed;
    const std::string nowhere = closed.url("/gone");
    closed.stop();
    ASSERT_TRUE(view->navigate(nowhere).ok());
    ASSERT_TRUE(eventually([&] { return log.errorCode().has_value(); }))
        << json::write(log.state()).value_or("");
    EXPECT_EQ(log.errorCode(), -102);
    EXPECT_EQ(log.url(), nowhere);
    EXPECT_FALSE(log.loading());
    const Json* error = json::object(log.state(), "error");
    EXPECT_EQ(json::string(*error, "message"), "net::ERR_CONNECTION_REFUSED");

    // A new load clears the error.
    ASSERT_TRUE(view->navigate(server.url("/two")).ok());
    waitLoaded(log, server.url("/two"));
    EXPECT_FALSE(log.errorCode());

    // find, zoom, stop.
    view->findText(std::string(2000, 'x') + "second", true, false);
    ASSERT_TRUE(eventually([&] { return json::member(log.state(), "findCount") != nullptr; }));
    EXPECT_EQ(json::integer(log.state(), "findCount"), 0) << "the text was cut to its first 512 units";
    view->findText("second", true, false);
    ASSERT_TRUE(eventually([&] { return json::integer(log.state(), "findCount") == 1; }));
    EXPECT_EQ(json::integer(log.state(), "findActive"), 1);
    view->stopFinding();
    EXPECT_EQ(json::integer(log.state(), "findCount"), 0);
    EXPECT_EQ(json::integer(log.state(), "findActive"), 0);
    view->setZoomPercent(10);
    EXPECT_EQ(json::integer(log.state(), "zoom"), 50);
    view->setZoomPercent(500);
    EXPECT_EQ(json::integer(log.state(), "zoom"), 200);
    ASSERT_TRUE(eventually(
        [&] {
            auto width = evaluate(*view, "innerWidth");
            return width && json::asInteger(*width) == 400;
        }))
        << "200 % lays the 800-point surface out at 400 CSS pixels";

    // close: nothing is reported any more, a second close changes nothing.
    const int reports = log.reports();
    view->close();
    view->close();
    ASSERT_TRUE(eventually([&] { return host_.last()->removed(); }));
    settle(0.2);
    EXPECT_EQ(log.reports(), reports);
    EXPECT_EQ(json::boolean(*json::parse(view->stateJSON()), "closed"), true);
    EXPECT_FALSE(view->navigate(server.url("/one")).ok());
}

// Pages see the screen of the monitor the window is on, with its work area
// as the area windows may take, and their window inside that area; when the
// window goes to another monitor, they see that one. New pages see the
// screen of the window too, and so does a page drawn larger (zoom).
TEST_F(VNBrowserViewTest, PagesSeeTheScreenOfTheWindowsMonitorAndFollowIt) {
    server().page("/screen", "<title>Screen</title>");
    constexpr char kScreen[] =
        "[screen.width, screen.height, screen.availWidth, screen.availHeight, screen.availLeft, screen.availTop,"
        " outerWidth, outerHeight - innerHeight, innerWidth, screenX, screenY].join(' ')";
    // A monitor left of the primary one, its panel at the bottom.
    host_.screen = platform::Screen{{-1600, 0, 1600, 1000}, {-1600, 0, 1600, 960}};
    StateLog log;
    auto view = makeView("screen/default", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(server().url("/screen")).ok());
    waitLoaded(log, server().url("/screen"));
    auto seen = [&](chromium::VNBrowserView& page) {
        return evaluate(page, kScreen).value_or(Json()).dump();
    };
    // The 800-point surface, in a window 10 points into the work area.
    EXPECT_EQ(seen(*view), "\"1600 1000 1600 960 0 0 800 87 800 10 10\"");

    // To a smaller monitor with a panel at the top and one on the right.
    const platform::Screen smaller{{1600, 0, 1280, 800}, {1600, 30, 1230, 770}};
    host_.last()->moveTo(smaller);
    EXPECT_TRUE(eventually([&] { return seen(*view) == "\"1280 800 1230 770 0 30 800 87 800 10 40\""; }))
        << seen(*view);

    // A new tab (behind the first: its window's place is Chromium's own
    // for a tab in the background).
    host_.screen = smaller;
    StateLog secondLog;
    auto second = makeView("screen/default", secondLog);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->navigate(server().url("/screen?second")).ok());
    waitLoaded(secondLog, server().url("/screen?second"));
    constexpr char kScreenAlone[] =
        "[screen.width, screen.height, screen.availWidth, screen.availHeight, screen.availLeft, screen.availTop,"
        " innerWidth].join(' ')";
    EXPECT_EQ(evaluate(*second, kScreenAlone).value_or(Json()), "1280 800 1230 770 0 30 800");

    // Drawn at twice its size, the page is laid out at half the surface;
    // its screen is the monitor's still.
    second->setZoomPercent(200);
    EXPECT_TRUE(eventually([&] {
        return evaluate(*second, "[screen.width, screen.height, innerWidth].join(' ')").value_or(Json()) ==
               "1280 800 400";
    })) << seen(*second);
}

// The input hook sees the user's presses, keys and wheel turns before the
// page; what it keeps never reaches the page.
TEST_F(VNBrowserViewTest, TheInputHookSeesTheUsersInputFirstAndMayKeepIt) {
    server().page("/input", "<title>Input</title><body style='margin:0;height:2000px'><script>"
                            "window.downs = 0; window.keys = '';"
                            "addEventListener('mousedown', () => { window.downs++; });"
                            "addEventListener('keydown', (e) => { window.keys += e.key; });"
                            "</script>");
    StateLog log;
    auto view = makeView("input/default", log);
    ASSERT_TRUE(view);
    FakeSurface* surface = host_.last();
    view->setVisible(true);
    ASSERT_TRUE(view->navigate(server().url("/input")).ok());
    waitLoaded(log, server().url("/input"));

    std::vector<chromium::VNUserInput> seen;
    bool keep = false;
    view->setInputHandler([&](const chromium::VNUserInput& input) {
        seen.push_back(input);
        return keep;
    });
    auto pageValue = [&](const std::string& expression) {
        return evaluate(*view, expression).value_or(Json());
    };

    surface->click(20, 20);
    surface->press("t", platform::kBrowserModifierControl);
    ASSERT_TRUE(eventually([&] { return pageValue("window.downs") == 1 && pageValue("window.keys") == "t"; }));
    ASSERT_EQ(seen.size(), 2u);  // the press (not its release) and the key down (not its up)
    EXPECT_EQ(seen[0].kind, chromium::VNUserInput::Kind::LeftMouseDown);
    EXPECT_EQ(seen[1].kind, chromium::VNUserInput::Kind::KeyDown);
    EXPECT_EQ(seen[1].key, "t");
    EXPECT_EQ(seen[1].modifiers, platform::kBrowserModifierControl);

    keep = true;
    surface->click(30, 30);
    surface->press("f");
    // Input let through afterwards reaches the page in order: once it has
    // arrived, the kept input would have arrived before it.
    keep = false;
    surface->click(40, 40);
    surface->press("g");
    ASSERT_TRUE(eventually([&] {
        const Json keys = pageValue("window.keys");
        return keys.is_string() && keys.get<std::string>().find('g') != std::string::npos;
    }));
    EXPECT_EQ(pageValue("window.downs"), 2);
    EXPECT_EQ(pageValue("window.keys"), "tg");
    EXPECT_EQ(seen.size(), 6u);
}

TEST_F(VNBrowserViewTest, ViewsOfAProfileShareCookiesWhileOneIsOpen) {
    RecordingServer& server = this->server();
    server.on("/set", [](const RecordingServer::Request&) {
        return RecordingServer::Reply{200, "text/html", "set", {{"Set-Cookie", "session=s1; Path=/"}}, 0};
    });
    server.page("/echo", "echo");

    auto cookieOf = [&](const std::string& path) {
        std::string cookie = "(not requested)";
        for (const auto& request : server.requests()) {
            if (request.path == path) cookie = request.cookie;
        }
        return cookie;
    };

    StateLog firstLog, secondLog, otherLog;
    auto first = makeView("bob/default", firstLog);
    auto second = makeView("bob/default", secondLog);
    auto other = makeView("bob/work", otherLog);
    ASSERT_TRUE(first && second && other);
    ASSERT_TRUE(first->navigate(server.url("/set")).ok());
    waitLoaded(firstLog, server.url("/set"));
    ASSERT_TRUE(second->navigate(server.url("/echo?shared")).ok());
    waitLoaded(secondLog, server.url("/echo?shared"));
    EXPECT_EQ(cookieOf("/echo?shared"), "session=s1");
    ASSERT_TRUE(other->navigate(server.url("/echo?other")).ok());
    waitLoaded(otherLog, server.url("/echo?other"));
    EXPECT_EQ(cookieOf("/echo?other"), "") << "another profile, another context";

    first->close();
    second->close();
    ASSERT_TRUE(eventually([&] { return runtime().viewCount() == 1; }));
    StateLog againLog;
    auto again = makeView("bob/default", againLog);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->navigate(server.url("/echo?again")).ok());
    waitLoaded(againLog, server.url("/echo?again"));
    EXPECT_EQ(cookieOf("/echo?again"), "") << "the context went with its last view";
}

// A server slower than Chromium's answer to the navigation may take (its
// 15 s on the clock): the page is still loading until its load ends.
TEST_F(VNBrowserViewTest, APageSlowerThanTheNavigationCallIsStillLoading) {
    RecordingServer slow;
    slow.on("/slow", [](const RecordingServer::Request&) {
        return RecordingServer::Reply{200, "text/html", "<title>Slow</title>", {}, 60.0};
    });
    ScopedFakeClock clock;
    StateLog log;
    auto view = makeView("slow/default", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(slow.url("/slow")).ok());
    ASSERT_TRUE(eventually([&] { return slow.received("/slow"); }));
    for (int step = 0; step < 80; ++step) {
        clock.advance(0.25);
        dispatch::runMainUntil([] { return false; }, 0.005);
    }
    EXPECT_TRUE(log.loading()) << "20 s on: " << json::write(log.state()).value_or("");
    // The server goes: that ends the load.
    slow.stop();
    ASSERT_TRUE(eventually([&] { return !log.loading(); }));
}

// A load that ends without a new page and without an error (a download,
// which is refused, or an empty answer) leaves the page, and its address,
// where they were.
TEST_F(VNBrowserViewTest, ALoadThatBringsNoPageLeavesTheAddress) {
    RecordingServer& server = this->server();
    server.page("/page", "<title>Page</title>here");
    server.on("/file.zip", [](const RecordingServer::Request&) {
        return RecordingServer::Reply{200, "application/zip", "PK", {{"Content-Disposition", "attachment"}}, 0};
    });
    server.on("/empty", [](const RecordingServer::Request&) { return RecordingServer::Reply{204, "text/html", "", {}, 0}; });
    StateLog log;
    auto view = makeView("frank/default", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(server.url("/page")).ok());
    waitLoaded(log, server.url("/page"));

    for (const char* path : {"/file.zip", "/empty"}) {
        ASSERT_TRUE(view->navigate(server.url(path)).ok());
        EXPECT_EQ(log.url(), server.url(path)) << "asked for";
        ASSERT_TRUE(eventually([&] { return !log.loading() && log.url() == server.url("/page"); }))
            << path << ": " << json::write(log.state()).value_or("");
        EXPECT_TRUE(server.received(path));
        EXPECT_FALSE(log.errorCode()) << path;
        EXPECT_EQ(evaluate(*view, "location.pathname"), Json("/page")) << path;
    }
}

// Printing saves the page as a PDF where the save panel says.
class SavePanelAnswer final : public platform::FilePanels {
public:
    explicit SavePanelAnswer(std::filesystem::path answer) : answer_(std::move(answer)) {}
    void runOpenPanel(const platform::OpenPanelOptions&, platform::PathsResponse completion) override {
        completion(std::nullopt);
    }
    void runSavePanel(const platform::SavePanelOptions& options, platform::PathResponse completion) override {
        proposed = options.proposedName;
        completion(answer_);
    }
    bool hasAttachedPanel() const override { return false; }
    std::string proposed;

private:
    std::filesystem::path answer_;
};

TEST_F(VNBrowserViewTest, PrintSavesAPdf) {
    SavePanelAnswer panels(root_.path() / "saved.pdf");
    environment().filePanels = &panels;
    server().page("/doc", "<title>Report: 2024/Q1</title><p>printed words</p>");
    StateLog log;
    auto view = makeView("printer/default", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(server().url("/doc")).ok());
    waitLoaded(log, server().url("/doc"));
    ASSERT_TRUE(eventually([&] { return json::string(log.state(), "title") == "Report: 2024/Q1"; }));
    view->printPage();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_.path() / "saved.pdf"); }));
    EXPECT_EQ(panels.proposed, "Report- 2024-Q1.pdf");
    auto bytes = files::readBounded(root_.path() / "saved.pdf", 16u << 20);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->substr(0, 5), "%PDF-");
    // An ordinary document of the user's, like every other export.
    struct stat info {};
    ASSERT_EQ(::stat((root_.path() / "saved.pdf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644 & ~files::processUmask());
}

// A PDF that cannot be saved is told of, not dropped.
TEST_F(VNBrowserViewTest, APrintThatCannotBeSavedIsToldOf) {
    SavePanelAnswer panels(root_.path() / "no-such-folder" / "saved.pdf");
    SheetPresenter prompts;
    environment().filePanels = &panels;
    environment().prompts = &prompts;
    server().page("/doc", "<title>Doc</title><p>printed words</p>");
    StateLog log;
    auto view = makeView("printer/default", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(server().url("/doc")).ok());
    waitLoaded(log, server().url("/doc"));
    view->printPage();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !prompts.shown.empty(); }, 20.0));
    EXPECT_EQ(prompts.title(), "无法保存 PDF / The PDF could not be saved");
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "no-such-folder"));
}

// A page that asks before it is left (its "beforeunload") cannot keep the
// tab: no one sees the question, and leaving wins.
TEST_F(VNBrowserViewTest, APageThatAsksBeforeItIsLeftIsLeft) {
    RecordingServer& server = this->server();
    server.page("/stay", "<title>Stay</title><script>addEventListener('beforeunload', (e) => {"
                         " e.preventDefault(); e.returnValue = 'stay'; });</script>");
    server.page("/next", "<title>Next</title>");
    StateLog log;
    auto view = makeView("dave/default", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(server.url("/stay")).ok());
    waitLoaded(log, server.url("/stay"));
    // The page asks only once the user has touched it.
    ASSERT_TRUE(evaluate(*view, "1", true));
    ASSERT_TRUE(view->navigate(server.url("/next")).ok());
    ASSERT_TRUE(eventually([&] { return json::string(log.state(), "title") == "Next"; }))
        << json::write(log.state()).value_or("");
    EXPECT_EQ(evaluate(*view, "location.pathname"), Json("/next"));
}

TEST_F(VNBrowserViewTest, ThePagesProcessEnds) {
    RecordingServer& server = this->server();
    server.page("/page", "<title>P</title>alive");
    StateLog log;
    auto view = makeView("carol/default", log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(server.url("/page")).ok());
    waitLoaded(log, server.url("/page"));
    bool crashed = false;
    runtime().call("Page.crash", Json::object(), view->pageSession(), [&](auto) { crashed = true; });
    ASSERT_TRUE(eventually([&] { return log.errorCode().has_value(); }));
    EXPECT_FALSE(log.loading());
    EXPECT_FALSE(json::string(*json::object(log.state(), "error"), "message").value_or("").empty());
    // The tab can load again.
    ASSERT_TRUE(view->navigate(server.url("/page?again")).ok());
    waitLoaded(log, server.url("/page?again"));
    EXPECT_FALSE(log.errorCode());
    (void)crashed;
}

}  // namespace
}  // namespace velmora::testing
