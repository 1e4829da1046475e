// The account client's failures and the error object the page receives for
// each of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/Json.h"
#include "base/Result.h"
#include "platform/HttpClient.h"

namespace velmora {

// An error of the account client itself (or the service's, read from a
// failed reply).
struct AccountBridgeError {
    std::string code;
    std::string message;
    int status = 0;  // the HTTP status, or the one the client assigns (0: none)
    std::optional<std::int64_t> systemCode;
    std::optional<Json> resourceTrendInvalidation;
};

// What an account request can fail with: the client's own error, a transport
// error of the HTTP port as it came, or another component's error passed
// through unchanged (the metered runtime's request-size contract).
using AccountFailure = std::variant<AccountBridgeError, platform::HttpError, DesktopBridgeError>;

using AccountResult = Result<Json, AccountFailure>;

inline Failure<AccountFailure> accountFailure(AccountBridgeError error) {
    return Failure<AccountFailure>{AccountFailure(std::move(error))};
}

// The failure of a call whose account client went away after its request was
// sent: a transport error, as if the reply had been unreadable.
inline Failure<AccountFailure> accountClientGone() {
    return Failure<AccountFailure>{AccountFailure(platform::HttpError{
        platform::HttpError::Kind::transport, platform::HttpError::kBadServerResponse, "the account client is gone"})};
}

}  // namespace velmora
