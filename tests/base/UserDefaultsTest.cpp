// User defaults: values that persist, changes that cannot be written, and a
// file found in a state the store cannot use, which is set aside, never
// replaced.
#include <chrono>
#include <fstream>
#include <future>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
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

TEST(UserDefaults, AFileItCannotUseIsSetAsideAndSavingGoesOn) {
    // What the store finds at its path. Readable: its values are read and a
    // change is stored beside them. Otherwise the name is moved aside whole
    // (a link as a link, a folder as a folder), the store starts empty, and
    // changes are saved as usual.
    const std::string threeKeys = R"({"a":1,"b":"two","c":[3]})";
    std::string huge = R"({"pad":")" + std::string(4u << 20, 'x') + R"("})";
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& elsewhere)> make;
        bool readable;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&, const fs::path&) {}, true},
        {"empty", [](const fs::path& f, const fs::path&) { writeWithMode(f, "", 0600); }, true},
        {"0644", [&](const fs::path& f, const fs::path&) { writeWithMode(f, threeKeys, 0644); }, true},
        {"0600", [&](const fs::path& f, const fs::path&) { writeWithMode(f, threeKeys, 0600); }, true},
        {"unparsable", [](const fs::path& f, const fs::path&) { writeWithMode(f, "not json", 0600); }, false},
        {"white space", [](const fs::path& f, const fs::path&) { writeWithMode(f, " \n", 0600); }, false},
        {"truncated", [](const fs::path& f, const fs::path&) { writeWithMode(f, R"({"a":1,"b":)", 0600); }, false},
        {"not an object", [](const fs::path& f, const fs::path&) { writeWithMode(f, "[1,2]", 0600); }, false},
        {"over 4 MiB", [&](const fs::path& f, const fs::path&) { writeWithMode(f, huge, 0600); }, false},
        {"folder",
         [](const fs::path& f, const fs::path&) {
             fs::create_directory(f);
             std::ofstream(f / "inside") << "kept";
         },
         false},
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
        const fs::path aside = tmp / "defaults.json.unreadable";
        c.make(file, elsewhere);
        const bool existed = fs::exists(fs::symlink_status(file));
        const auto kind = fs::symlink_status(file).type();
        const std::string before = fs::is_regular_file(fs::symlink_status(file)) ? contents(file) : "";
        const std::string elsewhereBefore = contents(elsewhere);
        LogLines log;
        {
            UserDefaults d(file);
            const bool hadKeys = existed && c.readable && !before.empty();
            EXPECT_EQ(d.number("a"), hadKeys ? std::optional<double>(1) : std::nullopt);
            ASSERT_TRUE(d.set("z", true));
            ASSERT_TRUE(d.set("y", "s"));
            ASSERT_TRUE(d.remove("a"));
            ASSERT_TRUE(d.remove("y"));
            if (c.readable) {
                EXPECT_FALSE(d.recovery());
            } else {
                EXPECT_EQ(d.recovery(), (UserDefaults::Recovery{"SETTINGS_FILE_SET_ASIDE", "defaults.json.unreadable"}));
            }
        }
        UserDefaults again(file);
        EXPECT_EQ(again.boolean("z"), true);
        EXPECT_FALSE(again.value("y"));
        EXPECT_FALSE(again.value("a"));
        EXPECT_FALSE(again.recovery());
        if (existed && c.readable && !before.empty()) {
            EXPECT_EQ(again.string("b"), "two");
            EXPECT_EQ(again.value("c"), Json::array({3}));
        }
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(contents(elsewhere), elsewhereBefore) << "what a link names is never read or written";
        if (c.readable) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
            EXPECT_TRUE(log.lines.empty() || std::string(c.name) == "0644");
            continue;
        }
        // The bytes are kept under the new name, as they were found.
        EXPECT_EQ(fs::symlink_status(aside).type(), kind);
        if (kind == fs::file_type::regular) {
            EXPECT_EQ(contents(aside), before);
        } else if (kind == fs::file_type::symlink) {
            EXPECT_EQ(fs::read_symlink(aside), elsewhere);
        } else {
            EXPECT_EQ(contents(aside / "inside"), "kept");
        }
        // One warning, naming no value.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find("defaults.json.unreadable"), std::string::npos) << log.lines[0];
        for (const char* value : {"two", "xxxx", "true"}) EXPECT_EQ(log.lines[0].find(value), std::string::npos);
    }
}

TEST(UserDefaults, AnEarlierSetAsideFileIsNeverReplaced) {
    TempDir tmp;
    const fs::path file = tmp / "defaults.json";
    writeWithMode(tmp / "defaults.json.unreadable", "first", 0600);
    writeWithMode(file, "second", 0600);
    UserDefaults d(file);
    EXPECT_EQ(d.recovery(), (UserDefaults::Recovery{"SETTINGS_FILE_SET_ASIDE", "defaults.json.unreadable-2"}));
    EXPECT_EQ(contents(tmp / "defaults.json.unreadable"), "first");
    EXPECT_EQ(contents(tmp / "defaults.json.unreadable-2"), "second");
}

TEST(UserDefaults, AFileThatCannotBeSetAsideIsLeftAndNothingIsSaved) {
    // Every name it could be moved to is taken.
    TempDir tmp;
    const fs::path file = tmp / "defaults.json";
    writeWithMode(tmp / "defaults.json.unreadable", "taken", 0600);
    for (int n = 2; n <= 100; ++n) writeWithMode(tmp / ("defaults.json.unreadable-" + std::to_string(n)), "taken", 0600);
    writeWithMode(file, "garbage", 0600);
    LogLines log;
    UserDefaults d(file);
    EXPECT_FALSE(d.value("z"));
    EXPECT_EQ(d.recovery(), (UserDefaults::Recovery{"SETTINGS_FILE_UNUSABLE", std::nullopt}));
    const Status stored = d.set("z", true);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().code, "SETTINGS_SAVE_FAILED");
    EXPECT_FALSE(d.value("z")) << "memory holds what the file holds";
    EXPECT_EQ(contents(file), "garbage");
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(UserDefaults, AChangeThatCannotBeWrittenChangesNothing) {
    TempDir tmp;
    const fs::path file = tmp / "defaults.json";
    UserDefaults d(file);
    ASSERT_TRUE(d.update({{"mode", Json("workspace")}, {"consent", Json(1)}}));
    // The file's name is taken by a folder that is not empty: no file can
    // replace it.
    fs::remove(file);
    fs::create_directories(file / "occupied");
    const Status failed = d.update({{"mode", Json("ask")}, {"consent", std::nullopt}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "SETTINGS_SAVE_FAILED");
    EXPECT_EQ(d.string("mode"), "workspace");
    EXPECT_EQ(d.number("consent"), 1);
    EXPECT_FALSE(d.remove("consent"));
    EXPECT_EQ(d.number("consent"), 1);
    // A change that leaves every value as it is needs no write.
    EXPECT_TRUE(d.set("mode", "workspace"));
    EXPECT_TRUE(d.remove("never-there"));
}

// A change its caller wants in force even when it cannot be written (a
// narrowing of tool access): every read has it at once, the file keeps what
// it held, and the next change that is saved, of any key, writes it too.
TEST(UserDefaults, AChangeKeptInForceUnsavedIsWrittenWithTheNextSavedChange) {
    using IfUnsaved = UserDefaults::IfUnsaved;
    std::mt19937 random(std::random_device{}());
    auto name = [&](const char* stem) { return std::string(stem) + "." + std::to_string(random()); };
    const std::string mode = name("mode");
    const std::string consent = name("consent");
    const std::string other = name("other");
    const std::string wider = "full-" + std::to_string(random());
    const std::string narrower = "ask-" + std::to_string(random());
    TempDir tmp;
    const fs::path file = tmp / "defaults.json";
    UserDefaults d(file);
    ASSERT_TRUE(d.update({{mode, Json(wider)}, {consent, Json(1)}}));
    const std::string saved = contents(file);
    auto fileValue = [&](const std::string& key) { return UserDefaults(file).value(key); };
    auto diskFull = [&](bool full) {
        // The file's name taken by a folder that is not empty: nothing can
        // replace it.
        if (full) {
            fs::remove(file);
            fs::create_directories(file / "occupied");
        } else {
            fs::remove_all(file);
            writeWithMode(file, saved, 0600);
        }
    };

    diskFull(true);
    ASSERT_FALSE(d.update({{mode, Json(narrower)}, {consent, std::nullopt}}, IfUnsaved::keepInForce));
    EXPECT_EQ(d.string(mode), narrower) << "in force at once";
    EXPECT_FALSE(d.value(consent));
    // Other changes that cannot be written change nothing, this one included.
    EXPECT_FALSE(d.set(other, Json(true)));
    EXPECT_FALSE(d.value(other));
    EXPECT_FALSE(d.set(mode, Json(wider)));
    EXPECT_EQ(d.string(mode), narrower);
    // A value that cannot be written at all is never kept.
    EXPECT_FALSE(d.update({{other, Json("\xFF")}}, IfUnsaved::keepInForce));
    EXPECT_FALSE(d.value(other));

    diskFull(false);
    EXPECT_EQ(fileValue(mode), Json(wider)) << "the file keeps what it held";
    ASSERT_TRUE(d.set(other, Json(true)));
    EXPECT_EQ(fileValue(mode), Json(narrower)) << contents(file);
    EXPECT_FALSE(fileValue(consent)) << contents(file);
    EXPECT_EQ(fileValue(other), Json(true));

    // Kept again, then replaced by a saved change of the same key before any
    // other save: what was saved last is what the file holds.
    diskFull(true);
    ASSERT_FALSE(d.set(mode, Json(narrower + "-2")));  // not kept
    ASSERT_FALSE(d.update({{consent, Json(0)}}, IfUnsaved::keepInForce));
    EXPECT_EQ(d.number(consent), 0);
    fs::remove_all(file);
    ASSERT_TRUE(d.set(consent, Json(5)));
    EXPECT_EQ(fileValue(consent), Json(5));
    EXPECT_EQ(fileValue(mode), Json(narrower));
    // A change that leaves every value in force as it is needs no write.
    EXPECT_TRUE(d.set(consent, Json(5)));

    // Kept, then written by itself (as the quit does) once there is room;
    // while there is none it stays kept; with nothing kept it writes nothing.
    diskFull(true);
    ASSERT_FALSE(d.update({{mode, Json(narrower + "-3")}}, IfUnsaved::keepInForce));
    EXPECT_FALSE(d.saveKept());
    EXPECT_EQ(d.string(mode), narrower + "-3");
    diskFull(false);
    ASSERT_TRUE(d.saveKept());
    EXPECT_EQ(fileValue(mode), Json(narrower + "-3")) << contents(file);
    fs::remove(file);
    EXPECT_TRUE(d.saveKept());
    EXPECT_FALSE(fs::exists(file)) << "nothing kept, nothing written";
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

namespace velmora::user_defaults_test {

// A store with a reserve: a kept change that cannot be written is recorded
// in the reserve, so that the next start (a new store on the same file) has
// it in force, says so, and saves it once there is room; without a reserve
// to record it in, it holds for this process only, and `kept()` says which.
TEST(UserDefaults, AChangeKeptInForceUnsavedIsRecordedForTheNextStart) {
    using IfUnsaved = UserDefaults::IfUnsaved;
    using Kept = UserDefaults::Kept;
    constexpr std::uint64_t kRoom = 64u << 10;
    TempDir tmp;
    const fs::path file = tmp / "defaults.json";
    const fs::path reserve = tmp / ".defaults.json.reserve";
    ASSERT_TRUE(UserDefaults(file).update({{"mode", Json("full")}, {"consent", Json(1)}, {"other", Json(2)}}));
    const std::string saved = contents(file);
    auto blockFile = [&](bool blocked) {
        // The file's name taken by a folder that is not empty: nothing can
        // replace it, not even in the reserve's room.
        if (blocked) {
            fs::remove(file);
            fs::create_directories(file / "occupied");
        } else {
            fs::remove_all(file);
            writeWithMode(file, saved, 0600);
        }
    };

    {
        UserDefaults first(file, kRoom);
        EXPECT_EQ(first.string("mode"), "full");
        // Made at the first read, private, header and room.
        EXPECT_EQ(modeOf(reserve), 0600u);
        EXPECT_EQ(fs::file_size(reserve), files::SpaceReserve::kHeaderBytes + kRoom);
        EXPECT_EQ(first.kept(), Kept::none);
        EXPECT_FALSE(first.keptNotice());

        blockFile(true);
        ASSERT_FALSE(first.update({{"mode", Json("ask")}, {"consent", std::nullopt}}, IfUnsaved::keepInForce));
        EXPECT_EQ(first.string("mode"), "ask");
        EXPECT_EQ(first.kept(), Kept::recorded);
        // The room freed for the second try is taken back.
        EXPECT_EQ(fs::file_size(reserve), files::SpaceReserve::kHeaderBytes + kRoom);
        // The process ends here, unsaved (killed, or quit on a full disk).
    }
    blockFile(false);
    EXPECT_EQ(UserDefaults(file).string("mode"), "full") << "the file keeps what it held";

    {
        UserDefaults next(file, kRoom);
        EXPECT_EQ(next.string("mode"), "ask") << "the next start has the kept change in force";
        EXPECT_FALSE(next.value("consent"));
        EXPECT_EQ(next.number("other"), 2);
        ASSERT_TRUE(next.keptNotice());
        EXPECT_EQ(next.keptNotice()->code, UserDefaults::kKeptRestored);
        EXPECT_EQ(next.kept(), Kept::recorded);
        ASSERT_TRUE(next.saveKept());
        EXPECT_EQ(next.kept(), Kept::none);
        EXPECT_EQ(UserDefaults(file).string("mode"), "ask") << contents(file);
        EXPECT_FALSE(UserDefaults(file).value("consent")) << contents(file);
        // Saved, the record is gone: a wider mode saved later stays.
        ASSERT_TRUE(next.set("mode", Json("full")));
    }
    {
        UserDefaults after(file, kRoom);
        EXPECT_EQ(after.string("mode"), "full");
        EXPECT_FALSE(after.keptNotice());
    }

    // Without a reserve to record it in, the change holds for this process,
    // and a marker says that it was lost; saved once there is room, the
    // marker goes and the reserve is made anew.
    const fs::path marker = tmp / ".defaults.json.unrecorded";
    {
        UserDefaults last(file, kRoom);
        EXPECT_EQ(last.string("mode"), "full");
        fs::remove(reserve);
        blockFile(true);
        ASSERT_FALSE(last.update({{"mode", Json("ask")}}, IfUnsaved::keepInForce));
        EXPECT_EQ(last.string("mode"), "ask");
        EXPECT_EQ(last.kept(), Kept::marked);
        EXPECT_EQ(modeOf(marker), 0600u);
        blockFile(false);
        ASSERT_TRUE(last.saveKept());
        EXPECT_EQ(last.kept(), Kept::none);
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(fs::file_size(reserve), files::SpaceReserve::kHeaderBytes + kRoom);
    }
    EXPECT_EQ(UserDefaults(file).string("mode"), "ask");

    // Not saved before the process ends: the next start knows that changes
    // were lost (not which); the marker stays until its owner acknowledged
    // them, and a store without a reserve never looks.
    {
        UserDefaults last(file, kRoom);
        ASSERT_TRUE(last.set("mode", Json("full")));
        fs::remove(reserve);
        blockFile(true);
        ASSERT_FALSE(last.update({{"mode", Json("ask")}}, IfUnsaved::keepInForce));
    }
    blockFile(false);
    ASSERT_TRUE(UserDefaults(file).set("mode", Json("full")));
    EXPECT_FALSE(UserDefaults(file).keptNotice());
    {
        UserDefaults next(file, kRoom);
        EXPECT_EQ(next.string("mode"), "full");
        ASSERT_TRUE(next.keptNotice());
        EXPECT_EQ(next.keptNotice()->code, UserDefaults::kKeptLost);
        EXPECT_TRUE(next.keptLost());
        ASSERT_TRUE(next.set("other", Json(3)));
        EXPECT_TRUE(fs::exists(marker)) << "a save of its own does not acknowledge the loss";
        next.acknowledgeLost();
        EXPECT_FALSE(next.keptLost());
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_TRUE(next.keptNotice()) << "said for the whole run";
    }
    EXPECT_FALSE(UserDefaults(file, kRoom).keptNotice());

    // A record that is not one (a hand-edited or damaged reserve) is ignored:
    // the file's values are in force, and nothing is said.
    for (const std::string& record : {std::string("not json"), std::string(R"({"set":{"mode":"x"},"remove":5})"),
                                      std::string(R"(["mode"])")}) {
        SCOPED_TRACE(record);
        ASSERT_TRUE(files::SpaceReserve(reserve, kRoom).writeRecord(record));
        UserDefaults next(file, kRoom);
        EXPECT_EQ(next.string("mode"), "full");
        EXPECT_FALSE(next.keptNotice());
        EXPECT_EQ(next.kept(), Kept::none);
    }
}

// A change kept in force that can be neither written nor recorded leaves
// its marker; a FIFO at the marker's name is no marker and must not hang the
// change (the narrowing of access the page waits on) until a reader comes.
TEST(UserDefaults, AFifoAtTheMarkersNameDoesNotHoldUpAKeptChange) {
    TempDir tmp;
    const fs::path file = tmp / "defaults.json";
    const fs::path marker = tmp / ".defaults.json.unrecorded";
    UserDefaults defaults(file, 64u << 10);
    ASSERT_TRUE(defaults.set("mode", Json("full")));
    fs::remove(tmp / ".defaults.json.reserve");
    fs::remove(file);
    fs::create_directories(file / "occupied");  // nothing can replace the file
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    auto answer = std::async(std::launch::async, [&] {
        return defaults.update({{"mode", Json("ask")}}, UserDefaults::IfUnsaved::keepInForce).ok();
    });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Hang guard: a reader end lets the blocked open return.
        const int reader = ::open(marker.c_str(), O_RDONLY | O_NONBLOCK);
        ADD_FAILURE() << "the change waited on the FIFO";
        answer.wait();
        if (reader >= 0) ::close(reader);
    }
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(defaults.string("mode"), "ask");
    EXPECT_EQ(defaults.kept(), UserDefaults::Kept::unrecorded);
}

// What a reserve keeps: its room is freed with the record kept, taken back
// whole, and a record written in place reads back; one of the user's own that
// lost its mode is made private and used; a link or another user's file is
// never used.
TEST(SpaceReserve, FreesAndTakesBackItsRoomAndKeepsItsRecord) {
    TempDir tmp;
    const fs::path path = tmp / ".reserve";
    files::SpaceReserve reserve(path, 300u << 10);
    EXPECT_FALSE(reserve.whole());
    EXPECT_EQ(reserve.readRecord().value(), std::nullopt) << "no reserve, no record";
    EXPECT_FALSE(reserve.writeRecord("{}"));
    EXPECT_FALSE(reserve.release());

    ASSERT_TRUE(reserve.ensure());
    EXPECT_TRUE(reserve.whole());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, files::SpaceReserve::kHeaderBytes + (300u << 10))
        << "the room is taken from the disk, not a hole";
    EXPECT_EQ(reserve.readRecord().value(), std::nullopt);

    // Found whole (every start after the first): nothing of it is changed.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(reserve.ensure());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(st.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "no inode change at a start";

    ASSERT_TRUE(reserve.writeRecord(R"({"set":{"mode":"ask"}})"));
    ASSERT_TRUE(reserve.release());
    EXPECT_FALSE(reserve.whole());
    EXPECT_EQ(fs::file_size(path), files::SpaceReserve::kHeaderBytes);
    EXPECT_EQ(reserve.readRecord().value(), std::optional<std::string>(R"({"set":{"mode":"ask"}})"));
    ASSERT_TRUE(reserve.ensure());
    EXPECT_TRUE(reserve.whole());
    ASSERT_TRUE(reserve.writeRecord("short"));
    EXPECT_EQ(reserve.readRecord().value(), std::optional<std::string>("short")) << "the rest is cleared";
    ASSERT_TRUE(reserve.writeRecord(""));
    EXPECT_EQ(reserve.readRecord().value(), std::nullopt);
    EXPECT_FALSE(reserve.writeRecord(std::string(files::SpaceReserve::kHeaderBytes, 'x'))) << "does not fit";

    // The user's own file that others may read (a restore that dropped its
    // mode): made private again, its record read and the reserve used.
    ASSERT_TRUE(reserve.writeRecord("kept"));
    ASSERT_TRUE(reserve.release());
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(reserve.readRecord().value(), std::optional<std::string>("kept"));
    EXPECT_EQ(modeOf(path), 0600u);
    ::chmod(path.c_str(), 0664);
    ASSERT_TRUE(reserve.ensure());
    EXPECT_TRUE(reserve.whole());
    EXPECT_EQ(modeOf(path), 0600u);
    // Another user's file, or a link: never used.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(reserve.ensure());
        EXPECT_FALSE(reserve.readRecord());
        EXPECT_FALSE(reserve.writeRecord("x"));
    }
    fs::remove(path);
    fs::create_symlink(tmp / "elsewhere", path);
    EXPECT_FALSE(reserve.ensure());
    EXPECT_FALSE(fs::exists(tmp / "elsewhere")) << "a link is never followed";
}

// A FIFO at the reserve's name is refused at once by every call: the first
// settings read at start reads the record, and must not wait for a writer.
TEST(SpaceReserve, AFifoAtItsNameIsRefusedWithoutWaiting) {
    TempDir tmp;
    const fs::path path = tmp / ".reserve";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const files::SpaceReserve reserve(path, 300u << 10);
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"readRecord", [&] { return !reserve.readRecord(); }},
        {"whole", [&] { return !reserve.whole(); }},
        {"ensure", [&] { return !reserve.ensure(); }},
        {"release", [&] { return !reserve.release(); }},
        {"writeRecord", [&] { return !reserve.writeRecord("{}"); }},
    };
    for (const auto& [name, refused] : calls) {
        auto answer = std::async(std::launch::async, refused);
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Hang guard: a writer end lets the blocked open return.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << name << " waited on the FIFO";
            answer.wait();
            if (writer >= 0) ::close(writer);
            continue;
        }
        EXPECT_TRUE(answer.get()) << name << " used a FIFO";
    }
}

}  // namespace velmora::user_defaults_test
