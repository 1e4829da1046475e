// The page policy as pure functions: what a view may load, and which number
// a load error gets.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Url.h"
#include "chromium/VNPagePolicy.h"
#include "support/TempDir.h"

namespace velmora::chromium {
namespace {

TEST(VNPagePolicyTest, HttpAddresses) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"https://example.com/a?b#c", true},
        {"HTTPS://Example.com", true},
        {"http://127.0.0.1:8080/", true},
        {"ftp://example.com/", false},
        {"https://user@example.com/", false},
        {"https://user:pw@example.com/", false},
        {"https:///path", false},
        {"javascript:alert(1)", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"https://exa mple.com/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(httpURL(c.text).has_value(), c.accepted) << c.text;
    EXPECT_EQ(httpHost("HTTPS://Example.COM:8443/x"), "example.com");
    EXPECT_EQ(httpHost("about:blank"), "");
}

class LocalPolicyTest : public ::testing::Test {
protected:
    // The files are really on disk, because the symbolic link can only be told from a plain file
    // by looking there: link.css lies in the folder, but its content is outside/stolen.css. The
    // root is stored in canonical form, with links resolved, and the entry is built from that root
    // so that both are spelled alike.
    void SetUp() override {
        folder = files.path() / "site";
        files.write("site/index.html", "<p>");
        files.write("site/other.htm", "<p>");
        files.write("site/style.CSS", "p{}");
        files.write("site/font.woff2", "x");
        files.write("site/picture.svg", "<svg/>");
        files.write("site/paper.pdf", "%PDF");
        files.write("site/notes.txt", "x");
        files.write("site/.hidden/secret.css", "p{}");
        files.write("site/sub/.dot.js", "x");
        files.write("site/sub/ok.js", "x");
        files.write("outside/stolen.css", "p{}");
        std::filesystem::create_symlink(files.path() / "outside" / "stolen.css", folder / "link.css");
        access.root = std::filesystem::canonical(folder);
        access.entry = access.root / "index.html";
    }
    // Joining paths does not tidy them, so a relative part such as "sub/../../outside/stolen.css"
    // reaches Url::fileUrl with its dots still in it.
    std::string url(const std::string& relative) const { return Url::fileUrl(folder / relative); }

    testing::TempDir files;
    std::filesystem::path folder;
    VNLocalAccess access;
};

// Three cases lead to the same outside file by different ways: the link, the dots and the plain
// address. All must be refused, so the place a path ends at counts, not how it begins. The hidden
// cases show that a leading dot refuses a file whether it is in a folder's name or in the file's
// own.
TEST_F(LocalPolicyTest, ResourcesOfTheChosenFolderOnly) {
    struct Case {
        std::string address;
        bool allowed;
    } cases[] = {
        {url("index.html"), true},
        {url("style.CSS"), true},
        {url("font.woff2"), true},
        {url("sub/ok.js"), true},
        {url("picture.svg"), true},
        {url("paper.pdf"), false},
        {url("notes.txt"), false},
        {url(".hidden/secret.css"), false},
        {url("sub/.dot.js"), false},
        {url("link.css"), false},
        {url("sub/../../outside/stolen.css"), false},
        {Url::fileUrl(files.path() / "outside" / "stolen.css"), false},
        {"file://otherhost" + (folder / "index.html").string(), false},
        {"data:text/plain,hi", true},
        {"blob:https://example.com/1234", true},
        {"about:srcdoc", true},
        {"about:blank#x", false},
        {"ws://example.com/", false},
        {"custom:thing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowsResource(c.address, access), c.allowed) << c.address;
    EXPECT_FALSE(allowsResource(url("style.CSS"), VNLocalAccess{})) << "no folder chosen";
}

// The answer depends on the target, the frame and the page the navigation starts from together:
// "about:srcdoc" is allowed in a subframe but not in the main frame, and other.htm is allowed from
// index.html but not from a web page.
TEST_F(LocalPolicyTest, NavigationRules) {
    const std::string http = "https://example.com/";
    struct Case {
        std::string target;
        bool mainFrame;
        std::string from;
        bool allowed;
    } cases[] = {
        {"about:blank", true, http, true},
        {"about:blank", false, http, true},
        {"about:blank#x", true, http, false},
        {"about:srcdoc", false, http, true},
        {"about:srcdoc", true, http, false},
        {http, true, "about:blank", true},
        {"mailto:someone@example.com", true, http, false},
        // The chosen file can be entered from anywhere once ...
        {url("index.html"), true, http, true},
        // ... other HTML files of the folder only from a local page.
        {url("other.htm"), true, url("index.html"), true},
        {url("other.htm"), true, http, false},
        // A file that loads as a resource is still no page.
        {url("picture.svg"), true, url("index.html"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowsNavigation(c.target, c.mainFrame, c.from, access), c.allowed) << c.target << " from " << c.from;
    }
    // The copy keeps its root and loses only its entry. The same navigation to index.html was
    // allowed in the table above, so the permission to enter from a web page comes from the entry
    // and not from the folder.
    VNLocalAccess left = access;
    left.entry.clear();
    EXPECT_FALSE(allowsNavigation(url("index.html"), true, http, left)) << "the entry permission is gone";
}

// Known names give Chromium's own negative numbers. A name the table lacks, and an empty text,
// both give -2, the number of the general failure, so a caller gets an error number in each of
// these cases.
TEST(VNPagePolicyTest, NetErrorNumbers) {
    EXPECT_EQ(netErrorCode("net::ERR_CONNECTION_REFUSED"), -102);
    EXPECT_EQ(netErrorCode("net::ERR_NAME_NOT_RESOLVED"), -105);
    EXPECT_EQ(netErrorCode("net::ERR_CERT_AUTHORITY_INVALID"), -202);
    EXPECT_EQ(netErrorCode("net::ERR_ABORTED"), -3);
    EXPECT_EQ(netErrorCode("net::ERR_UNSAFE_PORT"), -312);
    EXPECT_EQ(netErrorCode("net::ERR_SOMETHING_NEW"), -2);
    EXPECT_EQ(netErrorCode(""), -2);
}

}  // namespace
}  // namespace velmora::chromium
