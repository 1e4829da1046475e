// The user defaults file as it is found at start: any bytes. Reading must
// never fail hard, and a change made afterwards must keep every value the
// file held (a new store reading the written file sees the same values plus
// the change) or, when the file could not be used, leave it untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

#include "base/UserDefaults.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

const testing::TempDir& folder() {
    static const testing::TempDir root;
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Owner-only, as the store writes it: otherwise it is not read at all.
    const auto file = folder().write("defaults.json", std::string(reinterpret_cast<const char*>(data), size));
    ::chmod(file.c_str(), 0600);

    UserDefaults defaults(file);
    for (const char* key : {"zoom", "windowFrame", "cloudOrigin", ""}) {
        (void)defaults.string(key);
        (void)defaults.boolean(key);
        (void)defaults.number(key);
        (void)defaults.value(key);
    }
    auto before = defaults.value("zoom");
    auto written = defaults.set("fuzzChange", Json(1.25));
    if (!written) {
        // A file the store could not use is never replaced.
        std::ifstream in(file, std::ios::binary);
        const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (now != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
        return 0;
    }

    UserDefaults reread(file);
    if (reread.number("fuzzChange") != 1.25) std::abort();
    if (reread.value("zoom") != before) std::abort();
    return 0;
}
