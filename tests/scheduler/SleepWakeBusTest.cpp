// The Linux sleep and wake source on a real D-Bus: a private bus stands in
// for the system bus, and a test logind on it announces sleep and wake. The
// scheduler's ticks pause while asleep and the wake brings a new cut-off.
#include <chrono>
#include <thread>

#include <gio/gio.h>

#include "platform/linux/LinuxSleepWake.h"
#include "scheduler/SchedulerTestSupport.h"
#include "support/BusPeer.h"
#include "support/PrivateBus.h"

namespace velmora::testing {
namespace {

constexpr char kLogind[] = "org.freedesktop.login1";

// Logind's sleep notice from `logind`.
void prepareForSleep(BusPeer& logind, bool sleeping) {
    logind.emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                      g_variant_new("(b)", sleeping));
}

class SleepWakeBusTest : public ScheduledTasksTest {
protected:
    static void SetUpTestSuite() {
        bus_ = new PrivateBus();
        ASSERT_TRUE(bus_->start()) << bus_->error();
        // Before anything in this process asks GLib for the system bus.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // The application's bus connection outlives its bus here: it must not
        // end the process.
        delete bus_;
        bus_ = nullptr;
        pump([] { return false; }, 0.2);
    }

    // Runs the GLib main context and the main queue until `done` holds or
    // `seconds` of real time passed.
    static bool pump(const std::function<bool()>& done, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            dispatch::drainMain();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    // Repeats the announcement until it is seen: the watch subscribes once
    // its asynchronous bus connection is up.
    bool announce(BusPeer& logind, bool sleeping) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            prepareForSleep(logind, sleeping);
            if (pump([&] { return tasks->sleeping() == sleeping; }, 0.1)) return true;
        }
        return false;
    }

    static PrivateBus* bus_;
};

PrivateBus* SleepWakeBusTest::bus_ = nullptr;

TEST_F(SleepWakeBusTest, LogindSleepPausesTicksAndItsWakeBringsANewCutOff) {
    sleepWake = nullptr;
    setNow("2024-01-01T08:59:00");
    BusPeer logind(bus_->address());
    ASSERT_TRUE(logind.own(kLogind));

    auto made = Tasks::create(folder(), [&] {
        auto e = environment();
        e.sleepWake = std::make_shared<platform::LinuxSleepWake>();
        return e;
    }());
    ASSERT_TRUE(made.ok()) << describe(made);
    tasks = *made;
    tasks->setAvailabilityProvider([] { return Tasks::Availability{"user-1", true}; });
    tasks->rendererDidLoad("user-1");
    const std::string id = saveTask();
    tasks->start();

    ASSERT_TRUE(announce(logind, true)) << "no sleep notice arrived";

    // Another peer on the bus cannot pretend to be logind.
    ASSERT_TRUE(announce(logind, false));
    BusPeer impostor(bus_->address());
    prepareForSleep(impostor, true);
    EXPECT_FALSE(pump([&] { return tasks->sleeping(); }, 0.3));
    ASSERT_TRUE(announce(logind, true));

    // Asleep: the ticks past 09:00 create nothing.
    for (int i = 0; i < 8; ++i) advanceAndDrain(15);
    EXPECT_TRUE(runsOf(id).empty());

    ASSERT_TRUE(announce(logind, false)) << "no wake notice arrived";
    EXPECT_EQ(tasks->recoveryCutoff(), utcMillis("2024-01-01T09:01:00"));
    auto runs = runsOf(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "missed");
    EXPECT_EQ(runs[0].code, "SCHEDULE_MISSED");
    tasks.reset();
}

}  // namespace
}  // namespace velmora::testing
