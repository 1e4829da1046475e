#include "platform/linux/LinuxReadableWatch.h"

#include <glib-unix.h>

namespace velmora::platform {
namespace {

struct WatchState {
    dispatch::ReadableCallback callback;
    guint source = 0;  // 0 once removed; main thread only
};

using StateRef = std::shared_ptr<WatchState>;

class MainLoopWatch final : public dispatch::ReadableWatch {
public:
    explicit MainLoopWatch(StateRef state) : state_(std::move(state)) {}
    ~MainLoopWatch() override { cancel(); }

    void cancel() override {
        if (state_->source == 0) return;
        g_source_remove(state_->source);
        state_->source = 0;
    }

private:
    StateRef state_;
};

gboolean dispatchReadable(gint, GIOCondition, gpointer data) {
    // A reference of its own: the callback may cancel this watch, and with it
    // the source's reference.
    const StateRef state = *static_cast<StateRef*>(data);
    if (state->callback()) return G_SOURCE_CONTINUE;
    state->source = 0;
    return G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<dispatch::ReadableWatch> watchOnMainLoop(int fd, dispatch::ReadableCallback onReadable) {
    auto state = std::make_shared<WatchState>();
    state->callback = std::move(onReadable);
    // Default priority, as the main queue's drain: replies and queued work
    // take turns.
    state->source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       dispatchReadable, new StateRef(state),
                                       [](gpointer data) { delete static_cast<StateRef*>(data); });
    return std::make_unique<MainLoopWatch>(std::move(state));
}

}  // namespace velmora::platform
