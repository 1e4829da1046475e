// User models and subscriptions: what their native side adds to the work the
// sidecar and the JSON reader do anyway.
//
// 1. Start-up hand-over of saved connections. With N connection records (keys
//    in the private-file store) the "credential_hydrate" stage waits for
//    `prepareOwnerAuthority`; the keys then reach the sidecar in the
//    background. Each is timed beside a floor measured in the same run, sent
//    by a bare client of the sidecar's socket (connect, line out, line in)
//    without reading files or keys: the same "user-model.unavailable"
//    requests one after another (for the stage, which sends them so), then
//    the same "user-model.hydrate" requests all at once, one thread each (for
//    the hand-over, whose key reads and requests run side by side).
//    Targets: stage <= 1.5 x its floor and well inside the stage's 5 s;
//    hand-over <= 2 x its floor.
// 2. Shaping of subscription replies. A reply of P providers, each with its
//    models and secret members, is shaped for the page (public set) and
//    redacted (legacy set); the floor is the JSON library's own parse of the
//    same reply text, which every reply costs anyway. Target: each <= 1 x
//    parse.
//
//   bench_owner_models [connections] [providers]   (defaults 32, at most 32
//   since that many key reads may wait at once, and 2000)
//
// Uses the stand-in sidecar of the built bundle and throwaway folders under
// /tmp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "SidecarFloor.h"
#include "Stats.h"
#include "base/Bundle.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "host/DesktopAgentHost.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "sidecar/DesktopOwnerConfiguration.h"
#include "sidecar/DesktopProviderCredentialStore.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 15;

double millisSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Counts "owner_models_changed" events.
struct Changes {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    void add() {
        std::lock_guard<std::mutex> guard(lock);
        ++count;
        changed.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

std::string bundleWithPrivateFiles(const fs::path& root) {
    fs::create_directories(root / "Resources");
    fs::create_symlink(fs::path(VELMORA_BENCH_BUNDLE_DIR) / "Resources" / "runtime", root / "Resources" / "runtime");
    fs::create_symlink(fs::path(VELMORA_BENCH_BUNDLE_DIR) / "Resources" / "desktop-agent",
                       root / "Resources" / "desktop-agent");
    std::ofstream(root / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>app.velmora.desktop</string>"
           "<key>VelmoraCredentialStorage</key><string>private-file</string></dict></plist>";
    return root.string();
}

int handOver(int connections, const fs::path& scratch, bench::Targets& targets) {
    auto bundle = Bundle::at(bundleWithPrivateFiles(scratch / "Velmora.app"));
    if (!bundle) return 1;
    Bundle::overrideMain(*bundle);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

    auto changes = std::make_shared<Changes>();
    auto supervisor = bench::startedSupervisor(scratch / "support", 5, [changes](DesktopAgentSidecarSupervisor& made) {
        made.setOnEvent([changes](const Json& e) {
            if (e.value("kind", "") == "owner_models_changed") changes->add();
        });
    });
    if (!supervisor) return 1;

    std::vector<Json> records;
    for (int i = 0; i < connections; ++i) {
        const std::string id = uuid::make();
        const std::string reference = "config-" + uuid::make();
        Json record{{"connectionId", id},          {"credentialRef", reference}, {"credentialStorage", "private-file"},
                    {"baseUrl", "https://models.example/v1"}, {"protocol", "openai-chat"},
                    {"providerId", "openai_compatible"},      {"modelId", "model-" + std::to_string(i)}};
        const fs::path file = *DesktopOwnerConfiguration::metadataURL(supervisor->authorityDirectoryURL(), id);
        std::ofstream(file) << record.dump();
        ::chmod(file.c_str(), 0600);
        if (!DesktopProviderCredentialStore::storeUserApiKey("openai-compatible", reference,
                                                            "fake-bench-key-" + std::to_string(i))) {
            std::fprintf(stderr, "the private-file store refused a key\n");
            return 1;
        }
        records.push_back(std::move(record));
    }

    std::vector<double> stage, stageFloor, total, totalFloor;
    for (int round = 0; round < kRounds; ++round) {
        // Each round hands the keys to a new generation, as a restart does.
        if (!supervisor->rotateGeneration()) return 1;
        const int before = changes->count;
        auto t0 = Clock::now();
        if (supervisor->prepareOwnerAuthority() != "unconfirmed") return 1;
        stage.push_back(millisSince(t0));
        if (!changes->waitFor(before + connections)) {
            std::fprintf(stderr, "not every key was handed over\n");
            return 1;
        }
        total.push_back(millisSince(t0));

        const bench::BareSidecar bare(*supervisor);
        std::vector<std::string> unavailable, hydrate;
        for (const Json& record : records) {
            unavailable.push_back(bare.line("user-model.unavailable", record));
            Json payload = record;
            payload["token"] = "fake-bench-key";
            hydrate.push_back(bare.line("user-model.hydrate", std::move(payload)));
        }
        t0 = Clock::now();
        for (const std::string& line : unavailable) {
            if (!bare.request(line)) return 1;
        }
        stageFloor.push_back(millisSince(t0));
        std::atomic<int> failed{0};
        std::vector<std::thread> senders;
        for (const std::string& line : hydrate) {
            senders.emplace_back([&bare, &line, &failed] {
                if (!bare.request(line)) ++failed;
            });
        }
        for (auto& sender : senders) sender.join();
        if (failed.load() != 0) return 1;
        totalFloor.push_back(millisSince(t0));
    }
    const double s = bench::median(stage), sf = bench::median(stageFloor);
    const double t = bench::median(total), tf = bench::median(totalFloor);
    std::printf("start-up hand-over of %d saved connections (median of %d generations)\n", connections, kRounds);
    std::printf("  stage (prepareOwnerAuthority) %8.2f ms   floor %8.2f ms\n", s, sf);
    std::printf("  every key handed over         %8.2f ms   floor %8.2f ms\n", t, tf);
    supervisor->stop();
    Bundle::overrideMain(std::nullopt);
    targets.ratio("stage / bare requests, median", s / sf, 1.5);
    targets.atMost("stage, median", s, 5000, "ms");
    targets.ratio("hand-over / bare requests side by side, median", t / tf, 2.0);
    return 0;
}

int shaping(int providers, bench::Targets& targets) {
    Json list = Json::array();
    for (int i = 0; i < providers; ++i) {
        Json models = Json::array();
        for (int m = 0; m < 8; ++m) {
            models.push_back(Json{{"modelId", "model-" + std::to_string(m)}, {"displayName", "Model " + std::to_string(m)},
                                  {"tier", "plus"}, {"token", "fake"}});
        }
        list.push_back(Json{{"providerId", "provider-" + std::to_string(i)},
                            {"status", "connected"},
                            {"email", "user@example.test"},
                            {"accessToken", "fake-access-token"},
                            {"accountLabelRedacted", "u***"},
                            {"signInCode", "ABCD-1234"},
                            {"nativeLoginHints", {{"verificationUrl", "https://auth.example/device"}}},
                            {"availableModels", std::move(models)}});
    }
    const std::string text = Json{{"providers", std::move(list)}}.dump();

    std::vector<double> parse, shaped, redacted;
    std::size_t sink = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each value made is let go after its clock stops, the parsed reply
        // as much as the shaped ones: every figure is the making alone.
        auto t0 = Clock::now();
        const Json reply = Json::parse(text, nullptr, false);
        parse.push_back(millisSince(t0));
        if (reply.is_discarded()) return 1;
        t0 = Clock::now();
        Json publicPayload = HostSubscriptions::publicSubscriptionPayload(reply);
        shaped.push_back(millisSince(t0));
        t0 = Clock::now();
        Json legacyPayload = HostSubscriptions::redactSubscriptionSecrets(reply);
        redacted.push_back(millisSince(t0));
        sink += publicPayload.size() + legacyPayload.size();
    }
    const double p = bench::median(parse), s = bench::median(shaped), r = bench::median(redacted);
    std::printf("subscription reply of %d providers, %.1f KiB (median of %d)%s\n", providers, text.size() / 1024.0,
                kRounds, sink ? "" : " ");
    std::printf("  public shaping %8.2f ms   legacy redaction %8.2f ms   parse floor %8.2f ms\n", s, r, p);
    targets.ratio("public shaping / parse, median", s / p, 1.0);
    targets.ratio("legacy redaction / parse, median", r / p, 1.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int connections =
        std::clamp(argc > 1 ? std::atoi(argv[1]) : 32, 1, static_cast<int>(DesktopCredentialHydration::kMaxPending));
    const int providers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    char pattern[] = "/tmp/vom-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path scratch = pattern;
    bench::Targets targets("owner_models");
    if (handOver(connections, scratch, targets) != 0) targets.failed("the hand-over could not be measured");
    if (shaping(providers, targets) != 0) targets.failed("the reply could not be parsed");
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return targets.finish();
}
