// The external agent interface: lets other agents on this computer use the
// application.
//
// When the interface is on, the host holds a private session: a unix-domain
// socket ("native.sock") in a fresh owner-only folder under the temporary
// folder, guarded by a random 64-character token, and a gateway process (the
// bundle's Node.js runtime running "agent-interface/http-gateway.cjs") that
// outside agents talk to. The gateway forwards each operation over the socket
// as one JSON line; the host checks it and hands it to the web interface's
// `AgentOperations` dispatcher in the main web view, and the page's answer goes
// back as one JSON line.
//
// The settings page manages the interface through a channel of its own, the
// script message handler with reply "velmoraAgentAuthorityNative", behind
// the page globals `velmoraAgentAuthority` and `velmoraExternalAgent`:
// status, switching on (after the user agrees in a consent sheet) and off,
// external agent clients, local API keys and the command-line tool link. The
// client and key operations run scripts from the bundle, one Node.js process
// per operation.
//
// Threads
// - Main thread: construction, every public member function, the page
//   dispatch and its completion, the consent sheet, every completion handed
//   in, and all state except what is listed below.
// - The accept loop of a session blocks in accept() on a utility-class global
//   queue; each connection is served, timed out and answered on such queues.
//   A `Session`'s `active` and `clients` are guarded by its `lock`; each
//   connection's reply latch by its own mutex; the two are never held
//   together.
// - Scripts and the gateway's output reader run on global queues and only
//   post results to the main queue. The gateway's exit (watcher thread) posts
//   `stop()` to the main queue, which acts only while that gateway's session
//   is still the current one.
// - `apiVersion` and the limits are written only at construction.
//
// Every wait is bounded: a connection by its socket time-outs and the page
// time-out, a script by its run limit, a gateway's end by SIGKILL after a
// grace period.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ChildProcess.h"
#include "base/InfoPlist.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/Result.h"
#include "base/UserDefaults.h"
#include "platform/Prompt.h"
#include "platform/WebView.h"
#include "platform/Window.h"

namespace velmora {

class DesktopAutomationHost : public std::enable_shared_from_this<DesktopAutomationHost> {
public:
    // --- limits and names
    static constexpr std::size_t kMaximumRequest = 1'048'576;  // bytes, line feed included
    static constexpr std::size_t kMaximumResponse = 524'288;   // bytes of reply JSON
    static constexpr int kMaximumConnections = 8;
    static constexpr int kListenBacklog = 8;
    static constexpr std::size_t kReadChunk = 16'384;
    static constexpr std::size_t kMaximumSocketPath = 103;  // bytes, without the NUL
    static constexpr std::size_t kScriptOutputLimit = 65'536;  // this many bytes or more are refused
    static constexpr std::size_t kMaximumUserIdLength = 200;  // grapheme clusters
    static constexpr std::string_view kPreference = "VelmoraAgentOperationsEnabled";
    static constexpr std::string_view kLanguageDefault = "VelmoraLanguage";
    static constexpr std::string_view kHandlerName = "velmoraAgentAuthorityNative";
    static constexpr std::string_view kOffMarkerBytes = "disabled";
    // The service's web origin when the bundle configures none (a reserved
    // example host).
    static constexpr std::string_view kDefaultCloudOrigin = "https://velmora.example";
    static constexpr std::string_view kDefaultLoopbackPort = "19450";
    static constexpr std::array<std::string_view, 9> kClientIdentifiers = {
        "claude-code", "codex", "cursor", "claude-desktop", "vscode", "windsurf", "gemini", "antigravity", "pi"};

    // How long things may take, in seconds. The page time-out runs on the
    // dispatch clock (tests move it); the others are real time, spent in
    // blocking system calls.
    struct Timing {
        double pageSeconds = 12;    // a page operation, then OUTCOME_UNCONFIRMED
        double socketSeconds = 15;  // each blocking read and write of a connection
        double scriptSeconds = 60;  // one client or key script, its output read included
        double killGraceSeconds = 2;  // SIGTERM to SIGKILL, gateway and scripts alike
        double writeSeconds = 5;    // writing a request or the configuration line to a child
    };

    // Why `enable()`, `restore()` or `prepareLauncher()` failed: a system error
    // (domain "POSIX", the errno value) or one of the interface's own
    // (domain "VelmoraAgentInterface"): 1 the interface is loaded remotely,
    // 2 no random bytes, 3 no API version, 4 its switch could not be stored.
    // Carries no user information.
    struct InterfaceError {
        std::string domain;
        int code = 0;
        bool operator==(const InterfaceError&) const = default;
        // "POSIX 13 (Permission denied)", "VelmoraAgentInterface 3".
        std::string description() const;
    };
    static constexpr std::string_view kPosixDomain = "POSIX";
    static constexpr std::string_view kInterfaceDomain = "VelmoraAgentInterface";
    static constexpr std::string_view kSerializationDomain = "JSON";
    using Outcome = Result<void, InterfaceError>;
    static Failure<InterfaceError> posixError(int code) { return {{std::string(kPosixDomain), code}}; }
    static Failure<InterfaceError> interfaceError(int code) { return {{std::string(kInterfaceDomain), code}}; }

    // What the host needs of the application.
    struct Environment {
        // The main web view (kept weakly) and the window that shows it.
        std::shared_ptr<platform::WebView> webView;
        std::weak_ptr<platform::Window> window;
        // Sheets on the main window; must outlive the host.
        platform::PromptPresenter* prompts = nullptr;
        UserDefaults* defaults = nullptr;  // must outlive the host
        std::vector<std::string> preferredLanguages;
        // The application bundle's folder, its resource folder and Info.plist.
        std::optional<std::filesystem::path> bundleRoot;
        std::optional<std::filesystem::path> resourceFolder;
        InfoPlist info;
        // The application's own environment (getenv when empty).
        std::function<std::optional<std::string>(const std::string& name)> variable;
        // The user's home folder (Bundle.h's homeFolder() when empty).
        std::filesystem::path homeFolder;
        Timing timing;
    };

    // One interface session. Shared by the host, the accept loop and every
    // connection of the session.
    class Session {
    public:
        Session(int listener, std::string token, std::filesystem::path directory);
        const std::string id;  // upper-case UUID
        const int listener;
        const std::string token;  // 64 lower-case hexadecimal digits
        const std::filesystem::path directory;
        std::mutex lock;
        bool active = true;  // guarded by lock
        int clients = 0;     // guarded by lock
        bool isActive();
    };

    // The script message handler with reply of the management channel. Holds
    // its host weakly.
    class AuthorityBridge {
    public:
        void userContentController(const platform::ScriptMessage& message, const platform::ScriptReply& reply);
        std::weak_ptr<DesktopAutomationHost> owner;
    };

    using Reply = std::function<void(Json reply)>;

    // Registers the management channel (handler and page script) with the
    // web view and reads the API version. Never fails.
    static std::shared_ptr<DesktopAutomationHost> make(Environment environment,
                                                       std::filesystem::path applicationSupport);
    ~DesktopAutomationHost();
    DesktopAutomationHost(const DesktopAutomationHost&) = delete;
    DesktopAutomationHost& operator=(const DesktopAutomationHost&) = delete;

    // --- session and gateway
    // Prepares the launcher, then turns the interface on when the switch is on
    // and no "off" marker exists.
    Outcome restore();
    // Turns the interface on: a new session and its gateway. Nothing when a
    // session is active.
    Outcome enable();
    // Ends the session and its gateway, a pending consent sheet with it, and
    // republishes the state. Safe to call at any time, more than once.
    void stop();
    // Compares every byte, whatever differs first.
    static bool constantTimeEqual(std::string_view a, std::string_view b);
    // The reply line of `reply` (without its line feed): compact, keys sorted
    // at every depth; past the response limit the RESPONSE_TOO_LARGE
    // substitute; nothing when it has no JSON form.
    static std::optional<std::string> replyLine(const Json& reply, const std::string& apiVersion);
    // The gateway's loopback port from the environment; nothing when the
    // port text is not a decimal integer from 0 to 65535.
    std::optional<int> loopbackPort() const;

    // --- management channel
    void receive(const platform::ScriptMessage& message, const platform::ScriptReply& reply);
    void manage(const std::string& action, const Json& body, Reply completion);
    void requestEnabled(bool wanted, Reply completion);
    // Stops the interface and stores that it stays off (the switch, and the
    // off marker); an error when neither could be stored, so that the next
    // start would turn it on again.
    Status disable();
    Json publicStatus() const;
    void stateChanged();
    static Json managementError(std::string_view code);
    // The interface's native texts in the chosen language: the user default
    // "VelmoraLanguage", else the first preferred language, else Chinese;
    // English for a language beginning with "en". An unknown key is returned
    // as it is.
    static std::string text(std::string_view key, const UserDefaults* defaults,
                            const std::vector<std::string>& preferredLanguages);
    std::string text(std::string_view key) const;
    static std::string cloudOrigin(const InfoPlist& info);
    std::string cloudOrigin() const { return cloudOrigin(env_.info); }
    bool isBundledPage() const;
    bool enabled() const;
    void setOnStateChanged(std::function<void()> callback) { onStateChanged_ = std::move(callback); }
    // The user script that defines the page globals.
    static const std::string& managementScript();

    // --- clients, local keys, launcher and command-line link
    void clientOperation(const std::string& action, const std::optional<std::string>& id, Reply completion);
    void localKeyOperation(const std::string& subaction, const std::string& userId,
                           const std::optional<std::string>& name, const std::optional<std::string>& id,
                           Reply completion);
    Outcome prepareLauncher();
    Json ensureCliInstalled(bool force);
    // Links with force and shows the result in an alert on the main window.
    void installCliFromMenu();

    // --- places
    const std::filesystem::path& supportFolder() const { return supportURL_; }
    std::filesystem::path launcherPath() const;
    std::optional<std::filesystem::path> cliToolPath() const;
    std::filesystem::path temporaryFolder() const;

    // --- state (main thread; for the application and tests)
    const std::string& apiVersion() const { return apiVersion_; }
    std::shared_ptr<Session> session() const { return session_; }
    long controlEpoch() const { return controlEpoch_; }
    bool consentPending() const { return enablePrompt_.has_value(); }
    bool clientMutationInFlight() const { return clientMutationInFlight_; }
    const Json& clientSnapshot() const { return clientSnapshot_; }
    const std::string& genericMcpJson() const { return genericMcpJson_; }
    std::shared_ptr<ChildProcess> gatewayProcess() const { return gatewayProcess_; }

    struct ConstructionKey {};
    DesktopAutomationHost(ConstructionKey, Environment environment, std::filesystem::path applicationSupport);

private:
    struct Connection;
    // A script run: its place, request and the default answer on failure.
    struct ScriptJob;

    std::optional<std::string> variable(const std::string& name) const;
    bool switchIsOn() const;

    // Socket side (DesktopAutomationHostSocket.cpp).
    static void acceptLoop(std::shared_ptr<Session> session, std::weak_ptr<DesktopAutomationHost> host,
                           std::string apiVersion, Timing timing);
    // Reads what the connection has sent so far without waiting; true once
    // the request's line is whole (or too long to be one).
    static bool readWaiting(const Connection& connection, std::string& buffer);
    // Reads the rest of the request, waiting for it, then handles it.
    static void serve(std::shared_ptr<Connection> connection, std::string buffer);
    static void handle(std::shared_ptr<Connection> connection, std::string buffer);
    static void complete(const std::shared_ptr<Connection>& connection, std::optional<Json> reply);
    void dispatchToPage(const std::shared_ptr<Connection>& connection, Json request);

    // Gateway (DesktopAutomationHostGateway.cpp).
    Outcome startGateway(const std::filesystem::path& nativeSocket, const std::filesystem::path& directory,
                         const std::string& token, const std::shared_ptr<Session>& current);
    void endGateway();

    // Scripts (DesktopAutomationHostClients.cpp).
    void runScript(ScriptJob job, std::function<void(std::optional<Json>)> done);
    Json adoptClientResult(const std::optional<Json>& result);
    Json clientRequest(const std::string& action, const std::optional<std::string>& id) const;

    // Launcher (DesktopAutomationHostLauncher.cpp).
    Outcome writeOwnedFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

    void callPage(const std::string& body, Json arguments, std::function<void(Result<std::string>)> completion);

    Environment env_;
    AuthorityBridge authorityBridge_;
    std::weak_ptr<platform::WebView> webView_;
    std::filesystem::path applicationSupport_;
    std::filesystem::path supportURL_;
    // Resources/web/index.html with links resolved, when there are resources.
    std::optional<std::filesystem::path> bundledIndex_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<ChildProcess> gatewayProcess_;
    files::UniqueFd gatewayInput_;
    std::string apiVersion_;
    std::function<void()> onStateChanged_;
    std::optional<int> enablePrompt_;  // the consent sheet's id while it is shown
    long controlEpoch_ = 0;
    Json clientSnapshot_ = Json::array();
    std::string genericMcpJson_;
    bool clientMutationInFlight_ = false;
};

}  // namespace velmora
