// The cookie-store port on a WebKitGTK network session's cookie manager.
// Internal to the Linux web view; includes no GTK or WebKit header.
#pragma once

#include <memory>

#include "platform/CookieStore.h"

typedef struct _WebKitCookieManager WebKitCookieManager;

namespace velmora::platform {

// Holds a reference to `manager` for its life.
std::unique_ptr<CookieStore> makeLinuxCookieStore(WebKitCookieManager* manager);

}  // namespace velmora::platform
