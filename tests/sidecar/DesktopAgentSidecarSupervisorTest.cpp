// Construction, the generation file, legacy sockets, the socket path and the
// launch of the stand-in sidecar.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemLog.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "sidecar/SidecarTestSupport.h"

namespace velmora::sidecar_test {
namespace {

// Binding creates the socket's name on disk and closing the descriptor does not remove it, so the
// path stays behind as a socket nobody listens on. The helper returns void because gtest's ASSERT
// macros need that.
void makeSocketFile(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array and addr starts zeroed, so the path keeps its
    // terminating NUL.
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
    ::close(fd);
}

// --- Construction ------------------------------------------------------------

struct GenerationCase {
    // Becomes the suffix of the gtest test name, so it must be unique in the table and free of
    // spaces and punctuation.
    const char* name;
    std::optional<std::string> stored;  // nullopt: no file
    std::optional<std::int64_t> expected;  // nullopt: GENERATION_INVALID
    // Contents that are not a number are kept under a new name.
    bool setAside = false;
};

// gtest finds this overload through the argument's namespace and prints the case name on a failure
// instead of a dump of the struct's bytes.
void PrintTo(const GenerationCase& c, std::ostream* os) { *os << c.name; }

class GenerationFileTest : public ::testing::TestWithParam<GenerationCase> {};

// A stored number n must come back as n + 1, both in memory and on disk: "41" gives generation 42
// and the file text "42\n". A missing, blank or non-numeric file counts as 0, so the first
// generation is 1.
TEST_P(GenerationFileTest, ConstructionAdvancesTheStoredGeneration) {
    const auto& c = GetParam();
    TempDir tmp;
    const fs::path file = tmp.path() / "desktop-agent" / "connection-generation";
    // In the Missing case nothing is written here, so create() itself has to make the folder and
    // the file whose modes are checked below.
    if (c.stored) writeFile(file, *c.stored);

    auto made = DesktopAgentSidecarSupervisor::create(tmp.path());
    // These contents are numbers that cannot be advanced: below zero, or with no successor up to
    // 2147483647. They are refused rather than set aside, because starting again at 1 would reuse
    // generations.
    if (!c.expected) {
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().code, "GENERATION_INVALID");
        EXPECT_EQ(made.error().message, "Desktop connection generation is invalid.");
        // Dereferencing stored is valid because each refused case in the table has contents.
        EXPECT_EQ(readFile(file), *c.stored) << "a refused file must stay as it was";
        return;
    }
    ASSERT_TRUE(made.ok()) << made.error().code;
    EXPECT_EQ((*made)->generation(), *c.expected);
    // The advanced number is already on disk when create() returns, without any launch, so a later
    // supervisor cannot get the same generation.
    EXPECT_EQ(readFile(file), std::to_string(*c.expected) + "\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(tmp.path() / "desktop-agent"), 0700u);
    const fs::path aside = tmp.path() / "desktop-agent" / "connection-generation.unreadable";
    // symlink_status looks at the name itself, so even a dangling link there would count. Blank
    // and well-formed contents must leave nothing under this name.
    EXPECT_EQ(fs::exists(fs::symlink_status(aside)), c.setAside);
    if (c.setAside) {
        EXPECT_EQ(readFile(aside), *c.stored);
    }
}

// Outer whitespace, a plus sign and "-0" are accepted, while "4 1", "4.5" and a lone "-" are not
// numbers and are set aside. "Highest" is the last value that can advance: 2147483646 becomes
// 2147483647, which the "Max" case then refuses as a stored value.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerationFileTest,
    ::testing::Values(GenerationCase{"Missing", std::nullopt, 1}, GenerationCase{"Plain", "41", 42},
                      GenerationCase{"Whitespace", " \t41\n\n", 42}, GenerationCase{"Plus", "+41", 42},
                      GenerationCase{"MinusZero", "-0", 1}, GenerationCase{"Letters", "abc", 1, true},
                      GenerationCase{"Empty", "", 1}, GenerationCase{"Blank", " \n", 1},
                      GenerationCase{"InnerSpace", "4 1", 1, true}, GenerationCase{"Fraction", "4.5", 1, true},
                      GenerationCase{"SignAlone", "-", 1, true}, GenerationCase{"Highest", "2147483646", 2147483647},
                      GenerationCase{"Negative", "-5", std::nullopt},
                      GenerationCase{"Max", "2147483647", std::nullopt},
                      GenerationCase{"Huge", "99999999999999999999999", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// What can stand where the generation file belongs besides a file of
// digits: each is set aside whole under a new name (a link as a link, never
// what it names), said once in the system log, and the count starts at 1.
struct DamagedGenerationCase {
    const char* name;
    // Puts the damage at `file`; `outside` is a scratch folder beside the
    // supervisor's.
    std::function<void(const fs::path& file, const fs::path& outside)> damage;
    // Checks what was set aside at `aside`.
    std::function<void(const fs::path& aside, const fs::path& outside)> kept;
};

void PrintTo(const DamagedGenerationCase& c, std::ostream* os) { *os << c.name; }

// Captures the system log so that a test can count the lines written during construction. The
// mutex lets the sink be called from a thread other than the test's.
class DamagedGenerationFileTest : public ::testing::TestWithParam<DamagedGenerationCase> {
protected:
    void SetUp() override {
        // The lambda captures this, so it must not stay installed after the fixture is gone;
        // TearDown replaces it.
        setSystemLogSink([this](LogLevel, std::string_view line) {
            std::lock_guard<std::mutex> guard(logMutex_);
            // The line arrives as a view that may not outlive the call, so it is stored as a
            // string of its own.
            logged_.emplace_back(line);
        });
    }
    void TearDown() override { setSystemLogSink(nullptr); }
    // Returns a copy made under the lock, so the caller can walk the lines while the sink may
    // still add more.
    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> guard(logMutex_);
        return logged_;
    }

private:
    std::mutex logMutex_;
    std::vector<std::string> logged_;
};

// Runs construction twice over each kind of damage. The first run must move the damage away and
// start at 1; the second must find an ordinary file and count on.
TEST_P(DamagedGenerationFileTest, IsSetAsideAndTheCountStartsAgain) {
    const auto& c = GetParam();
    TempDir tmp;
    const fs::path dir = tmp.path() / "support" / "desktop-agent";
    // Stands beside the support folder, so a link target placed here lies outside everything the
    // supervisor is given.
    const fs::path outside = tmp.path() / "outside";
    // The folder must exist before the damage is made, since mkfifo and create_symlink do not
    // create parent folders.
    fs::create_directories(dir);
    fs::create_directories(outside);
    const fs::path file = dir / "connection-generation";
    // A name already taken by an earlier damage is not replaced.
    writeFile(dir / "connection-generation.unreadable", "earlier");
    c.damage(file, outside);

    auto made = DesktopAgentSidecarSupervisor::create(tmp.path() / "support");
    ASSERT_TRUE(made.ok()) << made.error().code << " " << made.error().message;
    // Several damages hold or point to "41", so a result of 42 would show that the damage had been
    // read as a generation.
    EXPECT_EQ((*made)->generation(), 1);
    EXPECT_EQ(readFile(file), "1\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(readFile(dir / "connection-generation.unreadable"), "earlier");
    // The plain ".unreadable" name is already taken, so the damage must land at the next one, with
    // the suffix "-2".
    c.kept(dir / "connection-generation.unreadable-2", outside);
    const auto lines = logged();
    // A fatal check, because the next line indexes the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("connection-generation.unreadable-2"), std::string::npos) << lines[0];

    // The next start counts on from there and sets nothing more aside.
    auto again = DesktopAgentSidecarSupervisor::create(tmp.path() / "support");
    ASSERT_TRUE(again.ok());
    // Reads back the "1\n" of the first construction and advances it to 2, although the first
    // supervisor still exists.
    EXPECT_EQ((*again)->generation(), 2);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "connection-generation.unreadable-3")));
    // The captured lines add up over both constructions, so a total of one means the second logged
    // nothing.
    EXPECT_EQ(logged().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedGenerationFileTest,
    ::testing::Values(
        DamagedGenerationCase{"Folder",
                              [](const fs::path& file, const fs::path&) { writeFile(file / "inside", "41\n"); },
                              [](const fs::path& aside, const fs::path&) {
                                  EXPECT_TRUE(fs::is_directory(fs::symlink_status(aside)));
                                  // The folder is moved with its contents, not emptied or
                                  // recreated.
                                  EXPECT_EQ(readFile(aside / "inside"), "41\n");
                              }},
        DamagedGenerationCase{"LinkToAFile",
                              [](const fs::path& file, const fs::path& outside) {
                                  // The target holds a valid number on purpose: following the link
                                  // would give 42 instead of the expected 1.
                                  writeFile(outside / "target", "41\n");
                                  fs::create_symlink(outside / "target", file);
                              },
                              [](const fs::path& aside, const fs::path& outside) {
                                  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(aside)));
                                  EXPECT_EQ(fs::read_symlink(aside), outside / "target");
                                  EXPECT_EQ(readFile(outside / "target"), "41\n") << "the link's target is untouched";
                              }},
        DamagedGenerationCase{"DanglingLink",
                              [](const fs::path& file, const fs::path& outside) {
                                  fs::create_symlink(outside / "missing", file);
                              },
                              [](const fs::path& aside, const fs::path& outside) {
                                  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(aside)));
                                  // Writing the new generation through the dangling link would
                                  // have created this target.
                                  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")))
                                      << "nothing is written through the link";
                              }},
        DamagedGenerationCase{"Fifo",
                              [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                              [](const fs::path& aside, const fs::path&) {
                                  // The type is checked without opening the fifo, because a
                                  // blocking open for reading would wait for a writer.
                                  EXPECT_EQ(fs::symlink_status(aside).type(), fs::file_type::fifo);
                              }},
        DamagedGenerationCase{"Oversized",
                              [](const fs::path& file, const fs::path&) { writeFile(file, std::string(8192, '7')); },
                              [](const fs::path& aside, const fs::path&) {
                                  // All 8192 digits must survive uncut. The contents are digits
                                  // like those of the "Huge" case, yet this length is treated as
                                  // damage and not refused.
                                  EXPECT_EQ(readFile(aside), std::string(8192, '7'));
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SupervisorConstruction, SessionTokenAndSocketPath) {
    TempDir tmp;
    auto made = DesktopAgentSidecarSupervisor::create(tmp.path());
    ASSERT_TRUE(made.ok());
    auto& s = **made;
    const std::string& id = s.sessionId();
    // 36 is the length of a UUID in text form, 32 hex digits and four hyphens. The check is fatal
    // because the substring and index below rely on it.
    ASSERT_EQ(id.size(), 36u);
    // Comparing with a lowered copy fails on any upper-case letter. The cast to unsigned char is
    // needed because tolower is undefined for negative char values.
    EXPECT_EQ(id, [&] {
        std::string lower = id;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }());
    // Two hyphen-separated groups, a hyphen and the version digit.
    EXPECT_EQ(s.socketURL(), tmp.path() / "desktop-agent" / "ipc" / (id.substr(0, 16) + ".sock"));
    // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen; it holds the UUID version, which
    // is 4 for random ones.
    EXPECT_EQ(id[14], '4');

    auto other = DesktopAgentSidecarSupervisor::create(tmp.path());
    ASSERT_TRUE(other.ok());
    EXPECT_NE((*other)->sessionId(), id);
    // Both supervisors use the same folder, so the second takes the next generation even while the
    // first is alive.
    EXPECT_EQ((*other)->generation(), s.generation() + 1);
}

// Removal needs both the exact shape of the name and a real socket. Each of the other entries
// misses one of these conditions and must survive.
TEST(SupervisorConstruction, RemovesOnlyOwnLegacyTruncatedSockets) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "desktop-agent";
    fs::create_directories(dir);
    const std::string legacy = "0123abcd-0123-4abc-8def-0123456789a";  // a UUID without its last digit
    const std::string fullUuid = "0123abcd-0123-4abc-8def-0123456789ab";
    // Differs from the legacy name only in its upper-case hex letters.
    const std::string upper = "0123ABCD-0123-4abc-8def-0123456789a";
    // The fourth group starts with c, outside the 8, 9, a and b that the standard UUID variant
    // allows.
    const std::string badVariant = "0123abcd-0123-4abc-cdef-0123456789a";
    makeSocketFile(dir / legacy);
    makeSocketFile(dir / fullUuid);
    makeSocketFile(dir / upper);
    makeSocketFile(dir / badVariant);
    // The name has the legacy shape but belongs to a regular file, so the file type alone must
    // protect it.
    const std::string legacyFile = "1123abcd-0123-4abc-8def-0123456789a";
    writeFile(dir / legacyFile, "not a socket");

    // The cleanup happens inside create(); the supervisor itself is gone again at the end of this
    // statement.
    ASSERT_TRUE(DesktopAgentSidecarSupervisor::create(tmp.path()).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / legacy)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / fullUuid)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / upper)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / badVariant)));
    EXPECT_TRUE(fs::exists(dir / legacyFile));
}

// --- Launch -----------------------------------------------------------------

using SupervisorLaunch = SidecarTest;

TEST_F(SupervisorLaunch, StartsOnceAndReportsTheLaunch) {
    const std::int64_t g = supervisor_->generation();
    startReady();
    const int pid = healthPid();
    EXPECT_GT(pid, 0);
    EXPECT_EQ(supervisor_->processIdentifier(), pid);

    auto all = events_->entries();
    // Guards the three indexes below. It is a lower bound because later events may already have
    // arrived.
    ASSERT_GE(all.size(), 3u);
    // Whole objects are compared, so an extra or missing member fails too. The completion event is
    // checked member by member because its elapsedMs varies.
    EXPECT_EQ(all[0].event, (Json{{"kind", "runtime_stage"}, {"stage", "launch"}, {"state", "started"}, {"generation", g}}));
    EXPECT_EQ(all[1].event, (Json{{"kind", "sidecar_started"}, {"generation", g}}));
    const Json& done = all[2].event;
    EXPECT_EQ(done["kind"], "runtime_stage");
    EXPECT_EQ(done["stage"], "launch");
    EXPECT_EQ(done["state"], "complete");
    EXPECT_EQ(done["code"], "OK");
    EXPECT_EQ(done["generation"], g);
    EXPECT_TRUE(done["elapsedMs"].is_number_integer());

    // The socket is private to this user.
    EXPECT_EQ(modeOf(supervisor_->socketURL()) & 077, 0u);

    // A second start while the sidecar runs does nothing.
    events_->clear();
    ASSERT_TRUE(supervisor_->start().ok());
    EXPECT_EQ(events_->size(), 0u);
    // The same process still answers, so the second start did not replace it.
    EXPECT_EQ(healthPid(), pid);
}

TEST_F(SupervisorLaunch, MissingRuntimeFailsTheLaunch) {
    BundleSpec spec;
    spec.withScript = false;
    useBundle(spec);
    auto started = supervisor_->start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code, "DESKTOP_RUNTIME_MISSING");
    // The caller gets this specific reason, while the stage event checked below carries the
    // general code SIDECAR_START_FAILED.
    EXPECT_EQ(started.error().message, "The packaged desktop runtime is missing.");
    EXPECT_FALSE(supervisor_->processIdentifier());
    // A fatal failure inside a helper returns from the helper alone; this macro makes it end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(expectFailedStage(*events_, "SIDECAR_START_FAILED"));
    EXPECT_TRUE(events_->ofKind("sidecar_started").empty());
}

// The socket path may hold 103 bytes (104 with its NUL), not one more.
class SocketPathLimit : public SidecarTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SocketPathLimit, LaunchChecksTheSocketPathLength) {
    const std::size_t socketLength = GetParam();
    // socket = support + "/desktop-agent/ipc/" + 16 characters + ".sock"
    const std::size_t tail = std::string("/desktop-agent/ipc/").size() + 16 + std::string(".sock").size();
    const std::string base = (root() / "p").string();
    // Leaves room for the separator and at least one filler character; without it the unsigned
    // subtraction below could wrap around.
    ASSERT_LT(base.size() + 1 + tail, socketLength);
    // The tail is 19 + 16 + 5 = 40 bytes. With a base of 30 bytes and a target of 103, the filler
    // is 103 - 40 - 30 - 1 = 32 characters.
    support_ = base + "/" + std::string(socketLength - tail - base.size() - 1, 'x');
    makeSupervisor();
    // Confirms the arithmetic against the real path, so that the limit is tested at exactly the
    // intended length.
    ASSERT_EQ(supervisor_->socketURL().string().size(), socketLength);

    auto started = supervisor_->start();
    // Comes before the assertions, which may leave the test early.
    trackPid();
    if (socketLength <= 103) {
        ASSERT_TRUE(started.ok()) << started.error().code;
        EXPECT_TRUE(supervisor_->waitUntilReady(kWaitBoundSeconds).ok());
        return;
    }
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code, "IPC_PATH_LIMIT");
    EXPECT_EQ(started.error().message, "The desktop IPC path is too long.");
    ASSERT_NO_FATAL_FAILURE(expectFailedStage(*events_, "SIDECAR_START_FAILED"));
    // A request refuses the path as well, before any connection.
    auto health = supervisor_->request("health", Json::object(), 1);
    ASSERT_FALSE(health.ok());
    EXPECT_EQ(health.error().code, "IPC_PATH_LIMIT");
}

// The two values lie on either side of the limit: 103 must launch and become ready, 104 must be
// refused.
INSTANTIATE_TEST_SUITE_P(Lengths, SocketPathLimit, ::testing::Values(103u, 104u));

}  // namespace
}  // namespace velmora::sidecar_test
