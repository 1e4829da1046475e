// The account service routes the account client may reach, and the route
// facts its request proxy acts on.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Json.h"

namespace velmora {

// What the content, transcription and rankings bridges tell the proxy about
// their routes. An empty member answers "no" (or nothing).
struct DesktopAccountContentRoutes {
    // Their allow-list rows (public builds).
    std::function<bool(const std::string& path, const std::string& method)> contentAllows;
    std::function<bool(const std::string& path, const std::string& method)> extractionAllows;
    std::function<bool(const std::string& path, const std::string& method)> rankingsAllows;
    // Content routes: which paths, the input as the content bridge accepts
    // it (none: refused), and the reply limit of a path.
    std::function<bool(const std::string& path)> isContentPath;
    std::function<std::optional<Json>(const Json& input)> validatedContentRequest;
    std::function<std::size_t(const std::string& path)> contentResponseLimit;
    // Extraction routes, likewise.
    std::function<bool(const std::string& path)> isExtractionPath;
    std::function<std::optional<Json>(const Json& input)> validatedExtractionRequest;
};

namespace account_routes {

// The signed-in account's own routes.
inline constexpr std::string_view kAccountPrefix = "/api/v1/me/";
inline constexpr std::string_view kMeteredPrefix = "/api/v1/me/local-runtime/";
inline constexpr std::string_view kSessionPath = "/api/v1/session";
inline constexpr std::string_view kLogoutPath = "/api/v1/auth/logout";
inline constexpr std::string_view kPasswordResetCompletePath = "/api/v1/auth/password/reset/complete";
inline constexpr std::string_view kDeviceRegisterPath = "/api/v1/me/devices/register";
inline constexpr std::string_view kDeviceCurrentPath = "/api/v1/me/devices/current";
inline constexpr std::string_view kFeedbackPath = "/api/v1/me/feedback";
inline constexpr std::string_view kImageAssetsPath = "/api/v1/image-studio/assets";
inline constexpr std::string_view kOAuthExchangePath = "/api/v1/auth/oauth/desktop-exchange";
inline constexpr std::string_view kLegalConfigPath = "/api/v1/auth/legal/config";

// The product routes of public builds: path -> the one method allowed.
const std::map<std::string, std::string, std::less<>>& productRoutes();

// Whether the pair may be sent: the seven groups of the allow-list, tried in
// order. Paths (with their query) and methods are compared exactly.
bool allowed(const std::string& path, const std::string& method, bool publicBuild,
             const DesktopAccountContentRoutes& contentRoutes);

// The paths whose replies may establish the account session: the session
// check and every sign-in.
std::span<const std::string_view> signInPaths();
bool isSignInPath(std::string_view path);

// The routes of the content, source extraction and rankings bridges
// (DesktopInspirationContentBridge, DesktopInspirationTranscriptionBridge,
// DesktopFerrowBridge), as the proxy asks about them.
DesktopAccountContentRoutes contentBridgeRoutes();

}  // namespace account_routes
}  // namespace velmora
