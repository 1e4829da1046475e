// The download half of the controller: the private staging folder, the
// exclusive download file, the size and checksum checks, the move to the
// verified archive's name, and the archive checks after it.
//
// Staging, per attempt, under <staging>/<bundle id with "_">/ (B):
//   B/<version>-<first 12 digits of the checksum>/      the version folder
//     .download-<UUID>.zip                               while downloading
//     Velmora-<version>.zip                              the verified archive
//     extracted-<UUID>/<product>.app                     the checked bundle
// A download first clears B of everything but the ready artifact's archive
// and bundle; an attempt that fails removes what it wrote. The first start of
// an installed update removes B (the update framework does).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/Crypto.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "updates/DesktopUpdateController.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using updates::UpdateError;
using updates::failure;
using Case = UpdateError::Case;

// An absolute path without ".." components.
bool isPlainAbsolute(const fs::path& path) {
    // The test reads the path's text alone and never touches the disk, so it also works for
    // folders that do not exist yet.
    if (!path.is_absolute()) return false;
    for (const fs::path& component : path) {
        if (component == "..") return false;
    }
    return true;
}

// The names in a folder ("." and ".." aside); empty when it cannot be read.
std::vector<std::string> namesIn(const fs::path& folder) {
    // The names are gathered in full before the folder is closed, so clearStaging can delete
    // entries without changing a folder that is still being read.
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

// The identifier becomes a single folder name: "app.velmora.desktop" gives "app_velmora_desktop".
// clearStaging treats everything inside this folder as its own to delete.
fs::path DesktopUpdateController::bundleStagingFolder() const {
    std::string name = configuration_.bundleIdentifier;
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return configuration_.stagingDirectoryURL / name;
}

// --- Paths and files ----------------------------------------------------------

updates::UpdateResult<void> DesktopUpdateController::ensureNoSymlinkComponents(const fs::path& path) {
    // The walk goes from the root downwards and inspects each prefix in turn: for /a/b/c it looks
    // at /a, then /a/b, then /a/b/c.
    if (!isPlainAbsolute(path)) return failure(UpdateError::downloadFailed("The update staging path is invalid."));
    fs::path prefix = "/";
    for (const fs::path& component : path.relative_path()) {
        if (component.empty()) continue;
        prefix /= component;
        struct stat st {};
        // lstat reports on the link itself; stat would follow it and the test for a link below
        // could never succeed.
        if (::lstat(prefix.c_str(), &st) != 0) {
            // Nothing can exist below a missing component, so the walk ends here with success.
            // This lets runDownload check the version folder before it is made.
            if (errno == ENOENT) return {};
            return failure(UpdateError::downloadFailed("The update staging path could not be inspected."));
        }
        if (S_ISLNK(st.st_mode)) {
            return failure(UpdateError::downloadFailed("The update staging path contains a symbolic link."));
        }
    }
    return {};
}

// Creates the download file so that it is certain to be new and private. The parent is checked for
// links, made if missing, opened, and checked again through its descriptor; the file is then
// created relative to that descriptor. The caller owns the returned descriptor, and every failure
// closes what was opened.
updates::UpdateResult<files::UniqueFd> DesktopUpdateController::makeExclusiveDownloadHandle(const fs::path& destination) {
    const fs::path parent = destination.parent_path();
    const std::string name = destination.filename().string();
    if (!isPlainAbsolute(destination) || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos) {
        return failure(UpdateError::downloadFailed("The update destination path is invalid."));
    }
    if (auto plain = ensureNoSymlinkComponents(parent); !plain) return failure(plain.error());
    if (auto missing = files::makeMissingFolders(parent)) {
        return failure(UpdateError::downloadFailed("The private update staging directory could not be created.",
                                                   UpdateError::Cause{missing->error, 0}));
    }
    // O_NOFOLLOW refuses a link only in the last component; the earlier components rely on the
    // walk in ensureNoSymlinkComponents above.
    files::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        return failure(UpdateError::downloadFailed("The private update staging directory is unavailable.",
                                                   UpdateError::Cause{errno, 0}));
    }
    struct stat st {};
    // fstat examines the folder already held open, the same one openat uses below, even if the
    // path is renamed in between. The permission bits must be exactly 0700, so 0750 fails and so
    // does 0500.
    if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0777) != 0700) {
        return failure(
            UpdateError::downloadFailed("The update staging directory must be a private owner-only directory."));
    }
    // O_CREAT with O_EXCL fails if the name exists in any form, even as a dangling link, so an
    // existing file is never opened or truncated.
    files::UniqueFd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        return failure(UpdateError::downloadFailed("The update destination already exists or is unsafe.",
                                                   UpdateError::Cause{errno, 0}));
    }
    ::fchmod(file.get(), 0600);  // whatever the umask took away
    return file;
}

updates::UpdateResult<std::int64_t> DesktopUpdateController::fileSize(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return failure(UpdateError::systemDownloadFailure(errno));
    return static_cast<std::int64_t>(st.st_size);
}

// Hashes through a descriptor that is closed on every return. The hex digits' case is left open,
// which is why runDownload lowers both sides before comparing.
updates::UpdateResult<std::string> DesktopUpdateController::sha256(const fs::path& file) {
    files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return failure(UpdateError::systemDownloadFailure(errno));
    auto digest = crypto::sha256HexOfDescriptor(fd.get());
    if (!digest) return failure(UpdateError::systemDownloadFailure(errno));
    return std::move(*digest);
}

updates::UpdateResult<void> DesktopUpdateController::replaceFile(const fs::path& from, const fs::path& to) {
    struct stat st {};
    // lstat also notices a dangling link at the target, and unlink removes the link itself, not
    // what it points to. When nothing is there the step is skipped and only the rename runs.
    if (::lstat(to.c_str(), &st) == 0 && ::unlink(to.c_str()) != 0) {
        return failure(UpdateError::systemDownloadFailure(errno));
    }
    // rename works only within one file system; runDownload meets this by keeping both names in
    // the same version folder.
    if (::rename(from.c_str(), to.c_str()) != 0) return failure(UpdateError::systemDownloadFailure(errno));
    return {};
}

// --- Staging clean-up ---------------------------------------------------------

void DesktopUpdateController::clearStaging(const std::optional<Artifact>& keep) const {
    // Without an artifact to keep, everything in the bundle's folder goes. With one, its version
    // folder stays but is thinned out. An unreadable or missing folder yields no names, so nothing
    // happens.
    const fs::path bundleFolder = bundleStagingFolder();
    for (const std::string& name : namesIn(bundleFolder)) {
        if (keep && keep->stagingDirectoryURL == bundleFolder / name) {
            const std::string archive = keep->archiveURL.filename().string();
            // applicationURL is <version folder>/extracted-<UUID>/<product>.app, so its parent's
            // name is the extraction folder to keep. Extractions left by other attempts have
            // another name and are removed.
            const std::string extraction = keep->applicationURL.parent_path().filename().string();
            for (const std::string& inner : namesIn(bundleFolder / name)) {
                if (inner != archive && inner != extraction) files::removeTree(bundleFolder / name / inner);
            }
            continue;
        }
        files::removeTree(bundleFolder / name);
    }
}

// --- The download ---------------------------------------------------------------

updates::UpdateResult<DesktopUpdateController::Artifact> DesktopUpdateController::downloadAvailable(
    updates::UpdateCancellation* cancellation, const DownloadObserver& observer) {
    // A refused begin returns without endOperation, since the slot belongs to the operation
    // already running.
    if (!begin(Operation::download)) return failure(Case::busy);
    auto result = runDownload(cancellation, observer);
    if (result) {
        {
            // The artifact is stored before publish, which reads it for the snapshot's version,
            // and before any callback that may ask for an installation plan. The guard ends with
            // this block because publish takes the same non-recursive lock.
            std::lock_guard<std::mutex> guard(lock_);
            readyArtifact_ = *result;
        }
        if (observer.verified) observer.verified();
        publish(State{State::Case::ready, result->manifest.payload.version});
        notifyReady(*result);
    } else {
        // readyArtifact_ is left alone on failure, so a release that was ready earlier can still
        // be installed.
        publish(State{State::Case::failed, result.error().description()});
    }
    // The slot is freed only after publishing, so an observer that starts another operation from
    // within its call gets busy.
    endOperation();
    return result;
}

// Does the work of downloadAvailable, which holds the operation slot and publishes the outcome.
// Everything that can be refused from the manifest and configuration is refused first; only then
// is the disk touched, and the network last.
updates::UpdateResult<DesktopUpdateController::Artifact> DesktopUpdateController::runDownload(
    updates::UpdateCancellation* cancellation, const DownloadObserver& observer) {
    if (auto configured = validateConfigurationForNetwork(); !configured) return failure(configured.error());
    std::optional<Manifest> manifest;
    std::optional<Artifact> ready;
    {
        // Copies are taken so that the lock is not held during the download, and snapshot() stays
        // available meanwhile.
        std::lock_guard<std::mutex> guard(lock_);
        manifest = latestManifest_;
        ready = readyArtifact_;
    }
    if (!manifest) return failure(Case::noUpdateAvailable);
    if (auto valid = validateManifest(*manifest); !valid) return failure(valid.error());
    auto current = Version::parse(configuration_.currentVersion);
    if (!current) return failure(current.error());
    auto offered = Version::parse(manifest->payload.version);
    if (!offered) return failure(offered.error());
    // The offered version must be strictly newer: 1.4.0 offered to a running 1.4.0 ends with
    // versionNotNewer.
    if (!(*current < *offered)) return failure(Case::versionNotNewer);
    auto artifactURL = validatedArtifactURL(*manifest);
    if (!artifactURL) return failure(artifactURL.error());

    // A version's build metadata is never checked, so it could hold a "/":
    // such a version cannot name a folder of its own.
    const std::string& version = manifest->payload.version;
    // A NUL would end the path early in the C calls that receive c_str().
    if (version.find('/') != std::string::npos || version.find('\0') != std::string::npos) {
        return failure(UpdateError::downloadFailed("The update staging path is invalid."));
    }
    // Version 2.1.0 with a checksum starting 0a1b2c3d4e5f gives "2.1.0-0a1b2c3d4e5f", so the same
    // version with a different archive normally gets a folder of its own. validateManifest has
    // already required 64 hex digits, so twelve are there to take.
    const fs::path versionFolder =
        bundleStagingFolder() / (version + "-" + manifest->payload.artifactSHA256.substr(0, 12));
    // Nothing is removed or made through a link.
    if (auto plain = ensureNoSymlinkComponents(versionFolder); !plain) return failure(plain.error());
    // Cleaning comes before the folder is made, as it would otherwise delete the new one. The
    // ready release's files are spared, so it survives a failed attempt.
    clearStaging(ready);
    if (auto missing = files::makeMissingFolders(versionFolder)) {
        return failure(UpdateError::systemDownloadFailure(missing->error));
    }

    // From here on, a failure takes back what this attempt wrote.
    const fs::path download = versionFolder / (".download-" + uuid::makeUpperCase() + ".zip");
    const fs::path archive = versionFolder / ("Velmora-" + version + ".zip");
    // The steps run in a lambda so that each early return still reaches the clean-up below.
    auto outcome = [&]() -> updates::UpdateResult<Artifact> {
        updates::UpdateRequest request;
        request.url = *artifactURL;
        request.timeoutSeconds = 60;
        request.headers = {{"Accept", "application/zip, application/octet-stream;q=0.9"}};
        if (!configuration_.networking) {
            return failure(UpdateError::downloadFailed("The update service cannot be reached from this build."));
        }
        auto response = configuration_.networking->download(request, download, configuration_.maxArtifactBytes,
                                                            cancellation, observer.progress);
        if (!response) return failure(response.error());
        // validate compares this host with the one in the response's URL, so a response that names
        // another host is refused before the file is examined.
        std::optional<std::string> host;
        if (auto url = Url::parse(*artifactURL)) host = unicode::toLowerAscii(url->host);
        if (auto valid = validate(*response, host); !valid) return failure(valid.error());
        auto size = fileSize(download);
        if (!size) return failure(size.error());
        // The size must equal the signed number exactly, and is checked before hashing so that a
        // file of the wrong length is refused without being read.
        if (*size != manifest->payload.artifactSize || manifest->payload.artifactSize > configuration_.maxArtifactBytes) {
            return failure(Case::artifactTooLarge);
        }
        auto digest = sha256(download);
        if (!digest) return failure(digest.error());
        if (unicode::toLowerAscii(*digest) != unicode::toLowerAscii(manifest->payload.artifactSHA256)) {
            return failure(Case::checksumMismatch);
        }
        // The archive gets its final name only after size and checksum have passed, so an
        // unverified download never bears it.
        if (auto moved = replaceFile(download, archive); !moved) return failure(moved.error());
        if (observer.extractionStarted) observer.extractionStarted();
        auto application = extractAndValidate(archive, *manifest, versionFolder, observer.extractionProgress);
        if (!application) return failure(application.error());
        return Artifact{*manifest, archive, *application, versionFolder};
    }();
    if (!outcome) {
        if (ready && ready->stagingDirectoryURL == versionFolder) {
            // The same release is ready in this folder: keep its files (an
            // archive replaced here had passed the same checksum).
            clearStaging(ready);
        } else {
            // No ready release lives here, and clearStaging had emptied the folder, so all of its
            // content comes from this attempt.
            files::removeTree(versionFolder);
        }
    }
    return outcome;
}

}  // namespace velmora
