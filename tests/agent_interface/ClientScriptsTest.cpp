// The client and key scripts as real processes: what is adopted, what fails,
// and that a misbehaving script is bounded and leaves nothing running.
#include <sys/stat.h>

#include "AutomationTestSupport.h"

namespace velmora::testing {
namespace {

class ClientScriptsTest : public AutomationTest {
protected:
    void SetUp() override {
        AutomationTest::SetUp();
        makeHost();
        ASSERT_TRUE(host_->prepareLauncher().ok());
    }

    Json client(const std::string& action, std::optional<std::string> id = std::nullopt) {
        std::optional<Json> reply;
        host_->clientOperation(action, id, [&](Json answer) { reply = std::move(answer); });
        EXPECT_TRUE(eventually([&] { return reply.has_value(); }, 30));
        return reply.value_or(Json());
    }
    Json keys(const std::string& subaction, const std::string& userId = "u1") {
        std::optional<Json> reply;
        host_->localKeyOperation(subaction, userId, std::nullopt, std::nullopt, [&](Json answer) { reply = std::move(answer); });
        EXPECT_TRUE(eventually([&] { return reply.has_value(); }, 30));
        return reply.value_or(Json());
    }
    static Json error(const char* code) { return DesktopAutomationHost::managementError(code); }

    // Nine client records of the script's own shape.
    static Json nineClients() {
        Json clients = Json::array();
        for (auto id : DesktopAutomationHost::kClientIdentifiers) {
            clients.push_back({{"id", std::string(id)}, {"name", "N"}, {"installed", true}, {"state", "connected"}});
        }
        return clients;
    }
};

TEST_F(ClientScriptsTest, OnlyAWholeResultIsAdopted) {
    Json withExtras = nineClients();
    withExtras[0]["secretPath"] = "/x";  // unknown keys are dropped
    withExtras[1].erase("state");        // a missing state reads disconnected
    Json eight = nineClients();
    eight.erase(eight.size() - 1);
    const Json adoptable = {{"ok", true}, {"clients", withExtras}, {"genericMcpJson", "{\"custom\":1}"}};
    const struct {
        const char* name;
        Json fault;
        Json expectedError;  // null: adopted
    } cases[] = {
        {"adoptable", {{"print", adoptable}}, nullptr},
        {"adoptable despite a failing exit", {{"print", adoptable}, {"exitCode", 3}}, nullptr},
        {"eight clients", {{"print", {{"ok", true}, {"clients", eight}, {"genericMcpJson", ""}}}}, error("CONFIG_FAILED")},
        {"no text", {{"print", {{"ok", true}, {"clients", nineClients()}}}}, error("CONFIG_FAILED")},
        {"its own code", {{"print", {{"ok", false}, {"error", {{"code", "CLIENT_LOCKED"}, {"detail", "x"}}}}}}, error("CLIENT_LOCKED")},
        {"a numeric code", {{"print", {{"ok", false}, {"error", {{"code", 5}}}}}}, error("CONFIG_FAILED")},
        {"not JSON", {{"print", "garbage"}}, error("CONFIG_FAILED")},
        {"an array", {{"print", Json::array()}}, error("CONFIG_FAILED")},
        {"70,000 bytes", {{"printBytes", 70000}}, error("CONFIG_FAILED")},
    };
    for (const auto& c : cases) {
        writeScenario(Json{{"clients", c.fault}}.dump());
        const Json reply = client("connectClient", "cursor");
        if (c.expectedError.is_null()) {
            EXPECT_EQ(reply["ok"], true) << c.name << " " << reply.dump();
            EXPECT_EQ(reply["genericMcpJson"], "{\"custom\":1}") << c.name;
            EXPECT_EQ(reply["clients"][0], (Json{{"id", "claude-code"}, {"name", "N"}, {"installed", true},
                                                 {"state", "connected"}, {"restartToApply", false}}));
            EXPECT_EQ(reply["clients"][1]["state"], "disconnected");
        } else {
            EXPECT_EQ(reply, c.expectedError) << c.name;
            // The last adopted snapshot stays.
            EXPECT_EQ(host_->clientSnapshot().size(), 9u) << c.name;
        }
        EXPECT_FALSE(host_->clientMutationInFlight()) << c.name;
    }
}

TEST_F(ClientScriptsTest, OneMutationAtATimeWhileStatusRuns) {
    writeScenario(R"({"clients":{"delayMs":1500}})");
    std::optional<Json> first;
    host_->clientOperation("connectClient", "codex", [&](Json reply) { first = std::move(reply); });
    EXPECT_TRUE(host_->clientMutationInFlight());
    std::optional<Json> second;
    host_->clientOperation("repairClient", "codex", [&](Json reply) { second = std::move(reply); });
    ASSERT_TRUE(second);  // at once
    EXPECT_EQ(*second, error("CONFIG_BUSY"));
    const Json status = client("status");
    EXPECT_EQ(status["ok"], true) << status.dump();
    ASSERT_TRUE(eventually([&] { return first.has_value(); }, 30));
    EXPECT_EQ((*first)["ok"], true);
    EXPECT_FALSE(host_->clientMutationInFlight());
}

TEST_F(ClientScriptsTest, MisbehavingScriptsAreBounded) {
    host_.reset();
    // Long enough for node to start and answer on a loaded machine.
    timing_.scriptSeconds = 6;
    timing_.killGraceSeconds = 0.3;
    makeHost();
    const struct {
        const char* name;
        const char* scenario;
        double atMostSeconds;
        Json expected;
    } cases[] = {
        {"hangs", R"({"clients":{"hang":true}})", 15, error("CONFIG_FAILED")},
        // Its child keeps the output open: the run ends with the script.
        // (waiting for it would run into the limit and fail).
        {"leaves a child", R"({"clients":{"childKeepsStdout":true,"print":{"ok":false,"error":{"code":"X"}}}})", 15,
         error("X")},
    };
    for (const auto& c : cases) {
        writeScenario(c.scenario);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client("status"), c.expected) << c.name;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), c.atMostSeconds)
            << c.name;
        EXPECT_TRUE(eventually([this] { return scratchProcesses().empty(); }, 10)) << c.name;
    }
}

TEST_F(ClientScriptsTest, KeyScriptsAnswerUnchangedOrFail) {
    EXPECT_EQ(keys("create")["ok"], true);
    const Json listed = keys("list");
    EXPECT_EQ(listed["keys"].size(), 1u) << listed.dump();
    writeScenario(R"({"keys":{"printBytes":70000}})");
    EXPECT_EQ(keys("list"), error("keysActionFailed"));
    writeScenario(R"({"keys":{"print":"[1,2]"}})");
    EXPECT_EQ(keys("list"), error("keysActionFailed"));
    writeScenario(R"({"keys":{"print":{"anything":"goes"},"exitCode":1}})");
    EXPECT_EQ(keys("list"), (Json{{"anything", "goes"}}));

    // A support folder others may read is refused before any script runs.
    fs::permissions(supportFolder(), fs::perms(0755));
    EXPECT_EQ(keys("list"), error("APP_NOT_READY"));
    fs::permissions(supportFolder(), fs::perms(0700));
    // A missing one is made, owner-only.
    fs::remove_all(supportFolder());
    EXPECT_EQ(keys("list")["ok"], true);
    struct stat info {};
    ASSERT_EQ(::stat(supportFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ClientScriptsTest, WithoutResourcesNothingRuns) {
    host_.reset();
    auto env = environment();
    env.resourceFolder.reset();
    host_ = DesktopAutomationHost::make(std::move(env), applicationSupport());
    std::optional<Json> reply;
    host_->clientOperation("status", std::nullopt, [&](Json answer) { reply = std::move(answer); });
    EXPECT_EQ(reply, error("APP_NOT_READY"));
    reply.reset();
    host_->localKeyOperation("list", "u", std::nullopt, std::nullopt, [&](Json answer) { reply = std::move(answer); });
    EXPECT_EQ(reply, error("APP_NOT_READY"));
    EXPECT_EQ(host_->publicStatus()["cliPath"], "");
}

}  // namespace
}  // namespace velmora::testing
