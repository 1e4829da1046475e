// The failure value of the cloud bridge.
#pragma once

#include <string>
#include <utility>

#include "base/Result.h"

namespace velmora {

struct DesktopCloudError {
    // Where a failure came from decides how it is reported (`errorPayload`):
    // the bridge's own failures and the sidecar's keep their code and
    // message; transport and parse failures are "the cloud is unavailable".
    enum class Origin { cloud, sidecar, other };

    std::string code;
    std::string message;
    Origin origin = Origin::cloud;

    bool operator==(const DesktopCloudError&) const = default;
};

template <class T>
using CloudResult = Result<T, DesktopCloudError>;

inline Failure<DesktopCloudError> cloudFailure(std::string code, std::string message) {
    return Failure<DesktopCloudError>{DesktopCloudError{std::move(code), std::move(message)}};
}

namespace cloud_errors {
inline constexpr char kUnavailableCode[] = "DESKTOP_CLOUD_UNAVAILABLE";
inline constexpr char kUnavailableMessage[] = "Desktop Cloud bridge is unavailable.";
}  // namespace cloud_errors

}  // namespace velmora
