// Provider keys kept in owner-only files instead of the keyring.
//
// One file per (service, account) in the folder `root`: the name is the
// SHA-256 of service, a NUL byte and account, in lower-case hex, followed by
// ".secret", so it reveals neither. The folder must be owned by the current
// user with no group or other permission bits; a key file must in addition be
// a regular file with exactly one link and 1 to 65,536 bytes. Everything is
// opened relative to the checked folder descriptor without following links,
// and nothing that fails a check is ever repaired, read or written.
//
// A write goes to a fresh ".write-<uuid>" file in the same folder and is
// renamed over the key file, so a failed write leaves the previous key as it
// was. Before its first write into a folder, a process removes the
// ".write-*" files a write cut short by a crash left there (regular files of
// the user only).
//
// Thread safety: instances hold no state beyond `root` and no descriptor
// between calls; any number of operations may run at the same time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace velmora {

// The one failure of this store ("VelmoraPrivateCredentials", code 1), or,
// when the folder could not be created, the file system's own error (domain
// "posix", the errno as code). The description never holds key bytes.
struct DesktopPrivateCredentialFilesError {
    static constexpr const char* kDomain = "VelmoraPrivateCredentials";
    static constexpr const char* kPosixDomain = "posix";

    std::string domain;
    int code = 0;
    std::string description;

    bool operator==(const DesktopPrivateCredentialFilesError&) const = default;
};

class DesktopPrivateCredentialFiles {
public:
    template <class T>
    using FileResult = Result<T, DesktopPrivateCredentialFilesError>;

    static constexpr std::size_t kMaxKeyBytes = 65536;
    static constexpr std::size_t kMaxNameBytes = 256;

    // True when the bundle's Info.plist string "VelmoraCredentialStorage" is
    // exactly "private-file". Read on every call.
    static bool enabled();
    // <Application Support>/<folder name>/private-credentials, where the
    // folder name is the Info.plist string "ProductApplicationSupportDirectory"
    // or "Velmora". Nullopt when that name is not 1 to 80 characters from
    // letters, digits, ".", "_", space and "-": the store then refuses to run.
    static std::optional<std::filesystem::path> defaultRoot();

    // A store at `defaultRoot()`. Every operation of a store whose default
    // root is unusable fails.
    DesktopPrivateCredentialFiles();
    explicit DesktopPrivateCredentialFiles(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // The key bytes, or nullopt when there is no file.
    FileResult<std::optional<std::string>> read(std::string_view service, std::string_view account) const;
    // Atomically replaces the file with `data` (1 to 65,536 bytes).
    FileResult<void> write(std::string_view service, std::string_view account, std::string_view data) const;
    // Removes the file; an absent file is fine. A file that fails the checks
    // stays.
    FileResult<void> clear(std::string_view service, std::string_view account) const;

    // The file name of (service, account); nullopt when either is empty,
    // longer than 256 UTF-8 bytes or holds a NUL.
    static std::optional<std::string> name(std::string_view service, std::string_view account);

private:
    std::filesystem::path root_;
    bool usable_ = true;
};

}  // namespace velmora
