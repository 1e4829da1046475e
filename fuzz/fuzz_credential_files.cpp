// A provider key file found on disk in private-file mode: any bytes. The
// store reads it for the status, the key and the reveal, and must then still
// be able to replace it; nothing it answers may hold bytes that were not the
// file's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/Bundle.h"
#include "base/Crypto.h"
#include "sidecar/DesktopProviderCredentialStore.h"
#include "support/TempDir.h"

using namespace velmora;
using Store = DesktopProviderCredentialStore;

namespace {

constexpr char kReference[] = "config-0f0e0d0c-0b0a-4908-8706-050403020100";

struct Setup {
    testing::TempDir root;
    std::filesystem::path keyFolder;
    std::string openaiFile;
    std::string referenceFile;
};

const Setup& setup() {
    static Setup s;
    static const bool ready = [] {
        const auto& root = s.root.path();
        s.root.write("bundle/Info.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                     "<key>VelmoraCredentialStorage</key><string>private-file</string>"
                     "<key>ProductApplicationSupportDirectory</key><string>Fuzz</string>"
                     "</dict></plist>");
        auto bundle = Bundle::at(root / "bundle");
        if (!bundle) std::abort();
        Bundle::overrideMain(std::move(*bundle));
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        auto folder = DesktopPrivateCredentialFiles::defaultRoot();
        if (!folder) std::abort();
        std::filesystem::create_directories(*folder);
        ::chmod((root / "data").c_str(), 0700);
        ::chmod((root / "data" / "Fuzz").c_str(), 0700);
        ::chmod(folder->c_str(), 0700);
        s.keyFolder = *folder;
        s.openaiFile = *DesktopPrivateCredentialFiles::name(Store::service(DesktopUserApiProvider::openai), "local");
        s.referenceFile =
            *DesktopPrivateCredentialFiles::name(Store::service(DesktopUserApiProvider::openaiCompatible), kReference);
        return true;
    }();
    (void)ready;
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
        s.root.write(file.lexically_relative(s.root.path()).string(), std::string(bytes));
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
