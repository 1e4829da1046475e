// What the web-process extension reports about the frame that posted a script
// message: its document URL and serialised origin. The agent host trusts a
// sender by these parts, so besides not failing hard they must say what the
// serialised origin says: either nothing at all, or a protocol, host and port
// that serialise back to the same origin (letter case aside).
//
// Input: byte 0 bit 0 is the main-frame flag; the rest is the document URL,
// a newline, and the serialised origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Unicode.h"
#include "base/Url.h"
#include "platform/linux/FrameReport.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool isMainFrame = data[0] & 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto newline = text.find('\n');
    const std::string url(text.substr(0, newline));
    const std::string_view origin = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

    const platform::FrameInfo info = platform::frameInfoFromReport(isMainFrame, url, origin);
    if (info.isMainFrame != isMainFrame || info.requestUrl != url) std::abort();

    if (origin == "null") {
        // An opaque origin has no parts; a file document keeps its scheme.
        const char* protocol = Url::isFileUrl(url) ? "file" : "";
        if (info.originProtocol != protocol || !info.originHost.empty() || info.originPort != 0) std::abort();
        return 0;
    }
    if (info.originProtocol.empty()) {
        // Refused: nothing may be left over from a partial reading.
        if (!info.originHost.empty() || info.originPort != 0) std::abort();
        return 0;
    }

    if (info.originHost.empty() || info.originPort < 0 || info.originPort > 65535) std::abort();
    if (unicode::toLowerAscii(info.originProtocol) != info.originProtocol) std::abort();
    if (unicode::toLowerAscii(info.originHost) != info.originHost) std::abort();
    // A colon in a host only ever sits inside an IPv6 literal's brackets, or
    // host and port could be split another way.
    const bool bracketed = info.originHost.front() == '[' && info.originHost.back() == ']';
    if (!bracketed && info.originHost.find_first_of(":[]") != std::string::npos) std::abort();
    if (bracketed && info.originHost.find_first_of("[]", 1) != info.originHost.size() - 1) std::abort();

    std::string again = info.originProtocol + "://" + info.originHost;
    if (info.originPort != 0) again += ":" + std::to_string(info.originPort);
    if (again != unicode::toLowerAscii(origin)) std::abort();
    return 0;
}
