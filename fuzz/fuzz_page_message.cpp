// The agent host's script-message entry, fed an arbitrary body from the
// packaged page's main frame, with the main queue driven until the call is
// answered. Every script the host evaluates must be a reply or event call
// whose argument is a JSON object, and a body that is an addressed request
// ({"id": string, "method": string, ...}) must get exactly one reply, with
// its id.
//
// Hermetic: HOME and the XDG folders point into a scratch folder, the keyring
// is in memory, the sidecar supervisor answers from memory (it never starts a
// process) and the shell services only record what they were asked.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Answers every request from memory with what it was asked.
class EchoSupervisor final : public DesktopAgentSidecarSupervisorSeam {
public:
    std::string sessionId() const override { return "11111111-2222-4333-8444-555555555555"; }
    std::int64_t generation() const override { return 1; }
    HostResult<Json> request(const std::string& action, const Json& payload, double, std::optional<std::int64_t>,
                             std::size_t) override {
        return Json{{"action", action}, {"payload", payload}};
    }
    void setOnEvent(std::function<void(Json)>) override {}
    HostResult<void> start() override { return {}; }
    HostResult<void> waitUntilReady(double) override { return {}; }
    void stop() override {}
    HostResult<void> restart() override { return {}; }
    HostResult<std::int64_t> rotateGeneration() override { return std::int64_t{2}; }
    HostResult<Json> reconcileIdleRuns() override { return Json{{"quiescent", true}}; }
    HostResult<std::string> prepareOwnerAuthority(std::int64_t) override { return std::string("unconfigured"); }
};

// Signed in, with a resource session and a validated device.
class SignedInAccount final : public DesktopAccountBridgeSeam {
public:
    bool hasAuthenticatedSession() const override { return true; }
    std::optional<std::string> authenticatedUserId() const override { return "user-1"; }
    std::optional<ResourceSession> authenticatedResourceSession() const override {
        return ResourceSession{1, "user-1"};
    }
    void validatePublicDevice(std::function<void(std::optional<Json>)> completion) override {
        completion(std::nullopt);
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

struct Fixture {
    Fixture() {
        setEnvironment(temp.path());
        const auto page = testing::installPackagedBundle(temp);
        dispatch::markMainThread();

        auto components = applicationHostComponents({secrets, notifications});
        components.supervisor = [](const std::filesystem::path&)
            -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> {
            return std::shared_ptr<DesktopAgentSidecarSupervisorSeam>(std::make_shared<EchoSupervisor>());
        };
        components.accountBridge = [](std::weak_ptr<platform::WebView>, std::weak_ptr<platform::Window>,
                                      std::optional<CloudOrigin>) {
            return std::shared_ptr<DesktopAccountBridgeSeam>(std::make_shared<SignedInAccount>());
        };
        const auto support = temp / "home/.local/share/Velmora";
        host = DesktopAgentHost::create(support, std::move(components)).value();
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
        host->attach(webView, window);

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
        host->setShellServices(std::move(services));
        frame = {true, "file://" + page.string(), "file", "", 0};
    }

    testing::TempDir temp;  // first: removed last
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<GrantingNotifications> notifications = std::make_shared<GrantingNotifications>();
    std::shared_ptr<RecordingWebView> webView = std::make_shared<RecordingWebView>();
    std::shared_ptr<testing::NullWindow> window = std::make_shared<testing::NullWindow>();
    std::shared_ptr<DesktopAgentHost> host;
    platform::FrameInfo frame;
};

Fixture& fixture() {
    // Never destroyed (background work may still hold the host); its scratch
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    std::string body(reinterpret_cast<const char*>(data), size);
    const Expectation expected = expectationOf(body);

    f.webView->scripts.clear();
    platform::ScriptMessage message{std::string(DesktopAgentHost::kMessageHandlerName), body, f.frame};
    f.host->userContentController(message);

    std::size_t replies = 0;
    auto countReplies = [&] {
        replies = 0;
        for (const auto& script : f.webView->scripts) {
            auto [prefix, value] = readScript(script);
            if (prefix != page_delivery::kReplyPrefix) continue;
            ++replies;
            auto ok = json::boolean(value, "ok");
            if (!ok) fault("reply has no boolean \"ok\"", script);
            if (expected.id) {
                if (json::string(value, "id") != *expected.id) fault("reply carries another id", script);
            } else if (expected.parses) {
                fault("a body that is not an addressed request was answered", body);
            } else if (*ok || !json::string(value, "id")) {
                // A body the strict parse refuses is answered only when its
                // arguments could not be read, and then with an error.
                fault("an unreadable body was answered without an error", script);
            }
        }
        return replies;
    };
    if (expected.id) {
        // Background work (sidecar requests, key reveals, dropped files)
        // answers through the main queue.
        if (!dispatch::runMainUntil([&] { return countReplies() > 0; }, 10.0)) fault("no reply", body);
    }
    dispatch::drainMain();
    countReplies();
    if (replies > 1 || (expected.id && replies != 1)) fault("not exactly one reply", body);
    // VELMORA_FUZZ_PRINT=1 shows what a corpus is answered, to see how far
    // the seeds reach.
    static const bool print = std::getenv("VELMORA_FUZZ_PRINT") != nullptr;
    if (print) {
        for (const auto& script : f.webView->scripts) std::fprintf(stderr, "%.300s\n", script.c_str());
    }
    return 0;
}
