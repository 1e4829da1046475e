// The network settings that a bundle asks for, for its account requests and
// for its update feed.
//
// Only a test bundle asks for any. The host its requests go to (the cloud
// origin's for the account requests, the update feed's for updates) is a
// reserved test name (under ".test", RFC 2606: it never resolves on the
// internet), and its Info.plist may then name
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
#include <string_view>

#include "base/Bundle.h"
#include "platform/HttpClient.h"

namespace velmora {

// The settings above for requests to `host`; none unless `host` is a test
// name.
std::optional<platform::HttpSessionConfiguration> testNetworkConfiguration(const Bundle& bundle, std::string_view host);

// For the account requests, to the bundle's "VelmoraCloudOrigin".
std::optional<platform::HttpSessionConfiguration> accountNetworkConfiguration(const Bundle& bundle);

}  // namespace velmora
