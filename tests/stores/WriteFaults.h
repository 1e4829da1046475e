// Faults of the system's file calls for this test executable, which
// replaces renameat(2) and fsync(2) with its own (WriteFaults.cpp) that fail
// once when armed and otherwise call the system's.
#pragma once

#include <string>

namespace velmora::testing {

enum class WriteFault {
    none,
    // The rename onto the armed name fails with EIO: the file stays as it was.
    rename,
    // The rename onto the armed name goes through; the next flush of the
    // folder it renamed in fails with EIO.
    folderFlush,
};

// Arms `fault` for the next rename onto a file named `name` (last path
// component), once; `WriteFault::none` disarms.
void armWriteFault(WriteFault fault, const std::string& name);
// Whether the armed fault happened since it was armed.
bool writeFaultHappened();

}  // namespace velmora::testing
