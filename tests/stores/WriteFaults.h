// Faults of the system's file calls for this test executable, which
// replaces write(2), fsync(2) and renameat(2) with its own (WriteFaults.cpp) that fail
// once when armed and otherwise call the system's.
#pragma once

#include <cerrno>
#include <string>

namespace velmora::testing {

// The steps of a write, in order, that can be made to fail; each fails
// with the armed errno.
enum class WriteFault {
    none,
    // A write(2) into the temporary file of the armed name fails: the file
    // stays as it was.
    fileWrite,
    // The flush (fsync(2)) of that temporary file fails: the same.
    fileFlush,
    // The rename onto the armed name fails: the same.
    rename,
    // The rename onto the armed name goes through; the next flush of the
    // folder it renamed in fails.
    folderFlush,
};

// Arms `fault` for the next write of a file named `name` (last path
// component), once, failing with `error`; `WriteFault::none` disarms.
void armWriteFault(WriteFault fault, const std::string& name, int error = EIO);
// Whether the armed fault happened since it was armed.
bool writeFaultHappened();

}  // namespace velmora::testing
