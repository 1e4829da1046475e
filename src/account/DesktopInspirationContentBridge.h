// The rules of the content job routes of the account service: quotes and
// jobs that turn a video or note of a content platform into page images, and
// the fetches of those images and of a job's cover. Requests are built from
// the page's input and checked again by the request proxy; their bodies
// follow the source extraction rules (DesktopInspirationTranscriptionBridge),
// whose single error value every refusal here also is.
//
// Stateless; every function is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "account/DesktopInspirationTranscriptionBridge.h"
#include "base/Json.h"

namespace velmora {

class DesktopInspirationContentBridge {
public:
    using Outcome = DesktopInspirationTranscriptionBridge::Outcome;

    static constexpr std::string_view basePath = "/api/v1/me/resource-content";
    static constexpr std::string_view jobsPath = "/api/v1/me/resource-content/jobs";
    static constexpr std::string_view quotePath = "/api/v1/me/resource-content/quote";
    static constexpr std::size_t imageResponseBytes = 12'582'912;
    static constexpr std::size_t defaultResponseBytes = 2'097'152;
    static constexpr std::array<std::string_view, 6> methods = {
        "quoteInspirationContent",      "createInspirationContent",         "getInspirationContent",
        "reconcileInspirationContent", "recognizeInspirationContentImage", "getInspirationContentPreview"};

    // The request {"path", "method", "body"?} of a page method and its input.
    static Outcome request(std::string_view method, const Json& input);
    // A built request checked; returned exactly as given.
    static Outcome validatedRequest(const Json& request);
    static bool allows(std::string_view path, std::string_view method);
    static bool isContentPath(std::string_view path);
    // 12 MiB for page images and covers, 2 MiB for everything else.
    static std::size_t maximumResponseBytes(std::string_view path);
};

}  // namespace velmora
