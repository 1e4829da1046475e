// The cloud bridge in the real application under Xvfb, against the stand-in
// account service acting as the desktop cloud: the web session cookie comes
// out of WebKit's own cookie store, its "changed" signal restarts a bridge
// the service turned away, the capability notice is evaluated in the real
// web view, and the page's spaces action and a remote tool call go through.
//
// The device proof is provisioned in the test keyring (as outside
// provisioning would) under an origin with a port of its own, so no other
// test's application finds it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>

#include "SignedInApp.h"
#include "base/CanonicalJson.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "platform/linux/LibsecretSecretStore.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;
using Reply = testing::StandInAccountService::Reply;
using Request = testing::StandInAccountService::Request;

constexpr char kProofService[] = "app.velmora.desktop.device-proof";
constexpr char kDeviceIdService[] = "app.velmora.desktop.device-id";
const std::string kE2EProof = "Pp0_-" + std::string(38, 'q');
const std::string kE2EToken = "Tk1_-" + std::string(38, 't');
constexpr char kE2EConnection[] = "3c0c8c7e-6a1d-4f0e-8b8a-5d2f1e4c9a70";
constexpr char kForeignRoot[] = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

Reply jsonAnswer(int status, const Json& body) { return Reply(status, body.dump()); }

// A remote "read" of "notes.txt" the service hands out, dispatched to the
// connection of `generation` for the workspace `rootId`, no approval needed.
Json dispatchedRead(const std::string& toolCallId, const std::string& rootId, std::int64_t generation) {
    const Json input{{"path", "notes.txt"}};
    return Json{{"toolCallId", toolCallId},
                {"conversationId", uuid::make()},
                {"runId", uuid::make()},
                {"toolName", "read"},
                {"input", input},
                {"inputDigest", *canonical::canonicalInputDigest(input)},
                {"workspaceRootId", rootId},
                {"connectionGeneration", generation},
                {"status", "dispatched"},
                {"approvalRequired", false},
                {"deadline", "2099-01-01T00:00:00Z"}};
}

class CloudEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus for the keyring";
        originPort = 9443;
        ASSERT_EQ(secrets_.store(kProofService, cloudOrigin(), kE2EProof), platform::SecretStatus::Ok);
        provisioned_ = true;
        script();
    }
    void TearDown() override {
        SignedInAppTest::TearDown();
        if (provisioned_) {
            secrets_.remove(kProofService, cloudOrigin());
            secrets_.remove(kDeviceIdService, cloudOrigin());
        }
    }

    // The desktop routes: registration only with the web session (without it
    // the service says "access_denied", which halts the bridge until
    // something restarts it); one remote read offered on the first poll.
    void script() {
        const std::string base = std::string("/api/v1/desktop/connections/") + kE2EConnection;
        account.answer("POST", "/api/v1/desktop/connections", [this](const Request& request) {
            if (!account.signedIn(request)) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    ++denied_;
                }
                changed_.notify_all();
                return jsonAnswer(403, Json{{"ok", false},
                                            {"error", {{"code", "access_denied"}, {"message", "Sign in first."}}}});
            }
            {
                std::lock_guard<std::mutex> guard(mutex_);
                const Json body = json::parse(request.body).value_or(Json::object());
                generation_ = body.value("connectionGeneration", std::int64_t{0});
            }
            return jsonAnswer(200, Json{{"ok", true},
                                        {"connection", {{"id", kE2EConnection}}},
                                        {"connectionToken", kE2EToken}});
        });
        account.answer("POST", base + "/heartbeat", [](const Request&) { return jsonAnswer(200, Json{{"ok", true}}); });
        account.answer("DELETE", base, [](const Request&) { return jsonAnswer(200, Json{{"ok", true}}); });
        account.answer("GET", base + "/tool-calls", [this](const Request&) {
            Json calls = Json::array();
            std::lock_guard<std::mutex> guard(mutex_);
            if (!offered_) {
                offered_ = true;
                calls.push_back(dispatchedRead("remote-read-1", kForeignRoot, generation_));
            }
            return jsonAnswer(200, Json{{"ok", true}, {"toolCalls", calls}, {"aborts", Json::array()}, {"nextSequence", 1}});
        });
        account.answer("POST", "/api/v1/desktop/spaces/actions", [](const Request& request) {
            return jsonAnswer(200, Json{{"ok", true},
                                        {"body", json::parse(request.body).value_or(Json())},
                                        {"authorization", request.header("authorization").value_or("")},
                                        {"proof", request.header("x-velmora-desktop-device-proof").value_or("")},
                                        {"key", request.header("idempotency-key").value_or("")}});
        });
        // Sign-in waits until the bridge has been turned away once (at most
        // 20 s), so the session cookie always arrives in a running bridge.
        account.answer("POST", "/api/v1/auth/password/login", [this](const Request& request) {
            {
                std::unique_lock<std::mutex> guard(mutex_);
                changed_.wait_for(guard, 20s, [&] { return denied_ > 0; });
            }
            const Json credentials = json::parse(request.body).value_or(Json::object());
            if (credentials.value("email", "") != account.account().email ||
                credentials.value("password", "") != account.account().password) {
                return jsonAnswer(401, Json{{"error", {{"code", "invalid_credentials"}}}});
            }
            Reply reply = jsonAnswer(200, Json{{"authenticated", true}, {"user", account.user()}});
            reply.headers.push_back({"Set-Cookie", account.newSessionCookie()});
            return reply;
        });
    }

    int deniedCount() {
        std::lock_guard<std::mutex> guard(mutex_);
        return denied_;
    }

    platform::LibsecretSecretStore secrets_;
    bool provisioned_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    int denied_ = 0;
    bool offered_ = false;
    std::int64_t generation_ = 0;  // of the last accepted registration
};

TEST_F(CloudEndToEnd, TheWebSessionConnectsTheBridgeAndThePageSeesIt) {
    start({{"index.html", page(signInScript() + kAttempt + kWaitFor + R"JS(
const events = [];
window.addEventListener('velmora:desktop-agent-event', (event) => events.push(event.detail));
const waitEvent = (wanted) => waitFor(events, wanted);
run(async () => {
  const out = {};
  out.signIn = await signIn();
  out.connected = await waitEvent((e) => e.kind === 'desktop_cloud_connected');
  out.notice = await waitEvent((e) => e.kind === 'capabilities_changed' && e.capabilities &&
                                      e.capabilities.cloudConnected === true);
  out.capabilities = await attempt(() => api.capabilities());
  out.action = await attempt(() => api.spaceSyncAction({ type: 'space.sync', spaceId: 'space-1',
                                                         origin: 'https://elsewhere.test', idempotencyKey: 'sync-1',
                                                         connectionId: 'forged' }));
  out.badKey = await attempt(() => api.spaceSyncAction({ idempotencyKey: 'a\nb' }));
  out.refused = await waitEvent((e) => e.kind === 'tool_failed');
  out.kinds = events.map((e) => e.kind);
  await report(out);
});
)JS")}},
          accountBundleFiles());
    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump() << "\n" << app_->log();

    // Turned away without the session, then registered with WebKit's cookie
    // after its store changed: the same device id both times, kept in the
    // keyring for this origin.
    EXPECT_GE(deniedCount(), 1);
    const auto registrations = account.requestsTo("/api/v1/desktop/connections");
    ASSERT_GE(registrations.size(), 2u) << app_->log();
    EXPECT_FALSE(account.signedIn(registrations.front()));
    const auto& accepted = registrations.back();
    EXPECT_TRUE(account.signedIn(accepted)) << accepted.header("cookie").value_or("(no cookie)");
    EXPECT_EQ(accepted.header("x-velmora-desktop-device-proof"), kE2EProof);
    EXPECT_FALSE(accepted.header("authorization"));
    const Json body = json::parse(accepted.body).value_or(Json());
    const auto stored = secrets_.read(kDeviceIdService, cloudOrigin(), false);
    ASSERT_EQ(stored.status, platform::SecretStatus::Ok);
    EXPECT_EQ(body["deviceId"], stored.value) << body.dump();
    EXPECT_EQ(json::parse(registrations.front().body).value_or(Json())["deviceId"], stored.value);
    EXPECT_EQ(body["tools"], Json::array());
    EXPECT_EQ(body["workspaceRootId"], nullptr);
    EXPECT_TRUE(body["connectionGeneration"].is_number_integer()) << body.dump();

    // The page heard the connection as an event and as the notice evaluated
    // in its web view, and its capabilities carry the connection.
    EXPECT_EQ(report["connected"]["connectionId"], kE2EConnection) << report.dump();
    EXPECT_EQ(report["notice"]["capabilities"]["connectionId"], kE2EConnection) << report.dump();
    EXPECT_FALSE(report["notice"]["capabilities"].contains("sessionId"));
    EXPECT_EQ(report["capabilities"]["ok"]["cloudConnected"], true) << report.dump();
    EXPECT_EQ(report["capabilities"]["ok"]["connectionId"], kE2EConnection) << report.dump();

    // The spaces action: the connection forced, "origin" dropped, the key also
    // a header; a key that would split the header is refused before sending.
    const Json& action = report["action"]["ok"];
    ASSERT_TRUE(action.is_object()) << report.dump();
    EXPECT_EQ(action["authorization"], "DesktopConnection " + kE2EToken);
    EXPECT_EQ(action["proof"], kE2EProof);
    EXPECT_EQ(action["key"], "sync-1");
    EXPECT_EQ(action["body"]["connectionId"], kE2EConnection);
    EXPECT_EQ(action["body"]["connectionGeneration"], body["connectionGeneration"]);
    EXPECT_EQ(action["body"]["spaceId"], "space-1");
    EXPECT_FALSE(action["body"].contains("origin"));
    EXPECT_EQ(report["badKey"]["code"], "DESKTOP_AGENT_FAILED") << report.dump();
    EXPECT_EQ(account.requestsTo("/api/v1/desktop/spaces/actions").size(), 1u);

    // A remote read for a workspace this computer has not chosen is refused:
    // the page hears it, nothing is claimed or posted as a result.
    EXPECT_EQ(report["refused"]["code"], "DESKTOP_TOOL_CALL_INVALID") << report.dump();
    for (const auto& request : account.requests()) {
        EXPECT_EQ(request.path.find("/api/v1/desktop/tool-calls/"), std::string::npos) << request.path;
    }

    // Every poll and heartbeat carried the connection token.
    const std::string base = std::string("/api/v1/desktop/connections/") + kE2EConnection;
    const auto heartbeats = account.requestsTo(base + "/heartbeat");
    ASSERT_FALSE(heartbeats.empty());
    EXPECT_EQ(heartbeats[0].header("authorization"), "DesktopConnection " + kE2EToken);
    quitApp();
}

// A remote read whose result (300 KiB) is over the body limit reaches the
// service at once in its limited form. The workspace it reads is chosen in
// GTK's folder panel, answered through the X server as a user would; the
// page hands its id to the service through a spaces action, and the next
// poll offers the read for it.
TEST_F(CloudEndToEnd, AnOversizedRemoteResultReachesTheServiceAtOnceInItsLimitedForm) {
    const std::filesystem::path folder = temp_ / "workspace";
    std::filesystem::create_directories(folder);
    const Json result{{"path", "notes.txt"}, {"content", std::string(300 * 1024, 'n')}};
    const std::filesystem::path sidecarHome = home() / "data" / "Velmora";
    std::filesystem::create_directories(sidecarHome);
    std::ofstream(sidecarHome / "sidecar-scenario.json") << Json{{"toolResults", {{"read", result}}}}.dump();

    // The service's side, shared with its handlers (which outlive a test
    // body that ends early).
    struct Offer {
        std::string rootId;
        bool offered = false;
    };
    auto offer = std::make_shared<Offer>();
    account.answer("POST", "/api/v1/desktop/spaces/actions", [this, offer](const Request& request) {
        const Json body = json::parse(request.body).value_or(Json::object());
        std::lock_guard<std::mutex> guard(mutex_);
        offer->rootId = body.value("rootId", "");
        return jsonAnswer(200, Json{{"ok", true}});
    });
    account.answer("POST", "/api/v1/desktop/tool-calls/remote-big-1/results",
                   [](const Request&) { return jsonAnswer(200, Json{{"ok", true}}); });
    account.answer("GET", std::string("/api/v1/desktop/connections/") + kE2EConnection + "/tool-calls",
                   [this, offer](const Request&) {
                       Json calls = Json::array();
                       std::lock_guard<std::mutex> guard(mutex_);
                       if (!offer->rootId.empty() && !offer->offered) {
                           offer->offered = true;
                           calls.push_back(dispatchedRead("remote-big-1", offer->rootId, generation_));
                       }
                       return jsonAnswer(200, Json{{"ok", true}, {"toolCalls", calls}, {"aborts", Json::array()}});
                   });

    start({{"index.html", page(signInScript() + kAttempt + kWaitFor + R"JS(
const events = [];
window.addEventListener('velmora:desktop-agent-event', (event) => events.push(event.detail));
run(async () => {
  const out = {};
  out.signIn = await signIn();
  out.connected = await waitFor(events, (e) => e.kind === 'desktop_cloud_connected');
  out.chosen = await attempt(() => api.chooseWorkspace({ conversationId: 'conversation-1' }));
  const rootId = out.chosen.ok && out.chosen.ok.rootId;
  out.told = await attempt(() => api.spaceSyncAction({ type: 'workspace.ready', rootId }));
  out.answered = await waitFor(events, (e) => e.toolCallId === 'remote-big-1' &&
                                            (e.kind === 'tool_failed' || e.kind === 'tool_finished'));
  out.kinds = events.map((e) => e.kind);
  await report(out);
});
)JS")}},
          accountBundleFiles());

    // The folder panel, modal for the main window: its location typed in,
    // then the folder selected (Return again once the panel shows it).
    const std::string main = awaitVisibleWindow("Velmora");
    ASSERT_FALSE(main.empty()) << app_->log();
    const std::string panel = awaitPanel(main);
    ASSERT_FALSE(panel.empty()) << "no folder panel\n" << app_->log();
    const auto panelGone = [&] { return awaitWindowGone(panel, std::chrono::milliseconds(0)); };
    // Typed again (1 s and 2 s apart: paces) until what is left of the hang
    // guard runs out.
    while (!panelGone() && left().count() > 0) {
        focusWindow(panel);
        runCommand({"xdotool", "key", "--clearmodifiers", "ctrl+l", "ctrl+a"});
        runCommand({"xdotool", "type", "--delay", "10", folder.string() + "/"});
        runCommand({"xdotool", "key", "--clearmodifiers", "Return"});
        if (eventually(panelGone, 1s)) break;
        runCommand({"xdotool", "key", "--clearmodifiers", "Return"});
        eventually(panelGone, 2s);
    }
    ASSERT_TRUE(panelGone()) << "the folder panel stayed up";

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_TRUE(report["chosen"].contains("ok")) << report.dump();
    ASSERT_TRUE(report["told"].contains("ok")) << report.dump();

    // One post, the limited form: the tool ran, its result stays here.
    const auto posted = account.requestsTo("/api/v1/desktop/tool-calls/remote-big-1/results");
    ASSERT_EQ(posted.size(), 1u) << report.dump() << "\n" << app_->log();
    EXPECT_LE(posted[0].body.size(), 262'144u);
    const Json body = json::parse(posted[0].body).value_or(Json());
    EXPECT_EQ(body["isError"], true) << posted[0].body;
    const Json& limited = body["result"];
    EXPECT_EQ(limited["code"], "TOOL_RESULT_TRANSPORT_LIMIT") << posted[0].body;
    EXPECT_EQ(limited["status"], "result_delivery_limited");
    EXPECT_EQ(limited["identity"], (Json{{"path", "notes.txt"}}));
    const std::string original = *canonical::canonicalJson(result);
    EXPECT_EQ(limited["resultSHA256"], canonical::sha256Hex(original));
    EXPECT_EQ(limited["resultJsonBytes"], original.size());
    EXPECT_EQ(report["answered"]["kind"], "tool_failed") << report.dump();
    EXPECT_EQ(report["answered"]["code"], "TOOL_RESULT_TRANSPORT_LIMIT") << report.dump();
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
