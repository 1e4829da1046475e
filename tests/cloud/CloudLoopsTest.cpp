// The bridge's lifecycle and loops against the scripted cloud: registration,
// heartbeats and polls, recovery and back-off, stop and restart, the
// capability summary and notice.
#include "cloud/CloudTestSupport.h"

namespace velmora::cloud_test {
namespace {

using R = DesktopCloudConnectionRecovery;

// Runs a bridge over HTTPS against the fixture's fake cloud and judges it from outside: by the
// requests the cloud recorded, the events emitted, the scripts the web view received and the
// supervisor's generation. Replies are scripted before the bridge starts, because registration,
// the first heartbeat and the first poll follow at once. Waiting drains the main queue, which the
// bridge's requests depend on. The last test needs no bridge and checks the recovery and back-off
// functions as plain tables.
class CloudLoops : public CloudBridgeTest {
protected:
    // The first poll comes after registration and a successful first heartbeat, so one recorded
    // /tool-calls request means both are done.
    void startConnected() {
        makeBridge();
        bridge->start();
        ASSERT_TRUE(waitFor([&] { return cloud.count("/tool-calls") >= 1; }));
    }
};

TEST_F(CloudLoops, RegistersWithProofAndPollsUnderTheConnection) {
    startConnected();
    auto registration = cloud.at("/api/v1/desktop/connections");
    ASSERT_GE(registration.size(), 1u);
    const auto& r = registration[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("x-velmora-desktop-device-proof"), kProof);
    // The connection token arrives in the reply to this request, so registration can identify
    // itself by the device proof alone.
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    EXPECT_EQ(r.headers.count("idempotency-key"), 0u);
    // Compared as raw text, so key order counts too. Of the supervisor's five scripted tools,
    // browser and mcp__x are left out, and the other three keep their order.
    EXPECT_EQ(r.body, R"({"connectionGeneration":1,"desktopMode":"workspace-agent","deviceId":")" + bridge->deviceId() +
                          R"(","shellSandboxReady":true,"tools":["read","bash","write"],"workspaceRootId":")" + kRootId +
                          R"("})");
    // The capabilities were asked for with the host's authority, within 3 s.
    auto asked = supervisor->calls("capabilities");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].payload["authority"]["accountId"], "user-1");
    EXPECT_EQ(asked[0].timeout, 3);

    auto connected = eventsOf("desktop_cloud_connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0], (Json{{"kind", "desktop_cloud_connected"}, {"connectionId", kConnectionId}, {"generation", 1}}));

    auto beat = cloud.seen("/heartbeat");
    ASSERT_EQ(beat.size(), 1u);  // one per 15 s
    EXPECT_EQ(beat[0].path, "/api/v1/desktop/connections/" + kConnectionId + "/heartbeat");
    EXPECT_EQ(beat[0].header("authorization"), "DesktopConnection " + kToken);
    EXPECT_EQ(beat[0].json(), (Json{{"connectionGeneration", 1}}));
    EXPECT_EQ(cloud.seen("/tool-calls")[0].query, "afterSequence=0");

    // The page is told, without a completion.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& s : view->evaluatedScripts()) {
            if (s.find("capabilities_changed") != std::string::npos && s.find(kConnectionId) != std::string::npos) return true;
        }
        return false;
    }));
    EXPECT_EQ(view->pendingEvaluations(), 0u);
    // The mode is copied into the public summary and sessionId is dropped; the connection id and
    // state come from the bridge.
    const Json summary = bridge->publicCapabilities(Json{{"sessionId", "s"}, {"mode", "chat"}});
    EXPECT_EQ(summary, (Json{{"mode", "chat"}, {"connectionId", kConnectionId}, {"cloudConnected", true}}));
}

TEST_F(CloudLoops, SequenceMovesOnlyForward) {
    // The first poll asks after 0 and gets 7. The second asks after 7 and gets 3, which is lower
    // and is ignored. The third gets the string "9", which does not count as a number, so the
    // fourth still asks after 7.
    cloud.queuePoll(Json{{"ok", true}, {"nextSequence", 7}});
    cloud.queuePoll(Json{{"ok", true}, {"nextSequence", 3}});
    cloud.queuePoll(Json{{"ok", true}, {"nextSequence", "9"}});
    startConnected();
    ASSERT_TRUE(waitFor([&] { return cloud.count("/tool-calls") >= 5; }));
    auto polls = cloud.seen("/tool-calls");
    EXPECT_EQ(polls[1].query, "afterSequence=7");
    EXPECT_EQ(polls[2].query, "afterSequence=7");
    EXPECT_EQ(polls[3].query, "afterSequence=7");
}

TEST_F(CloudLoops, InvalidRegistrationRepliesAreRetriedAfterBackOff) {
    // Atomic because the handler runs on the server's threads while the test reads the counter.
    std::atomic<int> registrations{0};
    cloud.handler = [&](const CloudRequest& r, httplib::Response& response) {
        if (r.path != "/api/v1/desktop/connections") return false;
        const int n = ++registrations;
        // Attempt 1 gets a token of 42 characters and attempt 2 one of 44. Attempt 3 gets a good
        // token with a bad connection id, and attempt 4 gets both right, which makes three
        // failures and four registrations.
        const std::string token = n == 1 ? std::string(42, 't') : n == 2 ? std::string(44, 't') : kToken;
        const std::string id = n == 3 ? "not-a-uuid" : kConnectionId;
        FakeCloud::reply(response, 200, Json{{"ok", true}, {"connection", {{"id", id}, {"connectionToken", token}}}});
        return true;
    };
    startConnected();
    auto reconnecting = eventsOf("desktop_cloud_reconnecting");
    ASSERT_EQ(reconnecting.size(), 3u);
    for (const auto& e : reconnecting) EXPECT_EQ(e["code"], "DESKTOP_CONNECTION_INVALID");
    EXPECT_EQ(registrations.load(), 4);  // the token inside the connection is read too
}

TEST_F(CloudLoops, AProofThatCannotBeUsedHaltsTheEpoch) {
    struct Case {
        std::optional<std::string> proof;
        std::optional<platform::SecretStatus> status;
        std::string code;
    };
    // In order: a proof one character short, a proof of the right length with a character that is
    // not accepted, no proof, and a keyring that wants user interaction. The last one keeps a code
    // of its own.
    for (const Case& c : std::vector<Case>{{std::string(42, 'p'), std::nullopt, "DESKTOP_DEVICE_PROOF_REQUIRED"},
                                           {std::string(43, '+'), std::nullopt, "DESKTOP_DEVICE_PROOF_REQUIRED"},
                                           {std::nullopt, std::nullopt, "DESKTOP_DEVICE_PROOF_REQUIRED"},
                                           {std::nullopt, platform::SecretStatus::InteractionRequired,
                                            "DESKTOP_DEVICE_PROOF_INTERACTION_REQUIRED"}}) {
        // The cases share one keyring, and SetUp stored a good proof in it, so the item and the
        // scripted status are cleared before each case sets its own.
        secrets->items.erase({"app.velmora.desktop.device-proof", cloud.origin()});
        secrets->readStatus.clear();
        if (c.proof) secrets->items[{"app.velmora.desktop.device-proof", cloud.origin()}] = *c.proof;
        if (c.status) secrets->readStatus["app.velmora.desktop.device-proof"] = *c.status;
        {
            std::lock_guard<std::mutex> guard(lock);
            events.clear();
        }
        makeBridge();
        bridge->start();
        ASSERT_TRUE(waitFor([&] { return !eventsOf("desktop_cloud_disconnected").empty(); }));
        EXPECT_EQ(eventsOf("desktop_cloud_disconnected")[0]["code"], c.code);
        // The predicate stays false, so this drains the main queue for the full 0.1 s and gives an
        // unwanted retry time to emit a second event.
        dispatch::runMainUntil([] { return false; }, 0.1);
        EXPECT_EQ(eventsOf("desktop_cloud_disconnected").size(), 1u);
        EXPECT_TRUE(bridge->snapshot().running);  // halted, not stopped
        bridge->stop();
    }
    // The proof is checked before a registration is sent, so none of the four cases reached the
    // cloud.
    EXPECT_EQ(cloud.at("/api/v1/desktop/connections").size(), 0u);
}

TEST_F(CloudLoops, RevokedConnectionRotatesAndRegistersAgain) {
    std::atomic<int> heartbeats{0};
    cloud.handler = [&](const CloudRequest& r, httplib::Response& response) {
        // The path test comes first, so the counter counts heartbeats alone. The first is answered
        // with 410, and later ones fall through to the default reply.
        if (r.path.ends_with("/heartbeat") && ++heartbeats == 1) {
            FakeCloud::reply(response, 410, Json{{"ok", false}, {"error", {{"code", "Desktop_Connection_REVOKED"}}}});
            return true;
        }
        return false;
    };
    makeBridge();
    bridge->start();
    ASSERT_TRUE(waitFor([&] { return cloud.count("/tool-calls") >= 1; }));
    // The revoked connection makes the bridge rotate the generation from 1 to 2 and register with
    // 2. The first heartbeat failed before a poll was sent, so the first poll belongs to the
    // second connection.
    EXPECT_EQ(supervisor->generation(), 2);
    auto registrations = cloud.at("/api/v1/desktop/connections");
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[1].json()["connectionGeneration"], 2);
    // The code is matched without regard to case but reported with the spelling the cloud sent.
    EXPECT_EQ(eventsOf("desktop_cloud_disconnected")[0]["code"], "Desktop_Connection_REVOKED");
}

TEST_F(CloudLoops, AChangedSidecarGenerationRegistersAgainWithoutRotating) {
    startConnected();
    // Moves the generation without the bridge's doing, as a sidecar that changed by itself would.
    // A rotation on top of it would give 6, so the 5 expected below shows that none took place.
    supervisor->currentGeneration = 5;
    ASSERT_TRUE(waitFor([&] { return cloud.at("/api/v1/desktop/connections").size() >= 2; }));
    EXPECT_EQ(supervisor->generation(), 5);
    EXPECT_EQ(cloud.at("/api/v1/desktop/connections")[1].json()["connectionGeneration"], 5);
    EXPECT_EQ(eventsOf("desktop_cloud_disconnected")[0]["code"], "DESKTOP_CONNECTION_GENERATION_STALE");
}

TEST_F(CloudLoops, StopDeletesTheConnectionBeforeTheNextLoopRegisters) {
    startConnected();
    bridge->stop();
    EXPECT_FALSE(bridge->snapshot().running);
    // Started again without waiting for the old loop to end, so the order checked below has to
    // come from the bridge itself.
    bridge->start();
    bridge->start();  // a second start while running does nothing
    ASSERT_TRUE(waitFor([&] { return cloud.at("/api/v1/desktop/connections").size() >= 2; }));
    std::vector<std::string> order;
    // The match is by substring, so it also finds the DELETE, whose path ends in the connection
    // id. Polls and heartbeats are filtered out, leaving the calls that open and close a
    // connection.
    for (const auto& r : cloud.seen("/api/v1/desktop/connections")) {
        if (r.method != "GET" && !r.path.ends_with("/heartbeat")) order.push_back(r.method);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"POST", "DELETE", "POST"}));
    auto deleted = cloud.at("/api/v1/desktop/connections/" + kConnectionId);
    ASSERT_FALSE(deleted.empty());
    EXPECT_EQ(deleted[0].method, "DELETE");
    EXPECT_EQ(deleted[0].json(), (Json{{"connectionGeneration", 1}}));
    EXPECT_EQ(deleted[0].header("authorization"), "DesktopConnection " + kToken);
    EXPECT_EQ(deleted[0].headers.count("x-velmora-desktop-device-proof"), 0u);
}

TEST_F(CloudLoops, RefreshRestartsOnlyARunningBridgeAndCookieBurstsCoalesce) {
    makeBridge();
    // Refreshing a bridge that was not started must leave it stopped.
    bridge->refreshAuthority();
    EXPECT_FALSE(bridge->snapshot().running);
    bridge->start();
    ASSERT_TRUE(waitFor([&] { return cloud.count("/tool-calls") >= 1; }));
    const auto epoch = bridge->snapshot().epoch;
    // Three changes in one burst: one restart.
    view->cookies.notifyChanged();
    view->cookies.notifyChanged();
    view->cookies.notifyChanged();
    ASSERT_TRUE(waitFor([&] { return cloud.at("/api/v1/desktop/connections").size() >= 2; }));
    // Waits longer than the fixture's cookie restart delay of 0.05 s, so a second restart would
    // have begun by now.
    dispatch::runMainUntil([] { return false; }, 0.2);
    // One restart moves the epoch by 2; a restart for each of the three changes would have moved
    // it by 6.
    EXPECT_EQ(bridge->snapshot().epoch, epoch + 2);
}

TEST_F(CloudLoops, WithoutAWebViewNothingIsPushedAndRequestsFail) {
    makeBridge(false);
    bridge->start();
    ASSERT_TRUE(waitFor([&] { return !eventsOf("desktop_cloud_reconnecting").empty(); }));
    // A missing web view counts as a passing condition: the bridge reports that it is
    // reconnecting, not that it is disconnected.
    EXPECT_EQ(eventsOf("desktop_cloud_reconnecting")[0]["code"], "DESKTOP_WEB_SESSION_UNAVAILABLE");
    bridge->stop();
    dispatch::runMainUntil([] { return false; }, 0.1);
    EXPECT_TRUE(view->evaluatedScripts().empty());
    // Request paths start with a slash, so this counts whatever reached the cloud.
    EXPECT_EQ(cloud.count("/"), 0u);
}

TEST_F(CloudLoops, FallbackCapabilitiesWhenTheSidecarFails) {
    supervisor->answer = [](const std::string&, const Json&) -> HostResult<Json> {
        return fail("IPC_UNAVAILABLE", "no sidecar");
    };
    makeBridge();
    // Stopping a bridge that was not started still pushes a capability summary, which here has to
    // be built without the sidecar.
    bridge->stop();
    ASSERT_TRUE(waitFor([&] { return !view->evaluatedScripts().empty(); }));
    // The whole script is compared, so the fallback's fields, their order and the null connection
    // id are fixed by this test.
    EXPECT_EQ(view->evaluatedScripts()[0],
              R"(window.__velmoraDesktopAgentNativeEvent?.({kind:'capabilities_changed',capabilities:{"surface":"desktop","mode":"chat","tools":[],"connectionId":null,"cloudConnected":false}});)");
    // The sidecar failure keeps its own code when registering.
    bridge->start();
    ASSERT_TRUE(waitFor([&] { return !eventsOf("desktop_cloud_reconnecting").empty(); }));
    EXPECT_EQ(eventsOf("desktop_cloud_reconnecting")[0]["code"], "IPC_UNAVAILABLE");
}

TEST(CloudRecovery, DecisionsInOrder) {
    struct Case {
        std::string code;
        std::optional<std::int64_t> connection;
        std::int64_t supervisor;
        R expected;
    };
    // The columns are error code, connection generation, supervisor generation and expected
    // decision. Differing generations win over the code: 3 against 4 registers again even for a
    // revoked connection. A generation that is absent or 0 is no mismatch, so the code decides.
    // Codes match in either case, and an unlisted one such as rate_limited is retried.
    const std::vector<Case> cases = {
        {"anything", 3, 4, R::reregisterAtSupervisorGeneration},
        {"desktop_connection_revoked", 3, 4, R::reregisterAtSupervisorGeneration},
        {"DESKTOP_CONNECTION_REVOKED", 4, 4, R::reregisterAfterRotation},
        {"Generation_Stale", std::nullopt, 4, R::reregisterAfterRotation},
        {"desktop_connection_not_found", 0, 4, R::reregisterAfterRotation},
        {"desktop_connection_expired", 4, 0, R::reregisterAfterRotation},
        {"DESKTOP_DEVICE_PROOF_REQUIRED", 4, 4, R::stop},
        {"access_denied", std::nullopt, 1, R::stop},
        {"ACCOUNT_SUSPENDED", std::nullopt, 1, R::stop},
        {"DESKTOP_CLOUD_URL_INVALID", std::nullopt, 1, R::stop},
        {"DESKTOP_CLOUD_TIMEOUT", 4, 4, R::retrySameIdentity},
        {"DESKTOP_CLOUD_UNAVAILABLE", 4, 4, R::retrySameIdentity},
        {"rate_limited", std::nullopt, 1, R::retrySameIdentity},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopCloudBridge::connectionRecovery(c.code, c.connection, c.supervisor), c.expected) << c.code;
    }
    // The delay doubles up to a cap of 15: after 8 comes 15 instead of 16, and it stays there.
    std::vector<std::uint32_t> delays{1};
    for (int i = 0; i < 6; ++i) delays.push_back(DesktopCloudBridge::nextBackoff(delays.back()));
    EXPECT_EQ(delays, (std::vector<std::uint32_t>{1, 2, 4, 8, 15, 15, 15}));
}

}  // namespace
}  // namespace velmora::cloud_test
