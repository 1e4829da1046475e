// The rules of the source extraction (transcript) routes of the account
// service: the requests the page may have sent for a video or note of one of
// the two content platforms, built from the page's input and checked again by
// the request proxy before anything leaves the machine.
//
// Stateless; every function is pure and may be called from any thread. Every
// refusal is the same error value: the page never learns which rule failed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

struct DesktopInspirationTranscriptionError {
    std::string code = "invalid_request";
    std::string message = "Select a supported source and extraction job.";
    bool operator==(const DesktopInspirationTranscriptionError&) const = default;
};

class DesktopInspirationTranscriptionBridge {
public:
    using Outcome = Result<Json, DesktopInspirationTranscriptionError>;

    static constexpr std::string_view basePath = "/api/v1/me/resource-extractions";
    static constexpr std::string_view quotePath = "/api/v1/me/resource-extractions/quote";
    static constexpr std::string_view jobsPath = "/api/v1/me/resource-extractions/jobs";
    static constexpr std::size_t maximumResponseBytes = 2'097'152;
    // Bodies of every content and extraction request, in UTF-8 bytes.
    static constexpr std::size_t maximumBodyBytes = 131'072;
    static constexpr std::size_t maximumSourceUrlUnits = 4'096;
    static constexpr std::size_t maximumQueryItems = 16;
    static constexpr std::size_t maximumQueryValueUnits = 2'048;
    static constexpr std::array<std::string_view, 4> methods = {
        "quoteInspirationTranscript", "createInspirationTranscript", "getInspirationTranscript",
        "pollInspirationTranscript"};

    // The request {"path", "method", "body"?} of a page method and its input
    // object, normalised by `validatedRequest`.
    static Outcome request(std::string_view method, const Json& input);
    // A built request (from here, the content bridge or the page) checked
    // and normalised: {"path", "method"} for GET, with "body" re-written with
    // sorted keys otherwise. A missing "method" is GET.
    static Outcome validatedRequest(const Json& request);
    // Whether the path and method form an extraction route.
    static bool allows(std::string_view path, std::string_view method);
    static bool isExtractionPath(std::string_view path);
    // "douyin", "xiaohongshu", or nothing for any other source URL.
    static std::optional<std::string> sourcePlatform(std::string_view sourceUrl);
    // 8-4-4-4-12 hexadecimal digits, either case.
    static bool validUUID(std::string_view text);

    // The hosts the two platforms publish their videos and notes on, by
    // role, each with the path expression its source URLs must match as a
    // whole (on the percent-encoded path).
    struct SourceHost {
        std::string_view role;
        std::string_view platform;
        std::string_view host;  // lower case
        std::string_view pathPattern;
    };
    static const std::array<SourceHost, 7>& sourceHosts();

    // A JSON value as text with sorted keys (the form every body is sent
    // in); nothing when it cannot be written (text that is not UTF-8).
    static std::optional<std::string> sortedJson(const Json& value);
};

}  // namespace velmora
