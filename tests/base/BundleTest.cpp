/*
 * Checks property lists read from XML and binary bytes, bundles loaded from a folder with an
 * Info.plist, and the user's data and config folders as the environment sets them. One XML list
 * serves both the typed reads and the bundle tests, which write it into a temporary folder first.
 * The main bundle and the environment belong to the whole process, so a test that changes them
 * must undo that before it ends: by clearing the override, or through the destructor of a scoped
 * variable.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <plist/plist.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/Bundle.h"
#include "base/StandardFolders.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

using velmora::testing::TempDir;
namespace fs = std::filesystem;

// Holds the plist value types side by side, along with strings that only look like a boolean or a
// number, so that a reader that converts values is caught. The table in the typed-read test
// depends on these keys and values.
const char kPlist[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>org.example.velmora</string>
  <key>Name</key><string>Velmora 桌面</string>
  <key>Flag</key><true/>
  <key>Off</key><false/>
  <key>Count</key><integer>42</integer>
  <key>Neg</key><integer>-7</integer>
  <key>Ratio</key><real>1.5</real>
  <key>WholeReal</key><real>2</real>
  <key>FlagAsString</key><string>YES</string>
  <key>CountAsString</key><string>42</string>
  <key>Blob</key><data>AAEC</data>
  <key>When</key><date>2024-01-01T00:00:00Z</date>
  <key>List</key><array><string>a</string><integer>1</integer></array>
  <key>Dict</key><dict><key>k</key><true/></dict>
</dict>
</plist>
)";

// Truncating lets a second call replace a file whole, which the bundle test uses to turn a good
// Info.plist into garbage. Binary mode keeps the bytes as given.
void writeFile(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(InfoPlist, TypedReadsTreatAWrongTypeAsMissing) {
    auto info = InfoPlist::parse(kPlist);
    ASSERT_TRUE(info) << info.error().message;
    // One key and what each of the four typed readers must return for it; an empty optional means
    // the reader must treat the key as missing.
    struct Case {
        const char* key;
        std::optional<std::string> str;
        std::optional<bool> boolean;
        std::optional<std::int64_t> integer;
        std::optional<double> real;
    };
    // Only one conversion is allowed: an integer also reads as a real, so Count gives 42 and 42.0.
    // A real is not an integer even when it is whole, as WholeReal shows, and the strings YES and
    // 42 stay strings.
    const Case cases[] = {
        {"Name", "Velmora 桌面", {}, {}, {}},
        {"Flag", {}, true, {}, {}},
        {"Off", {}, false, {}, {}},
        {"Count", {}, {}, 42, 42.0},
        {"Neg", {}, {}, -7, -7.0},
        {"Ratio", {}, {}, {}, 1.5},
        {"WholeReal", {}, {}, {}, 2.0},
        {"FlagAsString", "YES", {}, {}, {}},
        {"CountAsString", "42", {}, {}, {}},
        {"List", {}, {}, {}, {}},
        {"Dict", {}, {}, {}, {}},
        {"Blob", {}, {}, {}, {}},
        {"When", {}, {}, {}, {}},
        {"Missing", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(info->string(c.key), c.str) << c.key;
        EXPECT_EQ(info->boolean(c.key), c.boolean) << c.key;
        EXPECT_EQ(info->integer(c.key), c.integer) << c.key;
        EXPECT_EQ(info->real(c.key), c.real) << c.key;
    }
    // Types without a typed reader are still reachable here: data as its base64 text, a date as
    // ISO 8601 text, and lists and dictionaries as JSON.
    const Json& all = info->values();
    EXPECT_EQ(all["Blob"], "AAEC");
    EXPECT_EQ(all["When"], "2024-01-01T00:00:00Z");
    EXPECT_EQ(all["List"], Json::array({"a", 1}));
    EXPECT_EQ(all["Dict"], Json({{"k", true}}));
}

TEST(InfoPlist, ReadsBinaryPropertyLists) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("org.example.bin"));
    plist_dict_set_item(dict, "Port", plist_new_uint(8080));
    char* bin = nullptr;
    uint32_t len = 0;
    // libplist allocates the output buffer, separate from the tree, so the tree can be freed at
    // once while the buffer has to be freed on its own.
    plist_to_bin(dict, &bin, &len);
    plist_free(dict);
    ASSERT_NE(bin, nullptr);
    // The length must be passed, since a binary list can hold zero bytes that would cut a C string
    // short.
    std::string bytes(bin, len);
    std::free(bin);

    auto info = InfoPlist::parse(bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->string("CFBundleIdentifier"), "org.example.bin");
    EXPECT_EQ(info->integer("Port"), 8080);
}

// A binary list {"a\0": true} whose key is UTF-16 and holds U+0000; libplist
// aborts when such a key is read.
const char kBinaryKeyWithNul[] =
    "bplist00\xd1\x01\x02\x62\x00\x61\x00\x00\x09\x08\x0b\x10"
    "\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x11";

TEST(InfoPlist, RefusesWhatIsNotADictionary) {
    // In turn: no bytes, plain text, a list whose root is an array, XML that breaks off, and the
    // binary key above. Its size less one drops the literal's terminator but keeps the zero bytes
    // inside.
    for (std::string_view bad :
         {std::string_view(""), std::string_view("not a plist"),
          std::string_view("<plist><array><string>a</string></array></plist>"),
          std::string_view("<plist><dict><key>a</key>"),
          std::string_view(kBinaryKeyWithNul, sizeof kBinaryKeyWithNul - 1)}) {
        EXPECT_FALSE(InfoPlist::parse(bad)) << bad;
    }
    TempDir tmp;
    EXPECT_EQ(InfoPlist::load(tmp / "none.plist").error().code, "FILE_NOT_FOUND");
}

TEST(Bundle, LoadsFromAFolderAndCanStandInForTheMainBundle) {
    TempDir tmp;
    writeFile(tmp / "Info.plist", kPlist);
    auto bundle = Bundle::at(tmp.path());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->identifier(), "org.example.velmora");
    // The folder is looked up at each call: the same bundle object finds nothing here, and finds
    // Resources once the folder has been created.
    EXPECT_FALSE(bundle->resourceFolder());
    fs::create_directory(tmp / "Resources");
    EXPECT_EQ(bundle->resourceFolder(), tmp / "Resources");

    Bundle::overrideMain(*bundle);
    auto main = Bundle::main();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->root(), tmp.path());
    // Without this the override would outlast the temporary folder and reach later tests in the
    // same process.
    Bundle::overrideMain(std::nullopt);
    // The test executable's folder holds no Info.plist.
    EXPECT_FALSE(Bundle::main());

    // An Info.plist that exists but doesn't parse is refused, just like a folder that is missing.
    writeFile(tmp / "Info.plist", "garbage");
    EXPECT_FALSE(Bundle::at(tmp.path()));
    EXPECT_FALSE(Bundle::at(tmp / "missing"));
}

// The resource path as text is the path the folder operations write, for a
// root given with or without its trailing separator, and empty without a main
// bundle.
TEST(Bundle, MainResourcePathIsTheResourcesFolderPathAsText) {
    TempDir tmp;
    writeFile(tmp / "Info.plist", kPlist);
    // Joining with fs::path adds a separator only where one is lacking, so the expected text has a
    // single slash before Resources for both roots.
    for (const std::string& root : {tmp.path().native(), tmp.path().native() + "/"}) {
        SCOPED_TRACE(root);
        auto bundle = Bundle::at(root);
        ASSERT_TRUE(bundle);
        Bundle::overrideMain(*bundle);
        for (const char* relative : {"desktop-agent/local-runtime-transport.json", "a"}) {
            EXPECT_EQ(Bundle::mainResourcePath(relative), (fs::path(root) / "Resources" / relative).native());
        }
    }
    Bundle::overrideMain(std::nullopt);
    // The test executable's folder holds no Info.plist.
    EXPECT_EQ(Bundle::mainResourcePath("a"), "");
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // A null value unsets the variable. The name is kept as a pointer, so it must outlive this
    // object, as a literal does. The old value is copied because setenv may invalidate what getenv
    // returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // An empty old_ means the variable was not set before, so it is removed again rather than left
    // as an empty string.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Folders, FollowXdgVariablesWhenAbsolute) {
    // A fixed home makes the fallback paths below predictable on any machine.
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
        ScopedEnv config("XDG_CONFIG_HOME", "/xdg/config");
        EXPECT_EQ(applicationSupportRoot(), "/xdg/data");
        EXPECT_EQ(configRoot(), "/xdg/config");
    }
    // Unset, empty and relative values all lead to the folders under HOME. The cast gives the list
    // one element type; a bare nullptr next to string literals would not compile.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/path"}) {
        ScopedEnv data("XDG_DATA_HOME", value);
        ScopedEnv config("XDG_CONFIG_HOME", value);
        EXPECT_EQ(applicationSupportRoot(), "/home/tester/.local/share");
        EXPECT_EQ(configRoot(), "/home/tester/.config");
    }
}

}  // namespace
}  // namespace velmora
