// Shared by the update tests: Ed25519 signing with the RFC 8032 test keys,
// signed manifests, a controller configuration, and application bundles
// sealed with a test key.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>

#include "base/Crypto.h"
#include "support/DescriptorLimit.h"
#include "support/ZipWriter.h"
#include "base/Json.h"
#include "updates/DesktopUpdateController.h"
#include "updates/UpdateCodeSeal.h"

namespace velmora::testing {

// RFC 8032, section 7.1, tests 1 and 2.
inline constexpr std::string_view kReleaseSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of kReleaseSeed, in base64; the two must be changed together or no signature
// made here will verify.
inline constexpr std::string_view kReleasePublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// Signs just as well as the release seed, but the result does not verify under kReleasePublicKey,
// which makes it the key for forged manifests and seals.
inline constexpr std::string_view kOtherSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// The payload, the configuration and the seal all take their team from here, so they agree by
// default and a test causes a mismatch by changing one of them.
inline constexpr std::string_view kTeam = "ABCDE12345";
inline constexpr std::string_view kBundleIdentifier = "app.velmora.desktop";

// The raw signature of `message` with the key of `seedHex`.
inline std::string ed25519Sign(std::string_view message, std::string_view seedHex = kReleaseSeed) {
    // The 64 hex digits become the 32 raw bytes that an Ed25519 private key must have.
    const std::string seed = crypto::hexDecode(seedHex).value();
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes long. The length goes in as the room available and comes
    // back as the bytes written.
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 hashes internally, so no digest is named, and the message has to be signed in one
    // call instead of being fed in parts. The order of the tests keeps a null key or context from
    // reaching the signing calls.
    if (!key || !context || EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw std::runtime_error("signing failed");
    }
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return signature;
}

// The configuration holds the key as raw bytes, not as base64.
inline std::string releaseKey() { return crypto::base64Decode(kReleasePublicKey).value(); }

// The default version is newer than the 1.1.0 of testConfiguration. The URL does not follow the
// version: testPayload("1.3.0") still names the 1.2.0 archive unless a URL is given too.
inline DesktopUpdateController::ManifestPayload testPayload(std::string version = "1.2.0",
                                                            std::string url = "https://updates.example.com/a/Velmora-1.2.0.zip") {
    DesktopUpdateController::ManifestPayload payload;
    payload.product = "Velmora";
    payload.bundleIdentifier = std::string(kBundleIdentifier);
    payload.teamIdentifier = std::string(kTeam);
    payload.version = std::move(version);
    payload.build = "120";
    payload.artifactURL = std::move(url);
    // Has the form of a SHA-256 in hex but belongs to no archive, and the size is just as
    // arbitrary. To describe a real archive, replace both before signing, since the signature
    // covers them.
    payload.artifactSHA256 = std::string(64, 'a');
    payload.artifactSize = 1234;
    return payload;
}

// The payload signed over its canonical bytes.
inline DesktopUpdateController::Manifest signedManifest(DesktopUpdateController::ManifestPayload payload,
                                                        std::string_view seedHex = kReleaseSeed) {
    DesktopUpdateController::Manifest manifest;
    // The payload goes in first because canonicalPayload reads it from the manifest. Changing a
    // field after this function returns leaves a signature that no longer fits, which is how to
    // make a tampered manifest.
    manifest.payload = std::move(payload);
    manifest.signature = crypto::base64Encode(ed25519Sign(manifest.canonicalPayload().value(), seedHex));
    return manifest;
}

// The manifest as the feed would deliver it; FakeNetworking::setManifest serves this text.
inline std::string documentOf(const DesktopUpdateController::Manifest& manifest) {
    return json::write(manifest.toJson()).value();
}

// A configuration that trusts the test release key, for updates.example.com.
inline DesktopUpdateController::Configuration testConfiguration(const std::filesystem::path& staging = {}) {
    DesktopUpdateController::Configuration c;
    c.productName = "Velmora";
    c.bundleIdentifier = std::string(kBundleIdentifier);
    c.teamIdentifier = std::string(kTeam);
    // Lower than the default 1.2.0 of testPayload, so that payload counts as an update. Raise it
    // to test the same or an older release.
    c.currentVersion = "1.1.0";
    c.feedURL = "https://updates.example.com/feed.json";
    c.trustedEd25519PublicKey = releaseKey();
    c.allowedArtifactHost = "updates.example.com";
    c.stagingDirectoryURL = staging;
    c.currentApplicationURL = "/opt/Velmora.app";
    return c;
}

// Makes the missing folders and replaces any earlier contents. Binary mode keeps the bytes exactly
// as given, which matters for files whose hashes are sealed.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The values are put in without XML escaping, so pass none that contain markup characters such as
// < or &.
inline std::string infoPlist(std::string_view identifier, std::string_view version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>" + std::string(identifier) + "</string>\n"
           "<key>CFBundleShortVersionString</key><string>" + std::string(version) + "</string>\n"
           "<key>CFBundleDisplayName</key><string>Velmora</string>\n"
           "</dict></plist>\n";
}

// Seals the bundle as it is now with the key of `seedHex`.
inline void sealBundle(const std::filesystem::path& bundle, std::string_view identifier = kBundleIdentifier,
                       std::string_view team = kTeam, std::string_view seedHex = kReleaseSeed) {
    // The files are listed before the seal and its signature are written below, so on a fresh
    // bundle neither is part of the list.
    auto files = updates::sealedFilesOf(bundle);
    if (!files) throw std::runtime_error("cannot seal " + bundle.string());
    Json listed = Json::object();
    // The mode is sealed along with the hash, so a later chmod breaks the seal just as an edit
    // does.
    for (const auto& [path, file] : *files) listed[path] = Json{{"sha256", file.sha256}, {"mode", file.mode}};
    const std::string seal =
        json::write(Json{{"identifier", identifier}, {"teamIdentifier", team}, {"files", listed}}).value();
    writeText(bundle / updates::CodeSealVerifier::kSealFile, seal);
    // The signature covers exactly the bytes written to the seal file. Only the signature file
    // gets a line break at its end; one added to the seal would make the signature fail.
    writeText(bundle / updates::CodeSealVerifier::kSignatureFile, crypto::base64Encode(ed25519Sign(seal, seedHex)) + "\n");
}

// A sealed bundle with an Info.plist and a few files; "velmora-desktop",
// the application's executable, may be executed.
inline void makeSealedBundle(const std::filesystem::path& bundle, std::string_view version,
                             const std::map<std::string, std::string>& files = {{"Resources/web/index.html", "<p>hi</p>"},
                                                                                {"velmora-desktop", "#!/bin/sh\n"}}) {
    writeText(bundle / "Info.plist", infoPlist(kBundleIdentifier, version));
    for (const auto& [path, contents] : files) writeText(bundle / path, contents);
    // A caller may pass files without the executable, and permissions would throw for a missing
    // file.
    if (files.count("velmora-desktop")) {
        std::filesystem::permissions(bundle / "velmora-desktop", std::filesystem::perms(0755));
    }
    // Must stay last, after the contents and the mode bits are final, because both go into the
    // seal. To make a damaged bundle, change it after this call.
    sealBundle(bundle);
}

// The zip entries of everything below `root` (folders first, then their
// contents, by name), with each item's permission bits.
inline std::vector<ZipEntrySpec> zipEntriesOf(const std::filesystem::path& root) {
    std::vector<ZipEntrySpec> entries;
    std::vector<std::filesystem::path> items;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) items.push_back(item.path());
    // The iterator gives no fixed order. Paths compare part by part, so a folder comes before its
    // contents, and "a/b" before "a-b", which a plain string comparison would turn round.
    std::sort(items.begin(), items.end());
    for (const auto& item : items) {
        struct stat st {};
        ::lstat(item.c_str(), &st);
        // Names are relative to the root, so the archive holds no trace of where the bundle was
        // built. Folders get a closing slash, as zip expects.
        const std::string name = std::filesystem::relative(item, root).string();
        if (S_ISDIR(st.st_mode)) {
            entries.push_back(zipFolder(name + "/", st.st_mode));
        } else {
            std::ifstream in(item, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            entries.push_back(zipFile(name, std::move(data), st.st_mode, true));
        }
    }
    return entries;
}

// Replaces an earlier archive of the same name and returns the path, so the call can stand where a
// path is needed.
inline std::filesystem::path writeZipFile(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    writeZip(out, entries);
    return path;
}

// The bytes of a release archive: a sealed Velmora.app of `version`, built
// in `scratch`.
inline std::string releaseZip(const std::filesystem::path& scratch, std::string_view version) {
    const std::filesystem::path root = scratch / ("release-" + std::string(version));
    // makeSealedBundle adds and overwrites but never deletes, so files left from an earlier build
    // would be sealed and packed too.
    std::filesystem::remove_all(root);
    makeSealedBundle(root / "Velmora.app", version);
    // The entries start at the folder above the bundle, so their names begin with "Velmora.app/".
    return makeZip(zipEntriesOf(root));
}

// The files of `count` packages side by side, each a folder, a folder in it
// and a file, as node_modules holds them: a wide bundle's contents.
inline std::map<std::string, std::string> manyFolders(int count) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        // Three packages give three files in six folders, plus the two folders above them all. The
        // keys are paths inside a bundle, ready for makeSealedBundle; no executable is among them.
        files["Resources/node_modules/package-" + std::to_string(i) + "/lib/index.js"] = std::to_string(i);
    }
    return files;
}

// A network layer whose replies the test sets. Thread-safe.
class FakeNetworking final : public updates::DesktopUpdateNetworking {
public:
    // What one exchange returns. If a failure is set it wins, and status, URL and body are
    // ignored.
    struct Reply {
        int status = 200;
        // Reported as the URL the reply came from, whatever was requested, so a test can play a
        // redirect to another host.
        std::string url;
        std::string body;
        // A transport failure instead of a reply.
        std::optional<updates::UpdateError> failure;
    };

    void setManifest(const DesktopUpdateController::Manifest& manifest) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Replaces the whole reply, so a failure set earlier is cleared as well.
        feed_ = Reply{200, "https://updates.example.com/feed.json", documentOf(manifest), std::nullopt};
    }
    void setFeed(Reply reply) {
        std::lock_guard<std::mutex> guard(mutex_);
        feed_ = std::move(reply);
    }
    void setArtifact(Reply reply) {
        std::lock_guard<std::mutex> guard(mutex_);
        artifact_ = std::move(reply);
    }
    // Runs (on the operation's thread) before each exchange answers.
    void setBeforeReply(std::function<void()> hook) {
        std::lock_guard<std::mutex> guard(mutex_);
        beforeReply_ = std::move(hook);
    }
    int fetches() const {
        // The counters rise when an exchange begins, so failed and refused ones count too.
        std::lock_guard<std::mutex> guard(mutex_);
        return fetches_;
    }
    int downloads() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return downloads_;
    }

    updates::UpdateResult<std::pair<updates::UpdateResponse, std::string>> fetch(
        const updates::UpdateRequest&, std::int64_t maxBytes, updates::UpdateCancellation*) override {
        Reply reply;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++fetches_;
            // Reply and hook are copied under the lock, so a setter called during the exchange
            // takes effect only at the next one.
            reply = feed_;
            hook = beforeReply_;
        }
        // Runs with the lock released, so the hook may call the setters and counters; the mutex is
        // not recursive, and holding it here would block such a hook for good.
        if (hook) hook();
        if (reply.failure) return updates::failure(*reply.failure);
        // The same rule as the real layer keeps in the FetchLimits test: a limit below one refuses
        // even an empty body.
        if (maxBytes < 1 || static_cast<std::int64_t>(reply.body.size()) > maxBytes) {
            return updates::failure(updates::UpdateError::Case::responseTooLarge);
        }
        return std::pair{updates::UpdateResponse{reply.status, reply.url, {}}, reply.body};
    }

    updates::UpdateResult<updates::UpdateResponse> download(const updates::UpdateRequest&,
                                                            const std::filesystem::path& destination,
                                                            std::int64_t maxBytes, updates::UpdateCancellation*,
                                                            updates::UpdateProgress progress) override {
        Reply reply;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++downloads_;
            reply = artifact_;
            hook = beforeReply_;
        }
        // Uses the controller's real handle maker, so its rules for paths, folders and existing
        // names hold with the fake too. The file already exists when the hook runs, and a bad
        // destination fails before the hook.
        auto file = DesktopUpdateController::makeExclusiveDownloadHandle(destination);
        if (!file) return updates::failure(file.error());
        if (hook) hook();
        // Closes the file and then removes it, so a failed download leaves nothing behind. A body
        // of zero bytes passes a limit of zero here, unlike in fetch.
        if (reply.failure || static_cast<std::int64_t>(reply.body.size()) > maxBytes) {
            file->reset();
            std::filesystem::remove(destination);
            if (reply.failure) return updates::failure(*reply.failure);
            return updates::failure(updates::UpdateError::Case::artifactTooLarge);
        }
        if (::write(file->get(), reply.body.data(), reply.body.size()) != static_cast<ssize_t>(reply.body.size())) {
            return updates::failure(updates::UpdateError::downloadFailed("write"));
        }
        // One report for the whole body, with the received count equal to the total; a test cannot
        // see partial progress through this class.
        if (progress) progress(reply.body.size(), reply.body.size());
        return updates::UpdateResponse{reply.status, reply.url, {}};
    }

private:
    // Mutable so that the const counters can lock it too.
    mutable std::mutex mutex_;
    Reply feed_;
    Reply artifact_;
    std::function<void()> beforeReply_;
    int fetches_ = 0;
    int downloads_ = 0;
};

}  // namespace velmora::testing
