// The agent host's script-message entry, fed an arbitrary body from the
// packaged page's main frame, with the main queue driven until the call is
// answered. Every script the host evaluates must be a reply or event call
// whose argument is a JSON object, and a body that is an addressed request
// ({"id": string, "method": string, ...}) must get exactly one reply, with
// its id.
//
// An input whose first byte is 1, 2 or 3 picks another variant (a JSON body
// never starts so); anything else is a body for the private build:
//   1  public build (its device, diagnostics and runtime gates); the next
//      byte picks how the device validation answers, the rest is the body.
//   2  arbitrary frames, against hosts with several configured cloud origins:
//      the host must trust exactly the frames the rule below names, and
//      answer exactly those.
//   3  the sidecar's answer: the next byte picks a page method that asks the
//      sidecar, the rest is the reply line the sidecar sends back.
//
// Hermetic: HOME and the XDG folders point into a scratch folder, the keyring
// is in memory, the sidecar supervisor answers from memory (it never starts a
// process) and the shell services only record what they were asked.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bundle.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "host/DesktopAgentHost.h"
#include "host/PageDeliveryScripts.h"
#include "host/wiring/HostWiring.h"
#include "sidecar/DesktopSidecarIpc.h"
#include "platform/Notifications.h"
#include "platform/SecretStore.h"
#include "platform/WebView.h"
#include "support/NullPlatform.h"
#include "support/PackagedBundle.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_page_message: %s\n%.2000s\n", what, detail.c_str());
    std::abort();
}

class RecordingWebView final : public testing::NullWebView {
public:
    void evaluateScript(const std::string& script, std::function<void(Result<std::string>)>) override {
        scripts.push_back(script);
    }
    std::vector<std::string> scripts;
};

class MemorySecretStore final : public platform::SecretStore {
public:
    platform::SecretRead read(std::string_view service, std::string_view account, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find(key(service, account));
        if (it == items_.end()) return {platform::SecretStatus::NotFound, ""};
        return {platform::SecretStatus::Ok, it->second};
    }
    platform::SecretStatus store(std::string_view service, std::string_view account, std::string_view value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        items_[key(service, account)] = std::string(value);
        return platform::SecretStatus::Ok;
    }
    platform::SecretStatus remove(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.erase(key(service, account)) ? platform::SecretStatus::Ok : platform::SecretStatus::NotFound;
    }

private:
    static std::string key(std::string_view service, std::string_view account) {
        return std::string(service) + '\n' + std::string(account);
    }
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

class GrantingNotifications final : public platform::Notifications {
public:
    void requestAuthorization(std::function<void(bool)> completion) override { completion(true); }
    void add(platform::NotificationRequest, std::function<void(platform::NotificationStatus)> completion) override {
        completion(platform::NotificationStatus::Ok);
    }
    bool isApplicationActive() override { return false; }
};

// The id the scripted sidecar's reply lines answer.
constexpr std::string_view kSidecarRequestId = "r";

// Answers every request from memory: with what it was asked, or, once a reply
// line is set, with that line read the way the supervisor reads the sidecar's.
class EchoSupervisor final : public DesktopAgentSidecarSupervisorSeam {
public:
    void setReplyLine(std::optional<std::string> line) {
        std::lock_guard<std::mutex> lock(mutex_);
        replyLine_ = std::move(line);
    }
    std::string sessionId() const override { return "11111111-2222-4333-8444-555555555555"; }
    std::int64_t generation() const override { return 1; }
    HostResult<Json> request(const std::string& action, const Json& payload, double, std::optional<std::int64_t>,
                             std::size_t) override {
        std::optional<std::string> line;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            line = replyLine_;
        }
        if (!line) return Json{{"action", action}, {"payload", payload}};
        return scripted(*line);
    }
    void setOnEvent(std::function<void(Json)>) override {}
    HostResult<void> start() override { return {}; }
    HostResult<void> waitUntilReady(double) override { return {}; }
    void stop() override {}
    HostResult<void> restart() override { return {}; }
    HostResult<std::int64_t> rotateGeneration() override { return std::int64_t{2}; }
    HostResult<Json> reconcileIdleRuns() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (replyLine_) return scripted(*replyLine_);
        return Json{{"quiescent", true}};
    }
    HostResult<std::string> prepareOwnerAuthority(std::int64_t) override { return std::string("unconfigured"); }

    // What the supervisor makes of a sidecar reply line.
    static HostResult<Json> scripted(const std::string& line) {
        auto reply = DesktopSidecarIpc::decodeReply(line, kSidecarRequestId);
        if (!reply) return Failure<HostError>{HostError(reply.error())};
        if (!reply->ok) return Failure<HostError>{HostError(reply->error)};
        return std::move(reply->result);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> replyLine_;
};

// How the account client answers a public device validation.
enum class DeviceAnswer { valid, validFromBackground, refused, refusedOddly };
std::atomic<DeviceAnswer> deviceAnswer{DeviceAnswer::valid};

// Signed in, with a resource session; the device is validated as
// `deviceAnswer` says.
class SignedInAccount final : public DesktopAccountBridgeSeam {
public:
    bool hasAuthenticatedSession() const override { return true; }
    std::optional<std::string> authenticatedUserId() const override { return "user-1"; }
    std::optional<ResourceSession> authenticatedResourceSession() const override {
        return ResourceSession{1, "user-1"};
    }
    bool isCurrentResourceSession(const ResourceSession& session) const override {
        return session == ResourceSession{1, "user-1"};
    }
    // The account service is not reached from the fuzzer: every request and
    // sign-in is answered at once with the service's own refusal.
    void request(Json, std::function<void(Answer)> completion) override {
        completion(Failure<Json>{Json{{"code", "METHOD_DENIED"}, {"message", "denied"}, {"status", 0}}});
    }
    void signIn(const std::string&, std::function<void(Answer)> completion) override {
        completion(Failure<Json>{Json{{"code", "invalid_configuration"}, {"message", "no"}, {"status", 0}}});
    }
    std::optional<std::string> legalDocumentURL(const std::string&, const std::optional<std::string>&,
                                                const std::string&) const override {
        return std::nullopt;
    }
    void validatePublicDevice(std::function<void(std::optional<Json>)> completion) override {
        switch (deviceAnswer.load()) {
        case DeviceAnswer::valid:
            completion(std::nullopt);
            return;
        case DeviceAnswer::validFromBackground:
            dispatch::global(dispatch::QoS::UserInitiated).async([completion] { completion(std::nullopt); });
            return;
        case DeviceAnswer::refused:
            completion(Json{{"code", "device_revoked"}, {"message", "This device was signed out."}});
            return;
        case DeviceAnswer::refusedOddly:
            completion(Json("revoked"));
            return;
        }
    }
    void notePublicDeviceActivity() override {}
    bool handleOAuthCallback(const std::string&) override { return false; }
    void setOnPublicRevoked(std::function<void()>) override {}
    void setOnSignedOut(std::function<void()>) override {}
};

void setEnvironment(const std::filesystem::path& root) {
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"XDG_STATE_HOME", "home/.local/state"},
        {"XDG_RUNTIME_DIR", "runtime"},
    };
    for (const auto& [variable, folder] : folders) {
        std::filesystem::create_directories(root / folder);
        ::setenv(variable, (root / folder).c_str(), 1);
    }
}

// A configured cloud origin as the bundle writes it, and the host and port a
// frame's origin must have to match it (written out, not parsed).
struct CloudCase {
    const char* configured;
    const char* host;
    int port;
};
constexpr CloudCase kCloudCases[] = {
    {"https://cloud.example:8443", "cloud.example", 8443},
    {"https://Cloud.Example", "cloud.example", 443},
    {"https://cloud.example:443/", "cloud.example", 443},
    {"https://localhost:8443", "localhost", 8443},
    {"https://127.0.0.1", "127.0.0.1", 443},
    {"https://[::1]:9000", "[::1]", 9000},
};

// One host with its own bundle, support folder and web view.
struct Rig {
    std::filesystem::path bundle;  // the .app folder
    std::filesystem::path webFolder;  // its Resources/web, links resolved
    std::shared_ptr<RecordingWebView> webView = std::make_shared<RecordingWebView>();
    std::shared_ptr<EchoSupervisor> supervisor = std::make_shared<EchoSupervisor>();
    std::shared_ptr<DesktopAgentHost> host;
    platform::FrameInfo frame;  // the packaged page's main frame
};

struct Fixture {
    Fixture() {
        setEnvironment(temp.path());
        dispatch::markMainThread();
        makeRig(priv, "", "Velmora.app", "Velmora");
        // A saved connection and its key, so that a reveal reaches the
        // comparison of the page's arguments with the record.
        const auto record = temp.write("home/.local/share/Velmora/desktop-agent/owner-openai-compatible.json",
                                       R"({"providerId":"openai_compatible","modelId":"model-1",)"
                                       R"("baseUrl":"https://api.example.com/v1",)"
                                       R"("credentialRef":"config-11111111-2222-4333-8444-555555555555",)"
                                       R"("credentialStorage":"keychain"})");
        std::filesystem::permissions(record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        secrets->store("app.velmora.provider.openai-compatible", "config-11111111-2222-4333-8444-555555555555",
                       "sk-saved-1234567890");
        makeRig(pub,
                "<key>VelmoraPublicV1</key><true/>"
                "<key>VelmoraCloudOrigin</key><string>https://cloud.example</string>",
                "Public.app", "Public");
        for (std::size_t i = 0; i < std::size(kCloudCases); ++i) {
            const std::string folder = "Cloud" + std::to_string(i) + ".app";
            makeRig(clouds[i],
                    std::string("<key>VelmoraCloudOrigin</key><string>") + kCloudCases[i].configured + "</string>",
                    folder, "Cloud" + std::to_string(i));
            // Pages and links in and around the web folder, for the frame
            // variant's URLs.
            for (const char* file : {"/Resources/web/sub dir/page.html", "/Resources/webby/index.html",
                                     "/Resources/other.html", "/outside/secret.html"}) {
                temp.write(folder + file, "x");
            }
            const auto& root = clouds[i].bundle;
            std::filesystem::create_directory_symlink(root / "Resources/web", root / "link-to-web");
            std::filesystem::create_directory_symlink(root / "outside", root / "Resources/web/escape");
        }
    }

    void makeRig(Rig& rig, std::string_view info, const std::string& folder, const std::string& support) {
        const auto page = testing::installPackagedBundle(temp, info, folder);
        rig.bundle = temp / folder;
        rig.webFolder = std::filesystem::canonical(rig.bundle / "Resources/web");
        auto components = applicationHostComponents({secrets, notifications});
        components.supervisor = [supervisor = rig.supervisor](const std::filesystem::path&)
            -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> {
            return std::shared_ptr<DesktopAgentSidecarSupervisorSeam>(supervisor);
        };
        components.accountBridge = [](DesktopAccountBridgeSeam::Arguments) {
            return std::shared_ptr<DesktopAccountBridgeSeam>(std::make_shared<SignedInAccount>());
        };
        rig.host = DesktopAgentHost::create(temp / "home/.local/share" / support, std::move(components)).value();
        rig.host->attach(rig.webView, window);

        DesktopHostShellServices services;
        services.applyPresentationTheme = [](const std::string&) {};
        services.writeClipboardText = [](const std::string&) { return true; };
        services.loginItemSnapshot = [] { return Json{{"status", "disabled"}}; };
        services.setLaunchAtLogin = [](bool enabled) -> Result<Json> {
            return Json{{"status", enabled ? "enabled" : "disabled"}};
        };
        services.openLoginItemsSettings = [] {};
        services.takeDroppedFiles = [](const std::vector<std::string>& names) {
            std::vector<std::filesystem::path> files;
            for (const auto& name : names) files.emplace_back("/nonexistent/drop/" + name);
            return files;
        };
        services.droppedFileDescriptors = [](const std::vector<std::filesystem::path>& files) {
            Json items = Json::array();
            for (const auto& file : files) items.push_back(Json{{"name", file.filename().string()}});
            return items;
        };
        services.applyDragRegion = [](double, const std::vector<platform::Rect>&, std::optional<double>) {};
        rig.host->setShellServices(std::move(services));
        rig.frame = {true, "file://" + page.string(), "file", "", 0};
    }

    testing::TempDir temp;  // first: removed last
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<GrantingNotifications> notifications = std::make_shared<GrantingNotifications>();
    std::shared_ptr<testing::NullWindow> window = std::make_shared<testing::NullWindow>();
    Rig priv;  // the private build
    Rig pub;   // the public build
    Rig clouds[std::size(kCloudCases)];
};

Fixture& fixture() {
    // Never destroyed (background work may still hold the hosts); its scratch
    // folder is removed at exit.
    static Fixture* f = [] {
        auto* made = new Fixture;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fixture().temp.path(), ec);
        });
        return made;
    }();
    return *f;
}
// The JSON object a delivered script hands to the page, with the prefix it
// calls; a script of any other shape is a fault.
std::pair<std::string_view, Json> readScript(const std::string& script) {
    for (std::string_view prefix : {page_delivery::kReplyPrefix, page_delivery::kEventPrefix}) {
        std::string_view body(script);
        if (!body.starts_with(prefix)) continue;
        body.remove_prefix(prefix.size());
        if (!body.ends_with(");")) fault("script does not end with \");\"", script);
        body.remove_suffix(2);
        auto value = json::parse(body, 100000);
        if (!value) fault("delivered JSON does not parse", script);
        if (!value->is_object()) fault("delivered JSON is not an object", script);
        return {prefix, std::move(*value)};
    }
    fault("script calls neither the reply nor the event function", script);
}

// What the dispatcher must make of a body.
struct Expectation {
    bool parses = false;            // the strict parse reads it
    std::optional<std::string> id;  // an addressed request: answered once, with this id
};

Expectation expectationOf(std::string_view body) {
    Expectation e;
    auto value = json::parse(body);
    if (!value) return e;
    e.parses = true;
    if (!value->is_object() || !json::string(*value, "method")) return e;
    e.id = json::string(*value, "id");
    return e;
}

// Hands `body` to the rig's host from `frame`, drives the main queue until it
// is answered when `answerDue` (else until it is idle) and returns the
// replies delivered. Every delivered script must have a valid shape.
std::vector<Json> send(Rig& rig, const platform::FrameInfo& frame, const std::string& body, bool answerDue) {
    // Whatever reads the main bundle while answering reads this host's.
    static const Rig* installed = nullptr;
    if (installed != &rig) {
        Bundle::overrideMain(Bundle::at(rig.bundle).value());
        installed = &rig;
    }
    rig.webView->scripts.clear();
    platform::ScriptMessage message{std::string(DesktopAgentHost::kMessageHandlerName), body, frame};
    rig.host->userContentController(message);

    std::vector<Json> replies;
    auto collect = [&] {
        replies.clear();
        for (const auto& script : rig.webView->scripts) {
            auto [prefix, value] = readScript(script);
            if (prefix != page_delivery::kReplyPrefix) continue;
            if (!json::boolean(value, "ok")) fault("reply has no boolean \"ok\"", script);
            replies.push_back(std::move(value));
        }
        return replies.size();
    };
    // Background work (sidecar requests, key reveals, dropped files, device
    // validation) answers through the main queue.
    if (answerDue && !dispatch::runMainUntil([&] { return collect() > 0; }, 10.0)) fault("no reply", body);
    dispatch::drainMain();
    collect();
    // VELMORA_FUZZ_PRINT=1 shows what a corpus is answered, to see how far
    // the seeds reach.
    static const bool print = std::getenv("VELMORA_FUZZ_PRINT") != nullptr;
    if (print) {
        for (const auto& script : rig.webView->scripts) std::fprintf(stderr, "%.300s\n", script.c_str());
    }
    return replies;
}

// An arbitrary body: an addressed request is answered once with its id,
// anything else not at all, except a request whose arguments could not be
// read, which gets an error.
void checkBody(Rig& rig, const std::string& body) {
    const Expectation expected = expectationOf(body);
    const auto replies = send(rig, rig.frame, body, expected.id.has_value());
    if (replies.size() > 1 || (expected.id && replies.size() != 1)) fault("not exactly one reply", body);
    for (const Json& reply : replies) {
        if (expected.id) {
            if (json::string(reply, "id") != *expected.id) fault("reply carries another id", reply.dump());
        } else if (expected.parses) {
            fault("a body that is not an addressed request was answered", body);
        } else if (*json::boolean(reply, "ok") || !json::string(reply, "id")) {
            fault("an unreadable body was answered without an error", reply.dump());
        }
    }
}

// --- Frames -------------------------------------------------------------------

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The file a file URL names inside `web` (links resolved), read the way a
// browser loads it: scheme "file:", an empty or "localhost" authority, an
// absolute path without control characters and with valid, non-NUL percent
// escapes, its dot segments removed before the file is opened.
bool namesFileInside(std::string_view url, const std::filesystem::path& web) {
    if (url.size() < 5 || !equalsIgnoringAsciiCase(url.substr(0, 5), "file:")) return false;
    std::string_view rest = url.substr(5);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (!equalsIgnoringAsciiCase(rest.substr(0, slash), "") &&
            !equalsIgnoringAsciiCase(rest.substr(0, slash), "localhost")) {
            return false;
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (!rest.starts_with("/")) return false;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const unsigned char c = rest[i];
        if (c < 0x20 || c == 0x7f) return false;
        if (c != '%') {
            path.push_back(static_cast<char>(c));
            continue;
        }
        if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            return false;
        }
        const char byte = static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
        if (byte == '\0') return false;
        path.push_back(byte);
        i += 2;
    }
    // The longest part that exists, with its links resolved, then the rest.
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    std::filesystem::path existing = "/";
    auto part = std::next(normal.begin());
    for (; part != normal.end(); ++part) {
        std::error_code ec;
        if (!std::filesystem::exists(existing / *part, ec)) break;
        existing /= *part;
    }
    std::filesystem::path resolved = std::filesystem::canonical(existing);
    for (; part != normal.end(); ++part) resolved /= *part;
    return resolved.string().starts_with(web.string() + "/");
}

// Whether a host with the cloud origin `cloud` and web folder `web` may take a
// message from `frame`: only a main frame, whose document is a file inside the
// web folder, or whose origin is exactly https on the cloud origin's host and
// port (443 when none is written) and not the local machine.
bool shouldTrust(const platform::FrameInfo& frame, const CloudCase& cloud, const std::filesystem::path& web) {
    if (!frame.isMainFrame) return false;
    const std::string& protocol = frame.originProtocol;
    const bool fileDocument = equalsIgnoringAsciiCase(protocol, "file") ||
                              ((protocol.empty() || equalsIgnoringAsciiCase(protocol, "null")) &&
                               frame.requestUrl.size() >= 5 &&
                               equalsIgnoringAsciiCase(std::string_view(frame.requestUrl).substr(0, 5), "file:"));
    if (fileDocument) return namesFileInside(frame.requestUrl, web);
    if (!equalsIgnoringAsciiCase(protocol, "https")) return false;
    if (!equalsIgnoringAsciiCase(frame.originHost, cloud.host)) return false;
    if (equalsIgnoringAsciiCase(frame.originHost, "localhost") || frame.originHost == "127.0.0.1") return false;
    return (frame.originPort == 0 ? 443 : frame.originPort) == cloud.port;
}

template <std::size_t N>
std::string pick(FuzzedDataProvider& in, const std::string (&choices)[N]) {
    // One more than the choices: a string of the input's own.
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, N);
    return at < N ? choices[at] : in.ConsumeRandomLengthString(64);
}

void checkFrame(FuzzedDataProvider& in) {
    Fixture& f = fixture();
    const std::size_t which = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCloudCases) - 1);
    Rig& rig = f.clouds[which];
    const CloudCase& cloud = kCloudCases[which];
    const std::string root = rig.bundle.string();

    platform::FrameInfo frame;
    frame.isMainFrame = in.ConsumeBool();
    const std::string protocols[] = {"file", "FILE", "null", "", "https", "HTTPS", "http", "about"};
    frame.originProtocol = pick(in, protocols);
    const std::string hosts[] = {cloud.host, "CLOUD.example", "cloud.example", "localhost", "LocalHost",
                                 "127.0.0.1", "[::1]", "cloud.example.evil", "cloud.example."};
    frame.originHost = pick(in, hosts);
    const int ports[] = {0, 443, 8443, 9000, -1, 65536};
    const std::size_t port = in.ConsumeIntegralInRange<std::size_t>(0, std::size(ports));
    frame.originPort = port < std::size(ports) ? ports[port] : in.ConsumeIntegral<int>();
    const std::string prefixes[] = {"file://" + root,         "file://localhost" + root, "FILE://" + root,
                                    "file:" + root,           "file://evil.example" + root,
                                    "https://cloud.example",  ""};
    const std::string methods[] = {"setWindowChrome", "runtimeStatus", "writeClipboardText", "getLaunchAtLogin",
                                   "revealUserApiKey", "startRun"};
    const std::string method = pick(in, methods);
    frame.requestUrl = pick(in, prefixes) + in.ConsumeRemainingBytesAsString();

    const bool expected = shouldTrust(frame, cloud, rig.webFolder);
    const platform::ScriptMessage probe{std::string(DesktopAgentHost::kMessageHandlerName), "{}", frame};
    const std::string described = "main=" + std::to_string(frame.isMainFrame) + " url=" + frame.requestUrl +
                                  " origin=" + frame.originProtocol + "://" + frame.originHost + ":" +
                                  std::to_string(frame.originPort) + " configured=" + cloud.configured;
    if (rig.host->isTrustedScriptMessage(probe) != expected) {
        fault(expected ? "a frame that may call was not trusted" : "a frame was trusted that must not be", described);
    }
    // Through the whole entry: answered exactly when trusted.
    Json request{{"id", "frame"}, {"method", method}, {"args", Json::array({Json::object()})}};
    // A method name of the input's own that is not UTF-8 is written replaced.
    const auto replies = send(rig, frame, request.dump(-1, ' ', false, Json::error_handler_t::replace), expected);
    if (replies.size() != (expected ? 1u : 0u)) fault("a frame's call was answered against its trust", described);
}

// --- Sidecar answers ------------------------------------------------------------

void checkSidecarAnswer(FuzzedDataProvider& in) {
    Rig& rig = fixture().priv;
    const std::string methods[] = {"capabilities",       "runtimeDescriptor",       "getPiAuthority",
                                   "getPiModels",        "discoverUserModels",      "copyRedactedDiagnostics",
                                   "reconcileIdleRuns",  "runtimeStatus"};
    const std::string method = methods[in.ConsumeIntegralInRange<std::size_t>(0, std::size(methods) - 1)];
    const std::string line = in.ConsumeRemainingBytesAsString();
    const HostResult<Json> sidecar = EchoSupervisor::scripted(line);

    rig.supervisor->setReplyLine(line);
    const auto replies = send(rig, rig.frame, Json{{"id", "s"}, {"method", method}}.dump(), true);
    rig.supervisor->setReplyLine(std::nullopt);
    if (replies.size() != 1) fault("not exactly one reply to a sidecar answer", line);
    const Json& reply = replies.front();
    const std::string shown = method + " <- " + line + "\n" + reply.dump();
    if (json::string(reply, "id") != std::string("s")) fault("reply carries another id", shown);
    const bool ok = *json::boolean(reply, "ok");
    if (method == "runtimeStatus" || method == "copyRedactedDiagnostics") {
        if (!ok || !json::object(reply, "result")) fault("status answer failed", shown);
        if (method == "copyRedactedDiagnostics") {
            auto text = json::string(*json::object(reply, "result"), "text");
            auto status = text ? json::parse(*text, 100000) : std::nullopt;
            if (!status || !status->is_object()) fault("diagnostics text is not a JSON object", shown);
            if (status->contains("descriptor") != sidecar.ok()) fault("descriptor kept against the answer", shown);
        }
        return;
    }
    if (ok != sidecar.ok()) fault("the reply's outcome differs from the sidecar's", shown);
    if (!ok) {
        const Json* error = json::object(reply, "error");
        if (!error || json::string(*error, "code") != sidecar.error().code ||
            json::string(*error, "message") != sidecar.error().message) {
            fault("the sidecar's error did not reach the page as it was", shown);
        }
        return;
    }
    const Json* result = json::member(reply, "result");
    if (!result) fault("an answer without a result", shown);
    if (method == "capabilities") {
        // Capabilities are an object; anything else becomes an empty one.
        if (*result != (sidecar->is_object() ? *sidecar : Json::object())) fault("capabilities changed", shown);
    } else if (*result != *sidecar) {
        fault("the sidecar's value did not reach the page as it was", shown);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    const std::uint8_t variant = size > 0 ? data[0] : 0;
    if (variant < 1 || variant > 3) {
        checkBody(f.priv, std::string(reinterpret_cast<const char*>(data), size));
        return 0;
    }
    FuzzedDataProvider in(data + 1, size - 1);
    switch (variant) {
    case 1: {
        const auto answers = {DeviceAnswer::valid, DeviceAnswer::validFromBackground, DeviceAnswer::refused,
                              DeviceAnswer::refusedOddly};
        deviceAnswer = answers.begin()[in.ConsumeIntegralInRange<std::size_t>(0, answers.size() - 1)];
        checkBody(f.pub, in.ConsumeRemainingBytesAsString());
        deviceAnswer = DeviceAnswer::valid;
        break;
    }
    case 2:
        checkFrame(in);
        break;
    case 3:
        checkSidecarAnswer(in);
        break;
    }
    return 0;
}
