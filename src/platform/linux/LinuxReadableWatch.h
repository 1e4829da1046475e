// Descriptor watches on the GLib main loop, installed as the dispatch layer's
// readable watcher while the application runs (see dispatch::watchReadable).
#pragma once

#include <memory>

#include "base/Dispatch.h"

namespace velmora::platform {

// Watches `fd` on the default GLib main context: `onReadable` runs from the
// loop while the descriptor is readable, at end of stream or on an error,
// until it returns false or the watch is cancelled (main thread).
std::unique_ptr<dispatch::ReadableWatch> watchOnMainLoop(int fd, dispatch::ReadableCallback onReadable);

}  // namespace velmora::platform
