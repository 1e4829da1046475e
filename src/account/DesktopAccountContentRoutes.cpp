/*
 * Fills the table of functions through which the allow-list and the proxy reach the content,
 * transcription and rankings bridges, so that those callers need not know a bridge class. Each
 * member forwards to a static function and the lambdas capture nothing, so the returned table
 * refers to nothing local and may be copied or kept.
 */
#include "account/DesktopAccountRoutes.h"
#include "account/DesktopFerrowBridge.h"
#include "account/DesktopInspirationContentBridge.h"
#include "account/DesktopInspirationTranscriptionBridge.h"

namespace velmora::account_routes {

DesktopAccountContentRoutes contentBridgeRoutes() {
    using Content = DesktopInspirationContentBridge;
    using Extraction = DesktopInspirationTranscriptionBridge;
    DesktopAccountContentRoutes routes;
    routes.contentAllows = [](const std::string& path, const std::string& method) {
        return Content::allows(path, method);
    };
    routes.extractionAllows = [](const std::string& path, const std::string& method) {
        return Extraction::allows(path, method);
    };
    routes.rankingsAllows = [](const std::string& path, const std::string& method) {
        return DesktopFerrowBridge::allows(path, method);
    };
    routes.isContentPath = [](const std::string& path) { return Content::isContentPath(path); };
    routes.validatedContentRequest = [](const Json& input) -> std::optional<Json> {
        auto checked = Content::validatedRequest(input);
        // A refusal becomes nullopt, so the caller learns only that the input was refused; an
        // accepted value is moved out of the local result.
        if (!checked) return std::nullopt;
        return std::move(*checked);
    };
    routes.contentResponseLimit = [](const std::string& path) { return Content::maximumResponseBytes(path); };
    routes.isExtractionPath = [](const std::string& path) { return Extraction::isExtractionPath(path); };
    routes.validatedExtractionRequest = [](const Json& input) -> std::optional<Json> {
        auto checked = Extraction::validatedRequest(input);
        if (!checked) return std::nullopt;
        return std::move(*checked);
    };
    return routes;
}

}  // namespace velmora::account_routes
