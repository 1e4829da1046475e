#include "WriteFaults.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace velmora::testing {
namespace {

struct Armed {
    std::mutex lock;
    WriteFault fault = WriteFault::none;
    std::string name;
    int flushFolder = -1;
    bool happened = false;
};

Armed& armed() {
    static Armed state;
    return state;
}

}  // namespace

void armWriteFault(WriteFault fault, const std::string& name) {
    std::lock_guard guard(armed().lock);
    armed().fault = fault;
    armed().name = name;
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
    static const auto real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "renameat"));
    auto& state = velmora::testing::armed();
    {
        std::lock_guard guard(state.lock);
        const char* slash = to ? std::strrchr(to, '/') : nullptr;
        const char* leaf = slash ? slash + 1 : to;
        if (state.fault != WriteFault::none && leaf && state.name == leaf) {
            if (state.fault == WriteFault::rename) {
                state.fault = WriteFault::none;
                state.happened = true;
                errno = EIO;
                return -1;
            }
            const int result = real(fromFolder, from, toFolder, to);
            if (result == 0) {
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
        std::lock_guard guard(state.lock);
        if (fd >= 0 && fd == state.flushFolder) {
            state.flushFolder = -1;
            state.happened = true;
            errno = EIO;
            return -1;
        }
    }
    return real(fd);
}
