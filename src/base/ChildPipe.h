// Pipes to a child's standard streams (see ChildProcess.h: the caller opens
// the descriptors, hands the child its ends, and keeps its own).
//
// Every wait here is bounded by a real-time limit. Writing never raises
// SIGPIPE, whatever this process does with the signal: a reader that went
// away is reported as EPIPE. Safe to call from any thread.
#pragma once

#include <signal.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/PrivateFiles.h"

namespace velmora::child_pipe {

struct Pipe {
    files::UniqueFd readEnd;
    files::UniqueFd writeEnd;
};

// Has the whole process ignore SIGPIPE: a write to a pipe whose reader went
// away then fails with EPIPE on every thread, and `SigpipeBlock` has nothing
// to do. Called once at start-up, before other threads start; the process
// does not change the signal's disposition afterwards. False when the system
// refused (writers then keep masking the signal).
bool ignoreSigpipeInProcess();

// Holds SIGPIPE back on the calling thread for its scope, whatever this
// process does with the signal, so that a write to a pipe whose reader went
// away fails with EPIPE instead of ending the process. The writer that met
// EPIPE calls `raised()`: the SIGPIPE that write raised is then taken off the
// thread before the old mask comes back (one already pending before the
// scope stays pending). In a process that ignores SIGPIPE through
// `ignoreSigpipeInProcess` it makes no system call.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    void raised() { raised_ = true; }

private:
    sigset_t set_;
    sigset_t old_;
    bool active_ = false;
    bool wasPending_ = false;
    bool raised_ = false;
};

// A new pipe, both ends close-on-exec; nothing (errno in `error`) when the
// system refuses.
std::optional<Pipe> make(int* error = nullptr);

// Writes all of `bytes` within `timeoutSeconds`. 0 on success, else the
// errno of the failure (EPIPE when the reader is gone, ETIMEDOUT).
int writeAll(int fd, std::string_view bytes, double timeoutSeconds);

enum class ReadEnd { EndOfFile, Limit, TimedOut, Failed };
// Appends what `fd` yields to `out` until its end, until `out` holds `limit`
// bytes or more (what came past the limit may be kept), until
// `timeoutSeconds` passed or a read fails.
ReadEnd readAll(int fd, std::string& out, std::size_t limit, double timeoutSeconds);

}  // namespace velmora::child_pipe
