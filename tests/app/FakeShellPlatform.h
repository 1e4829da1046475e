// Recording fakes of the shell's platform ports and of the components the
// application delegate wires, sharing one call log so tests can check order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DesktopWebView.h"
#include "app/ShellPlatform.h"
#include "app/ShellServices.h"
#include "support/FakeExternalOpener.h"
#include "support/FakeWebView.h"

namespace velmora::testing {

using CallLog = std::vector<std::string>;

// Keeps what it is told in public fields. Only showing and closing reach the shared log; for the
// other setters a test sees the last value, not the order.
class FakeWindow final : public platform::Window {
public:
    explicit FakeWindow(CallLog& log) : log_(log) {}
    void setTitle(const std::string& t) override { title = t; }
    void setContentSize(platform::Size s) override { contentSize_ = s; }
    void setMinimumSize(platform::Size s) override { minimumSize = s; }
    platform::Size contentSize() const override { return contentSize_; }
    void setBackground(unsigned rgb) override { background = rgb; }
    // The link to the web view is not recorded, so a test cannot check it here.
    void setContent(platform::WebView&) override {}
    void show(bool activate) override { log_.push_back(activate ? "window.show(activate)" : "window.show(back)"); }
    // Only logged: `visible` keeps its value until a test changes it, and the close request
    // handler is not asked.
    void close() override { log_.push_back("window.close"); }
    bool isVisible() const override { return visible; }
    void setCloseRequestHandler(std::function<bool()> h) override { closeRequest = std::move(h); }
    void setDarkAppearance(bool dark) override { darkAppearance = dark; }
    // The callback is dropped and the caller gets an empty observation, so user activity cannot be
    // played through this window.
    std::unique_ptr<platform::Observation> observeUserActivity(std::function<void()>) override {
        return std::make_unique<platform::Observation>();
    }

    std::string title;
    platform::Size contentSize_;
    platform::Size minimumSize;
    // Empty until the first call, which keeps "never set" apart from black, whose value is 0.
    std::optional<unsigned> background;
    std::function<bool()> closeRequest;
    std::optional<bool> darkAppearance;
    bool visible = true;

private:
    // Borrowed: the log belongs to the platform fake, which has to outlive the window it hands
    // out.
    CallLog& log_;
};

// Records window controls, launch cover, placement and full screen. It raises no window events by
// itself: a test calls the stored handlers to play them, and sets the state fields that go with
// them.
class FakeShellWindow final : public platform::ShellWindow {
public:
    explicit FakeShellWindow(CallLog& log) : log_(log) {}

    platform::Rect controlSize() const override { return {0, 0, 14, 14}; }
    void setControlFrames(const std::array<platform::Rect, 3>& frames) override {
        // Compared before the new frames are stored, so setting the same frames again does not
        // count. A test can thus tell a real move from a repeated layout pass. The frames start as
        // zeros, so a first call with zeros does not count either.
        if (frames != controlFrames) ++controlMoves;
        controlFrames = frames;
    }
    std::optional<platform::Rect> controlFrameInWebView(platform::WindowControl control) const override {
        // Stands for controls that have no layout yet; callers have to cope with getting no frame.
        if (!controlsLaidOut) return std::nullopt;
        // The control's numeric value is the index, so the three frames have to be passed in the
        // order of that enumeration.
        platform::Rect frame = controlFrames[static_cast<int>(control)];
        // The shift is made on a copy, so it does not add up: a frame at y = 10 with an offset of
        // 5 gives 15 on each call.
        frame.y += webViewOffsetY;
        return frame;
    }
    void setControlsVisible(bool visible) override { controlsVisible = visible; }
    void setLayoutChangedHandler(std::function<void()> h) override { layoutChanged = std::move(h); }
    void setPointerFilter(std::function<platform::PointerDisposition(const platform::PointerEvent&)> f) override {
        pointerFilter = std::move(f);
    }
    void showLaunchCover(unsigned rgb) override {
        coverColour = rgb;
        coverShown = true;
    }
    // The fade is over when this returns; the duration is only noted, so tests need not wait for
    // it.
    void fadeOutLaunchCover(double seconds) override {
        log_.push_back("cover.fade");
        coverShown = false;
        fadeSeconds = seconds;
    }
    std::vector<platform::Screen> screens() const override { return screenList; }
    std::optional<platform::Screen> mainScreen() const override { return main; }
    platform::Rect frame() const override { return windowFrame; }
    // Moves the origin, keeps the size and always reports success, so a refused move cannot be
    // played with it.
    bool setFrameOrigin(platform::Point origin) override {
        windowFrame.x = origin.x;
        windowFrame.y = origin.y;
        log_.push_back("window.place");
        return true;
    }
    // The frame stays where it was, so centring shows in the log alone.
    void center() override { log_.push_back("window.center"); }
    // This and the two ordering calls below leave just a log line: `keyWindow` keeps its value and
    // `becameKey` is not called.
    void makeKeyAndOrderFront() override { log_.push_back("window.makeKeyAndOrderFront"); }
    void orderFrontRegardless() override { log_.push_back("window.orderFrontRegardless"); }
    void orderBack() override { log_.push_back("window.orderBack"); }
    bool isKeyWindow() const override { return keyWindow; }
    void performMiniaturize() override { log_.push_back("window.miniaturize"); }
    void performZoom() override { log_.push_back("window.zoom"); }
    // Neither flips `fullScreen` nor runs a handler. To play the change, a test sets the flag and
    // calls willEnterFullScreen or didExitFullScreen.
    void toggleFullScreen() override { log_.push_back("window.toggleFullScreen"); }
    bool isFullScreen() const override { return fullScreen; }
    void setFullScreenHandlers(std::function<void()> willEnter, std::function<void()> didExit) override {
        willEnterFullScreen = std::move(willEnter);
        didExitFullScreen = std::move(didExit);
    }
    void setBecameKeyHandler(std::function<void()> h) override { becameKey = std::move(h); }
    void performClose() override { log_.push_back("window.performClose"); }
    // Work runs inside this call once the first frame is drawn and waits until then otherwise, so
    // callers must not count on either.
    void whenFirstFrameDrawn(std::function<void()> work) override {
        if (firstFrameDrawn) {
            work();
        } else {
            afterFirstFrame.push_back(std::move(work));
        }
    }
    // The window shows its first frame: what waited for it runs.
    void drawFirstFrame() {
        // Set before the waiting work runs, so that work which asks to wait again runs at once
        // instead of going back into the queue.
        firstFrameDrawn = true;
        // The queue is moved to a local first: if one of the callbacks draws the first frame
        // again, it finds nothing left and no work runs twice.
        auto waiting = std::move(afterFirstFrame);
        afterFirstFrame.clear();
        for (auto& work : waiting) work();
    }

    std::array<platform::Rect, 3> controlFrames{};
    int controlMoves = 0;
    bool controlsLaidOut = true;
    double webViewOffsetY = 0;
    bool controlsVisible = false;
    bool fullScreen = false;
    bool keyWindow = true;
    bool coverShown = false;
    unsigned coverColour = 0;
    double fadeSeconds = 0;
    // One screen whose second rectangle is 30 shorter than its first, so a mix-up of the two can
    // show in a computed position.
    std::vector<platform::Screen> screenList{{{0, 0, 1440, 900}, {0, 0, 1440, 870}}};
    // Not derived from `screenList`: there is no main screen until a test sets one.
    std::optional<platform::Screen> main;
    platform::Rect windowFrame{0, 0, 1200, 800};
    std::function<void()> layoutChanged;
    std::function<platform::PointerDisposition(const platform::PointerEvent&)> pointerFilter;
    std::function<void()> willEnterFullScreen;
    std::function<void()> didExitFullScreen;
    std::function<void()> becameKey;
    bool firstFrameDrawn = false;
    std::vector<std::function<void()>> afterFirstFrame;

private:
    CallLog& log_;
};

// Plays the web view's extra features without a log. Editing commands are listed in call order,
// repeats included, and a handler set twice keeps the later one. Tests call the stored handlers to
// act as the page or the user.
class FakeShellWebView final : public platform::ShellWebView {
public:
    void executeEditingCommand(platform::EditingCommand command) override { editingCommands.push_back(command); }
    void setOpenPanelHandler(std::function<void(const platform::OpenPanelRequest&, platform::PathsResponse)> h) override {
        openPanel = std::move(h);
    }
    void setDownloadHandlers(DownloadHandlers h) override { downloads = std::move(h); }
    void setLinkMenuProvider(
        std::function<std::optional<std::vector<platform::ContextMenuEntry>>(const std::string&)> p) override {
        linkMenu = std::move(p);
    }
    void setDropHandler(std::function<void(std::vector<std::filesystem::path>)> h) override { drop = std::move(h); }

    std::vector<platform::EditingCommand> editingCommands;
    std::function<void(const platform::OpenPanelRequest&, platform::PathsResponse)> openPanel;
    DownloadHandlers downloads;
    std::function<std::optional<std::vector<platform::ContextMenuEntry>>(const std::string&)> linkMenu;
    std::function<void(std::vector<std::filesystem::path>)> drop;
};

class FakeMenuBar final : public platform::MenuBar {
public:
    // Installing again replaces the menus and the callback but leaves the enabled and checked maps
    // alone, so states set earlier carry over to the new menus.
    void install(const std::vector<platform::MenuItem>& m, std::function<void(const std::string&)> a) override {
        menus = m;
        activated = std::move(a);
        ++installs;
    }
    // The parameter hides the map of the same name, so `this->` is needed to reach the map.
    void setEnabled(const std::string& action, bool enabled) override { this->enabled[action] = enabled; }
    void setChecked(const std::string& action, bool checked) override { this->checked[action] = checked; }
    void setTrackingHandler(std::function<void(bool)> handler) override { tracking = std::move(handler); }
    // Whether an action is enabled (true unless told otherwise).
    bool isEnabled(const std::string& action) const {
        // Looked up with find() because the indexing operator would insert a missing action as
        // disabled, and cannot be used in a const method.
        auto it = enabled.find(action);
        return it == enabled.end() || it->second;
    }
    // Runs the callback even for a disabled action, so a test has to check isEnabled() itself.
    // Before the first install() the callback is empty, and calling it throws.
    void choose(const std::string& action) { activated(action); }

    std::vector<platform::MenuItem> menus;
    std::function<void(const std::string&)> activated;
    std::map<std::string, bool> enabled;
    std::map<std::string, bool> checked;
    std::function<void(bool)> tracking;
    int installs = 0;
};

// Answers prompts on the tests' behalf: modal runs at once with
// `modalAnswer`; sheets stay attached until the test answers them.
class FakePromptPresenter final : public platform::PromptPresenter {
public:
    explicit FakePromptPresenter(CallLog& log) : log_(log) {}
    platform::PromptAnswer runModal(const platform::PromptContent& content) override {
        log_.push_back("prompt.modal: " + content.messageText);
        shown.push_back(content);
        // The text part is always empty, so typing into a prompt's field cannot be played this
        // way.
        return {modalAnswer, ""};
    }
    int beginSheet(const platform::PromptContent& content, std::function<void(platform::PromptAnswer)> c) override {
        log_.push_back("prompt.sheet: " + content.messageText);
        shown.push_back(content);
        // The number is raised before it is stored, so the first sheet gets 1, and the value
        // returned below is the same one.
        sheets.push_back({++lastId, content, std::move(c)});
        return lastId;
    }
    // Removes one sheet and passes the response on. An unknown number, such as that of a sheet
    // already ended, changes nothing and calls nobody.
    void endSheet(int id, int response) override {
        for (auto it = sheets.begin(); it != sheets.end(); ++it) {
            if (it->id != id) continue;
            // Taken out of the queue before its completion runs: the completion may open another
            // sheet or ask hasAttachedSheet(), and must find this one gone. The iterator is
            // invalid after the erase, which is why the loop is left by returning.
            auto sheet = std::move(*it);
            sheets.erase(it);
            if (sheet.completion) sheet.completion({response, ""});
            return;
        }
    }
    bool hasAttachedSheet() const override { return !sheets.empty(); }
    // Answers the oldest attached sheet with the button at `index`.
    void answerSheet(int index) { endSheet(sheets.front().id, 1000 + index); }

    struct Sheet {
        int id;
        platform::PromptContent content;
        std::function<void(platform::PromptAnswer)> completion;
    };
    // Answers count from 1000, in step with answerSheet(): 1000 is the first button, 1001 the
    // second.
    int modalAnswer = 1000;
    // Modal prompts and sheets together in the order shown; answering one does not remove it.
    std::vector<platform::PromptContent> shown;
    // The oldest is at the front. answerSheet() reads the front without a check, so a sheet has to
    // be attached before it is called.
    std::deque<Sheet> sheets;
    int lastId = 0;

private:
    CallLog& log_;
};

// Leaves each panel unanswered: options and completion go into two lists at the same index, and
// the test calls the completion with the chosen paths, or with nothing to play a cancelled panel.
// Answered ones stay in the lists, so later panels have higher indices.
class FakeFilePanels final : public platform::FilePanels {
public:
    void runOpenPanel(const platform::OpenPanelOptions& options,
                      std::function<void(std::optional<std::vector<std::filesystem::path>>)> c) override {
        openOptions.push_back(options);
        openCompletions.push_back(std::move(c));
    }
    void runSavePanel(const platform::SavePanelOptions& options,
                      std::function<void(std::optional<std::filesystem::path>)> c) override {
        saveOptions.push_back(options);
        saveCompletions.push_back(std::move(c));
    }
    bool hasAttachedPanel() const override { return panelAttached; }
    // Set by the test alone; running a panel does not turn it on.
    bool panelAttached = false;
    std::vector<platform::OpenPanelOptions> openOptions;
    std::vector<std::function<void(std::optional<std::vector<std::filesystem::path>>)>> openCompletions;
    std::vector<platform::SavePanelOptions> saveOptions;
    std::vector<std::function<void(std::optional<std::filesystem::path>)>> saveCompletions;
};

class FakeThumbnail final : public platform::Thumbnail {
public:
    // The map gives the number of bytes to produce for each JPEG quality.
    FakeThumbnail(int w, int h, std::map<double, std::size_t> sizes) : w_(w), h_(h), sizes_(std::move(sizes)) {}
    int width() const override { return w_; }
    int height() const override { return h_; }
    std::optional<std::string> jpeg(double quality) const override {
        // Doubles are compared exactly. That works while both sides write the same literal, such
        // as 0.8; a value reached by arithmetic could miss.
        auto it = sizes_.find(quality);
        // A quality that is not listed plays a failed encoding.
        if (it == sizes_.end()) return std::nullopt;
        // Not a real JPEG: the fill byte tells the quality, so 0.5 gives bytes of value 5 and a
        // test can see from the data which attempt was used.
        return std::string(it->second, static_cast<char>(quality * 10));
    }

private:
    int w_, h_;
    std::map<double, std::size_t> sizes_;
};

class FakeImagePreviewer final : public platform::ImagePreviewer {
public:
    std::unique_ptr<platform::Thumbnail> thumbnail(const std::filesystem::path& file, int maxSide) override {
        // Noted before the decoding check, so files that yield no preview are listed too.
        asked.push_back(file);
        lastMaxSide = maxSide;
        if (!decodable) return nullptr;
        // The file is never opened, and both sides come out as the maximum asked for. The size map
        // is copied, so later changes do not reach a thumbnail already made.
        return std::make_unique<FakeThumbnail>(maxSide, maxSide, jpegSizes);
    }
    bool decodable = true;
    std::map<double, std::size_t> jpegSizes{{0.8, 1000}, {0.5, 500}};
    std::vector<std::filesystem::path> asked;
    int lastMaxSide = 0;
};

// Logs activation, the about panel and termination, and keeps the three handlers so that a test
// can play a quit, a reopen or the opening of addresses.
class FakeShellApplication final : public platform::ShellApplication {
public:
    explicit FakeShellApplication(CallLog& log) : log_(log) {}
    void activateIgnoringOtherApps() override { log_.push_back("app.activate"); }
    void showAboutPanel(const std::string& name, const std::string& version) override {
        log_.push_back("app.about " + name + " " + version);
    }
    // Returns to the caller, unlike a real end of the process, so code after it still runs in
    // tests. The counter reveals a second termination.
    void terminateNow() override {
        log_.push_back("app.terminate");
        ++terminations;
    }
    void setQuitRequestHandler(std::function<void()> h) override { quitRequest = std::move(h); }
    void setReopenHandler(std::function<void()> h) override { reopen = std::move(h); }
    void setOpenUrlsHandler(std::function<void(const std::vector<std::string>&)> h) override { openUrls = std::move(h); }

    int terminations = 0;
    std::function<void()> quitRequest;
    std::function<void()> reopen;
    std::function<void(const std::vector<std::string>&)> openUrls;

private:
    CallLog& log_;
};

// Writing always succeeds, and each text is kept, so copying the same text twice shows as two
// entries.
class FakeClipboard final : public platform::Clipboard {
public:
    bool writeText(const std::string& text) override {
        written.push_back(text);
        return true;
    }
    std::vector<std::string> written;
};

// Owns the fakes and hands out the same ones on each request, so a test and the shell look at the
// same objects. The web view and the window are the exception: they are made on demand and belong
// to the caller.
class FakeShellPlatform final : public app::ShellPlatform {
public:
    FakeShellPlatform();

    std::unique_ptr<platform::WebViewConfiguration> makeConfiguration() override;
    WebViewParts makeWebView(platform::WebViewConfiguration& configuration) override;
    WindowParts makeWindow(app::DesktopWebView& webView, const WindowOptions& options) override;
    platform::MenuBar& menuBar() override { return menuBar_; }
    platform::PromptPresenter& prompts() override { return prompts_; }
    platform::FilePanels& filePanels() override { return filePanels_; }
    platform::ExternalOpener& opener() override { return opener_; }
    std::shared_ptr<platform::ImagePreviewer> imagePreviewer() override { return previewer_; }
    platform::ShellApplication& application() override { return application_; }
    platform::Clipboard& clipboard() override { return clipboard_; }

    // Has to stay ahead of the members that take a reference to it: members are built in this
    // order and destroyed in reverse, so the log is there for their whole life.
    CallLog log;
    // This and the window pointer are null until the matching make call, are replaced by a later
    // one, and do not keep their objects alive.
    FakeWebView* webView = nullptr;
    FakeWindow* window = nullptr;
    FakeShellWindow shellWindow{log};
    FakeShellWebView extras;
    // Empty until a window is made, then the options of the latest one.
    std::optional<WindowOptions> windowOptions;
    FakeMenuBar menuBar_;
    FakePromptPresenter prompts_{log};
    FakeFilePanels filePanels_;
    FakeExternalOpener opener_;
    std::shared_ptr<FakeImagePreviewer> previewer_ = std::make_shared<FakeImagePreviewer>();
    FakeShellApplication application_{log};
    FakeClipboard clipboard_;
};

// Logs the calls made on the host and keeps the callbacks it is given. Some completions run at
// once and others wait for the test, so both a quick and a slow host can be played.
class FakeAgentHost final : public DesktopShellHost {
public:
    explicit FakeAgentHost(CallLog& log) : log_(log) {}
    void install(platform::WebViewConfiguration&) override { log_.push_back("host.install"); }
    // None of the pointers is kept, so this host does not prolong the life of the view or the
    // window.
    void attach(const std::shared_ptr<platform::WebView>&, const std::shared_ptr<platform::Window>&,
                std::optional<platform::HttpSessionConfiguration>) override {
        log_.push_back("host.attach");
    }
    void setShellServices(DesktopHostShellServices s) override {
        log_.push_back("host.setShellServices");
        services = std::move(s);
    }
    void start() override { log_.push_back("host.start"); }
    // Held weakly, so the bridge lives only as long as its owner keeps it; lock it before use.
    void setBrowserBridge(std::weak_ptr<DesktopBrowserBridgeSeam> b) override {
        log_.push_back("host.setBrowserBridge");
        bridge = std::move(b);
    }
    void setOnWindowChromeChange(std::function<void(const std::string&)> c) override {
        log_.push_back("host.setOnWindowChromeChange");
        onWindowChromeChange = std::move(c);
    }
    void setOnReloadRenderer(std::function<void()> c) override {
        log_.push_back("host.setOnReloadRenderer");
        onReloadRenderer = std::move(c);
    }
    DesktopHostSession& session() const override { return session_; }
    void chooseWorkspaceFromNativeMenu() override { log_.push_back("host.chooseWorkspace"); }
    void setModeFromNativeMenu(const std::string& raw, std::function<void(bool)> c) override {
        log_.push_back("host.setMode " + raw);
        // Held and not called: the mode change stays open until the test reports success or
        // failure. A second request replaces the first callback.
        modeCompletion = std::move(c);
    }
    void restartSidecarFromNativeMenu() override { log_.push_back("host.restartSidecar"); }
    void prepareForTermination(std::function<void()> c) override {
        log_.push_back("host.prepareForTermination");
        // Completes inside the call, so a caller sees its continuation run before this returns.
        c();
    }
    void beginOrderedShutdown(std::function<void()> c) override {
        log_.push_back("host.beginOrderedShutdown");
        // Decides between finishing inside this call and parking the completion, which lets a test
        // look at the state halfway through a shutdown and then finish it.
        if (finishShutdown) {
            c();
        } else {
            pendingShutdown = std::move(c);
        }
    }
    void stop() override { log_.push_back("host.stop"); }
    void handleRendererProcessTerminated() override { log_.push_back("host.rendererTerminated"); }
    bool handleOAuthCallback(const std::string& url) override {
        log_.push_back("host.oauth " + url);
        // Reports each callback address as not handled.
        return false;
    }

    // Can be changed at any time: the session reads this very field, so the next query sees the
    // new user. Empty means nobody is signed in.
    std::optional<std::string> userId;
    DesktopHostShellServices services;
    std::weak_ptr<DesktopBrowserBridgeSeam> bridge;
    std::function<void(const std::string&)> onWindowChromeChange;
    std::function<void()> onReloadRenderer;
    std::function<void(bool)> modeCompletion;
    bool finishShutdown = true;
    std::function<void()> pendingShutdown;

private:
    // The session: the signed-in user is the host's `userId`.
    class Session final : public DesktopHostSession {
    public:
        explicit Session(const std::optional<std::string>& userId) : userId_(userId) {}
        std::optional<std::string> authenticatedUserId() const override { return userId_; }
        Json authority(std::optional<DesktopMode>, const std::optional<std::filesystem::path>&,
                       const std::optional<std::string>&) const override {
            return Json::object();
        }

    private:
        // A reference and not a copy, which is what ties the session to the host's current value.
        const std::optional<std::string>& userId_;
    };

    CallLog& log_;
    // session() is const but hands out a reference that can be modified, hence mutable.
    mutable Session session_{userId};
};

// Plays the browser side of start and quit in the shared log. Shutdown and agent actions complete
// inside the call, while saving before a quit can be held open.
class FakeBrowserBridge final : public app::ShellBrowserBridge {
public:
    explicit FakeBrowserBridge(CallLog& log) : log_(log) {}
    void install(platform::WebViewConfiguration&) override { log_.push_back("browser.install"); }
    void attach(app::DesktopWebView&, platform::Window&) override { log_.push_back("browser.attach"); }
    void prepareForTermination(std::function<void(bool)> c) override {
        log_.push_back("browser.prepareForTermination");
        // Tests whether there is an answer, not whether it is true: `true` and `false` are both
        // passed on at once, and only an empty value parks the callback in `pendingSave`.
        if (saveResult) {
            c(*saveResult);
        } else {
            pendingSave = std::move(c);
        }
    }
    // A callback parked in `pendingSave` stays there; cancelling neither calls nor clears it.
    void cancelTerminationPreparation() override { log_.push_back("browser.cancelTerminationPreparation"); }
    bool quitSkipsRecording() const override { return skipsRecording; }
    void shutdown(std::function<void()> c) override {
        log_.push_back("browser.shutdown");
        c();
    }
    void performAgent(const std::string&, const std::string&, std::int64_t, const Json&, std::function<bool()>,
                      std::function<void(Json)> completion) override {
        log_.push_back("browser.performAgent");
        // Answers each action with the same error, whatever was asked, and does not consult the
        // function passed along.
        completion(Json{{"error", "browser_unavailable"}});
    }
    Json endAgentRun(const std::string& runId) override {
        log_.push_back("browser.endAgentRun " + runId);
        return Json::object();
    }

    std::optional<bool> saveResult = true;
    std::function<void(bool)> pendingSave;
    bool skipsRecording = false;

private:
    CallLog& log_;
};

// Logs start, stop and the installation of the command line tool, and can be told to fail on
// restore.
class FakeAutomationHost final : public app::ShellAutomationHost {
public:
    explicit FakeAutomationHost(CallLog& log) : log_(log) {}
    Status restore() override {
        // Logged before the failure is decided, so a failed attempt shows up in the order of calls
        // as well.
        log_.push_back("automation.restore");
        if (restoreFails) return fail("LAUNCHER_FAILED", "The launcher could not be prepared.");
        return {};
    }
    void stop() override { log_.push_back("automation.stop"); }
    void installCliFromMenu() override { log_.push_back("automation.installCli"); }
    bool restoreFails = false;

private:
    CallLog& log_;
};

}  // namespace velmora::testing
