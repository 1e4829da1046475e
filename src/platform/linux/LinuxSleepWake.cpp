#include "platform/linux/LinuxSleepWake.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <sys/timerfd.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include "base/Dispatch.h"

namespace velmora::platform {

namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
// How far ahead the clock timer is armed. Reaching it is no event: the timer
// is armed again.
constexpr std::time_t kTimerHorizonSeconds = 24 * 60 * 60;

// What a watch's GLib callbacks reach, through weak references: a callback
// that comes after the watch is gone finds nothing.
struct WatchState : std::enable_shared_from_this<WatchState> {
    std::function<void()> willSleep;
    std::function<void()> didWake;

    void report(bool sleeping) {
        dispatch::main().async([weak = weak_from_this(), sleeping] {
            auto state = weak.lock();
            if (!state) return;
            const auto& callback = sleeping ? state->willSleep : state->didWake;
            if (callback) callback();
        });
    }
};

using WeakState = std::weak_ptr<WatchState>;

void deleteWeakState(gpointer data) { delete static_cast<WeakState*>(data); }

bool armClockTimer(int fd) {
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    itimerspec spec {};
    spec.it_value.tv_sec = now.tv_sec + kTimerHorizonSeconds;
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

gboolean onClockTimer(gint fd, GIOCondition, gpointer data) {
    std::uint64_t expirations = 0;
    const ssize_t n = ::read(fd, &expirations, sizeof expirations);
    if (n < 0 && errno == ECANCELED) {
        // The wall clock was set, or the system resumed.
        armClockTimer(fd);
        if (auto state = static_cast<WeakState*>(data)->lock()) state->report(false);
    } else if (n == static_cast<ssize_t>(sizeof expirations)) {
        armClockTimer(fd);
    }
    return G_SOURCE_CONTINUE;
}

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (auto state = static_cast<WeakState*>(data)->lock()) state->report(sleeping != FALSE);
}

class LinuxSleepWakeWatch final : public SleepWakeWatch {
public:
    LinuxSleepWakeWatch(std::function<void()> willSleep, std::function<void()> didWake)
        : state_(std::make_shared<WatchState>()), cancellable_(g_cancellable_new()) {
        state_->willSleep = std::move(willSleep);
        state_->didWake = std::move(didWake);
        watchClock();
        // Asynchronous: a system bus that is slow to answer never holds up
        // the caller. The result arrives on this thread's main context.
        g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &LinuxSleepWakeWatch::onBus, new std::weak_ptr<Link>(link_));
    }

    ~LinuxSleepWakeWatch() override {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        if (link_->bus) {
            if (link_->subscription) g_dbus_connection_signal_unsubscribe(link_->bus, link_->subscription);
            g_object_unref(link_->bus);
        }
        if (clockSource_) g_source_remove(clockSource_);
        if (clockFd_ >= 0) ::close(clockFd_);
    }

    LinuxSleepWakeWatch(const LinuxSleepWakeWatch&) = delete;
    LinuxSleepWakeWatch& operator=(const LinuxSleepWakeWatch&) = delete;

private:
    // The bus side, which the asynchronous bus lookup fills in.
    struct Link {
        std::weak_ptr<WatchState> state;
        GDBusConnection* bus = nullptr;
        guint subscription = 0;
    };

    void watchClock() {
        clockFd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (clockFd_ < 0) return;
        if (!armClockTimer(clockFd_)) {
            ::close(clockFd_);
            clockFd_ = -1;
            return;
        }
        clockSource_ = g_unix_fd_add_full(G_PRIORITY_DEFAULT, clockFd_, G_IO_IN, onClockTimer,
                                          new WeakState(state_), deleteWeakState);
    }

    static void onBus(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<Link>> weak(static_cast<std::weak_ptr<Link>*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
            // No system bus (or the watch went first): the clock timer alone
            // reports wakes.
            g_clear_error(&error);
            return;
        }
        auto link = weak->lock();
        if (!link) {
            g_object_unref(bus);
            return;
        }
        // GLib's shared system connection would otherwise end the process
        // when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        link->bus = bus;
        link->subscription = g_dbus_connection_signal_subscribe(
            bus, kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            onPrepareForSleep, new WeakState(link->state), deleteWeakState);
    }

    std::shared_ptr<WatchState> state_;
    std::shared_ptr<Link> link_ = std::make_shared<Link>(Link{state_, nullptr, 0});
    GCancellable* cancellable_;
    int clockFd_ = -1;
    guint clockSource_ = 0;
};

}  // namespace

std::unique_ptr<SleepWakeWatch> LinuxSleepWake::watch(std::function<void()> willSleep, std::function<void()> didWake) {
    return std::make_unique<LinuxSleepWakeWatch>(std::move(willSleep), std::move(didWake));
}

}  // namespace velmora::platform
