// The HTTP client port on libcurl (OpenSSL). This header includes no libcurl
// or GLib header.
//
// One client is one thread running a curl multi handle: its transfers share
// that thread, its connection cache and its DNS cache. Proxies come from
// GIO's default proxy resolver for each URL (its answers kept for two
// seconds per scheme, host and port; a lookup that is not cached runs on a
// global queue, so a slow proxy auto-configuration never holds up other
// transfers).
#pragma once

#include <memory>

#include "platform/HttpClient.h"

namespace velmora::platform {

std::shared_ptr<HttpClient> makeLinuxHttpClient(HttpSessionConfiguration configuration = {});

}  // namespace velmora::platform
