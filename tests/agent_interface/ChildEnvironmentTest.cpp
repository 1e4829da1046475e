// What the gateway and the client and key scripts receive, run by the
// bundle's own runtime: exactly the variables the interface gives each of
// them, nothing of the application's environment and nothing the runtime's
// launcher would add.
#include <map>

#include "AutomationTestSupport.h"
#include "base/PrivateFiles.h"

namespace velmora::testing {
namespace {

using ChildEnv = std::map<std::string, std::string>;

class ChildEnvironmentTest : public AutomationTest {
protected:
    // The record a stand-in wrote at its start ({environment, argv, cwd}).
    Json record(const std::string& program) {
        auto text = files::readBounded(supportFolder() / (program + "-environment.json"), 1 << 20);
        EXPECT_TRUE(text) << program << " recorded nothing";
        return text ? json::parse(*text).value_or(Json()) : Json();
    }
    static ChildEnv environmentOf(const Json& record) {
        ChildEnv seen;
        if (const Json* environment = json::object(record, "environment")) {
            for (const auto& [name, value] : environment->items()) {
                seen[name] = value.is_string() ? value.get<std::string>() : value.dump();
            }
        }
        return seen;
    }
};

TEST_F(ChildEnvironmentTest, GatewayAndScriptsSeeExactlyTheirVariables) {
    // The application's own variables: only the client script's one passes.
    variables_["VELMORA_EXTERNAL_AGENTS_HOME"] = (temp_ / "agents").string();
    variables_["GITHUB_TOKEN"] = "ghp_NotForTheChildren0123456789abcdefgh";
    variables_["LANG"] = "de_DE.UTF-8";
    writeScenario(R"({"gateway":{"recordEnvironment":true},"clients":{"recordEnvironment":true},)"
                  R"("keys":{"recordEnvironment":true}})");
    makeHost();
    enableHost();
    ASSERT_TRUE(eventually([&] { return fs::exists(supportFolder() / "gateway-environment.json"); }, 30));
    ASSERT_TRUE(host_->prepareLauncher().ok());
    std::optional<Json> clients;
    host_->clientOperation("status", std::nullopt, [&](Json reply) { clients = std::move(reply); });
    std::optional<Json> keys;
    host_->localKeyOperation("list", "u1", std::nullopt, std::nullopt, [&](Json reply) { keys = std::move(reply); });
    ASSERT_TRUE(eventually([&] { return clients.has_value() && keys.has_value(); }, 30));
    EXPECT_EQ((*clients)["ok"], true) << clients->dump();
    EXPECT_EQ((*keys)["ok"], true) << keys->dump();

    const ChildEnv base = {{"HOME", home().string()}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp().string()}};
    ChildEnv withAgentsHome = base;
    withAgentsHome["VELMORA_EXTERNAL_AGENTS_HOME"] = (temp_ / "agents").string();
    const struct {
        const char* program;
        const char* script;
        ChildEnv expected;
    } cases[] = {
        {"gateway", "http-gateway.cjs", base},
        {"clients", "external-agent-clients.cjs", withAgentsHome},
        {"keys", "token-store.cjs", base},
    };
    for (const auto& c : cases) {
        const Json seen = record(c.program);
        EXPECT_EQ(environmentOf(seen), c.expected) << c.program;
        const Json* argv = json::array(seen, "argv");
        ASSERT_TRUE(argv && argv->size() == 2) << c.program << " " << seen.dump();
        EXPECT_EQ(fs::path((*argv)[1].get<std::string>()).filename(), c.script) << c.program;
    }
    host_->stop();
}

}  // namespace
}  // namespace velmora::testing
