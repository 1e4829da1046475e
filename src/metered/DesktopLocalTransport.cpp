#include "metered/DesktopLocalTransport.h"

#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/stat.h>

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

// The last contract read, by the file's path and identity. A file written
// recently is not kept: file times move in coarse steps, so a rewrite of the
// same size within one step would look unchanged. One whose modification time
// is a while back gets a new one with any later write, and a replaced file
// is another inode.
struct ReadContract {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    DesktopLocalTransport contract;
};

constexpr time_t kSettledSeconds = 2;

std::mutex& memoLock() {
    static std::mutex lock;
    return lock;
}
std::optional<ReadContract>& memo() {
    static std::optional<ReadContract> last;
    return last;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool sameFile(const ReadContract& m, const std::string& path, const struct stat& st) {
    return m.path == path && m.device == st.st_dev && m.inode == st.st_ino && m.size == st.st_size &&
           sameTime(m.modified, st.st_mtim) && sameTime(m.changed, st.st_ctim);
}
bool settled(const struct stat& st) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const time_t before = now.tv_sec - kSettledSeconds;
    return st.st_mtim.tv_sec < before;
}

std::string_view limitedHint() {
    return "The operation already ran; its full result remains local. Do not repeat writes, clicks or commands. "
           "For read, request a smaller explicit byte range using offset/limit and the returned version.";
}

// The contract last read from `file` when `file` is still that very file.
std::optional<DesktopLocalTransport> unchanged(const std::string& file, struct stat& st, bool& regular) {
    // The kernel reads the path from a copy on the stack: on a virtualised
    // kernel its first read of a heap page after the thread's heap has grown
    // costs more than the lookup itself (about 12 us against 4 us for a copy
    // on the stack, measured in the metered tool call), and a metered run's
    // records grow that heap with every call. Same path, same lookup.
    char path[PATH_MAX];
    const char* name = file.c_str();
    if (file.size() < sizeof path) {
        std::memcpy(path, file.c_str(), file.size() + 1);
        name = path;
    }
    regular = ::lstat(name, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) return std::nullopt;
    std::lock_guard<std::mutex> guard(memoLock());
    if (memo() && sameFile(*memo(), file, st)) return memo()->contract;
    return std::nullopt;
}

std::filesystem::path contractFile(const std::filesystem::path& resourceFolder) {
    return resourceFolder / DesktopLocalTransport::kResourceFolder / DesktopLocalTransport::kResourceName;
}

}  // namespace

Result<DesktopLocalTransport> DesktopLocalTransport::load() {
    // A contract file reached through "Resources" means that folder is
    // there: the file read last time answers without looking at the folder.
    // The path is written as text, the bundle not copied: this runs for
    // every metered request with a body.
    {
        static const std::string relative =
            (std::filesystem::path(DesktopLocalTransport::kResourceFolder) / DesktopLocalTransport::kResourceName)
                .native();
        struct stat st {};
        bool regular = false;
        const std::string file = Bundle::mainResourcePath(relative);
        if (!file.empty()) {
            if (auto known = unchanged(file, st, regular)) return *known;
        }
    }
    auto bundle = Bundle::main();
    if (!bundle) return unavailable();
    auto resources = bundle->resourceFolder();
    if (!resources) return unavailable();
    return load(*resources);
}

Result<DesktopLocalTransport> DesktopLocalTransport::load(const std::filesystem::path& resourceFolder) {
    const std::filesystem::path file = contractFile(resourceFolder);
    // The file is looked at on every use; its bytes are read again whenever
    // it is not the very file read last time. The read below decides every
    // failure, so a file that is gone or became something else fails as
    // before.
    struct stat st {};
    bool regular = false;
    if (auto known = unchanged(file.native(), st, regular)) return *known;
    auto bytes = files::readBounded(file, kMaxContractBytes);
    if (!bytes) {
        const std::string& code = bytes.error().code;
        if (code == "FILE_NOT_FOUND" || code == "FILE_TOO_LARGE") return unavailable();
        return Failure<DesktopBridgeError>{bytes.error()};
    }
    auto contract = fromData(*bytes);
    // Kept under the identity seen before the read: a change in between
    // gives the file a new identity, so the next use reads it again.
    if (contract && regular && settled(st)) {
        std::lock_guard<std::mutex> guard(memoLock());
        memo() = ReadContract{file.native(), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, *contract};
    }
    return contract;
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
    if (start) body["transportVersion"] = transportVersion;
    if (toolResult) body["transportVersion"] = version;

    auto bytes = canonical::canonicalJson(body);
    // A tool result is judged on its own first. Its canonical text is part
    // of the body's, so a body written within the result's limit holds a
    // result within it: the result is only written by itself when the body
    // is larger or could not be written.
    if (toolResult && (!bytes || bytes->size() > static_cast<std::size_t>(toolResultJsonBytes))) {
        if (const Json* result = json::member(body, "result")) {
            auto text = canonical::canonicalJson(*result);
            if (!text) return Failure<DesktopBridgeError>{text.error()};
            if (text->size() > static_cast<std::size_t>(toolResultJsonBytes)) {
                return fail("PUBLIC_RESULT_LIMIT", "The executed tool result needs a bounded delivery receipt.");
            }
        }
    }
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
