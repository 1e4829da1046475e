/*
 * Gives an update error its user-facing sentence and its code name. Both switches list each Case
 * and have no default, so a compiler that warns about unhandled enumerators can point out a newly
 * added one; add it to both. The cause appears in neither text.
 */
#include "updates/UpdateError.h"

#include <cstring>

namespace velmora::updates {

// Takes a message for any case, but description shows it only for the six message cases. With
// another case it stays hidden, yet still counts in equality.
UpdateError::UpdateError(Case kind, std::string message, Cause cause)
    : kind_(kind), message_(std::move(message)), cause_(cause) {}

// Takes the errno as a value, so the caller must save it before another call can overwrite it.
// ENOENT, for example, typically reads "The update could not be downloaded: No such file or
// directory".
UpdateError UpdateError::systemDownloadFailure(int systemError) {
    // strerror may reuse its buffer on a later call, so the text is copied into a string right
    // here.
    return downloadFailed(std::strerror(systemError), Cause{systemError, 0});
}

std::string UpdateError::description() const {
    switch (kind_) {
    // These three show the message alone, without a lead-in, so whoever creates them must supply a
    // complete sentence; an empty message gives an empty text.
    case Case::notConfigured:
    case Case::invalidConfiguration:
    case Case::installationNotAllowed: return message_;
    // Here and in the next two cases the message follows a colon, so it should read as the reason;
    // an empty one leaves the sentence ending at the colon.
    case Case::malformedManifest: return "The update manifest is invalid: " + message_;
    case Case::downloadFailed: return "The update could not be downloaded: " + message_;
    case Case::extractionFailed: return "The update archive could not be opened: " + message_;
    // From here on the sentences are fixed and message_ is ignored.
    case Case::invalidFeedURL: return "The update feed URL is invalid.";
    case Case::invalidResponse: return "The update service returned an invalid response.";
    // The network layer's fetch reports this for an oversized reply, whereas its download reports
    // artifactTooLarge, so the user learns which of the two was too big.
    case Case::responseTooLarge: return "The update manifest is too large.";
    case Case::unsupportedSchema: return "The update manifest schema is unsupported.";
    case Case::signatureInvalid: return "The update manifest signature could not be verified.";
    case Case::signatureKeyMismatch: return "The update manifest was signed by an untrusted key.";
    case Case::productMismatch: return "The update is for a different product.";
    case Case::bundleMismatch: return "The update bundle identifier does not match this app.";
    case Case::teamMismatch: return "The update signing team does not match this app.";
    case Case::versionNotNewer: return "The update is not newer than this app.";
    case Case::artifactURLInvalid: return "The update artifact URL is invalid.";
    case Case::artifactHostMismatch: return "The update artifact host is not trusted.";
    case Case::artifactTooLarge: return "The update artifact exceeds the configured size limit.";
    case Case::checksumMismatch: return "The downloaded update checksum does not match.";
    case Case::extractedBundleMissing: return "The update archive does not contain the expected app bundle.";
    case Case::extractedBundleUnsafe: return "The update archive contains an unsafe file layout.";
    // CodeSealVerifier gives this for all its refusals except a team mismatch, so the sentence
    // also stands for a missing seal, an altered file or a wrong identifier.
    case Case::bundleSignatureInvalid: return "The downloaded app signature could not be verified.";
    case Case::bundleVersionMismatch: return "The downloaded app version does not match the update manifest.";
    case Case::installationAuthorityUnavailable: return "A trusted installer authority is not configured.";
    case Case::busy: return "Another update operation is already running.";
    case Case::noUpdateAvailable: return "There is no downloaded update ready to install.";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return message_;
}

// The views point at string literals, so they remain valid after the error object is gone.
std::string_view UpdateError::name() const {
    switch (kind_) {
    // The strings are typed by hand, so renaming an enumerator does not change them; code that
    // compares names depends on the exact spelling.
    case Case::notConfigured: return "notConfigured";
    case Case::invalidConfiguration: return "invalidConfiguration";
    case Case::malformedManifest: return "malformedManifest";
    case Case::downloadFailed: return "downloadFailed";
    case Case::extractionFailed: return "extractionFailed";
    case Case::installationNotAllowed: return "installationNotAllowed";
    case Case::invalidFeedURL: return "invalidFeedURL";
    case Case::invalidResponse: return "invalidResponse";
    case Case::responseTooLarge: return "responseTooLarge";
    case Case::unsupportedSchema: return "unsupportedSchema";
    case Case::signatureInvalid: return "signatureInvalid";
    case Case::signatureKeyMismatch: return "signatureKeyMismatch";
    case Case::productMismatch: return "productMismatch";
    case Case::bundleMismatch: return "bundleMismatch";
    case Case::teamMismatch: return "teamMismatch";
    case Case::versionNotNewer: return "versionNotNewer";
    case Case::artifactURLInvalid: return "artifactURLInvalid";
    case Case::artifactHostMismatch: return "artifactHostMismatch";
    case Case::artifactTooLarge: return "artifactTooLarge";
    case Case::checksumMismatch: return "checksumMismatch";
    case Case::extractedBundleMissing: return "extractedBundleMissing";
    case Case::extractedBundleUnsafe: return "extractedBundleUnsafe";
    case Case::bundleSignatureInvalid: return "bundleSignatureInvalid";
    case Case::bundleVersionMismatch: return "bundleVersionMismatch";
    case Case::installationAuthorityUnavailable: return "installationAuthorityUnavailable";
    case Case::busy: return "busy";
    case Case::noUpdateAvailable: return "noUpdateAvailable";
    }
    // As in description, only a value outside the enumeration gets here.
    return "unknown";
}

}  // namespace velmora::updates
