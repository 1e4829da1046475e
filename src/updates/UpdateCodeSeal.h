// Code signatures of downloaded application bundles.
//
// The update controller accepts a bundle only when its verifier does. The
// default verifier refuses every bundle; this build's verifier is the code
// seal: the bundle's top folder holds
//   "CodeSeal.json"  {"identifier": bundle identifier,
//                     "teamIdentifier": signing team,
//                     "files": {relative path: {"sha256": 64 hex digits,
//                                               "mode": permission bits}}}
//   "CodeSeal.sig"   the standard Base64 of the Ed25519 signature of
//                    CodeSeal.json's exact bytes by the release key (a final
//                    line feed is allowed)
// and the bundle passes when the signature verifies with the trusted key,
// the identifier is the configured one, the listed files are exactly the
// bundle's regular files (the two seal files aside) with those digests and
// permission bits (set-id and sticky bits included), and nothing in the
// bundle is a link or anything but a folder or a regular file. A team other
// than the configured one is `teamMismatch`; every other failure is
// `bundleSignatureInvalid`.
//
// Verifiers keep no state and may be used from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "updates/UpdateError.h"

namespace velmora::updates {

class UpdateCodeSignatureVerifier {
public:
    virtual ~UpdateCodeSignatureVerifier() = default;
    virtual UpdateResult<void> verify(const std::filesystem::path& bundle, const std::string& bundleIdentifier,
                                      const std::string& teamIdentifier) const = 0;
};

// Accepts nothing.
class RefusingCodeSignatureVerifier final : public UpdateCodeSignatureVerifier {
public:
    UpdateResult<void> verify(const std::filesystem::path&, const std::string&, const std::string&) const override {
        return failure(UpdateError::Case::bundleSignatureInvalid);
    }
};

class CodeSealVerifier final : public UpdateCodeSignatureVerifier {
public:
    static constexpr const char* kSealFile = "CodeSeal.json";
    static constexpr const char* kSignatureFile = "CodeSeal.sig";
    static constexpr std::size_t kMaxSealBytes = 16 * 1024 * 1024;

    // `trustedKey`: the raw 32-byte Ed25519 release key (any other length
    // verifies nothing).
    explicit CodeSealVerifier(std::string trustedKey) : trustedKey_(std::move(trustedKey)) {}
    UpdateResult<void> verify(const std::filesystem::path& bundle, const std::string& bundleIdentifier,
                              const std::string& teamIdentifier) const override;

private:
    std::string trustedKey_;
};

// What a seal lists of one file.
struct SealedFile {
    std::string sha256;  // 64 lower-case hex digits
    unsigned mode = 0;   // permission bits (07777)
    bool operator==(const SealedFile&) const = default;
};

// The bundle's regular files as a seal lists them, by relative path ("/"
// between components), the two seal files aside. Nothing when the bundle
// cannot be read or holds a link or anything but folders and regular files.
std::optional<std::map<std::string, SealedFile>> sealedFilesOf(const std::filesystem::path& bundle);

}  // namespace velmora::updates
