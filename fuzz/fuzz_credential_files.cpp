// A provider key file found on disk in private-file mode: any bytes. The
// store reads it for the status, the key and the reveal, and must then still
// be able to replace it; nothing it answers may hold bytes that were not the
// file's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "sidecar/DesktopProviderCredentialStore.h"
#include "support/PackagedBundle.h"
#include "support/TempDir.h"

using namespace velmora;
using Store = DesktopProviderCredentialStore;

namespace {

constexpr char kReference[] = "config-0f0e0d0c-0b0a-4908-8706-050403020100";

// A bundle that keeps keys in private files under "$XDG_DATA_HOME/Fuzz", the
// key folder made and the two key files' names worked out once.
struct Setup {
    Setup() {
        testing::installPackagedBundle(root,
                                       "<key>VelmoraCredentialStorage</key><string>private-file</string>"
                                       "<key>ProductApplicationSupportDirectory</key><string>Fuzz</string>",
                                       "bundle");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        auto folder = DesktopPrivateCredentialFiles::defaultRoot();
        if (!folder || !files::ensurePrivateDirectory(*folder)) std::abort();
        keyFolder = *folder;
        openaiFile = *DesktopPrivateCredentialFiles::name(Store::service(DesktopUserApiProvider::openai), "local");
        referenceFile =
            *DesktopPrivateCredentialFiles::name(Store::service(DesktopUserApiProvider::openaiCompatible), kReference);
    }
    testing::TempDir root;
    std::filesystem::path keyFolder;
    std::string openaiFile;
    std::string referenceFile;
};

const Setup& setup() {
    static const Setup s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& s = setup();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& name : {s.openaiFile, s.referenceFile}) {
        // A fresh file each time: the store refuses one with a second link.
        const auto file = s.keyFolder / name;
        ::unlink(file.c_str());
        std::ofstream(file, std::ios::binary) << bytes;
        ::chmod(file.c_str(), 0600);
    }

    (void)Store::publicStatus("openai", "local");
    auto key = Store::readUserApiKey("openai", "local", false);
    if (key) {
        if (*key != bytes) std::abort();
        crypto::wipe(*key);
    }
    auto revealed = Store::revealUserApiKey("openai-compatible", kReference, "private-file", false);
    if (revealed) {
        if (*revealed != bytes) std::abort();
        crypto::wipe(*revealed);
    }

    // A readable key can always be replaced by a valid one; an unreadable
    // one blocks the write and stays as it was.
    auto stored = Store::storeUserApiKey("openai", "local", "sk-fuzz-replacement");
    auto after = Store::readUserApiKey("openai", "local", false);
    if (stored) {
        if (!after || *after != "sk-fuzz-replacement") std::abort();
    } else if (key) {
        std::abort();
    }
    (void)Store::retireUserApiKey(kReference);
    return 0;
}
