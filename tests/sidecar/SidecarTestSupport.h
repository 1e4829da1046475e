// Shared pieces of the sidecar tests: a throwaway bundle whose runtime is the
// system node and whose sidecar is the stand-in from resources/, a recorder
// for supervisor events, the scenario file that steers the stand-in, a fake
// listener for checks of the exact request line, and a fixture that makes
// sure no sidecar process outlives its test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Json.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "support/Processes.h"
#include "support/TempDir.h"
#include "support/WaitBound.h"

namespace velmora::sidecar_test {

namespace fs = std::filesystem;
using testing::kWaitBoundSeconds;

// A fresh folder under /tmp, not $TMPDIR: the sidecar's socket path inside it
// must stay well inside its limit.
class TempDir : public testing::TempDir {
public:
    TempDir() : testing::TempDir("/tmp") {}
};

// Writes a bundle at `root`: Info.plist with CFBundleIdentifier `identifier`
// plus the given Boolean and string keys, Resources/runtime/node a copy of the
// built bundle's own (the launcher that ships) and, unless `withScript` is
// false, Resources/desktop-agent/sidecar.cjs linked to the stand-in.
struct BundleSpec {
    std::string identifier = "app.velmora.desktop";
    std::vector<std::pair<std::string, bool>> booleans;
    std::vector<std::pair<std::string, std::string>> strings;
    bool withScript = true;
};
void writeBundle(const fs::path& root, const BundleSpec& spec = {});

// Writes "$HOME/sidecar-scenario.json" for the stand-in (HOME is the
// Application Support folder); an empty object removes the file.
void writeScenario(const fs::path& applicationSupport, const Json& scenario);

// The whole file; empty when it cannot be read.
std::string readFile(const fs::path& p);
// Writes `text` to `p`, creating missing parent folders.
void writeFile(const fs::path& p, const std::string& text);
// The permission bits of `p` itself (a link is not followed); a missing path
// fails the test.
unsigned modeOf(const fs::path& p);

// Thread-safe list of events with a time stamp (steady clock seconds).
class EventLog {
public:
    struct Entry {
        Json event;
        double at;
    };
    void record(const Json& event);
    std::vector<Entry> entries() const;
    std::vector<Json> ofKind(const std::string& kind) const;
    std::vector<Json> lifecycle() const;  // every kind except "runtime_stage"
    std::size_t size() const;
    void clear();
    // Waits until `done(entries)` holds, at most `seconds`.
    bool waitFor(const std::function<bool(const std::vector<Entry>&)>& done, double seconds) const;
    bool waitForKind(const std::string& kind, std::size_t count, double seconds) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};

double steadySeconds();

// A unix-socket listener standing in for the sidecar where a test must see the
// exact request line. Each connection's line is recorded and answered with
// `reply(line)` (which should end with a line feed).
class FakeListener {
public:
    FakeListener(const fs::path& socketPath, std::function<std::string(const std::string& line)> reply);
    ~FakeListener();
    std::vector<std::string> lines() const;

private:
    void run();
    int fd_ = -1;
    int wakeFds_[2] = {-1, -1};
    fs::path path_;
    std::function<std::string(const std::string&)> reply_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// A test with a bundle, an Application Support folder and one supervisor
// whose events go to `events`. Every sidecar process id the test saw must be
// gone when the test ends.
class SidecarTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Rewrites the bundle (before `start()`).
    void useBundle(const BundleSpec& spec);
    // (Re)creates the supervisor over `support()`.
    void makeSupervisor();
    // start() and waitUntilReady(5); remembers the process id.
    void startReady();
    // Remembers the running process id (also called by startReady).
    int trackPid();
    void trackPid(int pid);
    // The "pid" member of a health reply.
    int healthPid();

    const fs::path& support() const { return support_; }
    const fs::path& root() const { return tmp_.path(); }

    TempDir tmp_;
    fs::path bundle_;
    fs::path support_;
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor_;
    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
    std::set<int> pids_;
};

// Checks that `events` holds exactly two "runtime_stage" events, the second
// of them "failed" with `code`, and hands them to `stages` when given. Wrap
// the call in ASSERT_NO_FATAL_FAILURE before using `stages`.
void expectFailedStage(const EventLog& events, const std::string& code, std::vector<Json>* stages = nullptr);

// True when no process with this id runs any more (after at most `seconds`).
inline bool processGone(int pid, double seconds = kWaitBoundSeconds) { return velmora::testing::processGone(pid, seconds); }

}  // namespace velmora::sidecar_test
