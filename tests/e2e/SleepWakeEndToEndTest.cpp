// The application's sleep and wake watch on the system bus: a private bus
// stands in for it. The scheduled tasks connect to it when the host starts,
// and the bus going away (a restart of the system's bus daemon) does not end
// the application, which GLib's shared bus connection would otherwise do.
#include <cstdio>
#include <string>

#include "E2EFixture.h"
#include "support/PrivateBus.h"

namespace velmora::e2e {
namespace {

using SleepWakeEndToEnd = AppTest;

constexpr char kReadyPage[] = R"JS(
run(async () => {
  const status = await pollStatus((s) => s.agentStatus === 'ready');
  await report({ status });
});
)JS";

// How many connections the bus has, counting the one that asks.
int connectionsOn(const std::string& address) {
    const std::string command = "dbus-send --bus='" + address +
                                "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                "org.freedesktop.DBus.ListNames 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    int count = 0;
    for (std::size_t at = out.find("string \":"); at != std::string::npos; at = out.find("string \":", at + 1)) ++count;
    return count;
}

TEST_F(SleepWakeEndToEnd, TheWatchJoinsTheSystemBusAndOutlivesIt) {
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.start(leftSeconds())) << bus.error();
    ASSERT_EQ(connectionsOn(bus.address()), 1);
    environment_["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();

    const Json ready = runPage({{"index.html", page(kReadyPage)}});
    ASSERT_EQ(ready.value("status", Json::object()).value("agentStatus", ""), "ready") << app_->log();
    EXPECT_TRUE(eventually([&] { return connectionsOn(bus.address()) >= 2; }, left()))
        << "the application did not connect to the system bus";

    bus.stop();
    // Give GLib time to notice the closed connection.
    EXPECT_FALSE(eventually([&] { return !app_->running(); }, std::chrono::seconds(2)))
        << "the application ended with the system bus:\n"
        << app_->log();
    EXPECT_TRUE(quitApp());
}

}  // namespace
}  // namespace velmora::e2e
