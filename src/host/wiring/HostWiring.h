// The components the application gives its agent host.
//
// Built for real: the sidecar supervisor and the provider credential store's
// storage name. Every other component is still its stand-in (host/seams/),
// which answers that the feature is not available yet.
#pragma once

#include "host/DesktopAgentHost.h"

namespace velmora {

DesktopAgentHost::Components applicationHostComponents();

}  // namespace velmora
