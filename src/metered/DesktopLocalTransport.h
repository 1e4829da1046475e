// The request-size contract of the metered runtime endpoints
// ("/api/v1/me/local-runtime/..."), shared with the local agent sidecar
// through the bundle's "desktop-agent/local-runtime-transport.json".
//
// The contract is looked up in the bundle at every use (`load`): its bytes are
// read again unless the file is the very one read last time (same path,
// device, inode, size and times, untouched for a while). A value holds only its five numbers and may be used from any
// thread. Every body sent to a metered endpoint is the exact text `encoded`
// returns: the canonical JSON writer's (base/CanonicalJson.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

class DesktopLocalTransport {
public:
    static constexpr std::string_view kResourceFolder = "desktop-agent";
    static constexpr std::string_view kResourceName = "local-runtime-transport.json";
    // Bodies of "context-receipt"; of every endpoint other than "start",
    // "tool-result" and "context-receipt".
    static constexpr std::int64_t kContextReceiptBodyBytes = 2048;
    static constexpr std::int64_t kSmallBodyBytes = 256;

    std::int64_t version = 1;
    std::int64_t promptCodeUnits = 0;      // UTF-16 code units of a start's prompt (and context text)
    std::int64_t startBodyBytes = 0;
    std::int64_t toolResultBodyBytes = 0;
    std::int64_t toolResultJsonBytes = 0;  // the tool result inside a tool-result body

    // The contract of the main bundle, read now. A missing or malformed file
    // fails with "PUBLIC_TRANSPORT_INVALID"; another read error is passed on.
    static Result<DesktopLocalTransport> load();
    // The contract in a resources folder (its "desktop-agent" subfolder).
    static Result<DesktopLocalTransport> load(const std::filesystem::path& resourceFolder);
    // Parses and validates contract bytes.
    static Result<DesktopLocalTransport> fromData(std::string_view data);

    // The body limit of a full request path, compared as a whole string:
    // start, tool-result and context-receipt have one; every other path none.
    std::optional<std::int64_t> maximumBytes(std::string_view path) const;

    // Checks a metered endpoint's body ("start", "tool-result",
    // "context-receipt", "poll", "heartbeat", "abort"), stamps its transport
    // version where the endpoint carries one, and returns the exact bytes to
    // send, or the first limit it breaks.
    Result<std::string> encoded(std::string_view endpoint, Json body) const;

    // The result reported in place of a tool result too large to deliver: it
    // says the tool ran, names the result by its digest and identity fields,
    // and tells the model not to repeat it.
    static Json limitedResult(const Json& result, const std::string& tool, std::int64_t bytes, std::int64_t limit,
                              std::int64_t resultLimit);
};

}  // namespace velmora
