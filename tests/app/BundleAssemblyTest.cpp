// The build's bundle step (cmake/AssembleBundle.cmake) on bundles of the
// test's own: the cloud origin from VELMORA_CLOUD_ORIGIN lands in the
// bundle's Info.plist as the application reads it, anything but an https
// origin stops the step before it writes, and a second run rewrites nothing
// that did not change.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/Bundle.h"
#include "base/CloudOrigin.h"
#include "support/BundleStep.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::runBundleStep;
using testing::TempDir;

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BundleAssembly, TheCloudOriginComesFromTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        std::optional<std::string> written;  // nullopt: the step refuses
    };
    const Case cases[] = {
        {"unset", std::nullopt, ""},
        {"empty", "", ""},
        {"host", "https://account.example.com", "https://account.example.com"},
        {"host, port and final slash", "https://account.example.com:8443/", "https://account.example.com:8443/"},
        {"IPv6 literal", "https://[::1]:8443", "https://[::1]:8443"},
        {"plain http", "http://account.example.com", std::nullopt},
        {"scheme in capitals", "HTTPS://account.example.com", std::nullopt},
        {"path", "https://account.example.com/api", std::nullopt},
        {"query", "https://account.example.com?next=1", std::nullopt},
        {"user name", "https://me@account.example.com", std::nullopt},
        {"port out of range", "https://account.example.com:65536", std::nullopt},
        {"port zero", "https://account.example.com:0", std::nullopt},
        {"white space", " https://account.example.com", std::nullopt},
        {"new line", "https://account.example.com\n", std::nullopt},
        {"plist markup", "https://a.example</string><key>VelmoraPublicV1</key><true/><string>", std::nullopt},
        {"entity", "https://a.example&amp;b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path bundle = temp / "VelmoraDesktop.app";
        // What an earlier build left.
        ASSERT_EQ(runBundleStep(bundle, "https://before.example.com").status, 0);
        const std::string before = contentsOf(bundle / "Info.plist");

        const auto run = runBundleStep(bundle, c.origin);
        if (!c.written) {
            EXPECT_NE(run.status, 0) << "refused";
            EXPECT_NE(run.output.find("VELMORA_CLOUD_ORIGIN"), std::string::npos) << run.output;
            EXPECT_EQ(contentsOf(bundle / "Info.plist"), before) << "a refused origin writes nothing";
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.output;
        auto assembled = Bundle::at(bundle);
        ASSERT_TRUE(assembled) << "the application cannot read the Info.plist written";
        EXPECT_EQ(assembled->info().string("VelmoraCloudOrigin"), *c.written);
        EXPECT_EQ(assembled->identifier(), "app.velmora.desktop") << "the rest of Info.plist is kept";
        EXPECT_EQ(assembled->info().string("CFBundleExecutable"), "velmora-desktop");
        if (!c.written->empty()) {
            EXPECT_TRUE(CloudOrigin::parse(*c.written, CloudOrigin::SchemeCase::exact)) << "an origin the app takes";
        }
    }
}

TEST(BundleAssembly, OnlyWhatChangedIsWritten) {
    TempDir temp;
    const fs::path source = temp / "resources";
    fs::copy(testing::bundleSources(), source, fs::copy_options::recursive);
    const fs::path bundle = temp / "VelmoraDesktop.app";
    ASSERT_EQ(runBundleStep(bundle, std::nullopt, source).status, 0);

    // Every file of the bundle dated long ago: a file the next run writes
    // gets a new date.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), longAgo);
    }
    // One changed source file, and the node launcher replaced by a link to a
    // file outside the bundle (an older build's layout).
    std::ofstream(source / "web" / "index.html", std::ios::app) << "<!-- changed -->\n";
    const fs::path node = bundle / "Resources" / "runtime" / "node";
    const fs::path outside = temp.write("outside", "not the bundle's\n");
    fs::remove(node);
    fs::create_symlink(outside, node);

    const auto run = runBundleStep(bundle, std::nullopt, source);
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path changed = bundle / "Resources" / "web" / "index.html";
    EXPECT_EQ(contentsOf(changed), contentsOf(source / "web" / "index.html"));
    EXPECT_FALSE(fs::is_symlink(node)) << "the link is replaced by the launcher";
    EXPECT_EQ(contentsOf(outside), "not the bundle's\n") << "nothing is written through a link";
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_regular_file() || entry.path() == changed || entry.path() == node) continue;
        EXPECT_EQ(fs::last_write_time(entry.path()), longAgo) << entry.path() << " was written again";
    }
    EXPECT_GT(fs::last_write_time(changed), longAgo);
}

}  // namespace
}  // namespace velmora
