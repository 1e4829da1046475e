// The external opener on a real session bus and GIO: a file manager service
// owned by the test receives ShowItems; without one, the enclosing folder
// opens with the default application, which is a recording desktop entry in
// a private XDG data folder. The bus is the suite's own (GTestDBus), so
// tests running side by side never see each other's file manager.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/LinuxShell.h"
#include "support/TempDir.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string uriOf(const fs::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string text(uri);
    g_free(uri);
    g_object_unref(file);
    return text;
}

// Runs the main context until `done` or 20 s have passed.
template <class Done>
bool spinUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// XDG folders of the test's own, set before GIO reads them: the recording
// desktop entry is the default for folders and for one test URI scheme; two
// tagged recorders stand for an editor of web pages and a web browser. The
// system's data folders are left out (GIO would find the system's browser
// there), but for its MIME database. GIO reads this once per process; ctest
// runs every case in a process of its own.
class LinuxExternalOpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { prepare(true); }
    static void prepare(bool withBrowser) {
        folder = new testing::TempDir;
        const fs::path data = folder->path() / "data";
        const fs::path config = folder->path() / "config";
        const fs::path system = folder->path() / "system";
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        fs::create_directories(system);
        fs::create_directory_symlink("/usr/share/mime", system / "mime");
        const fs::path launched = folder->path() / "launched";
        const fs::path script = folder->path() / "record.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << launched.string() << "'\n";
        const fs::path tagged = folder->path() / "record-tagged.sh";
        std::ofstream(tagged) << "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '" << launched.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        fs::permissions(tagged, fs::perms::owner_all);
        std::ofstream(data / "applications" / "velmora-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=inode/directory;x-scheme-handler/velmora-test;\nNoDisplay=true\n";
        std::ofstream(data / "applications" / "velmora-editor.desktop")
            << "[Desktop Entry]\nType=Application\nName=Editor\nExec=" << tagged.string()
            << " editor %u\nMimeType=text/html;text/markdown;\nNoDisplay=true\n";
        std::string defaults = "[Default Applications]\ninode/directory=velmora-recorder.desktop\n"
                               "x-scheme-handler/velmora-test=velmora-recorder.desktop\n"
                               "text/html=velmora-editor.desktop\ntext/markdown=velmora-editor.desktop\n";
        if (withBrowser) {
            std::ofstream(data / "applications" / "velmora-browser.desktop")
                << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << tagged.string()
                << " browser %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
            defaults += "x-scheme-handler/https=velmora-browser.desktop\n";
        }
        std::ofstream(config / "mimeapps.list") << defaults;
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_DATA_DIRS", system.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", system.c_str(), 1);
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(bus);
        g_object_unref(bus);
        bus = nullptr;
        delete folder;
        folder = nullptr;
    }

    void SetUp() override { fs::remove(launchedFile()); }

    fs::path launchedFile() const { return folder->path() / "launched"; }
    // The lines the recording application was launched with, once `count`
    // are there (launching is asynchronous).
    std::vector<std::string> launched(std::size_t count) const {
        std::vector<std::string> lines;
        spinUntil([&] {
            lines.clear();
            std::istringstream text(readAll(launchedFile()));
            for (std::string line; std::getline(text, line);) lines.push_back(line);
            return lines.size() >= count;
        });
        return lines;
    }

    static inline testing::TempDir* folder = nullptr;
    static inline GTestDBus* bus = nullptr;
    std::unique_ptr<platform::ExternalOpener> opener = platform::makeLinuxExternalOpener();
};

// A file manager on the bus that records the items it was asked to show.
class FakeFileManager {
public:
    FakeFileManager() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
        static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              onAcquired, nullptr, this, nullptr);
        spinUntil([this] { return acquired_; });
    }
    ~FakeFileManager() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, registration_);
        g_object_unref(bus_);
    }
    bool acquired() const { return acquired_; }
    std::vector<std::vector<std::string>> shown;

private:
    static void onAcquired(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<FakeFileManager*>(self)->acquired_ = true;
    }
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer self) {
        GVariantIter* uris = nullptr;
        const gchar* startupId = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startupId);
        std::vector<std::string> items;
        const gchar* uri = nullptr;
        while (g_variant_iter_loop(uris, "&s", &uri)) items.emplace_back(uri);
        g_variant_iter_free(uris);
        static_cast<FakeFileManager*>(self)->shown.push_back(items);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
    bool acquired_ = false;
};

TEST_F(LinuxExternalOpenerTest, RevealAsksTheFileManagerOnceAndOpensNothingElse) {
    FakeFileManager fileManager;
    ASSERT_TRUE(fileManager.acquired());
    const fs::path item = folder->path() / "diagnostics #1 100%";
    fs::create_directories(item);

    std::optional<bool> accepted;
    opener->reveal(item, [&](bool ok) { accepted = ok; });
    EXPECT_FALSE(accepted) << "answered later, never from inside reveal";
    ASSERT_TRUE(spinUntil([&] { return accepted.has_value(); }));
    EXPECT_TRUE(*accepted);
    ASSERT_EQ(fileManager.shown.size(), 1u);
    EXPECT_EQ(fileManager.shown[0], std::vector<std::string>{uriOf(item)});
    EXPECT_NE(uriOf(item).find("%23"), std::string::npos) << "the URI is escaped by GIO";
    EXPECT_FALSE(fs::exists(launchedFile())) << "no second reveal through the folder";
}

TEST_F(LinuxExternalOpenerTest, WithoutAFileManagerTheEnclosingFolderOpens) {
    const fs::path item = folder->path() / "inner folder" / "diagnostics-v1";
    fs::create_directories(item);

    std::optional<bool> accepted;
    opener->reveal(item, [&](bool ok) { accepted = ok; });
    ASSERT_TRUE(spinUntil([&] { return accepted.has_value(); }));
    EXPECT_TRUE(*accepted);
    // GIO hands a local file URI to the application as its path.
    EXPECT_EQ(launched(1), std::vector<std::string>{item.parent_path().string()});
}

TEST_F(LinuxExternalOpenerTest, OpensPathsAndUrisWithTheirDefaultApplications) {
    const fs::path target = folder->path() / "a b?c";
    fs::create_directories(target);
    EXPECT_TRUE(opener->openPath(target));
    EXPECT_TRUE(opener->openUri("velmora-test://callback?code=1"));
    EXPECT_FALSE(opener->openUri("velmora-unhandled-scheme:nothing")) << "no application: not accepted";
    auto lines = launched(2);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected{target.string(), "velmora-test://callback?code=1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(LinuxExternalOpenerTest, WebPagesOpenInTheBrowserAndOtherFilesWithTheirApplication) {
    const fs::path page = folder->path() / "site #1" / "index?.html";
    const fs::path notes = folder->path() / "site #1" / "notes 100%.md";
    fs::create_directories(page.parent_path());
    std::ofstream(page) << "<!doctype html><title>x</title>";
    std::ofstream(notes) << "# notes";
    EXPECT_TRUE(opener->openInWebBrowser(page));
    EXPECT_TRUE(opener->openPath(notes));
    auto lines = launched(2);
    std::sort(lines.begin(), lines.end());
    // GIO hands a local file's URI to each application as the file's path:
    // the names with "#", "?" and "%" arrive whole.
    std::vector<std::string> expected{"browser " + page.string(), "editor " + notes.string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// Without a web browser, a web page opens with the application for its type.
class LinuxExternalOpenerWithoutBrowserTest : public LinuxExternalOpenerTest {
protected:
    static void SetUpTestSuite() { prepare(false); }
};

TEST_F(LinuxExternalOpenerWithoutBrowserTest, AWebPageFallsBackToItsDefaultApplication) {
    GAppInfo* browser = g_app_info_get_default_for_uri_scheme("https");
    if (browser) {
        g_object_unref(browser);
        GTEST_SKIP() << "GIO read the folders of another case in this process";
    }
    const fs::path page = folder->path() / "page.htm";
    std::ofstream(page) << "<!doctype html><title>x</title>";
    EXPECT_TRUE(opener->openInWebBrowser(page));
    EXPECT_EQ(launched(1), std::vector<std::string>{"editor " + page.string()});
}

}  // namespace
}  // namespace velmora::app
