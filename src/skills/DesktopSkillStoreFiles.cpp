// The store's file safety: trusted folders and files, bounded reads that
// never follow a link, private folder preparation, and index.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/PrivateFiles.h"
#include "skills/DesktopSkillStore.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

Failure<DesktopSkillStoreError> storeError(std::string_view code, std::string_view message) {
    return Failure<DesktopSkillStoreError>{{std::string(code), std::string(message)}};
}

constexpr std::string_view kCorrupt = "SKILL_STORE_CORRUPT";
constexpr std::string_view kUnavailable = "SKILL_STORE_UNAVAILABLE";
constexpr std::string_view kWriteFailed = "SKILL_STORE_WRITE_FAILED";
constexpr std::string_view kFileNotReadNow = "Skill 文件暂时无法读取，请稍后重试。";

// Sets the mode of a file or folder through a descriptor opened without
// following a link, so a link planted at the path is refused, not followed.
bool setModeNoFollow(const fs::path& path, mode_t mode) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    return ::fchmod(fd.get(), mode) == 0;
}

}  // namespace

DesktopSkillStore::FileOperations DesktopSkillStore::FileOperations::system() {
    FileOperations operations;
    operations.writeAtomically = [](const fs::path& path, std::string_view bytes) {
        return files::writeAtomically(path, bytes);
    };
    operations.setMode = setModeNoFollow;
    return operations;
}

DesktopSkillStore::Outcome<void> DesktopSkillStore::validateTrustedDirectory(const fs::path& folder) {
    if (!files::checkOwnerOnly(folder, files::Kind::Directory)) return storeError(kCorrupt, "Skill 存储目录不受信任。");
    return {};
}

DesktopSkillStore::Outcome<void> DesktopSkillStore::validateTrustedRegularFile(const fs::path& file,
                                                                               std::size_t maxBytes,
                                                                               std::int64_t expected) {
    std::uint64_t size = 0;
    if (!files::checkOwnerOnly(file, files::Kind::File, &size) || size > maxBytes || expected < 0 ||
        size != static_cast<std::uint64_t>(expected)) {
        return storeError(kCorrupt, "Skill 存储文件不受信任。");
    }
    return {};
}

DesktopSkillStore::Outcome<void> DesktopSkillStore::ensureDirectory(const fs::path& folder) {
    // The shared helper creates what is missing 0700 and tightens an existing
    // folder through a descriptor that refuses a link.
    if (!files::ensurePrivateDirectory(folder) || !validateTrustedDirectory(folder)) {
        return storeError(kWriteFailed, "无法准备 Skill 存储。");
    }
    return {};
}

DesktopSkillStore::Outcome<std::string> DesktopSkillStore::readRegularFile(const fs::path& file, std::size_t maxBytes,
                                                                           bool requireOwnerPrivate,
                                                                           const std::string& code,
                                                                           const std::string& message) {
    int systemError = 0;
    auto bytes = files::readBounded(file, maxBytes, requireOwnerPrivate, &systemError);
    if (!bytes) {
        // A store file that could not be read now is not damage: the next
        // call reads it again.
        if (code == kCorrupt && files::readFailureIsPassing(file, bytes.error(), systemError)) {
            return storeError(kUnavailable, kFileNotReadNow);
        }
        return storeError(code, message);
    }
    return std::move(*bytes);
}

DesktopSkillStore::Outcome<DesktopSkillStore::Manifest> DesktopSkillStore::loadManifest(
    const fs::path& manifestURL, const files::StoreReadOptions& reading, files::StoreLoad& load) {
    constexpr std::string_view kUnreadable = "Skill 索引不可读。";
    // No index yet is an empty store; anything but a private regular file
    // (a link, a folder, another user's, one others may read) is a damaged
    // one, left as it is for the user to put right.
    files::StoreReadOptions options = reading;
    options.maxBytes = maxManifestBytes;
    options.ownerOnly = false;
    options.setAsideDamage = false;
    if (!options.read) {
        // Owner-only without making the file private: a wrong mode is the
        // user's to put right.
        options.read = [](const fs::path& path, std::size_t maxBytes, bool, int* systemError) {
            return files::readBounded(path, maxBytes, true, systemError);
        };
    }
    Manifest manifest;
    load = files::loadStoreFile(manifestURL, options, [&](std::string_view bytes) -> std::optional<std::string> {
        auto decoded = decodeManifest(bytes);
        if (!decoded) return "is not a skill index";
        manifest = std::move(*decoded);
        return std::nullopt;
    });
    if (load.read() || load.state == files::StoreLoad::State::unavailable) return manifest;
    return storeError(kCorrupt, kUnreadable);
}

Result<void, std::pair<DesktopSkillStoreError, DesktopSkillStore::SaveFailure>> DesktopSkillStore::persistManifest() {
    const DesktopSkillStoreError error{std::string(kWriteFailed), "无法保存 Skill 索引。"};
    using Failed = Failure<std::pair<DesktopSkillStoreError, SaveFailure>>;
    auto bytes = encodeManifest(manifest_);
    if (!bytes || bytes->size() > maxManifestBytes) return Failed{{error, SaveFailure::fileUnchanged}};
    // A write that did not take effect left the index as it was.
    if (!operations_.writeAtomically(manifestURL_, *bytes)) return Failed{{error, SaveFailure::fileUnchanged}};
    // The file was created 0600; setting the mode again and checking the
    // result guard against a replacement that did not end as intended.
    if (!operations_.setMode(manifestURL_, 0600) ||
        !validateTrustedRegularFile(manifestURL_, maxManifestBytes, static_cast<std::int64_t>(bytes->size()))) {
        return Failed{{error, SaveFailure::fileReplaced}};
    }
    return {};
}

bool DesktopSkillStore::restoreManifestFile() {
    auto bytes = encodeManifest(manifest_);
    return bytes && operations_.writeAtomically(manifestURL_, *bytes) && operations_.setMode(manifestURL_, 0600);
}

}  // namespace velmora
