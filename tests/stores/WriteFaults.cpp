/*
 * Replaces renameat, fsync and write for the test executable; each looks for a match with one
 * armed fault, fails once with its errno, and otherwise forwards to the next definition. The armed
 * state is shared by all three behind a single mutex. A folder flush fault takes two calls:
 * renameat lets the rename through and notes the folder's descriptor, then fsync on that
 * descriptor fails. Arm before the write under test, and ask whether the fault happened before
 * arming again, which clears the answer.
 */
#include "WriteFaults.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "base/StoreFile.h"

namespace velmora::testing {
namespace {

struct Armed {
    std::mutex lock;
    WriteFault fault = WriteFault::none;
    std::string name;
    int error = EIO;
    // Descriptor of the folder whose next fsync fails, or -1 when none is awaited.
    int flushFolder = -1;
    bool happened = false;
};

Armed& armed() {
    static Armed state;
    return state;
}

// Whether `fd` is open on a temporary file writeAtomically made for `name`
// (its name as /proc shows it). Called with the lock held.
bool onTemporaryFileOf(int fd, const std::string& name) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    // readlink adds no terminating null and cuts long targets silently, so a result that fills the
    // buffer counts as no match.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
    const std::string_view path(target, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return files::isTemporaryNameFor(slash == std::string_view::npos ? path : path.substr(slash + 1), name);
}

// Fails the call (-1, the armed errno) when `fault` is armed for `fd`.
bool failsOnTemporaryFile(WriteFault fault, int fd) {
    auto& state = armed();
    std::lock_guard guard(state.lock);
    // The link is read last, so calls that don't match the armed fault skip that extra system
    // call.
    if (state.fault != fault || fd < 0 || !onTemporaryFileOf(fd, state.name)) return false;
    state.fault = WriteFault::none;
    state.happened = true;
    errno = state.error;
    return true;
}

}  // namespace

void armWriteFault(WriteFault fault, const std::string& name, int error) {
    std::lock_guard guard(armed().lock);
    armed().fault = fault;
    armed().name = name;
    armed().error = error;
    armed().flushFolder = -1;
    armed().happened = false;
}

bool writeFaultHappened() {
    std::lock_guard guard(armed().lock);
    return armed().happened;
}

}  // namespace velmora::testing

using velmora::testing::WriteFault;

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    using Call = int (*)(int, const char*, int, const char*);
    // RTLD_NEXT skips this definition; a plain lookup could find it again and recurse without end.
    static const auto real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "renameat"));
    auto& state = velmora::testing::armed();
    {
        std::lock_guard guard(state.lock);
        const char* slash = to ? std::strrchr(to, '/') : nullptr;
        // For "a/index.json" the leaf is "index.json"; a path without a slash is its own leaf, and
        // null matches nothing.
        const char* leaf = slash ? slash + 1 : to;
        if (state.fault != WriteFault::none && leaf && state.name == leaf) {
            if (state.fault == WriteFault::rename) {
                state.fault = WriteFault::none;
                state.happened = true;
                errno = state.error;
                return -1;
            }
            if (state.fault != WriteFault::folderFlush) return real(fromFolder, from, toFolder, to);
            const int result = real(fromFolder, from, toFolder, to);
            if (result == 0) {
                // Only a rename that succeeded moves the fault on to the flush; after a failed one
                // it stays armed.
                state.fault = WriteFault::none;
                state.flushFolder = toFolder;
            }
            return result;
        }
    }
    return real(fromFolder, from, toFolder, to);
}

extern "C" int fsync(int fd) {
    using Call = int (*)(int);
    static const auto real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "fsync"));
    auto& state = velmora::testing::armed();
    {
        // This scope must close before failsOnTemporaryFile, which takes the same non-recursive
        // mutex.
        std::lock_guard guard(state.lock);
        if (fd >= 0 && fd == state.flushFolder) {
            state.flushFolder = -1;
            state.happened = true;
            errno = state.error;
            return -1;
        }
    }
    if (velmora::testing::failsOnTemporaryFile(WriteFault::fileFlush, fd)) return -1;
    return real(fd);
}

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
    using Call = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "write"));
    if (velmora::testing::failsOnTemporaryFile(WriteFault::fileWrite, fd)) return -1;
    return real(fd, bytes, size);
}
