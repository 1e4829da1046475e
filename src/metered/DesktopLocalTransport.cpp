#include "metered/DesktopLocalTransport.h"

#include <array>

#include "base/Bundle.h"
#include "base/CanonicalJson.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"

namespace velmora {

namespace {

constexpr std::string_view kInvalid = "PUBLIC_TRANSPORT_INVALID";
constexpr std::string_view kUnavailableMessage = "Local runtime transport configuration is unavailable.";
// A contract file is a few lines; anything far larger is not one.
constexpr std::size_t kMaxContractBytes = 64 * 1024;

Failure<DesktopBridgeError> unavailable() { return fail(std::string(kInvalid), std::string(kUnavailableMessage)); }

bool within(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

std::string_view limitedHint() {
    return "The operation already ran; its full result remains local. Do not repeat writes, clicks or commands. "
           "For read, request a smaller explicit byte range using offset/limit and the returned version.";
}

}  // namespace

Result<DesktopLocalTransport> DesktopLocalTransport::load() {
    auto bundle = Bundle::main();
    if (!bundle) return unavailable();
    auto resources = bundle->resourceFolder();
    if (!resources) return unavailable();
    return load(*resources);
}

Result<DesktopLocalTransport> DesktopLocalTransport::load(const std::filesystem::path& resourceFolder) {
    auto bytes = files::readBounded(resourceFolder / kResourceFolder / kResourceName, kMaxContractBytes);
    if (!bytes) {
        const std::string& code = bytes.error().code;
        if (code == "FILE_NOT_FOUND" || code == "FILE_TOO_LARGE") return unavailable();
        return Failure<DesktopBridgeError>{bytes.error()};
    }
    return fromData(*bytes);
}

Result<DesktopLocalTransport> DesktopLocalTransport::fromData(std::string_view data) {
    auto parsed = json::parse(data);
    if (!parsed || !parsed->is_object()) return unavailable();
    for (const auto& [key, value] : parsed->items()) {
        if (!json::asInteger(value)) return unavailable();
    }
    const Json& object = *parsed;
    auto field = [&object](std::string_view key) { return json::integer(object, key); };
    auto version = field("version");
    auto prompt = field("promptCodeUnits");
    auto start = field("startBodyBytes");
    auto toolResult = field("toolResultBodyBytes");
    auto toolResultJson = field("toolResultJsonBytes");
    if (version != 1 || !prompt || !within(*prompt, 1, 100'000) || !start || !toolResult || !toolResultJson) {
        return unavailable();
    }
    if (!within(*start, 131'072, 1'048'576) || !within(*toolResult, 131'072, 1'048'576) ||
        *toolResultJson != 262'144) {
        return unavailable();
    }
    DesktopLocalTransport contract;
    contract.version = *version;
    contract.promptCodeUnits = *prompt;
    contract.startBodyBytes = *start;
    contract.toolResultBodyBytes = *toolResult;
    contract.toolResultJsonBytes = *toolResultJson;
    return contract;
}

std::optional<std::int64_t> DesktopLocalTransport::maximumBytes(std::string_view path) const {
    if (path == "/api/v1/me/local-runtime/start") return startBodyBytes;
    if (path == "/api/v1/me/local-runtime/tool-result") return toolResultBodyBytes;
    if (path == "/api/v1/me/local-runtime/context-receipt") return kContextReceiptBodyBytes;
    return std::nullopt;
}

Result<std::string> DesktopLocalTransport::encoded(std::string_view endpoint, Json body) const {
    if (!body.is_object()) {
        return fail(std::string(canonical::kInvalidJsonCode), std::string(canonical::kInvalidJsonMessage));
    }
    const bool start = endpoint == "start";
    const bool toolResult = endpoint == "tool-result";
    const std::int64_t transportVersion = json::integer(body, "transportVersion").value_or(version);

    if (start) {
        std::size_t contextUnits = 0;
        if (transportVersion == 2) {
            contextUnits = unicode::utf16Length(json::string(body, "contextText").value_or(""));
        } else if (transportVersion != 1) {
            return fail(std::string(kInvalid), "Unsupported start transport version.");
        }
        if (auto prompt = json::string(body, "prompt")) {
            if (unicode::utf16Length(*prompt) + contextUnits > static_cast<std::size_t>(promptCodeUnits)) {
                return fail("PUBLIC_PROMPT_LIMIT",
                            "The prepared prompt exceeds the character limit; no model request was sent.");
            }
        }
    }
    if (toolResult) {
        if (const Json* result = json::member(body, "result")) {
            auto text = canonical::canonicalJson(*result);
            if (!text) return Failure<DesktopBridgeError>{text.error()};
            if (text->size() > static_cast<std::size_t>(toolResultJsonBytes)) {
                return fail("PUBLIC_RESULT_LIMIT", "The executed tool result needs a bounded delivery receipt.");
            }
        }
    }
    if (start) body["transportVersion"] = transportVersion;
    if (toolResult) body["transportVersion"] = version;

    auto bytes = canonical::canonicalJson(body);
    if (!bytes) return Failure<DesktopBridgeError>{bytes.error()};
    const std::int64_t limit = start          ? startBodyBytes
                               : toolResult   ? toolResultBodyBytes
                               : endpoint == "context-receipt" ? kContextReceiptBodyBytes
                                                               : kSmallBodyBytes;
    if (bytes->size() > static_cast<std::size_t>(limit)) {
        return fail("PUBLIC_TRANSPORT_LIMIT", "The encoded request exceeds the transport limit.");
    }
    return std::move(*bytes);
}

Json DesktopLocalTransport::limitedResult(const Json& result, const std::string& tool, std::int64_t bytes,
                                          std::int64_t limit, std::int64_t resultLimit) {
    auto text = canonical::canonicalJson(result);
    const std::string serialized = text ? std::move(*text) : std::string();

    static constexpr std::array<std::string_view, 8> kIdentityKeys = {
        "path", "tabId", "backend", "version", "operationId", "requestId", "status", "code"};
    Json identity = Json::object();
    for (std::string_view key : kIdentityKeys) {
        if (auto value = json::string(result, key)) identity[std::string(key)] = unicode::truncateGraphemes(*value, 512);
    }
    return Json{{"isError", true},
                {"code", "TOOL_RESULT_TRANSPORT_LIMIT"},
                {"status", "result_delivery_limited"},
                {"executionOutcome", "completed_or_unknown"},
                {"replayForbidden", true},
                {"resultAvailableLocally", true},
                {"toolName", tool},
                {"identity", std::move(identity)},
                {"resultSHA256", canonical::sha256Hex(serialized)},
                {"requestBytes", bytes},
                {"limitBytes", limit},
                {"resultJsonBytes", static_cast<std::int64_t>(serialized.size())},
                {"resultJsonLimitBytes", resultLimit},
                {"hint", std::string(limitedHint())}};
}

}  // namespace velmora
