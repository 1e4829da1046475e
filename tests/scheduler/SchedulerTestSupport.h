// Fixtures for the scheduled-task tests: a fake sleep and wake source, page
// dictionaries of tasks and start requests, a component opened in a scratch
// folder under the fake clock, and files written the store's way.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "platform/SleepWake.h"
#include "platform/linux/LinuxTimeZones.h"
#include "scheduler/DesktopScheduledTasks.h"
#include "scheduler/StartRequest.h"
#include "support/MainQueueFixture.h"
#include "support/TempDir.h"

namespace velmora::testing {

namespace fs = std::filesystem;
using Tasks = DesktopScheduledTasks;

// Reports sleep and wake when the test says so.
class FakeSleepWake : public platform::SleepWakeSource {
public:
    struct Callbacks {
        std::function<void()> willSleep;
        std::function<void()> didWake;
    };
    class Watch : public platform::SleepWakeWatch {
    public:
        Watch(std::shared_ptr<std::vector<Callbacks*>> live, Callbacks callbacks)
            : live_(std::move(live)), callbacks_(std::move(callbacks)) {
            live_->push_back(&callbacks_);
        }
        ~Watch() override { std::erase(*live_, &callbacks_); }

    private:
        std::shared_ptr<std::vector<Callbacks*>> live_;
        Callbacks callbacks_;
    };

    std::unique_ptr<platform::SleepWakeWatch> watch(std::function<void()> willSleep,
                                                    std::function<void()> didWake) override {
        ++watchesMade;
        return std::make_unique<Watch>(live_, Callbacks{std::move(willSleep), std::move(didWake)});
    }
    // What the port would post to the main queue.
    void sleep() {
        for (Callbacks* c : *live_) c->willSleep();
    }
    void wake() {
        for (Callbacks* c : *live_) c->didWake();
    }
    std::size_t liveWatches() const { return live_->size(); }

    int watchesMade = 0;

private:
    std::shared_ptr<std::vector<Callbacks*>> live_ = std::make_shared<std::vector<Callbacks*>>();
};

inline const std::shared_ptr<platform::LinuxTimeZoneDatabase>& systemZones() {
    static const auto zones = platform::LinuxTimeZoneDatabase::system();
    return zones;
}

// Milliseconds since 1970 of a UTC time "YYYY-MM-DDTHH:MM:SS".
inline double utcMillis(const std::string& text) {
    std::tm tm{};
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                          &tm.tm_min, &tm.tm_sec),
              6)
        << text;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(::timegm(&tm)) * 1000;
}

inline Json validModel() {
    return Json{{"catalogId", "catalog-1"},   {"connectionId", "connection-1"}, {"modelId", "model-1"},
                {"provider", "provider-1"},  {"modelLabel", "Model One"},      {"source", "catalog"},
                {"sourceKind", "user_api"},   {"thinkingLevel", "medium"},      {"serviceTier", "standard"},
                {"useUserModel", true}};
}

// A task dictionary as the page sends it: daily at `hour`:`minute` in UTC.
inline Json dailyTask(std::int64_t hour = 9, std::int64_t minute = 0, const std::string& zone = "Etc/UTC") {
    return Json{{"name", "Morning digest"},
                {"prompt", "Summarise the news."},
                {"model", validModel()},
                {"schedule", Json{{"kind", "daily"}, {"timeZone", zone}, {"hour", hour}, {"minute", minute}}}};
}

// Writes a store file the way the store itself would.
inline void writeStore(const fs::path& file, const Tasks::State& state) {
    auto text = json::write(Tasks::toJson(state));
    ASSERT_TRUE(text);
    ASSERT_TRUE(files::writeAtomically(file, *text));
}

inline std::string readFile(const fs::path& file) {
    auto bytes = files::readBounded(file, 64 * 1024 * 1024);
    return bytes ? *bytes : std::string("<unreadable: " + bytes.error().code + ">");
}

// A component in a scratch folder under the fake clock, with a fake sleep
// source and the system's zones, recording what it reports.
class ScheduledTasksTest : public FakeClockTest {
protected:
    void TearDown() override {
        tasks.reset();
        FakeClockTest::TearDown();
    }

    fs::path folder() const { return dir_.path() / "Support"; }
    fs::path storeFile() const { return folder() / "scheduled-tasks.json"; }

    Tasks::Environment environment() {
        Tasks::Environment e;
        e.timeZones = systemZones();
        e.sleepWake = sleepWake;
        if (writer) e.writer = writer;
        return e;
    }

    // Opens `tasks`, failing the test when it cannot.
    void open() {
        auto made = Tasks::create(folder(), environment());
        ASSERT_TRUE(made.ok()) << describe(made);
        tasks = *made;
        tasks->setOnChange([this](Json snapshot) { changes.push_back(std::move(snapshot)); });
        tasks->setOnDue([this](Json run) { offered.push_back(std::move(run)); });
    }
    // Opens and makes `owner` signed in with the runtime and the page ready.
    void openReady(const std::string& owner = "user-1") {
        ASSERT_NO_FATAL_FAILURE(open());
        tasks->setAvailabilityProvider([this, owner] { return Tasks::Availability{owner, runtimeReady}; });
        tasks->rendererDidLoad(owner);
    }

    static std::string describe(const Result<std::shared_ptr<Tasks>, Tasks::CreateError>& made) {
        if (made.ok()) return "opened";
        if (const auto* e = std::get_if<DesktopScheduledTasksError>(&made.error())) return e->code + ": " + e->message;
        return "folder: " + std::get<Tasks::FolderError>(made.error()).message;
    }

    // Saves a task for `owner` and returns its id.
    std::string saveTask(const Json& task = dailyTask(), const std::string& owner = "user-1") {
        auto saved = tasks->save(task, owner);
        EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().code + " " + saved.error().message);
        if (!saved.ok() || tasks->state().tasks.empty()) return {};
        return tasks->state().tasks.back().id;
    }
    const Tasks::Job& task(const std::string& id) const {
        for (const auto& job : tasks->state().tasks) {
            if (job.id == id) return job;
        }
        throw std::runtime_error("no task " + id);
    }
    std::vector<Tasks::Run> runsOf(const std::string& taskId) const {
        std::vector<Tasks::Run> out;
        for (const auto& run : tasks->state().runs) {
            if (run.taskId == taskId) out.push_back(run);
        }
        return out;
    }
    double nowMillis() const { return dispatch::nowMillis(); }
    void setNow(const std::string& utc) { fakeClock().setWallMillis(utcMillis(utc)); }

    std::shared_ptr<FakeSleepWake> sleepWake = std::make_shared<FakeSleepWake>();
    Tasks::Writer writer;
    bool runtimeReady = true;
    std::shared_ptr<Tasks> tasks;
    std::vector<Json> changes;
    std::vector<Json> offered;

private:
    TempDir dir_;
};

}  // namespace velmora::testing
