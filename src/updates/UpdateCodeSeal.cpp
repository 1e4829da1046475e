/*
 * Decides whether an unpacked application bundle is exactly what its signed seal describes. verify
 * checks the signature over the seal's raw bytes first, then parses those same bytes and compares
 * the listed files with what sealedFilesOf finds by walking and hashing the bundle. Both sides are
 * maps from relative path to digest and mode, so one comparison catches added, missing and altered
 * files. The walk opens each entry through its parent folder's descriptor and gives up at the
 * first thing it cannot read or does not accept.
 */
#include "updates/UpdateCodeSeal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/Crypto.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"

namespace velmora::updates {

namespace {

// Base64 of a 64-byte signature is 88 characters, 89 with the line feed, so this bound leaves
// ample room.
constexpr std::size_t kMaxSignatureFileBytes = 4096;

// Compares the whole relative path, so only the top folder's two files are exempt; a
// "CodeSeal.json" in a subfolder is hashed and must be listed.
bool isSealFile(const std::string& relative) {
    return relative == CodeSealVerifier::kSealFile || relative == CodeSealVerifier::kSignatureFile;
}

// Accepts both letter cases; listedFiles lowers the digest afterwards so that it can equal a
// computed one.
bool isLowerHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The files a seal lists, or nothing when the seal is not well formed.
std::optional<std::map<std::string, SealedFile>> listedFiles(const Json& files) {
    if (!files.is_object()) return std::nullopt;
    std::map<std::string, SealedFile> listed;
    for (const auto& [path, entry] : files.items()) {
        auto sha = json::string(entry, "sha256");
        auto mode = json::integer(entry, "mode");
        // One bad entry rejects the whole seal. JSON has no octal, so mode 0755 is written as 493,
        // and the upper limit 07777 is 4095.
        if (!sha || !isLowerHexDigest(*sha) || !mode || *mode < 0 || *mode > 07777) return std::nullopt;
        listed[path] = SealedFile{unicode::toLowerAscii(*sha), static_cast<unsigned>(*mode)};
    }
    return listed;
}

}  // namespace

std::optional<std::map<std::string, SealedFile>> sealedFilesOf(const std::filesystem::path& bundle) {
    // O_NOFOLLOW makes the open fail when the bundle path itself ends in a link.
    files::UniqueFd top(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) return std::nullopt;
    std::map<std::string, SealedFile> sealed;
    // Depth first, holding open only the folders on the way down to the one
    // being read (a bundle can hold more folders than the process may open
    // descriptors): each folder's listing and its relative path.
    using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;
    // Used as a stack: the last element is the folder being read, the ones before it are its
    // ancestors.
    std::vector<std::pair<Listing, std::string>> open;
    const auto enter = [&](files::UniqueFd folder, std::string prefix) {
        // fdopendir takes over the descriptor only on success. Until the release below, `folder`
        // still closes it, so a failure leaks nothing and a success does not close it twice.
        Listing listing(::fdopendir(folder.get()), ::closedir);
        if (!listing) return false;
        folder.release();  // the listing closes it
        open.emplace_back(std::move(listing), std::move(prefix));
        return true;
    };
    if (!enter(std::move(top), std::string())) return std::nullopt;
    while (!open.empty()) {
        DIR* dir = open.back().first.get();
        const int folder = ::dirfd(dir);
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            // Closes this folder; the parent's listing then continues after the entry it had
            // reached.
            open.pop_back();
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string& prefix = open.back().second;
        // Built before enter is called, because adding to `open` may move its elements and leave
        // `prefix` dangling.
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        // Does not follow links, so a link is seen as one and refused by the regular-file test
        // below.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISDIR(st.st_mode)) {
            files::UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid() || !enter(std::move(child), relative)) return std::nullopt;
            continue;
        }
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        // Comes after the type test, so a seal file that is a link still fails the bundle.
        if (isSealFile(relative)) continue;
        files::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // The name may have been replaced since fstatat, so the type is tested again on the open
        // file; mode and digest then describe the same file.
        struct stat opened {};
        if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
        auto digest = crypto::sha256HexOfDescriptor(file.get());
        if (!digest) return std::nullopt;
        sealed[relative] = SealedFile{std::move(*digest), static_cast<unsigned>(opened.st_mode & 07777)};
    }
    return sealed;
}

UpdateResult<void> CodeSealVerifier::verify(const std::filesystem::path& bundle, const std::string& bundleIdentifier,
                                            const std::string& teamIdentifier) const {
    const auto invalid = [] { return failure(UpdateError::Case::bundleSignatureInvalid); };
    auto signatureText = files::readBounded(bundle / kSignatureFile, kMaxSignatureFileBytes);
    if (!signatureText) return invalid();
    std::string_view encoded(*signatureText);
    if (encoded.ends_with('\n')) encoded.remove_suffix(1);
    auto signature = crypto::base64Decode(encoded);
    auto seal = files::readBounded(bundle / kSealFile, kMaxSealBytes);
    if (!signature || signature->size() != 64 || !seal) return invalid();
    // Nothing in the seal is interpreted before this passes. The bytes verified are the ones
    // parsed below, not a second reading of the file.
    if (!crypto::ed25519Verify(trustedKey_, *seal, *signature)) return invalid();

    auto document = json::parse(*seal);
    if (!document || !document->is_object()) return invalid();
    auto identifier = json::string(*document, "identifier");
    auto team = json::string(*document, "teamIdentifier");
    const Json* filesMember = json::object(*document, "files");
    if (!identifier || !team || !filesMember) return invalid();
    auto listed = listedFiles(*filesMember);
    if (!listed || *identifier != bundleIdentifier) return invalid();
    // Hashing the whole bundle is the costly step, so it waits until the signature, the form and
    // the identifier have passed.
    auto present = sealedFilesOf(bundle);
    if (!present || *present != *listed) return invalid();
    // Tested last, so teamMismatch is reported only for a bundle that passed all the other checks.
    if (*team != teamIdentifier) return failure(UpdateError::Case::teamMismatch);
    return {};
}

}  // namespace velmora::updates
