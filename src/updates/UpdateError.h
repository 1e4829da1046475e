// The signed-manifest update controller's error: one of a fixed set of
// cases, six of which carry a message, each with its English description.
// Known as DesktopUpdateController::UpdateError.
#pragma once

#include <string>
#include <string_view>

#include "base/Result.h"

namespace velmora::updates {

// What failed underneath an error, when the system or the network did: kept
// for whoever maps errors to codes, never part of the text or of equality.
struct UpdateErrorCause {
    int systemError = 0;  // errno
    int networkCode = 0;  // platform::HttpError network code
};

class UpdateError {
public:
    enum class Case {
        // With a message.
        notConfigured,
        invalidConfiguration,
        malformedManifest,
        downloadFailed,
        extractionFailed,
        installationNotAllowed,
        // Without one.
        invalidFeedURL,
        invalidResponse,
        responseTooLarge,
        unsupportedSchema,
        signatureInvalid,
        signatureKeyMismatch,
        productMismatch,
        bundleMismatch,
        teamMismatch,
        versionNotNewer,
        artifactURLInvalid,
        artifactHostMismatch,
        artifactTooLarge,
        checksumMismatch,
        extractedBundleMissing,
        extractedBundleUnsafe,
        bundleSignatureInvalid,
        bundleVersionMismatch,
        installationAuthorityUnavailable,
        busy,
        noUpdateAvailable,
    };

    using Cause = UpdateErrorCause;

    UpdateError() = default;
    explicit UpdateError(Case kind, std::string message = {}, Cause cause = {});

    static UpdateError notConfigured(std::string message) { return UpdateError(Case::notConfigured, std::move(message)); }
    static UpdateError invalidConfiguration(std::string message) {
        return UpdateError(Case::invalidConfiguration, std::move(message));
    }
    static UpdateError malformedManifest(std::string message) {
        return UpdateError(Case::malformedManifest, std::move(message));
    }
    static UpdateError downloadFailed(std::string message, Cause cause = {}) {
        return UpdateError(Case::downloadFailed, std::move(message), cause);
    }
    // A download (or staging) step the system refused: the text of `errno`
    // as the message, the errno as the cause.
    static UpdateError systemDownloadFailure(int systemError);
    static UpdateError extractionFailed(std::string message, Cause cause = {}) {
        return UpdateError(Case::extractionFailed, std::move(message), cause);
    }
    static UpdateError installationNotAllowed(std::string message, Cause cause = {}) {
        return UpdateError(Case::installationNotAllowed, std::move(message), cause);
    }

    Case kind() const { return kind_; }
    // The case's own message (empty for the cases without one).
    const std::string& message() const { return message_; }
    const Cause& cause() const { return cause_; }
    // The user-facing text.
    std::string description() const;
    // The case's name as written in code ("signatureInvalid"), for logs and
    // tests.
    std::string_view name() const;

    bool operator==(const UpdateError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

private:
    Case kind_ = Case::downloadFailed;
    std::string message_;
    Cause cause_;
};

template <class T>
using UpdateResult = Result<T, UpdateError>;

inline Failure<UpdateError> failure(UpdateError error) { return Failure<UpdateError>{std::move(error)}; }
inline Failure<UpdateError> failure(UpdateError::Case kind) { return Failure<UpdateError>{UpdateError(kind)}; }

}  // namespace velmora::updates
