// Which "file:" URLs a web view may load.
#include "platform/linux/FileAccess.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(FileUrlAllowed, NeedsAPathBelowAGrantedFolder) {
    const struct {
        const char* url;
        const char* folder;
        bool allowed;
    } cases[] = {
        {"file:///srv/web/index.html", "/srv/web", true},
        {"file:///srv/web/a/b.js", "/srv/web/", true},
        {"file:///srv/web", "/srv/web", false},  // the folder itself
        {"file:///srv/web/", "/srv/web", false},
        {"file:///srv/web2/index.html", "/srv/web", false},
        {"file:///srv/index.html", "/srv/web", false},
        {"file:///relative/web/index.html", "relative/web", false},  // a relative folder grants nothing
        {"file:///srv/web/index.html", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileUrlAllowed(c.url, {c.folder}), c.allowed) << c.url << " in \"" << c.folder << '"';
    }
}

TEST(FileUrlAllowed, OnlyFilesInsideGrantedFoldersAndEveryOtherScheme) {
    const std::vector<std::string> folders = {"/srv/app/Resources/web"};
    EXPECT_TRUE(fileUrlAllowed("file:///srv/app/Resources/web/index.html", folders));
    EXPECT_TRUE(fileUrlAllowed("https://example.com/", folders));
    EXPECT_TRUE(fileUrlAllowed("about:srcdoc", folders));
    EXPECT_FALSE(fileUrlAllowed("file:///srv/app/Resources/outside.js", folders));
    EXPECT_FALSE(fileUrlAllowed("file:///srv/app/Resources/web/../outside.js", folders));
    EXPECT_FALSE(fileUrlAllowed("file:///srv/app/Resources/web2/page.html", folders));
    EXPECT_FALSE(fileUrlAllowed("file:///srv/app/Resources/web/index.html", {}));
}

// Stands in for the file system: "/srv/link" leads into the granted folder,
// "/srv/app/Resources/web/out" leads out of it, "/srv/gone" names nothing.
std::string resolveTestLinks(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.starts_with("/srv/gone")) return "";
    if (text.starts_with("/srv/link/")) return "/srv/app/Resources/web/" + text.substr(10);
    if (text.starts_with("/srv/app/Resources/web/out/")) return "/etc/" + text.substr(27);
    return text;
}

TEST(FileUrlAllowed, WithAResolverJudgesThePathItGives) {
    const std::vector<std::string> folders = {"/srv/app/Resources/web"};
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"file:///srv/app/Resources/web/index.html", true},
        {"file:///srv/link/index.html", true},                   // a link into the folder
        {"file:///srv/app/Resources/web/out/passwd", false},     // a link out of it
        {"file:///srv/gone/index.html", false},                  // unresolvable
        {"file:///srv/link/%2e%2e/%2e%2e/secret", false},        // dot segments go before resolving
        {"file:///srv/app/Resources/web/a%2Fb", false},          // no path at all
        {"https://example.com/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(fileUrlAllowed(c.url, folders, resolveTestLinks), c.allowed) << c.url;
}

}  // namespace
}  // namespace velmora::platform
