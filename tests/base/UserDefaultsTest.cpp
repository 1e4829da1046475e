// User defaults: values that persist, and a file found in a state the store
// cannot use, which must never be replaced.
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/SystemLog.h"
#include "base/UserDefaults.h"
#include "support/TempDir.h"

namespace velmora::user_defaults_test {

using velmora::testing::TempDir;
using velmora::testing::modeOf;
namespace fs = std::filesystem;

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeWithMode(const fs::path& p, const std::string& bytes, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), mode);
}

// Collects system log lines for the life of the test.
class LogLines {
public:
    LogLines() {
        setSystemLogSink([this](LogLevel, std::string_view line) { lines.emplace_back(line); });
    }
    ~LogLines() { setSystemLogSink(nullptr); }
    std::vector<std::string> lines;
};

TEST(UserDefaults, PersistsAcrossInstances) {
    TempDir tmp;
    auto file = tmp / "app" / "defaults.json";
    {
        UserDefaults d(file);
        EXPECT_FALSE(d.string("name"));
        ASSERT_TRUE(d.set("name", "Velmora"));
        ASSERT_TRUE(d.set("enabled", true));
        ASSERT_TRUE(d.set("limit", 2.5));
        ASSERT_TRUE(d.set("list", Json::array({1, 2})));
        ASSERT_TRUE(d.set("gone", 1));
        ASSERT_TRUE(d.remove("gone"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    UserDefaults again(file);
    EXPECT_EQ(again.string("name"), "Velmora");
    EXPECT_EQ(again.boolean("enabled"), true);
    EXPECT_EQ(again.number("limit"), 2.5);
    EXPECT_EQ(again.value("list"), Json::array({1, 2}));
    EXPECT_FALSE(again.value("gone"));
    // Typed reads do not convert.
    EXPECT_FALSE(again.boolean("name"));
    EXPECT_FALSE(again.string("enabled"));
    EXPECT_FALSE(again.number("enabled"));
}

TEST(UserDefaults, AFileItCannotUseIsNeverReplaced) {
    // What the store finds at its path. Readable: its values are read and a
    // change is stored beside them. Otherwise the file stays exactly as it
    // was, and a change lasts in memory only.
    const std::string threeKeys = R"({"a":1,"b":"two","c":[3]})";
    std::string huge = R"({"pad":")" + std::string(4u << 20, 'x') + R"("})";
    struct Case {
        const char* name;
        // Makes the path; returns what a reader of the path must find after.
        std::function<void(const fs::path& file, const fs::path& elsewhere)> make;
        bool readable;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&, const fs::path&) {}, true},
        {"0644", [&](const fs::path& f, const fs::path&) { writeWithMode(f, threeKeys, 0644); }, true},
        {"0600", [&](const fs::path& f, const fs::path&) { writeWithMode(f, threeKeys, 0600); }, true},
        {"unparsable", [](const fs::path& f, const fs::path&) { writeWithMode(f, "not json", 0600); }, false},
        {"truncated", [](const fs::path& f, const fs::path&) { writeWithMode(f, R"({"a":1,"b":)", 0600); }, false},
        {"not an object", [](const fs::path& f, const fs::path&) { writeWithMode(f, "[1,2]", 0600); }, false},
        {"over 4 MiB", [&](const fs::path& f, const fs::path&) { writeWithMode(f, huge, 0600); }, false},
        {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false},
        {"symbolic link",
         [&](const fs::path& f, const fs::path& elsewhere) {
             writeWithMode(elsewhere, threeKeys, 0600);
             fs::create_symlink(elsewhere, f);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp / "defaults.json";
        const fs::path elsewhere = tmp / "elsewhere.json";
        c.make(file, elsewhere);
        const bool existed = fs::exists(fs::symlink_status(file));
        const std::string before = fs::is_regular_file(fs::symlink_status(file)) ? contents(file) : "";
        const std::string elsewhereBefore = contents(elsewhere);
        LogLines log;
        {
            UserDefaults d(file);
            const bool hadKeys = existed && c.readable;
            EXPECT_EQ(d.number("a"), hadKeys ? std::optional<double>(1) : std::nullopt);
            EXPECT_EQ(d.set("z", true).ok(), c.readable);
            EXPECT_EQ(d.set("y", "s").ok(), c.readable);
            EXPECT_TRUE(d.remove("a").ok());  // stored, or never there
            EXPECT_EQ(d.remove("y").ok(), c.readable);
            // Memory has every change either way.
            EXPECT_EQ(d.boolean("z"), true);
            EXPECT_FALSE(d.value("y"));
            EXPECT_FALSE(d.value("a"));
        }
        if (c.readable) {
            UserDefaults again(file);
            EXPECT_EQ(again.boolean("z"), true);
            EXPECT_FALSE(again.value("y"));
            EXPECT_FALSE(again.value("a"));
            if (existed) {
                EXPECT_EQ(again.string("b"), "two");
                EXPECT_EQ(again.value("c"), Json::array({3}));
            }
            EXPECT_EQ(modeOf(file), 0600u);
            continue;
        }
        // Left exactly as it was found.
        EXPECT_EQ(fs::symlink_status(file).type(), c.name == std::string("folder")            ? fs::file_type::directory
                                                   : c.name == std::string("symbolic link") ? fs::file_type::symlink
                                                                                            : fs::file_type::regular);
        if (fs::is_regular_file(fs::symlink_status(file))) {
            EXPECT_EQ(contents(file), before);
        }
        EXPECT_EQ(contents(elsewhere), elsewhereBefore);
        // One warning for the whole life of the store, naming no value.
        ASSERT_EQ(log.lines.size(), 1u);
        for (const char* value : {"two", "xxxx", "true"}) EXPECT_EQ(log.lines[0].find(value), std::string::npos);
    }
}

TEST(UserDefaults, AValueThatCannotBeStoredChangesNothing) {
    TempDir tmp;
    auto file = tmp / "defaults.json";
    UserDefaults d(file);
    ASSERT_TRUE(d.set("name", "kept"));
    EXPECT_FALSE(d.set("name", "\xFF"));
    EXPECT_EQ(d.string("name"), "kept");
    EXPECT_EQ(UserDefaults(file).string("name"), "kept");
}

}  // namespace velmora::user_defaults_test
