// The archive checks before and after extraction, and the bundle's checks.
//
// Before extraction every entry's name, type and expanded size is checked
// against the listing rules; the same open file is then extracted into a new
// private folder, which must then hold exactly one bundle of the expected
// name, without links, whose Info.plist and code signature match and which
// holds the executable the installer starts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/InfoPlist.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "updates/DesktopUpdateController.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using updates::UpdateError;
using updates::failure;
using Case = UpdateError::Case;
using platform::ZipError;

// Entries under this prefix pass the name check but are left out of the extraction. The trailing
// slash matters: an entry named just "__MACOSX" does not match and is refused.
constexpr std::string_view kMacResourceFolder = "__MACOSX/";

UpdateError listingError(const ZipError& error) {
    switch (error.kind) {
    case ZipError::Kind::tooLarge: return UpdateError::extractionFailed("Archive listing is too large.");
    case ZipError::Kind::timedOut: return UpdateError::extractionFailed("Archive listing timed out.");
    default: return UpdateError::extractionFailed("Archive listing failed.");
    }
}

// sizeExceeded matters because listArchive adds up the sizes the archive lists: an entry that
// unpacks to more would get past that limit. Only writeFailed carries a system error code along;
// the other cases give text alone.
UpdateError extractionError(const ZipError& error) {
    switch (error.kind) {
    case ZipError::Kind::timedOut: return UpdateError::extractionFailed("Archive extraction timed out.");
    case ZipError::Kind::sizeExceeded:
        return UpdateError::extractionFailed("An archive entry holds more data than the archive lists.");
    case ZipError::Kind::changed: return UpdateError::extractionFailed("The archive changed while it was read.");
    case ZipError::Kind::writeFailed:
        return UpdateError::extractionFailed(error.detail, UpdateError::Cause{error.systemError, 0});
    default: return UpdateError::extractionFailed(error.detail);
    }
}

// Characters that would end a line of a listing: a name holding one could
// pass for two entries.
bool holdsLineSeparator(std::string_view name) {
    // The UTF-8 forms of U+0085, U+2028 and U+2029. Line feed and carriage return are caught by
    // the control character test in isSafeEntryName.
    return name.find("\xC2\x85") != std::string_view::npos || name.find("\xE2\x80\xA8") != std::string_view::npos ||
           name.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Accepts the bundle itself, what lies below it, and the resource folder's contents. The caller
// has already checked that the name is valid UTF-8.
bool isSafeEntryName(std::string_view name, std::string_view bundle) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    // Compares whole components, so "Velmora.app/../x" is refused while "Velmora.app/a..b" passes.
    // With no slash left, the component ends at name.size() and start becomes size + 1, which ends
    // the loop.
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        if (name.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    // The bytes must be unsigned: where char is signed, those of a non-ASCII name would be
    // negative, count as below 32 and be refused.
    for (unsigned char c : name) {
        if (c < 32 || c == 127) return false;
    }
    if (holdsLineSeparator(name)) return false;
    // The slash after the prefix is required. For "Velmora.app2/x" the prefix matches, but the
    // character at index 11 is "2", so the entry is outside the bundle.
    const bool inBundle = name == bundle || (name.starts_with(bundle) && name.size() > bundle.size() &&
                                             name[bundle.size()] == '/');
    return inBundle || name.starts_with(kMacResourceFolder);
}

}  // namespace

updates::UpdateResult<std::pair<std::unique_ptr<platform::ZipArchive>, std::vector<platform::ZipEntry>>>
DesktopUpdateController::listArchive(const fs::path& archive) const {
    if (!configuration_.archives) return failure(UpdateError::extractionFailed("Archive listing could not be started."));
    auto opened = configuration_.archives->open(archive);
    if (!opened) return failure(listingError(opened.error()));
    // One entry past the limit is read, so that the limit can be told apart.
    auto listing = (*opened)->entries({kMaxArchiveEntries + 1, kMaxListingBytes, kListingDeadlineSeconds});
    if (!listing) return failure(listingError(listing.error()));
    std::vector<platform::ZipEntry>& entries = listing->entries;
    for (const platform::ZipEntry& entry : entries) {
        if (!unicode::isValidUtf8(entry.name)) return failure(UpdateError::extractionFailed("Archive listing failed."));
    }

    const std::string bundle = expectedBundleName();
    // A negative configured limit becomes 0, which lets only empty entries through. Cast directly,
    // it would turn into a huge unsigned number and lift the limit.
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(configuration_.maxExpandedBytes, 0));
    // Holds views into the entries' names, so the entries must not change while the loop runs.
    std::set<std::string_view> seen;
    std::uint64_t total = 0;
    std::size_t count = 0;
    for (const platform::ZipEntry& entry : entries) {
        if (!isSafeEntryName(entry.name, bundle)) return failure(Case::extractedBundleUnsafe);
        if (!seen.insert(entry.name).second) return failure(Case::extractedBundleUnsafe);
        if (entry.type != '-' && entry.type != 'd') return failure(Case::extractedBundleUnsafe);
        // Neither value can exceed the limit when they are added, and the limit fits in a signed
        // 64-bit number, so the sum cannot wrap. With a limit of 1,073,741,824 and a total of
        // 1,073,741,000, an entry of 824 bytes passes and one of 825 is refused. Resource folder
        // entries count too, though they are never extracted.
        if (entry.size > limit || total + entry.size > limit) return failure(Case::artifactTooLarge);
        total += entry.size;
        // Exactly 100,000 entries pass; the extra one requested from the listing is what gets a
        // larger archive refused here.
        if (++count > kMaxArchiveEntries) return failure(Case::extractedBundleUnsafe);
    }
    if (count == 0) return failure(Case::extractedBundleUnsafe);
    return std::pair{std::move(*opened), std::move(entries)};
}

updates::UpdateResult<std::vector<platform::ZipEntry>> DesktopUpdateController::validateArchiveEntries(
    const fs::path& archive) const {
    auto listed = listArchive(archive);
    if (!listed) return failure(listed.error());
    return std::move(listed->second);
}

// Lists the archive itself, so no earlier call to validateArchiveEntries is needed. A failure
// after the folder is made leaves that folder in place.
updates::UpdateResult<fs::path> DesktopUpdateController::extractAndValidate(
    const fs::path& archive, const Manifest& manifest, const fs::path& root,
    const std::function<void(double)>& progress) const {
    auto listed = listArchive(archive);
    if (!listed) return failure(listed.error());
    // These are references into the listing result, which must stay alive until the extraction has
    // finished.
    auto& [reader, entries] = *listed;

    const fs::path folder = root / ("extracted-" + uuid::makeUpperCase());
    if (auto missing = files::makeMissingFolders(folder)) {
        return failure(UpdateError::systemDownloadFailure(missing->error));
    }

    platform::ZipExtraction extraction;
    extraction.entries = entries;
    extraction.include = [](const platform::ZipEntry& entry) { return !entry.name.starts_with(kMacResourceFolder); };
    extraction.deadlineSeconds = kExtractionDeadlineSeconds;
    std::uint64_t total = 0;
    // Counts only what will be written, so that progress can reach 1. With 900 bytes in the bundle
    // and 100 in the resource folder, the divisor is 900.
    for (const auto& entry : entries) {
        if (extraction.include(entry)) total += entry.size;
    }
    // An archive of folders and empty files has a total of 0: it gets no progress calls, and the
    // division by zero is avoided.
    if (progress && total > 0) {
        extraction.progress = [progress, total](std::uint64_t written) {
            progress(static_cast<double>(written) / static_cast<double>(total));
        };
    }
    if (auto extracted = reader->extract(folder, extraction); !extracted) {
        return failure(extractionError(extracted.error()));
    }

    // Exactly one visible item: the bundle.
    std::vector<std::string> visible;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return failure(UpdateError::systemDownloadFailure(errno));
    while (struct dirent* item = ::readdir(dir)) {
        if (item->d_name[0] != '.') visible.emplace_back(item->d_name);
    }
    ::closedir(dir);
    // An archive holding only resource folder entries passes the listing rules, extracts nothing
    // and ends here.
    if (visible.size() != 1 || visible.front() != expectedBundleName()) return failure(Case::extractedBundleMissing);

    const fs::path bundle = folder / visible.front();
    // Must come before checkBundle, whose executable test uses lstat and so notices a link only in
    // the last component of the path, not in a folder on the way.
    auto linked = containsSymbolicLink(bundle);
    if (!linked) return failure(linked.error());
    if (*linked) return failure(Case::extractedBundleUnsafe);
    if (auto checked = checkBundle(bundle, manifest); !checked) return failure(checked.error());
    return bundle;
}

// Walks the tree with its own stack and stops at the first link. The starting folder itself is not
// tested; checkBundleInfo refuses a bundle that is a link.
updates::UpdateResult<bool> DesktopUpdateController::containsSymbolicLink(const fs::path& folder) {
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        DIR* dir = ::opendir(current.c_str());
        if (!dir) continue;  // what cannot be visited is skipped
        while (struct dirent* item = ::readdir(dir)) {
            const std::string name = item->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::lstat((current / name).c_str(), &st) != 0) {
                // Saved first, because closedir may overwrite errno.
                const int error = errno;
                ::closedir(dir);
                return failure(UpdateError::systemDownloadFailure(error));
            }
            if (S_ISLNK(st.st_mode)) {
                ::closedir(dir);
                return true;
            }
            // lstat does not report a link as a folder, so the walk never leaves the tree or runs
            // in a circle.
            if (S_ISDIR(st.st_mode)) pending.push_back(current / name);
        }
        ::closedir(dir);
    }
    return false;
}

updates::UpdateResult<void> DesktopUpdateController::checkBundleInfo(const fs::path& bundle,
                                                                     const Manifest& manifest) const {
    struct stat st {};
    // lstat makes a link to a folder fail here as well. A missing or unreadable Info.plist gives
    // the same error as a wrong version.
    if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure(Case::bundleVersionMismatch);
    auto info = InfoPlist::load(bundle / "Info.plist");
    if (!info) return failure(Case::bundleVersionMismatch);
    // Tests for equality, not order: a bundle newer than its manifest is refused too.
    if (info->string("CFBundleIdentifier") != configuration_.bundleIdentifier ||
        info->string("CFBundleShortVersionString") != manifest.payload.version) {
        return failure(Case::bundleVersionMismatch);
    }
    return {};
}

// Without it the installer could not start the new application: found here,
// the update never becomes ready.
updates::UpdateResult<void> DesktopUpdateController::checkBundleExecutable(const fs::path& bundle) const {
    const fs::path executable = configuration_.executablePath;
    // Joining an absolute path would discard the bundle: bundle / "/usr/bin/x" is "/usr/bin/x".
    // The component test then rules out climbing out through "..".
    bool inside = !executable.empty() && executable.is_relative();
    for (const fs::path& component : executable) inside = inside && component != ".." && component != ".";
    struct stat program {};
    // The order counts: lstat runs only for a path inside the bundle, and the mode is read only
    // after lstat has filled it.
    if (!inside || ::lstat((bundle / executable).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
        (program.st_mode & S_IXUSR) == 0) {
        return failure(Case::extractedBundleMissing);
    }
    return {};
}

// The first failing check decides the error. Links are not looked for here, so a caller needs
// containsSymbolicLink as well.
updates::UpdateResult<void> DesktopUpdateController::checkBundle(const fs::path& bundle, const Manifest& manifest) const {
    if (auto info = checkBundleInfo(bundle, manifest); !info) return info;
    if (auto signature = verifyCodeSignature(bundle); !signature) return signature;
    return checkBundleExecutable(bundle);
}

updates::UpdateResult<void> DesktopUpdateController::verifyCodeSignature(const fs::path& bundle) const {
    static const updates::RefusingCodeSignatureVerifier refusing;
    // The cast gives both branches the same type, so the reference binds to the verifier itself
    // and not to a copy.
    const updates::UpdateCodeSignatureVerifier& verifier =
        configuration_.codeSignature ? *configuration_.codeSignature
                                     : static_cast<const updates::UpdateCodeSignatureVerifier&>(refusing);
    return verifier.verify(bundle, configuration_.bundleIdentifier, configuration_.teamIdentifier);
}

}  // namespace velmora
