// The manifest's checks, the artifact and feed URL checks, and the
// configuration check that every network operation begins with.
#include "base/Crypto.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "updates/DesktopUpdateController.h"

namespace velmora {

namespace {

using updates::UpdateError;
using updates::failure;
using Case = UpdateError::Case;

// Equality of texts as the manifest means it: canonically equivalent.
bool sameText(const std::string& a, const std::string& b) {
    // Equal bytes need no normalising, and they match even where nfc gives no result. Otherwise
    // both must normalise: "é" as one code point equals "e" with a combining accent.
    if (a == b) return true;
    auto na = unicode::nfc(a);
    auto nb = unicode::nfc(b);
    return na && nb && *na == *nb;
}

// Used for key identifiers, where "Key-A" and "key-a" count as the same; product, bundle and team
// are compared with case.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return sameText(unicode::toLower(a), unicode::toLower(b));
}

// A SHA-256 is 32 bytes, hence 64 digits. Both cases pass, so comparisons must lower them first.
// runDownload also relies on the length when it cuts twelve digits for a folder name.
bool isHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Checks the form only: "ABCDE12345" passes, while "abcde" (lower case) and "AB12" (too short)
// fail. Whether it is the expected team is decided in validateManifest.
bool isTeamIdentifier(std::string_view text) {
    if (text.size() < 5 || text.size() > 16) return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// https in any case, no user information, query or fragment, the default
// port, and a host.
bool isPlainHttpsUrl(const Url& url) {
    // An explicit port 443 counts as the default, so ":443" passes and ":8443" fails.
    return unicode::toLowerAscii(url.scheme) == "https" && url.hasAuthority && !url.hasUserInfo && !url.hasQuery &&
           !url.hasFragment && (!url.port || *url.port == 443) && !url.host.empty();
}

}  // namespace

// Decides whether a decoded manifest may be used, both when a check receives it and again before a
// download. The cheap comparisons run first and the signature last, so their order decides which
// failure is reported when several apply. Success means that all of them passed.
updates::UpdateResult<void> DesktopUpdateController::validateManifest(const Manifest& manifest) const {
    const Configuration& c = configuration_;
    const ManifestPayload& p = manifest.payload;
    if (manifest.schemaVersion != 1) return failure(Case::unsupportedSchema);
    if (unicode::toLower(manifest.signatureAlgorithm) != "ed25519") {
        return failure(UpdateError::malformedManifest("Only Ed25519 signatures are accepted."));
    }
    // Without a configured key identifier the manifest's own is ignored. With one, a manifest that
    // names no key is refused as well.
    if (c.trustedKeyID && (!manifest.keyID || !sameIgnoringCase(*manifest.keyID, *c.trustedKeyID))) {
        return failure(Case::signatureKeyMismatch);
    }
    // These three comparisons tie the manifest to this app: a correctly signed release of another
    // product is still refused.
    if (!sameText(p.product, c.productName)) return failure(Case::productMismatch);
    if (!sameText(p.bundleIdentifier, c.bundleIdentifier)) return failure(Case::bundleMismatch);
    if (!sameText(p.teamIdentifier, c.teamIdentifier)) return failure(Case::teamMismatch);
    if (!Version::parse(p.version)) return failure(UpdateError::malformedManifest("The release version is invalid."));
    // A build made only of white space counts as missing.
    if (unicode::trim(p.build).empty()) return failure(UpdateError::malformedManifest("The release build is missing."));
    if (p.artifactSize < 1 || p.artifactSize > c.maxArtifactBytes) return failure(Case::artifactTooLarge);
    if (!isHexDigest(p.artifactSHA256)) return failure(UpdateError::malformedManifest("The artifact checksum is invalid."));
    // Only the verdict matters here; runDownload calls the method again to obtain the URL.
    if (auto artifact = validatedArtifactURL(manifest); !artifact) return failure(artifact.error());

    // The signature, over the bytes rebuilt from the decoded payload.
    if (!c.trustedEd25519PublicKey || c.trustedEd25519PublicKey->size() != 32) return failure(Case::signatureInvalid);
    auto signature = crypto::base64Decode(manifest.signature);
    if (!signature || signature->size() != 64) return failure(Case::signatureInvalid);
    auto message = manifest.canonicalPayload();
    if (!message || !crypto::ed25519Verify(*c.trustedEd25519PublicKey, *message, *signature)) {
        return failure(Case::signatureInvalid);
    }
    return {};
}

// The archive must come from the feed's own host over plain https, so without a usable feed no
// artifact URL is accepted. The text is returned as the manifest has it, not rebuilt from the
// parsed parts.
updates::UpdateResult<std::string> DesktopUpdateController::validatedArtifactURL(const Manifest& manifest) const {
    auto url = Url::parse(manifest.payload.artifactURL);
    if (!url || !isPlainHttpsUrl(*url)) return failure(Case::artifactURLInvalid);
    const std::string host = unicode::toLowerAscii(url->host);
    std::optional<Url> feed;
    if (configuration_.feedURL) feed = Url::parse(*configuration_.feedURL);
    if (!feed || !feed->hasAuthority || feed->host.empty() || unicode::toLowerAscii(feed->host) != host) {
        return failure(Case::artifactURLInvalid);
    }
    // When fromMainBundle derived this host from the feed, the test above has already settled it.
    // It matters for configurations that set the two separately.
    if (configuration_.allowedArtifactHost && unicode::toLowerAscii(*configuration_.allowedArtifactHost) != host) {
        return failure(Case::artifactHostMismatch);
    }
    return manifest.payload.artifactURL;
}

// The kind of failure counts: checkForUpdates turns notConfigured into an "unavailable" result,
// while invalidConfiguration stays an error. A missing feed, key or team gives the first, as does
// a key of the wrong length; a malformed team, limit or version gives the second.
updates::UpdateResult<void> DesktopUpdateController::validateConfigurationForNetwork() const {
    const Configuration& c = configuration_;
    if (!c.feedURL) return failure(UpdateError::notConfigured("Automatic updates are not configured for this build."));
    if (!c.trustedEd25519PublicKey || c.trustedEd25519PublicKey->size() != 32) {
        return failure(UpdateError::notConfigured("Automatic updates are missing a trusted release signing key."));
    }
    if (c.teamIdentifier.empty()) {
        return failure(UpdateError::notConfigured("Automatic updates are missing the release signing team identifier."));
    }
    if (!isTeamIdentifier(c.teamIdentifier)) {
        return failure(UpdateError::invalidConfiguration("The release signing team identifier is invalid."));
    }
    if (c.maxExpandedBytes < 1) {
        return failure(UpdateError::invalidConfiguration("The update archive expansion limit is invalid."));
    }
    if (!Version::parse(c.currentVersion)) {
        return failure(UpdateError::invalidConfiguration("The current app version is invalid."));
    }
    return {};
}

// Stricter than the test made when the configuration is read: a relative feed is accepted there
// but fails here for want of a scheme and host.
updates::UpdateResult<std::string> DesktopUpdateController::validatedFeedURL() const {
    if (!configuration_.feedURL) return failure(Case::invalidFeedURL);
    auto url = Url::parse(*configuration_.feedURL);
    if (!url || !isPlainHttpsUrl(*url)) return failure(Case::invalidFeedURL);
    if (configuration_.allowedArtifactHost &&
        unicode::toLowerAscii(*configuration_.allowedArtifactHost) != unicode::toLowerAscii(url->host)) {
        return failure(Case::invalidFeedURL);
    }
    return *configuration_.feedURL;
}

updates::UpdateResult<DesktopUpdateController::Manifest> DesktopUpdateController::decodeAndValidateManifest(
    const std::string& body) const {
    auto manifest = Manifest::decode(body);
    if (!manifest) return manifest;
    if (auto valid = validateManifest(*manifest); !valid) return failure(valid.error());
    return manifest;
}

// Paths, queries and fragments play no part. A missing port equals an explicit 443, any other port
// fails, and host names are compared without regard to case.
bool DesktopUpdateController::isSameHTTPSOrigin(std::string_view a, std::string_view b) {
    auto first = Url::parse(a);
    auto second = Url::parse(b);
    if (!first || !second) return false;
    for (const Url* url : {&*first, &*second}) {
        if (unicode::toLowerAscii(url->scheme) != "https" || url->hasUserInfo || !url->hasAuthority ||
            url->host.empty() || (url->port && *url->port != 443)) {
            return false;
        }
    }
    return unicode::toLowerAscii(first->host) == unicode::toLowerAscii(second->host);
}

// Accepts a response only with a 2xx status and an https URL on the expected host; a redirect
// status such as 302 fails like any error.
updates::UpdateResult<void> DesktopUpdateController::validate(const updates::UpdateResponse& response,
                                                              const std::optional<std::string>& expectedHost) {
    if (response.status < 200 || response.status > 299 || response.url.empty()) return failure(Case::invalidResponse);
    auto url = Url::parse(response.url);
    if (!url || unicode::toLowerAscii(url->scheme) != "https" || url->hasUserInfo) return failure(Case::invalidResponse);
    std::optional<std::string> host;
    if (url->hasAuthority && !url->host.empty()) host = unicode::toLowerAscii(url->host);
    // Two absent hosts would compare equal, so callers must pass a real one. checkForUpdates and
    // runDownload take it from URLs already checked to have a host.
    if (host != expectedHost) return failure(Case::invalidResponse);
    return {};
}

}  // namespace velmora
