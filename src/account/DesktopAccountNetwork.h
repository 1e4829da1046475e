// The network settings of the account requests that a bundle asks for.
//
// Only a test bundle asks for any. Its cloud origin's host is a reserved test
// name (under ".test", RFC 2606: it never resolves on the internet), and its
// Info.plist may then name
//   "VelmoraTestCertificateAuthority": a PEM file inside the bundle (a path
//       relative to the bundle's folder) trusted instead of the system's
//       certificate authorities;
//   "VelmoraTestConnectTo": connections to "HOST:PORT" go to another address,
//       "HOST:PORT:ADDRESS:PORT" (a string, or an array of strings), for
//       hosts under ".test" only.
// Any other bundle, a release bundle among them, gets none of this: the
// system's trust and name resolution.
#pragma once

#include <optional>

#include "base/Bundle.h"
#include "platform/HttpClient.h"

namespace velmora {

std::optional<platform::HttpSessionConfiguration> accountNetworkConfiguration(const Bundle& bundle);

}  // namespace velmora
