// Turns what the web-process extension reports about a sending frame into the
// port's FrameInfo. No platform headers; unit-tested without a display.
#pragma once

#include <string>
#include <string_view>

#include "platform/WebView.h"

namespace velmora::platform {

// `serializedOrigin` is the frame's origin as its document reads it
// ("https://example.com:8443", "null" for an opaque origin). A "null" origin
// of a "file:" document counts as the origin of the file scheme with no host:
// file documents serialise their origin as "null" but are judged by their URL.
// Anything unparsable gives an empty origin.
FrameInfo frameInfoFromReport(bool isMainFrame, std::string url, std::string_view serializedOrigin);

}  // namespace velmora::platform
